#pragma once
// Report text to UTF-8. A report holds its text (paths, names, version
// strings, annotations) in the crashing machine's ANSI code page, which the
// report does not name: the reader takes it as given (--code-page), Windows'
// Western code page 1252 unless told otherwise. Whatever the bytes, the
// result is valid UTF-8: a byte that the code page does not define becomes
// U+FFFD, and so does every byte of a broken, overlong, surrogate or
// out-of-range UTF-8 sequence when the code page is UTF-8.
#include <memory>
#include <string>

namespace zrl {

class CodePage {
 public:
  // Windows-1252.
  CodePage();
  // "1252", "cp1252" or "windows-1252"; "65001" or "utf-8"; any other name
  // the system's iconv knows ("cp1251", "cp932", "iso-8859-2"); a number
  // alone is taken as "cp" and the number. False (and *error) when unknown.
  bool Select(const std::string& name, std::string* error);
  const std::string& Name() const { return name_; }

  // Report text to UTF-8.
  std::string ToUtf8(const std::string& text) const;

 private:
  enum class Kind { Windows1252, Utf8, Iconv };
  Kind kind_ = Kind::Windows1252;
  std::string name_ = "cp1252";
  std::shared_ptr<void> iconv_;  // the iconv descriptor of Kind::Iconv
};

// Text that should already be UTF-8 (names from debug information, paths
// of this machine): valid sequences pass, every other byte becomes U+FFFD.
std::string ValidUtf8(const std::string& text);

// The code page a reader uses when none is named.
const CodePage& DefaultCodePage();

}  // namespace zrl
