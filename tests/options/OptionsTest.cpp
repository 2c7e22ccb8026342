// The extended entry point end to end: report places, the extra sections,
// the minidump, wide paths; and that the original entry point still writes
// exactly what it wrote before the extended one existed.
#define PELORIN_BUILDING  // the functions come from the static library here
#include <gtest/gtest.h>

#include <regex>
#include <stdio.h>
#include <string>
#include <vector>

#include "Pelorin.h"
#include "handler/ExceptionHandler.h"
#include "handler/ExtraSections.h"
#include "handler/ReportOptions.h"
#include "image/PeFormat.h"
#include "testkit/E2e.h"

namespace {
using e2e::Lines;
using e2e::Reports;
using e2e::ScratchDir;

// Converts through the ANSI code page. The -1 length makes the terminator part of the count, so
// success gives n of at least 1. A failed conversion, including text over 1023 characters, gives
// an empty string that looks the same as empty input.
std::wstring Wide(const std::string& text) {
  wchar_t buffer[1024];
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buffer, 1024);
  return n > 0 ? std::wstring(buffer) : std::wstring();
}

// Clears the output first, so a failed open leaves an empty string instead of an earlier report.
// Binary mode keeps the \r\n pairs that the tests search for.
bool ReadWide(const std::wstring& path, std::string* contents) {
  contents->clear();
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) contents->append(buffer, n);
  fclose(f);
  return true;
}

// Removes a directory and everything under it (the scratch helper removes one level).
void RemoveTree(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      // The search also returns the directory itself and its parent; following either would
      // recurse without end or delete outside the tree.
      if (name == L"." || name == L"..") continue;
      std::wstring full = directory + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(full);
      else
        DeleteFileW(full.c_str());
    } while (FindNextFileW(find, &found));
    // The search handle has to be closed before the removal below, because an open handle keeps
    // the directory in use.
    FindClose(find);
  }
  // Works only on an empty directory. The result is not checked, so a file that could not be
  // deleted leaves its directory behind without failing the test.
  RemoveDirectoryW(directory.c_str());
}

// Runs a program by wide path with a wide command-line tail.
// A path longer than MAX_PATH is given as the program's name in its "\\?\\" form.
e2e::RunResult RunWide(const std::wstring& exe, const std::wstring& arguments,
                       const std::wstring& workingDir) {
  e2e::RunResult result;
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // A path past MAX_PATH: started by its file name from its own directory.
  wchar_t current[MAX_PATH];
  bool moved = false;
  std::wstring program = exe;
  if (exe.size() >= MAX_PATH && GetCurrentDirectoryW(MAX_PATH, current)) {
    moved = SetCurrentDirectoryW(exe.substr(0, exe.rfind(L'\\')).c_str()) != 0;
    program = exe.substr(exe.rfind(L'\\') + 1);
  }
  bool started =
      CreateProcessW(exe.size() < MAX_PATH ? nullptr : program.c_str(), line.data(), nullptr,
                     nullptr, FALSE, 0, nullptr, workingDir.c_str(), &startup, &process) != 0;
  if (moved) SetCurrentDirectoryW(current);
  if (!started) return result;
  result.Started = true;
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    result.TimedOut = true;
    TerminateProcess(process.hProcess, 99);
  }
  GetExitCodeProcess(process.hProcess, &result.ExitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

// A scratch directory with the probe and the DLL, and a second one that the
// probe runs in, so that a report written to the current directory shows.
struct Probe {
  // Both directories are members, so they are destroyed after the body of ~Probe has run; the
  // destructor can therefore still empty the subdirectories that the one-level cleanup would
  // leave.
  ScratchDir dir{"opt"};
  ScratchDir cwd{"cwd"};
  std::string log;
  // EXPECT is used because googletest's fatal assertions return from a void function and do not
  // work in a constructor. A failed copy shows up again when Run cannot start the program.
  Probe() {
    EXPECT_TRUE(dir.CopyFromBin("options_probe.exe"));
    EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  }
  ~Probe() {
    // Directories the reports made under the scratch directory.
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir / "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      std::string name = found.cFileName;
      // Only directories are handled here; plain files directly under the scratch directory are
      // left to ScratchDir.
      if (name != "." && name != ".." && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        RemoveTree(Wide(dir / name));
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  // A failed ASSERT leaves only this method, not the calling test, which then continues with the
  // log from before. The log is read from cwd because the program runs there.
  void Run(const std::string& arguments, const std::vector<std::string>& environment = {}) {
    e2e::RunResult result = e2e::Run(dir / "options_probe.exe", arguments, cwd.Path(), environment);
    ASSERT_TRUE(result.Started);
    ASSERT_FALSE(result.TimedOut);
    log = cwd.Read("probe.log");
  }
  // Nothing but the log in the current directory.
  bool CwdHasOnlyTheLog() const {
    // Counts entries other than the log. A missing log does not make the result false; tests that
    // need it check its text themselves.
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((cwd / "*").c_str(), &found);
    int others = 0;
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        if (name != "." && name != ".." && name != "probe.log") ++others;
      } while (FindNextFileA(find, &found));
      FindClose(find);
    }
    return others == 0;
  }
};

// A PE file's identity as the file itself has it.
struct FileIdentity {
  // Zeros and empty strings stand for fields that were not found; HasCodeView tells whether Guid,
  // Pdb and Age were filled.
  uint32_t TimeDateStamp = 0, SizeOfImage = 0;
  bool HasCodeView = false;
  std::string Guid, Pdb;
  uint32_t Age = 0;
};

// Parses the file on disk independently of the library, so the Modules test has something to
// compare the report with. It returns false only when the file is unreadable or shorter than 0x40
// bytes; a file without a CodeView record still returns true.
bool ReadIdentity(const std::string& path, FileIdentity* id) {
  std::string b;
  if (!e2e::ReadFile(path, &b) || b.size() < 0x40) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(b.data());
  // Reads past the end give 0, so a header offset that points outside the file produces zero
  // fields instead of an out-of-range access.
  auto u32 = [&](size_t at) { return at + 4 <= b.size() ? pe::Get32(bytes + at) : 0u; };
  auto u16 = [&](size_t at) { return at + 2 <= b.size() ? pe::Get16(bytes + at) : 0u; };
  using namespace pe;
  size_t nt = u32(DosHeader::e_lfanew);
  id->TimeDateStamp = u32(nt + NtFileHeaderField(FileHeader::TimeDateStamp));
  id->SizeOfImage = u32(nt + NtOptionalField(OptionalHeader::SizeOfImage));
  const size_t slot = nt + NtDirectorySlot(DataDirectory::Debug);
  uint32_t debugRva = u32(slot + DataDirectory::VirtualAddress);
  uint32_t debugSize = u32(slot + DataDirectory::Size);
  // The section table starts after the optional header, whose size is taken from the file header
  // and not assumed.
  size_t table = nt + NtSectionTable(u16(nt + NtFileHeaderField(FileHeader::SizeOfOptionalHeader)));
  // Maps an RVA to a file offset through the section holding it. With a section at RVA 0x1000 and
  // raw data at 0x400, RVA 0x1010 becomes 0x10 + 0x400 = 0x410. The raw size bounds the match,
  // since only those bytes exist in the file.
  auto fileOffset = [&](uint32_t rva) -> size_t {
    for (unsigned i = 0; i < u16(nt + NtFileHeaderField(FileHeader::NumberOfSections)); ++i) {
      size_t h = table + SectionHeader::Size * i;
      uint32_t va = u32(h + SectionHeader::VirtualAddress);
      if (va <= rva && rva < va + u32(h + SectionHeader::SizeOfRawData))
        return rva - va + u32(h + SectionHeader::PointerToRawData);
    }
    // Offset 0 is the file's own header and never debug data, so it can serve as "not found"; the
    // loop below stops on it.
    return 0;
  };
  size_t debug = debugRva ? fileOffset(debugRva) : 0;
  for (uint32_t i = 0; debug && i < debugSize / DebugDirectory::Size; ++i) {
    size_t e = debug + DebugDirectory::Size * i;
    if (u32(e + DebugDirectory::Type) != DebugDirectory::TypeCodeView) continue;
    // This field is already a file offset, unlike the directory's address, so it does not go
    // through fileOffset.
    size_t r = u32(e + DebugDirectory::PointerToRawData);
    // The size check has to come first: std::string::compare throws when its start position lies
    // beyond the end of the string.
    if (r + CvInfoPdb70::PdbFileName > b.size() ||
        b.compare(r + CvInfoPdb70::CvSignature, 4, "RSDS") != 0)
      continue;
    // The GUID's three leading fields are little-endian numbers, the last 8 bytes a byte string.
    const size_t guid = r + CvInfoPdb70::Signature;
    const uint8_t* g = bytes + guid;
    char text[64];
    // The bytes 78 56 34 12 at the start print as 12345678, while g[8] to g[15] print in file
    // order. This is the form that CodeViewLine captures.
    sprintf(text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", u32(guid), u16(guid + 4),
            u16(guid + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    id->Guid = text;
    id->Age = u32(r + CvInfoPdb70::Age);
    // Copies up to the first NUL. If the file ends without one, the terminator of b itself stops
    // the copy.
    id->Pdb = std::string(&b[r + CvInfoPdb70::PdbFileName]);
    id->HasCodeView = true;
    break;
  }
  return true;
}

// Returns "-" when there is no version resource or it cannot be read, the same mark that a Modules
// line carries, so the two can be compared as strings.
std::string FileVersionText(const std::string& path) {
  DWORD ignored = 0, size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return "-";
  std::vector<char> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data()) ||
      !VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length))
    return "-";
  char text[64];
  // Each 32-bit half holds two numbers, the high word first: 0x00010002 and 0x00030004 print as
  // 1.2.3.4.
  sprintf(text, "%lu.%lu.%lu.%lu", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
          fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
  return text;
}

// Upper case and padded to eight digits, as ModuleLine demands: 0x1A000 becomes 0001A000.
std::string Hex8(uint32_t value) {
  char text[16];
  sprintf(text, "%08X", value);
  return text;
}

// The hour may be padded with a blank, and the milliseconds follow a colon, not a point. The tests
// use this both to recognise the line and to mask it when two reports are compared.
const char* const DateLine = R"(\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d)";
// The tests use the groups by number: 1 base, 2 size, 3 time stamp, 4 image size, 5 version, 6
// path. The path comes last and takes the rest of the line, so it may contain blanks.
const char* const ModuleLine =
    R"(  Base=([0-9A-F]{8}) Size=([0-9A-F]{8}) TimeDateStamp=([0-9A-F]{8}) SizeOfImage=([0-9A-F]{8}) Version=(-|\d+\.\d+\.\d+\.\d+) Path=(.+))";
// Groups are the GUID, the age and the PDB name, which may be empty. The four-blank indent keeps
// it distinct from a module line, which has two.
const char* const CodeViewLine =
    R"(    CodeView: GUID=\{([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\} Age=(\d+) PDB=(.*))";

TEST(Entry, RefusesNullAndTooSmallAndReadsOnlyWhatItKnowsOfALargerRecord) {
  // The current filter can be read only by replacing it, so it is swapped for null and put
  // straight back. The same pair of calls below checks that the refused records changed nothing.
  LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(before);
  EXPECT_EQ(NewExceptionHandlerEx(nullptr), nullptr);
  PelorinOptions small = {};
  // The last size is one byte short of the first form, which pins the boundary exactly.
  for (unsigned long size : {0ul, 4ul, (unsigned long)(PELORIN_OPTIONS_SIZE_1 - 1)}) {
    small.Size = size;
    EXPECT_EQ(NewExceptionHandlerEx(&small), nullptr) << size;
  }
  LPTOP_LEVEL_EXCEPTION_FILTER now = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(now);
  EXPECT_EQ(now, before) << "a refused record installs nothing";
  EXPECT_EQ(sizeof(PelorinOptions), size_t(PELORIN_OPTIONS_SIZE_1));

  // A record of a later, larger form: its extra fields are not looked at.
  struct {
    PelorinOptions Known;
    unsigned char Later[32];
  } larger;
  // Fills the trailing bytes with a pattern that is neither zero nor a usable pointer, so that
  // reading Later as options would be likely to show.
  memset(&larger, 0xEE, sizeof larger);
  larger.Known.Size = sizeof larger;
  larger.Known.ApplicationName = "Larger";
  larger.Known.ReportDirectory = nullptr;
  // The low four bits are clear and all others set. The checks below expect the extra sections on
  // and the minidump off, so none of the high bits may influence either option.
  larger.Known.Flags = 0xFFFFFFF0u;  // bits not known here are ignored
  larger.Known.MiniDumpType = 0;
  ExceptionHandler* handler = NewExceptionHandlerEx(&larger.Known);
  ASSERT_NE(handler, nullptr);
  std::wstring path = ReportPathWide();
  EXPECT_EQ(path, Wide(e2e::BinDir() + "Larger.ZRL"));
  EXPECT_STREQ(ReportPath(), (e2e::BinDir() + "Larger.ZRL").c_str());
  EXPECT_TRUE(CurrentReportOptions().ExtraSections) << "on unless turned off";
  EXPECT_FALSE(CurrentReportOptions().Minidump);
  DeleteExceptionHandler(handler);
  // Deleting the handler also clears the path and the options, so nothing carries over to the next
  // installation.
  EXPECT_EQ(std::wstring(ReportPathWide()), L"");
  EXPECT_FALSE(CurrentReportOptions().ExtraSections);

  // The original entry point after the extended one: original form again.
  PelorinOptions all = {};
  all.Size = sizeof all;
  all.Flags = PELORIN_WRITE_MINIDUMP;
  // Installs and removes a handler with the minidump asked for, so that any option left behind
  // would show in the plain handler created next.
  DeleteExceptionHandler(NewExceptionHandlerEx(&all));
  ExceptionHandler* plain = NewExceptionHandler(0, "Plain");
  EXPECT_FALSE(CurrentReportOptions().ExtraSections);
  EXPECT_FALSE(CurrentReportOptions().Minidump);
  DeleteExceptionHandler(plain);
}

TEST(ReportDirectory, ResolvedAgainstTheExecutableNeverTheCurrentDirectory) {
  // Usable results are normalised: backslashes only, dot parts resolved, one separator at the end.
  // The refused rows either depend on the current drive or directory (\rooted, C:relative), are
  // empty, or are relative with no executable directory to start from (a null path, or a bare
  // x.exe).
  struct Case {
    const wchar_t* Directory;
    const wchar_t* Exe;
    const wchar_t* Resolved;  // null: not usable
  } cases[] = {
      {L"Reports", L"C:\\app\\x.exe", L"C:\\app\\Reports\\"},
      {L"a\\b/c\\", L"C:\\app\\x.exe", L"C:\\app\\a\\b\\c\\"},
      {L"..\\logs", L"C:\\app\\bin\\x.exe", L"C:\\app\\logs\\"},
      {L".", L"C:\\app\\x.exe", L"C:\\app\\"},
      {L"D:\\r\\..\\s", L"C:\\app\\x.exe", L"D:\\s\\"},
      {L"D:/r/s", nullptr, L"D:\\r\\s\\"},
      {L"\\\\server\\share\\r", L"C:\\app\\x.exe", L"\\\\server\\share\\r\\"},
      {L"Reports", nullptr, nullptr},
      {L"\\rooted", L"C:\\app\\x.exe", nullptr},
      {L"C:relative", L"C:\\app\\x.exe", nullptr},
      {L"", L"C:\\app\\x.exe", nullptr},
      {L"Reports", L"x.exe", nullptr},
  };
  for (const Case& c : cases) {
    // The buffer starts with text in it, so the refused rows also prove that a failure empties it
    // instead of leaving old contents for a caller to use.
    wchar_t resolved[260] = L"junk";
    int n = ResolveReportDirectory(c.Directory, c.Exe, resolved, 260);
    // The difference of the two pointers is the row's index, which names the failing case.
    EXPECT_EQ(n != 0, c.Resolved != nullptr) << unsigned(&c - cases);
    EXPECT_EQ(std::wstring(resolved), c.Resolved ? c.Resolved : L"") << unsigned(&c - cases);
  }
  // Too long for the path buffer.
  std::wstring deep(300, L'd');
  // The 300-character name alone exceeds the 260-character buffer, so the call must return 0 and
  // not a shortened path.
  wchar_t resolved[260];
  EXPECT_EQ(ResolveReportDirectory(deep.c_str(), L"C:\\app\\x.exe", resolved, 260), 0);
}

TEST(ReportDirectory, CreatedUsedOrFallenBackBesideTheExecutable) {
  // Declared outside the loop so that it outlives each Probe; it provides the absolute directory
  // that is not under the program's own.
  ScratchDir elsewhere("abs");
  struct Case {
    std::string Directory;  // as passed
    std::string Expected;   // relative to the probe's directory, or absolute
    bool MakeBlocker;       // a file named "blocker" in the probe's directory
  } cases[] = {
      {"rel\\a\\b", "rel\\a\\b\\App.ZRL", false},
      {"sub\\..\\up", "up\\App.ZRL", false},
      {elsewhere / "x\\y", elsewhere / "x\\y\\App.ZRL", false},
      {"blocker\\sub", "App.ZRL", true},
      {"\\rooted", "App.ZRL", false},
      {"-", "App.ZRL", false},
  };
  for (const Case& c : cases) {
    // A fresh pair of directories for each row, so a report found at the end cannot come from an
    // earlier one.
    Probe probe;
    if (c.MakeBlocker) {
      // A plain file takes the name that the requested path needs as a directory, so blocker\sub
      // cannot be created and the report has to fall back beside the executable.
      ASSERT_TRUE(e2e::WriteFile(probe.dir / "blocker", "x"));
    }
    probe.Run("ex App \"" + c.Directory + "\" 0 raise");
    // Only an absolute path contains a colon, from its drive letter; the other expectations are
    // joined to the probe's directory.
    std::string expected =
        c.Expected.find(':') != std::string::npos ? c.Expected : probe.dir / c.Expected;
    std::string text;
    ASSERT_TRUE(e2e::ReadFile(expected, &text)) << c.Directory << " -> " << expected;
    EXPECT_EQ(Reports(text).size(), 1u) << c.Directory;
    EXPECT_NE(text.find("E0000001 ("), std::string::npos) << c.Directory;
    // When the requested directory was usable, there must not be a second copy at the fallback
    // place.
    if (expected != probe.dir / "App.ZRL") {
      EXPECT_FALSE(e2e::FileExists(probe.dir / "App.ZRL")) << c.Directory;
    }
    EXPECT_TRUE(probe.CwdHasOnlyTheLog()) << c.Directory;
    // The probe that made sure the place is writable left nothing behind.
    if (c.MakeBlocker) {
      std::string blocker;
      EXPECT_TRUE(e2e::ReadFile(probe.dir / "blocker", &blocker));
      EXPECT_EQ(blocker, "x");
    }
  }
  // The report created x and y inside the second scratch directory, deeper than ScratchDir cleans
  // up.
  RemoveTree(Wide(elsewhere / "x"));
}

// The directory is made when the handler is installed, but the report file must not appear until
// there is a crash.
TEST(ReportDirectory, InstallingLeavesNoFileWhereNothingCrashed) {
  Probe probe;
  probe.Run("ex App made 0 none");
  EXPECT_NE(probe.log.find("no crash"), std::string::npos) << probe.log;
  DWORD attributes = GetFileAttributesA((probe.dir / "made").c_str());
  // This check has to come before the next one: INVALID_FILE_ATTRIBUTES has every bit set and
  // would pass as a directory.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(e2e::FileExists(probe.dir / "made\\App.ZRL"));
}

TEST(ExtraSections, IdentityLinesFollowTheDateLine) {
  // Code is compared with the start of the summary line. A null Code skips that check, and a null
  // Access means that the report has no such line.
  struct Case {
    const char* Scenario;
    const char* Code;
    const char* Access;  // the Access Violation line, or null
  } cases[] = {
      {"write", "C0000005", "Access Violation: write at 00000000"},
      {"read", "C0000005", "Access Violation: read at 00000010"},
      // In no module: what the summary line says there is not this test's matter.
      {"execute", nullptr, "Access Violation: execute at 00030000"},
      {"raise", "E0000001", nullptr},
      // Written on the worker thread: the line still names the faulting one.
      {"overflow", "C00000FD", nullptr},
  };
  for (const Case& c : cases) {
    Probe probe;
    probe.Run(std::string("ex App - 0 ") + c.Scenario);
    unsigned long thread = 0, process = 0;
    // The literal handler=1 is part of the format, so two converted values also prove that the
    // handler was installed. The ids come from the program itself and not from the report under
    // test.
    ASSERT_EQ(sscanf(probe.log.c_str(), "handler=1 thread=%lu process=%lu", &thread, &process), 2)
        << probe.log;
    std::string text = probe.dir.Read("App.ZRL");
    ASSERT_EQ(Reports(text).size(), 1u) << c.Scenario;
    std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(DateLine))) << lines[3];
    char expected[64];
    // The same id in decimal and in hexadecimal: 300 prints as 300 (0x12C).
    sprintf(expected, "Thread Id: %lu (0x%lX)", thread, thread);
    EXPECT_EQ(lines[4], expected) << c.Scenario;
    sprintf(expected, "Process Id: %lu (0x%lX)", process, process);
    EXPECT_EQ(lines[5], expected);
    EXPECT_TRUE(std::regex_match(
        lines[6], std::regex(R"(Operating System: Windows \d+\.\d+ build \d+(, .+)?)")))
        << lines[6];
    std::smatch time;
    // Used for both the UTC and the local time; only the form is checked, not the difference
    // between them.
    const std::string stamp = R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))";
    ASSERT_TRUE(
        std::regex_match(lines[7], time, std::regex("Time: " + stamp + " UTC, local " + stamp)))
        << lines[7];
    size_t summary = 8;
    if (c.Access) {
      EXPECT_EQ(lines[summary++], c.Access);
    }
    if (c.Code) {
      // Ten characters cover the eight-digit code, the blank and the opening parenthesis; the name
      // inside is left unchecked.
      EXPECT_EQ(lines[summary].substr(0, 10), std::string(c.Code) + " (") << lines[summary];
    }
    EXPECT_EQ(lines[summary + 1].substr(0, 4), "EAX=");
  }
}

TEST(ExtraSections, TurnedOffTheReportHasTheOriginalForm) {
  Probe probe;
  probe.Run("ex App - 1 write");
  std::string text = probe.dir.Read("App.ZRL");
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 6u);
  // The summary follows the date line directly. With the extra sections on, the same crash has it
  // at index 9, after the identity lines and the access line.
  EXPECT_EQ(lines[4].substr(0, 10), "C0000005 (");
  EXPECT_EQ(lines[5].substr(0, 4), "EAX=");
  EXPECT_EQ(text.find("Modules:"), std::string::npos);
  EXPECT_EQ(text.find("Thread Id:"), std::string::npos);
  EXPECT_NE(text.find("\r\nFile Version Data:\r\n"), std::string::npos);
}

TEST(Modules, AModuleWhoseHeadersCannotBeReadGetsZerosNotAFault) {
  // Reserved, never committed: nothing there can be read.
  void* nothing = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(nothing, nullptr);
  char text[2048];
  unsigned n =
      FormatModuleLines(nothing, 0x10000, "C:\\dir with blanks\\gone.dll", text, sizeof text);
  char expected[256];
  // Base and Size still appear because the caller passes them in; only the fields read from the
  // headers become zeros. The path is written without quotes even though it has blanks.
  sprintf(expected,
          "  Base=%08X Size=00010000 TimeDateStamp=00000000 SizeOfImage=00000000 Version=- "
          "Path=C:\\dir with blanks\\gone.dll\r\n",
          unsigned(uintptr_t(nothing)));
  EXPECT_EQ(std::string(text, n), expected);
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  VirtualFree(nothing, 0, MEM_RELEASE);
}

TEST(Modules, EveryModuleWithItsIdentityReadFromTheFiles) {
  Probe probe;
  probe.Run("ex App - 0 write");
  std::string text = probe.dir.Read("App.ZRL");
  size_t versions = text.find("\r\nFile Version Data:\r\n");
  // The search includes the blank line before the heading, so the section must be set apart from
  // the text above it.
  size_t modules = text.find("\r\n\r\nModules:\r\n");
  ASSERT_NE(versions, std::string::npos);
  ASSERT_NE(modules, std::string::npos) << text;
  EXPECT_LT(versions, modules);
  // 14 is the length of the heading as searched: two line ends (4), "Modules:" (8) and one more
  // line end (2). The rest of the report must then consist of module and CodeView lines only.
  std::vector<std::string> lines = Lines(text.substr(modules + 14));
  ASSERT_FALSE(lines.empty());

  // A std::smatch refers to the string it matched and does not copy it, so the strings in lines
  // must stay alive and unchanged for as long as seen is used.
  struct Seen {
    std::smatch Line;
    std::vector<std::string> CodeView;  // guid, age, pdb
  };
  std::vector<Seen> seen;
  // The reference matters: a copy per iteration would be gone while the stored match still pointed
  // into it.
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(ModuleLine))) {
      seen.push_back({m, {}});
    } else if (std::regex_match(line, m, std::regex(CodeViewLine))) {
      ASSERT_FALSE(seen.empty()) << "a CodeView line belongs to the module line above it";
      // A module has at most one CodeView line, so a second one under the same module fails here.
      ASSERT_TRUE(seen.back().CodeView.empty());
      // These are copied as strings, unlike Line, so they do not depend on lines.
      seen.back().CodeView = {m[1], m[2], m[3]};
    } else {
      ADD_FAILURE() << "not a Modules line: " << line;
    }
  }
  ASSERT_GE(seen.size(), 4u);
  // Compares paths without regard to case, as Windows does for file names. The pointer stays valid
  // because seen no longer grows.
  auto find = [&](const std::string& path) -> const Seen* {
    for (const Seen& s : seen)
      if (_stricmp(s.Line[6].str().c_str(), path.c_str()) == 0) return &s;
    return nullptr;
  };
  // The executable: first in load order, with the CodeView record its build id made.
  const Seen* exe = find(probe.dir / "options_probe.exe");
  ASSERT_NE(exe, nullptr) << text.substr(modules);
  // Comparing addresses checks the position in the list, not just that the entry exists.
  EXPECT_EQ(exe, &seen[0]);
  FileIdentity exeId;
  ASSERT_TRUE(ReadIdentity(probe.dir / "options_probe.exe", &exeId));
  EXPECT_EQ(exe->Line[3].str(), Hex8(exeId.TimeDateStamp));
  EXPECT_EQ(exe->Line[4].str(), Hex8(exeId.SizeOfImage));
  EXPECT_EQ(exe->Line[2].str(), Hex8(exeId.SizeOfImage)) << "the loader's extent";
  EXPECT_EQ(exe->Line[5].str(), "-") << "no version resource";
  ASSERT_TRUE(exeId.HasCodeView) << "linked with a build id";
  ASSERT_EQ(exe->CodeView.size(), 3u);
  EXPECT_EQ(exe->CodeView[0], exeId.Guid);
  EXPECT_EQ(exe->CodeView[1], std::to_string(exeId.Age));
  EXPECT_EQ(exe->CodeView[2], exeId.Pdb);

  const Seen* dll = find(probe.dir / "Pelorin.dll");
  ASSERT_NE(dll, nullptr);
  FileIdentity dllId;
  ASSERT_TRUE(ReadIdentity(probe.dir / "Pelorin.dll", &dllId));
  EXPECT_EQ(dll->Line[3].str(), Hex8(dllId.TimeDateStamp));
  EXPECT_EQ(dll->Line[4].str(), Hex8(dllId.SizeOfImage));
  EXPECT_EQ(dll->Line[5].str(), FileVersionText(probe.dir / "Pelorin.dll"));
  EXPECT_NE(dll->Line[5].str(), "-");
  // A CodeView line must be present exactly when the file has such a record; either state is
  // accepted as long as both agree.
  EXPECT_EQ(dll->CodeView.empty(), !dllId.HasCodeView);

  // The system's own modules are there too, with the base they are loaded at.
  char system[MAX_PATH];
  GetSystemDirectoryA(system, MAX_PATH);
  const Seen* kernel = find(std::string(system) + "\\kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  // Takes the base from the test's own process. That works because Windows maps kernel32.dll at
  // the same address in processes of the same kind until the system restarts.
  EXPECT_EQ(kernel->Line[1].str(), Hex8(uint32_t(uintptr_t(GetModuleHandleA("kernel32.dll")))));
}

TEST(Minidump, WrittenBesideItsReportAndNamedInItsLastLine) {
  Probe probe;
  probe.Run("ex App dumps 2 write");
  unsigned long thread = 0, process = 0;
  ASSERT_EQ(sscanf(probe.log.c_str(), "handler=1 thread=%lu process=%lu", &thread, &process), 2);
  std::string text = probe.dir.Read("dumps\\App.ZRL");
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 3u);
  std::smatch m;
  // Group 1 is the full path, 2 the time stamp and 3 the process id.
  ASSERT_TRUE(std::regex_match(lines.back(), m,
                               std::regex(R"(Minidump: (.*\\App-(\d{8}-\d{6}-\d{3})-(\d+)\.dmp))")))
      << lines.back();
  EXPECT_EQ(lines[lines.size() - 2], "") << "a section of its own";
  // The 6 is the length of "dumps\". The scratch path already ends with a separator, so the prefix
  // covers exactly the report's directory.
  EXPECT_EQ(std::string(m[1]).substr(0, probe.dir.Path().size() + 6), probe.dir / "dumps\\");
  EXPECT_EQ(m[3].str(), std::to_string(process));
  // The name carries the local time of the "Time:" line.
  std::smatch t;
  ASSERT_TRUE(std::regex_search(
      text, t, std::regex(R"(local (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))")));
  // Joins the seven parts into the file name's form, eight digits, six digits and three, separated
  // by hyphens. Agreement to the millisecond means that both places use one reading of the clock.
  EXPECT_EQ(m[2].str(), t[1].str() + t[2].str() + t[3].str() + "-" + t[4].str() + t[5].str() +
                            t[6].str() + "-" + t[7].str());
  std::string dump;
  ASSERT_TRUE(e2e::ReadFile(m[1], &dump)) << m[1];
  // A minidump header takes 32 bytes, so the file has to hold more than the header alone.
  ASSERT_GT(dump.size(), 32u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  // Written after the text: the Modules section is whole before the line.
  EXPECT_NE(text.find("\r\n\r\nModules:\r\n"), std::string::npos);
}

TEST(Minidump, AFailedDumpCostsNothingOfTheText) {
  // Without the debug-help library there is no dump writer. Wine's loader
  // takes overrides from the per-program registry key, not from a child's
  // environment: an empty value turns the library off for that program.
  HKEY key;
  // The key is tied to the program's file name, so the override applies to nodump_probe.exe and
  // not to the options_probe.exe that the other tests run.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                            "Software\\Wine\\AppDefaults\\nodump_probe.exe\\DllOverrides", 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, "dbghelp", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
  RegCloseKey(key);
  Probe probe;
  // The copy must carry the name used in the registry key, otherwise the override has no effect on
  // it.
  ASSERT_TRUE(probe.dir.CopyFromBin("options_probe.exe", "nodump_probe.exe"));
  // Started directly, because Probe::Run launches options_probe.exe.
  e2e::RunResult result =
      e2e::Run(probe.dir / "nodump_probe.exe", "ex App - 2 write", probe.cwd.Path());
  ASSERT_TRUE(result.Started);
  std::string text = probe.dir.Read("App.ZRL");
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 3u);
  // The last line still names the intended file and gives the error number, so a reader of the
  // report can tell a failed dump from one that was not asked for.
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(R"(Minidump failed \(error \d+\): .*\\App-\d{8}-\d{6}-\d{3}-\d+\.dmp)")))
      << lines.back();
  EXPECT_NE(text.find("\r\n\r\nModules:\r\n"), std::string::npos);
  EXPECT_NE(text.find("Path=" + (probe.dir / "nodump_probe.exe")), std::string::npos);
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((probe.dir / "*.dmp").c_str(), &found);
  // No partly written dump may remain beside the report either.
  EXPECT_EQ(find, INVALID_HANDLE_VALUE) << found.cFileName;
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

// Shared by the test and its helper thread. Held tells the test that the lock is taken, and
// Release tells the thread to give it back.
struct LoaderLockHolder {
  LONG(WINAPI* Lock)(ULONG, ULONG*, ULONG_PTR*);
  LONG(WINAPI* Unlock)(ULONG, ULONG_PTR);
  HANDLE Held, Release;
};

DWORD WINAPI HoldLoaderLock(void* parameter) {
  LoaderLockHolder* h = static_cast<LoaderLockHolder*>(parameter);
  ULONG_PTR cookie = 0;
  // The cookie identifies this acquisition and has to be passed to Unlock on the same thread.
  h->Lock(0, nullptr, &cookie);
  // Signalled only after the lock is owned; any earlier and the test could check before there is
  // anything to see.
  SetEvent(h->Held);
  // The wait is limited, so the loader lock is not held forever if the test never signals.
  WaitForSingleObject(h->Release, 10000);
  h->Unlock(0, cookie);
  return 0;
}

// The dump is left out while another thread holds the loader lock; this
// thread holding it (the faulting one, as far as the check knows) does not count.
TEST(Minidump, TheLoaderLockOfAnotherThreadIsSeen) {
  typedef LONG(WINAPI * LockLoader)(ULONG, ULONG*, ULONG_PTR*);
  typedef LONG(WINAPI * UnlockLoader)(ULONG, ULONG_PTR);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto lock = reinterpret_cast<LockLoader>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  auto unlock = reinterpret_cast<UnlockLoader>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  ASSERT_TRUE(lock && unlock);
  // Establishes the free state first, so the later true result can only come from the helper
  // thread.
  EXPECT_FALSE(LoaderLockHeldElsewhere());
  ULONG_PTR cookie = 0;
  ASSERT_EQ(lock(0, nullptr, &cookie), 0);
  EXPECT_FALSE(LoaderLockHeldElsewhere()) << "held by this thread";
  // Has to happen before the helper thread is created, since a starting thread itself needs the
  // loader lock before its function runs.
  unlock(0, cookie);

  LoaderLockHolder holder = {lock, unlock, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                             CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, HoldLoaderLock, &holder, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(holder.Held, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(LoaderLockHeldElsewhere());
  SetEvent(holder.Release);
  // Waits for the thread to end and not just for the unlock, because an ending thread takes the
  // loader lock once more to notify the DLLs.
  WaitForSingleObject(thread, 10000);
  EXPECT_FALSE(LoaderLockHeldElsewhere());
  CloseHandle(thread);
  CloseHandle(holder.Held);
  CloseHandle(holder.Release);
}

TEST(ReportPath, ADirectoryOutsideTheAnsiCodePageGetsItsReport) {
  // Cyrillic and CJK: neither has a form in code page 1252, nor all of them in 932.
  const std::wstring odd = L"\x041E\x0442\x0447\x0451\x0442-\x5831\x544A-\x00FF\x0416";
  // The first row puts the program itself in the odd directory and uses the original entry point.
  // The second keeps the program in a plain one and passes two odd levels as the option.
  struct Case {
    const wchar_t* Entry;
    std::wstring ExeDir;     // under the scratch directory
    std::wstring Directory;  // the option
    std::wstring Report;     // under the scratch directory
  } cases[] = {
      {L"plain", odd, L"-", odd + L"\\App.ZRL"},
      {L"ex", L"plain", odd + L"\\" + odd, L"plain\\" + odd + L"\\" + odd + L"\\App.ZRL"},
  };
  for (const Case& c : cases) {
    ScratchDir scratch("wide");
    std::wstring root = Wide(scratch.Path());
    // The scratch path already ends with a separator, so the names can be appended directly.
    std::wstring exeDir = root + c.ExeDir;
    ASSERT_TRUE(CreateDirectoryW(exeDir.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(Wide(e2e::BinDir() + "options_probe.exe").c_str(),
                          (exeDir + L"\\options_probe.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(Wide(e2e::BinDir() + "Pelorin.dll").c_str(),
                          (exeDir + L"\\Pelorin.dll").c_str(), FALSE));
    e2e::RunResult result =
        RunWide(exeDir + L"\\options_probe.exe",
                std::wstring(c.Entry) + L" App \"" + c.Directory + L"\" 0 write", root);
    ASSERT_TRUE(result.Started);
    std::string text;
    // EXPECT lets the loop reach RemoveTree, which is needed because the tree is deeper than
    // ScratchDir removes. On failure the program's log is shown.
    EXPECT_TRUE(ReadWide(root + c.Report, &text)) << scratch.Read("probe.log");
    EXPECT_EQ(Reports(text).size(), 1u);
    EXPECT_NE(text.find("C0000005 (ACCESS_VIOLATION)"), std::string::npos);
    RemoveTree(exeDir);
  }
}

// The executable in a directory of 258 characters, Japanese ones among them:
// the report path (that directory, the name, ".ZRL") is longer than MAX_PATH,
// and its ANSI form in code page 932 is cut inside the directory, at a whole
// double-byte character. The report is written there, through the NT path
// form. Run once more with LC_ALL=ja_JP.UTF-8 (options_e2e_cp932).
TEST(ReportPath, ALongDirectoryGetsItsReport) {
  ScratchDir scratch("long");
  std::wstring root = Wide(scratch.Path());                               // ends in a separator
  const std::wstring japanese = L"\x65E5\x672C\x8A9E\x30C6\x30B9\x30C8";  // six characters
  std::wstring directory = root.substr(0, root.size() - 1);
  while (directory.size() < 258) {
    size_t room = 258 - directory.size() - 1;  // a separator, then the part
    std::wstring part;
    while (part.size() < room && part.size() < 100) part += japanese[part.size() % 6];
    directory += L"\\" + part;
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + directory).c_str(), nullptr))
        << GetLastError() << " at " << directory.size();
  }
  ASSERT_EQ(directory.size(), 258u);
  const std::wstring exe = directory + L"\\options_probe.exe";
  ASSERT_TRUE(CopyFileW(Wide(e2e::BinDir() + "options_probe.exe").c_str(),
                        (L"\\\\?\\" + exe).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(Wide(e2e::BinDir() + "Pelorin.dll").c_str(),
                        (L"\\\\?\\" + directory + L"\\Pelorin.dll").c_str(), FALSE));
  e2e::RunResult result = RunWide(exe, L"plain App - 0 write", root);
  ASSERT_TRUE(result.Started) << GetLastError();
  std::string text;
  EXPECT_TRUE(ReadWide(L"\\\\?\\" + directory + L"\\App.ZRL", &text))
      << "code page " << GetACP() << "; " << scratch.Read("probe.log");
  EXPECT_EQ(Reports(text).size(), 1u);
  EXPECT_NE(text.find("C0000005 (ACCESS_VIOLATION)"), std::string::npos);
  // Nothing in a directory the cut ANSI form would name.
  for (std::wstring up = directory; up.size() > root.size(); up = up.substr(0, up.rfind(L'\\'))) {
    if (up == directory) continue;
    EXPECT_EQ(GetFileAttributesW((L"\\\\?\\" + up + L"\\App.ZRL").c_str()),
              INVALID_FILE_ATTRIBUTES);
  }
  RemoveTree(L"\\\\?\\" + directory.substr(0, directory.find(L'\\', root.size())));
}

// An application name holding characters a file name cannot hold: a report
// all the same, named with '_' in their place.
TEST(ReportPath, ANameWithCharactersAFileCannotHold) {
  Probe probe;
  probe.Run("plain \"A:b*c?d<e>f|g\" - 0 write");
  std::string text = probe.dir.Read("A_b_c_d_e_f_g.ZRL");
  EXPECT_EQ(Reports(text).size(), 1u) << probe.log;
  EXPECT_TRUE(probe.CwdHasOnlyTheLog());
}

// The original entry point writes what the library wrote before the extended
// one existed: the same crash program, the same directory, once with that
// library (built from the last commit before, by the test's fixture) and once
// with this one; the reports agree to the byte apart from the date line and
// the "Nearest symbol" lines that the modules' own symbols now give frames
// that the debug-help library does not name (each under a frame block that
// had no such line before).
std::string WithoutAddedSymbolLines(const std::string& before, const std::string& after) {
  const std::string label = "    Nearest symbol: ";
  std::vector<std::string> old = Lines(before), now = Lines(after);
  std::string kept;
  size_t i = 0;
  for (size_t j = 0; j < now.size(); ++j) {
    bool added = now[j].compare(0, label.size(), label) == 0 &&
                 (i >= old.size() || old[i].compare(0, label.size(), label) != 0);
    if (added) continue;
    kept += now[j] + "\r\n";
    ++i;
  }
  if (after.size() < 2 || after.compare(after.size() - 2, 2, "\r\n") != 0)
    kept.resize(kept.size() >= 2 ? kept.size() - 2 : 0);
  return kept;
}

TEST(OriginalForm, ByteIdenticalToTheLibraryBeforeTheOptions) {
  std::string baseline = e2e::BinDir() + "..\\baseline\\Pelorin.dll";
  if (!e2e::FileExists(baseline)) GTEST_SKIP() << "no baseline library at " << baseline;
  const char* const scenarios[] = {"", "raise"};
  for (const char* scenario : scenarios) {
    ScratchDir dir("same");
    ASSERT_TRUE(dir.CopyFromBin("same_probe.exe"));
    std::string reports[2];
    for (int pass = 0; pass < 2; ++pass) {
      const std::string dll = pass == 0 ? baseline : e2e::BinDir() + "Pelorin.dll";
      ASSERT_TRUE(CopyFileA(dll.c_str(), (dir / "Pelorin.dll").c_str(), FALSE));
      e2e::RunResult result = e2e::Run(dir / "same_probe.exe", scenario, dir.Path());
      ASSERT_TRUE(result.Started);
      ASSERT_FALSE(result.TimedOut);
      reports[pass] = dir.Read("App.ZRL");
      DeleteFileA((dir / "App.ZRL").c_str());
      DeleteFileA((dir / "probe.log").c_str());
    }
    ASSERT_FALSE(reports[0].empty()) << scenario;
    reports[1] = WithoutAddedSymbolLines(reports[0], reports[1]);
    std::vector<std::string> before = Lines(reports[0]), after = Lines(reports[1]);
    ASSERT_EQ(before.size(), after.size()) << scenario;
    ASSERT_GT(before.size(), 20u);
    for (size_t i = 0; i < before.size(); ++i) {
      if (std::regex_match(before[i], std::regex(DateLine)) &&
          std::regex_match(after[i], std::regex(DateLine)))
        continue;
      EXPECT_EQ(before[i], after[i]) << scenario << ", line " << i;
    }
    // Line ends and every byte between them too.
    std::string a = std::regex_replace(reports[0], std::regex(DateLine), "DATE");
    std::string b = std::regex_replace(reports[1], std::regex(DateLine), "DATE");
    EXPECT_EQ(a, b) << scenario;
  }
}

}  // namespace
