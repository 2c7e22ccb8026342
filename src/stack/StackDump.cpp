#include "stack/StackDump.h"

#include "support/SafeMemory.h"

namespace {
const char HexDigits[] = "0123456789ABCDEF";

char* PutHex(char* out, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) *out++ = HexDigits[(value >> (4 * i)) & 0xF];
  return out;
}

char* PutText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

char* PutDecimal(char* out, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}
}  // namespace

uint32_t FormatStackDumpLine(uint32_t block, uint32_t first, uint32_t count, const uint8_t* bytes,
                             char* line) {
  char text[33];  // 16 characters, one more for each percent sign
  char* t = text;
  char* out = PutText(line, "      ");
  out = PutHex(out, block, 8);
  out = PutText(out, "  ");
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t address = block + i;
    if (count != 0 && address - first < count) {
      uint8_t b = bytes[address - first];
      out = PutHex(out, b, 2);
      *out++ = ' ';
      if (b == '%') {
        // The escaped form stands for the sign itself.
        *t++ = '\\';
        *t++ = '%';
      } else {
        *t++ = (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
      }
    } else {
      out = PutText(out, "   ");
      *t++ = ' ';
    }
  }
  *t = 0;
  out = PutText(out, "  |  ");
  out = PutText(out, text);
  out = PutText(out, "\r\n");
  *out = 0;
  return uint32_t(out - line);
}

bool DumpStackRange(uint32_t first, uint32_t extent, uint32_t lowest, uint32_t highest,
                    StackDumpSink sink, void* context) {
  uint32_t last = first + extent;
  if (last < first) return true;
  if (first < lowest) first = lowest;
  if (last > highest) last = highest;
  if (first > last) return true;

  char line[StackDumpLineSize];
  // Many lines from one read: each SafeRead asks the system about the pages
  // again, which costs more than formatting a line. What is readable is a
  // leading run in either case, so the lines are those of one read per line.
  const uint32_t chunkSize = 512;
  uint8_t chunk[chunkSize];
  uint32_t chunkStart = 0, chunkWanted = 0, chunkGot = 0;
  for (uint32_t block = first & ~uint32_t(15);; block += 16) {
    uint32_t from = block > first ? block : first;
    uint32_t to = block + 15 < last ? block + 15 : last;
    uint32_t want = to - from + 1;
    if (chunkWanted == 0 || from < chunkStart || to - chunkStart >= chunkWanted) {
      uint32_t left = last - from;  // bytes after `from`; +1 could wrap
      chunkStart = from;
      chunkWanted = left >= chunkSize - 1 ? chunkSize : left + 1;
      chunkGot = SafeRead(from, chunk, chunkWanted);
    }
    uint32_t at = from - chunkStart;
    uint32_t got = at < chunkGot ? chunkGot - at : 0;
    if (got > want) got = want;
    if (got == 0) return false;
    sink(context, line, FormatStackDumpLine(block, from, got, chunk + at, line));
    if (got < want) return false;
    if (to == last) return true;
  }
}

uint32_t FormatDumpCutLine(uint32_t from, uint32_t to, char* line) {
  char* out = PutText(line, "*** ");
  out = PutDecimal(out, to - from + 1);
  out = PutText(out, " bytes of the stack dump left out: ");
  out = PutHex(out, from, 8);
  out = PutText(out, " to ");
  out = PutHex(out, to, 8);
  out = PutText(out, "\r\n");
  *out = 0;
  return uint32_t(out - line);
}

void DumpStackRangeBounded(uint32_t first, uint32_t extent, uint32_t lowest, uint32_t highest,
                           StackDumpSink sink, void* context) {
  // Clipped as DumpStackRange clips, so that the bound counts the bytes shown.
  uint32_t last = first + extent;
  if (last < first) return;
  if (first < lowest) first = lowest;
  if (last > highest) last = highest;
  if (first > last) return;
  if (last - first < StackDumpBound) {
    DumpStackRange(first, last - first, lowest, highest, sink, context);
    return;
  }
  // Whole blocks at both ends: the head from the block that holds first, the
  // tail up to the end of the block that holds last. The range is longer than
  // both together, so at least one block lies between them.
  const uint32_t headLast = (first & ~uint32_t(15)) + StackDumpKept - 1;
  const uint32_t tailFirst = (last & ~uint32_t(15)) + 16 - StackDumpKept;
  if (!DumpStackRange(first, headLast - first, lowest, highest, sink, context)) return;
  char line[StackDumpLineSize];
  sink(context, line, FormatDumpCutLine(headLast + 1, tailFirst - 1, line));
  DumpStackRange(tailFirst, last - tailFirst, lowest, highest, sink, context);
}
