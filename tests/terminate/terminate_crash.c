/* Ends through the C runtime, never through an exception of its own.
 *
 *   terminate_crash MODE SCENARIO
 *   MODE      none | install | deleted (see pelorin_mode.h)
 *   SCENARIO  abort            abort()
 *             assert           a failed assert
 *             wassert          msvcrt.dll's _wassert, the wide form of a failed assert
 *             raise            raise(SIGABRT), no handler
 *             ownabort         abort() with a SIGABRT handler of the program's own
 *                              installed first (it writes a line and returns)
 *             ucrt-abort       ucrtbase.dll's abort()
 *             ucrt-invalid     an invalid parameter to a ucrtbase.dll function
 *             ucrt-purecall    ucrtbase.dll's pure-virtual-call entry
 *             ucrt-ownpurecall the same with a pure-virtual-call handler of the
 *                              program's own installed first (it writes a line)
 *             ucrt-owninvalid  ucrt-invalid with an invalid-parameter handler of
 *                              the program's own installed first (it writes a
 *                              line and returns: the call fails, the program goes on)
 *             late-ucrt-abort  ucrt-abort, with ucrtbase.dll loaded only after the
 *                              handler was installed
 *             ucrt-terminate   ucrtbase.dll's terminate()
 *             msvcrt-terminate msvcrt.dll's terminate()
 *
 * Writes "ended normally" to stderr if it gets past the scenario. */
#undef NDEBUG
#include <assert.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelorin_mode.h"

static void __cdecl OwnAbortHandler(int signal) {
  fprintf(stderr, "own handler %d\n", signal);
  fflush(stderr);
}

typedef void(__cdecl* VoidFunction)(void);
typedef void(__cdecl* InvalidHandler)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                      uintptr_t);
typedef void*(__cdecl* SetHandlerFunction)(void*);

static void __cdecl OwnPurecall(void) {
  fprintf(stderr, "own purecall handler\n");
  fflush(stderr);
}

static void __cdecl OwnInvalid(const wchar_t* e, const wchar_t* f, const wchar_t* file,
                               unsigned line, uintptr_t r) {
  (void)e, (void)f, (void)file, (void)line, (void)r;
  fprintf(stderr, "own invalid-parameter handler\n");
  fflush(stderr);
}
typedef int(__cdecl* StrcpySFunction)(char*, size_t, const char*);
typedef void(__cdecl* WideAssertFunction)(const wchar_t*, const wchar_t*, unsigned);

static __attribute__((noinline)) void Scenario(const char* scenario, HMODULE ucrt) {
  int never = scenario[0] == 0;
  if (strcmp(scenario, "abort") == 0) abort();
  if (strcmp(scenario, "assert") == 0) assert(never && "scenario asserts");
  if (strcmp(scenario, "raise") == 0) raise(SIGABRT);
  if (strcmp(scenario, "wassert") == 0)
    ((WideAssertFunction)(void*)GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_wassert"))(
        L"never", L"scenario.c", 1);
  if (strcmp(scenario, "ownabort") == 0) abort();
  if (ucrt && (strcmp(scenario, "ucrt-abort") == 0 || strcmp(scenario, "late-ucrt-abort") == 0))
    ((VoidFunction)(void*)GetProcAddress(ucrt, "abort"))();
  if (ucrt && (strcmp(scenario, "ucrt-invalid") == 0 || strcmp(scenario, "ucrt-owninvalid") == 0))
    ((StrcpySFunction)(void*)GetProcAddress(ucrt, "strcpy_s"))(NULL, 0, "x");
  if (ucrt && (strcmp(scenario, "ucrt-purecall") == 0 || strcmp(scenario, "ucrt-ownpurecall") == 0))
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
  if (ucrt && strcmp(scenario, "ucrt-ownpurecall") == 0)
    ((SetHandlerFunction)(void*)GetProcAddress(ucrt, "_set_purecall_handler"))((void*)OwnPurecall);
  if (ucrt && strcmp(scenario, "ucrt-owninvalid") == 0)
    ((SetHandlerFunction)(void*)GetProcAddress(ucrt, "_set_invalid_parameter_handler"))(
        (void*)OwnInvalid);
  if (!ApplyMode(argv[1])) return 4;
  if (strcmp(scenario, "late-ucrt-abort") == 0) {
    ucrt = LoadLibraryA("ucrtbase.dll");
    /* The handler hooks it on a thread of its own once the load is over: wait
     * until its pure-virtual-call handler shows that (at most 5 s). */
    typedef void*(__cdecl * GetHandlerFunction)(void);
    GetHandlerFunction get =
        (GetHandlerFunction)(void*)GetProcAddress(ucrt, "_get_purecall_handler");
    for (int i = 0; i < 500 && strcmp(argv[1], "install") == 0 && get && !get(); ++i) Sleep(10);
  }
  Scenario(scenario, ucrt);
  fprintf(stderr, "ended normally\n");
  return 0;
}
