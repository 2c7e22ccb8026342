#pragma once
// The walk over the chain of saved frame pointers, and the test of a return
// address, over memory read through SafeRead. No windows.h: the walk builds
// natively too; only whether 8 bytes are writable comes from the platform
// (FrameBytesWritable), and what a frame is for comes from the sink.
#include <stdint.h>

// Where the walk's frames go.
struct FrameSink {
  // Takes a frame (a code address and its frame address); false when the code
  // address lies in no module, which ends the walk with nothing added.
  bool (*Add)(void* context, uint32_t code, uint32_t frame);
  // True when the walk must stop before its next frame (the report's time bound).
  bool (*TimeUp)(void* context);
  void* Context;
};

// The frame-chain walk from a frame already added: reads the links of
// `frame` (tested first when it is not yet known good) and adds the frames
// they lead to. A next frame must be a frame address above the one before and
// have a code address other than 0, so the walk always ends.
void WalkFrameChain(const FrameSink& sink, uint32_t frame, bool frameTested);

// The whole walk from a thread's registers: from EIP and EBP, or, when EIP is
// 0 or lies in no module, from the caller at ESP with EBP.
void StartFrameChainWalk(const FrameSink& sink, uint32_t eip, uint32_t ebp, uint32_t esp);

// The tests a frame address must pass before its two links are read: a
// multiple of 4, and 8 writable bytes.
bool IsFrameAddress(uint32_t address);

// The platform's part of IsFrameAddress: are the 8 bytes at address (a
// multiple of 4, at most 0xFFFFFFF8) writable? The win32 build asks the
// system without touching a guard page; the host build asks SafeRead's
// buffer (support/HostMemory.h).
bool FrameBytesWritable(uint32_t address);

// When code lies in no module: the word at esp, if it is a return address
// into a module (the bytes before it end a call instruction). 0 otherwise.
uint32_t CallerAtStack(uint32_t esp);

// True when the bytes that end just before address form a near call (E8
// rel32, or FF /2 in any of its addressing forms).
bool FollowsCall(uint32_t address);
