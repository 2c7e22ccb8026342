// A DLL without any resources.
extern "C" __declspec(dllexport) int PlainValue() { return 7; }
