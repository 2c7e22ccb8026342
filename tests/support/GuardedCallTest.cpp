// The guarded call: faults of every kind inside a step, nesting, registrations
// the step leaves behind, registers after a fault, and many faults in a row.
#include <gtest/gtest.h>

#include <stdint.h>

#include "support/GuardedCall.h"

extern "C" {
// Calls guarded(step, 0, 0) with EBX, ESI, EDI and EBP set to marks; out gets
// EBX, ESI, EDI, EBP after the call and how far ESP moved across it.
void __cdecl RegisterProbe(bool (*guarded)(void (*)(void*), void*, StepFault*), void (*step)(void*),
                           uint32_t* out);
// Overwrites EBX, ESI, EDI, EBP and ESP's neighbourhood, then reads address 0.
void __cdecl ClobberAndFault(void*);
// Holds ESP from just before the probe's call. It is kept in memory because the step overwrites
// the registers, and C linkage matches the name _ProbeEsp used in the assembly.
uint32_t ProbeEsp;
}

// The probe pushes EBP a second time before the three arguments, so after the call that copy lies
// at 12(%esp). It is the way back to out, since EBP itself carries a mark during the call. ESP is
// measured while the arguments are still pushed, as cdecl leaves them to the caller, so a balanced
// call gives 0. The results are stored before the pops bring back the caller's registers. In
// ClobberAndFault the pushes move ESP and std sets the direction flag; the load from address 0
// faults, so its ret is not reached.
__asm__(
    ".text\n"
    ".globl _RegisterProbe\n"
    "_RegisterProbe:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebp\n"
    "  movl 8(%ebp), %eax\n"
    "  movl 12(%ebp), %ecx\n"
    "  pushl $0\n"
    "  pushl $0\n"
    "  pushl %ecx\n"
    "  movl $0x0B0B0B0B, %ebx\n"
    "  movl $0x05050505, %esi\n"
    "  movl $0x0D0D0D0D, %edi\n"
    "  movl $0x0E0E0E0E, %ebp\n"
    "  movl %esp, _ProbeEsp\n"
    "  call *%eax\n"
    "  movl %esp, %eax\n"
    "  movl %ebp, %ecx\n"
    "  movl 12(%esp), %edx\n"
    "  movl 16(%edx), %edx\n"
    "  movl %ebx, 0(%edx)\n"
    "  movl %esi, 4(%edx)\n"
    "  movl %edi, 8(%edx)\n"
    "  movl %ecx, 12(%edx)\n"
    "  subl _ProbeEsp, %eax\n"
    "  movl %eax, 16(%edx)\n"
    "  addl $12, %esp\n"
    "  popl %ebp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".globl _ClobberAndFault\n"
    "_ClobberAndFault:\n"
    "  movl $1, %ebx\n"
    "  movl $2, %esi\n"
    "  movl $3, %edi\n"
    "  movl $4, %ebp\n"
    "  pushl $5\n"
    "  pushl $6\n"
    "  std\n"
    "  movl 0, %eax\n"
    "  ret\n");

namespace {

// On 32-bit Windows fs:0 points to the thread's innermost exception registration. Comparing it
// before and after a guarded call shows whether a registration was left behind or one too many was
// removed.
uint32_t ChainHead() {
  uint32_t head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

// Volatile, so the compiler cannot work out the division by zero at compile time; the volatile
// Sink keeps the results from being dropped.
volatile int Zero = 0;
volatile int Sink;

void ReadNull(void*) { Sink = *static_cast<volatile int*>(nullptr); }
void Breakpoint(void*) { __asm__ volatile("int3"); }
void DivideByZero(void*) { Sink = 7 / Zero; }
void Raise(void*) { RaiseException(0xE0001234, 0, 0, nullptr); }
void ExecuteNull(void*) {
  // The pointer is volatile so that the call to address 0 is really made. The fault then happens
  // with the instruction pointer itself at 0.
  void (*volatile function)() = nullptr;
  function();
}
void Returns(void* p) { *static_cast<int*>(p) = 42; }

// The addition after the recursive call and the volatile local keep a real frame per level.
// Deep(500) faults at n = 0, with 501 frames to be discarded.
int __attribute__((noinline)) Deep(int n) {
  volatile int local = n;
  if (n <= 0) *static_cast<volatile int*>(nullptr) = 1;
  return n > 0 ? Deep(n - 1) + local : local;
}
void FaultDeep(void*) { Sink = Deep(500); }

TEST(GuardedCall, EachKindOfFaultIsTakenAndNamed) {
  struct Case {
    void (*Step)(void*);
    DWORD Code;
  } cases[] = {
      {ReadNull, EXCEPTION_ACCESS_VIOLATION},       {Breakpoint, EXCEPTION_BREAKPOINT},
      {DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO}, {Raise, 0xE0001234},
      {ExecuteNull, EXCEPTION_ACCESS_VIOLATION},    {FaultDeep, EXCEPTION_ACCESS_VIOLATION},
  };
  uint32_t head = ChainHead();
  for (const Case& c : cases) {
    // Starts with nonzero values, so a matching code must have been written by the call.
    StepFault fault = {1, 1};
    EXPECT_FALSE(GuardedCall(c.Step, nullptr, &fault));
    EXPECT_EQ(fault.Code, c.Code);
    EXPECT_EQ(ChainHead(), head);
    EXPECT_FALSE(GuardedCall(c.Step, nullptr, nullptr));  // no record wanted
  }
  // The address is the faulting instruction's: inside the step (or 0 for a call to 0).
  StepFault fault;
  ASSERT_FALSE(GuardedCall(DivideByZero, nullptr, &fault));
  EXPECT_GE(fault.Address, uint32_t(uintptr_t(DivideByZero)));
  // The 64 bytes are an upper bound for the short step; an address in the guard or in a handler
  // would fall outside.
  EXPECT_LT(fault.Address, uint32_t(uintptr_t(DivideByZero)) + 64);
  ASSERT_FALSE(GuardedCall(ExecuteNull, nullptr, &fault));
  EXPECT_EQ(fault.Address, 0u);
}

TEST(GuardedCall, AStepThatReturnsRunsOnce) {
  int value = 0;
  StepFault fault = {1, 1};
  EXPECT_TRUE(GuardedCall(Returns, &value, &fault));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(fault.Code, 0u);
  int calls = 0;
  auto step = [&] { ++calls; };
  EXPECT_TRUE(GuardedCall(step, nullptr));
  EXPECT_EQ(calls, 1);
}

TEST(GuardedCall, NestedGuardsTakeTheirOwnFaults) {
  uint32_t head = ChainHead();
  // Counts 1 for the returning guard and 10 for the faulting one, so 1 means both gave the right
  // answer, while 11 would mean the breakpoint was reported as success.
  int innerResults = 0;
  StepFault inner = {};
  auto outerStep = [&] {
    // A guard that returns, one that faults, then a fault of the outer step itself.
    int value = 0;
    innerResults += GuardedCall(Returns, &value, nullptr) ? 1 : 0;
    innerResults += GuardedCall(Breakpoint, nullptr, &inner) ? 10 : 0;
    Sink = *static_cast<volatile int*>(nullptr);
  };
  StepFault outer = {};
  EXPECT_FALSE(GuardedCall(outerStep, &outer));
  EXPECT_EQ(innerResults, 1);
  EXPECT_EQ(inner.Code, DWORD(EXCEPTION_BREAKPOINT));
  EXPECT_EQ(outer.Code, DWORD(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(ChainHead(), head);

  // A fault two guards deep is taken by the inner one only.
  bool innerOk = true;
  auto middle = [&] { innerOk = GuardedCall(ReadNull, nullptr, nullptr); };
  EXPECT_TRUE(GuardedCall(middle, nullptr));
  EXPECT_FALSE(innerOk);
  EXPECT_EQ(ChainHead(), head);
}

struct RawRegistration {
  RawRegistration* Next;
  void* Handler;
};
int UnwindCalls, SearchCalls;

// Windows calls a handler first to search for one that accepts the fault, then again with an
// unwinding flag when its frame is dropped. Declining here passes the fault on to the guard.
extern "C" EXCEPTION_DISPOSITION __cdecl CountingHandler(EXCEPTION_RECORD* record, void*, CONTEXT*,
                                                         void*) {
  if (record->ExceptionFlags & EXCEPTION_UNWINDING)
    ++UnwindCalls;
  else
    ++SearchCalls;
  return ExceptionContinueSearch;
}

void FaultUnderOwnRegistrations(void*) {
  // Two registrations of the step's own, never taken off: the fault must unwind them.
  RawRegistration a, b;
  // Next is filled in before fs:0 points at the registration, and the memory clobber makes the
  // compiler store both fields first. The chain then runs from b to a to the guard's part.
  a.Next = reinterpret_cast<RawRegistration*>(ChainHead());
  a.Handler = reinterpret_cast<void*>(CountingHandler);
  __asm__ volatile("movl %0, %%fs:0" : : "r"(&a) : "memory");
  b.Next = &a;
  b.Handler = reinterpret_cast<void*>(CountingHandler);
  __asm__ volatile("movl %0, %%fs:0" : : "r"(&b) : "memory");
  Sink = *static_cast<volatile int*>(nullptr);
}

TEST(GuardedCall, RegistrationsInsideTheStepAreUnwound) {
  uint32_t head = ChainHead();
  UnwindCalls = SearchCalls = 0;
  StepFault fault = {};
  EXPECT_FALSE(GuardedCall(FaultUnderOwnRegistrations, nullptr, &fault));
  EXPECT_EQ(fault.Code, DWORD(EXCEPTION_ACCESS_VIOLATION));
  // One search call and one unwind call for a, and the same for b.
  EXPECT_EQ(SearchCalls, 2);
  EXPECT_EQ(UnwindCalls, 2);
  EXPECT_EQ(ChainHead(), head);
}

TEST(GuardedCall, RegistersAndStackAreAsBeforeAfterAFault) {
  uint32_t out[5] = {};
  // GuardedCall is overloaded, and the cast picks the form taking a plain function and its
  // argument.
  RegisterProbe(static_cast<bool (*)(void (*)(void*), void*, StepFault*)>(GuardedCall),
                ClobberAndFault, out);
  EXPECT_EQ(out[0], 0x0B0B0B0Bu);
  EXPECT_EQ(out[1], 0x05050505u);
  EXPECT_EQ(out[2], 0x0D0D0D0Du);
  EXPECT_EQ(out[3], 0x0E0E0E0Eu);
  EXPECT_EQ(out[4], 0u);
  // The direction flag is clear again (the step set it before faulting).
  uint32_t flags;
  // Bit 0x400 is the direction flag. Compiled code expects it clear, as string instructions would
  // otherwise run backwards.
  __asm__ volatile("pushfl; popl %0" : "=r"(flags));
  EXPECT_EQ(flags & 0x400, 0u);
}

TEST(GuardedCall, ManyFaultsInARowLeakNothing) {
  uint32_t head = ChainHead();
  uint32_t firstEsp = 0;
  bool sameEsp = true;
  auto step = [&] {
    uint32_t esp;
    __asm__ volatile("movl %%esp, %0" : "=r"(esp));
    // The first pass records ESP and later ones must match it; even four bytes left per fault
    // would show on the second pass.
    if (!firstEsp) firstEsp = esp;
    sameEsp = sameEsp && esp == firstEsp;
    Sink = *static_cast<volatile int*>(nullptr);
  };
  int faults = 0;
  for (int i = 0; i < 20000; ++i) faults += GuardedCall(step, nullptr) ? 0 : 1;
  EXPECT_EQ(faults, 20000);
  EXPECT_TRUE(sameEsp);
  EXPECT_EQ(ChainHead(), head);
}

TEST(GuardedCall, FaultLineAndClock) {
  char path[MAX_PATH];
  GetTempPathA(MAX_PATH, path);
  lstrcatA(path, "guarded-call-line.txt");
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WriteStepFault(file, "call stack", StepFault{0xC0000005, 0x7BC3A2F1});
  // Writing moved the file position to the end, so it goes back to the start before the text is
  // read.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char text[200] = {};
  DWORD read = 0;
  ::ReadFile(file, text, sizeof text - 1, &read, nullptr);
  CloseHandle(file);
  DeleteFileA(path);
  EXPECT_STREQ(text, "*** Step call stack faulted: exception C0000005 at 7BC3A2F1\r\n");

  EXPECT_FALSE(ReportTimeUp());
  StartReportClock(60000);
  EXPECT_FALSE(ReportTimeUp());
  StartReportClock(1);
  // Well past the limit of 1 ms, and longer than the usual Windows timer tick of about 16 ms.
  Sleep(20);
  EXPECT_TRUE(ReportTimeUp());
  // A stopped clock no longer reports time up, even though the limit had passed.
  StopReportClock();
  EXPECT_FALSE(ReportTimeUp());
}

// A report's bounds as its steps meet them: sixteen faulting steps are
// written, the seventeenth is left out; once the time bound is used up, the
// next step does not run at all.
TEST(ReportStep, SixteenFaultsThenLeftOutAndNothingAfterTheTimeBound) {
  StartReportClock(60000);
  int faulted = 0, leftOut = 0;
  for (int i = 0; i < 20; ++i) {
    StepFault fault;
    if (RunReportStep(
            nullptr, "fault", [](void*) { *static_cast<volatile int*>(nullptr) = 1; }, nullptr,
            &fault))
      continue;
    (fault.Code ? faulted : leftOut) += 1;
  }
  EXPECT_EQ(faulted, 16);
  EXPECT_EQ(leftOut, 4);
  ASSERT_NE(ReportEndedEarly(), nullptr);
  EXPECT_STREQ(ReportEndedEarly(), "*** Report ended: 16 steps faulted\r\n");

  StartReportClock(1);
  Sleep(20);
  static bool ran;
  ran = false;
  EXPECT_FALSE(RunReportStep(
      nullptr, "late", [](void*) { ran = true; }, nullptr));
  EXPECT_FALSE(ran);
  ASSERT_NE(ReportEndedEarly(), nullptr);
  EXPECT_STREQ(ReportEndedEarly(), "*** Report ended: its time bound of 0 s was used up\r\n");
  StopReportClock();
}

}  // namespace
