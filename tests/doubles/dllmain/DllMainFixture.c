/* A DLL whose entry point misbehaves on DLL_PROCESS_ATTACH, as the variable
 * PELORIN_DLLMAIN says, while the loader lock is held:
 *   hold      signals the event "PelorinLoaderLockHeld" and never returns
 *   crash     writes to address 0
 *   overflow  recurses until the stack is used up
 * Anything else: it loads like any DLL. */
#include <windows.h>
#include <string.h>

#pragma GCC diagnostic ignored "-Winfinite-recursion"

static volatile int Sink;

static int __attribute__((noinline)) Overflow(int depth) {
  volatile char buffer[256];
  buffer[0] = (char)depth;
  return Overflow(depth + 1) + buffer[0];
}

static void __attribute__((noinline)) CrashInEntry(void) { *(volatile int*)0 = 0x44; }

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
  if (strcmp(mode, "crash") == 0) CrashInEntry();
  if (strcmp(mode, "overflow") == 0) Sink = Overflow(0);
  return TRUE;
}
