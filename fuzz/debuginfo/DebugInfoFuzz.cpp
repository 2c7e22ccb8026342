// The debug-information reader over arbitrary bytes taken as a PE file:
//   - the CRC-32 equals the model's bit-by-bit one;
//   - the COFF symbol lookup equals the model's, at addresses across every
//     code section;
//   - the DWARF function and line lookups stay inside the bytes (a name ends
//     inside them, a start lies at or below the address, a path ends inside
//     its buffer) and give the same answer when asked again after another
//     address (what the reader keeps between lookups changes no answer).
// Any difference traps; the sanitizers catch a read outside the bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "DebugInfoModel.h"
#include "debuginfo/DebugImage.h"

namespace {

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

struct Answer {
  bool Found = false;
  FunctionName Function = {};
  bool HaveLine = false;
  uint32_t Line = 0;
  char Path[512] = {};
};

Answer Ask(const DebugImage& image, const DebugImage& none, const uint8_t* data, size_t size,
           uint32_t va) {
  Answer a;
  a.Found = FindFunction(image, none, va, &a.Function);
  if (a.Found) {
    const uint8_t* name = reinterpret_cast<const uint8_t*>(a.Function.Name);
    CHECK(name >= data && name + a.Function.Length < data + size);
    CHECK(memchr(name, 0, a.Function.Length) == nullptr);  // a name holds no zero
    CHECK(a.Function.Start <= va);
    char shown[64];
    uint32_t n = ReportFunctionName(a.Function, shown, sizeof shown);
    CHECK(n < sizeof shown && shown[n] == 0 && strlen(shown) == n);
  }
  a.HaveLine = FindLine(image, none, va, a.Path, sizeof a.Path, &a.Line);
  CHECK(memchr(a.Path, 0, sizeof a.Path) != nullptr);
  return a;
}

bool Same(const Answer& a, const Answer& b) {
  return a.Found == b.Found &&
         (!a.Found ||
          (a.Function.Name == b.Function.Name && a.Function.Length == b.Function.Length &&
           a.Function.Start == b.Function.Start)) &&
         a.HaveLine == b.HaveLine &&
         (!a.HaveLine || (a.Line == b.Line && strcmp(a.Path, b.Path) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  CHECK(Crc32(data, size) == model::Crc32(data, size));

  model::Image m;
  m.Open(data, size);
  DebugImage image, none;
  bool opened = image.Open(data, uint32_t(size));
  CHECK(opened == m.Pe);
  if (!opened) return 0;
  const char* link;
  uint32_t crc;
  if (image.DebugLink(&link, &crc)) {
    CHECK(reinterpret_cast<const uint8_t*>(link) >= data &&
          reinterpret_cast<const uint8_t*>(link) < data + size);
    CHECK(strchr(link, '\\') == nullptr && strchr(link, '/') == nullptr);
  }

  // Addresses across each code section: its start, its end, and points between.
  std::vector<uint32_t> addresses;
  for (uint32_t i = 0; i < m.SectionCount && addresses.size() < 64; ++i) {
    if (!m.Sections[i].Code) continue;
    uint32_t start = m.ImageBase + m.Sections[i].Rva, span = m.Sections[i].Span;
    for (uint32_t k = 0; k <= 8; ++k) addresses.push_back(start + uint32_t(uint64_t(span) * k / 8));
    addresses.push_back(start + span - 1);
  }
  for (uint32_t va : addresses) {
    FunctionName ours;
    const char* name = nullptr;
    uint32_t length = 0, start = 0;
    bool found = image.CoffSymbolAt(va, &ours);
    CHECK(found == m.SymbolAt(va, &name, &length, &start));
    if (found) CHECK(ours.Name == name && ours.Length == length && ours.Start == start);
  }
  Answer previous;
  for (size_t i = 0; i < addresses.size(); ++i) {
    Answer a = Ask(image, none, data, size, addresses[i]);
    if (i > 0) CHECK(Same(previous, Ask(image, none, data, size, addresses[i - 1])));
    previous = a;
  }
  return 0;
}
