/* A crash program for the debug-information names: main -> f1 -> ... -> f6,
 * each a function of its own, and f6 writes through null.
 *   dwarf_chain [ex] [swap FILE]
 *     "ex" installs the handler through NewExceptionHandlerEx (the extended
 *     report); "swap FILE" first puts FILE where the running executable's
 *     file was (the running one moved aside), so that the file on disk is no
 *     longer the image in memory
 */
#include <string.h>
#include <windows.h>

#include "Pelorin.h"

volatile int Depth;
/* Null, and the compiler cannot know it: the write stays at -O2. */
int* volatile Target;

__attribute__((noinline)) void f6(void) { *Target = Depth; }
__attribute__((noinline)) void f5(void) {
  f6();
  ++Depth;
}
__attribute__((noinline)) void f4(void) {
  f5();
  ++Depth;
}
__attribute__((noinline)) void f3(void) {
  f4();
  ++Depth;
}
__attribute__((noinline)) void f2(void) {
  f3();
  ++Depth;
}
__attribute__((noinline)) void f1(void) {
  f2();
  ++Depth;
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "swap") != 0) continue;
    char self[MAX_PATH], aside[MAX_PATH + 8];
    DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 3;
    strcpy(aside, self);
    strcat(aside, ".old");
    if (!MoveFileA(self, aside) || !CopyFileA(argv[i + 1], self, FALSE)) return 4;
  }
  if (argc > 1 && strcmp(argv[1], "ex") == 0) {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = "Chain";
    NewExceptionHandlerEx(&options);
  } else {
    NewExceptionHandler(0, "Chain");
  }
  f1();
  return Depth;
}
