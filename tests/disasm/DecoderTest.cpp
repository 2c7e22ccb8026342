// Decodes, texts and lengths of single instructions.
#include <gtest/gtest.h>

#include "HostBytes.h"
#include "disasm/OpcodeTables.h"

namespace {

// Checks the instruction decoder against expected results written out by hand. Hex strings go
// through HostDecode, and the tests compare the fields of its result d: the three texts, the
// length, and whether the instruction fitted its window. Tables of rows cover ordinary, group and
// floating-point encodings, while the remaining tests cover undefined opcodes, windows that are
// too short and the layout of the opcode tables themselves. The decodes share no state, so rows
// can be added or reordered freely.
struct Case {
  const char* bytes;
  // Repeat and lock prefixes land here with their trailing space, several in one string: F0 F3 A4
  // gives "lock rep ". Segment and size prefixes add no text here; they change the operands or the
  // mnemonic instead.
  const char* prefix;
  const char* mnemonic;
  // Branch targets appear resolved, as eight hex digits, so they depend on the decode address. EB
  // FE at 00401000 is two bytes long with displacement -2: 00401000 + 2 - 2 gives 00401000.
  const char* operands;
  // Counts the whole instruction, prefixes included: 64 A1 18 00 00 00 is prefix, opcode and four
  // address bytes, so 6.
  uint32_t length;
};

// Decodes at 00401000 with all bytes available.
const Case Cases[] = {
    {"26 90", "", "nop", "", 2},
    {"26 8B C0", "", "mov", "eax,es:eax", 3},
    {"64 A1 18 00 00 00", "", "mov", "eax,fs:[00000018]", 6},
    {"A1 34 12 00 00", "", "mov", "eax,[00001234]", 5},
    {"67 A1 34 12", "", "mov", "eax,[00001234]", 4},
    {"67 E8 00 00", "", "call", "00001004", 4},
    {"E3 FE", "", "jecxz", "00401000", 2},
    {"67 E3 FE", "", "jcxz", "00001001", 3},
    {"D4 0A", "", "aam", "", 2},
    {"D4 08", "", "aam", "???", 2},
    {"D5 0A", "", "aad", "", 2},
    {"8C C0", "", "mov", "eax,es", 2},
    {"8E D8", "", "mov", "ds,eax", 2},
    {"0F B7 C0", "", "movzx", "eax,ax", 3},
    {"66 0F B6 01", "", "movzx", "ax,byte ptr [ecx]", 4},
    {"8B 45 F8", "", "mov", "eax,[ebp-0x8]", 3},
    {"8B 45 80", "", "mov", "eax,[ebp-0x80]", 3},
    {"8B 85 F8 FF FF FF", "", "mov", "eax,[ebp+0xfffffff8]", 6},
    {"8B 46 00", "", "mov", "eax,[esi]", 3},
    {"8B 04 24", "", "mov", "eax,[esp]", 3},
    {"8B 0C 8D 00 10 40 00", "", "mov", "ecx,[00401000+ecx*4]", 7},
    {"8B 4C 8D 08", "", "mov", "ecx,[ebp+ecx*4+0x8]", 4},
    {"8B 05 00 10 40 00", "", "mov", "eax,[00401000]", 6},
    {"8B 04 25 00 10 40 00", "", "mov", "eax,[00401000]", 7},  // SIB without index
    {"67 8B 46 08", "", "mov", "eax,[bp+0x8]", 4},
    {"67 8B 06 00 10", "", "mov", "eax,[00001000]", 5},
    {"67 8B 86 F8 FF", "", "mov", "eax,[bp+0xfff8]", 5},  // 2-byte displacement has no sign
    {"9A 10 20 30 40 1B 00", "", "call", "001b:40302010", 7},
    {"66 9A 10 20 1B 00", "", "call", "001b:00002010", 6},
    {"F3 A5", "rep ", "movsd", "", 2},
    {"66 F3 A5", "rep ", "movsw", "", 3},
    {"F3 66 A5", "rep ", "movsw", "", 3},
    {"F0 F3 A4", "lock rep ", "movsb", "", 3},
    {"F2 AE", "repne ", "scasb", "", 2},
    {"26 A5", "", "movsd", "", 2},  // the segment prefix leaves no text in the mnemonic
    {"C8 10 00 00", "", "enter", "0x10,0x0", 4},
    {"C2 08 00", "", "ret", "0x8", 3},
    {"CD 21", "", "int", "21", 2},
    {"CC", "", "int", "3", 1},
    {"E4 21", "", "in", "al,21", 2},
    {"EC", "", "in", "al,dx", 1},
    {"EF", "", "out", "dx,eax", 1},
    {"83 C4 FC", "", "add", "esp,0xfc", 3},
    {"6B C0 FC", "", "imul", "eax,eax,0xfc", 3},
    {"69 C0 00 01 00 00", "", "imul", "eax,eax,0x100", 6},
    {"66 05 34 12", "", "add", "ax,0x1234", 4},
    {"C0 30 05", "", "???", "byte ptr [eax],0x5", 3},
    {"D8 C1", "", "fadd", "st,st(1)", 2},
    {"DC C1", "", "fadd", "st(1),st", 2},
    {"D9 E8", "", "fld1", "", 2},
    {"DB E3", "", "finit", "", 2},
    {"DF E0", "", "fstsw", "", 2},
    {"DD 1C 24", "", "fstp", "qword ptr [esp]", 3},
    {"0F 20 C0", "", "mov", "eax,cr0", 3},
    {"0F 23 F8", "", "mov", "dr7,eax", 3},
    {"0F 24 C8", "", "mov", "eax,tr1", 3},
    {"66 0F 20 C0", "", "mov", "eax,cr0", 4},  // control registers are always 32-bit
    {"0F A0", "", "push", "fs", 2},
    {"0F A1", "", "pop", "fs", 2},
    {"0F A8", "", "push", "gs", 2},
    {"0F A9", "", "pop", "gs", 2},
    {"0F C8", "", "bswap", "eax", 2},
    {"0F CF", "", "bswap", "edi", 2},
    {"0F 01 E0", "", "smsw", "eax", 3},
    {"0F BA 20 05", "", "bt", "word ptr [eax],0x5", 4},
    {"66 0F BA 20 05", "", "bt", "word ptr [eax],0x5", 5},  // label stays word
    {"0F BA E0 05", "", "bt", "eax,0x5", 4},
    {"66 0F BA E0 05", "", "bt", "ax,0x5", 5},
    {"FF 15 00 10 40 00", "", "call", "dword ptr [00401000]", 6},
    {"FF E0", "", "jmp", "eax", 2},
    {"FF 1D 00 10 40 00", "", "call", "fword ptr [00401000]", 6},
    {"0F 0B", "", "???", "", 2},
    {"E8 FB FF FF FF", "", "call", "00401000", 5},
    {"0F 84 FA FF FF FF", "", "je", "00401000", 6},
    {"EB FE", "", "jmp", "00401000", 2},
    {"74 FE", "", "jz", "00401000", 2},
    {"60", "", "pushad", "", 1},
    {"66 60", "", "pusha", "", 2},
    {"98", "", "cwde", "", 1},
    {"66 98", "", "cbw", "", 2},
    {"99", "", "cdq", "", 1},
    {"66 99", "", "cwd", "", 2},
    {"6D", "", "insd", "", 1},
    {"6F", "", "outsd", "", 1},
    {"CF", "", "iretd", "", 1},
    {"9C", "", "pushfd", "", 1},
    {"9D", "", "popfd", "", 1},
    {"66 C7 00 34 12", "", "mov", "word ptr [eax],0x1234", 5},
    {"C6 00 FC", "", "mov", "byte ptr [eax],0xfc", 3},
    {"64 C7 84 88 00 10 00 00 78 56 34 12", "", "mov", "dword ptr fs:[eax+ecx*4+0x1000],0x12345678",
     12},
    {"0F A4 C2 03", "", "shld", "edx,eax,0x3", 4},
    {"0F A5 C2", "", "shld", "edx,eax,cl", 3},
    {"D3 E0", "", "shl", "eax,cl", 2},
    {"D1 20", "", "shl", "dword ptr [eax],1", 2},
    {"0F A6 C8", "", "cmpxchg", "al,cl", 3},
    {"0F A7 C8", "", "cmpxchg", "eax,ecx", 3},
    {"0F C7 08", "", "cmpxchg8b", "qword ptr [eax]", 3},
    {"0F 00 C0", "", "sldt", "eax", 3},
    {"62 00", "", "bound", "eax,[eax]", 2},
    {"C4 00", "", "les", "eax,[eax]", 2},
    {"A0 00 10 40 00", "", "mov", "al,[00401000]", 5},
    {"2E A3 00 10 40 00", "", "mov", "cs:[00401000],eax", 6},
    {"26 64 8B 00", "", "mov", "eax,fs:[eax]", 4},  // the later segment prefix wins
    {"B0 FC", "", "mov", "al,0xfc", 2},
    {"BF 00 00 00 00", "", "mov", "edi,0x0", 5},
    {"91", "", "xchg", "eax,ecx", 1},
    {"07", "", "pop", "es", 1},
    {"1E", "", "push", "ds", 1},
    {"8C F0", "", "mov", "eax,??", 2},  // segment register 6 names none
};

TEST(DecodeInstruction, DecodesTheTableOfCases) {
  for (const Case& c : Cases) {
    // No address is passed, so the default applies. The relative branch rows rely on it being
    // 00401000, which the Address check below pins down.
    HostDecode r(c.bytes);
    // The rows share the same check lines, so without the trace a failure would not tell which
    // bytes it came from.
    SCOPED_TRACE(c.bytes);
    EXPECT_TRUE(r.d.Fits);
    EXPECT_EQ(r.d.Address, 0x00401000u);
    EXPECT_STREQ(r.d.PrefixText, c.prefix);
    EXPECT_STREQ(r.d.MnemonicText, c.mnemonic);
    EXPECT_STREQ(r.d.OperandText, c.operands);
    EXPECT_EQ(r.d.Length, c.length);
  }
}

TEST(DecodeInstruction, UndefinedOneAndTwoByteOpcodes) {
  for (const char* bytes : {"82", "D6", "F1"}) {
    // The zeros give the decoder something to consume. A length of 1 then shows that it took none
    // of them as ModR/M or immediate.
    HostDecode r(std::string(bytes) + " 00 00 00");
    SCOPED_TRACE(bytes);
    EXPECT_STREQ(r.d.MnemonicText, "???");
    EXPECT_STREQ(r.d.OperandText, "");
    EXPECT_EQ(r.d.Length, 1u);
  }
  // Every second byte that the mapping names no entry for reads the one undefined entry.
  for (uint32_t b = 0; b < 256; ++b) {
    // These ranges restate the expected mapping by hand, so a change to the mapping must be
    // repeated here.
    bool mapped =
        b <= 6 || (b >= 0x20 && b <= 0x26) || (b >= 0x30 && b <= 0x32) || (b >= 0x7F && b <= 0xCF);
    // Compares both ways: an unmapped byte must give the undefined index, and a mapped one must
    // not. Byte 4 is the exception, as it lies in a mapped range but still reads the undefined
    // entry.
    EXPECT_EQ(TwoByteOpcodeIndex(uint8_t(b)) == UndefinedTwoByteIndex, !mapped || b == 4) << b;
    if (mapped) continue;
    char hex[16];
    snprintf(hex, sizeof hex, "0F %02X 00 00", b);
    HostDecode r(hex);
    EXPECT_STREQ(r.d.MnemonicText, "???") << hex;
    EXPECT_STREQ(r.d.OperandText, "") << hex;
    // Just 0F and the second byte; the two zeros after them are not counted.
    EXPECT_EQ(r.d.Length, 2u) << hex;
  }
}

// F7 8C 88 00 10 00 00 shows the length rule for an entry without operands: opcode 1, ModR/M 1,
// SIB 1 and displacement 4 make 7.
TEST(DecodeInstruction, GroupUndefinedEntries) {
  struct G {
    const char* bytes;
    const char* mnemonic;
    const char* operands;
    uint32_t length;
  } cases[] = {
      // A "???" mnemonic keeps the opcode's operands...
      {"C0 F0 05", "???", "al,0x5", 3},
      {"FE 10", "???", "byte ptr [eax]", 2},
      {"0F 00 30", "???", "word ptr [eax]", 3},
      {"0F BA 00 01", "???", "word ptr [eax],0x1", 4},
      // ...a "???" entry has none, but its length still counts ModR/M, SIB and displacement.
      {"F6 08", "???", "", 2},
      {"F7 8C 88 00 10 00 00", "???", "", 7},
      {"FF 38", "???", "", 2},
      {"0F 01 68 10", "???", "", 4},
      {"D9 08", "???", "", 2},
      {"DD 48 10", "???", "", 3},
  };
  for (const G& g : cases) {
    HostDecode r(g.bytes);
    SCOPED_TRACE(g.bytes);
    EXPECT_STREQ(r.d.MnemonicText, g.mnemonic);
    EXPECT_STREQ(r.d.OperandText, g.operands);
    EXPECT_EQ(r.d.Length, g.length);
  }
}

// In the register forms the r/m field either names a stack register (DD C3 has r/m 3, hence
// st(3)), selects the instruction (D9 E0 against D9 E1), or has no effect (D9 D0 and D9 D7).
TEST(DecodeInstruction, FloatingPointRegisterForms) {
  struct F {
    const char* bytes;
    const char* mnemonic;
    const char* operands;
  } cases[] = {
      {"D9 D0", "fnop", ""},
      {"D9 D7", "fnop", ""},  // whatever the r/m field
      {"DE D9", "fcompp", ""},
      {"DE DF", "fcompp", ""},
      {"DF E0", "fstsw", ""},
      {"DF E7", "fstsw", ""},
      {"DA E9", "fucompp", ""},
      {"DA E8", "fucompp", ""},
      {"DB E0", "feni", ""},
      {"DB E1", "fdisi", ""},
      {"DB E2", "fclex", ""},
      {"DB E4", "fsetpm", ""},
      {"DB E5", "???", ""},
      {"DB C0", "???", ""},
      {"DB E8", "???", ""},
      {"DB F8", "???", ""},  // only reg 4 reads by r/m
      {"D9 C9", "fxch", "st(1)"},
      {"D9 E0", "fchs", ""},
      {"D9 E1", "fabs", ""},
      {"D9 E4", "ftst", ""},
      {"D9 E2", "???", ""},
      {"D9 EE", "fldz", ""},
      {"D9 EF", "???", ""},
      {"D9 F0", "f2xm1", ""},
      {"D9 F7", "fincstp", ""},
      {"D9 F8", "fprem", ""},
      {"D9 FF", "fcos", ""},
      {"DD C3", "ffree", "st(3)"},
      {"DD E1", "fucom", "st(1)"},
      {"DE C1", "faddp", "st(1),st"},
      {"DE F1", "fdivp", "st(1),st"},
      {"DE F9", "fdivrp", "st(1),st"},
      {"D8 D1", "fcom", "st(1)"},
      {"DA C0", "???", ""},
      {"DF F0", "???", ""},
      {"DB 28", "fld", "tbyte ptr [eax]"},
      {"DF 38", "fistp", "qword ptr [eax]"},
      {"DE 00", "fiadd", "word ptr [eax]"},
      {"D9 38", "fstcw", "[eax]"},
  };
  for (const F& f : cases) {
    HostDecode r(f.bytes);
    SCOPED_TRACE(f.bytes);
    EXPECT_STREQ(r.d.MnemonicText, f.mnemonic);
    EXPECT_STREQ(r.d.OperandText, f.operands);
    // One length serves all rows because even the memory rows address plain [eax], with no SIB or
    // displacement. A row needing either would need a length column.
    EXPECT_EQ(r.d.Length, 2u);
  }
}

TEST(DecodeInstruction, InstructionsThatDoNotFit) {
  // 66 does not shorten a direct address: five bytes are one short.
  HostDecode a("66 A1 00 10 40");
  EXPECT_FALSE(a.d.Fits);
  // Length is what the instruction needs, Available what the window could supply: 66, A1 and four
  // address bytes make 6 against 5.
  EXPECT_EQ(a.d.Length, 6u);
  EXPECT_EQ(a.d.Available, 5u);
  // Bytes after the window are readable but not the window's.
  HostDecode b("8B 85 F8 FF", 0x00401000, 4, 8);
  EXPECT_FALSE(b.d.Fits);
  EXPECT_EQ(b.d.Length, 6u);
  EXPECT_EQ(b.d.Available, 4u);
  // Sixteen prefixes or more never fit; the walk stays inside its 16 bytes.
  for (int n : {15, 16, 17, 40}) {
    std::string hex;
    for (int i = 0; i < n; ++i) hex += "66 ";
    // The final 90 makes n + 1 bytes in all. With n = 15 that is exactly 16 and still fits; with n
    // = 16 it is 17 and does not.
    HostDecode r(hex + "90");
    SCOPED_TRACE(n);
    EXPECT_EQ(r.d.Fits, n < 16);
    EXPECT_LE(r.d.Available, 16u);
    // Only a lower bound: for 40 prefixes the length need not be 41, just more than the 16 bytes
    // that can be examined.
    EXPECT_GE(r.d.Length, n < 16 ? 16u : 17u);
  }
  // An empty window, and a window reaching into memory that cannot be read.
  HostDecode e("", 0x00401000, 0);
  EXPECT_FALSE(e.d.Fits);
  EXPECT_EQ(e.d.Available, 0u);
  // The window claims 100 bytes but only three can be read, so Available drops to 3. Length still
  // counts the opcode and its whole four-byte immediate.
  HostDecode u("B8 01 02", 0x00401000, 100);
  EXPECT_FALSE(u.d.Fits);
  EXPECT_EQ(u.d.Available, 3u);
  EXPECT_EQ(u.d.Length, 5u);
}

// Rows are found by index, so one row too many or too few shifts those after it. From jo (second
// byte 80) at 0x114, bswap at 0x163 is 0x4F rows on, which fits second byte CF.
TEST(OpcodeTable, RowsStandWhereTheMapsPutThem) {
  EXPECT_STREQ(OpcodeTable[0x10E].Mnemonic, "wrmsr");
  EXPECT_STREQ(OpcodeTable[0x110].Mnemonic, "rdmsr");
  EXPECT_STREQ(OpcodeTable[0x113].Mnemonic, "???");
  EXPECT_STREQ(OpcodeTable[0x114].Mnemonic, "jo");
  EXPECT_STREQ(OpcodeTable[0x163].Mnemonic, "bswap");
  EXPECT_STREQ(OpcodeTable[0xF2].Mnemonic, "repne ");
  // Unlike "repne ", this row holds no trailing space, though the decoded prefix text "lock rep "
  // has one.
  EXPECT_STREQ(OpcodeTable[0xF0].Mnemonic, "lock");
  for (uint32_t i = 0; i < OpcodeTableSize; ++i) {
    ASSERT_NE(OpcodeTable[i].Script, nullptr) << i;
    // The length is stored beside the text, so editing a mnemonic means updating both. Trailing
    // spaces count: "repne " is 6.
    EXPECT_EQ(OpcodeTable[i].MnemonicLength, strlen(OpcodeTable[i].Mnemonic)) << i;
  }
  // Undefined group entries need a script too, even though they print no operands.
  for (auto& row : GroupTable)
    for (const OpcodeEntry& e : row) ASSERT_NE(e.Script, nullptr);
}

}  // namespace
