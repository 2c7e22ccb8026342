#include "disasm/CodeListing.h"

#include "disasm/ListingText.h"
#include "support/ReportFile.h"

void WriteCodeListing(HANDLE file, uint32_t address) {
  char text[ListingTextSize];
  uint32_t length = FormatCodeListing(address, text);
  WriteReportBytes(file, text, length);
}
