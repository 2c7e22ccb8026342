// The call stack from the chain of saved frame pointers.
#include <string.h>

#include "image/LogicalAddress.h"
#include "stack/StackWalk.h"
#include "support/GuardedCall.h"
#include "support/SafeMemory.h"

namespace {
bool IsWritableRegion(const MEMORY_BASIC_INFORMATION& info) {
  if (info.State != MEM_COMMIT) return false;
  if (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD writable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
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

// The length of the near-call instruction FF /2 whose ModR/M byte is modrm
// (and SIB byte sib, when it has one); 0 when modrm is not /2.
uint32_t IndirectCallLength(uint8_t modrm, uint8_t sib) {
  if (((modrm >> 3) & 7) != 2) return 0;
  uint32_t mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return 2;
  if (mod == 1) return rm == 4 ? 4 : 3;
  if (mod == 2) return rm == 4 ? 7 : 6;
  if (rm == 5) return 6;
  if (rm == 4) return (sib & 7) == 5 ? 7 : 3;
  return 2;
}
}  // namespace

bool FollowsCall(uint32_t address) {
  // Each candidate is read on its own: the page before may be unreadable
  // while the short forms still can be read.
  uint8_t bytes[7];
  if (address >= 5 && SafeRead(address - 5, bytes, 5) == 5 && bytes[0] == 0xE8) return true;
  for (uint32_t length = 2; length <= 7; ++length) {
    if (address < length || SafeRead(address - length, bytes, length) != length) break;
    if (bytes[0] != 0xFF) continue;
    if (IndirectCallLength(bytes[1], length > 2 ? bytes[2] : 0) == length) return true;
  }
  return false;
}

uint32_t CallerAtStack(uint32_t esp) {
  uint32_t word;
  if (SafeRead(esp, &word, sizeof word) != sizeof word) return 0;
  return FollowsCall(word) ? word : 0;
}

void FollowFrameChain(StackWriter& writer, uint32_t frame, bool frameTested) {
  while (!ReportTimeUp()) {
    // Later frame addresses passed these tests already; the first comes from EBP.
    if (!frameTested && !IsFrameAddress(frame)) return;
    frameTested = true;
    uint32_t links[2];  // saved frame pointer, return address
    if (SafeRead(frame, links, sizeof links) != sizeof links) return;
    uint32_t nextFrame = links[0];
    uint32_t nextCode = links[1];
    if (nextFrame & 3) return;
    if (nextFrame <= frame) return;
    if (!IsFrameAddress(nextFrame)) return;
    if (nextCode == 0) return;
    if (!writer.Add(nextCode, nextFrame)) return;
    frame = nextFrame;
  }
}

void StartFrameChain(StackWriter& writer, const CONTEXT* context) {
  if (context->Eip != 0 && writer.Add(context->Eip, context->Ebp)) {
    FollowFrameChain(writer, context->Ebp, false);
    return;
  }
  // A jump to where no module is (a call through a dangling pointer): the
  // first frame is the caller, whose return address the call left at ESP and
  // whose frame EBP still is.
  uint32_t caller = CallerAtStack(context->Esp);
  if (caller != 0 && writer.Add(caller, context->Ebp))
    FollowFrameChain(writer, context->Ebp, false);
}

void WriteFrameChainStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack) {
  StackWriter writer(file, context, stack);
  WritePendingDebugHelpFault(writer);
  StartFrameChain(writer, context);
  writer.Finish();
}
