#pragma once
// The constant tables that drive the disassembler.
//
// Every opcode has an entry: a mnemonic and an operand script. A script is a
// byte string; each byte holds an op (low six bits) and a flag (top two bits),
// and the ops marked "argument" below are followed by one argument byte. The
// decoder (Decoder.cpp) walks the script op by op.
#include <stdint.h>

enum class ScriptOp : uint8_t {
  FarPointer = 0,
  AddressSizePrefix = 1,
  RegAL = 2,
  WideMnemonic = 3,  // argument: position
  RegAccumulator = 4,
  Reg8FromOpcode = 5,
  Reg8 = 6,
  Reg8Fixed = 7,  // argument: register number
  SizeByte = 8,
  Literal = 9,  // argument: character
  SpecialRegister = 10,
  SizeDword = 11,
  SizeDword32 = 12,
  FpuEscape = 13,
  SizeFarPointer = 14,
  GroupMnemonic = 15,  // argument: GroupMnemonicTable row
  GroupEntry = 16,     // argument: GroupTable row
  Imm8 = 17,
  StI = 18,
  StISt = 19,
  Immediate = 20,
  Imm16 = 21,
  RmOperandSized = 22,
  RmOperand = 23,
  Nothing = 24,
  DirectAddress = 25,
  TwoByteEscape = 26,
  OperandSizePrefix = 27,
  SizeQword = 28,
  RelativeNear = 29,
  RelativeShort = 30,
  RepeatPrefix = 31,
  SegmentPrefix = 32,
  SegRegFromOpcode = 33,
  SegReg = 34,
  StStI = 35,
  StringWidth = 36,
  SizeTbyte = 37,
  HexByte = 38,
  SizeWordOrDword = 39,
  Reg16Or32FromOpcode = 40,
  Reg16Or32 = 41,
  SizeWord = 42,
  // 43 is not used.
  Reg16Fixed = 44,  // argument: register number
};

// What follows an op, in the top two bits of its script byte.
enum class ScriptFlag : uint8_t {
  Next = 0x00,
  DecodeModRM = 0x40,
  Comma = 0x80,
  End = 0xC0,
};

constexpr uint8_t ScriptOpMask = 0x3F;
constexpr uint8_t ScriptFlagMask = 0xC0;

// Short texts of the tables are kept in 16 bytes each, zero-padded with the
// length last, so that the decoder copies one with a single fixed-size move.
constexpr uint32_t ShortTextSize = 16;

struct ShortText {
  char Text[ShortTextSize - 1];
  uint8_t Length;  // strlen(Text), kept so that the decoder need not count
};

struct OpcodeEntry {
  char Mnemonic[ShortTextSize - 1];  // lower case, possibly empty; zero-padded
  uint8_t MnemonicLength;
  const uint8_t* Script;
};

constexpr uint32_t OpcodeTableSize = 356;
constexpr uint32_t UndefinedTwoByteIndex = 0x104;

// 0x00-0xFF: one-byte opcodes; 0x100-0x163: the two-byte opcodes 0F xx.
extern const OpcodeEntry OpcodeTable[OpcodeTableSize];
// Mnemonics of the groups whose operands come from the opcode's own script.
extern const ShortText GroupMnemonicTable[5][8];
// Whole entries: the floating-point escapes (rows 0-19) and groups F6, F7, FF, 0F 01.
extern const OpcodeEntry GroupTable[24][8];

// The OpcodeTable index of the two-byte opcode 0F b.
inline uint32_t TwoByteOpcodeIndex(uint8_t b) {
  if (b <= 0x06) return 0x100 + b;
  if (b >= 0x20 && b <= 0x26) return b + 0xE7u;
  if (b >= 0x30 && b <= 0x32) return b + 0xDEu;
  if (b >= 0x7F && b <= 0xCF) return b + 0x94u;
  return UndefinedTwoByteIndex;
}

// Name tables of the operand text.
extern const char Reg8Names[];           // "alcldlblahchdhbh", two letters each
extern const char Reg16Names[];          // "axcxdxbxspbpsidi"; a 32-bit name is "e" + this
extern const char* const Reg32Names[8];  // each with its terminator: 4 bytes
extern const ShortText Address16Forms[8];
extern const char SegmentLetters[];  // "ecsdfg": es, cs, ss, ds, fs, gs
extern const char HexDigits[];       // "0123456789abcdef"
extern const char UndefinedText[];   // "???"
