// The call stack from the system debug-help library's walker.
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>
#include <string.h>

#include "image/LogicalAddress.h"
#include "stack/CallStack.h"
#include "stack/StackWalk.h"

namespace {
typedef BOOL(WINAPI* SymInitializeFn)(HANDLE, PCSTR, BOOL);
typedef BOOL(WINAPI* SymCleanupFn)(HANDLE);
typedef BOOL(WINAPI* StackWalkFn)(DWORD, HANDLE, HANDLE, LPSTACKFRAME, PVOID,
                                  PREAD_PROCESS_MEMORY_ROUTINE, PFUNCTION_TABLE_ACCESS_ROUTINE,
                                  PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE);
typedef BOOL(WINAPI* SymGetSymFromAddrFn)(HANDLE, DWORD, PDWORD, PIMAGEHLP_SYMBOL);

// The six entry points, in lookup order; kept from one report to the next.
const char* const EntryNames[] = {"SymInitialize",          "SymCleanup",       "StackWalk",
                                  "SymFunctionTableAccess", "SymGetModuleBase", "SymGetSymFromAddr"};
enum { EntrySymInitialize, EntrySymCleanup, EntryStackWalk, EntryFunctionTableAccess,
       EntryGetModuleBase, EntrySymGetSymFromAddr, EntryCount };
FARPROC Entries[EntryCount];

template <typename Fn>
Fn Entry(int index) {
  // Through void(*)(void): the cast between function types that GCC takes as deliberate.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(Entries[index]));
}

const DWORD SymbolBufferSize = 536;
const DWORD SymbolNameCapacity = 512;
}  // namespace

int LoadDebugHelp() {
  HMODULE library = LoadLibraryA("IMAGEHLP.DLL");
  if (!library) return 0;
  for (int i = 0; i < EntryCount; ++i) {
    Entries[i] = GetProcAddress(library, EntryNames[i]);
    if (!Entries[i]) return 0;
  }
  return Entry<SymInitializeFn>(EntrySymInitialize)(GetCurrentProcess(), nullptr, TRUE) ? 1 : 0;
}

void DebugHelpCleanup() {
  if (Entries[EntrySymCleanup]) Entry<SymCleanupFn>(EntrySymCleanup)(GetCurrentProcess());
}

void WriteDebugHelpStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack) {
  for (FARPROC entry : Entries) {
    if (!entry) {
      // Only LoadDebugHelp's success fills every entry; without it, no walker.
      WriteFrameChainStackOn(file, context, stack);
      return;
    }
  }
  ReportText out(file);
  WriteCallStackHeadings(out);
  ModuleNameList modules;
  char line[StackLineSize];
  HANDLE process = GetCurrentProcess();
  uint32_t dumpStart = context->Esp;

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

  StackWalkFn stackWalk = Entry<StackWalkFn>(EntryStackWalk);
  PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess =
      Entry<PFUNCTION_TABLE_ACCESS_ROUTINE>(EntryFunctionTableAccess);
  PGET_MODULE_BASE_ROUTINE moduleBase = Entry<PGET_MODULE_BASE_ROUTINE>(EntryGetModuleBase);
  SymGetSymFromAddrFn symbolAt = Entry<SymGetSymFromAddrFn>(EntrySymGetSymFromAddr);

  bool walkedOnce = false;
  DWORD lastPc = 0, lastFrame = 0, lastStack = 0;
  for (;;) {
    if (!stackWalk(IMAGE_FILE_MACHINE_I386, process, stack.Thread, &frame, &walked, nullptr,
                   tableAccess, moduleBase, nullptr))
      break;
    uint32_t pc = frame.AddrPC.Offset;
    uint32_t frameAddress = frame.AddrFrame.Offset;
    if (frameAddress == 0) break;
    // A walker that hands back the very same frame again has stopped moving;
    // it would give that frame for ever.
    if (walkedOnce && pc == lastPc && frameAddress == lastFrame &&
        frame.AddrStack.Offset == lastStack)
      break;
    walkedOnce = true;
    lastPc = pc;
    lastFrame = frameAddress;
    lastStack = frame.AddrStack.Offset;

    char module[ModuleNameSize];
    memset(module, 0, sizeof module);
    uint32_t section = 0, offset = 0;
    if (!LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(pc)), module, sizeof module,
                              &section, &offset))
      break;
    module[sizeof module - 1] = 0;
    AddModuleName(&modules, module);
    WriteFrameHead(out, line, pc, frameAddress, module, section, offset);

    // One byte more than the record claims, always zero: the name ends inside
    // the buffer even when the library fills all of its capacity.
    union {
      IMAGEHLP_SYMBOL Symbol;
      char Bytes[SymbolBufferSize + 1];
    } symbol;
    memset(&symbol, 0, sizeof symbol);
    symbol.Symbol.SizeOfStruct = SymbolBufferSize;
    symbol.Symbol.MaxNameLength = SymbolNameCapacity;
    DWORD displacement = 0;
    if (symbolAt(process, pc, &displacement, &symbol.Symbol)) {
      symbol.Bytes[SymbolBufferSize] = 0;
      wsprintfA(line, "    Nearest symbol: %hs+0x%X\r\n", symbol.Symbol.Name, displacement);
      out.Put(line);
    }

    WriteNearestExport(out, line, pc);
    WriteFrameTail(out, pc, frameAddress, &dumpStart, stack);
  }

  WriteVersionSection(out, modules);
}
