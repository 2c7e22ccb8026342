/*
 * Turns a log file into a vector of lines and selects lines from it by their opening text. Read
 * produces the vector, Starting and Find search it, and Joined makes one string of it again.
 */
#pragma once
// Reading the stand-in host's call log.
#include <string>
#include <vector>

#include "testkit/E2e.h"

namespace hostlog {

// A line counts once its newline is there: "a\n\nb" gives "a" and "", and the unfinished "b" is
// left out. An empty text gives no lines.
inline std::vector<std::string> Read(const std::string& path) {
  std::string text;
  e2e::ReadFile(path, &text);
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<std::string> Starting(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
  // A line shorter than the prefix compares unequal and is left out; an empty prefix matches all
  // lines.
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  return found;
}

// Index of the first line starting with prefix, or -1.
inline int Find(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].compare(0, prefix.size(), prefix) == 0) return int(i);
  return -1;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

const char FactoryClass[] = "{8D41E2A6-37B0-4C95-A1F8-60D3C92E7B14}";
const char FactoryInterface[] = "{8D41E2A7-37B0-4C95-A1F8-60D3C92E7B14}";
const char LogClass[] = "{5E0B7D31-C4A8-4F62-9D17-2B8E6A40F3C5}";
const char LogInterface[] = "{5E0B7D32-C4A8-4F62-9D17-2B8E6A40F3C5}";
const char ClassFactoryInterface[] = "{00000001-0000-0000-C000-000000000046}";

}  // namespace hostlog
