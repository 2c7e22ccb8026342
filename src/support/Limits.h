#pragma once
// The fixed buffer sizes of a report, in one place: every buffer that holds a
// name or a line of the report is one of these, so that a cut happens at the
// same length everywhere.
#include <stdint.h>

// A path or a name (a module's file name, the application name, the report
// path, a PDB path): 259 characters and the terminator, the system's MAX_PATH.
const uint32_t PathSize = 260;

// One formatted line. wsprintfA never writes more than 1024 characters,
// terminator included, so longer lines are cut there.
const uint32_t LineSize = 1024;
