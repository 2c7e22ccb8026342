/*
 * Formats the disassembly in a stack buffer, then appends it to the report.
 */
#include "disasm/CodeListing.h"

#include "disasm/ListingText.h"
#include "support/ReportText.h"

void WriteCodeListing(ReportText& out, uint32_t address) {
  char text[ListingTextSize];
  uint32_t length = FormatCodeListing(address, text);
  // Only the returned length is put; text starts uninitialised.
  out.Put(text, length);
}
