// A crash program for the symbolizer tests: optimised, without debug
// information, the null write in the rarely taken branch of Check, which
// GCC moves to the function's ".cold" part (symbol "__Z5Checki.cold").
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "Pelorin.h"

int* volatile Target = nullptr;

__attribute__((cold, noinline)) void Complain(const char* what) { fprintf(stderr, "%s\n", what); }

__attribute__((noinline)) int Check(int v) {
  if (__builtin_expect(v == 7, 0)) {
    Complain("seven");
    *Target = v;
    return 0;
  }
  return v * 3;
}

int main(int argc, char**) {
  PelorinOptions options;
  memset(&options, 0, sizeof options);
  options.Size = sizeof options;
  options.ApplicationName = "Sym";
  NewExceptionHandlerEx(&options);
  return Check(argc + 6);
}
