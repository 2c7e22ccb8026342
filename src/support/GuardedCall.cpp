#include "support/GuardedCall.h"

#include <stddef.h>

#include "support/ReportText.h"

#include "support/ReportFile.h"

// The registration record, as the assembly below lays it out on the stack of
// PelorinGuardedInvoke. The first two fields are the system's
// EXCEPTION_REGISTRATION_RECORD; the rest is how to resume.
struct GuardRecord {
  GuardRecord* Next;
  void* Handler;
  uint32_t ResumeEsp;  // the record's own address: the stack at the resume point
  uint32_t ResumeEbp;
  DWORD Code;
  uint32_t Address;
};

// The assembly below addresses the record and StepFault by these offsets: the
// record at ESP inside PelorinGuardedInvoke, EBP - GUARD_FRAME_TO_RECORD.
#define GUARD_NEXT 0
#define GUARD_HANDLER 4
#define GUARD_RESUME_ESP 8
#define GUARD_RESUME_EBP 12
#define GUARD_CODE 16
#define GUARD_ADDRESS 20
#define GUARD_RECORD_SIZE 24
#define GUARD_SAVED_REGISTERS 12  // EBX, ESI, EDI below the saved EBP
#define GUARD_FRAME_TO_RECORD 36
#define FAULT_CODE 0
#define FAULT_ADDRESS 4
#define GUARD_TEXT(n) #n
#define GUARD_OFFSET(n) GUARD_TEXT(n)
static_assert(offsetof(GuardRecord, Next) == GUARD_NEXT, "record layout");
static_assert(offsetof(GuardRecord, Handler) == GUARD_HANDLER, "record layout");
static_assert(offsetof(GuardRecord, ResumeEsp) == GUARD_RESUME_ESP, "record layout");
static_assert(offsetof(GuardRecord, ResumeEbp) == GUARD_RESUME_EBP, "record layout");
static_assert(offsetof(GuardRecord, Code) == GUARD_CODE, "record layout");
static_assert(offsetof(GuardRecord, Address) == GUARD_ADDRESS, "record layout");
static_assert(sizeof(GuardRecord) == GUARD_RECORD_SIZE, "record layout");
static_assert(offsetof(StepFault, Code) == FAULT_CODE, "fault layout");
static_assert(offsetof(StepFault, Address) == FAULT_ADDRESS, "fault layout");
static_assert(GUARD_RECORD_SIZE + GUARD_SAVED_REGISTERS == GUARD_FRAME_TO_RECORD, "frame layout");

extern "C" {
// step(argument) behind a registration; 1 when it returned, 0 after a fault
// (then *fault, when not null, holds code and address).
int __cdecl PelorinGuardedInvoke(void (*step)(void*), void* argument, StepFault* fault);
// Back into PelorinGuardedInvoke at its resume point; never returns.
__attribute__((noreturn)) void __cdecl PelorinGuardResume(GuardRecord* record);
EXCEPTION_DISPOSITION __cdecl PelorinGuardHandler(EXCEPTION_RECORD* exception, void* frame,
                                                  CONTEXT* context, void* dispatcher);
}

// Frame of PelorinGuardedInvoke, from EBP down: saved EBP, EBX, ESI, EDI, then
// the 24-byte record at EBP - 36. The step's arguments are read from EBP, so a
// step that leaves ESP wrong (or faults) cannot mislead the way back.
// clang-format off
__asm__(
    ".text\n"
    ".globl _PelorinGuardedInvoke\n"
    "_PelorinGuardedInvoke:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  subl $" GUARD_OFFSET(GUARD_RECORD_SIZE) ", %esp\n"
    "  movl %fs:0, %eax\n"
    "  movl %eax, " GUARD_OFFSET(GUARD_NEXT) "(%esp)\n"
    "  movl $_PelorinGuardHandler, " GUARD_OFFSET(GUARD_HANDLER) "(%esp)\n"
    "  movl %esp, " GUARD_OFFSET(GUARD_RESUME_ESP) "(%esp)\n"
    "  movl %ebp, " GUARD_OFFSET(GUARD_RESUME_EBP) "(%esp)\n"
    "  movl $0, " GUARD_OFFSET(GUARD_CODE) "(%esp)\n"
    "  movl $0, " GUARD_OFFSET(GUARD_ADDRESS) "(%esp)\n"
    "  movl %esp, %fs:0\n"
    "  pushl 12(%ebp)\n"
    "  call *8(%ebp)\n"
    "  leal -" GUARD_OFFSET(GUARD_FRAME_TO_RECORD) "(%ebp), %esp\n"
    "  movl " GUARD_OFFSET(GUARD_NEXT) "(%esp), %eax\n"
    "  movl %eax, %fs:0\n"
    "  movl $1, %eax\n"
    "  jmp PelorinGuardDone\n"
    "PelorinGuardResumed:\n"
    "  cld\n"
    "  movl " GUARD_OFFSET(GUARD_NEXT) "(%esp), %eax\n"
    "  movl %eax, %fs:0\n"
    "  movl 16(%ebp), %ecx\n"
    "  testl %ecx, %ecx\n"
    "  jz PelorinGuardNoRecord\n"
    "  movl " GUARD_OFFSET(GUARD_CODE) "(%esp), %eax\n"
    "  movl %eax, " GUARD_OFFSET(FAULT_CODE) "(%ecx)\n"
    "  movl " GUARD_OFFSET(GUARD_ADDRESS) "(%esp), %eax\n"
    "  movl %eax, " GUARD_OFFSET(FAULT_ADDRESS) "(%ecx)\n"
    "PelorinGuardNoRecord:\n"
    "  xorl %eax, %eax\n"
    "PelorinGuardDone:\n"
    "  addl $" GUARD_OFFSET(GUARD_RECORD_SIZE) ", %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".globl _PelorinGuardResume\n"
    "_PelorinGuardResume:\n"
    "  movl 4(%esp), %eax\n"
    "  movl " GUARD_OFFSET(GUARD_RESUME_EBP) "(%eax), %ebp\n"
    "  movl " GUARD_OFFSET(GUARD_RESUME_ESP) "(%eax), %esp\n"
    "  jmp PelorinGuardResumed\n");
// clang-format on

EXCEPTION_DISPOSITION __cdecl PelorinGuardHandler(EXCEPTION_RECORD* exception, void* frame,
                                                  CONTEXT*, void*) {
  // Called once more while the system unwinds past this frame for some outer
  // handler: nothing of ours to undo.
  if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
    return ExceptionContinueSearch;
  GuardRecord* record = static_cast<GuardRecord*>(frame);
  record->Code = exception->ExceptionCode;
  record->Address = uint32_t(uintptr_t(exception->ExceptionAddress));
  // Every registration between the fault and this one (the dispatcher's own,
  // those the step made) is unwound and taken off the chain; the chain then
  // starts at this record again. On x86 RtlUnwind comes back here.
  RtlUnwind(frame, nullptr, exception, nullptr);
  PelorinGuardResume(record);
}

bool GuardedCall(void (*step)(void* argument), void* argument, StepFault* fault) {
  if (fault) {
    fault->Code = 0;
    fault->Address = 0;
  }
  return PelorinGuardedInvoke(step, argument, fault) != 0;
}

void WriteStepFault(HANDLE file, const char* step, const StepFault& fault) {
  char line[160];
  // A step name is a short literal of ours; cut it anyway so the line fits.
  wsprintfA(line, "*** Step %.80s faulted: exception %08X at %08X\r\n", step, fault.Code,
            fault.Address);
  WriteReportText(file, line);
}

void WriteStepLeftOut(HANDLE file, const char* step, const char* reason) {
  char line[200];
  wsprintfA(line, "*** Step %.60s left out: %.100s\r\n", step, reason);
  WriteReportText(file, line);
}

namespace {
// The process-wide mutable state of the running report, all of it here. Used
// by the one thread that writes the report (under the filter's guard).
struct RunningReport {
  volatile DWORD ClockStart;
  volatile DWORD ClockBound;  // zero when no report is running
  unsigned StepFaults;
  bool LeftOutForTime, LeftOutForFaults;
  char EndedLine[96];
  // What the report may use (SetReportLocks); free unless a report says otherwise.
  bool LoaderLockTaken, ProcessHeapTaken;
};
RunningReport Running;
}  // namespace

void StartReportClock(DWORD boundMs) {
  Running.ClockStart = GetTickCount();
  Running.ClockBound = boundMs ? boundMs : 1;
  Running.StepFaults = 0;
  Running.LeftOutForTime = Running.LeftOutForFaults = false;
}

void StopReportClock() { Running.ClockBound = 0; }

namespace {
StepOutcome RunStep(void (*run)(void* argument), void* argument, StepFault* fault) {
  fault->Code = 0;
  fault->Address = 0;
  if (ReportTimeUp()) {
    Running.LeftOutForTime = true;
    return StepOutcome::LeftOut;
  }
  if (Running.StepFaults >= MaxStepFaults) {
    Running.LeftOutForFaults = true;
    return StepOutcome::LeftOut;
  }
  if (GuardedCall(run, argument, fault)) return StepOutcome::Ran;
  ++Running.StepFaults;
  return StepOutcome::Faulted;
}
}  // namespace

StepResult RunReportStep(HANDLE file, const char* step, void (*run)(void* argument), void* argument,
                         StepFault* fault) {
  StepResult result;
  result.Outcome = RunStep(run, argument, &result.Fault);
  if (result.Faulted() && file) WriteStepFault(file, step, result.Fault);
  if (fault) *fault = result.Fault;
  return result;
}

StepResult RunReportStep(ReportText& out, const char* step, void (*run)(void* argument),
                         void* argument) {
  StepResult result;
  result.Outcome = RunStep(run, argument, &result.Fault);
  out.Flush();
  if (result.Faulted()) WriteStepFault(out.File, step, result.Fault);
  return result;
}

const char* ReportEndedEarly() {
  // A walk that stopped for the time bound left nothing out by itself that
  // this would know of; the bound being used up says enough.
  if (Running.LeftOutForTime || ReportTimeUp()) {
    wsprintfA(Running.EndedLine, "*** Report ended: its time bound of %u s was used up\r\n",
              unsigned(Running.ClockBound / 1000));
    return Running.EndedLine;
  }
  if (Running.LeftOutForFaults) {
    wsprintfA(Running.EndedLine, "*** Report ended: %u steps faulted\r\n", Running.StepFaults);
    return Running.EndedLine;
  }
  return nullptr;
}

bool ReportTimeUp() {
  DWORD bound = Running.ClockBound;
  return bound != 0 && GetTickCount() - Running.ClockStart >= bound;
}

void SetReportLocks(bool loaderLockFree, bool processHeapFree) {
  Running.LoaderLockTaken = !loaderLockFree;
  Running.ProcessHeapTaken = !processHeapFree;
}

const char* LockedOutReason() {
  if (Running.LoaderLockTaken) return "the loader lock is held by another thread";
  return HeapLockedReason();
}

const char* HeapLockedReason() {
  return Running.ProcessHeapTaken ? "the process heap is locked by another thread" : nullptr;
}
