// Decode plus text over the same real code bytes (a Wine DLL's .text), side by
// side: this disassembler (decode and line layout), Zydis (decode and its
// formatter) and Capstone (decode with text). Prints nanoseconds per
// instruction and the ratios.
//
//   disasm_bench [--dll=PATH] [Google Benchmark flags]
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "support/SafeMemory.h"

namespace {

constexpr uint32_t Base = 0x10001000;
std::vector<uint8_t> Code;
std::map<std::string, double> Instructions;  // per pass, by benchmark name

std::vector<uint8_t> TextSection(const std::string& path) {
  std::vector<uint8_t> file;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) file.insert(file.end(), chunk, chunk + n);
  fclose(f);
  auto u16 = [&](size_t at) { return at + 2 <= file.size() ? uint32_t(file[at] | file[at + 1] << 8) : 0u; };
  auto u32 = [&](size_t at) { return at + 4 <= file.size() ? (u16(at) | u16(at + 2) << 16) : 0u; };
  if (u16(0) != 0x5A4D) return {};
  uint32_t pe = u32(0x3C);
  if (u32(pe) != 0x4550) return {};
  uint32_t table = pe + 24 + u16(pe + 20);
  for (uint32_t s = 0; s < u16(pe + 6); ++s) {
    uint32_t at = table + 40 * s;
    uint32_t raw = u32(at + 16), offset = u32(at + 20), flags = u32(at + 36);
    if ((flags & 0x20000000) && offset < file.size() && raw <= file.size() - offset)
      return std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + raw);
  }
  return {};
}

void Pelorin(benchmark::State& state) {
  SetHostMemory(Base, Code.data(), uint32_t(Code.size()));
  uint64_t count = 0;
  for (auto _ : state) {
    CodeWindow window(Base, uint32_t(Code.size()));
    uint32_t length, address;
    count = 0;
    while (DecodeNext(window, length, address)) ++count;
    benchmark::DoNotOptimize(window.Text[0]);
  }
  Instructions["Pelorin"] = double(count);
}

void Zydis(benchmark::State& state) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  char text[256];
  uint64_t count = 0;
  for (auto _ : state) {
    count = 0;
    size_t at = 0;
    while (at < Code.size()) {
      if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, Code.data() + at, Code.size() - at, &insn,
                                              operands))) {
        ZydisFormatterFormatInstruction(&formatter, &insn, operands, insn.operand_count_visible, text,
                                        sizeof text, Base + at, nullptr);
        benchmark::DoNotOptimize(text[0]);
        at += insn.length;
      } else {
        ++at;
      }
      ++count;
    }
  }
  Instructions["Zydis"] = double(count);
}

void Capstone(benchmark::State& state) {
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
    state.SkipWithError("cs_open failed");
    return;
  }
  cs_insn* insn = cs_malloc(handle);
  uint64_t count = 0;
  for (auto _ : state) {
    count = 0;
    const uint8_t* code = Code.data();
    size_t size = Code.size();
    uint64_t address = Base;
    while (size > 0) {
      if (cs_disasm_iter(handle, &code, &size, &address, insn)) {
        benchmark::DoNotOptimize(insn->op_str[0]);
      } else {
        ++code;
        --size;
        ++address;
      }
      ++count;
    }
  }
  cs_free(insn, 1);
  cs_close(&handle);
  Instructions["Capstone"] = double(count);
}

BENCHMARK(Pelorin)->Unit(benchmark::kMillisecond);
BENCHMARK(Zydis)->Unit(benchmark::kMillisecond);
BENCHMARK(Capstone)->Unit(benchmark::kMillisecond);

// Keeps each run's time per pass so that main can print the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> MillisecondsPerPass;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) MillisecondsPerPass[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dll = "/usr/lib/i386-linux-gnu/wine/i386-windows/shell32.dll";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--dll=", 6) == 0) {
      dll = argv[i] + 6;
    } else {
      args.push_back(argv[i]);
    }
  }
  Code = TextSection(dll);
  if (Code.empty()) {
    fprintf(stderr, "no executable section in %s\n", dll.c_str());
    return 1;
  }
  printf("%s: %zu bytes of code\n", dll.c_str(), Code.size());
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  double ours = 0;
  for (auto& r : recorder.MillisecondsPerPass) {
    double perInstruction = r.second * 1e6 / Instructions[r.first];
    if (r.first == "Pelorin") ours = perInstruction;
    printf("%-10s %10.0f instructions  %6.1f ns/instruction\n", r.first.c_str(), Instructions[r.first],
           perInstruction);
  }
  for (auto& r : recorder.MillisecondsPerPass) {
    if (r.first == "Pelorin" || ours == 0) continue;
    double perInstruction = r.second * 1e6 / Instructions[r.first];
    printf("%s / Pelorin = %.2f\n", r.first.c_str(), perInstruction / ours);
  }
  return 0;
}
