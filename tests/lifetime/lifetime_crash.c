/* Ways for a process's last thread to end, each run without Pelorin.dll and
 * with its handler installed: the process must end the same way both times.
 *   lifetime_crash.exe none|install SCENARIO */
#include <windows.h>
#include <stdio.h>

#include "Pelorin.h"
#include <string.h>

#pragma GCC diagnostic ignored "-Winfinite-recursion"

typedef void*(__cdecl* NewHandlerFunction)(unsigned long, const char*);
typedef void*(__cdecl* NewHandlerExFunction)(const PelorinOptions*);

/* none: without Pelorin.dll; install: its handler; extended: with the
 * extended form's sections and a minidump. */
static int Install(const char* mode) {
  if (strcmp(mode, "none") == 0) return 1;
  HMODULE pelorin = LoadLibraryA("Pelorin.dll");
  if (pelorin && strcmp(mode, "extended") == 0) {
    NewHandlerExFunction create =
        (NewHandlerExFunction)(void*)GetProcAddress(pelorin, "NewExceptionHandlerEx");
    PelorinOptions options = {PELORIN_OPTIONS_SIZE_1, "Life", NULL, PELORIN_WRITE_MINIDUMP, 0};
    return create && create(&options) != NULL;
  }
  NewHandlerFunction create =
      pelorin ? (NewHandlerFunction)(void*)GetProcAddress(pelorin, "NewExceptionHandler") : NULL;
  return create && create(0, "Life") != NULL;
}

static volatile int Sink;

static void NullWrite(void) { *(volatile int*)0 = 1; }

static int Overflow(int depth) {
  volatile char locals[256];
  locals[0] = (char)depth;
  return Overflow(depth + 1) + locals[0];
}

static unsigned StackLeft(void) {
  MEMORY_BASIC_INFORMATION region;
  char here = 0;
  VirtualQuery(&here, &region, sizeof region);
  return (unsigned)((char*)&here - (char*)region.AllocationBase);
}

/* Recursion down to 64 KB of stack left, then a null write. */
static int CrashNearEnd(int depth) {
  volatile char locals[1024];
  locals[0] = (char)depth;
  if (StackLeft() < 64 * 1024) NullWrite();
  return CrashNearEnd(depth + 1) + locals[0];
}

static void WINAPI FiberMain(LPVOID what) {
  if (strcmp(what, "null") == 0) NullWrite();
  if (strcmp(what, "overflow") == 0) Sink = Overflow(0);
  if (strcmp(what, "near-end") == 0) Sink = CrashNearEnd(0);
}

static void OnFiber(const char* what) {
  ConvertThreadToFiber(NULL);
  SwitchToFiber(CreateFiber(1024 * 1024, FiberMain, (LPVOID)what));
}

/* The innermost exception registration overwritten with 'A's, then a fault:
 * the system finds no handler it can call. */
static void BrokenChain(void) {
  void** registration;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(registration));
  memset(registration, 'A', 2 * sizeof(void*));
  NullWrite();
}

static DWORD WINAPI HoldLoaderLock(LPVOID parameter) {
  (void)parameter;
  SetEnvironmentVariableA("PELORIN_DLLMAIN", "hold");
  LoadLibraryA("dllmain_fixture.dll");
  return 0;
}

/* Every free piece of the address space reserved in 64 KB pieces, then every
 * other one given back. Bounded by the 2 GB of a 32-bit process. */
static void FragmentAddressSpace(void) {
  static void* pieces[32768];
  int n = 0;
  while (n < 32768 && (pieces[n] = VirtualAlloc(NULL, 64 * 1024, MEM_RESERVE, PAGE_NOACCESS))) ++n;
  for (int i = 0; i < n; i += 2) VirtualFree(pieces[i], 0, MEM_RELEASE);
}

/* What the system does with no debugger to start. Wine starts one for an
 * unhandled exception, and its start waits for a loader lock that another
 * thread holds: a program with this filter ends all the same. */
static LONG WINAPI EndWithoutDebugger(EXCEPTION_POINTERS* exception) {
  (void)exception;
  return EXCEPTION_EXECUTE_HANDLER;
}

/* The floating-point state a crash leaves, and a filter installed before the
 * handler that writes what it is given: the exception's code, the x87 status
 * and control words and MXCSR, to "filter.txt". */
static LONG WINAPI NoteFloatingState(EXCEPTION_POINTERS* exception) {
  unsigned short status, control;
  unsigned mxcsr;
  __asm__ volatile("fnstsw %0\n\tfnstcw %1\n\tstmxcsr %2"
                   : "=m"(status), "=m"(control), "=m"(mxcsr));
  char line[96];
  int n = wsprintfA(line, "%08lX %04X %04X %08X", exception->ExceptionRecord->ExceptionCode, status,
                    control, mxcsr);
  HANDLE file = CreateFileA("filter.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  DWORD written;
  if (file != INVALID_HANDLE_VALUE) {
    WriteFile(file, line, (DWORD)n, &written, NULL);
    CloseHandle(file);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

static void FloatingCrash(const char* how) {
  unsigned short control = 0x0340; /* every x87 exception unmasked */
  __asm__ volatile("fninit\n\tfldcw %0" : : "m"(control));
  if (strcmp(how, "stack") == 0) /* nine loads: the register stack overflows */
    __asm__ volatile("fld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1\n\tfld1");
  if (strcmp(how, "divide") == 0) /* a divide by zero left pending */
    __asm__ volatile("fld1\n\tfldz\n\tfdivrp");
  if (strcmp(how, "sse") == 0) {
    unsigned mxcsr = 0x0001; /* every SSE exception unmasked, invalid flagged */
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  }
  Sink = *(volatile int*)0;
}

int main(int argc, char** argv) {
  if (argc < 3 || !LoadLibraryA("detach_marker.dll")) return 2;
  const char* scenario = argv[2];
  if (strcmp(scenario, "loaderlock-overflow") == 0) SetUnhandledExceptionFilter(EndWithoutDebugger);
  if (strncmp(scenario, "fpu-", 4) == 0) SetUnhandledExceptionFilter(NoteFloatingState);
  if (!Install(argv[1])) return 2;
  if (strcmp(scenario, "exit-thread") == 0) ExitThread(3);
  /* The handler hooks a runtime loaded now on a short thread of its own,
   * which may end after this one: its end is not the application's. */
  if (strcmp(scenario, "late-runtime-exit-thread") == 0) {
    LoadLibraryA("msvcr100.dll");
    ExitThread(3);
  }
  if (strcmp(scenario, "fiber-null") == 0) OnFiber("null");
  if (strcmp(scenario, "fiber-overflow") == 0) OnFiber("overflow");
  if (strcmp(scenario, "fiber-near-end") == 0) OnFiber("near-end");
  if (strcmp(scenario, "broken-chain") == 0) BrokenChain();
  if (strcmp(scenario, "loaderlock-overflow") == 0) {
    HANDLE held = CreateEventA(NULL, TRUE, FALSE, "PelorinLoaderLockHeld");
    CreateThread(NULL, 0, HoldLoaderLock, NULL, 0, NULL);
    if (WaitForSingleObject(held, 10000) != WAIT_OBJECT_0) return 4;
    Sink = Overflow(0);
  }
  if (strcmp(scenario, "fragmented-overflow") == 0) {
    FragmentAddressSpace();
    Sink = Overflow(0);
  }
  if (strncmp(scenario, "fpu-", 4) == 0) FloatingCrash(scenario + 4);
  return 5;
}
