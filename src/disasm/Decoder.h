#pragma once
// Decoding one 32-bit x86 instruction from a window of the process's memory.
#include <stdint.h>

constexpr uint32_t MaxInstructionBytes = 16;
constexpr uint32_t CodeWindowTextSize = 2048;
// Room for the window's bytes, read once and kept: the listing's windows are at
// most 128 bytes, so one read serves a whole try. Larger windows refill it.
constexpr uint32_t CodeWindowCacheSize = 128;

// A window of memory being disassembled. Owns no resources.
struct CodeWindow {
  CodeWindow(uint32_t start, uint32_t size);

  uint32_t Start;
  uint32_t Size;
  uint32_t Position;              // offset from Start of the next instruction
  char Text[CodeWindowTextSize];  // line of the last decoded instruction

  // Bytes [CacheOffset, CacheOffset + CacheCount) of the window as read
  // through SafeRead; bytes that could not be read are not in it.
  uint32_t CacheOffset;
  uint32_t CacheCount;
  bool CacheValid;
  bool CacheShort;      // the read ran into unreadable memory: nothing lies beyond
  uint32_t CacheWhole;  // offsets below this (from CacheOffset) have 16 bytes in the cache
  uint8_t Cache[CodeWindowCacheSize];
};

constexpr uint32_t PrefixTextSize = 128;  // 16 repeat prefixes of 7 characters at most
constexpr uint32_t MnemonicTextSize = 32;
constexpr uint32_t OperandTextSize = 128;

struct DecodedInstruction {
  uint32_t Address;  // Start + Position when the decode began
  uint8_t Bytes[MaxInstructionBytes];
  uint32_t Available;  // bytes of Bytes that were read from memory
  uint32_t Length;     // bytes the decode took, also those past Available
  bool Fits;           // Length <= Available
  char PrefixText[PrefixTextSize];
  char MnemonicText[MnemonicTextSize];
  char OperandText[OperandTextSize];
  uint32_t PrefixLength;
  uint32_t MnemonicLength;
  uint32_t OperandLength;
};

// Decodes the instruction at window.Position. Changes neither Position nor Text.
// Memory that cannot be read counts as not available: such an instruction does
// not fit.
DecodedInstruction DecodeInstruction(CodeWindow& window);
void DecodeInstruction(CodeWindow& window, DecodedInstruction& out);

// The listing's step: decodes the instruction at window.Position and writes its
// line (LineLayout.h) into window.Text. Gives its address and length in any
// case; when it fits, moves Position past it and returns true, else returns false.
bool DecodeNext(CodeWindow& window, uint32_t& length, uint32_t& address);
