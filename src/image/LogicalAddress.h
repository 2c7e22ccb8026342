#pragma once
#include <stdint.h>

// Finds the module that holds address, its one-based section and the offset
// into that section. Returns false when there is none. section and offset are
// written only on success; fileName receives the module's full file name.
bool LookupLogicalAddress(const void* address, char* fileName, uint32_t fileNameSize,
                          uint32_t* section, uint32_t* offset);

// How far a section reaches from its VirtualAddress for the lookup: the
// larger of VirtualSize and SizeOfRawData.
inline uint32_t LogicalSectionSpan(uint32_t virtualSize, uint32_t rawSize) {
  return virtualSize > rawSize ? virtualSize : rawSize;
}

// The section part of the lookup, over the headers of the module loaded at
// moduleBase as SafeRead sees them: true, with the one-based section and the
// offset into it, when a section's span (the larger of VirtualSize and
// SizeOfRawData) holds address. section and offset are written only then.
bool FindLogicalSection(uint32_t moduleBase, uint32_t address, uint32_t* section, uint32_t* offset);
