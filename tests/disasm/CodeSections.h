#pragma once
// The executable sections of a PE file, read from the file itself: real code
// that nobody here wrote, for the differential test, the output comparison and
// the benchmark. Reads only what it needs (headers and the section table), on
// its own, so that it does not share a mistake with the library's PE reader;
// only the field offsets are the shared ones.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "image/PeFormat.h"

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
  auto u16 = [&](size_t at) { return at + 2 <= file.size() ? pe::Get16(&file[at]) : 0u; };
  auto u32 = [&](size_t at) { return at + 4 <= file.size() ? pe::Get32(&file[at]) : 0u; };
  if (u16(pe::DosHeader::e_magic) != pe::DosHeader::Signature) return out;
  const uint32_t nt = u32(pe::DosHeader::e_lfanew);
  if (u32(nt + pe::NtHeaders::Signature) != pe::NtHeaders::PeSignature ||
      u16(nt + pe::NtFileHeaderField(pe::FileHeader::Machine)) != pe::FileHeader::MachineI386)
    return out;
  const uint32_t imageBase = u32(nt + pe::NtOptionalField(pe::OptionalHeader::ImageBase));
  const uint32_t sections = u16(nt + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections));
  const uint32_t table =
      nt +
      pe::NtSectionTable(u16(nt + pe::NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader)));
  namespace sh = pe::SectionHeader;
  for (uint32_t s = 0; s < sections; ++s) {
    const uint32_t at = table + sh::Size * s;
    if (uint64_t(at) + sh::Size > file.size()) break;
    const uint32_t rva = u32(at + sh::VirtualAddress), raw = u32(at + sh::SizeOfRawData),
                   offset = u32(at + sh::PointerToRawData), flags = u32(at + sh::Characteristics);
    if (!(flags & sh::MemExecute) || offset >= file.size() || raw > file.size() - offset) continue;
    CodeSection c;
    for (uint32_t i = 0; i < 8 && file[at + sh::Name + i]; ++i)
      c.Name += char(file[at + sh::Name + i]);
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
