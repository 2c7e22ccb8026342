/* Leaves a file "detached" in the working directory when the process ends
 * through ExitProcess (the libraries' detach runs), none when it is
 * terminated. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_DETACH) return TRUE;
  HANDLE file = CreateFileA("detached", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
