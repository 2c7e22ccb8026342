// Dump lines over a buffer that stands for the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/StackDump.h"
#include "support/SafeMemory.h"

namespace {
void Collect(void* context, const char* line, uint32_t length) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::string(line, length));
}

// Memory at 0012FF40..0012FFBF whose every byte is its own address's low byte.
struct Stack {
  static const uint32_t Base = 0x0012FF40;
  unsigned char Bytes[0x80];
  Stack() {
    for (uint32_t i = 0; i < sizeof Bytes; ++i) Bytes[i] = uint8_t(Base + i);
    SetHostMemory(Base, Bytes, sizeof Bytes);
  }
  ~Stack() { SetHostMemory(0, nullptr, 0); }
  std::vector<std::string> Dump(uint32_t first, uint32_t extent, uint32_t lowest = 0,
                                uint32_t highest = 0xFFFFFFFF) {
    std::vector<std::string> lines;
    DumpStackRange(first, extent, lowest, highest, Collect, &lines);
    return lines;
  }
};

const std::string Blank = "   ";

TEST(StackDump, RangesOverBlocks) {
  Stack stack;
  // Frame 0012FF80 above a dump start of 0012FF64: two lines, the first with
  // four blank cells.
  std::vector<std::string> lines = stack.Dump(0x0012FF64, 0x1B);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "      0012FF60  " + Blank + Blank + Blank + Blank +
                          "64 65 66 67 68 69 6A 6B 6C 6D 6E 6F   |      defghijklmno\r\n");
  EXPECT_EQ(
      lines[1],
      "      0012FF70  70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F   |  pqrstuvwxyz{|}~.\r\n");

  // Extent 0: one byte and fifteen blank cells.
  lines = stack.Dump(0x0012FF70, 0);
  ASSERT_EQ(lines.size(), 1u);
  std::string blanks;
  for (int i = 0; i < 15; ++i) blanks += Blank;
  EXPECT_EQ(lines[0], "      0012FF70  70 " + blanks + "  |  p               \r\n");

  // A range whose last byte opens a block ends with a one-byte line.
  lines = stack.Dump(0x0012FF68, 0x0012FF71 - 0x0012FF68 - 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 16), "      0012FF60  ");
  EXPECT_EQ(lines[1], "      0012FF70  70 " + blanks + "  |  p               \r\n");
}

TEST(StackDump, TextColumnEscapesPercentAndDotsTheRest) {
  unsigned char bytes[16] = {0x41, 0x25, 0x00, 0x7F, 0x20, 0x80, 0xFF, 0x1F,
                             0x7E, 0x5C, 0x25, 0x25, 0x30, 0x09, 0x0D, 0x0A};
  SetHostMemory(0x1000, bytes, sizeof bytes);
  std::vector<std::string> lines;
  DumpStackRange(0x1000, 4, 0, 0xFFFFFFFF, Collect, &lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find('|')), "|  A\\%.. " + std::string(11, ' ') + "\r\n");

  // Each percent sign widens the column by one; the longest line stays in its buffer.
  for (unsigned char& b : bytes) b = '%';
  lines.clear();
  DumpStackRange(0x1000, 15, 0, 0xFFFFFFFF, Collect, &lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 6u + 8 + 2 + 48 + 5 + 32 + 2);
  EXPECT_LT(lines[0].size(), StackDumpLineSize);
  SetHostMemory(0, nullptr, 0);
}

TEST(StackDump, EmptyWrappedAndClippedRanges) {
  Stack stack;
  // Wrap-around past the top of the address space writes nothing.
  EXPECT_TRUE(stack.Dump(0xFFFFFFF8, 0x10).empty());
  // Outside the stack's bounds: nothing; across them: only the part inside.
  EXPECT_TRUE(stack.Dump(0x0012FF40, 0x3F, 0x0012FF80, 0x0012FFBF).empty());
  std::vector<std::string> lines = stack.Dump(0x0012FF44, 0x1000, 0x0012FF48, 0x0012FF5A);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(16, 3 * 8 + 3),
            Blank + Blank + Blank + Blank + Blank + Blank + Blank + Blank + "48 ");
  EXPECT_EQ(lines[1].substr(16, 3 * 12), "50 51 52 53 54 55 56 57 58 59 5A " + Blank);
}

TEST(StackDump, StopsAtTheFirstByteThatCannotBeRead) {
  Stack stack;
  // The buffer ends at 0012FFBF: the range runs far beyond, as after a wild EBP.
  std::vector<std::string> lines = stack.Dump(0x0012FFA8, 0x00100000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 16), "      0012FFA0  ");
  EXPECT_EQ(lines[1].substr(0, 16), "      0012FFB0  ");
  // Unreadable from its first byte on: no line at all.
  EXPECT_TRUE(stack.Dump(0x0012FFC0, 0x40).empty());
  EXPECT_TRUE(stack.Dump(0x00100000, 0x100).empty());

  // A block readable only in part shows the readable bytes, then blank cells.
  SetHostMemory(Stack::Base, stack.Bytes, 6);
  lines = stack.Dump(0x0012FF40, 0x20);
  ASSERT_EQ(lines.size(), 1u);
  std::string blanks;
  for (int i = 0; i < 10; ++i) blanks += Blank;
  EXPECT_EQ(lines[0], "      0012FF40  40 41 42 43 44 45 " + blanks + "  |  @ABCDE          \r\n");
}

// Long ranges are read many lines at a time; the lines must be those of one
// read per line, also where a read's end falls inside a line and where the
// readable memory ends far into the range.
TEST(StackDump, LongRangesMatchOneReadPerLine) {
  std::vector<unsigned char> bytes(0x1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 256);
  const uint32_t base = 0x00200000;
  struct Case {
    uint32_t First, Extent, Readable;
  } cases[] = {
      {base, 0xFFF, 0x1000},         // whole, block-aligned
      {base + 5, 0xC00, 0x1000},     // unaligned start: reads end inside lines
      {base + 0x9, 0x10000, 0x7F3},  // memory ends inside a line, far into the range
      {base + 0x1F8, 0x20, 0x1000},  // across one read's end
  };
  for (const Case& c : cases) {
    SetHostMemory(base, bytes.data(), c.Readable);
    std::vector<std::string> lines;
    DumpStackRange(c.First, c.Extent, 0, 0xFFFFFFFF, Collect, &lines);
    std::vector<std::string> expected;
    uint32_t last = c.First + c.Extent;
    for (uint32_t block = c.First & ~15u;; block += 16) {
      uint32_t from = block > c.First ? block : c.First;
      uint32_t to = block + 15 < last ? block + 15 : last;
      unsigned char line[16];
      uint32_t got = SafeRead(from, line, to - from + 1);
      if (got == 0) break;
      char text[StackDumpLineSize];
      expected.push_back(std::string(text, FormatStackDumpLine(block, from, got, line, text)));
      if (got < to - from + 1 || to == last) break;
    }
    EXPECT_EQ(lines, expected) << std::hex << c.First << " " << c.Readable;
    EXPECT_GT(lines.size(), 2u);
  }
  SetHostMemory(0, nullptr, 0);
}

// A dump longer than StackDumpBound keeps the lines of its first and last
// StackDumpKept bytes in whole blocks, and one line for the blocks between;
// one up to the bound is the whole dump.
TEST(StackDump, LongDumpsKeepBothEndsAndCountWhatIsLeftOut) {
  const uint32_t base = 0x00400000, size = 0x10000;
  std::vector<unsigned char> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = uint8_t(i / 16);
  const size_t kept = StackDumpKept / 16;
  struct Case {
    uint32_t First, Extent, Readable;
    const char* Cut;  // the cut line; "" for the whole dump
    size_t Tail;      // lines after the cut line
  } cases[] = {
      {base, StackDumpBound - 1, size, "", 0},      // exactly the bound
      {base + 8, StackDumpBound - 1, size, "", 0},  // the bound, unaligned
      {base, StackDumpBound, size, "*** 16 bytes of the stack dump left out: 00402000 to 0040200F",
       kept},
      {base + 3, 0x8000, size, "*** 16400 bytes of the stack dump left out: 00402000 to 0040600F",
       kept},
      {base + 0x10, 0xFFEF, size,
       "*** 49136 bytes of the stack dump left out: 00402010 to 0040DFFF", kept},
      // Memory that ends inside the head: the whole dump's lines, up to there.
      {base, 0x00F00000, 0x1000, "", 0},
      // Memory that ends between head and tail: the tail gives no line.
      {base, 0x00F00000, size,
       "*** 15712272 bytes of the stack dump left out: 00402000 to 012FE00F", 0},
  };
  for (const Case& c : cases) {
    SetHostMemory(base, bytes.data(), c.Readable);
    std::vector<std::string> whole, bounded;
    DumpStackRange(c.First, c.Extent, 0, 0xFFFFFFFF, Collect, &whole);
    DumpStackRangeBounded(c.First, c.Extent, 0, 0xFFFFFFFF, Collect, &bounded);
    SCOPED_TRACE(std::to_string(c.First) + " " + std::to_string(c.Extent));
    if (!*c.Cut) {
      EXPECT_EQ(bounded, whole);
      continue;
    }
    ASSERT_EQ(bounded.size(), kept + 1 + c.Tail);
    EXPECT_EQ(bounded[kept], std::string(c.Cut) + "\r\n");
    // Head and tail are the whole dump's own lines.
    EXPECT_EQ(std::vector<std::string>(bounded.begin(), bounded.begin() + kept),
              std::vector<std::string>(whole.begin(), whole.begin() + kept));
    if (c.Tail)
      EXPECT_EQ(std::vector<std::string>(bounded.begin() + kept + 1, bounded.end()),
                std::vector<std::string>(whole.end() - c.Tail, whole.end()));
  }
  SetHostMemory(0, nullptr, 0);
}

}  // namespace
