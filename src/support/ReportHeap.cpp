#include "support/ReportHeap.h"

#include <new>

namespace {
// 1 MB committed at once covers a report's allocations (a version record of a
// few KB per module, 268-byte module name nodes), so a report after a crash
// rarely has to ask the system for more address space; beyond it the heap grows.
const SIZE_T InitialCommit = 1024 * 1024;

HANDLE volatile Heap;

HANDLE TheHeap() {
  HANDLE heap = Heap;
  if (heap) return heap;
  HANDLE made = HeapCreate(0, InitialCommit, 0);
  if (!made) return nullptr;
  // Two threads may race on the first allocation: one heap wins, the other goes.
  HANDLE before =
      InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Heap), made, nullptr);
  if (before) {
    HeapDestroy(made);
    return before;
  }
  return made;
}

// Blocks aligned beyond the heap's 8 bytes keep the heap block's address in
// the word before the one handed out.
void* AlignedAlloc(size_t size, size_t alignment) {
  if (alignment <= 8) return ReportAlloc(size);
  if (size > size_t(-1) - alignment - sizeof(void*)) return nullptr;
  char* raw = static_cast<char*>(ReportAlloc(size + alignment + sizeof(void*)));
  if (!raw) return nullptr;
  uintptr_t at = (uintptr_t(raw) + sizeof(void*) + alignment - 1) & ~uintptr_t(alignment - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

void AlignedFree(void* block, size_t alignment) {
  if (!block) return;
  if (alignment <= 8) {
    ReportFree(block);
    return;
  }
  ReportFree(static_cast<void**>(block)[-1]);
}
}  // namespace

bool PrepareReportHeap() { return TheHeap() != nullptr; }

HANDLE ReportHeap() { return Heap; }

void* ReportAlloc(size_t size) {
  HANDLE heap = TheHeap();
  return heap ? HeapAlloc(heap, 0, size ? size : 1) : nullptr;
}

void ReportFree(void* block) {
  if (block && Heap) HeapFree(Heap, 0, block);
}

bool ReportOwns(const void* block) { return block && Heap && HeapValidate(Heap, 0, block); }

// Every form of the global allocation functions. The DLL is built without C++
// exceptions, so the throwing forms give null on failure like the others.
void* operator new(size_t size) { return ReportAlloc(size); }
void* operator new[](size_t size) { return ReportAlloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return ReportAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return ReportAlloc(size); }
void operator delete(void* block) noexcept { ReportFree(block); }
void operator delete[](void* block) noexcept { ReportFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ReportFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ReportFree(block); }
void operator delete(void* block, size_t) noexcept { ReportFree(block); }
void operator delete[](void* block, size_t) noexcept { ReportFree(block); }

void* operator new(size_t size, std::align_val_t a) { return AlignedAlloc(size, size_t(a)); }
void* operator new[](size_t size, std::align_val_t a) { return AlignedAlloc(size, size_t(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AlignedAlloc(size, size_t(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AlignedAlloc(size, size_t(a));
}
void operator delete(void* block, std::align_val_t a) noexcept { AlignedFree(block, size_t(a)); }
void operator delete[](void* block, std::align_val_t a) noexcept { AlignedFree(block, size_t(a)); }
void operator delete(void* block, std::align_val_t a, const std::nothrow_t&) noexcept {
  AlignedFree(block, size_t(a));
}
void operator delete[](void* block, std::align_val_t a, const std::nothrow_t&) noexcept {
  AlignedFree(block, size_t(a));
}
void operator delete(void* block, size_t, std::align_val_t a) noexcept {
  AlignedFree(block, size_t(a));
}
void operator delete[](void* block, size_t, std::align_val_t a) noexcept {
  AlignedFree(block, size_t(a));
}
