// A C++ crash program for the symbolizer tests: namespaces, a class, and a
// fault inside a function that the optimiser inlines into its caller. Logs
// to sym.log "frame FUNCTION LINE" for each frame, innermost first, and
// "inlined FUNCTION LINE" for the inlined one.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "Pelorin.h"
#include "support/crash_kit.h"

namespace sym_demo {
namespace detail {

inline __attribute__((always_inline)) void Store(int* volatile* slot, int value) {
  Note("inlined %s %d", "sym_demo::detail::Store", __LINE__ + 1);
  **slot = value;
}

}  // namespace detail

class Widget {
 public:
  __attribute__((noinline)) void Break(int value);
  int* volatile target = nullptr;
};

void Widget::Break(int value) {
  Note("frame %s %d", "sym_demo::Widget::Break", __LINE__ + 1);
  detail::Store(&target, value);
  Note("not reached");
}

}  // namespace sym_demo

int main() {
  Log = fopen("sym.log", "a");
  if (!Log) return 2;
  NewExceptionHandler(0, "Sym");
  sym_demo::Widget widget;
  Note("frame %s %d", "main", __LINE__ + 1);
  widget.Break(7);
  return 3;
}
