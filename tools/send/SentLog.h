#pragma once
// What pelorin-send keeps beside a report file: the reports of FILE.ZRL that
// a server took, in FILE.ZRL.sent, one line each:
//
//   <offset> <length> <hash> <status> [<report id>]
//
// offset and length place the report in the file when it was sent (decimal);
// hash is the FNV-1a 64-bit hash of its bytes (16 upper-case hex digits);
// status is the server's answer (201, 200); the id is the server's first.
// A report counts as sent when a line has its length and hash: the bytes
// themselves, wherever they are now, so a file whose older reports were
// removed sends none of the rest again, and a report whose bytes changed is
// sent again. Lines of another form are skipped (a damaged log costs at most
// a report sent twice, which the server counts once).
#include <stdint.h>

#include <string>
#include <vector>

namespace sending {

// One report of a file: where it starts and how long it is.
struct ReportSpan {
  uint64_t Offset;
  uint64_t Length;
};

// The reports in a file's bytes: each begins at the header's first three
// lines (two empty lines and the rule of 25 equals signs) and ends where the
// next begins or the file ends. Bytes before the first header are no report.
std::vector<ReportSpan> SplitReports(const std::string& bytes);

uint64_t ReportHash(const char* data, size_t length);

struct SentEntry {
  uint64_t Offset;
  uint64_t Length;
  uint64_t Hash;
};

// The entries of a .sent file's text (lines of another form are skipped).
std::vector<SentEntry> ParseSentLog(const std::string& text);

// The line for a report just sent (with its CR LF).
std::string SentLine(const SentEntry& entry, int status, const std::string& id);

// The first line of a new .sent file.
extern const char SentLogHeading[];

// Which reports are not sent yet: for each span, true when no unused entry
// matches its length and hash (each entry stands for one report, so two
// reports with the same bytes need two entries).
std::vector<bool> Pending(const std::string& bytes, const std::vector<ReportSpan>& spans,
                          const std::vector<SentEntry>& sent);

}  // namespace sending
