#pragma once
// Bounded reads over bytes that may be damaged or hostile (a file's debug
// information). A cursor never reads outside [Data, Data + Size): a read that
// would leaves the cursor failed, and a failed cursor reads only zeros, so a
// parser checks Failed once after a group of reads instead of after each.
#include <stdint.h>

struct ByteRange {
  const uint8_t* Data;
  uint32_t Size;
  bool Empty() const { return Data == nullptr || Size == 0; }
};

class ByteCursor {
 public:
  ByteCursor() : Data(nullptr), Size(0), At(0), Failed(true) {}
  ByteCursor(ByteRange range, uint64_t at = 0)
      : Data(range.Data), Size(range.Data ? range.Size : 0), At(0), Failed(at > Size) {
    if (!Failed) At = uint32_t(at);
  }

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // Unsigned of n bytes (1, 2, 3, 4 or 8).
  uint64_t Fixed(uint32_t n);
  uint64_t Uleb();
  int64_t Sleb();
  // A zero-ended string inside the bytes; null (and failed) when it runs off the end.
  const char* String();
  void Skip(uint64_t n);
  // Moves to an offset from the start.
  void Seek(uint64_t offset);
  uint32_t Offset() const { return At; }
  uint32_t Left() const { return Failed ? 0 : Size - At; }
  bool AtEnd() const { return Failed || At >= Size; }

  const uint8_t* Data;
  uint32_t Size;
  uint32_t At;
  bool Failed;
};

// A zero-ended string at offset in range, or null when none ends inside it.
const char* StringAt(ByteRange range, uint64_t offset);
