// The version-information reader over arbitrary bytes: the three kinds of
// path the records use, a path taken from the input itself, and the text of
// each version string as the records load it, checked unit by unit against
// the value it came from.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "version/VersionFormat.h"

namespace {
const char* const kNames[] = {"CompanyName",      "FileDescription", "FileVersion",
                              "InternalName",     "LegalCopyright",  "LegalTrademarks",
                              "OriginalFilename", "ProductName",     "ProductVersion",
                              "Comments",         "PrivateBuild",    "SpecialBuild"};
volatile uint32_t Sink;

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

char Narrow[0x10000];

// The loaded text is the value's text, converted one unit to one byte (the
// host build's conversion), cut at the room and terminated.
void Load(const uint8_t* data, uint32_t size, uint16_t language, uint16_t codePage,
          const char* name, const char* path) {
  uint32_t length = 0xFFFFFFFFu;
  bool loaded =
      LoadVersionText(data, size, language, codePage, name, Narrow, sizeof Narrow, &length);
  VersionValue v;
  bool found = QueryVersionValue(data, size, path, &v);
  CHECK(loaded == found);
  if (!loaded) return;
  uint32_t units = VersionTextUnits(data, v);
  CHECK(length == (units < sizeof Narrow - 1 ? units : sizeof Narrow - 1) && Narrow[length] == 0);
  CHECK(!v.Wide || !v.IsText || units <= v.Length);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t unit = v.Wide ? uint32_t(data[v.Offset + 2 * i] | data[v.Offset + 2 * i + 1] << 8)
                           : data[v.Offset + i];
    CHECK(unit != 0 && Narrow[i] == (unit < 0x100 ? char(unit) : '?'));
  }
}

void Text(const uint8_t* data, uint32_t size, const char* path) {
  VersionValue v;
  if (!QueryVersionValue(data, size, path, &v)) return;
  uint32_t units = VersionTextUnits(data, v);
  uint32_t width = v.Wide ? 2 : 1;
  if (units) Sink = Sink + data[v.Offset + units * width - 1];
  if (v.Offset > size || v.End > size) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  // An exact-size copy, so that any read past the end is caught.
  uint8_t* copy = new uint8_t[size ? size : 1];
  if (size) memcpy(copy, data, size);
  const uint32_t n = uint32_t(size);
  uint32_t words[13];
  if (ReadVersionFixedInfo(size ? copy : nullptr, n, words)) Sink = words[0];
  uint16_t language = 0, codePage = 1252;
  ReadVersionTranslation(copy, n, &language, &codePage);
  char path[128];
  for (const char* name : kNames) {
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, name);
    Text(copy, n, path);
    Load(copy, n, language, codePage, name, path);
  }
  // The input's last bytes as a path of its own.
  char own[33];
  size_t take = size < 32 ? size : 32;
  memcpy(own, data + size - take, take);
  own[take] = 0;
  Text(copy, n, own);
  delete[] copy;
  return 0;
}
