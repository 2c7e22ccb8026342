// The .ZRL parser: every part of a report it reads, and damaged input that it
// must name by line and read past.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <string.h>

#include <set>
#include <sstream>

#include "Output.h"
#include "ReportParser.h"
#include "TextCode.h"

namespace {

// Joins lines with CR LF, as the DLL writes them.
std::string Crlf(const std::vector<std::string>& lines) {
  // An element may itself contain CR LF, and then it yields several lines. The tests use this to
  // insert lines while still addressing the fixture by index.
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// One extended report: identity lines, two frames, a version block, Modules with a CodeView line.
const std::vector<std::string> SampleReport = {
    "",
    "",
    "=========================",
    "3/7/2002  9:05:03:007",
    "Thread Id: 604 (0x25C)",
    "Access Violation: write at 00000000",
    "C0000005 (ACCESS_VIOLATION), Address 0040ABCD (01:00009BCD), Faulting module is C:\\App\\My "
    "App.exe, ",
    "EAX=00000001",
    "EBX=00000002",
    "ECX=00000003",
    "EDX=00000004",
    "ESI=00000005",
    "EDI=00000006",
    "CS:EIP=0023:0040ABCD",
    "SS:ESP=002B:0063FDC0  EBP=0063FDE8",
    "DS=002B  ES=002B  FS=006B  GS=0063",
    "Flags=00010202",
    "        0040abc8 90               nop",
    "------> 0040abcd c70003000000     mov     dword ptr [eax],0x3",
    "",
    "Call stack:",
    "Address   Frame",
    "0040ABCD  0063FDE8",
    "    Filename: C:\\App\\My App.exe",
    "    Logical Address: 0001:00009BCD",
    "    Nearest symbol: LevelThree+0x33",
    "    Nearest export: LevelThree+0x33",
    "------> 0040abcd c70003000000     mov     dword ptr [eax],0x3",
    "    Stack Dump",
    "      0063FDC0  F8 5A 1F 01 BF A0 40 00 28 FE 63 00 7C 55 6E 66   |  .Z....@.(.c.|Unf",
    "10001907  0063FE08",
    "    Filename: C:\\App\\helper.dll",
    "    Logical Address: 0001:00000907",
    "    Stack Dump",
    "",
    "File Version Data:",
    "  C:\\App\\helper.dll",
    "    FileVersion: 1.2.3.4",
    "    InternalName: ",
    "    File Version 1.2.3.4",
    "    Product Version 1.2.0.0",
    "    File Type: DLL",
    "",
    "Modules:",
    "  Base=00400000 Size=0003C000 TimeDateStamp=6B2C5182 SizeOfImage=0003C000 Version=- "
    "Path=C:\\App\\My App.exe",
    "    CodeView: GUID={2342513C-532B-B142-4C4C-44205044422E} Age=1 PDB=C:\\build\\app.pdb",
    "  Base=10000000 Size=00010000 TimeDateStamp=00000001 SizeOfImage=00010000 Version=1.2.3.4 "
    "Path=C:\\App\\helper.dll",
};

// Line positions stored in a report (FirstLine, EndLine, SummaryLine, LastHeaderLine) are
// zero-based, so they match indexes into SampleReport as long as no element holds a line end of
// its own.
TEST(ReportParser, ReadsEveryPartOfAReport) {
  zrl::File file = zrl::Parse(Crlf(SampleReport));
  ASSERT_EQ(file.Reports.size(), 1u);
  EXPECT_EQ(file.ProblemCount(), 0u);
  const zrl::Report& r = file.Reports[0];
  EXPECT_EQ(r.FirstLine, 0u);
  EXPECT_EQ(r.Time, "3/7/2002  9:05:03:007");
  // The date line goes to Time alone. Identity holds the "name: value" lines between it and the
  // summary, here the thread id and the access violation.
  ASSERT_EQ(r.Identity.size(), 2u);
  EXPECT_EQ(r.Identity[1].first, "Access Violation");
  EXPECT_EQ(r.Identity[1].second, "write at 00000000");

  ASSERT_TRUE(r.HasSummary);
  EXPECT_EQ(r.Code, 0xC0000005u);
  EXPECT_EQ(r.CodeName, "ACCESS_VIOLATION");
  EXPECT_EQ(r.ExceptionAddress, 0x0040ABCDu);
  EXPECT_EQ(r.Section, 1u);
  EXPECT_EQ(r.Offset, 0x9BCDu);
  // The path contains a space, and the summary line ends in a comma and a space. The module must
  // keep the first and lose the second.
  EXPECT_EQ(r.Module, "C:\\App\\My App.exe");
  EXPECT_EQ(r.SummaryLine, 6u);

  // Ten lines give sixteen registers: six single ones, CS and EIP, then SS, ESP and EBP, then four
  // segment registers, then Flags. "CS:EIP=0023:0040ABCD" is split into two entries, which puts
  // EIP at index 7 and EBP at index 10.
  ASSERT_EQ(r.Registers.size(), 16u);
  EXPECT_EQ(r.Registers[6].first, "CS");
  EXPECT_EQ(r.Registers[7].first, "EIP");
  EXPECT_EQ(r.Registers[7].second, 0x0040ABCDu);
  EXPECT_EQ(r.Registers[10].first, "EBP");
  EXPECT_EQ(r.Registers[15].first, "Flags");

  ASSERT_EQ(r.Frames.size(), 2u);
  EXPECT_EQ(r.Frames[0].Address, 0x0040ABCDu);
  EXPECT_EQ(r.Frames[0].FrameAddress, 0x0063FDE8u);
  EXPECT_EQ(r.Frames[0].Symbol, "LevelThree+0x33");
  EXPECT_EQ(r.Frames[0].Export, "LevelThree+0x33");
  EXPECT_EQ(r.Frames[0].LastHeaderLine, 26u);  // added lines go after "Nearest export"
  EXPECT_EQ(r.Frames[1].Module, "C:\\App\\helper.dll");
  EXPECT_TRUE(r.Frames[1].HasLogical);
  EXPECT_EQ(r.Frames[1].Offset, 0x907u);
  EXPECT_EQ(r.Frames[1].LastHeaderLine, 32u);

  ASSERT_EQ(r.Versions.size(), 1u);
  // The path is spelled in another case than in the report, so the lookup must ignore case.
  const zrl::VersionBlock* v = r.FindVersion("c:\\app\\HELPER.DLL");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->HasFileVersion);
  EXPECT_EQ(v->ProductVersion[1], 2);
  ASSERT_EQ(v->Values.size(), 3u);
  EXPECT_EQ(v->Values[1].first, "InternalName");
  EXPECT_EQ(v->Values[1].second, "");

  ASSERT_TRUE(r.HasModules);
  ASSERT_EQ(r.Modules.size(), 2u);
  const zrl::ModuleEntry* m = r.FindModule("C:\\App\\My App.exe");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->TimeDateStamp, 0x6B2C5182u);
  EXPECT_EQ(m->Version, "-");
  ASSERT_TRUE(m->HasCodeView);
  // The GUID is stored without braces and hyphens, in the order of the digits in the text.
  EXPECT_EQ(m->Guid, "2342513C532BB1424C4C44205044422E");
  EXPECT_EQ(m->Age, 1u);
  EXPECT_EQ(m->Pdb, "C:\\build\\app.pdb");
  // A CodeView line belongs to the module line directly before it, so the second module has none.
  EXPECT_FALSE(r.Modules[1].HasCodeView);
}

TEST(ReportParser, SeveralReportsAndTheirBoundaries) {
  std::string one = Crlf(SampleReport);
  // A rule that lost its two empty lines still begins a report.
  std::string damagedStart = "=========================\r\n1/2/2003 10:00:00:000\r\n\r\n";
  zrl::File file = zrl::Parse(one + one + damagedStart);
  ASSERT_EQ(file.Reports.size(), 3u);
  // EndLine is one past the report's last line. With 47 fixture lines the second report covers 47
  // up to but not including 94, and the empty lines before its rule are its own, not the first
  // report's.
  EXPECT_EQ(file.Reports[1].FirstLine, SampleReport.size());
  EXPECT_EQ(file.Reports[1].EndLine, 2 * SampleReport.size());
  EXPECT_EQ(file.Reports[1].Frames.size(), 2u);
  EXPECT_FALSE(file.Reports[2].HasSummary);  // an empty summary: no module held the address
  EXPECT_EQ(file.ProblemCount(), 0u);
}

// Damaged input: each case's lines replace or cut the fixture; the problems
// must name the right lines, and what follows must still be read.
TEST(ReportParser, NamesTheLinesItCannotReadAndGoesOn) {
  struct Case {
    const char* What;
    size_t At;                  // index of the fixture line replaced
    std::string With;           // its replacement (may hold several lines)
    std::vector<size_t> Lines;  // expected problem line numbers
    size_t Frames;              // frames still read
  };
  const Case cases[] = {
      {"unknown line in the call stack", 25, "    Nearest cousin: X+0x1", {26}, 2},
      {"logical address of another form", 24, "    Logical Address: 0001-00009BCD", {25}, 2},
      {"a section of a newer format", 34, "\r\nThreads:\r\n  Id=1", {36, 37}, 2},
      {"a module line of a newer format",
       44,
       "  Base=00400000 Size=0003C000 Path=C:\\App\\x.exe",
       {45, 46},
       2},
      {"a CodeView line without its module",
       44,
       "    CodeView: GUID={0-0} Age=1 PDB=",
       {45, 46},
       2},
      {"a damaged date line", 3, "3/7/2002 X", {4}, 2},
      {"a damaged register line", 8, "EBX=0000000G", {9}, 2},
      {"a frame line cut short", 30, "10001907  0063F", {31, 32, 33}, 1},
      {"binary garbage", 23, std::string("\x01\xFF\x00zz", 5), {24}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> lines = SampleReport;
    lines[c.At] = c.With;
    zrl::File file = zrl::Parse(Crlf(lines));
    ASSERT_EQ(file.Reports.size(), 1u);
    std::vector<size_t> found;
    for (const zrl::Problem& p : file.Reports[0].Problems) found.push_back(p.Line);
    // The whole list is compared, so an extra problem, a missing one or another order fails the
    // case.
    EXPECT_EQ(found, c.Lines);
    EXPECT_EQ(file.Reports[0].Frames.size(), c.Frames);
    // The cases at index 44 destroy the first module's line, leaving only helper.dll. In the other
    // cases both modules must survive, which shows that the parser recovers before the last
    // section.
    EXPECT_EQ(file.Reports[0].Modules.size(), c.At >= 44 ? 1u : 2u);
  }
}

// Each prefix of the report is parsed, from the empty text to the whole, so cuts also fall inside
// numbers and between CR and LF.
TEST(ReportParser, TruncatedAnywhere) {
  std::string text = Crlf(SampleReport);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    zrl::File file = zrl::Parse(text.substr(0, cut));
    std::string back;
    // Text and End of all lines, joined, must give back the input byte for byte. The text output
    // relies on this to keep the original lines.
    for (const zrl::Line& l : file.Lines) back += l.Text + l.End;
    ASSERT_EQ(back, text.substr(0, cut)) << "cut at " << cut;
    for (const zrl::Report& r : file.Reports)
      for (const zrl::Frame& f : r.Frames) ASSERT_LT(f.LastHeaderLine, r.EndLine);
  }
}

TEST(ReportParser, FormsOfTheSameLines) {
  // A system message that ends in its own line end splits the summary.
  std::vector<std::string> lines = SampleReport;
  lines[6] =
      "C0000135 (The application failed.\r\n), Address 0040ABCD (01:00009BCD), Faulting module is "
      "C:\\x.exe, ";
  zrl::File file = zrl::Parse(Crlf(lines));
  EXPECT_EQ(file.ProblemCount(), 0u);
  EXPECT_EQ(file.Reports[0].CodeName, "The application failed.\r\n");
  EXPECT_EQ(file.Reports[0].Module, "C:\\x.exe");
  EXPECT_EQ(file.Reports[0].SummaryLine, 7u);

  // Summaries for an address in no section, and in no module.
  lines = SampleReport;
  lines[6] =
      "C0000005 (ACCESS_VIOLATION), Address 0040ABCD (no section), Faulting module is C:\\x.exe, ";
  file = zrl::Parse(Crlf(lines));
  EXPECT_EQ(file.ProblemCount(), 0u);
  EXPECT_FALSE(file.Reports[0].HasLogical);
  EXPECT_EQ(file.Reports[0].Module, "C:\\x.exe");
  lines[6] = "C0000005 (ACCESS_VIOLATION), Address 0040ABCD (no module), ";
  file = zrl::Parse(Crlf(lines));
  EXPECT_EQ(file.ProblemCount(), 0u);
  EXPECT_TRUE(file.Reports[0].HasSummary);
  EXPECT_FALSE(file.Reports[0].HasLogical);
  EXPECT_EQ(file.Reports[0].Module, "");

  // A report whose line ends became LF on the way (mail, a text-mode copy).
  std::string lf;
  for (const std::string& l : SampleReport) lf += l + "\n";
  file = zrl::Parse(lf);
  EXPECT_EQ(file.ProblemCount(), 0u);
  EXPECT_EQ(file.Reports[0].Frames.size(), 2u);
  EXPECT_EQ(file.Lines[0].End, "\n");

  // Lines added by an earlier symbolization are recognised and set apart.
  lines = SampleReport;
  lines[26] += "\r\n    => LevelThree at x.c:3";
  file = zrl::Parse(Crlf(lines));
  EXPECT_EQ(file.ProblemCount(), 0u);
  EXPECT_TRUE(file.Added[27]);
  EXPECT_EQ(file.Reports[0].Frames[0].LastHeaderLine, 26u);

  // Text before the first report.
  file = zrl::Parse("garbage\r\n" + Crlf(SampleReport));
  // No report exists yet when this line is read, so the problem is recorded on the file rather
  // than on a report.
  ASSERT_EQ(file.Problems.size(), 1u);
  EXPECT_EQ(file.Problems[0].Line, 1u);
  EXPECT_EQ(file.Reports.size(), 1u);
}

// The summary's own line ends are joined; lines this tool added and the
// lines that begin a section are never part of it.
TEST(ReportParser, SummaryJoinKeepsToTheSummary) {
  struct Case {
    const char* What;
    std::vector<std::string> Summary;  // replaces the fixture's summary line
    bool Found;
    std::string Name;
  };
  const std::string rest = "), Address 0040ABCD (01:00009BCD), Faulting module is C:\\x.exe, ";
  const Case cases[] = {
      {"three lines of name", {"C0000135 (A", "B", "C", rest}, true, "A\r\nB\r\nC\r\n"},
      {"an added line inside is not counted",
       {"C0000135 (A", "B", "    => Faulting instruction: f at a.c:1", "C", rest},
       true,
       "A\r\nB\r\nC\r\n"},
      {"four lines of name are too many", {"C0000135 (A", "B", "C", "D", rest}, false, ""},
      {"the call stack is not swallowed", {"C0000135 (A", "Call stack:", rest}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> lines = SampleReport;
    lines.erase(lines.begin() + 6);
    lines.insert(lines.begin() + 6, c.Summary.begin(), c.Summary.end());
    zrl::File file = zrl::Parse(Crlf(lines));
    ASSERT_EQ(file.Reports.size(), 1u);
    EXPECT_EQ(file.Reports[0].HasSummary, c.Found);
    EXPECT_EQ(file.Reports[0].CodeName, c.Name);
    EXPECT_EQ(file.Reports[0].Frames.size(), 2u);
    // Written with nothing added and read again: the same summary.
    std::ostringstream text;
    std::vector<ReportResult> results(1);
    results[0].Report = &file.Reports[0];
    WriteText(text, file, results);
    zrl::File again = zrl::Parse(text.str());
    EXPECT_EQ(again.Reports[0].HasSummary, c.Found);
    EXPECT_EQ(again.Reports[0].CodeName, c.Name);
  }
}

TEST(ReportParser, Annotations) {
  std::vector<std::string> lines = SampleReport;
  lines.insert(lines.end(), {"", "Annotations:", "  channel=beta", "  doc=a=b.txt",
                             "  empty=", "  id?x=\xE0?", "Minidump: C:\\App\\Sym.dmp"});
  zrl::File file = zrl::Parse(Crlf(lines));
  ASSERT_EQ(file.Reports.size(), 1u);
  const zrl::Report& r = file.Reports[0];
  EXPECT_EQ(file.ProblemCount(), 0u);
  EXPECT_TRUE(r.HasAnnotations);
  EXPECT_EQ(r.Annotations,
            (std::vector<std::pair<std::string, std::string>>{
                {"channel", "beta"}, {"doc", "a=b.txt"}, {"empty", ""}, {"id?x", "\xE0?"}}));
  EXPECT_EQ(r.Modules.size(), 2u);
  ASSERT_FALSE(r.Identity.empty());
  EXPECT_EQ(r.Identity.back().first, "Minidump");

  std::vector<ReportResult> results(1);
  results[0].Report = &r;
  results[0].Frames.resize(r.Frames.size());
  std::ostringstream json, text;
  WriteJson(json, results);
  EXPECT_NE(json.str().find(",\"annotations\":{\"channel\":\"beta\",\"doc\":\"a=b.txt\","
                            "\"empty\":\"\",\"id?x\":\"\xC3\xA0?\"},"),
            std::string::npos)
      << json.str();
  WriteText(text, file, results);
  EXPECT_EQ(text.str(), Crlf(lines));  // the plain output keeps the section as it was
  // The signature is that of the same report without them.
  zrl::File plain = zrl::Parse(Crlf(SampleReport));
  ReportResult withOut;
  withOut.Report = &plain.Reports[0];
  withOut.Frames.resize(2);
  EXPECT_EQ(Signature(results[0]), Signature(withOut));
  // A report without the section has no "annotations" member at all.
  std::ostringstream none;
  WriteJson(none, {withOut});
  EXPECT_EQ(none.str().find("annotations"), std::string::npos);

  // Lines that are no annotation.
  for (const char* bad :
       {"  novalue", "  =value", "channel=beta", "  channel=again", "  bad\x01key=1"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> damaged = lines;
    damaged.insert(damaged.end() - 1, bad);
    zrl::File f = zrl::Parse(Crlf(damaged));
    ASSERT_EQ(f.Reports[0].Problems.size(), 1u);
    EXPECT_EQ(f.Reports[0].Problems[0].Line, damaged.size() - 1);
    EXPECT_EQ(f.Reports[0].Annotations.size(), 4u);
  }
}

// Read one report at a time, a file gives the pieces and records of reading it whole.
TEST(ReportParser, StreamReadsOneReportAtATime) {
  std::string one = Crlf(SampleReport), lf;
  for (const std::string& l : SampleReport) lf += l + "\n";
  const std::string inputs[] = {
      one + one,
      "garbage\r\n\r\n" + one + "=========================\r\n\r\n" + one,
      "\r\n\r\n\r\n" + lf + lf.substr(0, lf.size() / 2),
      "=========================\r\n=========================\r\n\r\n=========================",
      "no report at all\r\n",
      "a\r\nlonger\r\nprelude\r\n\r\n    => added\r\n\r\n\r\n" + one,
  };
  // Lines before the first report come in pieces of their own, here also small ones.
  for (size_t prelude : {size_t(1) << 20, size_t(8)})
    for (const std::string& input : inputs) {
      SCOPED_TRACE(input.substr(0, 40));
      zrl::File whole = zrl::Parse(input);
      std::istringstream in(input);
      zrl::ReportStream stream(in, prelude);
      zrl::File piece;
      std::string back;
      size_t reports = 0;
      std::vector<size_t> problemLines, wholeLines;
      for (const zrl::Problem& p : whole.Problems) wholeLines.push_back(p.Line);
      for (const zrl::Report& r : whole.Reports)
        for (const zrl::Problem& p : r.Problems) wholeLines.push_back(p.Line);
      while (stream.Next(&piece)) {
        ASSERT_LE(piece.Reports.size(), 1u);
        for (const zrl::Line& l : piece.Lines) back += l.Text + l.End;
        for (const zrl::Problem& p : piece.Problems) problemLines.push_back(p.Line);
        for (const zrl::Report& r : piece.Reports) {
          ASSERT_LT(reports, whole.Reports.size());
          const zrl::Report& w = whole.Reports[reports++];
          EXPECT_EQ(r.EndLine - r.FirstLine, w.EndLine - w.FirstLine);
          EXPECT_EQ(r.Frames.size(), w.Frames.size());
          EXPECT_EQ(r.Time, w.Time);
          for (const zrl::Problem& p : r.Problems) problemLines.push_back(p.Line);
        }
      }
      EXPECT_TRUE(stream.Good());
      EXPECT_EQ(back, input);
      EXPECT_EQ(reports, whole.Reports.size());
      EXPECT_EQ(problemLines, wholeLines);
    }
}

// Report text is in the crashing machine's code page; JSON is UTF-8 always.
TEST(TextCode, ConvertsToValidUtf8) {
  zrl::CodePage cp1252, utf8, cp1251, cp932;
  std::string error;
  ASSERT_TRUE(utf8.Select("utf-8", &error));
  ASSERT_TRUE(cp1251.Select("1251", &error)) << error;
  ASSERT_TRUE(cp932.Select("CP932", &error)) << error;
  EXPECT_FALSE(zrl::CodePage().Select("no-such-page", &error));
  struct Case {
    const zrl::CodePage* Page;
    std::string In, Out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {&cp1252, "plain", "plain"},
      {&cp1252, "\xE0\x93\x96",
       "\xC3\xA0\xE2\x80\x9C\xE2\x80\x93"},  // "à“–", not one UTF-8 sequence
      {&cp1252, "\x80\x81\xFF", "\xE2\x82\xAC\xC2\x81\xC3\xBF"},
      {&utf8, "\xC3\xA0 \xF0\x9F\x98\x80", "\xC3\xA0 \xF0\x9F\x98\x80"},
      {&utf8, "\xC0\x80", fffd + fffd},                        // overlong
      {&utf8, "\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
      {&utf8, "\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {&utf8, "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {&utf8, "a\xE2\x82", "a" + fffd + fffd},                 // cut short
      {&cp1251, "\xC0\xFF", "\xD0\x90\xD1\x8F"},
      {&cp932, "\x82\xA0x\x82", "\xE3\x81\x82x" + fffd},  // a lead byte at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Page->ToUtf8(c.In), c.Out);
  }
  EXPECT_EQ(zrl::ValidUtf8("f\xFF\xC3\xA0"), "f" + fffd + "\xC3\xA0");

  // A report path in the JSON, in the code page given.
  std::vector<std::string> lines = SampleReport;
  lines[23] = "    Filename: C:\\\xC0pp\\My App.exe";
  zrl::File file = zrl::Parse(Crlf(lines));
  std::vector<ReportResult> results(1);
  results[0].Report = &file.Reports[0];
  std::ostringstream a, b;
  WriteJson(a, results);
  WriteJson(b, results, cp1251);
  EXPECT_NE(a.str().find("\"module\":\"C:\\\\\xC3\x80pp"), std::string::npos) << a.str();
  EXPECT_NE(b.str().find("\"module\":\"C:\\\\\xD0\x90pp"), std::string::npos) << b.str();
}

// The outputs over parsed reports, with lookups made up here.
TEST(ReportOutput, AddedLinesAndSignatures) {
  Lookup inlined;
  inlined.Status = LookupStatus::Resolved;
  inlined.Match = MatchKind::Unverified;
  inlined.Frames = {{"ns::Store(int)", "/src/a.cpp", 17, 0},
                    {"ns::Widget::Break()", "/src/a.cpp", 30, 0}};
  EXPECT_EQ(
      AddedLines(inlined, ""),
      (std::vector<std::string>{"    => ns::Store(int) at /src/a.cpp:17 (inlined) [unverified]",
                                "    => ns::Widget::Break() at /src/a.cpp:30 [unverified]"}));
  Lookup refused;
  refused.Status = LookupStatus::Mismatch;
  refused.Message = "not the build that crashed: x";
  EXPECT_EQ(AddedLines(refused, "Faulting instruction: "),
            (std::vector<std::string>{
                "    => Faulting instruction: NOT SYMBOLIZED, not the build that crashed: x"}));
  EXPECT_TRUE(AddedLines(Lookup(), "").empty());

  std::vector<std::string> other = SampleReport;
  other[6] = "C0000094 (INT_DIVIDE_BY_ZERO), Address 0040ABCD (no module), ";
  zrl::File file = zrl::Parse(Crlf(SampleReport) + Crlf(other) + Crlf(SampleReport));
  ASSERT_EQ(file.Reports.size(), 3u);
  std::vector<ReportResult> results(3);
  for (size_t k = 0; k < 3; ++k) {
    results[k].Report = &file.Reports[k];
    results[k].Frames.resize(2);
  }
  // Frame 0 has the report's own nearest symbol; frame 1 nothing but its logical address.
  EXPECT_EQ(Signature(results[0]), "C0000005 My App.exe!LevelThree < helper.dll+0001:00000907");
  results[0].Frames[1].Status = LookupStatus::Resolved;
  results[0].Frames[1].Frames = {{"Helper", "/src/h.c", 9, 0}};
  results[2].Frames[1] = results[0].Frames[1];
  std::ostringstream out;
  WriteSignatures(out, results);
  EXPECT_EQ(out.str(),
            "2 C0000005 My App.exe!LevelThree < helper.dll!Helper\n"
            "1 C0000094 My App.exe!LevelThree < helper.dll+0001:00000907\n");

  // An inlined function's frame names the caller it was inlined into: the
  // same function inlined into three callers makes three groups.
  std::vector<ReportResult> sites(3, results[1]);
  std::set<std::string> groups;
  for (const char* caller : {"A()", "B()", "C()"}) {
    ReportResult& site = sites[groups.size()];
    site.Frames[0] = inlined;
    site.Frames[0].Frames[1].Function = caller;
    groups.insert(Signature(site));
  }
  EXPECT_EQ(groups.size(), 3u);
  EXPECT_EQ(*groups.begin(),
            "C0000094 My App.exe!ns::Store(int) (inlined into A()) < helper.dll+0001:00000907");

  // The text output puts the lines after the frame's last detail line, with the report's line ends.
  results[0].Frames[0] = inlined;
  std::ostringstream text;
  WriteText(text, file, results);
  std::string expect = Crlf(SampleReport);
  size_t at = expect.find("    Nearest export: LevelThree+0x33\r\n") +
              strlen("    Nearest export: LevelThree+0x33\r\n");
  expect.insert(at,
                "    => ns::Store(int) at /src/a.cpp:17 (inlined) [unverified]\r\n"
                "    => ns::Widget::Break() at /src/a.cpp:30 [unverified]\r\n");
  at = expect.find("    Logical Address: 0001:00000907\r\n") +
       strlen("    Logical Address: 0001:00000907\r\n");
  expect.insert(at, "    => Helper at /src/h.c:9\r\n");
  EXPECT_EQ(text.str().substr(0, expect.size()), expect);
}

}  // namespace
