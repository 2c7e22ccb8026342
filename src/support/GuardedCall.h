#pragma once
// Running one step of a report so that a fault inside it costs only that step.
//
// GCC for i386 has no __try, so the guard is an exception registration of our
// own on the thread's chain (FS:[0]), built in assembly. Its handler takes any
// exception raised inside the step, has the system unwind every registration
// the step left above it (RtlUnwind, so their handlers see the unwind), and
// resumes right after the call with the stack pointer, frame pointer and the
// callee-saved registers as they were before it. Guards nest: the innermost
// guard takes the fault. The registration lives on the calling thread's stack,
// which must be the stack the thread block names (the system ignores
// registrations outside it).
#include <windows.h>
#include <stdint.h>

struct StepFault {
  DWORD Code;
  uint32_t Address;
};

// Runs step(argument) behind the guard. True when the step returned; false when
// an exception was raised inside it: the exception is dismissed, the step's
// frames are unwound, and *fault (when not null) gets the code and address.
bool GuardedCall(void (*step)(void* argument), void* argument, StepFault* fault);

// The same for anything callable without arguments (a lambda).
template <typename Step>
bool GuardedCall(Step& step, StepFault* fault) {
  return GuardedCall([](void* p) { (*static_cast<Step*>(p))(); }, &step, fault);
}

// The one line a report writes in place of a step that faulted:
//   "*** Step <step> faulted: exception <code> at <address>\r\n"
// with the code and the address as eight upper-case hex digits each.
void WriteStepFault(HANDLE file, const char* step, const StepFault& fault);

// The whole report's time bound. StartReportClock begins it (boundMs from now),
// StopReportClock ends it. ReportTimeUp: true once the report being written has
// used up its bound; false when no report is running.
void StartReportClock(DWORD boundMs);
void StopReportClock();
bool ReportTimeUp();
