// The process ends when the application's last thread ends, with or without
// the handler: each way of ending runs once without Pelorin.dll and once with
// its handler installed, and must end with the same exit code both times
// (the library's own threads, which wait for work, must not keep it alive).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "testkit/E2e.h"

namespace {

struct Ending {
  const char* Program;
  const char* Scenario;
  bool Reported;  // whether the run with the handler leaves a report
};

struct Outcome {
  e2e::RunResult Result;
  std::string Report;
  bool Detached = false;  // ended through ExitProcess, not terminated
  std::string Filter;     // what the filter before the handler was given
};

// A run that has not ended by then is a process kept alive: the rows end
// within a second without the handler.
const DWORD EndWaitMs = 20000;

Outcome RunEnding(const Ending& ending, const char* mode) {
  e2e::ScratchDir dir("lifetime");
  std::string program = std::string(ending.Program) + ".exe";
  EXPECT_TRUE(dir.CopyFromBin(program));
  EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  EXPECT_TRUE(dir.CopyFromBin("dllmain_fixture.dll"));
  EXPECT_TRUE(dir.CopyFromBin("detach_marker.dll"));
  Outcome outcome;
  outcome.Result =
      e2e::Run(dir / program, std::string(mode) + " " + ending.Scenario, dir.Path(), {}, EndWaitMs);
  outcome.Report = dir.Read("Life.ZRL");
  outcome.Detached = e2e::FileExists(dir / "detached");
  outcome.Filter = dir.Read("filter.txt");
  return outcome;
}

class LifetimeTest : public testing::TestWithParam<Ending> {};

TEST_P(LifetimeTest, EndsAsWithoutTheHandler) {
  const Ending& ending = GetParam();
  Outcome without = RunEnding(ending, "none");
  ASSERT_TRUE(without.Result.Started);
  ASSERT_FALSE(without.Result.TimedOut) << "the row itself does not end";
  Outcome with = RunEnding(ending, "install");
  ASSERT_TRUE(with.Result.Started);
  EXPECT_FALSE(with.Result.TimedOut) << "kept alive after the application's last thread";
  EXPECT_EQ(with.Result.ExitCode, without.Result.ExitCode);
  EXPECT_EQ(with.Detached, without.Detached) << "ended through ExitProcess with the handler";
  EXPECT_EQ(!with.Report.empty(), ending.Reported) << with.Report.substr(0, 400);
  // The previous filter sees the exception and the floating-point state the
  // crash left, whatever the report did meanwhile.
  EXPECT_EQ(with.Filter, without.Filter);
}

const Ending Endings[] = {
    {"lifetime_crash", "exit-thread", false},
    {"lifetime_crash", "late-runtime-exit-thread", false},
    {"lifetime_crash", "fiber-null", true},
    {"lifetime_crash", "fiber-overflow", true},
    {"lifetime_crash", "fiber-near-end", true},
    {"lifetime_crash", "broken-chain", false},
    {"lifetime_crash", "loaderlock-overflow", true},
    {"lifetime_crash", "fragmented-overflow", true},
    {"lifetime_crash_cpp", "overflow", true},
    {"lifetime_crash", "fpu-stack", true},
    {"lifetime_crash", "fpu-divide", true},
    {"lifetime_crash", "fpu-unmasked", true},
    {"lifetime_crash", "fpu-sse", true},
};

INSTANTIATE_TEST_SUITE_P(Endings, LifetimeTest, testing::ValuesIn(Endings),
                         [](const testing::TestParamInfo<Ending>& info) {
                           std::string name =
                               std::string(info.param.Program) + "_" + info.param.Scenario;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
