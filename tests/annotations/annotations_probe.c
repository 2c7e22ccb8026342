/* A crash program that attaches annotations before it crashes.
 *
 *   annotations_probe ENTRY FLAGS SCENARIO
 *
 * ENTRY: "plain" (NewExceptionHandler) or "ex" (NewExceptionHandlerEx with
 * FLAGS in hex). SCENARIO: "set" (a few keys, one replaced, one removed, a
 * value with control bytes), "none" (no annotation), "busy" (other threads
 * keep changing their keys while the main thread crashes). The report goes
 * to App.ZRL beside the program; what it saw goes to probe.log. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

static volatile int* volatile Target;

/* Sets and removes its own key for ever, each value one letter repeated. */
static DWORD WINAPI Churn(void* argument) {
  const int number = (int)(INT_PTR)argument;
  char key[16], value[201];
  sprintf(key, "busy%d", number);
  for (unsigned i = 0;; ++i) {
    unsigned length = 1 + i % 200;
    memset(value, 'a' + (int)(i % 26), length);
    value[length] = 0;
    PelorinSetAnnotation(key, (i % 7) == 6 ? NULL : value);
  }
  return 0;
}

int main(int argc, char** argv) {
  Log = fopen("probe.log", "a");
  if (!Log || argc < 4) return 2;
  const char* scenario = argv[3];
  if (strcmp(scenario, "set") == 0) {
    /* Before the handler is installed: kept all the same. */
    int a = PelorinSetAnnotation("channel", "nightly");
    int b = PelorinSetAnnotation("user", "4f2a-anon");
    int c = PelorinSetAnnotation("document", "C:\\Docs\\plan.txt");
    int d = PelorinSetAnnotation("channel", "beta");
    int e = PelorinSetAnnotation("user", NULL);
    int f = PelorinSetAnnotation("note", "line one\r\nline\ttwo");
    int g = PelorinSetAnnotation("bad=key", "x");
    Note("set %d %d %d %d %d %d %d", a, b, c, d, e, f, g);
  }
  if (strcmp(argv[1], "plain") == 0) {
    NewExceptionHandler(0, "App");
  } else {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = "App";
    options.Flags = strtoul(argv[2], NULL, 16);
    NewExceptionHandlerEx(&options);
  }
  if (strcmp(scenario, "set") == 0) PelorinSetAnnotation("after", "installed");
  if (strcmp(scenario, "busy") == 0) {
    PelorinSetAnnotation("steady", "kept");
    for (int t = 0; t < 3; ++t) CreateThread(NULL, 0, Churn, (void*)(INT_PTR)t, 0, NULL);
    Sleep(50);
  }
  Note("crashing");
  Target = (int*)0;
  *Target = 1;
  Note("no crash");
  return 3;
}
