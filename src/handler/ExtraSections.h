#pragma once
// The parts of an extended report (NewExceptionHandlerEx): identity lines
// under the date line, and after "File Version Data" the "Modules" section
// and the minidump with the line that names it. Each writer does nothing
// when its option is off, so the original report keeps its exact form.
#include <windows.h>
#include <stdint.h>

struct ReportText;

// Under the date line: "Thread Id:", "Process Id:", "Operating System:",
// "Time:" and, for an access violation, "Access Violation:".
void WriteReportIdentity(ReportText& out, const EXCEPTION_POINTERS* exceptionPointers);

// After the call stack and its version section: "Modules", then the minidump
// and its "Minidump" line.
void WriteReportAppendix(ReportText& out, EXCEPTION_POINTERS* exceptionPointers);

// The "Modules" section on its own: every module in the loader's list.
void WriteModulesSection(ReportText& out);

// One module's lines into text (size bytes): the module line and, when the
// image in memory has a CodeView RSDS record, the CodeView line. Returns the
// length. path is the module's ANSI path.
unsigned FormatModuleLines(const void* base, uint32_t extent, const char* path, char* text,
                           unsigned size);

// True when a thread other than the reporting and the faulting one holds
// the loader lock (read in place from the process block).
bool LoaderLockHeldElsewhere();

// The kind word of an access violation as the line names it: "read",
// "write", "execute", or null for another value.
const char* AccessKindName(uint32_t kind);
