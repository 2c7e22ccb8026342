/* The middle of the chain in a DLL of its own: d2 -> d2b -> d3, which calls
 * back into the program. Optimised, without frame pointers. */
#define NOINLINE __declspec(noinline)

volatile int DllSink;

NOINLINE int d3(int (*back)(int*), int* target) {
  int r = back(target);
  DllSink = r;
  return r + 3;
}

NOINLINE int d2b(int (*back)(int*), int* target) {
  int r = d3(back, target);
  DllSink = r;
  return r + 2;
}

__declspec(dllexport) int d2(int (*back)(int*), int* target) {
  int r = d2b(back, target);
  DllSink = r;
  return r + 1;
}

int __stdcall DllEntry(void* module, unsigned long reason, void* reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return 1;
}
