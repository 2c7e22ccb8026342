#include "handler/ExceptionHandler.h"

#include <new>

#include "handler/ReportSession.h"
#include "support/PathText.h"

struct ExceptionHandler {
  explicit ExceptionHandler(const char* applicationName);
  ~ExceptionHandler();
};

namespace {
const unsigned NameSize = 260;
const char DefaultName[] = "Tolvarn";
const char Extension[] = ".ZRL";

LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter;
char AppName[NameSize];
char Path[NameSize];

// Copies at most size - 1 bytes of text, never splitting a double-byte
// character of the ANSI code page; returns the length copied.
unsigned CopyWhole(char* dest, unsigned size, const char* text) {
  unsigned n = 0;
  while (text[n]) {
    unsigned step = (IsDBCSLeadByte(static_cast<BYTE>(text[n])) && text[n + 1]) ? 2 : 1;
    if (n + step > size - 1) break;
    n += step;
  }
  for (unsigned i = 0; i < n; ++i) dest[i] = text[i];
  dest[n] = 0;
  return n;
}
}  // namespace

int BuildReportPath(const char* exePath, const char* name, char* path, unsigned size) {
  path[0] = 0;
  // The last backslash; only without any, the last forward slash.
  int separator = LastSeparator(exePath, '\\');
  if (separator < 0) separator = LastSeparator(exePath, '/');
  if (separator < 0) return 0;  // no directory: never fall back to the executable's own name
  unsigned directory = unsigned(separator) + 1;
  const unsigned extension = sizeof Extension - 1;
  if (directory + extension + 1 > size) return 0;
  for (unsigned i = 0; i < directory; ++i) path[i] = exePath[i];
  // A name too long for the rest of the buffer is cut (at a character), so the
  // path always ends in ".ZRL".
  unsigned n = CopyWhole(path + directory, size - directory - extension, name);
  for (unsigned i = 0; i <= extension; ++i) path[directory + n + i] = Extension[i];
  return 1;
}

ExceptionHandler::ExceptionHandler(const char* applicationName) {
  PrepareReportSession();
  PreviousFilter = SetUnhandledExceptionFilter(ReportFilter);
  CopyWhole(AppName, NameSize, applicationName ? applicationName : DefaultName);
  char exePath[NameSize];
  DWORD length = GetModuleFileNameA(nullptr, exePath, NameSize);
  // A path cut to the buffer names some other directory: better no report.
  if (length == 0 || length >= NameSize) {
    Path[0] = 0;
  } else {
    exePath[length] = 0;
    BuildReportPath(exePath, AppName, Path, NameSize);
  }
}

ExceptionHandler::~ExceptionHandler() {
  EndReportSession();
  SetUnhandledExceptionFilter(PreviousFilter);
  PreviousFilter = nullptr;
  AppName[0] = 0;
  Path[0] = 0;
}

const char* ApplicationName() { return AppName; }
const char* ReportPath() { return Path; }


// The crash-time rules live in ReportSession.cpp.
LONG WINAPI ReportFilter(EXCEPTION_POINTERS* exceptionPointers) {
  return RunReportSession(exceptionPointers, PreviousFilter);
}

extern "C" ExceptionHandler* __cdecl NewExceptionHandler(unsigned long, const char* applicationName) {
  return new (std::nothrow) ExceptionHandler(applicationName);
}

extern "C" void __cdecl DeleteExceptionHandler(ExceptionHandler* handler) {
  delete handler;
}
