#pragma once
// The three outputs of the symbolizer: the report text with added lines, one
// JSON object per report, and one signature line per group of equal crashes.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ReportParser.h"
#include "TextCode.h"
#include "Lookup.h"

struct ReportResult {
  const zrl::Report* Report = nullptr;
  Lookup Fault;                // the summary's faulting instruction (NoModule when no summary)
  std::vector<Lookup> Frames;  // one per frame of the report
};

// The lines added for one lookup, each without its line end.
std::vector<std::string> AddedLines(const Lookup& lookup, const char* label);

void WriteText(std::ostream& out, const zrl::File& file, const std::vector<ReportResult>& results);
// The JSON is UTF-8 always: the report's text is taken in `page`.
void WriteJson(std::ostream& out, const std::vector<ReportResult>& results,
               const zrl::CodePage& page = zrl::DefaultCodePage());
// One report's JSON object, without a line end.
std::string JsonLine(const ReportResult& result,
                     const zrl::CodePage& page = zrl::DefaultCodePage());
// At most this many frames make a signature.
const size_t SignatureFrames = 5;
// The group of a report: the exception code and the top frames, each as
// module!function (with the caller an inlined function was inlined into),
// the report's own nearest symbol, or module+section:offset. UTF-8.
std::string Signature(const ReportResult& result,
                      const zrl::CodePage& page = zrl::DefaultCodePage());
void WriteSignatures(std::ostream& out, const std::vector<ReportResult>& results,
                     const zrl::CodePage& page = zrl::DefaultCodePage());
// The --signature lines of signatures counted elsewhere: `order` in the order
// first met, `counts` how often each was met.
void WriteSignatureCounts(std::ostream& out, std::vector<std::string> order,
                          std::map<std::string, size_t>& counts);
