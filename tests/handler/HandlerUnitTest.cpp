// Unit tests of the handler core and its helpers, inside one Wine process.
// CTest runs this program twice: in the default code page 1252 and, with
// LC_ALL=ja_JP.UTF-8, in the double-byte code page 932.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handler/CrashReport.h"
#include "handler/ExceptionHandler.h"
#include "handler/ReportOptions.h"
#include "handler/RuntimeHooks.h"
#include "image/PeFormat.h"
#include "testkit/E2e.h"

namespace {

bool DoubleByte() { return GetACP() == 932; }

// What the system's message table says for code ("" when it has nothing).
std::string SystemText(DWORD code) {
  char text[512] = "";
  if (FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleA("NTDLL.DLL"), code, 0, text, sizeof text, nullptr) == 0)
    text[0] = 0;
  return text;
}

TEST(ExceptionName, TableSystemAndUnknown) {
  // The table's edges and a few rows between: its first and last system
  // codes, the runs it holds (0x80000001.., 0xC0000005.., 0xC000008C..), the
  // code that is no system one, and the codes of our own terminations.
  struct Row {
    DWORD Code;
    const char* Name;
  } rows[] = {
      {0x80000001, "GUARD_PAGE"},
      {0x80000004, "SINGLE_STEP"},
      {0xC0000005, "ACCESS_VIOLATION"},
      {0xC0000006, "IN_PAGE_ERROR"},
      {0xC0000008, "INVALID_HANDLE"},
      {0xC0000026, "INVALID_DISPOSITION"},
      {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {0xC0000096, "PRIV_INSTRUCTION"},
      {0xC00000FD, "STACK_OVERFLOW"},
      {0xE06D7363, "CPP_EXCEPTION"},
      {AbortCode, "ABORT"},
      {AssertionFailedCode, "ASSERTION_FAILED"},
      {TerminateCode, "TERMINATE"},
      {PureVirtualCallCode, "PURE_VIRTUAL_CALL"},
      {InvalidParameterCode, "INVALID_PARAMETER"},
  };
  for (const Row& row : rows)
    EXPECT_STREQ(GetExceptionName(row.Code), row.Name) << std::hex << row.Code;
  // The neighbours of table codes are not in it: they get the system's text.
  const DWORD neighbours[] = {0x80000000,
                              0x80000005,
                              0xC0000004,
                              0xC0000007,
                              0xC0000027,
                              0xC000008B,
                              0xC0000097,
                              0xC00000FC,
                              0xC00000FE,
                              0xE06D7362,
                              0xE06D7364,
                              AbortCode - 1,
                              InvalidParameterCode + 1};
  for (DWORD code : neighbours)
    EXPECT_EQ(GetExceptionName(code), SystemText(code)) << std::hex << code;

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
  EXPECT_EQ(GetExceptionName(0xC0000135), SystemText(0xC0000135));
  EXPECT_STREQ(GetExceptionName(0xE0ABCDEF), "");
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
      {"C:\\dir\\\x83\x5C"
       "app.exe",
       "App", "C:\\dir\\App.ZRL", true},
      {"C:/d\x83\x5C/app.exe", "App", "C:/d\x83\x5C/App.ZRL", true},
  };
  for (const Case& c : cases) {
    if (c.DoubleByteOnly && !DoubleByte()) continue;
    wchar_t path[260] = L"junk";
    bool built = BuildReportPath(Wide(c.Exe).c_str(), Wide(c.Name).c_str(), path, 260);
    EXPECT_EQ(built, c.Path != nullptr) << c.Exe;
    EXPECT_EQ(std::wstring(path), c.Path ? Wide(c.Path) : L"") << c.Exe;
  }

  // Characters a file name cannot hold become '_'; a name made of relative
  // parts keeps its separators (the report goes where they lead).
  const struct {
    const wchar_t* Name;
    const wchar_t* Path;
  } names[] = {
      {L"a\\b/c:d*e?f\"g<h>i|j", L"C:\\dir\\a_b_c_d_e_f_g_h_i_j.ZRL"},
      {L"tab\there", L"C:\\dir\\tab_here.ZRL"},
      {L"..\\x", L"C:\\dir\\..\\x.ZRL"},
      {L"./../x", L"C:\\dir\\./../x.ZRL"},
      {L"..\\x\\y", L"C:\\dir\\.._x_y.ZRL"},
      {L"a\\..\\x", L"C:\\dir\\a_.._x.ZRL"},
  };
  for (const auto& n : names) {
    wchar_t path[260];
    ASSERT_TRUE(BuildReportPath(L"C:\\dir\\app.exe", n.Name, path, 260));
    EXPECT_EQ(std::wstring(path), n.Path);
  }

  // Too long: the name is cut so that the path still ends in ".ZRL" within 259 characters.
  std::wstring name(300, L'n');
  wchar_t path[261];
  path[260] = L'X';
  ASSERT_TRUE(BuildReportPath(L"C:\\dir\\app.exe", name.c_str(), path, 260));
  EXPECT_EQ(wcslen(path), 259u);
  EXPECT_EQ(std::wstring(path).substr(255), L".ZRL");
  EXPECT_EQ(path[260], L'X');
  // A directory that leaves no room for ".ZRL" gives no path at all.
  std::wstring deep = L"C:\\" + std::wstring(253, L'd') + L"\\a.exe";
  EXPECT_FALSE(BuildReportPath(deep.c_str(), L"App", path, 260));
  EXPECT_EQ(std::wstring(path), L"");
}

TEST(ReportPath, NamesAreNeverCutInsideACharacter) {
  // Wide: a surrogate pair stays whole, whether the room left for the name
  // is even (the cut falls between pairs) or odd (it falls inside one).
  std::wstring pairs;
  for (int i = 0; i < 150; ++i) pairs += L"\xD83D\xDE00";
  for (const wchar_t* exe : {L"C:\\d\\a.exe", L"C:\\dd\\a.exe"}) {
    wchar_t path[260];
    ASSERT_TRUE(BuildReportPath(exe, pairs.c_str(), path, 260));
    std::wstring p = path;
    size_t directory = wcsrchr(exe, L'\\') - exe + 1;
    ASSERT_EQ(p.substr(p.size() - 4), L".ZRL");
    EXPECT_EQ((p.size() - 4 - directory) % 2, 0u) << "whole pairs only";
    EXPECT_TRUE(p[p.size() - 5] < 0xD800 || p[p.size() - 5] > 0xDBFF) << p.size();
  }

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
  uint32_t U32(size_t at) const {
    return at + 4 <= Bytes.size() ? pe::Get32(reinterpret_cast<const uint8_t*>(&Bytes[at])) : 0;
  }
  uint16_t U16(size_t at) const {
    return at + 2 <= Bytes.size() ? pe::Get16(reinterpret_cast<const uint8_t*>(&Bytes[at])) : 0;
  }
  size_t Nt() const { return U32(pe::DosHeader::e_lfanew); }
  size_t Offset(uint32_t rva) const {
    namespace sh = pe::SectionHeader;
    const size_t nt = Nt();
    const size_t table =
        nt +
        pe::NtSectionTable(U16(nt + pe::NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader)));
    for (unsigned i = 0; i < U16(nt + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections));
         ++i) {
      const size_t h = table + sh::Size * i;
      const uint32_t va = U32(h + sh::VirtualAddress),
                     size = std::max(U32(h + sh::VirtualSize), U32(h + sh::SizeOfRawData));
      if (rva >= va && rva < va + size) return rva - va + U32(h + sh::PointerToRawData);
    }
    return 0;
  }
  std::string String(uint32_t rva) const { return std::string(&Bytes[Offset(rva)]); }
  uint32_t Directory(uint32_t slot) const {
    return U32(Nt() + pe::NtDirectorySlot(slot) + pe::DataDirectory::VirtualAddress);
  }
};

TEST(Library, ExportsByPlainNameAndImportsOnlySystemDlls) {
  namespace ed = pe::ExportDirectory;
  namespace id = pe::ImportDescriptor;
  PeFile pe;
  ASSERT_TRUE(e2e::ReadFile(e2e::BinDir() + "Pelorin.dll", &pe.Bytes));
  size_t exports = pe.Offset(pe.Directory(pe::DataDirectory::Export));
  ASSERT_NE(exports, 0u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < pe.U32(exports + ed::NumberOfNames); ++i)
    names.push_back(pe.String(pe.U32(pe.Offset(pe.U32(exports + ed::AddressOfNames)) + 4 * i)));
  EXPECT_EQ(names, (std::vector<std::string>{"DeleteExceptionHandler", "NewExceptionHandler",
                                             "NewExceptionHandlerEx", "PelorinSetAnnotation"}));

  // Exactly the system DLLs the README names: a new import fails here.
  size_t imports = pe.Offset(pe.Directory(pe::DataDirectory::Import));
  ASSERT_NE(imports, 0u);
  std::vector<std::string> dlls;
  for (size_t d = imports; pe.U32(d + id::Name) != 0; d += id::Size) {
    std::string dll = pe.String(pe.U32(d + id::Name));
    CharLowerA(&dll[0]);
    dlls.push_back(dll);
  }
  std::sort(dlls.begin(), dlls.end());
  EXPECT_EQ(dlls,
            (std::vector<std::string>{"kernel32.dll", "msvcrt.dll", "oleaut32.dll", "user32.dll"}));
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
