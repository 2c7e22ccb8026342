#pragma once
// A C++ name demangler that runs at crash time: it allocates nothing, keeps
// every table in fixed storage on the caller's stack (about 12 KB), recurses
// no deeper than a fixed bound and never reads past the name's length.
#include <stddef.h>

// The demangled form of an Itanium C++ ABI name (GCC/clang, "_Z..."), as
// pelorin-symbolize prints it (LLVM 14's text, a clone suffix from the first
// "." as " [clone .cold]"), NUL-terminated in out (size bytes). False when
// the name is not one it can read within its bounds; out is then "".
bool DemangleName(const char* mangled, size_t length, char* out, size_t size);
