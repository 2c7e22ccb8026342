// The frame-chain walk over memory read through SafeRead.
#include "stack/FrameChainWalk.h"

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

void StartFrameChainWalk(const FrameSink& sink, uint32_t eip, uint32_t ebp, uint32_t esp) {
  if (eip != 0 && sink.Add(sink.Context, eip, ebp)) {
    WalkFrameChain(sink, ebp, false);
    return;
  }
  // A jump to where no module is (a call through a dangling pointer): the
  // first frame is the caller, whose return address the call left at ESP and
  // whose frame EBP still is.
  const uint32_t caller = CallerAtStack(esp);
  if (caller != 0 && sink.Add(sink.Context, caller, ebp)) WalkFrameChain(sink, ebp, false);
}
