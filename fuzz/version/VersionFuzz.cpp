// The version-information reader over arbitrary bytes: the three kinds of
// path the records use, and a path taken from the input itself.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "version/VersionFormat.h"

namespace {
const char* const kNames[] = {"CompanyName", "FileDescription", "FileVersion", "InternalName",
                              "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
                              "ProductVersion", "Comments", "PrivateBuild", "SpecialBuild"};
volatile uint32_t Sink;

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
