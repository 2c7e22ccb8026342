// The module name list and its comparison, over the platform's character
// rules (TakeModuleNameChar).
#include "stack/ModuleNames.h"

#include <new>
#include <string.h>

namespace {
void* NothrowNew(size_t size) { return ::operator new(size, std::nothrow); }
}  // namespace

ModuleNodeAllocator AllocateModuleNode = NothrowNew;

ModuleNameList::~ModuleNameList() {
  while (Head) {
    ModuleName* next = Head->Next;
    ::operator delete(Head);
    Head = next;
  }
}

bool SameModuleName(const char* a, const char* b, uint32_t codePage) {
  while (*a && *b) {
    unsigned char ua = static_cast<unsigned char>(*a), ub = static_cast<unsigned char>(*b);
    if (ua < 0x80 && ub < 0x80) {
      // Seven-bit bytes are never lead bytes and fold like this in every ANSI
      // code page; the common path of a module name.
      if (unsigned(ua - 'a') < 26u) ua = static_cast<unsigned char>(ua - 'a' + 'A');
      if (unsigned(ub - 'a') < 26u) ub = static_cast<unsigned char>(ub - 'a' + 'A');
      if (ua != ub) return false;
      ++a;
      ++b;
      continue;
    }
    ModuleNameChar ca = TakeModuleNameChar(a, codePage);
    ModuleNameChar cb = TakeModuleNameChar(b, codePage);
    if (ca.WideCount > 0 && cb.WideCount > 0) {
      if (ca.WideCount != cb.WideCount ||
          memcmp(ca.Wide, cb.Wide, size_t(ca.WideCount) * sizeof ca.Wide[0]))
        return false;
    } else if (ca.Bytes != cb.Bytes || memcmp(a, b, ca.Bytes) != 0) {
      return false;
    }
    a += ca.Bytes;
    b += cb.Bytes;
  }
  return *a == 0 && *b == 0;
}

const ModuleName* AddModuleName(ModuleNameList* list, const char* name) {
  if (!list || !name) return nullptr;
  ModuleName** link = &list->Head;
  for (; *link; link = &(*link)->Next)
    if (SameModuleName((*link)->Name, name, AnsiCodePage)) return *link;
  ModuleName* node = static_cast<ModuleName*>(AllocateModuleNode(sizeof(ModuleName)));
  if (!node) return nullptr;
  node->Next = nullptr;
  memset(node->Name, 0, sizeof node->Name);
  // The buffer is zero already: copying at most PathSize - 1 bytes leaves it terminated.
  for (uint32_t i = 0; i < PathSize - 1 && name[i]; ++i) node->Name[i] = name[i];
  *link = node;
  return node;
}
