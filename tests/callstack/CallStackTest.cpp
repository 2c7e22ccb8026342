// The call stack end to end: crash programs built with frame pointers and
// DWARF 4 crash under Wine, and the tests read the report they leave. The
// system's IMAGEHLP.DLL walks, or a double put in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdio.h>
#include <string>
#include <vector>

#include "image/LinkerMap.h"
#include "stack/CallStackText.h"
#include "testkit/E2e.h"
#include "version/FileVersionData.h"

namespace {
using callstack::CallStackText;
using callstack::FrameBlock;
using callstack::ParseCallStack;
using e2e::Reports;
using e2e::ScratchDir;

// WINEDLLOVERRIDES in a child's environment block does not reach Wine's
// loader, which reads the Unix environment it was started with. The
// per-program registry key does: native first, so a double beside the
// program wins, and the system's own where there is none.
void PreferNativeImageHelp(const std::string& program = "stack_crash.exe") {
  HKEY key;
  const std::string path = "Software\\Wine\\AppDefaults\\" + program + "\\DllOverrides";
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no DllOverrides key";
    return;
  }
  static const char order[] = "native,builtin";
  RegSetValueExA(key, "imagehlp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
  RegCloseKey(key);
}

struct Crash {
  ScratchDir dir;
  std::string imageHelp;
  e2e::RunResult result;

  // double: "" for the system's IMAGEHLP.DLL, else the double's DLL name.
  Crash(const char* tag, const std::string& imageHelpDouble = "")
      : dir(tag), imageHelp(imageHelpDouble) {
    EXPECT_TRUE(dir.CopyFromBin("stack_crash.exe"));
    EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
    EXPECT_TRUE(dir.CopyFromBin("versioned_fixture.dll"));
    if (!imageHelp.empty()) {
      PreferNativeImageHelp();
      EXPECT_TRUE(dir.CopyFromBin(imageHelp + ".dll", "IMAGEHLP.DLL"));
    }
  }
  void Run(const std::string& arguments) {
    result = e2e::Run(dir / "stack_crash.exe", arguments, dir.Path(), {}, 120000);
    ASSERT_TRUE(result.Started);
    ASSERT_FALSE(result.TimedOut);
  }
  std::string Read(const std::string& name) const { return dir.Read(name); }
  std::string Log() const { return Read("crash.log"); }
  std::string DoubleLog() const { return Read("imagehlp.log"); }
  // The hexadecimal value after "key=" in the crash log's first line that has it.
  uint32_t Logged(const std::string& key) const {
    std::string log = "\n" + Log();
    size_t at = std::min(log.find(" " + key + "="), log.find("\n" + key + "="));
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << key << " in " << log;
      return 0;
    }
    return uint32_t(strtoul(log.c_str() + at + 1 + key.size() + 1, nullptr, 16));
  }
  std::string Exe() const { return dir / "stack_crash.exe"; }
  CallStackText Stack() const {
    std::vector<std::string> reports = Reports(Read("App.ZRL"));
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? CallStackText() : ParseCallStack(reports[0]);
  }
};

// The logical address `past` bytes into the crash program's function
// `symbol`, as the linker placed it (objdump's symbol table, written at build
// time).
std::string LogicalAddress(const std::string& symbol, uint32_t past) {
  const std::string symbols = e2e::BinDir() + "stack_crash.exe.symbols";
  uint32_t section = 0, offset = 0;
  if (!linkermap::SymbolSection(symbols, symbol, &section, &offset)) {
    ADD_FAILURE() << "no " << symbol << " in " << symbols;
    return "?";
  }
  char text[32];
  wsprintfA(text, "%04X:%08X", section, offset + past);
  return text;
}

// The lines of a log, without the empty piece after the last line end.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines = e2e::Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string Hex(const char* format, uint32_t value) {
  char text[64];
  wsprintfA(text, format, value);
  return text;
}

// The listing marks exactly one line, the one at the frame's code address.
void ExpectMarkedAtCode(const FrameBlock& f) {
  int marked = 0;
  for (const std::string& line : f.Listing) {
    if (line.compare(0, 8, "------> ") != 0) continue;
    ++marked;
    EXPECT_EQ(line.substr(8, 8), Hex("%08x", f.Code)) << line;
  }
  EXPECT_EQ(marked, 1) << Hex("%08X", f.Code);
}

// Each frame's dump covers the stack from the frame below (ESP for the first)
// up to the byte below its own frame address.
void ExpectDumpsBetweenFrames(const CallStackText& stack, uint32_t esp, size_t frames) {
  uint32_t start = esp;
  for (size_t i = 0; i < frames && i < stack.Frames.size(); ++i) {
    const FrameBlock& f = stack.Frames[i];
    EXPECT_TRUE(f.HasDumpHeading) << i;
    if (f.Frame > start) {
      ASSERT_FALSE(f.Dump.empty()) << i;
      EXPECT_EQ(f.DumpBlock(0), start & ~15u) << i;
      EXPECT_EQ(f.DumpBlock(f.Dump.size() - 1), (f.Frame - 1) & ~15u) << i;
      EXPECT_EQ(f.Dump.size(), ((f.Frame - 1) >> 4) - (start >> 4) + 1) << i;
    } else {
      EXPECT_TRUE(f.Dump.empty()) << i;
    }
    start = f.Frame;
  }
}

// One version block per distinct module, each for a module met on the stack.
void ExpectVersionBlocksDistinct(const CallStackText& stack) {
  EXPECT_TRUE(stack.VersionHeading);
  for (size_t i = 0; i < stack.Versions.size(); ++i) {
    bool met = false;
    for (const FrameBlock& f : stack.Frames)
      met |= lstrcmpiA(f.Detail("Filename").c_str(), stack.Versions[i].Name.c_str()) == 0;
    EXPECT_TRUE(met) << stack.Versions[i].Name;
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(lstrcmpiA(stack.Versions[i].Name.c_str(), stack.Versions[j].Name.c_str()), 0)
          << stack.Versions[i].Name;
  }
}

// The previous filter got the context exactly as the system gave it.
void ExpectContextUntouched(const Crash& crash) {
  std::string log = crash.Log();
  EXPECT_NE(log.find("same=1"), std::string::npos) << log;
  EXPECT_EQ(crash.Logged("eip"), crash.Logged("previous eip"));
  char expected[128];
  wsprintfA(expected, "previous eip=%08X esp=%08X ebp=%08X same=1", crash.Logged("eip"),
            crash.Logged("esp"), crash.Logged("ebp"));
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

// The three frames of LevelThree, LevelTwo, LevelOne, then main's.
void ExpectThreeDeep(const Crash& crash, const CallStackText& stack, bool symbols) {
  ASSERT_TRUE(stack.Found);
  EXPECT_EQ(stack.Unexpected, "");
  ASSERT_GE(stack.Frames.size(), 4u);
  EXPECT_EQ(stack.Frames[0].Code, crash.Logged("eip"));
  EXPECT_EQ(stack.Frames[0].Frame, crash.Logged("ebp"));
  const char* names[] = {"LevelThree", "LevelTwo", "LevelOne", "main"};
  const uint32_t starts[] = {crash.Logged("three"), crash.Logged("two"), crash.Logged("one"),
                             crash.Logged("main")};
  for (int i = 0; i < 4; ++i) {
    const FrameBlock& f = stack.Frames[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(f.Detail("Filename"), crash.Exe());
    ASSERT_GT(f.Code, starts[i]);
    EXPECT_EQ(f.Detail("Logical Address"),
              LogicalAddress("_" + std::string(names[i]), f.Code - starts[i]));
    std::string distance = Hex("+0x%X", f.Code - starts[i]);
    if (i < 3) {
      EXPECT_EQ(f.Detail("Nearest export"), names[i] + distance);
    }
    if (symbols) {
      EXPECT_EQ(f.Detail("Nearest symbol"), names[i] + distance);
      if (i < 3) {
        EXPECT_LT(f.DetailIndex("Nearest symbol"), f.DetailIndex("Nearest export"));
      }
    } else {
      EXPECT_EQ(f.DetailIndex("Nearest symbol"), std::string::npos);
    }
    ExpectMarkedAtCode(f);
    if (i > 0) {
      EXPECT_GT(f.Frame, stack.Frames[i - 1].Frame);
    }
  }
  ExpectDumpsBetweenFrames(stack, crash.Logged("esp"), 4);
  ExpectVersionBlocksDistinct(stack);
}

TEST(CallStack, ThreeCallsDeepWithTheSystemWalker) {
  Crash crash("three");
  crash.Run("three");
  CallStackText stack = crash.Stack();
  ExpectThreeDeep(crash, stack, true);
  ExpectContextUntouched(crash);
}

TEST(CallStack, WithoutSymbolLookupTheFrameChainIsWalked) {
  Crash crash("nosym", "imagehlp_nosym");
  crash.Run("three");
  EXPECT_NE(crash.DoubleLog().find("loaded"), std::string::npos);
  EXPECT_EQ(crash.DoubleLog().find("SymInitialize"), std::string::npos) << crash.DoubleLog();
  CallStackText stack = crash.Stack();
  EXPECT_EQ(crash.Read("App.ZRL").find("Nearest symbol"), std::string::npos);
  ExpectThreeDeep(crash, stack, false);
  ExpectContextUntouched(crash);
}

TEST(CallStack, CrashInAFixtureDllShowsItsFrameAndItsVersionBlock) {
  Crash crash("fixture");
  crash.Run("fixture");
  CallStackText stack = crash.Stack();
  ASSERT_GE(stack.Frames.size(), 3u);
  const FrameBlock& inDll = stack.Frames[0];
  std::string dll = crash.dir / "versioned_fixture.dll";
  EXPECT_EQ(lstrcmpiA(inDll.Detail("Filename").c_str(), dll.c_str()), 0)
      << inDll.Detail("Filename");
  uint32_t crashAt = crash.Logged("crash");
  std::string distance = Hex("+0x%X", inDll.Code - crashAt);
  EXPECT_EQ(inDll.Detail("Nearest symbol"), "FixtureCrash" + distance);
  EXPECT_EQ(inDll.Detail("Nearest export"), "FixtureCrash" + distance);
  EXPECT_LT(inDll.DetailIndex("Nearest symbol"), inDll.DetailIndex("Nearest export"));
  ExpectMarkedAtCode(inDll);

  const FrameBlock& caller = stack.Frames[1];
  EXPECT_EQ(caller.Detail("Filename"), crash.Exe());
  EXPECT_EQ(caller.Detail("Nearest export"),
            "CallFixture" + Hex("+0x%X", caller.Code - crash.Logged("callfixture")));
  ExpectMarkedAtCode(caller);
  ExpectDumpsBetweenFrames(stack, crash.Logged("esp"), stack.Frames.size() - 1);
  ExpectVersionBlocksDistinct(stack);

  // The fixture's block is the version writer's block for that file.
  const callstack::VersionBlock* block = nullptr;
  for (const callstack::VersionBlock& v : stack.Versions)
    if (lstrcmpiA(v.Name.c_str(), dll.c_str()) == 0) block = &v;
  ASSERT_TRUE(block);
  char temp[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  GetTempFileNameA(temp, "ver", 0, path);
  HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  WriteFileVersionData(file, block->Name.c_str());
  CloseHandle(file);
  std::string expected;
  e2e::ReadFile(path, &expected);
  DeleteFileA(path);
  std::string shown = "  " + block->Name + "\r\n";
  for (const std::string& line : block->Lines) shown += "    " + line + "\r\n";
  EXPECT_EQ(shown, expected);
  EXPECT_NE(shown.find("    File Version 5.1.26.0\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    CompanyName: Pelorin Test Company\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    File Type: DLL\r\n"), std::string::npos) << shown;
}

// The frames of LevelThree, LevelTwo, LevelOne and main, by their functions.
void ExpectFramesIn(const Crash& crash, const CallStackText& stack,
                    const std::vector<std::string>& keys, size_t from = 0) {
  ASSERT_GE(stack.Frames.size(), from + keys.size()) << crash.Read("App.ZRL");
  for (size_t i = 0; i < keys.size(); ++i) {
    const FrameBlock& f = stack.Frames[from + i];
    uint32_t start = crash.Logged(keys[i]);
    EXPECT_GT(f.Code, start) << keys[i];
    EXPECT_LT(f.Code - start, 0x1000u) << keys[i];
    ExpectMarkedAtCode(f);
  }
}

// A walker that stops after the first frame (as the system's does for some
// builds): the frame chain writes the rest, with symbol lines. The double
// also shows how it was called: the application's options left alone, the
// read routine, and a copy of the context rather than the exception's own
// record.
TEST(CallStack, AWalkThatStopsAfterOneFrameGoesOnWithTheFrameChain) {
  Crash crash("oneframe", "imagehlp_scripted");
  ASSERT_TRUE(e2e::WriteFile(crash.dir / "walk.txt", "start\n0 0\n"));
  crash.Run("three");
  CallStackText stack = crash.Stack();
  EXPECT_EQ(stack.Unexpected, "");
  EXPECT_TRUE(stack.VersionHeading);
  ASSERT_GE(stack.Frames.size(), 4u);
  EXPECT_EQ(stack.Frames[0].Code, crash.Logged("eip"));
  EXPECT_EQ(stack.Frames[0].Frame, crash.Logged("ebp"));
  ExpectFramesIn(crash, stack, {"three", "two", "one", "main"});
  for (const FrameBlock& f : stack.Frames) {
    EXPECT_EQ(f.Detail("Nearest symbol"), "DoubleSymbol+0x2A");
    EXPECT_LT(f.DetailIndex("Nearest symbol"), f.DetailIndex("Nearest export"));
  }
  ExpectDumpsBetweenFrames(stack, crash.Logged("esp"), stack.Frames.size());
  ExpectContextUntouched(crash);

  std::vector<std::string> calls = LogLines(crash.DoubleLog());
  ASSERT_GE(calls.size(), 6u) << crash.DoubleLog();
  EXPECT_EQ(calls[0].substr(0, 6), "loaded");
  // The application's options are left alone.
  EXPECT_EQ(calls[1], "SymInitialize process=current path=null invade=1");
  char first[200];
  wsprintfA(first,
            "StackWalk machine=14C process=current thread=current read=set table=own base=own "
            "translate=null context=");
  EXPECT_EQ(calls[2].substr(0, strlen(first)), first) << calls[2];
  wsprintfA(first, " pc=%X frame=%X stack=%X return=0", crash.Logged("eip"), crash.Logged("ebp"),
            crash.Logged("esp"));
  EXPECT_NE(calls[2].find(first), std::string::npos) << calls[2];
  // The walker gets a copy, not the exception's own record.
  size_t at = calls[2].find("context=");
  uint32_t handed = uint32_t(strtoul(calls[2].c_str() + at + 8, nullptr, 16));
  EXPECT_NE(handed, crash.Logged("record"));
  EXPECT_EQ(calls[3],
            Hex("SymGetSymFromAddr process=current address=%X displacement=0 size=536 capacity=512",
                crash.Logged("eip")));
  EXPECT_EQ(calls[4].substr(0, 10), "StackWalk ");
  // One lookup for each frame the chain wrote, then the cleanup.
  size_t n = calls.size();
  EXPECT_EQ(n, 5 + (stack.Frames.size() - 1) + 1) << crash.DoubleLog();
  EXPECT_EQ(calls[n - 1], "SymCleanup process=current");
}

// Frames that sink and rise again: the dumps follow the frames; a frame off
// the stack ends the walk.
TEST(CallStack, ScriptedWalkDumpsFollowTheFramesAndAFrameOffTheStackEnds) {
  Crash crash("scripted", "imagehlp_scripted");
  crash.Run("scripted");
  CallStackText stack = crash.Stack();
  ASSERT_EQ(stack.Frames.size(), 3u) << crash.Read("App.ZRL");
  uint32_t ebp = crash.Logged("script ebp");
  EXPECT_EQ(stack.Frames[0].Frame, ebp);
  EXPECT_EQ(stack.Frames[1].Code, crash.Logged("two") + 1);
  EXPECT_EQ(stack.Frames[1].Frame, ebp - 0x40);
  EXPECT_TRUE(stack.Frames[1].Dump.empty());
  ASSERT_FALSE(stack.Frames[2].Dump.empty());
  EXPECT_EQ(stack.Frames[2].DumpBlock(0), (ebp - 0x40) & ~15u);
  EXPECT_EQ(stack.Frames[2].DumpBlock(stack.Frames[2].Dump.size() - 1), (ebp + 0x1F) & ~15u);
  EXPECT_TRUE(stack.VersionHeading);
  ExpectContextUntouched(crash);
}

// Walks that would never end, or end nowhere: a walker that stands still, a
// stack pointer that sinks, a frame above the stack, and the system's walker
// over a chain that loops back on itself. Each ends with the frames before;
// when that is the first frame alone, the frame chain writes the rest.
TEST(CallStack, DebugHelpWalksEndWhereTheStackStopsRising) {
  struct Case {
    const char* Name;
    const char* Script;  // %X: LevelTwo + 1, %Y: a frame above the first, %Z: LevelOne + 1
    size_t Frames;       // 0: the frame chain's after the first
  } cases[] = {
      {"stands still", "start\n%X %Y\nrepeat\n", 2},
      {"stack sinks", "start\n%X %Y 10\n", 0},
      {"frame off the stack", "start\n%X 7FFE0000\n", 0},
      {"same stack, another pc", "start\n%X %Y\n%Z %Y\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Crash crash("bounds", "imagehlp_scripted");
    // The frame above the first: inside the stack, wherever it is.
    std::string script = c.Script;
    auto put = [&](const std::string& key, const std::string& value) {
      for (size_t at = script.find(key); at != std::string::npos; at = script.find(key))
        script.replace(at, 2, value);
    };
    crash.Run("three");  // learn the addresses (same run after run)
    uint32_t two = crash.Logged("two"), ebp = crash.Logged("ebp");
    put("%X", Hex("%x", two + 1));
    put("%Y", Hex("%x", ebp + 0x20));
    put("%Z", Hex("%x", crash.Logged("one") + 1));
    ASSERT_TRUE(e2e::WriteFile(crash.dir / "walk.txt", script));
    ASSERT_TRUE(e2e::WriteFile(crash.dir / "App.ZRL", ""));
    ASSERT_TRUE(e2e::WriteFile(crash.dir / "crash.log", ""));
    crash.Run("three");
    CallStackText stack = crash.Stack();
    if (c.Frames) {
      EXPECT_EQ(stack.Frames.size(), c.Frames) << crash.Read("App.ZRL");
    } else {
      ExpectFramesIn(crash, stack, {"three", "two", "one", "main"});
      EXPECT_NE(stack.Frames[1].Code, two + 1);
    }
    EXPECT_TRUE(stack.VersionHeading);
  }

  Crash loop("loop");
  loop.Run("loop");
  CallStackText stack = loop.Stack();
  EXPECT_TRUE(stack.VersionHeading);
  EXPECT_LE(stack.Frames.size(), 3u);
  EXPECT_LT(loop.Read("App.ZRL").size(), 100000u);
}

// A walker that faults: the fault's line, then the frame chain from the last
// frame written. Lookups that fault again and again are given up. A
// SymInitialize that faults: its line, and the frame-chain stack.
TEST(CallStack, FaultsInsideTheDebugHelpLibraryCostOnlyThatStep) {
  {
    Crash crash("walkfault", "imagehlp_scripted");
    ASSERT_TRUE(e2e::WriteFile(crash.dir / "walk.txt", "start\nfault\n"));
    crash.Run("three");
    CallStackText stack = crash.Stack();
    ASSERT_EQ(stack.Notes.size(), 1u) << crash.Read("App.ZRL");
    EXPECT_EQ(stack.Notes[0].first, 1u);
    EXPECT_EQ(stack.Notes[0].second.substr(0, 41), "*** Step StackWalk faulted: exception C00");
    ExpectFramesIn(crash, stack, {"three", "two", "one", "main"});
    ExpectContextUntouched(crash);
  }
  {
    Crash crash("symfault", "imagehlp_scripted");
    ASSERT_TRUE(e2e::WriteFile(crash.dir / "walk.txt", "symfault\nstart\n0 0\n"));
    crash.Run("three");
    CallStackText stack = crash.Stack();
    ExpectFramesIn(crash, stack, {"three", "two", "one", "main"});
    ASSERT_EQ(stack.Notes.size(), 3u) << crash.Read("App.ZRL");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(stack.Notes[i].first, i + 1);
      EXPECT_EQ(stack.Notes[i].second.substr(0, 49),
                "*** Step SymGetSymFromAddr faulted: exception C00");
    }
    std::string log = crash.DoubleLog();
    size_t lookups = 0;
    for (size_t at = log.find("SymGetSymFromAddr"); at != std::string::npos;
         at = log.find("SymGetSymFromAddr", at + 1))
      ++lookups;
    EXPECT_EQ(lookups, 3u) << log;
    EXPECT_NE(stack.Frames[3].Detail("Nearest export"), "");
  }
  {
    Crash crash("initfault", "imagehlp_scripted");
    ASSERT_TRUE(e2e::WriteFile(crash.dir / "walk.txt", "initfault\nstart\n"));
    crash.Run("three");
    CallStackText stack = crash.Stack();
    ASSERT_EQ(stack.Notes.size(), 1u) << crash.Read("App.ZRL");
    EXPECT_EQ(stack.Notes[0].first, 0u);
    EXPECT_EQ(stack.Notes[0].second.substr(0, 45), "*** Step SymInitialize faulted: exception C00");
    ExpectFramesIn(crash, stack, {"three", "two", "one", "main"});
    EXPECT_EQ(crash.Read("App.ZRL").find("Nearest symbol"), std::string::npos);
    EXPECT_EQ(crash.DoubleLog().find("SymCleanup"), std::string::npos) << crash.DoubleLog();
  }
}

// A process that uses the debug-help library itself finds its options as it
// left them, with the system's library.
TEST(CallStack, TheApplicationsDebugHelpOptionsComeBack) {
  Crash crash("options");
  crash.Run("options");
  EXPECT_NE(crash.Log().find("options after=00000013"), std::string::npos) << crash.Log();
  ExpectThreeDeep(crash, crash.Stack(), true);
}

// Every report initialises and cleans up once.
TEST(CallStack, EachReportInitialisesAndCleansUp) {
  Crash crash("twice", "imagehlp_scripted");
  crash.Run("twice");
  EXPECT_NE(crash.Log().find("done"), std::string::npos) << crash.Log();
  EXPECT_EQ(Reports(crash.Read("App.ZRL")).size(), 2u);
  std::string order;
  for (const std::string& call : LogLines(crash.DoubleLog()))
    order += call.substr(0, call.find(' ')) + ";";
  std::regex twoReports(
      "loaded;(SymInitialize;StackWalk;SymGetSymFromAddr;StackWalk;(SymGetSymFromAddr;)*SymCleanup;"
      "){2}");
  EXPECT_TRUE(std::regex_match(order, twoReports)) << order;
}

// A jump to where no module is, straight or through a dead object's virtual
// table: the call stack starts at the caller and reaches main, either walker.
TEST(CallStack, AWildJumpStartsAtTheCaller) {
  struct Case {
    const char* Scenario;
    const char* Caller;
  } cases[] = {{"wild", "WildCall"}, {"vcall", "VirtualCall"}};
  for (const Case& c : cases) {
    for (const char* imageHelp : {"", "imagehlp_nosym"}) {
      SCOPED_TRACE(std::string(c.Scenario) + " " + imageHelp);
      Crash crash(c.Scenario, imageHelp);
      crash.Run(c.Scenario);
      EXPECT_EQ(crash.Logged("eip"), 0x00030000u);
      CallStackText stack = crash.Stack();
      EXPECT_EQ(stack.Unexpected, "");
      ASSERT_GE(stack.Frames.size(), 2u) << crash.Read("App.ZRL");
      const FrameBlock& caller = stack.Frames[0];
      EXPECT_EQ(caller.Frame, crash.Logged("ebp"));
      EXPECT_EQ(caller.Detail("Nearest export").substr(0, strlen(c.Caller) + 1),
                std::string(c.Caller) + "+");
      ExpectMarkedAtCode(caller);
      ExpectFramesIn(crash, stack, {"main"}, 1);
      ExpectDumpsBetweenFrames(stack, crash.Logged("esp"), 2);
    }
  }
}

// Thousands of frames: the first 500 and the last 100 blocks, one line for
// those left out, every module's version block; 65,257 in well under 10 MB.
TEST(CallStack, DeepRecursionWritesTheFirstAndTheLastFrameBlocks) {
  for (int depth : {2000, 65257}) {
    for (const char* imageHelp : {"", "imagehlp_nosym"}) {
      SCOPED_TRACE(std::to_string(depth) + " " + imageHelp);
      Crash crash("deep", imageHelp);
      crash.Run("deep " + std::to_string(depth));
      std::string report = crash.Read("App.ZRL");
      EXPECT_LT(report.size(), 3u * 1024 * 1024);
      CallStackText stack = crash.Stack();
      EXPECT_EQ(stack.Unexpected, "");
      ASSERT_EQ(stack.Frames.size(), 600u);
      ASSERT_EQ(stack.Notes.size(), 1u);
      EXPECT_EQ(stack.Notes[0].first, 500u);
      // LevelThree, the recursion, main and what runs main, all counted.
      unsigned left = 0, from = 0, to = 0, total = 0;
      ASSERT_EQ(sscanf(stack.Notes[0].second.c_str(),
                       "*** %u frames left out: frames %u to %u of %u", &left, &from, &to, &total),
                4)
          << stack.Notes[0].second;
      EXPECT_EQ(from, 501u);
      EXPECT_EQ(to, total - 100);
      EXPECT_EQ(left, total - 600);
      EXPECT_GE(total, unsigned(depth) + 2);
      EXPECT_LE(total, unsigned(depth) + 8);
      uint32_t recurse = crash.Logged("recurse"), next = crash.Logged("callfixture");
      EXPECT_EQ(stack.Frames[1].Detail("Nearest export").substr(0, 8), "Recurse+");
      EXPECT_GT(stack.Frames[1].Code, recurse);
      ExpectDumpsBetweenFrames(stack, crash.Logged("esp"), 500);
      // The tail goes on from the last frame left out: its dumps follow the frames.
      for (size_t i = 501; i < stack.Frames.size(); ++i) {
        const FrameBlock& f = stack.Frames[i];
        ASSERT_FALSE(f.Dump.empty()) << i;
        EXPECT_EQ(f.DumpBlock(0), stack.Frames[i - 1].Frame & ~15u) << i;
      }
      // The recursion runs from main, or from a thread of its own when deeper
      // than main's stack.
      uint32_t outer = crash.Logged(depth > 20000 ? "deepthread" : "main");
      size_t inRecurse = 0;
      bool reached = false;
      for (const FrameBlock& f : stack.Frames) {
        inRecurse += f.Code > recurse && f.Code < next;
        reached |= f.Code > outer && f.Code - outer < 0x1000;
      }
      EXPECT_GE(inRecurse, 590u);
      EXPECT_TRUE(reached);
      ExpectVersionBlocksDistinct(stack);
    }
  }
}

// A crash on a 64 KB stack of the thread's own making, from where the chain
// leads back into the stack the thread block names: the report stays small
// (it used to dump all of that other stack, megabytes).
TEST(CallStack, ACrashOnASmallStackGivesASmallReport) {
  for (const char* scenario : {"small", "foreign"}) {
    for (const char* imageHelp : {"", "imagehlp_nosym"}) {
      SCOPED_TRACE(std::string(scenario) + " " + imageHelp);
      Crash crash(scenario, imageHelp);
      crash.Run(std::string(scenario) + " 10");
      std::string report = crash.Read("App.ZRL");
      EXPECT_LT(report.size(), 200u * 1024);
      CallStackText stack = crash.Stack();
      EXPECT_EQ(stack.Unexpected, "");
      ASSERT_GE(stack.Frames.size(), 12u) << report.size();
      ExpectFramesIn(crash, stack, {"three", "recurse"});
      ExpectDumpsBetweenFrames(stack, crash.Logged("esp"), 12);
      EXPECT_TRUE(stack.VersionHeading);
    }
  }
}

// A build whose symbols are in a PDB: the system's walker gives the first
// frame only (it hands it back again), and the frame chain writes the rest,
// with the symbols the library found.
TEST(CallStack, APdbBuildsStackReachesItsEntryPoint) {
  ScratchDir dir("pdb");
  ASSERT_TRUE(dir.CopyFromBin("pdb_crash.exe"));
  ASSERT_TRUE(dir.CopyFromBin("pdb_crash.pdb"));
  ASSERT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  e2e::RunResult result = e2e::Run(dir / "pdb_crash.exe", "", dir.Path(), {}, 120000);
  ASSERT_TRUE(result.Started);
  ASSERT_FALSE(result.TimedOut);
  std::vector<std::string> reports = Reports(dir.Read("App.ZRL"));
  ASSERT_EQ(reports.size(), 1u);
  CallStackText stack = ParseCallStack(reports[0]);
  EXPECT_EQ(stack.Unexpected, "");
  ASSERT_GE(stack.Frames.size(), 4u) << reports[0];
  std::string log = dir.Read("crash.log");
  const char* names[] = {"inner", "middle", "outer", "start"};
  const char* symbols[] = {"PdbInner+", "PdbMiddle+", "PdbOuter+", "Start+"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    size_t at = log.find(std::string(names[i]) + "=");
    ASSERT_NE(at, std::string::npos) << log;
    uint32_t start = uint32_t(strtoul(log.c_str() + at + strlen(names[i]) + 1, nullptr, 16));
    const FrameBlock& f = stack.Frames[i];
    EXPECT_GT(f.Code, start);
    EXPECT_LT(f.Code - start, 0x100u);
    EXPECT_EQ(f.Detail("Nearest symbol").substr(0, strlen(symbols[i])), symbols[i]);
    ExpectMarkedAtCode(f);
  }
  EXPECT_TRUE(stack.VersionHeading);
}

// An executable with DWARF 5 and a GNU build id, walked by the system's
// library: the report is whole, and the process's code is as it was (Wine's
// SymCleanup after deferred symbol loads left msvcrt.dll's code without
// access in such a process).
TEST(CallStack, ABuildIdExecutableKeepsItsCodeAfterTheReport) {
  ScratchDir dir("buildid");
  ASSERT_TRUE(dir.CopyFromBin("stack_crash_buildid.exe"));
  ASSERT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  e2e::RunResult result =
      e2e::Run(dir / "stack_crash_buildid.exe", "three", dir.Path(), {}, 120000);
  ASSERT_TRUE(result.Started);
  ASSERT_FALSE(result.TimedOut);
  std::string log = dir.Read("crash.log");
  size_t before = log.find("code before="), after = log.find("code after=");
  ASSERT_NE(before, std::string::npos) << log;
  ASSERT_NE(after, std::string::npos) << log;
  EXPECT_EQ(log.substr(after + 11, 8), log.substr(before + 12, 8)) << log;
  EXPECT_NE(log.find("previous eip="), std::string::npos) << log;
  std::vector<std::string> reports = Reports(dir.Read("App.ZRL"));
  ASSERT_EQ(reports.size(), 1u);
  CallStackText stack = ParseCallStack(reports[0]);
  EXPECT_GE(stack.Frames.size(), 4u);
  EXPECT_TRUE(stack.VersionHeading);
  EXPECT_FALSE(stack.Versions.empty());
}

// The function that holds each frame, by the linker's account: an lld-link
// map ("0001:00000070  _f4  ...") or objdump -t's symbol table (functions
// only). Names keep the linker's spelling less one leading underscore; a
// frame in a module without a table is its file name (lower case).
struct FunctionTable {
  std::string Module;                                       // file name, lower case
  std::vector<std::pair<uint32_t, std::string>> Functions;  // section 1 offsets, sorted
};

FunctionTable ReadFunctionTable(const std::string& module, const std::string& path) {
  FunctionTable table;
  table.Module = module;
  std::string text;
  EXPECT_TRUE(e2e::ReadFile(path, &text)) << path;
  std::regex mapLine(R"(^ 0001:([0-9a-f]{8})\s+(\S+)\s)");
  std::regex symbolLine(R"(\(sec  1\).*\(ty   20\).* 0x([0-9a-f]{8}) (\S+)$)");
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, mapLine) || std::regex_search(line, m, symbolLine)) {
      std::string name = m[2].str();
      if (name.back() == 'H' && name.find_first_not_of("0123456789abcdefH") == std::string::npos)
        continue;  // a section's length in the map's section list
      if (!name.empty() && name[0] == '_') name.erase(0, 1);
      if (name.find('@') != std::string::npos) name.erase(name.find('@'));  // stdcall's @4
      table.Functions.push_back({uint32_t(strtoul(m[1].str().c_str(), nullptr, 16)), name});
    }
  }
  std::sort(table.Functions.begin(), table.Functions.end());
  EXPECT_FALSE(table.Functions.empty()) << path;
  return table;
}

std::vector<std::string> FrameFunctions(const CallStackText& stack,
                                        const std::vector<FunctionTable>& tables) {
  std::vector<std::string> names;
  for (const FrameBlock& f : stack.Frames) {
    std::string file = f.Detail("Filename");
    file = file.substr(file.find_last_of("\\") + 1);
    CharLowerA(&file[0]);
    std::string name = file;
    unsigned section = 0, offset = 0;
    sscanf(f.Detail("Logical Address").c_str(), "%x:%x", &section, &offset);
    for (const FunctionTable& table : tables) {
      if (table.Module != file || section != 1) continue;
      name = "?";
      for (const auto& function : table.Functions)
        if (function.first <= offset) name = function.second;
    }
    names.push_back(name);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text;
}

// The frames of the program's own modules come first, exactly these; after
// them only the system's (the thread's start).
void ExpectFunctions(const std::vector<std::string>& got, const std::vector<std::string>& own,
                     const std::string& report) {
  ASSERT_GE(got.size(), own.size()) << Joined(got) << report;
  EXPECT_EQ(Joined(std::vector<std::string>(got.begin(), got.begin() + own.size())), Joined(own))
      << report;
  for (size_t i = own.size(); i < got.size(); ++i)
    EXPECT_TRUE(got[i] == "kernel32.dll" || got[i] == "ntdll.dll") << i << " " << Joined(got);
}

// The chain f1 -> ... -> f6 as release builds are made, most without frame
// pointers, with both walkers: every frame, by the linker's map or symbol
// table, and no frame between them that is not one.
TEST(CallStack, OptimisedBuildsWithoutFramePointersGiveTheWholeChain) {
  const std::vector<std::string> c = {"f6", "f5", "f4", "f3", "f2", "f1"};
  const std::vector<std::string> gccTail = {"main", "__tmainCRTStartup"};
  struct Case {
    const char* Program;
    std::vector<const char*> Files;                           // copied beside it
    std::vector<std::pair<const char*, const char*>> Tables;  // module, table file
    std::vector<std::string> Own;
  } cases[] = {
      {"walk_msvc", {}, {{"walk_msvc.exe", "walk_msvc.map"}}, {}},
      {"walk_msvc_pdb", {"walk_msvc_pdb.pdb"}, {{"walk_msvc_pdb.exe", "walk_msvc_pdb.map"}}, {}},
      {"walk_msvc_dll",
       {"walk_dll.dll"},
       {{"walk_msvc_dll.exe", "walk_msvc_dll.map"}, {"walk_dll.dll", "walk_dll.map"}},
       {"f6", "f5", "f4", "d3", "d2b", "d2", "f1", "Start"}},
      {"walk_gcc_nofp", {}, {{"walk_gcc_nofp.exe", "walk_gcc_nofp.exe.symbols"}}, {}},
      {"walk_gcc_cfi", {}, {{"walk_gcc_cfi.exe", "walk_gcc_cfi.exe.symbols"}}, {}},
      {"walk_gcc_dframe", {}, {{"walk_gcc_dframe.exe", "walk_gcc_dframe.exe.symbols"}}, {}},
      {"walk_gcc_dframe_link",
       {"walk_gcc_dframe_link.debug"},
       {{"walk_gcc_dframe_link.exe", "walk_gcc_dframe_link.exe.symbols"}},
       {}},
      {"walk_gcc_dwarf_scan",
       {},
       {{"walk_gcc_dwarf_scan.exe", "walk_gcc_dwarf_scan.exe.symbols"}},
       {}},
      {"walk_gcc_cpp",
       {},
       {{"walk_gcc_cpp.exe", "walk_gcc_cpp.exe.symbols"}},
       {"_Z2f6Pi", "_Z2f5Pi", "_ZN6Fourth3RunEPi", "_Z2f3Pi", "_ZZ2f2PiENKUlS_E_clES_",
        "_Z5ApplyIZ2f2PiEUlS0_E_EiT_S0_", "_Z2f2Pi", "_Z2f1v", "main", "__tmainCRTStartup"}},
  };
  for (Case& k : cases) {
    if (k.Own.empty()) {
      k.Own = c;
      if (std::string(k.Program).find("msvc") != std::string::npos)
        k.Own.push_back("Start");
      else
        k.Own.insert(k.Own.end(), gccTail.begin(), gccTail.end());
    }
    const std::string exe = std::string(k.Program) + ".exe";
    std::vector<FunctionTable> tables;
    for (const auto& t : k.Tables)
      tables.push_back(ReadFunctionTable(t.first, e2e::BinDir() + "walk\\" + t.second));
    for (const char* walker : {"", "imagehlp_nosym"}) {
      SCOPED_TRACE(std::string(k.Program) + " " + walker);
      ScratchDir dir("walk");
      ASSERT_TRUE(dir.CopyFromBin("walk\\" + exe, exe));
      for (const char* file : k.Files)
        ASSERT_TRUE(dir.CopyFromBin(std::string("walk\\") + file, file));
      ASSERT_TRUE(dir.CopyFromBin("Pelorin.dll"));
      if (*walker) {
        PreferNativeImageHelp(exe);
        ASSERT_TRUE(dir.CopyFromBin(std::string(walker) + ".dll", "IMAGEHLP.DLL"));
      }
      e2e::RunResult result = e2e::Run(dir / exe, "", dir.Path(), {}, 120000);
      ASSERT_TRUE(result.Started);
      ASSERT_FALSE(result.TimedOut);
      std::vector<std::string> reports = Reports(dir.Read("App.ZRL"));
      ASSERT_EQ(reports.size(), 1u);
      CallStackText stack = ParseCallStack(reports[0]);
      EXPECT_EQ(stack.Unexpected, "");
      ExpectFunctions(FrameFunctions(stack, tables), k.Own, reports[0]);
      // The original form: the frame blocks as ever, no line says how a frame was found.
      EXPECT_EQ(reports[0].find("Found by:"), std::string::npos);
      for (const FrameBlock& f : stack.Frames) ExpectMarkedAtCode(f);
      ExpectVersionBlocksDistinct(stack);
    }
  }
}

// The extended form says which frames the scan or the unwind data found,
// one line in the block; the frame chain's have none.
TEST(CallStack, TheExtendedFormSaysHowAFrameWasFound) {
  struct Case {
    const char* Program;
    const char* Line;       // what the frames between f6 and main say
    const char* DebugFile;  // copied beside it; may be null
  } cases[] = {{"walk_gcc_nofp", "stack scan", nullptr},
               {"walk_gcc_cfi", "unwind data", nullptr},
               // .debug_frame only: in the file, and in the debug file it links.
               {"walk_gcc_dframe", "unwind data", nullptr},
               {"walk_gcc_dframe_link", "unwind data", "walk_gcc_dframe_link.debug"},
               // No unwind data: scanned, with the function starts of its DWARF.
               {"walk_gcc_dwarf_scan", "stack scan", nullptr}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Program);
    const std::string exe = std::string(k.Program) + ".exe";
    FunctionTable table = ReadFunctionTable(exe, e2e::BinDir() + "walk\\" + exe + ".symbols");
    ScratchDir dir("found");
    ASSERT_TRUE(dir.CopyFromBin("walk\\" + exe, exe));
    if (k.DebugFile) {
      ASSERT_TRUE(dir.CopyFromBin(std::string("walk\\") + k.DebugFile, k.DebugFile));
    }
    ASSERT_TRUE(dir.CopyFromBin("Pelorin.dll"));
    PreferNativeImageHelp(exe);
    ASSERT_TRUE(dir.CopyFromBin("imagehlp_nosym.dll", "IMAGEHLP.DLL"));
    e2e::RunResult result = e2e::Run(dir / exe, "extended", dir.Path(), {}, 120000);
    ASSERT_TRUE(result.Started);
    std::vector<std::string> reports = Reports(dir.Read("App.ZRL"));
    ASSERT_EQ(reports.size(), 1u);
    CallStackText stack = ParseCallStack(reports[0]);
    std::vector<std::string> names = FrameFunctions(stack, {table});
    ASSERT_GE(names.size(), 8u) << reports[0];
    EXPECT_EQ(names[6], "main");
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const bool found = i >= 1 && i <= 6;  // f5 .. main; f6 is the fault's, the rest the chain's
      EXPECT_EQ(stack.Frames[i].Detail("Found by"), found ? k.Line : "");
      if (found) {
        // Right after the export line (or the logical address, without one).
        const FrameBlock& f = stack.Frames[i];
        EXPECT_EQ(f.DetailIndex("Found by"), f.Details.size() - 1);
      }
    }
  }
}

// A vectored handler, or an exception registration's handler, that faults
// while it handles the first fault: the walk goes through the dispatcher's
// frame into the first exception's context, says so in one line, and
// reaches main.
TEST(CallStack, AFaultInsideAHandlerWalksOnIntoTheFirstException) {
  FunctionTable table =
      ReadFunctionTable("stack_crash.exe", e2e::BinDir() + "stack_crash.exe.symbols");
  struct Case {
    const char* Scenario;
    const char* Handler;
  } cases[] = {{"vectored", "FaultingVectoredHandler"}, {"seh", "FaultingFrameHandler"}};
  for (const Case& k : cases) {
    for (const char* walker : {"", "imagehlp_nosym"}) {
      SCOPED_TRACE(std::string(k.Scenario) + " " + walker);
      Crash crash(k.Scenario, walker);
      crash.Run(k.Scenario);
      CallStackText stack = crash.Stack();
      std::string report = crash.Read("App.ZRL");
      EXPECT_EQ(stack.Unexpected, "");
      std::vector<std::string> names = FrameFunctions(stack, {table});
      ASSERT_FALSE(names.empty()) << report;
      EXPECT_EQ(names[0], k.Handler);
      ASSERT_EQ(stack.Notes.size(), 1u) << report;
      const size_t crossed = stack.Notes[0].first;
      EXPECT_EQ(stack.Notes[0].second,
                Hex("*** Walk crosses into the earlier exception C0000005 at %08X",
                    crash.Logged("fault eip")));
      ASSERT_GE(crossed, 2u);
      EXPECT_EQ(stack.Frames[crossed - 1].Detail("Nearest export").substr(0, 26),
                "KiUserExceptionDispatcher+");
      ASSERT_GE(names.size(), crossed + 3) << report;
      EXPECT_EQ(Joined({names.begin() + crossed, names.begin() + crossed + 3}),
                "HandlerInner HandlerOuter main");
      EXPECT_EQ(stack.Frames[crossed].Code, crash.Logged("fault eip"));
      ExpectVersionBlocksDistinct(stack);
    }
  }
}

// A wild jump from a function whose frame is sound, and a return into a DLL
// that its callback freed: no return address at ESP, so the walk starts from
// EBP's chain and reaches main.
TEST(CallStack, AJumpFromASoundFrameStartsFromTheFrameChain) {
  FunctionTable table =
      ReadFunctionTable("stack_crash.exe", e2e::BinDir() + "stack_crash.exe.symbols");
  struct Case {
    const char* Scenario;
    const char* Callers;  // the first frames, by function
  } cases[] = {{"jump10", "JumpOuter main"}, {"unload", "UnloadCaller main"}};
  for (const Case& k : cases) {
    for (const char* walker : {"", "imagehlp_nosym"}) {
      SCOPED_TRACE(std::string(k.Scenario) + " " + walker);
      Crash crash(k.Scenario, walker);
      EXPECT_TRUE(crash.dir.CopyFromBin("callback_fixture.dll"));
      crash.Run(k.Scenario);
      CallStackText stack = crash.Stack();
      std::string report = crash.Read("App.ZRL");
      EXPECT_NE(report.find("(no module)"), std::string::npos) << report;
      std::vector<std::string> names = FrameFunctions(stack, {table});
      ASSERT_GE(names.size(), 2u) << report;
      EXPECT_EQ(Joined({names.begin(), names.begin() + 2}), k.Callers) << report;
      EXPECT_FALSE(stack.Versions.empty());
    }
  }
}

}  // namespace
