#pragma once
// A small model of what the debug-information reader must answer, written
// plainly from the formats' rules and sharing no code with src/debuginfo:
// the CRC-32 bit by bit, the PE section table, and the COFF symbol nearest
// below an address.
#include <stdint.h>
#include <string.h>

#define MODEL_FUNCTION inline __attribute__((no_sanitize("coverage")))

namespace model {

MODEL_FUNCTION uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
MODEL_FUNCTION uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

MODEL_FUNCTION uint32_t Crc32(const uint8_t* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

struct Section {
  uint32_t Rva, Span;
  bool Code;
};

// The PE file's headers: its image base, sections and COFF symbols.
struct Image {
  const uint8_t* Bytes = nullptr;
  uint64_t Size = 0;
  bool Pe = false;
  uint32_t ImageBase = 0;
  Section Sections[96];
  uint32_t SectionCount = 0;
  uint64_t Symbols = 0, SymbolCount = 0, Strings = 0, StringsSize = 0;

  MODEL_FUNCTION bool Has(uint64_t at, uint64_t n) const { return at + n <= Size; }

  MODEL_FUNCTION void Open(const uint8_t* b, uint64_t n) {
    Bytes = b;
    Size = n;
    if (!Has(0, 0x40) || U16(b) != 0x5A4D) return;
    uint64_t nt = U32(b + 0x3C);
    if (!Has(nt, 0x18 + 0x3C) || U32(b + nt) != 0x4550 || U16(b + nt + 0x18) != 0x10B) return;
    uint32_t count = U16(b + nt + 6);
    if (count > 96) return;
    ImageBase = U32(b + nt + 0x18 + 0x1C);
    uint64_t table = nt + 0x18 + U16(b + nt + 0x14);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t h = table + 40ull * i;
      if (!Has(h, 40)) return;
      uint32_t virtualSize = U32(b + h + 8), raw = U32(b + h + 16);
      Sections[i].Rva = U32(b + h + 12);
      Sections[i].Span = virtualSize ? virtualSize : raw;
      Sections[i].Code = (U32(b + h + 36) & 0x20000020u) != 0;
    }
    SectionCount = count;
    uint64_t symbols = U32(b + nt + 4 + 8), symbolCount = U32(b + nt + 4 + 12);
    if (symbols && symbolCount <= (1u << 21) && Has(symbols, symbolCount * 18 + 4)) {
      Symbols = symbols;
      SymbolCount = symbolCount;
      uint64_t strings = symbols + symbolCount * 18;
      if (Has(strings, 4) && U32(b + strings) >= 4 && Has(strings, U32(b + strings))) {
        Strings = strings;
        StringsSize = U32(b + strings);
      }
    }
    Pe = true;
  }

  // The symbol's name: its eight bytes, or a zero-ended string of the table.
  MODEL_FUNCTION bool Name(uint64_t record, const char** name, uint32_t* length) const {
    const uint8_t* r = Bytes + record;
    if (U32(r) == 0) {
      uint64_t at = Strings + U32(r + 4);
      if (!StringsSize || U32(r + 4) >= StringsSize) return false;
      const void* end = memchr(Bytes + at, 0, Strings + StringsSize - at);
      if (!end) return false;
      *name = reinterpret_cast<const char*>(Bytes + at);
      *length = uint32_t(static_cast<const uint8_t*>(end) - (Bytes + at));
      return true;
    }
    uint32_t n = 0;
    while (n < 8 && r[n]) ++n;
    *name = reinterpret_cast<const char*>(r);
    *length = n;
    return true;
  }

  // The external or static symbol of va's code section that starts closest below or at va.
  MODEL_FUNCTION bool SymbolAt(uint32_t va, const char** name, uint32_t* length,
                               uint32_t* start) const {
    if (!Pe || !SymbolCount || va < ImageBase) return false;
    uint32_t rva = va - ImageBase;
    int section = -1;
    for (uint32_t i = 0; i < SectionCount && section < 0; ++i)
      if (rva >= Sections[i].Rva && rva - Sections[i].Rva < Sections[i].Span) section = int(i);
    if (section < 0 || !Sections[section].Code) return false;
    bool have = false;
    uint64_t best = 0;
    for (uint64_t i = 0; i < SymbolCount; i += 1 + Bytes[Symbols + i * 18 + 17]) {
      uint64_t r = Symbols + i * 18;
      uint8_t storage = Bytes[r + 16];
      if (U16(Bytes + r + 12) != uint32_t(section + 1) || (storage != 2 && storage != 3)) continue;
      const char* n;
      uint32_t len;
      if (!Name(r, &n, &len) || len == 0 || n[0] == '.') continue;
      uint32_t s = ImageBase + Sections[section].Rva + U32(Bytes + r + 8);
      if (s <= va && (!have || s > *start)) {
        have = true;
        *start = s;
        best = r;
      }
    }
    return have && Name(best, name, length);
  }
};

}  // namespace model
