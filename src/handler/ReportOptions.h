#pragma once
// What NewExceptionHandlerEx chose, and the report path (wide, and its ANSI
// form for the event text). Everything here is settled at installation, so
// that a report only reads it.
#include <windows.h>

struct ReportOptions {
  bool ExtraSections;  // identity lines under the date line, "Modules" section
  bool Minidump;       // a minidump after the text report
  DWORD MiniDumpType;  // MINIDUMP_TYPE for it
};

// The options of the handler installed last (all off after NewExceptionHandler).
const ReportOptions& CurrentReportOptions();

// Installation: records the options, fixes the report path from the wide
// executable path (or the report directory, when it can be used) and resolves
// what the chosen sections need at crash time (the minidump writer, the
// operating-system text). applicationName is in the ANSI code page.
void InstallReportOptions(const char* applicationName, const WCHAR* reportDirectory,
                          const ReportOptions& options);
// Removal: empties the paths and turns the options off.
void ForgetReportOptions();

// The longest report path, terminator included: for an executable whose
// directory alone leaves no room for a name and ".ZRL" within 259 characters.
// Such a path is opened through the NT path form ("\\??\\C:\\...").
const unsigned LongPathSize = 1024;

// Builds "<directory of exePath><name>.ZRL" into path (size characters).
// The directory ends at the last backslash, or without any at the last forward
// slash. Returns false and leaves path empty when exePath has no separator or the
// directory leaves no room for ".ZRL"; a name too long for the rest is cut
// (never inside a surrogate pair) so that the path still ends in ".ZRL".
bool BuildReportPath(const WCHAR* exePath, const WCHAR* name, WCHAR* path, unsigned size);

// Turns the report directory option into a full directory path ending in a
// separator, into resolved (size characters). A relative directory is taken
// relative to the directory of exePath. Returns its length, 0 when there is no usable
// answer: empty, a place that depends on the current directory ("\x", "C:x"),
// a relative directory without a usable exePath, or too long.
int ResolveReportDirectory(const WCHAR* directory, const WCHAR* exePath, WCHAR* resolved,
                           unsigned size);

// The ANSI form of count characters of wide text (count < 0: up to its
// terminator) in narrow (size bytes), cut at a whole character when it does
// not fit; characters without an ANSI form become "?". Returns the length.
unsigned NarrowText(const WCHAR* wide, int count, char* narrow, unsigned size);

// The operating-system text of the "Operating System:" line, read at
// installation: "Windows 10.0 build 19045", then ", <service pack>" and
// ", Wine <version>" where there are such.
const char* OperatingSystemText();

// MiniDumpWriteDump, resolved at installation when the minidump is on; null
// when the debug-help library or the entry point is missing. *error then says why.
typedef BOOL(WINAPI* MiniDumpWriter)(HANDLE process, DWORD processId, HANDLE file, DWORD type,
                                     const void* exception, const void* userStream,
                                     const void* callback);
MiniDumpWriter ResolvedMiniDumpWriter(DWORD* error);
