// The instruction decoder: walks the operand scripts of OpcodeTables.cpp over
// the bytes of one instruction.
#include "disasm/Decoder.h"

#include <stddef.h>
#include <string.h>

#include "disasm/LineLayout.h"
#include "disasm/OpcodeTables.h"
#include "disasm/TextPieces.h"
#include "support/SafeMemory.h"

CodeWindow::CodeWindow(uint32_t start, uint32_t size)
    : Start(start), Size(size), Position(0), CacheOffset(0), CacheCount(0), CacheValid(false),
      CacheShort(false), CacheWhole(0) {
  Text[0] = '\0';
}

namespace {

// Eight hex digits, no prefix.
Inline void PutAddress(BoundedText& t, uint32_t value) { t.PutHex(value, 8); }

// "0x" and the value's hex digits at its own width, leading zeros dropped.
Inline void PutImmediate(BoundedText& t, uint32_t value, uint32_t bytes) {
  if (bytes < 4) value &= (1u << (8 * bytes)) - 1;
  uint32_t digits = value ? (35 - uint32_t(__builtin_clz(value))) / 4 : 1;
  t.PutPiece<2>("0x", 2);
  t.PutHex(value, digits);
}

struct SizeInfo {
  ShortText Label;
  uint8_t Bytes;
};
constexpr SizeInfo SizeNone = {{"", 0}, 0};
constexpr SizeInfo SizeByteLabel = {{"byte ptr ", 9}, 1};
constexpr SizeInfo SizeWordLabel = {{"word ptr ", 9}, 2};
constexpr SizeInfo SizeDwordLabel = {{"dword ptr ", 10}, 4};
constexpr SizeInfo SizeFwordLabel = {{"fword ptr ", 10}, 6};
constexpr SizeInfo SizeQwordLabel = {{"qword ptr ", 10}, 8};
constexpr SizeInfo SizeTbyteLabel = {{"tbyte ptr ", 10}, 10};

// A 16-byte move of an entry's mnemonic: the text, its padding and its length.
static_assert(offsetof(OpcodeEntry, Mnemonic) == 0 &&
                  offsetof(OpcodeEntry, Script) >= ShortTextSize,
              "the mnemonic leads its entry");
static_assert(sizeof(ShortText) == ShortTextSize, "short texts are 16 bytes");

static_assert(PrefixTextSize % 16 == 0 && MnemonicTextSize % 16 == 0 && OperandTextSize % 16 == 0,
              "texts are copied in 16-byte moves");

constexpr int NoSegment = -1;

// The state of one decode.
struct DecodeState {
  const uint8_t* Bytes;  // 16 bytes; those past Available are zero
  uint32_t Taken;
  uint32_t Address;
  uint8_t OpcodeByte;
  uint32_t OpcodeIndex;
  bool OperandSize32;
  bool AddressSize32;
  uint8_t Mod, Reg, Rm;
  const SizeInfo* Size;
  int SegmentOverride;
  bool WordSource;
  bool ModRMDone;
  // The r/m operand as decoded: a register of Form (Mod 3), or memory. Read
  // only once the ModR/M byte is decoded; zeroed with the state in one move.
  enum RegisterForm : uint8_t { Form8, Form16, Form32 };
  struct {
    uint32_t Address;
    uint32_t Displacement;
    RegisterForm Form;
    bool AddressSize32;
    bool Direct;                 // a displacement alone, written as an address
    uint8_t Base, Index, Scale;  // index 4: none
  } Memory;
  BoundedText Prefix;
  BoundedText Mnemonic;
  BoundedText Operand;
  const uint8_t* Script;

  // Bytes past the 16-byte buffer still count; their value does not matter, and
  // zero (add) ends any run of prefixes.
  Inline uint8_t Take() {
    uint8_t b = Taken < MaxInstructionBytes ? Bytes[Taken] : 0;
    ++Taken;
    return b;
  }
  // Little-endian values; one load when they lie inside the buffer.
  Inline uint32_t Take16() {
    if (Taken + 2 <= MaxInstructionBytes) {
      uint16_t v;
      memcpy(&v, Bytes + Taken, 2);
      Taken += 2;
      return v;
    }
    uint32_t lo = Take();
    return lo | (uint32_t(Take()) << 8);
  }
  Inline uint32_t Take32() {
    if (Taken + 4 <= MaxInstructionBytes) {
      uint32_t v;
      memcpy(&v, Bytes + Taken, 4);
      Taken += 4;
      return v;
    }
    uint32_t lo = Take16();
    return lo | (Take16() << 16);
  }

  Inline void PutReg16Or32(uint8_t n) {
    if (OperandSize32) Operand.Put('e');
    Operand.PutPiece<2>(Reg16Names + 2 * n, 2);
  }

  Inline void TakeOpcode() {
    uint8_t b = Take();
    OpcodeByte = b;
    OpcodeIndex = b;
    UseEntry(OpcodeTable[b]);
  }

  Inline void UseEntry(const OpcodeEntry& e) {
    Mnemonic.PutPiece<ShortTextSize>(reinterpret_cast<const char*>(&e), e.MnemonicLength);
    Script = e.Script;
  }

  Inline void PutSegmentOverride(BoundedText& t) {
    if (SegmentOverride != NoSegment) {
      const OpcodeEntry& e = OpcodeTable[SegmentOverride];
      t.PutPiece<ShortTextSize>(reinterpret_cast<const char*>(&e), e.MnemonicLength);
    }
  }

  // Takes the ModR/M byte with its SIB and displacement. The r/m operand's
  // text is written where an op places it (PutMemoryText), from what is kept here.
  Inline void DecodeModRMByte() {
    uint8_t b = Take();
    Mod = b >> 6;
    Reg = (b >> 3) & 7;
    Rm = b & 7;
    if (Mod == 3) {
      // The size in force now decides the register's name.
      Memory.Form = Size->Bytes <= 1 ? Form8 : OperandSize32 && !WordSource ? Form32 : Form16;
      return;
    }
    Memory.AddressSize32 = AddressSize32;
    Memory.Index = 4;
    if (AddressSize32) {
      Memory.Base = Rm;
      if (Rm == 4) {
        uint8_t sib = Take();
        Memory.Base = sib & 7;
        Memory.Index = (sib >> 3) & 7;
        Memory.Scale = uint8_t(1u << (sib >> 6));
      }
      Memory.Direct = Mod == 0 && Memory.Base == 5;
      if (Memory.Direct) Memory.Address = Take32();
    } else {
      Memory.Direct = Mod == 0 && Rm == 6;
      if (Memory.Direct) Memory.Address = Take16();
    }
    if (Mod == 1) {
      Memory.Displacement = Take();
    } else if (Mod == 2) {
      Memory.Displacement = AddressSize32 ? Take32() : Take16();
    }
  }

  Inline void PutMemoryText(BoundedText& t) {
    if (!ModRMDone) return;
    if (Mod == 3) {
      if (Memory.Form == Form8) {
        t.PutPiece<2>(Reg8Names + 2 * Rm, 2);
      } else {
        if (Memory.Form == Form32) t.Put('e');
        t.PutPiece<2>(Reg16Names + 2 * Rm, 2);
      }
      return;
    }
    t.Put('[');
    if (Memory.Direct) {
      PutAddress(t, Memory.Address);
    } else if (Memory.AddressSize32) {
      t.PutPiece<4>(Reg32Names[Memory.Base], 3);
    } else {
      t.PutPiece<ShortTextSize>(Address16Forms[Rm].Text, Address16Forms[Rm].Length);
    }
    if (Memory.Index != 4) {
      t.Put('+');
      t.PutPiece<4>(Reg32Names[Memory.Index], 3);
      if (Memory.Scale != 1) {
        t.Put('*');
        t.Put(char('0' + Memory.Scale));
      }
    }
    if (Mod == 1) {
      int8_t d = int8_t(Memory.Displacement);
      if (d < 0) {
        t.Put('-');
        PutImmediate(t, uint32_t(-int(d)), 1);
      } else if (d > 0) {
        t.Put('+');
        PutImmediate(t, uint32_t(d), 1);
      }
    } else if (Mod == 2 && Memory.Displacement != 0) {
      t.Put('+');
      PutImmediate(t, Memory.Displacement, Memory.AddressSize32 ? 4 : 2);
    }
    t.Put(']');
  }

  Inline void PutRelativeTarget(uint32_t displacement) {
    uint32_t target = Address + Taken + displacement;
    if (!AddressSize32) target &= 0xFFFF;
    PutAddress(Operand, target);
  }

  // Runs one op; the ops with an argument take it from the script. False
  // ends the walk.
  Inline bool Run(ScriptOp op) {
    switch (op) {
      case ScriptOp::FarPointer: {
        uint32_t offset = OperandSize32 ? Take32() : Take16();
        uint32_t selector = Take16();
        Operand.PutHex(selector, 4);
        Operand.Put(':');
        PutAddress(Operand, offset);
        break;
      }
      case ScriptOp::AddressSizePrefix:
        AddressSize32 = false;
        TakeOpcode();
        break;
      case ScriptOp::OperandSizePrefix:
        OperandSize32 = false;
        TakeOpcode();
        break;
      case ScriptOp::SegmentPrefix:
        SegmentOverride = OpcodeByte;
        Mnemonic.Clear();
        TakeOpcode();
        break;
      case ScriptOp::RepeatPrefix:
        if (Prefix.Length() != 0) Prefix.Put(' ');
        Prefix.PutFromBuffer<MnemonicTextSize>(Mnemonic.Data, Mnemonic.Length());
        Mnemonic.Clear();
        TakeOpcode();
        break;
      case ScriptOp::TwoByteEscape: {
        uint8_t b = Take();
        WordSource = b == 0xB7 || b == 0xBF;
        OpcodeByte = b;
        OpcodeIndex = TwoByteOpcodeIndex(b);
        UseEntry(OpcodeTable[OpcodeIndex]);
        break;
      }
      case ScriptOp::GroupMnemonic: {
        const ShortText& name = GroupMnemonicTable[*Script++][Reg];
        Mnemonic.PutPiece<ShortTextSize>(name.Text, name.Length);
        break;
      }
      case ScriptOp::GroupEntry: {
        uint8_t row = *Script++;
        UseEntry(GroupTable[row][Reg]);
        break;
      }
      case ScriptOp::FpuEscape: {
        uint32_t row = 2u * (OpcodeByte & 7);
        uint32_t column = Reg;
        if (Mod == 3) {
          ++row;
          if (row == 3 && Reg > 3) {
            row = Reg + 12u;
            column = Rm;
          } else if (row == 7) {
            column = Reg == 4 ? Rm : 7;
          }
        }
        UseEntry(GroupTable[row][column]);
        break;
      }
      case ScriptOp::SizeByte: Size = &SizeByteLabel; break;
      case ScriptOp::SizeWord: Size = &SizeWordLabel; break;
      case ScriptOp::SizeDword: Size = &SizeDwordLabel; break;
      case ScriptOp::SizeQword: Size = &SizeQwordLabel; break;
      case ScriptOp::SizeTbyte: Size = &SizeTbyteLabel; break;
      case ScriptOp::SizeWordOrDword:
        Size = OperandSize32 ? &SizeDwordLabel : &SizeWordLabel;
        break;
      case ScriptOp::SizeFarPointer:
        Size = OperandSize32 ? &SizeFwordLabel : &SizeDwordLabel;
        break;
      case ScriptOp::SizeDword32:
        OperandSize32 = true;
        Size = &SizeDwordLabel;
        break;
      case ScriptOp::Nothing: break;
      case ScriptOp::RegAL:
        Reg = 0;
        Operand.PutPiece<2>("al", 2);
        break;
      case ScriptOp::RegAccumulator:
        Reg = 0;
        PutReg16Or32(0);
        break;
      case ScriptOp::Reg8FromOpcode:
        Reg = OpcodeByte & 7;
        Operand.PutPiece<2>(Reg8Names + 2 * Reg, 2);
        break;
      case ScriptOp::Reg8: Operand.PutPiece<2>(Reg8Names + 2 * Reg, 2); break;
      case ScriptOp::Reg8Fixed:
        Reg = *Script++ & 7;
        Operand.PutPiece<2>(Reg8Names + 2 * Reg, 2);
        break;
      case ScriptOp::Reg16Or32FromOpcode:
        Reg = OpcodeByte & 7;
        PutReg16Or32(Reg);
        break;
      case ScriptOp::Reg16Or32: PutReg16Or32(Reg); break;
      case ScriptOp::Reg16Fixed:
        Reg = *Script++ & 7;
        Operand.PutPiece<2>(Reg16Names + 2 * Reg, 2);
        break;
      case ScriptOp::SegRegFromOpcode:
        Reg = (OpcodeByte >> 3) & 7;
        PutSegReg();
        break;
      case ScriptOp::SegReg: PutSegReg(); break;
      case ScriptOp::SpecialRegister:
        Operand.Put((OpcodeByte & 4) ? 't' : (OpcodeByte & 1) ? 'd' : 'c');
        Operand.Put('r');
        Operand.Put(char('0' + Reg));
        break;
      case ScriptOp::Literal: Operand.Put(char(*Script++)); break;
      case ScriptOp::StI: PutStackRegister(); break;
      case ScriptOp::StStI:
        Operand.PutPiece<4>("st,", 3);
        PutStackRegister();
        break;
      case ScriptOp::StISt:
        PutStackRegister();
        Operand.PutPiece<4>(",st", 3);
        break;
      case ScriptOp::RmOperandSized:
        if (Mod != 3) Operand.PutPiece<ShortTextSize>(Size->Label.Text, Size->Label.Length);
        PutSegmentOverride(Operand);
        PutMemoryText(Operand);
        break;
      case ScriptOp::RmOperand:
        PutSegmentOverride(Operand);
        PutMemoryText(Operand);
        break;
      case ScriptOp::Imm8: {
        uint8_t b = Take();
        if (OpcodeIndex == 0xD4 || OpcodeIndex == 0xD5) {
          if (b != 0x0A) Operand.PutPiece<4>(UndefinedText, 3);
        } else {
          PutImmediate(Operand, b, 1);
        }
        break;
      }
      case ScriptOp::Imm16: PutImmediate(Operand, Take16(), 2); break;
      case ScriptOp::Immediate:
        if (OperandSize32) {
          PutImmediate(Operand, Take32(), 4);
        } else {
          PutImmediate(Operand, Take16(), 2);
        }
        break;
      case ScriptOp::HexByte: Operand.PutHex(Take(), 2); break;
      case ScriptOp::DirectAddress: {
        uint32_t value = AddressSize32 ? Take32() : Take16();
        PutSegmentOverride(Operand);
        Operand.Put('[');
        PutAddress(Operand, value);
        Operand.Put(']');
        break;
      }
      case ScriptOp::RelativeShort: {
        if (OpcodeIndex == 0xE3 && AddressSize32) {
          Mnemonic.Clear();
          Mnemonic.PutPiece<6>("jecxz", 5);
        }
        int8_t d = int8_t(Take());
        PutRelativeTarget(uint32_t(int32_t(d)));
        break;
      }
      case ScriptOp::RelativeNear: {
        uint32_t d = AddressSize32 ? Take32() : Take16();
        PutRelativeTarget(d);
        break;
      }
      case ScriptOp::StringWidth:
        if ((OpcodeByte & 1) && OperandSize32 && Mnemonic.Length() >= 5) Mnemonic.Data[4] = 'd';
        break;
      case ScriptOp::WideMnemonic: {
        uint8_t arg = *Script++;
        if (OperandSize32) {
          if (arg == 0) {
            Mnemonic.Clear();
            Mnemonic.PutPiece<5>("cwde", 4);
          } else {
            if (Mnemonic.Length() > arg) Mnemonic.At = Mnemonic.Data + arg;
            Mnemonic.Put('d');
            if (arg == 1) Mnemonic.Put('q');
          }
        }
        break;
      }
      default:
        // No script holds another op; end the walk rather than guess.
        return false;
    }
    return true;
  }

  Inline void PutSegReg() {
    if (Reg < 6) {
      Operand.Put(SegmentLetters[Reg]);
      Operand.Put('s');
    } else {
      Operand.PutPiece<2>("??", 2);  // 6 and 7 name no segment register
    }
  }

  Inline void PutStackRegister() {
    Operand.PutPiece<4>("st(", 3);
    Operand.Put(char('0' + Rm));
    Operand.Put(')');
  }

  Inline void Walk() {
    for (;;) {
      uint8_t code = *Script++;
      if (!Run(ScriptOp(code & ScriptOpMask))) return;
      switch (ScriptFlag(code & ScriptFlagMask)) {
        case ScriptFlag::Next: break;
        case ScriptFlag::DecodeModRM:
          if (!ModRMDone) {
            DecodeModRMByte();
            ModRMDone = true;
          }
          break;
        case ScriptFlag::Comma: Operand.Put(','); break;
        default: return;
      }
    }
  }
};

// Copies the bytes at the window's position: min(16, Size - Position), less
// where memory cannot be read. The window keeps one read of up to 128 bytes so
// that a pass over a listing window reads memory once.
// source is where the decode reads them: the copy in dest, or the same 16
// bytes in the cache, which spares the first opcode byte a trip through the copy.
Inline uint32_t FetchBytes(CodeWindow& w, uint8_t* dest, const uint8_t*& source) {
  uint32_t pos = w.Position;
  source = dest;
  // Most decodes find 16 bytes in the cache, and the window goes on past them.
  uint32_t offset = pos - w.CacheOffset;  // wraps to a large value below the cache
  if (offset < w.CacheWhole && pos < w.Size && w.Size - pos >= MaxInstructionBytes) {
    memcpy(dest, w.Cache + offset, MaxInstructionBytes);
    source = w.Cache + offset;
    return MaxInstructionBytes;
  }
  uint32_t remaining = pos < w.Size ? w.Size - pos : 0;
  uint32_t need = remaining < MaxInstructionBytes ? remaining : MaxInstructionBytes;
  bool covered = w.CacheValid && pos >= w.CacheOffset && pos - w.CacheOffset <= w.CacheCount &&
                 (pos - w.CacheOffset + need <= w.CacheCount || w.CacheShort);
  if (!covered && need != 0) {
    uint32_t want = remaining < CodeWindowCacheSize ? remaining : CodeWindowCacheSize;
    w.CacheCount = SafeRead(w.Start + pos, w.Cache, want);
    w.CacheShort = w.CacheCount < want;
    w.CacheOffset = pos;
    w.CacheValid = true;
    w.CacheWhole = w.CacheCount >= MaxInstructionBytes ? w.CacheCount - MaxInstructionBytes + 1 : 0;
  }
  uint32_t have = 0;
  if (w.CacheValid && pos >= w.CacheOffset && pos - w.CacheOffset <= w.CacheCount)
    have = w.CacheCount - (pos - w.CacheOffset);
  uint32_t available = need < have ? need : have;
  const uint8_t* from = w.Cache + (pos - w.CacheOffset);
  if (available == MaxInstructionBytes) {
    memcpy(dest, from, MaxInstructionBytes);  // the common case, a fixed-size copy
  } else {
    for (uint32_t i = 0; i < MaxInstructionBytes; ++i) dest[i] = i < available ? from[i] : 0;
  }
  return available;
}

}  // namespace

namespace {

// The decode, with the operand text written to operands (OperandTextSize characters).
Inline void Decode(CodeWindow& window, DecodedInstruction& out, char* operands) {
  out.Address = window.Start + window.Position;
  DecodeState s;
  out.Available = FetchBytes(window, out.Bytes, s.Bytes);
  s.Taken = 0;
  s.Address = out.Address;
  s.OperandSize32 = true;
  s.AddressSize32 = true;
  s.Mod = s.Reg = s.Rm = 0;
  s.Size = &SizeNone;
  s.SegmentOverride = NoSegment;
  s.WordSource = false;
  s.ModRMDone = false;
  s.Memory = {};
  s.Prefix.Init(out.PrefixText, PrefixTextSize);
  s.Mnemonic.Init(out.MnemonicText, MnemonicTextSize);
  s.Operand.Init(operands, OperandTextSize);

  s.TakeOpcode();
  s.Walk();

  out.Length = s.Taken;
  out.Fits = out.Length <= out.Available;
  out.PrefixLength = s.Prefix.Length();
  out.MnemonicLength = s.Mnemonic.Length();
  out.OperandLength = s.Operand.Length();
  s.Prefix.Terminate();
  s.Mnemonic.Terminate();
  s.Operand.Terminate();
}

}  // namespace

void DecodeInstruction(CodeWindow& window, DecodedInstruction& out) {
  Decode(window, out, out.OperandText);
}

DecodedInstruction DecodeInstruction(CodeWindow& window) {
  DecodedInstruction d;
  DecodeInstruction(window, d);
  return d;
}

bool DecodeNext(CodeWindow& window, uint32_t& length, uint32_t& address) {
  // The operands are decoded straight into the line at their usual column, so
  // that the common line needs no copy of them.
  DecodedInstruction d;
  Decode(window, d, window.Text + TailColumn);
  address = d.Address;
  length = d.Length;
  FormatInstructionLineAroundOperands(d, window.Text);
  if (!d.Fits) return false;
  window.Position += d.Length;
  return true;
}
