/* The chain f1 -> f2 -> ... -> f6 of functions that are never inlined, f6
 * writing through null, built as release builds are: optimised, most of them
 * without frame pointers. With WALK_DLL, f2 and f3 are left out and f1 calls
 * into walk_dll.dll instead (d2 -> d2b -> d3, which calls f4 back).
 *
 * With WALK_NOCRT (clang, lld-link, no C runtime) the entry point is Start;
 * otherwise main (mingw). Either way Pelorin is installed first. The frames
 * are told apart by the tests from the linker's map or symbol table. */
#include "Pelorin.h"

#ifdef WALK_NOCRT
#include "testkit/nocrt/Kernel32.h"
#define NOINLINE __declspec(noinline)
#else
#include <windows.h>
#include <string.h>
#define NOINLINE __attribute__((noinline))
#endif

#ifdef WALK_DLL
__declspec(dllimport) int d2(int (*back)(int*), int* target);
#endif

/* volatile: the compiler knows nothing about the pointer or the results. */
int* volatile Target;
volatile int Sink;

NOINLINE int f6(int* p) {
  *p = 6;
  return Sink + 6;
}

/* A stale return address below the live frames: Helper's call leaves one
 * into Helper behind, where f5 and f6 later keep their frames. */
NOINLINE int Helper2(volatile int* p) { return *p + 1; }
NOINLINE int Helper(volatile int* p) {
  int r = Helper2(p);
  Sink = r;
  return r + 2;
}

NOINLINE int f5(int* p) {
  int r = f6(p);
  Sink = r;
  return r + 5;
}

NOINLINE int f4(int* p) {
  volatile int local[16];
  for (int i = 0; i < 16; ++i) local[i] = i;
  Sink = Helper(&local[3]);
  int r = f5(p);
  Sink = r + local[5];
  return r + 4;
}

#ifndef WALK_DLL
NOINLINE int f3(int* p) {
  int r = f4(p);
  Sink = r;
  return r + 3;
}

NOINLINE int f2(int* p) {
  int r = f3(p);
  Sink = r;
  return r + 2;
}
#endif

NOINLINE int f1(void) {
#ifdef WALK_DLL
  int r = d2(f4, Target);
#else
  int r = f2(Target);
#endif
  Sink = r;
  return r + 1;
}

#ifdef WALK_NOCRT
void Start(void) {
  NewExceptionHandler(0, "App");
  Sink = f1();
  ExitProcess(3);
}
#else
/* With an argument, the extended form (NewExceptionHandlerEx). */
int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = "App";
    NewExceptionHandlerEx(&options);
  } else {
    NewExceptionHandler(0, "App");
  }
  Sink = f1();
  return 3;
}
#endif
