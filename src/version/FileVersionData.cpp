// The "File Version Data" block of one module: its record from the version
// reader, its lines from VersionLines.cpp.
#include "version/FileVersionData.h"

#include <string.h>

#include "version/VersionInfo.h"

namespace {
static_assert(sizeof(VS_FIXEDFILEINFO) == 13 * sizeof(uint32_t), "thirteen words");

// Narrow text of a pair element; a missing one (memory ran out) shows empty.
const char* TextOf(const void* record, uint32_t index) {
  const SharedString& s = static_cast<const VersionInfo*>(record)->Pairs[index];
  const char* text = s.HasBody() ? s.NarrowText() : nullptr;
  return text ? text : "";
}

void PutLine(void* out, const char* text, uint32_t length) {
  static_cast<ReportText*>(out)->Put(text, length);
}
}  // namespace

void WriteFileVersionData(ReportText& out, const char* fileName) {
  VersionInfo* record = nullptr;
  if (!GetVersionInfo(fileName, &record) || record == nullptr) return;
  // The pairs in use and allocated both; a record whose array could not be
  // allocated has none.
  int32_t texts = record->PairCount < record->PairSlots ? record->PairCount : record->PairSlots;
  if (record->Pairs == nullptr || texts < 0) texts = 0;
  uint32_t fixed[13];
  memcpy(fixed, &record->FixedInfo, sizeof fixed);
  VersionLinesSource source = {fileName, uint32_t(texts), TextOf, record,
                               record->HasFixedInfo ? fixed : nullptr};
  WriteVersionLines(source, PutLine, &out);
  delete record;
}

void WriteFileVersionData(HANDLE file, const char* fileName) {
  ReportText out(file);
  WriteFileVersionData(out, fileName);
}
