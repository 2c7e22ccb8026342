#pragma once
// Host build only: a stretch of SafeRead's buffer that reads as unreadable,
// as a page of a loaded module may be. A size of 0 removes it.
#include <stdint.h>

void SetHostMemoryHole(uint32_t address, uint32_t size);
