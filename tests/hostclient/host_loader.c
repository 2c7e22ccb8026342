/* Loads Pelorin.dll from a given path, has it write reports by calling its
 * filter, and unloads it again, so that the library lets the host go at that
 * moment. Notes in loader.log (working directory) whether TARVIK.DLL is still
 * loaded afterwards.
 *
 *   host_loader PELORIN_PATH REPORTS */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testkit/crash_kit.h"

typedef void*(__cdecl* NewFunction)(unsigned long, const char*);
typedef void(__cdecl* DeleteFunction)(void*);

int main(int argc, char** argv) {
  FILE* log = fopen("loader.log", "a");
  if (!log || argc < 3) return 2;
  HMODULE pelorin = LoadLibraryA(argv[1]);
  if (!pelorin) {
    fprintf(log, "no Pelorin.dll\n");
    return 4;
  }
  NewFunction create = (NewFunction)(void*)GetProcAddress(pelorin, "NewExceptionHandler");
  DeleteFunction destroy = (DeleteFunction)(void*)GetProcAddress(pelorin, "DeleteExceptionHandler");
  SetUnhandledExceptionFilter(NULL);
  void* handler = create(0, "App");
  int count = atoi(argv[2]);
  for (int i = 0; i < count; ++i) CallFilterCaptured(0xC0000005);
  destroy(handler);
  FreeLibrary(pelorin);
  fprintf(log, "pelorin-loaded=%d tarvik-loaded=%d\n", GetModuleHandleA("Pelorin.dll") != NULL,
          GetModuleHandleA("TARVIK.DLL") != NULL);
  fclose(log);
  return 0;
}
