// Everything the disassembler writes, over generated encodings and over real
// code, as one digest per set (or as text with --text). Built against two
// versions of src/disasm (same-output.sh), it proves that a change kept every
// byte of output.
//
//   disasm_output_dump [--text] [--quick] [--synthetic] [--wrap] [--listing-step=N] FILE...
//
// --synthetic: every one-byte and 0F xx opcode x all 256 ModR/M bytes x SIB
//   variants x prefix sets x filler bytes, each decoded whole, in a window that
//   ends one byte early, and with an unreadable tail (--quick: fewer of them).
// --wrap: listings at every address of a window at 0 and at the top of memory.
// FILE: each executable section of a PE file walked from start to end with
//   DecodeNext, and the code listing around every N-th byte (default 127).
// Each set prints "<name> <records> <digest>".
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "CodeSections.h"
#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "disasm/ListingText.h"
#include "support/SafeMemory.h"

namespace {

bool TextMode = false;

// FNV-1a over the records of one set; in text mode the records go to stdout.
struct Sink {
  std::string Name;
  uint64_t Hash = 0xcbf29ce484222325ull;
  uint64_t Records = 0;
  std::string Record;

  explicit Sink(std::string name) : Name(std::move(name)) {}
  void Text(const char* s, size_t n) { Record.append(s, n); }
  void Text(const char* s) { Record.append(s); }
  void Number(uint32_t v) {
    char buf[9];
    int n = 0;
    do {
      buf[8 - n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v);
    Record += ' ';
    Text(buf + 9 - n, size_t(n));
  }
  void End() {
    ++Records;
    if (TextMode) {
      Record += '\n';
      fwrite(Record.data(), 1, Record.size(), stdout);
    } else {
      for (unsigned char c : Record) Hash = (Hash ^ c) * 0x100000001b3ull;
      Hash = (Hash ^ 0xFF) * 0x100000001b3ull;  // record boundary
    }
    Record.clear();
  }
  ~Sink() {
    if (!TextMode)
      printf("%s %llu %016llx\n", Name.c_str(), (unsigned long long)Records,
             (unsigned long long)Hash);
  }
};

void RecordDecode(Sink& sink, const DecodedInstruction& d) {
  sink.Number(d.Address);
  sink.Number(d.Length);
  sink.Number(d.Available);
  sink.Number(d.Fits);
  sink.Text(" |");
  sink.Text(d.PrefixText, d.PrefixLength);
  sink.Text("|");
  sink.Text(d.MnemonicText, d.MnemonicLength);
  sink.Text("|");
  sink.Text(d.OperandText, d.OperandLength);
  sink.Text("|");
  sink.Number(uint32_t(strlen(d.PrefixText)));
  sink.Number(uint32_t(strlen(d.MnemonicText)));
  sink.Number(uint32_t(strlen(d.OperandText)));
}

// One instruction: the decode, its line at full and (now and then) at a small
// capacity, and DecodeNext over the same window.
void DecodeCase(Sink& sink, const uint8_t* bytes, uint32_t readable, uint32_t address,
                uint32_t window, uint32_t smallCapacity) {
  SetHostMemory(address, bytes, readable);
  CodeWindow w(address, window);
  DecodedInstruction d;
  DecodeInstruction(w, d);
  RecordDecode(sink, d);
  char line[CodeWindowTextSize];
  uint32_t n = FormatInstructionLine(d, line, sizeof line);
  sink.Number(n);
  sink.Text(" ");
  sink.Text(line);
  if (smallCapacity) {
    memset(line, 'x', smallCapacity + 1);
    n = FormatInstructionLine(d, line, smallCapacity);
    sink.Number(n);
    sink.Text(" ");
    sink.Text(line, smallCapacity + 1);
  }
  uint32_t length = 0, at = 0;
  bool fits = DecodeNext(w, length, at);
  sink.Number(fits);
  sink.Number(length);
  sink.Number(at);
  sink.Number(w.Position);
  sink.Text(" ");
  sink.Text(w.Text);
  sink.End();
}

void Synthetic(bool quick) {
  Sink sink(quick ? "synthetic-quick" : "synthetic");
  const std::vector<std::vector<uint8_t>> prefixes = {
      {},
      {0x66},
      {0x67},
      {0x66, 0x67},
      {0xF3},
      {0xF2},
      {0xF0},
      {0x2E},
      {0x64},
      {0x26, 0x66},
      {0xF0, 0xF3},
      {0xF2, 0x66},
      {0x64, 0x67},
      {0x3E, 0x65, 0x66, 0x66},
      {0xF3, 0xF3, 0xF2, 0xF0, 0xF3, 0xF2, 0xF0, 0xF3, 0xF2, 0xF0, 0xF3, 0xF2, 0xF0, 0xF3}};
  const std::vector<uint8_t> sibs = {0x00, 0x24, 0x25, 0x65, 0xA4, 0xE5, 0x4D, 0xDB, 0x8C, 0x1D};
  // Displacements and immediates: signs, zeros and the widest values.
  const std::vector<std::vector<uint8_t>> fillers = {
      {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
      {0x00},
      {0xFF},
      {0x80, 0x00, 0x7F, 0xF8, 0xFF, 0xFF, 0x01, 0x0A}};
  const size_t prefixCount = quick ? 10 : prefixes.size();
  const size_t fillerCount = quick ? 2 : fillers.size();
  const size_t sibCount = quick ? 6 : sibs.size();
  constexpr uint32_t Size = 24;
  uint32_t counter = 0;
  for (uint32_t twoByte = 0; twoByte < 2; ++twoByte) {
    for (uint32_t op = 0; op < 256; ++op) {
      for (size_t p = 0; p < prefixCount; ++p) {
        for (uint32_t modrm = 0; modrm < 256; ++modrm) {
          bool hasSib = (modrm >> 6) != 3 && (modrm & 7) == 4;
          for (size_t s = 0; s < (hasSib ? sibCount : 1); ++s) {
            for (size_t f = 0; f < fillerCount; ++f) {
              uint8_t bytes[Size];
              uint32_t n = 0;
              for (uint8_t b : prefixes[p]) bytes[n++] = b;
              if (twoByte) bytes[n++] = 0x0F;
              bytes[n++] = uint8_t(op);
              bytes[n++] = uint8_t(modrm);
              if (hasSib) bytes[n++] = sibs[s];
              for (uint32_t i = 0; n < Size; ++i) bytes[n++] = fillers[f][i % fillers[f].size()];
              ++counter;
              uint32_t address = 0x00401000 + ((counter * 0x10001u) & 0x3FFFFFFF);
              uint32_t small = counter % 16 == 0 ? 1 + counter % 90 : 0;
              DecodeCase(sink, bytes, Size, address, Size, small);
              // The same bytes one short of their length: the failure line.
              CodeWindow probe(address, Size);
              DecodedInstruction d;
              DecodeInstruction(probe, d);
              if (d.Length >= 1 && d.Length <= Size) {
                DecodeCase(sink, bytes, Size, address, d.Length - 1, 0);
                if (counter % 4 == 0) DecodeCase(sink, bytes, d.Length - 1, address, Size, 0);
              }
            }
          }
        }
      }
    }
  }
  SetHostMemory(0, nullptr, 0);
}

void RecordListing(Sink& sink, uint32_t address) {
  char text[ListingTextSize];
  memset(text, 'x', sizeof text);
  uint32_t n = FormatCodeListing(address, text);
  sink.Number(address);
  sink.Number(n);
  sink.Text(" ");
  sink.Text(text, n + 1);
  sink.End();
}

// Listings whose reach wraps at address 0 and at the top of memory.
void Wrap() {
  Sink sink("wrap");
  std::vector<uint8_t> bytes(256);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  for (uint32_t base : {0u, 0xFFFFFF00u}) {
    SetHostMemory(base, bytes.data(), uint32_t(bytes.size()));
    for (uint32_t i = 0; i < 256 + 64; ++i) RecordListing(sink, base - 32 + i);
  }
  SetHostMemory(0, nullptr, 0);
}

void File(const std::string& path, uint32_t listingStep) {
  std::vector<CodeSection> sections = CodeSections(path);
  std::string name = path.substr(path.rfind('/') + 1);
  Sink walk(name + " walk");
  Sink listings(name + " listings");
  for (const CodeSection& s : sections) {
    uint32_t size = uint32_t(s.Bytes.size());
    SetHostMemory(s.Address, s.Bytes.data(), size);
    CodeWindow w(s.Address, size);
    uint32_t length = 0, address = 0;
    bool fits;
    do {
      fits = DecodeNext(w, length, address);
      walk.Number(fits);
      walk.Number(length);
      walk.Number(address);
      walk.Text(" ");
      walk.Text(w.Text);
      walk.End();
    } while (fits);
    if (listingStep)
      for (uint32_t at = 0; at < size; at += listingStep) RecordListing(listings, s.Address + at);
  }
  SetHostMemory(0, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  uint32_t listingStep = 127;
  std::vector<std::string> work;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text") {
      TextMode = true;
    } else if (a == "--quick") {
      quick = true;
    } else if (a.compare(0, 15, "--listing-step=") == 0) {
      listingStep = uint32_t(strtoul(a.c_str() + 15, nullptr, 10));
    } else {
      work.push_back(a);
    }
  }
  for (const std::string& a : work) {
    if (a == "--synthetic") {
      Synthetic(quick);
    } else if (a == "--wrap") {
      Wrap();
    } else {
      File(a, listingStep);
    }
  }
  return 0;
}
