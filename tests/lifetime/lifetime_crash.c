/* Ways for a process's last thread to end, each run without Pelorin.dll and
 * with its handler installed: the process must end the same way both times.
 *   lifetime_crash.exe none|install SCENARIO */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#pragma GCC diagnostic ignored "-Winfinite-recursion"

typedef void*(__cdecl* NewHandlerFunction)(unsigned long, const char*);

static int Install(const char* mode) {
  if (strcmp(mode, "none") == 0) return 1;
  HMODULE pelorin = LoadLibraryA("Pelorin.dll");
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
  while (n < 32768 && (pieces[n] = VirtualAlloc(NULL, 64 * 1024, MEM_RESERVE, PAGE_NOACCESS)))
    ++n;
  for (int i = 0; i < n; i += 2) VirtualFree(pieces[i], 0, MEM_RELEASE);
}

/* What the system does with no debugger to start. Wine starts one for an
 * unhandled exception, and its start waits for a loader lock that another
 * thread holds: a program with this filter ends all the same. */
static LONG WINAPI EndWithoutDebugger(EXCEPTION_POINTERS* exception) {
  (void)exception;
  return EXCEPTION_EXECUTE_HANDLER;
}

int main(int argc, char** argv) {
  if (argc < 3 || !LoadLibraryA("detach_marker.dll")) return 2;
  const char* scenario = argv[2];
  if (strcmp(scenario, "loaderlock-overflow") == 0) SetUnhandledExceptionFilter(EndWithoutDebugger);
  if (!Install(argv[1])) return 2;
  if (strcmp(scenario, "exit-thread") == 0) ExitThread(3);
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
  return 5;
}
