#pragma once
// What the symbolizer found for one code location of a report: the types the
// outputs (Output.h) write and the engine (Symbolizer.h) fills in. Plain C++.
#include <stdint.h>

#include <string>
#include <vector>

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

const char* MatchName(MatchKind kind);
const char* StatusName(LookupStatus status);
