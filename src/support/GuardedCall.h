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

// The line of a step the report left out because it would have waited for a
// lock that another thread holds:
//   "*** Step <step> left out: <reason>\r\n"
void WriteStepLeftOut(HANDLE file, const char* step, const char* reason);

// The whole report's bounds. StartReportClock begins a report: its time bound
// (boundMs from now) and its count of faulting steps. StopReportClock ends it.
// ReportTimeUp: true once the report being written has used up its time bound;
// false when no report is running.
void StartReportClock(DWORD boundMs);
void StopReportClock();
bool ReportTimeUp();

// At most this many steps of one report may fault; later steps are left out.
const unsigned MaxStepFaults = 16;

// How one step of the running report went.
enum class StepOutcome {
  Ran,      // it ran to its end
  LeftOut,  // not run: the report's time bound or its faults were used up
  Faulted,  // it faulted; its line was written (or only counted)
};
struct StepResult {
  StepOutcome Outcome;
  StepFault Fault;  // when Faulted: the code and address
  bool Ran() const { return Outcome == StepOutcome::Ran; }
  bool Faulted() const { return Outcome == StepOutcome::Faulted; }
  explicit operator bool() const { return Ran(); }
};

// One step of the running report: left out when the report has used up its
// time or its faults; else run guarded, and a fault writes its line to file
// (null: the fault is only counted). *fault, when given, gets the fault too.
StepResult RunReportStep(HANDLE file, const char* step, void (*run)(void* argument), void* argument,
                         StepFault* fault = nullptr);
template <typename Step>
StepResult RunReportStep(HANDLE file, const char* name, Step& step, StepFault* fault = nullptr) {
  return RunReportStep(
      file, name, [](void* p) { (*static_cast<Step*>(p))(); }, &step, fault);
}

// The same for a step that writes through out: what the step put before a
// fault goes to the file ahead of the fault's line, so the file reads as it
// would with every line written directly.
struct ReportText;
StepResult RunReportStep(ReportText& out, const char* step, void (*run)(void* argument),
                         void* argument);
template <typename Step>
StepResult RunReportStep(ReportText& out, const char* name, Step& step) {
  return RunReportStep(
      out, name, [](void* p) { (*static_cast<Step*>(p))(); }, &step);
}

// Why the running report left steps out, if it did: the line that ends such a
// report ("*** Report ended: ..."), or null when it left nothing out.
const char* ReportEndedEarly();

// What the running report may use: false when another thread holds the
// loader lock, or the process heap's lock. Steps that would wait for one of
// them (the system's string functions, the event host, the debug-help
// library, the version records) are left out with a "left out" line; all
// else is written as usual. SetReportLocks is called at the start of a report.
void SetReportLocks(bool loaderLockFree, bool processHeapFree);
// Why such steps are left out now, or null when both locks are free.
const char* LockedOutReason();
// Only the process heap's lock (the version records need the heap, not the loader).
const char* HeapLockedReason();
