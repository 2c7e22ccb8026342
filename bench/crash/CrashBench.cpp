// What a crash report costs against a minidump, under Wine. Run by hand from
// the win32 build's bin directory (see docs/performance.md):
//   crash_bench.exe [repetitions [directory to keep the last files in [depth...]]]
//   crash_bench.exe modules [repetitions [module count...]]
// Each variant of bench_crash.exe runs in a scratch directory at each depth
// (10, 500, 1000 and 10000 frames unless given), all in one run: Pelorin with the system's
// IMAGEHLP.DLL, Pelorin with an IMAGEHLP.DLL double that lacks SymGetSymFromAddr (so the
// frame-pointer walk writes the stack), and a filter writing a MiniDumpNormal dump. The time is the
// one the crash program measured itself, from just before the fault to the end of the handling; the
// driver prints medians, the ratios to the minidump and the sizes of the files written. With
// PELORIN_BEFORE_DLL set to an older build's Pelorin.dll, the IMAGEHLP variant runs with it too.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit/E2e.h"

namespace {
// The loader reads WINEDLLOVERRIDES from the Unix environment Wine started
// with, not from a child's environment block; the per-program key reaches it.
// Native first: a double beside the program wins, the system's DLL otherwise.
void PreferNativeImageHelp() {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER,
                      "Software\\Wine\\AppDefaults\\bench_crash.exe\\DllOverrides", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  static const char order[] = "native,builtin";
  RegSetValueExA(key, "imagehlp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
  RegCloseKey(key);
}

struct Variant {
  const char* Name;
  const char* Mode;       // bench_crash's first argument
  const char* ImageHelp;  // double to put beside it as IMAGEHLP.DLL, or null
  const char* Output;     // the file the handler writes
  bool Before;            // an older Pelorin.dll (PELORIN_BEFORE_DLL) in place of this build's
};

// The older library's variants run only when PELORIN_BEFORE_DLL names one
// (a Windows path): before and after side by side, in one run.
const Variant Variants[] = {
    {"before", "pelorin", nullptr, "Bench.ZRL", true},
    {"pelorin", "pelorin", nullptr, "Bench.ZRL", false},
    {"pelorin-fp", "pelorin", "imagehlp_nosym.dll", "Bench.ZRL", false},
    {"minidump", "minidump", nullptr, "Bench.dmp", false},
};

std::string BeforeDll() {
  const char* path = getenv("PELORIN_BEFORE_DLL");
  return path ? path : "";
}

struct Sample {
  double Ms = -1;
  size_t Bytes = 0;
};

// Copies of a fixture DLL with a version resource for bench_crash to load.
void MakeModuleCopies(const e2e::ScratchDir& dir, int modules) {
  if (modules == 0) return;
  CreateDirectoryA((dir / "copies").c_str(), nullptr);
  const std::string fixture = e2e::BinDir() + "versioned_fixture.dll";
  for (int i = 0; i < modules; ++i) {
    char name[32];
    snprintf(name, sizeof name, "copies\\m%03d.dll", i);
    CopyFileA(fixture.c_str(), (dir / name).c_str(), FALSE);
  }
}

// The scratch directory takes only its own files with it.
void RemoveModuleCopies(const e2e::ScratchDir& dir, int modules) {
  if (modules == 0) return;
  for (int i = 0; i < modules; ++i) {
    char name[32];
    snprintf(name, sizeof name, "copies\\m%03d.dll", i);
    DeleteFileA((dir / name).c_str());
  }
  RemoveDirectoryA((dir / "copies").c_str());
}

Sample RunOnce(const Variant& v, int depth, const std::string& keep, int modules = 0,
               const char* mode = nullptr) {
  Sample s;
  e2e::ScratchDir dir("crashbench");
  MakeModuleCopies(dir, modules);
  dir.CopyFromBin("bench_crash.exe");
  if (v.Before)
    CopyFileA(BeforeDll().c_str(), (dir / "Pelorin.dll").c_str(), FALSE);
  else
    dir.CopyFromBin("Pelorin.dll");
  std::vector<std::string> env;
  if (v.ImageHelp) {
    dir.CopyFromBin(v.ImageHelp, "IMAGEHLP.DLL");
    env.push_back("WINEDLLOVERRIDES=imagehlp=n");
  }
  e2e::RunResult run = e2e::Run(dir / "bench_crash.exe",
                                std::string(mode ? mode : v.Mode) + " " + std::to_string(depth) +
                                    " " + std::to_string(modules),
                                dir.Path(), env, 600000);
  RemoveModuleCopies(dir, modules);
  if (!run.Started || run.TimedOut) return s;
  std::string timing, output;
  e2e::ReadFile(dir / "timing.txt", &timing);
  size_t at = timing.find("handling_us=");
  if (at == std::string::npos || timing.find("failed") != std::string::npos ||
      timing.find("missing") != std::string::npos)
    return s;
  s.Ms = atof(timing.c_str() + at + 12) / 1000.0;
  e2e::ReadFile(dir / v.Output, &output);
  s.Bytes = output.size();
  if (!keep.empty()) {
    std::string name =
        keep + "\\" + v.Name + "-" + std::to_string(depth) + (v.Output[6] == 'Z' ? ".ZRL" : ".dmp");
    e2e::WriteFile(name, output);
  }
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

// crash_bench.exe modules [repetitions [count...]]: the report at 10 frames
// with 3 and 300 loaded copies of a fixture DLL (unless counts are given),
// both forms, this build and (with PELORIN_BEFORE_DLL) the older one.
int ModulesMain(int argc, char** argv) {
  int repetitions = argc > 2 ? atoi(argv[2]) : 3;
  if (repetitions < 1) repetitions = 1;
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {3, 300};
  const bool before = !BeforeDll().empty();
  printf("%-8s %-9s %7s %11s %11s %11s\n", "variant", "form", "modules", "median ms", "min ms",
         "max ms");
  for (const Variant& v : Variants) {
    if (v.ImageHelp || v.Output[6] != 'Z' || (v.Before && !before)) continue;
    for (const char* mode : {"pelorin", "pelorin-ext"}) {
      double first = -1;
      for (int count : counts) {
        RunOnce(v, 10, "", count, mode);  // warm the file cache
        std::vector<double> ms;
        for (int i = 0; i < repetitions; ++i) {
          Sample s = RunOnce(v, 10, "", count, mode);
          if (s.Ms >= 0) ms.push_back(s.Ms);
        }
        double median = Median(ms);
        if (first < 0) first = median;
        printf("%-8s %-9s %7d %11.1f %11.1f %11.1f   +%.1f ms over %d modules\n", v.Name,
               mode[7] ? "extended" : "original", count, median,
               ms.empty() ? -1 : *std::min_element(ms.begin(), ms.end()),
               ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()), median - first,
               counts[0]);
        fflush(stdout);
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "modules") == 0) return ModulesMain(argc, argv);
  int repetitions = argc > 1 ? atoi(argv[1]) : 5;
  if (repetitions < 1) repetitions = 1;
  std::string keep = argc > 2 ? argv[2] : "";
  if (!keep.empty()) CreateDirectoryA(keep.c_str(), nullptr);
  PreferNativeImageHelp();

  std::vector<int> depths;
  for (int i = 3; i < argc; ++i) depths.push_back(atoi(argv[i]));
  if (depths.empty()) depths = {10, 500, 1000, 10000};
  const size_t depthCount = depths.size();
  const size_t variantCount = sizeof Variants / sizeof Variants[0];
  std::vector<std::vector<double>> median(variantCount, std::vector<double>(depthCount));
  printf("%-11s %6s %11s %11s %11s %12s %5s\n", "variant", "frames", "median ms", "min ms",
         "max ms", "output KB", "runs");
  const bool before = !BeforeDll().empty();
  for (size_t vi = 0; vi < variantCount; ++vi) {
    for (size_t di = 0; di < depthCount; ++di) {
      const Variant& v = Variants[vi];
      if (v.Before && !before) continue;
      RunOnce(v, depths[di], "");  // warm the file cache and the prefix
      std::vector<double> ms;
      size_t bytes = 0;
      for (int i = 0; i < repetitions; ++i) {
        Sample s = RunOnce(v, depths[di], i == repetitions - 1 ? keep : "");
        if (s.Ms < 0) continue;
        ms.push_back(s.Ms);
        bytes = s.Bytes;
      }
      median[vi][di] = Median(ms);
      double lo = ms.empty() ? -1 : *std::min_element(ms.begin(), ms.end());
      double hi = ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
      printf("%-11s %6d %11.2f %11.2f %11.2f %12.1f %5u\n", v.Name, depths[di], median[vi][di], lo,
             hi, double(bytes) / 1024.0, unsigned(ms.size()));
      fflush(stdout);
    }
  }
  printf("\nratio of median times to the minidump's\n");
  for (size_t di = 0; di < depthCount; ++di)
    for (size_t vi = 0; vi + 1 < variantCount; ++vi)
      if (before || !Variants[vi].Before)
        printf(
            "  %-11s %6d frames: %.2f\n", Variants[vi].Name, depths[di],
            median[variantCount - 1][di] > 0 ? median[vi][di] / median[variantCount - 1][di] : -1);
  // The cost of one more frame between neighbouring depths (up to the
  // frame-block bound every frame is written; past it, only walked).
  printf("\ncost of one more frame, us\n");
  for (size_t di = 1; di < depthCount; ++di)
    for (size_t vi = 0; vi + 1 < variantCount; ++vi)
      if (before || !Variants[vi].Before)
        printf("  %-11s %6d to %6d frames: %.1f\n", Variants[vi].Name, depths[di - 1], depths[di],
               (median[vi][di] - median[vi][di - 1]) * 1000.0 / (depths[di] - depths[di - 1]));
  return 0;
}
