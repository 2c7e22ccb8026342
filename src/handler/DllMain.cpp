// The entry point reports success and does nothing else: installing anything
// waits for NewExceptionHandler.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
