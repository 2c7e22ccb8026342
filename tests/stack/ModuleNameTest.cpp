// The list of modules met on the stack.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "stack/StackWalk.h"

namespace {
std::vector<std::string> Names(const ModuleNameList& list) {
  std::vector<std::string> names;
  for (const ModuleName* n = list.Head; n; n = n->Next) names.push_back(n->Name);
  return names;
}

TEST(ModuleNames, DistinctIgnoringCaseInTheFormMetFirst) {
  ModuleNameList list;
  AddModuleName(&list, "C:\\APP\\X.DLL");
  AddModuleName(&list, "c:\\app\\x.dll");
  AddModuleName(&list, nullptr);
  AddModuleName(&list, "C:\\App\\App.exe");
  AddModuleName(&list, "C:\\App\\X.DLL.bak");
  AddModuleName(&list, "C:\\App\\X.DL");
  AddModuleName(&list, "C:\\app\\X.dll");
  AddModuleName(&list, "C:\\APP\\APP.EXE");
  EXPECT_EQ(Names(list), (std::vector<std::string>{"C:\\APP\\X.DLL", "C:\\App\\App.exe",
                                                   "C:\\App\\X.DLL.bak", "C:\\App\\X.DL"}));
  AddModuleName(nullptr, "C:\\x.dll");  // no list: nothing happens
}

TEST(ModuleNames, FullLengthNameIsKeptWhole) {
  ModuleNameList list;
  std::string name = "C:\\" + std::string(255, 'n') + "\\";
  name.resize(259, 'n');
  AddModuleName(&list, name.c_str());
  ASSERT_TRUE(list.Head);
  EXPECT_EQ(std::string(list.Head->Name), name);
}

void* NoMemory(size_t) { return nullptr; }

TEST(ModuleNames, NodeThatCannotBeAllocatedLeavesTheNameOut) {
  ModuleNameList list;
  AddModuleName(&list, "a.dll");
  ModuleNodeAllocator saved = AllocateModuleNode;
  AllocateModuleNode = NoMemory;
  AddModuleName(&list, "b.dll");
  AllocateModuleNode = saved;
  AddModuleName(&list, "c.dll");
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a.dll", "c.dll"}));
}

TEST(ModuleNames, ComparisonByCharacterInTheCodePage) {
  struct Case {
    UINT CodePage;
    const char* A;
    const char* B;
    bool Same;
  } cases[] = {
      {1252, "C:\\\xC9t\xE9\\m.dll", "c:\\\xE9T\xC9\\M.DLL", true},  // accented letters fold
      {1252, "a.dll", "a.dl", false},
      {1252, "", "", true},
      // Shift-JIS: 83 61 and 83 41 are two different characters; their trail
      // bytes are the letters a and A, which must not fold.
      {932, "\x83\x61.dll", "\x83\x41.dll", false},
      {932, "\x83\x61.dll", "\x83\x61.DLL", true},
      // A trail byte 5C (the backslash) is no path separator.
      {932, "\x95\x5C\\x.dll", "\x95\x5C\\X.DLL", true},
      {932, "\x95\x5C", "\x95\x7C", false},
      // Full-width letters fold like any other letter.
      {932, "\x82\x60.dll", "\x82\x81.dll", true},
      // A lead byte at the end stands alone.
      {932, "x\x83", "x\x83", true},
      {932, "x\x83", "X\x84", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameModuleName(c.A, c.B, c.CodePage), c.Same)
        << c.CodePage << " " << c.A << " " << c.B;
    EXPECT_EQ(SameModuleName(c.B, c.A, c.CodePage), c.Same)
        << c.CodePage << " " << c.B << " " << c.A;
  }
}

}  // namespace
