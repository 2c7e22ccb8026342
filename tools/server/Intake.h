#pragma once
// From the bytes of a .ZRL file to reports ready to be stored: each report
// read, symbolized and given its signature by the symbolizer's own engine,
// so that the server's groups are pelorin-symbolize --signature's lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ReportEngine.h"
#include "Store.h"

namespace server {

// Symbolizer engines, one per thread at a time (an engine is not shared).
class Engines {
 public:
  explicit Engines(std::vector<std::string> symbolDirs) : dirs_(std::move(symbolDirs)) {}
  // One report made ready to store. `version`: the sender's, or empty to
  // take it from the report's own module data.
  NewReport Prepare(const zrl::File& file, const zrl::Report& report, const std::string& version);
  // The report's new signature and unresolved frames (reprocess).
  NewReport Again(const std::string& text);
  // A stored report's JSON as pelorin-symbolize --json writes it with these
  // symbols: made when asked for, so symbols added later show at once.
  std::string Json(const std::string& text);

 private:
  std::unique_ptr<pelorin::ReportEngine> Take();
  void Give(std::unique_ptr<pelorin::ReportEngine> engine);

  std::vector<std::string> dirs_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<pelorin::ReportEngine>> idle_;
};

// The version the report itself gives: the first module of its Modules
// section with one (the executable comes first), else the first version
// block's File Version; "" when it gives none.
std::string ReportVersion(const zrl::Report& report);
// The report's lines as they were read, line ends and all.
std::string ReportText(const zrl::File& file, const zrl::Report& report);

// A report worth storing: a rule line alone is not one, but a report cut
// short after its date line is (the crash happened; it is counted).
inline bool Holds(const zrl::Report& r) {
  return !r.Time.empty() || r.HasSummary || !r.Frames.empty();
}

// The upper bound of an upload's text fields (product, version).
const size_t FieldSize = 200;
// A product name or version a sender may give: 1 to FieldSize bytes of
// UTF-8 with no control characters.
bool GoodField(const std::string& text);

}  // namespace server
