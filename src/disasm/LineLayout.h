#pragma once
// One instruction line: address, bytes in hex, then prefix, mnemonic and
// operands at preferred columns that give way to long parts.
#include <stdint.h>

#include "disasm/Decoder.h"

// Columns count from 0 at the line's first character.
constexpr int HeadColumn = 26;     // the mnemonic, or the prefix text when there is one
constexpr int TailColumn = 34;     // the operands, or the mnemonic after a prefix text
constexpr int LineEndColumn = 77;  // a line ends by here where its parts allow

// Writes the line of d into out (zero-terminated, no line break) and returns
// its length. Never writes more than capacity characters, terminator included.
uint32_t FormatInstructionLine(const DecodedInstruction& d, char* out, uint32_t capacity);

// DecodeNext's layout: as FormatInstructionLine into a window's Text, where
// the operand text of d already stands at TailColumn (d.OperandText is not
// used, and may be filled from there).
uint32_t FormatInstructionLineAroundOperands(DecodedInstruction& d,
                                             char (&text)[CodeWindowTextSize]);
