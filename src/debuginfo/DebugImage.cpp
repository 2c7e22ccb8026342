// The PE file's headers, its debug sections, the debug link and the COFF symbols.
#include "debuginfo/DebugImage.h"

#include <string.h>

#include "image/PeFormat.h"

namespace {
// IMAGE_SYMBOL, 18 bytes a record; the string table follows the last one.
namespace CoffSymbol {
constexpr uint32_t ShortName = 0x00;  // 8 bytes, or 4 zero bytes and a string table offset
constexpr uint32_t Value = 0x08;
constexpr uint32_t SectionNumber = 0x0C;  // 16 bits, one-based; 0 and below: no section
constexpr uint32_t StorageClass = 0x10;
constexpr uint32_t NumberOfAuxSymbols = 0x11;
constexpr uint32_t Size = 18;
constexpr uint8_t ClassExternal = 2;
constexpr uint8_t ClassStatic = 3;
}  // namespace CoffSymbol

// Bounds the linear scan in CoffSymbolAt and keeps the table's byte size within 32 bits: 2097152
// records of 18 bytes are 37748736 bytes.
const uint32_t MaxSymbols = 1u << 21;
constexpr uint32_t CodeContents = 0x20;  // IMAGE_SCN_CNT_CODE in a section's Characteristics

struct SectionName {
  const char* Name;
  DwarfSection Section;
};
const SectionName DwarfNames[] = {
    {".debug_info", DwarfSection::Info},         {".debug_abbrev", DwarfSection::Abbrev},
    {".debug_line", DwarfSection::Line},         {".debug_str", DwarfSection::Str},
    {".debug_line_str", DwarfSection::LineStr},  {".debug_str_offsets", DwarfSection::StrOffsets},
    {".debug_addr", DwarfSection::Addr},         {".debug_ranges", DwarfSection::Ranges},
    {".debug_rnglists", DwarfSection::RngLists}, {".debug_frame", DwarfSection::Frame},
};

// A range of the file, or an empty one when it leaves the file.
ByteRange FileRange(ByteRange file, uint32_t offset, uint32_t size) {
  // The size is compared with what remains after offset because the sum could wrap: offset
  // 0xFFFFFFF0 plus size 0x20 would come to 0x10 and pass.
  if (offset > file.Size || size > file.Size - offset) return ByteRange{nullptr, 0};
  return ByteRange{file.Data + offset, size};
}

uint32_t Crc32Table[256];
bool Crc32TableMade;

void MakeCrc32Table() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // Bits are taken lowest first, so the polynomial stands in its reflected form and the
    // remainder shifts right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    Crc32Table[n] = c;
  }
  Crc32TableMade = true;
}
}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t size, uint32_t crc) {
  if (!Crc32TableMade) MakeCrc32Table();
  // The inversions here and at the return cancel out between calls, so passing an earlier result
  // as crc continues the sum over the next bytes.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = Crc32Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void DebugImage::Clear() {
  ImageBase = TimeDateStamp = SizeOfImage = 0;
  for (ByteRange& s : Sections) s = ByteRange{nullptr, 0};
  // A count of zero is enough to retire SectionVa and SectionCode: their old entries stay in place
  // but are read only below SectionCount.
  SectionCount = 0;
  File = Link = Strings = ByteRange{nullptr, 0};
  SymbolTable = SymbolCount = 0;
}

bool DebugImage::Open(const uint8_t* bytes, uint32_t size) {
  Clear();
  ByteRange file = {bytes, bytes ? size : 0};
  ByteCursor c(file);
  if (c.U16() != pe::DosHeader::Signature) return false;
  c.Seek(pe::DosHeader::e_lfanew);
  const uint32_t nt = c.U32();
  c.Seek(nt);
  if (c.U32() != pe::NtHeaders::PeSignature || c.Failed) return false;
  ByteCursor h(file, uint64_t(nt) + pe::NtHeaders::FileHeader);
  // The five fields from NumberOfSections on lie back to back in the file header, so the order of
  // these reads is the layout itself and must not change.
  h.Skip(pe::FileHeader::NumberOfSections);
  const uint32_t sectionCount = h.U16();
  TimeDateStamp = h.U32();
  const uint32_t symbolTable = h.U32();
  const uint32_t symbolCount = h.U32();
  const uint32_t optionalSize = h.U16();
  ByteCursor o(file, uint64_t(nt) + pe::NtHeaders::OptionalHeader);
  if (o.U16() != pe::OptionalHeader::MagicPe32) return false;
  o.Seek(uint64_t(nt) + pe::NtOptionalField(pe::OptionalHeader::ImageBase));
  ImageBase = o.U32();
  o.Seek(uint64_t(nt) + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage));
  SizeOfImage = o.U32();
  // Failed is sticky, so this one test covers the header reads above. The section limit protects
  // SectionVa and SectionCode, which have MaxSections slots.
  if (h.Failed || o.Failed || sectionCount > MaxSections) return false;
  File = file;

  // The COFF symbols and the string table after them, which also holds the
  // long section names ("/<decimal offset>").
  // (A file without symbols may still have the string table, for its section names.)
  if (symbolTable != 0 && symbolCount <= MaxSymbols &&
      FileRange(file, symbolTable, symbolCount * CoffSymbol::Size + 4).Data) {
    SymbolTable = symbolTable;
    SymbolCount = symbolCount;
    uint32_t stringsAt = symbolTable + symbolCount * CoffSymbol::Size;
    ByteCursor s(file, stringsAt);
    uint32_t stringsSize = s.U32();
    // The table's first four bytes hold its size, themselves included, so a value below 4 is
    // invalid. Strings starts at that size field because the offsets in names and symbols count
    // from there.
    if (!s.Failed && stringsSize >= 4) Strings = FileRange(file, stringsAt, stringsSize);
  }

  uint64_t header = uint64_t(nt) + pe::NtSectionTable(optionalSize);
  for (uint32_t i = 0; i < sectionCount; ++i, header += pe::SectionHeader::Size) {
    namespace sh = pe::SectionHeader;
    ByteCursor s(file, header);
    char shortName[9];
    for (int k = 0; k < 8; ++k) shortName[k] = char(s.U8());
    // A name of exactly eight characters has no zero in the file, so the ninth byte ends it.
    shortName[8] = 0;
    uint32_t virtualSize = s.U32();
    uint32_t virtualAddress = s.U32();
    uint32_t rawSize = s.U32();
    uint32_t rawAt = s.U32();
    s.Seek(header + sh::Characteristics);
    uint32_t characteristics = s.U32();
    if (s.Failed) return false;
    SectionCode[i] = (characteristics & (sh::MemExecute | CodeContents)) != 0;
    SectionVa[i][0] = virtualAddress;
    SectionVa[i][1] = virtualSize ? virtualSize : rawSize;
    // Counted before the name is resolved, so a section whose long name cannot be read still takes
    // part in address lookups.
    SectionCount = i + 1;

    const char* name = shortName;
    if (shortName[0] == '/') {
      uint64_t offset = 0;
      // "/4" means string table offset 4. A lone "/" or a name like "/4x" clears digits, and the
      // offset is then not used. At most seven digits are read, so offset cannot overflow.
      bool digits = shortName[1] != 0;
      for (int k = 1; k < 8 && shortName[k]; ++k) {
        if (shortName[k] < '0' || shortName[k] > '9') digits = false;
        offset = offset * 10 + uint32_t(shortName[k] - '0');
      }
      name = digits ? StringAt(Strings, offset) : nullptr;
      if (!name) continue;
    }
    // The bytes the section has in the file: no more than its virtual size
    // (the raw size is rounded up to the file alignment).
    uint32_t dataSize = virtualSize && virtualSize < rawSize ? virtualSize : rawSize;
    // With virtual size 0x1234 and raw size 0x1400, the range is 0x1234 bytes, leaving out the
    // padding. A section without a file position gets an empty range.
    ByteRange data = rawAt ? FileRange(file, rawAt, dataSize) : ByteRange{nullptr, 0};
    if (strcmp(name, ".gnu_debuglink") == 0) {
      Link = data;
      continue;
    }
    // When a name occurs twice, the later section replaces the earlier one.
    for (const SectionName& known : DwarfNames)
      if (strcmp(name, known.Name) == 0) Sections[int(known.Section)] = data;
  }
  return true;
}

bool DebugImage::SectionOfVa(uint32_t va, uint32_t* index) const {
  uint32_t rva = va - ImageBase;
  // Below ImageBase the subtraction above has wrapped, so rva must not be used before this test.
  if (va < ImageBase) return false;
  for (uint32_t i = 0; i < SectionCount; ++i) {
    // Subtracting the start first avoids a start + span that could wrap. A section at 0x1000 with
    // span 0x234 holds 0x1233 but not 0x1234.
    if (rva >= SectionVa[i][0] && rva - SectionVa[i][0] < SectionVa[i][1]) {
      *index = i;
      return true;
    }
  }
  return false;
}

// The name points into the file's bytes and lives only as long as they do. An inline name of eight
// characters has no ending zero, so callers must go by length.
bool DebugImage::SymbolName(const uint8_t* record, const char** name, uint32_t* length) const {
  if (pe::Get32(record + CoffSymbol::ShortName) == 0) {
    const char* text = StringAt(Strings, pe::Get32(record + CoffSymbol::ShortName + 4));
    if (!text) return false;
    *name = text;
    *length = uint32_t(strlen(text));
    return true;
  }
  *name = reinterpret_cast<const char*>(record + CoffSymbol::ShortName);
  uint32_t n = 0;
  while (n < 8 && (*name)[n]) ++n;
  *length = n;
  return true;
}

bool DebugImage::IsSectionName(const uint8_t* record) const {
  const char* name = nullptr;
  uint32_t length = 0;
  // Unreadable and empty names also count as section names, so CoffSymbolAt passes over them and
  // keeps looking for a usable symbol.
  return !SymbolName(record, &name, &length) || length == 0 || name[0] == '.';
}

bool DebugImage::CoffSymbolAt(uint32_t va, FunctionName* found) const {
  uint32_t section = 0;
  if (SymbolCount == 0 || !SectionOfVa(va, &section) || !SectionCode[section]) return false;
  // Open has checked this same range, with four bytes more, before setting SymbolCount, so the
  // table cannot come back empty here.
  ByteRange table = FileRange(File, SymbolTable, SymbolCount * CoffSymbol::Size);
  bool have = false;
  uint32_t bestStart = 0, bestIndex = 0;
  // The table is not assumed to be sorted, so all of it is scanned for the highest start not above
  // va. Among symbols with the same start, the first one stays.
  for (uint32_t i = 0; i < SymbolCount; ++i) {
    const uint8_t* record = table.Data + i * CoffSymbol::Size;
    uint32_t aux = record[CoffSymbol::NumberOfAuxSymbols];
    uint32_t number = pe::Get16(record + CoffSymbol::SectionNumber);
    uint8_t storage = record[CoffSymbol::StorageClass];
    if (number == section + 1 &&
        (storage == CoffSymbol::ClassExternal || storage == CoffSymbol::ClassStatic)) {
      // Value is an offset into the section: image base 0x400000, section address 0x1000 and Value
      // 0x20 give 0x401020.
      uint32_t start = ImageBase + SectionVa[section][0] + pe::Get32(record + CoffSymbol::Value);
      // Section symbols (".text", ".ctors.65535") name no code.
      if (start <= va && (!have || start > bestStart) && !IsSectionName(record)) {
        have = true;
        bestStart = start;
        bestIndex = i;
      }
    }
    i += aux;  // auxiliary records are no symbols of their own
  }
  if (!have) return false;
  const uint8_t* record = table.Data + bestIndex * CoffSymbol::Size;
  if (!SymbolName(record, &found->Name, &found->Length)) return false;
  found->Start = bestStart;
  found->Decorated = true;
  return found->Length != 0;
}

bool DebugImage::DebugLink(const char** name, uint32_t* crc) const {
  ByteCursor c(Link);
  const char* file = c.String();
  if (!file || !file[0]) return false;
  // A plain file name only: the link must not lead out of the module's folder.
  for (const char* p = file; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') return false;
  if (strcmp(file, ".") == 0 || strcmp(file, "..") == 0) return false;
  // The CRC sits at the next multiple of four after the name's zero, counted from the section's
  // start: "app.debug" ends at offset 10, so the CRC is read at 12.
  c.Seek((c.Offset() + 3) & ~3u);
  uint32_t value = c.U32();
  if (c.Failed) return false;
  *name = file;
  *crc = value;
  return true;
}
