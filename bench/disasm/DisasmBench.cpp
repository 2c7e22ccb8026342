// Decode plus text over the same real code bytes (a Wine DLL's .text), side by
// side in one run:
//   Pelorin          decode and line layout (DecodeNext), the listing's step;
//   PelorinDecode    decode alone (DecodeInstruction, texts written, no line);
//   ZydisFast        Zydis's fastest path to text: ZydisDecoderDecodeInstruction,
//                    the visible operands only, then the Intel formatter;
//   ZydisFull        ZydisDecoderDecodeFull and the formatter;
//   Capstone         cs_disasm_iter (text included), detail off.
// Each walks the section once per pass from start to end; an undefined byte is
// skipped by one. Prints nanoseconds per instruction and the ratios against
// Pelorin, from the medians of the repetitions (run interleaved, so that a
// change of machine load meets every decoder alike).
//
//   disasm_bench [--dll=PATH]... [Google Benchmark flags]
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "../../tests/disasm/CodeSections.h"
#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"
#include "support/SafeMemory.h"

namespace {

constexpr uint32_t Base = 0x10001000;

struct Input {
  std::string Name;
  std::vector<uint8_t> Code;
};
std::vector<Input> Inputs;
std::map<std::string, double> Instructions;  // per pass, by benchmark name

void Pelorin(benchmark::State& state, const Input* in, const std::string& name) {
  SetHostMemory(Base, in->Code.data(), uint32_t(in->Code.size()));
  uint64_t count = 0;
  for (auto _ : state) {
    CodeWindow window(Base, uint32_t(in->Code.size()));
    uint32_t length, address;
    count = 0;
    while (DecodeNext(window, length, address)) ++count;
    benchmark::DoNotOptimize(window.Text[0]);
  }
  Instructions[name] = double(count);
}

void PelorinDecode(benchmark::State& state, const Input* in, const std::string& name) {
  SetHostMemory(Base, in->Code.data(), uint32_t(in->Code.size()));
  uint64_t count = 0;
  for (auto _ : state) {
    CodeWindow window(Base, uint32_t(in->Code.size()));
    DecodedInstruction d;
    count = 0;
    for (;;) {
      DecodeInstruction(window, d);
      benchmark::DoNotOptimize(d.OperandText[0]);
      if (!d.Fits) break;
      window.Position += d.Length;
      ++count;
    }
  }
  Instructions[name] = double(count);
}

template <bool Full>
void Zydis(benchmark::State& state, const Input* in, const std::string& name) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisFormatter formatter;
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  ZydisDecoderContext context;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  char text[256];
  const uint8_t* code = in->Code.data();
  const size_t size = in->Code.size();
  uint64_t count = 0;
  for (auto _ : state) {
    count = 0;
    size_t at = 0;
    while (at < size) {
      bool decoded;
      if (Full) {
        decoded =
            ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + at, size - at, &insn, operands));
      } else {
        decoded = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, code + at,
                                                             size - at, &insn)) &&
                  ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&decoder, &context, &insn, operands,
                                                          insn.operand_count_visible));
      }
      if (decoded) {
        ZydisFormatterFormatInstruction(&formatter, &insn, operands, insn.operand_count_visible,
                                        text, sizeof text, Base + at, nullptr);
        benchmark::DoNotOptimize(text[0]);
        at += insn.length;
      } else {
        ++at;
      }
      ++count;
    }
  }
  Instructions[name] = double(count);
}

void Capstone(benchmark::State& state, const Input* in, const std::string& name) {
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
    state.SkipWithError("cs_open failed");
    return;
  }
  cs_insn* insn = cs_malloc(handle);
  uint64_t count = 0;
  for (auto _ : state) {
    count = 0;
    const uint8_t* code = in->Code.data();
    size_t size = in->Code.size();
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
  Instructions[name] = double(count);
}

// Keeps each benchmark's median time per pass so that main can print the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> MillisecondsPerPass;  // by benchmark name
  std::map<std::string, bool> HaveMedian;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        MillisecondsPerPass[name] = run.GetAdjustedRealTime();
        HaveMedian[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !HaveMedian[name]) {
        // Without repetitions there is no median: the last run stands.
        MillisecondsPerPass[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dlls;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--dll=", 6) == 0) {
      dlls.push_back(argv[i] + 6);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (dlls.empty()) dlls.push_back("/usr/lib/i386-linux-gnu/wine/i386-windows/shell32.dll");
  Inputs.reserve(dlls.size());
  for (const std::string& dll : dlls) {
    Input in{dll.substr(dll.rfind('/') + 1), FirstCodeSection(dll)};
    if (in.Code.empty()) {
      fprintf(stderr, "no executable section in %s\n", dll.c_str());
      return 1;
    }
    printf("%s: %zu bytes of code\n", dll.c_str(), in.Code.size());
    Inputs.push_back(std::move(in));
  }
  const char* decoders[] = {"Pelorin", "PelorinDecode", "ZydisFast", "ZydisFull", "Capstone"};
  for (const Input& in : Inputs) {
    auto add = [&](const char* decoder,
                   void (*run)(benchmark::State&, const Input*, const std::string&)) {
      std::string name = std::string(decoder) + "/" + in.Name;
      benchmark::RegisterBenchmark(name.c_str(), run, &in, name)->Unit(benchmark::kMillisecond);
    };
    add("Pelorin", Pelorin);
    add("PelorinDecode", PelorinDecode);
    add("ZydisFast", Zydis<false>);
    add("ZydisFull", Zydis<true>);
    add("Capstone", Capstone);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  printf("\n%-16s", "ns/instruction");
  for (const char* d : decoders) printf(" %13s", d);
  printf("   Zydis/Pelorin (fast, full)  Capstone/Pelorin\n");
  for (const Input& in : Inputs) {
    std::map<std::string, double> ns;
    for (const char* d : decoders) {
      std::string name = std::string(d) + "/" + in.Name;
      auto t = recorder.MillisecondsPerPass.find(name);
      if (t != recorder.MillisecondsPerPass.end() && Instructions[name] > 0)
        ns[d] = t->second * 1e6 / Instructions[name];
    }
    printf("%-16s", in.Name.c_str());
    for (const char* d : decoders) {
      if (ns.count(d)) {
        printf(" %13.1f", ns[d]);
      } else {
        printf(" %13s", "-");
      }
    }
    if (ns.count("Pelorin") && ns.count("ZydisFast") && ns.count("ZydisFull") &&
        ns.count("Capstone"))
      printf("   %11.2f %6.2f  %16.2f", ns["ZydisFast"] / ns["Pelorin"],
             ns["ZydisFull"] / ns["Pelorin"], ns["Capstone"] / ns["Pelorin"]);
    printf("\n");
  }
  return 0;
}
