#pragma once
// One module's block of the "File Version Data" section of a crash report.
#include <windows.h>
#include <stdint.h>

#include "support/ReportText.h"
#include "version/VersionLines.h"

// Writes the block for the module file `fileName` to the report `file`: the
// name line, its version strings and its fixed file information. A file
// without version data gets no lines at all. The lines are VersionLines.h's.
void WriteFileVersionData(ReportText& out, const char* fileName);
// The same, flushed to `file` before it returns.
void WriteFileVersionData(HANDLE file, const char* fileName);
