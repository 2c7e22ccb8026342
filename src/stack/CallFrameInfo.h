#pragma once
// A module's unwind data (the DWARF call-frame information of its .eh_frame
// section, which mingw builds carry, or of its .debug_frame section, which
// GCC writes for -g without asynchronous unwind tables), read through
// SafeRead from the loaded image or from a view of the module's file: where
// the function that holds an address begins, and one step from a frame to
// its caller. Nothing in the image is trusted: a record that
// points outside its section, an encoding or an instruction not known here,
// or a rule that needs a register other than ESP and EBP give no answer.
#include <stdint.h>

struct UnwoundRegisters;

// The .eh_frame section of the image at base: its address and size. A PE
// image names it through the file's string table ("/4"), which is not
// loaded, so the section is the first loaded one with a long name (or one
// that begins ".eh_fram") whose first record is an .eh_frame CIE.
bool FindCallFrameSection(uint32_t base, uint32_t* start, uint32_t* size);

// A section of call-frame records, wherever its bytes are read.
struct CallFrameSection {
  uint32_t Start, Size;  // where its bytes are read
  uint32_t Address;      // the address its first byte has in the loaded image
  uint32_t Delta;        // added to an absolute address: the image's move from where it was linked
  bool Debug;            // the .debug_frame form (CIE id 0xffffffff, CIE pointers as offsets)
};

// The image's .eh_frame (FindCallFrameSection) as a section to read.
bool ImageCallFrameSection(uint32_t base, CallFrameSection* section);

// The range [*begins, *ends) of the function whose unwind record covers
// address, in the section (or the image's .eh_frame at base).
bool FindCallFrameRange(const CallFrameSection& section, uint32_t address, uint32_t* begins,
                        uint32_t* ends);
bool FindCallFrameRange(uint32_t base, uint32_t address, uint32_t* begins, uint32_t* ends);

// One step by the unwind record that covers regs->Eip (less 1 when it is a
// return address): the caller's EIP (the return address at the CFA's rule),
// ESP (the CFA) and EBP (restored when the record saved it). False, with regs
// unchanged, when there is no record or its rules cannot be followed.
bool UnwindByCallFrameInfo(const CallFrameSection& section, UnwoundRegisters* regs,
                           bool returnAddress);
bool UnwindByCallFrameInfo(uint32_t base, UnwoundRegisters* regs, bool returnAddress);

// How many records a lookup reads at most, and the longest record it takes.
const uint32_t MaxCallFrameRecords = 20000;
const uint32_t MaxCallFrameRecordSize = 1024;
