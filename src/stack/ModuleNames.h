#pragma once
// The list of distinct module file names met on a call stack. No windows.h:
// the list and its comparison build natively too; only the character rules of
// a code page come from the platform (ModuleNameChar).
#include <stddef.h>
#include <stdint.h>

#include "support/Limits.h"

struct ModuleName {
  ModuleName* Next;
  char Name[PathSize];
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

// The code page AddModuleName compares in: the process's ANSI code page
// (CP_ACP).
const uint32_t AnsiCodePage = 0;

// Appends a copy of name unless an equal one (ignoring case) is there already.
// A null name, or a node that cannot be allocated, adds nothing. Returns the
// node that holds the name (null when none does). A name is kept as met, cut
// to PathSize - 1 characters.
const ModuleName* AddModuleName(ModuleNameList* list, const char* name);

// Equality of two multibyte names of code page `codePage`, ignoring case.
// Each character (one byte, or a lead byte with its trail byte) is compared
// as a unit, by its upper-case UTF-16 form.
bool SameModuleName(const char* a, const char* b, uint32_t codePage);

// Where a node's memory comes from; tests make it fail. Null means "no memory".
typedef void* (*ModuleNodeAllocator)(size_t size);
extern ModuleNodeAllocator AllocateModuleNode;

// One character of a multibyte name that is not seven-bit: its length in
// bytes (1, or 2 for a lead byte with a trail byte that is not the
// terminator) and its upper-case UTF-16 form in WideCount units; WideCount is
// 0 when the character does not convert (then it compares as bytes).
struct ModuleNameChar {
  uint32_t Bytes;
  uint16_t Wide[2];
  int WideCount;
};

// The platform's part: the win32 build asks the system's code-page services;
// the host build has a stand-in with a double-byte ANSI code page (below).
ModuleNameChar TakeModuleNameChar(const char* p, uint32_t codePage);
