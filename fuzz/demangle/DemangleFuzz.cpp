// The demangler over arbitrary names: it reads only the name's bytes (the
// name sits in a buffer of exactly its length), writes only inside the
// output's size, always leaves a NUL-terminated text (empty when it refuses),
// and gives the same text whatever the room, as long as the text fits: with
// exactly its length plus one it succeeds, with one byte less it refuses.
//
// Input: byte 0, the output's size (1-256, 0 for 4096); then the name.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "support/Demangle.h"

namespace {
const uint8_t Canary = 0xA5;

// DemangleName into a buffer of size bytes followed by guard bytes; the text,
// or nullptr when it refused.
bool Run(const char* name, size_t length, size_t size, std::vector<char>* text) {
  std::vector<char> out(size + 64, static_cast<char>(Canary));
  bool ok = DemangleName(name, length, out.data(), size);
  for (size_t i = size; i < out.size(); ++i) {
    if (static_cast<uint8_t>(out[i]) != Canary) __builtin_trap();  // wrote past size
  }
  size_t n = strnlen(out.data(), size);
  if (n == size) __builtin_trap();      // not terminated
  if (!ok && n != 0) __builtin_trap();  // a refusal leaves ""
  text->assign(out.data(), out.data() + n);
  return ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t room = data[0] == 0 ? 4096 : data[0];
  size_t length = size - 1;
  std::vector<char> name(data + 1, data + size);  // exactly the name: a read past it faults
  const char* p = length == 0 ? nullptr : name.data();

  std::vector<char> text;
  bool ok = Run(p, length, room, &text);

  std::vector<char> wide;
  bool wideOk = Run(p, length, 8192, &wide);
  if (ok && (!wideOk || wide != text)) __builtin_trap();  // the room changed the text
  if (wideOk && wide.size() < 8191) {
    std::vector<char> exact;
    if (!Run(p, length, wide.size() + 1, &exact) || exact != wide) __builtin_trap();
    if (Run(p, length, wide.size(), &exact)) __builtin_trap();  // one byte short must refuse
  }
  return 0;
}
