// Unit tests of the handler core and its helpers, inside one Wine process.
// CTest runs this program twice: in the default code page 1252 and, with
// LC_ALL=ja_JP.UTF-8, in the double-byte code page 932.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/CrashReport.h"
#include "handler/ExceptionHandler.h"
#include "handler/ReportOptions.h"
#include "image/LogicalAddress.h"
#include "support/E2e.h"
#include "support/SharedString.h"

namespace {

bool DoubleByte() { return GetACP() == 932; }

TEST(SharedString, EmptyTextIsNotAbsentText) {
  SharedString empty("");
  ASSERT_TRUE(empty.HasText());
  EXPECT_EQ(empty.Length(), 0u);
  ASSERT_NE(empty.NarrowText(), nullptr);
  EXPECT_STREQ(empty.NarrowText(), "");

  SharedString absent(nullptr);
  EXPECT_TRUE(absent.HasBody());
  EXPECT_FALSE(absent.HasText());
  EXPECT_EQ(absent.NarrowText(), nullptr);
  EXPECT_EQ(absent.Length(), 0u);

  SharedString none;
  EXPECT_FALSE(none.HasBody());
  EXPECT_EQ(none.Length(), 0u);
}

TEST(SharedString, SharingCountsAndKeepsOneNarrowCopy) {
  SharedString a("abc");
  SharedString b;
  b.Share(a);
  EXPECT_EQ(a.ShareCount(), 2);
  EXPECT_EQ(a.NarrowText(), b.NarrowText());
  b.Share(b);
  EXPECT_EQ(a.ShareCount(), 2);
  b.Release();
  EXPECT_EQ(a.ShareCount(), 1);
  EXPECT_FALSE(b.HasBody());
}

TEST(SharedString, AppendMakesANewBodyAndLeavesSharersAlone) {
  SharedString a("abc");
  SharedString b(a);
  a.Append(SharedString("def"));
  EXPECT_STREQ(a.NarrowText(), "abcdef");
  EXPECT_STREQ(b.NarrowText(), "abc");
  EXPECT_EQ(a.ShareCount(), 1);
  EXPECT_EQ(b.ShareCount(), 1);

  SharedString c("abc");
  c.Append(SharedString(nullptr));
  EXPECT_STREQ(c.NarrowText(), "abc");
  c.Append(SharedString());
  EXPECT_STREQ(c.NarrowText(), "abc");

  SharedString d;
  d.Append(SharedString("abc"));
  EXPECT_STREQ(d.NarrowText(), "abc");
  EXPECT_EQ(d.Length(), 3u);
}

TEST(SharedString, DoubleByteTextComesBackAsTheSameBytes) {
  if (!DoubleByte()) GTEST_SKIP() << "needs code page 932";
  // Three characters, six bytes: the first narrow buffer (four bytes) is too
  // small, so the conversion takes its second road.
  const char text[] = "\x83\x65\x83\x58\x83\x67";
  SharedString s(text);
  EXPECT_EQ(s.Length(), 3u);
  ASSERT_NE(s.NarrowText(), nullptr);
  EXPECT_STREQ(s.NarrowText(), text);
  SharedString t("C:\\\x83\x5C\\x.dll, ");
  t.Append(s);
  EXPECT_STREQ(t.NarrowText(), "C:\\\x83\x5C\\x.dll, \x83\x65\x83\x58\x83\x67");
}

TEST(SharedString, TextTheCodePageRejectsKeepsWhatItCan) {
  if (!DoubleByte()) GTEST_SKIP() << "needs code page 932";
  // A lead byte with nothing after it is no character of code page 932.
  SharedString s("ab\x83");
  ASSERT_TRUE(s.HasText());
  const char* narrow = s.NarrowText();
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(std::string(narrow).substr(0, 2), "ab");
  EXPECT_LE(s.Length(), 3u);
}

TEST(ExceptionName, TableSystemAndUnknown) {
  struct Row {
    DWORD Code;
    const char* Name;
  } rows[] = {
      {0x80000001, "GUARD_PAGE"},           {0x80000002, "DATATYPE_MISALIGNMENT"},
      {0x80000003, "BREAKPOINT"},           {0x80000004, "SINGLE_STEP"},
      {0xC0000005, "ACCESS_VIOLATION"},     {0xC0000006, "IN_PAGE_ERROR"},
      {0xC0000008, "INVALID_HANDLE"},       {0xC000001D, "ILLEGAL_INSTRUCTION"},
      {0xC0000025, "NONCONTINUABLE_EXCEPTION"}, {0xC0000026, "INVALID_DISPOSITION"},
      {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"}, {0xC000008D, "FLT_DENORMAL_OPERAND"},
      {0xC000008E, "FLT_DIVIDE_BY_ZERO"},   {0xC000008F, "FLT_INEXACT_RESULT"},
      {0xC0000090, "FLT_INVALID_OPERATION"}, {0xC0000091, "FLT_OVERFLOW"},
      {0xC0000092, "FLT_STACK_CHECK"},      {0xC0000093, "FLT_UNDERFLOW"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"},   {0xC0000095, "INT_OVERFLOW"},
      {0xC0000096, "PRIV_INSTRUCTION"},     {0xC00000FD, "STACK_OVERFLOW"},
  };
  for (const Row& row : rows) EXPECT_STREQ(GetExceptionName(row.Code), row.Name) << std::hex << row.Code;

  // Outside the table: the message table's text, as it comes: inserts stay
  // unexpanded, the closing line end stays. Wine's NTDLL.DLL has no message
  // table, so a module with one stands in for it here.
  HMODULE messages = LoadLibraryA("messages.dll");
  ASSERT_NE(messages, nullptr);
  EXPECT_STREQ(GetExceptionNameFrom(messages, 0xC0000135), "The library %hs was not found.\r\n");
  EXPECT_STREQ(GetExceptionNameFrom(messages, 0xC0000005), "ACCESS_VIOLATION");
  EXPECT_STREQ(GetExceptionNameFrom(messages, 0xE0ABCDEF), "");
  FreeLibrary(messages);
  // Through "NTDLL.DLL": what the system says, or an empty name.
  char expected[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleA("NTDLL.DLL"),
                 0xC0000135, 0, expected, sizeof expected, nullptr);
  EXPECT_STREQ(GetExceptionName(0xC0000135), expected);
  EXPECT_STREQ(GetExceptionName(0xE0ABCDEF), "");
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
      ASSERT_EQ(LookupLogicalAddress(base + p.Rva, name, sizeof name, &section, &offset), 1) << p.Rva;
      EXPECT_STREQ(name, expectedName);
      // Where a span reaches into the next section, the first section wins.
      if (p.Section == 2 && sections[0].Start + sections[0].Span > sections[1].Start) continue;
      EXPECT_EQ(section, p.Section) << std::hex << p.Rva;
      EXPECT_EQ(offset, p.Offset) << std::hex << p.Rva;
    }
    char name[260];
    uint32_t section = 77, offset = 77;
    EXPECT_EQ(LookupLogicalAddress(base + 0x10, name, sizeof name, &section, &offset), 0);
    EXPECT_EQ(section, 77u);
    EXPECT_EQ(offset, 77u);
  }
  int local = 0;
  void* heap = HeapAlloc(GetProcessHeap(), 0, 64);
  char name[260];
  uint32_t section = 0, offset = 0;
  EXPECT_EQ(LookupLogicalAddress(nullptr, name, sizeof name, &section, &offset), 0);
  EXPECT_EQ(LookupLogicalAddress(&local, name, sizeof name, &section, &offset), 0);
  EXPECT_EQ(LookupLogicalAddress(heap, name, sizeof name, &section, &offset), 0);
  EXPECT_EQ(LookupLogicalAddress(reinterpret_cast<void*>(0x7FFE0000u + 0x10000000u), name, sizeof name,
                                 &section, &offset),
            0);
  HeapFree(GetProcessHeap(), 0, heap);

  // A name cut to a small buffer still counts as found.
  char tiny[8];
  EXPECT_EQ(LookupLogicalAddress(reinterpret_cast<const unsigned char*>(dll) + Sections(
                                     reinterpret_cast<const unsigned char*>(dll))[0].Start,
                                 tiny, sizeof tiny, &section, &offset),
            1);
  FreeLibrary(dll);
}

// The executable path arrives in wide characters; the cases are written in
// the ANSI code page and converted, as the system would show them.
std::wstring Wide(const std::string& text) {
  wchar_t buffer[1024];
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), int(text.size()), buffer, 1024);
  return std::wstring(buffer, n > 0 ? n : 0);
}

TEST(ReportPath, SeparatorsAndLengths) {
  struct Case {
    const char* Exe;
    const char* Name;
    const char* Path;  // null: no path
    bool DoubleByteOnly;
  } cases[] = {
      {"C:\\dir/sub/app.exe", "App", "C:\\App.ZRL", false},
      {"C:/dir/app.exe", "App", "C:/dir/App.ZRL", false},
      {"C:\\dir\\app.exe", "", "C:\\dir\\.ZRL", false},
      {"app.exe", "App", nullptr, false},
      {"", "App", nullptr, false},
      // The trail byte of a double-byte character is 0x5C, the backslash.
      {"C:\\dir\\\x83\x5C" "app.exe", "App", "C:\\dir\\App.ZRL", true},
      {"C:/d\x83\x5C/app.exe", "App", "C:/d\x83\x5C/App.ZRL", true},
  };
  for (const Case& c : cases) {
    if (c.DoubleByteOnly && !DoubleByte()) continue;
    wchar_t path[260] = L"junk";
    int built = BuildReportPath(Wide(c.Exe).c_str(), Wide(c.Name).c_str(), path, 260);
    EXPECT_EQ(built, c.Path ? 1 : 0) << c.Exe;
    EXPECT_EQ(std::wstring(path), c.Path ? Wide(c.Path) : L"") << c.Exe;
  }

  // Too long: the name is cut so that the path still ends in ".ZRL" within 259 characters.
  std::wstring name(300, L'n');
  wchar_t path[261];
  path[260] = L'X';
  ASSERT_EQ(BuildReportPath(L"C:\\dir\\app.exe", name.c_str(), path, 260), 1);
  EXPECT_EQ(wcslen(path), 259u);
  EXPECT_EQ(std::wstring(path).substr(255), L".ZRL");
  EXPECT_EQ(path[260], L'X');
  // A directory that leaves no room for ".ZRL" gives no path at all.
  std::wstring deep = L"C:\\" + std::wstring(253, L'd') + L"\\a.exe";
  EXPECT_EQ(BuildReportPath(deep.c_str(), L"App", path, 260), 0);
  EXPECT_EQ(std::wstring(path), L"");
}

TEST(ReportPath, NamesAreNeverCutInsideACharacter) {
  // Wide: a surrogate pair stays whole.
  std::wstring pairs;
  for (int i = 0; i < 150; ++i) pairs += L"\xD83D\xDE00";
  wchar_t path[260];
  ASSERT_EQ(BuildReportPath(L"C:\\d\\a.exe", pairs.c_str(), path, 260), 1);
  std::wstring p = path;
  ASSERT_EQ(p.substr(p.size() - 4), L".ZRL");
  EXPECT_EQ((p.size() - 4 - 5) % 2, 0u) << "whole pairs only";
  EXPECT_TRUE(p[p.size() - 5] < 0xD800 || p[p.size() - 5] > 0xDBFF);

  // The ANSI form (event text) of a path too long for 259 bytes in a
  // double-byte code page: cut at whole characters.
  if (!DoubleByte()) return;
  std::wstring wide = Wide("C:\\d\\");
  for (int i = 0; i < 200; ++i) wide += Wide("\x83\x65");
  char narrow[260];
  unsigned n = NarrowText(wide.c_str(), -1, narrow, sizeof narrow);
  EXPECT_EQ(n, 5u + 254u);
  EXPECT_EQ(strlen(narrow), n);
  EXPECT_EQ(Wide(narrow), wide.substr(0, 5 + 127));
}

// The DLL's export and import tables, read from the file.
struct PeFile {
  std::string Bytes;
  uint32_t U32(size_t at) const { return at + 4 <= Bytes.size() ? *reinterpret_cast<const uint32_t*>(&Bytes[at]) : 0; }
  uint16_t U16(size_t at) const { return at + 2 <= Bytes.size() ? *reinterpret_cast<const uint16_t*>(&Bytes[at]) : 0; }
  size_t Nt() const { return U32(0x3C); }
  size_t Offset(uint32_t rva) const {
    size_t nt = Nt();
    size_t table = nt + 24 + U16(nt + 20);
    for (unsigned i = 0; i < U16(nt + 6); ++i) {
      size_t h = table + 40 * i;
      uint32_t va = U32(h + 12), size = std::max(U32(h + 8), U32(h + 16));
      if (rva >= va && rva < va + size) return rva - va + U32(h + 20);
    }
    return 0;
  }
  std::string String(uint32_t rva) const { return std::string(&Bytes[Offset(rva)]); }
  uint32_t Directory(int index) const { return U32(Nt() + 24 + 96 + 8 * index); }
};

TEST(Library, ExportsByPlainNameAndImportsOnlySystemDlls) {
  PeFile pe;
  ASSERT_TRUE(e2e::ReadFile(e2e::BinDir() + "Pelorin.dll", &pe.Bytes));
  size_t exports = pe.Offset(pe.Directory(0));
  ASSERT_NE(exports, 0u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < pe.U32(exports + 24); ++i)
    names.push_back(pe.String(pe.U32(pe.Offset(pe.U32(exports + 32)) + 4 * i)));
  EXPECT_EQ(names, (std::vector<std::string>{"DeleteExceptionHandler", "NewExceptionHandler", "NewExceptionHandlerEx"}));

  const char* system[] = {"kernel32.dll", "user32.dll", "oleaut32.dll", "version.dll",
                          "msvcrt.dll",   "ntdll.dll",  "advapi32.dll"};
  size_t imports = pe.Offset(pe.Directory(1));
  ASSERT_NE(imports, 0u);
  int count = 0;
  for (size_t d = imports; pe.U32(d + 12) != 0; d += 20, ++count) {
    std::string dll = pe.String(pe.U32(d + 12));
    bool known = false;
    for (const char* s : system) known |= lstrcmpiA(dll.c_str(), s) == 0;
    EXPECT_TRUE(known) << "imports " << dll;
  }
  EXPECT_GT(count, 0);
}

TEST(Library, CarriesItsOwnVersionResource) {
  std::string dll = e2e::BinDir() + "Pelorin.dll";
  DWORD ignored = 0, size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoA(dll.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1u);
  char* name = nullptr;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\040904b0\\OriginalFilename",
                             reinterpret_cast<void**>(&name), &length));
  EXPECT_STREQ(name, "Pelorin.dll");
}

}  // namespace
