// Terminations of the C runtime: each scenario runs once without Pelorin.dll,
// once with the handler installed and once with it installed and removed
// again. With the handler there is one whole report that names what happened;
// the exit code and what the runtime wrote to stderr are those of the run
// without it; after removal there is no report.
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "handler/RuntimeHooks.h"
#include "testkit/E2e.h"

namespace {

struct Outcome {
  DWORD ExitCode = 0xFFFFFFFF;
  std::string Stderr;  // without the lines Wine's own crash handling writes
  std::string Report;
};

// Runs one program in a scratch directory with stdout and stderr in a file.
Outcome RunScenario(const char* program, const char* mode, const char* scenario) {
  e2e::ScratchDir dir("terminate");
  EXPECT_TRUE(dir.CopyFromBin(program));
  EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileA((dir / "stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::string command = "\"" + (dir / program) + "\" " + mode + " " + scenario;
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  PROCESS_INFORMATION process = {};
  Outcome outcome;
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                dir.Path().c_str(), &startup, &process);
  CloseHandle(output);
  EXPECT_TRUE(started) << command;
  if (!started) return outcome;
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0) << command;
  GetExitCodeProcess(process.hProcess, &outcome.ExitCode);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  for (const std::string& text : e2e::Lines(dir.Read("stderr.txt")))
    if (text.rfind("wine: ", 0) != 0) outcome.Stderr += text + "|";
  outcome.Report = dir.Read("App.ZRL");
  return outcome;
}

TEST(Termination, OneWholeReportThatNamesItThenTheSameEnding) {
  struct Case {
    const char* Program;
    const char* Scenario;
    const char* Summary;            // how the summary line starts
    const char* Module;             // the faulting module's file name
    bool ReachesMain;               // the call stack shows main
    bool RaisesAfterwards = false;  // the runtime's default raises an exception (Wine's ucrtbase)
  } cases[] = {
      {"terminate_crash.exe", "abort", "E0504C01 (ABORT), Address ", "msvcrt.dll", true},
      {"terminate_crash.exe", "assert", "E0504C02 (ASSERTION_FAILED), Address ", "msvcrt.dll",
       true},
      {"terminate_crash.exe", "wassert", "E0504C02 (ASSERTION_FAILED), Address ", "msvcrt.dll",
       true},
      {"terminate_crash.exe", "raise", "E0504C01 (ABORT), Address ", "msvcrt.dll", true},
      // The program's own SIGABRT handler still runs (it writes to stderr).
      {"terminate_crash.exe", "ownabort", "E0504C01 (ABORT), Address ", "msvcrt.dll", true},
      {"terminate_crash.exe", "ucrt-abort", "E0504C01 (ABORT), Address ", "ucrtbase.dll", true},
      // A runtime loaded after installation is hooked once its load is over.
      {"terminate_crash.exe", "late-ucrt-abort", "E0504C01 (ABORT), Address ", "ucrtbase.dll",
       true},
      {"terminate_crash.exe", "ucrt-invalid", "E0504C05 (INVALID_PARAMETER), Address ",
       "ucrtbase.dll", true, true},
      {"terminate_crash.exe", "ucrt-purecall", "E0504C04 (PURE_VIRTUAL_CALL), Address ",
       "ucrtbase.dll", true},
      {"terminate_crash.exe", "ucrt-ownpurecall", "E0504C04 (PURE_VIRTUAL_CALL), Address ",
       "ucrtbase.dll", true},
      // An MSVC runtime's terminate() ends in its abort().
      {"terminate_crash.exe", "ucrt-terminate", "E0504C03 (TERMINATE), Address ", "ucrtbase.dll",
       true},
      {"terminate_crash.exe", "msvcrt-terminate", "E0504C03 (TERMINATE), Address ", "msvcrt.dll",
       true},
      // g++'s terminate handler ends in abort(), after its message on stderr.
      {"terminate_crash_cpp.exe", "throw", "E0504C01 (ABORT), Address ", "msvcrt.dll", true},
      {"terminate_crash_cpp.exe", "terminate", "E0504C01 (ABORT), Address ", "msvcrt.dll", true},
      // The static g++ runtime leaves its pure-virtual entry unresolved (a weak
      // reference): the call jumps to 0, an exception the filter reports.
      {"terminate_crash_cpp.exe", "purevirtual",
       "C0000005 (ACCESS_VIOLATION), Address 00000000 (no module), ", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Program) + " " + c.Scenario);
    Outcome without = RunScenario(c.Program, "none", c.Scenario);
    Outcome with = RunScenario(c.Program, "install", c.Scenario);
    Outcome removed = RunScenario(c.Program, "deleted", c.Scenario);
    EXPECT_EQ(without.Stderr.find("ended normally"), std::string::npos) << without.Stderr;
    EXPECT_EQ(without.Report, "");

    EXPECT_EQ(with.ExitCode, without.ExitCode);
    EXPECT_EQ(with.Stderr, without.Stderr);
    std::vector<std::string> reports = e2e::Reports(with.Report);
    ASSERT_GE(reports.size(), 1u) << with.Report;
    if (reports.size() == 2 && c.RaisesAfterwards) {
      // The runtime's own default then raises its exception, which the filter
      // reports in its turn once the termination's report is done.
      EXPECT_EQ(e2e::Lines(reports[1])[4].rfind("C0000417 (", 0), 0u) << reports[1];
    } else {
      EXPECT_EQ(reports.size(), 1u) << with.Report;
    }
    std::vector<std::string> lines = e2e::Lines(reports[0]);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines[4].rfind(c.Summary, 0), 0u) << lines[4];
    if (c.Module) {
      std::string tail = std::string("\\") + c.Module + ", ";
      EXPECT_EQ(lstrcmpiA(lines[4].substr(lines[4].size() - tail.size()).c_str(), tail.c_str()), 0)
          << lines[4];
    }
    EXPECT_NE(reports[0].find("\r\nCall stack:\r\n"), std::string::npos);
    EXPECT_NE(reports[0].find("\r\nFile Version Data:\r\n"), std::string::npos);
    EXPECT_EQ(reports[0].substr(reports[0].size() - 2), "\r\n");
    if (c.ReachesMain) {
      EXPECT_NE(reports[0].find("\r\n    Nearest symbol: main+0x"), std::string::npos)
          << reports[0];
    }

    EXPECT_EQ(removed.ExitCode, without.ExitCode);
    EXPECT_EQ(removed.Stderr, without.Stderr);
    EXPECT_EQ(removed.Report, "");
  }
}

TEST(Termination, AnMsvcCppExceptionNamesTheThrownType) {
  if (!e2e::FileExists(e2e::BinDir() + "msvc_throw.exe"))
    GTEST_SKIP() << "msvc_throw.exe needs clang, lld-link and llvm-dlltool";
  e2e::ScratchDir dir("msvcthrow");
  ASSERT_TRUE(dir.CopyFromBin("msvc_throw.exe"));
  ASSERT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  e2e::RunResult result = e2e::Run(dir / "msvc_throw.exe", "", dir.Path());
  ASSERT_TRUE(result.Started);
  EXPECT_FALSE(result.TimedOut);
  std::vector<std::string> reports = e2e::Reports(dir.Read("App.ZRL"));
  ASSERT_EQ(reports.size(), 1u);
  std::string summary = e2e::Lines(reports[0])[4];
  EXPECT_EQ(summary.rfind("E06D7363 (CPP_EXCEPTION app::Broken), Address ", 0), 0u) << summary;
}

TEST(Termination, AnInvalidParameterHandlerOfTheProgramsOwnDecides) {
  // It returns: the call fails and the program goes on, as without us, and
  // that is no termination to report.
  Outcome without = RunScenario("terminate_crash.exe", "none", "ucrt-owninvalid");
  Outcome with = RunScenario("terminate_crash.exe", "install", "ucrt-owninvalid");
  EXPECT_EQ(without.Stderr, "own invalid-parameter handler|ended normally|");
  EXPECT_EQ(with.ExitCode, without.ExitCode);
  EXPECT_EQ(with.Stderr, without.Stderr);
  EXPECT_EQ(with.Report, "");
}

// In this process (the hooks linked in statically): removal puts back what was
// there before, and leaves alone what the application put in over ours.
void __cdecl Mine(int) {}
void __cdecl Later(int) {}

TEST(RuntimeHooks, RemovalRestoresThePreviousHandlerAndKeepsALaterOne) {
  typedef void(__cdecl * Handler)(int);
  Handler before = signal(SIGABRT, Mine);
  InstallRuntimeHooks();
  EXPECT_GE(HookedRuntimeCount(), 1);  // msvcrt.dll at least
  Handler ours = signal(SIGABRT, Mine);
  EXPECT_NE(ours, Mine);
  EXPECT_NE(ours, SIG_DFL);
  signal(SIGABRT, ours);
  InstallRuntimeHooks();  // again: nothing hooked twice
  EXPECT_EQ(signal(SIGABRT, ours), ours);
  RemoveRuntimeHooks();
  EXPECT_EQ(HookedRuntimeCount(), 0);
  EXPECT_EQ(signal(SIGABRT, SIG_DFL), Mine);

  InstallRuntimeHooks();
  signal(SIGABRT, Later);
  RemoveRuntimeHooks();
  EXPECT_EQ(signal(SIGABRT, before), Later);

  // An ignored SIGABRT stays ignored.
  signal(SIGABRT, SIG_IGN);
  InstallRuntimeHooks();
  EXPECT_EQ(signal(SIGABRT, SIG_IGN), SIG_IGN);
  RemoveRuntimeHooks();
  signal(SIGABRT, before);
}

TEST(RuntimeHooks, PureCallAndInvalidParameterHandlersOfALaterRuntime) {
  HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
  ASSERT_NE(ucrt, nullptr);
  typedef void(__cdecl * Purecall)();
  typedef Purecall(__cdecl * GetPurecall)();
  typedef void(__cdecl * Invalid)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                  uintptr_t);
  typedef Invalid(__cdecl * GetInvalid)();
  auto getPurecall = reinterpret_cast<GetPurecall>(
      reinterpret_cast<void*>(GetProcAddress(ucrt, "_get_purecall_handler")));
  auto getInvalid = reinterpret_cast<GetInvalid>(
      reinterpret_cast<void*>(GetProcAddress(ucrt, "_get_invalid_parameter_handler")));
  ASSERT_TRUE(getPurecall && getInvalid);
  Purecall purecallBefore = getPurecall();
  Invalid invalidBefore = getInvalid();
  InstallRuntimeHooks();  // the runtime loaded after the first installation is found now
  EXPECT_NE(getPurecall(), purecallBefore);
  EXPECT_NE(getInvalid(), invalidBefore);
  EXPECT_NE(getInvalid(), nullptr);
  RemoveRuntimeHooks();
  EXPECT_EQ(getPurecall(), purecallBefore);
  EXPECT_EQ(getInvalid(), invalidBefore);
}

TEST(RuntimeHooks, RuntimeNames) {
  const char* runtimes[] = {"msvcrt.dll",  "MSVCRT.DLL",   "ucrtbase.dll",  "ucrtbased.dll",
                            "msvcr90.dll", "MSVCR120.dll", "msvcr100d.dll", "msvcr71d.DLL"};
  for (const char* name : runtimes) EXPECT_TRUE(IsRuntimeName(name)) << name;
  const char* others[] = {
      "msvcr.dll",    "msvcrd.dll",  "msvcr100dd.dll",   "msvcp100.dll", "msvcr100.exe",
      "xmsvcr90.dll", "msvcr9x.dll", "ucrtbase.dll.mui", "msvcrt20.dll", ""};
  for (const char* name : others) EXPECT_FALSE(IsRuntimeName(name)) << name;
}

}  // namespace
