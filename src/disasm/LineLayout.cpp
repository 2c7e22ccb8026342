// Layout of one instruction line.
#include "disasm/LineLayout.h"

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "disasm/OpcodeTables.h"
#include "disasm/TextPieces.h"

namespace {

#if defined(__SSE2__)
// Sixteen bytes as 32 lower-case hex digits, each byte's high digit first:
// those of bytes 0-7 in *first, of bytes 8-15 in *second.
inline void HexDigits16(__m128i bytes, __m128i* first, __m128i* second) {
  const __m128i low = _mm_set1_epi8(0x0F);
  __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
  bytes = _mm_and_si128(bytes, low);
  // Digit n: '0' + n, and 39 more from 10 on ('a' - '0' - 10).
  const __m128i letters = _mm_set1_epi8('a' - '0' - 10), nine = _mm_set1_epi8(9),
                zero = _mm_set1_epi8('0');
  __m128i a = _mm_unpacklo_epi8(high, bytes), b = _mm_unpackhi_epi8(high, bytes);
  *first = _mm_add_epi8(_mm_add_epi8(a, zero), _mm_and_si128(_mm_cmpgt_epi8(a, nine), letters));
  *second = _mm_add_epi8(_mm_add_epi8(b, zero), _mm_and_si128(_mm_cmpgt_epi8(b, nine), letters));
}
#endif

// The line checked at every character: for buffers too small to hold any line.
struct CheckedLine {
  char* Data;
  uint32_t Used;
  uint32_t Capacity;

  uint32_t Length() const { return Used; }
  void Put(const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (Used + 1 >= Capacity) return;
      Data[Used++] = s[i];
    }
  }
  void PutText(const char* s, uint32_t n) { Put(s, n); }
  void PutAddress(uint32_t address) {
    char text[9];
    uint64_t digits = HexDigits8(address);
    memcpy(text, &digits, 8);
    text[8] = ' ';
    Put(text, 9);
  }
  void PutBytes(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count && Used + 2 < Capacity; ++i) {
      Data[Used++] = HexDigits[bytes[i] >> 4];
      Data[Used++] = HexDigits[bytes[i] & 0xF];
    }
  }
  // One blank, then more until the line reaches the column.
  void PadTo(int64_t column) {
    do {
      if (Used + 1 >= Capacity) return;
      Data[Used++] = ' ';
    } while (int64_t(Used) < column);
  }
  uint32_t Finish() {
    Data[Used] = '\0';
    return Used;
  }
};

// The longest line: address and blank (9), at most 16 bytes as hex (32), and
// when the parts give way one blank before each of prefix, mnemonic and
// operands at their longest; the other layouts are shorter.
constexpr uint32_t LongestLine = 9 + 2 * MaxInstructionBytes + 1 + (PrefixTextSize - 1) + 1 +
                                 (MnemonicTextSize - 1) + 1 + (OperandTextSize - 1);
// Every move below writes at most this far past the end it leaves.
constexpr uint32_t MoveOvershoot = 32;
constexpr uint32_t RoomyLine = LongestLine + MoveOvershoot + 1;
static_assert(RoomyLine <= CodeWindowTextSize, "a window's line is written the fast way");
static_assert(PrefixTextSize % 16 == 0 && MnemonicTextSize % 16 == 0 && OperandTextSize % 16 == 0,
              "texts are copied in 16-byte moves");

const char Blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The line in a buffer of at least RoomyLine characters, which no line can
// fill: no checks, and every piece is a fixed-size move.
struct RoomyLineOut {
  char* Data;
  char* At;

  uint32_t Length() const { return uint32_t(At - Data); }
  void Put(const char* s, uint32_t n) {  // a constant few characters
    memcpy(At, s, n);
    At += n;
  }
  // n characters from one of the decoded texts, whose buffers are multiples of 16.
  void PutText(const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) memcpy(At + i, s + i, 16);
    At += n;
  }
  void PutAddress(uint32_t address) {
    uint64_t digits = HexDigits8(address);
    memcpy(At, &digits, 8);
    At[8] = ' ';
    At += 9;
  }
  // All 16 bytes are converted (those past count are zero); the end moves by count.
  void PutBytes(const uint8_t* bytes, uint32_t count) {
#if defined(__SSE2__)
    __m128i first, second;
    HexDigits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), &first, &second);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(At), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(At + 16), second);
#else
    for (uint32_t i = 0; i < MaxInstructionBytes; i += 4) {
      uint32_t word;
      memcpy(&word, bytes + i, 4);
      uint64_t digits = HexDigits8(__builtin_bswap32(word));
      memcpy(At + 2 * i, &digits, 8);
    }
#endif
    At += 2 * count;
  }
  void PadTo(int64_t column) {
    int64_t n = column - int64_t(Length());
    if (n < 1) n = 1;
    memcpy(At, Blanks, 16);
    memcpy(At + 16, Blanks, 16);
    for (int64_t i = 32; i < n; i += 16) memcpy(At + i, Blanks, 16);  // seldom
    At += n;
  }
  uint32_t Finish() {
    *At = '\0';
    return Length();
  }
};

template <class Line>
uint32_t LayOut(const DecodedInstruction& d, Line& line) {
  line.PutAddress(d.Address);

  if (!d.Fits) {
    line.PutBytes(d.Bytes, d.Available);
    line.Put("??", 2);
    line.PadTo(HeadColumn);
    line.Put(UndefinedText, 3);
    return line.Finish();
  }
  line.PutBytes(d.Bytes, d.Length);
  const int64_t bytesEnd = line.Length();

  // The head stands first (the prefix text, else the mnemonic), the tail after it.
  const bool hasPrefix = d.PrefixLength != 0;
  const bool hasOperands = d.OperandLength != 0;
  const int64_t headLength = hasPrefix ? d.PrefixLength : d.MnemonicLength;
  const int64_t tailLength =
      hasPrefix ? d.MnemonicLength + (hasOperands ? 1 + d.OperandLength : 0) : d.OperandLength;

  // Columns count from base: 0, or the end of the bytes when the parts must give way.
  int64_t base, first, second;
  if (headLength + tailLength > LineEndColumn - 1) {
    base = bytesEnd;
    first = 0;
    second = headLength + 1;
  } else {
    // The last column at which the head can start for the line to end by LineEndColumn.
    int64_t limit = LineEndColumn - tailLength - headLength - (tailLength > 0 ? 1 : 0);
    int64_t preferred = limit < HeadColumn ? limit : HeadColumn;
    if (bytesEnd + 1 <= limit) {
      base = 0;
      first = bytesEnd + 1 > HeadColumn ? bytesEnd + 1 : preferred;
    } else {
      base = bytesEnd;
      first = preferred;
    }
    int64_t pushed = headLength + first + 1;
    int64_t fallback =
        LineEndColumn - tailLength < TailColumn ? LineEndColumn - tailLength : TailColumn;
    second = pushed > TailColumn ? pushed : fallback;
  }

  line.PadTo(base + first);
  if (hasPrefix) {
    line.PutText(d.PrefixText, d.PrefixLength);
    line.PadTo(base + second);
  }
  line.PutText(d.MnemonicText, d.MnemonicLength);
  if (hasOperands) {
    line.PadTo(base + second);
    line.PutText(d.OperandText, d.OperandLength);
  }
  return line.Finish();
}

}  // namespace

uint32_t FormatInstructionLine(const DecodedInstruction& d, char* out, uint32_t capacity) {
  if (capacity >= RoomyLine) {
    RoomyLineOut line{out, out};
    return LayOut(d, line);
  }
  if (capacity == 0) return 0;
  CheckedLine line{out, 0, capacity};
  return LayOut(d, line);
}

namespace {

constexpr uint64_t EightBlanks = 0x2020202020202020ull;

// The first n characters of eight (n <= 8), blanks after them.
inline uint64_t KeepFirst(uint64_t eight, uint32_t n) {
  uint64_t keep = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
  return (eight & keep) | (EightBlanks & ~keep);
}

// The longest instruction whose bytes end before HeadColumn with the blank
// that must follow them.
constexpr uint32_t CommonLineBytes = (HeadColumn - 1 - 9) / 2;
static_assert(CommonLineBytes == 8, "the common line's bytes are made in one piece of 16 digits");

// Columns 0 to 25 of the common line: the address, a blank, the bytes as hex
// and blanks up to HeadColumn.
inline void PutAddressAndEightBytes(const DecodedInstruction& d, char* text) {
#if defined(__SSE2__)
  // Address (most significant byte first) and the first 8 bytes: 12 bytes, 24 digits.
  __m128i addressDigits, byteDigits;
  HexDigits16(_mm_unpacklo_epi64(_mm_cvtsi32_si128(int(__builtin_bswap32(d.Address))),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d.Bytes))),
              &addressDigits, &byteDigits);
  // Blanks from digit 2 * Length on.
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i shown = _mm_cmplt_epi8(index, _mm_set1_epi8(char(2 * d.Length)));
  byteDigits =
      _mm_or_si128(_mm_and_si128(shown, byteDigits), _mm_andnot_si128(shown, _mm_set1_epi8(' ')));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(text), addressDigits);
  text[8] = ' ';
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 9), byteDigits);
#else
  uint64_t digits = HexDigits8(d.Address);
  memcpy(text, &digits, 8);
  text[8] = ' ';
  uint32_t words[2];
  memcpy(words, d.Bytes, 8);
  uint64_t first = KeepFirst(HexDigits8(__builtin_bswap32(words[0])), 2 * d.Length);
  uint64_t second =
      KeepFirst(HexDigits8(__builtin_bswap32(words[1])), d.Length > 4 ? 2 * d.Length - 8 : 0);
  memcpy(text + 9, &first, 8);
  memcpy(text + 17, &second, 8);
#endif
  text[25] = ' ';
}

}  // namespace

uint32_t FormatInstructionLineAroundOperands(DecodedInstruction& d,
                                             char (&text)[CodeWindowTextSize]) {
  const uint32_t head = d.MnemonicLength, tail = d.OperandLength;
  // The common line: no prefix text, at most 8 bytes, and a mnemonic and
  // operands short enough that the columns stay where they are preferred
  // (mnemonic at HeadColumn, operands at TailColumn, which is where the
  // decoder put them).
  if (d.Fits && d.PrefixLength == 0 && d.Length <= CommonLineBytes &&
      HeadColumn + head + 1 <= TailColumn &&
      (tail == 0 ||
       (tail <= LineEndColumn - TailColumn && HeadColumn + head + 1 + tail <= LineEndColumn))) {
    PutAddressAndEightBytes(d, text);
    uint64_t mnemonic;
    memcpy(&mnemonic, d.MnemonicText, 8);
    mnemonic = KeepFirst(mnemonic, head);  // and blanks up to TailColumn
    memcpy(text + HeadColumn, &mnemonic, 8);
    if (tail == 0) {
      text[HeadColumn + head] = '\0';
      return HeadColumn + head;
    }
    return TailColumn + tail;  // the decoder's terminator ends the operands
  }
  if (d.Fits) memcpy(d.OperandText, text + TailColumn, OperandTextSize);
  return FormatInstructionLine(d, text, CodeWindowTextSize);
}
