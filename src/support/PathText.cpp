/*
 * Finds the last separator in one forward pass, because trail bytes can't be recognized from the
 * end.
 */
#include "support/PathText.h"

#include <windows.h>

int LastSeparator(const char* text, char separator, unsigned* length) {
  int last = -1;
  unsigned i = 0;
  while (text[i]) {
    // A lead byte just before the terminator counts as one byte, keeping the scan inside the text.
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && text[i + 1]) {
      i += 2;
      continue;
    }
    if (text[i] == separator) last = int(i);
    ++i;
  }
  if (length) *length = i;
  return last;
}
