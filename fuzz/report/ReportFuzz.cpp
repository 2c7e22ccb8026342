// Fuzz target for the .ZRL report reader and the three outputs over it. Any
// bytes must parse without a fault or a hang, and:
//   - the text output of a report with nothing to add gives back every
//     original line unchanged;
//   - reading one report at a time (ReportStream) gives the records and
//     problems of reading the whole text at once;
//   - parse, write with added lines, parse again gives the same records
//     (the added lines are the tool's, never the report's);
//   - the JSON is valid UTF-8.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <utility>

#include "Output.h"
#include "ReportParser.h"
#include "TextCode.h"

namespace {

void Put(std::string* o, const std::string& s) {
  o->append(std::to_string(s.size())).append(":").append(s);
}
void Put(std::string* o, uint32_t v) { o->append(std::to_string(v)).append(","); }

// Every record of a report but where its lines are (added lines move them).
std::string Records(const zrl::Report& r) {
  std::string o;
  Put(&o, r.Time);
  Put(&o, uint32_t(r.HasSummary));
  Put(&o, r.Code);
  Put(&o, r.CodeName);
  Put(&o, r.ExceptionAddress);
  Put(&o, uint32_t(r.HasLogical));
  Put(&o, r.Section);
  Put(&o, r.Offset);
  Put(&o, r.Module);
  for (const auto& reg : r.Registers) Put(&o, reg.first), Put(&o, reg.second);
  o += "|F";
  for (const zrl::Frame& f : r.Frames) {
    Put(&o, f.Address), Put(&o, f.FrameAddress), Put(&o, f.Module), Put(&o, uint32_t(f.HasLogical));
    Put(&o, f.Section), Put(&o, f.Offset), Put(&o, f.Symbol), Put(&o, f.Export);
  }
  o += "|V";
  for (const zrl::VersionBlock& v : r.Versions) {
    Put(&o, v.Path);
    for (const auto& kv : v.Values) Put(&o, kv.first), Put(&o, kv.second);
    Put(&o, uint32_t(v.HasFileVersion)), Put(&o, uint32_t(v.HasProductVersion));
    for (int k = 0; k < 4; ++k) Put(&o, v.FileVersion[k]), Put(&o, v.ProductVersion[k]);
  }
  o += "|M";
  Put(&o, uint32_t(r.HasModules));
  for (const zrl::ModuleEntry& m : r.Modules) {
    Put(&o, m.Base), Put(&o, m.Size), Put(&o, m.TimeDateStamp), Put(&o, m.SizeOfImage);
    Put(&o, m.Version), Put(&o, m.Path), Put(&o, uint32_t(m.HasCodeView)), Put(&o, m.GuidText);
    Put(&o, m.Age), Put(&o, m.Pdb);
  }
  o += "|A";
  Put(&o, uint32_t(r.HasAnnotations));
  for (const auto& a : r.Annotations) Put(&o, a.first), Put(&o, a.second);
  o += "|I";
  for (const auto& id : r.Identity) Put(&o, id.first), Put(&o, id.second);
  o += "|N";
  for (const std::string& n : r.Notes) Put(&o, n);
  o += "|P";
  for (const zrl::Problem& p : r.Problems) Put(&o, p.Text), Put(&o, p.Why);
  return o;
}

std::string Records(const zrl::File& file, bool lineNumbers) {
  std::string o;
  for (const zrl::Problem& p : file.Problems) {
    if (lineNumbers) Put(&o, uint32_t(p.Line));
    Put(&o, p.Text), Put(&o, p.Why);
  }
  for (const zrl::Report& r : file.Reports) {
    o += "|R" + Records(r);
    if (lineNumbers)
      for (const zrl::Problem& p : r.Problems) Put(&o, uint32_t(p.Line));
  }
  return o;
}

// What a symbolizer could have found: a function and a line for every
// logical address, some of them inlined, some unverified, some not found.
Lookup Found(uint32_t section, uint32_t offset) {
  Lookup l;
  switch (offset % 4) {
    case 0:
      l.Status = LookupStatus::NotFound;
      l.Message = "no binary";
      return l;
    case 1: l.Match = MatchKind::Unverified; break;
    default: l.Match = MatchKind::Identity; break;
  }
  l.Status = LookupStatus::Resolved;
  l.Frames.push_back({"f" + std::to_string(offset), "a.c", section, 0});
  if (offset % 3 == 0) l.Frames.push_back({"g", "b.c", 2, 0});
  return l;
}

std::vector<ReportResult> Results(const zrl::File& file, bool found) {
  std::vector<ReportResult> results;
  results.reserve(file.Reports.size());
  for (const zrl::Report& r : file.Reports) {
    ReportResult result;
    result.Report = &r;
    if (found && r.HasSummary && r.HasLogical) result.Fault = Found(r.Section, r.Offset);
    for (const zrl::Frame& f : r.Frames)
      result.Frames.push_back(found && f.HasLogical ? Found(f.Section, f.Offset) : Lookup());
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  zrl::File file = zrl::Parse(bytes);

  for (const zrl::Report& r : file.Reports) {
    if (r.FirstLine > r.EndLine || r.EndLine > file.Lines.size()) abort();
    for (const zrl::Frame& f : r.Frames)
      if (f.LastHeaderLine < r.FirstLine || f.LastHeaderLine >= r.EndLine) abort();
  }
  std::vector<ReportResult> results = Results(file, false);

  // Appended in place: a temporary per line would cost an allocation each.
  std::string kept;
  kept.reserve(size);
  for (size_t i = 0; i < file.Lines.size(); ++i)
    if (!file.Added[i]) kept.append(file.Lines[i].Text).append(file.Lines[i].End);
  std::ostringstream text, json, signatures;
  WriteText(text, file, results);
  if (text.str() != kept) abort();
  WriteJson(json, results);
  if (zrl::ValidUtf8(json.str()) != json.str()) abort();
  WriteSignatures(signatures, results);

  // One report at a time: the same records, and the same lines.
  // Lines before the first report come in pieces of about 64 bytes here.
  std::istringstream in(bytes);
  zrl::ReportStream stream(in, 64);
  zrl::File piece, pieces;
  std::string streamed;
  while (stream.Next(&piece)) {
    if (piece.Reports.size() > 1 || (!pieces.Reports.empty() && piece.Reports.empty())) abort();
    for (const zrl::Line& line : piece.Lines) streamed.append(line.Text).append(line.End);
    for (const zrl::Problem& p : piece.Problems) pieces.Problems.push_back(p);
    for (zrl::Report& r : piece.Reports) pieces.Reports.push_back(std::move(r));
  }
  if (streamed != bytes || Records(pieces, true) != Records(file, true)) abort();

  // Parse, write with added lines, parse again: the same records.
  std::ostringstream symbolized;
  WriteText(symbolized, file, Results(file, true));
  zrl::File again = zrl::Parse(symbolized.str());
  if (Records(again, false) != Records(file, false)) abort();
  return 0;
}
