// The wide report path, from the narrow one, until it is built from the wide
// executable path.
#include <windows.h>

#include "handler/ExceptionHandler.h"

const WCHAR* ReportPathWide() {
  static WCHAR wide[MAX_PATH];
  wide[0] = 0;
  const char* narrow = ReportPath();
  if (!narrow[0]) return wide;
  if (MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, MAX_PATH) == 0) wide[0] = 0;
  return wide;
}
