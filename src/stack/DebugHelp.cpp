// The call stack from the system debug-help library's walker.
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>
#include <string.h>

#include "debuginfo/ModuleDebugInfo.h"
#include "image/PeFormat.h"
#include "stack/CallStack.h"
#include "stack/StackWalk.h"
#include "support/GuardedCall.h"
#include "support/LoaderList.h"
#include "support/SafeMemory.h"

namespace {
typedef BOOL(WINAPI* SymInitializeFn)(HANDLE, PCSTR, BOOL);
typedef BOOL(WINAPI* SymCleanupFn)(HANDLE);
typedef BOOL(WINAPI* StackWalkFn)(DWORD, HANDLE, HANDLE, LPSTACKFRAME, PVOID,
                                  PREAD_PROCESS_MEMORY_ROUTINE, PFUNCTION_TABLE_ACCESS_ROUTINE,
                                  PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE);
typedef BOOL(WINAPI* SymGetSymFromAddrFn)(HANDLE, DWORD, PDWORD, PIMAGEHLP_SYMBOL);
typedef DWORD(WINAPI* SymGetOptionsFn)(void);
typedef DWORD(WINAPI* SymSetOptionsFn)(DWORD);
typedef DWORD(WINAPI* SymLoadModuleFn)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD, DWORD);

// The six entry points, in lookup order; kept from one report to the next.
const char* const EntryNames[] = {"SymInitialize",    "SymCleanup",
                                  "StackWalk",        "SymFunctionTableAccess",
                                  "SymGetModuleBase", "SymGetSymFromAddr"};
enum {
  EntrySymInitialize,
  EntrySymCleanup,
  EntryStackWalk,
  EntryFunctionTableAccess,
  EntryGetModuleBase,
  EntrySymGetSymFromAddr,
  EntryCount
};
FARPROC Entries[EntryCount];
// Optional: without them symbols load as the library's options say.
FARPROC GetOptions, SetOptions;
// Optional: with it, SymInitialize reads no module and each report loads the
// modules its walk meets (ModulesMet); without it, SymInitialize invades.
FARPROC SymLoadModuleEntry;
// What PrepareCallStack found: the library, and whether all six are there.
HMODULE Library;
bool Prepared, Complete;

// The application's own options while a report has changed them.
DWORD SavedOptions;
bool OptionsChanged;

// SymInitialize's fault, for the line of the stack written instead.
StepFault InitFault;
bool InitFaulted;

// The debug-help steps of one report (SymInitialize, the walk, each module
// load and symbol lookup) begin only within DebugHelpBoundMs of its start, so
// that the frame chain, the version section and the Modules section still
// have the rest of the report's time bound. A walk cut there goes on along the
// frame chain from its last frame.
const DWORD DebugHelpBoundMs = 20000;
const char DebugHelpTimeUpReason[] = "the debug-help walk used up its 20 s";
static_assert(DebugHelpBoundMs == 20000, "the reason names the bound");
DWORD DebugHelpStart;
bool DebugHelpStarted;  // LoadDebugHelp set DebugHelpStart (a walk without it has no bound)
bool DebugHelpTimeUp() {
  return DebugHelpStarted && GetTickCount() - DebugHelpStart >= DebugHelpBoundMs;
}

// A fault inside SymLoadModule leaves the library's records of that module
// half made: under Wine the next call that reads them fails an assertion,
// which ends the process. After one, the report asks the library nothing
// more (the frame chain writes the rest of the stack, without symbols), and
// no later report uses it either: SymCleanup would read those records too.
bool LibraryBroken;
StepFault LoadFault;
bool LoadFaultPending;  // its line is still to be written

// The modules this report has handed to SymLoadModule (or found it could not
// load): each is asked for once, on first meeting. Open addressing on the
// allocation base; a full table loads no more modules.
const uint32_t ModulesMetSlots = 1024;
uint32_t ModulesMet[ModulesMetSlots];
uint32_t ModulesMetCount;

void ForgetModulesMet() {
  memset(ModulesMet, 0, sizeof ModulesMet);
  ModulesMetCount = 0;
}

// True when base was not met before in this report (and is now).
bool FirstMeeting(uint32_t base) {
  uint32_t slot = (base >> 16) % ModulesMetSlots;
  for (uint32_t probe = 0; probe < ModulesMetSlots; ++probe) {
    uint32_t& entry = ModulesMet[(slot + probe) % ModulesMetSlots];
    if (entry == base) return false;
    if (entry == 0) {
      if (ModulesMetCount + 1 >= ModulesMetSlots) return false;
      entry = base;
      ++ModulesMetCount;
      return true;
    }
  }
  return false;
}

template <typename Fn>
Fn Entry(FARPROC entry) {
  // Through void(*)(void): the cast between function types that GCC takes as deliberate.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(entry));
}

const DWORD SymbolBufferSize = 536;
const DWORD SymbolNameCapacity = 512;
// What a report adds to the application's debug-help options (see LoadDebugHelp).
const DWORD AddedSymbolOptions = 0;
// Faults of SymGetSymFromAddr after which a report asks it no more.
const int SymbolFaultLimit = 3;

// Looks the entry points up; true when all six are there. Stops at the first
// missing one: the rest are not looked up, those found stay stored.
bool ResolveEntries(HMODULE library) {
  GetOptions = GetProcAddress(library, "SymGetOptions");
  SetOptions = GetProcAddress(library, "SymSetOptions");
  SymLoadModuleEntry = GetProcAddress(library, "SymLoadModule");
  for (int i = 0; i < EntryCount; ++i) {
    Entries[i] = GetProcAddress(library, EntryNames[i]);
    if (!Entries[i]) return false;
  }
  return true;
}

void RestoreOptions() {
  if (!OptionsChanged) return;
  OptionsChanged = false;
  auto set = [] { Entry<SymSetOptionsFn>(SetOptions)(SavedOptions); };
  GuardedCall(set, nullptr);
}

// The library reads the own process's memory itself instead of a
// ReadProcessMemory per read (a call into the Wine server each): it gets the
// same bytes, and nothing it cannot read. A walk reads a few regions over and
// over (the stack, the code of its modules), so the last regions found
// readable are remembered for the walk: a read inside one of them is copied
// straight away, behind the guard, and a read anywhere else (or one that
// faults because the region went away meanwhile) asks SafeRead, which looks
// at the pages again. Only readability is remembered, never bytes: what a
// read returns is always the memory as it is now.
struct ReadRegion {
  uint32_t Base, End;  // [Base, End); End 0: unused
};
const int ReadRegionCount = 4;
ReadRegion ReadRegions[ReadRegionCount];
int NextReadRegion;

}  // namespace

void ForgetReadRegions() {
  for (ReadRegion& region : ReadRegions) region.Base = region.End = 0;
  NextReadRegion = 0;
}

namespace {
struct CopyRequest {
  uint32_t From;
  void* To;
  uint32_t Size;
};

}  // namespace

BOOL CALLBACK ReadOwnMemory(HANDLE, DWORD address, PVOID buffer, DWORD size, PDWORD read) {
  uint64_t end = uint64_t(address) + size;
  for (ReadRegion& region : ReadRegions) {
    if (size == 0 || address < region.Base || end > region.End) continue;
    CopyRequest copy = {address, buffer, size};
    if (GuardedCall(
            [](void* p) {
              CopyRequest& c = *static_cast<CopyRequest*>(p);
              memcpy(c.To, reinterpret_cast<const void*>(uintptr_t(c.From)), c.Size);
            },
            &copy, nullptr)) {
      if (read) *read = size;
      return TRUE;
    }
    region.Base = region.End = 0;  // gone or changed: ask afresh
    break;
  }
  uint32_t got = SafeRead(address, buffer, size);
  if (read) *read = got;
  if (got != size) return FALSE;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(address)), &info, sizeof info) != 0 &&
      IsReadableRegion(info)) {
    ReadRegion& region = ReadRegions[NextReadRegion];
    NextReadRegion = (NextReadRegion + 1) % ReadRegionCount;
    region.Base = uint32_t(uintptr_t(info.BaseAddress));
    uint64_t regionEnd = uint64_t(uintptr_t(info.BaseAddress)) + info.RegionSize;
    region.End = regionEnd > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(regionEnd);
  }
  return TRUE;
}

namespace {
// Hands the module that holds address to SymLoadModule the first time this
// report meets it: the image's allocation, its path from the loader's own
// list (no loader lock), its SizeOfImage from its headers.
void LoadModuleAt(uint32_t address) {
  if (!SymLoadModuleEntry || LibraryBroken || address == 0 || DebugHelpTimeUp()) return;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(address)), &info, sizeof info) == 0 ||
      info.State != MEM_COMMIT || info.Type != MEM_IMAGE)
    return;
  const uint32_t base = uint32_t(uintptr_t(info.AllocationBase));
  if (base == 0 || !FirstMeeting(base)) return;
  char path[PathSize];
  if (LoadedModuleFileName(reinterpret_cast<HMODULE>(uintptr_t(base)), path, sizeof path) == 0)
    return;
  uint8_t field[4];
  if (SafeRead(base + pe::DosHeader::e_lfanew, field, 4) != 4) return;
  const uint32_t nt = base + pe::Get32(field);
  if (SafeRead(nt + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage), field, 4) != 4) return;
  const DWORD size = pe::Get32(field);
  auto load = [&] {
    Entry<SymLoadModuleFn>(SymLoadModuleEntry)(GetCurrentProcess(), nullptr, path, nullptr, base,
                                               size);
  };
  StepResult loaded = RunReportStep(nullptr, "SymLoadModule", load);
  if (loaded.Faulted()) {
    LibraryBroken = true;
    LoadFault = loaded.Fault;
    LoadFaultPending = true;
  }
}

// StackWalk's callbacks: the library's own, after the module is loaded.
PVOID CALLBACK TableAccessLoading(HANDLE process, DWORD address) {
  LoadModuleAt(address);
  if (LibraryBroken) return nullptr;
  return Entry<PFUNCTION_TABLE_ACCESS_ROUTINE>(Entries[EntryFunctionTableAccess])(process, address);
}

DWORD CALLBACK ModuleBaseLoading(HANDLE process, DWORD address) {
  LoadModuleAt(address);
  if (LibraryBroken) return 0;
  return Entry<PGET_MODULE_BASE_ROUTINE>(Entries[EntryGetModuleBase])(process, address);
}

struct SymbolState {
  HANDLE Process;
  StackWriter* Writer;
  int Faults;
  uint32_t Lookups;  // frames asked about so far: the first is the faulting one
  bool Source;       // a source line goes with the symbol found last
  // One byte more than the record claims, always zero: the name ends inside
  // the buffer even when the library fills all of its capacity.
  union {
    IMAGEHLP_SYMBOL Symbol;
    char Bytes[SymbolBufferSize + 1];
  } Record;
};

int SymbolAt(void* context, uint32_t code, const char** name, uint32_t* displacement,
             StepFault* fault) {
  SymbolState& state = *static_cast<SymbolState*>(context);
  bool caller = state.Lookups++ > 0;
  // Where debug-help knows no name, the module's own debug information may.
  auto own = [&] {
    state.Source = ModuleSymbolAt(code, caller, name, displacement);
    return state.Source ? 1 : 0;
  };
  state.Source = false;
  if (DebugHelpTimeUp()) return 0;
  if (state.Faults >= SymbolFaultLimit || LibraryBroken) return own();
  memset(&state.Record, 0, sizeof state.Record);
  state.Record.Symbol.SizeOfStruct = SymbolBufferSize;
  state.Record.Symbol.MaxNameLength = SymbolNameCapacity;
  DWORD found = 0;
  BOOL ok = FALSE;
  auto lookup = [&] {
    LoadModuleAt(code);
    if (LibraryBroken) return;
    ok = Entry<SymGetSymFromAddrFn>(Entries[EntrySymGetSymFromAddr])(state.Process, code, &found,
                                                                     &state.Record.Symbol);
  };
  // Counted with the report's other steps; the frame block writes the line.
  StepResult looked = RunReportStep(nullptr, "SymGetSymFromAddr", lookup, fault);
  if (LoadFaultPending) {
    // The module's load faulted, not the lookup: its line, inside the block.
    LoadFaultPending = false;
    state.Writer->Flush();
    WriteStepFault(state.Writer->File, "SymLoadModule", LoadFault);
    return own();
  }
  if (!looked) {
    if (!looked.Faulted()) return 0;  // left out: the report's bounds are used up
    ++state.Faults;
    return -1;
  }
  if (!ok) return own();
  state.Record.Bytes[SymbolBufferSize] = 0;
  state.Source = ModuleLineAt(code, caller);
  *name = state.Record.Symbol.Name;
  *displacement = found;
  return 1;
}
}  // namespace

void PrepareCallStack() {
  if (Prepared) return;
  PrepareStackScan();
  Library = LoadLibraryA("IMAGEHLP.DLL");
  Complete = Library && ResolveEntries(Library);
  Prepared = true;
}

bool LoadDebugHelp() {
  InitFaulted = false;
  if (LibraryBroken) return false;
  DebugHelpStart = GetTickCount();
  DebugHelpStarted = true;
  ForgetModulesMet();
  if (!Prepared) {
    // Not prepared at installation: load it now (this takes the loader lock).
    HMODULE library = LoadLibraryA("IMAGEHLP.DLL");
    if (!library || !ResolveEntries(library)) return false;
  } else if (!Complete) {
    return false;
  }
  // Options added for the report, the application's own coming back after
  // SymCleanup. None at present: with SYMOPT_DEFERRED_LOADS (symbols read for
  // the modules a lookup meets, 0.8 s less a report under Wine), Wine's
  // SymCleanup was seen to leave msvcrt.dll's code without access in a process
  // whose executable carries a GNU build id, so that the rest of the report
  // and the process after it fault.
  if (AddedSymbolOptions != 0 && GetOptions && SetOptions) {
    DWORD options = 0;
    auto get = [&] { options = Entry<SymGetOptionsFn>(GetOptions)(); };
    if (GuardedCall(get, nullptr)) {
      SavedOptions = options;
      OptionsChanged = true;
      DWORD added = options | AddedSymbolOptions;
      auto set = [&] { Entry<SymSetOptionsFn>(SetOptions)(added); };
      GuardedCall(set, nullptr);
    }
  }
  // With SymLoadModule, no module is read now: a report loads only those its
  // walk meets (each costs about as much as one module of an invasion, and an
  // invasion reads every module of the process, however many).
  const BOOL invade = SymLoadModuleEntry ? FALSE : TRUE;
  BOOL initialised = FALSE;
  auto initialise = [&] {
    initialised =
        Entry<SymInitializeFn>(Entries[EntrySymInitialize])(GetCurrentProcess(), nullptr, invade);
  };
  if (RunReportStep(nullptr, "SymInitialize", initialise, &InitFault).Faulted()) InitFaulted = true;
  if (initialised) return true;
  RestoreOptions();
  return false;
}

void DebugHelpCleanup() {
  if (Entries[EntrySymCleanup] && !LibraryBroken) {
    auto cleanup = [] { Entry<SymCleanupFn>(Entries[EntrySymCleanup])(GetCurrentProcess()); };
    GuardedCall(cleanup, nullptr);
  }
  RestoreOptions();
}

void WritePendingDebugHelpFault(StackWriter& writer) {
  if (!InitFaulted) return;
  InitFaulted = false;
  writer.Flush();
  WriteStepFault(writer.File, "SymInitialize", InitFault);
}

void WriteDebugHelpStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack) {
  for (FARPROC entry : Entries) {
    if (!entry) {
      // Only LoadDebugHelp's success fills every entry; without it, no walker.
      WriteFrameChainStackOn(file, context, stack);
      return;
    }
  }
  StackWriter writer(file, context, stack);
  ForgetReadRegions();
  SymbolState symbols;
  symbols.Process = GetCurrentProcess();
  symbols.Writer = &writer;
  symbols.Faults = 0;
  symbols.Lookups = 0;
  symbols.Source = false;
  writer.Symbols = SymbolAt;
  writer.SymbolSource = [](void* context) {
    return static_cast<SymbolState*>(context)->Source ? ModuleSourceLine() : nullptr;
  };
  StartModuleDebugInfo();
  writer.SymbolContext = &symbols;

  // The walker unwinds the context it is given; the record that the previous
  // filter will see must stay as the system gave it.
  CONTEXT walked;
  memcpy(&walked, context, sizeof walked);

  STACKFRAME frame;
  memset(&frame, 0, sizeof frame);
  frame.AddrPC.Offset = context->Eip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context->Ebp;
  frame.AddrFrame.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context->Esp;
  frame.AddrStack.Mode = AddrModeFlat;

  StackWalkFn stackWalk = Entry<StackWalkFn>(Entries[EntryStackWalk]);
  PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess =
      SymLoadModuleEntry ? TableAccessLoading
                         : Entry<PFUNCTION_TABLE_ACCESS_ROUTINE>(Entries[EntryFunctionTableAccess]);
  PGET_MODULE_BASE_ROUTINE moduleBase =
      SymLoadModuleEntry ? ModuleBaseLoading
                         : Entry<PGET_MODULE_BASE_ROUTINE>(Entries[EntryGetModuleBase]);
  HANDLE process = GetCurrentProcess();

  // The headings go out first: a fault line of the walk comes after them.
  writer.Flush();
  // stopped: the walker gave no next frame, or one in no module (a walk past
  // the chain may go on); its other ends are its own misbehaviour.
  bool walkedOnce = false, faulted = false, leftOut = false, cut = false, handedOn = false,
       stopped = false;
  DWORD lastPc = 0, lastFrame = 0, lastStack = 0, addedStack = 0;
  while (!ReportTimeUp()) {
    if (DebugHelpTimeUp()) {
      cut = true;
      break;
    }
    // A module's load faulted (in a symbol lookup): the walker is not asked again.
    if (LibraryBroken) {
      faulted = true;
      break;
    }
    BOOL stepped = FALSE;
    auto step = [&] {
      stepped = stackWalk(IMAGE_FILE_MACHINE_I386, process, stack.Thread, &frame, &walked,
                          ReadOwnMemory, tableAccess, moduleBase, nullptr);
    };
    StepResult walkedStep = RunReportStep(file, "StackWalk", step);
    if (!walkedStep) {
      // A fault has its line; a step left out means the report's bounds are
      // used up, and nothing more is walked.
      faulted = walkedStep.Faulted();
      leftOut = !faulted;
      break;
    }
    if (LibraryBroken) {  // a load inside the walker's callbacks faulted
      faulted = true;
      break;
    }
    uint32_t pc = frame.AddrPC.Offset;
    uint32_t frameAddress = frame.AddrFrame.Offset;
    uint32_t stackAddress = frame.AddrStack.Offset;
    if (!stepped || frameAddress == 0) {
      stopped = true;
      break;
    }
    if (walkedOnce) {
      // A walker that hands back the very same frame again has stopped moving;
      // it would give that frame for ever.
      if (pc == lastPc && frameAddress == lastFrame && stackAddress == lastStack) break;
      // Each step must climb the stack, and stay on it: a chain that loops
      // back on itself or leads off the stack ends the walk.
      if (stackAddress <= lastStack) break;
      if (!writer.Bounds.Holds(frameAddress) || !writer.Bounds.Holds(stackAddress)) break;
    }
    // A step that jumps over its caller's return address (code without frame
    // pointers, where EBP still holds an outer frame): the frames between
    // come first.
    if (walkedOnce)
      FillSkippedFrames(writer, lastPc, lastStack, writer.Count > 1, pc, stackAddress);
    lastPc = pc;
    lastFrame = frameAddress;
    lastStack = stackAddress;
    if (!writer.Add(pc, frameAddress)) {
      stopped = true;
      break;
    }
    addedStack = stackAddress;
    walkedOnce = true;
    if (WalksOnPastTheDispatcher(writer, pc, stackAddress)) {
      handedOn = true;
      break;
    }
  }
  ForgetReadRegions();

  if (LoadFaultPending) {
    // The load faulted inside the walker's callbacks: its line after the frames written.
    LoadFaultPending = false;
    writer.Flush();
    WriteStepFault(file, "SymLoadModule", LoadFault);
    writer.Symbols = nullptr;
  }
  if (cut) {
    writer.Flush();
    WriteStepLeftOut(file, "StackWalk", DebugHelpTimeUpReason);
    writer.Symbols = nullptr;
  }
  if (leftOut || handedOn) {
    // Nothing more: what was walked is written.
  } else if (writer.Count == 0) {
    // Not one frame: the fault is in no module (the frame chain knows the
    // caller at ESP), or the walker failed or faulted at once.
    StartFrameChain(writer, context);
  } else if (faulted || cut || writer.Count == 1) {
    // From the last frame written on, the frame chain writes the rest: the
    // walker faulted, or gave nothing after the first frame (for a build
    // whose symbols are in a PDB, Wine's walker hands back the first frame
    // again) or nothing that climbs the stack.
    FollowFrameChain(writer, writer.LastCode, lastStack, writer.LastFrame, false, writer.Count > 1);
  } else if (stopped) {
    // The walker stopped: where that is early, the walk past the chain goes on.
    WalkPastStop(writer, writer.LastCode, addedStack, writer.LastFrame);
  }
  writer.Finish();
  FinishModuleDebugInfo();
}
