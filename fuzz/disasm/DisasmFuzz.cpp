// Decodes and lays out arbitrary bytes; checks that texts and lines stay within
// their buffers, that Length counts what was taken and Fits follows from it,
// and that the listing keeps to its buffer with at most one marked line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "disasm/ListingText.h"
#include "support/SafeMemory.h"

#define CHECK(c) \
  do {           \
    if (!(c)) abort(); \
  } while (0)

namespace {

constexpr uint32_t Base = 0x00401000;

void CheckWindow(uint32_t size) {
  CodeWindow w(Base, size);
  for (uint32_t steps = 0; steps <= size; ++steps) {
    uint32_t position = w.Position;
    DecodedInstruction d;
    DecodeInstruction(w, d);
    CHECK(w.Position == position);
    CHECK(d.Address == Base + position);
    uint32_t left = size - position;
    CHECK(d.Available <= (left < 16 ? left : 16));
    CHECK(d.Length >= 1 && d.Length <= 32);
    CHECK(d.Fits == (d.Length <= d.Available));
    // Texts are terminated where their lengths say and were never cut short.
    CHECK(strlen(d.PrefixText) == d.PrefixLength && d.PrefixLength + 1 < PrefixTextSize);
    CHECK(strlen(d.MnemonicText) == d.MnemonicLength && d.MnemonicLength + 1 < MnemonicTextSize);
    CHECK(strlen(d.OperandText) == d.OperandLength && d.OperandLength + 1 < OperandTextSize);
    CHECK(d.MnemonicLength > 0 || d.PrefixLength > 0 || !d.Fits);

    char line[CodeWindowTextSize];
    uint32_t lineLength = FormatInstructionLine(d, line, sizeof line);
    CHECK(strlen(line) == lineLength && lineLength < 300);
    CHECK(lineLength >= 9 + 2 * (d.Fits ? d.Length : d.Available));

    uint32_t length = 0, address = 0;
    bool fits = DecodeNext(w, length, address);
    CHECK(fits == d.Fits && length == d.Length && address == d.Address);
    CHECK(strcmp(w.Text, line) == 0);
    if (!fits) return;
    CHECK(w.Position == position + d.Length);
  }
  abort();  // every step that fits moves on by at least one byte
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  SetHostMemory(Base, data, uint32_t(size));
  CheckWindow(uint32_t(size));
  CheckWindow(uint32_t(size) + 8);  // the window reaches past readable memory

  // The listing around a byte in the middle of the input.
  char text[ListingTextSize];
  uint32_t address = Base + uint32_t(size / 2);
  uint32_t length = FormatCodeListing(address, text);
  CHECK(length < ListingTextSize && strlen(text) == length);
  uint32_t marked = 0;
  for (const char* at = text; *at;) {
    const char* end = strstr(at, "\r\n");
    CHECK(end != nullptr);
    if (strncmp(at, "------> ", 8) == 0) {
      ++marked;
      CHECK(strtoul(at + 8, nullptr, 16) == address);
    } else {
      CHECK(strncmp(at, "        ", 8) == 0);
    }
    at = end + 2;
  }
  CHECK(marked == (length ? 1u : 0u));
  SetHostMemory(0, nullptr, 0);
  return 0;
}
