// The code listing over real memory of this process: pages we allocate, fill
// and protect, so that we control what precedes and follows the address.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "disasm/CodeListing.h"
#include "support/ReportText.h"

namespace {

// Runs WriteCodeListing into a fresh temporary file and returns what it wrote.
std::string Listing(uint32_t address) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "lst", 0, path);
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  {
    ReportText out(file);
    WriteCodeListing(out, address);
  }
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  std::string text(8192, '\0');
  DWORD read = 0;
  ReadFile(file, &text[0], DWORD(text.size()), &read, nullptr);
  text.resize(read);
  CloseHandle(file);
  DeleteFileA(path);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(at);
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

uint32_t LineAddress(const std::string& line) {
  return uint32_t(strtoul(line.substr(8, 8).c_str(), nullptr, 16));
}

bool Marked(const std::string& line) { return line.compare(0, 8, "------> ") == 0; }

// The index of the one marked line; fails unless exactly one line is marked,
// and that line is the address's.
size_t MarkedLine(const std::vector<std::string>& lines, uint32_t address) {
  size_t count = 0, at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Marked(lines[i])) {
      ++count;
      at = i;
    } else {
      EXPECT_EQ(lines[i].compare(0, 8, "        "), 0) << lines[i];
    }
  }
  EXPECT_EQ(count, 1u);
  if (count) {
    EXPECT_EQ(LineAddress(lines[at]), address);
  }
  return at;
}

// Two read-write pages, the second optionally made inaccessible.
struct Pages {
  uint8_t* base;
  Pages(bool secondInaccessible = false) {
    base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (secondInaccessible) {
      DWORD old;
      VirtualProtect(base + 0x1000, 0x1000, PAGE_NOACCESS, &old);
    }
  }
  ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }
  uint32_t At(uint32_t offset) const { return uint32_t(uintptr_t(base)) + offset; }
  void Fill(uint32_t from, uint32_t to, const char* pattern, uint32_t patternLength) {
    for (uint32_t i = from; i < to; ++i) base[i] = uint8_t(pattern[(i - from) % patternLength]);
  }
};

TEST(WriteCodeListing, ChainLinesUpFrom64BytesBack) {
  Pages p;
  p.Fill(0, 0x1000, "\x89\xC0", 2);  // mov eax,eax
  uint32_t address = p.At(0x800);
  std::vector<std::string> lines = Lines(Listing(address));
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(LineAddress(lines.front()), address - 64);
  EXPECT_EQ(MarkedLine(lines, address), 32u);
  EXPECT_EQ(LineAddress(lines.back()), address + 62);  // ends exactly at address + 64
  char expect[128];
  snprintf(expect, sizeof expect, "------> %08x 89c0%13smov%5seax,eax", address, "", "");
  EXPECT_EQ(lines[32], expect);
}

TEST(WriteCodeListing, ChainThatStepsOverTheAddressIsFoundByALaterTry) {
  Pages p;
  p.Fill(0, 0x800, "\xB8", 1);  // mov eax,0xb8b8b8b8: five bytes from any start
  p.Fill(0x800, 0x1000, "\x90", 1);
  uint32_t address = p.At(0x800);
  // From 64 back the chain lands on address + 1; four bytes later it lands on the address.
  std::vector<std::string> lines = Lines(Listing(address));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(LineAddress(lines.front()), address - 60);
  EXPECT_EQ(MarkedLine(lines, address), 12u);
  EXPECT_EQ(LineAddress(lines.back()), address + 63);
}

TEST(WriteCodeListing, LastTryStartsAtTheAddress) {
  Pages p;
  p.Fill(0, 0x800, "\x66", 1);  // prefixes: every earlier start runs over the address
  p.Fill(0x800, 0x1000, "\x8B\x45\xF8", 3);
  uint32_t address = p.At(0x800);
  std::vector<std::string> lines = Lines(Listing(address));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(MarkedLine(lines, address), 0u);
  EXPECT_EQ(lines.size(), 21u);  // 21 three-byte instructions end within address + 64
}

TEST(WriteCodeListing, InstructionCrossingTheWindowEndIsNotListed) {
  Pages p;
  p.Fill(0, 0x1000, "\x89\xC0", 2);
  uint32_t address = p.At(0x800);
  memcpy(p.base + 0x800 + 60, "\xB8\x01\x02\x03\x04", 5);  // ends at address + 65
  std::vector<std::string> lines = Lines(Listing(address));
  MarkedLine(lines, address);
  EXPECT_EQ(LineAddress(lines.back()), address + 58);
}

TEST(WriteCodeListing, WindowFullOfOneByteInstructionsIsCutAtTheLastWholeLine) {
  Pages p;
  p.Fill(0, 0x1000, "\x40", 1);  // inc eax: 47 characters a line, 128 lines would not fit
  uint32_t address = p.At(0x800);
  std::string text = Listing(address);
  std::vector<std::string> lines = Lines(text);
  EXPECT_LT(text.size(), 5000u);
  EXPECT_EQ(lines.size(), 4999u / 47);
  for (const std::string& line : lines) EXPECT_EQ(line.size(), 45u) << line;
  EXPECT_EQ(MarkedLine(lines, address), 64u);
  EXPECT_EQ(LineAddress(lines.front()), address - 64);
}

TEST(WriteCodeListing, CodeRightBeforeAnInaccessiblePage) {
  Pages p(true);
  p.Fill(0, 0x1000, "\x90", 1);
  uint32_t end = p.At(0x1000);
  std::vector<std::string> lines = Lines(Listing(end - 8));
  ASSERT_EQ(lines.size(), 72u);
  MarkedLine(lines, end - 8);
  EXPECT_EQ(LineAddress(lines.back()), end - 1);

  // An instruction whose bytes run into the inaccessible page ends the chain.
  memcpy(p.base + 0x1000 - 2, "\xB8\x01", 2);
  lines = Lines(Listing(end - 8));
  MarkedLine(lines, end - 8);
  EXPECT_EQ(LineAddress(lines.back()), end - 3);

  // The address itself cannot be read: no try finds it, and the last try is empty.
  EXPECT_EQ(Listing(end), "");
}

TEST(WriteCodeListing, WildAddressesGiveAnEmptyListingWithoutFaulting) {
  void* reserved = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  uint32_t wild = uint32_t(uintptr_t(reserved)) + 0x8000;
  EXPECT_EQ(Listing(wild), "");
  VirtualFree(reserved, 0, MEM_RELEASE);
  // Below 64 the start wraps to the top of the address space; neither end is readable.
  for (uint32_t address : {0x0u, 0x20u, 0xFFFFFFF0u}) EXPECT_EQ(Listing(address), "") << address;
}

}  // namespace
