#pragma once
#include <windows.h>

// Composes one crash report and appends it to the open file.
void WriteCrashReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers, const char* reportPath);

// The name of an exception code: from the table, else the system's message
// for it (an empty text when it has none). The text stays valid until the
// next lookup.
const char* GetExceptionName(DWORD code);
// Looks up what GetExceptionName needs (installation calls it).
void PrepareExceptionNames();

// The same, with the message table of another module than "NTDLL.DLL" (Wine's
// NTDLL carries none, so the tests bring a module that has one).
const char* GetExceptionNameFrom(HMODULE messages, DWORD code);
