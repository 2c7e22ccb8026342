#pragma once
// The three outputs of the symbolizer: the report text with added lines, one
// JSON object per report, and one signature line per group of equal crashes.
#include <ostream>
#include <string>
#include <vector>

#include "ReportParser.h"
#include "Symbolizer.h"

struct ReportResult {
  const zrl::Report* Report = nullptr;
  Lookup Fault;                // the summary's faulting instruction (NoModule when no summary)
  std::vector<Lookup> Frames;  // one per frame of the report
};

// The lines added for one lookup, each without its line end.
std::vector<std::string> AddedLines(const Lookup& lookup, const char* label);

void WriteText(std::ostream& out, const zrl::File& file, const std::vector<ReportResult>& results);
void WriteJson(std::ostream& out, const std::vector<ReportResult>& results);
// At most this many frames make a signature.
const size_t kSignatureFrames = 5;
std::string Signature(const ReportResult& result);
void WriteSignatures(std::ostream& out, const std::vector<ReportResult>& results);
