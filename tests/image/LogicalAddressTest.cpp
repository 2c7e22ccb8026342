// The logical address of code and data of this very program, against what its
// own symbol table says (written by objdump at build time): the section the
// linker put each symbol in and the symbol's offset there.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LinkerMap.h"
#include "image/LogicalAddress.h"

extern "C" {
__attribute__((noinline, used)) int LogicalProbeCode(int x) { return x * 3 + 1; }
__attribute__((used)) int LogicalProbeData = 5;    // .data
__attribute__((used)) int LogicalProbeZero[1024];  // .bss: no raw data, only VirtualSize
extern __attribute__((used)) const char LogicalProbeText[] = "x";  // .rdata
}

namespace {

std::string Beside(const char* suffix) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path) + suffix;
}

TEST(LogicalAddress, AgreesWithTheProgramsSymbolTable) {
  const std::string symbols = Beside(".symbols");
  const struct {
    const char* symbol;
    const void* address;
    uint32_t past;  // bytes past the symbol's start
  } cases[] = {
      {"_LogicalProbeCode", reinterpret_cast<const void*>(&LogicalProbeCode), 0},
      {"_LogicalProbeCode", reinterpret_cast<const void*>(&LogicalProbeCode), 5},
      {"_LogicalProbeData", &LogicalProbeData, 0},
      {"_LogicalProbeZero", &LogicalProbeZero[0], 0},
      {"_LogicalProbeZero", &LogicalProbeZero[1023], 4092},
      {"_LogicalProbeText", LogicalProbeText, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    uint32_t wantSection = 0, wantOffset = 0;
    ASSERT_TRUE(linkermap::SymbolSection(symbols, c.symbol, &wantSection, &wantOffset)) << symbols;
    char name[260] = "";
    uint32_t section = 0, offset = 0;
    const void* at =
        static_cast<const char*>(c.address) + (c.address == &LogicalProbeZero[1023] ? 0 : c.past);
    ASSERT_TRUE(LookupLogicalAddress(at, name, sizeof name, &section, &offset));
    EXPECT_EQ(section, wantSection);
    EXPECT_EQ(offset, wantOffset + c.past);
    EXPECT_EQ(Beside(""), name);
  }
}

// The section table of a module as it lies in memory, read here on its own.
struct Section {
  uint32_t Start, Span;
};
std::vector<Section> Sections(const unsigned char* base) {
  const unsigned char* nt = base + *reinterpret_cast<const uint32_t*>(base + 0x3C);
  unsigned count = *reinterpret_cast<const uint16_t*>(nt + 6);
  const unsigned char* table = nt + 24 + *reinterpret_cast<const uint16_t*>(nt + 20);
  std::vector<Section> sections;
  for (unsigned i = 0; i < count; ++i) {
    const uint32_t* h = reinterpret_cast<const uint32_t*>(table + 40 * i);
    sections.push_back({h[3], std::max(h[2], h[4])});
  }
  return sections;
}

TEST(LogicalAddress, SectionsOfTheProgramAndOfALoadedDll) {
  HMODULE dll = LoadLibraryA("Pelorin.dll");
  ASSERT_NE(dll, nullptr);
  for (HMODULE module : {GetModuleHandleA(nullptr), dll}) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    char expectedName[260];
    GetModuleFileNameA(module, expectedName, sizeof expectedName);
    std::vector<Section> sections = Sections(base);
    ASSERT_GE(sections.size(), 2u);
    struct Probe {
      uint32_t Rva;
      uint32_t Section, Offset;
    } probes[] = {
        {sections[0].Start, 1, 0},
        {sections[0].Start + sections[0].Span - 1, 1, sections[0].Span - 1},
        {sections[1].Start, 2, 0},
        {sections[1].Start + 5, 2, 5},
    };
    for (const Probe& p : probes) {
      char name[260] = {0};
      uint32_t section = 0, offset = 0;
      ASSERT_TRUE(LookupLogicalAddress(base + p.Rva, name, sizeof name, &section, &offset))
          << p.Rva;
      EXPECT_STREQ(name, expectedName);
      // Where a span reaches into the next section, the first section wins.
      if (p.Section == 2 && sections[0].Start + sections[0].Span > sections[1].Start) continue;
      EXPECT_EQ(section, p.Section) << std::hex << p.Rva;
      EXPECT_EQ(offset, p.Offset) << std::hex << p.Rva;
    }
    char name[260];
    uint32_t section = 77, offset = 77;
    EXPECT_FALSE(LookupLogicalAddress(base + 0x10, name, sizeof name, &section, &offset));
    EXPECT_EQ(section, 77u);
    EXPECT_EQ(offset, 77u);
  }
  int local = 0;
  void* heap = HeapAlloc(GetProcessHeap(), 0, 64);
  char name[260];
  uint32_t section = 0, offset = 0;
  EXPECT_FALSE(LookupLogicalAddress(nullptr, name, sizeof name, &section, &offset));
  EXPECT_FALSE(LookupLogicalAddress(&local, name, sizeof name, &section, &offset));
  EXPECT_FALSE(LookupLogicalAddress(heap, name, sizeof name, &section, &offset));
  EXPECT_FALSE(LookupLogicalAddress(reinterpret_cast<void*>(0x7FFE0000u + 0x10000000u), name,
                                    sizeof name, &section, &offset));
  HeapFree(GetProcessHeap(), 0, heap);

  // A name cut to a small buffer still counts as found.
  char tiny[8];
  EXPECT_TRUE(
      LookupLogicalAddress(reinterpret_cast<const unsigned char*>(dll) +
                               Sections(reinterpret_cast<const unsigned char*>(dll))[0].Start,
                           tiny, sizeof tiny, &section, &offset));
  FreeLibrary(dll);
}

}  // namespace
