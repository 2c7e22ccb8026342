// An MSVC-style program (clang, i686-pc-windows-msvc, no C runtime of its
// own) that installs the handler and throws a C++ exception nobody catches:
// the MSVC runtime's E06D7363 with its throw data.
extern "C" __declspec(dllimport) void* __stdcall LoadLibraryA(const char*);
extern "C" __declspec(dllimport) void* __stdcall GetProcAddress(void*, const char*);
typedef void*(__cdecl* NewFunction)(unsigned long, const char*);

namespace app {
struct Broken {
  int Code;
};
}  // namespace app

// The type descriptors' vtable pointer; nothing here asks for RTTI.
extern "C" const void* const TypeInfoTable[2] __asm__("??_7type_info@@6B@") = {0, 0};

extern "C" int __cdecl mainCRTStartup() {
  void* pelorin = LoadLibraryA("Pelorin.dll");
  if (!pelorin) return 4;
  NewFunction create = (NewFunction)GetProcAddress(pelorin, "NewExceptionHandler");
  if (!create) return 4;
  create(0, "App");
  throw app::Broken{7};
}
