// The version block's lines against the platform's wsprintfA, which wrote
// them before: the same bytes for every length around the 1023-character cut
// and for the widest version numbers.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version/VersionLines.h"

namespace {

void Collect(void* context, const char* text, uint32_t length) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::string(text, length));
}

// What wsprintfA left in a 1024-byte buffer, its line end put back when cut.
std::string Platform(const char* format, const char* a, const char* b) {
  char line[1024];
  int formatted = wsprintfA(line, format, a, b);
  int length = lstrlenA(line);
  if (formatted >= 1023 && !(line[length - 2] == '\r' && line[length - 1] == '\n')) {
    line[length - 2] = '\r';
    line[length - 1] = '\n';
  }
  return std::string(line, length);
}

TEST(VersionLines, PairLinesAroundTheCutAreWhatWsprintfAWrote) {
  // "    " + name + ": " + value + CR LF: 8 characters besides name and value.
  std::vector<std::string> values;
  for (int total : {1021, 1022, 1023, 1024, 1025, 3000})
    values.push_back(std::string(total - 9, 'v'));
  // A cut that falls just after a CR LF of the value's own.
  std::string own(1012, 'w');
  values.push_back(own + "\r\n" + std::string(50, 'w'));
  for (const std::string& value : values) {
    const char* texts[] = {"k", value.c_str()};
    std::vector<std::string> lines;
    VersionLinesSource source = {
        "x.dll", 2, [](const void* t, uint32_t i) { return static_cast<const char* const*>(t)[i]; },
        texts, nullptr};
    WriteVersionLines(source, Collect, &lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], Platform("    %s: %s\r\n", "k", value.c_str())) << value.size();
    EXPECT_LE(lines[1].size(), 1023u);
  }
}

TEST(VersionLines, VersionNumbersAreWhatWsprintfAWrote) {
  const uint32_t fixed[13] = {0xFEEF04BD, 0, 0xFFFF0000, 0x0009FFFF, 0x00010002, 0x00030004};
  std::vector<std::string> lines;
  VersionLinesSource source = {"x.dll", 0, nullptr, nullptr, fixed};
  WriteVersionLines(source, Collect, &lines);
  ASSERT_GE(lines.size(), 3u);
  char want[100];
  wsprintfA(want, "    File Version %d.%d.%d.%d\r\n", 65535, 0, 9, 65535);
  EXPECT_EQ(lines[1], want);
  wsprintfA(want, "    Product Version %d.%d.%d.%d\r\n", 1, 2, 3, 4);
  EXPECT_EQ(lines[2], want);
}

}  // namespace
