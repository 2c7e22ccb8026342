#pragma once
// From a module path and a logical address (section:offset) of a report to
// function, source line and inlined frames: finds the binary in the symbol
// directories, makes sure it is the build that crashed, turns section:offset
// into the address its debug information uses (through the binary's own
// section table) and asks LLVM's symbolizer. No LLVM type appears here.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ReportParser.h"

struct SourceFrame {
  std::string Function;  // demangled; empty when unknown
  std::string File;      // empty when unknown
  uint32_t Line = 0;
  uint32_t Column = 0;
};

enum class LookupStatus {
  Resolved,     // Frames holds at least one known function or line
  NoModule,     // the frame names no module or no logical address
  NotFound,     // no binary of that name in the symbol directories
  Mismatch,     // binaries of that name were found, none of them the build that crashed
  NoSection,    // the section or offset is not in the binary
  NoDebugInfo,  // the binary is the right one, but nothing is known at that address
};

// How sure it is that the binary used is the one that crashed.
enum class MatchKind {
  None,
  Identity,    // time stamp and size, or CodeView GUID and age, as in the report's "Modules"
  Version,     // the version resource, as in the report's "File Version Data"
  Unverified,  // the report says nothing about the build: the first binary of that name
};

struct Lookup {
  LookupStatus Status = LookupStatus::NoModule;
  MatchKind Match = MatchKind::None;
  std::string Binary;     // the binary used (or, for Mismatch, the first one refused)
  std::string DebugFile;  // the separate debug file or PDB used, if any
  uint64_t Address = 0;   // the address asked of the debug information
  std::vector<SourceFrame>
      Frames;           // innermost first: inlined frames, then the function that holds them
  std::string Message;  // for every status but Resolved: why, in a sentence
};

class Symbolizer {
 public:
  explicit Symbolizer(std::vector<std::string> symbolDirs);
  ~Symbolizer();

  // returnAddress: the frame's address is where a call returns to; the line
  // of the call itself is asked for (one byte earlier).
  Lookup Resolve(const zrl::Report& report, const std::string& modulePath, uint32_t section,
                 uint32_t offset, bool returnAddress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

const char* MatchName(MatchKind kind);
const char* StatusName(LookupStatus status);
