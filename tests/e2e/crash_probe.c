/* A program that loads Pelorin.dll and gets itself into trouble in a chosen
 * way. It logs what it saw to probe.log in the working directory.
 *
 *   crash_probe NAME SCENARIO [ARG]
 *
 * NAME: the application name; "-null" passes NULL, "-empty" passes "". */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

static LONG PreviousResult = 0;
static int PreviousCalls = 0;

static LONG WINAPI Previous(EXCEPTION_POINTERS* pointers) {
  ++PreviousCalls;
  Note("previous code=%08lX record=%p calls=%d", pointers->ExceptionRecord->ExceptionCode,
       (void*)pointers->ExceptionRecord, PreviousCalls);
  return PreviousResult;
}

static LONG WINAPI Other(EXCEPTION_POINTERS* pointers) {
  (void)pointers;
  return 0;
}

extern char crash_site[];

static void __attribute__((noinline)) CrashWithRegisters(void) {
  Note("site=%p base=%p", (void*)crash_site, (void*)GetModuleHandleA(NULL));
  __asm__ volatile(
      "movl $0x11111111, %%eax\n\t"
      "movl $0x22222222, %%ebx\n\t"
      "movl $0x33333333, %%ecx\n\t"
      "movl $0x44444444, %%edx\n\t"
      "movl $0x55555555, %%esi\n\t"
      "movl $0x66666666, %%edi\n\t"
      ".globl _crash_site\n"
      "_crash_site:\n\t"
      "movl %%eax, 0\n\t" ::
          : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}

int main(int argc, char** argv) {
  Log = fopen("probe.log", "a");
  if (!Log || argc < 3) return 2;
  const char* name = argv[1];
  if (strcmp(name, "-null") == 0) name = NULL;
  if (strcmp(name ? name : "", "-empty") == 0) name = "";
  const char* scenario = argv[2];
  const char* arg = argc > 3 ? argv[3] : "0";

  if (strcmp(scenario, "chain") == 0) {
    /* A previous filter answering ARG, then two exceptions. */
    PreviousResult = strtol(arg, NULL, 0);
    SetUnhandledExceptionFilter(Previous);
    NewExceptionHandler(0, name);
    LONG first = CallFilterCaptured(0xC0000005);
    LONG second = CallFilterCaptured(0xC0000094);
    Note("first=%ld second=%ld calls=%d", first, second, PreviousCalls);
    return 0;
  }
  if (strcmp(scenario, "nochain") == 0) {
    SetUnhandledExceptionFilter(NULL); /* the C runtime installs one of its own */
    NewExceptionHandler(0, name);
    LONG first = CallFilterCaptured(0xC0000005);
    LONG second = CallFilterCaptured(0xC0000094);
    Note("first=%ld second=%ld", first, second);
    return 0;
  }
  if (strcmp(scenario, "guard") == 0) {
    /* The previous filter itself raises into the filter again: the guard is
     * taken, so that call gets 1 at once, with no report and no chaining. */
    SetUnhandledExceptionFilter(Previous);
    NewExceptionHandler(0, name);
    LPTOP_LEVEL_EXCEPTION_FILTER filter = CurrentFilter();
    LONG first = CallFilterCaptured(0xC0000005);
    LONG nested = CallFilterCaptured(0x80000003);
    Note("first=%ld nested=%ld calls=%d same=%d", first, nested, PreviousCalls,
         filter == CurrentFilter());
    return 0;
  }
  if (strcmp(scenario, "twice") == 0) {
    NewExceptionHandler(0, name);
    LPTOP_LEVEL_EXCEPTION_FILTER installed = CurrentFilter();
    NewExceptionHandler(0, name);
    LONG result = CallFilterCaptured(0xC0000005);
    Note("result=%ld same=%d", result, installed == CurrentFilter());
    return 0;
  }
  if (strcmp(scenario, "delete") == 0) {
    SetUnhandledExceptionFilter(Previous);
    ExceptionHandler* handler = NewExceptionHandler(0, name);
    LPTOP_LEVEL_EXCEPTION_FILTER installed = CurrentFilter();
    DeleteExceptionHandler(NULL);
    int nullKept = CurrentFilter() == installed;
    SetUnhandledExceptionFilter(Other);
    DeleteExceptionHandler(handler);
    Note("nullkept=%d restored=%d", nullKept, CurrentFilter() == Previous);
    return 0;
  }
  if (strcmp(scenario, "segments") == 0) {
    /* Segment fields with junk in their upper halves, as the system may leave them. */
    NewExceptionHandler(0, name);
    CONTEXT context;
    memset(&context, 0, sizeof context);
    context.SegCs = 0x12340023;
    context.SegSs = 0x7BC6002B;
    context.SegDs = 0xFFFF002B;
    context.SegEs = 0x0001002B;
    context.SegFs = 0xABCD0053;
    context.SegGs = 0x5555002B;
    context.EFlags = 0x00010246;
    CallFilter(0xC0000005, (void*)&main, &context);
    return 0;
  }

  NewExceptionHandler(0, name);
  if (strcmp(scenario, "registers") == 0) CrashWithRegisters();
  if (strcmp(scenario, "raise") == 0) RaiseException(strtoul(arg, NULL, 16), 0, 0, NULL);
  if (strcmp(scenario, "outside") == 0) {
    /* Code outside every module: a write through null from a fresh page. */
    unsigned char* code =
        VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    static const unsigned char bytes[] = {0xA3, 0, 0, 0, 0, 0xC3}; /* mov [0], eax; ret */
    memcpy(code, bytes, sizeof bytes);
    Note("site=%p", (void*)code);
    ((void (*)(void))code)();
  }
  Note("no crash");
  return 3;
}
