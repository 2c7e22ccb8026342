#pragma once
// Report text gathered for one WriteFile instead of one write per line: the
// one way the report's sections write their text. Text that does not fit goes
// out first; a piece larger than the whole buffer goes out by itself.
//
// A writer flushes at the points where what came before must be on disk (the
// end of a frame block, the end of a report step), so that a report that dies
// part-way keeps what it flushed; at most the text since the last flush is lost.
#include <windows.h>
#include <stdint.h>

#include "support/GuardedCall.h"

const uint32_t ReportTextSize = 8192;

struct ReportText {
  explicit ReportText(HANDLE file) : File(file), Length(0), Total(0) {}
  ~ReportText() { Flush(); }
  void Put(const char* text, uint32_t length);
  void Put(const char* text);
  void Flush();

  HANDLE File;
  uint32_t Length;
  uint32_t Total;  // bytes put since it was made, written or not (a writer's size bounds)
  char Data[ReportTextSize];

 private:
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;
};

// RunReportStep for a step that writes through a ReportText: support/GuardedCall.h.
