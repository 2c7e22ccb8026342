#pragma once
// What the linker and objdump say about a built program, written beside it at
// build time (tests/image/CMakeLists.txt): an independent source for the
// expected answers of the image readers, so that a test does not re-implement
// the rule it checks.
//   <program>.symbols  objdump -t: each symbol's one-based section and its
//                      offset in that section
//   <program>.headers  objdump -h -p: section file offsets, data directories
//   <program>.sections llvm-readobj --sections: the section table as stored,
//                      both sizes of each section (objdump -h shows only one)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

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

// One section header as llvm-readobj prints it.
struct SectionRecord {
  uint32_t Number;  // one-based, in table order
  std::string Name;
  uint32_t VirtualAddress, VirtualSize, RawDataSize;
};

// The section table of a <program>.sections file, in table order; empty when
// the file is missing.
inline std::vector<SectionRecord> SectionTable(const std::string& sectionsFile) {
  std::vector<SectionRecord> table;
  FILE* f = fopen(sectionsFile.c_str(), "r");
  if (!f) return table;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    //   Number: 1
    //   Name: .text (2E 74 65 78 74 00 00 00)
    //   VirtualSize: 0x1AE98      (hexadecimal)
    //   RawDataSize: 110592       (decimal)
    char key[64], value[128];
    if (sscanf(line, " %63[^:]: %127s", key, value) != 2) continue;
    const std::string k = key;
    if (k == "Number") {
      table.push_back({uint32_t(strtoul(value, nullptr, 10)), "", 0, 0, 0});
    } else if (table.empty()) {
      continue;
    } else if (k == "Name") {
      table.back().Name = value;
    } else if (k == "VirtualAddress") {
      table.back().VirtualAddress = uint32_t(strtoul(value, nullptr, 0));
    } else if (k == "VirtualSize") {
      table.back().VirtualSize = uint32_t(strtoul(value, nullptr, 0));
    } else if (k == "RawDataSize") {
      table.back().RawDataSize = uint32_t(strtoul(value, nullptr, 0));
    }
  }
  fclose(f);
  return table;
}

}  // namespace linkermap
