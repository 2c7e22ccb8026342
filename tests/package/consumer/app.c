/* A consumer of Pelorin as an application builds it: it prints the version its
 * header names and the version resource of the Pelorin.dll it loaded, installs
 * the handler under the name given as its argument, and crashes. */
#include <windows.h>
#include <stdio.h>

#include "Pelorin.h"

static void PrintDllVersion(void) {
  char path[MAX_PATH];
  DWORD ignored = 0, size;
  static char data[4096];
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (!GetModuleFileNameA(GetModuleHandleA("Pelorin.dll"), path, sizeof path)) return;
  size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0 || size > sizeof data || !GetFileVersionInfoA(path, 0, size, data)) return;
  if (!VerQueryValueA(data, "\\", (void**)&fixed, &length)) return;
  printf("dll %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
         (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
         (unsigned)LOWORD(fixed->dwFileVersionLS));
}

static int* volatile Nowhere; /* volatile: the compiler cannot know it is null */

static void __attribute__((noinline)) Crash(void) { *Nowhere = 1; }

int main(int argc, char** argv) {
  printf("header %s %d.%d.%d\n", PELORIN_VERSION_STRING, PELORIN_VERSION_MAJOR,
         PELORIN_VERSION_MINOR, PELORIN_VERSION_PATCH);
  PrintDllVersion();
  if (!NewExceptionHandler(0, argc > 1 ? argv[1] : "Consumer")) return 2;
  fflush(stdout);
  Crash();
  return 0;
}
