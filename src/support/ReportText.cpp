#include "support/ReportText.h"

#include <string.h>

#include "support/ReportFile.h"

void ReportText::Put(const char* text, uint32_t length) {
  Total += length;
  if (Length + length > ReportTextSize) Flush();
  if (length > ReportTextSize) {
    WriteReportBytes(File, text, length);
    return;
  }
  memcpy(Data + Length, text, length);
  Length += length;
}

void ReportText::Put(const char* text) { Put(text, uint32_t(lstrlenA(text))); }

void ReportText::Flush() {
  if (Length != 0) WriteReportBytes(File, Data, Length);
  Length = 0;
}
