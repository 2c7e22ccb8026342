// The report's bounds end to end: a frame of 12 MB, 600 frames of 16 KB, 600
// loaded modules. Each report stays under 4 MB and within its time bound, and
// keeps its call stack, its version data and (extended) its Modules section.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "stack/CallStackText.h"
#include "testkit/E2e.h"

namespace {
using callstack::CallStackText;
using callstack::ParseCallStack;
using e2e::ScratchDir;

const size_t FourMegabytes = 4 * 1024 * 1024;

// Native first, so that a double beside the program wins (the loader does not
// read WINEDLLOVERRIDES from a child's environment block).
void PreferNativeImageHelp() {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER,
                      "Software\\Wine\\AppDefaults\\bounds_crash.exe\\DllOverrides", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  static const char order[] = "native,builtin";
  RegSetValueExA(key, "imagehlp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
  RegCloseKey(key);
}

struct Crash {
  ScratchDir dir;
  // imageHelp: a double to put in place of the system's IMAGEHLP.DLL, or "".
  explicit Crash(const char* tag, const std::string& imageHelp = "") : dir(tag) {
    EXPECT_TRUE(dir.CopyFromBin("bounds_crash.exe"));
    EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
    if (!imageHelp.empty()) {
      PreferNativeImageHelp();
      EXPECT_TRUE(dir.CopyFromBin(imageHelp + ".dll", "IMAGEHLP.DLL"));
    }
  }
  // The one report of the run.
  std::string Run(const std::string& arguments, DWORD timeoutMs = 120000) {
    e2e::RunResult result =
        e2e::Run(dir / "bounds_crash.exe", arguments, dir.Path(), environment, timeoutMs);
    EXPECT_TRUE(result.Started && !result.TimedOut) << arguments;
    EXPECT_EQ(result.ExitCode, 0xC0000005u) << arguments;
    std::vector<std::string> reports = e2e::Reports(dir.Read("Bounds.ZRL"));
    EXPECT_EQ(reports.size(), 1u) << arguments;
    return reports.empty() ? "" : reports[0];
  }
  std::vector<std::string> environment;
  // The milliseconds from the fault to the report's end, as the program logged them.
  long ReportMs() const {
    std::string log = dir.Read("bounds.log");
    size_t at = log.find("report_ms=");
    return at == std::string::npos ? -1 : atol(log.c_str() + at + 10);
  }
};

// The notes of a stack that start with `head`.
size_t CountNotes(const CallStackText& stack, const std::string& head) {
  size_t n = 0;
  for (const auto& note : stack.Notes) n += note.second.compare(0, head.size(), head) == 0;
  return n;
}

// The report's closing lines in order: version data, then (extended) Modules.
void CheckClosing(const std::string& report, bool extended, const std::string& tag) {
  SCOPED_TRACE(tag);
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
  size_t versions = report.find("\r\nFile Version Data:\r\n  ");
  ASSERT_NE(versions, std::string::npos);
  size_t modules = report.find("\r\nModules:\r\n  Base=");
  if (extended)
    EXPECT_GT(modules, versions);
  else
    EXPECT_EQ(modules, std::string::npos);
  EXPECT_EQ(report.find("*** Report ended"), std::string::npos);
}

TEST(SizeBound, TwelveMegabyteFrameKeepsBothEndsOfItsDump) {
  for (const char* form : {"extended", "original"}) {
    Crash crash("bounds-alloca");
    std::string report = crash.Run(std::string(form) + " alloca");
    SCOPED_TRACE(form);
    EXPECT_LT(report.size(), 256u * 1024);
    CheckClosing(report, std::string(form) == "extended", form);
    CallStackText stack = ParseCallStack(report);
    ASSERT_GE(stack.Frames.size(), 3u);
    ASSERT_EQ(CountNotes(stack, "*** "), 1u);
    const std::string& note = stack.Notes[0].second;
    // The frame above the 12 MB: its dump is cut, 8 KB kept at each end.
    size_t cutFrame = stack.Notes[0].first - 1;
    const auto& frame = stack.Frames[cutFrame];
    ASSERT_EQ(frame.Dump.size(), 1024u) << note;
    unsigned long leftOut = strtoul(note.c_str() + 4, nullptr, 10);
    EXPECT_GT(leftOut, 12ul * 1024 * 1024 - 16 * 1024) << note;
    EXPECT_LT(leftOut, 12ul * 1024 * 1024 + 64 * 1024) << note;
    // The note's range lies between the head's last block and the tail's first.
    char expected[64];
    wsprintfA(expected, ": %08X to %08X", frame.DumpBlock(511) + 16, frame.DumpBlock(512) - 1);
    EXPECT_NE(note.find(expected), std::string::npos) << note;
    EXPECT_EQ(frame.DumpBlock(512) - 1 - (frame.DumpBlock(511) + 16) + 1, leftOut);
    // The area's first megabyte is 'A' (its bottom, in the head), its last 'L' (the tail).
    EXPECT_NE(frame.Dump[300].find("|  AAAAAAAAAAAAAAAA"), std::string::npos) << frame.Dump[300];
    EXPECT_NE(frame.Dump[700].find("|  LLLLLLLLLLLLLLLL"), std::string::npos) << frame.Dump[700];
    // The frames below and above it keep their whole dumps.
    for (size_t i = 0; i < stack.Frames.size(); ++i)
      EXPECT_TRUE(i == cutFrame || stack.Frames[i].Dump.size() < 1024u) << i;
  }
}

TEST(SizeBound, SixHundredFramesOfSixteenKilobytes) {
  struct Case {
    const char* Form;
    bool FrameChain;
  } cases[] = {{"extended", false}, {"original", true}};
  for (const Case& c : cases) {
    Crash crash("bounds-deep", c.FrameChain ? "imagehlp_nosym" : "");
    std::string report = crash.Run(std::string(c.Form) + " deep 600");
    SCOPED_TRACE(c.Form);
    EXPECT_LT(report.size(), FourMegabytes);
    CheckClosing(report, std::string(c.Form) == "extended", c.Form);
    CallStackText stack = ParseCallStack(report);
    ASSERT_TRUE(stack.Unexpected.empty()) << stack.Unexpected;
    // 600 nested frames and those under them: the first 500 and last 100 blocks.
    ASSERT_EQ(stack.Frames.size(), 600u);
    ASSERT_EQ(CountNotes(stack, "*** Frames from "), 1u);
    size_t shortFrom = 0;
    for (const auto& note : stack.Notes)
      if (note.second.compare(0, 16, "*** Frames from ") == 0) shortFrom = note.first;
    EXPECT_NE(stack.Notes.back().second.find("frames left out: frames 501 to "), std::string::npos);
    ASSERT_GT(shortFrom, 10u);
    ASSERT_LT(shortFrom, 100u);
    // Full blocks before it (each a cut dump), short ones from it on.
    for (size_t i = 1; i < shortFrom; ++i) {
      EXPECT_TRUE(stack.Frames[i].HasDumpHeading) << i;
      EXPECT_EQ(stack.Frames[i].Dump.size(), 1024u) << i;
      EXPECT_FALSE(stack.Frames[i].Listing.empty()) << i;
    }
    for (size_t i = shortFrom; i < stack.Frames.size(); ++i) {
      EXPECT_FALSE(stack.Frames[i].HasDumpHeading) << i;
      EXPECT_TRUE(stack.Frames[i].Listing.empty()) << i;
      EXPECT_NE(stack.Frames[i].Detail("Logical Address"), "") << i;
    }
    EXPECT_EQ(CountNotes(stack, "*** ") - 2, shortFrom - 1);  // one cut line per full block
  }
}

TEST(TimeBound, SixHundredModulesCostTheReportNothing) {
  Crash crash("bounds-modules");
  std::string module = e2e::BinDir() + "bounds_module.dll";
  ASSERT_TRUE(CreateDirectoryA((crash.dir / "copies").c_str(), nullptr));
  for (int i = 0; i < 600; ++i) {
    char name[32];
    wsprintfA(name, "copies\\m%03d.dll", i);
    ASSERT_TRUE(CopyFileA(module.c_str(), (crash.dir / name).c_str(), FALSE)) << name;
  }
  std::string report = crash.Run("extended modules 600", 180000);
  EXPECT_NE(crash.dir.Read("bounds.log").find("loaded=600"), std::string::npos);
  long ms = crash.ReportMs();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 31000);
  CheckClosing(report, true, "600 modules");
  CallStackText stack = ParseCallStack(report);
  EXPECT_GE(stack.Frames.size(), 2u);
  EXPECT_FALSE(stack.Versions.empty());
  size_t modules = 0;
  for (size_t at = report.find("\r\n  Base="); at != std::string::npos;
       at = report.find("\r\n  Base=", at + 1))
    ++modules;
  EXPECT_GT(modules, 600u);
  // The scratch directory takes only its own files with it.
  for (int i = 0; i < 600; ++i) {
    char name[32];
    wsprintfA(name, "copies\\m%03d.dll", i);
    DeleteFileA((crash.dir / name).c_str());
  }
  RemoveDirectoryA((crash.dir / "copies").c_str());
}
// A debug-help walker whose every step takes 10.2 s: its second step ends
// past the walk's 20 s, the frame chain writes the rest, and the version data
// and the Modules section come within the report's 30 s.
TEST(TimeBound, ASlowDebugHelpWalkLeavesTimeForTheRest) {
  Crash crash("bounds-slow", "imagehlp_scripted");
  crash.environment.push_back("PELORIN_IMAGEHLP_SLEEP=10200");
  std::string report = crash.Run("extended scripted");
  long ms = crash.ReportMs();
  EXPECT_GT(ms, 20000);
  EXPECT_LT(ms, 25000);
  CheckClosing(report, true, "slow walker");
  CallStackText stack = ParseCallStack(report);
  ASSERT_EQ(CountNotes(stack, "*** Step StackWalk left out: the debug-help walk used up its 20 s"),
            1u);
  // The walker's two frames, then the frame chain's; the symbol lookups are
  // debug-help steps too: only the first frame's came in time.
  EXPECT_EQ(stack.Notes[0].first, 2u);
  ASSERT_GT(stack.Frames.size(), 2u);
  EXPECT_EQ(stack.Frames[0].Detail("Nearest symbol"), "DoubleSymbol+0x2A");
  for (size_t i = 1; i < stack.Frames.size(); ++i)
    EXPECT_EQ(stack.Frames[i].Detail("Nearest symbol"), "") << i;
  EXPECT_FALSE(stack.Versions.empty());
}
}  // namespace
