#include "disasm/CodeListing.h"

#include "disasm/ListingText.h"

void WriteCodeListing(HANDLE file, uint32_t address) {
  char text[ListingTextSize];
  uint32_t length = FormatCodeListing(address, text);
  DWORD written;
  WriteFile(file, text, length, &written, nullptr);
}
