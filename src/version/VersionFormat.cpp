// Each block: WORD wLength, WORD wValueLength, [WORD wType in the 32-bit
// layout], zero-terminated key, padding to 4, value, padding to 4, children.
#include "version/VersionFormat.h"

#include <string.h>

#include "image/PeFormat.h"

using pe::Get16;
using pe::Get32;

namespace {
// Saturates, so that a walk at the top of the range cannot wrap to 0.
uint32_t Align4(uint32_t at) { return at > 0xFFFFFFFCu ? 0xFFFFFFFFu : (at + 3) & ~3u; }

struct Block {
  uint32_t start, end;  // extent, already cut to the parent's
  uint32_t keyStart, keyUnits;
  uint32_t valueStart, valueLength, valueBytes;
  bool isText;
  uint32_t childrenStart;
};

// The 16-bit layout has its key's first character where the 32-bit one has its
// type word (0 or 1).
bool IsWide(const uint8_t* data, uint32_t size) { return size < 5 || data[4] < 0x20; }

// Parses the block at `start` inside [start, limit); false when it is too
// short for its header or its key does not end inside it.
bool ParseBlock(const uint8_t* data, uint32_t start, uint32_t limit, bool wide, Block* b) {
  const uint32_t headerBytes = wide ? 6 : 4;
  if (start >= limit || limit - start < headerBytes) return false;
  uint32_t length = Get16(data + start);
  if (length < headerBytes) return false;
  b->start = start;
  b->end = limit - start < length ? limit : start + length;
  b->valueLength = Get16(data + start + 2);
  b->isText = wide && Get16(data + start + 4) == 1;
  b->keyStart = start + headerBytes;
  const uint32_t unit = wide ? 2 : 1;
  uint32_t at = b->keyStart;
  for (;;) {
    if (b->end - at < unit) return false;
    if (wide ? Get16(data + at) == 0 : data[at] == 0) break;
    at += unit;
  }
  b->keyUnits = (at - b->keyStart) / unit;
  at += unit;
  uint32_t valueStart = Align4(at);
  b->valueStart = valueStart < b->end ? valueStart : b->end;
  uint64_t bytes = b->isText ? uint64_t(b->valueLength) * 2 : b->valueLength;
  uint32_t room = b->end - b->valueStart;
  b->valueBytes = bytes < room ? uint32_t(bytes) : room;
  uint32_t children = Align4(b->valueStart + b->valueBytes);
  b->childrenStart = children < b->end ? children : b->end;
  return true;
}

char FoldAscii(uint32_t c) { return char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

bool KeyMatches(const uint8_t* data, const Block& b, bool wide, const char* name,
                uint32_t nameLength) {
  if (b.keyUnits != nameLength) return false;
  for (uint32_t i = 0; i < nameLength; ++i) {
    uint32_t c = wide ? Get16(data + b.keyStart + 2 * i) : data[b.keyStart + i];
    uint32_t n = uint8_t(name[i]);
    if (c > 0x7F || n > 0x7F) {
      if (c != n) return false;
    } else if (FoldAscii(c) != FoldAscii(n)) {
      return false;
    }
  }
  return true;
}

// The root block, cut to the resource.
bool ParseRoot(const uint8_t* data, uint32_t size, Block* root, bool* wide) {
  if (data == nullptr) return false;
  *wide = IsWide(data, size);
  return ParseBlock(data, 0, size, *wide, root);
}
}  // namespace

bool QueryVersionValue(const uint8_t* data, uint32_t size, const char* path, VersionValue* value) {
  Block block;
  bool wide;
  if (path == nullptr || !ParseRoot(data, size, &block, &wide)) return false;
  const char* p = path;
  while (*p) {
    if (*p == '\\') {
      ++p;
      continue;
    }
    const char* endOfName = p;
    while (*endOfName && *endOfName != '\\') ++endOfName;
    uint32_t nameLength = uint32_t(endOfName - p);
    // Each child begins at least 4 bytes after the one before, inside the
    // parent: the parent's extent bounds the scan.
    uint32_t at = block.childrenStart;
    bool found = false;
    Block child;
    while (at < block.end && ParseBlock(data, at, block.end, wide, &child)) {
      if (KeyMatches(data, child, wide, p, nameLength)) {
        found = true;
        break;
      }
      at = Align4(child.end);
    }
    if (!found) return false;
    block = child;
    p = endOfName;
  }
  if (value) {
    value->Offset = block.valueStart;
    value->Length = block.valueLength;
    value->End = block.end;
    value->IsText = block.isText;
    value->Wide = wide;
  }
  return true;
}

bool ReadVersionFixedInfo(const uint8_t* data, uint32_t size, uint32_t words[13]) {
  VersionValue v;
  if (!QueryVersionValue(data, size, "\\", &v)) return false;
  uint8_t bytes[52];
  memset(bytes, 0, sizeof bytes);
  uint32_t available = size - v.Offset;
  memcpy(bytes, data + v.Offset, available < 52 ? available : 52);
  for (int i = 0; i < 13; ++i) words[i] = Get32(bytes + 4 * i);
  return true;
}

bool ReadVersionTranslation(const uint8_t* data, uint32_t size, uint16_t* language,
                            uint16_t* codePage) {
  VersionValue v;
  if (!QueryVersionValue(data, size, "\\VarFileInfo\\Translation", &v) || v.Length < 4)
    return false;
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t available = size - v.Offset;
  memcpy(bytes, data + v.Offset, available < 4 ? available : 4);
  *language = Get16(bytes);
  *codePage = Get16(bytes + 2);
  return true;
}

uint32_t VersionTextUnits(const uint8_t* data, const VersionValue& value) {
  uint32_t units = 0;
  if (value.Wide) {
    // A text value holds wValueLength characters at most, as the platform's
    // reader converts them; what follows inside the block is not its text.
    uint32_t limit = value.IsText ? value.Length : 0xFFFFFFFFu;
    for (uint32_t at = value.Offset; units < limit && value.End - at >= 2 && Get16(data + at) != 0;
         at += 2)
      ++units;
  } else {
    for (uint32_t at = value.Offset; at < value.End && data[at] != 0; ++at) ++units;
  }
  return units;
}

bool LoadVersionText(const uint8_t* data, uint32_t size, uint16_t language, uint16_t codePage,
                     const char* name, char* narrow, uint32_t room, uint32_t* length) {
  if (data == nullptr || name == nullptr || narrow == nullptr || room == 0) return false;
  static const char Prefix[] = "\\StringFileInfo\\";
  static const char Hex[] = "0123456789abcdef";
  char path[300];
  uint32_t n = sizeof Prefix - 1;
  memcpy(path, Prefix, n);
  const uint32_t translation = uint32_t(language) << 16 | codePage;
  for (int shift = 28; shift >= 0; shift -= 4) path[n++] = Hex[(translation >> shift) & 0xF];
  path[n++] = '\\';
  size_t nameLength = strlen(name);
  if (nameLength >= sizeof path - n) return false;
  memcpy(path + n, name, nameLength + 1);
  VersionValue found;
  if (!QueryVersionValue(data, size, path, &found)) return false;
  uint32_t units = VersionTextUnits(data, found);
  uint32_t written;
  if (found.Wide) {
    written = units > 0 ? VersionWideToNarrow(data + found.Offset, units, narrow, room - 1) : 0;
  } else {
    written = units < room - 1 ? units : room - 1;
    memcpy(narrow, data + found.Offset, written);
  }
  narrow[written] = 0;
  *length = written;
  return true;
}

#if defined(PELORIN_HOST)
uint32_t VersionWideToNarrow(const uint8_t* wide, uint32_t units, char* narrow, uint32_t room) {
  uint32_t n = units < room ? units : room;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t unit = Get16(wide + 2 * i);
    narrow[i] = unit < 0x100 ? char(unit) : '?';
  }
  return n;
}
#endif
