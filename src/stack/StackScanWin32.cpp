// The platform's answers for the walk past the frame chain: which memory is a
// module's code, where a function begins (the module's unwind data, its own
// DWARF and COFF symbols, the debug-help library's symbols, the module's
// exports), and where the system's exception dispatcher lies.
#include <windows.h>

#include "debuginfo/ModuleDebugInfo.h"
#include "image/PeImage.h"
#include "stack/CallFrameInfo.h"
#include "stack/StackWalk.h"

namespace {
// KiUserExceptionDispatcher, found at installation (GetProcAddress may take
// the loader lock, which a report must not wait for); and how far past its
// start a return address inside it may lie (Wine's is 0x1E bytes long).
uint32_t Dispatcher;
const uint32_t DispatcherSpan = 0x40;

bool IsExecutableRegion(const MEMORY_BASIC_INFORMATION& info) {
  if (info.State != MEM_COMMIT || info.Type != MEM_IMAGE) return false;
  if (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  const DWORD executable =
      PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & executable) != 0;
}

// The executable regions met in this walk. Only that a region was an
// image's code is remembered, never its bytes (they are read through
// SafeRead, which asks afresh).
struct CodeRegion {
  uint32_t Base, End;  // [Base, End); End 0: unused
};
const int CodeRegionCount = 8;
CodeRegion CodeRegions[CodeRegionCount];
int NextCodeRegion;

bool IsCode(void* context, uint32_t address) {
  StackWriter& writer = *static_cast<StackWriter*>(context);
  if (writer.Bounds.Holds(address)) return false;  // the stack is no module's code
  for (const CodeRegion& region : CodeRegions)
    if (address >= region.Base && address < region.End) return true;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(address)), &info, sizeof info) == 0 ||
      !IsExecutableRegion(info))
    return false;
  CodeRegion& region = CodeRegions[NextCodeRegion];
  NextCodeRegion = (NextCodeRegion + 1) % CodeRegionCount;
  region.Base = uint32_t(uintptr_t(info.BaseAddress));
  const uint64_t end = uint64_t(region.Base) + info.RegionSize;
  region.End = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
  return true;
}

// The answers of one walk, by address: a deep recursion asks about the same
// few return addresses again and again (each answer costs a symbol lookup,
// an export search and a pass over the unwind records).
struct StartAnswer {
  uint32_t Address, Start;
  StartKnown Known;
  bool Used;
};
const uint32_t StartCacheSize = 64;
StartAnswer StartCache[StartCacheSize];

StartKnown LookUpFunctionStart(StackWriter& writer, uint32_t address, uint32_t* start);

// The module's .debug_frame, which lies in its file (or its debug file)
// only: the loaded image has no name for it (long section names live in the
// file's string table, which is not loaded) and no relocation of its
// addresses. The file's view is read through SafeRead as the image is.
bool FileCallFrameSection(uint32_t base, CallFrameSection* section) {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0, imageBase = 0;
  if (!ModuleFrameRecords(base, &bytes, &size, &imageBase)) return false;
  const uint32_t at = uint32_t(uintptr_t(bytes));
  *section = CallFrameSection{at, size, at, base - imageBase, true};
  return true;
}

StartKnown FunctionStart(void* context, uint32_t address, uint32_t* start) {
  StartAnswer& answer = StartCache[(address ^ (address >> 7)) % StartCacheSize];
  if (!answer.Used || answer.Address != address) {
    answer.Known = LookUpFunctionStart(*static_cast<StackWriter*>(context), address, &answer.Start);
    answer.Address = address;
    answer.Used = true;
  }
  *start = answer.Start;
  return answer.Known;
}

StartKnown LookUpFunctionStart(StackWriter& writer, uint32_t address, uint32_t* start) {
  *start = 0;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(address)), &info, sizeof info) == 0 ||
      info.Type != MEM_IMAGE)
    return StartKnown::None;
  const uint32_t base = uint32_t(uintptr_t(info.AllocationBase));
  uint32_t begins = 0, ends = 0;
  CallFrameSection frames;
  if (FindCallFrameRange(base, address, &begins, &ends) ||
      (FileCallFrameSection(base, &frames) &&
       FindCallFrameRange(frames, address, &begins, &ends))) {
    *start = begins;
    return StartKnown::Exactly;
  }
  StartKnown known = StartKnown::None;
  // The module's own symbols: a DWARF subprogram begins exactly there.
  bool exact = false;
  if (ModuleFunctionStart(address, start, &exact)) {
    if (exact) return StartKnown::Exactly;
    known = StartKnown::AtLeast;
  }
  // A symbol or an export before the address: the function begins there or
  // later (a function without a name of its own lies after the one named).
  const char* name = nullptr;
  uint32_t displacement = 0;
  StepFault fault;
  if (writer.Symbols &&
      writer.Symbols(writer.SymbolContext, address, &name, &displacement, &fault) > 0 &&
      displacement <= address - base &&
      (known == StartKnown::None || address - displacement > *start)) {
    *start = address - displacement;
    known = StartKnown::AtLeast;
  }
  uint32_t exported = 0;
  if (FindModuleNearestExport(info.AllocationBase, address, &name, &exported) &&
      exported <= address && exported >= base && (known == StartKnown::None || exported > *start)) {
    *start = exported;
    known = StartKnown::AtLeast;
  }
  return known;
}

bool InDispatcher(void*, uint32_t code) {
  return Dispatcher != 0 && code >= Dispatcher && code - Dispatcher < DispatcherSpan;
}

bool Unwind(void* context, UnwoundRegisters* regs, bool returnAddress) {
  (void)context;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(regs->Eip)), &info, sizeof info) == 0 ||
      info.Type != MEM_IMAGE)
    return false;
  const uint32_t base = uint32_t(uintptr_t(info.AllocationBase));
  if (UnwindByCallFrameInfo(base, regs, returnAddress)) return true;
  CallFrameSection frames;
  return FileCallFrameSection(base, &frames) && UnwindByCallFrameInfo(frames, regs, returnAddress);
}
}  // namespace

ScanFacts WriterScanFacts(StackWriter* writer) {
  for (StartAnswer& answer : StartCache) answer.Used = false;  // a walk of its own
  for (CodeRegion& region : CodeRegions) region.Base = region.End = 0;
  NextCodeRegion = 0;
  ScanFacts facts = {IsCode, FunctionStart, InDispatcher, Unwind, writer};
  return facts;
}

void PrepareStackScan() {
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll"))
    Dispatcher = uint32_t(
        uintptr_t(reinterpret_cast<void*>(GetProcAddress(ntdll, "KiUserExceptionDispatcher"))));
}
