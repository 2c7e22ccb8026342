// A C++ program (it links the C++ runtime's exception handling, with one
// throw that is never taken) whose recursion overflows the stack.
//   lifetime_crash_cpp.exe none|install
#include <windows.h>

#include <cstring>
#include <stdexcept>

#pragma GCC diagnostic ignored "-Winfinite-recursion"

namespace {
volatile int Sink;

int Overflow(int depth) {
  volatile char locals[256];
  locals[0] = char(depth);
  if (depth < 0) throw std::runtime_error("never");
  return Overflow(depth + 1) + locals[0];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "install") == 0) {
    HMODULE pelorin = LoadLibraryA("Pelorin.dll");
    auto create = pelorin
                      ? reinterpret_cast<void*(__cdecl*)(unsigned long, const char*)>(
                            reinterpret_cast<void*>(GetProcAddress(pelorin, "NewExceptionHandler")))
                      : nullptr;
    if (!create || !create(0, "Life")) return 2;
  }
  try {
    Sink = Overflow(0);
  } catch (const std::exception&) {
    return 4;
  }
  return 5;
}
