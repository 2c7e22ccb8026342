// Lines that both call-stack writers share, and the public entries that walk
// the faulting thread's stack.
#include "stack/CallStack.h"

#include <string.h>

#include "disasm/ListingText.h"
#include "image/PeImage.h"
#include "stack/StackDump.h"
#include "stack/StackWalk.h"
#include "support/GuardedCall.h"
#include "support/ReportFile.h"
#include "version/FileVersionData.h"

namespace {
void PutDumpLine(void* context, const char* line, uint32_t length) {
  static_cast<ReportText*>(context)->Put(line, length);
}

void PutStackDump(ReportText& out, uint32_t first, uint32_t extent, const ThreadStack& stack) {
  if (stack.Base <= stack.Limit) return;
  DumpStackRange(first, extent, stack.Limit, stack.Base - 1, PutDumpLine, &out);
}
}  // namespace

void ReportText::Put(const char* text, uint32_t length) {
  if (Length + length > ReportTextSize) Flush();
  if (length > ReportTextSize) {
    WriteReportBytes(File, text, length);
    return;
  }
  memcpy(Data + Length, text, length);
  Length += length;
}

void ReportText::Put(const char* text) { Put(text, uint32_t(lstrlenA(text))); }

void ReportText::Flush() {
  if (Length != 0) WriteReportBytes(File, Data, Length);
  Length = 0;
}

void WriteCallStackHeadings(ReportText& out) {
  out.Put("\r\nCall stack:\r\n");
  out.Put("Address   Frame\r\n");
}

void WriteFrameHead(ReportText& out, char* line, uint32_t code, uint32_t frame, const char* module,
                    uint32_t section, uint32_t offset) {
  // The length as the text holds it: a cut line from wsprintfA ends at its terminator.
  wsprintfA(line, "%08X  %08X\r\n", code, frame);
  out.Put(line);
  wsprintfA(line, "    Filename: %s\r\n", module);
  out.Put(line);
  wsprintfA(line, "    Logical Address: %04lX:%08lX\r\n", DWORD(section), DWORD(offset));
  out.Put(line);
}

void WriteNearestExport(ReportText& out, char* line, uint32_t code) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(code)), &info, sizeof info) == 0) return;
  const char* name = nullptr;
  uint32_t start = 0;
  // An export whose name cannot be read gets no line: there is nothing to name.
  if (!FindModuleNearestExport(info.AllocationBase, code, &name, &start) || !name) return;
  wsprintfA(line, "    Nearest export: %hs+0x%X\r\n", name, code - start);
  out.Put(line);
}

void WriteStackDumpOn(HANDLE file, uint32_t first, uint32_t extent, const ThreadStack& stack) {
  ReportText out(file);
  PutStackDump(out, first, extent, stack);
  out.Flush();
}

void WriteFrameTail(ReportText& out, uint32_t code, uint32_t frame, uint32_t* dumpStart,
                    const ThreadStack& stack) {
  char listing[ListingTextSize];
  out.Put(listing, FormatCodeListing(code, listing));
  out.Put("    Stack Dump\r\n");
  if (frame > *dumpStart) PutStackDump(out, *dumpStart, frame - *dumpStart - 1, stack);
  *dumpStart = frame;
  out.Flush();
}

void WriteVersionSection(ReportText& out, const ModuleNameList& modules) {
  out.Put("\r\nFile Version Data:\r\n");
  out.Flush();
  // The version records need the process heap (the system's strings): while
  // another thread holds its lock, one line says so instead.
  if (const char* reason = HeapLockedReason()) {
    WriteStepLeftOut(out.File, "file version data", reason);
    return;
  }
  // Each block behind a guard of its own: a damaged module file costs its block only.
  for (const ModuleName* node = modules.Head; node; node = node->Next) {
    struct Block {
      HANDLE File;
      const char* Name;
    } block = {out.File, node->Name};
    RunReportStep(out.File, "file version data",
                  [](void* p) { WriteFileVersionData(static_cast<Block*>(p)->File, static_cast<Block*>(p)->Name); },
                  &block);
  }
}

void WriteStackDump(HANDLE file, uint32_t first, uint32_t extent) {
  WriteStackDumpOn(file, first, extent, FaultingThreadStack());
}

void WriteFrameChainStack(HANDLE file, const CONTEXT* context) {
  WriteFrameChainStackOn(file, context, FaultingThreadStack());
}

void WriteDebugHelpStack(HANDLE file, const CONTEXT* context) {
  WriteDebugHelpStackOn(file, context, FaultingThreadStack());
}
