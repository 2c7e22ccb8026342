// The listing over host memory at the ends of the 32-bit address space.
#include <gtest/gtest.h>

#include "HostBytes.h"
#include "disasm/ListingText.h"

namespace {

std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::string s = text;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("UNTERMINATED:" + s.substr(at));
      break;
    }
    lines.push_back(s.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(FormatCodeListing, AddressBelow64WrapsAndFindsTheBytesFromZero) {
  std::vector<uint8_t> memory(256, 0x90);
  SetHostMemory(0, memory.data(), uint32_t(memory.size()));
  char text[ListingTextSize];
  FormatCodeListing(0x10, text);
  // Tries starting above the top of the address space read nothing; the first
  // one starting at 0 lists 0 to 0x10 + 63.
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 0x10u + 64);
  EXPECT_EQ(lines.front().substr(0, 17), "        00000000 ");
  EXPECT_EQ(lines[0x10].substr(0, 17), "------> 00000010 ");
  EXPECT_EQ(lines.back().substr(0, 17), "        0000004f ");
  SetHostMemory(0, nullptr, 0);
}

TEST(FormatCodeListing, AddressNearTheTopStopsAtTheEndOfMemory) {
  std::vector<uint8_t> memory(0x80, 0x90);
  SetHostMemory(0xFFFFFF80, memory.data(), uint32_t(memory.size()));
  char text[ListingTextSize];
  FormatCodeListing(0xFFFFFFF0, text);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 64u + 16);
  EXPECT_EQ(lines.front().substr(0, 17), "        ffffffb0 ");
  EXPECT_EQ(lines[64].substr(0, 17), "------> fffffff0 ");
  EXPECT_EQ(lines.back().substr(0, 17), "        ffffffff ");
  SetHostMemory(0, nullptr, 0);
}

}  // namespace
