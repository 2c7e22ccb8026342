#pragma once
// The host tests' way to llvm-symbolizer-14 and llvm-cxxfilt-14: what they
// say for many addresses of a binary at once.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace llvmsym {
namespace fs = std::filesystem;

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline int Shell(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[65536];
  size_t n;
  out->clear();
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What llvm-symbolizer says for one address.
struct Answer {
  std::string Function;  // "??" when none
  std::string File;      // "??" when none
  uint32_t Line = 0;
  uint32_t Start = 0;
};

// llvm-symbolizer-14 over many addresses at once (--no-inlines: the
// function that holds the code, as a frame's symbol names it), names
// demangled as the symbolizer shows them.
// Names through llvm-cxxfilt, as the symbolizer demangles them.
inline std::vector<std::string> Demangled(const std::vector<std::string>& names) {
  fs::path list = fs::temp_directory_path() / ("pelorin-names-" + std::to_string(getpid()));
  {
    std::ofstream out(list);
    for (const std::string& n : names) out << n << "\n";
  }
  std::string text;
  Shell("llvm-cxxfilt-14 < " + Quote(list.string()), &text);
  fs::remove(list);
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::vector<Answer> Symbolize(const fs::path& binary,
                                     const std::vector<uint32_t>& addresses) {
  fs::path list = fs::temp_directory_path() / ("pelorin-dwarf-" + std::to_string(getpid()));
  {
    std::ofstream out(list);
    for (uint32_t a : addresses) out << "0x" << std::hex << a << "\n";
  }
  std::string text;
  Shell("llvm-symbolizer-14 --obj=" + Quote(binary.string()) + " --no-inlines --verbose < " +
            Quote(list.string()) + " | llvm-cxxfilt-14",
        &text);
  fs::remove(list);
  std::vector<Answer> answers;
  std::istringstream in(text);
  std::string line;
  Answer a;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (open) answers.push_back(a);
      a = Answer();
      open = false;
    } else if (line.compare(0, 2, "  ") != 0) {
      a.Function = line;
      open = true;
    } else if (line.compare(0, 12, "  Filename: ") == 0) {
      a.File = line.substr(12);
    } else if (line.compare(0, 26, "  Function start address: ") == 0) {
      a.Start = uint32_t(strtoul(line.c_str() + 26, nullptr, 16));
    } else if (line.compare(0, 8, "  Line: ") == 0) {
      a.Line = uint32_t(strtoul(line.c_str() + 8, nullptr, 10));
    }
  }
  if (open) answers.push_back(a);
  return answers;
}

}  // namespace llvmsym
