/*
 * Locate reads the fixture's headers into a Layout of file offsets, Damages works out from it a
 * list of small overwrites, and MakeHostileFiles applies one list entry to each fresh copy of the
 * fixture. Damages therefore do not add up from file to file, and a copy keeps the fixture's
 * length. The list is computed from the undamaged bytes, so a damage cannot move the place where
 * another one lands. Damages relies on the offsets it is given, which is why MakeHostileFiles
 * stops unless Locate has set Valid.
 */
#pragma once
// Damaged copies of a small fixture DLL: 240 module files whose headers,
// section table, export directory, resource tree, debug directory, import
// hints, version resource and DWARF/COFF symbol data are damaged in ways the
// system loader still accepts. Deterministic: the same fixture gives the same
// files, in the same order, with the same names.
//
// No windows.h: the host build uses the same code to write fuzz seeds.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/PeFormat.h"

namespace hostile {

typedef std::vector<uint8_t> Bytes;

struct HostileFile {
  std::string Name;  // hostile_NNN.dll
  std::string What;  // the damage, for failure messages
  Bytes Data;
};

// Where the parts of the fixture lie in its file.
struct Layout {
  // Set at the very end of Locate. While it is false the other fields may still be filled in part,
  // which VersionResourceOf makes use of.
  bool Valid = false;
  // Nt and Sections are file offsets, of the NT headers and of the section table. SectionHeader
  // and FileOffset read Sections and SectionCount, so these must be set before either is called.
  uint32_t Nt = 0, Sections = 0, SectionCount = 0, OptionalSize = 0;
  uint32_t SizeOfImage = 0;
  uint32_t Export = 0;        // file offset of the export directory (0: none)
  uint32_t Import = 0;        // file offset of the first import descriptor
  uint32_t ResourceRoot = 0;  // file offset of the resource root
  uint32_t ResourceRva = 0;
  // An offset of 0 stands for "not found", since the start of the file is the DOS header.
  uint32_t VersionData = 0, VersionSize = 0;                    // the version resource's bytes
  uint32_t VersionDataEntry = 0;                                // file offset of its data entry
  int Text = -1;                                                // index of .text
  uint32_t ScratchRva = 0, ScratchOffset = 0, ScratchSize = 0;  // unused tail of .text's raw data
  // Indexes into the section table in ascending order, so back() is the debug section that comes
  // last in the table.
  std::vector<int> DebugSections;                               // .debug_* sections
};

// Gives 0 for a value that does not fit: in a 100-byte buffer, offset 96 is read and offset 97
// gives 0. The lookups below treat that 0 as "none".
inline uint32_t Get32(const Bytes& b, uint32_t at) {
  return at + 4 <= b.size() ? pe::Get32(&b[at]) : 0;
}
inline uint32_t Get16(const Bytes& b, uint32_t at) {
  return at + 2 <= b.size() ? pe::Get16(&b[at]) : 0;
}
// Writes the low byte first, as the format is little-endian. A value that would cross the end of
// the buffer is left out whole, not cut.
inline void Put32(Bytes& b, uint32_t at, uint32_t v) {
  if (at + 4 <= b.size())
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Bits above the low 16 are dropped, so 0x10001 is stored as 1.
inline void Put16(Bytes& b, uint32_t at, uint32_t v) {
  if (at + 2 <= b.size()) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  }
}

// Does no range check: the caller keeps i below SectionCount. With the format's 40-byte headers,
// header 2 lies 80 bytes into the table.
inline uint32_t SectionHeader(const Layout& l, int i) {
  return l.Sections + pe::SectionHeader::Size * uint32_t(i);
}

// Entry `e` of the resource directory at file offset `directory`.
inline uint32_t ResourceEntry(uint32_t directory, uint32_t e) {
  // The entries follow the 16-byte directory header without a gap, 8 bytes each: entry 2 is at
  // directory + 32. Named entries come first, then those with an ID, in one run.
  return directory + pe::ResourceDirectory::Size + pe::ResourceDirectoryEntry::Size * e;
}

// VS_VERSIONINFO, the version resource's root: its header words and key
// (L"VS_VERSION_INFO", padded), the VS_FIXEDFILEINFO, then the children.
namespace VersionInfo {
constexpr uint32_t wLength = 0x00;
constexpr uint32_t wValueLength = 0x02;
constexpr uint32_t wType = 0x04;
constexpr uint32_t szKey = 0x06;
// The key is 15 characters and a null, 32 bytes from offset 6, which ends at 0x26; the value is
// aligned to 4 bytes and so starts at 0x28. Adding the 0x34 bytes of the fixed info gives
// Children, 0x5C.
constexpr uint32_t Value = 0x28;     // VS_FIXEDFILEINFO, dwSignature first
constexpr uint32_t Children = 0x5C;  // after the 52 bytes of VS_FIXEDFILEINFO
}  // namespace VersionInfo

// The file offset of an RVA, by the section whose raw data holds it; 0 when none does.
inline uint32_t FileOffset(const Bytes& b, const Layout& l, uint32_t rva) {
  // The raw size decides, not the virtual size, because a byte that exists only in memory has no
  // file offset. With a section at RVA 0x1000, raw size 0x200 and raw data at 0x400, RVA 0x1010
  // gives 0x410 and RVA 0x1200 gives 0. RVAs within the headers belong to no section and give 0 as
  // well.
  for (uint32_t i = 0; i < l.SectionCount; ++i) {
    uint32_t h = SectionHeader(l, int(i));
    uint32_t va = Get32(b, h + pe::SectionHeader::VirtualAddress);
    uint32_t raw = Get32(b, h + pe::SectionHeader::SizeOfRawData);
    if (va <= rva && rva < va + raw)
      return Get32(b, h + pe::SectionHeader::PointerToRawData) + (rva - va);
  }
  return 0;
}

// A section's name; a long one ("/N") from the COFF string table.
inline std::string SectionName(const Bytes& b, const Layout& l, int i) {
  uint32_t h = SectionHeader(l, i);
  // An 8-character name fills its field without a terminator; the ninth byte stays zero and ends
  // the string.
  char name[9] = {};
  memcpy(name, &b[h + pe::SectionHeader::Name], 8);
  if (name[0] != '/') return name;
  uint32_t fh = l.Nt + pe::NtHeaders::FileHeader;
  // The string table has no pointer of its own: it starts right after the last 18-byte symbol
  // record. With symbols at 0x2000 and 10 of them, it starts at 0x20B4.
  uint32_t strings = Get32(b, fh + pe::FileHeader::PointerToSymbolTable) +
                     pe::Symbol::Size * Get32(b, fh + pe::FileHeader::NumberOfSymbols);
  // The number after the slash counts from the start of the table, including its 4-byte size
  // field, so "/4" is the first string.
  uint32_t at = strings + uint32_t(strtoul(name + 1, nullptr, 10));
  std::string text;
  while (at < b.size() && b[at] != 0 && text.size() < 64) text += char(b[at++]);
  return text;
}

// The version resource: type 16, its first name, that name's first language.
inline void FindVersionResource(const Bytes& b, Layout* l) {
  if (l->ResourceRoot == 0) return;
  // Returns the matching entry's OffsetToData as stored, directory bit included, or 0 when nothing
  // matches. With `any` set, the first entry is taken whatever its ID. The limit of 64 entries
  // bounds the search when a count is very large.
  auto entryOf = [&](uint32_t directoryOffset, uint32_t id, bool any) -> uint32_t {
    uint32_t count = Get16(b, directoryOffset + pe::ResourceDirectory::NumberOfNamedEntries) +
                     Get16(b, directoryOffset + pe::ResourceDirectory::NumberOfIdEntries);
    for (uint32_t e = 0; e < count && e < 64; ++e) {
      uint32_t at = ResourceEntry(directoryOffset, e);
      if (any || Get32(b, at + pe::ResourceDirectoryEntry::Name) == id)
        return Get32(b, at + pe::ResourceDirectoryEntry::OffsetToData);
    }
    return 0;
  };
  // The top bit of OffsetToData says that a further directory follows; clearing it leaves the
  // offset. That offset counts from the resource root, not from the parent directory, so
  // ResourceRoot is added anew at each level.
  const uint32_t offset = ~pe::ResourceDirectoryEntry::DataIsDirectory;
  uint32_t type = entryOf(l->ResourceRoot, pe::ResourceTypeVersion, false) & offset;
  if (type == 0) return;
  uint32_t name = entryOf(l->ResourceRoot + type, 0, true) & offset;
  // Not masked, unlike the two levels above: at the language level the offset leads to a data
  // entry, which has no directory bit.
  uint32_t language = entryOf(l->ResourceRoot + name, 0, true);
  l->VersionDataEntry = l->ResourceRoot + language;
  // Inside the tree, places are offsets from the root, but a data entry holds an RVA, so this one
  // has to go through FileOffset.
  l->VersionData =
      FileOffset(b, *l, Get32(b, l->VersionDataEntry + pe::ResourceDataEntry::OffsetToData));
  l->VersionSize = Get32(b, l->VersionDataEntry + pe::ResourceDataEntry::Size);
}

inline Layout Locate(const Bytes& b) {
  Layout l;
  if (b.size() < pe::DosHeader::Size) return l;
  // The order of the steps matters: Nt leads to the two counts, these to the section table, and
  // SectionName and FileOffset need all of them. ResourceRoot must be known before
  // FindVersionResource runs.
  l.Nt = Get32(b, pe::DosHeader::e_lfanew);
  l.SectionCount = Get16(b, l.Nt + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections));
  l.OptionalSize = Get16(b, l.Nt + pe::NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader));
  l.Sections = l.Nt + pe::NtSectionTable(l.OptionalSize);
  l.SizeOfImage = Get32(b, l.Nt + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage));
  for (uint32_t i = 0; i < l.SectionCount; ++i) {
    std::string name = SectionName(b, l, int(i));
    if (name == ".text") l.Text = int(i);
    // Names such as ".debug_info" are longer than the 8-byte field and stand there as "/N". The
    // prefix matches because SectionName has already looked them up in the string table.
    if (name.compare(0, 7, ".debug_") == 0) l.DebugSections.push_back(int(i));
  }
  auto directory = [&](uint32_t slot) { return Get32(b, l.Nt + pe::NtDirectorySlot(slot)); };
  l.Export = FileOffset(b, l, directory(pe::DataDirectory::Export));
  l.Import = FileOffset(b, l, directory(pe::DataDirectory::Import));
  l.ResourceRva = directory(pe::DataDirectory::Resource);
  l.ResourceRoot = FileOffset(b, l, l.ResourceRva);
  FindVersionResource(b, &l);
  // Damages addresses all four of these, so a fixture lacking one is turned down by returning with
  // Valid still false.
  if (l.Text < 0 || l.Export == 0 || l.Import == 0 || l.ResourceRoot == 0) return l;
  // The unused tail of .text's raw data: made part of the section by the
  // damages that need room (VirtualSize raised to the raw size).
  uint32_t t = SectionHeader(l, l.Text);
  // Rounded up to a multiple of 64, so that the scratch area starts aligned and behind the code in
  // use: 0x1234 becomes 0x1240.
  uint32_t used = (Get32(b, t + pe::SectionHeader::VirtualSize) + 0x3F) & ~0x3Fu;
  uint32_t raw = Get32(b, t + pe::SectionHeader::SizeOfRawData);
  // The debug directory group needs at least 256 bytes here: 0x60 for the entries and the rest for
  // a record. The check also covers a raw size below the used size, for which the subtraction
  // further down would wrap.
  if (raw < used + 0x100) return l;
  l.ScratchRva = Get32(b, t + pe::SectionHeader::VirtualAddress) + used;
  l.ScratchOffset = Get32(b, t + pe::SectionHeader::PointerToRawData) + used;
  l.ScratchSize = raw - used;
  // The version resource must reach past its fixed info, because the version group subtracts
  // Children from its size.
  l.Valid = l.VersionData != 0 && l.VersionSize >= VersionInfo::Children;
  return l;
}

// The bytes of a file's version resource (for fuzz seeds), or none.
inline Bytes VersionResourceOf(const Bytes& file) {
  Layout l = Locate(file);
  // Looks at VersionData rather than Valid: a file without room in .text, or with a short version
  // resource, can still supply a seed.
  if (l.VersionData == 0 || l.VersionData >= file.size()) return Bytes();
  // Added in 64 bits because the size comes straight from the file. In 32 bits, 0x800 + 0xFFFFFFFF
  // would give 0x7FF, an end before the start; here the sum stays large and is then cut to the
  // file's end.
  uint64_t end = uint64_t(l.VersionData) + l.VersionSize;
  if (end > file.size()) end = file.size();
  return Bytes(file.begin() + l.VersionData, file.begin() + size_t(end));
}

// A damage: what it is, and the change it makes to a copy of the fixture.
struct Damage {
  std::string What;
  // All three lists use file offsets, and one damage may fill several of them. They are written in
  // the order Words, Halves, Blocks, so the later kind wins where two overlap.
  std::vector<std::pair<uint32_t, uint32_t>> Words;   // (offset, 32-bit value)
  std::vector<std::pair<uint32_t, uint32_t>> Halves;  // (offset, 16-bit value)
  std::vector<std::pair<uint32_t, Bytes>> Blocks;     // (offset, bytes)
};

// Deterministic bytes that are neither zero nor all ones.
inline Bytes Noise(uint32_t n, uint32_t seed) {
  Bytes out(n);
  // The loop is an xorshift generator, which maps 0 to 0 and would then yield nothing but zeros.
  // Adding 1 lets seed 0 start from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The state advances once per byte and n plays no part in it, so a longer run with the same
    // seed starts with the shorter one's bytes.
    out[i] = uint8_t(x);
  }
  return out;
}

// Every damage, in groups; `starts` gets where each group begins.
inline std::vector<Damage> Damages(const Bytes& b, const Layout& l, std::vector<size_t>& starts) {
  using namespace pe;
  std::vector<Damage> all;
  // word, half and block each add one damage with a single write. The braces follow the order of
  // Damage's members: description, Words, Halves, Blocks.
  auto word = [&](const std::string& what, uint32_t at, uint32_t v) {
    all.push_back({what, {{at, v}}, {}, {}});
  };
  auto half = [&](const std::string& what, uint32_t at, uint32_t v) {
    all.push_back({what, {}, {{at, v}}, {}});
  };
  auto block = [&](const std::string& what, uint32_t at, const Bytes& v) {
    all.push_back({what, {}, {}, {{at, v}}});
  };
  const uint32_t nt = l.Nt;
  const uint32_t fileSize = uint32_t(b.size());
  char text[96];
  // Formats into the shared buffer and returns a copy, so an earlier description is not changed by
  // the next call. The format must take exactly one unsigned value; text beyond 95 characters is
  // cut off.
  auto hex = [&](const char* format, uint32_t v) {
    snprintf(text, sizeof text, format, v);
    return std::string(text);
  };

  // Each group records the current size before it adds anything, so group g runs from starts[g] to
  // starts[g + 1]; the caller appends the end of the last one. A new group needs its own push, or
  // its damages count as part of the group before it.
  starts.push_back(all.size());
  // 1. Headers: fields the loader does not need.
  const uint32_t fh = nt + NtHeaders::FileHeader, oh = nt + NtHeaders::OptionalHeader;
  for (uint32_t v : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu})
    word(hex("TimeDateStamp %08X", v), fh + FileHeader::TimeDateStamp, v);
  // The huge count makes 32-bit arithmetic wrap: 18 * 0xFFFFFFFF is -18, so a string table
  // computed that way starts 18 bytes before the symbols, at 0x2E for the pointer 0x40. The
  // pointers themselves cover the last word of the file, places beyond it and the bytes near its
  // start.
  for (uint32_t v : {0xFFFFFFF0u, fileSize - 4, fileSize + 0x1000, 0x7FFFFFFFu, 0x40u})
    all.push_back({hex("PointerToSymbolTable %08X, NumberOfSymbols FFFFFFFF", v),
                   {{fh + FileHeader::PointerToSymbolTable, v},
                    {fh + FileHeader::NumberOfSymbols, 0xFFFFFFFFu}},
                   {},
                   {}});
  // 18 * 0x10000000 is 0x120000000, which 32 bits reduce to 0x20000000.
  word("NumberOfSymbols 0x10000000", fh + FileHeader::NumberOfSymbols, 0x10000000u);
  word("NumberOfSymbols 0", fh + FileHeader::NumberOfSymbols, 0);
  // Fills the gap between the DOS header and the NT headers. e_lfanew belongs to the DOS header
  // and stays intact, so the NT headers can still be found.
  block("DOS stub filled with 0xFF", DosHeader::Size, Bytes(nt - DosHeader::Size, 0xFF));
  block("DOS stub noise", DosHeader::Size, Noise(nt - DosHeader::Size, 1));
  half("e_lfarlc 0xFFFF", DosHeader::e_lfarlc, 0xFFFF);
  half("e_cblp 0xFFFF", DosHeader::e_cblp, 0xFFFF);
  word("SizeOfCode FFFFFFFF", oh + OptionalHeader::SizeOfCode, 0xFFFFFFFFu);
  word("SizeOfInitializedData FFFFFFFF", oh + OptionalHeader::SizeOfInitializedData, 0xFFFFFFFFu);
  word("SizeOfUninitializedData FFFFFFFF", oh + OptionalHeader::SizeOfUninitializedData,
       0xFFFFFFFFu);
  word("BaseOfCode FFFFFFFF", oh + OptionalHeader::BaseOfCode, 0xFFFFFFFFu);
  word("BaseOfData FFFFFFFF", oh + OptionalHeader::BaseOfData, 0xFFFFFFFFu);
  word("CheckSum DEADBEEF", oh + OptionalHeader::CheckSum, 0xDEADBEEFu);
  word("SizeOfStackCommit noise", oh + OptionalHeader::SizeOfStackCommit, 0x12345678u);
  // The two versions are single bytes side by side, so one 16-bit write sets both.
  half("MajorLinkerVersion and MinorLinkerVersion 0xFF", oh + OptionalHeader::MajorLinkerVersion,
       0xFFFF);
  // The optional header has room for 16 directories; 17 is the first count that reaches beyond
  // them, into the section table.
  for (uint32_t v : {17u, 0x10000u, 0xFFFFFFFFu})
    word(hex("NumberOfRvaAndSizes %08X", v), oh + OptionalHeader::NumberOfRvaAndSizes, v);
  // RVAs beyond the last section now lie below SizeOfImage, so passing a check against the image
  // size no longer means that a section holds the address.
  word("SizeOfImage 1 MiB larger", oh + OptionalHeader::SizeOfImage, l.SizeOfImage + 0x100000);
  // The slot's offset is that of its RVA; the size field lies DataDirectory::Size further on. The
  // export group uses this offset again.
  const uint32_t exportSize = nt + NtDirectorySlot(DataDirectory::Export) + DataDirectory::Size;
  word("export directory Size FFFFFFFF", exportSize, 0xFFFFFFFFu);
  word("export directory Size 0", exportSize, 0);
  word("resource directory Size FFFFFFFF",
       nt + NtDirectorySlot(DataDirectory::Resource) + DataDirectory::Size, 0xFFFFFFFFu);
  word("exception directory at the end of the image",
       nt + NtDirectorySlot(DataDirectory::Exception), l.SizeOfImage - 4);
  for (uint32_t v : {0x10000u, 0x1000000u})
    word(hex("SizeOfImage %X larger", v), oh + OptionalHeader::SizeOfImage, l.SizeOfImage + v);
  word("SizeOfStackReserve FFFFFFFF", oh + OptionalHeader::SizeOfStackReserve, 0xFFFFFFFFu);
  word("SizeOfHeapReserve FFFFFFFF", oh + OptionalHeader::SizeOfHeapReserve, 0xFFFFFFFFu);
  word("LoaderFlags FFFFFFFF", oh + OptionalHeader::LoaderFlags, 0xFFFFFFFFu);
  for (uint32_t slot :
       {DataDirectory::Security, DataDirectory::Architecture, DataDirectory::GlobalPtr,
        DataDirectory::ComDescriptor, OptionalHeader::NumberOfDirectoryEntries - 1}) {
    const uint32_t at = nt + NtDirectorySlot(slot) + DataDirectory::VirtualAddress;
    const uint32_t size = nt + NtDirectorySlot(slot) + DataDirectory::Size;
    all.push_back({hex("directory slot %u: RVA and Size FFFFFFFF", slot),
                   {{at, 0xFFFFFFFFu}, {size, 0xFFFFFFFFu}},
                   {},
                   {}});
    // Starts inside the image with 2 bytes left and claims 0x100, so 0xFE of them lie outside. A
    // check of the start alone would accept it.
    all.push_back({hex("directory slot %u: at the image's end", slot),
                   {{at, l.SizeOfImage - 2}, {size, 0x100}},
                   {},
                   {}});
  }

  starts.push_back(all.size());
  // 2. Section table: names and fields the loader does not need.
  for (int i = 0; i < int(l.SectionCount) && i < 12; ++i) {
    // A call to SectionHeader means this namespace's function, while SectionHeader:: means the one
    // in pe: the language ignores functions when it looks up a name before "::". The code below
    // relies on both.
    uint32_t h = SectionHeader(l, i);
    if (i % 2 == 0)
      block(hex("section %u name without terminator, noise", uint32_t(i)), h + SectionHeader::Name,
            Noise(8, 100 + i));
    else
      block(hex("section %u name 0xFF", uint32_t(i)), h + SectionHeader::Name, Bytes(8, 0xFF));
  }
  for (int i = 0; i < int(l.SectionCount) && i < 6; ++i) {
    uint32_t h = SectionHeader(l, i);
    // The pointers and their counts are changed together, as one damage, so that a large count
    // goes with a pointer far outside the file.
    all.push_back({hex("section %u relocations and line numbers FFFFFFFF", uint32_t(i)),
                   {{h + SectionHeader::PointerToRelocations, 0xFFFFFFFFu},
                    {h + SectionHeader::PointerToLinenumbers, 0xFFFFFFF0u}},
                   {{h + SectionHeader::NumberOfRelocations, 0xFFFF},
                    {h + SectionHeader::NumberOfLinenumbers, 0xFFFF}},
                   {}});
  }
  for (size_t k = 0; k < l.DebugSections.size() && k < 6; ++k) {
    uint32_t h = SectionHeader(l, l.DebugSections[k]);
    // Debug sections take turns by their place in DebugSections, not by section index. A virtual
    // size of 0 leaves the raw data where it is, so the two sizes contradict each other.
    if (k % 2 == 0)
      word(hex("debug section %u VirtualSize 0", uint32_t(l.DebugSections[k])),
           h + SectionHeader::VirtualSize, 0);
    else
      word(hex("debug section %u Characteristics FFFFFFFF", uint32_t(l.DebugSections[k])),
           h + SectionHeader::Characteristics, 0xE2000040u | 0x1FFF0000u);
  }
  for (size_t k = 0; k < l.DebugSections.size() && k < 3; ++k)
    word(hex("debug section %u SizeOfRawData 0", uint32_t(l.DebugSections[k])),
         SectionHeader(l, l.DebugSections[k]) + SectionHeader::SizeOfRawData, 0);
  half("file Characteristics with every informational bit", fh + FileHeader::Characteristics,
       0x238E);
  half("DllCharacteristics 0", oh + OptionalHeader::DllCharacteristics, 0);
  {
    // Prefers the last debug section and falls back on the last section of the table when there is
    // none. The added 64 KiB carry the raw data past the file's end as long as less than that
    // follows it.
    int last = l.DebugSections.empty() ? int(l.SectionCount) - 1 : l.DebugSections.back();
    uint32_t h = SectionHeader(l, last);
    word("last section's raw data runs past the end of the file", h + SectionHeader::SizeOfRawData,
         Get32(b, h + SectionHeader::SizeOfRawData) + 0x10000);
  }

  starts.push_back(all.size());
  // 3. Export directory.
  const uint32_t ed = l.Export;
  // With 4-byte table entries, 0x80000000 names take 0 bytes in 32-bit arithmetic and 0x7FFFFFFF
  // take 0xFFFFFFFC, so a size check must not multiply in 32 bits.
  for (uint32_t v : {0x7FFFFFFFu, 0x80000000u, 0xFFFFu, 1000u, 0xFFFFFFFFu})
    word(hex("NumberOfNames %08X", v), ed + ExportDirectory::NumberOfNames, v);
  for (uint32_t v : {0u, 0xFFFFFFFFu, 1u, 0x7FFFFFFFu})
    word(hex("NumberOfFunctions %08X", v), ed + ExportDirectory::NumberOfFunctions, v);
  // The distance from the image's end follows the entry size. A 4-byte name entry at SizeOfImage -
  // 2 is cut in half, as is a 2-byte ordinal at SizeOfImage - 1; the function table at SizeOfImage
  // - 4 still holds one entry.
  for (uint32_t v : {0u, 0xFFFFFFFFu, l.SizeOfImage - 2, 0x1000u})
    word(hex("AddressOfNames %08X", v), ed + ExportDirectory::AddressOfNames, v);
  for (uint32_t v : {0u, 0xFFFFFFFFu, l.SizeOfImage - 1, 0x1000u})
    word(hex("AddressOfNameOrdinals %08X", v), ed + ExportDirectory::AddressOfNameOrdinals, v);
  for (uint32_t v : {0u, 0xFFFFFFFFu, l.SizeOfImage - 4, 0x1000u})
    word(hex("AddressOfFunctions %08X", v), ed + ExportDirectory::AddressOfFunctions, v);
  {
    // The directory stores RVAs, so the three tables are located through FileOffset, from the
    // undamaged directory. Second entries are at + 4 for names and functions but at + 2 for
    // ordinals, which are 16 bits wide.
    uint32_t names = FileOffset(b, l, Get32(b, ed + ExportDirectory::AddressOfNames));
    uint32_t ordinals = FileOffset(b, l, Get32(b, ed + ExportDirectory::AddressOfNameOrdinals));
    uint32_t functions = FileOffset(b, l, Get32(b, ed + ExportDirectory::AddressOfFunctions));
    // Only one byte of the name lies in the image. Unless that byte is zero, a search for the
    // terminator runs out of the image.
    word("first name at the image's last byte", names, l.SizeOfImage - 1);
    word("first name RVA FFFFFFFF", names, 0xFFFFFFFFu);
    half("first ordinal FFFF", ordinals, 0xFFFF);
    word("first function RVA FFFFFFFF", functions, 0xFFFFFFFFu);
    word("first function RVA 0", functions, 0);
    word("export Name FFFFFFFF", ed + ExportDirectory::Name, 0xFFFFFFFFu);
    word("export directory RVA 8 bytes before the image's end",
         nt + NtDirectorySlot(DataDirectory::Export), l.SizeOfImage - 8);
    word("export directory RVA in the headers", nt + NtDirectorySlot(DataDirectory::Export), 0x10);
    word("second name at the image's last byte", names + 4, l.SizeOfImage - 1);
    // 0x3C is the place of e_lfanew in the DOS header, so the name is read from header bytes that
    // are mapped but are no text.
    word("second name RVA in the headers", names + 4, 0x3C);
    half("second ordinal FFFF", ordinals + 2, 0xFFFF);
    half("both ordinals 0", ordinals, 0);
    word("second function RVA at the image's end", functions + 4, l.SizeOfImage);
    // The count exceeds the real one by just 1, so the extra entry is whatever follows the table,
    // not something obviously out of range.
    word("NumberOfNames one past the table", ed + ExportDirectory::NumberOfNames,
         Get32(b, ed + ExportDirectory::NumberOfNames) + 1);
    word("export Base 0", ed + ExportDirectory::Base, 0);
    word("export directory Size 1", exportSize, 1);
    // The distances leave room for exactly one entry in each table: 4 bytes for names and
    // functions, 2 for ordinals.
    all.push_back({"all three export tables at the image's end",
                   {{ed + ExportDirectory::AddressOfNames, l.SizeOfImage - 4},
                    {ed + ExportDirectory::AddressOfNameOrdinals, l.SizeOfImage - 2},
                    {ed + ExportDirectory::AddressOfFunctions, l.SizeOfImage - 4}},
                   {},
                   {}});
    block("export directory noise", ed, Noise(ExportDirectory::Size, 13));
  }

  starts.push_back(all.size());
  // 4. Resource tree.
  const uint32_t rr = l.ResourceRoot;
  half("resource root 0xFFFF named entries", rr + ResourceDirectory::NumberOfNamedEntries, 0xFFFF);
  half("resource root 0xFFFF ID entries", rr + ResourceDirectory::NumberOfIdEntries, 0xFFFF);
  // The sum of both counts is 0x1FFFE, which needs more than 16 bits; kept in 16 it would be
  // 0xFFFE.
  all.push_back({"resource root both counts 0xFFFF",
                 {},
                 {{rr + ResourceDirectory::NumberOfNamedEntries, 0xFFFF},
                  {rr + ResourceDirectory::NumberOfIdEntries, 0xFFFF}},
                 {}});
  const uint32_t rootFirst = ResourceEntry(rr, 0);
  const uint32_t toData = ResourceDirectoryEntry::OffsetToData;
  const uint32_t directoryBit = ResourceDirectoryEntry::DataIsDirectory;
  // The directory bit with offset 0 means the root itself, so a walk that follows it without a
  // depth limit does not end.
  word("resource root's first entry points back at the root", rootFirst + toData, directoryBit);
  // Both this value and the next one give the offset 0x7FFFFFF0. Here the top bit is set and a
  // directory is expected there, in the next damage a data entry.
  word("resource root's first entry points far outside", rootFirst + toData, 0xFFFFFFF0u);
  word("resource root's first entry is a data entry outside", rootFirst + toData, 0x7FFFFFF0u);
  word("resource root's first entry is a named entry with a name outside",
       rootFirst + ResourceDirectoryEntry::Name, 0xFFFFFFFFu);
  word("resource directory RVA at the image's end", nt + NtDirectorySlot(DataDirectory::Resource),
       l.SizeOfImage - 4);
  word("resource directory RVA in the headers", nt + NtDirectorySlot(DataDirectory::Resource),
       0x40);
  const uint32_t dataEntry = l.VersionDataEntry;
  const uint32_t dataRva = dataEntry + ResourceDataEntry::OffsetToData;
  const uint32_t dataSize = dataEntry + ResourceDataEntry::Size;
  word("version data entry OffsetToData FFFFFFFF", dataRva, 0xFFFFFFFFu);
  word("version data entry OffsetToData 0", dataRva, 0);
  word("version data entry OffsetToData at the image's end", dataRva, l.SizeOfImage - 8);
  // In 32 bits the end of the data wraps to one byte before its start: 0x5000 + 0xFFFFFFFF is
  // 0x4FFF, which looks like an end within the image.
  word("version data entry Size FFFFFFFF", dataSize, 0xFFFFFFFFu);
  word("version data entry Size 0", dataSize, 0);
  word("version data entry Size 0x10000000", dataSize, 0x10000000u);
  word("version data entry Size 1", dataSize, 1);
  {
    // Every directory entry below the root, one at a time, pointed back at the root.
    uint32_t typeDir = rr + (Get32(b, rootFirst + toData) & ~directoryBit);
    // The same cycle one level further down: root, first type, root again. A check that only
    // compares an entry with its own directory does not notice it.
    word("first type's first entry points back at the root", ResourceEntry(typeDir, 0) + toData,
         directoryBit);
    half("first type 0xFFFF ID entries", typeDir + ResourceDirectory::NumberOfIdEntries, 0xFFFF);
    uint32_t nameDir = rr + (Get32(b, ResourceEntry(typeDir, 0) + toData) & ~directoryBit);
    // Here the directory contains itself. Offsets count from the root, hence nameDir - rr and not
    // 0.
    word("first name's first language points at its own directory",
         ResourceEntry(nameDir, 0) + toData, directoryBit | (nameDir - rr));
    half("first name 0xFFFF ID entries", nameDir + ResourceDirectory::NumberOfIdEntries, 0xFFFF);
    block("resource root noise", rr, Noise(ResourceDirectory::Size, 7));
    block("resource root's entries noise", rootFirst, Noise(32, 8));
    // Covers everything from the root up to the version data, when that lies behind the root;
    // otherwise only the first 64 bytes. The version resource's own bytes are left for their own
    // group.
    block("whole resource tree noise", rr, Noise(l.VersionData > rr ? l.VersionData - rr : 64, 9));
    word("version data entry CodePage FFFFFFFF", dataEntry + ResourceDataEntry::CodePage,
         0xFFFFFFFFu);
    word("version data entry Reserved FFFFFFFF", dataEntry + ResourceDataEntry::Reserved,
         0xFFFFFFFFu);
    all.push_back({"version type directory without entries",
                   {},
                   {{typeDir + ResourceDirectory::NumberOfNamedEntries, 0},
                    {typeDir + ResourceDirectory::NumberOfIdEntries, 0}},
                   {}});
    word("resource root Characteristics FFFFFFFF", rr + ResourceDirectory::Characteristics,
         0xFFFFFFFFu);
    uint32_t entries = Get16(b, rr + ResourceDirectory::NumberOfNamedEntries) +
                       Get16(b, rr + ResourceDirectory::NumberOfIdEntries);
    // The version data is then read as a directory. Its two counts, at offsets 12 and 14, fall on
    // the letters "V" and "E" of the key, 0x56 and 0x45, which makes 155 entries of text and
    // numbers.
    for (uint32_t e = 0; e < entries && e < 4; ++e)
      word(hex("resource root entry %u points into the version data", e),
           ResourceEntry(rr, e) + toData, directoryBit | (l.VersionData - rr));
  }

  starts.push_back(all.size());
  // 5. A debug directory in the unused tail of .text (made part of it).
  {
    const uint32_t t = SectionHeader(l, l.Text);
    const uint32_t vs = t + SectionHeader::VirtualSize;
    // Raising VirtualSize to the raw size makes the unused tail part of .text, so that the RVAs
    // used below belong to the section. The damages that use the tail include this write.
    const uint32_t raise = Get32(b, t + SectionHeader::SizeOfRawData);
    const uint32_t dir = l.ScratchOffset, dirRva = l.ScratchRva;
    const uint32_t debugRva = nt + NtDirectorySlot(DataDirectory::Debug);
    const uint32_t debugSize = debugRva + DataDirectory::Size;
    const uint32_t room = 0x60;  // for the entries; a record follows them
    // Writes `count` entries with the same fields at the start of the tail and the record 0x60
    // bytes in. Entry fields not listed keep the bytes the tail already has.
    auto debug = [&](const std::string& what, uint32_t count, uint32_t type, uint32_t sizeOfData,
                     uint32_t addressOfRawData, uint32_t pointerToRawData, const Bytes& record) {
      Damage d{"debug directory: " + what,
               {{vs, raise}, {debugRva, dirRva}, {debugSize, count * DebugDirectory::Size}},
               {},
               {}};
      // Keeps entries out of the record's place. At 28 bytes each, three end at 84, within the 96
      // bytes of room; a fourth would end at 112. The directory's size still states the full
      // count.
      for (uint32_t i = 0; i < count && DebugDirectory::Size * (i + 1) <= room; ++i) {
        const uint32_t e = dir + DebugDirectory::Size * i;
        d.Words.push_back({e + DebugDirectory::Type, type});
        d.Words.push_back({e + DebugDirectory::SizeOfData, sizeOfData});
        d.Words.push_back({e + DebugDirectory::AddressOfRawData, addressOfRawData});
        d.Words.push_back({e + DebugDirectory::PointerToRawData, pointerToRawData});
      }
      if (!record.empty()) d.Blocks.push_back({dir + room, record});
      all.push_back(d);
    };
    // CV_INFO_PDB70: "RSDS", the GUID, the age, then the PDB's name.
    Bytes rsds = {'R', 'S', 'D', 'S'};
    Bytes guid = Noise(16, 3);
    rsds.insert(rsds.end(), guid.begin(), guid.end());
    rsds.insert(rsds.end(), {1, 0, 0, 0});
    // The fixed part is 4 + 16 + 4 = 24 bytes. With the 11 characters of the name and a zero, the
    // named record has 36.
    Bytes rsdsNamed = rsds;
    for (char c : std::string("fixture.pdb")) rsdsNamed.push_back(uint8_t(c));
    rsdsNamed.push_back(0);
    Bytes rsdsUnterminated = rsds;
    // Fills the rest of the scratch area with letters, so the name reaches the end of .text's raw
    // data without a zero. At least 0xA0 bytes are available, so this lengthens the record.
    rsdsUnterminated.resize(l.ScratchSize - room, 'A');
    // The same byte as an RVA and as a file offset; a debug entry carries both.
    const uint32_t rec = dirRva + room, recOff = dir + room;
    const uint32_t cv = DebugDirectory::TypeCodeView;
    const uint32_t named = uint32_t(rsdsNamed.size());
    debug("CodeView, record outside the file", 1, cv, 0x100, 0xFFFFFF00u, 0xFFFFFF00u, {});
    // With no address given, only the file pointer leads to the record, and just 4 of the stated
    // 0x100 bytes are left there.
    debug("CodeView, record at the file's end", 1, cv, 0x100, 0, fileSize - 4, {});
    debug("CodeView, SizeOfData FFFFFFFF", 1, cv, 0xFFFFFFFFu, rec, recOff, rsdsNamed);
    debug("CodeView, RSDS record", 1, cv, named, rec, recOff, rsdsNamed);
    debug("CodeView, RSDS name without terminator", 1, cv, uint32_t(rsdsUnterminated.size()), rec,
          recOff, rsdsUnterminated);
    // The whole 24-byte record is written, but the entry claims 4 bytes of it; GUID and age lie
    // beyond the stated size.
    debug("CodeView, RSDS cut after the signature", 1, cv, 4, rec, recOff, rsds);
    debug("CodeView, NB10 signature, garbage after it", 1, cv, 0x40, rec, recOff,
          Bytes{'N', 'B', '1', '0', 0xFF, 0xFF});
    debug("CodeView, SizeOfData 0", 1, cv, 0, rec, recOff, rsdsNamed);
    debug("COFF symbols record outside", 1, DebugDirectory::TypeCoff, 0x1000, 0xFFFF0000u,
          0xFFFF0000u, {});
    debug("FPO record, SizeOfData FFFFFFFF", 1, DebugDirectory::TypeFpo, 0xFFFFFFFFu, rec, recOff,
          Noise(32, 4));
    debug("misc record, noise", 1, DebugDirectory::TypeMisc, 0x40, rec, recOff, Noise(0x40, 5));
    debug("three CodeView entries, records outside", 3, cv, 0x100, 0xFFFFFF00u, 0x7FFFFF00u, {});
    debug("unknown type FFFFFFFF", 1, 0xFFFFFFFFu, 0x40, rec, recOff, Noise(0x40, 6));
    debug("type 0, everything FFFFFFFF", 1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, {});
    // This damage and the next leave one of the two places right and set the other to 0, for
    // readers of the mapped image and of the file respectively.
    debug("CodeView, record address 0, file pointer right", 1, cv, named, 0, recOff, rsdsNamed);
    debug("CodeView, record address right, file pointer 0", 1, cv, named, rec, 0, rsdsNamed);
    // The stated size ends one byte after .text's raw data, the smallest possible overrun.
    debug("CodeView, record one byte past its room", 1, cv, l.ScratchSize - room + 1, rec, recOff,
          rsdsUnterminated);
    debug("two CodeView entries, the same RSDS record", 2, cv, named, rec, recOff, rsdsNamed);
    // The size allows for over 153 million entries of 28 bytes, while only the scratch area holds
    // noise to read them from.
    all.push_back({"debug directory Size FFFFFFFF over noise",
                   {{vs, raise}, {debugRva, dirRva}, {debugSize, 0xFFFFFFFFu}},
                   {},
                   {{dir, Noise(l.ScratchSize, 10)}}});
    // Only 8 of the entry's 28 bytes lie inside the image. The tail of .text is not used, so
    // VirtualSize stays as it is.
    all.push_back({"debug directory at the image's end",
                   {{debugRva, l.SizeOfImage - 8}, {debugSize, DebugDirectory::Size}},
                   {},
                   {}});
    all.push_back({"debug directory RVA FFFFFFF0",
                   {{debugRva, 0xFFFFFFF0u}, {debugSize, DebugDirectory::Size}},
                   {},
                   {}});
    all.push_back({"debug directory in the headers",
                   {{debugRva, 0x40}, {debugSize, 16 * DebugDirectory::Size}},
                   {},
                   {}});
  }

  starts.push_back(all.size());
  // 6. Imports by name: the hints (which only speed up the lookup) and the
  //    descriptors' fields that the loader does not need.
  {
    for (uint32_t d = 0; d < 2; ++d) {
      uint32_t desc = l.Import + ImportDescriptor::Size * d;
      uint32_t lookup = FileOffset(b, l, Get32(b, desc + ImportDescriptor::OriginalFirstThunk));
      Damage hints{hex("descriptor %u: every hint FFFF", d), {}, {}, {}};
      Damage zero{hex("descriptor %u: every hint 0", d), {}, {}, {}};
      Damage noise{hex("descriptor %u: hints noise", d), {}, {}, {}};
      // Stops at the terminating zero or at the first import by ordinal, whose thunk holds a
      // number instead of an RVA. If the lookup table was not found, the loop does not run and the
      // three damages contain no writes.
      for (uint32_t i = 0; lookup && i < 64; ++i) {
        uint32_t thunk = Get32(b, lookup + ThunkData::Size * i);
        if (thunk == 0 || (thunk & ThunkData::OrdinalFlag)) break;
        // The thunk is the RVA of a 2-byte hint followed by the name. Changing the hint alone
        // keeps the name, and the loader falls back on searching for it.
        uint32_t hintAt = FileOffset(b, l, thunk) + ImportByName::Hint;
        hints.Halves.push_back({hintAt, 0xFFFF});
        zero.Halves.push_back({hintAt, 0});
        // Gives differing values that repeat from run to run: import 1 of descriptor 0 gets 7919,
        // or 0x1EEF.
        noise.Halves.push_back({hintAt, (i * 7919u + d * 104729u) & 0xFFFF});
      }
      all.push_back(hints);
      all.push_back(zero);
      all.push_back(noise);
      word(hex("descriptor %u: ForwarderChain FFFFFFFF", d),
           desc + ImportDescriptor::ForwarderChain, 0xFFFFFFFFu);
      // The names are then reachable only through FirstThunk, whose entries the loader replaces
      // with addresses. They can still be read from the file, but not from the loaded module.
      word(hex("descriptor %u: OriginalFirstThunk 0 (names through FirstThunk)", d),
           desc + ImportDescriptor::OriginalFirstThunk, 0);
    }
    const uint32_t importSize = nt + NtDirectorySlot(DataDirectory::Import) + DataDirectory::Size;
    word("import directory Size 1", importSize, 1);
    word("import directory Size FFFFFFFF", importSize, 0xFFFFFFFFu);
    word("bound import directory outside", nt + NtDirectorySlot(DataDirectory::BoundImport),
         0xFFFFFF00u);
    word("delay import directory outside", nt + NtDirectorySlot(DataDirectory::DelayImport),
         0xFFFFFF00u);
  }

  starts.push_back(all.size());
  // 7. The version resource's own bytes.
  {
    // v is a file offset, n the resource's size. In this group, positions are computed from v, and
    // descriptions give them relative to it.
    const uint32_t v = l.VersionData, n = l.VersionSize;
    const uint32_t c = VersionInfo::Children;
    half("version root wLength FFFF", v + VersionInfo::wLength, 0xFFFF);
    half("version root wLength 0", v + VersionInfo::wLength, 0);
    // Less than the 6 bytes of the three header words themselves, so a reader that subtracts the
    // header size from the length goes below zero.
    half("version root wLength 5", v + VersionInfo::wLength, 5);
    half("version root wValueLength FFFF", v + VersionInfo::wValueLength, 0xFFFF);
    half("version root wType 7", v + VersionInfo::wType, 7);
    // The right signature is 0xFEEF04BD; this one differs by 1.
    word("fixed info signature wrong", v + VersionInfo::Value, 0xFEEF04BEu);
    // The 34 bytes from 6 to 0x28 include the terminator and the padding, so a search for the
    // key's end runs on into the fixed info.
    block("VS_VERSION_INFO key without terminator", v + VersionInfo::szKey,
          Bytes(VersionInfo::Value - VersionInfo::szKey, 'V'));
    block("version resource: noise after the fixed info", v + c, Noise(n - c, 11));
    block("version resource: all 0xFF after the fixed info", v + c, Bytes(n - c, 0xFF));
    block("version resource: all zero after the fixed info", v + c, Bytes(n - c, 0));
    // Positions are spread evenly, not found by parsing, so a write may hit a key or a value as
    // well as a length. With n = 0x35C the step is 0x60: 0x5C, 0xBC and so on. The count k ends
    // the loop even if the step is 0.
    for (uint32_t at = c, k = 0; at + 6 < n && k < 8; at += (n - c) / 8, ++k) {
      uint32_t a = (v + at) & ~1u;
      half(hex("version resource: length word FFFF at +%X", a - v), a, 0xFFFF);
    }
    for (uint32_t k = 0; k < 6; ++k) {
      // Blocks are aligned to 4 bytes, so the position is rounded down to that; the value length
      // is the second word of a block, hence + 2.
      uint32_t a = (v + c + (n - c - 4) * k / 6) & ~3u;
      half(hex("version resource: value length FFFF at +%X", a + 2 - v), a + 2, 0xFFFF);
    }
    half("version root wLength = 1 byte past the resource", v + VersionInfo::wLength, n + 1);
    for (uint32_t k = 0; k < 8; ++k) {
      uint32_t a = (v + c + (n - c - 4) * k / 8) & ~1u;
      half(hex("version resource: type word 0x1234 at +%X", a + 4 - v), a + 4, 0x1234);
    }
    for (uint32_t k = 0; k < 8; ++k) {
      uint32_t a = (v + c + (n - c - 4) * k / 8 + 6) & ~1u;
      block(hex("version resource: 8 bytes of noise at +%X", a - v), a, Noise(8, 60 + k));
    }
    for (uint32_t k = 0; k < 6; ++k) {
      // A length of 6 is just the three header words, with no room for a key. The + 2 shifts these
      // positions away from those of the value length loop.
      uint32_t a = (v + c + (n - c - 4) * k / 6 + 2) & ~1u;
      half(hex("version resource: length word 6 at +%X", a - v), a, 6);
    }
    // Leaves the child's three header words intact, unlike the noise that starts at Children, so a
    // reader gets as far as the key before it meets the damage.
    block("version resource: first child's key without terminator", v + c + VersionInfo::szKey,
          Noise(n - c - VersionInfo::szKey, 12));
  }

  starts.push_back(all.size());
  // 8. DWARF sections and the COFF string table.
  for (size_t k = 0; k < l.DebugSections.size(); ++k) {
    uint32_t h = SectionHeader(l, l.DebugSections[k]);
    uint32_t at = Get32(b, h + SectionHeader::PointerToRawData);
    // The virtual size is the length of the actual data; the raw size also counts the padding up
    // to the file alignment, where a damage would have no effect.
    uint32_t size = Get32(b, h + SectionHeader::VirtualSize);
    std::string s = SectionName(b, l, l.DebugSections[k]);
    // Where a DWARF section starts with a unit length, FFFFFFFF announces the 64-bit format with
    // an 8-byte length after it, while FFFFFFF0 in the next damage is from the range DWARF
    // reserves.
    word(s + ": first word FFFFFFFF", at, 0xFFFFFFFFu);
    word(s + ": first word FFFFFFF0", at, 0xFFFFFFF0u);
    block(s + ": first 64 bytes noise", at, Noise(size < 64 ? size : 64, 20 + uint32_t(k)));
    if (size > 0x40) block(s + ": all 0xFF", at, Bytes(size, 0xFF));
    // The size conditions keep each write within its section: above 0x80, the 64 bytes from the
    // middle still fit.
    if (size > 0x80)
      block(s + ": middle 64 bytes noise", at + size / 2, Noise(64, 40 + uint32_t(k)));
    if (size > 8) word(s + ": last word FFFFFFFF", at + size - 4, 0xFFFFFFFFu);
    if (size > 0x100)
      block(s + ": 64 bytes noise a quarter in", at + size / 4, Noise(64, 70 + uint32_t(k)));
    // In a LEB128 number the top bit means that another byte follows, so eight bytes of 0x80 do
    // not end one. The first word, often a length, is left alone.
    if (size > 0x10) block(s + ": bytes 4 to 12 0x80", at + 4, Bytes(8, 0x80));
  }
  {
    const uint32_t symbols = Get32(b, fh + FileHeader::PointerToSymbolTable);
    const uint32_t count = Get32(b, fh + FileHeader::NumberOfSymbols);
    const uint32_t strings = symbols + Symbol::Size * count;
    // A fixture without symbols, or with a string table that does not fit in the file, gets none
    // of these damages.
    if (symbols != 0 && strings + 4 <= fileSize) {
      // The table's size field counts its own 4 bytes, so 4 is the least regular value; 0 and 3
      // are below it.
      word("COFF string table size FFFFFFFF", strings, 0xFFFFFFFFu);
      word("COFF string table size 0", strings, 0);
      word("COFF string table size 3", strings, 3);
      block("COFF string table noise", strings,
            Noise(fileSize - strings < 256 ? fileSize - strings : 256, 50));
      block("first 16 COFF symbols noise", symbols, Noise(Symbol::Size * 16, 51));
      Damage sections{"COFF symbols' section numbers 0x7FFF", {}, {}, {}};
      Damage names{"COFF symbols' long names past the string table", {}, {}, {}};
      // Auxiliary records follow their symbol and have other fields, so they are skipped: a symbol
      // with one of them advances i by 2. The limit of 400 counts records of both kinds.
      for (uint32_t i = 0; i < count && i < 400;
           i += 1 + b[symbols + Symbol::Size * i + Symbol::NumberOfAuxSymbols]) {
        const uint32_t at = symbols + Symbol::Size * i;
        sections.Halves.push_back({at + Symbol::SectionNumber, 0x7FFF});
        // Four zero bytes at the start of the name mean that the next four are an offset into the
        // string table. Short names are stored in place and stay unchanged.
        if (Get32(b, at + Symbol::NameShort) == 0)
          names.Words.push_back({at + Symbol::NameLong, 0x7FFFFFF0u});
      }
      all.push_back(sections);
      all.push_back(names);
      // Moves the computed start of the string table back by 18 bytes, onto the last symbol
      // record, whose first four bytes are then taken for the table's size.
      word("NumberOfSymbols one less (the string table read from a symbol)",
           fh + FileHeader::NumberOfSymbols, count - 1);
    }
  }
  return all;
}

// The damaged files of `fixture`, at most `count` of them (all when 0).
inline std::vector<HostileFile> MakeHostileFiles(const Bytes& fixture, size_t count = 240) {
  std::vector<HostileFile> out;
  Layout l = Locate(fixture);
  // A fixture that Locate does not accept gives an empty list, so callers should check that they
  // got any files.
  if (!l.Valid) return out;
  std::vector<size_t> starts;
  std::vector<Damage> damages = Damages(fixture, l, starts);
  // The end of the last group, which lets group g be bounded by starts[g + 1] without a special
  // case. The cursors in `next` leave this entry out.
  starts.push_back(damages.size());
  // Take the groups in turn, one damage of each, so that a count below the
  // whole list still has every kind; then the order is kept.
  std::vector<size_t> order, next(starts.begin(), starts.end() - 1);
  // Each round takes one index from every group that has some left and ends after a round that
  // took none. With starts of 0, 3 and 5 the order is 0, 3, 1, 4, 2.
  for (bool more = true; more;) {
    more = false;
    for (size_t g = 0; g + 1 < starts.size(); ++g)
      if (next[g] < starts[g + 1]) {
        order.push_back(next[g]++);
        more = true;
      }
  }
  for (size_t o = 0; o < order.size() && (count == 0 || out.size() < count); ++o) {
    const size_t i = order[o];
    HostileFile f;
    char name[32];
    // Numbered by place in the output, not in the damage list. A smaller count gives the same
    // first files under the same names, but a damage added to a group renumbers files after it.
    snprintf(name, sizeof name, "hostile_%03u.dll", unsigned(out.size()));
    f.Name = name;
    f.What = damages[i].What;
    f.Data = fixture;
    for (const auto& w : damages[i].Words) Put32(f.Data, w.first, w.second);
    for (const auto& w : damages[i].Halves) Put16(f.Data, w.first, w.second);
    // A block that does not fit is skipped whole, and the file then keeps its place and name with
    // whatever other writes the damage has.
    for (const auto& w : damages[i].Blocks)
      if (w.first + w.second.size() <= f.Data.size())
        memcpy(&f.Data[w.first], w.second.data(), w.second.size());
    out.push_back(f);
  }
  return out;
}

}  // namespace hostile
