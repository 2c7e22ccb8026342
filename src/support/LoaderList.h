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

// The full path of the module loaded at base, in the ANSI code page, cut to
// size - 1 bytes and always terminated. Returns its length; 0 (and an empty
// text) when no loaded module starts at base.
uint32_t LoadedModuleFileName(HMODULE base, char* name, uint32_t size);

// Whether a thread other than the calling one holds the loader lock now (read
// from the lock itself, without waiting for it). A report leaves out what
// would wait for it: the system's string functions, the event host, the
// debug-help library.
bool LoaderLockHeldByOther();

// Whether the calling thread holds the loader lock (it runs inside a DllMain).
bool LoaderLockHeldByCaller();
