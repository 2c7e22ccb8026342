// Host build: a stand-in for the system's code-page services, small enough to
// reason about and with every kind of character the comparison meets.
//
// The ANSI code page (0) and 932 are double-byte: lead bytes 81-9F and E0-FC;
// a lead byte with a trail byte 40-7E or 80-FC is one character (its two bytes
// as one unit), with any other trail byte it does not convert; a lead byte
// before the terminator stands alone and does not convert. Single bytes A1-DF
// convert (to FF61 and up); 80, A0 and FD-FF do not. Full-width a-z (8281-829A)
// fold to 8260-8279.
// Every other code page is single-byte: each byte converts to itself, and E0-FE
// (but F7) fold to C0-DE, FF to 0178.
#include "stack/ModuleNames.h"

namespace {
bool IsLeadByte(uint32_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

uint16_t FoldDouble(uint32_t unit) {
  return uint16_t(unit >= 0x8281 && unit <= 0x829A ? unit - 0x21 : unit);
}

uint16_t FoldSingle(uint32_t b) {
  if (b >= 'a' && b <= 'z') return uint16_t(b - 0x20);
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return uint16_t(b - 0x20);
  if (b == 0xFF) return 0x0178;
  return uint16_t(b);
}
}  // namespace

ModuleNameChar TakeModuleNameChar(const char* p, uint32_t codePage) {
  ModuleNameChar c = {1, {0, 0}, 0};
  const uint32_t b = static_cast<unsigned char>(p[0]);
  if (codePage != 0 && codePage != 932) {
    c.Wide[0] = FoldSingle(b);
    c.WideCount = 1;
    return c;
  }
  if (IsLeadByte(b)) {
    const uint32_t trail = static_cast<unsigned char>(p[1]);
    if (trail == 0) return c;
    c.Bytes = 2;
    if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC)) {
      c.Wide[0] = FoldDouble(b << 8 | trail);
      c.WideCount = 1;
    }
    return c;
  }
  if (b < 0x80) {
    c.Wide[0] = FoldSingle(b);
    c.WideCount = 1;
  } else if (b >= 0xA1 && b <= 0xDF) {
    c.Wide[0] = uint16_t(0xFF61 + (b - 0xA1));
    c.WideCount = 1;
  }
  return c;
}
