#pragma once
// The stack of the thread whose exception is being reported.
//
// A report is normally written on the faulting thread itself; after a stack
// overflow it is written on a thread of its own, which must still walk and dump
// the faulting thread's stack. The walkers ask here instead of reading their
// own thread's information block.
#include <windows.h>
#include <stdint.h>

struct ThreadStack {
  HANDLE Thread;   // a handle the debug-help walker can use for that thread
  uint32_t Base;   // one past the highest address of the stack
  uint32_t Limit;  // the lowest committed address of the stack
};

// The calling thread's own stack (GetCurrentThread() as its handle).
ThreadStack CurrentThreadStack();

// The faulting thread's stack: what SetFaultingThreadStack recorded, else the
// calling thread's own.
ThreadStack FaultingThreadStack();

// Records the faulting thread's stack for the report being written on this
// thread; null forgets it.
void SetFaultingThreadStack(const ThreadStack* stack);

// Bytes of stack left below the calling thread's stack pointer before the
// reservation that holds it ends (judged from the stack pointer's own region,
// not from the thread block: a program may run a thread on a stack it made).
uint32_t StackLeft();

// Whether an address lies in the stack the calling thread's block names. The
// system takes exception registrations only there.
bool OnThreadBlockStack(uint32_t address);

// The calling thread's stack around esp: the thread block's when esp is in
// it, else the committed extent of the allocation that holds esp.
ThreadStack StackAround(uint32_t esp);
