// The logical address of code and data of this very program, against what its
// own symbol table says (written by objdump at build time): the section the
// linker put each symbol in and the symbol's offset there.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "LinkerMap.h"
#include "image/LogicalAddress.h"

extern "C" {
__attribute__((noinline, used)) int LogicalProbeCode(int x) { return x * 3 + 1; }
__attribute__((used)) int LogicalProbeData = 5;          // .data
__attribute__((used)) int LogicalProbeZero[1024];          // .bss: no raw data, only VirtualSize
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
    const void* at = static_cast<const char*>(c.address) + (c.address == &LogicalProbeZero[1023] ? 0 : c.past);
    ASSERT_EQ(LookupLogicalAddress(at, name, sizeof name, &section, &offset), 1);
    EXPECT_EQ(section, wantSection);
    EXPECT_EQ(offset, wantOffset + c.past);
    EXPECT_EQ(Beside(""), name);
  }
}

}  // namespace
