#include "support/ReportHeap.h"

#include <new>
#include <stdint.h>

#include "support/SafeMemory.h"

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

// The heap's own blocks are 8-byte aligned on x86, while the compiler takes
// every block of plain new to be aligned for any type up to this.
const size_t NewAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
const size_t HeapAlignment = 8;

// Blocks aligned beyond the heap's 8 bytes keep the heap block's address in
// the word before the one handed out.
void* AlignedAlloc(size_t size, size_t alignment) {
  if (alignment <= HeapAlignment) return ReportAlloc(size);
  if (size > size_t(-1) - alignment - sizeof(void*)) return nullptr;
  char* raw = static_cast<char*>(ReportAlloc(size + alignment + sizeof(void*)));
  if (!raw) return nullptr;
  uintptr_t at = (uintptr_t(raw) + sizeof(void*) + alignment - 1) & ~uintptr_t(alignment - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

void AlignedFree(void* block, size_t alignment) {
  if (!block) return;
  if (alignment <= HeapAlignment) {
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

bool ReportOwns(const void* block) {
  if (!block || !Heap) return false;
  if (HeapValidate(Heap, 0, block)) return true;
  // A block of new: the heap block's address sits in the word before it.
  void* raw = nullptr;
  if (SafeRead(uint32_t(uintptr_t(block)) - sizeof raw, &raw, sizeof raw) != sizeof raw)
    return false;
  uintptr_t at = uintptr_t(block), from = uintptr_t(raw);
  return from < at && at - from <= NewAlignment + sizeof raw && HeapValidate(Heap, 0, raw);
}

// Every form of the global allocation functions. The DLL is built without C++
// exceptions, so the throwing forms give null on failure like the others.
// The plain forms align to what the compiler takes for granted of them.
void* operator new(size_t size) { return AlignedAlloc(size, NewAlignment); }
void* operator new[](size_t size) { return AlignedAlloc(size, NewAlignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return AlignedAlloc(size, NewAlignment);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return AlignedAlloc(size, NewAlignment);
}
void operator delete(void* block) noexcept { AlignedFree(block, NewAlignment); }
void operator delete[](void* block) noexcept { AlignedFree(block, NewAlignment); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  AlignedFree(block, NewAlignment);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  AlignedFree(block, NewAlignment);
}
void operator delete(void* block, size_t) noexcept { AlignedFree(block, NewAlignment); }
void operator delete[](void* block, size_t) noexcept { AlignedFree(block, NewAlignment); }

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
