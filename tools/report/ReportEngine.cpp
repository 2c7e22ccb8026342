#include "ReportEngine.h"

#include "Symbolizer.h"

namespace pelorin {

ReportEngine::ReportEngine(EngineOptions options)
    : options_(std::move(options)),
      symbolizer_(new Symbolizer(options_.SymbolDirs, options_.ReaderSeconds, options_.Warning)) {}

ReportEngine::~ReportEngine() = default;

namespace {

// Whether the first frame holds a return address too: after a jump to an
// address in no module (a call through a wild pointer), the walk's first
// frame is the caller's, at the return address of that call, not at EIP.
bool FirstFrameReturns(const zrl::Report& r) {
  if (r.Frames.empty() || (r.HasSummary && !r.Module.empty())) return false;
  uint32_t pc = r.ExceptionAddress;
  bool known = r.HasSummary;
  for (const auto& reg : r.Registers)
    if (reg.first == "EIP") {
      pc = reg.second;
      known = true;
    }
  return known && r.Frames.front().Address != pc;
}

}  // namespace

ReportResult ReportEngine::Symbolize(const zrl::Report& r) {
  ReportResult result;
  result.Report = &r;
  if (r.HasSummary && r.HasLogical)
    result.Fault = symbolizer_->Resolve(r, r.Module, r.Section, r.Offset, false);
  bool firstReturns = FirstFrameReturns(r);
  for (size_t k = 0; k < r.Frames.size(); ++k) {
    const zrl::Frame& f = r.Frames[k];
    // Every frame but the first is a return address: the byte before it is
    // in the call.
    bool returns = k > 0 || firstReturns;
    result.Frames.push_back(
        f.HasLogical ? symbolizer_->Resolve(r, f.Module, f.Section, f.Offset, returns) : Lookup());
  }
  return result;
}

std::string ReportEngine::Json(const ReportResult& result) const {
  return JsonLine(result, options_.Page);
}

void ReportEngine::Rescan() { symbolizer_->Rescan(); }

std::string ReportEngine::Signature(const ReportResult& result) const {
  return ::Signature(result, options_.Page);
}

}  // namespace pelorin
