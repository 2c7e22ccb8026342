#pragma once
// One module's block of the "File Version Data" section of a crash report.
#include <windows.h>
#include <stdint.h>

#include "support/ReportText.h"

// Writes the block for the module file `fileName` to the report `file`: the
// name line, its version strings and its fixed file information. A file
// without version data gets no lines at all.
void WriteFileVersionData(ReportText& out, const char* fileName);
// The same, flushed to `file` before it returns.
void WriteFileVersionData(HANDLE file, const char* fileName);

// The lines the block is made of, as tables (each ends in CR LF).
// The destination system line for an operating-system word, compared whole.
const char* DestinationSystemLine(uint32_t os);
// The file type line for a file type word and its subtype.
const char* FileTypeLine(uint32_t type, uint32_t subtype);
