#include "ReportEngine.h"

#include "Symbolizer.h"

namespace pelorin {

ReportEngine::ReportEngine(EngineOptions options)
    : options_(std::move(options)), symbolizer_(new Symbolizer(options_.SymbolDirs)) {}

ReportEngine::~ReportEngine() = default;

ReportResult ReportEngine::Symbolize(const zrl::Report& r) {
  ReportResult result;
  result.Report = &r;
  if (r.HasSummary && r.HasLogical)
    result.Fault = symbolizer_->Resolve(r, r.Module, r.Section, r.Offset, false);
  for (size_t k = 0; k < r.Frames.size(); ++k) {
    const zrl::Frame& f = r.Frames[k];
    // Every frame but the first is a return address.
    result.Frames.push_back(
        f.HasLogical ? symbolizer_->Resolve(r, f.Module, f.Section, f.Offset, k > 0) : Lookup());
  }
  return result;
}

std::string ReportEngine::Json(const ReportResult& result) const { return JsonLine(result); }

std::string ReportSignature(const ReportResult& result) { return Signature(result); }

}  // namespace pelorin
