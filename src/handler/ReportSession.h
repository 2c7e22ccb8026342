#pragma once
// The crash-time rules of the filter: one report at a time, the waits of the
// other threads, the report file and its lock, the worker thread for low
// stacks, the guarded steps and the time bound. ReportSession.cpp states them.
#include <windows.h>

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
