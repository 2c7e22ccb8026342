#pragma once
// Module file names without the loader lock.
//
// GetModuleFileNameA takes the loader lock. A report runs while another thread
// may hold it for ever (it sits in a DllMain waiting for the crashing thread),
// or on a worker while the faulting thread holds it (a crash inside DllMain).
// So the report reads the loader's own list of modules, with safe reads: a
// list that changes meanwhile costs at most a name, never a fault or a wait.
#include <windows.h>
#include <stdint.h>

// One record of the loader's list of modules, as read from it.
struct LoaderEntry {
  uint32_t Base;       // DllBase
  uint32_t Size;       // SizeOfImage
  uint32_t NameBytes;  // FullDllName: its length in bytes, and its buffer
  uint32_t NameBuffer;
};

// A walk over the loader's list in load order.
struct LoaderWalk {
  uint32_t Head;
  uint32_t Link;
  uint32_t Count;
};

// Starts a walk; false when the list cannot be read.
bool StartLoaderWalk(LoaderWalk* walk);

// The next record; false at the end of the list, after limit records (a list
// that loops is left there), or at a record that cannot be read.
bool NextLoaderEntry(LoaderWalk* walk, uint32_t limit, LoaderEntry* entry);

// The thread id that owns the loader lock now, 0 when it is free (or cannot
// be read).
uint32_t LoaderLockOwner();

// The full path of the module loaded at base, in the ANSI code page, cut to
// size - 1 bytes and always terminated. Returns its length; 0 (and an empty
// text) when no loaded module starts at base.
uint32_t LoadedModuleFileName(HMODULE base, char* name, uint32_t size);

// Who holds the loader lock now, read from the lock itself without waiting
// for it; the one rule for every question about it. besides: a thread that
// counts as the caller (the faulting thread, which waits for the worker
// writing its report), 0 for none. A report leaves out what would wait for a
// lock held by another: the system's string functions, the event host, the
// debug-help library; the caller holding it runs inside a DllMain.
enum class LoaderLockState { Free, HeldByCaller, HeldByOther };
LoaderLockState WhoHoldsLoaderLock(uint32_t besides = 0);
