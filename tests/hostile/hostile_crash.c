/* A crash program for the hostile-module tests: loads one damaged module
 * file and crashes inside it, so that the module is on the call stack the
 * report walks.
 *
 *   hostile_crash DLL RVA       installs the handler, loads DLL, calls the
 *                               function at RVA of it (FixtureCrash of the
 *                               fixture, which writes through null)
 *   hostile_crash DLL RVA load  only loads DLL: exit code 0 when the loader
 *                               accepts it, 3 when not */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"

typedef int (*FixtureFunction)(int);

/* A frame of the program below the module's, so that the walk goes from the
 * damaged module back into the program. */
static int __attribute__((noinline)) CallIntoModule(FixtureFunction f, int value) {
  int result = f(value);
  return result + 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int loadOnly = argc > 3 && strcmp(argv[3], "load") == 0;
  if (!loadOnly) NewExceptionHandler(0, "App");
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == NULL) {
    fprintf(stderr, "not loaded: %lu\n", GetLastError());
    return 3;
  }
  if (loadOnly) return 0;
  unsigned long rva = strtoul(argv[2], NULL, 16);
  FixtureFunction f = (FixtureFunction)(void*)((char*)module + rva);
  return CallIntoModule(f, 7);
}
