#pragma once
// The symbolizer as a library: what pelorin-symbolize does, for a program
// that works on reports in-process (the server). One definition of the
// report format (ReportParser.h), of the JSON and of the signature
// (Output.h), shared by every user.
//
//   std::ifstream in(path, std::ios::binary);
//   zrl::ReportStream stream(in);          // one report at a time
//   pelorin::EngineOptions options;
//   options.SymbolDirs = {"/srv/symbols"};
//   pelorin::ReportEngine engine(options);
//   zrl::File piece;
//   while (stream.Next(&piece)) {
//     for (const zrl::Report& report : piece.Reports) {
//       ReportResult result = engine.Symbolize(report);
//       std::string json = engine.Json(result);        // as --json writes it
//       std::string group = engine.Signature(result);  // as --signature
//     }
//   }
//
// A ReportResult points into its zrl::Report: keep the piece while the
// result is used. An engine is not safe for use by two threads at once; give
// each thread its own, or hold a lock around it. Each engine has its own
// reader process; its child ends with the engine.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Output.h"
#include "ReportParser.h"
#include "TextCode.h"

class Symbolizer;

namespace pelorin {

struct EngineOptions {
  // Where binaries and debug files are looked for (--symbols DIR), in order.
  std::vector<std::string> SymbolDirs;
  // The code page the reports' text is in (--code-page): Windows-1252
  // unless Select()ed otherwise. The JSON and the signature are UTF-8.
  zrl::CodePage Page;
  // LLVM reads binaries and debug files in a child process (fork() at the
  // first lookup, kept for the ones after): a damaged file that makes it
  // fault or take longer than this ends only that process, costs only the
  // frames that need the file, and the next file of the same name is tried.
  unsigned ReaderSeconds = 30;
  // Told of every file found damaged that way (pelorin-symbolize: standard error).
  std::function<void(const std::string&)> Warning;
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

  // The report's group: equal crashes have equal signatures (--signature
  // prints it after the count).
  std::string Signature(const ReportResult& result) const;

  // The symbol directories are listed once, at the first lookup, and each
  // module's binary chosen once: after files were added to them (or
  // replaced), Rescan() makes the next lookups see them anew.
  void Rescan();

 private:
  EngineOptions options_;
  std::unique_ptr<Symbolizer> symbolizer_;
};

}  // namespace pelorin
