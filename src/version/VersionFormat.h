#pragma once
// A bounded reader of the platform's version-information resource format
// (VS_VERSIONINFO): blocks of length, value length, type, key, value and child
// blocks. It answers the same paths as VerQueryValue (the root, the
// translation under VarFileInfo, a string under StringFileInfo) over a resource's bytes,
// and never reads outside them. Both the 32-bit layout (UTF-16 keys and text)
// and the older 16-bit one (narrow keys and text) are understood. A block whose
// lengths run past its parent is cut at the parent's end; a block too short to
// hold its header, or whose key does not end inside it, ends its parent.
#include <stdint.h>

struct VersionValue {
  uint32_t Offset;  // where the value begins in the resource
  uint32_t Length;  // the block's value length as stored (characters for text, else bytes)
  uint32_t End;     // where the block that holds the value ends
  bool IsText;      // the block's type says text
  bool Wide;        // 32-bit layout: text is UTF-16
};

// Finds the block that `path` (narrow, '\'-separated, keys compared without
// regard to ASCII case) names, and its value. False when a component has no
// block or the resource is malformed at that point.
bool QueryVersionValue(const uint8_t* data, uint32_t size, const char* path, VersionValue* value);

// The thirteen words of the fixed file information: 52 bytes from where the
// root's value begins, zero past the end of the resource. False when the
// resource has no root block. The signature is not tested here.
bool ReadVersionFixedInfo(const uint8_t* data, uint32_t size, uint32_t words[13]);

// The first translation word: its low 16 bits the language, its high 16 the
// code page. False when there is none, or its value is shorter than 4 bytes.
bool ReadVersionTranslation(const uint8_t* data, uint32_t size, uint16_t* language,
                            uint16_t* codePage);

// A found string value's text: up to the first zero, inside its block, and for
// a text value of the 32-bit layout at most its value length. For the 32-bit
// layout the result counts UTF-16 units at data + Offset (2 bytes each,
// little-endian, maybe unaligned); for the 16-bit one it counts bytes.
uint32_t VersionTextUnits(const uint8_t* data, const VersionValue& value);

// The narrow text of the string `name` of the table of one translation
// (\StringFileInfo\<language><code page>\<name>, eight lower-case hex
// digits), as the version block keeps it: converted into `narrow` (room bytes,
// terminator included) and its length in *length. False when the table has no
// such string, or the path would not fit.
bool LoadVersionText(const uint8_t* data, uint32_t size, uint16_t language, uint16_t codePage,
                     const char* name, char* narrow, uint32_t room, uint32_t* length);

// UTF-16 text (`units` units, little-endian) into narrow text of the ANSI code
// page, at most room bytes and no terminator; returns the bytes written. The
// win32 build converts as the platform does; the host build keeps units below
// 0x100 and writes '?' for the others.
uint32_t VersionWideToNarrow(const uint8_t* wide, uint32_t units, char* narrow, uint32_t room);
