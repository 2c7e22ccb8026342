// The crash-time rules, in one place.
//
// A report is written inside a process that has just failed. Its heap may be
// damaged, another thread may hold the loader lock or the heap lock for ever,
// the stack may be nearly used up, a step of the report may fault, and another
// process may be writing to the same file. These rules hold for every report:
//
// 1. Guard. One report at a time in the process: an interlocked counter, free
//    at -1. The thread that takes it writes the report. A nested exception on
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

namespace {
volatile LONG ReentryCounter = -1;

// Set while a report is written: the thread that took the guard, and the
// worker writing for it. Their own nested exceptions get 1 at once.
volatile DWORD ReportingThread;
volatile DWORD WritingThread;
// Signalled whenever no report is being written (its file is closed).
HANDLE ReportDone;
const DWORD OtherThreadWaitMs = 120000;

const DWORD OpenRetryMs = 50;
const DWORD OpenWaitMs = 15000;

const DWORD LockOffsetHigh = 0x7FFFFFFF;
const DWORD LockRetryMs = 10;
const DWORD LockWaitMs = ReportBoundMs + 10000;

// A report needs about 25 KB of stack; below ten times that it goes to the worker.
const uint32_t ReportStackNeed = 256 * 1024;
const DWORD WorkerStackSize = 1024 * 1024;
const DWORD WorkerWaitMs = ReportBoundMs + 10000;

struct ReportJob {
  HANDLE File;
  EXCEPTION_POINTERS* Pointers;
  ThreadStack Stack;
};

// The worker and its one job. The job is static: after a wait that timed out,
// the worker may still be using it, so it must outlive the filter's frame.
HANDLE Worker;
HANDLE WorkReady;  // auto-reset: a job is there (or the worker is to leave)
HANDLE WorkDone;   // auto-reset: the job is done
volatile bool WorkerLeave;
volatile bool WorkerLost;  // a job outlived its wait: never hand it another
ReportJob Job;

HANDLE WorkerStarted;  // the worker has done its start-up and waits for work

DWORD WINAPI WorkerMain(LPVOID module) {
  AddOwnThread();
  SetEvent(WorkerStarted);
  for (;;) {
    WaitForOwnWork(WorkReady);
    if (WorkerLeave) break;
    WritingThread = GetCurrentThreadId();
    SetFaultingThreadStack(&Job.Stack);
    WriteGuardedReport(Job.File, Job.Pointers);
    SetFaultingThreadStack(nullptr);
    WritingThread = 0;
    SetEvent(WorkDone);
  }
  RemoveOwnThread();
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
  WaitForSingleObject(started, 5000);
  return thread;
}

void StartWorker() {
  if (Worker) return;
  if (!WorkReady) WorkReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!WorkDone) WorkDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!WorkerStarted) WorkerStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!WorkReady || !WorkDone || !WorkerStarted) return;
  WorkerLeave = false;
  WorkerLost = false;
  Worker = StartOwnThread(WorkerMain, WorkerStackSize, WorkerStarted);
}

// Kept out of the filter so that its own frame stays small: after a stack
// overflow it runs with a few kilobytes to spare. False when the worker could
// not take the job. *abandoned: the wait ran out while the worker may still
// be writing.
__attribute__((noinline)) bool WriteOnWorker(HANDLE file, EXCEPTION_POINTERS* exceptionPointers,
                                             const ThreadStack& stack, bool* abandoned) {
  *abandoned = false;
  if (!Worker || WorkerLost) return false;
  Job.File = file;
  Job.Pointers = exceptionPointers;
  Job.Stack = stack;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, GetCurrentThread(), self, &Job.Stack.Thread, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return false;
  ResetEvent(WorkDone);
  SetEvent(WorkReady);
  if (WaitForSingleObject(WorkDone, WorkerWaitMs) != WAIT_OBJECT_0) {
    // The worker may still be writing through the file and the job: leave
    // both as they are, for good.
    WorkerLost = true;
    *abandoned = true;
    return true;
  }
  CloseHandle(Job.Stack.Thread);
  return true;
}

// The probe: a second thread made at installation whose one job is to take
// and drop the process heap's lock. There is no way to try that lock without
// waiting, so the report asks the probe and waits for it a moment; a probe
// that does not come back means another thread holds the lock, and the probe
// stays lost (it waits for that lock) for the rest of the process.
HANDLE Probe;
HANDLE ProbeAsked;  // auto-reset
HANDLE ProbeDone;   // auto-reset
HANDLE ProbeStarted;
volatile bool ProbeLeave;
volatile bool ProbeLost;
const DWORD ProbeWaitMs = 250;
const DWORD ProbeStackSize = 64 * 1024;

DWORD WINAPI ProbeMain(LPVOID module) {
  AddOwnThread();
  SetEvent(ProbeStarted);
  for (;;) {
    WaitForOwnWork(ProbeAsked);
    if (ProbeLeave) break;
    HANDLE heap = GetProcessHeap();
    if (HeapLock(heap)) HeapUnlock(heap);
    SetEvent(ProbeDone);
  }
  RemoveOwnThread();
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void StartProbe() {
  if (Probe) return;
  if (!ProbeAsked) ProbeAsked = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!ProbeDone) ProbeDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!ProbeStarted) ProbeStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ProbeAsked || !ProbeDone || !ProbeStarted) return;
  ProbeLeave = false;
  ProbeLost = false;
  Probe = StartOwnThread(ProbeMain, ProbeStackSize, ProbeStarted);
}

// False when another thread holds the process heap's lock (or no probe could
// be made: then the heap is taken as free, as before there was a probe).
bool ProcessHeapFree() {
  if (!Probe) return true;
  if (ProbeLost) return false;
  ResetEvent(ProbeDone);
  SetEvent(ProbeAsked);
  if (WaitForSingleObject(ProbeDone, ProbeWaitMs) == WAIT_OBJECT_0) return true;
  ProbeLost = true;
  return false;
}

// The floating-point state of the thread whose report is written, set aside
// for the report's time. Static: only the thread that took the guard uses it,
// and after a stack overflow the filter's frame has no room for it.
struct FloatingState {
  uint8_t X87[108];  // the fnsave image
  uint32_t Mxcsr;
};
FloatingState SavedFloating;
bool SseState;                            // MXCSR is there (checked at installation)
const uint32_t MxcsrResetValue = 0x1F80;  // every SSE exception masked, no flag set

void SetFloatingStateAside(FloatingState* state) {
  __asm__ volatile("fnsave %0" : "=m"(state->X87));
  if (SseState) {
    __asm__ volatile("stmxcsr %0" : "=m"(state->Mxcsr));
    __asm__ volatile("ldmxcsr %0" : : "m"(MxcsrResetValue));
  }
}

void PutFloatingStateBack(const FloatingState& state) {
  if (SseState) __asm__ volatile("ldmxcsr %0" : : "m"(state.Mxcsr));
  __asm__ volatile("frstor %0" : : "m"(state.X87));
}

HANDLE OpenReportFile(const WCHAR* path) {
  for (DWORD waited = 0;; waited += OpenRetryMs) {
    bool busy;
    HANDLE file = OpenFileWithoutHeap(path, FILE_APPEND_DATA | FILE_READ_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, &busy);
    if (file != INVALID_HANDLE_VALUE) return file;
    // Only another process holding the file is worth waiting for.
    if (!busy || waited >= OpenWaitMs) return file;
    Sleep(OpenRetryMs);
  }
}

__attribute__((noinline)) void WriteReportFile(EXCEPTION_POINTERS* exceptionPointers) {
  const WCHAR* path = ReportPathWide();
  if (!path || !path[0]) return;
  HANDLE file = OpenReportFile(path);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED lock = {};
  lock.OffsetHigh = LockOffsetHigh;
  bool locked = false;
  for (DWORD waited = 0; !locked; waited += LockRetryMs) {
    locked =
        LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock) != 0;
    if (locked || waited >= LockWaitMs) break;
    Sleep(LockRetryMs);
  }
  const CONTEXT* context = exceptionPointers->ContextRecord;
  bool overflow = exceptionPointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
  // The registrations of the guarded steps count only on the thread block's stack.
  bool ownStack = !OnThreadBlockStack(context->Esp);
  bool abandoned = false;
  bool written = false;
  if (overflow || ownStack || StackLeft() < ReportStackNeed)
    written = WriteOnWorker(file, exceptionPointers, StackAround(context->Esp), &abandoned);
  // Without a worker the report is written here. On a stack of the program's
  // own the system ignores its guards, but a report cut by a nested fault is
  // still better than none.
  if (!written) WriteGuardedReport(file, exceptionPointers);
  if (abandoned) return;
  if (locked) UnlockFileEx(file, 0, 1, 0, &lock);
  CloseHandle(file);
}
}  // namespace

void WriteGuardedReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers) {
  StartReportClock(ReportBoundMs);
  SetReportLocks(!LoaderLockHeldByOther(), ProcessHeapFree());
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
  SseState = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0;
  if (!ReportDone) ReportDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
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
  // The threads of ours watch the application's, so that they never keep the
  // process alive after its last thread (handler/ProcessLifetime.h).
  // The application's threads are held before ours start to watch them.
  PrepareProcessLifetime();
  ScanApplicationThreads();
  StartWorker();
  StartProbe();
}

void EndReportSession() {
  // A thread cannot leave while the caller holds the loader lock (removal from
  // a DllMain): then no wait at all; each thread's reference keeps the library
  // loaded until it has left. Otherwise the waits are bounded all the same.
  const DWORD leaveWaitMs = LoaderLockHeldByCaller() ? 0 : 5000;
  if (HANDLE worker = Worker) {
    Worker = nullptr;
    if (!WorkerLost) {
      WorkerLeave = true;
      SetEvent(WorkReady);
      WaitForSingleObject(worker, leaveWaitMs);
    }
    CloseHandle(worker);
  }
  if (HANDLE probe = Probe) {
    Probe = nullptr;
    if (!ProbeLost) {
      ProbeLeave = true;
      SetEvent(ProbeAsked);
      WaitForSingleObject(probe, leaveWaitMs);
    }
    CloseHandle(probe);
  }
}

LONG RunReportSession(EXCEPTION_POINTERS* exceptionPointers,
                      LPTOP_LEVEL_EXCEPTION_FILTER previous) {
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
  SetFloatingStateAside(&SavedFloating);
  WriteReportFile(exceptionPointers);
  PutFloatingStateBack(SavedFloating);
  if (ReportDone) SetEvent(ReportDone);
  if (previous) return previous(exceptionPointers);  // the guard stays taken
  ReportingThread = 0;
  InterlockedDecrement(&ReentryCounter);
  return EXCEPTION_EXECUTE_HANDLER;
}
