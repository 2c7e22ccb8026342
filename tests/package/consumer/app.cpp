// The C++ consumer: it uses the C++ runtime, which it links statically, so
// that Pelorin.dll is the only DLL it needs beside it.
#include <iostream>
#include <string>
#include <vector>

#include "Pelorin.h"

namespace {
struct Order {
  std::string Id;
  std::vector<int>* Lines;
};

int __attribute__((noinline)) Total(const Order& order) { return (*order.Lines)[0]; }
}  // namespace

int main(int argc, char** argv) {
  ExceptionHandler* handler = NewExceptionHandler(0, argc > 1 ? argv[1] : "ConsumerCpp");
  if (!handler) return 2;
  Order order{"order 42", nullptr};
  std::cout << "processing " << order.Id << std::endl;
  return Total(order);
}
