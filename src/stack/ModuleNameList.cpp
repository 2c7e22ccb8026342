#include <new>
#include <string.h>

#include "stack/StackWalk.h"

namespace {
void* NothrowNew(size_t size) { return ::operator new(size, std::nothrow); }

// One character of a multibyte name: its length in bytes (1 or 2) and its
// upper-case UTF-16 form. A character that does not convert is kept as bytes.
struct NameChar {
  uint32_t Bytes;
  WCHAR Wide[2];
  int WideCount;
};

NameChar TakeChar(const char* p, UINT codePage) {
  NameChar c;
  c.Bytes = (IsDBCSLeadByteEx(codePage, BYTE(p[0])) && p[1] != 0) ? 2 : 1;
  c.WideCount = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, p, int(c.Bytes), c.Wide, 2);
  if (c.WideCount > 0) CharUpperBuffW(c.Wide, DWORD(c.WideCount));
  return c;
}
}  // namespace

ModuleNodeAllocator AllocateModuleNode = NothrowNew;

ModuleNameList::~ModuleNameList() {
  while (Head) {
    ModuleName* next = Head->Next;
    ::operator delete(Head);
    Head = next;
  }
}

bool SameModuleName(const char* a, const char* b, UINT codePage) {
  while (*a && *b) {
    unsigned char ua = BYTE(*a), ub = BYTE(*b);
    if (ua < 0x80 && ub < 0x80) {
      // Seven-bit bytes are never lead bytes and fold like this in every ANSI
      // code page; the common path of a module name.
      if (unsigned(ua - 'a') < 26u) ua = BYTE(ua - 'a' + 'A');
      if (unsigned(ub - 'a') < 26u) ub = BYTE(ub - 'a' + 'A');
      if (ua != ub) return false;
      ++a;
      ++b;
      continue;
    }
    NameChar ca = TakeChar(a, codePage);
    NameChar cb = TakeChar(b, codePage);
    if (ca.WideCount > 0 && cb.WideCount > 0) {
      if (ca.WideCount != cb.WideCount || memcmp(ca.Wide, cb.Wide, ca.WideCount * sizeof(WCHAR)))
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
    if (SameModuleName((*link)->Name, name, CP_ACP)) return *link;
  ModuleName* node = static_cast<ModuleName*>(AllocateModuleNode(sizeof(ModuleName)));
  if (!node) return nullptr;
  node->Next = nullptr;
  memset(node->Name, 0, sizeof node->Name);
  lstrcpynA(node->Name, name, sizeof node->Name);
  *link = node;
  return node;
}
