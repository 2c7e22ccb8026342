#pragma once
// The third way of finding a frame's caller, for where the saved frame
// pointers give none or jump over frames (code built without frame
// pointers): unwind data where the module has some (stack/CallFrameInfo.h),
// else a checked scan of the stack for the caller's return address; and the
// crossing from the system's exception dispatcher into the context of the
// exception it was handling. Every read goes through SafeRead; what the
// memory means (code, function starts, the dispatcher) comes from ScanFacts,
// so this builds natively too.
#include <stdint.h>

// How much is known about where the function that holds an address begins.
enum class StartKnown {
  None,     // nothing: a call's target need only lie a little before the address
  AtLeast,  // *start is the lowest address it may begin at (a symbol or export before it)
  Exactly,  // *start is where it begins (unwind data)
};

struct UnwoundRegisters {
  uint32_t Eip, Esp, Ebp;
};

// What the platform (or a test's model) says about the memory a scan meets.
struct ScanFacts {
  // True when address lies in an executable section of a loaded module.
  bool (*IsCode)(void* context, uint32_t address);
  // The start of the function that holds address (an address in a module).
  StartKnown (*FunctionStart)(void* context, uint32_t address, uint32_t* start);
  // True when code lies in the system's exception dispatcher
  // (KiUserExceptionDispatcher); may be null.
  bool (*InDispatcher)(void* context, uint32_t code);
  // One step by the unwind data of the module that holds regs->Eip (the
  // frame's code address; returnAddress says whether it is a return address):
  // the caller's EIP, ESP and EBP in place of the frame's; false when there
  // is no unwind data for it (regs then unchanged). May be null.
  bool (*Unwind)(void* context, UnwoundRegisters* regs, bool returnAddress);
  void* Context;
};

// The bounds of the scan: how far past the start of a direct call's target
// the inner frame's address may lie when nothing else says where that
// function begins, how many stack words one step tries, and how many bytes of
// code the tests of one word read (the call before it and up to two jumps
// after its target).
const uint32_t MaxFunctionSpan = 0x2000;
const uint32_t MaxScanWords = 1024;
const uint32_t MaxThunkJumps = 2;

// What a stack word is, as the caller's return address of the frame that
// holds `inner` (the faulting address, or a return address less 1).
enum class ReturnCheck {
  No,          // not after a call in a module's code, or a call to another function
  Verified,    // after a direct call (or a call through a fixed pointer) to inner's function
  Unverified,  // after an indirect call whose target cannot be known
};
ReturnCheck CheckReturnAddress(const ScanFacts& facts, uint32_t word, uint32_t inner);

// The first word of [from, to) (at most MaxScanWords of them) that is taken as
// the return address of the frame holding `inner`: a verified one, or an
// unverified one that the next verified word (its own caller) confirms, or
// one within 64 bytes below `confirmedEnd` with no verified word between (the
// frame above is known: the frame chain's or the system walker's next frame,
// whose return address lies at confirmedEnd and must follow a call that may
// be one of this word's function; a copy of it below is never taken);
// confirmedEnd 0 means none. An unverified word's slot is the highest copy
// of it below its confirmation. *slot gets its address; 0 when there is none.
uint32_t ScanForCaller(const ScanFacts& facts, uint32_t inner, uint32_t from, uint32_t to,
                       uint32_t confirmedEnd, uint32_t* slot);

// True when a step from the frame holding `inner`, whose stack pointer is sp,
// to a next frame whose return address lies at `slot` jumps over a word that
// is a verified return address of that frame; never when the word at slot
// is itself one (the next frame called this one).
bool StepSkipsCaller(const ScanFacts& facts, uint32_t inner, uint32_t sp, uint32_t slot);

// The context of the exception the dispatcher was handling, found on the
// stack above the dispatcher's frame (from sp, below high): the pair of
// pointers the system handed the dispatcher, an exception record and a
// context, both on the stack above the pair; the context has its control and
// integer registers, and its ESP lies above the pair.
struct EarlierException {
  uint32_t Code;  // the exception code, from the record
  uint32_t Eip, Esp, Ebp;
};
bool FindEarlierException(uint32_t sp, uint32_t high, EarlierException* found);
