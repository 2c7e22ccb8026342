// The instruction tables as data, laid out like the opcode maps: one-byte
// opcodes by row (high digit) and column (low digit), the two-byte opcodes by
// second byte, then the group tables.
#include "disasm/OpcodeTables.h"

#include <stddef.h>

namespace {

// A script byte: an op and the flag that follows it.
constexpr uint8_t operator|(ScriptOp op, ScriptFlag flag) { return uint8_t(uint8_t(op) | uint8_t(flag)); }

// Shorthands for the scripts: O:: the ops; N = Next, M = DecodeModRM, C = Comma, E = End.
using O = ScriptOp;
// Op and flag share one byte, so their bits must stay apart. Next stands where neither a comma nor
// the end follows: before a parameter byte, or where the op itself leads on to another table
// entry.
constexpr ScriptFlag N = ScriptFlag::Next;
// Set on the op that opens a script, mostly one that chooses the operand size, so the ModRM byte
// is known before an operand or a group lookup needs it.
constexpr ScriptFlag M = ScriptFlag::DecodeModRM;
constexpr ScriptFlag C = ScriptFlag::Comma;
// End marks the last op, not the last byte: in {Reg8Fixed | E, 1} the parameter still follows, so
// it has to be taken before the script is left.
constexpr ScriptFlag E = ScriptFlag::End;

// Scripts, named after their labels: E r/m, G reg field, Z register in the low
// opcode bits, I immediate, J relative target, O direct address, A far pointer,
// H hex byte, S segment register, C special register, R 32-bit r/m register;
// b/w/d/v/p/q/t the size. "Sz" stands for the star: a memory operand is written
// with its size label.
const uint8_t None[] = {O::Nothing | E};
// The byte after the op is its parameter. The tables pair 5 with pusha and pushf, 4 with popa,
// popf, iret and outsw, 3 with insw, 1 with cwd and 0 with cbw, so changing a number here affects
// each mnemonic that shares the script.
const uint8_t Wide5[] = {O::WideMnemonic | E, 5};
const uint8_t Wide4[] = {O::WideMnemonic | E, 4};
const uint8_t Wide3[] = {O::WideMnemonic | E, 3};
const uint8_t Wide1[] = {O::WideMnemonic | E, 1};
const uint8_t Wide0[] = {O::WideMnemonic | E, 0};
const uint8_t Str[] = {O::StringWidth | E};
// Script order is text order, not encoding order. For 00 C8 the ModRM byte C8 has reg 1 and r/m 0,
// which gives al, then cl; Gb_Eb swaps the two operand ops, so 02 C8 gives cl, then al.
const uint8_t Eb_Gb[] = {O::SizeByte | M, O::RmOperand | C, O::Reg8 | E};
const uint8_t Ev_Gv[] = {O::SizeWordOrDword | M, O::RmOperand | C, O::Reg16Or32 | E};
const uint8_t Gb_Eb[] = {O::SizeByte | M, O::Reg8 | C, O::RmOperand | E};
// The size op describes the memory operand, here a far pointer, while the register keeps its 16 or
// 32 bits. It comes first because RmOperand depends on it.
const uint8_t Gv_Ep[] = {O::SizeFarPointer | M, O::Reg16Or32 | C, O::RmOperand | E};
const uint8_t Gv_Ev[] = {O::SizeWordOrDword | M, O::Reg16Or32 | C, O::RmOperand | E};
// The accumulator forms have no ModRM byte: the immediate follows the opcode directly, so a
// DecodeModRM flag here would swallow its first byte.
const uint8_t AL_Ib[] = {O::RegAL | C, O::Imm8 | E};
const uint8_t eAX_Iv[] = {O::RegAccumulator | C, O::Immediate | E};
// The opcode itself holds the segment number in bits 3 to 5: 06 gives 0 (es), 1E gives 3 (ds), and
// the second byte A8 gives 5 (gs).
const uint8_t SregOp[] = {O::SegRegFromOpcode | E};
// The register is the low three bits of the opcode, so eight neighbouring table cells share this
// script: 41 is inc with register 1, ecx.
const uint8_t Zv[] = {O::Reg16Or32FromOpcode | E};
const uint8_t Iv[] = {O::Immediate | E};
const uint8_t Ib[] = {O::Imm8 | E};
const uint8_t Gv_Ev_Ib[] = {O::SizeWordOrDword | M, O::Reg16Or32 | C, O::RmOperand | C, O::Imm8 | E};
const uint8_t Gv_Ev_Iv[] = {O::SizeWordOrDword | M, O::Reg16Or32 | C, O::RmOperand | C, O::Immediate | E};
const uint8_t Jb[] = {O::RelativeShort | E};
// With an immediate as the source no register tells how wide a memory operand is, so it needs its
// size label. Eb_Gb can go without, since its register shows the width.
const uint8_t EbSz_Ib[] = {O::SizeByte | M, O::RmOperandSized | C, O::Imm8 | E};
const uint8_t EvSz_Iv[] = {O::SizeWordOrDword | M, O::RmOperandSized | C, O::Immediate | E};
const uint8_t Ew_Sw[] = {O::SizeWord | M, O::RmOperand | C, O::SegReg | E};
const uint8_t Sw_Ew[] = {O::SizeWord | M, O::SegReg | C, O::RmOperand | E};
const uint8_t Ev[] = {O::SizeWordOrDword | M, O::RmOperand | E};
const uint8_t Ap[] = {O::FarPointer | E};
// The address stands right after the opcode, without a ModRM byte. AL_Ob and Ob_AL differ only in
// which side of the comma it is written.
const uint8_t AL_Ob[] = {O::RegAL | C, O::DirectAddress | E};
const uint8_t Ob_AL[] = {O::DirectAddress | C, O::RegAL | E};
const uint8_t eAX_Ov[] = {O::RegAccumulator | C, O::DirectAddress | E};
const uint8_t Ov_eAX[] = {O::DirectAddress | C, O::RegAccumulator | E};
const uint8_t Zb_Ib[] = {O::Reg8FromOpcode | C, O::Imm8 | E};
const uint8_t Zv_Iv[] = {O::Reg16Or32FromOpcode | C, O::Immediate | E};
// This immediate has 16 bits whatever the operand size is, unlike Immediate, so an operand-size
// prefix must not change its length.
const uint8_t Iw[] = {O::Imm16 | E};
// Both immediates are taken in the order in which they stand in memory: C8 10 00 01 has the word
// 0010h first, then the byte 01.
const uint8_t Iw_Ib[] = {O::Imm16 | C, O::Imm8 | E};
const uint8_t Hb_AL[] = {O::HexByte | C, O::RegAL | E};
const uint8_t Hb_eAX[] = {O::HexByte | C, O::RegAccumulator | E};
const uint8_t AL_Hb[] = {O::RegAL | C, O::HexByte | E};
const uint8_t eAX_Hb[] = {O::RegAccumulator | C, O::HexByte | E};
// The 2 is the parameter of Reg16Fixed, the register number of dx. It stands directly after its op
// even when that op carries End; in DX_AL it therefore comes before the next op.
const uint8_t AL_DX[] = {O::RegAL | C, O::Reg16Fixed | E, 2};
const uint8_t eAX_DX[] = {O::RegAccumulator | C, O::Reg16Fixed | E, 2};
const uint8_t DX_AL[] = {O::Reg16Fixed | C, 2, O::RegAL | E};
const uint8_t DX_eAX[] = {O::Reg16Fixed | C, 2, O::RegAccumulator | E};
const uint8_t Jv[] = {O::RelativeNear | E};
// The scripts of prefixes and of the escape have no End, and nothing follows their single byte.
// The op itself has to move on to the entry of the next opcode byte; simply stepping forward would
// read past the array.
const uint8_t Prefix67[] = {O::AddressSizePrefix | N};
const uint8_t Prefix66[] = {O::OperandSizePrefix | N};
const uint8_t PrefixSeg[] = {O::SegmentPrefix | N};
// The 3 is a character to print and not a byte of the instruction: CC is one byte long, while the
// general form CD takes its number from memory through Hb.
const uint8_t Three[] = {O::Literal | E, '3'};
const uint8_t Hb[] = {O::HexByte | E};
const uint8_t Escape0F[] = {O::TwoByteEscape | N};
// The 0 after GroupMnemonic is a row of GroupMnemonicTable, and the ModRM reg field picks the
// column. The ModRM byte must be decoded first, and the table cell has an empty mnemonic because
// it is found only here.
const uint8_t Grp1_EbSz_Ib[] = {O::SizeByte | M, O::GroupMnemonic | N, 0, O::RmOperandSized | C, O::Imm8 | E};
// The operand is 16 or 32 bits wide but its immediate is one byte: 83 C0 05 is add with eax and 5
// in three bytes, where the 81 form needs six.
const uint8_t Grp1_EvSz_Ib[] = {O::SizeWordOrDword | M, O::GroupMnemonic | N, 0, O::RmOperandSized | C, O::Imm8 | E};
const uint8_t Grp1_EvSz_Iv[] = {O::SizeWordOrDword | M, O::GroupMnemonic | N, 0, O::RmOperandSized | C, O::Immediate | E};
const uint8_t Grp2_EbSz_Ib[] = {O::SizeByte | M, O::GroupMnemonic | N, 1, O::RmOperandSized | C, O::Imm8 | E};
const uint8_t Grp2_EvSz_Ib[] = {O::SizeWordOrDword | M, O::GroupMnemonic | N, 1, O::RmOperandSized | C, O::Imm8 | E};
// The count 1 is implied by the opcode, so it is written as a character and takes no byte: D1 E0
// is complete after two bytes.
const uint8_t Grp2_EbSz_1[] = {O::SizeByte | M, O::GroupMnemonic | N, 1, O::RmOperandSized | C, O::Literal | E, '1'};
const uint8_t Grp2_EvSz_1[] = {O::SizeWordOrDword | M, O::GroupMnemonic | N, 1, O::RmOperandSized | C, O::Literal | E, '1'};
// The last byte is register number 1 for Reg8Fixed, which is cl in Reg8Names.
const uint8_t Grp2_EbSz_CL[] = {O::SizeByte | M, O::GroupMnemonic | N, 1, O::RmOperandSized | C, O::Reg8Fixed | E, 1};
const uint8_t Grp2_EvSz_CL[] = {O::SizeWordOrDword | M, O::GroupMnemonic | N, 1, O::RmOperandSized | C, O::Reg8Fixed | E, 1};
const uint8_t Grp4_EbSz[] = {O::SizeByte | M, O::GroupMnemonic | N, 2, O::RmOperandSized | E};
const uint8_t Grp6_EwSz[] = {O::SizeWord | M, O::GroupMnemonic | N, 3, O::RmOperandSized | E};
const uint8_t Grp8_EwSz_Ib[] = {O::SizeWord | M, O::GroupMnemonic | N, 4, O::RmOperandSized | C, O::Imm8 | E};
// The parameter is a row of GroupTable, and the reg field picks a whole entry with its own script.
// Those scripts mostly begin with a size and DecodeModRM again, so the flag can be met twice in
// one instruction although there is only one ModRM byte to take.
const uint8_t Row20[] = {O::SizeByte | M, O::GroupEntry | N, 20};
const uint8_t Row21[] = {O::SizeWordOrDword | M, O::GroupEntry | N, 21};
// The size set here is only a start: the far call and far jump in row 22 use EpSz, which sets the
// far pointer size before their operand is written.
const uint8_t Row22[] = {O::SizeWordOrDword | M, O::GroupEntry | N, 22};
const uint8_t Row23[] = {O::SizeWord | M, O::GroupEntry | N, 23};
// All eight opcodes D8 to DF share this script. No size is set yet, because it depends on the
// entry found: D8 has dword memory operands and DC has qword ones.
const uint8_t Fpu[] = {O::Nothing | M, O::FpuEscape | N};
const uint8_t EbSz[] = {O::SizeByte | M, O::RmOperandSized | E};
const uint8_t EwSz[] = {O::SizeWord | M, O::RmOperandSized | E};
const uint8_t EdSz[] = {O::SizeDword | M, O::RmOperandSized | E};
const uint8_t EpSz[] = {O::SizeFarPointer | M, O::RmOperandSized | E};
const uint8_t EvSz[] = {O::SizeWordOrDword | M, O::RmOperandSized | E};
const uint8_t Gv_EbSz[] = {O::SizeByte | M, O::Reg16Or32 | C, O::RmOperandSized | E};
const uint8_t Gv_EwSz[] = {O::SizeWord | M, O::Reg16Or32 | C, O::RmOperandSized | E};
const uint8_t Ev_Gv_Ib[] = {O::SizeWordOrDword | M, O::RmOperand | C, O::Reg16Or32 | C, O::Imm8 | E};
const uint8_t Ev_Gv_CL[] = {O::SizeWordOrDword | M, O::RmOperand | C, O::Reg16Or32 | C, O::Reg8Fixed | E, 1};
// The register forms need the ModRM byte only for the stack register in its r/m field; no memory
// operand can occur, so no size is set.
const uint8_t ST_STi[] = {O::Nothing | M, O::StStI | E};
const uint8_t STi[] = {O::Nothing | M, O::StI | E};
// Used by the DC and DE register rows, where st(i) is the destination and so is written first, the
// reverse of ST_STi.
const uint8_t STi_ST[] = {O::Nothing | M, O::StISt | E};
const uint8_t EqSz[] = {O::SizeQword | M, O::RmOperandSized | E};
const uint8_t EtSz[] = {O::SizeTbyte | M, O::RmOperandSized | E};
const uint8_t PrefixRep[] = {O::RepeatPrefix | N};
// Moves to and from special registers are 32 bits wide even after an operand-size prefix, hence
// the fixed size. The script is the same for 0F 20, 21 and 24, so the kind of register has to come
// from the opcode.
const uint8_t Rd_Cd[] = {O::SizeDword32 | M, O::RmOperand | C, O::SpecialRegister | E};
const uint8_t Cd_Rd[] = {O::SizeDword32 | M, O::SpecialRegister | C, O::RmOperand | E};
// Serves 91 to 97. By the same rule 90 would exchange eax with itself, and it has its own cell as
// nop.
const uint8_t eAX_Zv[] = {O::RegAccumulator | C, O::Reg16Or32FromOpcode | E};

// Builds a table cell from a literal. N counts the terminator: "add" has N = 4, so three
// characters are copied and the length is 3. The script is kept as a pointer, so it must outlive
// the table, as the arrays above do.
template <size_t N>
constexpr OpcodeEntry Op(const char (&mnemonic)[N], const uint8_t* script) {
  // N must stay below the storage size, so at least one zero always follows the characters. The
  // longest mnemonic here, cmpxchg8b, has N = 10.
  static_assert(N < ShortTextSize, "mnemonic too long for its storage");
  OpcodeEntry e{};
  // The loop stops before the terminator; the zeroed entry supplies it along with the rest of the
  // padding.
  for (size_t i = 0; i + 1 < N; ++i) e.Mnemonic[i] = mnemonic[i];
  e.MnemonicLength = uint8_t(N - 1);
  e.Script = script;
  return e;
}
// A cell with a mnemonic alone has the script none.
template <size_t N>
constexpr OpcodeEntry Op(const char (&mnemonic)[N]) {
  // Points to a real script that ends at once and not to null, so a cell without operands is run
  // like the others.
  return Op(mnemonic, None);
}
// A cell with a label alone: the mnemonic comes from a group, or it is a prefix or the escape.
constexpr OpcodeEntry Op(const uint8_t* script) { return Op("", script); }

// The same storage rules as Op, for texts that have no script of their own.
template <size_t N>
constexpr ShortText Short(const char (&text)[N]) {
  static_assert(N < ShortTextSize, "text too long for its storage");
  ShortText t{};
  for (size_t i = 0; i + 1 < N; ++i) t.Text[i] = text[i];
  t.Length = uint8_t(N - 1);
  return t;
}
// An undefined opcode is an ordinary entry with text and an empty script. It decodes successfully
// and takes its opcode bytes, so a listing goes on after it instead of stopping.
#define UNDEF Op("???")

}  // namespace

// The position is the index, so a cell added or dropped shifts all that follow. The first 256
// cells are the one-byte opcodes; the two-byte map is packed behind them without its large gaps.
// From 0F 80 on the index is the second byte plus 0x94: 0F AF is at 0x143, imul. The two maps
// spell some conditions differently, such as jz for 74 and je for 0F 84.
const OpcodeEntry OpcodeTable[OpcodeTableSize] = {
    // 0x
    Op("add", Eb_Gb), Op("add", Ev_Gv), Op("add", Gb_Eb), Op("add", Gv_Ev),
    Op("add", AL_Ib), Op("add", eAX_Iv), Op("push", SregOp), Op("pop", SregOp),
    Op("or", Eb_Gb), Op("or", Ev_Gv), Op("or", Gb_Eb), Op("or", Gv_Ev),
    Op("or", AL_Ib), Op("or", eAX_Iv), Op("push", SregOp), Op(Escape0F),
    // 1x
    Op("adc", Eb_Gb), Op("adc", Ev_Gv), Op("adc", Gb_Eb), Op("adc", Gv_Ev),
    Op("adc", AL_Ib), Op("adc", eAX_Iv), Op("push", SregOp), Op("pop", SregOp),
    Op("sbb", Eb_Gb), Op("sbb", Ev_Gv), Op("sbb", Gb_Eb), Op("sbb", Gv_Ev),
    Op("sbb", AL_Ib), Op("sbb", eAX_Iv), Op("push", SregOp), Op("pop", SregOp),
    // 2x
    Op("and", Eb_Gb), Op("and", Ev_Gv), Op("and", Gb_Eb), Op("and", Gv_Ev),
    Op("and", AL_Ib), Op("and", eAX_Iv), Op("es:", PrefixSeg), Op("daa"),
    Op("sub", Eb_Gb), Op("sub", Ev_Gv), Op("sub", Gb_Eb), Op("sub", Gv_Ev),
    Op("sub", AL_Ib), Op("sub", eAX_Iv), Op("cs:", PrefixSeg), Op("das"),
    // 3x
    Op("xor", Eb_Gb), Op("xor", Ev_Gv), Op("xor", Gb_Eb), Op("xor", Gv_Ev),
    Op("xor", AL_Ib), Op("xor", eAX_Iv), Op("ss:", PrefixSeg), Op("aaa"),
    Op("cmp", Eb_Gb), Op("cmp", Ev_Gv), Op("cmp", Gb_Eb), Op("cmp", Gv_Ev),
    Op("cmp", AL_Ib), Op("cmp", eAX_Iv), Op("ds:", PrefixSeg), Op("aas"),
    // 4x
    Op("inc", Zv), Op("inc", Zv), Op("inc", Zv), Op("inc", Zv),
    Op("inc", Zv), Op("inc", Zv), Op("inc", Zv), Op("inc", Zv),
    Op("dec", Zv), Op("dec", Zv), Op("dec", Zv), Op("dec", Zv),
    Op("dec", Zv), Op("dec", Zv), Op("dec", Zv), Op("dec", Zv),
    // 5x
    Op("push", Zv), Op("push", Zv), Op("push", Zv), Op("push", Zv),
    Op("push", Zv), Op("push", Zv), Op("push", Zv), Op("push", Zv),
    Op("pop", Zv), Op("pop", Zv), Op("pop", Zv), Op("pop", Zv),
    Op("pop", Zv), Op("pop", Zv), Op("pop", Zv), Op("pop", Zv),
    // 6x
    Op("pusha", Wide5), Op("popa", Wide4), Op("bound", Gv_Ev), Op("arpl", Ev_Gv),
    Op("fs:", PrefixSeg), Op("gs:", PrefixSeg), Op(Prefix66), Op(Prefix67),
    Op("push", Iv), Op("imul", Gv_Ev_Iv), Op("push", Ib), Op("imul", Gv_Ev_Ib),
    Op("insb"), Op("insw", Wide3), Op("outsb"), Op("outsw", Wide4),
    // 7x
    Op("jo", Jb), Op("jno", Jb), Op("jb", Jb), Op("jnb", Jb),
    Op("jz", Jb), Op("jnz", Jb), Op("jbe", Jb), Op("ja", Jb),
    Op("js", Jb), Op("jns", Jb), Op("jpe", Jb), Op("jpo", Jb),
    Op("jl", Jb), Op("jge", Jb), Op("jle", Jb), Op("jg", Jb),
    // 8x
    Op(Grp1_EbSz_Ib), Op(Grp1_EvSz_Iv), UNDEF, Op(Grp1_EvSz_Ib),
    Op("test", Eb_Gb), Op("test", Ev_Gv), Op("xchg", Eb_Gb), Op("xchg", Ev_Gv),
    Op("mov", Eb_Gb), Op("mov", Ev_Gv), Op("mov", Gb_Eb), Op("mov", Gv_Ev),
    Op("mov", Ew_Sw), Op("lea", Gv_Ev), Op("mov", Sw_Ew), Op("pop", Ev),
    // 9x
    Op("nop"), Op("xchg", eAX_Zv), Op("xchg", eAX_Zv), Op("xchg", eAX_Zv),
    Op("xchg", eAX_Zv), Op("xchg", eAX_Zv), Op("xchg", eAX_Zv), Op("xchg", eAX_Zv),
    Op("cbw", Wide0), Op("cwd", Wide1), Op("call", Ap), Op("wait"),
    Op("pushf", Wide5), Op("popf", Wide4), Op("sahf"), Op("lahf"),
    // Ax
    Op("mov", AL_Ob), Op("mov", eAX_Ov), Op("mov", Ob_AL), Op("mov", Ov_eAX),
    Op("movsb", Str), Op("movsw", Str), Op("cmpsb", Str), Op("cmpsw", Str),
    Op("test", AL_Ib), Op("test", eAX_Iv), Op("stosb", Str), Op("stosw", Str),
    Op("lodsb", Str), Op("lodsw", Str), Op("scasb", Str), Op("scasw", Str),
    // Bx
    Op("mov", Zb_Ib), Op("mov", Zb_Ib), Op("mov", Zb_Ib), Op("mov", Zb_Ib),
    Op("mov", Zb_Ib), Op("mov", Zb_Ib), Op("mov", Zb_Ib), Op("mov", Zb_Ib),
    Op("mov", Zv_Iv), Op("mov", Zv_Iv), Op("mov", Zv_Iv), Op("mov", Zv_Iv),
    Op("mov", Zv_Iv), Op("mov", Zv_Iv), Op("mov", Zv_Iv), Op("mov", Zv_Iv),
    // Cx
    Op(Grp2_EbSz_Ib), Op(Grp2_EvSz_Ib), Op("ret", Iw), Op("ret"),
    Op("les", Gv_Ep), Op("lds", Gv_Ep), Op("mov", EbSz_Ib), Op("mov", EvSz_Iv),
    Op("enter", Iw_Ib), Op("leave"), Op("retf", Iw), Op("retf"),
    Op("int", Three), Op("int", Hb), Op("into"), Op("iret", Wide4),
    // Dx
    Op(Grp2_EbSz_1), Op(Grp2_EvSz_1), Op(Grp2_EbSz_CL), Op(Grp2_EvSz_CL),
    Op("aam", Ib), Op("aad", Ib), UNDEF, Op("xlat"),
    Op(Fpu), Op(Fpu), Op(Fpu), Op(Fpu),
    Op(Fpu), Op(Fpu), Op(Fpu), Op(Fpu),
    // Ex
    Op("loopne", Jb), Op("loope", Jb), Op("loop", Jb), Op("jcxz", Jb),
    Op("in", AL_Hb), Op("in", eAX_Hb), Op("out", Hb_AL), Op("out", Hb_eAX),
    Op("call", Jv), Op("jmp", Jv), Op("jmp", Ap), Op("jmp", Jb),
    Op("in", AL_DX), Op("in", eAX_DX), Op("out", DX_AL), Op("out", DX_eAX),
    // Fx
    Op("lock", PrefixRep), UNDEF, Op("repne ", PrefixRep), Op("rep ", PrefixRep),
    Op("hlt"), Op("cmc"), Op(Row20), Op(Row21),
    Op("clc"), Op("stc"), Op("cli"), Op("sti"),
    Op("cld"), Op("std"), Op(Grp4_EbSz), Op(Row22),

    // 0F 00 - 0F 06 (0x100 - 0x106)
    Op(Grp6_EwSz), Op(Row23), Op("lar", Gv_Ev), Op("lsl", Gv_Ev),
    UNDEF, Op("loadall"), Op("clts"),
    // 0F 20 - 0F 26 (0x107 - 0x10D)
    Op("mov", Rd_Cd), Op("mov", Rd_Cd), Op("mov", Cd_Rd), Op("mov", Cd_Rd),
    Op("mov", Rd_Cd), UNDEF, Op("mov", Cd_Rd),
    // 0F 30 - 0F 32 (0x10E - 0x110)
    Op("wrmsr"), Op("rdtsc"), Op("rdmsr"),
    // 0x111, 0x112: no second byte reaches them
    UNDEF, UNDEF,
    // 0F 7F (0x113)
    UNDEF,
    // 0F 8x
    Op("jo", Jv), Op("jno", Jv), Op("jb", Jv), Op("jnb", Jv),
    Op("je", Jv), Op("jne", Jv), Op("jbe", Jv), Op("jnbe", Jv),
    Op("js", Jv), Op("jns", Jv), Op("jp", Jv), Op("jnp", Jv),
    Op("jl", Jv), Op("jnl", Jv), Op("jle", Jv), Op("jnle", Jv),
    // 0F 9x
    Op("seto", EbSz), Op("setno", EbSz), Op("setb", EbSz), Op("setnb", EbSz),
    Op("sete", EbSz), Op("setne", EbSz), Op("setbe", EbSz), Op("seta", EbSz),
    Op("sets", EbSz), Op("setns", EbSz), Op("setp", EbSz), Op("setnp", EbSz),
    Op("setl", EbSz), Op("setge", EbSz), Op("setle", EbSz), Op("setnle", EbSz),
    // 0F Ax
    Op("push", SregOp), Op("pop", SregOp), Op("cpuid"), Op("bt", Ev_Gv),
    Op("shld", Ev_Gv_Ib), Op("shld", Ev_Gv_CL), Op("cmpxchg", Eb_Gb), Op("cmpxchg", Ev_Gv),
    Op("push", SregOp), Op("pop", SregOp), Op("rsm"), Op("bts", Ev_Gv),
    Op("shrd", Ev_Gv_Ib), Op("shrd", Ev_Gv_CL), UNDEF, Op("imul", Gv_Ev),
    // 0F Bx
    UNDEF, UNDEF, Op("lss", Gv_Ep), Op("btr", Ev_Gv),
    Op("lfs", Gv_Ep), Op("lgs", Gv_Ep), Op("movzx", Gv_EbSz), Op("movzx", Gv_EwSz),
    UNDEF, UNDEF, Op(Grp8_EwSz_Ib), Op("btc", Ev_Gv),
    Op("bsf", Gv_Ev), Op("bsr", Gv_Ev), Op("movsx", Gv_EbSz), Op("movsx", Gv_EwSz),
    // 0F Cx
    Op("xadd", Eb_Gb), Op("xadd", Ev_Gv), UNDEF, UNDEF,
    UNDEF, UNDEF, UNDEF, Op("cmpxchg8b", EqSz),
    Op("bswap", Zv), Op("bswap", Zv), Op("bswap", Zv), Op("bswap", Zv),
    Op("bswap", Zv), Op("bswap", Zv), Op("bswap", Zv), Op("bswap", Zv),
};

// For opcodes whose operands are the same across the group, so that only the name varies. C1 E0 04
// uses row 1; E0 has reg 4 and r/m 0, giving shl on eax with 4. Row numbers are repeated as
// parameters in the Grp scripts and must change together with them.
const ShortText GroupMnemonicTable[5][8] = {
    /* 0: 80, 81, 83 */
    {Short("add"), Short("or"), Short("adc"), Short("sbb"),
     Short("and"), Short("sub"), Short("xor"), Short("cmp")},
    /* 1: C0, C1, D0-D3 */
    {Short("rol"), Short("ror"), Short("rcl"), Short("rcr"),
     Short("shl"), Short("shr"), Short("???"), Short("sar")},
    /* 2: FE */
    {Short("inc"), Short("dec"), Short("???"), Short("???"),
     Short("???"), Short("???"), Short("???"), Short("???")},
    /* 3: 0F 00 */
    {Short("sldt"), Short("str"), Short("lldt"), Short("ltr"),
     Short("verr"), Short("verw"), Short("???"), Short("???")},
    /* 4: 0F BA */
    {Short("???"), Short("???"), Short("???"), Short("???"),
     Short("bt"), Short("bts"), Short("btr"), Short("btc")},
};

// For groups whose members also differ in operands: F6 with reg 0 takes an immediate, with reg 2
// none. Rows 0 to 15 pair up by opcode from D8 on, memory before register. The column is the reg
// field, except in rows 7 and 16 to 19, where reg has already chosen the row and r/m gives the
// column: D9 FE has reg 7 and r/m 6, so row 19, column 6, fsin.
const OpcodeEntry GroupTable[24][8] = {
    /* 0: D8, memory */
    {Op("fadd", EdSz), Op("fmul", EdSz), Op("fcom", EdSz), Op("fcomp", EdSz),
     Op("fsub", EdSz), Op("fsubr", EdSz), Op("fdiv", EdSz), Op("fdivr", EdSz)},
    /* 1: D8, register */
    {Op("fadd", ST_STi), Op("fmul", ST_STi), Op("fcom", STi), Op("fcomp", STi),
     Op("fsub", ST_STi), Op("fsubr", ST_STi), Op("fdiv", ST_STi), Op("fdivr", ST_STi)},
    /* 2: D9, memory */
    {Op("fld", EdSz), UNDEF, Op("fst", EdSz), Op("fstp", EdSz),
     Op("fldenv", Ev), Op("fldcw", Ev), Op("fstenv", Ev), Op("fstcw", Ev)},
    /* 3: D9, register, reg 0 to 3 */
    {Op("fld", STi), Op("fxch", STi), Op("fnop"), Op("fstp", STi),
     UNDEF, UNDEF, UNDEF, UNDEF},
    /* 4: DA, memory */
    {Op("fiadd", EdSz), Op("fimul", EdSz), Op("ficom", EdSz), Op("ficomp", EdSz),
     Op("fisub", EdSz), Op("fisubr", EdSz), Op("fidiv", EdSz), Op("fidivr", EdSz)},
    /* 5: DA, register */
    {UNDEF, UNDEF, UNDEF, UNDEF, UNDEF, Op("fucompp"), UNDEF, UNDEF},
    /* 6: DB, memory */
    {Op("fild", EdSz), UNDEF, Op("fist", EdSz), Op("fistp", EdSz),
     UNDEF, Op("fld", EtSz), UNDEF, Op("fstp", EtSz)},
    /* 7: DB, register, reg 4 (column = r/m) */
    {Op("feni"), Op("fdisi"), Op("fclex"), Op("finit"), Op("fsetpm"), UNDEF, UNDEF, UNDEF},
    /* 8: DC, memory */
    {Op("fadd", EqSz), Op("fmul", EqSz), Op("fcom", EqSz), Op("fcomp", EqSz),
     Op("fsub", EqSz), Op("fsubr", EqSz), Op("fdiv", EqSz), Op("fdivr", EqSz)},
    /* 9: DC, register */
    {Op("fadd", STi_ST), Op("fmul", STi_ST), Op("fcom", STi), Op("fcomp", STi),
     Op("fsub", STi_ST), Op("fsubr", STi_ST), Op("fdiv", STi_ST), Op("fdivr", STi_ST)},
    /* 10: DD, memory */
    {Op("fld", EqSz), UNDEF, Op("fst", EqSz), Op("fstp", EqSz),
     Op("frstor", Ev), UNDEF, Op("fsave", Ev), Op("fstsw", Ev)},
    /* 11: DD, register */
    {Op("ffree", STi), Op("fxch", STi), Op("fst", STi), Op("fstp", STi),
     Op("fucom", STi), Op("fucomp", STi), UNDEF, UNDEF},
    /* 12: DE, memory */
    {Op("fiadd", EwSz), Op("fimul", EwSz), Op("ficom", EwSz), Op("ficomp", EwSz),
     Op("fisub", EwSz), Op("fisubr", EwSz), Op("fidiv", EwSz), Op("fidivr", EwSz)},
    /* 13: DE, register */
    {Op("faddp", STi_ST), Op("fmulp", STi_ST), Op("fcomp", STi), Op("fcompp"),
     Op("fsubp", STi_ST), Op("fsubrp", STi_ST), Op("fdivp", STi_ST), Op("fdivrp", STi_ST)},
    /* 14: DF, memory */
    {Op("fild", EwSz), UNDEF, Op("fist", EwSz), Op("fistp", EwSz),
     Op("fbld", EtSz), Op("fild", EqSz), Op("fbstp", EtSz), Op("fistp", EqSz)},
    /* 15: DF, register */
    {Op("ffree", STi), Op("fxch", STi), Op("fst", STi), Op("fstp", STi),
     Op("fstsw"), UNDEF, UNDEF, UNDEF},
    /* 16: D9, register, reg 4 (column = r/m) */
    {Op("fchs"), Op("fabs"), UNDEF, UNDEF, Op("ftst"), Op("fxam"), UNDEF, UNDEF},
    /* 17: D9, register, reg 5 (column = r/m) */
    {Op("fld1"), Op("fldl2t"), Op("fldl2e"), Op("fldpi"),
     Op("fldlg2"), Op("fldln2"), Op("fldz"), UNDEF},
    /* 18: D9, register, reg 6 (column = r/m) */
    {Op("f2xm1"), Op("fyl2x"), Op("fptan"), Op("fpatan"),
     Op("fxtract"), Op("fprem1"), Op("fdecstp"), Op("fincstp")},
    /* 19: D9, register, reg 7 (column = r/m) */
    {Op("fprem"), Op("fyl2xp1"), Op("fsqrt"), Op("fsincos"),
     Op("frndint"), Op("fscale"), Op("fsin"), Op("fcos")},
    /* 20: F6 */
    {Op("test", EbSz_Ib), UNDEF, Op("not", EbSz), Op("neg", EbSz),
     Op("mul", EbSz), Op("imul", EbSz), Op("div", EbSz), Op("idiv", EbSz)},
    /* 21: F7 */
    {Op("test", EvSz_Iv), UNDEF, Op("not", EvSz), Op("neg", EvSz),
     Op("mul", EvSz), Op("imul", EvSz), Op("div", EvSz), Op("idiv", EvSz)},
    /* 22: FF */
    {Op("inc", EvSz), Op("dec", EvSz), Op("call", EvSz), Op("call", EpSz),
     Op("jmp", EvSz), Op("jmp", EpSz), Op("push", EvSz), UNDEF},
    /* 23: 0F 01 */
    {Op("sgdt", Ev), Op("sidt", Ev), Op("lgdt", Ev), Op("lidt", Ev),
     Op("smsw", EwSz), UNDEF, Op("lmsw", EwSz), UNDEF},
};

// Names are packed without separators: register n takes the two characters at 2 * n, so 5 gives
// offset 10, ch. The order is the processor's numbering, in which 4 to 7 are the high bytes.
const char Reg8Names[] = "alcldlblahchdhbh";
// Packed like Reg8Names, but numbers 4 to 7 are sp, bp, si and di here: 6 gives offset 12, si.
const char Reg16Names[] = "axcxdxbxspbpsidi";
const char* const Reg32Names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
// Indexed by the r/m field under 16-bit addressing. With mod 0, r/m 6 means a bare 16-bit address
// and not bp, an exception the table cannot show.
const ShortText Address16Forms[8] = {Short("bx+si"), Short("bx+di"), Short("bp+si"),
                                     Short("bp+di"), Short("si"),    Short("di"),
                                     Short("bp"),    Short("bx")};
// Only the first letter of each name, indexed by segment number; the s they share has to be added.
// Valid numbers are 0 to 5, since 6 would already hit the terminator.
const char SegmentLetters[] = "ecsdfg";
// Indexed by one hex digit's value, so a byte must be split first, as CheckedLine does with >> 4
// and & 0xF. The case has to agree with the digits that HexDigits16 computes.
const char HexDigits[] = "0123456789abcdef";
// The line layout writes exactly three characters of this for an instruction that does not fit, so
// the text must keep that length. It reads the same as an undefined opcode.
const char UndefinedText[] = "???";
