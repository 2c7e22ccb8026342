// The filter's session rules inside one process: when the report goes to the
// worker, and what a wait for the worker that runs out leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "Pelorin.h"
#include "handler/ReportSession.h"
#include "testkit/E2e.h"

namespace {

TEST(Session, TheWorkerWritesAfterAnOverflowOnAStackOfItsOwnAndOnALowStack) {
  const uint32_t KB = 1024;
  struct Row {
    bool Overflow, OwnStack;
    uint32_t StackLeft;
    bool Worker;
  } rows[] = {
      {false, false, 1024 * KB, false},
      {false, false, 256 * KB, false},
      // Less than ten times the 25 KB a report needs (a thread of 256 KB, or
      // a deep recursion) goes to the worker.
      {false, false, 255 * KB, true},
      {false, false, 64 * KB, true},
      {true, false, 1024 * KB, true},
      {false, true, 1024 * KB, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ReportGoesToWorker(row.Overflow, row.OwnStack, row.StackLeft), row.Worker)
        << row.Overflow << row.OwnStack << " " << row.StackLeft;
}

TEST(Session, WaitsOutlastTheReportsTimeBound) {
  // A report still within its bound is waited for: by the faulting thread
  // for its worker, and by a second process for the file's lock.
  const SessionLimits& limits = ReportSessionLimits;
  EXPECT_EQ(limits.ReportBoundMs, 30000u);
  EXPECT_GT(limits.WorkerWaitMs, limits.ReportBoundMs);
  EXPECT_GT(limits.LockWaitMs, limits.ReportBoundMs);
  EXPECT_GT(limits.OtherThreadWaitMs, limits.WorkerWaitMs);
}

typedef void(__cdecl* InvalidParameterHandler)(const wchar_t*, const wchar_t*, const wchar_t*,
                                               unsigned, uintptr_t);

InvalidParameterHandler CurrentInvalidParameterHandler(HMODULE runtime) {
  auto get = reinterpret_cast<InvalidParameterHandler(__cdecl*)()>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "_get_invalid_parameter_handler")));
  return get ? get() : reinterpret_cast<InvalidParameterHandler>(1);
}

// A runtime loaded after installation is hooked once its load is over, and
// DeleteExceptionHandler puts back what each runtime had.
TEST(Session, ALaterRuntimeIsHookedAndDeletionPutsItsHandlerBack) {
  PelorinOptions options = {PELORIN_OPTIONS_SIZE_1, "Hooks", nullptr, 0, 0};
  ExceptionHandler* handler = NewExceptionHandlerEx(&options);
  ASSERT_NE(handler, nullptr);
  ASSERT_EQ(GetModuleHandleA("msvcr120.dll"), nullptr) << "no longer a later runtime";
  HMODULE late = LoadLibraryA("msvcr120.dll");
  ASSERT_NE(late, nullptr);
  for (int i = 0; i < 500 && !CurrentInvalidParameterHandler(late); ++i) Sleep(10);
  EXPECT_NE(CurrentInvalidParameterHandler(late), nullptr) << "never hooked";
  DeleteExceptionHandler(handler);
  EXPECT_EQ(CurrentInvalidParameterHandler(late), nullptr);
}

// A stack overflow of this thread as the filter would get it.
struct Overflow {
  CONTEXT Context = {};
  EXCEPTION_RECORD Record = {};
  EXCEPTION_POINTERS Pointers = {&Record, &Context};
  Overflow() {
    Context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&Context);
    Record.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
    Record.ExceptionAddress = reinterpret_cast<void*>(uintptr_t(Context.Eip));
  }
};

bool WholeReport(const std::string& text) {
  return text.find("\r\nCall stack:\r\n") != std::string::npos &&
         text.find("\r\nFile Version Data:\r\n") != std::string::npos &&
         text.substr(text.size() - 2) == "\r\n";
}

// Runs last in this program: the worker it gives up on is not used again.
TEST(Session, AWorkerGivenUpOnStillWritesItsWholeReport) {
  e2e::ScratchDir dir("session");
  std::wstring wide(dir.Path().begin(), dir.Path().end());
  PelorinOptions options = {PELORIN_OPTIONS_SIZE_1, "Session", wide.c_str(),
                            PELORIN_NO_EXTRA_SECTIONS, 0};
  ExceptionHandler* handler = NewExceptionHandlerEx(&options);
  ASSERT_NE(handler, nullptr);

  // Within the wait: the report is whole when the filter's part is over.
  {
    Overflow overflow;
    RunReportSession(&overflow.Pointers, nullptr);
    EXPECT_TRUE(WholeReport(dir.Read("Session.ZRL")));
  }
  DeleteFileA((dir / "Session.ZRL").c_str());

  // The wait runs out long before the report is done: the file and the job
  // stay the worker's, which ends the report whole.
  const DWORD waitMs = ReportSessionLimits.WorkerWaitMs;
  ReportSessionLimits.WorkerWaitMs = 1;
  {
    Overflow overflow;
    RunReportSession(&overflow.Pointers, nullptr);
    ASSERT_TRUE(WaitForAbandonedWorker(60000)) << "the wait did not run out";
    EXPECT_TRUE(WholeReport(dir.Read("Session.ZRL"))) << dir.Read("Session.ZRL").size();
  }
  ReportSessionLimits.WorkerWaitMs = waitMs;
  DeleteExceptionHandler(handler);
}

}  // namespace
