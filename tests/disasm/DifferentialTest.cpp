// Instruction lengths against a real x86 decoder (Zydis), over generated
// encodings and over the code of real i386 DLLs. Where the tables define an
// instruction differently from modern x86 on purpose, the tables win; those
// encodings are listed in Deliberate() with the reason.
#include <Zydis/Zydis.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "CodeSections.h"
#include "disasm/Decoder.h"
#include "support/SafeMemory.h"

namespace {

constexpr uint32_t Base = 0x00401000;

struct Ours {
  uint32_t length;
  bool defined;  // the tables name an instruction here (no "???" mnemonic)
};

Ours DecodeOurs(const uint8_t* bytes, uint32_t size) {
  SetHostMemory(Base, bytes, size);
  CodeWindow w(Base, size);
  DecodedInstruction d;
  DecodeInstruction(w, d);
  SetHostMemory(0, nullptr, 0);
  return {d.Fits ? d.Length : 0, d.Fits && strstr(d.MnemonicText, "???") == nullptr};
}

struct Reference {
  ZydisDecoder decoder;
  Reference() { ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32); }
  // 0 when real x86 has no such instruction.
  uint32_t Length(const uint8_t* bytes, uint32_t size) const {
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, bytes, size, &insn)))
      return 0;
    return insn.length;
  }
};

bool IsPrefix(uint8_t b) {
  return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 ||
         b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

// Encodings where the tables deliberately differ from modern x86, with why.
// Returns null for any other encoding.
const char* Deliberate(const uint8_t* b, uint32_t size) {
  bool operand16 = false, address16 = false;
  uint32_t i = 0;
  while (i < size && IsPrefix(b[i])) {
    if (b[i] == 0x66) operand16 = true;
    if (b[i] == 0x67) address16 = true;
    ++i;
  }
  if (i + 2 >= size) return nullptr;
  uint8_t op = b[i];
  uint8_t next = b[i + 1];
  bool twoByte = op == 0x0F;
  bool nearBranch = op == 0xE8 || op == 0xE9 || (twoByte && next >= 0x80 && next <= 0x8F);
  if (nearBranch && (operand16 || address16))
    return "near call/jmp/jcc: the displacement follows the address size (67), not the operand "
           "size (66)";
  if (!twoByte && (op == 0xC4 || op == 0xC5) && (next >> 6) == 3)
    return "les/lds with a register operand: VEX prefixes on modern x86";
  if (twoByte && next >= 0x20 && next <= 0x26 && (b[i + 2] >> 6) != 3)
    return "mov to/from cr/dr/tr: real x86 ignores mod and never reads a memory operand";
  if (!twoByte && op == 0x8F && ((next >> 3) & 7) != 0)
    return "pop Ev with reg != 0: the XOP prefix on modern x86";
  if (!twoByte && op == 0x62 && (next >> 6) == 3)
    return "bound with a register operand: the EVEX prefix on modern x86";
  // cmpxchg stands at 0F A6/A7 (the early 486 encoding) and 0F B0/B1 are
  // undefined here; modern x86 has it the other way round. Each side then finds
  // the other's encoding undefined, so those are counted as undefined, not compared.
  return nullptr;
}

struct Tally {
  uint64_t compared = 0, agreed = 0, undefinedHere = 0, undefinedThere = 0;
  std::map<std::string, uint64_t> deliberate;
  std::vector<std::string> mismatches;

  void Check(const Reference& ref, const uint8_t* bytes, uint32_t size) {
    Ours ours = DecodeOurs(bytes, size);
    if (!ours.defined) {
      ++undefinedHere;
      return;
    }
    uint32_t real = ref.Length(bytes, size);
    if (real == 0) {
      ++undefinedThere;
      return;
    }
    ++compared;
    if (ours.length == real) {
      ++agreed;
      return;
    }
    if (const char* why = Deliberate(bytes, size)) {
      ++deliberate[why];
      return;
    }
    if (mismatches.size() < 40) {
      std::string hex;
      for (uint32_t i = 0; i < real + 2 && i < size; ++i) {
        char two[4];
        snprintf(two, sizeof two, "%02X ", bytes[i]);
        hex += two;
      }
      mismatches.push_back(hex + " ours " + std::to_string(ours.length) + " real " +
                           std::to_string(real));
    }
  }

  void Report(const char* what) {
    printf("%s: %llu compared, %llu agree; undefined in the tables %llu, in real x86 %llu\n", what,
           (unsigned long long)compared, (unsigned long long)agreed,
           (unsigned long long)undefinedHere, (unsigned long long)undefinedThere);
    for (auto& d : deliberate)
      printf("  deliberate (%llu): %s\n", (unsigned long long)d.second, d.first.c_str());
    for (auto& m : mismatches) ADD_FAILURE() << what << ": " << m;
  }
};

// The bytes after the first payload byte of real XOP and EVEX instructions:
// 8F E8 78 C0 C1 05 (vprotb xmm0,xmm1,5) and 62 F1 7C 48 28 C1 (vmovaps zmm0,zmm1).
const std::vector<uint8_t> XopTail = {0x78, 0xC0, 0xC1, 0x05};
const std::vector<uint8_t> EvexTail = {0x7C, 0x48, 0x28, 0xC1};

TEST(Differential, EveryOpcodeWithModRMSibDisplacementAndPrefixes) {
  Reference ref;
  Tally tally;
  const std::vector<std::vector<uint8_t>> prefixes = {
      {}, {0x66}, {0x67}, {0x66, 0x67}, {0xF3}, {0xF2}, {0xF0}, {0x2E}, {0x64}, {0x26, 0x66}};
  const uint8_t sibs[] = {0x00, 0x24, 0x25, 0x65, 0xA4, 0xE5};
  for (uint32_t twoByte = 0; twoByte < 2; ++twoByte) {
    for (uint32_t op = 0; op < 256; ++op) {
      if (!twoByte && (IsPrefix(uint8_t(op)) || op == 0x0F)) continue;
      for (const auto& prefix : prefixes) {
        for (uint32_t modrm = 0; modrm < 256; ++modrm) {
          bool hasSib = (modrm >> 6) != 3 && (modrm & 7) == 4;
          for (uint8_t sib : sibs) {
            std::vector<uint8_t> bytes = prefix;
            if (twoByte) bytes.push_back(0x0F);
            bytes.push_back(uint8_t(op));
            bytes.push_back(uint8_t(modrm));
            if (hasSib) bytes.push_back(sib);
            // Displacement and immediate bytes: their values never change a length.
            for (uint8_t f = 0x11; bytes.size() < 24; f = uint8_t(f + 0x11)) bytes.push_back(f);
            tally.Check(ref, bytes.data(), uint32_t(bytes.size()));
            // After 8F and 62 the filler is no valid XOP or EVEX payload, so real
            // x86 would find those undefined: give them the rest of a real one.
            if (!twoByte && (op == 0x8F || op == 0x62)) {
              const std::vector<uint8_t>& payload = op == 0x8F ? XopTail : EvexTail;
              bytes.resize(prefix.size() + 2);
              bytes.insert(bytes.end(), payload.begin(), payload.end());
              while (bytes.size() < 24) bytes.push_back(0x90);
              tally.Check(ref, bytes.data(), uint32_t(bytes.size()));
            }
            if (!hasSib) break;
          }
        }
      }
    }
  }
  tally.Report("generated");
  EXPECT_GT(tally.agreed, 500000u);
}

TEST(Differential, CodeOfRealDlls) {
  const char* dir = "/usr/lib/i386-linux-gnu/wine/i386-windows/";
  const char* names[] = {"kernelbase.dll", "kernel32.dll", "ntdll.dll",   "user32.dll",
                         "msvcrt.dll",     "ucrtbase.dll", "gdi32.dll",   "ole32.dll",
                         "shell32.dll",    "comctl32.dll", "ws2_32.dll",  "advapi32.dll",
                         "dbghelp.dll",    "msvcp140.dll", "d3dx9_43.dll"};
  Reference ref;
  Tally tally;
  uint64_t files = 0;
  for (const char* name : names) {
    std::vector<uint8_t> text = FirstCodeSection(std::string(dir) + name);
    if (text.empty()) continue;
    ++files;
    uint32_t at = 0;
    while (at < text.size()) {
      uint32_t left = uint32_t(text.size() - at);
      uint32_t size = left < 16 ? left : 16;
      uint32_t real = ref.Length(text.data() + at, size);
      tally.Check(ref, text.data() + at, size);
      at += real ? real : 1;
    }
  }
  if (files == 0) GTEST_SKIP() << "no i386 Wine DLLs on this machine";
  tally.Report("real DLLs");
  EXPECT_GT(tally.agreed, 100000u);
}

}  // namespace

namespace {

TEST(Differential, CmpxchgStandsWhereTheTablesPutIt) {
  Reference ref;
  const uint8_t a7[] = {0x0F, 0xA7, 0xC8, 0x90}, b1[] = {0x0F, 0xB1, 0xC8, 0x90};
  EXPECT_EQ(DecodeOurs(a7, 4).length, 3u);
  EXPECT_TRUE(DecodeOurs(a7, 4).defined);
  EXPECT_EQ(ref.Length(a7, 4), 0u);
  EXPECT_FALSE(DecodeOurs(b1, 4).defined);
  EXPECT_EQ(ref.Length(b1, 4), 3u);
}

}  // namespace

namespace {

// Where modern x86 reads an XOP or EVEX prefix, the tables have pop and bound.
TEST(Differential, XopAndEvexBytesArePopAndBoundHere) {
  Reference ref;
  const uint8_t xop[] = {0x8F, 0xE8, 0x78, 0xC0, 0xC1, 0x05, 0x90, 0x90};
  const uint8_t evex[] = {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1, 0x90, 0x90};
  for (const uint8_t* b : {xop, evex}) {
    Ours ours = DecodeOurs(b, 8);
    EXPECT_TRUE(ours.defined);
    EXPECT_EQ(ours.length, 2u);  // pop eax; bound esi,ecx
    EXPECT_EQ(ref.Length(b, 8), 6u);
    EXPECT_NE(Deliberate(b, 8), nullptr);
  }
}

}  // namespace
