// The PE view, nearest export and logical-address lookup over arbitrary bytes,
// checked against the model in PeModel.h:
//   - the bytes as a file and as a module in place (reads bounded by the bytes);
//   - the bytes as a loaded module read through SafeRead (the guarded view with
//     its page memory, and the logical-address section lookup), placed in
//     SafeRead's buffer at a fixed address.
// Any difference from the model traps.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "PeModel.h"
#include "image/LogicalAddress.h"
#include "image/PeImage.h"
#include "support/HostMemory.h"
#include "support/SafeMemory.h"

namespace {

// A scan of a garbage export table can visit every two bytes of the view, and
// each input asks several times: above this many steps the harness skips the
// searches of that layout (the answer is not changed, only not asked for).
const uint64_t MaxScanSteps = 4096;
const uint32_t ModuleAddress = 0x10000000;  // where the guarded module lies in SafeRead's buffer

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

uint64_t OffsetIn(const PeImage& image, const void* p) {
  return p == nullptr ? model::None : uint64_t(static_cast<const uint8_t*>(p) - image.GetBase());
}

// Addresses to ask about: around the entry points the table names, where the
// planted faults of the search show (exactly at an entry, one past it, one
// before), and a few fixed ones.
std::vector<uint64_t> Targets(const model::View& v) {
  std::vector<uint64_t> targets = {v.readable / 2, v.size};
  uint32_t dirRva = uint32_t(v.DirectoryRva(0));
  uint64_t dir = dirRva ? v.Translate(dirRva) : model::None;
  if (dir != model::None && v.CanRead(dir, 40)) {
    uint64_t functions = v.Translate(v.Word(dir + 0x1C));
    if (functions != model::None && v.CanRead(functions, 4)) {
      uint64_t at = v.Translate(v.Word(functions));
      if (at != model::None) targets.insert(targets.end(), {at, at + 1, at - 1});
    }
  }
  return targets;
}

void CheckNearest(const PeImage& image, const model::View& v) {
  uint64_t steps = model::NearestSteps(v);
  if (steps > MaxScanSteps) return;
  // A long scan is asked once, past every entry.
  std::vector<uint64_t> targets =
      steps > MaxScanSteps / 8 ? std::vector<uint64_t>{v.size} : Targets(v);
  for (uint64_t t : targets) {
    if (t > v.size) continue;
    const char* untouched = "untouched";
    const char* name = untouched;
    const void* start = untouched;
    bool found = FindNearestExport(image, image.GetBase() + t, &name, &start);
    model::Nearest want = model::FindNearest(v, t);
    CHECK(found == want.found);
    if (!want.touched) {
      CHECK(name == untouched && start == untouched);
      continue;
    }
    if (!found) continue;
    CHECK(OffsetIn(image, name) == want.name);
    CHECK(OffsetIn(image, start) == want.start);
  }
}

void CheckView(const PeImage& image, const model::View& v) {
  CHECK((image.GetNtHeaders() != nullptr) == v.hasNt);
  if (!v.hasNt) return;
  CHECK(image.size == v.size);
  for (uint32_t slot = 0; slot < 16; ++slot) {
    uint32_t rva = uint32_t(v.DirectoryRva(slot));
    uint64_t want = rva ? v.Translate(rva) : model::None;
    CHECK(OffsetIn(image, image.GetDataDirectory(slot)) == want);
  }
  CheckNearest(image, v);
}

// A page of the module that cannot be read, chosen by the input's last byte:
// none, the page in the middle of the export ordinal table or of the name
// table (where an unreadable entry must end the scan), or any page.
uint64_t HolePage(const uint8_t* data, size_t size, const model::View& v) {
  const uint64_t none = model::None;
  if (size < 2 || !v.hasNt) return none;
  uint64_t pages = v.length / 0x1000;
  uint32_t dirRva = uint32_t(v.DirectoryRva(0));
  uint64_t dir = dirRva ? v.Translate(dirRva) : none;
  uint64_t at = none;
  switch (data[size - 1] % 4) {
    case 0: return none;
    case 1:
    case 2:
      if (dir == none || !v.CanRead(dir, 40)) return none;
      at = v.Translate(v.Word(dir + (data[size - 1] % 4 == 1 ? 0x24 : 0x20)));
      if (at == none) return none;
      at += (data[size - 1] % 4 == 1 ? 2 : 4) * uint64_t(v.Word(dir + 0x18) / 2);
      break;
    default: at = 0x1000 * (data[size - 2] % (pages + 1));
  }
  return at / 0x1000 < pages ? at / 0x1000 : none;
}

void CheckSections(const uint8_t* module, uint64_t length, const model::View& v) {
  std::vector<uint32_t> rvas = {0, 0x1000, uint32_t(length / 2), uint32_t(length), 0xFFFFFFFFu};
  if (v.hasNt) {
    PeSection s;
    PeImage image(reinterpret_cast<const void*>(uintptr_t(ModuleAddress)), uint32_t(length));
    for (uint32_t i = 0; i < 4 && image.GetSection(i, &s); ++i) {
      uint32_t span = s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
      for (uint32_t rva : {s.VirtualAddress, s.VirtualAddress + span - 1, s.VirtualAddress + span})
        rvas.push_back(rva);
    }
  }
  for (uint32_t rva : rvas) {
    uint32_t section = 0xDEAD, offset = 0xBEEF;
    uint32_t wantSection = 0xDEAD, wantOffset = 0xBEEF;
    bool found = FindLogicalSection(ModuleAddress, ModuleAddress + rva, &section, &offset);
    bool want = model::LogicalSection(module, length, ModuleAddress, v.holeStart, v.holeEnd, rva,
                                      &wantSection, &wantOffset);
    CHECK(found == want && section == wantSection && offset == wantOffset);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x1000000) return 0;
  const uint32_t n = uint32_t(size);
  for (bool asModule : {false, true}) {
    PeImage image(data, n, asModule ? PeLayout::Module : PeLayout::File);
    model::View v;
    v.Open(data, n, asModule);
    CheckView(image, v);
  }

  // The same bytes as a module the process has loaded: whole pages, as memory
  // protection goes by page, read only through SafeRead.
  static uint8_t Module[0x100000];
  if (size == 0 || size > sizeof Module) return 0;
  const uint32_t length = uint32_t((size + 0xFFF) & ~size_t(0xFFF));
  memcpy(Module, data, size);
  memset(Module + size, 0, length - size);
  SetHostMemory(ModuleAddress, Module, length);
  model::View whole;
  whole.Open(Module, length, true);
  uint64_t hole = HolePage(data, size, whole);
  model::View v;
  if (hole != model::None) {
    v.holeStart = hole * 0x1000;
    v.holeEnd = v.holeStart + 0x1000;
    SetHostMemoryHole(ModuleAddress + uint32_t(v.holeStart), 0x1000);
  }
  v.Open(Module, length, true);
  {
    PeImage image(reinterpret_cast<const void*>(uintptr_t(ModuleAddress)), length);
    CHECK(image.guarded);
    CheckView(image, v);
  }
  CheckSections(Module, length, v);
  SetHostMemoryHole(0, 0);
  SetHostMemory(0, nullptr, 0);
  return 0;
}
