/* What the crash programs built without a C runtime or the system's headers
 * (clang --target=i686-pc-windows-msvc, lld-link, their own entry point) call:
 * the few kernel32 functions that kernel32.def beside this file imports, and
 * a text appender for their logs. */
#pragma once

typedef void* HANDLE;
__declspec(dllimport) HANDLE
    __stdcall CreateFileA(const char* name, unsigned long access, unsigned long share,
                          void* security, unsigned long disposition, unsigned long flags,
                          HANDLE templateFile);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(HANDLE file);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void Append(char** at, const char* text) {
  while (*text) *(*at)++ = *text++;
}
