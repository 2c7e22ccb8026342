// The section table of a loaded module, read through SafeRead: the loader
// accepted these headers, but the process may have damaged them since, so every
// read is a safe one and a failed read is a failed lookup.
#include "image/LogicalAddress.h"
#include "image/PeFormat.h"
#include "support/SafeMemory.h"

namespace {
bool ReadExactly(uint32_t address, void* dest, uint32_t size) {
  return SafeRead(address, dest, size) == size;
}
}  // namespace

bool FindLogicalSection(uint32_t moduleBase, uint32_t address, uint32_t* section,
                        uint32_t* offset) {
  uint8_t field[4];
  if (!ReadExactly(moduleBase + pe::DosHeader::e_lfanew, field, 4)) return false;
  // No signature is tested: the loader accepted the headers when it loaded the module.
  const uint32_t nt = moduleBase + pe::Get32(field);
  if (!ReadExactly(nt + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections), field, 2))
    return false;
  const uint32_t sectionCount = pe::Get16(field);
  if (!ReadExactly(nt + pe::NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader), field, 2))
    return false;
  const uint32_t optionalSize = pe::Get16(field);

  const uint32_t rva = address - moduleBase;
  uint32_t header = nt + pe::NtSectionTable(optionalSize);
  for (uint32_t i = 0; i < sectionCount; ++i, header += pe::SectionHeader::Size) {
    // Only the three fields the lookup uses are read: VirtualSize up to the
    // end of SizeOfRawData.
    namespace sh = pe::SectionHeader;
    uint8_t bytes[sh::SizeOfRawData + 4 - sh::VirtualSize];
    if (!ReadExactly(header + sh::VirtualSize, bytes, sizeof bytes)) return false;
    const uint32_t virtualSize = pe::Get32(bytes);
    const uint32_t virtualAddress = pe::Get32(bytes + (sh::VirtualAddress - sh::VirtualSize));
    const uint32_t rawSize = pe::Get32(bytes + (sh::SizeOfRawData - sh::VirtualSize));
    const uint32_t span = LogicalSectionSpan(virtualSize, rawSize);
    if (virtualAddress <= rva && rva - virtualAddress < span) {
      *section = i + 1;
      *offset = rva - virtualAddress;
      return true;
    }
  }
  return false;
}
