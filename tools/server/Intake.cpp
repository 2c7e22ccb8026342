/*
 * Turns a parsed report into the record to keep, with its text, hash, version, signature and count
 * of unresolved frames, and makes JSON from a report's text. Prepare does the main work; Again and
 * Json parse the text first and use its first report. Engines are borrowed from a shared idle
 * list: the mutex guards the list only, and an engine is given back on success and failure alike.
 */
#include "Intake.h"

#include <stdio.h>

#include "Text.h"
#include "Tokens.h"

namespace server {

// Nobody waits for an engine: when none is idle a new one is built, outside the lock so that
// others can go on.
std::unique_ptr<pelorin::ReportEngine> Engines::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<pelorin::ReportEngine> e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  pelorin::EngineOptions options;
  options.SymbolDirs = dirs_;
  options.Page = ReportCodePage();
  options.Warning = [](const std::string& message) {
    fprintf(stderr, "pelorin-server: %s\n", message.c_str());
  };
  return std::make_unique<pelorin::ReportEngine>(options);
}

void Engines::Give(std::unique_ptr<pelorin::ReportEngine> engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(engine));
}

std::string ReportText(const zrl::File& file, const zrl::Report& report) {
  std::string text;
  for (size_t i = report.FirstLine; i < report.EndLine && i < file.Lines.size(); ++i) {
    // Lines marked as added stay out of the text and so out of its hash; a line beyond the end of
    // Added counts as not added.
    if (i < file.Added.size() && file.Added[i]) continue;
    text += file.Lines[i].Text;
    text += file.Lines[i].End;
  }
  return text;
}

std::string ReportVersion(const zrl::Report& r) {
  for (const zrl::ModuleEntry& m : r.Modules)
    if (!m.Version.empty() && m.Version != "-") return m.Version;
  for (const zrl::VersionBlock& v : r.Versions)
    if (v.HasFileVersion)
      return std::to_string(v.FileVersion[0]) + "." + std::to_string(v.FileVersion[1]) + "." +
             std::to_string(v.FileVersion[2]) + "." + std::to_string(v.FileVersion[3]);
  return "";
}

namespace {

std::string IdentityValue(const zrl::Report& r, const char* name) {
  for (const auto& entry : r.Identity)
    if (entry.first == name) return entry.second;
  return "";
}

int Unresolved(const ReportResult& result) {
  int n = 0;
  // With 7 frames Resolved, 1 NoModule and 2 of another status, the count is 2.
  for (const Lookup& l : result.Frames)
    if (l.Status != LookupStatus::Resolved && l.Status != LookupStatus::NoModule) ++n;
  return n;
}

}  // namespace

NewReport Engines::Prepare(const zrl::File& file, const zrl::Report& report,
                           const std::string& version) {
  NewReport out;
  out.Text = ReportText(file, report);
  out.Hash = ContentHash(out.Text);
  // The caller's version goes before the report's own.
  out.Version = version.empty() ? ToUtf8(ReportVersion(report)) : version;
  if (out.Version.empty()) out.Version = "unknown";
  out.System = ToUtf8(IdentityValue(report, "Operating System"));
  if (out.System.empty()) out.System = "unknown";
  out.Crashed = ToUtf8(report.Time);
  for (const auto& note : report.Annotations)
    out.Notes.emplace_back(ToUtf8(note.first), ToUtf8(note.second));
  std::unique_ptr<pelorin::ReportEngine> engine = Take();
  try {
    ReportResult result = engine->Symbolize(report);
    out.Signature = engine->Signature(result);
    out.Unresolved = Unresolved(result);
  } catch (...) {
    Give(std::move(engine));
    throw;
  }
  Give(std::move(engine));
  return out;
}

NewReport Engines::Again(const std::string& text) {
  zrl::File file = zrl::Parse(text);
  if (file.Reports.empty()) return NewReport();
  // The "-" keeps Prepare from looking for a version, so the result's Version is "-" and not one
  // to store.
  return Prepare(file, file.Reports.front(), "-");
}

std::string Engines::Json(const std::string& text) {
  zrl::File file = zrl::Parse(text);
  if (file.Reports.empty()) return "{}";
  std::unique_ptr<pelorin::ReportEngine> engine = Take();
  std::string json;
  try {
    json = engine->Json(engine->Symbolize(file.Reports.front()));
  } catch (...) {
    Give(std::move(engine));
    throw;
  }
  Give(std::move(engine));
  return json;
}

bool GoodField(const std::string& text) {
  if (text.empty() || text.size() > FieldSize) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  // Text that ToUtf8 would change is refused, not repaired.
  return ToUtf8(text) == text;
}

}  // namespace server
