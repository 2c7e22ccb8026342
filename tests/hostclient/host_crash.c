/* A program linked with Pelorin.dll that reports through whatever TARVIK.DLL
 * the library finds. It notes what it did in probe.log in the working directory.
 *
 *   host_crash NAME crash        a write through null in this program
 *   host_crash NAME outside      the same from code outside every module
 *   host_crash NAME reports N    N reports in a row, by calling the filter
 *
 * NAME: the application name; "-null" passes NULL. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

int main(int argc, char** argv) {
  Log = fopen("probe.log", "a");
  if (!Log || argc < 3) return 2;
  const char* name = strcmp(argv[1], "-null") == 0 ? NULL : argv[1];
  const char* scenario = argv[2];

  if (strcmp(scenario, "reports") == 0) {
    /* Without a previous filter the guard lets every report through. */
    SetUnhandledExceptionFilter(NULL);
    NewExceptionHandler(0, name);
    int count = argc > 3 ? atoi(argv[3]) : 1;
    for (int i = 0; i < count; ++i) {
      LONG result = CallFilterCaptured(0xC0000005);
      fprintf(Log, "report %d result=%ld\n", i + 1, result);
      fflush(Log);
    }
    return 0;
  }
  NewExceptionHandler(0, name);
  if (strcmp(scenario, "crash") == 0) {
    fprintf(Log, "crash\n");
    fflush(Log);
    *(volatile int*)0 = 1;
  }
  if (strcmp(scenario, "outside") == 0) {
    unsigned char* code =
        VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    static const unsigned char bytes[] = {0xA3, 0, 0, 0, 0, 0xC3}; /* mov [0], eax; ret */
    memcpy(code, bytes, sizeof bytes);
    fprintf(Log, "site=%p\n", (void*)code);
    fflush(Log);
    ((void (*)(void))code)();
  }
  fprintf(Log, "no crash\n");
  return 3;
}
