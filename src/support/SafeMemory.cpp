// win32: SafeRead over the own process, region by region with VirtualQuery.
#include "support/SafeMemory.h"

#include <windows.h>
#include <string.h>

#include "support/GuardedCall.h"

bool IsReadableRegion(const MEMORY_BASIC_INFORMATION& info) {
  if (info.State != MEM_COMMIT) return false;
  if (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & readable) != 0;
}

namespace {
struct Copy {
  void* Dest;
  const void* Source;
  uint32_t Size;
};

const uint32_t PageSize = 4096;

// The copy of what VirtualQuery called readable runs guarded, a page at a
// time: another thread may take the page away in between, and then the read
// ends there instead of faulting.
uint32_t GuardedCopy(void* dest, uint32_t at, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    uint32_t chunk = PageSize - ((at + done) & (PageSize - 1));
    if (chunk > n - done) chunk = n - done;
    Copy copy = {static_cast<unsigned char*>(dest) + done,
                 reinterpret_cast<const void*>(uintptr_t(at + done)), chunk};
    if (!GuardedCall(
            [](void* p) {
              Copy* c = static_cast<Copy*>(p);
              memcpy(c->Dest, c->Source, c->Size);
            },
            &copy, nullptr))
      break;
    done += chunk;
  }
  return done;
}
}  // namespace

uint32_t SafeRead(uint32_t address, void* dest, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t at = address + done;
    if (at < address) break;  // ran past the top of the address space
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(at)), &info, sizeof info) == 0) break;
    if (!IsReadableRegion(info)) break;
    uint64_t regionEnd = uint64_t(uintptr_t(info.BaseAddress)) + info.RegionSize;
    uint64_t want = uint64_t(size - done);
    uint64_t left = regionEnd > at ? regionEnd - at : 0;
    if (left == 0) break;
    uint32_t n = uint32_t(want < left ? want : left);
    uint32_t copied = GuardedCopy(static_cast<unsigned char*>(dest) + done, at, n);
    done += copied;
    if (copied < n) break;
  }
  return done;
}
