// The entry point installs nothing (that waits for NewExceptionHandler); it
// only tells the process-lifetime watch which threads come and which leave
// through ExitThread.
#include <windows.h>

#include "handler/ProcessLifetime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_ATTACH) NoteThreadAttach();
  if (reason == DLL_THREAD_DETACH) NoteThreadDetach();
  return TRUE;
}
