// The characters of a module name as the system's code-page services see them.
#include <windows.h>

#include "stack/ModuleNames.h"

ModuleNameChar TakeModuleNameChar(const char* p, uint32_t codePage) {
  ModuleNameChar c;
  c.Bytes = (IsDBCSLeadByteEx(codePage, BYTE(p[0])) && p[1] != 0) ? 2 : 1;
  WCHAR wide[2];
  c.WideCount = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, p, int(c.Bytes), wide, 2);
  if (c.WideCount > 0) CharUpperBuffW(wide, DWORD(c.WideCount));
  for (int i = 0; i < 2; ++i) c.Wide[i] = i < c.WideCount ? uint16_t(wide[i]) : 0;
  return c;
}
