// Host build: SafeRead over one buffer that stands for the process's memory.
#include "support/SafeMemory.h"
#include "support/HostMemory.h"

#include <string.h>

namespace {
uint32_t HostBase;
const unsigned char* HostBytes;
uint32_t HostSize;
uint32_t HoleStart, HoleSize;
uint32_t ReadOnlyStart, ReadOnlySize;

// Do [a, a + n) and [start, start + size) share a byte? Both may reach 2^32.
bool Overlaps(uint32_t a, uint32_t n, uint32_t start, uint32_t size) {
  if (n == 0 || size == 0) return false;
  return uint64_t(a) < uint64_t(start) + size && uint64_t(start) < uint64_t(a) + n;
}
}  // namespace

void SetHostMemoryHole(uint32_t address, uint32_t size) {
  HoleStart = address;
  HoleSize = size;
}

void SetHostMemoryReadOnly(uint32_t address, uint32_t size) {
  ReadOnlyStart = address;
  ReadOnlySize = size;
}

bool HostMemoryWritable(uint32_t address, uint32_t size) {
  if (HostSize == 0 || address < HostBase) return false;
  const uint64_t end = uint64_t(address) + size;
  if (end > uint64_t(HostBase) + HostSize || end > 0x100000000ull) return false;
  return !Overlaps(address, size, HoleStart, HoleSize) &&
         !Overlaps(address, size, ReadOnlyStart, ReadOnlySize);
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
  // A buffer placed near the top has no bytes past the 32-bit address space.
  if (available > 0x100000000ull - address) available = 0x100000000ull - address;
  uint32_t n = size < available ? size : uint32_t(available);
  if (HoleSize != 0) {
    if (address >= HoleStart && address - HoleStart < HoleSize) return 0;
    if (address < HoleStart && HoleStart - address < n) n = HoleStart - address;
  }
  memcpy(dest, HostBytes + offset, n);
  return n;
}
