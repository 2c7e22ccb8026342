#pragma once
// The crash-time rules of the filter: one report at a time, the waits of the
// other threads, the report file and its lock, the worker thread for low
// stacks, the guarded steps and the time bound. ReportSession.cpp states them.
#include <windows.h>
#include <stdint.h>

// At installation: the private heap, the worker thread (its stack reserved),
// and whatever the report would otherwise have to load or look up while the
// process may hold the loader lock or the heap lock. Safe to call again.
void PrepareReportSession();

// At removal: lets the worker thread go (it holds a reference to the library
// until it has left it).
void EndReportSession();

// The whole of the filter for one exception; previous is the filter recorded
// at installation (null for none).
LONG RunReportSession(EXCEPTION_POINTERS* exceptionPointers, LPTOP_LEVEL_EXCEPTION_FILTER previous);

// The report on the calling thread, every step guarded and the whole of it
// bounded in time (ReportBoundMs); the composer's own fault ends it with a line.
void WriteGuardedReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers);

// The whole report's time bound, from its first step.
const DWORD ReportBoundMs = 30000;

// The session's limits, all in one place (ReportSession.cpp says why each is
// what it is). The library only reads them; a unit program may shorten a
// wait to reach the path behind it.
struct SessionLimits {
  DWORD ReportBoundMs;       // the whole report's time bound
  uint32_t ReportStackNeed;  // less stack left than this: the worker writes the report
  DWORD WorkerWaitMs;        // the faulting thread's wait for the worker
  DWORD LockWaitMs;          // the wait for the report file's lock
  DWORD LockRetryMs;
  DWORD OpenWaitMs;  // the wait for a report file another process holds
  DWORD OpenRetryMs;
  DWORD OtherThreadWaitMs;  // another crashing thread's wait for the report
  DWORD ProbeWaitMs;        // the wait for the heap-lock probe's answer
};
// Process-wide and mutable (for the unit tests only).
extern SessionLimits ReportSessionLimits;

// Whether the report goes to the worker: after a stack overflow, on a stack
// the thread block does not name, or with less than ReportStackNeed left.
bool ReportGoesToWorker(bool overflow, bool ownStack, uint32_t stackLeft);

// For the unit tests: waits for a worker whose job outlived the faulting
// thread's wait to finish it. True when it did within waitMs.
bool WaitForAbandonedWorker(DWORD waitMs);
