#pragma once
// Reads the text of a .ZRL file (one or many crash reports, as the DLL
// appends them) into records the symbolizer works on. The original lines are
// kept byte for byte, so that a symbolized report can be written out with
// every original line unchanged.
//
// The parser never gives up: a line it cannot place (damage, truncation, a
// line of a newer format) is recorded as a problem with its line number, and
// reading goes on with the next line. One pass over the lines, no recursion.
#include <stddef.h>
#include <stdint.h>

#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace zrl {

// Lines the symbolizer adds to a report start with this (four blanks, as the
// frame's own detail lines, then "=> "). The parser drops such lines when it
// reads a report that was symbolized before, so they are not doubled.
extern const char AddedPrefix[];

struct Line {
  std::string Text;  // without its line end
  std::string End;   // "\r\n", "\n", "\r" or "" (the file's last, unterminated piece)
};

struct Problem {
  size_t Line = 0;   // one-based line number in the input
  std::string Text;  // the line as read
  std::string Why;
};

struct Frame {
  uint32_t Address = 0;
  uint32_t FrameAddress = 0;
  std::string Module;  // full path from "Filename:", empty when the line is missing
  bool HasLogical = false;
  uint32_t Section = 0;
  uint32_t Offset = 0;
  std::string Symbol;         // "Nearest symbol:" text as written, empty when none
  std::string Export;         // "Nearest export:" text as written, empty when none
  size_t LastHeaderLine = 0;  // index of the frame's last detail line: added lines go after it
};

struct ModuleEntry {
  uint32_t Base = 0, Size = 0, TimeDateStamp = 0, SizeOfImage = 0;
  std::string Version;  // "a.b.c.d" or "-"
  std::string Path;
  bool HasCodeView = false;
  std::string Guid;      // 32 upper-case hex digits, no dashes (the symbol-store form)
  std::string GuidText;  // as written, with braces and dashes
  uint32_t Age = 0;
  std::string Pdb;
};

struct VersionBlock {
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Values;  // "Key: value" lines, in order
  bool HasFileVersion = false;
  uint16_t FileVersion[4] = {0, 0, 0, 0};
  bool HasProductVersion = false;
  uint16_t ProductVersion[4] = {0, 0, 0, 0};
};

struct Report {
  size_t FirstLine = 0;  // index into File::Lines of the report's first line
  size_t EndLine = 0;    // one past its last
  std::string Time;      // the date and time line
  bool HasSummary = false;
  uint32_t Code = 0;
  std::string CodeName;
  uint32_t ExceptionAddress = 0;
  bool HasLogical = false;  // false for "(no section)" and "(no module)"
  uint32_t Section = 0;
  uint32_t Offset = 0;
  std::string Module;
  size_t SummaryLine =
      0;  // index of the summary's last line: the faulting instruction's lines go after it
  std::vector<std::pair<std::string, uint32_t>> Registers;  // in report order
  std::vector<Frame> Frames;
  std::vector<VersionBlock> Versions;
  bool HasModules = false;
  std::vector<ModuleEntry> Modules;
  // The "Annotations" section of an extended report: the application's own
  // key=value facts, in the order the keys were first set; each key once.
  bool HasAnnotations = false;
  std::vector<std::pair<std::string, std::string>> Annotations;
  // Identity lines under the date line ("Thread Id", "Process Id",
  // "Operating System", "Time", "Access Violation") and the "Minidump" line:
  // name and the text after ": ".
  std::vector<std::pair<std::string, std::string>> Identity;
  std::vector<std::string> Notes;  // "*** " lines
  std::vector<Problem> Problems;

  // The "Modules" entry and the version block of a module path (compared
  // without regard to ASCII case), or null.
  const ModuleEntry* FindModule(const std::string& path) const;
  const VersionBlock* FindVersion(const std::string& path) const;
};

struct File {
  std::vector<Line> Lines;
  std::vector<bool> Added;  // per line: one of our own added lines (dropped on output)
  std::vector<Report> Reports;
  std::vector<Problem> Problems;  // lines outside every report
  size_t LinesBefore = 0;         // lines of the input before these (ReportStream's pieces)
  size_t ProblemCount() const;
};

// Reads the whole text. Problem line numbers count from linesBefore + 1 (the
// text's place in a longer input).
File Parse(const std::string& bytes, size_t linesBefore = 0);

// Reads an input one report at a time, so that memory stays that of the
// largest report, whatever the input holds. Each piece is what Parse gives for
// its lines: the first pieces may hold only lines before the first report (no
// report, problems only; about preludeBytes each); every other piece holds
// exactly one report. The pieces, one after the other, are the whole input
// byte for byte, and their records those of Parse over the whole input.
class ReportStream {
 public:
  explicit ReportStream(std::istream& in, size_t preludeBytes = 1 << 20)
      : in_(in), preludeBytes_(preludeBytes) {}
  // The next piece; false at the end of the input.
  bool Next(File* piece);
  // False when the input could not be read to its end (a read error).
  bool Good() const { return !in_.bad(); }

 private:
  bool ReadLine(std::string* line);  // with its line end, false at the end

  std::istream& in_;
  size_t preludeBytes_;
  std::string carry_;  // the next piece's first lines, read with the one before
  size_t carryLines_ = 0;
  bool carryRule_ = false;  // they end in the rule of a report
  size_t linesBefore_ = 0;  // lines handed out in earlier pieces
};

// The file name part of a Windows or POSIX path.
std::string BaseName(const std::string& path);
bool EqualNoCase(const std::string& a, const std::string& b);
std::string LowerCase(std::string text);

}  // namespace zrl
