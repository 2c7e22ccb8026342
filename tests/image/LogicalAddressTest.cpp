// The logical address of code and data of this very program, against what its
// own symbol table says (written by objdump at build time): the section the
// linker put each symbol in and the symbol's offset there; and the edges of
// sections of the program and of Pelorin.dll, against their section tables as
// llvm-readobj prints them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkerMap.h"
#include "image/LogicalAddress.h"
#include "testkit/E2e.h"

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

TEST(LogicalAddress, SectionsOfTheProgramAndOfALoadedDll) {
  HMODULE dll = LoadLibraryA("Pelorin.dll");
  ASSERT_NE(dll, nullptr);
  const std::string pelorinSections = e2e::BinDir() + "Pelorin.dll.sections";
  const std::vector<linkermap::SectionRecord> dllSections =
      linkermap::SectionTable(pelorinSections);
  const struct {
    HMODULE Module;
    std::vector<linkermap::SectionRecord> Table;
  } modules[] = {{GetModuleHandleA(nullptr), linkermap::SectionTable(Beside(".sections"))},
                 {dll, dllSections}};
  for (const auto& m : modules) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(m.Module);
    char expectedName[260];
    GetModuleFileNameA(m.Module, expectedName, sizeof expectedName);
    SCOPED_TRACE(expectedName);
    const std::vector<linkermap::SectionRecord>& t = m.Table;
    ASSERT_GE(t.size(), 2u) << "no section table beside the module";
    const linkermap::SectionRecord &first = t[0], &second = t[1];
    // The linker pads code to the file alignment: raw data past VirtualSize,
    // which the first section still covers. Neither size reaches the second.
    ASSERT_LT(first.VirtualSize, first.RawDataSize);
    ASSERT_LE(first.VirtualAddress + first.RawDataSize, second.VirtualAddress);
    struct Probe {
      uint32_t Rva;
      uint32_t Section, Offset;
    } probes[] = {
        {first.VirtualAddress, first.Number, 0},
        {first.VirtualAddress + first.VirtualSize - 1, first.Number, first.VirtualSize - 1},
        {first.VirtualAddress + first.VirtualSize, first.Number, first.VirtualSize},
        {first.VirtualAddress + first.RawDataSize - 1, first.Number, first.RawDataSize - 1},
        {second.VirtualAddress, second.Number, 0},
        {second.VirtualAddress + 5, second.Number, 5},
    };
    for (const Probe& p : probes) {
      char name[260] = {0};
      uint32_t section = 0, offset = 0;
      ASSERT_TRUE(LookupLogicalAddress(base + p.Rva, name, sizeof name, &section, &offset))
          << std::hex << p.Rva;
      EXPECT_STREQ(name, expectedName);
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
  EXPECT_TRUE(LookupLogicalAddress(
      reinterpret_cast<const unsigned char*>(dll) + dllSections[0].VirtualAddress, tiny,
      sizeof tiny, &section, &offset));
  FreeLibrary(dll);
}

}  // namespace
