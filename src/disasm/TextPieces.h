#pragma once
// Pieces of the decoder's and the line layout's text, written with fixed-size
// moves: hexadecimal digits made eight at a time in a register, and the
// bounded text that both build.
#include <stdint.h>
#include <string.h>

// For the decoder's state to stay in registers, nothing may take its address:
// the small steps it is made of are always inlined.
#define Inline inline __attribute__((always_inline))

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the digit packing assumes x86 byte order");

// The eight lower-case hex digits of value, most significant first in memory
// order: stored as 8 bytes, they read "0000abcd" for 0xabcd. Shifting the
// result right by 8 * k drops the k leading digits.
inline uint64_t HexDigits8(uint32_t value) {
  uint64_t x = value;
  // Nibble i of the value into byte i.
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = __builtin_bswap64(x);  // most significant digit first
  // '0' + n, and 'a' - 10 + n where n >= 10 (n + 6 carries into bit 4).
  uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  return x + 0x3030303030303030ull + letters * ('a' - '0' - 10);
}

// Text appended to a buffer of fixed capacity; one place stays free for the
// terminator, and an append that does not fit is cut there. The texts are
// short and their buffers roomy, so each append is one fixed-size move of W
// bytes when W bytes are free (what lies past the new end is overwritten
// later or left beyond the terminator), and a copy checked character by
// character only near the end of the buffer. Either way the text is the same.
struct BoundedText {
  char* Data;
  char* At;
  char* Last;  // Data + capacity - 1, the terminator's place

  void Init(char* data, uint32_t capacity) {
    Data = At = data;
    Last = data + capacity - 1;
  }
  uint32_t Length() const { return uint32_t(At - Data); }
  void Clear() { At = Data; }
  uint32_t Room() const { return uint32_t(Last - At); }

  Inline void Put(char c) {
    if (At < Last) *At++ = c;
  }
  Inline void PutChecked(const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n && At < Last; ++i) *At++ = s[i];
  }
  // n <= W characters of s, which has W readable bytes.
  template <uint32_t W>
  Inline void PutPiece(const char* s, uint32_t n) {
    if (Room() >= W) {
      memcpy(At, s, W);
      At += n;
    } else {
      PutChecked(s, n);
    }
  }
  // n characters from a buffer of Size bytes (a multiple of 16, n < Size),
  // in 16-byte moves.
  template <uint32_t Size>
  Inline void PutFromBuffer(const char* s, uint32_t n) {
    static_assert(Size % 16 == 0, "copied in 16-byte moves");
    uint32_t rounded = (n + 15) & ~15u;
    if (Room() >= rounded) {
      for (uint32_t i = 0; i < rounded; i += 16) memcpy(At + i, s + i, 16);
      At += n;
    } else {
      PutChecked(s, n);
    }
  }
  // The last `digits` hex digits of value (1 to 8).
  Inline void PutHex(uint32_t value, uint32_t digits) {
    uint64_t x = HexDigits8(value) >> (8 * (8 - digits));
    if (Room() >= 8) {
      memcpy(At, &x, 8);
      At += digits;
    } else {
      char text[8];
      memcpy(text, &x, 8);
      PutChecked(text, digits);
    }
  }
  void Terminate() { *At = '\0'; }
};
