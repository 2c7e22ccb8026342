#include "support/ThreadStack.h"

namespace {
// Used under the report guard only, by the one thread that writes the report.
ThreadStack Recorded;
bool HaveRecorded;

// The thread information block's lowest reserved stack address (DeallocationStack).
const uint32_t DeallocationStackOffset = 0xE0C;

// The thread information block, through FS (the header's NtCurrentTeb trips
// GCC's array-bounds warning).
const unsigned char* ThreadBlock() {
  const unsigned char* teb;
  __asm__("movl %%fs:0x18, %0" : "=r"(teb));
  return teb;
}
}  // namespace

ThreadStack CurrentThreadStack() {
  const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(ThreadBlock());
  ThreadStack stack;
  stack.Thread = GetCurrentThread();
  stack.Base = uint32_t(uintptr_t(tib->StackBase));
  stack.Limit = uint32_t(uintptr_t(tib->StackLimit));
  return stack;
}

ThreadStack FaultingThreadStack() { return HaveRecorded ? Recorded : CurrentThreadStack(); }

void SetFaultingThreadStack(const ThreadStack* stack) {
  HaveRecorded = stack != nullptr;
  if (stack) Recorded = *stack;
}

uint32_t StackLeft() {
  volatile char here = 0;
  uint32_t sp = uint32_t(uintptr_t(&here));
  // The reservation that holds the stack pointer ends below at its allocation
  // base, wherever the thread block says the stack is.
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(const_cast<char*>(&here), &info, sizeof info) == 0) return 0;
  uint32_t bottom = uint32_t(uintptr_t(info.AllocationBase));
  return sp > bottom ? sp - bottom : 0;
}

bool OnThreadBlockStack(uint32_t address) {
  const unsigned char* teb = ThreadBlock();
  const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(teb);
  uint32_t bottom = *reinterpret_cast<const uint32_t*>(teb + DeallocationStackOffset);
  uint32_t top = uint32_t(uintptr_t(tib->StackBase));
  return address >= bottom && address < top;
}

ThreadStack StackAround(uint32_t esp) {
  if (OnThreadBlockStack(esp)) return CurrentThreadStack();
  ThreadStack stack;
  stack.Thread = GetCurrentThread();
  stack.Base = stack.Limit = esp;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(esp)), &info, sizeof info) == 0)
    return stack;
  // From the allocation's base up to the end of the last region of the same
  // allocation: the whole of a stack the program made for itself.
  void* allocation = info.AllocationBase;
  stack.Limit = uint32_t(uintptr_t(allocation));
  uint64_t end = uint64_t(uintptr_t(info.BaseAddress)) + info.RegionSize;
  for (int i = 0; i < 64 && end < 0x100000000ull; ++i) {
    MEMORY_BASIC_INFORMATION next;
    if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(end)), &next, sizeof next) == 0) break;
    if (next.AllocationBase != allocation || next.State != MEM_COMMIT) break;
    end = uint64_t(uintptr_t(next.BaseAddress)) + next.RegionSize;
  }
  stack.Base = end >= 0x100000000ull ? 0xFFFFFFFFu : uint32_t(end);
  return stack;
}
