/* A crash program built as an MSVC-style binary with a PDB (clang and
 * lld-link): no C runtime, its own entry point, and only the few system
 * functions it declares. The system's debug-help walker stops after the first
 * frame of such a build; the call stack must still reach Start. It logs the
 * addresses of its functions to crash.log, then crashes three calls deep. */
#include "Pelorin.h"

#include "testkit/nocrt/Kernel32.h"

static void AppendHex(char** at, unsigned long n) {
  for (int shift = 28; shift >= 0; shift -= 4) *(*at)++ = "0123456789ABCDEF"[(n >> shift) & 15];
}

static void Note(const char* key, const void* address) {
  char text[64];
  char* at = text;
  unsigned long written;
  Append(&at, key);
  Append(&at, "=");
  AppendHex(&at, (unsigned long)address);
  Append(&at, "\n");
  HANDLE log = CreateFileA("crash.log", 4 /* FILE_APPEND_DATA */, 1, 0, 4 /* OPEN_ALWAYS */, 0, 0);
  WriteFile(log, text, (unsigned long)(at - text), &written, 0);
  CloseHandle(log);
}

__declspec(noinline) void PdbInner(int* volatile* slot) { **slot = 5; }

__declspec(noinline) void PdbMiddle(int* volatile* slot) {
  PdbInner(slot);
  Note("not", 0);
}

__declspec(noinline) void PdbOuter(void) {
  int* volatile target = 0;
  PdbMiddle(&target);
  Note("not", 0);
}

void Start(void) {
  Note("inner", (const void*)PdbInner);
  Note("middle", (const void*)PdbMiddle);
  Note("outer", (const void*)PdbOuter);
  Note("start", (const void*)Start);
  NewExceptionHandler(0, "App");
  PdbOuter();
  ExitProcess(3);
}
