// Lines that both call-stack writers share, and the public entries that walk
// the faulting thread's stack.
#include "stack/CallStack.h"

#include "disasm/CodeListing.h"
#include "image/PeImage.h"
#include "stack/StackDump.h"
#include "stack/StackWalk.h"
#include "version/FileVersionData.h"

namespace {
void WriteDumpLine(void* context, const char* line, uint32_t length) {
  DWORD written;
  WriteFile(static_cast<HANDLE>(context), line, length, &written, nullptr);
}
}  // namespace

void WriteStackText(HANDLE file, const char* text) {
  DWORD written;
  WriteFile(file, text, lstrlenA(text), &written, nullptr);
}

void WriteCallStackHeadings(HANDLE file) {
  WriteStackText(file, "\r\nCall stack:\r\n");
  WriteStackText(file, "Address   Frame\r\n");
}

void WriteFrameHead(HANDLE file, char* line, uint32_t code, uint32_t frame, const char* module,
                    uint32_t section, uint32_t offset) {
  wsprintfA(line, "%08X  %08X\r\n", code, frame);
  WriteStackText(file, line);
  wsprintfA(line, "    Filename: %s\r\n", module);
  WriteStackText(file, line);
  wsprintfA(line, "    Logical Address: %04lX:%08lX\r\n", DWORD(section), DWORD(offset));
  WriteStackText(file, line);
}

void WriteNearestExport(HANDLE file, char* line, uint32_t code) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(code)), &info, sizeof info) == 0) return;
  const char* name = nullptr;
  uint32_t start = 0;
  // An export whose name cannot be read gets no line: there is nothing to name.
  if (!FindModuleNearestExport(info.AllocationBase, code, &name, &start) || !name) return;
  wsprintfA(line, "    Nearest export: %hs+0x%X\r\n", name, code - start);
  WriteStackText(file, line);
}

void WriteStackDumpOn(HANDLE file, uint32_t first, uint32_t extent, const ThreadStack& stack) {
  if (stack.Base <= stack.Limit) return;
  DumpStackRange(first, extent, stack.Limit, stack.Base - 1, WriteDumpLine, file);
}

void WriteFrameTail(HANDLE file, uint32_t code, uint32_t frame, uint32_t* dumpStart,
                    const ThreadStack& stack) {
  WriteCodeListing(file, code);
  WriteStackText(file, "    Stack Dump\r\n");
  if (frame > *dumpStart) WriteStackDumpOn(file, *dumpStart, frame - *dumpStart - 1, stack);
  *dumpStart = frame;
}

void WriteVersionSection(HANDLE file, const ModuleNameList& modules) {
  WriteStackText(file, "\r\nFile Version Data:\r\n");
  for (const ModuleName* node = modules.Head; node; node = node->Next)
    WriteFileVersionData(file, node->Name);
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
