#pragma once
// Names for call-stack frames from a module's own debug information, at crash
// time: for the frames of the debug-help walk that the debug-help library
// does not name.
//
// Where a name comes from, in this order: the DWARF of the module's file; the
// DWARF of the file its .gnu_debuglink names (beside the module, or in a
// ".debug" folder beside it), used only when its CRC-32 is the one the link
// records; the COFF symbol table of the module's file, then of that debug
// file. A module file whose headers differ from the loaded image's (all of
// them up to SizeOfHeaders, at most 4 KB, but the ImageBase that a move
// changes) is not used.
//
// Files are mapped read-only, through the heap-free open, once per module and
// walk; each module's work is a guarded step within the report's time bound,
// and a module whose reading faults is given up for the rest of the walk
// (nothing is written for it).
#include <windows.h>
#include <stdint.h>

// Whether lookups also give the source line (the extended form's "Source" line).
void ChooseSourceLines(bool sourceLines);

// A walk begins and ends: forgets (and unmaps) the modules read so far.
void StartModuleDebugInfo();
void FinishModuleDebugInfo();

// The function that holds the code address: its name (valid until the next
// lookup) and the distance of code from its start. caller: code is a return
// address, and the function (and line) are those of the call before it.
bool ModuleSymbolAt(uint32_t code, bool caller, const char** name, uint32_t* displacement);

// Only the source line of the code address (for a frame that another source
// named), when source lines are chosen; false when there is none.
bool ModuleLineAt(uint32_t code, bool caller);

// The line "    Source: FILE:LINE\r\n" of the last lookup, when source lines
// are chosen and the line tables hold the address; else null.
const char* ModuleSourceLine();

// For the call-stack walk's unwind data: the .debug_frame section of the
// module at base, from the module's file, else from its debug file (a view
// that stays mapped until the walk ends), and the ImageBase its addresses
// were linked at. False when neither file has one.
bool ModuleFrameRecords(uint32_t base, const uint8_t** bytes, uint32_t* size, uint32_t* imageBase);

// For the scan's direct-call test: where the function that holds the code
// address begins, by the module's DWARF (*exact: that is its start) or its
// COFF symbols (the nearest one before it: the function begins there or
// later).
bool ModuleFunctionStart(uint32_t code, uint32_t* start, bool* exact);
