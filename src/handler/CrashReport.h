#pragma once
#include <windows.h>

// Composes one crash report and appends it to the open file.
void WriteCrashReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers, const char* reportPath);

// The summary line into line (1024 bytes): the code, its name, the address
// and where it lies. An address in a module's section reads
// "Address %08X (%02X:%08X), Faulting module is <path>, "; one in a module but
// in none of its sections "Address %08X (no section), Faulting module is
// <path>, "; one in no module at all "Address %08X (no module), ".
// moduleName (moduleNameSize bytes) gets the module's path, or stays empty.
void FormatSummary(char* line, const EXCEPTION_RECORD* record, char* moduleName,
                   unsigned moduleNameSize);

// The name of an exception code: from the table, else the system's message
// for it (an empty text when it has none). The text stays valid until the
// next lookup.
const char* GetExceptionName(DWORD code);
// Looks up what GetExceptionName needs (installation calls it).
void PrepareExceptionNames();

// The same, with the message table of another module than "NTDLL.DLL" (Wine's
// NTDLL carries none, so the tests bring a module that has one).
const char* GetExceptionNameFrom(HMODULE messages, DWORD code);
