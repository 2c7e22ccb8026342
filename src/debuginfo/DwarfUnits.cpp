// Units, abbreviations, entries, attribute values and code ranges; the
// function lookup over them.
#include <string.h>

#include "debuginfo/DebugImage.h"
#include "debuginfo/DwarfUnit.h"

namespace dwarf {
namespace {

// Where each abbreviation code's declaration starts, for the table read last:
// codes below IndexedCodes directly, others by a walk over the table.
const uint32_t IndexedCodes = 1024;
const uint32_t MaxAbbreviations = 1u << 16;
struct AbbrevIndex {
  const uint8_t* Section;
  uint64_t TableOffset;
  uint32_t Position[IndexedCodes];  // 0: no such code (a declaration never starts at 0)
};
AbbrevIndex Abbrevs;

// Skips one declaration's attribute specifications; false at a damaged one.
bool SkipSpecs(ByteCursor& c) {
  for (uint32_t n = 0; n < 4096; ++n) {
    uint64_t attr = c.Uleb();
    uint64_t form = c.Uleb();
    if (c.Failed) return false;
    if (attr == 0 && form == 0) return true;
    if (form == Form::ImplicitConst) c.Sleb();
  }
  return false;
}

void IndexTable(ByteRange section, uint64_t tableOffset) {
  Abbrevs.Section = section.Data;
  Abbrevs.TableOffset = tableOffset;
  memset(Abbrevs.Position, 0, sizeof Abbrevs.Position);
  ByteCursor c(section, tableOffset);
  for (uint32_t n = 0; n < MaxAbbreviations; ++n) {
    uint64_t code = c.Uleb();
    if (c.Failed || code == 0) return;
    uint32_t at = c.Offset();
    c.Uleb();  // tag
    c.U8();    // children
    if (!SkipSpecs(c)) return;
    if (code < IndexedCodes && Abbrevs.Position[code] == 0) Abbrevs.Position[code] = at;
  }
}

// The offset of code's declaration (its tag) in .debug_abbrev, or 0. With
// index, the table is indexed first (a walk over a unit's entries); without,
// only walked (a unit's root entry, whose code comes first in its table).
uint32_t FindAbbrev(ByteRange section, uint64_t tableOffset, uint64_t code, bool index) {
  bool indexed = Abbrevs.Section == section.Data && Abbrevs.TableOffset == tableOffset;
  if (index && !indexed) IndexTable(section, tableOffset);
  if ((index || indexed) && code < IndexedCodes) return Abbrevs.Position[code];
  ByteCursor c(section, tableOffset);
  for (uint32_t n = 0; n < MaxAbbreviations; ++n) {
    uint64_t found = c.Uleb();
    if (c.Failed || found == 0) return 0;
    uint32_t at = c.Offset();
    if (found == code) return at;
    c.Uleb();
    c.U8();
    if (!SkipSpecs(c)) return 0;
  }
  return 0;
}

uint64_t Sized(ByteCursor& c, uint32_t size) { return c.Fixed(size); }

}  // namespace

bool ReadValue(ByteCursor& c, const Unit& unit, uint64_t form, int64_t implicitConst, Value* v) {
  v->Kind = ValueKind::Other;
  v->Number = 0;
  v->Text = nullptr;
  for (int hops = 0; form == Form::Indirect; ++hops) {
    if (hops == 4) return false;
    form = c.Uleb();
  }
  switch (form) {
    case Form::Addr:
      v->Kind = ValueKind::Address;
      v->Number = Sized(c, unit.AddressSize);
      break;
    case Form::Data1:
    case Form::Ref1:
    case Form::Flag:
    case Form::Strx1:
    case Form::Addrx1: v->Number = c.U8(); break;
    case Form::Data2:
    case Form::Ref2:
    case Form::Strx2:
    case Form::Addrx2: v->Number = c.U16(); break;
    case Form::Strx3:
    case Form::Addrx3: v->Number = c.Fixed(3); break;
    case Form::Data4:
    case Form::Ref4:
    case Form::RefSup4:
    case Form::Strx4:
    case Form::Addrx4: v->Number = c.U32(); break;
    case Form::Data8:
    case Form::Ref8:
    case Form::RefSig8:
    case Form::RefSup8: v->Number = c.U64(); break;
    case Form::Data16: c.Skip(16); break;
    case Form::Sdata: v->Number = uint64_t(c.Sleb()); break;
    case Form::Udata:
    case Form::RefUdata:
    case Form::Strx:
    case Form::Addrx:
    case Form::GnuAddrIndex:
    case Form::GnuStrIndex:
    case Form::Loclistx:
    case Form::Rnglistx: v->Number = c.Uleb(); break;
    case Form::String: v->Text = c.String(); break;
    case Form::Strp:
    case Form::LineStrp:
    case Form::SecOffset:
    case Form::StrpSup:
    case Form::GnuRefAlt:
    case Form::GnuStrpAlt: v->Number = Sized(c, unit.OffsetSize); break;
    case Form::RefAddr:
      v->Number = Sized(c, unit.Version <= 2 ? unit.AddressSize : unit.OffsetSize);
      break;
    case Form::Block1: c.Skip(c.U8()); break;
    case Form::Block2: c.Skip(c.U16()); break;
    case Form::Block4: c.Skip(c.U32()); break;
    case Form::Block:
    case Form::Exprloc: c.Skip(c.Uleb()); break;
    case Form::FlagPresent: v->Number = 1; break;
    case Form::ImplicitConst: v->Number = uint64_t(implicitConst); break;
    default: return false;
  }
  if (c.Failed) return false;
  switch (form) {
    case Form::Data1:
    case Form::Data2:
    case Form::Data4:
    case Form::Data8:
    case Form::Sdata:
    case Form::Udata:
    case Form::Flag:
    case Form::FlagPresent:
    case Form::ImplicitConst: v->Kind = ValueKind::Constant; break;
    case Form::Addrx:
    case Form::Addrx1:
    case Form::Addrx2:
    case Form::Addrx3:
    case Form::Addrx4:
    case Form::GnuAddrIndex: v->Kind = ValueKind::AddressIndex; break;
    case Form::String: v->Kind = ValueKind::String; break;
    case Form::Strp: v->Kind = ValueKind::StrOffset; break;
    case Form::LineStrp: v->Kind = ValueKind::LineStrOffset; break;
    case Form::Strx:
    case Form::Strx1:
    case Form::Strx2:
    case Form::Strx3:
    case Form::Strx4:
    case Form::GnuStrIndex: v->Kind = ValueKind::StrIndex; break;
    case Form::Ref1:
    case Form::Ref2:
    case Form::Ref4:
    case Form::Ref8:
    case Form::RefUdata: v->Kind = ValueKind::UnitRef; break;
    case Form::RefAddr: v->Kind = ValueKind::InfoRef; break;
    case Form::SecOffset: v->Kind = ValueKind::SecOffset; break;
    case Form::Loclistx:
    case Form::Rnglistx: v->Kind = ValueKind::ListIndex; break;
    default: break;
  }
  return true;
}

namespace {
Value* Slot(Entry* e, uint64_t attr) {
  switch (attr) {
    case Attr::Name: return &e->Name;
    case Attr::LinkageName:
    case Attr::MipsLinkageName: return &e->LinkageName;
    case Attr::LowPc: return &e->LowPc;
    case Attr::HighPc: return &e->HighPc;
    case Attr::Ranges: return &e->Ranges;
    case Attr::AbstractOrigin: return &e->Origin;
    case Attr::Specification: return &e->Specification;
    case Attr::StmtList: return &e->StmtList;
    case Attr::CompDir: return &e->CompDir;
    case Attr::StrOffsetsBase: return &e->StrOffsetsBase;
    case Attr::AddrBase: return &e->AddrBase;
    case Attr::RnglistsBase: return &e->RnglistsBase;
    default: return nullptr;
  }
}

// An entry in .debug_info at offset, read in its own unit (found by a walk
// over the unit headers when it is not `unit`).
bool EntryAt(const DebugImage& image, const Unit& unit, uint64_t offset, Unit* owner,
             Entry* entry) {
  if (offset >= unit.FirstEntry && offset < unit.End) {
    *owner = unit;
  } else {
    uint32_t at = 0;
    bool found = false;
    for (uint32_t n = 0; n < MaxUnits && at < image.Sections[int(DwarfSection::Info)].Size; ++n) {
      Unit u;
      Entry root;
      if (!ReadUnitHeader(image, at, &u)) return false;
      if (offset >= u.FirstEntry && offset < u.End) {
        if (!ReadRootEntry(image, &u, &root)) return false;
        *owner = u;
        found = true;
        break;
      }
      at = u.End;
    }
    if (!found) return false;
  }
  ByteCursor c(image.Sections[int(DwarfSection::Info)], offset);
  bool isNull = false;
  return ReadEntry(image, *owner, c, entry, &isNull) && !isNull;
}

bool CoversRange(uint64_t low, uint64_t high, uint64_t va) { return low <= va && va < high; }

// A list of .debug_ranges (versions 2 to 4).
int RangesCover(const DebugImage& image, const Unit& unit, uint64_t offset, uint64_t va,
                uint64_t* found) {
  ByteCursor c(image.Sections[int(DwarfSection::Ranges)], offset);
  uint64_t base = unit.BaseAddress;
  const uint64_t all = unit.AddressSize == 4 ? 0xFFFFFFFFull : ~0ull;
  for (uint32_t n = 0; n < 65536; ++n) {
    uint64_t start = c.Fixed(unit.AddressSize);
    uint64_t end = c.Fixed(unit.AddressSize);
    if (c.Failed || (start == 0 && end == 0)) return 0;
    if (start == all) {
      base = end;
      continue;
    }
    if (CoversRange(base + start, base + end, va)) {
      *found = base + start;
      return 1;
    }
  }
  return 0;
}

bool AddressAtIndex(const DebugImage& image, const Unit& unit, uint64_t index, uint64_t* address) {
  ByteCursor c(image.Sections[int(DwarfSection::Addr)], unit.AddrBase + index * unit.AddressSize);
  *address = c.Fixed(unit.AddressSize);
  return !c.Failed && index < (1ull << 32);
}

// A list of .debug_rnglists (version 5).
int RngListsCover(const DebugImage& image, const Unit& unit, uint64_t offset, uint64_t va,
                  uint64_t* found) {
  ByteCursor c(image.Sections[int(DwarfSection::RngLists)], offset);
  uint64_t base = unit.BaseAddress;
  for (uint32_t n = 0; n < 65536; ++n) {
    uint8_t kind = c.U8();
    uint64_t start = 0, end = 0;
    if (c.Failed) return 0;
    switch (kind) {
      case 0: return 0;  // DW_RLE_end_of_list
      case 1:            // base_addressx
        if (!AddressAtIndex(image, unit, c.Uleb(), &base)) return 0;
        continue;
      case 2:  // startx_endx
        if (!AddressAtIndex(image, unit, c.Uleb(), &start) ||
            !AddressAtIndex(image, unit, c.Uleb(), &end))
          return 0;
        break;
      case 3:  // startx_length
        if (!AddressAtIndex(image, unit, c.Uleb(), &start)) return 0;
        end = start + c.Uleb();
        break;
      case 4:  // offset_pair
        start = base + c.Uleb();
        end = base + c.Uleb();
        break;
      case 5:  // base_address
        base = c.Fixed(unit.AddressSize);
        continue;
      case 6:  // start_end
        start = c.Fixed(unit.AddressSize);
        end = c.Fixed(unit.AddressSize);
        break;
      case 7:  // start_length
        start = c.Fixed(unit.AddressSize);
        end = start + c.Uleb();
        break;
      default: return 0;
    }
    if (c.Failed) return 0;
    if (CoversRange(start, end, va)) {
      *found = start;
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool ReadUnitHeader(const DebugImage& image, uint32_t offset, Unit* unit) {
  ByteCursor c(image.Sections[int(DwarfSection::Info)], offset);
  uint64_t length = c.U32();
  unit->OffsetSize = 4;
  if (length == 0xFFFFFFFFull) {
    length = c.U64();
    unit->OffsetSize = 8;
  } else if (length >= 0xFFFFFFF0ull) {
    return false;
  }
  if (c.Failed || length > c.Left() || length < 2) return false;
  unit->Offset = offset;
  unit->End = c.Offset() + uint32_t(length);
  unit->Version = c.U16();
  unit->CodeUnit = true;
  unit->StrOffsetsBase = unit->AddrBase = unit->RnglistsBase = 0;
  unit->BaseAddress = 0;
  unit->AddressSize = 4;
  unit->AbbrevOffset = 0;
  if (c.Failed) return false;
  if (unit->Version < 2 || unit->Version > 5) {
    // A version of its own: its length still leads to the next unit.
    unit->CodeUnit = false;
    unit->FirstEntry = unit->End;
    return true;
  }
  if (unit->Version >= 5) {
    uint8_t type = c.U8();
    unit->AddressSize = c.U8();
    unit->AbbrevOffset = c.Fixed(unit->OffsetSize);
    // DW_UT_compile 1, partial 3 and skeleton 4 describe code; type units do not.
    if (type == 4 || type == 5) c.Skip(8);  // the unit id
    if (type == 2 || type == 6) unit->CodeUnit = false;
    if (type < 1 || type > 6) unit->CodeUnit = false;
  } else {
    unit->AbbrevOffset = c.Fixed(unit->OffsetSize);
    unit->AddressSize = c.U8();
  }
  if (c.Failed || c.Offset() > unit->End) return false;
  if (unit->AddressSize != 4 && unit->AddressSize != 8) unit->CodeUnit = false;
  unit->FirstEntry = c.Offset();
  return true;
}

bool ReadEntry(const DebugImage& image, const Unit& unit, ByteCursor& info, Entry* entry,
               bool* isNull, bool index) {
  memset(entry, 0, sizeof *entry);
  *isNull = false;
  if (info.Offset() >= unit.End) return false;
  uint64_t code = info.Uleb();
  if (info.Failed) return false;
  if (code == 0) {
    *isNull = true;
    return true;
  }
  const ByteRange abbrevs = image.Sections[int(DwarfSection::Abbrev)];
  uint32_t at = FindAbbrev(abbrevs, unit.AbbrevOffset, code, index);
  if (at == 0) return false;
  ByteCursor a(abbrevs, at);
  entry->Tag = uint32_t(a.Uleb());
  a.U8();  // children: the walks go through entries in order and need not know
  for (uint32_t n = 0; n < 4096; ++n) {
    uint64_t attr = a.Uleb();
    uint64_t form = a.Uleb();
    int64_t implicitConst = form == Form::ImplicitConst ? a.Sleb() : 0;
    if (a.Failed) return false;
    if (attr == 0 && form == 0) return info.Offset() <= unit.End;
    Value value;
    if (!ReadValue(info, unit, form, implicitConst, &value)) return false;
    if (Value* slot = Slot(entry, attr)) *slot = value;
  }
  return false;
}

bool ReadRootEntry(const DebugImage& image, Unit* unit, Entry* root) {
  ByteCursor c(image.Sections[int(DwarfSection::Info)], unit->FirstEntry);
  bool isNull = false;
  if (!ReadEntry(image, *unit, c, root, &isNull, false) || isNull) return false;
  // DWARF 5 bases; without the attribute, the first table after its header.
  if (root->StrOffsetsBase.Kind != ValueKind::None)
    unit->StrOffsetsBase = root->StrOffsetsBase.Number;
  else if (unit->Version >= 5)
    unit->StrOffsetsBase = unit->OffsetSize == 8 ? 16 : 8;
  if (root->AddrBase.Kind != ValueKind::None)
    unit->AddrBase = root->AddrBase.Number;
  else if (unit->Version >= 5)
    unit->AddrBase = unit->OffsetSize == 8 ? 16 : 8;
  if (root->RnglistsBase.Kind != ValueKind::None)
    unit->RnglistsBase = root->RnglistsBase.Number;
  else if (unit->Version >= 5)
    unit->RnglistsBase = unit->OffsetSize == 8 ? 20 : 12;
  uint64_t low = 0;
  if (AddressOf(image, *unit, root->LowPc, &low)) unit->BaseAddress = low;
  return true;
}

const char* StringOf(const DebugImage& image, const Unit& unit, const Value& v) {
  switch (v.Kind) {
    case ValueKind::String: return v.Text;
    case ValueKind::StrOffset: return StringAt(image.Sections[int(DwarfSection::Str)], v.Number);
    case ValueKind::LineStrOffset:
      return StringAt(image.Sections[int(DwarfSection::LineStr)], v.Number);
    case ValueKind::StrIndex: {
      if (v.Number >= (1ull << 32)) return nullptr;
      ByteCursor c(image.Sections[int(DwarfSection::StrOffsets)],
                   unit.StrOffsetsBase + v.Number * unit.OffsetSize);
      uint64_t offset = c.Fixed(unit.OffsetSize);
      if (c.Failed) return nullptr;
      return StringAt(image.Sections[int(DwarfSection::Str)], offset);
    }
    default: return nullptr;
  }
}

bool AddressOf(const DebugImage& image, const Unit& unit, const Value& v, uint64_t* address) {
  if (v.Kind == ValueKind::Address) {
    *address = v.Number;
    return true;
  }
  if (v.Kind == ValueKind::AddressIndex) return AddressAtIndex(image, unit, v.Number, address);
  return false;
}

int Covers(const DebugImage& image, const Unit& unit, const Entry& entry, uint64_t va,
           uint64_t* start) {
  uint64_t low = 0, ignored = 0;
  if (!start) start = &ignored;
  // Ranges first: beside them a low_pc is only the base address of the list.
  if (entry.Ranges.Kind == ValueKind::SecOffset || entry.Ranges.Kind == ValueKind::Constant) {
    return unit.Version >= 5 ? RngListsCover(image, unit, entry.Ranges.Number, va, start)
                             : RangesCover(image, unit, entry.Ranges.Number, va, start);
  }
  if (entry.Ranges.Kind == ValueKind::ListIndex) {
    if (entry.Ranges.Number >= (1ull << 32)) return 0;
    ByteCursor c(image.Sections[int(DwarfSection::RngLists)],
                 unit.RnglistsBase + entry.Ranges.Number * unit.OffsetSize);
    uint64_t offset = c.Fixed(unit.OffsetSize);
    if (c.Failed) return 0;
    return RngListsCover(image, unit, unit.RnglistsBase + offset, va, start);
  }
  if (!AddressOf(image, unit, entry.LowPc, &low)) return -1;
  uint64_t high = 0;
  if (entry.HighPc.Kind == ValueKind::Constant)
    high = low + entry.HighPc.Number;
  else if (!AddressOf(image, unit, entry.HighPc, &high))
    return -1;  // a low_pc alone bounds nothing
  *start = low;
  return CoversRange(low, high, va) ? 1 : 0;
}

bool NextUnitCovering(const DebugImage& image, uint64_t va, uint32_t* at, uint32_t* count,
                      Unit* unit, Entry* root) {
  const ByteRange info = image.Sections[int(DwarfSection::Info)];
  while (*count < MaxUnits && *at < info.Size) {
    ++*count;
    if (!ReadUnitHeader(image, *at, unit)) return false;
    *at = unit->End;
    if (!unit->CodeUnit || !ReadRootEntry(image, unit, root)) continue;
    if (Covers(image, *unit, *root, va) != 0) return true;
  }
  return false;
}

}  // namespace dwarf

using namespace dwarf;

bool DebugImage::DwarfFunctionAt(uint32_t va, FunctionName* found) const {
  if (!HasDwarf()) return false;
  const ByteRange info = Sections[int(DwarfSection::Info)];
  uint32_t entries = 0;
  uint32_t at = 0, units = 0;
  Unit unit;
  Entry root;
  while (NextUnitCovering(*this, va, &at, &units, &unit, &root)) {
    ByteCursor c(info, unit.FirstEntry);
    Entry entry;
    bool isNull = false;
    ReadEntry(*this, unit, c, &entry, &isNull);  // the root again
    while (c.Offset() < unit.End) {
      if (++entries > MaxEntriesPerLookup) return false;
      if (!ReadEntry(*this, unit, c, &entry, &isNull)) break;
      uint64_t start = 0;
      if (isNull || entry.Tag != Tag::Subprogram || Covers(*this, unit, entry, va, &start) != 1)
        continue;
      // The linkage name wherever the chain of declarations and origins has
      // one, else the first plain name on it.
      const char* linkage = nullptr;
      const char* name = nullptr;
      Unit owner = unit;
      for (int hop = 0; hop < 8; ++hop) {
        if (!linkage) linkage = StringOf(*this, owner, entry.LinkageName);
        if (!name) name = StringOf(*this, owner, entry.Name);
        const Value& next =
            entry.Specification.Kind != ValueKind::None ? entry.Specification : entry.Origin;
        uint64_t target = 0;
        if (next.Kind == ValueKind::UnitRef)
          target = owner.Offset + next.Number;
        else if (next.Kind == ValueKind::InfoRef)
          target = next.Number;
        else
          break;
        Unit from = owner;
        if (!EntryAt(*this, from, target, &owner, &entry)) break;
      }
      const char* chosen = linkage && linkage[0] ? linkage : name;
      if (!chosen || !chosen[0]) return false;
      found->Name = chosen;
      found->Length = uint32_t(strlen(chosen));
      found->Start = uint32_t(start);
      found->Decorated = false;
      return true;
    }
  }
  return false;
}
