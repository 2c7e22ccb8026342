#pragma once
// A small model of the PE rules that the fuzz targets hold the readers to,
// written plainly from the format's rules over a byte array and sharing no
// code with src/image: which images have NT headers, how RVAs translate in
// each layout, the nearest named export below an address, and the section of
// a logical address.
#include <stdint.h>
#include <string.h>

// The model is not what is being explored: its comparisons are left out of
// the coverage the fuzzer traces, which would otherwise cost more than the
// readers themselves.
#define MODEL_FUNCTION inline __attribute__((no_sanitize("coverage")))

namespace model {

constexpr uint64_t None = ~uint64_t(0);

MODEL_FUNCTION uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
MODEL_FUNCTION uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

// An image of `length` bytes, viewed as a file or as a module. `readable`
// bytes from the start can be read (a module view may be bounded by a
// SizeOfImage larger than the bytes there are).
struct View {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;    // bytes there are
  uint64_t size = 0;      // the view's bound: file size, or SizeOfImage
  uint64_t readable = 0;  // min(length, size)
  bool module = false;
  bool hasNt = false;
  uint64_t nt = 0;
  uint64_t holeStart = 0, holeEnd = 0;  // view offsets that cannot be read

  __attribute__((no_sanitize("coverage"))) bool CanRead(uint64_t at, uint64_t n) const {
    return at + n <= readable && (at + n <= holeStart || at >= holeEnd);
  }
  bool CanReadByte(uint64_t at) const { return CanRead(at, 1); }
  uint32_t Word(uint64_t at) const { return U32(bytes + at); }
  uint32_t Half(uint64_t at) const { return U16(bytes + at); }

  // NT headers: "MZ", e_lfarlc at least 0x40, "PE\0\0" at e_lfanew, the
  // headers readable to the end of the 16-slot directory table, and for a
  // module a SizeOfImage that holds them.
  __attribute__((no_sanitize("coverage"))) void Open(const uint8_t* b, uint64_t n, bool asModule) {
    bytes = b;
    length = size = readable = n;
    module = asModule;
    if (!CanRead(0, 64) || b[0] != 'M' || b[1] != 'Z' || U16(b + 0x18) < 0x40) return;
    uint64_t lfanew = U32(b + 0x3C);
    if (!CanRead(lfanew, 4) || U32(b + lfanew) != 0x00004550u) return;
    if (!CanRead(lfanew + 0x50, 4) || !CanRead(lfanew + 0xF0, 8)) return;
    if (asModule) {
      uint64_t image = U32(b + lfanew + 0x50);
      if (lfanew + 0xF8 > image) return;
      size = image;
      readable = size < length ? size : length;
    }
    hasNt = true;
    nt = lfanew;
  }

  // The view offset of an RVA, or None.
  __attribute__((no_sanitize("coverage"))) uint64_t Translate(uint32_t rva) const {
    if (!hasNt) return None;
    if (module) return rva < size ? rva : None;
    if (!CanRead(nt, 24)) return None;
    uint64_t count = Half(nt + 6);
    uint64_t table = nt + 24 + Half(nt + 20);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t h = table + 40 * i;
      if (!CanRead(h, 40)) break;
      uint64_t va = Word(h + 12), vs = Word(h + 8), raw = Word(h + 16), ptr = Word(h + 20);
      uint64_t span = vs < raw ? vs : raw;
      if (va <= rva && rva < va + span) {
        uint64_t off = uint32_t(ptr + (rva - va));  // the file offset is 32 bits
        return off < size ? off : None;
      }
    }
    return None;
  }
  uint64_t DirectoryRva(uint32_t slot) const {
    return hasNt && CanRead(nt + 0x78 + 8 * slot, 4) ? Word(nt + 0x78 + 8 * slot) : 0;
  }
};

// The nearest named export below `target` (a view offset, may be past the
// end): whether the search answers, the name's and entry's view offsets
// (None when absent), and the steps the scan takes.
struct Nearest {
  bool found = false;
  bool touched = false;  // the outputs were reset
  uint64_t name = None;
  uint64_t start = None;
  uint64_t steps = 0;
};

// How many entries the scan may visit at most: a bound for the harness.
MODEL_FUNCTION uint64_t NearestSteps(const View& v) {
  uint64_t dir = v.Translate(uint32_t(v.DirectoryRva(0)));
  if (v.DirectoryRva(0) == 0 || dir == None || !v.CanRead(dir, 40)) return 0;
  int32_t names = int32_t(v.Word(dir + 0x18));
  uint64_t ordinals = v.Translate(v.Word(dir + 0x24));
  if (names <= 0 || ordinals == None || ordinals >= v.readable) return 0;
  uint64_t room = (v.readable - ordinals) / 2;
  return uint64_t(names) < room ? uint64_t(names) : room;
}

MODEL_FUNCTION Nearest FindNearest(const View& v, uint64_t target) {
  Nearest r;
  uint32_t dirRva = uint32_t(v.DirectoryRva(0));
  uint64_t dir = dirRva ? v.Translate(dirRva) : None;
  if (dir == None || !v.CanRead(dir, 40)) return r;
  r.touched = true;
  int64_t functionCount = int32_t(v.Word(dir + 0x14));
  int64_t nameCount = int32_t(v.Word(dir + 0x18));
  uint64_t functions = v.Translate(v.Word(dir + 0x1C));
  uint64_t names = v.Translate(v.Word(dir + 0x20));
  uint64_t ordinals = v.Translate(v.Word(dir + 0x24));
  int64_t best = -1;
  // The rule's best distance starts at 0xFFFFFFFF, and a candidate must be
  // strictly nearer: one exactly 4 GiB - 1 below the address never wins.
  uint64_t bestFunction = 0, bestDistance = 0xFFFFFFFFu;
  for (int64_t j = 0; j < nameCount; ++j) {
    ++r.steps;
    // An entry that cannot be read ends the scan.
    if (ordinals == None || !v.CanRead(ordinals + 2 * j, 2)) break;
    uint64_t k = v.Half(ordinals + 2 * j);
    if (int64_t(k) >= functionCount) continue;
    if (functions == None || !v.CanRead(functions + 4 * k, 4)) break;
    uint64_t begin = v.Translate(v.Word(functions + 4 * k));
    if (begin == None || !(begin < target)) continue;
    if (target - begin < bestDistance) {
      bestDistance = target - begin;
      best = j;
      bestFunction = k;
    }
  }
  if (best < 0) return r;
  r.found = true;
  if (names != None && v.CanRead(names + 4 * best, 4) && v.Word(names + 4 * best) != 0) {
    uint64_t text = v.Translate(v.Word(names + 4 * best));
    // A name counts only when its terminator can be read inside the view.
    if (text != None) {
      uint64_t end = text;
      while (v.CanReadByte(end) && v.bytes[end] != 0) ++end;
      if (v.CanReadByte(end)) r.name = text;
    }
  }
  if (functions != None && v.CanRead(functions + 4 * bestFunction, 4))
    r.start = v.Translate(v.Word(functions + 4 * bestFunction));
  return r;
}

// The logical address of `rva` in a module loaded at `base` whose first
// `length` bytes can be read: one-based section and offset, first section
// whose larger size holds it. Addresses are 32-bit and wrap, as the machine's do.
MODEL_FUNCTION bool LogicalSection(const uint8_t* b, uint64_t length, uint32_t base,
                                   uint64_t holeStart, uint64_t holeEnd, uint32_t rva,
                                   uint32_t* section, uint32_t* offset) {
  auto readable = [&](uint32_t address, uint32_t n) {
    uint64_t at = uint32_t(address - base);
    return address >= base && at + n <= length && (at + n <= holeStart || at >= holeEnd);
  };
  if (!readable(base + 0x3C, 4)) return false;
  uint32_t nt = base + U32(b + 0x3C);
  if (!readable(nt + 6, 2) || !readable(nt + 20, 2)) return false;
  uint32_t count = U16(b + (nt + 6 - base));
  uint32_t header = nt + 24 + U16(b + (nt + 20 - base));
  for (uint32_t i = 0; i < count; ++i, header += 40) {
    if (!readable(header + 8, 12)) return false;
    const uint8_t* h = b + (header + 8 - base);
    uint64_t vs = U32(h), va = U32(h + 4), raw = U32(h + 8);
    uint64_t span = vs > raw ? vs : raw;
    if (va <= rva && rva < va + span) {
      *section = i + 1;
      *offset = uint32_t(rva - va);
      return true;
    }
  }
  return false;
}

}  // namespace model
