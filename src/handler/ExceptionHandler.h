#pragma once
#include <windows.h>

#include "Pelorin.h"

// The process-wide filter. Exposed for the tests and the report composer.
LONG WINAPI ReportFilter(EXCEPTION_POINTERS* exceptionPointers);

// The application name recorded at installation: the report's base name and
// the event source.
const char* ApplicationName();
// The report path fixed at installation, built from the wide executable path
// (or the report directory option); empty when none could be built. The file
// is opened under this name.
const WCHAR* ReportPathWide();
// Its ANSI form, for the event text ("?" for what the code page cannot show).
const char* ReportPath();
