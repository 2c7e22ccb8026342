/* The crash program of the size and time bounds: stacks and processes that
 * would make a report without bounds tens of megabytes long or minutes slow.
 *
 *   bounds_crash FORM alloca          12 MB of alloca in one frame, on a 32 MB
 *                                     thread, then a null write
 *   bounds_crash FORM deep N          N nested frames of 16 KB locals each, on
 *                                     a 32 MB thread, then a null write
 *   bounds_crash FORM modules N       loads copies\m000.dll .. copies\m<N-1>.dll,
 *                                     then a null write on the main thread
 *   bounds_crash FORM scripted        writes walk.txt for the scripted IMAGEHLP
 *                                     double (the faulting frame, then main's),
 *                                     then a null write
 *
 * FORM: "extended" (NewExceptionHandlerEx, extra sections on) or "original"
 * (PELORIN_NO_EXTRA_SECTIONS). The report is Bounds.ZRL beside the program.
 * A filter installed before Pelorin's, which it calls after the report, logs
 * the milliseconds from the fault to the report's end to bounds.log. */
#include <windows.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

static DWORD FaultTick;
static int Depth;

static LONG WINAPI AfterReport(EXCEPTION_POINTERS* pointers) {
  (void)pointers;
  Note("report_ms=%lu", (unsigned long)(GetTickCount() - FaultTick));
  return EXCEPTION_EXECUTE_HANDLER;
}

static void __attribute__((noinline)) Fault(void) {
  int* volatile target = NULL;
  FaultTick = GetTickCount();
  *target = 1;
}

/* The bytes of the big frame say where they are, so that the test can tell
 * the head of a cut dump from its tail. */
static void __attribute__((noinline)) BigFrame(void) {
  const size_t size = 12u * 1024 * 1024;
  volatile unsigned char* area = (volatile unsigned char*)alloca(size);
  for (size_t i = 0; i < size; ++i) area[i] = (unsigned char)('A' + (i >> 20));
  Fault();
  area[0] = 0;
}

/* The double's walker hands back this frame, then the caller's. */
static void __attribute__((noinline)) ScriptedFault(void) {
  void** frame = (void**)__builtin_frame_address(0);
  FILE* script = fopen("walk.txt", "w");
  if (!script) return;
  fprintf(script, "start\n%lX %lX\n", (unsigned long)(ULONG_PTR)__builtin_return_address(0),
          (unsigned long)(ULONG_PTR)frame[0]);
  fclose(script);
  int* volatile target = NULL;
  FaultTick = GetTickCount();
  *target = 1;
}

static int __attribute__((noinline)) Nest(int depth) {
  volatile char locals[16 * 1024];
  memset((char*)locals, 'a' + depth % 26, sizeof locals);
  if (depth <= 1) {
    Fault();
    return locals[0];
  }
  return Nest(depth - 1) + locals[1]; /* not a tail call */
}

static DWORD WINAPI Alloca(LPVOID unused) {
  (void)unused;
  BigFrame();
  return 0;
}

static DWORD WINAPI Deep(LPVOID unused) {
  (void)unused;
  return (DWORD)Nest(Depth);
}

static int OnBigThread(LPTHREAD_START_ROUTINE run) {
  HANDLE thread =
      CreateThread(NULL, 32u * 1024 * 1024, run, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
  if (!thread) return 5;
  WaitForSingleObject(thread, INFINITE);
  return 3;
}

int main(int argc, char** argv) {
  Log = fopen("bounds.log", "w");
  if (!Log || argc < 3) return 2;
  SetUnhandledExceptionFilter(AfterReport);
  PelorinOptions options;
  memset(&options, 0, sizeof options);
  options.Size = sizeof options;
  options.ApplicationName = "Bounds";
  if (strcmp(argv[1], "original") == 0) options.Flags = PELORIN_NO_EXTRA_SECTIONS;
  if (!NewExceptionHandlerEx(&options)) return 4;
  int count = argc > 3 ? atoi(argv[3]) : 0;
  if (strcmp(argv[2], "alloca") == 0) return OnBigThread(Alloca);
  if (strcmp(argv[2], "deep") == 0) {
    Depth = count;
    return OnBigThread(Deep);
  }
  if (strcmp(argv[2], "scripted") == 0) {
    ScriptedFault();
    return 3;
  }
  if (strcmp(argv[2], "modules") == 0) {
    int loaded = 0;
    for (int i = 0; i < count; ++i) {
      char name[64];
      sprintf(name, "copies\\m%03d.dll", i);
      if (LoadLibraryA(name)) ++loaded;
    }
    Note("loaded=%d", loaded);
    Fault();
  }
  return 2;
}
