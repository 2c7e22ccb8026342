/* A crash program for the extended entry point.
 *
 *   options_probe ENTRY NAME DIR FLAGS SCENARIO
 *
 * ENTRY: "plain" (NewExceptionHandler) or "ex" (NewExceptionHandlerEx).
 * NAME: the application name; DIR: the report directory ("-" for none);
 * FLAGS: the option flags in hex. SCENARIO: write, read, execute, raise,
 * overflow (the report is then written on the library's worker thread), none.
 * Wide arguments, so that a directory outside the ANSI code page arrives whole.
 * It logs what it saw to probe.log in its working directory. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "Pelorin.h"
#include "support/crash_kit.h"

static volatile int* volatile Target;

static volatile int Deeper = 1;

static int __attribute__((noinline)) Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = (char)depth;
  return (Deeper ? Recurse(depth + 1) : 0) + pad[0];
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Log = fopen("probe.log", "a");
  if (!Log || !argv || argc < 6) return 2;
  char name[260];
  WideCharToMultiByte(CP_ACP, 0, argv[2], -1, name, sizeof name, NULL, NULL);
  const wchar_t* directory = wcscmp(argv[3], L"-") == 0 ? NULL : argv[3];
  const wchar_t* scenario = argv[5];

  ExceptionHandler* handler;
  if (wcscmp(argv[1], L"plain") == 0) {
    handler = NewExceptionHandler(0, name);
  } else {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = name;
    options.ReportDirectory = directory;
    options.Flags = wcstoul(argv[4], NULL, 16);
    handler = NewExceptionHandlerEx(&options);
  }
  Note("handler=%d thread=%lu process=%lu", handler != NULL, GetCurrentThreadId(),
       GetCurrentProcessId());

  if (wcscmp(scenario, L"write") == 0) {
    Target = (int*)0;
    *Target = 1;
  }
  if (wcscmp(scenario, L"read") == 0) {
    Target = (int*)0x10;
    Note("value=%d", *Target);
  }
  if (wcscmp(scenario, L"execute") == 0) ((void (*)(void))0x00030000)();
  if (wcscmp(scenario, L"overflow") == 0) Note("depth=%d", Recurse(0));
  if (wcscmp(scenario, L"raise") == 0) RaiseException(0xE0000001, 0, 0, NULL);
  Note("no crash");
  return 3;
}
