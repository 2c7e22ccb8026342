#pragma once
// Opening a file on the report's path without the process heap.
//
// CreateFileA and CreateFileW turn the path into the system's own form on the
// process heap, which the application may have damaged, or whose lock another
// thread may hold. These open it through NtCreateFile with the path converted
// in fixed storage (up to 1,040 characters in its NT form: paths longer than
// MAX_PATH too); a path of another form (relative, a device) or a system
// without that entry point takes CreateFileW after all.
#include <windows.h>

// Looks up the entry point (installation calls it; later calls do nothing).
void PrepareFileOpen();

// An open or create that asks for sharing like CreateFileW; disposition
// OPEN_EXISTING or OPEN_ALWAYS. INVALID_HANDLE_VALUE on failure, then *busy
// (when not null) says whether another process holds the file without sharing.
HANDLE OpenFileWithoutHeap(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                           bool* busy);
// The same for a path in the ANSI code page.
HANDLE OpenFileWithoutHeapA(const char* path, DWORD access, DWORD share, DWORD disposition,
                            bool* busy);
