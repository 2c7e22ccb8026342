// The module name list fed arbitrary names, some of whose nodes cannot be
// allocated: after each name the list must hold what a model of its rules
// holds, node for node (each name as first met, cut to 259 characters,
// terminated and zero-filled to the end of its buffer), and AddModuleName must
// answer the node that holds the name. The comparison is also asked about
// pairs of the input's names in the double-byte ANSI code page and in a
// single-byte one, against the model's, both ways round.
//
// Input: byte 0 and 1, a bit mask of the adds (of the first 16) whose node
// cannot be allocated; then names, each ended by a zero byte.
//
// The model's code pages are the host build's stand-in for the system's
// (src/stack/ModuleNameCharHost.cpp describes them), written again here.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "stack/ModuleNames.h"

namespace {
const uint32_t MostNames = 32;
const uint32_t NameRoom = 260;

// One character of a name: its bytes and, when it converts, its folded unit.
struct Char {
  uint32_t Bytes;
  bool Converts;
  uint32_t Unit;
};

__attribute__((no_sanitize("coverage"))) Char ModelChar(const uint8_t* p, bool doubleByte) {
  const uint32_t b = p[0];
  if (!doubleByte) {
    uint32_t unit = b;
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) unit = b - 0x20;
    if (b == 0xFF) unit = 0x178;
    return Char{1, true, unit};
  }
  const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  if (lead && p[1] == 0) return Char{1, false, 0};
  if (lead) {
    const uint32_t t = p[1];
    const bool good = t >= 0x40 && t <= 0xFC && t != 0x7F;
    uint32_t unit = b * 256 + t;
    if (unit >= 0x8281 && unit <= 0x829A) unit -= 0x8281 - 0x8260;
    return Char{2, good, unit};
  }
  if (b < 0x80) return Char{1, true, (b >= 'a' && b <= 'z') ? b - 32 : b};
  if (b >= 0xA1 && b <= 0xDF) return Char{1, true, 0xFF61 + b - 0xA1};
  return Char{1, false, 0};
}

// Equal when both names are the same number of characters, each pair the
// same unit when both convert, else the same bytes.
__attribute__((no_sanitize("coverage"))) bool ModelSame(const char* a, const char* b,
                                                        bool doubleByte) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
  for (;;) {
    if (*p == 0 || *q == 0) return *p == 0 && *q == 0;
    Char x = ModelChar(p, doubleByte), y = ModelChar(q, doubleByte);
    if (x.Converts && y.Converts) {
      if (x.Unit != y.Unit) return false;
    } else if (x.Bytes != y.Bytes || memcmp(p, q, x.Bytes) != 0) {
      return false;
    }
    p += x.Bytes;
    q += y.Bytes;
  }
}

uint32_t Adds;
uint32_t FailMask;
void* Allocate(size_t size) {
  const uint32_t n = Adds++;
  if (n < 16 && (FailMask >> n & 1)) return nullptr;
  return ::operator new(size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FailMask = data[0] | data[1] << 8;
  // The names, each a copy ended by its zero (the last one may lack it).
  static char text[4096 + 1];
  size_t length = size - 2 < 4096 ? size - 2 : 4096;
  memcpy(text, data + 2, length);
  text[length] = 0;
  const char* names[MostNames];
  uint32_t count = 0;
  for (size_t at = 0; at < length && count < MostNames; at += strlen(text + at) + 1)
    names[count++] = text + at;

  // The model: the names held, as their buffers must read.
  static char held[MostNames][NameRoom];
  uint32_t heldCount = 0, requests = 0;

  ModuleNodeAllocator saved = AllocateModuleNode;
  AllocateModuleNode = Allocate;
  Adds = 0;
  {
    ModuleNameList list;
    for (uint32_t i = 0; i < count; ++i) {
      const ModuleName* answer = AddModuleName(&list, names[i]);
      int32_t match = -1;
      for (uint32_t k = 0; k < heldCount && match < 0; ++k)
        if (ModelSame(held[k], names[i], true)) match = int32_t(k);
      if (match < 0) {
        // A new node is asked for; it may fail.
        const uint32_t n = requests++;
        if (!(n < 16 && (FailMask >> n & 1))) {
          memset(held[heldCount], 0, NameRoom);
          strncpy(held[heldCount], names[i], NameRoom - 1);
          match = int32_t(heldCount++);
        }
      }
      if (Adds != requests) __builtin_trap();
      // The answer is the node that holds the name, or null.
      const ModuleName* node = list.Head;
      for (int32_t k = 0; node && k < match; ++k) node = node->Next;
      if (answer != (match < 0 ? nullptr : node)) __builtin_trap();
      // Every node as the model holds it, byte for byte, and no more nodes.
      uint32_t k = 0;
      for (const ModuleName* n = list.Head; n; n = n->Next, ++k) {
        if (k >= heldCount) __builtin_trap();
        if (memcmp(n->Name, held[k], NameRoom) != 0) __builtin_trap();
      }
      if (k != heldCount) __builtin_trap();
    }
  }
  AllocateModuleNode = saved;

  // The comparison on its own, in both kinds of code page.
  for (uint32_t i = 0; i + 1 < count && i < 8; ++i) {
    for (uint32_t codePage : {AnsiCodePage, 1252u}) {
      const bool doubleByte = codePage == AnsiCodePage;
      const bool same = ModelSame(names[i], names[i + 1], doubleByte);
      if (SameModuleName(names[i], names[i + 1], codePage) != same) __builtin_trap();
      if (SameModuleName(names[i + 1], names[i], codePage) != same) __builtin_trap();
    }
  }
  return 0;
}
