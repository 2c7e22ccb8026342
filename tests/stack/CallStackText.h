#pragma once
// Reads the call-stack and version sections of a report back into frames.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace callstack {

struct FrameBlock {
  uint32_t Code = 0;
  uint32_t Frame = 0;
  std::vector<std::string> Details;  // file name, logical address, symbol, export lines
  std::vector<std::string> Listing;
  std::vector<std::string> Dump;
  // Tells a dump with a heading but no lines from a dump that is absent.
  bool HasDumpHeading = false;

  // The first match wins. An empty result can also mean that the label is there with no text,
  // which DetailIndex can tell apart.
  std::string Detail(const std::string& label) const {  // "Filename" -> its text
    std::string head = "    " + label + ": ";
    for (const std::string& d : Details)
      if (d.compare(0, head.size(), head) == 0) return d.substr(head.size());
    return "";
  }
  size_t DetailIndex(const std::string& label) const {
    std::string head = "    " + label + ": ";
    for (size_t i = 0; i < Details.size(); ++i)
      if (Details[i].compare(0, head.size(), head) == 0) return i;
    return std::string::npos;
  }
  // The block address is the eight hex digits from column 6 of the dump line; i must be below
  // Dump.size().
  uint32_t DumpBlock(size_t i) const {
    return uint32_t(strtoul(Dump[i].substr(6, 8).c_str(), nullptr, 16));
  }
};

struct VersionBlock {
  std::string Name;
  std::vector<std::string> Lines;  // without their four blanks
};

struct CallStackText {
  bool Found = false;  // "Call stack:" and "Address   Frame" were there
  bool VersionHeading = false;
  std::vector<FrameBlock> Frames;
  std::vector<VersionBlock> Versions;
  std::string Unexpected;  // the first line that fits nowhere
  // "*** " lines of the call stack, each with the number of frame blocks before it.
  std::vector<std::pair<size_t, std::string>> Notes;
};

inline bool IsHex(const std::string& s, size_t at, size_t n) {
  if (s.size() < at + n) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Eight digits, two blanks and eight digits make the 18 characters.
inline bool IsFrameLine(const std::string& s) {
  return s.size() == 18 && IsHex(s, 0, 8) && s.compare(8, 2, "  ") == 0 && IsHex(s, 10, 8);
}

inline CallStackText ParseCallStack(const std::string& report) {
  CallStackText out;
  const std::string head = "\r\nCall stack:\r\nAddress   Frame\r\n";
  size_t at = report.find(head);
  if (at == std::string::npos) return out;
  out.Found = true;
  at += head.size();
  std::vector<std::string> lines;
  while (at < report.size()) {
    size_t end = report.find("\r\n", at);
    if (end == std::string::npos) end = report.size();
    lines.push_back(report.substr(at, end - at));
    at = end + 2;
  }
  size_t i = 0;
  bool inDump = false;
  for (; i < lines.size(); ++i) {
    const std::string& s = lines[i];
    if (s.empty() && i + 1 < lines.size() && lines[i + 1] == "File Version Data:") {
      out.VersionHeading = true;
      i += 2;
      break;
    }
    if (IsFrameLine(s)) {
      FrameBlock f;
      f.Code = uint32_t(strtoul(s.substr(0, 8).c_str(), nullptr, 16));
      f.Frame = uint32_t(strtoul(s.substr(10, 8).c_str(), nullptr, 16));
      out.Frames.push_back(f);
      inDump = false;
      continue;
    }
    if (s.compare(0, 4, "*** ") == 0) {
      out.Notes.push_back({out.Frames.size(), s});
      // A cut dump goes on after the line that stands for its middle.
      inDump = inDump && s.find(" bytes of the stack dump left out: ") != std::string::npos;
      continue;
    }
    if (out.Frames.empty()) {
      if (out.Unexpected.empty()) out.Unexpected = s;
      continue;
    }
    FrameBlock& f = out.Frames.back();
    if (s == "    Stack Dump") {
      f.HasDumpHeading = true;
      inDump = true;
    } else if (inDump) {
      f.Dump.push_back(s);
    } else if (s.compare(0, 8, "------> ") == 0 || s.compare(0, 8, "        ") == 0) {
      f.Listing.push_back(s);
    } else if (s.compare(0, 4, "    ") == 0) {
      f.Details.push_back(s);
    } else if (out.Unexpected.empty()) {
      out.Unexpected = s;
    }
  }
  for (; i < lines.size(); ++i) {
    const std::string& s = lines[i];
    if (s.empty() && i + 1 == lines.size()) break;  // the split after the last line end
    if (s.compare(0, 4, "    ") == 0 && !out.Versions.empty()) {
      out.Versions.back().Lines.push_back(s.substr(4));
    } else if (s.compare(0, 2, "  ") == 0 && s.size() > 2 && s[2] != ' ') {
      VersionBlock v;
      v.Name = s.substr(2);
      out.Versions.push_back(v);
    } else {
      break;  // the next report, or something else
    }
  }
  return out;
}

}  // namespace callstack
