// Names from the modules' own debug information end to end: the chain
// main -> f1 -> ... -> f6 of the win32 build crashes under Wine, and every
// frame of it has its "Nearest symbol" line (and, in the extended form, its
// "Source" line) as llvm-symbolizer-14 names the same address: the code
// address of the faulting frame, the one before the return address of the
// others.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "debuginfo/LlvmSymbolizer.h"

namespace {
using namespace llvmsym;

const fs::path Bin = PELORIN_WIN32_BIN;
const std::string WineRun = PELORIN_ROOT "/scripts/wine-run.sh";
const std::string Prefix = PELORIN_WINEPREFIX;

struct Frame {
  uint32_t Code = 0;
  std::string File;    // the Filename line
  std::string Symbol;  // the Nearest symbol line's text, or ""
  std::string Source;  // the Source line's text, or ""
};

struct Report {
  std::string Text;
  std::vector<Frame> Frames;
};

Report Parse(const std::string& text) {
  Report r;
  r.Text = text;
  static const std::regex frameLine("^([0-9A-F]{8})  [0-9A-F]{8}$");
  std::istringstream in(text);
  std::string line;
  bool inStack = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Call stack:") inStack = true;
    if (line == "File Version Data:") inStack = false;
    if (!inStack) continue;
    std::smatch m;
    if (std::regex_match(line, m, frameLine)) {
      r.Frames.emplace_back();
      r.Frames.back().Code = uint32_t(stoul(m[1].str(), nullptr, 16));
    } else if (!r.Frames.empty()) {
      auto after = [&](const char* label) -> const char* {
        size_t n = strlen(label);
        return line.compare(0, n, label) == 0 ? line.c_str() + n : nullptr;
      };
      if (const char* v = after("    Filename: ")) r.Frames.back().File = v;
      if (const char* v = after("    Nearest symbol: ")) r.Frames.back().Symbol = v;
      if (const char* v = after("    Source: ")) r.Frames.back().Source = v;
    }
  }
  return r;
}

fs::path Scratch() {
  std::string pattern = (fs::temp_directory_path() / "pelorin-dwarf.XXXXXX").string();
  return mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

// A directory with the program, Pelorin.dll and what else a case puts there.
struct CrashDir {
  fs::path Dir = Scratch();
  ~CrashDir() {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  void Copy(const std::string& name, const fs::path& to) {
    fs::create_directories((Dir / to).parent_path());
    fs::copy_file(Bin / name, Dir / to, fs::copy_options::overwrite_existing);
  }
  Report Crash(const std::string& exe, const std::string& arguments) {
    fs::remove(Dir / "Chain.ZRL");
    std::string out;
    Shell("cd " + Quote(Dir.string()) + " && " + Quote(WineRun) + " " + Quote(Prefix) + " ./" +
              exe + " " + arguments + " >/dev/null 2>&1",
          &out);
    std::ifstream in(Dir / "Chain.ZRL", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return Parse(s.str());
  }
};

// The frames of the program's own module, from the faulting one on.
std::vector<Frame> OwnFrames(const Report& r, const std::string& exe) {
  std::vector<Frame> own;
  for (const Frame& f : r.Frames)
    if (f.File.size() >= exe.size() &&
        f.File.compare(f.File.size() - exe.size(), exe.size(), exe) == 0)
      own.push_back(f);
  return own;
}

std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%X", v);
  return text;
}

// The chain's frames f6 .. f1 and main, each named as llvm-symbolizer names
// its address; with sourceLines, each with the Source line it gives.
void ExpectChainNamed(const Report& r, const std::string& exe, const fs::path& binary,
                      bool sourceLines) {
  std::vector<Frame> own = OwnFrames(r, exe);
  ASSERT_GE(own.size(), 7u) << r.Text;
  std::vector<uint32_t> addresses;
  for (size_t i = 0; i < own.size(); ++i) addresses.push_back(own[i].Code - (i > 0 ? 1 : 0));
  std::vector<Answer> answers = Symbolize(binary, addresses);
  ASSERT_EQ(answers.size(), own.size());
  const char* chain[] = {"f6", "f5", "f4", "f3", "f2", "f1", "main"};
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + " at " + Hex(own[i].Code));
    // The chain's frames; past main (the C runtime's start) debug-help may
    // name a frame its own way, and only the Source line is ours.
    if (i < 7) {
      EXPECT_EQ(answers[i].Function, chain[i]);
      EXPECT_EQ(own[i].Symbol, answers[i].Function + "+0x" + Hex(own[i].Code - answers[i].Start));
    }
    if (answers[i].Function == "??") continue;
    if (!sourceLines || answers[i].File == "??")
      EXPECT_EQ(own[i].Source, "");
    else
      EXPECT_EQ(own[i].Source, answers[i].File + ":" + std::to_string(answers[i].Line));
  }
}

struct Build {
  const char* Name;
  const char* Exe;
  const char* Debug;    // the linked debug file, or null
  const char* DebugAt;  // where it goes: beside the exe or in .debug
};

const Build Builds[] = {
    {"dwarf4", "dwarf_chain_d4.exe", nullptr, nullptr},
    {"dwarf5", "dwarf_chain_d5.exe", nullptr, nullptr},
    {"linked-beside", "dwarf_chain_link.exe", "dwarf_chain_link.debug", "dwarf_chain_link.debug"},
    {"linked-in-debug-folder", "dwarf_chain_link.exe", "dwarf_chain_link.debug",
     ".debug/dwarf_chain_link.debug"},
    {"optimised", "dwarf_chain_o2.exe", nullptr, nullptr},
};

class ChainBuild : public testing::TestWithParam<Build> {};

TEST_P(ChainBuild, EveryFrameNamedAsTheSymbolizerNamesIt) {
  const Build& b = GetParam();
  if (!fs::exists(Bin / b.Exe)) GTEST_SKIP() << "no win32 build in " << Bin;
  CrashDir run;
  run.Copy(b.Exe, b.Exe);
  run.Copy("Pelorin.dll", "Pelorin.dll");
  if (b.Debug) run.Copy(b.Debug, b.DebugAt);
  fs::path binary = run.Dir / b.Exe;

  Report extended = run.Crash(b.Exe, "ex");
  ExpectChainNamed(extended, b.Exe, binary, true);
  // The original form: the same names, and never a Source line.
  Report original = run.Crash(b.Exe, "");
  ExpectChainNamed(original, b.Exe, binary, false);
  EXPECT_EQ(original.Text.find("    Source: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, ChainBuild, testing::ValuesIn(Builds),
                         [](const testing::TestParamInfo<Build>& p) {
                           std::string n = p.param.Name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The offset and size of a section of a PE file, as objdump lists them.
bool SectionPlace(const fs::path& file, const std::string& name, uint32_t* offset, uint32_t* size) {
  std::string text;
  Shell("i686-w64-mingw32-objdump -h " + Quote(file.string()), &text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, section, sizeText, vma, lma, fileOffset;
    if (!(fields >> index >> section >> sizeText >> vma >> lma >> fileOffset)) continue;
    if (section != name) continue;
    *size = uint32_t(stoul(sizeText, nullptr, 16));
    *offset = uint32_t(stoul(fileOffset, nullptr, 16));
    return true;
  }
  return false;
}

void Overwrite(const fs::path& file, uint32_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(DebugFile, WithAnotherCrcIsNotUsed) {
  if (!fs::exists(Bin / "dwarf_chain_link.exe")) GTEST_SKIP() << "no win32 build in " << Bin;
  CrashDir run;
  run.Copy("dwarf_chain_link.exe", "dwarf_chain_link.exe");
  run.Copy("Pelorin.dll", "Pelorin.dll");
  run.Copy("dwarf_chain_link.debug", "dwarf_chain_link.debug");
  // One byte of the debug file's code section headers changes: the same
  // debug information, another CRC.
  fs::path debug = run.Dir / "dwarf_chain_link.debug";
  uint32_t size = uint32_t(fs::file_size(debug));
  std::vector<uint8_t> bytes = ReadBytes(debug);
  Overwrite(debug, size - 1, std::string(1, char(bytes.back() ^ 0x5A)));
  Report r = run.Crash("dwarf_chain_link.exe", "ex");
  std::vector<Frame> own = OwnFrames(r, "dwarf_chain_link.exe");
  ASSERT_GE(own.size(), 7u) << r.Text;
  // The names still come from the executable's COFF symbols; no line from the debug file.
  for (const Frame& f : own) EXPECT_EQ(f.Source, "") << Hex(f.Code);
  EXPECT_EQ(own[0].Symbol.compare(0, 3, "f6+"), 0) << own[0].Symbol;
}

TEST(DebugFile, DamagedDwarfGivesNoLineAndNoFault) {
  if (!fs::exists(Bin / "dwarf_chain_d5.exe")) GTEST_SKIP() << "no win32 build in " << Bin;
  const char* sections[] = {".debug_info", ".debug_abbrev",   ".debug_line",
                            ".debug_str",  ".debug_line_str", ".debug_rnglists"};
  // Each section alone, then all: garbage of a fixed pattern in its place.
  for (int damaged = 0; damaged <= 6; ++damaged) {
    SCOPED_TRACE(damaged < 6 ? sections[damaged] : "all");
    CrashDir run;
    run.Copy("dwarf_chain_d5.exe", "dwarf_chain_d5.exe");
    run.Copy("Pelorin.dll", "Pelorin.dll");
    fs::path exe = run.Dir / "dwarf_chain_d5.exe";
    for (int s = 0; s < 6; ++s) {
      if (damaged < 6 && s != damaged) continue;
      uint32_t offset = 0, size = 0;
      ASSERT_TRUE(SectionPlace(exe, sections[s], &offset, &size)) << sections[s];
      std::string garbage(size, '\0');
      for (uint32_t i = 0; i < size; ++i) garbage[i] = char((i * 37 + 11) ^ (i >> 7));
      Overwrite(exe, offset, garbage);
    }
    Report r = run.Crash("dwarf_chain_d5.exe", "ex");
    std::vector<Frame> own = OwnFrames(r, "dwarf_chain_d5.exe");
    ASSERT_GE(own.size(), 7u) << r.Text;
    EXPECT_NE(r.Text.find("\r\nFile Version Data:\r\n"), std::string::npos);
    EXPECT_EQ(r.Text.find("*** Step"), std::string::npos) << r.Text;
    if (damaged == 6 || damaged == 2)
      for (const Frame& f : own) EXPECT_EQ(f.Source, "") << Hex(f.Code);
  }
}

TEST(DebugFile, AFileThatIsNoLongerTheLoadedImageIsNotRead) {
  if (!fs::exists(Bin / "dwarf_chain_d5.exe")) GTEST_SKIP() << "no win32 build in " << Bin;
  CrashDir run;
  run.Copy("dwarf_chain_d5.exe", "dwarf_chain_d5.exe");
  run.Copy("dwarf_chain_o2.exe", "other.exe");  // another link: another time stamp and code
  run.Copy("Pelorin.dll", "Pelorin.dll");
  Report r = run.Crash("dwarf_chain_d5.exe", "ex swap other.exe");
  std::vector<Frame> own = OwnFrames(r, "dwarf_chain_d5.exe");
  ASSERT_GE(own.size(), 7u) << r.Text;
  // The file on disk is another build: nothing of it names the frames.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(own[i].Symbol, "") << Hex(own[i].Code);
    EXPECT_EQ(own[i].Source, "") << Hex(own[i].Code);
  }
}

}  // namespace
