/* How a termination program runs: without Pelorin.dll in the process at all,
 * with its handler installed, or with the handler installed and removed again
 * before the end. The runtimes a scenario needs are loaded first. */
#ifndef PELORIN_TERMINATE_MODE_H
#define PELORIN_TERMINATE_MODE_H

#include <windows.h>
#include <string.h>

typedef void*(__cdecl* NewHandlerFunction)(unsigned long, const char*);
typedef void(__cdecl* DeleteHandlerFunction)(void*);

/* Returns 0 when the mode is unknown or Pelorin.dll cannot be used. */
static int ApplyMode(const char* mode) {
  if (strcmp(mode, "none") == 0) return 1;
  HMODULE pelorin = LoadLibraryA("Pelorin.dll");
  if (!pelorin) return 0;
  NewHandlerFunction create =
      (NewHandlerFunction)(void*)GetProcAddress(pelorin, "NewExceptionHandler");
  DeleteHandlerFunction destroy =
      (DeleteHandlerFunction)(void*)GetProcAddress(pelorin, "DeleteExceptionHandler");
  if (!create || !destroy) return 0;
  void* handler = create(0, "App");
  if (strcmp(mode, "install") == 0) return handler != NULL;
  if (strcmp(mode, "deleted") == 0) {
    destroy(handler);
    return 1;
  }
  return 0;
}

#endif
