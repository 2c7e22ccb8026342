#include "image/LogicalAddress.h"

#include <windows.h>

#include "support/LoaderList.h"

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
  return FindLogicalSection(uint32_t(uintptr_t(module)), uint32_t(uintptr_t(address)), section, offset) ? 1 : 0;
}
