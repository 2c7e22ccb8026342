/* An MSVC-style consumer built without MSVC's headers or libraries: clang for
 * i686-pc-windows-msvc, no C runtime, an entry point of its own, linked by
 * lld-link against Pelorin.lib with x86's default /SAFESEH. It declares the
 * few system functions it calls, and installs through the extended entry
 * point (the MinGW consumers use the original one). */
#include "Pelorin.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static int* volatile Nowhere; /* volatile: the compiler cannot know it is null */

static void Say(const char* text, unsigned long size) {
  unsigned long written = 0;
  WriteFile(GetStdHandle((unsigned long)-11), text, size, &written, 0);
}

/* Static, so zeroed without memset: there is no C runtime. */
static PelorinOptions Options;

void __cdecl Start(void) {
  Options.Size = sizeof Options;
  Options.ApplicationName = "MsvcConsumer";
  if (!NewExceptionHandlerEx(&Options)) ExitProcess(2);
  Say("installed\r\n", 11);
  *Nowhere = 1;
  ExitProcess(0);
}
