// A version string too long for one report line: the line is cut, keeps its
// line end, and carries no terminator byte into the report.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "version/FileVersionData.h"

namespace {

std::string Beside(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of('\\') + 1) + name;
}

TEST(FileVersionData, ALineOfMoreThan1023CharactersIsCutAndKeepsItsLineEnd) {
  std::string dll = Beside("longcomment_fixture.dll");
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::string report = std::string(temp) + "PelorinLongLine.txt";
  HANDLE h = CreateFileA(report.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteFileVersionData(h, dll.c_str());
  DWORD size = GetFileSize(h, nullptr);
  std::string text(size, '\0');
  DWORD read = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ::ReadFile(h, &text[0], size, &read, nullptr);
  CloseHandle(h);

  EXPECT_EQ(text.find('\0'), std::string::npos);
  std::string comments = "    Comments: ";
  for (int i = 0; i < 110; ++i) comments += "0123456789";
  // 1023 characters in all, the last two of them the line end.
  std::string cut = comments.substr(0, 1021) + "\r\n";
  std::string want = "  " + dll + "\r\n" + "    CompanyName: Long Company\r\n" +
                     "    ProductName: Long Fixture\r\n" + cut;
  ASSERT_GE(text.size(), want.size()) << text;
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_EQ(text.substr(want.size(), 26), "    File Version 1.2.3.4\r\n");
}

}  // namespace
