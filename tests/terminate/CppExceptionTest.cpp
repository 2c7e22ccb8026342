// The summary of an MSVC C++ exception: its name, and the thrown type where
// the record leads to it, from records and throw data laid out here.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "handler/CppException.h"
#include "handler/CrashReport.h"

namespace {

// The x86 throw data: ThrowInfo -> catchable type array -> catchable type ->
// type descriptor with its decorated name.
struct Throw {
  struct {
    DWORD VTable, Spare;
    char Name[64];
  } Descriptor = {0x1234, 0, ""};
  DWORD Catchable[7] = {};  // properties, type descriptor, ...
  DWORD Array[2] = {1, 0};  // count, first catchable type
  DWORD ThrowInfo[4] = {};  // attributes, unwind, forward compatibility, array
  explicit Throw(const char* name) {
    lstrcpynA(Descriptor.Name, name, sizeof Descriptor.Name);
    Catchable[1] = DWORD(uintptr_t(&Descriptor));
    Array[1] = DWORD(uintptr_t(Catchable));
    ThrowInfo[3] = DWORD(uintptr_t(Array));
  }
  EXCEPTION_RECORD Record(DWORD magic = 0x19930520) const {
    EXCEPTION_RECORD r = {};
    r.ExceptionCode = 0xE06D7363;
    r.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    r.ExceptionAddress = reinterpret_cast<void*>(&CppExceptionTypeName);
    r.NumberParameters = 3;
    r.ExceptionInformation[0] = magic;
    r.ExceptionInformation[1] = 0x00ABCDEF;  // the thrown object: never read
    r.ExceptionInformation[2] = ULONG_PTR(ThrowInfo);
    return r;
  }
};

std::string TypeOf(const EXCEPTION_RECORD& record) {
  char name[256] = "junk";
  bool found = CppExceptionTypeName(&record, name, sizeof name);
  EXPECT_EQ(found, name[0] != 0);
  return name;
}

TEST(CppException, TypeNamesFromTheThrowData) {
  struct Case {
    const char* Decorated;
    const char* Shown;
  } cases[] = {
      {".?AVruntime_error@std@@", "std::runtime_error"},
      {".?AUPoint@@", "Point"},
      {".?AVInner@Outer@ns@@", "ns::Outer::Inner"},
      {".?AW4Color@@", "Color"},
      {".H", ".H"},  // int: as stored
      {".?AV?$vector@HV?$allocator@H@std@@@std@@", ".?AV?$vector@HV?$allocator@H@std@@@std@@"},
      {".?AVbroken", ".?AVbroken"},  // no closing "@@": as stored
  };
  for (const Case& c : cases) {
    Throw t(c.Decorated);
    EXPECT_EQ(TypeOf(t.Record()), c.Shown) << c.Decorated;
  }
  Throw t(".?AVx@@");
  for (DWORD magic : {0x19930520u, 0x19930521u, 0x19930522u})
    EXPECT_EQ(TypeOf(t.Record(magic)), "x");
}

TEST(CppException, RecordsThatDoNotLeadToATypeGiveNone) {
  Throw t(".?AVx@@");
  EXCEPTION_RECORD r = t.Record(0x19930523);  // unknown magic
  EXPECT_EQ(TypeOf(r), "");
  r = t.Record();
  r.NumberParameters = 4;  // the 64-bit form
  EXPECT_EQ(TypeOf(r), "");
  r = t.Record();
  r.ExceptionCode = 0xE0000001;
  EXPECT_EQ(TypeOf(r), "");
  // Unreadable pointers at each step of the chain.
  void* noAccess = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(noAccess, nullptr);
  DWORD bad = DWORD(uintptr_t(noAccess));
  for (DWORD* link : {&t.ThrowInfo[3], &t.Array[1], &t.Catchable[1]}) {
    DWORD kept = *link;
    *link = bad;
    EXPECT_EQ(TypeOf(t.Record()), "");
    *link = 0;
    EXPECT_EQ(TypeOf(t.Record()), "");
    *link = kept;
  }
  r = t.Record();
  r.ExceptionInformation[2] = bad;
  EXPECT_EQ(TypeOf(r), "");
  t.Array[0] = 0;  // no catchable type
  EXPECT_EQ(TypeOf(t.Record()), "");
  t.Array[0] = 1;
  // A name with control bytes, and one without a terminator before the memory ends.
  t.Descriptor.Name[2] = '\n';
  EXPECT_EQ(TypeOf(t.Record()), "");
  char* page =
      static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  DWORD old;
  ASSERT_TRUE(VirtualProtect(page + 4096, 4096, PAGE_NOACCESS, &old));
  memset(page, 'A', 4096);
  t.Catchable[1] = DWORD(uintptr_t(page + 4096 - 20));  // name runs into the no-access page
  EXPECT_EQ(TypeOf(t.Record()), "");
  VirtualFree(page, 0, MEM_RELEASE);
  VirtualFree(noAccess, 0, MEM_RELEASE);
}

TEST(CppException, SummaryNamesTheExceptionAndItsType) {
  EXPECT_STREQ(GetExceptionName(0xE06D7363), "CPP_EXCEPTION");
  EXPECT_STREQ(GetExceptionName(0xC0000005), "ACCESS_VIOLATION");
  Throw t(".?AVruntime_error@std@@");
  EXCEPTION_RECORD r = t.Record();
  char line[1024], module[260];
  FormatSummary(line, &r, module, sizeof module);
  std::string text = line;
  char head[80];
  wsprintfA(head, "E06D7363 (CPP_EXCEPTION std::runtime_error), Address %08X (",
            unsigned(uintptr_t(r.ExceptionAddress)));
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find(", Faulting module is " + std::string(module) + ", "), std::string::npos);
  r.NumberParameters = 0;  // nothing to read: the name alone
  FormatSummary(line, &r, module, sizeof module);
  EXPECT_EQ(std::string(line).rfind("E06D7363 (CPP_EXCEPTION), Address ", 0), 0u) << line;
}

}  // namespace
