/*
 * Reads little-endian integers, LEB128 numbers and zero-ended strings from a bounded byte range.
 * U16, U32 and U64 go through Fixed, while the LEB128 readers take their bytes through U8 and so
 * inherit its bounds check. Failure is sticky: no method here clears Failed, and a failed read
 * leaves At where it stood.
 */
#include "debuginfo/ByteCursor.h"

#include <string.h>

uint8_t ByteCursor::U8() {
  if (Failed || At >= Size) {
    Failed = true;
    return 0;
  }
  return Data[At++];
}

uint64_t ByteCursor::Fixed(uint32_t n) {
  // At never exceeds Size, so Size - At cannot wrap, whereas At + n could.
  if (Failed || n > 8 || Size - At < n) {
    Failed = true;
    return 0;
  }
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value |= uint64_t(Data[At + i]) << (8 * i);
  At += n;
  return value;
}

uint16_t ByteCursor::U16() { return uint16_t(Fixed(2)); }
uint32_t ByteCursor::U32() { return uint32_t(Fixed(4)); }
uint64_t ByteCursor::U64() { return Fixed(8); }

uint64_t ByteCursor::Uleb() {
  uint64_t value = 0;
  for (uint32_t shift = 0;; shift += 7) {
    uint8_t byte = U8();
    if (Failed) return 0;
    // Bits past 64 are dropped; a run of continuation bytes still ends at the data's end.
    if (shift < 64) value |= uint64_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
}

int64_t ByteCursor::Sleb() {
  uint64_t value = 0;
  uint32_t shift = 0;
  uint8_t byte = 0;
  do {
    byte = U8();
    if (Failed) return 0;
    if (shift < 64) value |= uint64_t(byte & 0x7F) << shift;
    shift += 7;
  } while (byte & 0x80);
  // Bit 6 of the last byte is the sign. The single byte 0x7F gives value 0x7F and shift 7; setting
  // the bits from 7 up makes it -1.
  if (shift < 64 && (byte & 0x40)) value |= ~uint64_t(0) << shift;
  return int64_t(value);
}

const char* ByteCursor::String() {
  if (Failed || At >= Size) {
    Failed = true;
    return nullptr;
  }
  const void* end = memchr(Data + At, 0, Size - At);
  if (!end) {
    Failed = true;
    return nullptr;
  }
  const char* text = reinterpret_cast<const char*>(Data + At);
  At = uint32_t(static_cast<const uint8_t*>(end) - Data) + 1;
  return text;
}

void ByteCursor::Skip(uint64_t n) {
  if (Failed || n > Size - At) {
    Failed = true;
    return;
  }
  At += uint32_t(n);
}

void ByteCursor::Seek(uint64_t offset) {
  if (Failed || offset > Size) {
    Failed = true;
    return;
  }
  At = uint32_t(offset);
}

const char* StringAt(ByteRange range, uint64_t offset) {
  ByteCursor c(range, offset);
  return c.String();
}
