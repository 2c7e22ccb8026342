// What a frame costs the debug-information reader: the function and the
// source line of an address (as the debug-help walk asks for a frame that
// debug-help does not name), over real programs of the win32 build; and the
// one-off costs per module and report: reading the headers, and the CRC-32 of
// a linked debug file.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "debuginfo/DebugImage.h"

namespace {
const std::string Bin = PELORIN_WIN32_BIN "/";

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  out.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

const char* const Programs[] = {
    "dwarf_chain_d5.exe",   // C, DWARF 5, the C runtime's units beside
    "dwarf_chain_d4.exe",   // the same as DWARF 4
    "names_gcc_d5_O2.exe",  // C++ with the static C++ runtime: many units
    "names_clang_d5_O2.exe",
};

struct Loaded {
  std::vector<uint8_t> Bytes;
  DebugImage Image, None;
  std::vector<uint32_t> Addresses;  // inside each function the symbols name
};

Loaded* Load(const char* name) {
  static Loaded loaded[sizeof Programs / sizeof *Programs];
  for (size_t i = 0; i < sizeof Programs / sizeof *Programs; ++i) {
    if (std::string(Programs[i]) != name) continue;
    Loaded& l = loaded[i];
    if (l.Bytes.empty()) {
      l.Bytes = ReadFile(Bin + name);
      if (l.Bytes.empty() || !l.Image.Open(l.Bytes.data(), uint32_t(l.Bytes.size())))
        return nullptr;
      // Frames spread over the code: every 997th byte of the first code section.
      for (uint32_t va = l.Image.ImageBase + 0x1000; l.Addresses.size() < 64; va += 997) {
        FunctionName f;
        if (FindFunction(l.Image, l.None, va, &f)) l.Addresses.push_back(va);
        if (va > l.Image.ImageBase + l.Image.SizeOfImage) break;
      }
    }
    return &l;
  }
  return nullptr;
}

void Frame(benchmark::State& state, const char* name) {
  Loaded* l = Load(name);
  if (!l || l->Addresses.empty()) {
    state.SkipWithError("no win32 build");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    uint32_t va = l->Addresses[i++ % l->Addresses.size()];
    FunctionName f;
    char path[512];
    uint32_t line = 0;
    benchmark::DoNotOptimize(FindFunction(l->Image, l->None, va, &f));
    benchmark::DoNotOptimize(FindLine(l->Image, l->None, va, path, sizeof path, &line));
  }
  state.counters["frames"] = double(l->Addresses.size());
}

void Open(benchmark::State& state, const char* name) {
  Loaded* l = Load(name);
  if (!l) {
    state.SkipWithError("no win32 build");
    return;
  }
  for (auto _ : state) {
    DebugImage image;
    benchmark::DoNotOptimize(image.Open(l->Bytes.data(), uint32_t(l->Bytes.size())));
  }
}

void Crc(benchmark::State& state) {
  std::vector<uint8_t> bytes(1 << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32(bytes.data(), bytes.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK_CAPTURE(Frame, c_dwarf5, "dwarf_chain_d5.exe");
BENCHMARK_CAPTURE(Frame, c_dwarf4, "dwarf_chain_d4.exe");
BENCHMARK_CAPTURE(Frame, cpp_gcc_dwarf5, "names_gcc_d5_O2.exe");
BENCHMARK_CAPTURE(Frame, cpp_clang_dwarf5, "names_clang_d5_O2.exe");
BENCHMARK_CAPTURE(Open, c_dwarf5, "dwarf_chain_d5.exe");
BENCHMARK_CAPTURE(Open, cpp_gcc_dwarf5, "names_gcc_d5_O2.exe");
BENCHMARK(Crc);
BENCHMARK_MAIN();
