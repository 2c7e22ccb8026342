/* A DLL whose entry point holds the loader lock: on process attach it signals
 * the event named by LOCKHOLDER_HELD and waits for the one named by
 * LOCKHOLDER_RELEASE, at most 10 s. Whoever loads it keeps the loader lock
 * that long. It notes "lockholder released" or "lockholder timed out" in the
 * file named by TARVIK_LOG, so a test can order it against the host's lines. */
#include <windows.h>

static void Note(const char* text) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("TARVIK_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(file, text, lstrlenA(text), &written, NULL);
  WriteFile(file, "\n", 1, &written, NULL);
  CloseHandle(file);
}

static HANDLE Named(const char* variable) {
  char name[MAX_PATH];
  DWORD n = GetEnvironmentVariableA(variable, name, sizeof name);
  if (n == 0 || n >= sizeof name) return NULL;
  return CreateEventA(NULL, TRUE, FALSE, name);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  HANDLE held = Named("LOCKHOLDER_HELD"), release = Named("LOCKHOLDER_RELEASE");
  if (!held || !release) return TRUE;
  SetEvent(held);
  Note(WaitForSingleObject(release, 10000) == WAIT_OBJECT_0 ? "lockholder released"
                                                            : "lockholder timed out");
  CloseHandle(held);
  CloseHandle(release);
  return TRUE;
}
