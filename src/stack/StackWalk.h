#pragma once
// The parts the two call-stack writers share, and the forms of the writers
// that take the stack to walk as a parameter (a report written on another
// thread, or a test's hand-built stack).
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "support/ThreadStack.h"

const uint32_t ModuleNameSize = 260;

struct ModuleName {
  ModuleName* Next;
  char Name[ModuleNameSize];
};

// Distinct module file names in the order first met. Owns its nodes.
class ModuleNameList {
 public:
  ModuleNameList() : Head(nullptr) {}
  ~ModuleNameList();
  ModuleName* Head;

 private:
  ModuleNameList(const ModuleNameList&) = delete;
  ModuleNameList& operator=(const ModuleNameList&) = delete;
};

// Appends a copy of name unless an equal one (ignoring case) is there already.
// A null name, or a node that cannot be allocated, adds nothing.
void AddModuleName(ModuleNameList* list, const char* name);

// Equality of two multibyte names of code page `codePage`, ignoring case.
// Each character (one byte, or a lead byte with its trail byte) is compared
// as a unit, by its upper-case UTF-16 form.
bool SameModuleName(const char* a, const char* b, UINT codePage);

// Where a node's memory comes from; tests make it fail. Null means "no memory".
typedef void* (*ModuleNodeAllocator)(size_t size);
extern ModuleNodeAllocator AllocateModuleNode;

// The writers and the dump over a given stack.
void WriteStackDumpOn(HANDLE file, uint32_t first, uint32_t extent, const ThreadStack& stack);
void WriteFrameChainStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack);
void WriteDebugHelpStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack);

// Report text gathered for one WriteFile instead of one write per line. The
// writers flush it at the end of every frame block, so that a report that dies
// part-way keeps each frame block that was complete; at most the block being
// written is lost. Text that does not fit goes out first.
const uint32_t ReportTextSize = 8192;
struct ReportText {
  explicit ReportText(HANDLE file) : File(file), Length(0) {}
  ~ReportText() { Flush(); }
  void Put(const char* text, uint32_t length);
  void Put(const char* text);
  void Flush();

  HANDLE File;
  uint32_t Length;
  char Data[ReportTextSize];

 private:
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;
};

// Per-frame lines shared by both writers. line is a 1024-byte buffer.
const int StackLineSize = 1024;
void WriteCallStackHeadings(ReportText& out);
// Frame line, file name line, logical address line.
void WriteFrameHead(ReportText& out, char* line, uint32_t code, uint32_t frame, const char* module,
                    uint32_t section, uint32_t offset);
void WriteNearestExport(ReportText& out, char* line, uint32_t code);
// Code listing, "Stack Dump" and the dump from *dumpStart up to the frame;
// then the dump start moves to the frame, and the frame block is flushed.
void WriteFrameTail(ReportText& out, uint32_t code, uint32_t frame, uint32_t* dumpStart,
                    const ThreadStack& stack);
// "File Version Data" and one block for each module of the list.
void WriteVersionSection(ReportText& out, const ModuleNameList& modules);
