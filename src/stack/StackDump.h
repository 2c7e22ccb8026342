#pragma once
// Lines of the stack dump: 16-byte blocks as hexadecimal cells and a text
// column. No windows.h here, so that the formatting builds natively too.
#include <stdint.h>

// Room for one line; a complete line holds at most 103 characters.
const uint32_t StackDumpLineSize = 200;

// Receives each formatted line (CR LF included, no terminator counted).
typedef void (*StackDumpSink)(void* context, const char* line, uint32_t length);

// Formats the line for the block that starts at `block` (a multiple of 16),
// showing `count` bytes taken from `bytes` at addresses first..first+count-1
// (all inside the block); every other cell is blank. Returns the length.
uint32_t FormatStackDumpLine(uint32_t block, uint32_t first, uint32_t count, const uint8_t* bytes,
                             char* line);

// Dumps first..first+extent (inclusive), clipped to lowest..highest (the
// stack's own bytes), read through SafeRead. The dump stops at the first byte
// that cannot be read: that line shows the bytes before it and blank cells
// after, and no further line follows. A range that wraps past the top of the
// address space, or lies outside the bounds, gives no line. True when every
// byte of the clipped range was shown (an empty range included).
bool DumpStackRange(uint32_t first, uint32_t extent, uint32_t lowest, uint32_t highest,
                    StackDumpSink sink, void* context);

// A frame's dump in a report: a clipped range of at most StackDumpBound bytes
// is dumped whole. A longer one keeps the lines of its first and its last
// StackDumpKept bytes (whole 16-byte blocks, the first and last lines as
// DumpStackRange gives them) and one line in place of the blocks between:
//   "*** %u bytes of the stack dump left out: %08X to %08X\r\n"
// (their count in decimal, the first and the last address left out). A head
// that stops at an unreadable byte ends the dump there, as DumpStackRange does.
const uint32_t StackDumpBound = 16 * 1024;
const uint32_t StackDumpKept = 8 * 1024;
void DumpStackRangeBounded(uint32_t first, uint32_t extent, uint32_t lowest, uint32_t highest,
                           StackDumpSink sink, void* context);

// The line in place of the bytes from..to (inclusive). Returns the length.
uint32_t FormatDumpCutLine(uint32_t from, uint32_t to, char* line);
