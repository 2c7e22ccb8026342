/*
 * Converts report text from one process-wide code page to UTF-8 and escapes it for HTML, and holds
 * the hex, time and id helpers, which share no state. SelectCodePage changes the page for all
 * later conversions and nothing locks it, so it must run before threads convert text, as the
 * option reading in main does.
 */
#include "Text.h"

#include "TextCode.h"

#include <time.h>

namespace server {

namespace {
zrl::CodePage& Page() {
  static zrl::CodePage page;
  return page;
}
}  // namespace

bool SelectCodePage(const std::string& name, std::string* error) {
  return Page().Select(name, error);
}

const zrl::CodePage& ReportCodePage() { return Page(); }

std::string ToUtf8(const std::string& text) {
  std::string utf8 = Page().ToUtf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
      out += "\xEF\xBF\xBD";  // U+FFFD
    else
      out += c;
  }
  return out;
}

std::string Html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlReport(const std::string& text) { return Html(ToUtf8(text)); }

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2) return false;
  auto value = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  // On a bad digit the bytes decoded so far stay in the output; on an odd length it is untouched.
  bytes->clear();
  bytes->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *bytes += char(hi * 16 + lo);
  }
  return true;
}

std::string NowUtc() {
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

std::string DayOf(const std::string& time) { return time.substr(0, 10); }

bool ParseId(const std::string& text, int64_t* id) {
  // Eighteen digits stay below 10^18, which int64_t holds, so the sum cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *id = v;
  return true;
}

}  // namespace server
