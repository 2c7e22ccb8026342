// Layout of one instruction line.
#include "disasm/LineLayout.h"

#include <string.h>

#include "disasm/OpcodeTables.h"

namespace {

struct Line {
  char* Data;
  uint32_t Length;
  uint32_t Capacity;

  void Put(const char* s, uint32_t n) {
    // One by one with the bound checked: short texts, no call to memcpy.
    for (uint32_t i = 0; i < n; ++i) {
      if (Length + 1 >= Capacity) return;
      Data[Length++] = s[i];
    }
  }
  void PutBytes(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count && Length + 2 < Capacity; ++i) {
      Data[Length++] = HexDigits[bytes[i] >> 4];
      Data[Length++] = HexDigits[bytes[i] & 0xF];
    }
  }
  // One blank, then more until the line reaches the column.
  void PadTo(int64_t column) {
    do {
      if (Length + 1 >= Capacity) return;
      Data[Length++] = ' ';
    } while (int64_t(Length) < column);
  }
};

}  // namespace

uint32_t FormatInstructionLine(const DecodedInstruction& d, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  Line line{out, 0, capacity};
  char address[9];
  for (int i = 7; i >= 0; --i) address[7 - i] = HexDigits[(d.Address >> (4 * i)) & 0xF];
  address[8] = ' ';
  line.Put(address, 9);

  if (!d.Fits) {
    line.PutBytes(d.Bytes, d.Available);
    line.Put("??", 2);
    line.PadTo(26);
    line.Put(UndefinedText, 3);
    out[line.Length] = '\0';
    return line.Length;
  }

  line.PutBytes(d.Bytes, d.Length);
  const int64_t L = line.Length;

  const bool hasPrefix = d.PrefixLength != 0;
  const bool hasOperands = d.OperandLength != 0;
  const int64_t h = hasPrefix ? d.PrefixLength : d.MnemonicLength;
  const int64_t t = hasPrefix ? d.MnemonicLength + (hasOperands ? 1 + d.OperandLength : 0)
                              : d.OperandLength;

  int64_t base, first, second;
  if (h + t > 76) {
    base = L;
    first = 0;
    second = h + 1;
  } else {
    // The last column at which the head can start for the line to end by column 77.
    int64_t limit = 77 - t - h - (t > 0 ? 1 : 0);
    int64_t preferred = limit < 26 ? limit : 26;
    if (L + 1 <= limit) {
      base = 0;
      first = L + 1 > 26 ? L + 1 : preferred;
    } else {
      base = L;
      first = preferred;
    }
    int64_t pushed = h + first + 1;
    int64_t fallback = 77 - t < 34 ? 77 - t : 34;
    second = pushed > 34 ? pushed : fallback;
  }

  line.PadTo(base + first);
  if (hasPrefix) {
    line.Put(d.PrefixText, d.PrefixLength);
    line.PadTo(base + second);
  }
  line.Put(d.MnemonicText, d.MnemonicLength);
  if (hasOperands) {
    line.PadTo(base + second);
    line.Put(d.OperandText, d.OperandLength);
  }
  out[line.Length] = '\0';
  return line.Length;
}

bool DecodeNext(CodeWindow& window, uint32_t& length, uint32_t& address) {
  DecodedInstruction d;
  DecodeInstruction(window, d);
  address = d.Address;
  length = d.Length;
  FormatInstructionLine(d, window.Text, CodeWindowTextSize);
  if (!d.Fits) return false;
  window.Position += d.Length;
  return true;
}
