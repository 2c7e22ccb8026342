// The handler end to end: real crash programs under Wine load the real
// Pelorin.dll, get into trouble, and the tests read the real report file.
#include <gtest/gtest.h>

#include <regex>
#include <stdlib.h>
#include <string>

#include "image/LinkerMap.h"
#include "testkit/E2e.h"

namespace {
using e2e::Lines;
using e2e::Reports;
using e2e::ScratchDir;

// A run in its own scratch directory. The program and the DLL are copied there together, and the
// report and probe.log are read back from there, so anything a test plants in the directory must
// be written before Run, and Read and Log have something to show after it.
struct Probe {
  ScratchDir dir;
  e2e::RunResult result;
  explicit Probe(const char* tag) : dir(tag) {
    EXPECT_TRUE(dir.CopyFromBin("crash_probe.exe"));
    EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  }
  // Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves Run alone, and the
  // calling test goes on with its next line.
  void Run(const std::string& arguments) {
    result = e2e::Run(dir / "crash_probe.exe", arguments, dir.Path());
    ASSERT_TRUE(result.Started);
    ASSERT_FALSE(result.TimedOut);
  }
  std::string Read(const std::string& name) const { return dir.Read(name); }
  std::string Log() const { return Read("probe.log"); }
};

// An hour below ten is padded with a space, and the milliseconds follow a colon: " 9:05:07:042"
// matches as the time part.
const char* const DateLine = R"(\d{1,2}/\d{1,2}/\d{4} [ \d]\d:\d\d:\d\d:\d\d\d)";

// The probe logs the address of its crash_site label, fills six registers with repeated digits and
// then stores through address 0 at that label. The logged address is therefore what the summary
// line and EIP must both show.
TEST(Report, RealCrashShowsHeaderSummaryAndRegisters) {
  Probe probe("regs");
  probe.Run("App registers");
  std::string log = probe.Log();
  unsigned long site = 0;
  ASSERT_EQ(sscanf(log.c_str(), "site=%lx", &site), 1) << log;

  std::string text = probe.Read("App.ZRL");
  ASSERT_EQ(Reports(text).size(), 1u) << text;
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 14u);
  // The report opens with two line breaks even in a fresh file, hence two empty lines before the
  // rule.
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "=========================");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(DateLine))) << lines[3];

  // The fault is at the program's crash_site label: its section and offset
  // as the linker placed it (objdump's symbol table, written at build time).
  uint32_t section = 0, offset = 0;
  // The symbol has a leading underscore because 32-bit Windows C names get one: crash_site in C is
  // _crash_site in the assembly and in the symbol table.
  const std::string symbols = e2e::BinDir() + "crash_probe.exe.symbols";
  ASSERT_TRUE(linkermap::SymbolSection(symbols, "_crash_site", &section, &offset)) << symbols;
  char expected[600];
  wsprintfA(expected,
            "C0000005 (ACCESS_VIOLATION), Address %08lX (%02X:%08X), Faulting module is %s, ", site,
            section, offset, (probe.dir / "crash_probe.exe").c_str());
  // An exact comparison, so the comma and space that end the line count too.
  EXPECT_EQ(lines[4], expected);

  EXPECT_EQ(lines[5], "EAX=11111111");
  EXPECT_EQ(lines[6], "EBX=22222222");
  EXPECT_EQ(lines[7], "ECX=33333333");
  EXPECT_EQ(lines[8], "EDX=44444444");
  EXPECT_EQ(lines[9], "ESI=55555555");
  EXPECT_EQ(lines[10], "EDI=66666666");
  // A fault leaves EIP on the instruction that caused it, so it equals the label's address. The
  // selector, like the stack and segment values below, is checked by shape.
  char eip[64];
  wsprintfA(eip, ":%08lX", site);
  EXPECT_TRUE(std::regex_match(lines[11], std::regex("CS:EIP=[0-9A-F]{4}" + std::string(eip))))
      << lines[11];
  EXPECT_TRUE(
      std::regex_match(lines[12], std::regex("SS:ESP=[0-9A-F]{4}:[0-9A-F]{8}  EBP=[0-9A-F]{8}")))
      << lines[12];
  EXPECT_TRUE(std::regex_match(
      lines[13], std::regex("DS=[0-9A-F]{4}  ES=[0-9A-F]{4}  FS=[0-9A-F]{4}  GS=[0-9A-F]{4}")))
      << lines[13];
  EXPECT_TRUE(std::regex_match(lines[14], std::regex("Flags=[0-9A-F]{8}"))) << lines[14];
}

// The probe copies a store to address 0 into a freshly allocated page and jumps to it. The store
// is the first instruction, so the logged page address is also the fault address, and "(no
// module)" stands where section, offset and module path would be.
TEST(Report, FaultOutsideEveryModuleNamesTheCodeAndTheAddress) {
  Probe probe("outside");
  probe.Run("App outside");
  std::vector<std::string> lines = Lines(probe.Read("App.ZRL"));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(DateLine)));
  unsigned long site = 0;
  ASSERT_EQ(sscanf(probe.Log().c_str(), "site=%lx", &site), 1) << probe.Log();
  char summary[80];
  wsprintfA(summary, "C0000005 (ACCESS_VIOLATION), Address %08lX (no module), ", site);
  EXPECT_EQ(lines[4], summary);
  EXPECT_EQ(lines[5].substr(0, 4), "EAX=");
}

// The probe passes the filter a hand-made context, zeroed except for segments and flags. SegCs
// 0x12340023 must print as 0023 and SegFs 0xABCD0053 as 0053, while the flags keep all 32 bits.
TEST(Report, SegmentRegistersShowTheirSixteenBits) {
  Probe probe("seg");
  probe.Run("App segments");
  std::string text = probe.Read("App.ZRL");
  EXPECT_NE(text.find("\r\nCS:EIP=0023:00000000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSS:ESP=002B:00000000  EBP=00000000\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nDS=002B  ES=002B  FS=0053  GS=002B\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nFlags=00010246\r\n"), std::string::npos);
}

TEST(ReportFile, NamesAndPlaces) {
  struct Case {
    const char* Argument;
    const char* File;
  } cases[] = {{"-null", "Tolvarn.ZRL"}, {"-empty", ".ZRL"}, {"Billing", "Billing.ZRL"}};
  for (const Case& c : cases) {
    Probe probe("name");
    probe.Run(std::string(c.Argument) + " raise C0000005");
    std::string text = probe.Read(c.File);
    EXPECT_EQ(Reports(text).size(), 1u) << c.Argument;
    EXPECT_NE(text.find("C0000005 (ACCESS_VIOLATION)"), std::string::npos) << c.Argument;
  }
}

TEST(ReportFile, ExistingBytesStayAndTheReportFollowsThem) {
  Probe probe("append");
  std::string old = "old report\r\nsecond line without end";
  // The length is given because the first byte is a NUL, which would otherwise end the string at
  // once.
  old += std::string("\0\x01\xFF", 3);
  ASSERT_TRUE(e2e::WriteFile(probe.dir / "App.ZRL", old));
  probe.Run("App raise C0000094");
  std::string text = probe.Read("App.ZRL");
  ASSERT_GT(text.size(), old.size());
  EXPECT_EQ(text.substr(0, old.size()), old);
  // 31 characters: two line breaks (4), the rule of 25 signs and its own line break (2).
  EXPECT_EQ(text.substr(old.size(), 31), "\r\n\r\n=========================\r\n");
  EXPECT_NE(text.find("C0000094 (INT_DIVIDE_BY_ZERO)"), std::string::npos);
}

TEST(ReportFile, UnopenableFileMeansNoReportButTheChainGoesOn) {
  // A read-only attribute does not stop root under Wine, so the file is made
  // unopenable in ways that hold for everybody: held open without sharing by
  // another process, a directory in its place, a directory that is missing.
  {
    Probe probe("locked");
    ASSERT_TRUE(e2e::WriteFile(probe.dir / "App.ZRL", "keep"));
    // Share mode 0 refuses every other open while the handle lives, so it has to stay open across
    // the whole run.
    HANDLE held = CreateFileA((probe.dir / "App.ZRL").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    probe.Run("App chain 7");
    // Closed before the read below, since share mode 0 would shut out this process's own second
    // open as well.
    CloseHandle(held);
    EXPECT_EQ(probe.Read("App.ZRL"), "keep");
    // 7 is the previous filter's answer, handed through although no report could be written.
    EXPECT_NE(probe.Log().find("first=7 second=1 calls=1"), std::string::npos) << probe.Log();
  }
  {
    Probe probe("isdir");
    ASSERT_TRUE(CreateDirectoryA((probe.dir / "App.ZRL").c_str(), nullptr));
    probe.Run("App chain 7");
    EXPECT_NE(probe.Log().find("first=7 second=1 calls=1"), std::string::npos) << probe.Log();
  }
  {
    Probe probe("nodir");
    probe.Run("missing\\App chain 0");
    EXPECT_FALSE(e2e::FileExists(probe.dir / "missing"));
    EXPECT_NE(probe.Log().find("first=0 second=1 calls=1"), std::string::npos) << probe.Log();
  }
}

TEST(ReportFile, NamesThatDoNotFitAreCutAndStillEndInZrl) {
  Probe probe("long");
  // 300 is more than MAX_PATH (260), so the name is cut however short the directory is.
  std::string name(300, 'n');
  probe.Run(name + " raise C0000005");
  // The path is cut to 259 characters, ending in ".ZRL".
  size_t room = 259 - probe.dir.Path().size() - 4;
  // With a directory path of 40 characters, room is 259 - 40 - 4 = 215, and 40 + 215 + 4 gives 259
  // again.
  std::string file = name.substr(0, room) + ".ZRL";
  std::string text = probe.Read(file);
  EXPECT_EQ(Reports(text).size(), 1u) << file;
  // The executable itself is untouched.
  std::string exe, original;
  e2e::ReadFile(probe.dir / "crash_probe.exe", &exe);
  e2e::ReadFile(e2e::BinDir() + "crash_probe.exe", &original);
  EXPECT_EQ(exe, original);
}

// After the first exception has been chained, the second gets 1 without a report or a call to the
// previous filter. Together with the runs that answer 7, the 0 here shows that the first result is
// the previous filter's own.
TEST(Chaining, PreviousFilterCalledOnceWithTheSameRecordAndItsResultReturned) {
  Probe probe("chain");
  probe.Run("App chain 0");
  std::string log = probe.Log();
  EXPECT_NE(log.find("previous code=C0000005"), std::string::npos) << log;
  EXPECT_EQ(log.find("previous code=C0000094"), std::string::npos) << log;
  EXPECT_NE(log.find("first=0 second=1 calls=1"), std::string::npos) << log;
  std::vector<std::string> reports = Reports(probe.Read("App.ZRL"));
  ASSERT_EQ(reports.size(), 1u);
}

// The probe clears the C runtime's filter before installing, so there is nothing to chain to. Both
// calls then return 1 and both are reported, in order, unlike the chained case, where the second
// is turned away.
TEST(Chaining, WithoutPreviousFilterEveryExceptionGetsItsReport) {
  Probe probe("nochain");
  probe.Run("App nochain");
  EXPECT_NE(probe.Log().find("first=1 second=1"), std::string::npos) << probe.Log();
  std::vector<std::string> reports = Reports(probe.Read("App.ZRL"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("C0000005 (ACCESS_VIOLATION)"), std::string::npos);
  EXPECT_NE(reports[1].find("C0000094 (INT_DIVIDE_BY_ZERO)"), std::string::npos);
}

// The probe makes the second call after the first has returned, and it still gets 1: the guard
// stays taken once an exception has been chained. "same=1" means the filter is still the installed
// one.
TEST(Chaining, ExceptionWhileTheGuardIsTakenGetsOneAtOnce) {
  Probe probe("guard");
  probe.Run("App guard");
  EXPECT_NE(probe.Log().find("first=0 nested=1 calls=1 same=1"), std::string::npos) << probe.Log();
  EXPECT_EQ(Reports(probe.Read("App.ZRL")).size(), 1u);
}

// With itself as the previous filter, the handler writes its report and chains into itself. That
// inner call finds the guard taken and returns 1, which becomes the outer result, so there is one
// report and no endless recursion.
TEST(Chaining, SecondInstallationRecordsTheFilterItself) {
  Probe probe("twice");
  probe.Run("App twice");
  EXPECT_NE(probe.Log().find("result=1 same=1"), std::string::npos) << probe.Log();
  EXPECT_EQ(Reports(probe.Read("App.ZRL")).size(), 1u);
}

// The probe installs a third filter before deleting the handler, so "restored=1" shows that the
// filter recorded at installation comes back whichever one is current by then.
TEST(Chaining, DeleteRestoresTheRecordedFilterAndNullDoesNothing) {
  Probe probe("delete");
  probe.Run("App delete");
  EXPECT_NE(probe.Log().find("nullkept=1 restored=1"), std::string::npos) << probe.Log();
}

}  // namespace
