/* Ends through the C runtime, never through an exception of its own.
 *
 *   terminate_crash MODE SCENARIO
 *   MODE      none | install | deleted (see pelorin_mode.h)
 *   SCENARIO  abort            abort()
 *             assert           a failed assert
 *             raise            raise(SIGABRT), no handler
 *             ownabort         abort() with a SIGABRT handler of the program's own
 *                              installed first (it writes a line and returns)
 *             ucrt-abort       ucrtbase.dll's abort()
 *             ucrt-invalid     an invalid parameter to a ucrtbase.dll function
 *             ucrt-purecall    ucrtbase.dll's pure-virtual-call entry
 *             ucrt-terminate   ucrtbase.dll's terminate()
 *             msvcrt-terminate msvcrt.dll's terminate()
 *
 * Writes "ended normally" to stderr if it gets past the scenario. */
#undef NDEBUG
#include <assert.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelorin_mode.h"

static void __cdecl OwnAbortHandler(int signal) {
  fprintf(stderr, "own handler %d\n", signal);
  fflush(stderr);
}

typedef void (__cdecl* VoidFunction)(void);
typedef int (__cdecl* StrcpySFunction)(char*, size_t, const char*);

static __attribute__((noinline)) void Scenario(const char* scenario, HMODULE ucrt) {
  int never = scenario[0] == 0;
  if (strcmp(scenario, "abort") == 0) abort();
  if (strcmp(scenario, "assert") == 0) assert(never && "scenario asserts");
  if (strcmp(scenario, "raise") == 0) raise(SIGABRT);
  if (strcmp(scenario, "ownabort") == 0) abort();
  if (ucrt && strcmp(scenario, "ucrt-abort") == 0) ((VoidFunction)(void*)GetProcAddress(ucrt, "abort"))();
  if (ucrt && strcmp(scenario, "ucrt-invalid") == 0)
    ((StrcpySFunction)(void*)GetProcAddress(ucrt, "strcpy_s"))(NULL, 0, "x");
  if (ucrt && strcmp(scenario, "ucrt-purecall") == 0)
    ((VoidFunction)(void*)GetProcAddress(ucrt, "_purecall"))();
  if (ucrt && strcmp(scenario, "ucrt-terminate") == 0)
    ((VoidFunction)(void*)GetProcAddress(ucrt, "terminate"))();
  if (strcmp(scenario, "msvcrt-terminate") == 0)
    ((VoidFunction)(void*)GetProcAddress(GetModuleHandleA("msvcrt.dll"), "?terminate@@YAXXZ"))();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* scenario = argv[2];
  if (strcmp(scenario, "ownabort") == 0) signal(SIGABRT, OwnAbortHandler);
  HMODULE ucrt = strncmp(scenario, "ucrt-", 5) == 0 ? LoadLibraryA("ucrtbase.dll") : NULL;
  if (!ApplyMode(argv[1])) return 4;
  Scenario(scenario, ucrt);
  fprintf(stderr, "ended normally\n");
  return 0;
}
