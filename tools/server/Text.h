#pragma once
// Text helpers of the server: report text (the crashing machine's ANSI code
// page) made into UTF-8, HTML and hex.
#include <stdint.h>

#include <string>

namespace zrl {
class CodePage;
}

namespace server {

// Report text (the crashing machine's ANSI code page, Windows-1252 unless
// SelectCodePage names another) as UTF-8, by the report reader's own
// conversion; bytes below 0x20 other than tab become U+FFFD, so the result
// also suits a database's text column and an HTML page.
std::string ToUtf8(const std::string& text);
// The code page of every report (the reader's names: "1252", "utf-8", "cp932").
bool SelectCodePage(const std::string& name, std::string* error);
const zrl::CodePage& ReportCodePage();

// Text for an HTML page: < > & " ' written as character references.
std::string Html(const std::string& text);
// ToUtf8, then Html: every text that comes from a report.
std::string HtmlReport(const std::string& text);

std::string Hex(const std::string& bytes);
// False for odd lengths or non-hex digits.
bool FromHex(const std::string& hex, std::string* bytes);

// The current time, UTC, as "2027-01-02T03:04:05Z".
std::string NowUtc();
// The day part of such a time ("2027-01-02").
std::string DayOf(const std::string& time);

// A decimal id from a URL piece; false for anything else.
bool ParseId(const std::string& text, int64_t* id);

}  // namespace server
