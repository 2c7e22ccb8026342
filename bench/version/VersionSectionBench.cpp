// Timed by hand under Wine (not a test): the "File Version Data" section for
// the modules of a typical call stack, cold (each file read: fresh names) and
// warm (answered from the cache), and the nearest export per frame over the
// loaded modules.   wine version_section_bench.exe [rounds]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "image/PeImage.h"
#include "version/FileVersionData.h"

namespace {
const char* const kModules[] = {"kernel32.dll", "kernelbase.dll", "ntdll.dll", "user32.dll",
                                "gdi32.dll",    "msvcrt.dll",     "ole32.dll", "advapi32.dll"};
const int kCount = sizeof kModules / sizeof kModules[0];

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / double(f.QuadPart);
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 20;
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  char dir[MAX_PATH];
  wsprintfA(dir, "%sPelorinBench", temp);
  CreateDirectoryA(dir, nullptr);
  char report[MAX_PATH];
  wsprintfA(report, "%s\\report.txt", dir);
  HANDLE out = CreateFileA(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);

  // Copies under fresh names per round, so that every cold round reads files.
  static char names[64][kCount][MAX_PATH];
  if (rounds > 64) rounds = 64;
  for (int r = 0; r < rounds; ++r)
    for (int m = 0; m < kCount; ++m) {
      char source[MAX_PATH];
      wsprintfA(source, "C:\\windows\\system32\\%s", kModules[m]);
      wsprintfA(names[r][m], "%s\\r%d_%s", dir, r, kModules[m]);
      CopyFileA(source, names[r][m], FALSE);
    }
  double cold = 0, warm = 0;
  for (int r = 0; r < rounds; ++r) {
    double t0 = Now();
    for (int m = 0; m < kCount; ++m) WriteFileVersionData(out, names[r][m]);
    cold += Now() - t0;
  }
  const int warmRounds = 200;
  for (int r = 0; r < warmRounds; ++r) {
    double t0 = Now();
    for (int m = 0; m < kCount; ++m) WriteFileVersionData(out, names[r % rounds][m]);
    warm += Now() - t0;
  }
  printf("version section, %d modules: cold %.1f us, warm %.1f us\n", kCount, cold / rounds * 1e6,
         warm / warmRounds * 1e6);

  // Nearest export for one frame in each loaded module, view opened each time.
  double exports = 0;
  int asks = 0;
  for (int m = 0; m < kCount; ++m) {
    HMODULE module = LoadLibraryA(kModules[m]);
    FARPROC proc = module ? GetProcAddress(module, m % 2 ? "DllMain" : "GetLastError") : nullptr;
    uint32_t address =
        proc ? uint32_t(uintptr_t(proc)) + 0x20 : uint32_t(uintptr_t(module)) + 0x1234;
    for (int i = 0; i < 200; ++i) {
      const char* name = nullptr;
      uint32_t start = 0;
      double t0 = Now();
      FindModuleNearestExport(module, address, &name, &start);
      exports += Now() - t0;
      ++asks;
    }
  }
  printf("nearest export over a loaded module: %.1f us per frame\n", exports / asks * 1e6);

  // The same scans over the modules' bytes as plain memory (no guarded reads),
  // to tell the cost of the readability tests from that of the scan.
  double plain = 0;
  asks = 0;
  for (int m = 0; m < kCount; ++m) {
    HMODULE module = GetModuleHandleA(kModules[m]);
    FARPROC proc = module ? GetProcAddress(module, m % 2 ? "DllMain" : "GetLastError") : nullptr;
    const uint8_t* address = proc ? reinterpret_cast<const uint8_t*>(proc) + 0x20
                                  : reinterpret_cast<const uint8_t*>(module) + 0x1234;
    PeImage probe(static_cast<const void*>(module));
    for (int i = 0; i < 200; ++i) {
      double t0 = Now();
      PeImage image(module, probe.size, PeLayout::Module);
      FindNearestExport(image, address, nullptr, nullptr);
      plain += Now() - t0;
      ++asks;
    }
  }
  printf("the same over plain memory: %.1f us per frame\n", plain / asks * 1e6);
  CloseHandle(out);
  for (int r = 0; r < rounds; ++r)
    for (int m = 0; m < kCount; ++m) DeleteFileA(names[r][m]);
  DeleteFileA(report);
  RemoveDirectoryA(dir);
  return 0;
}
