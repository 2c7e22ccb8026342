// The checked stack scan and the crossing into an earlier exception, over
// memory read through SafeRead.
#include "stack/StackScan.h"

#include "stack/FrameChainWalk.h"
#include "support/SafeMemory.h"

namespace {
bool ReadWord(uint32_t address, uint32_t* word) {
  return SafeRead(address, word, sizeof *word) == sizeof *word;
}

// Where the function that holds an address may begin, asked for the first
// time a word needs it (most words fail before that).
struct FunctionBounds {
  const ScanFacts* Facts;
  uint32_t Inner;
  bool Asked;
  StartKnown Known;
  uint32_t Start;
};

FunctionBounds BoundsOf(const ScanFacts& facts, uint32_t inner) {
  FunctionBounds bounds = {&facts, inner, false, StartKnown::None, 0};
  return bounds;
}

bool StartsFunction(FunctionBounds& bounds, uint32_t target) {
  if (!bounds.Asked) {
    bounds.Asked = true;
    const ScanFacts& facts = *bounds.Facts;
    if (facts.FunctionStart)
      bounds.Known = facts.FunctionStart(facts.Context, bounds.Inner, &bounds.Start);
    if (bounds.Known != StartKnown::None && bounds.Start > bounds.Inner)
      bounds.Known = StartKnown::None;
  }
  switch (bounds.Known) {
    case StartKnown::Exactly: return target == bounds.Start;
    case StartKnown::AtLeast: return target >= bounds.Start && target <= bounds.Inner;
    case StartKnown::None: break;
  }
  return target <= bounds.Inner && bounds.Inner - target <= MaxFunctionSpan;
}

// The jump a call's target may be (an import thunk, an incremental-link
// stub): its destination, or 0.
uint32_t JumpAt(uint32_t at) {
  uint8_t bytes[6];
  const uint32_t got = SafeRead(at, bytes, sizeof bytes);
  if (got >= 5 && bytes[0] == 0xE9)
    return at + 5 + uint32_t(bytes[1] | bytes[2] << 8 | bytes[3] << 16 | uint32_t(bytes[4]) << 24);
  if (got >= 2 && bytes[0] == 0xEB) return at + 2 + uint32_t(int32_t(int8_t(bytes[1])));
  uint32_t pointer = 0, destination = 0;
  if (got == 6 && bytes[0] == 0xFF && bytes[1] == 0x25) {
    pointer = uint32_t(bytes[2] | bytes[3] << 8 | bytes[4] << 16 | uint32_t(bytes[5]) << 24);
    if (ReadWord(pointer, &destination)) return destination;
  }
  return 0;
}

// A call's target reaches the function: it is its start, or jumps there.
bool Reaches(FunctionBounds& bounds, uint32_t target) {
  for (uint32_t jumps = 0;; ++jumps) {
    if (target != 0 && StartsFunction(bounds, target)) return true;
    if (jumps == MaxThunkJumps || target == 0) return false;
    target = JumpAt(target);
  }
}

ReturnCheck Check(const ScanFacts& facts, FunctionBounds& bounds, uint32_t word) {
  // Low words are counts, flags and small pointers: no module lives there.
  if (word < 0x10000 || !facts.IsCode(facts.Context, word - 1)) return ReturnCheck::No;
  const CallsBefore calls = CallsEndingAt(word);
  if (calls.Direct && Reaches(bounds, calls.DirectTarget)) return ReturnCheck::Verified;
  if (calls.Fixed) {
    uint32_t target = 0;
    if (!ReadWord(calls.FixedPointer, &target)) return ReturnCheck::Unverified;
    if (Reaches(bounds, target)) return ReturnCheck::Verified;
  }
  return calls.Other ? ReturnCheck::Unverified : ReturnCheck::No;
}

// How far an unverified word looks for its own caller, and how many such
// words one step tries.
const uint32_t ConfirmWords = 256;
const uint32_t MaxUnverifiedTries = 8;
// How close below the known next frame an unverified word may lie.
const uint32_t ConfirmedEndReach = 64;

// Is there, above slot, a word that is a verified return address of the
// frame that `word` returns into? *caller gets its address.
bool CallerConfirms(const ScanFacts& facts, uint32_t word, uint32_t slot, uint32_t to,
                    uint32_t* caller) {
  FunctionBounds bounds = BoundsOf(facts, word - 1);
  uint32_t at = slot + 4;
  for (uint32_t i = 0; i < ConfirmWords && uint64_t(at) + 4 <= to; ++i, at += 4) {
    uint32_t next;
    if (!ReadWord(at, &next)) return false;
    if (Check(facts, bounds, next) == ReturnCheck::Verified) {
      *caller = at;
      return true;
    }
  }
  return false;
}

// An unverified word may be a copy (an argument, a saved value) of the
// return address that lies higher up, below `end`: the highest slot in
// (slot, end) that holds the same word.
uint32_t HighestCopy(uint32_t word, uint32_t slot, uint32_t end) {
  uint32_t highest = slot;
  for (uint32_t at = slot + 4; at < end; at += 4) {
    uint32_t same;
    if (!ReadWord(at, &same)) break;
    if (same == word) highest = at;
  }
  return highest;
}
}  // namespace

ReturnCheck CheckReturnAddress(const ScanFacts& facts, uint32_t word, uint32_t inner) {
  FunctionBounds bounds = BoundsOf(facts, inner);
  return Check(facts, bounds, word);
}

uint32_t ScanForCaller(const ScanFacts& facts, uint32_t inner, uint32_t from, uint32_t to,
                       uint32_t confirmedEnd, uint32_t* slot) {
  *slot = 0;
  if (from & 3) return 0;
  FunctionBounds bounds = BoundsOf(facts, inner);
  // Below a known next frame, a copy of its return address is none (see
  // StepSkipsCaller).
  uint32_t above = 0;
  if (confirmedEnd != 0 && !ReadWord(confirmedEnd, &above)) confirmedEnd = 0;
  uint32_t tries = 0, at = from;
  for (uint32_t i = 0; i < MaxScanWords && uint64_t(at) + 4 <= to; ++i, at += 4) {
    uint32_t word;
    if (!ReadWord(at, &word)) return 0;
    if (confirmedEnd != 0 && word == above) continue;
    const ReturnCheck check = Check(facts, bounds, word);
    if (check == ReturnCheck::No) continue;
    if (check == ReturnCheck::Verified) {
      *slot = at;
      return word;
    }
    if (tries == MaxUnverifiedTries) continue;
    ++tries;
    // Confirmed by its own caller above, or near the known next frame with
    // no verified word between; either way it may be a copy of the true
    // return address, which lies higher up.
    uint32_t caller = 0;
    if (CallerConfirms(facts, word, at, to, &caller)) {
      *slot = HighestCopy(word, at, caller);
      return word;
    }
    // Near the known next frame only when that frame's call may be a call
    // of this word's function.
    if (confirmedEnd != 0 && confirmedEnd - at <= ConfirmedEndReach &&
        CheckReturnAddress(facts, above, word - 1) != ReturnCheck::No &&
        !StepSkipsCaller(facts, inner, at + 4, confirmedEnd)) {
      *slot = HighestCopy(word, at, confirmedEnd);
      return word;
    }
  }
  return 0;
}

bool StepSkipsCaller(const ScanFacts& facts, uint32_t inner, uint32_t sp, uint32_t slot) {
  if (sp & 3) return false;
  uint32_t next = 0;
  if (!ReadWord(slot, &next)) return false;
  FunctionBounds bounds = BoundsOf(facts, inner);
  // The next frame called this one: nothing lies between. (So a copy of its
  // return address below it, as main's prologue makes when it aligns the
  // stack, is never verified either.)
  if (Check(facts, bounds, next) == ReturnCheck::Verified) return false;
  uint32_t at = sp;
  for (uint32_t i = 0; i < MaxScanWords && at < slot; ++i, at += 4) {
    uint32_t word;
    if (!ReadWord(at, &word)) return false;
    if (Check(facts, bounds, word) == ReturnCheck::Verified) return true;
  }
  return false;
}

namespace {
// The i386 CONTEXT record: where its fields lie, and the flags it must have.
const uint32_t ContextFlagsAt = 0x00, ContextEbpAt = 0xB4, ContextEipAt = 0xB8, ContextEspAt = 0xC4,
               ContextSize = 0x2CC;
const uint32_t ContextI386 = 0x00010000, ContextControl = 1, ContextInteger = 2;
const uint32_t RecordSize = 0x50;
// How many words above the dispatcher's frame the pair of pointers may lie.
const uint32_t PairWords = 16;

bool OnStackAbove(uint32_t address, uint32_t size, uint32_t low, uint32_t high) {
  return (address & 3) == 0 && address > low && uint64_t(address) + size <= high;
}
}  // namespace

bool FindEarlierException(uint32_t sp, uint32_t high, EarlierException* found) {
  if (sp & 3) return false;
  for (uint32_t i = 0, at = sp; i < PairWords && uint64_t(at) + 8 <= high; ++i, at += 4) {
    uint32_t pair[2];  // the record, the context
    if (SafeRead(at, pair, sizeof pair) != sizeof pair) return false;
    if (!OnStackAbove(pair[0], RecordSize, at, high) ||
        !OnStackAbove(pair[1], ContextSize, at, high))
      continue;
    uint32_t flags, eip, esp, ebp, code;
    if (!ReadWord(pair[1] + ContextFlagsAt, &flags) || !ReadWord(pair[1] + ContextEipAt, &eip) ||
        !ReadWord(pair[1] + ContextEspAt, &esp) || !ReadWord(pair[1] + ContextEbpAt, &ebp) ||
        !ReadWord(pair[0], &code))
      continue;
    const uint32_t needed = ContextI386 | ContextControl | ContextInteger;
    if ((flags & needed) != needed || (flags & 0xFFFF0000u) != ContextI386) continue;
    if (esp <= at + 8 || esp >= high) continue;
    found->Code = code;
    found->Eip = eip;
    found->Esp = esp;
    found->Ebp = ebp;
    return true;
  }
  return false;
}
