// The line lookup: the line-number program of the unit that covers an
// address, run until the row that holds it.
#include <string.h>

#include "debuginfo/DebugImage.h"
#include "debuginfo/DwarfUnit.h"

using namespace dwarf;

namespace {

// DW_LNCT content types of a version 5 entry format.
constexpr uint64_t ContentPath = 1, ContentDirectoryIndex = 2;
const uint32_t MaxFormats = 16;
const uint64_t MaxTableEntries = 65536;  // directories or files of one line table

struct EntryFormat {
  uint32_t Count;
  uint64_t Type[MaxFormats], Form[MaxFormats];
};

struct LineHeader {
  Unit Forms;  // the unit the header's forms are read in (its offset size, its string bases)
  uint16_t Version;
  uint8_t MinLength;
  bool DefaultStmt;
  int8_t LineBase;
  uint8_t LineRange;
  uint8_t OpcodeBase;
  uint32_t OpcodeLengths;  // offset of standard_opcode_lengths in .debug_line
  uint32_t Directories, DirectoryCount;
  uint32_t Files, FileCount;
  EntryFormat DirectoryFormat, FileFormat;
  uint32_t Program, End;
};

bool ReadFormat(ByteCursor& c, EntryFormat* format) {
  format->Count = c.U8();
  if (format->Count > MaxFormats) return false;
  for (uint32_t i = 0; i < format->Count; ++i) {
    format->Type[i] = c.Uleb();
    format->Form[i] = c.Uleb();
  }
  return !c.Failed;
}

// Skips (or reads) one version 5 entry: its path and directory index.
bool ReadFormatted(const DebugImage& image, const LineHeader& h, ByteCursor& c,
                   const EntryFormat& format, const char** path, uint64_t* directory) {
  *path = nullptr;
  *directory = 0;
  for (uint32_t i = 0; i < format.Count; ++i) {
    Value v;
    if (!ReadValue(c, h.Forms, format.Form[i], 0, &v)) return false;
    if (format.Type[i] == ContentPath) *path = StringOf(image, h.Forms, v);
    if (format.Type[i] == ContentDirectoryIndex) *directory = v.Number;
  }
  return true;
}

bool ReadLineHeader(const DebugImage& image, const Unit& unit, uint64_t offset, LineHeader* h) {
  const ByteRange lines = image.Sections[int(DwarfSection::Line)];
  ByteCursor c(lines, offset);
  uint64_t length = c.U32();
  uint32_t offsetSize = 4;
  if (length == 0xFFFFFFFFull) {
    length = c.U64();
    offsetSize = 8;
  }
  if (c.Failed || length > c.Left()) return false;
  h->End = c.Offset() + uint32_t(length);
  h->Version = c.U16();
  if (h->Version < 2 || h->Version > 5) return false;
  h->Forms = unit;
  h->Forms.OffsetSize = uint8_t(offsetSize);
  if (h->Version >= 5) {
    h->Forms.AddressSize = c.U8();
    c.U8();  // segment selector size
  }
  uint64_t headerLength = c.Fixed(offsetSize);
  if (c.Failed || headerLength > h->End - c.Offset()) return false;
  h->Program = c.Offset() + uint32_t(headerLength);
  h->MinLength = c.U8();
  if (h->Version >= 4) c.U8();  // maximum operations per instruction: x86 has one
  h->DefaultStmt = c.U8() != 0;
  h->LineBase = int8_t(c.U8());
  h->LineRange = c.U8();
  h->OpcodeBase = c.U8();
  h->OpcodeLengths = c.Offset();
  if (c.Failed || h->LineRange == 0 || h->OpcodeBase == 0) return false;
  c.Skip(h->OpcodeBase - 1u);
  h->Directories = c.Offset();
  h->DirectoryCount = h->FileCount = 0;
  if (h->Version >= 5) {
    if (!ReadFormat(c, &h->DirectoryFormat)) return false;
    uint64_t count = c.Uleb();
    h->Directories = c.Offset();
    for (uint64_t i = 0; i < count && !c.Failed; ++i) {
      const char* path;
      uint64_t directory;
      if (!ReadFormatted(image, *h, c, h->DirectoryFormat, &path, &directory)) return false;
      if (i > MaxTableEntries) return false;
    }
    h->DirectoryCount = uint32_t(count);
    if (!ReadFormat(c, &h->FileFormat)) return false;
    count = c.Uleb();
    h->Files = c.Offset();
    h->FileCount = count > 0xFFFFFFFFull ? 0 : uint32_t(count);
  } else {
    for (uint32_t i = 0; i <= 65536; ++i) {
      const char* path = c.String();
      if (!path) return false;
      if (!path[0]) break;
      ++h->DirectoryCount;
    }
    h->Files = c.Offset();
    for (uint32_t i = 0; i <= 65536; ++i) {
      const char* path = c.String();
      if (!path) return false;
      if (!path[0]) break;
      c.Uleb();
      c.Uleb();
      c.Uleb();
      ++h->FileCount;
    }
  }
  return !c.Failed && h->Program <= h->End;
}

// The directory entry `index` of the table (as the table counts them).
const char* DirectoryName(const DebugImage& image, const LineHeader& h, uint64_t index) {
  if (index >= h.DirectoryCount) return nullptr;
  ByteCursor c(image.Sections[int(DwarfSection::Line)], h.Directories);
  const char* path = nullptr;
  uint64_t directory = 0;
  for (uint64_t i = 0; i <= index; ++i) {
    if (h.Version >= 5) {
      if (!ReadFormatted(image, h, c, h.DirectoryFormat, &path, &directory)) return nullptr;
    } else {
      path = c.String();
    }
    if (c.Failed) return nullptr;
  }
  return path;
}

bool FileEntry(const DebugImage& image, const LineHeader& h, uint64_t index, const char** path,
               uint64_t* directory) {
  // A version 5 entry may take no bytes at all: the index bounds the walk.
  if (index >= h.FileCount || index > MaxTableEntries) return false;
  ByteCursor c(image.Sections[int(DwarfSection::Line)], h.Files);
  for (uint64_t i = 0; i <= index; ++i) {
    if (h.Version >= 5) {
      if (!ReadFormatted(image, h, c, h.FileFormat, path, directory)) return false;
    } else {
      *path = c.String();
      *directory = c.Uleb();
      c.Uleb();
      c.Uleb();
    }
    if (c.Failed) return false;
  }
  return *path != nullptr;
}

bool IsAbsolute(const char* path) {
  if (!path || !path[0]) return false;
  if (path[0] == '/' || (path[0] == '\\' && path[1] == '\\')) return true;
  char d = path[0];
  return ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// Appends a part of a path, with a '/' between it and what is there unless
// one of them already has a separator there.
void Append(char* out, uint32_t size, uint32_t* length, const char* part) {
  if (!part || !part[0]) return;
  if (*length > 0 && out[*length - 1] != '/' && out[*length - 1] != '\\' && part[0] != '/' &&
      part[0] != '\\' && *length + 1 < size)
    out[(*length)++] = '/';
  for (const char* p = part; *p && *length + 1 < size; ++p) out[(*length)++] = *p;
  out[*length] = 0;
}

// The file's path as the line table and the unit name it.
bool FilePath(const DebugImage& image, const LineHeader& h, const char* compDir, uint64_t index,
              char* out, uint32_t size) {
  const char* name = nullptr;
  uint64_t directory = 0;
  // Versions before 5 count files from 1.
  if (h.Version < 5) {
    if (index == 0) return false;
    --index;
  }
  if (!FileEntry(image, h, index, &name, &directory)) return false;
  uint32_t length = 0;
  out[0] = 0;
  if (IsAbsolute(name)) {
    Append(out, size, &length, name);
    return true;
  }
  const char* includeDir = nullptr;
  if (h.Version >= 5)
    includeDir = DirectoryName(image, h, directory);
  else if (directory > 0)
    includeDir = DirectoryName(image, h, directory - 1);
  if (compDir && compDir[0] && !IsAbsolute(includeDir)) Append(out, size, &length, compDir);
  Append(out, size, &length, includeDir);
  Append(out, size, &length, name);
  return true;
}

struct Row {
  uint64_t Address, File, Line;
};

// Runs the program; true with the row that holds va: in a sequence that
// covers it, the last row at or below it.
bool RunProgram(const DebugImage& image, const LineHeader& h, uint64_t va, uint32_t* rows,
                Row* found) {
  const ByteRange lines = image.Sections[int(DwarfSection::Line)];
  ByteRange program = {lines.Data, h.End};
  ByteCursor c(program, h.Program);
  Row state = {0, 1, 1};
  Row candidate = {0, 0, 0};
  bool haveCandidate = false;
  auto emit = [&](bool end) {
    if (end) {
      if (haveCandidate && va < state.Address) {
        *found = candidate;
        return true;
      }
      haveCandidate = false;
      return false;
    }
    // Rows of a sequence rise: the last one at or below va holds it.
    if (state.Address <= va) {
      candidate = state;
      haveCandidate = true;
    }
    return false;
  };
  while (!c.AtEnd()) {
    if (++*rows > MaxRowsPerLookup) return false;
    uint8_t op = c.U8();
    if (op >= h.OpcodeBase) {
      uint32_t adjusted = op - h.OpcodeBase;
      state.Address += uint64_t(adjusted / h.LineRange) * h.MinLength;
      state.Line += int64_t(h.LineBase) + int64_t(adjusted % h.LineRange);
      if (emit(false)) return true;
      continue;
    }
    switch (op) {
      case 0: {  // extended
        uint64_t length = c.Uleb();
        uint32_t start = c.Offset();
        if (c.Failed || length == 0 || length > c.Left()) return false;
        uint8_t sub = c.U8();
        if (sub == 1) {  // end_sequence
          if (emit(true)) return true;
          state = Row{0, 1, 1};
        } else if (sub == 2) {  // set_address
          state.Address = c.Fixed(uint32_t(length - 1));
        }
        c.Seek(start + length);
        break;
      }
      case 1:
        if (emit(false)) return true;
        break;
      case 2: state.Address += c.Uleb() * h.MinLength; break;
      case 3: state.Line += uint64_t(c.Sleb()); break;
      case 4: state.File = c.Uleb(); break;
      case 5: c.Uleb(); break;
      case 6:
      case 7: break;
      case 8: state.Address += uint64_t((255 - h.OpcodeBase) / h.LineRange) * h.MinLength; break;
      case 9: state.Address += c.U16(); break;
      case 10:
      case 11: break;
      case 12: c.Uleb(); break;
      default: {
        // An opcode of a later version: its operands as the header counts them.
        ByteCursor lengths(lines, h.OpcodeLengths + op - 1u);
        uint8_t operands = lengths.U8();
        if (lengths.Failed) return false;
        for (uint8_t i = 0; i < operands; ++i) c.Uleb();
      }
    }
  }
  return false;
}

}  // namespace

bool DebugImage::DwarfLineAt(uint32_t va, char* file, uint32_t size, uint32_t* line) const {
  if (size == 0) return false;
  file[0] = 0;
  if (!HasDwarf() || Sections[int(DwarfSection::Line)].Empty()) return false;
  uint32_t rows = 0;
  uint32_t at = 0, units = 0;
  Unit unit;
  Entry root;
  while (NextUnitCovering(*this, va, &at, &units, &unit, &root)) {
    if (root.StmtList.Kind != ValueKind::SecOffset && root.StmtList.Kind != ValueKind::Constant)
      continue;
    LineHeader h;
    if (!ReadLineHeader(*this, unit, root.StmtList.Number, &h)) continue;
    Row row;
    if (!RunProgram(*this, h, va, &rows, &row)) {
      if (rows > MaxRowsPerLookup) return false;
      continue;
    }
    const char* compDir = StringOf(*this, unit, root.CompDir);
    if (!FilePath(*this, h, compDir, row.File, file, size)) return false;
    *line = uint32_t(row.Line);
    return true;
  }
  return false;
}
