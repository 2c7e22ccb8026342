/*
 * Follows the pointers in an exception record's third parameter to the thrown type's name, four
 * bytes at a time, and gives up at the first word that cannot be read whole. The name is then
 * copied into a local buffer and checked for a terminator and printable characters before it is
 * parsed. Undecorate gets the first try at the output; when it refuses, the stored name is copied
 * instead.
 */
#include "handler/CppException.h"

#include <stdint.h>

#include "support/SafeMemory.h"

namespace {
const DWORD Magic[] = {0x19930520, 0x19930521, 0x19930522};
const unsigned MaxDecorated = 256;

// A null address counts as a failed read, and so does a partial one.
bool ReadWord(uint32_t address, uint32_t* value) {
  return address != 0 && SafeRead(address, value, 4) == 4;
}

// "name@scope@outer@@" into "outer::scope::name"; false for anything but plain
// identifiers (templates, operators, nested anonymous parts).
bool Undecorate(const char* text, char* out, unsigned size) {
  const char* parts[16];
  unsigned lengths[16], count = 0;
  const char* p = text;
  while (*p && *p != '@') {
    if (count == 16) return false;
    const char* start = p;
    while (*p && *p != '@') {
      char c = *p;
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
        return false;
      ++p;
    }
    if (*p != '@' || p == start) return false;
    parts[count] = start;
    lengths[count++] = unsigned(p - start);
    ++p;
  }
  // The loop eats one '@' per part, so a well-formed name leaves exactly the closing '@' and the
  // terminator here.
  if (count == 0 || p[0] != '@' || p[1] != 0) return false;
  unsigned n = 0;
  // Parts are stored innermost first, so they are written backwards: "runtime_error@std@@" gives
  // "std" (3), then "::runtime_error" (15), needing 19 bytes with the terminator.
  for (unsigned i = count; i-- > 0;) {
    unsigned need = lengths[i] + (i + 1 < count ? 2 : 0);
    if (n + need + 1 > size) return false;
    if (i + 1 < count) {
      out[n++] = ':';
      out[n++] = ':';
    }
    for (unsigned k = 0; k < lengths[i]; ++k) out[n++] = parts[i][k];
  }
  out[n] = 0;
  return true;
}

// A text shorter than the prefix mismatches at its own terminator, so nothing past it is read.
bool StartsWith(const char* text, const char* prefix) {
  while (*prefix)
    if (*text++ != *prefix++) return false;
  return true;
}
}  // namespace

bool CppExceptionTypeName(const EXCEPTION_RECORD* record, char* name, unsigned size) {
  if (size == 0) return false;
  name[0] = 0;
  if (record->ExceptionCode != CppExceptionCode || record->NumberParameters != 3) return false;
  bool known = false;
  for (DWORD magic : Magic) known |= record->ExceptionInformation[0] == magic;
  if (!known) return false;
  // ThrowInfo: attributes, unwind, forward-compatibility, catchable type array.
  uint32_t array, count, catchable, descriptor;
  if (!ReadWord(uint32_t(record->ExceptionInformation[2]) + 12, &array)) return false;
  if (!ReadWord(array, &count) || count == 0 || count > 1024) return false;
  // The first catchable type is the thrown type; its descriptor's name follows
  // the vtable pointer and the spare word.
  if (!ReadWord(array + 4, &catchable) || !ReadWord(catchable + 4, &descriptor) || descriptor == 0)
    return false;
  char decorated[MaxDecorated];
  uint32_t got = SafeRead(descriptor + 8, decorated, sizeof decorated);
  unsigned length = 0;
  while (length < got && decorated[length]) {
    unsigned char c = static_cast<unsigned char>(decorated[length]);
    if (c < 0x21 || c > 0x7E) return false;  // not a decorated name
    ++length;
  }
  // With all 256 bytes read, the longest accepted name has 255 characters.
  if (length == 0 || length == got) return false;  // empty, or no terminator within reach
  const char* prefixes[] = {".?AV", ".?AU", ".?AT", ".?AW4"};
  for (const char* prefix : prefixes)
    if (StartsWith(decorated, prefix) && Undecorate(decorated + lstrlenA(prefix), name, size))
      return true;
  if (length + 1 > size) return false;
  for (unsigned i = 0; i <= length; ++i) name[i] = decorated[i];
  return true;
}
