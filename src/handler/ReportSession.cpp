// The crash-time rules, in one place.
//
// A report is written inside a process that has just failed. Its heap may be
// damaged, another thread may hold the loader lock or the heap lock for ever,
// the stack may be nearly used up, a step of the report may fault, and another
// process may be writing to the same file. These rules hold for every report:
//
// 1. Guard. One report at a time in the process: an interlocked counter, free
//    at 0. The thread that takes it writes the report. A nested exception on
//    that thread (or on its worker) that reaches the filter gets 1 at once.
//    Once a previous filter has been called, the guard stays taken.
// 2. Other threads. A thread whose exception arrives while a report is being
//    written waits until the report's file is closed (at most OtherThreadWaitMs)
//    before it gets its 1, so that the process does not end under the report.
// 3. File. The report file is opened for appending only (FILE_APPEND_DATA):
//    every write lands at the end of the file, whatever another process wrote
//    meanwhile, so no report ever overwrites another or the bytes before it.
//    When another process holds the file open without sharing, the open is
//    retried every OpenRetryMs for at most OpenWaitMs.
// 4. Lock. Two processes appending at once would interleave their lines: the
//    report holds an exclusive lock on one byte far beyond any data while it
//    writes, tried every 10 ms for at most LockWaitMs (longer than a report's
//    time bound, so a report still within its bound is waited for); without
//    it the report is written anyway.
// 5. Worker. A report needs far more stack than a stack overflow leaves, and
//    the system takes exception registrations (the guarded steps) only on the
//    stack the thread block names. So after a stack overflow, with less than
//    ReportStackNeed left in the stack pointer's own region, or on a stack the
//    program made for itself, the report is written by a worker thread. It is
//    made at installation, its stack reserved then, and waits for work: at
//    crash time starting it needs no loader lock, no heap lock and no new
//    address space. The faulting thread waits for it at most WorkerWaitMs;
//    after that it never closes the file or reuses the job the worker may
//    still be writing through, and the worker is not used again.
// 6. Steps. Each step of the report runs behind a guarded call of its own
//    (support/GuardedCall.h): a step that faults writes one "*** Step"
//    line and the report goes on with the next. At most MaxStepFaults steps
//    of a report may fault; later ones are left out.
// 7. Time. The report has ReportBoundMs from its first step; steps after that
//    are left out, and the report ends with a "*** Report ended" line.
// 8. Floating point. The report never runs on the application's x87 or SSE
//    state: a pending x87 exception (an unmasked overflow of the register
//    stack, say) would be raised by the first floating-point instruction of
//    any library the report calls. The filter sets that state aside (fnsave,
//    which also resets the x87 unit to every exception masked, and MXCSR,
//    set to its reset value) before the report, and puts it back before the
//    previous filter runs, so that it and the process see what they had.
// 9. Memory. Nothing the report allocates comes from a heap the application
//    can damage (support/ReportHeap.h), and the report reads module names
//    from the loader's list without its lock (support/LoaderList.h).
#include "handler/ReportSession.h"

#include "handler/CrashReport.h"
#include "handler/ExceptionHandler.h"
#include "handler/ProcessLifetime.h"
#include "support/FileOpen.h"
#include "support/GuardedCall.h"
#include "support/LoaderList.h"
#include "support/ReportFile.h"
#include "support/ReportHeap.h"
#include "support/SharedString.h"
#include "support/ThreadStack.h"

SessionLimits ReportSessionLimits = {
    ReportBoundMs,
    // A report needs about 25 KB of stack; below ten times that it goes to the worker.
    256 * 1024,
    // Longer than the report's bound: only a report stuck past it is given up.
    ReportBoundMs + 10000,
    // Longer than the report's bound, so that a report still within it is waited for.
    ReportBoundMs + 10000,
    10,
    15000,
    50,
    120000,
    250,
};

namespace {
const DWORD LockOffsetHigh = 0x7FFFFFFF;
const DWORD WorkerStackSize = 1024 * 1024;
const DWORD ProbeStackSize = 64 * 1024;
const DWORD ThreadStartWaitMs = 5000;     // an own thread's start-up (later, under the loader lock)
const DWORD ThreadLeaveWaitMs = 5000;     // an own thread's leaving at removal
const int ReportBeginPolls = 200;         // of 1 ms: for the guard's taker to mark its report begun
const uint32_t MxcsrResetValue = 0x1F80;  // every SSE exception masked, no flag set

struct ReportJob {
  HANDLE File;
  EXCEPTION_POINTERS* Pointers;
  ThreadStack Stack;
};

// The floating-point state of the thread whose report is written, set aside
// for the report's time.
struct FloatingState {
  uint8_t X87[108];  // the fnsave image
  uint32_t Mxcsr;
};

// The process-wide mutable state of the session, all of it here.
struct SessionState {
  volatile LONG ReentryCounter;  // the guard: free at 0, taken by the one that makes it 1
  // Set while a report is written: the thread that took the guard, and the
  // worker writing for it. Their own nested exceptions get 1 at once.
  volatile DWORD ReportingThread;
  volatile DWORD WritingThread;
  HANDLE ReportDone;  // manual: signalled whenever no report is being written

  // The worker and its one job. The job is here, not on the filter's frame:
  // after a wait that timed out the worker may still be using it.
  HANDLE Worker;
  HANDLE WorkReady;      // auto-reset: a job is there (or the worker is to leave)
  HANDLE WorkDone;       // auto-reset: the job is done
  HANDLE WorkerStarted;  // the worker has done its start-up and waits for work
  volatile bool WorkerLeave;
  volatile bool WorkerLost;  // a job outlived its wait: never hand it another
  ReportJob Job;

  // The heap-lock probe (below).
  HANDLE Probe;
  HANDLE ProbeAsked;  // auto-reset
  HANDLE ProbeDone;   // auto-reset
  HANDLE ProbeStarted;
  volatile bool ProbeLeave;
  volatile bool ProbeLost;

  // Only the thread that took the guard uses it, and after a stack overflow
  // the filter's frame has no room for it.
  FloatingState SavedFloating;
  bool SseState;  // MXCSR is there (checked at installation)
};
SessionState Session;

DWORD WINAPI WorkerMain(LPVOID module) {
  AddOwnThread();
  SetEvent(Session.WorkerStarted);
  for (;;) {
    WaitForOwnWork(Session.WorkReady);
    if (Session.WorkerLeave) break;
    Session.WritingThread = GetCurrentThreadId();
    SetFaultingThreadStack(&Session.Job.Stack);
    WriteGuardedReport(Session.Job.File, Session.Job.Pointers);
    SetFaultingThreadStack(nullptr);
    Session.WritingThread = 0;
    SetEvent(Session.WorkDone);
  }
  // The reference taken when the worker was made kept the library loaded.
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

// A thread of the library's own, made at installation: it holds a reference
// to the library (so that the library stays loaded until the thread has left
// it) and has done its start-up before this returns. A new thread's start-up
// allocates from the process heap and runs every library's thread attach:
// that must happen now, while the process is sound, not after its heap is
// damaged. Bounded: under the loader lock (installation from a DllMain) the
// thread starts only later.
HANDLE StartOwnThread(LPTHREAD_START_ROUTINE main, DWORD stackSize, HANDLE started) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&StartOwnThread), &self))
    return nullptr;
  ResetEvent(started);
  HANDLE thread =
      CreateThread(nullptr, stackSize, main, self, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    FreeLibrary(self);
    return nullptr;
  }
  WaitForSingleObject(started, ThreadStartWaitMs);
  return thread;
}

void StartWorker() {
  if (Session.Worker) return;
  if (!Session.WorkReady) Session.WorkReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!Session.WorkDone) Session.WorkDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!Session.WorkerStarted) Session.WorkerStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!Session.WorkReady || !Session.WorkDone || !Session.WorkerStarted) return;
  Session.WorkerLeave = false;
  Session.WorkerLost = false;
  Session.Worker = StartOwnThread(WorkerMain, WorkerStackSize, Session.WorkerStarted);
}

// How a report handed to the worker went.
enum class WorkerOutcome {
  Refused,    // the worker could not take it: write it here
  Done,       // written
  Abandoned,  // the wait ran out while the worker may still be writing
};

// Kept out of the filter so that its own frame stays small: after a stack
// overflow it runs with a few kilobytes to spare.
__attribute__((noinline)) WorkerOutcome WriteOnWorker(HANDLE file,
                                                      EXCEPTION_POINTERS* exceptionPointers,
                                                      const ThreadStack& stack) {
  if (!Session.Worker || Session.WorkerLost) return WorkerOutcome::Refused;
  Session.Job.File = file;
  Session.Job.Pointers = exceptionPointers;
  Session.Job.Stack = stack;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, GetCurrentThread(), self, &Session.Job.Stack.Thread, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return WorkerOutcome::Refused;
  ResetEvent(Session.WorkDone);
  SetEvent(Session.WorkReady);
  if (WaitForSingleObject(Session.WorkDone, ReportSessionLimits.WorkerWaitMs) != WAIT_OBJECT_0) {
    // The worker may still be writing through the file and the job: leave
    // both as they are, for good.
    Session.WorkerLost = true;
    return WorkerOutcome::Abandoned;
  }
  CloseHandle(Session.Job.Stack.Thread);
  return WorkerOutcome::Done;
}

// The probe: a second thread made at installation whose one job is to take
// and drop the process heap's lock. There is no way to try that lock without
// waiting, so the report asks the probe and waits for it a moment; a probe
// that does not come back means another thread holds the lock, and the probe
// stays lost (it waits for that lock) for the rest of the process.
DWORD WINAPI ProbeMain(LPVOID module) {
  AddOwnThread();
  SetEvent(Session.ProbeStarted);
  for (;;) {
    WaitForOwnWork(Session.ProbeAsked);
    if (Session.ProbeLeave) break;
    HANDLE heap = GetProcessHeap();
    if (HeapLock(heap)) HeapUnlock(heap);
    SetEvent(Session.ProbeDone);
  }
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void StartProbe() {
  if (Session.Probe) return;
  if (!Session.ProbeAsked) Session.ProbeAsked = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!Session.ProbeDone) Session.ProbeDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!Session.ProbeStarted) Session.ProbeStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!Session.ProbeAsked || !Session.ProbeDone || !Session.ProbeStarted) return;
  Session.ProbeLeave = false;
  Session.ProbeLost = false;
  Session.Probe = StartOwnThread(ProbeMain, ProbeStackSize, Session.ProbeStarted);
}

// False when another thread holds the process heap's lock (or no probe could
// be made: then the heap is taken as free, as before there was a probe).
bool ProcessHeapFree() {
  if (!Session.Probe) return true;
  if (Session.ProbeLost) return false;
  ResetEvent(Session.ProbeDone);
  SetEvent(Session.ProbeAsked);
  if (WaitForSingleObject(Session.ProbeDone, ReportSessionLimits.ProbeWaitMs) == WAIT_OBJECT_0)
    return true;
  Session.ProbeLost = true;
  return false;
}

void SetFloatingStateAside(FloatingState* state) {
  __asm__ volatile("fnsave %0" : "=m"(state->X87));
  if (Session.SseState) {
    __asm__ volatile("stmxcsr %0" : "=m"(state->Mxcsr));
    __asm__ volatile("ldmxcsr %0" : : "m"(MxcsrResetValue));
  }
}

void PutFloatingStateBack(const FloatingState& state) {
  if (Session.SseState) __asm__ volatile("ldmxcsr %0" : : "m"(state.Mxcsr));
  __asm__ volatile("frstor %0" : : "m"(state.X87));
}

HANDLE OpenReportFile(const WCHAR* path) {
  const SessionLimits& limits = ReportSessionLimits;
  for (DWORD waited = 0;; waited += limits.OpenRetryMs) {
    bool busy;
    HANDLE file = OpenFileWithoutHeap(path, FILE_APPEND_DATA | FILE_READ_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, &busy);
    if (file != INVALID_HANDLE_VALUE) return file;
    // Only another process holding the file is worth waiting for.
    if (!busy || waited >= limits.OpenWaitMs) return file;
    Sleep(limits.OpenRetryMs);
  }
}

__attribute__((noinline)) void WriteReportFile(EXCEPTION_POINTERS* exceptionPointers) {
  const WCHAR* path = ReportPathWide();
  if (!path || !path[0]) return;
  HANDLE file = OpenReportFile(path);
  if (file == INVALID_HANDLE_VALUE) return;
  const SessionLimits& limits = ReportSessionLimits;
  OVERLAPPED lock = {};
  lock.OffsetHigh = LockOffsetHigh;
  bool locked = false;
  for (DWORD waited = 0; !locked; waited += limits.LockRetryMs) {
    locked =
        LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock) != 0;
    if (locked || waited >= limits.LockWaitMs) break;
    Sleep(limits.LockRetryMs);
  }
  const CONTEXT* context = exceptionPointers->ContextRecord;
  bool overflow = exceptionPointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
  // The registrations of the guarded steps count only on the thread block's stack.
  bool ownStack = !OnThreadBlockStack(context->Esp);
  WorkerOutcome outcome = WorkerOutcome::Refused;
  if (ReportGoesToWorker(overflow, ownStack, StackLeft()))
    outcome = WriteOnWorker(file, exceptionPointers, StackAround(context->Esp));
  // Without a worker the report is written here. On a stack of the program's
  // own the system ignores its guards, but a report cut by a nested fault is
  // still better than none.
  if (outcome == WorkerOutcome::Refused) WriteGuardedReport(file, exceptionPointers);
  // The worker may still be writing through the file: it stays open for good.
  if (outcome == WorkerOutcome::Abandoned) return;
  if (locked) UnlockFileEx(file, 0, 1, 0, &lock);
  CloseHandle(file);
}
}  // namespace

bool ReportGoesToWorker(bool overflow, bool ownStack, uint32_t stackLeft) {
  return overflow || ownStack || stackLeft < ReportSessionLimits.ReportStackNeed;
}

bool WaitForAbandonedWorker(DWORD waitMs) {
  return Session.WorkerLost && Session.WorkDone &&
         WaitForSingleObject(Session.WorkDone, waitMs) == WAIT_OBJECT_0;
}

void WriteGuardedReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers) {
  StartReportClock(ReportSessionLimits.ReportBoundMs);
  SetReportLocks(WhoHoldsLoaderLock() != LoaderLockState::HeldByOther, ProcessHeapFree());
  struct Args {
    HANDLE File;
    EXCEPTION_POINTERS* Pointers;
  } args = {file, exceptionPointers};
  StepFault fault;
  if (!GuardedCall(
          [](void* p) {
            Args* a = static_cast<Args*>(p);
            WriteCrashReport(a->File, a->Pointers, ReportPath());
          },
          &args, &fault))
    WriteStepFault(file, "report", fault);
  if (const char* ended = ReportEndedEarly()) WriteReportText(file, ended);
  StopReportClock();
  SetReportLocks(true, true);
}
void PrepareReportSession() {
  PrepareReportHeap();
  PrepareFileOpen();
  PrepareExceptionNames();
  Session.SseState = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0;
  if (!Session.ReportDone) Session.ReportDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // Several platform functions do a one-time set-up on first use that takes
  // the loader lock (measured under Wine: the first wsprintfA waits for it,
  // the first GetLocalTime looks for its time-zone library): have it done
  // now, not in a report that another thread's loader lock would stop.
  {
    char line[64];
    wsprintfA(line, "%d %u %X %08lX %s %hs", -1, 1u, 2u, 3ul, "s", "t");
    SYSTEMTIME now;
    GetLocalTime(&now);
    WCHAR upper[2] = {L'a', 0};
    CharUpperBuffW(upper, 1);
    char copy[4];
    lstrcpynA(copy, line, sizeof copy);
    IsBadWritePtr(line, sizeof line);
    IsBadReadPtr(line, sizeof line);
    IsDBCSLeadByteEx(CP_ACP, 'a');
    SharedString warm("x");
    warm.Append(SharedString("y"));
    warm.NarrowText();
  }
  // Our threads watch the application's, so that they never keep the process
  // alive after its last thread (handler/ProcessLifetime.h); the application's
  // threads are held before ours start to watch them.
  PrepareProcessLifetime();
  ScanApplicationThreads();
  StartWorker();
  StartProbe();
}

void EndReportSession() {
  // A thread cannot leave while the caller holds the loader lock (removal from
  // a DllMain): then no wait at all; each thread's reference keeps the library
  // loaded until it has left. Otherwise the waits are bounded all the same.
  const DWORD leaveWaitMs =
      WhoHoldsLoaderLock() == LoaderLockState::HeldByCaller ? 0 : ThreadLeaveWaitMs;
  if (HANDLE worker = Session.Worker) {
    Session.Worker = nullptr;
    if (!Session.WorkerLost) {
      Session.WorkerLeave = true;
      SetEvent(Session.WorkReady);
      WaitForSingleObject(worker, leaveWaitMs);
    }
    CloseHandle(worker);
  }
  if (HANDLE probe = Session.Probe) {
    Session.Probe = nullptr;
    if (!Session.ProbeLost) {
      Session.ProbeLeave = true;
      SetEvent(Session.ProbeAsked);
      WaitForSingleObject(probe, leaveWaitMs);
    }
    CloseHandle(probe);
  }
}

LONG RunReportSession(EXCEPTION_POINTERS* exceptionPointers,
                      LPTOP_LEVEL_EXCEPTION_FILTER previous) {
  if (InterlockedIncrement(&Session.ReentryCounter) != 1) {
    InterlockedDecrement(&Session.ReentryCounter);
    DWORD self = GetCurrentThreadId();
    if (!Session.ReportDone || self == Session.ReportingThread || self == Session.WritingThread)
      return EXCEPTION_EXECUTE_HANDLER;
    // The thread that took the guard may not have marked its report as
    // begun yet: give it a moment, so that this thread waits for that report.
    for (int i = 0;
         i < ReportBeginPolls && Session.ReportingThread == 0 && Session.ReentryCounter != 0; ++i)
      Sleep(1);
    WaitForSingleObject(Session.ReportDone, ReportSessionLimits.OtherThreadWaitMs);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  if (Session.ReportDone) ResetEvent(Session.ReportDone);
  Session.ReportingThread = GetCurrentThreadId();
  SetFloatingStateAside(&Session.SavedFloating);
  WriteReportFile(exceptionPointers);
  PutFloatingStateBack(Session.SavedFloating);
  if (Session.ReportDone) SetEvent(Session.ReportDone);
  if (previous) return previous(exceptionPointers);  // the guard stays taken
  Session.ReportingThread = 0;
  InterlockedDecrement(&Session.ReentryCounter);
  return EXCEPTION_EXECUTE_HANDLER;
}
