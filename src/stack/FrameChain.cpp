// The call stack from the chain of saved frame pointers.
#include <string.h>

#include "image/LogicalAddress.h"
#include "stack/StackWalk.h"
#include "support/SafeMemory.h"

namespace {
bool IsWritableRegion(const MEMORY_BASIC_INFORMATION& info) {
  if (info.State != MEM_COMMIT) return false;
  if (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE |
                         PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & writable) != 0;
}

// The tests a frame address must pass before its two links are read: a
// multiple of 4, and 8 writable bytes. The pages are looked at first, so that
// IsBadWritePtr never touches a guard page (that would consume a stack's guard).
bool IsFrameAddress(uint32_t address) {
  if (address & 3) return false;
  if (address > 0xFFFFFFF8u) return false;
  for (uint32_t at = address;;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(at)), &info, sizeof info) == 0)
      return false;
    if (!IsWritableRegion(info)) return false;
    uint64_t end = uint64_t(uintptr_t(info.BaseAddress)) + info.RegionSize;
    if (end >= uint64_t(address) + 8) break;
    at = uint32_t(end);
  }
  return !IsBadWritePtr(reinterpret_cast<void*>(uintptr_t(address)), 8);
}
}  // namespace

void WriteFrameChainStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack) {
  ReportText out(file);
  WriteCallStackHeadings(out);
  ModuleNameList modules;
  char line[StackLineSize];
  uint32_t code = context->Eip;
  uint32_t frame = context->Ebp;
  uint32_t dumpStart = context->Esp;
  bool first = true;

  while (code != 0) {
    char module[ModuleNameSize];
    memset(module, 0, sizeof module);
    uint32_t section = 0, offset = 0;
    if (!LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(code)), module,
                              sizeof module, &section, &offset))
      break;
    module[sizeof module - 1] = 0;
    AddModuleName(&modules, module);
    WriteFrameHead(out, line, code, frame, module, section, offset);
    WriteNearestExport(out, line, code);
    WriteFrameTail(out, code, frame, &dumpStart, stack);

    // Later frame addresses passed these tests already; the first comes from EBP.
    if (first && !IsFrameAddress(frame)) break;
    first = false;
    uint32_t links[2];  // saved frame pointer, return address
    if (SafeRead(frame, links, sizeof links) != sizeof links) break;
    uint32_t nextFrame = links[0];
    uint32_t nextCode = links[1];
    if (nextFrame & 3) break;
    if (nextFrame <= frame) break;
    if (!IsFrameAddress(nextFrame)) break;
    if (nextCode == 0) break;
    frame = nextFrame;
    code = nextCode;
  }

  WriteVersionSection(out, modules);
}
