// The chain in C++: a virtual call (through the object's table, an indirect
// call) and a lambda called through a template, optimised without frame
// pointers. Pelorin is installed in main.
#include <windows.h>

#include "Pelorin.h"

#define NOINLINE __attribute__((noinline))

int* volatile Target;
volatile int Sink;

NOINLINE int f6(int* p) {
  *p = 6;
  return Sink + 6;
}

NOINLINE int f5(int* p) {
  int r = f6(p);
  Sink = r;
  return r + 5;
}

struct Step {
  virtual int Run(int* p);
  virtual ~Step() {}
};

struct Fourth : Step {
  NOINLINE int Run(int* p) override {
    int r = f5(p);
    Sink = r;
    return r + 4;
  }
};

NOINLINE int Step::Run(int* p) { return *p; }

Step* volatile Steps[2];

template <typename F>
NOINLINE int Apply(F f, int* p) {
  int r = f(p);
  Sink = r;
  return r + 1;
}

NOINLINE int f3(int* p) {
  // The virtual call: call [reg+offset].
  int r = Steps[Sink & 1]->Run(p);
  Sink = r;
  return r + 3;
}

NOINLINE int f2(int* p) {
  int base = Sink;
  int r = Apply([base](int* q) NOINLINE { return f3(q) + base; }, p);
  Sink = r;
  return r + 2;
}

NOINLINE int f1() {
  int r = f2(Target);
  Sink = r;
  return r + 1;
}

int main() {
  static Fourth fourth;
  Steps[0] = Steps[1] = &fourth;
  NewExceptionHandler(0, "App");
  Sink = f1();
  return 3;
}
