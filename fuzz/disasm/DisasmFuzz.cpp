// Decodes and lays out arbitrary bytes placed anywhere in the 32-bit address
// space, and checks the answers, not only that nothing breaks:
// - each decode: Address, Available and Length as the window and memory say,
//   1 <= Length, Fits exactly when Length <= Available (and then Length <= 16),
//   texts terminated where their lengths say and never cut at their capacity;
// - DecodeNext (decode and line in one) agrees with DecodeInstruction and
//   FormatInstructionLine step by step: same address, length, fit and line;
// - the listing: within its buffer, whole lines of marker, blank, text, CR LF,
//   each line's address where the one before it ended, and the marked line
//   present exactly when the instruction at the address fits.
//
// Input: a control byte, a listing offset byte, four base address bytes, then
// the code (at most 512 bytes; each execution walks it once). The control byte
// places the code at 0x00401000, at 0, against the top of memory (so that the
// listing's reach wraps at either end) or at the base given, says how far the
// window reaches past readable memory, and whether to build the listing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "disasm/ListingText.h"
#include "support/SafeMemory.h"

#define CHECK(c)       \
  do {                 \
    if (!(c)) abort(); \
  } while (0)

namespace {

constexpr uint32_t MaxCode = 512;

uint32_t HexValue(const char* s, uint32_t digits) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < digits; ++i) {
    char c = s[i];
    CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    v = v * 16 + uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

void CheckText(const char* text, uint32_t length, uint32_t capacity) {
  CHECK(length + 1 < capacity);  // never reached the capacity, so never cut
  CHECK(strlen(text) == length);
}

// One pass over the window, as the listing makes it.
void Walk(uint32_t start, uint32_t size, uint32_t readable) {
  CodeWindow w(start, size);
  CodeWindow twin(start, size);  // decode only, one step behind nothing
  for (uint32_t steps = 0; steps <= size; ++steps) {
    uint32_t position = w.Position;
    twin.Position = position;
    DecodedInstruction d;
    DecodeInstruction(twin, d);
    CHECK(twin.Position == position);
    CHECK(d.Address == start + position);
    uint32_t left = size - position, there = position < readable ? readable - position : 0;
    uint32_t expected = left < there ? left : there;
    CHECK(d.Available == (expected < MaxInstructionBytes ? expected : MaxInstructionBytes));
    CHECK(d.Length >= 1 && d.Length <= 2 * MaxInstructionBytes);
    CHECK(d.Fits == (d.Length <= d.Available));
    CheckText(d.PrefixText, d.PrefixLength, PrefixTextSize);
    CheckText(d.MnemonicText, d.MnemonicLength, MnemonicTextSize);
    CheckText(d.OperandText, d.OperandLength, OperandTextSize);
    CHECK(d.MnemonicLength > 0 || d.PrefixLength > 0 || !d.Fits);

    char line[CodeWindowTextSize];
    uint32_t lineLength = FormatInstructionLine(d, line, sizeof line);
    CHECK(strlen(line) == lineLength);
    CHECK(HexValue(line, 8) == d.Address && line[8] == ' ');
    CHECK(lineLength >= 9 + 2 * (d.Fits ? d.Length : d.Available) + 2);

    uint32_t length = 0, address = 0;
    bool fits = DecodeNext(w, length, address);
    CHECK(fits == d.Fits && length == d.Length && address == d.Address);
    CHECK(strcmp(w.Text, line) == 0);
    if (!fits) {
      CHECK(w.Position == position);
      return;
    }
    CHECK(w.Position == position + d.Length);
  }
  abort();  // every step that fits moves on by at least one byte
}

void CheckListing(uint32_t address) {
  char text[ListingTextSize];
  uint32_t length = FormatCodeListing(address, text);
  CHECK(length < ListingTextSize && strlen(text) == length);
  uint32_t marked = 0, lines = 0, next = 0;
  for (const char* at = text; *at;) {
    const char* end = strstr(at, "\r\n");
    CHECK(end != nullptr && end - at > 8 + 9);
    const char* line = at + 8;
    if (strncmp(at, "------> ", 8) == 0) {
      ++marked;
      CHECK(HexValue(line, 8) == address);
    } else {
      CHECK(strncmp(at, "        ", 8) == 0);
    }
    // The line's bytes: hex digits after the address, up to the first blank.
    uint32_t digits = 0;
    while (line + 9 + digits < end && line[9 + digits] != ' ') ++digits;
    CHECK(digits % 2 == 0 && digits >= 2 && digits <= 2 * MaxInstructionBytes);
    uint32_t lineAddress = HexValue(line, 8);
    if (lines++ > 0) CHECK(lineAddress == next);
    CHECK(lineAddress - (address - ListingReach) < 2 * ListingReach);  // within the reach, wrapping
    next = lineAddress + digits / 2;
    CHECK(next - (address - ListingReach) <= 2 * ListingReach);  // ends within the reach
    at = end + 2;
  }
  // The last try starts at the address itself: the marked line is missing only
  // when the instruction there does not fit.
  CodeWindow last(address, ListingReach);
  DecodedInstruction d;
  DecodeInstruction(last, d);
  CHECK(marked == (d.Fits ? 1u : 0u));
  CHECK(marked == 1 || length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t control = data[0], offsetByte = data[1];
  uint32_t given;
  memcpy(&given, data + 2, 4);
  const uint8_t* code = data + 6;
  uint32_t codeSize = uint32_t(size - 6 < MaxCode ? size - 6 : MaxCode);

  uint32_t base, offset;
  switch (control & 3) {
    case 0:
      base = 0x00401000;
      offset = uint32_t(offsetByte * (codeSize + 1) / 256);
      break;
    case 1:  // from address 0: the listing reaches below it
      base = 0;
      offset = offsetByte % (ListingReach + 16);
      break;
    case 2:  // up to the top of memory: the listing reaches past it
      base = 0u - codeSize;
      offset = codeSize - offsetByte % (ListingReach + 16) % (codeSize + 1);
      break;
    default:
      base = given;
      offset = uint32_t(offsetByte * (codeSize + 1) / 256);
      break;
  }
  // Past the top of memory nothing is readable.
  uint32_t readable = uint64_t(base) + codeSize > 0x100000000ull ? 0u - base : codeSize;
  SetHostMemory(base, code, readable);

  Walk(base, codeSize + ((control >> 3) & 15), readable);
  if (control & 4) CheckListing(base + offset);
  SetHostMemory(0, nullptr, 0);
  return 0;
}
