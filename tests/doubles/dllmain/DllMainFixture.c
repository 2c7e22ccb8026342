/* A DLL whose entry point misbehaves on DLL_PROCESS_ATTACH, while the loader
 * lock is held, as the variable PELORIN_DLLMAIN says:
 *   hold      signals the event "PelorinLoaderLockHeld" and never returns
 *   crash     an access violation
 *   overflow  recurses until less than 12 KB of stack is left, then a stack
 *             overflow
 * Wine's loader takes every exception raised inside an entry point for
 * itself (the load just fails), so "crash" and "overflow" hand the exception
 * to the installed filter as the system does with an unhandled one, and end
 * the process the way the system then would. Anything else: a plain load. */
#include <windows.h>
#include <stdint.h>
#include <string.h>

#include "support/crash_kit.h"

static volatile int Sink;

static void Report(DWORD code) {
  LONG disposition = CallFilterCaptured(code);
  if (disposition == EXCEPTION_EXECUTE_HANDLER) TerminateProcess(GetCurrentProcess(), code);
}

static uint32_t StackLeftHere(void) {
  volatile char here = 0;
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery((const void*)&here, &info, sizeof info);
  return (uint32_t)(uintptr_t)&here - (uint32_t)(uintptr_t)info.AllocationBase;
}

static int __attribute__((noinline)) Overflow(int depth) {
  volatile char buffer[256];
  buffer[0] = (char)depth;
  if (StackLeftHere() < 12 * 1024) {
    Report(EXCEPTION_STACK_OVERFLOW);
    return 0;
  }
  return Overflow(depth + 1) + buffer[0];
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char mode[16];
  DWORD n = GetEnvironmentVariableA("PELORIN_DLLMAIN", mode, sizeof mode);
  if (n == 0 || n >= sizeof mode) return TRUE;
  if (strcmp(mode, "hold") == 0) {
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, "PelorinLoaderLockHeld");
    if (held) SetEvent(held);
    Sleep(INFINITE);
  }
  if (strcmp(mode, "crash") == 0) Report(EXCEPTION_ACCESS_VIOLATION);
  if (strcmp(mode, "overflow") == 0) Sink = Overflow(0);
  return TRUE;
}
