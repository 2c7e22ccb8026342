// Function names as the report shows them.
#include <string.h>

#include "debuginfo/DebugImage.h"
#include "support/Demangle.h"

// Finds the function and source line for a code address, trying the module's file before its debug
// file, then writes the found name undecorated and, where possible, demangled.
uint32_t ReportFunctionName(const FunctionName& function, char* out, uint32_t size) {
  if (size == 0) return 0;
  out[0] = 0;
  const char* name = function.Name;
  uint32_t length = function.Length;
  if (!name) return 0;
  // The 32-bit Windows decoration of C names: "_f", "_f@8", "@f@8" in the
  // COFF symbols; the debug information's linkage names keep the "@8" only.
  if (function.Decorated && length > 0 && (name[0] == '_' || name[0] == '@')) {
    ++name;
    --length;
  }
  if (length > 0 && name[0] != '?') {
    uint32_t at = length;
    while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
    // "f@8" has length 3: at stops at 2, and the '@' before it cuts length to 1. A name with
    // nothing before the '@' stays whole.
    if (at > 1 && at < length && name[at - 1] == '@') length = at - 1;
  }
  if (length >= 2 && name[0] == '_' && name[1] == 'Z' && DemangleName(name, length, out, size))
    return uint32_t(strlen(out));
  // size is at least 1 here, so size - 1 cannot wrap; a longer name is cut to leave room for the
  // zero.
  uint32_t n = length < size - 1 ? length : size - 1;
  memcpy(out, name, n);
  out[n] = 0;
  return n;
}

bool FindFunction(const DebugImage& file, const DebugImage& debug, uint32_t va,
                  FunctionName* found) {
  if (!file.DwarfFunctionAt(va, found) && !debug.DwarfFunctionAt(va, found))
    return file.CoffSymbolAt(va, found) || debug.CoffSymbolAt(va, found);
  FunctionName symbol;
  // A COFF symbol replaces the DWARF result only when both start at the same address.
  if ((file.CoffSymbolAt(va, &symbol) || debug.CoffSymbolAt(va, &symbol)) &&
      symbol.Start == found->Start)
    *found = symbol;
  return true;
}

bool FindLine(const DebugImage& file, const DebugImage& debug, uint32_t va, char* path,
              uint32_t size, uint32_t* line) {
  return file.DwarfLineAt(va, path, size, line) || debug.DwarfLineAt(va, path, size, line);
}
