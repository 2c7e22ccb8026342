#pragma once
// The symbolizer as a library: what pelorin-symbolize does, for a program
// that works on reports in-process (the server). One definition of the
// report format (ReportParser.h), of the JSON and of the signature
// (Output.h), shared by every user.
//
//   std::ifstream in(path, std::ios::binary);
//   zrl::ReportStream stream(in);          // one report at a time
//   pelorin::ReportEngine engine({{"/srv/symbols"}});
//   zrl::File piece;
//   while (stream.Next(&piece)) {
//     for (const zrl::Report& report : piece.Reports) {
//       ReportResult result = engine.Symbolize(report);
//       std::string json = engine.Json(result);        // as --json writes it
//       std::string group = pelorin::ReportSignature(result);  // as --signature
//     }
//   }
//
// A ReportResult points into its zrl::Report: keep the piece while the
// result is used. An engine is not safe for use by two threads at once; give
// each thread its own, or hold a lock around it.
#include <memory>
#include <string>
#include <vector>

#include "Output.h"
#include "ReportParser.h"

class Symbolizer;

namespace pelorin {

struct EngineOptions {
  // Where binaries and debug files are looked for (--symbols DIR), in order.
  std::vector<std::string> SymbolDirs;
};

class ReportEngine {
 public:
  explicit ReportEngine(EngineOptions options);
  ~ReportEngine();
  ReportEngine(const ReportEngine&) = delete;
  ReportEngine& operator=(const ReportEngine&) = delete;

  // The faulting instruction and every frame of the report, looked up.
  ReportResult Symbolize(const zrl::Report& report);

  // The report's JSON object, one line without its line end (--json).
  std::string Json(const ReportResult& result) const;

 private:
  EngineOptions options_;
  std::unique_ptr<Symbolizer> symbolizer_;
};

// The report's group: equal crashes have equal signatures (--signature
// prints it after the count).
std::string ReportSignature(const ReportResult& result);

}  // namespace pelorin
