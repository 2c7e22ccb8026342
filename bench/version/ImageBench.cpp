// Host benchmarks: opening a view and finding the nearest export in a large
// real DLL (file and module layout), and reading a real version resource.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/PeImage.h"
#include "image/ResourceWalk.h"
#include "version/VersionFormat.h"

namespace {
// The benchmarks need these 32-bit Wine DLLs on the host. Without them ReadFile gives no bytes,
// and the run should end in SkipWithError.
const char kWineDir[] = "/usr/lib/i386-linux-gnu/wine/i386-windows/";

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  out.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  // A short read empties the buffer, so callers see either the whole file or nothing, never a
  // truncated image.
  if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  fclose(f);
  return out;
}

// The file laid out as the loader would place it.
std::vector<uint8_t> AsModule(const std::vector<uint8_t>& file) {
  PeImage view(file.data(), uint32_t(file.size()), PeLayout::File);
  std::vector<uint8_t> out;
  if (!view.GetNtHeaders()) return out;
  uint32_t sizeOfImage =
      pe::Get32(view.GetNtHeaders() + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage));
  uint32_t sizeOfHeaders =
      pe::Get32(view.GetNtHeaders() + pe::NtOptionalField(pe::OptionalHeader::SizeOfHeaders));
  // Zero fill first: whatever the copies below don't reach, such as the tail of a section larger
  // than its raw data, reads as zero, as it would once loaded.
  out.assign(sizeOfImage, 0);
  memcpy(out.data(), file.data(), sizeOfHeaders < file.size() ? sizeOfHeaders : file.size());
  PeSection s;
  for (uint32_t i = 0; i < view.SectionCount() && view.GetSection(i, &s); ++i) {
    // The smaller size wins, since raw data is padded to the file alignment and virtual size may
    // exceed it. Raw 0x400 with virtual 0x2A4 copies 0x2A4 bytes; raw 0x200 with virtual 0x3000
    // copies 0x200 and leaves the rest zero.
    uint32_t n = s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
    // Summed in 64 bits so that a large offset can't wrap past the test: 0xFFFFFF00 + 0x200 would
    // be 0x100 in 32 bits. A section that fails either test is left zero.
    if (uint64_t(s.PointerToRawData) + n <= file.size() &&
        uint64_t(s.VirtualAddress) + n <= out.size())
      memcpy(&out[s.VirtualAddress], &file[s.PointerToRawData], n);
  }
  return out;
}

// Code addresses spread over the exports: each function's entry + 0x10.
std::vector<uint32_t> ExportRvas(const std::vector<uint8_t>& module) {
  std::vector<uint32_t> rvas;
  PeImage view(module.data(), uint32_t(module.size()), PeLayout::Module);
  const uint8_t* dir = view.GetDataDirectory(0);
  if (!dir) return rvas;
  uint32_t count = pe::Get32(dir + pe::ExportDirectory::NumberOfFunctions);
  uint32_t table = pe::Get32(dir + pe::ExportDirectory::AddressOfFunctions);
  // The stride keeps the sample to at most 64 entries: 1600 functions give a step of 26 and 62
  // entries, while fewer than 64 functions are all visited.
  for (uint32_t i = 0; i < count; i += 1 + count / 64) {
    // In the module layout an RVA is also an offset into the bytes, so the table needs no
    // translation. Zero entries are unused ordinals and are passed over.
    uint32_t rva = pe::Get32(module.data() + table + 4 * i);
    if (rva) rvas.push_back(rva + 0x10);
  }
  return rvas;
}

void NearestExport(benchmark::State& state, const char* dll, PeLayout how) {
  std::vector<uint8_t> file = ReadFile(std::string(kWineDir) + dll);
  std::vector<uint8_t> module = AsModule(file);
  std::vector<uint32_t> rvas = ExportRvas(module);
  if (rvas.empty()) {
    state.SkipWithError("no exports");
    return;
  }
  // The RVAs come from the module image in both cases, so the two layouts are asked about the same
  // functions.
  const std::vector<uint8_t>& bytes = how == PeLayout::Module ? module : file;
  PeImage probe(bytes.data(), uint32_t(bytes.size()), how);
  size_t i = 0;
  for (auto _ : state) {
    // One frame's work: open the view, ask once, let it go.
    PeImage image(bytes.data(), uint32_t(bytes.size()), how);
    uint32_t rva = rvas[i++ % rvas.size()];
    // In a file the RVA must first be mapped to where its section's raw data lies. The probe is
    // opened outside the loop, but this mapping is part of the time measured for the file layout.
    const uint8_t* at = how == PeLayout::Module ? bytes.data() + rva : probe.RvaToPointer(rva);
    const char* name = nullptr;
    benchmark::DoNotOptimize(FindNearestExport(image, at, &name, nullptr));
    benchmark::DoNotOptimize(name);
  }
  PeImage view(module.data(), uint32_t(module.size()), PeLayout::Module);
  // The export directory is known to exist here: without it ExportRvas would have returned nothing
  // and the run would have been skipped.
  state.counters["names"] = pe::Get32(view.GetDataDirectory(pe::DataDirectory::Export) +
                                      pe::ExportDirectory::NumberOfNames);
}

void VersionRead(benchmark::State& state, const char* dll) {
  std::vector<uint8_t> file = ReadFile(std::string(kWineDir) + dll);
  static const char* const keys[] = {"CompanyName",      "FileDescription", "FileVersion",
                                     "InternalName",     "LegalCopyright",  "LegalTrademarks",
                                     "OriginalFilename", "ProductName",     "ProductVersion",
                                     "Comments",         "PrivateBuild",    "SpecialBuild"};
  for (auto _ : state) {
    // Walk to the resource, then read what a record needs.
    PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
    ResourceRoot root(&image);
    // 16 is the resource type RT_VERSION. The subdirectory and the item are owned here and deleted
    // in each iteration, so their allocation and release are timed too.
    ResourceSubdirectory* type = root.FindSubdirectory(16);
    ResourceItem* item = type ? type->NextItem(nullptr) : nullptr;
    if (!item) {
      state.SkipWithError("no version resource");
      delete type;
      return;
    }
    const uint8_t* data = item->GetData();
    uint32_t size = item->GetSize();
    uint32_t words[13];
    uint16_t language = 0, codePage = 1252;
    benchmark::DoNotOptimize(ReadVersionFixedInfo(data, size, words));
    ReadVersionTranslation(data, size, &language, &codePage);
    char path[96];
    for (const char* key : keys) {
      // Language 0x0409 with code page 1252 gives \StringFileInfo\040904e4\CompanyName. The
      // longest key makes 41 characters, well within the buffer.
      snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, key);
      VersionValue v;
      benchmark::DoNotOptimize(QueryVersionValue(data, size, path, &v));
    }
    delete item;
    delete type;
  }
}
}  // namespace

// The same DLL runs in both layouts, so the difference between these two results shows what the
// file layout costs.
BENCHMARK_CAPTURE(NearestExport, kernelbase_module, "kernelbase.dll", PeLayout::Module);
BENCHMARK_CAPTURE(NearestExport, kernelbase_file, "kernelbase.dll", PeLayout::File);
BENCHMARK_CAPTURE(NearestExport, ntdll_module, "ntdll.dll", PeLayout::Module);
BENCHMARK_CAPTURE(NearestExport, msvcrt_module, "msvcrt.dll", PeLayout::Module);
BENCHMARK_CAPTURE(VersionRead, kernel32, "kernel32.dll");
BENCHMARK_CAPTURE(VersionRead, shell32, "shell32.dll");

BENCHMARK_MAIN();
