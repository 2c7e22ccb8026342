// The crash matrix: real crash programs under Wine, each crashing in its own
// way, and the whole report each one leaves, checked section by section.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/E2e.h"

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
    EXPECT_TRUE(e2e::WriteFile(dir / "Matrix.ZRL", Before));
  }
  void Run(const std::string& arguments, DWORD timeoutMs = 120000) {
    result = e2e::Run(dir / "crash_matrix.exe", arguments, dir.Path(), {}, timeoutMs);
    ASSERT_TRUE(result.Started);
    ASSERT_FALSE(result.TimedOut) << arguments;
  }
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
  const char* Code;    // e.g. "C0000005 (ACCESS_VIOLATION)"
  const char* Module;  // file name of the faulting module; "" for a fault outside every module
  bool Marked;         // the listing has its marked line (false where EIP is unreadable)
};

// "%08X  %08X": a frame line of the call stack (a regular expression would be
// far too slow for the half million lines of a deep stack).
bool IsFrameLine(const std::string& line) {
  if (line.size() != 18 || line[8] != ' ' || line[9] != ' ') return false;
  for (size_t i = 0; i < 18; ++i)
    if (i != 8 && i != 9 && !((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'F')))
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
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d)")));
  if (*expect.Module) {
    EXPECT_EQ(lines[4].rfind(std::string(expect.Code) + ", Address ", 0), 0u) << lines[4];
    std::string tail = std::string("\\") + expect.Module + ", ";
    EXPECT_TRUE(lines[4].size() > tail.size() &&
                lstrcmpiA(lines[4].substr(lines[4].size() - tail.size()).c_str(), tail.c_str()) == 0)
        << lines[4];
  } else {
    EXPECT_EQ(lines[4].rfind(std::string(expect.Code) + ", Address ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[4].substr(lines[4].size() < 13 ? 0 : lines[4].size() - 13), "(no module), ");
  }
  const char* registers[] = {"EAX=[0-9A-F]{8}", "EBX=[0-9A-F]{8}", "ECX=[0-9A-F]{8}", "EDX=[0-9A-F]{8}",
                             "ESI=[0-9A-F]{8}", "EDI=[0-9A-F]{8}", "CS:EIP=[0-9A-F]{4}:[0-9A-F]{8}",
                             "SS:ESP=[0-9A-F]{4}:[0-9A-F]{8}  EBP=[0-9A-F]{8}",
                             "DS=[0-9A-F]{4}  ES=[0-9A-F]{4}  FS=[0-9A-F]{4}  GS=[0-9A-F]{4}",
                             "Flags=[0-9A-F]{8}"};
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(std::regex_match(lines[5 + i], std::regex(registers[i]))) << lines[5 + i];

  size_t i = 15, marked = 0;
  for (; i < lines.size() && lines[i] != ""; ++i) {
    EXPECT_TRUE(lines[i].rfind("------> ", 0) == 0 || lines[i].rfind("        ", 0) == 0) << lines[i];
    marked += lines[i].rfind("------> ", 0) == 0;
  }
  EXPECT_EQ(marked, expect.Marked ? 1u : 0u);
  EXPECT_EQ(i + 2 < lines.size() ? lines[i + 1] : "", "Call stack:");
  EXPECT_EQ(i + 2 < lines.size() ? lines[i + 2] : "", "Address   Frame");
  size_t version = i + 3;
  for (; version < lines.size() && lines[version] != "File Version Data:"; ++version)
    if (IsFrameLine(lines[version]))
      frames.push_back(lines[version] + "|" + (version + 1 < lines.size() ? lines[version + 1] : ""));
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
  EXPECT_TRUE(EndsWithFile(frames[0], s.Report.Module)) << frames[0];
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
    std::vector<std::string> frames =
        CheckWholeReport(reports[0], {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "recursion");
    // The first 500 and the last 100 frame blocks, one line for the rest.
    EXPECT_EQ(frames.size(), 600u);
    EXPECT_NE(reports[0].find(" frames left out: frames 501 to "), std::string::npos);
  }
  {
    Matrix matrix("overflow");
    matrix.Run("overflow", 600000);
    std::vector<std::string> reports = matrix.NewReports();
    ASSERT_EQ(reports.size(), 1u) << matrix.File().substr(0, 2000);
    std::vector<std::string> frames =
        CheckWholeReport(reports[0], {"C00000FD (STACK_OVERFLOW)", "crash_matrix.exe", true}, "overflow");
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
  CheckWholeReport(reports[0], {"C0000005 (ACCESS_VIOLATION)", "crash_matrix.exe", true}, "previous");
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
  for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, RunTogether, &starts[i], 0, nullptr);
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

TEST(CrashMatrix, NoReportAfterDelete) {
  Matrix matrix("deleted");
  matrix.Run("deleted");
  EXPECT_EQ(matrix.File(), Before);
}

}  // namespace
