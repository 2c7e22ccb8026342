#include "image/LogicalAddress.h"

#include <windows.h>

#include "support/LoaderList.h"
#include "support/SafeMemory.h"

namespace {
bool ReadWord(uint32_t address, void* dest, uint32_t size) {
  return SafeRead(address, dest, size) == size;
}
}  // namespace

int LookupLogicalAddress(const void* address, char* fileName, uint32_t fileNameSize,
                         uint32_t* section, uint32_t* offset) {
  if (!address) return 0;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) == 0) return 0;
  HMODULE module = static_cast<HMODULE>(info.AllocationBase);
  if (!module) return 0;
  // Memory that belongs to no module (heap, stack, generated code) has no name.
  // The loader's list, not GetModuleFileNameA: no loader lock on the report's path.
  if (LoadedModuleFileName(module, fileName, fileNameSize) == 0) return 0;

  // The loader accepted these headers, but the process may have damaged them
  // since: every read is a safe one, and a failed read is a failed lookup.
  uint32_t base = uint32_t(uintptr_t(module));
  uint32_t lfanew, sectionCount = 0, optionalSize = 0;
  if (!ReadWord(base + 0x3C, &lfanew, 4)) return 0;
  uint32_t nt = base + lfanew;
  uint16_t word;
  if (!ReadWord(nt + 6, &word, 2)) return 0;
  sectionCount = word;
  if (!ReadWord(nt + 20, &word, 2)) return 0;
  optionalSize = word;

  uint32_t rva = uint32_t(uintptr_t(address)) - base;
  uint32_t header = nt + 24 + optionalSize;
  for (uint32_t i = 0; i < sectionCount; ++i, header += 40) {
    uint32_t sizes[3];  // VirtualSize, VirtualAddress, SizeOfRawData
    if (!ReadWord(header + 8, sizes, sizeof sizes)) return 0;
    uint32_t span = sizes[0] > sizes[2] ? sizes[0] : sizes[2];
    uint32_t start = sizes[1];
    if (start <= rva && rva - start < span) {
      *section = i + 1;
      *offset = rva - start;
      return 1;
    }
  }
  return 0;
}
