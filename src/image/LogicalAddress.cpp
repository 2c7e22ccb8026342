#include "image/LogicalAddress.h"

#include <windows.h>

#include "support/LoaderList.h"

bool LookupLogicalAddress(const void* address, char* fileName, uint32_t fileNameSize,
                          uint32_t* section, uint32_t* offset) {
  if (!address) return false;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof info) == 0) return false;
  HMODULE module = static_cast<HMODULE>(info.AllocationBase);
  if (!module) return false;
  // Memory that belongs to no module (heap, stack, generated code) has no name.
  // The loader's list, not GetModuleFileNameA: no loader lock on the report's path.
  if (LoadedModuleFileName(module, fileName, fileNameSize) == 0) return false;
  return FindLogicalSection(uint32_t(uintptr_t(module)), uint32_t(uintptr_t(address)), section,
                            offset);
}
