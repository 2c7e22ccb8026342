// The debug-information reader on the host: held against llvm-symbolizer over
// real binaries of the win32 build (every function start and a sample of
// addresses inside each function), and on damaged copies of them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "debuginfo/DebugImage.h"
#include "debuginfo/LlvmSymbolizer.h"

namespace fs = std::filesystem;

namespace {
using namespace llvmsym;

const fs::path Bin = PELORIN_WIN32_BIN;

// Function symbols of the binary (or of its debug file), as nm lists them;
// *aliases gets every name at each address, undecorated.
std::vector<uint32_t> FunctionStarts(const fs::path& binary,
                                     std::multimap<uint32_t, std::string>* aliases) {
  std::string text;
  Shell("i686-w64-mingw32-nm --defined-only " + Quote(binary.string()) + " 2>/dev/null", &text);
  std::istringstream in(text);
  std::string address, kind, name;
  std::vector<uint32_t> starts;
  while (in >> address >> kind >> name) {
    if ((kind != "T" && kind != "t") || name[0] == '.') continue;
    uint32_t at = uint32_t(stoul(address, nullptr, 16));
    starts.push_back(at);
    FunctionName f = {name.c_str(), uint32_t(name.size()), at, true};
    char plain[1024];
    ReportFunctionName(f, plain, sizeof plain);
    aliases->emplace(at, plain);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

struct Module {
  std::vector<uint8_t> FileBytes, DebugBytes;
  DebugImage File, Debug;
  bool Open(const fs::path& path, const fs::path& debug = {}) {
    FileBytes = ReadBytes(path);
    if (!File.Open(FileBytes.data(), uint32_t(FileBytes.size()))) return false;
    if (debug.empty()) return true;
    DebugBytes = ReadBytes(debug);
    return Debug.Open(DebugBytes.data(), uint32_t(DebugBytes.size()));
  }
  std::string Name(uint32_t va, uint32_t* start) const {
    FunctionName f;
    if (!FindFunction(File, Debug, va, &f)) return "??";
    char text[1024];
    ReportFunctionName(f, text, sizeof text);
    *start = f.Start;
    return text;
  }
  std::string Line(uint32_t va, uint32_t* line) const {
    char path[1024];
    if (!FindLine(File, Debug, va, path, sizeof path, line)) return "??";
    return path;
  }
};

struct Binary {
  const char* File;
  const char* Debug;  // its linked debug file, or null
};

// The win32 build's programs with DWARF of both compilers, versions 4 and 5.
const Binary Binaries[] = {
    {"dwarf_chain_d4.exe", nullptr},
    {"dwarf_chain_d5.exe", nullptr},
    {"dwarf_chain_o2.exe", nullptr},
    {"dwarf_chain_coff.exe", nullptr},
    {"dwarf_chain_link.exe", "dwarf_chain_link.debug"},
    {"sym_dwarf4.exe", nullptr},
    {"sym_dwarf5.exe", nullptr},
    {"sym_inline.exe", nullptr},
    {"sym_middle.dll", nullptr},
    {"sym_stripped.exe", "sym_stripped.debug"},
    {"names_gcc_d4_O0.exe", nullptr},
    {"names_gcc_d5_O2.exe", nullptr},
    {"names_clang_d4_O0.exe", nullptr},
    {"names_clang_d5_O0.exe", nullptr},
    {"names_clang_d4_O2.exe", nullptr},
    {"names_clang_d5_O2.exe", nullptr},
    {"names_gcc_d5_O0.exe", nullptr},
    {"names_gcc_d4_O2.exe", nullptr},
};

TEST(DebugImage, AgreesWithLlvmSymbolizer) {
  if (!fs::exists(Bin / "dwarf_chain_d5.exe")) GTEST_SKIP() << "no win32 build in " << Bin;
  for (const Binary& b : Binaries) {
    SCOPED_TRACE(b.File);
    fs::path path = Bin / b.File;
    Module m;
    ASSERT_TRUE(m.Open(path, b.Debug ? Bin / b.Debug : fs::path()));
    std::multimap<uint32_t, std::string> aliases;
    std::vector<uint32_t> starts = FunctionStarts(b.Debug ? Bin / b.Debug : path, &aliases);
    {
      std::vector<std::string> plain;
      for (const auto& [at, name] : aliases) plain.push_back(name);
      plain = Demangled(plain);
      ASSERT_EQ(plain.size(), aliases.size());
      size_t k = 0;
      for (auto& [at, name] : aliases) name = plain[k++];
    }
    ASSERT_GT(starts.size(), 10u);
    // Every function start, and three addresses inside each function.
    std::vector<uint32_t> addresses;
    for (size_t i = 0; i < starts.size(); ++i) {
      addresses.push_back(starts[i]);
      if (i + 1 < starts.size() && starts[i + 1] - starts[i] > 3) {
        uint32_t span = starts[i + 1] - starts[i];
        for (uint32_t k = 1; k <= 3; ++k) addresses.push_back(starts[i] + span * k / 4);
      }
    }
    std::vector<Answer> answers = Symbolize(path, addresses);
    ASSERT_EQ(answers.size(), addresses.size());
    std::vector<std::string> names;
    std::vector<uint32_t> nameStarts;
    for (uint32_t a : addresses) {
      uint32_t start = 0;
      names.push_back(m.Name(a, &start));
      nameStarts.push_back(start);
    }
    names = Demangled(names);
    ASSERT_EQ(names.size(), addresses.size());
    int named = 0, lines = 0, wrong = 0;
    for (size_t i = 0; i < addresses.size() && wrong < 10; ++i) {
      const Answer& want = answers[i];
      uint32_t start = nameStarts[i], line = 0;
      const std::string& name = names[i];
      std::string file = m.Line(addresses[i], &line);
      // llvm-symbolizer takes a symbol's name over the debug information's,
      // and of two symbols at one address one or the other: any of them will do.
      bool alias = false;
      for (auto [at, end] = aliases.equal_range(start); at != end; ++at)
        alias = alias || at->second == want.Function;
      bool same = (name == want.Function || alias) && (name == "??" || start == want.Start) &&
                  file == want.File && (file == "??" || line == want.Line);
      // Past the end of a symbol without debug information llvm-symbolizer
      // knows nothing; the nearest symbol below is still ours.
      if (want.Function == "??" && want.File == "??" && file == "??") same = true;
      if (!same) {
        ++wrong;
        ADD_FAILURE() << std::hex << "at 0x" << addresses[i] << ": ours " << name << " (0x" << start
                      << ") " << file << ":" << std::dec << line << "; llvm " << want.Function
                      << " (0x" << std::hex << want.Start << ") " << want.File << ":" << std::dec
                      << want.Line;
      }
      named += name != "??";
      lines += file != "??";
    }
    EXPECT_GT(named, 0);
    if (strcmp(b.File, "dwarf_chain_coff.exe") != 0) EXPECT_GT(lines, 0);
  }
}

// A PE file built here around hand-written DWARF 4: one unit over
// 0x401000..0x401100 with one subprogram "f" over its first 16 bytes (its
// DW_AT_specification given by the case), and a line table whose line_range
// the case gives. The cases are the ones a fuzzer finds only by luck: one
// exact byte.
struct HandMade {
  uint32_t Specification;  // the ref4 of f's DW_AT_specification, from the unit's start
  uint8_t LineRange;
};

std::vector<uint8_t> HandMadeFile(const HandMade& c) {
  auto put = [](std::vector<uint8_t>& v, uint64_t value, int n) {
    for (int i = 0; i < n; ++i) v.push_back(uint8_t(value >> (8 * i)));
  };
  std::vector<uint8_t> abbrev = {1, 0x11, 1,    0x11, 0x01, 0x12, 0x06, 0x10, 0x17, 0, 0, 2, 0x2e,
                                 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0x47, 0x13, 0, 0, 0};
  std::vector<uint8_t> info;
  put(info, 0, 4);  // the length, below
  put(info, 4, 2);
  put(info, 0, 4);
  info.push_back(4);
  info.push_back(1);  // the unit
  put(info, 0x401000, 4);
  put(info, 0x100, 4);
  put(info, 0, 4);
  uint32_t f = uint32_t(info.size());
  info.push_back(2);  // f
  info.push_back('f');
  info.push_back(0);
  put(info, 0x401000, 4);
  put(info, 0x10, 4);
  put(info, c.Specification == 0xFFFFFFFF ? f : c.Specification, 4);
  info.push_back(0);
  uint32_t length = uint32_t(info.size() - 4);
  memcpy(info.data(), &length, 4);

  std::vector<uint8_t> line;
  put(line, 0, 4);
  put(line, 4, 2);
  put(line, 0, 4);  // header length, below
  size_t headerStart = line.size();
  line.insert(line.end(),
              {1, 1, 1, uint8_t(-5), c.LineRange, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1});
  line.push_back(0);  // no include directories
  for (char ch : std::string("f.c")) line.push_back(uint8_t(ch));
  line.insert(line.end(), {0, 0, 0, 0, 0});
  uint32_t headerLength = uint32_t(line.size() - headerStart);
  memcpy(line.data() + 6, &headerLength, 4);
  line.insert(line.end(), {0, 5, 2});
  put(line, 0x401000, 4);                                // set_address
  line.insert(line.end(), {0x14, 0x02, 0x20, 0, 1, 1});  // a row, advance 32, end
  uint32_t lineLength = uint32_t(line.size() - 4);
  memcpy(line.data(), &lineLength, 4);

  // Headers at 0, sections from 0x200, the string table after them.
  const char* names[] = {".text", "/4", "/16", "/30"};
  std::vector<uint8_t> code(0x100, 0xC3);
  std::vector<const std::vector<uint8_t>*> data = {&code, &info, &abbrev, &line};
  std::string strings =
      std::string(4, '\0') + ".debug_info" + '\0' + ".debug_abbrev" + '\0' + ".debug_line" + '\0';
  uint32_t at = 0x200;
  std::vector<uint8_t> file(0x200, 0);
  file[0] = 'M';
  file[1] = 'Z';
  file[0x3C] = 0x40;
  memcpy(&file[0x40], "PE\0\0", 4);
  std::vector<uint8_t> fh;
  put(fh, 0x14C, 2);
  put(fh, 4, 2);
  put(fh, 0, 4);
  put(fh, 0, 4);  // the symbol table, below
  put(fh, 0, 4);
  put(fh, 0xE0, 2);
  put(fh, 0x102, 2);
  memcpy(&file[0x44], fh.data(), fh.size());
  file[0x58] = 0x0B;
  file[0x59] = 0x01;
  uint32_t imageBase = 0x400000, sizeOfImage = 0x6000;
  memcpy(&file[0x58 + 0x1C], &imageBase, 4);
  memcpy(&file[0x58 + 0x38], &sizeOfImage, 4);
  for (int i = 0; i < 4; ++i) {
    uint8_t* h = &file[0x138 + 40 * i];
    memcpy(h, names[i], strlen(names[i]));
    uint32_t size = uint32_t(data[i]->size()), va = 0x1000 * (i + 1),
             flags = i == 0 ? 0x60000020 : 0x42000040;
    memcpy(h + 8, &size, 4);
    memcpy(h + 12, &va, 4);
    memcpy(h + 16, &size, 4);
    memcpy(h + 20, &at, 4);
    memcpy(h + 36, &flags, 4);
    file.resize(at);
    file.insert(file.end(), data[i]->begin(), data[i]->end());
    at = uint32_t(file.size());
  }
  memcpy(&file[0x44 + 8], &at, 4);  // no symbols; the string table there
  uint32_t stringsSize = uint32_t(strings.size());
  memcpy(&strings[0], &stringsSize, 4);
  file.insert(file.end(), strings.begin(), strings.end());
  return file;
}

TEST(DebugImage, HandMadeDwarfAtItsEdges) {
  struct Case {
    const char* What;
    HandMade Made;
    bool Line;  // a line for 0x401004
  } cases[] = {
      {"plain", {0, 14}, true},
      {"a specification that names its own entry", {0xFFFFFFFF, 14}, true},
      {"a specification past the unit", {0x7FFFFFF0, 14}, true},
      {"a line range of 0", {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<uint8_t> bytes = HandMadeFile(c.Made);
    DebugImage image, none;
    ASSERT_TRUE(image.Open(bytes.data(), uint32_t(bytes.size())));
    ASSERT_TRUE(image.HasDwarf());
    FunctionName f;
    ASSERT_TRUE(FindFunction(image, none, 0x401004, &f));
    EXPECT_EQ(std::string(f.Name, f.Length), "f");
    EXPECT_EQ(f.Start, 0x401000u);
    EXPECT_FALSE(FindFunction(image, none, 0x401010, &f)) << "past f's 16 bytes";
    char path[64];
    uint32_t line = 0;
    EXPECT_EQ(FindLine(image, none, 0x401004, path, sizeof path, &line), c.Line);
    if (c.Line) EXPECT_EQ(std::string(path), "f.c");
    EXPECT_FALSE(FindLine(image, none, 0x401040, path, sizeof path, &line)) << "past the sequence";
  }
}

}  // namespace
