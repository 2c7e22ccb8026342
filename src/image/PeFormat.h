#pragma once
// The parts of the PE/COFF format (32-bit images) that the image readers look
// at: where each field lies, named as the format names its structures and
// fields, and the little-endian reads of them. Every reader of PE bytes takes
// its offsets from here; none spells a raw offset of its own.
//
// No windows.h: the host build (fuzzing, benchmarks) uses the same names.
#include <stdint.h>

namespace pe {

// Little-endian reads at any alignment.
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// IMAGE_DOS_HEADER
namespace DosHeader {
constexpr uint32_t e_magic = 0x00;
constexpr uint32_t e_cblp = 0x02;    // bytes on the last page of the DOS program
constexpr uint32_t e_lfarlc = 0x18;  // below 0x40: a plain DOS program
constexpr uint32_t e_lfanew = 0x3C;  // offset of the NT headers
constexpr uint32_t Size = 0x40;
constexpr uint16_t Signature = 0x5A4D;  // "MZ"
}  // namespace DosHeader

// IMAGE_NT_HEADERS32: the signature, then the file header, then the optional header.
namespace NtHeaders {
constexpr uint32_t Signature = 0x00;
constexpr uint32_t FileHeader = 0x04;
constexpr uint32_t OptionalHeader = 0x18;
constexpr uint32_t PeSignature = 0x00004550;  // "PE\0\0"
}  // namespace NtHeaders

// IMAGE_FILE_HEADER
namespace FileHeader {
constexpr uint32_t Machine = 0x00;
constexpr uint32_t NumberOfSections = 0x02;
constexpr uint32_t TimeDateStamp = 0x04;
constexpr uint32_t PointerToSymbolTable = 0x08;  // the COFF symbols; the string table follows
constexpr uint32_t NumberOfSymbols = 0x0C;
constexpr uint32_t SizeOfOptionalHeader = 0x10;
constexpr uint32_t Characteristics = 0x12;
constexpr uint32_t Size = 0x14;
constexpr uint16_t MachineI386 = 0x014C;  // in Machine
}  // namespace FileHeader

// IMAGE_OPTIONAL_HEADER32
namespace OptionalHeader {
constexpr uint32_t Magic = 0x00;
constexpr uint32_t MajorLinkerVersion = 0x02;  // a byte; MinorLinkerVersion follows
constexpr uint32_t SizeOfCode = 0x04;
constexpr uint32_t SizeOfInitializedData = 0x08;
constexpr uint32_t SizeOfUninitializedData = 0x0C;
constexpr uint32_t AddressOfEntryPoint = 0x10;
constexpr uint32_t BaseOfCode = 0x14;
constexpr uint32_t BaseOfData = 0x18;  // PE32 only
constexpr uint32_t ImageBase = 0x1C;
constexpr uint32_t SectionAlignment = 0x20;
constexpr uint32_t FileAlignment = 0x24;
constexpr uint32_t SizeOfImage = 0x38;
constexpr uint32_t SizeOfHeaders = 0x3C;
constexpr uint32_t CheckSum = 0x40;
constexpr uint32_t DllCharacteristics = 0x46;  // 16 bits
constexpr uint32_t SizeOfStackReserve = 0x48;
constexpr uint32_t SizeOfStackCommit = 0x4C;
constexpr uint32_t SizeOfHeapReserve = 0x50;
constexpr uint32_t SizeOfHeapCommit = 0x54;
constexpr uint32_t LoaderFlags = 0x58;
constexpr uint32_t NumberOfRvaAndSizes = 0x5C;
constexpr uint32_t DataDirectory = 0x60;
constexpr uint32_t NumberOfDirectoryEntries = 16;
constexpr uint32_t Size = DataDirectory + 8 * NumberOfDirectoryEntries;  // 0xE0

constexpr uint16_t MagicPe32 = 0x010B;  // in Magic
}  // namespace OptionalHeader

// IMAGE_OPTIONAL_HEADER64 (PE32+, 64-bit images), which only the symbolizer
// reads, for binaries it is given. BaseOfData is gone and ImageBase and the
// stack and heap sizes are 64 bits wide, which moves the data directory; the
// fields up to BaseOfCode and from SectionAlignment to DllCharacteristics lie
// as in PE32.
namespace OptionalHeader64 {
constexpr uint32_t Magic = 0x00;
constexpr uint32_t ImageBase = 0x18;  // 64 bits
constexpr uint32_t SizeOfImage = 0x38;
constexpr uint32_t NumberOfRvaAndSizes = 0x6C;
constexpr uint32_t DataDirectory = 0x70;
constexpr uint32_t Size = DataDirectory + 8 * OptionalHeader::NumberOfDirectoryEntries;  // 0xF0

constexpr uint16_t MagicPe32Plus = 0x020B;  // in Magic
}  // namespace OptionalHeader64

// IMAGE_DATA_DIRECTORY, and the slots the readers use.
namespace DataDirectory {
constexpr uint32_t VirtualAddress = 0x00;
constexpr uint32_t Size = 0x04;
constexpr uint32_t EntrySize = 8;
constexpr uint32_t Export = 0;
constexpr uint32_t Import = 1;
constexpr uint32_t Resource = 2;
constexpr uint32_t Exception = 3;
constexpr uint32_t Security = 4;  // the certificate table
constexpr uint32_t Debug = 6;
constexpr uint32_t Architecture = 7;
constexpr uint32_t GlobalPtr = 8;
constexpr uint32_t BoundImport = 11;
constexpr uint32_t DelayImport = 13;
constexpr uint32_t ComDescriptor = 14;
}  // namespace DataDirectory

// Offsets from the start of the NT headers.
constexpr uint32_t NtFileHeaderField(uint32_t field) { return NtHeaders::FileHeader + field; }
constexpr uint32_t NtOptionalField(uint32_t field) { return NtHeaders::OptionalHeader + field; }
constexpr uint32_t NtDirectorySlot(uint32_t index) {
  return NtOptionalField(OptionalHeader::DataDirectory) + index * DataDirectory::EntrySize;
}
// The NT headers up to the end of the 16-slot data directory table.
constexpr uint32_t NtHeadersSize = NtOptionalField(OptionalHeader::Size);  // 0xF8
// The section table begins after the optional header as the file header sizes it.
constexpr uint32_t NtSectionTable(uint32_t sizeOfOptionalHeader) {
  return NtHeaders::OptionalHeader + sizeOfOptionalHeader;
}

// IMAGE_SECTION_HEADER
namespace SectionHeader {
constexpr uint32_t Name = 0x00;
constexpr uint32_t VirtualSize = 0x08;  // Misc.VirtualSize
constexpr uint32_t VirtualAddress = 0x0C;
constexpr uint32_t SizeOfRawData = 0x10;
constexpr uint32_t PointerToRawData = 0x14;
constexpr uint32_t PointerToRelocations = 0x18;
constexpr uint32_t PointerToLinenumbers = 0x1C;
constexpr uint32_t NumberOfRelocations = 0x20;  // 16 bits
constexpr uint32_t NumberOfLinenumbers = 0x22;  // 16 bits
constexpr uint32_t Characteristics = 0x24;
constexpr uint32_t Size = 0x28;
constexpr uint32_t MemExecute = 0x20000000u;  // in Characteristics
}  // namespace SectionHeader

// IMAGE_EXPORT_DIRECTORY
namespace ExportDirectory {
constexpr uint32_t Name = 0x0C;
constexpr uint32_t Base = 0x10;
constexpr uint32_t NumberOfFunctions = 0x14;
constexpr uint32_t NumberOfNames = 0x18;
constexpr uint32_t AddressOfFunctions = 0x1C;
constexpr uint32_t AddressOfNames = 0x20;
constexpr uint32_t AddressOfNameOrdinals = 0x24;
constexpr uint32_t Size = 0x28;
}  // namespace ExportDirectory

// IMAGE_IMPORT_DESCRIPTOR: an array, ended by one of zeros.
namespace ImportDescriptor {
constexpr uint32_t OriginalFirstThunk = 0x00;  // RVA of the lookup table
constexpr uint32_t ForwarderChain = 0x08;
constexpr uint32_t Name = 0x0C;  // RVA of the DLL's name
constexpr uint32_t FirstThunk = 0x10;
constexpr uint32_t Size = 0x14;
}  // namespace ImportDescriptor
// IMAGE_THUNK_DATA32: one entry of a lookup table, ended by 0.
namespace ThunkData {
constexpr uint32_t Size = 4;
constexpr uint32_t OrdinalFlag = 0x80000000u;  // else: the RVA of an IMAGE_IMPORT_BY_NAME
}  // namespace ThunkData
// IMAGE_IMPORT_BY_NAME
namespace ImportByName {
constexpr uint32_t Hint = 0x00;  // 16 bits
constexpr uint32_t Name = 0x02;
}  // namespace ImportByName

// IMAGE_RESOURCE_DIRECTORY, its entries and data entries.
namespace ResourceDirectory {
constexpr uint32_t Characteristics = 0x00;  // TimeDateStamp follows
constexpr uint32_t NumberOfNamedEntries = 0x0C;
constexpr uint32_t NumberOfIdEntries = 0x0E;
constexpr uint32_t Size = 0x10;  // the entries follow
}  // namespace ResourceDirectory
namespace ResourceDirectoryEntry {
constexpr uint32_t Name = 0x00;
constexpr uint32_t OffsetToData = 0x04;
constexpr uint32_t Size = 0x08;
constexpr uint32_t DataIsDirectory = 0x80000000u;  // in OffsetToData (and NameIsString in Name)
}  // namespace ResourceDirectoryEntry
namespace ResourceDataEntry {
constexpr uint32_t OffsetToData = 0x00;  // an RVA
constexpr uint32_t Size = 0x04;
constexpr uint32_t CodePage = 0x08;
constexpr uint32_t Reserved = 0x0C;
constexpr uint32_t EntrySize = 0x10;
}  // namespace ResourceDataEntry
constexpr uint32_t ResourceTypeVersion = 16;  // RT_VERSION

// IMAGE_DEBUG_DIRECTORY
namespace DebugDirectory {
constexpr uint32_t Type = 0x0C;
constexpr uint32_t SizeOfData = 0x10;
constexpr uint32_t AddressOfRawData = 0x14;
constexpr uint32_t PointerToRawData = 0x18;
constexpr uint32_t Size = 0x1C;
constexpr uint32_t TypeCoff = 1;  // in Type
constexpr uint32_t TypeCodeView = 2;
constexpr uint32_t TypeFpo = 3;
constexpr uint32_t TypeMisc = 4;
}  // namespace DebugDirectory

// CV_INFO_PDB70: the CodeView record a debug directory entry of TypeCodeView
// points at, which names the build's PDB.
namespace CvInfoPdb70 {
constexpr uint32_t CvSignature = 0x00;  // "RSDS"
constexpr uint32_t Signature = 0x04;    // the GUID, 16 bytes
constexpr uint32_t Age = 0x14;
constexpr uint32_t PdbFileName = 0x18;  // zero-terminated
}  // namespace CvInfoPdb70

// IMAGE_SYMBOL: one record of the COFF symbol table at
// FileHeader::PointerToSymbolTable, NumberOfSymbols of them (auxiliary
// records included); the string table follows the last.
namespace Symbol {
// N.Name.Short is 0 when the name is in the string table; N.Name.Long is its
// offset there.
constexpr uint32_t NameShort = 0x00;
constexpr uint32_t NameLong = 0x04;
constexpr uint32_t SectionNumber = 0x0C;       // 16 bits, one-based
constexpr uint32_t NumberOfAuxSymbols = 0x11;  // a byte
constexpr uint32_t Size = 0x12;
}  // namespace Symbol

}  // namespace pe

// The fields of a section header that the readers use.
struct PeSection {
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
};

// Decodes the 40-byte section header at `header`.
inline PeSection ReadPeSection(const uint8_t* header) {
  PeSection s;
  s.VirtualSize = pe::Get32(header + pe::SectionHeader::VirtualSize);
  s.VirtualAddress = pe::Get32(header + pe::SectionHeader::VirtualAddress);
  s.SizeOfRawData = pe::Get32(header + pe::SectionHeader::SizeOfRawData);
  s.PointerToRawData = pe::Get32(header + pe::SectionHeader::PointerToRawData);
  return s;
}
