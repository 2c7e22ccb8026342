#pragma once
// Test helpers: hex text to bytes, and one decode over a host memory buffer.
#include <stdint.h>

#include <string>
#include <vector>

#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "support/SafeMemory.h"

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(uint8_t(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Decodes the first instruction of bytes placed at address; the window holds
// exactly the bytes given (plus `slack` readable bytes after them).
struct HostDecode {
  std::vector<uint8_t> memory;
  DecodedInstruction d;
  std::string line;      // FormatInstructionLine
  std::string nextLine;  // DecodeNext, which lays out most lines on a path of its own

  HostDecode(const std::string& hex, uint32_t address = 0x00401000, uint32_t windowSize = 0,
             uint32_t slack = 0) {
    memory = Hex(hex);
    uint32_t size = uint32_t(memory.size());
    memory.resize(size + slack, 0x90);
    SetHostMemory(address, memory.data(), uint32_t(memory.size()));
    CodeWindow w(address, windowSize ? windowSize : size);
    DecodeInstruction(w, d);
    char text[CodeWindowTextSize];
    FormatInstructionLine(d, text, sizeof text);
    line = text;
    CodeWindow next(address, windowSize ? windowSize : size);
    uint32_t length, at;
    DecodeNext(next, length, at);
    nextLine = next.Text;
    SetHostMemory(0, nullptr, 0);
  }
};
