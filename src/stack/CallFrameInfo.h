#pragma once
// A module's unwind data (the DWARF call-frame information of its .eh_frame
// section, which mingw builds carry), read from the loaded image through
// SafeRead: where the function that holds an address begins, and one step
// from a frame to its caller. Nothing in the image is trusted: a record that
// points outside its section, an encoding or an instruction not known here,
// or a rule that needs a register other than ESP and EBP give no answer.
#include <stdint.h>

struct UnwoundRegisters;

// The .eh_frame section of the image at base: its address and size. A PE
// image names it through the file's string table ("/4"), which is not
// loaded, so the section is the first loaded one with a long name (or one
// that begins ".eh_fram") whose first record is an .eh_frame CIE.
bool FindCallFrameSection(uint32_t base, uint32_t* start, uint32_t* size);

// The range [*begins, *ends) of the function whose unwind record covers
// address, in the image at base.
bool FindCallFrameRange(uint32_t base, uint32_t address, uint32_t* begins, uint32_t* ends);

// One step by the unwind record that covers regs->Eip (less 1 when it is a
// return address): the caller's EIP (the return address at the CFA's rule),
// ESP (the CFA) and EBP (restored when the record saved it). False, with regs
// unchanged, when there is no record or its rules cannot be followed.
bool UnwindByCallFrameInfo(uint32_t base, UnwoundRegisters* regs, bool returnAddress);

// How many records a lookup reads at most, and the longest record it takes.
const uint32_t MaxCallFrameRecords = 20000;
const uint32_t MaxCallFrameRecordSize = 1024;
