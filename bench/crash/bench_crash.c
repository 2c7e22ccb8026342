/* The crash program of the crash benchmark: recurses to a chosen depth, then
 * writes through a null pointer, with one of two in-process crash handlers.
 *
 *   bench_crash pelorin DEPTH    Pelorin.dll installed (NewExceptionHandler),
 *                                with a filter installed before it that
 *                                ReportFilter calls after the report
 *   bench_crash pelorin-ext DEPTH  the same with NewExceptionHandlerEx (the
 *                                extended report, its Modules section included)
 *   bench_crash minidump DEPTH   a filter that loads dbghelp.dll and writes
 *                                MiniDumpWriteDump(MiniDumpNormal) to Bench.dmp
 *
 * A third argument N first loads copies\m000.dll .. copies\m<N-1>.dll (the
 * cost of the modules a process has loaded).
 *
 * The handling time (from just before the fault to the end of the handler's
 * work, both read inside this process) goes to timing.txt as "handling_us=N". */
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"

typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

static LARGE_INTEGER FaultTime;

static unsigned long MicrosecondsSinceFault(void) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (unsigned long)((now.QuadPart - FaultTime.QuadPart) * 1000000 / frequency.QuadPart);
}

static void WriteTiming(const char* extra) {
  unsigned long us = MicrosecondsSinceFault();
  FILE* out = fopen("timing.txt", "w");
  if (!out) return;
  fprintf(out, "handling_us=%lu %s\n", us, extra);
  fclose(out);
}

/* Called by ReportFilter once the report is written. */
static LONG WINAPI AfterReport(EXCEPTION_POINTERS* pointers) {
  (void)pointers;
  WriteTiming("");
  return EXCEPTION_EXECUTE_HANDLER;
}

static LONG WINAPI WriteMiniDump(EXCEPTION_POINTERS* pointers) {
  char result[64];
  unsigned long entered = MicrosecondsSinceFault();
  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  unsigned long loaded = MicrosecondsSinceFault();
  strcpy(result, "dbghelp=missing");
  MiniDumpWriteDumpFn write =
      dbghelp ? (MiniDumpWriteDumpFn)(void (*)(void))GetProcAddress(dbghelp, "MiniDumpWriteDump")
              : NULL;
  if (write) {
    HANDLE file = CreateFileA("Bench.dmp", GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    MINIDUMP_EXCEPTION_INFORMATION info;
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = pointers;
    info.ClientPointers = FALSE;
    BOOL ok = file != INVALID_HANDLE_VALUE && write(GetCurrentProcess(), GetCurrentProcessId(),
                                                    file, MiniDumpNormal, &info, NULL, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    sprintf(result, "%s filter_us=%lu loaded_us=%lu", ok ? "minidump=ok" : "minidump=failed",
            entered, loaded);
  }
  WriteTiming(result);
  return EXCEPTION_EXECUTE_HANDLER;
}

static void __attribute__((noinline)) Fault(void) {
  int* volatile target = NULL;
  QueryPerformanceCounter(&FaultTime);
  *target = 1;
}

int __attribute__((noinline)) Recurse(int depth) {
  if (depth <= 1) {
    Fault();
    return 0;
  }
  return Recurse(depth - 1) + 1; /* not a tail call */
}

/* Installation leaves its own return addresses in the stack that the deep
 * frames then reuse; clearing it makes reports of two builds of the library
 * comparable byte for byte. */
static void __attribute__((noinline)) ClearStackBelow(void) {
  volatile unsigned char area[256 * 1024];
  for (unsigned i = 0; i < sizeof area; ++i) area[i] = 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int depth = atoi(argv[2]);
  int modules = argc > 3 ? atoi(argv[3]) : 0;
  for (int i = 0; i < modules; ++i) {
    char name[64];
    sprintf(name, "copies\\m%03d.dll", i);
    if (!LoadLibraryA(name)) return 5;
  }
  if (strcmp(argv[1], "pelorin") == 0) {
    SetUnhandledExceptionFilter(AfterReport);
    if (!NewExceptionHandler(0, "Bench")) return 4;
  } else if (strcmp(argv[1], "pelorin-ext") == 0) {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = "Bench";
    SetUnhandledExceptionFilter(AfterReport);
    if (!NewExceptionHandlerEx(&options)) return 4;
  } else if (strcmp(argv[1], "minidump") == 0) {
    SetUnhandledExceptionFilter(WriteMiniDump);
  } else {
    return 2;
  }
  ClearStackBelow();
  Recurse(depth);
  return 3;
}
