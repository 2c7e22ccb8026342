#include "handler/ExceptionHandler.h"

#include <new>

#include "handler/RuntimeHooks.h"
#include "support/ComponentHost.h"
#include "handler/ReportOptions.h"
#include "handler/ReportSession.h"
#include "stack/CallStack.h"
#include "support/PathText.h"
#include "support/Limits.h"

struct ExceptionHandler {
  ExceptionHandler(const char* applicationName, const WCHAR* reportDirectory,
                   const ReportOptions& options);
  ~ExceptionHandler();
};

namespace {
const char DefaultName[] = "Tolvarn";

LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter;
char AppName[PathSize];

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

ExceptionHandler::ExceptionHandler(const char* applicationName, const WCHAR* reportDirectory,
                                   const ReportOptions& options) {
  PrepareReportSession();
  // The debug-help library and its entry points, now: a report must not need
  // the loader lock for them.
  PrepareCallStack();
  PreviousFilter = SetUnhandledExceptionFilter(ReportFilter);
  CopyWhole(AppName, PathSize, applicationName ? applicationName : DefaultName);
  InstallReportOptions(AppName, reportDirectory, options);
  InstallRuntimeHooks();
  TheComponentHost().PrepareHost();
}

ExceptionHandler::~ExceptionHandler() {
  RemoveRuntimeHooks();
  EndReportSession();
  SetUnhandledExceptionFilter(PreviousFilter);
  PreviousFilter = nullptr;
  AppName[0] = 0;
  ForgetReportOptions();
}

const char* ApplicationName() { return AppName; }

// The crash-time rules live in ReportSession.cpp.
LONG WINAPI ReportFilter(EXCEPTION_POINTERS* exceptionPointers) {
  return RunReportSession(exceptionPointers, PreviousFilter);
}

extern "C" ExceptionHandler* __cdecl NewExceptionHandler(unsigned long,
                                                         const char* applicationName) {
  return new (std::nothrow) ExceptionHandler(applicationName, nullptr, ReportOptions());
}

extern "C" ExceptionHandler* __cdecl NewExceptionHandlerEx(const PelorinOptions* options) {
  // Size first: a record from a later form may be larger, never smaller.
  if (!options || options->Size < PELORIN_OPTIONS_SIZE_1) return nullptr;
  ReportOptions chosen;
  chosen.ExtraSections = !(options->Flags & PELORIN_NO_EXTRA_SECTIONS);
  chosen.Minidump = (options->Flags & PELORIN_WRITE_MINIDUMP) != 0;
  chosen.MiniDumpType = options->MiniDumpType;
  return new (std::nothrow)
      ExceptionHandler(options->ApplicationName, options->ReportDirectory, chosen);
}

extern "C" void __cdecl DeleteExceptionHandler(ExceptionHandler* handler) { delete handler; }
