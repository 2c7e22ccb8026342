#include "handler/ExceptionHandler.h"

#include <new>

#include "handler/CrashReport.h"
#include "handler/ReportOptions.h"
#include "support/PathText.h"
#include "support/ThreadStack.h"

struct ExceptionHandler {
  ExceptionHandler(const char* applicationName, const WCHAR* reportDirectory,
                   const ReportOptions& options);
  ~ExceptionHandler();
};

namespace {
const unsigned NameSize = 260;
const char DefaultName[] = "Tolvarn";

LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter;
char AppName[NameSize];
volatile LONG ReentryCounter = -1;

// Copies at most size - 1 bytes of text, never splitting a double-byte
// character of the ANSI code page; returns the length copied.
unsigned CopyWhole(char* dest, unsigned size, const char* text) {
  unsigned n = 0;
  while (text[n]) {
    unsigned step = (IsDBCSLeadByte(static_cast<BYTE>(text[n])) && text[n + 1]) ? 2 : 1;
    if (n + step > size - 1) break;
    n += step;
  }
  for (unsigned i = 0; i < n; ++i) dest[i] = text[i];
  dest[n] = 0;
  return n;
}
}  // namespace

namespace {
// Set while a report is written: the thread that took the guard, and the
// thread that writes for it after a stack overflow. Their own nested
// exceptions get 1 at once; every other thread waits for the report.
volatile DWORD ReportingThread;
volatile DWORD WritingThread;
// Signalled whenever no report is being written (its file is closed).
HANDLE ReportDone;
const DWORD OtherThreadWaitMs = 60000;

// Two processes appending to one file would interleave their lines: the
// report holds this byte of the file (far beyond any data) while it writes.
const DWORD LockOffsetHigh = 0x7FFFFFFF;
const int LockTries = 3000;  // 10 ms apart: 30 s, then the report goes out unlocked

// A report needs far more stack than is left after a stack overflow (about
// 4 KB under Wine): below this much, it is written on a thread of its own.
const uint32_t ReportStackNeed = 256 * 1024;
const DWORD WorkerStackSize = 4 * 1024 * 1024;
const DWORD WorkerWaitMs = 300000;

struct ReportJob {
  HANDLE File;
  EXCEPTION_POINTERS* Pointers;
  ThreadStack Stack;
};

DWORD WINAPI ReportWorker(LPVOID parameter) {
  ReportJob* job = static_cast<ReportJob*>(parameter);
  WritingThread = GetCurrentThreadId();
  SetFaultingThreadStack(&job->Stack);
  WriteCrashReport(job->File, job->Pointers, ReportPath());
  SetFaultingThreadStack(nullptr);
  return 0;
}

// Kept out of ReportFilter so that the filter's own frame stays small: after a
// stack overflow it runs with a few kilobytes to spare.
__attribute__((noinline)) bool WriteOnWorker(HANDLE file, EXCEPTION_POINTERS* exceptionPointers) {
  ReportJob job;
  job.File = file;
  job.Pointers = exceptionPointers;
  job.Stack = CurrentThreadStack();
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, GetCurrentThread(), self, &job.Stack.Thread, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return false;
  HANDLE worker = CreateThread(nullptr, WorkerStackSize, ReportWorker, &job,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (worker) {
    WaitForSingleObject(worker, WorkerWaitMs);
    CloseHandle(worker);
  }
  WritingThread = 0;
  CloseHandle(job.Stack.Thread);
  return worker != nullptr;
}

__attribute__((noinline)) void WriteReportFile(EXCEPTION_POINTERS* exceptionPointers) {
  if (!ReportPathWide()[0]) return;
  HANDLE file = CreateFileW(ReportPathWide(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED lock = {};
  lock.OffsetHigh = LockOffsetHigh;
  bool locked = false;
  for (int i = 0; i < LockTries && !locked; ++i) {
    locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock) != 0;
    if (!locked) Sleep(10);
  }
  SetFilePointer(file, 0, nullptr, FILE_END);
  bool overflow = exceptionPointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
  if (!((overflow || StackLeft() < ReportStackNeed) && WriteOnWorker(file, exceptionPointers)))
    WriteCrashReport(file, exceptionPointers, ReportPath());
  if (locked) UnlockFileEx(file, 0, 1, 0, &lock);
  CloseHandle(file);
}
}  // namespace

ExceptionHandler::ExceptionHandler(const char* applicationName, const WCHAR* reportDirectory,
                                   const ReportOptions& options) {
  if (!ReportDone) ReportDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  PreviousFilter = SetUnhandledExceptionFilter(ReportFilter);
  CopyWhole(AppName, NameSize, applicationName ? applicationName : DefaultName);
  InstallReportOptions(AppName, reportDirectory, options);
}

ExceptionHandler::~ExceptionHandler() {
  SetUnhandledExceptionFilter(PreviousFilter);
  PreviousFilter = nullptr;
  AppName[0] = 0;
  ForgetReportOptions();
}

const char* ApplicationName() { return AppName; }


LONG WINAPI ReportFilter(EXCEPTION_POINTERS* exceptionPointers) {
  if (InterlockedIncrement(&ReentryCounter) != 0) {
    InterlockedDecrement(&ReentryCounter);
    DWORD self = GetCurrentThreadId();
    if (!ReportDone || self == ReportingThread || self == WritingThread)
      return EXCEPTION_EXECUTE_HANDLER;
    // The thread that took the guard may not have marked its report as
    // begun yet: give it a moment, so that this thread waits for that report.
    for (int i = 0; i < 200 && ReportingThread == 0 && ReentryCounter != -1; ++i) Sleep(1);
    WaitForSingleObject(ReportDone, OtherThreadWaitMs);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  if (ReportDone) ResetEvent(ReportDone);
  ReportingThread = GetCurrentThreadId();
  WriteReportFile(exceptionPointers);
  if (ReportDone) SetEvent(ReportDone);
  if (PreviousFilter) return PreviousFilter(exceptionPointers);  // the guard stays taken
  ReportingThread = 0;
  InterlockedDecrement(&ReentryCounter);
  return EXCEPTION_EXECUTE_HANDLER;
}

extern "C" ExceptionHandler* __cdecl NewExceptionHandler(unsigned long, const char* applicationName) {
  return new (std::nothrow) ExceptionHandler(applicationName, nullptr, ReportOptions());
}

extern "C" ExceptionHandler* __cdecl NewExceptionHandlerEx(const PelorinOptions* options) {
  // Size first: a record from a later form may be larger, never smaller.
  if (!options || options->Size < PELORIN_OPTIONS_SIZE_1) return nullptr;
  ReportOptions chosen;
  chosen.ExtraSections = !(options->Flags & PELORIN_NO_EXTRA_SECTIONS);
  chosen.Minidump = (options->Flags & PELORIN_WRITE_MINIDUMP) != 0;
  chosen.MiniDumpType = options->MiniDumpType;
  return new (std::nothrow) ExceptionHandler(options->ApplicationName, options->ReportDirectory, chosen);
}

extern "C" void __cdecl DeleteExceptionHandler(ExceptionHandler* handler) {
  delete handler;
}
