#pragma once
// The process ends when the application's last thread ends, as it would
// without the library.
//
// The system ends a process when its last thread ends, and gives the process
// that thread's exit code. The library's own threads (the report worker and
// the heap-lock probe, made at installation) would keep it alive once the
// application's threads are gone. So while they wait for work, one of them
// watches the application's threads: it holds a handle to each (its wait
// wakes when one ends), and when none is left it ends the process with the
// exit code of the one that ended last, in the way the system would have:
// ExitProcess when that thread left through ExitThread (its DLL_THREAD_DETACH
// ran), TerminateProcess when it was ended without one (a fiber's unhandled
// exception, a broken exception chain, TerminateThread).
#include <windows.h>

// Before the library's threads are made: whether the system gives what the
// watch needs (else nothing is watched, as before there was a watch).
bool PrepareProcessLifetime();

// The calling thread is one of the library's own, never counted as the
// application's, to its end (a thread of ours calls it first thing).
void AddOwnThread();

// At installation, on the installing thread: the application's threads as
// they are now, so that one that ends before the first wait is not missed.
void ScanApplicationThreads();

// Waits until work is signalled; meanwhile, when no other thread of ours
// does, watches the application's threads, and may end the process.
void WaitForOwnWork(HANDLE work);

// From DllMain: the calling thread is leaving through ExitThread.
void NoteThreadDetach();
// From DllMain: a new thread (whose id may be one a leaving thread had).
void NoteThreadAttach();

// What the last of the application's threads left: the exit code, and how
// the process ends after it. Exposed for the unit tests.
enum class ProcessEnd { ExitProcess, TerminateProcess };
ProcessEnd ChooseProcessEnd(bool leftThroughExitThread, bool loaderLockHeld);
