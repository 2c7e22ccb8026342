#pragma once
// The executable sections of a PE file, read from the file itself: real code
// that nobody here wrote, for the differential test, the output comparison and
// the benchmark. Reads only what it needs (headers and the section table), on
// its own, so that it does not share a mistake with the library's PE reader.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct CodeSection {
  std::string Name;
  uint32_t Address = 0;  // ImageBase + VirtualAddress
  std::vector<uint8_t> Bytes;
};

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> file;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return file;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) file.insert(file.end(), chunk, chunk + n);
  fclose(f);
  return file;
}

// Every section flagged executable, in file order; empty when the file is not
// a 32-bit x86 PE image.
inline std::vector<CodeSection> CodeSections(const std::string& path) {
  std::vector<CodeSection> out;
  std::vector<uint8_t> file = ReadWholeFile(path);
  auto u16 = [&](size_t at) {
    return at + 2 <= file.size() ? uint32_t(file[at] | file[at + 1] << 8) : 0u;
  };
  auto u32 = [&](size_t at) { return at + 4 <= file.size() ? (u16(at) | u16(at + 2) << 16) : 0u; };
  if (u16(0) != 0x5A4D) return out;                           // "MZ"
  uint32_t pe = u32(0x3C);                                    // e_lfanew
  if (u32(pe) != 0x4550 || u16(pe + 4) != 0x14C) return out;  // "PE\0\0", i386
  uint32_t optional = pe + 24;
  uint32_t imageBase = u32(optional + 28);
  uint32_t sections = u16(pe + 6);
  uint32_t table = optional + u16(pe + 20);
  for (uint32_t s = 0; s < sections; ++s) {
    uint32_t at = table + 40 * s;
    if (uint64_t(at) + 40 > file.size()) break;
    uint32_t rva = u32(at + 12), raw = u32(at + 16), offset = u32(at + 20), flags = u32(at + 36);
    if (!(flags & 0x20000000) || offset >= file.size() || raw > file.size() - offset) continue;
    CodeSection c;
    for (uint32_t i = 0; i < 8 && file[at + i]; ++i) c.Name += char(file[at + i]);
    c.Address = imageBase + rva;
    c.Bytes.assign(file.begin() + offset, file.begin() + offset + raw);
    out.push_back(std::move(c));
  }
  return out;
}

// The first executable section's bytes, or nothing.
inline std::vector<uint8_t> FirstCodeSection(const std::string& path) {
  std::vector<CodeSection> all = CodeSections(path);
  return all.empty() ? std::vector<uint8_t>() : std::move(all.front().Bytes);
}
