// Fuzz target for the .ZRL report parser and the three outputs over it. Any
// bytes must parse without a fault or a hang, and the text output of a report
// with nothing to add must give back every original line unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <utility>

#include "Output.h"
#include "ReportParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  zrl::File file = zrl::Parse(bytes);

  std::vector<ReportResult> results;
  results.reserve(file.Reports.size());
  for (const zrl::Report& r : file.Reports) {
    if (r.FirstLine > r.EndLine || r.EndLine > file.Lines.size()) abort();
    for (const zrl::Frame& f : r.Frames)
      if (f.LastHeaderLine < r.FirstLine || f.LastHeaderLine >= r.EndLine) abort();
    ReportResult result;
    result.Report = &r;
    result.Frames.resize(r.Frames.size());
    results.push_back(std::move(result));
  }

  // Appended in place: a temporary per line would cost an allocation each.
  std::string kept;
  kept.reserve(size);
  for (size_t i = 0; i < file.Lines.size(); ++i)
    if (!file.Added[i]) kept.append(file.Lines[i].Text).append(file.Lines[i].End);
  std::ostringstream text, json, signatures;
  WriteText(text, file, results);
  if (text.str() != kept) abort();
  WriteJson(json, results);
  WriteSignatures(signatures, results);
  return 0;
}
