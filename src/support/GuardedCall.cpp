#include "support/GuardedCall.h"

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
__asm__(
    ".text\n"
    ".globl _PelorinGuardedInvoke\n"
    "_PelorinGuardedInvoke:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  subl $24, %esp\n"
    "  movl %fs:0, %eax\n"
    "  movl %eax, 0(%esp)\n"
    "  movl $_PelorinGuardHandler, 4(%esp)\n"
    "  movl %esp, 8(%esp)\n"
    "  movl %ebp, 12(%esp)\n"
    "  movl $0, 16(%esp)\n"
    "  movl $0, 20(%esp)\n"
    "  movl %esp, %fs:0\n"
    "  pushl 12(%ebp)\n"
    "  call *8(%ebp)\n"
    "  leal -36(%ebp), %esp\n"
    "  movl 0(%esp), %eax\n"
    "  movl %eax, %fs:0\n"
    "  movl $1, %eax\n"
    "  jmp PelorinGuardDone\n"
    "PelorinGuardResumed:\n"
    "  cld\n"
    "  movl 0(%esp), %eax\n"
    "  movl %eax, %fs:0\n"
    "  movl 16(%ebp), %ecx\n"
    "  testl %ecx, %ecx\n"
    "  jz PelorinGuardNoRecord\n"
    "  movl 16(%esp), %eax\n"
    "  movl %eax, 0(%ecx)\n"
    "  movl 20(%esp), %eax\n"
    "  movl %eax, 4(%ecx)\n"
    "PelorinGuardNoRecord:\n"
    "  xorl %eax, %eax\n"
    "PelorinGuardDone:\n"
    "  addl $24, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".globl _PelorinGuardResume\n"
    "_PelorinGuardResume:\n"
    "  movl 4(%esp), %eax\n"
    "  movl 12(%eax), %ebp\n"
    "  movl 8(%eax), %esp\n"
    "  jmp PelorinGuardResumed\n");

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
// The running report's clock; zero bound when no report is running. Used by
// the one thread that writes the report.
volatile DWORD ClockStart;
volatile DWORD ClockBound;
unsigned StepFaults;
bool LeftOutForTime, LeftOutForFaults;
char EndedLine[96];
}  // namespace

void StartReportClock(DWORD boundMs) {
  ClockStart = GetTickCount();
  ClockBound = boundMs ? boundMs : 1;
  StepFaults = 0;
  LeftOutForTime = LeftOutForFaults = false;
}

void StopReportClock() { ClockBound = 0; }

bool RunReportStep(HANDLE file, const char* step, void (*run)(void* argument), void* argument,
                   StepFault* fault) {
  StepFault local;
  if (!fault) fault = &local;
  fault->Code = 0;
  fault->Address = 0;
  if (ReportTimeUp()) {
    LeftOutForTime = true;
    return false;
  }
  if (StepFaults >= MaxStepFaults) {
    LeftOutForFaults = true;
    return false;
  }
  if (GuardedCall(run, argument, fault)) return true;
  ++StepFaults;
  if (file) WriteStepFault(file, step, *fault);
  return false;
}

const char* ReportEndedEarly() {
  // A walk that stopped for the time bound left nothing out by itself that
  // this would know of; the bound being used up says enough.
  if (LeftOutForTime || ReportTimeUp()) {
    wsprintfA(EndedLine, "*** Report ended: its time bound of %u s was used up\r\n",
              unsigned(ClockBound / 1000));
    return EndedLine;
  }
  if (LeftOutForFaults) {
    wsprintfA(EndedLine, "*** Report ended: %u steps faulted\r\n", StepFaults);
    return EndedLine;
  }
  return nullptr;
}

bool ReportTimeUp() {
  DWORD bound = ClockBound;
  return bound != 0 && GetTickCount() - ClockStart >= bound;
}

namespace {
bool LoaderLockFree = true, ProcessHeapFree = true;
}  // namespace

void SetReportLocks(bool loaderLockFree, bool processHeapFree) {
  LoaderLockFree = loaderLockFree;
  ProcessHeapFree = processHeapFree;
}

const char* LockedOutReason() {
  if (!LoaderLockFree) return "the loader lock is held by another thread";
  return HeapLockedReason();
}

const char* HeapLockedReason() {
  return ProcessHeapFree ? nullptr : "the process heap is locked by another thread";
}
