// Time of a whole crash report against the depth of the stack, under Wine.
// Run by hand from the win32 build's bin directory:
//   wine stack_bench.exe [repetitions]
// For each depth it runs stack_crash.exe ("deep N") in a scratch directory and
// reports the median of the report's own time (from the first sight of the
// exception to the previous filter, measured inside the crashing process) and
// of the whole process run. Both walkers: the system's IMAGEHLP.DLL, and the
// frame-pointer chain (an IMAGEHLP.DLL double without SymGetSymFromAddr).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit/E2e.h"

namespace {
void PreferNativeImageHelp() {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER,
                      "Software\\Wine\\AppDefaults\\stack_crash.exe\\DllOverrides", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  static const char order[] = "native,builtin";
  RegSetValueExA(key, "imagehlp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
  RegCloseKey(key);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Sample {
  double ReportMs = -1;
  double ProcessMs = -1;
  size_t ReportBytes = 0;
};

Sample RunOnce(int depth, bool frameChain) {
  Sample s;
  e2e::ScratchDir dir("bench");
  dir.CopyFromBin("stack_crash.exe");
  dir.CopyFromBin("Pelorin.dll");
  if (frameChain) dir.CopyFromBin("imagehlp_nosym.dll", "IMAGEHLP.DLL");
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  e2e::RunResult run =
      e2e::Run(dir / "stack_crash.exe", "deep " + std::to_string(depth), dir.Path(), {}, 600000);
  QueryPerformanceCounter(&end);
  if (!run.Started || run.TimedOut) return s;
  s.ProcessMs = double(end.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart);
  std::string log, report;
  e2e::ReadFile(dir / "crash.log", &log);
  e2e::ReadFile(dir / "App.ZRL", &report);
  s.ReportBytes = report.size();
  size_t at = log.find("report_us=");
  if (at != std::string::npos) s.ReportMs = atof(log.c_str() + at + 10) / 1000.0;
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? atoi(argv[1]) : 5;
  if (repetitions < 1) repetitions = 1;
  PreferNativeImageHelp();
  const int depths[] = {10, 100, 1000};
  printf("%-12s %6s %12s %12s %12s %12s\n", "walker", "depth", "report ms", "per frame ms",
         "process ms", "report KB");
  for (bool frameChain : {false, true}) {
    for (int depth : depths) {
      std::vector<double> report, process;
      size_t bytes = 0;
      RunOnce(depth, frameChain);  // warm the file cache and the symbol files
      for (int i = 0; i < repetitions; ++i) {
        Sample s = RunOnce(depth, frameChain);
        if (s.ReportMs >= 0) report.push_back(s.ReportMs);
        if (s.ProcessMs >= 0) process.push_back(s.ProcessMs);
        bytes = s.ReportBytes;
      }
      double r = Median(report);
      printf("%-12s %6d %12.1f %12.3f %12.1f %12.1f\n", frameChain ? "frame-chain" : "debug-help",
             depth, r, r / depth, Median(process), double(bytes) / 1024.0);
      fflush(stdout);
    }
  }
  return 0;
}
