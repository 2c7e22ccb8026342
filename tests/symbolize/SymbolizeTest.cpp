// pelorin-symbolize on real crashes: the win32 build's crash programs run
// under Wine here, and their reports are symbolized natively. Each program
// logs, for every frame, the function and the source line it stands at; the
// symbolized frames must name the same.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DebugReader.h"
#include "ReportEngine.h"

namespace fs = std::filesystem;

namespace {

const std::string Bin = PELORIN_WIN32_BIN;  // the win32 build's bin/
const std::string Tool = PELORIN_SYMBOLIZE;
const std::string WineRun = PELORIN_ROOT "/scripts/wine-run.sh";
const std::string Prefix = PELORIN_WINEPREFIX;
const char AddedMarker[] = "    => ";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command; its standard output in *out; returns the exit status.
int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path Scratch(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("pelorin-sym-" + tag + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

struct Logged {
  std::string Kind, Function;
  int Line;
};

struct Crash {
  std::string Report;       // the .ZRL text
  std::vector<Logged> Log;  // as the program logged it, outermost frame first
};

std::vector<Logged> ReadLog(const std::string& text) {
  std::vector<Logged> log;
  std::istringstream in(text);
  std::string kind, function;
  int line;
  while (in >> kind >> function >> line) log.push_back({kind, function, line});
  return log;
}

// Runs a crash program of the win32 build under Wine in a directory of its
// own, once per command line for the whole test program.
const Crash& RunCrash(const std::string& exe, const std::string& arguments,
                      const std::string& from = "") {
  static std::map<std::string, Crash> runs;
  std::string key = from + "/" + exe + " " + arguments;
  auto it = runs.find(key);
  if (it != runs.end()) return it->second;
  Crash crash;
  fs::path dir = Scratch("run");
  fs::copy_file(fs::path(Bin) / from / exe, dir / exe);
  fs::copy_file(fs::path(Bin) / "Pelorin.dll", dir / "Pelorin.dll");
  fs::copy_file(fs::path(Bin) / "sym_middle.dll", dir / "sym_middle.dll");
  Shell("cd " + Quote(dir.string()) + " && " + Quote(WineRun) + " " + Quote(Prefix) + " ./" + exe +
        " " + arguments + " >/dev/null 2>&1");
  crash.Report = ReadFile(dir / "Sym.ZRL");
  crash.Log = ReadLog(ReadFile(dir / "sym.log"));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return runs.emplace(key, crash).first->second;
}

struct Symbolized {
  int Status = -1;
  std::string Text;
  std::vector<std::string> Fault;                // added lines under the summary
  std::vector<std::vector<std::string>> Frames;  // added lines under each frame
};

Symbolized Symbolize(const std::string& report, const std::vector<fs::path>& dirs,
                     const std::string& mode = "", std::string* err = nullptr) {
  fs::path dir = Scratch("report");
  WriteFile(dir / "Sym.ZRL", report);
  std::string command = Quote(Tool) + " " + mode;
  for (const fs::path& d : dirs) command += " --symbols " + Quote(d.string());
  command += " " + Quote((dir / "Sym.ZRL").string()) + " 2>" + Quote((dir / "err").string());
  Symbolized s;
  s.Status = Shell(command, &s.Text);
  if (err != nullptr) *err = ReadFile(dir / "err");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  static const std::regex frameLine("^[0-9A-F]{8}  [0-9A-F]{8}\r?$");
  std::istringstream in(s.Text);
  std::string line;
  bool inStack = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Call stack:") inStack = true;
    if (inStack && std::regex_match(line, frameLine)) s.Frames.emplace_back();
    if (line.compare(0, strlen(AddedMarker), AddedMarker) != 0) continue;
    (inStack && !s.Frames.empty() ? s.Frames.back() : s.Fault)
        .push_back(line.substr(strlen(AddedMarker)));
  }
  return s;
}

// The symbol-store key of the report's module `name`: TimeDateStamp, then SizeOfImage in hex.
std::string StoreKey(const std::string& report, const std::string& name) {
  std::smatch m;
  std::regex line(
      "TimeDateStamp=([0-9A-F]{8}) SizeOfImage=([0-9A-F]{8}) Version=\\S+ Path=[^\r]*\\\\" + name +
      "\r");
  if (!std::regex_search(report, m, line)) return "";
  char key[32];
  snprintf(key, sizeof key, "%s%X", m[1].str().c_str(),
           unsigned(strtoul(m[2].str().c_str(), nullptr, 16)));
  return key;
}

std::string PdbKey(const std::string& report) {
  std::smatch m;
  std::regex line("CodeView: GUID=\\{([0-9A-F-]{36})\\} Age=([0-9]+) ");
  if (!std::regex_search(report, m, line)) return "";
  std::string guid = std::regex_replace(m[1].str(), std::regex("-"), "");
  char age[16];
  snprintf(age, sizeof age, "%X", unsigned(strtoul(m[2].str().c_str(), nullptr, 10)));
  return guid + age;
}

// A symbol directory with copies of win32 build outputs: {from, to} relative paths.
fs::path SymbolDir(const std::vector<std::pair<std::string, std::string>>& files) {
  fs::path dir = Scratch("symbols");
  for (const auto& f : files) {
    fs::create_directories((dir / f.second).parent_path());
    fs::copy_file(fs::path(Bin) / f.first, dir / f.second);
  }
  return dir;
}

// "F at FILE:L" where FILE ends in the program's source and F begins with the logged name.
bool Names(const std::string& added, const Logged& expected) {
  std::regex form("^" + expected.Function +
                  "(\\(.*\\))? at .*/tests/symbolize/sym_[a-z]+\\.(c|cpp):" +
                  std::to_string(expected.Line) + "( \\(inlined\\))?( \\[unverified\\])?$");
  return std::regex_match(added, form);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n      " + l;
  return s;
}

// The innermost `need` logged frames (all when 0) must be the report's first frames.
void ExpectFrames(const Symbolized& s, const std::vector<Logged>& log, size_t need = 0) {
  std::vector<Logged> frames;
  for (auto it = log.rbegin(); it != log.rend(); ++it) frames.push_back(*it);
  ASSERT_FALSE(frames.empty()) << "the crash program logged nothing";
  if (need == 0) need = frames.size();
  ASSERT_GE(s.Frames.size(), need) << s.Text;
  for (size_t k = 0; k < frames.size() && k < s.Frames.size(); ++k) {
    if (k >= need && s.Frames[k].empty()) break;
    ASSERT_FALSE(s.Frames[k].empty()) << "frame " << k;
    EXPECT_TRUE(Names(s.Frames[k][0], frames[k]))
        << "frame " << k << " should name " << frames[k].Function << ":" << frames[k].Line
        << Joined(s.Frames[k]);
  }
  ASSERT_FALSE(s.Fault.empty());
  EXPECT_TRUE(Names(s.Fault[0].substr(strlen("Faulting instruction: ")), frames[0]))
      << Joined(s.Fault);
}

// Damaged input needs no Wine: the tool names each line it cannot read on
// standard error, keeps it in the output, and goes on.
TEST(SymbolizeTool, DamagedInputIsNamedAndKept) {
  const std::string report =
      "\r\n\r\n=========================\r\n1/2/2003 10:00:00:000\r\n"
      "C0000005 (ACCESS_VIOLATION), Address 0040ABCD (01:00009BCD), Faulting module is C:\\x.exe, "
      "\r\n"
      "EAX=00000001\r\nWhat is this\r\n\r\nCall stack:\r\nAddress   Frame\r\n0040ABCD  0063FDE8\r\n"
      "    Filename: C:\\x.exe\r\n    Logical Address: 0001:00009BCD\r\n    Logical Address: "
      "1:zz\r\n"
      "0040AB";  // cut off
  fs::path dir = Scratch("damaged");
  WriteFile(dir / "in.ZRL", report);
  std::string out, err;
  int status = Shell(Quote(Tool) + " - < " + Quote((dir / "in.ZRL").string()) + " 2>" +
                         Quote((dir / "err").string()),
                     &out);
  err = ReadFile(dir / "err");
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("<stdin>:7: cannot read this line"), std::string::npos) << err;
  EXPECT_NE(err.find("What is this"), std::string::npos) << err;
  EXPECT_NE(err.find("<stdin>:14: cannot read this line (logical address is not section:offset)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("<stdin>:15:"), std::string::npos) << err;
  // Every original line, and for the frame and the fault a plain word that nothing was found.
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, strlen(AddedMarker), AddedMarker) != 0) kept += line + "\n";
  EXPECT_EQ(kept, report + "\n");  // the last line, cut short, gains a line end only
  EXPECT_NE(out.find("    => not symbolized: no binary named x.exe in the symbol directories"),
            std::string::npos)
      << out;

  // A file that is not there, a directory, and bad usage.
  EXPECT_EQ(Shell(Quote(Tool) + " " + Quote((dir / "missing.ZRL").string()) + " 2>/dev/null"), 2);
  EXPECT_EQ(Shell(Quote(Tool) + " " + Quote(dir.string()) + " 2>/dev/null"), 2);
  EXPECT_EQ(Shell(Quote(Tool) + " --code-page no-such-page - </dev/null 2>/dev/null"), 2);
  EXPECT_EQ(Shell(Quote(Tool) + " --json --signature x 2>/dev/null"), 2);
  fs::remove_all(dir);
}

class SymbolizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(Bin) / "sym_pdb.exe") || !fs::exists(fs::path(Bin) / "Pelorin.dll"))
      GTEST_SKIP() << "the win32 build's crash programs are missing: build the win32 preset first ("
                   << Bin << ")";
  }
};

TEST_F(SymbolizeTest, MingwBuildsNameFunctionsAndLines) {
  struct Case {
    const char* Exe;
    const char* Arguments;
    std::vector<std::pair<std::string, std::string>> Symbols;
  };
  const Case cases[] = {
      {"sym_dwarf5.exe", "local ex", {{"sym_dwarf5.exe", "sym_dwarf5.exe"}}},
      {"sym_dwarf4.exe", "local ex", {{"sym_dwarf4.exe", "deep/er/sym_dwarf4.exe"}}},
      {"sym_buildid.exe", "local ex", {{"sym_buildid.exe", "sym_buildid.exe"}}},
      {"sym_stripped.exe",
       "local ex",
       {{"sym_stripped.exe", "sym_stripped.exe"}, {"sym_stripped.debug", "sym_stripped.debug"}}},
      // The debug file elsewhere in the symbol directories than the binary.
      {"sym_stripped.exe",
       "local ex",
       {{"sym_stripped.exe", "bin/sym_stripped.exe"},
        {"sym_stripped.debug", "debug/sym_stripped.debug"}}},
      {"sym_dwarf4.exe",
       "dll ex",
       {{"sym_dwarf4.exe", "sym_dwarf4.exe"}, {"sym_middle.dll", "sym_middle.dll"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Exe) + " " + c.Arguments);
    const Crash& crash = RunCrash(c.Exe, c.Arguments);
    ASSERT_NE(crash.Report.find("\r\nModules:\r\n"), std::string::npos) << crash.Report;
    bool buildId = std::string(c.Exe) == "sym_buildid.exe";
    if (buildId)
      EXPECT_TRUE(std::regex_search(
          crash.Report,
          std::regex(
              "\\\\sym_buildid\\.exe\r\n    CodeView: GUID=\\{[0-9A-F-]{36}\\} Age=1 PDB=\r\n")))
          << "the build id gives a CodeView line without a PDB name";
    fs::path dir = SymbolDir(c.Symbols);
    Symbolized s = Symbolize(crash.Report, {dir});
    EXPECT_EQ(s.Status, 0);
    ExpectFrames(s, crash.Log);
    EXPECT_EQ(s.Text.find("unverified"), std::string::npos)
        << "the Modules section identifies the build";
    if (buildId) {
      // The CodeView GUID and age identify the build also where the time stamp does not.
      std::string report =
          std::regex_replace(crash.Report,
                             std::regex("TimeDateStamp=[0-9A-F]{8}( SizeOfImage=[0-9A-F]{8} "
                                        "Version=\\S+ Path=[^\r]*sym_buildid)"),
                             "TimeDateStamp=00000001$1");
      ASSERT_NE(report, crash.Report);
      ExpectFrames(Symbolize(report, {dir}), crash.Log);
    }
    fs::remove_all(dir);
  }
}

// Where a section of a PE file lies in the file: {offset, size}, or {0, 0}.
// Long names ("/4") are looked up in the COFF string table.
std::pair<size_t, size_t> SectionInFile(const std::string& pe, const std::string& name) {
  auto u16 = [&](size_t at) {
    return at + 2 <= pe.size() ? uint32_t(uint8_t(pe[at])) | uint32_t(uint8_t(pe[at + 1])) << 8
                               : 0u;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  size_t nt = u32(0x3C), count = u16(nt + 6), strings = u32(nt + 12) + u32(nt + 16) * 18;
  size_t table = nt + 24 + u16(nt + 20);
  for (size_t k = 0; k < count; ++k) {
    size_t at = table + 40 * k;
    std::string short8 = pe.substr(at, 8).c_str();
    std::string full =
        short8[0] == '/' ? pe.c_str() + strings + std::stoul(short8.substr(1)) : short8;
    if (full == name) return {u32(at + 20), std::min(u32(at + 8), u32(at + 16))};
  }
  return {0, 0};
}

void Put32(std::string* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = char(v >> (8 * i));
}

uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
  return v;
}

// The file offset of a PE file's TimeDateStamp.
size_t StampAt(const std::string& pe) { return Get32(pe, 0x3C) + 8; }

// A binary of the right identity whose DWARF is damaged: the reading that
// faults ends only the reader process; the file is named on standard error,
// the next file of that name is used, and the other modules' frames are
// symbolized as ever.
TEST_F(SymbolizeTest, DamagedDebugInformation) {
  const Crash& crash = RunCrash("sym_dwarf5.exe", "dll ex");
  const std::string good = ReadFile(fs::path(Bin) / "sym_dwarf5.exe");
  auto abbrev = SectionInFile(good, ".debug_abbrev");
  ASSERT_GT(abbrev.second, 64u);
  struct Damage {
    const char* What;
    uint32_t Seed;
    size_t From, Count;  // the bytes replaced, relative to the section
    bool Faults;         // known to end LLVM 14 with SIGSEGV
  };
  const size_t n = abbrev.second;
  const Damage cases[] = {
      {"every byte replaced", 1, 0, n, true},
      {"every byte replaced, other bytes", 2, 0, n, true},
      {"every byte replaced, yet others", 3, 0, n, true},
      {"a run of 64 bytes", 4, n / 3, 64, false},
      {"the second half zeroed", 0, n / 2, n - n / 2, false},
      {"the first byte", 5, 0, 1, false},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.What);
    std::string bytes = good;
    uint32_t x = d.Seed;
    for (size_t i = d.From; i < d.From + d.Count; ++i) {
      x = x * 1103515245u + 12345u;
      bytes[abbrev.first + i] = d.Seed == 0 ? '\0' : char(x >> 16);
    }
    fs::path dir =
        SymbolDir({{"sym_dwarf5.exe", "b/sym_dwarf5.exe"}, {"sym_middle.dll", "sym_middle.dll"}});
    WriteFile(dir / "a" / "sym_dwarf5.exe", bytes);
    std::string err;
    Symbolized s = Symbolize(crash.Report, {dir}, "", &err);
    EXPECT_EQ(s.Status, 0) << err;
    ASSERT_GE(s.Frames.size(), 3u) << s.Text;
    ASSERT_FALSE(s.Frames[1].empty());
    EXPECT_NE(s.Frames[1][0].find("MiddleCall at "), std::string::npos) << s.Frames[1][0];
    bool named = err.find((dir / "a" / "sym_dwarf5.exe").string() +
                          ": damaged debug information") != std::string::npos;
    if (d.Faults) EXPECT_TRUE(named) << err;
    if (named) ExpectFrames(s, crash.Log);

    if (d.Faults && d.Seed == 1) {
      // Without another file of the name: those frames say so, the others stand.
      fs::remove_all(dir / "b");
      s = Symbolize(crash.Report, {dir}, "", &err);
      EXPECT_EQ(s.Status, 0);
      ASSERT_FALSE(s.Frames[0].empty());
      EXPECT_NE(s.Frames[0][0].find("not symbolized: the debug information of "), std::string::npos)
          << s.Frames[0][0];
      EXPECT_NE(s.Frames[1][0].find("MiddleCall at "), std::string::npos);
    }
    fs::remove_all(dir);
  }
}

// The reader process: one for every lookup of good files, a new one after
// a file that faults or hangs it (a FIFO: opening it waits for a writer).
TEST_F(SymbolizeTest, ReaderProcess) {
  fs::path dir = Scratch("reader");
  const std::string good = (fs::path(Bin) / "sym_dwarf5.exe").string();
  std::string damaged = ReadFile(good);
  auto abbrev = SectionInFile(damaged, ".debug_abbrev");
  uint32_t x = 1;
  for (size_t i = 0; i < abbrev.second; ++i) {
    x = x * 1103515245u + 12345u;
    damaged[abbrev.first + i] = char(x >> 16);
  }
  WriteFile(dir / "damaged.exe", damaged);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  DebugReader reader(1);
  for (uint64_t address = 0x401000; address < 0x401000 + 64 * 16; address += 16)
    ASSERT_EQ(reader.Symbolize(good, address).Result, DebugReader::Answer::Ok);
  EXPECT_EQ(reader.Starts(), 1u);
  EXPECT_TRUE(reader.DebugLink(good).Result == DebugReader::Answer::Ok);

  DebugReader::Answer lost = reader.Symbolize((dir / "damaged.exe").string(), 0x401000);
  EXPECT_EQ(lost.Result, DebugReader::Answer::Lost);
  EXPECT_NE(lost.Error.find("signal 11"), std::string::npos) << lost.Error;
  lost = reader.Symbolize((dir / "fifo").string(), 0x401000);
  EXPECT_EQ(lost.Result, DebugReader::Answer::Lost);
  EXPECT_NE(lost.Error.find("longer than 1 s"), std::string::npos) << lost.Error;

  DebugReader::Answer again = reader.Symbolize(good, 0x401000);
  EXPECT_EQ(again.Result, DebugReader::Answer::Ok);
  EXPECT_EQ(reader.Starts(), 3u);
  EXPECT_EQ(reader.Symbolize((dir / "missing.exe").string(), 0x401000).Result,
            DebugReader::Answer::Refused);
  EXPECT_EQ(reader.Starts(), 3u);
  fs::remove_all(dir);
}

TEST_F(SymbolizeTest, SymbolStoreLayout) {
  const Crash& crash = RunCrash("sym_dwarf5.exe", "dll ex");
  std::string exeKey = StoreKey(crash.Report, "sym_dwarf5.exe"),
              dllKey = StoreKey(crash.Report, "sym_middle.dll");
  ASSERT_FALSE(exeKey.empty());
  ASSERT_FALSE(dllKey.empty());
  // Two symbol directories: one a store, one holding another build under the same name.
  fs::path store = SymbolDir({{"sym_dwarf5.exe", "sym_dwarf5.exe/" + exeKey + "/sym_dwarf5.exe"},
                              {"sym_middle.dll", "sym_middle.dll/" + dllKey + "/sym_middle.dll"}});
  fs::path other = SymbolDir({{"other/sym_dwarf5.exe", "sym_dwarf5.exe"}});
  Symbolized s = Symbolize(crash.Report, {other, store});
  ExpectFrames(s, crash.Log);
  fs::remove_all(store);
  fs::remove_all(other);
}

TEST_F(SymbolizeTest, PdbBuild) {
  const Crash& crash = RunCrash("sym_pdb.exe", "");
  std::string key = PdbKey(crash.Report);
  ASSERT_FALSE(key.empty()) << crash.Report;
  fs::path dir = SymbolDir(
      {{"sym_pdb.exe", "sym_pdb.exe"}, {"sym_pdb.pdb", "sym_pdb.pdb/" + key + "/sym_pdb.pdb"}});
  Symbolized s = Symbolize(crash.Report, {dir});
  // Wine's stack walk stops after the first frame of such a build.
  ExpectFrames(s, crash.Log, 1);
  EXPECT_EQ(s.Text.find("unverified"), std::string::npos);
  fs::remove_all(dir);

  // The PDB of another build of the module is refused, and said so.
  dir = SymbolDir({{"sym_pdb.exe", "sym_pdb.exe"}, {"other/sym_pdb.pdb", "sym_pdb.pdb"}});
  s = Symbolize(crash.Report, {dir});
  ASSERT_FALSE(s.Frames.empty());
  ASSERT_EQ(s.Frames[0].size(), 1u);
  EXPECT_NE(s.Frames[0][0].find("not symbolized: no sym_pdb.pdb with GUID"), std::string::npos)
      << s.Frames[0][0];
  EXPECT_NE(s.Frames[0][0].find("refused another build"), std::string::npos) << s.Frames[0][0];
  fs::remove_all(dir);

  // A PDB of the same GUID but another age is another build's too: the
  // binary's CodeView record says age 2, the PDB (beside it) age 1.
  std::string exe = ReadFile(fs::path(Bin) / "sym_pdb.exe");
  size_t rsds = exe.find("RSDS");
  ASSERT_NE(rsds, std::string::npos);
  ASSERT_EQ(Get32(exe, rsds + 20), 1u);
  Put32(&exe, rsds + 20, 2);
  dir = SymbolDir({{"sym_pdb.pdb", "sym_pdb.pdb"}});
  WriteFile(dir / "sym_pdb.exe", exe);
  s = Symbolize(crash.Report, {dir});
  ASSERT_FALSE(s.Frames.empty());
  ASSERT_EQ(s.Frames[0].size(), 1u) << Joined(s.Frames[0]);
  EXPECT_NE(s.Frames[0][0].find("not symbolized: no sym_pdb.pdb with GUID"), std::string::npos)
      << s.Frames[0][0];
  EXPECT_NE(s.Frames[0][0].find(" Age=2 "), std::string::npos) << s.Frames[0][0];
  fs::remove_all(dir);
}

TEST_F(SymbolizeTest, InlinedFramesAndNamespaces) {
  const Crash& crash = RunCrash("sym_inline.exe", "");
  fs::path dir = SymbolDir({{"sym_inline.exe", "sym_inline.exe"}});
  Symbolized s = Symbolize(crash.Report, {dir});
  // Logged: main, then Widget::Break, then the inlined Store.
  ASSERT_EQ(crash.Log.size(), 3u);
  ASSERT_GE(s.Frames.size(), 2u) << s.Text;
  ASSERT_GE(s.Frames[0].size(), 2u) << Joined(s.Frames[0]);
  EXPECT_TRUE(Names(s.Frames[0][0], crash.Log[2])) << Joined(s.Frames[0]);
  EXPECT_NE(s.Frames[0][0].find(" (inlined)"), std::string::npos);
  EXPECT_TRUE(Names(s.Frames[0][1], crash.Log[1])) << Joined(s.Frames[0]);
  EXPECT_TRUE(Names(s.Frames[1][0], crash.Log[0])) << Joined(s.Frames[1]);
  // The plain entry point writes no Modules section and this program has no
  // version resource: the build cannot be checked, and the output says so.
  EXPECT_NE(s.Frames[0][0].find("[unverified]"), std::string::npos);
  // The signature's frame names the function the fault was inlined into.
  EXPECT_EQ(
      Symbolize(crash.Report, {dir}, "--signature")
          .Text.find(
              "1 C0000005 sym_inline.exe!sym_demo::detail::Store(int* volatile*, int) (inlined "
              "into sym_demo::Widget::Break(int)) < sym_inline.exe!main < "),
      0u);
  fs::remove_all(dir);
}

// A call through a pointer to an address in no module: the summary names no
// module, and the first frame is the caller's return address, looked up as
// every caller's is (the line of the call, not the one after it).
TEST_F(SymbolizeTest, WildJumpsFirstFrameIsACaller) {
  const Crash& crash = RunCrash("sym_dwarf5.exe", "wild ex");
  ASSERT_NE(crash.Report.find(", Address 00000010 (no module), \r\n"), std::string::npos)
      << crash.Report;
  fs::path dir = SymbolDir({{"sym_dwarf5.exe", "sym_dwarf5.exe"}});
  Symbolized s = Symbolize(crash.Report, {dir});
  EXPECT_TRUE(s.Fault.empty());
  ASSERT_EQ(crash.Log.size(), 2u);
  ASSERT_GE(s.Frames.size(), 2u) << s.Text;
  for (size_t k = 0; k < 2; ++k) {
    ASSERT_FALSE(s.Frames[k].empty()) << s.Text;
    EXPECT_TRUE(Names(s.Frames[k][0], crash.Log[1 - k])) << s.Frames[k][0];
  }
  fs::remove_all(dir);
}

// GCC moves a function's rarely run code to a ".cold" part: it is named as
// c++filt names it, in the added lines and in the signature.
TEST_F(SymbolizeTest, ColdPartOfAFunction) {
  const Crash& crash = RunCrash("sym_cold.exe", "");
  fs::path dir = SymbolDir({{"sym_cold.exe", "sym_cold.exe"}});
  Symbolized s = Symbolize(crash.Report, {dir});
  ASSERT_FALSE(s.Fault.empty()) << crash.Report;
  EXPECT_EQ(s.Fault[0].find("Faulting instruction: Check(int) [clone .cold]"), 0u) << s.Fault[0];
  EXPECT_EQ(Symbolize(crash.Report, {dir}, "--signature")
                .Text.find("1 C0000005 sym_cold.exe!Check(int) [clone .cold] < sym_cold.exe!main"),
            0u);
  fs::remove_all(dir);
}

TEST_F(SymbolizeTest, VersionResourceDecidesWithoutModules) {
  const Crash& crash = RunCrash("sym_dwarf5.exe", "local");
  ASSERT_EQ(crash.Report.find("Modules:"), std::string::npos);
  fs::path right = SymbolDir({{"sym_dwarf5.exe", "sym_dwarf5.exe"}});
  Symbolized s = Symbolize(crash.Report, {right});
  ExpectFrames(s, crash.Log);
  EXPECT_EQ(s.Text.find("unverified"), std::string::npos);

  fs::path other = SymbolDir({{"other/sym_dwarf5.exe", "sym_dwarf5.exe"}});
  s = Symbolize(crash.Report, {other});
  ASSERT_FALSE(s.Frames.empty());
  ASSERT_EQ(s.Frames[0].size(), 1u);
  EXPECT_NE(s.Frames[0][0].find("NOT SYMBOLIZED, not the build that crashed"), std::string::npos)
      << s.Frames[0][0];
  EXPECT_NE(s.Frames[0][0].find("File Version 1.2.3.5, the report has 1.2.3.4"), std::string::npos)
      << s.Frames[0][0];
  fs::remove_all(right);
  fs::remove_all(other);
}

TEST_F(SymbolizeTest, AnotherBuildIsRefused) {
  const Crash& crash = RunCrash("sym_dwarf5.exe", "local ex");
  // The two builds have fixed stamps of their own, whenever they were linked.
  const std::string right = ReadFile(fs::path(Bin) / "sym_dwarf5.exe"),
                    other = ReadFile(fs::path(Bin) / "other/sym_dwarf5.exe");
  ASSERT_EQ(Get32(right, StampAt(right)), 0x5F000001u);
  ASSERT_EQ(Get32(other, StampAt(other)), 0x5F000002u);
  // Each half of the identity refuses alone: another build with the crashed
  // build's stamp (only SizeOfImage differs), and the crashed build's bytes
  // with another stamp (only the stamp differs).
  std::string sameStamp = other, otherStamp = right;
  Put32(&sameStamp, StampAt(sameStamp), 0x5F000001u);
  Put32(&otherStamp, StampAt(otherStamp), 0x5F000003u);
  const std::pair<const char*, const std::string*> cases[] = {
      {"another build", &other},
      {"another build, same stamp", &sameStamp},
      {"same bytes, another stamp", &otherStamp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fs::path dir = Scratch("symbols");
    WriteFile(dir / "sym_dwarf5.exe", *c.second);
    Symbolized s = Symbolize(crash.Report, {dir});
    ASSERT_GE(s.Frames.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(s.Frames[k].size(), 1u) << Joined(s.Frames[k]);
      EXPECT_NE(s.Frames[k][0].find("NOT SYMBOLIZED, not the build that crashed"),
                std::string::npos)
          << s.Frames[k][0];
      EXPECT_NE(s.Frames[k][0].find("TimeDateStamp="), std::string::npos);
    }
    ASSERT_FALSE(s.Fault.empty());
    EXPECT_NE(s.Fault[0].find("NOT SYMBOLIZED"), std::string::npos);
    fs::remove_all(dir);
  }
}

TEST_F(SymbolizeTest, LogicalAddressOutsideTheBinary) {
  const Crash& crash = RunCrash("sym_dwarf5.exe", "local ex");
  std::string report = crash.Report;
  size_t at = report.find("    Logical Address: 0001:");
  ASSERT_NE(at, std::string::npos);
  report.replace(at + strlen("    Logical Address: "), 4, "0040");
  fs::path dir = SymbolDir({{"sym_dwarf5.exe", "sym_dwarf5.exe"}});
  Symbolized s = Symbolize(report, {dir});
  ASSERT_FALSE(s.Frames.empty());
  ASSERT_EQ(s.Frames[0].size(), 1u);
  EXPECT_NE(s.Frames[0][0].find("not symbolized: section 64 is not in"), std::string::npos)
      << s.Frames[0][0];
  // The frames after it are symbolized as before.
  ASSERT_GE(s.Frames.size(), 3u);
  ASSERT_FALSE(s.Frames[1].empty());
  ASSERT_FALSE(s.Frames[2].empty());
  EXPECT_TRUE(Names(s.Frames[1][0], crash.Log[1])) << s.Frames[1][0];
  EXPECT_TRUE(Names(s.Frames[2][0], crash.Log[0])) << s.Frames[2][0];

  // A section's extent is the larger of its virtual and raw sizes: an
  // offset equal to it lies past the end, one byte less does not.
  const std::string pe = ReadFile(fs::path(Bin) / "sym_dwarf5.exe");
  size_t table = Get32(pe, 0x3C) + 24 + (Get32(pe, Get32(pe, 0x3C) + 20) & 0xFFFF);
  uint32_t span = std::max(Get32(pe, table + 8), Get32(pe, table + 16));
  for (uint32_t offset : {span, span - 1}) {
    char text[16];
    snprintf(text, sizeof text, "%08X", offset);
    std::string edited = crash.Report;
    size_t line = edited.find("    Logical Address: 0001:");
    edited.replace(line + strlen("    Logical Address: 0001:"), 8, text);
    s = Symbolize(edited, {dir});
    ASSERT_FALSE(s.Frames.empty());
    ASSERT_FALSE(s.Frames[0].empty());
    EXPECT_EQ(s.Frames[0][0].find("not symbolized: offset ") != std::string::npos, offset == span)
        << text << ": " << s.Frames[0][0];
  }
  fs::remove_all(dir);
}

// Binaries nobody here wrote: the system DLLs the crash ran with are Wine's PE
// files, and the report's Modules section identifies them.
TEST_F(SymbolizeTest, SystemFramesFromTheDllsThatRan) {
  const fs::path wine = "/usr/lib/i386-linux-gnu/wine/i386-windows";
  if (!fs::exists(wine / "kernel32.dll")) GTEST_SKIP() << "no " << wine;
  const Crash& crash = RunCrash("sym_dwarf5.exe", "local ex");
  Symbolized s = Symbolize(crash.Report, {wine});
  EXPECT_EQ(s.Text.find("NOT SYMBOLIZED"), std::string::npos);
  EXPECT_EQ(s.Text.find("unverified"), std::string::npos);
  // The frame whose nearest export is BaseThreadInitThunk is in that function.
  std::istringstream in(s.Text);
  bool after = false, named = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Nearest export: BaseThreadInitThunk+") != std::string::npos) after = true;
    if (after && line.rfind(AddedMarker, 0) == 0) {
      named = line.find("=> BaseThreadInitThunk") != std::string::npos;
      break;
    }
  }
  EXPECT_TRUE(named) << s.Text;
}

TEST_F(SymbolizeTest, OutputsKeepTheReportAndGroupCrashes) {
  const Crash& a = RunCrash("sym_dwarf5.exe", "local ex");
  const Crash& b = RunCrash("sym_dwarf5.exe", "dll ex");
  fs::path dir =
      SymbolDir({{"sym_dwarf5.exe", "sym_dwarf5.exe"}, {"sym_middle.dll", "sym_middle.dll"}});
  std::string file = a.Report + b.Report + a.Report;

  // Text: every original line unchanged; symbolizing the result again gives the same.
  Symbolized s = Symbolize(file, {dir});
  EXPECT_EQ(s.Status, 0);
  std::string kept;
  std::istringstream in(s.Text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, strlen(AddedMarker), AddedMarker) != 0) kept += line + "\n";
  EXPECT_EQ(kept, file);
  EXPECT_EQ(Symbolize(s.Text, {dir}).Text, s.Text);

  Symbolized j = Symbolize(file, {dir}, "--json");
  EXPECT_EQ(std::count(j.Text.begin(), j.Text.end(), '\n'), 3);
  EXPECT_NE(j.Text.find("\"function\":\"Inner\",\"file\":"), std::string::npos)
      << j.Text.substr(0, 2000);
  EXPECT_NE(j.Text.find("\"timeDateStamp\":"), std::string::npos);

  Symbolized g = Symbolize(file, {dir}, "--signature");
  // Five frames each; the system's frames, without symbols, as module+section:offset.
  EXPECT_TRUE(std::regex_match(
      g.Text,
      std::regex(
          "2 C0000005 sym_dwarf5\\.exe!Inner < sym_dwarf5\\.exe!Outer < sym_dwarf5\\.exe!main < "
          "sym_dwarf5\\.exe!__tmainCRTStartup < kernel32\\.dll\\+0001:[0-9A-F]{8}\n"
          "1 C0000005 sym_dwarf5\\.exe!CrashCallback < sym_middle\\.dll!MiddleCall < "
          "sym_dwarf5\\.exe!main < sym_dwarf5\\.exe!__tmainCRTStartup < "
          "kernel32\\.dll\\+0001:[0-9A-F]{8}\n")))
      << g.Text;
  fs::remove_all(dir);
}

// The library the server links gives, report by report, what the tool
// gives for the whole file; and sees symbols added after its first lookup
// once told to look again.
TEST_F(SymbolizeTest, EngineInProcess) {
  const Crash& a = RunCrash("sym_dwarf5.exe", "local ex");
  const Crash& b = RunCrash("sym_dwarf5.exe", "dll ex");
  fs::path dir =
      SymbolDir({{"sym_dwarf5.exe", "sym_dwarf5.exe"}, {"sym_middle.dll", "sym_middle.dll"}});
  std::string file = a.Report + b.Report + a.Report;
  pelorin::EngineOptions options;
  options.SymbolDirs = {dir.string()};
  pelorin::ReportEngine engine(options);
  std::istringstream in(file);
  zrl::ReportStream stream(in);
  zrl::File piece;
  std::string json;
  std::vector<std::string> signatures;
  while (stream.Next(&piece))
    for (const zrl::Report& r : piece.Reports) {
      ReportResult result = engine.Symbolize(r);
      json += engine.Json(result) + "\n";
      signatures.push_back(engine.Signature(result));
    }
  EXPECT_EQ(json, Symbolize(file, {dir}, "--json").Text);
  ASSERT_EQ(signatures.size(), 3u);
  EXPECT_EQ(signatures[0], signatures[2]);
  EXPECT_EQ(Symbolize(file, {dir}, "--signature").Text,
            "2 " + signatures[0] + "\n1 " + signatures[1] + "\n");

  fs::path later = Scratch("later");
  options.SymbolDirs = {later.string()};
  pelorin::ReportEngine waiting(options);
  zrl::File one = zrl::Parse(a.Report);
  ASSERT_EQ(one.Reports.size(), 1u);
  EXPECT_EQ(waiting.Symbolize(one.Reports[0]).Frames[0].Status, LookupStatus::NotFound);
  fs::copy_file(fs::path(Bin) / "sym_dwarf5.exe", later / "sym_dwarf5.exe");
  EXPECT_EQ(waiting.Symbolize(one.Reports[0]).Frames[0].Status, LookupStatus::NotFound);
  waiting.Rescan();
  EXPECT_EQ(waiting.Symbolize(one.Reports[0]).Frames[0].Status, LookupStatus::Resolved);
  fs::remove_all(dir);
  fs::remove_all(later);
}

}  // namespace
