#pragma once
// A PE file's own debug information, read from the file's bytes as they lie on
// disk: the DWARF sections (versions 2 to 5, found by their long names in the
// COFF string table), the .gnu_debuglink record that names a separate debug
// file, and the COFF symbol table.
//
// The bytes may be damaged or hostile: every read is bounded (ByteCursor), every
// walk is bounded in count, and what cannot be read is treated as absent. The
// reader allocates nothing: its state lives in the object and in fixed storage.
// No windows.h: the host build fuzzes and measures the same code.
#include <stddef.h>
#include <stdint.h>

#include "debuginfo/ByteCursor.h"

enum class DwarfSection : uint8_t {
  Info,
  Abbrev,
  Line,
  Str,
  LineStr,
  StrOffsets,
  Addr,
  Ranges,
  RngLists,
  Frame,  // .debug_frame: the unwind data of the call-stack walk, not the names
  Count
};

// What a lookup found: a function's name (not ended by a zero: Length bytes)
// and the address it starts at.
struct FunctionName {
  const char* Name;
  uint32_t Length;
  uint32_t Start;
  bool Decorated;  // from the COFF symbols: with the decoration of 32-bit C names
};

class DebugImage {
 public:
  DebugImage() { Clear(); }
  // Reads the headers of a PE file laid out as the file holds it. False when
  // the bytes hold no PE image; then nothing else answers.
  bool Open(const uint8_t* bytes, uint32_t size);
  void Clear();

  bool HasDwarf() const {
    return !Sections[int(DwarfSection::Info)].Empty() &&
           !Sections[int(DwarfSection::Abbrev)].Empty();
  }
  bool HasSymbols() const { return SymbolCount != 0; }

  // The function whose code holds va (an address as the image was linked,
  // ImageBase included), from the DWARF subprograms: its linkage name where it
  // has one, else its name. False when no subprogram covers va.
  bool DwarfFunctionAt(uint32_t va, FunctionName* found) const;
  // The source line of va from the line tables: the file's path (joined with
  // its directory and the unit's compilation directory, as far as those are
  // relative) into file (size bytes, always ended), and the line number.
  bool DwarfLineAt(uint32_t va, char* file, uint32_t size, uint32_t* line) const;
  // The symbol of the COFF symbol table that begins closest below or at va in
  // the code section that holds va: a function, or an external or static
  // label of that section (a function of assembly has no type); the name as
  // the table holds it.
  bool CoffSymbolAt(uint32_t va, FunctionName* found) const;

  // The file that .gnu_debuglink names (a plain file name, no directory) and
  // the CRC-32 of its bytes; false when there is none, or the name is not a
  // plain file name.
  bool DebugLink(const char** name, uint32_t* crc) const;

  uint32_t ImageBase;
  uint32_t TimeDateStamp;
  uint32_t SizeOfImage;
  ByteRange Sections[int(DwarfSection::Count)];

 private:
  friend struct DwarfUnitReader;
  bool SectionOfVa(uint32_t va, uint32_t* index) const;
  bool SymbolName(const uint8_t* record, const char** name, uint32_t* length) const;
  bool IsSectionName(const uint8_t* record) const;

  static const uint32_t MaxSections = 96;
  uint32_t SectionCount;
  uint32_t SectionVa[MaxSections][2];  // VirtualAddress, span (RVAs)
  bool SectionCode[MaxSections];       // holds code (executable, or marked as code)
  ByteRange File;
  ByteRange Link;  // the .gnu_debuglink section's bytes
  uint32_t SymbolTable, SymbolCount;
  ByteRange Strings;  // the COFF string table
};

// The CRC-32 that .gnu_debuglink records (the ISO-HDLC one, as zlib's crc32).
uint32_t Crc32(const uint8_t* bytes, size_t size, uint32_t crc = 0);

// Work bounds of one lookup: units, entries and line-table rows gone through.
// Past them the lookup gives up (no answer), so a hostile file costs a bounded time.
const uint32_t MaxUnits = 1u << 16;
const uint32_t MaxEntriesPerLookup = 1u << 22;
const uint32_t MaxRowsPerLookup = 1u << 22;

// A function name as the report shows it, into out (size bytes, always
// ended): a name of the COFF symbols without the decoration of 32-bit Windows
// C names (a leading '_' or '@', a "@<bytes>" suffix), as the symbolizer shows
// them; C++ names as the demangler gives them where it can. Returns the length.
uint32_t ReportFunctionName(const FunctionName& name, char* out, uint32_t size);

// A module's lookups in their order: the DWARF of the module's file, the
// DWARF of its debug file, the COFF symbols of the file, then of the debug
// file (an image not opened answers nothing). Where the DWARF names the
// function and a COFF symbol starts exactly where it does, the name is the
// symbol's (as the symbolizer takes it: a C++ function's mangled name, where
// the debug information may give only its plain name).
bool FindFunction(const DebugImage& file, const DebugImage& debug, uint32_t va,
                  FunctionName* found);
// The source line from whichever DWARF holds va, the file's first.
bool FindLine(const DebugImage& file, const DebugImage& debug, uint32_t va, char* path,
              uint32_t size, uint32_t* line);
