// The crash matrix: real crash programs under Wine, each crashing in its own
// way, and the whole report each one leaves, checked section by section.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testkit/E2e.h"

namespace {
using e2e::Lines;
using e2e::Reports;
using e2e::ScratchDir;

const char Before[] = "an earlier report\r\nwith two lines and no end";

struct Matrix {
  ScratchDir dir;
  e2e::RunResult result;
  explicit Matrix(const char* tag) : dir(tag) {
    EXPECT_TRUE(dir.CopyFromBin("crash_matrix.exe"));
    EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
    EXPECT_TRUE(dir.CopyFromBin("versioned_fixture.dll"));
    EXPECT_TRUE(dir.CopyFromBin("dllmain_fixture.dll"));
    EXPECT_TRUE(e2e::WriteFile(dir / "Matrix.ZRL", Before));
  }
  // The debug-help double beside the program, in place of the system's.
  // WINEDLLOVERRIDES in a child's environment does not reach Wine's loader;
  // the per-program key does (native first: the system's library wherever
  // there is no double beside the program).
  void UseImageHelpDouble() {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER,
                        "Software\\Wine\\AppDefaults\\crash_matrix.exe\\DllOverrides", 0, nullptr,
                        0, KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      static const char order[] = "native,builtin";
      RegSetValueExA(key, "imagehlp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order),
                     sizeof order);
      RegCloseKey(key);
    }
    EXPECT_TRUE(dir.CopyFromBin("imagehlp_scripted.dll", "IMAGEHLP.DLL"));
  }
  void Run(const std::string& arguments, DWORD timeoutMs = 120000) {
    result = e2e::Run(dir / "crash_matrix.exe", arguments, dir.Path(), environment, timeoutMs);
    GetSystemTimeAsFileTime(&ended);
    ASSERT_TRUE(result.Started);
    ASSERT_FALSE(result.TimedOut) << arguments;
  }
  // The process ended within 10 s of the report's last write, and no report
  // is over 10 MB.
  void CheckPromptAndBounded(const std::string& tag) const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA((dir / "Matrix.ZRL").c_str(), GetFileExInfoStandard, &data));
    ULARGE_INTEGER written = {
        {data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime}};
    ULARGE_INTEGER end = {{ended.dwLowDateTime, ended.dwHighDateTime}};
    EXPECT_LT(end.QuadPart - written.QuadPart, 10 * 10000000ull)
        << tag << ": alive too long after its report";
    EXPECT_LT(data.nFileSizeLow, 10u * 1024 * 1024) << tag;
    EXPECT_EQ(data.nFileSizeHigh, 0u) << tag;
  }
  std::vector<std::string> environment;
  FILETIME ended = {};
  std::string File() const { return dir.Read("Matrix.ZRL"); }
  std::string Log() const { return dir.Read("matrix.log"); }
  // The reports after the bytes the file held before, which must be intact.
  std::vector<std::string> NewReports() const {
    std::string text = File();
    EXPECT_EQ(text.substr(0, sizeof Before - 1), Before);
    return Reports(text.substr(std::min(text.size(), sizeof Before - 1)));
  }
};

struct Expect {
  const char* Code;  // e.g. "C0000005 (ACCESS_VIOLATION)"
  const char*
      Module;  // file name of the faulting module; "" for a fault outside every module, "*" any
  int Marked;  // the listing has its marked line (0 where EIP is unreadable; Either)
};
const int Either = 2;

// "%08X  %08X": a frame line of the call stack (a regular expression would be
// far too slow for the half million lines of a deep stack).
bool IsFrameLine(const std::string& line) {
  if (line.size() != 18 || line[8] != ' ' || line[9] != ' ') return false;
  for (size_t i = 0; i < 18; ++i)
    if (i != 8 && i != 9 &&
        !((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'F')))
      return false;
  return true;
}

// Checks every section of one report and returns its frame lines.
std::vector<std::string> CheckWholeReport(const std::string& report, const Expect& expect,
                                          const std::string& tag) {
  SCOPED_TRACE(tag);
  std::vector<std::string> frames;
  std::vector<std::string> lines = Lines(report);
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n") << "cut off";
  if (lines.size() < 18) {
    ADD_FAILURE() << report;
    return frames;
  }
  EXPECT_EQ(lines[2], "=========================");
  EXPECT_TRUE(
      std::regex_match(lines[3], std::regex(R"(\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d)")));
  if (std::string(expect.Module) == "*") {
    EXPECT_EQ(lines[4].rfind(std::string(expect.Code) + ", Address ", 0), 0u) << lines[4];
  } else if (*expect.Module) {
    EXPECT_EQ(lines[4].rfind(std::string(expect.Code) + ", Address ", 0), 0u) << lines[4];
    std::string tail = std::string("\\") + expect.Module + ", ";
    EXPECT_TRUE(lines[4].size() > tail.size() &&
                lstrcmpiA(lines[4].substr(lines[4].size() - tail.size()).c_str(), tail.c_str()) ==
                    0)
        << lines[4];
  } else {
    EXPECT_EQ(lines[4].rfind(std::string(expect.Code) + ", Address ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[4].substr(lines[4].size() < 13 ? 0 : lines[4].size() - 13), "(no module), ");
  }
  const char* registers[] = {"EAX=[0-9A-F]{8}",
                             "EBX=[0-9A-F]{8}",
                             "ECX=[0-9A-F]{8}",
                             "EDX=[0-9A-F]{8}",
                             "ESI=[0-9A-F]{8}",
                             "EDI=[0-9A-F]{8}",
                             "CS:EIP=[0-9A-F]{4}:[0-9A-F]{8}",
                             "SS:ESP=[0-9A-F]{4}:[0-9A-F]{8}  EBP=[0-9A-F]{8}",
                             "DS=[0-9A-F]{4}  ES=[0-9A-F]{4}  FS=[0-9A-F]{4}  GS=[0-9A-F]{4}",
                             "Flags=[0-9A-F]{8}"};
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(std::regex_match(lines[5 + i], std::regex(registers[i]))) << lines[5 + i];

  // Lines of steps that faulted or were left out before the first line follow the registers.
  size_t i = 15, marked = 0;
  while (i < lines.size() && lines[i].rfind("*** Step ", 0) == 0) ++i;
  for (; i < lines.size() && lines[i] != "" && lines[i].rfind("*** Step ", 0) != 0; ++i) {
    EXPECT_TRUE(lines[i].rfind("------> ", 0) == 0 || lines[i].rfind("        ", 0) == 0)
        << lines[i];
    marked += lines[i].rfind("------> ", 0) == 0;
  }
  if (expect.Marked != Either) {
    EXPECT_EQ(marked, expect.Marked ? 1u : 0u);
  }
  // Then the lines of steps left out or faulted before the call stack.
  while (i < lines.size() && lines[i].rfind("*** Step ", 0) == 0) ++i;
  EXPECT_EQ(i + 2 < lines.size() ? lines[i + 1] : "", "Call stack:");
  EXPECT_EQ(i + 2 < lines.size() ? lines[i + 2] : "", "Address   Frame");
  size_t version = i + 3;
  for (; version < lines.size() && lines[version] != "File Version Data:"; ++version)
    if (IsFrameLine(lines[version]))
      frames.push_back(lines[version] + "|" +
                       (version + 1 < lines.size() ? lines[version + 1] : ""));
  EXPECT_LT(version, lines.size()) << "no File Version Data section";
  EXPECT_EQ(lines[version - 1], "");
  return frames;
}

struct Scenario {
  const char* Arguments;
  Expect Report;
  const char* AlsoOnStack;  // a module some later frame must name, or null
};

bool EndsWithFile(const std::string& line, const std::string& file) {
  std::string tail = "\\" + file;
  return line.size() > tail.size() &&
         lstrcmpiA(line.substr(line.size() - tail.size()).c_str(), tail.c_str()) == 0;
}

// The faulting frame comes first and names the faulting module; a fault
// outside every module (a call to where no module is) starts at the caller.
void CheckFrames(const std::vector<std::string>& frames, const Scenario& s) {
  SCOPED_TRACE(s.Arguments);
  if (!*s.Report.Module) {
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(EndsWithFile(frames[0], "crash_matrix.exe")) << frames[0];
    return;
  }
  ASSERT_FALSE(frames.empty());
  if (std::string(s.Report.Module) != "*") {
    EXPECT_TRUE(EndsWithFile(frames[0], s.Report.Module)) << frames[0];
  }
  if (s.AlsoOnStack) {
    bool found = false;
    for (const std::string& frame : frames) found |= EndsWithFile(frame, s.AlsoOnStack);
    EXPECT_TRUE(found) << s.AlsoOnStack;
  }
}

TEST(CrashMatrix, EveryKindOfCrashGetsAWholeReport) {
  const Scenario scenarios[] = {
      {"nullread", {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, nullptr},
      {"nullwrite", {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, nullptr},
      {"readonly", {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, nullptr},
      {"unmapped", {"C0000005 (ACCESS_VIOLATION)", "", false}, nullptr},
      {"nullcall", {"C0000005 (ACCESS_VIOLATION)", "", false}, nullptr},
      {"divide 0", {"C0000094 (INT_DIVIDE_BY_ZERO)", "crash_matrix.exe", true}, nullptr},
      {"int3", {"80000003 (BREAKPOINT)", "crash_matrix.exe", true}, nullptr},
      {"ud2", {"C000001D (ILLEGAL_INSTRUCTION)", "crash_matrix.exe", true}, nullptr},
      {"privileged", {"C0000096 (PRIV_INSTRUCTION)", "crash_matrix.exe", true}, nullptr},
      {"raise C0000095", {"C0000095 (INT_OVERFLOW)", "KernelBase.dll", true}, "crash_matrix.exe"},
      {"raise E0434352", {"E0434352 ()", "KernelBase.dll", true}, "crash_matrix.exe"},
      {"dll", {"C0000005 (ACCESS_VIOLATION)", "versioned_fixture.dll", true}, "crash_matrix.exe"},
      {"qsort", {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "msvcrt.dll"},
      {"smashed", {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, nullptr},
  };
  for (const Scenario& s : scenarios) {
    Matrix matrix("matrix");
    matrix.Run(s.Arguments);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << s.Arguments << "\n" << matrix.File();
    std::vector<std::string> frames = CheckWholeReport(reports[0], s.Report, s.Arguments);
    CheckFrames(frames, s);
    EXPECT_EQ(matrix.Log().find("no crash"), std::string::npos) << s.Arguments;
  }
}

TEST(CrashMatrix, DeepRecursionAndStackOverflow) {
  {
    Matrix matrix("recursion");
    matrix.Run("recursion 10000", 600000);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::string> frames = CheckWholeReport(
        reports[0], {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "recursion");
    // The first 500 and the last 100 frame blocks, one line for the rest.
    EXPECT_EQ(frames.size(), 600u);
    EXPECT_NE(reports[0].find(" frames left out: frames 501 to "), std::string::npos);
  }
  {
    Matrix matrix("overflow");
    matrix.Run("overflow", 600000);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << matrix.File().substr(0, 2000);
    std::vector<std::string> frames = CheckWholeReport(
        reports[0], {"C00000FD (STACK_OVERFLOW)", "crash_matrix.exe", true}, "overflow");
    // The overflowed stack: thousands of frames of the recursion, 600 written.
    EXPECT_EQ(frames.size(), 600u);
    EXPECT_NE(reports[0].find(" frames left out: frames 501 to "), std::string::npos);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(EndsWithFile(frames[0], "crash_matrix.exe")) << frames[0];
  }
}

TEST(CrashMatrix, ThreadsCrashingAtOnceLeaveOneWholeReport) {
  for (const char* count : {"2", "8"}) {
    Matrix matrix("threads");
    matrix.Run(std::string("threads ") + count);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << count;
    CheckWholeReport(reports[0], {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, count);
  }
}

TEST(CrashMatrix, FaultInsideThePreviousFilter) {
  Matrix matrix("previous");
  matrix.Run("previous");
  EXPECT_NE(matrix.Log().find("previous code=C0000005"), std::string::npos);
  std::vector<std::string> reports = matrix.NewReports();
  ASSERT_EQ(reports.size(), 1u);
  CheckWholeReport(reports[0], {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true},
                   "previous");
}

struct Start {
  std::string Exe, Dir;
  e2e::RunResult Result;
};

DWORD WINAPI RunTogether(LPVOID parameter) {
  Start* s = static_cast<Start*>(parameter);
  s->Result = e2e::Run(s->Exe, "together PelorinMatrixTogether", s->Dir);
  return 0;
}

TEST(CrashMatrix, TwoProcessesCrashingIntoOneFile) {
  Matrix matrix("together");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "PelorinMatrixTogether");
  ASSERT_NE(go, nullptr);
  std::string exe = matrix.dir / "crash_matrix.exe";
  // Two instances, started side by side, crash when the event is set.
  Start starts[2] = {{exe, matrix.dir.Path(), {}}, {exe, matrix.dir.Path(), {}}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = CreateThread(nullptr, 0, RunTogether, &starts[i], 0, nullptr);
  // Both are waiting once each has noted it.
  for (int i = 0; i < 3000; ++i) {
    std::string log = matrix.Log();
    size_t first = log.find("waiting");
    if (first != std::string::npos && log.find("waiting", first + 1) != std::string::npos) break;
    Sleep(10);
  }
  SetEvent(go);
  WaitForMultipleObjects(2, threads, TRUE, 120000);
  for (HANDLE t : threads) CloseHandle(t);
  CloseHandle(go);
  for (const Start& s : starts) EXPECT_FALSE(s.Result.TimedOut);
  std::vector<std::string> reports = matrix.NewReports();
  ASSERT_EQ(reports.size(), 2u) << matrix.File();
  for (const std::string& report : reports)
    CheckWholeReport(report, {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "together");
}

bool HasLine(const std::string& report, const std::string& start) {
  for (const std::string& line : Lines(report))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// Crashes in a process whose heap, loader lock or address space is in a bad
// state, on small stacks and on a stack of the program's own: each leaves a
// whole report that reaches main, promptly, and says which steps it left out.
TEST(CrashMatrix, BrokenProcessesStillGetWholeReports) {
  const char* AV = "C0000005 (ACCESS_VIOLATION)";
  struct Row {
    Scenario S;
    const char* Line;           // a line the report must hold, or null
    bool VersionBlocks = true;  // the version section has something to say
  } rows[] = {
      {{"heap overrun", {AV, "*", true}, "crash_matrix.exe"}, nullptr},
      {{"heap dangling", {AV, "*", true}, "crash_matrix.exe"}, nullptr},
      {{"heap object", {AV, "crash_matrix.exe", true}, "crash_matrix.exe"}, nullptr},
      {{"small crash", {AV, "crash_matrix.exe", true}, nullptr}, nullptr},
      {{"loaderlock main", {AV, "crash_matrix.exe", true}, nullptr},
       "*** Step event left out: the loader lock is held by another thread"},
      {{"loaderlock small", {AV, "crash_matrix.exe", true}, nullptr},
       "*** Step debug-help left out: the loader lock is held by another thread"},
      {{"dllmain 0", {AV, "dllmain_fixture.dll", true}, "crash_matrix.exe"}, nullptr},
      {{"small dllmain", {AV, "dllmain_fixture.dll", true}, "crash_matrix.exe"}, nullptr},
      {{"small dllmain-overflow",
        {"C00000FD (STACK_OVERFLOW)", "dllmain_fixture.dll", true},
        nullptr},
       "*** Step event left out: the loader lock is held by another thread"},
      // The walk ends where the program's own stack does: only the program,
      // which has no version resource, is on it.
      {{"ownstack 0", {AV, "crash_matrix.exe", true}, "crash_matrix.exe"}, nullptr, false},
  };
  for (const Row& row : rows) {
    const Scenario& s = row.S;
    Matrix matrix("broken");
    matrix.Run(s.Arguments, 60000);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << s.Arguments << "\n" << matrix.File().substr(0, 3000);
    std::vector<std::string> frames = CheckWholeReport(reports[0], s.Report, s.Arguments);
    CheckFrames(frames, s);
    if (row.Line) {
      EXPECT_TRUE(HasLine(reports[0], row.Line)) << s.Arguments;
    }
    // The version section has something to say: a block, or the line of a
    // block that faulted or was left out (a report cut inside it has neither).
    const std::string heading = "\r\nFile Version Data:\r\n";
    size_t at = reports[0].rfind(heading);
    EXPECT_TRUE(at != std::string::npos &&
                (!row.VersionBlocks || at + heading.size() < reports[0].size()))
        << s.Arguments;
    matrix.CheckPromptAndBounded(s.Arguments);
  }
}

// Another thread holds the process heap's lock (and sleeps, or is suspended
// while it holds it), in each form: the version data and the Modules section
// need neither the process heap nor the loader lock, so each report is whole,
// with its version blocks, up to its last line.
TEST(CrashMatrix, ProcessHeapLockedElsewhere) {
  struct Row {
    const char* Arguments;
    const char* Flags;  // PELORIN_MATRIX_FLAGS, or null: the original form
    const char* LastLine;
  } rows[] = {
      {"heaplock 0", nullptr, nullptr},
      {"heaplock 0", "0", nullptr},
      {"heaplock main", "2", "Minidump failed (error 1131): "},
      {"heaplock suspended", "0", nullptr},
  };
  for (const Row& row : rows) {
    std::string tag = std::string(row.Arguments) + " flags " + (row.Flags ? row.Flags : "-");
    SCOPED_TRACE(tag);
    Matrix matrix("heaplock");
    if (row.Flags) matrix.environment.push_back(std::string("PELORIN_MATRIX_FLAGS=") + row.Flags);
    matrix.Run(row.Arguments, 60000);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << matrix.File().substr(0, 3000);
    const std::string& report = reports[0];
    if (!row.Flags) {
      CheckWholeReport(report, {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, tag);
    }
    EXPECT_EQ(report.find("*** Step file version data left out"), std::string::npos);
    // The version blocks: kernel32.dll's at least (it is on every stack).
    size_t versions = report.find("\r\nFile Version Data:\r\n");
    ASSERT_NE(versions, std::string::npos);
    EXPECT_TRUE(std::regex_search(
        report.substr(versions),
        std::regex(R"(\r\n  [^\r\n]*\\kernel32\.dll\r\n    )", std::regex::icase)))
        << report.substr(versions, 2000);
    std::vector<std::string> lines = Lines(report);
    ASSERT_FALSE(lines.empty());
    if (row.Flags) {
      // The Modules section, whole: its lines run on to the end (or to the
      // minidump's line), kernel32.dll among them, with its version.
      size_t modules = report.find("\r\n\r\nModules:\r\n");
      ASSERT_NE(modules, std::string::npos) << report.substr(versions, 3000);
      EXPECT_TRUE(
          std::regex_search(report.substr(modules),
                            std::regex(R"(Version=\d+\.\d+\.\d+\.\d+ Path=[^\r\n]*kernel32\.dll)",
                                       std::regex::icase)))
          << report.substr(modules);
      const std::string& last = lines.back();
      if (row.LastLine) {
        EXPECT_EQ(last.rfind(row.LastLine, 0), 0u) << last;
      } else {
        EXPECT_EQ(last.rfind("  Base=", 0) == 0 || last.rfind("    CodeView: ", 0) == 0, true)
            << last;
      }
    }
    matrix.CheckPromptAndBounded(tag);
  }
}

// A stack overflow when the address space is used up or cut into small
// pieces: the worker's stack was reserved at installation, and the version
// blocks come from the loaded images when no view of the module files can be
// made, in both forms.
TEST(CrashMatrix, StackOverflowWithoutAddressSpace) {
  for (const char* how : {"exhausted", "fragmented"}) {
    for (const char* flags : {static_cast<const char*>(nullptr), "0"}) {
      std::string tag = std::string(how) + (flags ? " extended" : "");
      Matrix matrix("space");
      if (flags) matrix.environment.push_back(std::string("PELORIN_MATRIX_FLAGS=") + flags);
      matrix.Run(std::string("overflow-space ") + how, 300000);
      std::vector<std::string> reports = matrix.NewReports();
      ASSERT_EQ(reports.size(), 1u) << tag;
      const std::string& report = reports[0];
      if (!flags) {
        CheckWholeReport(report, {"C00000FD (STACK_OVERFLOW)", "crash_matrix.exe", true}, tag);
      }
      size_t versions = report.find("\r\nFile Version Data:\r\n");
      ASSERT_NE(versions, std::string::npos) << tag;
      for (const char* module : {"kernel32", "ntdll"}) {
        EXPECT_TRUE(std::regex_search(
            report.substr(versions),
            std::regex(std::string(R"(\r\n  [^\r\n]*\\)") + module + R"(\.dll\r\n    )",
                       std::regex::icase)))
            << tag << ": no version block for " << module << "\n"
            << report.substr(versions, 1500);
      }
      if (flags) {
        EXPECT_NE(report.find("\r\n\r\nModules:\r\n"), std::string::npos) << tag;
        EXPECT_EQ(report.substr(report.size() - 2), "\r\n") << tag;
      }
      matrix.CheckPromptAndBounded(tag);
    }
  }
}

// A fault inside the debug-help library, while it walks and while it names a
// symbol: that step leaves its line and the frame chain still gives the stack.
TEST(CrashMatrix, FaultsInsideTheDebugHelpLibrary) {
  for (const char* where : {"walk", "symbol"}) {
    Matrix matrix("imagehlp");
    matrix.UseImageHelpDouble();
    matrix.environment.push_back(std::string("PELORIN_IMAGEHLP_FAULT=") + where);
    matrix.Run("nullwrite");
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << where;
    Scenario s = {
        "nullwrite", {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "crash_matrix.exe"};
    std::vector<std::string> frames = CheckWholeReport(reports[0], s.Report, where);
    CheckFrames(frames, s);
    EXPECT_NE(reports[0].find(" faulted: exception C0000005 at "), std::string::npos) << where;
    matrix.CheckPromptAndBounded(where);
  }
}

// Another thread keeps flipping the page at EIP between no access and
// executable: the listing's reads never fault, and every report is whole.
TEST(CrashMatrix, PageFlippingAtEip) {
  for (int run = 0; run < 10; ++run) {
    Matrix matrix("flip");
    matrix.Run("flip");
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << run;
    CheckWholeReport(reports[0], {"C0000005 (ACCESS_VIOLATION)", "", Either}, "flip");
    // The reads cost nothing: not even the listing's step is lost.
    EXPECT_EQ(reports[0].find("*** Step "), std::string::npos) << run;
    matrix.CheckPromptAndBounded("flip");
  }
}

struct Holder {
  std::string Path;
  DWORD HoldMs;
  HANDLE Opened;
};

DWORD WINAPI HoldWithoutSharing(LPVOID parameter) {
  Holder* h = static_cast<Holder*>(parameter);
  HANDLE file = CreateFileA(h->Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  SetEvent(h->Opened);
  Sleep(h->HoldMs);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}

// Another process (here: the test) holds the report file open without
// sharing for 10 s: the report waits for it and then appends.
TEST(CrashMatrix, ReportFileHeldOpenByAnotherProcess) {
  Matrix matrix("held");
  Holder holder = {matrix.dir / "Matrix.ZRL", 10000, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, HoldWithoutSharing, &holder, 0, nullptr);
  WaitForSingleObject(holder.Opened, 10000);
  matrix.Run("nullwrite");
  WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
  CloseHandle(holder.Opened);
  std::vector<std::string> reports = matrix.NewReports();
  ASSERT_EQ(reports.size(), 1u) << matrix.File().substr(0, 200);
  CheckWholeReport(reports[0], {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "held");
}

DWORD WINAPI RunSlow(LPVOID parameter) {
  Matrix* m = static_cast<Matrix*>(parameter);
  m->result = e2e::Run(m->dir / "crash_matrix.exe", "slow", m->dir.Path(), m->environment, 180000);
  return 0;
}

// The first of two processes crashing into one file takes longer than the
// report's time bound: it ends with the line that says so, the second
// process's report follows it whole, and neither overwrites the other.
TEST(CrashMatrix, TwoProcessesAndASlowFirstReport) {
  Matrix slow("slow");
  slow.UseImageHelpDouble();
  slow.environment.push_back("PELORIN_IMAGEHLP_SLEEP=17000");  // two walker calls: 34 s
  HANDLE thread = CreateThread(nullptr, 0, RunSlow, &slow, 0, nullptr);
  // The first report is under way (it holds the lock) once its walker is called.
  for (int i = 0; i < 3000 && slow.dir.Read("imagehlp.log").find("StackWalk") == std::string::npos;
       ++i)
    Sleep(10);
  // The second process: same directory, under another name, so that it takes
  // the system's debug-help library.
  EXPECT_TRUE(slow.dir.CopyFromBin("crash_matrix.exe", "crash_second.exe"));
  e2e::RunResult second =
      e2e::Run(slow.dir / "crash_second.exe", "nullwrite", slow.dir.Path(), {}, 180000);
  WaitForSingleObject(thread, 180000);
  CloseHandle(thread);
  EXPECT_FALSE(second.TimedOut);
  EXPECT_FALSE(slow.result.TimedOut);
  std::vector<std::string> reports = slow.NewReports();
  ASSERT_EQ(reports.size(), 2u) << slow.File().substr(0, 3000);
  EXPECT_TRUE(HasLine(reports[0], "*** Report ended: its time bound of 30 s was used up"))
      << reports[0];
  EXPECT_NE(reports[0].find("    Nearest symbol: DoubleSymbol+0x2A\r\n"), std::string::npos);
  EXPECT_EQ(reports[1].find("DoubleSymbol"), std::string::npos);
  CheckWholeReport(reports[1], {"C0000005 (ACCESS_VIOLATION)", "crash_second.exe", true}, "second");
}

TEST(CrashMatrix, NoReportAfterDelete) {
  Matrix matrix("deleted");
  matrix.Run("deleted");
  EXPECT_EQ(matrix.File(), Before);
}

}  // namespace
