#include "handler/ProcessLifetime.h"

#include "support/LoaderList.h"

namespace {
// Named limits of the watch.
const unsigned MaxWatchedThreads = 4096;   // application threads held at once
const unsigned MaxOwnThreads = 8;          // ours: a worker and a probe, and any left lost
const unsigned DetachRingSize = 64;        // the latest threads that left through ExitThread
const unsigned MaxScannedThreads = 65536;  // a thread list that does not end is left there
const DWORD WatchBackstopMs = 1000;        // the wait's bound: threads past the wait's own limit
const DWORD WatchHandoverMs = 250;         // how soon a waiting thread takes over a busy watcher
const LONG StatusSuccess = 0;
const LONG StatusNoMoreEntries = LONG(0x8000001A);

typedef LONG(NTAPI* NtGetNextThreadFn)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                       ULONG attributes, ULONG flags, HANDLE* next);

struct WatchedThread {
  HANDLE Handle;
  DWORD Id;
};

// A thread of ours. The slot is given up only once the thread has ended, so
// that its end is never taken for an application thread's.
struct OwnThread {
  volatile LONG Id;
  HANDLE volatile Handle;  // SYNCHRONIZE; null while the slot is being filled
};

// Process-wide mutable state of the watch, all of it here. Watched, Count and
// the Last* record belong to the thread that holds WatchTaken; Own and
// Detached are written with interlocked operations by any thread.
struct LifetimeState {
  NtGetNextThreadFn GetNextThread;
  HANDLE Rescanned;  // auto-reset: the held threads changed outside the watcher's wait
  volatile LONG WatchTaken;
  WatchedThread Watched[MaxWatchedThreads];
  unsigned Count;
  bool AnyEnded;  // an application thread has ended since the watch began
  DWORD LastCode;
  ULONGLONG LastExit;
  DWORD LastId;
  OwnThread Own[MaxOwnThreads];
  volatile LONG DetachNext;
  volatile LONG Detached[DetachRingSize];
};
LifetimeState Lifetime;

bool TakeWatch() { return InterlockedCompareExchange(&Lifetime.WatchTaken, 1, 0) == 0; }
void ReleaseWatch() { InterlockedExchange(&Lifetime.WatchTaken, 0); }

bool IsOwnThread(DWORD id) {
  for (unsigned i = 0; i < MaxOwnThreads; ++i)
    if (DWORD(Lifetime.Own[i].Id) == id) return true;
  return false;
}

bool IsWatched(DWORD id) {
  for (unsigned i = 0; i < Lifetime.Count; ++i)
    if (Lifetime.Watched[i].Id == id) return true;
  return false;
}

bool LeftThroughExitThread(DWORD id) {
  for (unsigned i = 0; i < DetachRingSize; ++i)
    if (DWORD(Lifetime.Detached[i]) == id) return true;
  return false;
}

// A thread that has ended: the latest to end so far gives the process its code.
void NoteEnded(HANDLE thread, DWORD id) {
  DWORD code = 0;
  FILETIME created, exited, kernel, user;
  if (!GetExitCodeThread(thread, &code)) return;
  ULONGLONG exit = 0;
  if (GetThreadTimes(thread, &created, &exited, &kernel, &user))
    exit = ULONGLONG(exited.dwHighDateTime) << 32 | exited.dwLowDateTime;
  if (Lifetime.AnyEnded && exit < Lifetime.LastExit) return;
  Lifetime.AnyEnded = true;
  Lifetime.LastCode = code;
  Lifetime.LastExit = exit;
  Lifetime.LastId = id;
}

bool Ended(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Lets go of every held thread that has ended (and of ours, should a scan
// have met one before it was marked).
void ReapEnded() {
  for (unsigned i = 0; i < Lifetime.Count;) {
    WatchedThread& watched = Lifetime.Watched[i];
    bool own = IsOwnThread(watched.Id);
    if (!own && !Ended(watched.Handle)) {
      ++i;
      continue;
    }
    if (!own) NoteEnded(watched.Handle, watched.Id);
    CloseHandle(watched.Handle);
    watched = Lifetime.Watched[--Lifetime.Count];
  }
}

// Every thread of the process now: holds each application thread not held
// yet. False when the list could not be read to its end.
bool Scan() {
  if (!Lifetime.GetNextThread) return false;
  HANDLE process = GetCurrentProcess();
  HANDLE thread = nullptr;
  LONG status = StatusSuccess;
  for (unsigned n = 0; n < MaxScannedThreads; ++n) {
    HANDLE next = nullptr;
    status = Lifetime.GetNextThread(process, thread, SYNCHRONIZE | THREAD_QUERY_INFORMATION, 0, 0,
                                    &next);
    if (thread) CloseHandle(thread);
    thread = nullptr;
    if (status != StatusSuccess) break;
    thread = next;
    DWORD id = GetThreadId(thread);
    if (!id || IsOwnThread(id) || IsWatched(id)) continue;
    if (Ended(thread)) {
      NoteEnded(thread, id);
      continue;
    }
    HANDLE held;
    if (Lifetime.Count < MaxWatchedThreads &&
        DuplicateHandle(process, thread, process, &held, 0, FALSE, DUPLICATE_SAME_ACCESS))
      Lifetime.Watched[Lifetime.Count++] = {held, id};
  }
  if (thread) CloseHandle(thread);
  return status == StatusNoMoreEntries;
}

__attribute__((noreturn)) void EndProcessAsTheSystemWould() {
  DWORD code = Lifetime.LastCode;
  ProcessEnd end = ChooseProcessEnd(LeftThroughExitThread(Lifetime.LastId),
                                    WhoHoldsLoaderLock() != LoaderLockState::Free);
  if (end == ProcessEnd::ExitProcess) ExitProcess(code);
  TerminateProcess(GetCurrentProcess(), code);
  ExitProcess(code);
}

// After the watcher woke: ends the process when no application thread is
// left (seen twice, so that a scan that missed one cannot end it).
void CheckApplicationThreads() {
  ReapEnded();
  if (Lifetime.Count != 0) return;
  if (!Scan() || Lifetime.Count != 0 || !Lifetime.AnyEnded) return;
  if (!Scan() || Lifetime.Count != 0) return;
  EndProcessAsTheSystemWould();
}
}  // namespace

ProcessEnd ChooseProcessEnd(bool leftThroughExitThread, bool loaderLockHeld) {
  // ExitProcess takes the loader lock; one left held by an ended thread would
  // stop it for good.
  if (leftThroughExitThread && !loaderLockHeld) return ProcessEnd::ExitProcess;
  return ProcessEnd::TerminateProcess;
}

bool PrepareProcessLifetime() {
  if (!Lifetime.GetNextThread) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll)
      Lifetime.GetNextThread = reinterpret_cast<NtGetNextThreadFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtGetNextThread")));
  }
  if (!Lifetime.Rescanned) Lifetime.Rescanned = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!Lifetime.Rescanned) Lifetime.GetNextThread = nullptr;
  return Lifetime.GetNextThread != nullptr;
}

void AddOwnThread() {
  HANDLE process = GetCurrentProcess(), self = nullptr;
  if (!DuplicateHandle(process, GetCurrentThread(), process, &self, SYNCHRONIZE, FALSE, 0))
    self = nullptr;
  LONG id = LONG(GetCurrentThreadId());
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < MaxOwnThreads; ++i) {
      OwnThread& own = Lifetime.Own[i];
      if (InterlockedCompareExchange(&own.Id, id, 0) == 0) {
        own.Handle = self;
        return;
      }
    }
    // Every slot taken: give up those of ours that have ended.
    for (unsigned i = 0; i < MaxOwnThreads; ++i) {
      OwnThread& own = Lifetime.Own[i];
      HANDLE ended = own.Handle;
      LONG endedId = own.Id;
      if (!ended || WaitForSingleObject(ended, 0) != WAIT_OBJECT_0) continue;
      if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&own.Handle), nullptr,
                                            ended) != ended)
        continue;
      CloseHandle(ended);
      InterlockedCompareExchange(&own.Id, 0, endedId);
    }
  }
  if (self) CloseHandle(self);
}

void ScanApplicationThreads() {
  if (!Lifetime.GetNextThread) return;
  // A watcher that already waits holds the watch: its wait wakes when the
  // thread it waits on ends, and it scans then.
  if (!TakeWatch()) return;
  ReapEnded();
  Scan();
  ReleaseWatch();
  SetEvent(Lifetime.Rescanned);
}

void WaitForOwnWork(HANDLE work) {
  if (!Lifetime.GetNextThread) {
    WaitForSingleObject(work, INFINITE);
    return;
  }
  for (;;) {
    if (!TakeWatch()) {
      if (WaitForSingleObject(work, WatchHandoverMs) == WAIT_OBJECT_0) return;
      continue;
    }
    if (Lifetime.Count == 0) Scan();
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    handles[n++] = work;
    handles[n++] = Lifetime.Rescanned;
    for (unsigned i = 0; i < Lifetime.Count && n < MAXIMUM_WAIT_OBJECTS; ++i)
      handles[n++] = Lifetime.Watched[i].Handle;
    DWORD woke = WaitForMultipleObjects(n, handles, FALSE, WatchBackstopMs);
    if (woke == WAIT_OBJECT_0) {
      ReleaseWatch();
      return;
    }
    CheckApplicationThreads();
    ReleaseWatch();
    // A wait that failed must not turn into a busy loop.
    if (woke == WAIT_FAILED && WaitForSingleObject(work, WatchHandoverMs) == WAIT_OBJECT_0) return;
  }
}

void NoteThreadDetach() {
  if (!Lifetime.GetNextThread) return;
  LONG slot = InterlockedIncrement(&Lifetime.DetachNext);
  InterlockedExchange(&Lifetime.Detached[DWORD(slot) % DetachRingSize], LONG(GetCurrentThreadId()));
}

void NoteThreadAttach() {
  if (!Lifetime.GetNextThread) return;
  LONG id = LONG(GetCurrentThreadId());
  for (unsigned i = 0; i < DetachRingSize; ++i)
    InterlockedCompareExchange(&Lifetime.Detached[i], 0, id);
}
