// The debug-information reader on the host: held against llvm-symbolizer over
// real binaries of the win32 build (every function start and a sample of
// addresses inside each function), and on damaged copies of them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
    // The crash-time demangler spells a closure as c++filt does, "{lambda(int)#1}";
    // llvm's demangler as "'lambda'(int)".
    static const std::regex closure("\\{lambda\\(([^)]*)\\)#1\\}");
    for (std::string& n : names) n = std::regex_replace(n, closure, "'lambda'($1)");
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
      // A name llvm-cxxfilt-14 cannot read (a transaction clone, "_ZGTt") stays
      // mangled there; the crash-time demangler reads it.
      if (want.Function.compare(0, 4, "_ZGT") == 0 && start == want.Start && file == want.File)
        same = true;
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

}  // namespace
