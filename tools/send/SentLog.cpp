/*
 * Works out which reports of a file still have to be sent. SplitReports cuts the file into spans,
 * ParseSentLog reads the log, and Pending pairs the two by length and ReportHash. SentLine writes
 * the form that ParseSentLog reads back, so the two must change together.
 */
#include "SentLog.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sending {

const char SentLogHeading[] =
    "# pelorin-send: reports sent from the file beside; offset length hash status id\r\n";

namespace {
const char Header[] = "\r\n\r\n=========================\r\n";
}

std::vector<ReportSpan> SplitReports(const std::string& bytes) {
  std::vector<size_t> starts;
  for (size_t at = bytes.find(Header); at != std::string::npos; at = bytes.find(Header, at + 1))
    starts.push_back(at);
  std::vector<ReportSpan> spans;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    spans.push_back({starts[i], end - starts[i]});
  }
  return spans;
}

// Logged hashes are compared with this result, so with another constant or byte order the existing
// logs would no longer match their reports.
uint64_t ReportHash(const char* data, size_t length) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::vector<SentEntry> ParseSentLog(const std::string& text) {
  std::vector<SentEntry> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long long offset = 0, length = 0, hash = 0;
    int status = 0, used = 0;
    // The heading starts with # and fails at the first number; a line cut off before its status
    // gives fewer than four values. A status outside 200 to 299 marks nothing as sent.
    if (sscanf(line.c_str(), "%llu %llu %16llX %d%n", &offset, &length, &hash, &status, &used) ==
            4 &&
        status >= 200 && status <= 299)
      entries.push_back({offset, length, hash});
  }
  return entries;
}

std::string SentLine(const SentEntry& entry, int status, const std::string& id) {
  char text[128];
  snprintf(text, sizeof text, "%llu %llu %016llX %d", (unsigned long long)entry.Offset,
           (unsigned long long)entry.Length, (unsigned long long)entry.Hash, status);
  std::string line = text;
  // An id is the server's text: only its plain characters go into the log.
  std::string plain;
  for (char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '_')
      plain += c;
  // An id with more than 128 plain characters is left out whole, not cut; the line still counts,
  // since parsing stops at the status.
  if (!plain.empty() && plain.size() <= 128) line += " " + plain;
  return line + "\r\n";
}

std::vector<bool> Pending(const std::string& bytes, const std::vector<ReportSpan>& spans,
                          const std::vector<SentEntry>& sent) {
  std::vector<bool> used(sent.size(), false), pending;
  for (const ReportSpan& span : spans) {
    const uint64_t hash = ReportHash(bytes.data() + span.Offset, span.Length);
    // Take an entry with offset 900, length 500 and a span now at 0 with the same length and hash:
    // the first pass finds nothing, the second pairs them, so the moved report is not pending.
    bool found = false;
    // The entry at the same offset first, so that equal reports pair in order.
    for (int pass = 0; pass < 2 && !found; ++pass)
      for (size_t i = 0; i < sent.size() && !found; ++i)
        if (!used[i] && sent[i].Length == span.Length && sent[i].Hash == hash &&
            (pass == 1 || sent[i].Offset == span.Offset))
          used[i] = found = true;
    pending.push_back(!found);
  }
  return pending;
}

}  // namespace sending
