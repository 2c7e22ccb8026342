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

#include "Lookup.h"
#include "ReportParser.h"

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
