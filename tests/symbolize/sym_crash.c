/* A crash program for the symbolizer tests. It logs to sym.log, for every
 * frame the report will show, the function and the source line the frame
 * stands at (its own __LINE__), innermost first, then crashes.
 *
 *   sym_crash local   main -> Outer -> Inner, which writes through null
 *   sym_crash dll     main -> MiddleCall (sym_middle.dll) -> Callback, which
 *                     writes through null: a DLL in the middle of the stack
 *   sym_crash wild    main -> WildCall, which calls a function pointer to an
 *                     address in no module: the first frame is WildCall's
 *   a second argument "ex" installs the handler through NewExceptionHandlerEx
 *   (extended report: identity lines and the Modules section)
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

/* Logs "frame FUNCTION LINE" and runs the statement on the same line. */
#define AT(statement)                        \
  do {                                       \
    Note("frame %s %d", __func__, __LINE__); \
    statement;                               \
  } while (0)

typedef void (*Callback)(void);
__declspec(dllimport) void MiddleCall(Callback callback);

#ifdef OTHER_BUILD
/* Another build of the same module: more code, so a different size. */
volatile char OtherBuildPadding[256 * 1024] = {1};
#endif

static void __attribute__((noinline)) Inner(void) {
  int* volatile target = NULL;
  AT(*target = 1);
}

static void __attribute__((noinline)) Outer(void) {
  AT(Inner());
  Note("not reached");
}

static void __attribute__((noinline)) WildCall(void) {
  void (*volatile jump)(void) = (void (*)(void))0x10;
  AT(jump());
}

static void __attribute__((noinline)) CrashCallback(void) {
  int* volatile target = NULL;
  AT(*target = 2);
}

int main(int argc, char** argv) {
  Log = fopen("sym.log", "a");
  if (!Log || argc < 2) return 2;
  if (argc > 2 && strcmp(argv[2], "ex") == 0) {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = "Sym";
    NewExceptionHandlerEx(&options);
  } else {
    NewExceptionHandler(0, "Sym");
  }
  if (strcmp(argv[1], "local") == 0) AT(Outer());
  if (strcmp(argv[1], "dll") == 0) AT(MiddleCall(CrashCallback));
  if (strcmp(argv[1], "wild") == 0) AT(WildCall());
  return 3;
}
