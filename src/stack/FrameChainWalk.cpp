// The frame-chain walk over memory read through SafeRead.
#include "stack/FrameChainWalk.h"

#include <string.h>

#include "stack/StackScan.h"
#include "support/SafeMemory.h"

namespace {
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

bool IsFrameAddress(uint32_t address) {
  if (address & 3) return false;
  if (address > 0xFFFFFFF8u) return false;
  return FrameBytesWritable(address);
}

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

CallsBefore CallsEndingAt(uint32_t address) {
  CallsBefore calls = {false, false, false, 0, 0};
  // The seven bytes in one read where they can be read; else each candidate
  // on its own, as FollowsCall reads them.
  uint8_t before[7];
  const bool whole = address >= 7 && SafeRead(address - 7, before, 7) == 7;
  auto read = [&](uint32_t length, uint8_t* to) {
    if (address < length) return false;
    if (whole) {
      memcpy(to, before + 7 - length, length);
      return true;
    }
    return SafeRead(address - length, to, length) == length;
  };
  uint8_t bytes[7];
  if (read(5, bytes) && bytes[0] == 0xE8) {
    calls.Direct = true;
    calls.DirectTarget =
        address + uint32_t(bytes[1] | bytes[2] << 8 | bytes[3] << 16 | uint32_t(bytes[4]) << 24);
  }
  for (uint32_t length = 2; length <= 7; ++length) {
    if (!read(length, bytes)) break;
    if (bytes[0] != 0xFF) continue;
    if (IndirectCallLength(bytes[1], length > 2 ? bytes[2] : 0) != length) continue;
    if (length == 6 && bytes[1] == 0x15) {
      calls.Fixed = true;
      calls.FixedPointer =
          uint32_t(bytes[2] | bytes[3] << 8 | bytes[4] << 16 | uint32_t(bytes[5]) << 24);
    } else {
      calls.Other = true;
    }
  }
  return calls;
}

uint32_t CallerAtStack(uint32_t esp) {
  uint32_t word;
  if (SafeRead(esp, &word, sizeof word) != sizeof word) return 0;
  return FollowsCall(word) ? word : 0;
}

void WalkFrameChain(const FrameSink& sink, uint32_t frame, bool frameTested) {
  while (!sink.TimeUp(sink.Context)) {
    // Later frame addresses passed these tests already; the first comes from EBP.
    if (!frameTested && !IsFrameAddress(frame)) return;
    frameTested = true;
    uint32_t links[2];  // saved frame pointer, return address
    if (SafeRead(frame, links, sizeof links) != sizeof links) return;
    const uint32_t nextFrame = links[0];
    const uint32_t nextCode = links[1];
    if (nextFrame & 3) return;
    if (nextFrame <= frame) return;
    if (!IsFrameAddress(nextFrame)) return;
    if (nextCode == 0) return;
    if (!sink.Add(sink.Context, nextCode, nextFrame)) return;
    frame = nextFrame;
  }
}

namespace {
// The chain's step from frame by the rules above (*end: the link was 0, the
// mark of a thread's outermost frame).
bool ChainStep(uint32_t frame, bool frameTested, uint32_t* nextFrame, uint32_t* nextCode,
               bool* end) {
  *end = false;
  if (!frameTested && !IsFrameAddress(frame)) return false;
  uint32_t links[2];
  if (SafeRead(frame, links, sizeof links) != sizeof links) return false;
  *end = links[0] == 0;
  if ((links[0] & 3) || links[0] <= frame || !IsFrameAddress(links[0]) || links[1] == 0)
    return false;
  *nextFrame = links[0];
  *nextCode = links[1];
  return true;
}

const int MaxCrossings = 4;

// Where the walk past the chain stands: the last frame's code address, its
// stack pointer, the frame pointer it has (EBP's chain from there), and
// whether the code address is a return address.
struct WalkState {
  uint32_t Code, Sp, Frame;
  bool FrameTested, ReturnAddress;
  int Crossings;
  uint32_t Inner() const { return ReturnAddress ? Code - 1 : Code; }
};

enum class Step { Went, Ended, None };

// Out of the system's dispatcher into the exception it was handling.
Step Cross(const FrameSink& sink, WalkState& at) {
  const ScanFacts& facts = *sink.Facts;
  EarlierException earlier;
  if (!facts.InDispatcher || at.Crossings >= MaxCrossings ||
      !facts.InDispatcher(facts.Context, at.Code) ||
      !FindEarlierException(at.Sp, sink.StackHigh, &earlier))
    return Step::None;
  if (sink.Crossing) sink.Crossing(sink.Context, earlier);
  if (!sink.Add(sink.Context, earlier.Eip, earlier.Ebp)) return Step::Ended;
  at.Code = earlier.Eip;
  at.Sp = earlier.Esp;
  at.Frame = earlier.Ebp;
  at.FrameTested = false;
  at.ReturnAddress = false;
  ++at.Crossings;
  return Step::Went;
}

// One step by the module's unwind data, else the scan, staying below limit;
// confirmedEnd as ScanForCaller takes it.
Step PastChain(const FrameSink& sink, WalkState& at, uint32_t limit, uint32_t confirmedEnd) {
  const ScanFacts& facts = *sink.Facts;
  UnwoundRegisters regs = {at.Code, at.Sp, at.Frame};
  // The unwind data's return address must pass the scan's test as well: the
  // data says where it lies, not that the stack there is sound.
  if (facts.Unwind && facts.Unwind(facts.Context, &regs, at.ReturnAddress) && regs.Esp > at.Sp &&
      (regs.Esp & 3) == 0 && regs.Esp - 4 < limit &&
      CheckReturnAddress(facts, regs.Eip, at.Inner()) != ReturnCheck::No) {
    if (!sink.AddFound(sink.Context, regs.Eip, regs.Esp, FrameOrigin::Unwound)) return Step::Ended;
    at.Code = regs.Eip;
    at.Sp = regs.Esp;
    if (regs.Ebp != at.Frame) at.FrameTested = false;
    at.Frame = regs.Ebp;
    at.ReturnAddress = true;
    return Step::Went;
  }
  uint32_t slot = 0;
  const uint32_t caller = ScanForCaller(facts, at.Inner(), at.Sp, limit, confirmedEnd, &slot);
  if (caller == 0) return Step::None;
  if (!sink.AddFound(sink.Context, caller, slot + 4, FrameOrigin::Scanned)) return Step::Ended;
  at.Code = caller;
  at.Sp = slot + 4;
  at.ReturnAddress = true;
  return Step::Went;
}

// The frames past the chain from `at` up to the next return address the
// chain (or the system's walker) has at slot.
Step FillUpTo(const FrameSink& sink, WalkState& at, uint32_t slot) {
  uint32_t next = 0;
  if (SafeRead(slot, &next, sizeof next) != sizeof next) return Step::None;
  while (at.Sp < slot && !sink.TimeUp(sink.Context)) {
    // The next frame called this one: the rest below it is this frame's own.
    if (CheckReturnAddress(*sink.Facts, next, at.Inner()) == ReturnCheck::Verified)
      return Step::Went;
    const Step step = PastChain(sink, at, slot, slot);
    if (step != Step::Went) return step;
  }
  return Step::Went;
}

// The walk with the chain first, and past it where it stops or jumps over a
// caller. chainJudged: the chain's step from the first frame was judged
// already (by the system's walker), so the first step is past the chain.
void Walk(const FrameSink& sink, WalkState at, bool chainJudged) {
  const ScanFacts& facts = *sink.Facts;
  while (!sink.TimeUp(sink.Context)) {
    Step crossed = Cross(sink, at);
    if (crossed == Step::Ended) return;
    if (crossed == Step::Went) continue;
    if (!chainJudged) {
      uint32_t nextFrame = 0, nextCode = 0;
      bool end = false;
      if (ChainStep(at.Frame, at.FrameTested, &nextFrame, &nextCode, &end)) {
        const bool chainAboveSp = uint64_t(at.Frame) + 4 >= at.Sp;
        // A step that jumps over its caller's return address: the frames
        // between come first.
        if (chainAboveSp && StepSkipsCaller(facts, at.Inner(), at.Sp, at.Frame + 4)) {
          const uint32_t frame = at.Frame;
          if (FillUpTo(sink, at, frame + 4) == Step::Ended) return;
          at.Frame = frame;
        }
        if (sink.Add(sink.Context, nextCode, nextFrame)) {
          at.Code = nextCode;
          if (uint64_t(at.Frame) + 8 > at.Sp) at.Sp = at.Frame + 8;
          at.Frame = nextFrame;
          at.FrameTested = true;
          at.ReturnAddress = true;
          continue;
        }
        // Its return address lies in no module: the chain stops here.
      } else if (end) {
        return;  // the thread's outermost frame
      }
    }
    chainJudged = false;
    // The chain stops here: past it.
    if (PastChain(sink, at, sink.StackHigh, 0) != Step::Went) return;
  }
}
}  // namespace

void WalkFrameChainFrom(const FrameSink& sink, uint32_t code, uint32_t sp, uint32_t frame,
                        bool frameTested, bool returnAddress) {
  if (!sink.Facts) {
    WalkFrameChain(sink, frame, frameTested);
    return;
  }
  Walk(sink, WalkState{code, sp, frame, frameTested, returnAddress, 0}, false);
}

void FillBetween(const FrameSink& sink, uint32_t code, uint32_t sp, bool returnAddress,
                 uint32_t slot) {
  if (!sink.Facts || !StepSkipsCaller(*sink.Facts, returnAddress ? code - 1 : code, sp, slot))
    return;
  // Only unwind data would tell the frame pointer here.
  WalkState at = {code, sp, 0, false, returnAddress, 0};
  FillUpTo(sink, at, slot);
}

bool CrossIntoEarlierException(const FrameSink& sink, uint32_t code, uint32_t sp) {
  if (!sink.Facts) return false;
  WalkState at = {code, sp, 0, false, true, 0};
  const Step crossed = Cross(sink, at);
  if (crossed == Step::None) return false;
  if (crossed == Step::Went) Walk(sink, at, false);
  return true;
}

void WalkOnFromStop(const FrameSink& sink, uint32_t code, uint32_t sp, uint32_t frame) {
  if (sink.Facts) Walk(sink, WalkState{code, sp, frame, false, true, 0}, true);
}

void StartFrameChainWalk(const FrameSink& sink, uint32_t eip, uint32_t ebp, uint32_t esp) {
  if (eip != 0 && sink.Add(sink.Context, eip, ebp)) {
    WalkFrameChainFrom(sink, eip, esp, ebp, false, false);
    return;
  }
  // A jump to where no module is (a call through a dangling pointer): the
  // first frame is the caller, whose return address the call left at ESP and
  // whose frame EBP still is.
  const uint32_t caller = CallerAtStack(esp);
  if (caller != 0) {
    if (sink.Add(sink.Context, caller, ebp))
      WalkFrameChainFrom(sink, caller, esp + 4, ebp, false, true);
    return;
  }
  // A jump from a function with a sound frame (a wild jmp, a return into a
  // module that went away): the word at ESP is no return address, but the
  // chain from EBP still leads to the thread's start.
  uint32_t nextFrame = 0, nextCode = 0;
  bool end = false;
  if (!sink.Facts || !ChainStep(ebp, false, &nextFrame, &nextCode, &end)) return;
  if (uint64_t(ebp) + 4 < esp || !FollowsCall(nextCode)) return;
  if (sink.Add(sink.Context, nextCode, nextFrame))
    WalkFrameChainFrom(sink, nextCode, ebp + 8, nextFrame, true, true);
}
