// Ends through the C++ runtime (g++'s, linked in statically).
//
//   terminate_crash_cpp MODE SCENARIO
//   MODE      none | install | deleted (see pelorin_mode.h)
//   SCENARIO  throw         a C++ exception nobody catches
//             terminate     std::terminate()
//             purevirtual   a pure virtual call (from a base class constructor)
#include <exception>
#include <stdexcept>
#include <stdio.h>
#include <string.h>

#include "pelorin_mode.h"

namespace {
struct Base {
  Base() { Call(); }
  virtual ~Base() {}
  void Call() { Pure(); }
  virtual void Pure() = 0;
};
struct Derived : Base {
  void Pure() override {}
};

__attribute__((noinline)) void Scenario(const char* scenario) {
  if (strcmp(scenario, "throw") == 0) throw std::runtime_error("nobody catches this");
  if (strcmp(scenario, "terminate") == 0) std::terminate();
  if (strcmp(scenario, "purevirtual") == 0) Derived derived;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!ApplyMode(argv[1])) return 4;
  Scenario(argv[2]);
  fprintf(stderr, "ended normally\n");
  return 0;
}
