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
  const unsigned char* teb = ThreadBlock();
  uint32_t bottom = *reinterpret_cast<const uint32_t*>(teb + DeallocationStackOffset);
  volatile char here = 0;
  uint32_t sp = uint32_t(uintptr_t(&here));
  return sp > bottom ? sp - bottom : 0;
}
