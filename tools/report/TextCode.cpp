/*
 * Turns text in a chosen code page into well-formed UTF-8. Select fixes the kind of conversion and
 * ToUtf8 follows it: a table for Windows-1252, a validity check for UTF-8, an iconv descriptor for
 * other names. Pure ASCII leaves early and unchanged, and iconv's output goes through ValidUtf8,
 * the same check that UTF-8 input gets.
 */
#include "TextCode.h"

#include <errno.h>
#include <iconv.h>
#include <stdint.h>

#include <vector>

namespace zrl {

namespace {

// Windows-1252 0x80..0x9F; the five bytes it leaves undefined map to the C1
// controls of the same value, as Windows converts them.
const uint16_t Windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

const char Replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Writes one to three bytes, so c must not exceed U+FFFF; the largest value passed here is U+2122.
// The euro sign 0x20AC becomes E2 82 AC.
void AppendCodePoint(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 (the
// well-formed table of Unicode 3.9: no overlong forms, no surrogates,
// nothing past U+10FFFF).
size_t Utf8Length(const std::string& s, size_t i) {
  // Past the end this reads 0, which lies in no tail range, so a sequence cut short by the end of
  // the text is rejected without a separate length check.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  if (c < 0x80) return 1;
  auto tail = [&](size_t k, unsigned lo, unsigned hi) { return at(k) >= lo && at(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return tail(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the limits: after E0 a value below A0 would be overlong, after ED
    // one above 9F would be a surrogate (ED A0 80 is U+D800).
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return tail(i + 1, lo, hi) && tail(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return tail(i + 1, lo, hi) && tail(i + 2, 0x80, 0xBF) && tail(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  if (IsAscii(text)) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += Replacement;
      // Only one byte is skipped, so a good character after a bad lead byte survives: C3 41 gives
      // U+FFFD and then A.
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

CodePage::CodePage() = default;

bool CodePage::Select(const std::string& given, std::string* error) {
  std::string name = Lower(given);
  bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  if (digits) name = "cp" + name;
  if (name == "cp1252" || name == "windows-1252") {
    kind_ = Kind::Windows1252;
    name_ = "cp1252";
    iconv_.reset();
    return true;
  }
  if (name == "cp65001" || name == "utf-8" || name == "utf8") {
    kind_ = Kind::Utf8;
    name_ = "utf-8";
    iconv_.reset();
    return true;
  }
  // Opened before any member changes, so an unknown name leaves the earlier selection in force.
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == iconv_t(-1)) {
    *error = "unknown code page " + given;
    return false;
  }
  kind_ = Kind::Iconv;
  name_ = name;
  // Copies of a CodePage share this descriptor and its conversion state; the last one to go closes
  // it.
  iconv_ = std::shared_ptr<void>(cd, [](void* p) { iconv_close(iconv_t(p)); });
  return true;
}

std::string CodePage::ToUtf8(const std::string& text) const {
  if (IsAscii(text)) return text;
  if (kind_ == Kind::Utf8) return ValidUtf8(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  if (kind_ == Kind::Windows1252) {
    for (unsigned char c : text)
      AppendCodePoint(&out, c < 0x80 ? c : c < 0xA0 ? Windows1252High[c - 0x80] : c);
    return out;
  }
  iconv_t cd = iconv_t(iconv_.get());
  // An earlier text may have left the descriptor in a shifted state; this returns it to the
  // initial one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  std::vector<char> buffer(4 * text.size() + 16);
  while (inLeft > 0) {
    char* to = buffer.data();
    size_t toLeft = buffer.size();
    size_t done = iconv(cd, &in, &inLeft, &to, &toLeft);
    out.append(buffer.data(), size_t(to - buffer.data()));
    if (done != size_t(-1)) break;
    // iconv has moved in and inLeft past what it converted, so a full buffer only means another
    // round.
    if (errno == E2BIG) continue;
    // A byte the code page does not define, or a sequence cut by the end.
    out += Replacement;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // iconv's output is UTF-8; checked all the same, it is what a reader sees.
  return ValidUtf8(out);
}

const CodePage& DefaultCodePage() {
  static const CodePage page;
  return page;
}

}  // namespace zrl
