// Stack dump lines over arbitrary memory and ranges: every line is whole
// (a 16-byte block, CR LF at its end), no longer than 103 characters plus one
// per percent sign, inside its buffer, and the dump never reads outside the
// bytes it was given; the bounded dump adds at most its one cut line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "stack/StackDump.h"
#include "support/SafeMemory.h"

namespace {
struct Seen {
  uint32_t Lines;
  uint32_t Cuts;
};

void Check(void* context, const char* line, uint32_t length) {
  Seen* seen = static_cast<Seen*>(context);
  ++seen->Lines;
  if (length < 6 + 8 + 2 + 48 + 5 + 16 + 2 || length >= StackDumpLineSize) __builtin_trap();
  if (memcmp(line, "      ", 6) != 0) __builtin_trap();
  if (line[length - 2] != '\r' || line[length - 1] != '\n') __builtin_trap();
  uint32_t percents = 0;
  for (uint32_t i = 0; i < length; ++i) percents += line[i] == '%';
  if (length > 103 + percents) __builtin_trap();
}
// A line of the bounded dump: a dump line, or the one line for what was left out.
void CheckBounded(void* context, const char* line, uint32_t length) {
  Seen* seen = static_cast<Seen*>(context);
  if (length >= 4 && memcmp(line, "*** ", 4) == 0) {
    ++seen->Cuts;
    ++seen->Lines;
    if (length >= StackDumpLineSize || line[length - 1] != '\n') __builtin_trap();
    return;
  }
  Check(context, line, length);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint32_t first, extent, base;
  memcpy(&first, data, 4);
  memcpy(&extent, data + 4, 4);
  memcpy(&base, data + 8, 4);
  data += 12;
  size -= 12;
  // Keep the work per input small: the memory is at most a few KB, and the
  // range (at most 128 lines) is pulled near it.
  base &= 0xFFFFFFF0u;
  first = base + (first % 4096) - 2048;
  extent %= 2048;
  SetHostMemory(base, data, uint32_t(size));
  Seen seen = {0, 0};
  uint32_t lowest = base - 64, highest = base + uint32_t(size) + 64;
  DumpStackRange(first, extent, lowest, highest, Check, &seen);
  if (seen.Lines > extent / 16 + 2) __builtin_trap();
  // The bounded form over memory past its bound (the input repeated) and
  // ranges up to twice the bound: dump lines and at most one cut line, never
  // more lines than both kept ends and that line.
  static uint8_t tiled[2 * StackDumpBound + 4096];
  for (uint32_t i = 0; i < sizeof tiled; ++i) tiled[i] = size ? data[i % size] : 0;
  SetHostMemory(base, tiled, sizeof tiled);
  Seen bounded = {0, 0};
  DumpStackRangeBounded(first, extent * 16, base - 64, base + sizeof tiled + 64, CheckBounded,
                        &bounded);
  if (bounded.Lines > 2 * (StackDumpKept / 16) + 1 + 2 || bounded.Cuts > 1) __builtin_trap();
  SetHostMemory(0, nullptr, 0);
  return 0;
}
