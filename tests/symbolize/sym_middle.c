/* The DLL in the middle of the stack: calls back into the executable. */
#include <stdio.h>
#include <windows.h>

#include "support/crash_kit.h"

typedef void (*Callback)(void);

__declspec(dllexport) void __attribute__((noinline)) MiddleCall(Callback callback) {
  Log = fopen("sym.log", "a");
  Note("frame %s %d", __func__, __LINE__ + 1);
  callback();
  Note("not reached");
}
