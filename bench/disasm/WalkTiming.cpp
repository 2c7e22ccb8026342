// Nanoseconds per instruction of the listing's step (DecodeNext: decode and
// line) over the first executable section of each file given, the best of 15
// passes. Small and built against any version of src/disasm, so that
// before-after.sh can time an earlier commit's decoder beside this one.
//
//   disasm_walk_timing FILE...
#include <stdio.h>

#include <chrono>
#include <vector>

#include "CodeSections.h"
#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "support/SafeMemory.h"

int main(int argc, char** argv) {
  constexpr uint32_t Base = 0x10001000;
  for (int i = 1; i < argc; ++i) {
    std::vector<uint8_t> code = FirstCodeSection(argv[i]);
    if (code.empty()) continue;
    SetHostMemory(Base, code.data(), uint32_t(code.size()));
    double best = 1e30;
    for (int pass = 0; pass < 15; ++pass) {
      auto start = std::chrono::steady_clock::now();
      CodeWindow window(Base, uint32_t(code.size()));
      uint32_t length, address;
      uint64_t count = 0;
      while (DecodeNext(window, length, address)) ++count;
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                      .count();
      if (count && ns / double(count) < best) best = ns / double(count);
    }
    const char* name = argv[i];
    for (const char* p = argv[i]; *p; ++p)
      if (*p == '/') name = p + 1;
    printf("%s %.1f\n", name, best);
    SetHostMemory(0, nullptr, 0);
  }
  return 0;
}
