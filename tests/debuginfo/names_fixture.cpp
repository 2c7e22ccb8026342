// Functions of several kinds for the reader's comparison with llvm-symbolizer
// and its fuzz seeds: C++ names in namespaces and templates, a virtual call,
// a lambda, an inlined helper, a static function. Built by both compilers,
// never run.
#include <stdio.h>

namespace shapes {
struct Shape {
  virtual ~Shape() {}
  virtual int Area(int scale) const = 0;
};
struct Square : Shape {
  explicit Square(int side) : Side(side) {}
  int Area(int scale) const override { return Side * Side * scale; }
  int Side;
};
template <typename T>
__attribute__((noinline)) T Twice(T value) {
  return value + value;
}
}  // namespace shapes

static __attribute__((noinline)) int Helper(int x) { return x * 3 + 1; }

static inline int Inlined(int x) { return Helper(x) + 2; }

__attribute__((noinline)) int CallVirtual(const shapes::Shape& s, int scale) {
  return s.Area(scale) + Inlined(scale);
}

extern "C" __attribute__((noinline)) int PlainC(int x) { return x - 1; }

int main(int argc, char**) {
  shapes::Square square(argc + 1);
  auto lambda = [&](int k) { return CallVirtual(square, k) + shapes::Twice(k); };
  printf("%d %f\n", lambda(argc), shapes::Twice(2.5));
  return PlainC(argc);
}
