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

void DumpStackRange(uint32_t first, uint32_t extent, uint32_t lowest, uint32_t highest,
                    StackDumpSink sink, void* context) {
  uint32_t last = first + extent;
  if (last < first) return;
  if (first < lowest) first = lowest;
  if (last > highest) last = highest;
  if (first > last) return;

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
    if (got == 0) return;
    sink(context, line, FormatStackDumpLine(block, from, got, chunk + at, line));
    if (got < want || to == last) return;
  }
}
