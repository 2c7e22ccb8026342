#pragma once
// The walk over the chain of saved frame pointers, and the test of a return
// address, over memory read through SafeRead. No windows.h: the walk builds
// natively too; only whether 8 bytes are writable comes from the platform
// (FrameBytesWritable), and what a frame is for comes from the sink.
#include <stdint.h>

struct ScanFacts;
struct EarlierException;

// How a frame was found.
enum class FrameOrigin {
  Chain,    // the saved frame pointers (or the system's walker)
  Unwound,  // the module's unwind data
  Scanned,  // the checked stack scan
};

// Where the walk's frames go.
struct FrameSink {
  // Takes a frame (a code address and its frame address); false when the code
  // address lies in no module, which ends the walk with nothing added.
  bool (*Add)(void* context, uint32_t code, uint32_t frame);
  // True when the walk must stop before its next frame (the report's time bound).
  bool (*TimeUp)(void* context);
  void* Context;
  // Where the walk goes on past the saved frame pointers: null when it
  // follows them only (stack/StackScan.h). With them, a walk that stops
  // early or jumps over a caller goes on by unwind data or the checked scan,
  // and crosses from the system's exception dispatcher into the earlier
  // exception; AddFound takes the frames found so (a frame address there is
  // the stack address just above the frame's return address), Crossing is told
  // of each crossing before the earlier exception's first frame, and no scan
  // reaches StackHigh.
  const ScanFacts* Facts;
  bool (*AddFound)(void* context, uint32_t code, uint32_t frame, FrameOrigin origin);
  void (*Crossing)(void* context, const EarlierException& earlier);
  uint32_t StackHigh;
};

// The frame-chain walk from a frame already added: reads the links of
// `frame` (tested first when it is not yet known good) and adds the frames
// they lead to. A next frame must be a frame address above the one before and
// have a code address other than 0, so the walk always ends.
void WalkFrameChain(const FrameSink& sink, uint32_t frame, bool frameTested);

// The same with what the sink's facts need to go on where the chain stops
// or jumps: the frame's code address and stack pointer (the lowest address of
// its own frame), and whether the code address is a return address (it is
// not for a faulting or interrupted frame). Without facts, WalkFrameChain.
void WalkFrameChainFrom(const FrameSink& sink, uint32_t code, uint32_t sp, uint32_t frame,
                        bool frameTested, bool returnAddress);

// Pieces of that walk for a walker of its own (the system's): the frames
// the scan finds from the frame at code (stack pointer sp) up to, not
// including, the return address at slot; the crossing from the dispatcher's
// frame into the earlier exception (true when it was made, the walk having
// gone on from there); and the walk from a frame where that walker stopped,
// whose first step is by unwind data or the scan, not the chain.
void FillBetween(const FrameSink& sink, uint32_t code, uint32_t sp, bool returnAddress,
                 uint32_t slot);
bool CrossIntoEarlierException(const FrameSink& sink, uint32_t code, uint32_t sp);
void WalkOnFromStop(const FrameSink& sink, uint32_t code, uint32_t sp, uint32_t frame);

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

// The near calls that may end just before address, each read safely: a
// direct call (E8 rel32) with its target, a call through a fixed pointer
// (FF 15 disp32) with the pointer's address, and whether some other form of
// FF /2 (through a register or a computed address) fits. Several may fit the
// same bytes.
struct CallsBefore {
  bool Direct, Fixed, Other;
  uint32_t DirectTarget, FixedPointer;
};
CallsBefore CallsEndingAt(uint32_t address);
