// The call stack from the chain of saved frame pointers: the platform's part
// (which memory is writable) and the writer the walk adds its frames to.
#include "debuginfo/ModuleDebugInfo.h"
#include "stack/StackWalk.h"
#include "support/GuardedCall.h"
#include "support/SafeMemory.h"

namespace {
// Ties the portable stack walk to a Win32 thread and its report. SinkOf wraps a StackWriter in
// plain callbacks, and the entry points pass that sink with a code address and registers to the
// walk, which calls back to add frames. The walk asks FrameBytesWritable about a frame address
// before reading its links. The sink points into the writer, so the writer must outlive the walk.
bool IsWritableRegion(const MEMORY_BASIC_INFORMATION& info) {
  if (info.State != MEM_COMMIT) return false;
  // PAGE_GUARD is a modifier bit set beside PAGE_READWRITE, so a guard page would pass the
  // writable test below if it were not refused here.
  if (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD writable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & writable) != 0;
}

bool AddToWriter(void* writer, uint32_t code, uint32_t frame) {
  return static_cast<StackWriter*>(writer)->Add(code, frame);
}

bool WriterTimeUp(void*) { return ReportTimeUp(); }

bool AddFoundToWriter(void* writer, uint32_t code, uint32_t frame, FrameOrigin origin) {
  return static_cast<StackWriter*>(writer)->Add(code, frame, origin);
}

void WriterCrossing(void* writer, const EarlierException& earlier) {
  static_cast<StackWriter*>(writer)->NoteCrossing(earlier);
}

FrameSink SinkOf(StackWriter& writer) {
  // Facts is never null here, so these walks can go on past the chain. Bounds.High is copied now;
  // a later change to it does not reach this sink.
  FrameSink sink = {AddToWriter,      WriterTimeUp,   &writer,           &writer.Facts,
                    AddFoundToWriter, WriterCrossing, writer.Bounds.High};
  return sink;
}
}  // namespace

// The pages are looked at first, so that IsBadWritePtr never touches a guard
// page (that would consume a stack's guard).
bool FrameBytesWritable(uint32_t address) {
  // Eight bytes can straddle two regions: for 0x10FFC and a region ending at 0x11000, the second
  // pass queries 0x11000.
  for (uint32_t at = address;;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(at)), &info, sizeof info) == 0)
      return false;
    if (!IsWritableRegion(info)) return false;
    // The sums are 64-bit because 0xFFFFFFF8 + 8 would wrap to 0 in 32 bits.
    uint64_t end = uint64_t(uintptr_t(info.BaseAddress)) + info.RegionSize;
    if (end >= uint64_t(address) + 8) break;
    at = uint32_t(end);
  }
  return !IsBadWritePtr(reinterpret_cast<void*>(uintptr_t(address)), 8);
}

void FollowFrameChain(StackWriter& writer, uint32_t code, uint32_t sp, uint32_t frame,
                      bool frameTested, bool returnAddress) {
  WalkFrameChainFrom(SinkOf(writer), code, sp, frame, frameTested, returnAddress);
}

void FillSkippedFrames(StackWriter& writer, uint32_t code, uint32_t sp, bool returnAddress,
                       uint32_t nextCode, uint32_t nextStack) {
  uint32_t word = 0;
  // A call leaves its return address just below the caller's stack pointer, so nextCode must lie
  // there; with nextStack 0x1020 the slot is 0x101C. Otherwise the gap has no sure upper end and
  // is left unfilled.
  if (nextStack < sp + 4 || SafeRead(nextStack - 4, &word, 4) != 4 || word != nextCode) return;
  FillBetween(SinkOf(writer), code, sp, returnAddress, nextStack - 4);
}

// False means nothing was added; true also covers a crossing whose first frame the sink refused.
bool WalksOnPastTheDispatcher(StackWriter& writer, uint32_t code, uint32_t sp) {
  return CrossIntoEarlierException(SinkOf(writer), code, sp);
}

void WalkPastStop(StackWriter& writer, uint32_t code, uint32_t sp, uint32_t frame) {
  WalkOnFromStop(SinkOf(writer), code, sp, frame);
}

void StartFrameChain(StackWriter& writer, const CONTEXT* context) {
  // EBP goes before ESP here, while the other walk calls take the stack pointer first; a swap
  // would still compile.
  StartFrameChainWalk(SinkOf(writer), context->Eip, context->Ebp, context->Esp);
}

void WriteFrameChainStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack) {
  StackWriter writer(file, context, stack);
  WritePendingDebugHelpFault(writer);
  // Must precede the walk, whose steps past the chain may need unwind data.
  StartModuleDebugInfo();  // the modules' files, for their unwind data and symbols
  StartFrameChain(writer, context);
  writer.Finish();
  FinishModuleDebugInfo();
}
