/*
 * Reads crash report text into File and Report structures, line by line, and goes on after damaged
 * lines by recording a Problem for them. Parse splits the bytes into lines, finds where each
 * report starts and runs a ReportReader over each range; the reader is a state machine whose
 * current section decides how a line is understood. ReportStream does the same for a long input in
 * pieces, cutting just before a report's start and carrying the cut-off lines to the next call.
 * Line indexes are relative to a piece, and LinesBefore turns them into numbers of the whole
 * input.
 */
#include "ReportParser.h"

#include <string.h>

namespace zrl {

// Shared by the writer and the reader of added lines. If it changes, additions in files written
// earlier are no longer recognized and are read as report text.
const char AddedPrefix[] = "    => ";

namespace {

// Compared with whole lines, so a longer or shorter row of the same character starts no report.
const char Rule[] = "=========================";

// A string shorter than the prefix compares unequal, so callers need not check the length first.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads 1..8 hex digits at *pos (exactly `digits` when that is not 0); moves *pos past them.
bool ReadHex(const std::string& s, size_t* pos, uint32_t* value, size_t digits = 0) {
  // Works on a copy of the position, so a failed read leaves *pos and *value as they were.
  size_t p = *pos;
  uint32_t v = 0;
  size_t n = 0;
  while (p < s.size() && HexDigit(s[p]) >= 0 && n < 8) {
    v = v * 16 + uint32_t(HexDigit(s[p]));
    ++p;
    ++n;
  }
  // The loop stops at any character that is no digit, so the caller must check what follows. From
  // "0001:000018F3" it reads 1 and leaves *pos at the colon.
  if (n == 0 || (digits != 0 && n != digits)) return false;
  if (p < s.size() && HexDigit(s[p]) >= 0) return false;  // more than 8 digits
  *pos = p;
  *value = v;
  return true;
}

// Takes at most ten digits, which cannot overflow the 64-bit sum; a value above 0xFFFFFFFF, such
// as 4294967296, is refused. An eleventh digit is left unread for the caller's next check to
// stumble on.
bool ReadDecimal(const std::string& s, size_t* pos, uint32_t* value) {
  size_t p = *pos;
  uint64_t v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - *pos < 10) {
    v = v * 10 + uint64_t(s[p] - '0');
    ++p;
  }
  if (p == *pos || v > 0xFFFFFFFFu) return false;
  *pos = p;
  *value = uint32_t(v);
  return true;
}

// Moves *pos only on a match, so alternatives can be tried one after the other at the same place.
// *pos must not lie beyond the end of the string, or compare() throws.
bool Expect(const std::string& s, size_t* pos, const char* text) {
  size_t n = strlen(text);
  if (s.compare(*pos, n, text) != 0) return false;
  *pos += n;
  return true;
}

// "a.b.c.d", each part 0..65535.
bool ReadVersion(const std::string& s, size_t pos, uint16_t out[4]) {
  // "5.1.2600.0" gives {5, 1, 2600, 0}. Parts are stored as they are read, so after a failure
  // `out` may be half filled and only the return value tells whether it counts.
  for (int i = 0; i < 4; ++i) {
    uint32_t part;
    if (!ReadDecimal(s, &pos, &part) || part > 0xFFFF) return false;
    out[i] = uint16_t(part);
    if (i < 3 && !Expect(s, &pos, ".")) return false;
  }
  return pos == s.size();
}

bool IsDateLine(const std::string& s) {
  // month/day/year, blank, hour padded to two places, :mm:ss:mmm
  size_t p = 0;
  // The values are read only to check the form; the date line is kept as text and no range is
  // checked.
  uint32_t v;
  if (!ReadDecimal(s, &p, &v) || !Expect(s, &p, "/")) return false;
  if (!ReadDecimal(s, &p, &v) || !Expect(s, &p, "/")) return false;
  if (!ReadDecimal(s, &p, &v) || !Expect(s, &p, " ")) return false;
  while (p < s.size() && s[p] == ' ') ++p;
  // Four numbers with three colons between them: hours, minutes, seconds and milliseconds.
  for (int i = 0; i < 4; ++i) {
    if (!ReadDecimal(s, &p, &v)) return false;
    if (i < 3 && !Expect(s, &p, ":")) return false;
  }
  return p == s.size();
}

const char* const RegisterNames[] = {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "CS", "EIP",
                                     "SS",  "ESP", "EBP", "DS",  "ES",  "FS",  "GS", "Flags"};

bool IsRegisterName(const std::string& name) {
  for (const char* known : RegisterNames)
    if (name == known) return true;
  return false;
}

// "EAX=00000000", "CS:EIP=0023:004018F3", "SS:ESP=...  EBP=...", "DS=...  ES=...".
bool ParseRegisterLine(const std::string& s, std::vector<std::pair<std::string, uint32_t>>* out) {
  // Collected here first, so a line that fails at its last token adds nothing to *out.
  std::vector<std::pair<std::string, uint32_t>> found;
  size_t p = 0;
  while (p < s.size()) {
    if (s[p] == ' ') {
      ++p;
      continue;
    }
    size_t end = s.find(' ', p);
    if (end == std::string::npos) end = s.size();
    std::string token = s.substr(p, end - p);
    p = end;
    size_t eq = token.find('=');
    if (eq == std::string::npos) return false;
    std::string names = token.substr(0, eq), values = token.substr(eq + 1);
    size_t nameColon = names.find(':'), valueColon = values.find(':');
    // A colon must stand on both sides of the "=" or on neither; a pair of names with one value is
    // refused.
    if ((nameColon == std::string::npos) != (valueColon == std::string::npos)) return false;
    std::vector<std::string> n, v;
    if (nameColon == std::string::npos) {
      n = {names};
      v = {values};
    } else {
      // "CS:EIP=0023:004018F3" becomes CS = 0x23 and EIP = 0x4018F3, two separate entries in the
      // order written.
      n = {names.substr(0, nameColon), names.substr(nameColon + 1)};
      v = {values.substr(0, valueColon), values.substr(valueColon + 1)};
    }
    for (size_t i = 0; i < n.size(); ++i) {
      size_t q = 0;
      uint32_t value;
      // The value must be hex digits to its end, so "0023x" makes the whole line fail.
      if (!IsRegisterName(n[i]) || !ReadHex(v[i], &q, &value) || q != v[i].size()) return false;
      found.emplace_back(n[i], value);
    }
  }
  // A line of blanks has no tokens and is no register line.
  if (found.empty()) return false;
  out->insert(out->end(), found.begin(), found.end());
  return true;
}

// "%08X (%s), Address %08X (%02X:%08X), Faulting module is %s, ", and for an
// address in a module but in none of its sections "... Address %08X (no
// section), Faulting module is %s, ", in no module "... Address %08X (no module), ".
bool ParseSummary(const std::string& s, Report* r) {
  // *r is written only after the whole line has been accepted. Step relies on this when it tries
  // the same summary again with more lines joined to it.
  size_t p = 0;
  uint32_t code, address, section = 0, offset = 0;
  if (!ReadHex(s, &p, &code, 8) || !Expect(s, &p, " (")) return false;
  // The name may itself hold parentheses, so its end is sought as the longer text "), Address "
  // and not as the first ")".
  size_t close = s.find("), Address ", p);
  if (close == std::string::npos) return false;
  std::string name = s.substr(p, close - p);
  p = close + strlen("), Address ");
  if (!ReadHex(s, &p, &address, 8) || !Expect(s, &p, " (")) return false;
  bool logical = false;
  std::string module;
  if (Expect(s, &p, "no module), ")) {
    // Nothing may follow here, while the other form runs on with the module's path.
    if (p != s.size()) return false;
  } else {
    if (!Expect(s, &p, "no section")) {
      if (!ReadHex(s, &p, &section) || !Expect(s, &p, ":") || !ReadHex(s, &p, &offset, 8))
        return false;
      logical = true;
    }
    if (!Expect(s, &p, "), Faulting module is ")) return false;
    // The path is taken to the end of the line since it may contain blanks and commas; just the
    // one closing ", " is removed, if present.
    module = s.substr(p);
    if (module.size() >= 2 && module.compare(module.size() - 2, 2, ", ") == 0)
      module.resize(module.size() - 2);
  }
  r->HasSummary = true;
  r->Code = code;
  r->CodeName = name;
  r->ExceptionAddress = address;
  r->HasLogical = logical;
  r->Section = section;
  r->Offset = offset;
  r->Module = module;
  return true;
}

// Two eight-digit numbers and two blanks make exactly 18 characters. The outputs may be written
// even if the test fails, so the caller passes a Frame it can throw away.
bool IsFrameLine(const std::string& s, uint32_t* address, uint32_t* frame) {
  size_t p = 0;
  return s.size() == 18 && ReadHex(s, &p, address, 8) && Expect(s, &p, "  ") &&
         ReadHex(s, &p, frame, 8);
}

bool IsListingLine(const std::string& s) {
  return StartsWith(s, "        ") || StartsWith(s, "------> ");
}

bool IsDumpLine(const std::string& s) {
  // Six blanks and eight digits need at least 14 characters.
  if (!StartsWith(s, "      ") || s.size() < 14) return false;
  size_t p = 6;
  uint32_t v;
  return ReadHex(s, &p, &v, 8);
}

// "  Base=%08X Size=%08X TimeDateStamp=%08X SizeOfImage=%08X Version=%s Path=%s"
bool ParseModuleLine(const std::string& s, ModuleEntry* m) {
  // Fields are filled as they are read, so after a failure *m is partly set and must be dropped,
  // as ModuleLine does.
  size_t p = 0;
  if (!Expect(s, &p, "  Base=") || !ReadHex(s, &p, &m->Base, 8) || !Expect(s, &p, " Size=") ||
      !ReadHex(s, &p, &m->Size, 8) || !Expect(s, &p, " TimeDateStamp=") ||
      !ReadHex(s, &p, &m->TimeDateStamp, 8) || !Expect(s, &p, " SizeOfImage=") ||
      !ReadHex(s, &p, &m->SizeOfImage, 8) || !Expect(s, &p, " Version="))
    return false;
  // The version ends at " Path=" and may hold no blank; the path then takes the rest of the line,
  // blanks included.
  size_t blank = s.find(" Path=", p);
  if (blank == std::string::npos) return false;
  m->Version = s.substr(p, blank - p);
  if (m->Version.empty() || m->Version.find(' ') != std::string::npos) return false;
  m->Path = s.substr(blank + strlen(" Path="));
  return true;
}

// "    CodeView: GUID={XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} Age=%u PDB=%s"
bool ParseCodeViewLine(const std::string& s, ModuleEntry* m) {
  size_t p = 0;
  if (!Expect(s, &p, "    CodeView: GUID=")) return false;
  // Digits per group of the GUID, 32 in all. They are kept in two forms: `hex` without punctuation
  // and in capitals, `text` just as the report spells it with its braces.
  static const int Groups[] = {8, 4, 4, 4, 12};
  size_t start = p;
  if (!Expect(s, &p, "{")) return false;
  std::string hex;
  for (int g = 0; g < 5; ++g) {
    for (int i = 0; i < Groups[g]; ++i, ++p) {
      if (p >= s.size() || HexDigit(s[p]) < 0) return false;
      hex += char(s[p] >= 'a' ? s[p] - 'a' + 'A' : s[p]);
    }
    if (!Expect(s, &p, g < 4 ? "-" : "}")) return false;
  }
  std::string text = s.substr(start, p - start);
  uint32_t age;
  if (!Expect(s, &p, " Age=") || !ReadDecimal(s, &p, &age) || !Expect(s, &p, " PDB=")) return false;
  // Set only after every part has been read, so a malformed line does not leave a module with half
  // a CodeView record.
  m->HasCodeView = true;
  m->Guid = hex;
  m->GuidText = text;
  m->Age = age;
  m->Pdb = s.substr(p);
  return true;
}

// A line that begins a part of the report, never the rest of another line.
bool BeginsSection(const std::string& s) {
  // Used to stop the search for the rest of a broken summary, so that it cannot swallow the
  // heading of the next section.
  return s == Rule || s == "Call stack:" || s == "File Version Data:" || s == "Modules:" ||
         s == "Annotations:" || StartsWith(s, "*** ");
}

// Which part of the report the next line is expected to belong to. Section headings can switch to
// their state from Summary or any later one, so a missing section does not stop the reading.
enum class State { Header, Summary, Registers, Listing, CallStack, Versions, Modules, Annotations };

// Reads one report, the lines from FirstLine up to but not including EndLine, into *report. It
// also sets the Added flags of the file for the tool's own lines in that range. Its state lasts
// for one report, so Parse makes a new reader for each.
class ReportReader {
 public:
  ReportReader(File* file, Report* report) : file_(file), r_(report) {}

  void Read() {
    // Step returns an index above the one it was given, so the loop ends; it may move on by
    // several lines when a summary is spread over them.
    size_t i = r_->FirstLine;
    while (i < r_->EndLine) i = Step(i);
  }

 private:
  void Fail(size_t i, const char* why) {
    Problem p;
    p.Line = file_->LinesBefore + i + 1;
    p.Text = file_->Lines[i].Text;
    p.Why = why;
    r_->Problems.push_back(p);
  }

  bool IdentityLine(const std::string& s) {
    static const char* const Keys[] = {"Thread Id", "Process Id", "Operating System", "Time",
                                       "Access Violation"};
    for (const char* key : Keys) {
      size_t n = strlen(key);
      // The second comparison starts at n, which is within the string only because the first one
      // matched.
      if (s.compare(0, n, key) == 0 && s.compare(n, 2, ": ") == 0) {
        r_->Identity.emplace_back(key, s.substr(n + 2));
        return true;
      }
    }
    return false;
  }

  // Points into the vector, so it is good only until the next frame is added.
  Frame* CurrentFrame() { return r_->Frames.empty() ? nullptr : &r_->Frames.back(); }

  // Handles line i; returns the index of the next line to read (always > i).
  size_t Step(size_t i) {
    const std::string& s = file_->Lines[i].Text;
    // Tested before any state, since the tool's lines may stand in any section and must not be
    // read as its content.
    if (StartsWith(s, AddedPrefix)) {
      file_->Added[i] = true;
      return i + 1;
    }
    // Notes may come anywhere; they are kept and leave the state alone, so the section around them
    // goes on.
    if (StartsWith(s, "*** ")) {
      r_->Notes.push_back(s);
      return i + 1;
    }
    if (s == Rule) {
      state_ = State::Header;
      return i + 1;
    }
    // The reader starts in this state, which passes over the empty lines before the rule as well
    // as those after it. The first other line must be the date; whether it is or not, it is used
    // up and the summary part follows.
    if (state_ == State::Header) {
      if (s.empty()) return i + 1;
      state_ = State::Summary;
      if (IsDateLine(s)) {
        r_->Time = s;
        return i + 1;
      }
      Fail(i, "expected the date and time line");
      return i + 1;
    }
    // Identity lines keep the state, so any number of them may come before the summary.
    if (state_ == State::Summary && IdentityLine(s)) return i + 1;
    // Accepted in any state after the header, and stored with the identity pairs under one key.
    // The state stays as it is, so the summary may still follow.
    if (StartsWith(s, "Minidump: ") || StartsWith(s, "Minidump failed (")) {
      r_->Identity.emplace_back("Minidump",
                                s.substr(s.find(": ") == std::string::npos ? 9 : s.find(": ") + 2));
      return i + 1;
    }
    if (state_ == State::Summary) {
      // Set before the line is examined: there is one chance at a summary, and whatever comes of
      // it the next lines are read as registers.
      state_ = State::Registers;
      if (s.empty()) {  // no module held the exception address
        r_->SummaryLine = i;
        return i + 1;
      }
      if (ParseSummary(s, r_)) {
        r_->SummaryLine = i;
        return i + 1;
      }
      // An exception name from the system's message table may end in a line
      // end of its own: the summary then goes on on the next lines (up to
      // three). Lines this tool added (dropped on output) are not part of
      // it, and a line that begins a section ends the search.
      size_t p = 0;
      uint32_t code;
      // Only a line that opens like a summary is worth joining with those after it; others go
      // straight to the check for a missing summary.
      if (ReadHex(s, &p, &code, 8) && Expect(s, &p, " (")) {
        std::string joined = s;
        size_t previous = i, taken = 0;
        for (size_t j = i + 1; j < r_->EndLine && taken < 3; ++j) {
          const std::string& next = file_->Lines[j].Text;
          if (StartsWith(next, AddedPrefix)) continue;
          if (BeginsSection(next)) break;
          ++taken;
          // The original line ends are put back between the parts, so the exception name keeps the
          // break it had in the report.
          joined += file_->Lines[previous].End + next;
          previous = j;
          if (ParseSummary(joined, r_)) {
            for (size_t k = i + 1; k < j; ++k)
              if (StartsWith(file_->Lines[k].Text, AddedPrefix)) file_->Added[k] = true;
            // The last of the joined lines, so that text added for the fault does not split the
            // summary in two.
            r_->SummaryLine = j;
            return j + 1;
          }
        }
      }
      // The summary line is missing: the line is read as what it is, when it
      // is a line of a later part.
      std::vector<std::pair<std::string, uint32_t>> registers;
      // The registers go into a local vector that is thrown away: this is only a test, and the
      // line is read properly further down.
      bool later = ParseRegisterLine(s, &registers) || IsListingLine(s) || s == "Call stack:" ||
                   s == "File Version Data:" || s == "Modules:" || s == "Annotations:";
      Fail(i, later ? "the summary line is missing before this line" : "expected the summary line");
      // A line of a later part is not used up. It falls through to the code below, so its content
      // is still read although the problem is recorded.
      if (!later) return i + 1;
    }
    // Empty lines separate parts but do not end one; only a heading or a rule changes the section.
    if (s.empty()) return i + 1;
    if (s == "Call stack:") {
      state_ = State::CallStack;
      return i + 1;
    }
    if (s == "File Version Data:") {
      state_ = State::Versions;
      return i + 1;
    }
    if (s == "Modules:") {
      state_ = State::Modules;
      r_->HasModules = true;
      return i + 1;
    }
    if (s == "Annotations:") {
      state_ = State::Annotations;
      r_->HasAnnotations = true;
      return i + 1;
    }
    switch (state_) {
      case State::Header:
      case State::Summary:
      case State::Registers:
      case State::Listing:
        // Registers are taken only before the code listing begins; after that, such a line is
        // reported as a problem.
        if ((state_ == State::Registers || state_ == State::Summary) &&
            ParseRegisterLine(s, &r_->Registers))
          return i + 1;
        if (IsListingLine(s)) {
          state_ = State::Listing;
          return i + 1;
        }
        Fail(i, "not a register or code listing line");
        return i + 1;
      case State::CallStack: return CallStackLine(i, s);
      case State::Versions: return VersionLine(i, s);
      case State::Modules: return ModuleLine(i, s);
      case State::Annotations: return AnnotationLine(i, s);
    }
    return i + 1;
  }

  // Builds frames one by one: an address line opens a frame, and the indented lines after it fill
  // in the latest one. LastHeaderLine moves down with each header line accepted, which is where
  // WriteText later puts the frame's added lines.
  size_t CallStackLine(size_t i, const std::string& s) {
    Frame f;
    if (s == "Address   Frame") return i + 1;
    if (IsFrameLine(s, &f.Address, &f.FrameAddress)) {
      f.LastHeaderLine = i;
      r_->Frames.push_back(f);
      // A new frame ends the dump of the one before, so its header lines are recognized again.
      inDump_ = false;
      return i + 1;
    }
    Frame* frame = CurrentFrame();
    if (frame == nullptr) {
      Fail(i, "call stack line before the first frame line");
      return i + 1;
    }
    // The inDump_ test keeps the lines of a stack dump from being taken for header fields and from
    // moving LastHeaderLine down into the dump.
    if (!inDump_ && StartsWith(s, "    Filename: ")) {
      frame->Module = s.substr(strlen("    Filename: "));
      frame->LastHeaderLine = i;
      return i + 1;
    }
    if (!inDump_ && StartsWith(s, "    Logical Address: ")) {
      size_t p = strlen("    Logical Address: ");
      uint32_t section, offset;
      // The section may have one to eight digits, the offset must have eight, and nothing may
      // follow. Otherwise the frame stays without a logical address and will not be looked up.
      if (ReadHex(s, &p, &section) && Expect(s, &p, ":") && ReadHex(s, &p, &offset, 8) &&
          p == s.size()) {
        frame->HasLogical = true;
        frame->Section = section;
        frame->Offset = offset;
        frame->LastHeaderLine = i;
      } else {
        Fail(i, "logical address is not section:offset");
      }
      return i + 1;
    }
    if (!inDump_ && StartsWith(s, "    Nearest symbol: ")) {
      frame->Symbol = s.substr(strlen("    Nearest symbol: "));
      frame->LastHeaderLine = i;
      return i + 1;
    }
    if (!inDump_ && StartsWith(s, "    Nearest export: ")) {
      frame->Export = s.substr(strlen("    Nearest export: "));
      frame->LastHeaderLine = i;
      return i + 1;
    }
    if (s == "    Stack Dump") {
      inDump_ = true;
      return i + 1;
    }
    // Code listings are accepted with or without a dump, but dump lines only after their heading.
    // Both are passed over without being stored.
    if (IsListingLine(s) || (inDump_ && IsDumpLine(s))) return i + 1;
    Fail(i, "not a call stack line");
    return i + 1;
  }

  size_t VersionLine(size_t i, const std::string& s) {
    // Exactly two blanks before the text mark a path, which opens a new block; the fields of a
    // block are indented by four.
    if (s.size() > 2 && s[0] == ' ' && s[1] == ' ' && s[2] != ' ') {
      VersionBlock b;
      b.Path = s.substr(2);
      r_->Versions.push_back(b);
      return i + 1;
    }
    if (r_->Versions.empty() || !StartsWith(s, "    ")) {
      Fail(i, "not a file version data line");
      return i + 1;
    }
    VersionBlock& b = r_->Versions.back();
    if (StartsWith(s, "    File Version ")) {
      // If this fails, FileVersion may hold some of the parts; HasFileVersion says whether it may
      // be used.
      b.HasFileVersion = ReadVersion(s, strlen("    File Version "), b.FileVersion);
      if (!b.HasFileVersion) Fail(i, "file version is not a.b.c.d");
      return i + 1;
    }
    if (StartsWith(s, "    Product Version ")) {
      b.HasProductVersion = ReadVersion(s, strlen("    Product Version "), b.ProductVersion);
      if (!b.HasProductVersion) Fail(i, "product version is not a.b.c.d");
      return i + 1;
    }
    // The first ": " after the indentation ends the name, so "    Comments: a: b" gives "Comments"
    // and "a: b".
    size_t colon = s.find(": ", 4);
    // An empty value may have lost the blank after its colon; the closing colon then ends the
    // name.
    if (colon == std::string::npos && s.size() > 4 && s.back() == ':') colon = s.size() - 1;
    if (colon == std::string::npos || colon == 4) {
      Fail(i, "not a file version data line");
      return i + 1;
    }
    // With the colon as the last character, colon + 2 is one past the end and substr would throw,
    // hence the empty string.
    b.Values.emplace_back(s.substr(4, colon - 4), colon + 2 <= s.size() ? s.substr(colon + 2) : "");
    return i + 1;
  }

  size_t ModuleLine(size_t i, const std::string& s) {
    if (StartsWith(s, "  Base=")) {
      ModuleEntry m;
      // Decides whether a CodeView line may follow. After a damaged module line it may not, or its
      // GUID would be given to the module before.
      moduleOpen_ = ParseModuleLine(s, &m);
      if (moduleOpen_)
        r_->Modules.push_back(m);
      else
        Fail(i,
             "module line is not in the Base= Size= TimeDateStamp= SizeOfImage= Version= Path= "
             "form");
      return i + 1;
    }
    if (StartsWith(s, "    CodeView: ")) {
      // It belongs to the module line just before it, and only when that one was read.
      bool open = moduleOpen_;
      // Cleared at once, so a second CodeView line for the same module is reported and does not
      // replace the first.
      moduleOpen_ = false;
      if (!open) {
        Fail(i, "CodeView line without its module line");
      } else {
        ModuleEntry copy = r_->Modules.back();
        if (ParseCodeViewLine(s, &copy))
          r_->Modules.back() = copy;
        else
          Fail(i, "CodeView line is not in the GUID= Age= PDB= form");
      }
      return i + 1;
    }
    moduleOpen_ = false;
    Fail(i, "not a module line");
    return i + 1;
  }

  // "  key=value": the key is 1 to 255 bytes, none of them '=' or below 0x20.
  size_t AnnotationLine(size_t i, const std::string& s) {
    // The first "=" ends the key, so a value may hold more of them: "  a=b=c" gives "a" and "b=c".
    size_t eq = s.find('=', 2);
    bool keyOk = StartsWith(s, "  ") && eq != std::string::npos && eq > 2 && eq - 2 <= 255;
    // The cast lets bytes from 0x80 up through as text where plain char is signed.
    for (size_t k = 2; keyOk && k < eq; ++k) keyOk = static_cast<unsigned char>(s[k]) >= 0x20;
    if (!keyOk) {
      Fail(i, "not a key=value annotation line");
      return i + 1;
    }
    std::string key = s.substr(2, eq - 2);
    // The first value of a key stands; a repeated one is reported and dropped, so the JSON object
    // gets no key twice.
    for (const auto& a : r_->Annotations)
      if (a.first == key) {
        Fail(i, "annotation key given twice");
        return i + 1;
      }
    r_->Annotations.emplace_back(std::move(key), s.substr(eq + 1));
    return i + 1;
  }

  File* file_;
  Report* r_;
  State state_ = State::Header;
  // True from a "Stack Dump" heading until the next frame line.
  bool inDump_ = false;
  // True after a module line that was read, until a CodeView line or another line of the section
  // takes its place.
  bool moduleOpen_ = false;
};

// Text and End of all lines, put together again, give back the same bytes; WriteText depends on
// this for lines it does not change. A last line without a line feed gets an empty End.
void SplitLines(const std::string& bytes, std::vector<Line>* lines) {
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    Line line;
    if (nl == std::string::npos) {
      line.Text = bytes.substr(start);
      start = bytes.size();
    } else {
      size_t end = nl;
      // The test against start keeps an empty line from looking at the byte before it, which
      // belongs to the previous line or lies outside the string.
      if (end > start && bytes[end - 1] == '\r') {
        --end;
        line.End = "\r\n";
      } else {
        line.End = "\n";
      }
      line.Text = bytes.substr(start, end - start);
      start = nl + 1;
    }
    lines->push_back(std::move(line));
  }
}

}  // namespace

std::string LowerCase(std::string text) {
  // Changes only A to Z, whatever the locale, so bytes of other letters in the report's code page
  // stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && LowerCase(a) == LowerCase(b);
}

std::string BaseName(const std::string& path) {
  // Accepts both separators, because report paths are Windows paths: "C:\app\game.exe" gives
  // "game.exe". A path that ends in a separator gives an empty name.
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Compares whole paths without regard to case and returns the first match, or null. The pointer
// leads into Modules and is good only while that vector is unchanged.
const ModuleEntry* Report::FindModule(const std::string& path) const {
  for (const ModuleEntry& m : Modules)
    if (EqualNoCase(m.Path, path)) return &m;
  return nullptr;
}

const VersionBlock* Report::FindVersion(const std::string& path) const {
  for (const VersionBlock& v : Versions)
    if (EqualNoCase(v.Path, path)) return &v;
  return nullptr;
}

size_t File::ProblemCount() const {
  // Counts lines outside every report as well as those inside them.
  size_t n = Problems.size();
  for (const Report& r : Reports) n += r.Problems.size();
  return n;
}

// Finds all report starts before any report is read, because a report ends where the next one
// begins. linesBefore only shifts the numbers in problems; all stored indexes count from the start
// of `bytes`.
File Parse(const std::string& bytes, size_t linesBefore) {
  File file;
  file.LinesBefore = linesBefore;
  SplitLines(bytes, &file.Lines);
  file.Added.assign(file.Lines.size(), false);

  // A report begins with two empty lines and the rule; a rule without them
  // (a damaged start) still begins one.
  std::vector<size_t> starts;
  for (size_t i = 0; i < file.Lines.size(); ++i) {
    if (file.Lines[i].Text != Rule) continue;
    size_t first = i;
    while (first > 0 && i - first < 2 && file.Lines[first - 1].Text.empty() &&
           (starts.empty() || first - 1 > starts.back()))
      --first;
    starts.push_back(first);
  }
  // Covers the lines before the first report, or the whole text if there is none. Empty ones are
  // passed over, and the tool's own are flagged without a problem.
  for (size_t i = 0; i < (starts.empty() ? file.Lines.size() : starts[0]); ++i) {
    if (file.Lines[i].Text.empty()) continue;
    if (StartsWith(file.Lines[i].Text, AddedPrefix)) {
      file.Added[i] = true;
      continue;
    }
    Problem p;
    p.Line = linesBefore + i + 1;
    p.Text = file.Lines[i].Text;
    p.Why = "outside every report";
    file.Problems.push_back(p);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    Report r;
    r.FirstLine = starts[k];
    // One past the last line and equal to the next report's start, so the reports cover the rest
    // of the file without gaps.
    r.EndLine = k + 1 < starts.size() ? starts[k + 1] : file.Lines.size();
    file.Reports.push_back(std::move(r));
  }
  for (Report& r : file.Reports) {
    ReportReader reader(&file, &r);
    reader.Read();
  }
  return file;
}

bool ReportStream::ReadLine(std::string* line) {
  line->clear();
  if (!std::getline(in_, *line, '\n')) return false;
  // getline removes the line feed and reaches the end of the input only if there was none, so it
  // is put back just where it stood. The pieces therefore keep the input's exact bytes.
  if (!in_.eof()) *line += '\n';
  return true;
}

// Collects lines until the start of the following report shows that the present one is complete,
// then hands them out as one parsed piece. A whole report is held in memory meanwhile; text before
// the first report is let go in smaller pieces.
bool ReportStream::Next(File* piece) {
  // Starts with the lines read too far by the last call. carryRule_ tells whether they already
  // hold a rule, that is, whether this piece has its report.
  std::string bytes = std::move(carry_);
  size_t lines = carryLines_;
  bool haveReport = carryRule_;
  carry_.clear();
  carryLines_ = 0;
  carryRule_ = false;
  // Where the last two lines of `bytes` begin, and whether they are empty.
  size_t lastStart[2] = {0, 0};
  bool lastEmpty[2] = {false, false};
  // Keeps the last two lines in view, the older in slot 0, as a report start reaches back over at
  // most two empty lines.
  auto noteLine = [&](size_t start, const std::string& line) {
    lastStart[0] = lastStart[1];
    lastEmpty[0] = lastEmpty[1];
    lastStart[1] = start;
    lastEmpty[1] = line == "\n" || line == "\r\n";
  };
  // The carried lines went through an earlier call, so their starts and emptiness are worked out
  // again for the new buffer.
  for (size_t k = 0, at = 0; k < lines; ++k) {  // the carried lines
    size_t nl = bytes.find('\n', at);
    size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
    noteLine(at, bytes.substr(at, end - at));
    at = end;
  }
  // Hands out bytes[0, cut) as a piece, and keeps the rest for the next.
  auto give = [&](size_t cut, size_t keptLines, bool keptRule) {
    // The tail must be copied before `bytes` is cut down, and Parse must run before linesBefore_
    // moves on, since the piece is numbered from its own first line.
    carry_ = bytes.substr(cut);
    carryLines_ = keptLines;
    carryRule_ = keptRule;
    bytes.resize(cut);
    *piece = Parse(bytes, linesBefore_);
    linesBefore_ += lines - keptLines;
    return true;
  };
  std::string line;
  while (ReadLine(&line)) {
    size_t n = line.size();
    // n is the length without the line end, be it one byte or two; a last line without an end
    // keeps its full length.
    if (n > 0 && line[n - 1] == '\n') n -= n > 1 && line[n - 2] == '\r' ? 2 : 1;
    bool rule = line.compare(0, n, Rule) == 0 && n == sizeof Rule - 1;
    if (rule && lines > 0) {
      // A new report begins with this rule and the empty lines (up to two)
      // just before it; a report keeps at least its own first line.
      size_t back = 0;
      // The same limits as in Parse: two empty lines at most, and one line left for the report
      // before. If they differed, a piece could be cut where Parse would not divide the text.
      while (back < 2 && back < lines && lastEmpty[1 - back] &&
             (!haveReport || lines - back - 1 >= 1))
        ++back;
      // For "A" and two empty lines, each ended by a line feed, the lines begin at 0, 2 and 3.
      // `back` is 2, so the cut is at lastStart[0] = 2: "A" is handed out, and both empty lines go
      // on with the rule.
      size_t cut = back == 0 ? bytes.size() : lastStart[2 - back];
      // With no report yet and nothing before the cut, this rule opens the present piece; giving
      // here would hand out an empty one.
      if (haveReport || cut > 0) {
        bytes += line;
        ++lines;
        // The rule was counted in `lines` just above, so the kept lines are the empty ones and the
        // rule itself.
        return give(cut, back + 1, true);
      }
    }
    if (rule) haveReport = true;
    noteLine(bytes.size(), line);
    bytes += line;
    ++lines;
    // Lines before the first report are handed out in pieces of their own
    // as they come; the last two may be the empty lines of a report's start.
    if (!haveReport && bytes.size() >= preludeBytes_ && lines > 2)
      return give(lastStart[0], 2, false);
  }
  // Nothing carried and nothing read: the end of the input, and *piece is left untouched.
  if (lines == 0) return false;
  // The last piece has no following rule to end it, so the end of the input does.
  return give(bytes.size(), 0, false);
}

}  // namespace zrl
