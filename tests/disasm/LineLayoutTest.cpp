// Columns of one instruction line.
#include <gtest/gtest.h>

#include "HostBytes.h"

namespace {

std::string Blanks(size_t n) { return std::string(n, ' '); }

// Line = address, blank, bytes; then the parts at the columns given.
std::string Expect(const std::string& bytes, size_t col1, const std::string& part1, size_t col2 = 0,
                   const std::string& part2 = "", const std::string& address = "00401000") {
  std::string s = address + " " + bytes;
  s += Blanks(col1 - s.size()) + part1;
  if (!part2.empty()) s += Blanks(col2 - s.size()) + part2;
  return s;
}

TEST(FormatInstructionLine, Columns) {
  struct L {
    const char* bytes;
    std::string line;
  } cases[] = {
      {"55", Expect("55", 26, "push", 34, "ebp")},
      {"8B 45 F8", Expect("8b45f8", 26, "mov", 34, "eax,[ebp-0x8]")},
      {"90", Expect("90", 26, "nop")},  // no trailing blanks
      {"F3 A5", Expect("f3a5", 26, "rep ", 34, "movsd")},
      // A nine-character prefix pushes the mnemonic to 9 + 26 + 1.
      {"F0 F3 A4", Expect("f0f3a4", 26, "lock rep ", 36, "movsb")},
      {"F3 AB", Expect("f3ab", 26, "rep ", 34, "stosd")},
      // Eight bytes still end before 26; nine push the mnemonic to one blank after them.
      {"C6 84 24 00 01 00 00 05",
       Expect("c684240001000005", 26, "mov", 34, "byte ptr [esp+0x100],0x5")},
      {"66 C6 84 24 00 01 00 00 05",
       Expect("66c684240001000005", 28, "mov", 34, "byte ptr [esp+0x100],0x5")},
      // A nine-letter mnemonic pushes the operands to 9 + 26 + 1.
      {"0F C7 08", Expect("0fc708", 26, "cmpxchg8b", 36, "qword ptr [eax]")},
      // Ten bytes: one blank after them, operands still at 34.
      {"C7 05 00 10 40 00 01 00 00 00", Expect("c70500104000"
                                               "01000000",
                                               30, "mov", 34, "dword ptr [00401000],0x1")},
  };
  for (const L& c : cases) {
    HostDecode r(c.bytes);
    EXPECT_EQ(r.line, c.line) << c.bytes;
    EXPECT_EQ(r.nextLine, c.line) << c.bytes;
  }
}

TEST(FormatInstructionLine, LongOperandsMoveTheTextPastTheBytes) {
  HostDecode r("64 C7 84 88 00 10 40 00 78 56 34 12");
  ASSERT_EQ(strlen(r.d.OperandText), 44u);
  // limit = 29, L + 1 = 34: the base is the end of the bytes (33).
  std::string bytes =
      "64c78488"
      "00104000"
      "78563412";
  EXPECT_EQ(r.line, Expect(bytes, 59, "mov", 66, r.d.OperandText));
  EXPECT_EQ(r.line.size(), 110u);
  EXPECT_EQ(r.nextLine, r.line);
}

TEST(FormatInstructionLine, VeryLongTextsAreSeparatedByOneBlank) {
  // Eight lock prefixes (h = 39) and a long operand: h + t > 76.
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += "F0 ";
  HostDecode r(hex + "64 81 04 88 78 56 34 12");  // add dword ptr fs:[eax+ecx*4],0x12345678
  ASSERT_TRUE(r.d.Fits);
  std::string p = r.d.PrefixText, m = r.d.MnemonicText, o = r.d.OperandText;
  ASSERT_GT(p.size() + m.size() + 1 + o.size(), 76u);
  std::string bytes;
  for (uint8_t b : r.memory) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    bytes += two;
  }
  EXPECT_EQ(r.line, "00401000 " + bytes + " " + p + " " + m + " " + o);
  EXPECT_EQ(r.nextLine, r.line);
}

TEST(FormatInstructionLine, InstructionThatDoesNotFit) {
  HostDecode r("8B 85 F8", 0x00401000, 3);
  ASSERT_FALSE(r.d.Fits);
  EXPECT_EQ(r.line, Expect("8b85f8??", 26, "???"));
  EXPECT_EQ(r.nextLine, r.line);
  HostDecode empty("", 0x00401000, 0);
  EXPECT_EQ(empty.line, Expect("??", 26, "???"));
}

TEST(FormatInstructionLine, NeverWritesPastItsCapacity) {
  HostDecode r("64 C7 84 88 00 10 00 00 78 56 34 12");
  char small[41];
  memset(small, 'x', sizeof small);
  uint32_t n = FormatInstructionLine(r.d, small, 40);
  EXPECT_EQ(n, 39u);
  EXPECT_EQ(small[39], '\0');
  EXPECT_EQ(small[40], 'x');
  EXPECT_EQ(std::string(small), r.line.substr(0, 39));
}

TEST(DecodeNext, AdvancesOnlyWhenTheInstructionFits) {
  std::vector<uint8_t> bytes = Hex("55 8B EC B8 01");
  SetHostMemory(0x00401000, bytes.data(), uint32_t(bytes.size()));
  CodeWindow w(0x00401000, uint32_t(bytes.size()));
  uint32_t length = 0, address = 0;
  EXPECT_TRUE(DecodeNext(w, length, address));
  EXPECT_EQ(address, 0x00401000u);
  EXPECT_EQ(length, 1u);
  EXPECT_TRUE(DecodeNext(w, length, address));
  EXPECT_STREQ(w.Text, Expect("8bec", 26, "mov", 34, "ebp,esp", "00401001").c_str());
  EXPECT_FALSE(DecodeNext(w, length, address));
  EXPECT_EQ(address, 0x00401003u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(w.Position, 3u);
  EXPECT_STREQ(w.Text, Expect("b801??", 26, "???", 0, "", "00401003").c_str());
  SetHostMemory(0, nullptr, 0);
}

}  // namespace
