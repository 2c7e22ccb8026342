#pragma once
// The library's own heap.
//
// A crash report often follows heap corruption in the application: a block
// overrun, a write through a dangling pointer. Whatever the library allocates
// (version records, module name nodes, the narrow copies of its strings) comes
// from a private heap of its own, never from the C runtime's heap or the
// process heap that the application shares and may have damaged. The DLL's
// global operator new and delete, in all their forms, allocate here.
#include <windows.h>
#include <stddef.h>

// Makes the heap (once; later calls do nothing). Installation calls it; the
// first allocation does too, when static set-up allocates before that.
bool PrepareReportHeap();

// The private heap, or null when it could not be made.
HANDLE ReportHeap();

// Blocks of the private heap. ReportFree of null does nothing; ReportOwns
// tells whether a pointer is a live block of it (tests).
void* ReportAlloc(size_t size);
void ReportFree(void* block);
bool ReportOwns(const void* block);
