/* Crash programs for the crash matrix: each scenario gets into trouble in its
 * own way with Pelorin's handler installed (and no other filter before it).
 *
 *   crash_matrix SCENARIO [ARG]
 *
 * It notes in matrix.log what the test needs to know (addresses, calls of the
 * previous filter). The report goes to Matrix.ZRL. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "support/crash_kit.h"

/* The recursions end in a fault, on purpose. */
#pragma GCC diagnostic ignored "-Winfinite-recursion"



static volatile int Sink;

static void __attribute__((noinline)) NullRead(void) { Sink = *(volatile int*)0; }
static void __attribute__((noinline)) NullWrite(void) { *(volatile int*)0 = 1; }

static void __attribute__((noinline)) ReadOnlyWrite(void) {
  volatile int* page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
  *page = 1;
}

static void __attribute__((noinline)) JumpUnmapped(void) {
  /* An address in a freed region: nothing is mapped there any more. */
  void* region = VirtualAlloc(NULL, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  VirtualFree(region, 0, MEM_RELEASE);
  Note("target=%p", region);
  ((void (*)(void))region)();
}

static void __attribute__((noinline)) NullCall(void) {
  void (*volatile function)(void) = NULL;
  function();
}

static int __attribute__((noinline)) Divide(int a, int b) { return a / b; }

static void __attribute__((noinline)) Breakpoint(void) { __asm__ volatile("int3"); }
static void __attribute__((noinline)) Undefined(void) { __asm__ volatile("ud2"); }
static void __attribute__((noinline)) Privileged(void) { __asm__ volatile("hlt"); }

static int __attribute__((noinline)) Compare(const void* a, const void* b) {
  (void)b;
  if (*(const int*)a == 3) *(volatile int*)0 = 3;
  return *(const int*)a - *(const int*)b;
}

static void __attribute__((noinline)) SmashedStack(void) {
  /* Overwrite this frame's saved frame pointer and return address, then fault. */
  volatile unsigned* frame = (volatile unsigned*)__builtin_frame_address(0);
  frame[0] = 0x13572468;
  frame[1] = 0x24681357;
  *(volatile int*)0 = 1;
}

static int __attribute__((noinline)) Recurse(int depth) {
  volatile int local = depth;
  if (depth == 0) *(volatile int*)0 = 1;
  return Recurse(depth - 1) + local;
}

static int __attribute__((noinline)) Overflow(int depth) {
  volatile char buffer[256];
  buffer[0] = (char)depth;
  return Overflow(depth + 1) + buffer[0];
}

static volatile LONG Ready;
static HANDLE Go;

static DWORD WINAPI CrashingThread(LPVOID parameter) {
  InterlockedIncrement(&Ready);
  WaitForSingleObject(Go, INFINITE);
  *(volatile int*)0 = (int)(INT_PTR)parameter;
  return 0;
}

static LONG WINAPI RaisingPrevious(EXCEPTION_POINTERS* pointers) {
  Note("previous code=%08lX", pointers->ExceptionRecord->ExceptionCode);
  *(volatile int*)0 = 2; /* a fault inside the previous filter */
  return 0;
}

int main(int argc, char** argv) {
  Log = fopen("matrix.log", "a");
  if (!Log || argc < 2) return 2;
  const char* scenario = argv[1];
  const char* arg = argc > 2 ? argv[2] : "0";

  /* The C runtime installs a filter of its own: start from none. */
  SetUnhandledExceptionFilter(NULL);
  if (strcmp(scenario, "previous") == 0) SetUnhandledExceptionFilter(RaisingPrevious);
  ExceptionHandler* handler = NewExceptionHandler(0, "Matrix");
  Note("started");

  if (strcmp(scenario, "nullread") == 0) NullRead();
  if (strcmp(scenario, "nullwrite") == 0 || strcmp(scenario, "previous") == 0) NullWrite();
  if (strcmp(scenario, "readonly") == 0) ReadOnlyWrite();
  if (strcmp(scenario, "unmapped") == 0) JumpUnmapped();
  if (strcmp(scenario, "nullcall") == 0) NullCall();
  if (strcmp(scenario, "divide") == 0) Sink = Divide(7, atoi(arg));
  if (strcmp(scenario, "int3") == 0) Breakpoint();
  if (strcmp(scenario, "ud2") == 0) Undefined();
  if (strcmp(scenario, "privileged") == 0) Privileged();
  if (strcmp(scenario, "raise") == 0) RaiseException(strtoul(arg, NULL, 16), 0, 0, NULL);
  if (strcmp(scenario, "dll") == 0) {
    HMODULE dll = LoadLibraryA("versioned_fixture.dll");
    int(__cdecl * crash)(int) = (int(__cdecl*)(int))(void*)GetProcAddress(dll, "FixtureCrash");
    Note("dll=%p crash=%p", (void*)dll, (void*)crash);
    if (crash) crash(5);
  }
  if (strcmp(scenario, "qsort") == 0) {
    int values[] = {5, 1, 4, 3, 2};
    qsort(values, 5, sizeof values[0], Compare);
  }
  if (strcmp(scenario, "smashed") == 0) SmashedStack();
  if (strcmp(scenario, "recursion") == 0) Sink = Recurse(atoi(arg));
  if (strcmp(scenario, "overflow") == 0) Sink = Overflow(0);
  if (strcmp(scenario, "threads") == 0) {
    int count = atoi(arg);
    Go = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (int i = 0; i < count; ++i) CreateThread(NULL, 0, CrashingThread, (LPVOID)(INT_PTR)(i + 1), 0, NULL);
    while (Ready < count) Sleep(1);
    SetEvent(Go);
    Sleep(INFINITE);
  }
  if (strcmp(scenario, "together") == 0) {
    /* Crash when the test says so, at the same moment as another process. */
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, arg);
    Note("waiting %p", (void*)go);
    WaitForSingleObject(go, 30000);
    NullWrite();
  }
  if (strcmp(scenario, "deleted") == 0) {
    DeleteExceptionHandler(handler);
    NullWrite();
  }
  Note("no crash");
  return 3;
}
