// The fuzz target's seeds: this file, built without a C runtime by GCC and
// by clang, as DWARF 4 and 5 (see README in this folder).
void operator delete(void*, unsigned int) {}

namespace seed {
struct Counter {
  virtual ~Counter() {}
  virtual int Step(int by) { return Value += by; }
  int Value = 0;
};
template <typename T>
__attribute__((noinline)) T Twice(T v) {
  return v + v;
}
}  // namespace seed

static __attribute__((noinline)) int Helper(int x) { return x * 3 + 1; }

extern "C" int __stdcall Called(int x) { return Helper(x) + seed::Twice(x); }

extern "C" void start(void) {
  seed::Counter c;
  auto lambda = [&](int k) { return c.Step(k) + Called(k); };
  volatile int sink = lambda(2);
  (void)sink;
  for (;;) {
  }
}
