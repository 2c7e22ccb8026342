#pragma once
// Writing to the report file. Every piece of a report goes out with one
// WriteFile of its length; the result is never looked at, and a failed write
// does not stop the report.
#include <windows.h>

inline void WriteReportBytes(HANDLE file, const char* text, DWORD length) {
  DWORD written;
  WriteFile(file, text, length, &written, nullptr);
}

inline void WriteReportText(HANDLE file, const char* text) {
  WriteReportBytes(file, text, DWORD(lstrlenA(text)));
}
