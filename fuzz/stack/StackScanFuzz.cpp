// The walk past the frame chain over a small module image and a stack, all
// read through SafeRead: the checked return-address test, the skip test and
// the scan (stack/StackScan.h), the search for an earlier exception's
// context, and the .eh_frame and .debug_frame reader
// (stack/CallFrameInfo.h), each against a model of its rules or, where the rule is a search,
// against what its answer must satisfy.
//
// Memory, 16 KB at 0x00400000: the image's headers (made here: a code
// section at +0x1000 and a long-named data section at +0x2000), 4 KB of code
// and 4 KB of .eh_frame (or .debug_frame) bytes from the input, and 4 KB of
// stack at +0x3000.
//
// Input: a 24-byte header, then the bytes (code, then unwind data, then the
// stack; what is missing is zero).
//   0  flags: 1 the unwind data is a generated record (else raw bytes),
//      2 the frame's address is a return address, 4 the scan has a known
//      next frame at its end, 8 the unwind data is a .debug_frame section
//   1  what the function's start is: 0 unknown, 1 at least, 2 exactly
//   2  rows of the generated record (up to 8)
//   3  .debug_frame: the CIE's version (1, 3 or 4, by the low two bits % 3)
//      and, above them, the image's move from its link address in 64 KB
//   4  start offset in the code   8 inner address offset   12 ESP offset
//   16 EBP   20 scan length in words
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "stack/CallFrameInfo.h"
#include "stack/StackScan.h"
#include "support/SafeMemory.h"

// A broken rule: which one, then the fuzzer's stop.
#define EXPECT_RULE(ok)                                      \
  do {                                                       \
    if (!(ok)) {                                             \
      fprintf(stderr, "rule broken at line %d\n", __LINE__); \
      __builtin_trap();                                      \
    }                                                        \
  } while (0)

namespace {
const uint32_t Base = 0x00400000;
const uint32_t CodeAt = Base + 0x1000, UnwindAt = Base + 0x2000, StackAt = Base + 0x3000;
const uint32_t Size = 0x4000, Part = 0x1000;
const uint32_t HeaderSize = 24;

uint8_t Memory[Size];

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The model's own reading of the memory.
bool Readable(uint64_t a, uint64_t n) { return a >= Base && a + n <= Base + Size; }
uint8_t Byte(uint32_t a) { return Memory[a - Base]; }
uint32_t Word(uint32_t a) { return Get32(Memory + (a - Base)); }
bool InCode(uint32_t a) { return a >= CodeAt && a < CodeAt + Part; }

StartKnown Known;
uint32_t KnownStart;

bool IsCodeFact(void*, uint32_t address) { return InCode(address); }
StartKnown StartFact(void*, uint32_t, uint32_t* start) {
  *start = KnownStart;
  return Known;
}

void MakeHeaders(uint32_t unwindSize) {
  uint8_t* m = Memory;
  m[0] = 'M';
  m[1] = 'Z';
  Put32(m + 0x3C, 0x80);
  Put32(m + 0x80, 0x00004550);
  m[0x86] = 2;     // NumberOfSections
  m[0x94] = 0xE0;  // SizeOfOptionalHeader
  uint8_t* text = m + 0x80 + 0x18 + 0xE0;
  memcpy(text, ".text", 5);
  Put32(text + 8, Part);
  Put32(text + 12, 0x1000);
  Put32(text + 0x24, 0x60000020);
  uint8_t* unwind = text + 0x28;
  memcpy(unwind, "/4", 2);
  Put32(unwind + 8, unwindSize);
  Put32(unwind + 12, 0x2000);
  Put32(unwind + 0x24, 0x40000040);
}

// The rules of a start, a jump and a call, from the format.
__attribute__((no_sanitize("coverage"))) bool ModelStarts(uint32_t target, uint32_t inner) {
  StartKnown known = Known;
  if (known != StartKnown::None && KnownStart > inner) known = StartKnown::None;
  if (known == StartKnown::Exactly) return target == KnownStart;
  if (known == StartKnown::AtLeast) return target >= KnownStart && target <= inner;
  return target <= inner && inner - target <= 0x2000;
}

__attribute__((no_sanitize("coverage"))) uint32_t ModelJump(uint32_t at) {
  if (Readable(at, 5) && Byte(at) == 0xE9) return at + 5 + Word(at + 1);
  if (Readable(at, 2) && Byte(at) == 0xEB) return at + 2 + uint32_t(int32_t(int8_t(Byte(at + 1))));
  if (Readable(at, 6) && Byte(at) == 0xFF && Byte(at + 1) == 0x25 && Readable(Word(at + 2), 4))
    return Word(Word(at + 2));
  return 0;
}

__attribute__((no_sanitize("coverage"))) bool ModelReaches(uint32_t target, uint32_t inner) {
  for (int jumps = 0; target != 0; ++jumps) {
    if (ModelStarts(target, inner)) return true;
    if (jumps == 2) return false;
    target = ModelJump(target);
  }
  return false;
}

// FF /2 of `n` bytes at a: does its ModR/M (and SIB) byte make it n long?
__attribute__((no_sanitize("coverage"))) bool ModelIndirect(uint32_t a, uint32_t n) {
  uint8_t modrm = Byte(a + 1);
  if (Byte(a) != 0xFF || (modrm & 0x38) != 0x10) return false;
  uint32_t mod = modrm >> 6, rm = modrm & 7, length = 2;
  if (mod != 3 && rm == 4) length += 1;
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  if (mod == 0 && rm == 5) length += 4;
  if (mod == 0 && rm == 4) {
    if (n < 3) return n == length;
    if ((Byte(a + 2) & 7) == 5) length += 4;
  }
  return length == n;
}

__attribute__((no_sanitize("coverage"))) ReturnCheck ModelCheck(uint32_t word, uint32_t inner) {
  if (word < 0x10000 || !InCode(word - 1)) return ReturnCheck::No;
  if (word >= 5 && Readable(word - 5, 5) && Byte(word - 5) == 0xE8 &&
      ModelReaches(word + Word(word - 4), inner))
    return ReturnCheck::Verified;
  bool other = false;
  for (uint32_t n = 2; n <= 7; ++n) {
    if (word < n || !Readable(word - n, n)) break;
    if (!ModelIndirect(word - n, n)) continue;
    if (n == 6 && Byte(word - 5) == 0x15) {
      uint32_t pointer = Word(word - 4);
      if (!Readable(pointer, 4)) return ReturnCheck::Unverified;
      if (ModelReaches(Word(pointer), inner)) return ReturnCheck::Verified;
    } else {
      other = true;
    }
  }
  return other ? ReturnCheck::Unverified : ReturnCheck::No;
}

__attribute__((no_sanitize("coverage"))) bool ModelSkips(uint32_t inner, uint32_t sp,
                                                         uint32_t slot) {
  if ((sp & 3) || !Readable(slot, 4)) return false;
  uint32_t next = Word(slot);
  if (ModelCheck(next, inner) == ReturnCheck::Verified) return false;
  for (uint32_t i = 0, at = sp; i < MaxScanWords && at < slot; ++i, at += 4) {
    if (!Readable(at, 4)) return false;
    if (ModelCheck(Word(at), inner) == ReturnCheck::Verified) return true;
  }
  return false;
}

// A generated record: the CIE of mingw's builds (CFA = ESP + 4, the return
// address at CFA - 4) and one FDE over [start, start + range) with rows,
// each after an advance: the CFA from ESP or EBP plus an offset, and EBP
// saved at CFA - 4k or not.
struct Row {
  uint32_t Loc, CfaRegister, CfaOffset, EbpSaved;  // EbpSaved: k, 0 for none
};

// In the .debug_frame form (version 1, 3 or 4), GCC's CIE for -g without
// unwind tables after a decoy CIE whose data alignment differs (an FDE's
// CIE pointer is the section offset of the second), and the FDE's absolute
// address as linked, delta below where the image lies.
__attribute__((no_sanitize("coverage"))) uint32_t MakeDebugRecord(uint32_t version, uint32_t delta,
                                                                  uint32_t start, uint32_t range,
                                                                  uint32_t* fde) {
  uint8_t* u = Memory + (UnwindAt - Base);
  const uint8_t decoy[] = {0x0C, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 1, 0x78, 8, 0, 0, 0};
  memcpy(u, decoy, sizeof decoy);
  uint32_t at = sizeof decoy;
  const uint32_t cie = at;
  at += 4;
  Put32(u + at, 0xFFFFFFFFu);
  at += 4;
  u[at++] = uint8_t(version);
  u[at++] = 0;  // no augmentation
  if (version == 4) {
    u[at++] = 4;  // address size
    u[at++] = 0;  // segment size
  }
  const uint8_t rest[] = {1, 0x7C, 8, 0x0C, 4, 4, 0x88, 1};
  memcpy(u + at, rest, sizeof rest);
  at += sizeof rest;
  while ((at - cie) % 4) u[at++] = 0;
  Put32(u + cie, at - cie - 4);
  *fde = at;
  at += 4;
  Put32(u + at, cie);  // the CIE's offset in the section
  at += 4;
  Put32(u + at, start - delta);
  at += 4;
  Put32(u + at, range);
  return at + 4;
}

__attribute__((no_sanitize("coverage"))) uint32_t MakeRecord(const uint8_t* spec, uint32_t rows,
                                                             uint32_t start, uint32_t range,
                                                             Row* model, bool debug,
                                                             uint32_t version, uint32_t delta) {
  uint8_t* u = Memory + (UnwindAt - Base);
  uint32_t at = 0, fde = 0;
  if (debug) {
    at = MakeDebugRecord(version, delta, start, range, &fde);
  } else {
    const uint8_t cie[] = {0x14, 0,    0, 0, 0,    0,    0, 0, 1,    'z', 'R', 0,
                           1,    0x7C, 8, 1, 0x1B, 0x0C, 4, 4, 0x88, 1,   0,   0};
    memcpy(u, cie, sizeof cie);
    at = sizeof cie;
    fde = at;
    at += 4;
    Put32(u + at, at);  // back to the CIE
    at += 4;
    Put32(u + at, start - (UnwindAt + at));  // pc-relative
    at += 4;
    Put32(u + at, range);
    at += 4;
    u[at++] = 0;  // no augmentation data
  }
  model[0] = Row{start, 4, 4, 0};
  for (uint32_t i = 0; i < rows; ++i) {
    const uint8_t* r = spec + 3 * i;
    Row row = model[i];
    row.Loc += 1 + (r[0] & 0x3F) % 63;
    u[at++] = uint8_t(0x40 | (row.Loc - model[i].Loc));
    row.CfaRegister = (r[1] & 1) ? 5 : 4;
    row.CfaOffset = r[1] >> 1;
    u[at++] = 0x0C;
    u[at++] = uint8_t(row.CfaRegister);
    u[at++] = uint8_t(row.CfaOffset);
    row.EbpSaved = r[2] % 5;
    if (row.EbpSaved) {
      u[at++] = 0x85;
      u[at++] = uint8_t(row.EbpSaved);
    } else {
      u[at++] = 0xC5;  // restore: as the CIE says, the same value
    }
    model[i + 1] = row;
  }
  while ((at - fde) % 4) u[at++] = 0;
  Put32(u + fde, at - fde - 4);
  if (debug) return at;  // the section ends with its last record
  Put32(u + at, 0);      // the end
  return at + 4;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HeaderSize) return 0;
  memset(Memory, 0, sizeof Memory);
  const uint8_t flags = data[0];
  const uint8_t* body = data + HeaderSize;
  const size_t bodySize = size - HeaderSize;
  for (uint32_t i = 0; i < 3 * Part && i < bodySize; ++i) {
    const uint32_t to = i < Part       ? 0x1000 + i
                        : i < 2 * Part ? 0x2000 + (i - Part)
                                       : 0x3000 + (i - 2 * Part);
    Memory[to] = body[i];
  }
  Known = StartKnown(data[1] % 3);
  KnownStart = CodeAt + Get32(data + 4) % Part;
  const uint32_t inner = CodeAt + Get32(data + 8) % (Part + 16) - 8;
  const uint32_t esp = StackAt + (Get32(data + 12) % Part & ~3u);
  const uint32_t ebp = Get32(data + 16);
  const uint32_t words = Get32(data + 20) % 300;
  const bool returnAddress = flags & 2;

  Row model[9];
  uint32_t rows = data[2] % 9;
  const bool generated = flags & 1;
  const bool debug = flags & 8;
  const uint32_t versions[] = {1, 3, 4};
  const uint32_t version = versions[data[3] % 4 % 3];
  const uint32_t delta = uint32_t(data[3] >> 2) << 16;
  uint32_t unwindSize = Part;
  if (generated) {
    if (bodySize < Part + 3 * rows) rows = 0;
    unwindSize = MakeRecord(body + Part, rows, KnownStart, 0x200, model, debug, version, delta);
  }
  MakeHeaders(unwindSize);
  SetHostMemory(Base, Memory, Size);

  ScanFacts facts = {IsCodeFact, StartFact, nullptr, nullptr, nullptr};

  // The test of one word, and of every word of the stack.
  for (uint32_t at = StackAt; at < StackAt + Part; at += 4) {
    const uint32_t word = Word(at);
    EXPECT_RULE(!(CheckReturnAddress(facts, word, inner) != ModelCheck(word, inner)));
  }
  // The skip test against the model.
  const uint32_t slot = esp + 4 * words;
  EXPECT_RULE(!(StepSkipsCaller(facts, inner, esp, slot) != ModelSkips(inner, esp, slot)));
  // The scan: what it takes is there, passes the test, and no verified word
  // comes before it; nothing taken means no verified word in its reach.
  uint32_t found = 0;
  const uint32_t to = slot < StackAt + Part ? slot : StackAt + Part;
  const uint32_t caller = ScanForCaller(facts, inner, esp, to, (flags & 4) ? to : 0, &found);
  uint32_t firstVerified = 0;
  for (uint32_t i = 0, at = esp; i < MaxScanWords && at + 4 <= to; ++i, at += 4) {
    if ((flags & 4) && Readable(to, 4) && Word(at) == Word(to)) continue;
    if (ModelCheck(Word(at), inner) == ReturnCheck::Verified) {
      firstVerified = at;
      break;
    }
  }
  if (caller != 0) {
    EXPECT_RULE(!(found < esp || found + 4 > to || (found & 3) || Word(found) != caller));
    const ReturnCheck check = ModelCheck(caller, inner);
    EXPECT_RULE(!(check == ReturnCheck::No));
    EXPECT_RULE(!(firstVerified != 0 && found > firstVerified));
    // Below a known next frame, never a copy of its return address.
    EXPECT_RULE(!(flags & 4) || !Readable(to, 4) || caller != Word(to));
  } else {
    EXPECT_RULE(firstVerified == 0);
  }

  // An earlier exception's context: on the stack above the pair, as asked.
  EarlierException earlier;
  if (FindEarlierException(esp, StackAt + Part, &earlier)) {
    EXPECT_RULE(!(earlier.Esp <= esp || earlier.Esp >= StackAt + Part));
  }

  // The unwind data.
  uint32_t begins = 0, ends = 0;
  // A .debug_frame section is read where it lies (the loaded image has no
  // name for it); an .eh_frame section is found through the headers.
  const CallFrameSection frames = {UnwindAt, unwindSize, UnwindAt, delta, true};
  const bool covered = debug ? FindCallFrameRange(frames, inner, &begins, &ends)
                             : FindCallFrameRange(Base, inner, &begins, &ends);
  EXPECT_RULE(!covered || inner - begins < ends - begins);  // the range may wrap
  auto unwind = [&](UnwoundRegisters* r) {
    return debug ? UnwindByCallFrameInfo(frames, r, returnAddress)
                 : UnwindByCallFrameInfo(Base, r, returnAddress);
  };
  UnwoundRegisters regs = {inner, esp, ebp};
  const bool unwound = unwind(&regs);
  const uint32_t target = returnAddress ? inner - 1 : inner;
  if (generated) {
    // The model's row for the target, and the registers it gives.
    bool expect = target >= KnownStart && target - KnownStart < 0x200;
    uint32_t cfa = 0, eip = 0, newEbp = ebp;
    if (expect) {
      const Row* row = &model[0];
      for (uint32_t i = 1; i <= rows; ++i)
        if (model[i].Loc <= target) row = &model[i];
      cfa = (row->CfaRegister == 4 ? esp : ebp) + row->CfaOffset;
      expect = Readable(cfa - 4, 4);
      if (expect) eip = Word(cfa - 4);
      if (expect && row->EbpSaved) {
        expect = Readable(cfa - 4 * row->EbpSaved, 4);
        if (expect) newEbp = Word(cfa - 4 * row->EbpSaved);
      }
    }
    EXPECT_RULE(!(unwound != expect));
    EXPECT_RULE(!(expect && (regs.Eip != eip || regs.Esp != cfa || regs.Ebp != newEbp)));
    EXPECT_RULE(!(covered != (inner >= KnownStart && inner - KnownStart < 0x200)));
  } else if (unwound) {
    UnwoundRegisters again = {inner, esp, ebp};
    EXPECT_RULE(unwind(&again) && again.Eip == regs.Eip && again.Esp == regs.Esp &&
                again.Ebp == regs.Ebp);
  }

  SetHostMemory(0, nullptr, 0);
  return 0;
}
