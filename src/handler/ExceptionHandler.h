#pragma once
#include <windows.h>

#include "Pelorin.h"

// The process-wide filter. Exposed for the tests and the report composer.
LONG WINAPI ReportFilter(EXCEPTION_POINTERS* exceptionPointers);

// The application name recorded at installation: the report's base name and
// the event source.
const char* ApplicationName();
// The report path fixed at installation; empty when none could be built.
const char* ReportPath();

// Builds "<directory of exePath><name>.ZRL" into path (size bytes). Returns 0
// and leaves path empty when exePath has no separator or the result cannot be
// made to fit with its ".ZRL" ending.
int BuildReportPath(const char* exePath, const char* name, char* path, unsigned size);
