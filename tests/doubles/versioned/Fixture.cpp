// A DLL with a full version resource, for the version tests and for the
// end-to-end call-stack tests: FixtureCrash writes through a null pointer.
extern "C" __declspec(dllexport) int FixtureCrash(int value) {
  int* volatile target = nullptr;  // volatile: the store must really happen
  *target = value;
  return value;
}

extern "C" __declspec(dllexport) int FixtureAdd(int a, int b) { return a + b; }
