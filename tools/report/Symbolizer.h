#pragma once
// From a module path and a logical address (section:offset) of a report to
// function, source line and inlined frames: finds the binary in the symbol
// directories, makes sure it is the build that crashed, turns section:offset
// into the address its debug information uses (through the binary's own
// section table) and asks LLVM's symbolizer. No LLVM type appears here.
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Lookup.h"
#include "ReportParser.h"

class Symbolizer {
 public:
  // LLVM reads the files in a process of its own (DebugReader), which a
  // request that takes longer than readerSeconds ends; warn is told of every
  // file found damaged that way.
  Symbolizer(std::vector<std::string> symbolDirs, unsigned readerSeconds = 30,
             std::function<void(const std::string&)> warn = nullptr);
  ~Symbolizer();

  // returnAddress: the frame's address is where a call returns to; the line
  // of the call itself is asked for (one byte earlier).
  Lookup Resolve(const zrl::Report& report, const std::string& modulePath, uint32_t section,
                 uint32_t offset, bool returnAddress);

  // Forgets what it learnt of the symbol directories (their files, the
  // binaries chosen, the files found damaged) and ends the reader process.
  void Rescan();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A function name as LLVM gives it, demangled (also with mingw's extra
// leading underscore), GCC's clone suffixes written as c++filt does:
// "__Z5Checki.cold" is "Check(int) [clone .cold]".
std::string DemangledName(std::string name);
