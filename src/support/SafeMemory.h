#pragma once
// Reading memory that may not be there.
//
// The code listing, the stack dump and the image readers look at memory of a
// process that has just crashed: a wild EIP, a frame pointer into nowhere, a
// damaged module header. Every such read goes through SafeRead, which copies only
// what is readable and says how much that was. It never faults and never touches
// a guard page (touching one would consume a thread's stack guard).
//
// The win32 build reads the own process. The host build (fuzzing, benchmarks)
// reads a buffer set with SetHostMemory; everything outside it is unreadable.
#include <stdint.h>

// Copies the readable leading part of [address, address + size) to dest and
// returns its length in bytes: size when everything could be read, less when the
// range runs into memory that cannot be read (or past the top of the 32-bit
// address space), 0 when its first byte cannot be read.
uint32_t SafeRead(uint32_t address, void* dest, uint32_t size);

#if !defined(PELORIN_HOST)
// The one rule for whether a region VirtualQuery describes may be read:
// committed, not a guard page, with a readable protection.
struct _MEMORY_BASIC_INFORMATION;
bool IsReadableRegion(const _MEMORY_BASIC_INFORMATION& info);
#endif

#if defined(PELORIN_HOST)
// Host build only: the bytes that SafeRead sees, at [base, base + size).
// The buffer is not copied and must outlive its use; a size of 0 clears it.
void SetHostMemory(uint32_t base, const void* bytes, uint32_t size);
#endif
