// Host build: SafeRead over one buffer that stands for the process's memory.
#include "support/SafeMemory.h"
#include "support/HostMemory.h"

#include <string.h>

namespace {
uint32_t HostBase;
const unsigned char* HostBytes;
uint32_t HostSize;
uint32_t HoleStart, HoleSize;
}  // namespace

void SetHostMemoryHole(uint32_t address, uint32_t size) {
  HoleStart = address;
  HoleSize = size;
}

void SetHostMemory(uint32_t base, const void* bytes, uint32_t size) {
  HostBase = base;
  HostBytes = static_cast<const unsigned char*>(bytes);
  HostSize = bytes ? size : 0;
}

uint32_t SafeRead(uint32_t address, void* dest, uint32_t size) {
  if (HostSize == 0 || address < HostBase) return 0;
  uint64_t offset = uint64_t(address) - HostBase;
  if (offset >= HostSize) return 0;
  uint64_t available = HostSize - offset;
  uint32_t n = size < available ? size : uint32_t(available);
  if (HoleSize != 0) {
    if (address >= HoleStart && address - HoleStart < HoleSize) return 0;
    if (address < HoleStart && HoleStart - address < n) n = HoleStart - address;
  }
  memcpy(dest, HostBytes + offset, n);
  return n;
}
