/* A small DLL that the bounds tests load hundreds of copies of. No C runtime:
 * each copy is a few kilobytes and loads fast. */
#include <windows.h>

BOOL WINAPI BoundsModuleEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

__declspec(dllexport) int BoundsModuleValue(void) { return 7; }
