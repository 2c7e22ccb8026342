/* A library that only carries a message table, in the way the system's own
 * NTDLL.DLL does: the tests read exception names out of it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
