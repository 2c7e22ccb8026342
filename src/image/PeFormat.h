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
constexpr uint32_t SizeOfOptionalHeader = 0x10;
constexpr uint32_t Characteristics = 0x12;
constexpr uint32_t Size = 0x14;
constexpr uint16_t MachineI386 = 0x014C;  // in Machine
}  // namespace FileHeader

// IMAGE_OPTIONAL_HEADER32
namespace OptionalHeader {
constexpr uint32_t Magic = 0x00;
constexpr uint32_t AddressOfEntryPoint = 0x10;
constexpr uint32_t ImageBase = 0x1C;
constexpr uint32_t SizeOfImage = 0x38;
constexpr uint32_t SizeOfHeaders = 0x3C;
constexpr uint32_t NumberOfRvaAndSizes = 0x5C;
constexpr uint32_t DataDirectory = 0x60;
constexpr uint32_t NumberOfDirectoryEntries = 16;
constexpr uint32_t Size = DataDirectory + 8 * NumberOfDirectoryEntries;  // 0xE0
}  // namespace OptionalHeader

// IMAGE_DATA_DIRECTORY, and the slots the readers use.
namespace DataDirectory {
constexpr uint32_t VirtualAddress = 0x00;
constexpr uint32_t Size = 0x04;
constexpr uint32_t EntrySize = 8;
constexpr uint32_t Export = 0;
constexpr uint32_t Import = 1;
constexpr uint32_t Resource = 2;
constexpr uint32_t Debug = 6;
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
constexpr uint32_t Name = 0x0C;  // RVA of the DLL's name
constexpr uint32_t Size = 0x14;
}  // namespace ImportDescriptor

// IMAGE_RESOURCE_DIRECTORY, its entries and data entries.
namespace ResourceDirectory {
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
}  // namespace DebugDirectory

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
