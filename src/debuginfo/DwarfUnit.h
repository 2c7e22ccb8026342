#pragma once
// The debug-information units of a DebugImage and their entries: what the
// function lookup and the line lookup share. Internal to the reader.
#include <stdint.h>

#include "debuginfo/ByteCursor.h"
#include "debuginfo/DebugImage.h"

namespace dwarf {

// The attribute and form codes the reader knows.
namespace Form {
constexpr uint32_t Addr = 0x01, Block2 = 0x03, Block4 = 0x04, Data2 = 0x05, Data4 = 0x06,
                   Data8 = 0x07, String = 0x08, Block = 0x09, Block1 = 0x0a, Data1 = 0x0b,
                   Flag = 0x0c, Sdata = 0x0d, Strp = 0x0e, Udata = 0x0f, RefAddr = 0x10,
                   Ref1 = 0x11, Ref2 = 0x12, Ref4 = 0x13, Ref8 = 0x14, RefUdata = 0x15,
                   Indirect = 0x16, SecOffset = 0x17, Exprloc = 0x18, FlagPresent = 0x19,
                   Strx = 0x1a, Addrx = 0x1b, RefSup4 = 0x1c, StrpSup = 0x1d, Data16 = 0x1e,
                   LineStrp = 0x1f, RefSig8 = 0x20, ImplicitConst = 0x21, Loclistx = 0x22,
                   Rnglistx = 0x23, RefSup8 = 0x24, Strx1 = 0x25, Strx2 = 0x26, Strx3 = 0x27,
                   Strx4 = 0x28, Addrx1 = 0x29, Addrx2 = 0x2a, Addrx3 = 0x2b, Addrx4 = 0x2c,
                   GnuAddrIndex = 0x1f01, GnuStrIndex = 0x1f02, GnuRefAlt = 0x1f20,
                   GnuStrpAlt = 0x1f21;
}  // namespace Form

namespace Attr {
constexpr uint32_t Name = 0x03, StmtList = 0x10, LowPc = 0x11, HighPc = 0x12, CompDir = 0x1b,
                   AbstractOrigin = 0x31, Specification = 0x47, Ranges = 0x55, LinkageName = 0x6e,
                   StrOffsetsBase = 0x72, AddrBase = 0x73, RnglistsBase = 0x74,
                   MipsLinkageName = 0x2007;
}  // namespace Attr

namespace Tag {
constexpr uint32_t CompileUnit = 0x11, Subprogram = 0x2e, PartialUnit = 0x3c, Skeleton = 0x4a;
}  // namespace Tag

// One attribute's value, by the class of its form.
enum class ValueKind : uint8_t {
  None,
  Constant,      // data, sdata, udata, flags, implicit_const
  Address,       // addr: Value is the address
  AddressIndex,  // addrx: Value indexes .debug_addr
  String,        // Text is the string inside the unit
  StrOffset,     // Value is an offset into .debug_str
  LineStrOffset,
  StrIndex,  // Value indexes .debug_str_offsets
  UnitRef,   // Value is an offset from the unit's start
  InfoRef,   // Value is an offset into .debug_info
  SecOffset,
  ListIndex,  // rnglistx, loclistx
  Other,      // blocks, signatures, supplementary-file references: not used
};

struct Value {
  ValueKind Kind;
  uint64_t Number;
  const char* Text;
};

struct Unit {
  uint32_t Offset;  // of the unit header in .debug_info
  uint32_t End;     // just past the unit
  uint32_t FirstEntry;
  uint16_t Version;
  uint8_t AddressSize;
  uint8_t OffsetSize;
  uint64_t AbbrevOffset;
  // From the unit's root entry.
  uint64_t StrOffsetsBase, AddrBase, RnglistsBase;
  uint64_t BaseAddress;
  bool CodeUnit;  // a compile or partial unit (not a type unit)
};

// What the reader takes from an entry.
struct Entry {
  uint32_t Tag;
  Value Name, LinkageName, LowPc, HighPc, Ranges, Origin, Specification, StmtList, CompDir;
  Value StrOffsetsBase, AddrBase, RnglistsBase;
};

// Reads the header of the unit at offset; false when there is none that can be read.
bool ReadUnitHeader(const DebugImage& image, uint32_t offset, Unit* unit);
// Reads the root entry and sets the unit's bases from it.
bool ReadRootEntry(const DebugImage& image, Unit* unit, Entry* root);
// Reads the entry at cursor (inside .debug_info); *isNull for an entry of
// code 0 (the end of a sibling list). False when it cannot be read. index:
// the unit's abbreviations are indexed for the entries that follow (a walk
// over the unit), else only looked up.
bool ReadEntry(const DebugImage& image, const Unit& unit, ByteCursor& info, Entry* entry,
               bool* isNull, bool index = true);

const char* StringOf(const DebugImage& image, const Unit& unit, const Value& value);
bool AddressOf(const DebugImage& image, const Unit& unit, const Value& value, uint64_t* address);
// Reads one attribute value of the form (implicitConst: the value an
// implicit_const form carries in its declaration); false for an unknown form
// or bytes that run out.
bool ReadValue(ByteCursor& c, const Unit& unit, uint64_t form, int64_t implicitConst, Value* value);

// Whether the entry's code ranges hold va: 1 yes (*start, when not null, is
// where the range that holds it begins), 0 no, -1 when it has no ranges.
int Covers(const DebugImage& image, const Unit& unit, const Entry& entry, uint64_t va,
           uint64_t* start = nullptr);

// The next code unit from *at whose root's ranges hold va, with that root;
// false when none is left within MaxUnits units, or at a unit header that
// cannot be read. *at and *count carry the search from one call to the next
// (both 0 at first).
bool NextUnitCovering(const DebugImage& image, uint64_t va, uint32_t* at, uint32_t* count,
                      Unit* unit, Entry* root);

}  // namespace dwarf
