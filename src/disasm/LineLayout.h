#pragma once
// One instruction line: address, bytes in hex, then prefix, mnemonic and
// operands at preferred columns (26 and 34) that give way to long parts.
#include <stdint.h>

#include "disasm/Decoder.h"

// Writes the line of d into out (zero-terminated, no line break) and returns
// its length. Never writes more than capacity characters, terminator included.
uint32_t FormatInstructionLine(const DecodedInstruction& d, char* out, uint32_t capacity);

// Decodes the instruction at window.Position into window.Text. Gives its
// address and length in any case; when it fits, moves Position past it and
// returns true, else returns false.
bool DecodeNext(CodeWindow& window, uint32_t& length, uint32_t& address);
