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
    line.PadTo(HeadColumn);
    line.Put(UndefinedText, 3);
    out[line.Length] = '\0';
    return line.Length;
  }

  line.PutBytes(d.Bytes, d.Length);
  const int64_t bytesEnd = line.Length;

  // The head stands first (the prefix text, else the mnemonic), the tail after it.
  const bool hasPrefix = d.PrefixLength != 0;
  const bool hasOperands = d.OperandLength != 0;
  const int64_t headLength = hasPrefix ? d.PrefixLength : d.MnemonicLength;
  const int64_t tailLength =
      hasPrefix ? d.MnemonicLength + (hasOperands ? 1 + d.OperandLength : 0) : d.OperandLength;

  // Columns count from base: 0, or the end of the bytes when the parts must give way.
  int64_t base, first, second;
  if (headLength + tailLength > LineEndColumn - 1) {
    base = bytesEnd;
    first = 0;
    second = headLength + 1;
  } else {
    // The last column at which the head can start for the line to end by LineEndColumn.
    int64_t limit = LineEndColumn - tailLength - headLength - (tailLength > 0 ? 1 : 0);
    int64_t preferred = limit < HeadColumn ? limit : HeadColumn;
    if (bytesEnd + 1 <= limit) {
      base = 0;
      first = bytesEnd + 1 > HeadColumn ? bytesEnd + 1 : preferred;
    } else {
      base = bytesEnd;
      first = preferred;
    }
    int64_t pushed = headLength + first + 1;
    int64_t fallback = LineEndColumn - tailLength < TailColumn ? LineEndColumn - tailLength : TailColumn;
    second = pushed > TailColumn ? pushed : fallback;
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
