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
// 8. Memory. Nothing the report allocates comes from a heap the application
//    can damage (support/ReportHeap.h), and the report reads module names
//    from the loader's list without its lock (support/LoaderList.h).
#include "handler/ReportSession.h"

#include <winternl.h>

#include "handler/CrashReport.h"
#include "handler/ExceptionHandler.h"
#include "support/GuardedCall.h"
#include "support/ReportFile.h"
#include "support/ReportHeap.h"
#include "support/SharedString.h"
#include "support/ThreadStack.h"

// The wide report path (the report-path code provides it).
const WCHAR* ReportPathWide();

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
  SetEvent(WorkerStarted);
  for (;;) {
    WaitForSingleObject(WorkReady, INFINITE);
    if (WorkerLeave) break;
    WritingThread = GetCurrentThreadId();
    SetFaultingThreadStack(&Job.Stack);
    WriteGuardedReport(Job.File, Job.Pointers);
    SetFaultingThreadStack(nullptr);
    WritingThread = 0;
    SetEvent(WorkDone);
  }
  // The reference taken when the worker was made kept the library loaded.
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void StartWorker() {
  if (Worker) return;
  if (!WorkReady) WorkReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!WorkDone) WorkDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!WorkerStarted) WorkerStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!WorkReady || !WorkDone || !WorkerStarted) return;
  ResetEvent(WorkerStarted);
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&StartWorker), &self))
    return;
  WorkerLeave = false;
  WorkerLost = false;
  Worker = CreateThread(nullptr, WorkerStackSize, WorkerMain, self,
                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!Worker) {
    FreeLibrary(self);
    return;
  }
  // A new thread's start-up allocates from the process heap and runs every
  // library's thread attach: have that done now, while the process is still
  // sound, not after its heap is damaged. Bounded: under the loader lock
  // (installation from a DllMain) the thread starts only later.
  WaitForSingleObject(WorkerStarted, 5000);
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

// CreateFileW turns the path into the system's own form on the process heap,
// which the application may have damaged. So the report opens the file with
// NtCreateFile and a path in that form made here, in fixed storage; paths of
// other forms (and a system without the entry point) take CreateFileW.
typedef NTSTATUS(NTAPI* NtCreateFileFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
NtCreateFileFn NtCreateFileEntry;
const NTSTATUS SharingViolation = NTSTATUS(0xC0000043);
const ULONG NonDirectoryFile = 0x00000040;
WCHAR NtPath[MAX_PATH + 16];

// "\??\C:\dir\App.ZRL" for "C:\dir\App.ZRL" (either slash), "\??\UNC\server\share\..."
// for "\\server\share\...". False for anything else (relative, device, "\\?\" forms).
bool MakeNtPath(const WCHAR* path, UNICODE_STRING* name) {
  const WCHAR* rest = nullptr;
  const WCHAR* prefix = nullptr;
  auto slash = [](WCHAR c) { return c == L'\\' || c == L'/'; };
  if (((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && slash(path[2])) {
    prefix = L"\\??\\";
    rest = path;
  } else if (slash(path[0]) && slash(path[1]) && path[2] && path[2] != L'?' && path[2] != L'.' &&
             !slash(path[2])) {
    prefix = L"\\??\\UNC\\";
    rest = path + 2;
  } else {
    return false;
  }
  unsigned n = 0;
  for (; prefix[n]; ++n) NtPath[n] = prefix[n];
  for (const WCHAR* p = rest; *p; ++p) {
    if (n >= sizeof NtPath / sizeof NtPath[0] - 1) return false;
    // A name that goes up or stays put would need the system's own resolution.
    if (*p == L'.' && slash(p[-1]) && (slash(p[1]) || (p[1] == L'.' && slash(p[2]))))
      return false;
    NtPath[n++] = slash(*p) ? L'\\' : *p;
  }
  NtPath[n] = 0;
  name->Buffer = NtPath;
  name->Length = USHORT(n * sizeof(WCHAR));
  name->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
  return true;
}

const DWORD ReportFileAccess = FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE;

// One attempt; *busy when another process holds the file without sharing.
HANDLE TryOpenReportFile(const WCHAR* path, bool* busy) {
  *busy = false;
  UNICODE_STRING name;
  if (NtCreateFileEntry && MakeNtPath(path, &name)) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    NTSTATUS status = NtCreateFileEntry(&file, ReportFileAccess, &attributes, &io, nullptr,
                                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT | NonDirectoryFile,
                                        nullptr, 0);
    if (status >= 0) return file;
    *busy = status == SharingViolation;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileW(path, ReportFileAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    *busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
  }
  return file;
}

HANDLE OpenReportFile(const WCHAR* path) {
  for (DWORD waited = 0;; waited += OpenRetryMs) {
    bool busy;
    HANDLE file = TryOpenReportFile(path, &busy);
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
    locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock) != 0;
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
}

void PrepareReportSession() {
  PrepareReportHeap();
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll"))
    NtCreateFileEntry = reinterpret_cast<NtCreateFileFn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll, "NtCreateFile")));
  if (!ReportDone) ReportDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // The string functions do their one-time set-up on first use (it may take
  // the loader lock): have it done now, not in the report.
  {
    SharedString warm("x");
    warm.Append(SharedString("y"));
    warm.NarrowText();
  }
  StartWorker();
}

void EndReportSession() {
  HANDLE worker = Worker;
  if (!worker || WorkerLost) return;
  Worker = nullptr;
  WorkerLeave = true;
  SetEvent(WorkReady);
  // Bounded: called under the loader lock, the worker cannot leave yet; its
  // reference keeps the library loaded until it has.
  WaitForSingleObject(worker, 5000);
  CloseHandle(worker);
}

LONG RunReportSession(EXCEPTION_POINTERS* exceptionPointers, LPTOP_LEVEL_EXCEPTION_FILTER previous) {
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
  if (previous) return previous(exceptionPointers);  // the guard stays taken
  ReportingThread = 0;
  InterlockedDecrement(&ReentryCounter);
  return EXCEPTION_EXECUTE_HANDLER;
}
