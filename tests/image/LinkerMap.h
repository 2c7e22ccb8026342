#pragma once
// What the linker and objdump say about a built program, written beside it at
// build time (tests/image/CMakeLists.txt): an independent source for the
// expected answers of the image readers, so that a test does not re-implement
// the rule it checks.
//   <program>.symbols  objdump -t: each symbol's one-based section and its
//                      offset in that section
//   <program>.headers  objdump -h -p: section file offsets, data directories
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace linkermap {

// The section and offset that the symbol table gives `name` (as objdump
// prints it, e.g. "_main"); false when it has none.
inline bool SymbolSection(const std::string& symbolsFile, const std::string& name,
                          uint32_t* section, uint32_t* offset) {
  FILE* f = fopen(symbolsFile.c_str(), "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    // [ 12](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 1) 0x000014b0 _FixtureCrash
    const char* sec = strstr(line, "(sec ");
    const char* value = strstr(line, ") 0x");
    if (!sec || !value) continue;
    char* end = nullptr;
    unsigned long v = strtoul(value + 2, &end, 16);
    while (end && *end == ' ') ++end;
    if (!end) continue;
    std::string symbol(end);
    while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.pop_back();
    long s = strtol(sec + 5, nullptr, 10);
    if (symbol == name && s > 0) {
      *section = uint32_t(s);
      *offset = uint32_t(v);
      found = true;
    }
  }
  fclose(f);
  return found;
}

// The file offset ("File off") objdump -h gives the section `name`; ~0u when none.
inline uint32_t SectionFileOffset(const std::string& headersFile, const std::string& name) {
  FILE* f = fopen(headersFile.c_str(), "r");
  if (!f) return ~0u;
  char line[512];
  uint32_t result = ~0u;
  while (fgets(line, sizeof line, f)) {
    unsigned index;
    char section[64];
    unsigned long size, vma, lma, fileOffset;
    if (sscanf(line, " %u %63s %lx %lx %lx %lx", &index, section, &size, &vma, &lma, &fileOffset) ==
            6 &&
        name == section) {
      result = uint32_t(fileOffset);
      break;
    }
  }
  fclose(f);
  return result;
}

// The RVA objdump -p gives data directory `slot` ("Entry N RVA SIZE ...").
inline uint32_t DirectoryRva(const std::string& headersFile, unsigned slot) {
  FILE* f = fopen(headersFile.c_str(), "r");
  if (!f) return 0;
  char line[512];
  uint32_t result = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned entry;
    unsigned long rva, size;
    if (sscanf(line, "Entry %x %lx %lx", &entry, &rva, &size) == 3 && entry == slot) {
      result = uint32_t(rva);
      break;
    }
  }
  fclose(f);
  return result;
}

}  // namespace linkermap
