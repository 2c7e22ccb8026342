#pragma once
// Host build only: the parts of SafeRead's buffer that a platform would mark
// otherwise: a stretch that reads as unreadable, as a page of a loaded module
// may be, and a stretch that reads but is not writable (a read-only page). A
// size of 0 removes either.
#include <stdint.h>

void SetHostMemoryHole(uint32_t address, uint32_t size);
void SetHostMemoryReadOnly(uint32_t address, uint32_t size);

// True when all of [address, address + size) can be read (SafeRead answers
// size) and none of it lies in the read-only stretch.
bool HostMemoryWritable(uint32_t address, uint32_t size);
