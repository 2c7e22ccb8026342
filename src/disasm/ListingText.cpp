// Finding a decoding start before the address: from 64 bytes back, one byte
// later on each try, until a chain of instructions lands exactly on it.
#include "disasm/ListingText.h"

#include <string.h>

#include "disasm/Decoder.h"
#include "disasm/LineLayout.h"

namespace {
const char Marker[] = "------>";
const char NoMarker[] = "       ";
constexpr uint32_t MarkerLength = 7;
// Marker, blank, CR LF and the terminator around the instruction's text.
constexpr uint32_t LineFrame = MarkerLength + 1 + 2 + 1;
}  // namespace

uint32_t FormatCodeListing(uint32_t address, char (&text)[ListingTextSize]) {
  uint32_t length = 0;
  for (uint32_t k = 0; k <= ListingReach; ++k) {
    CodeWindow window(address - ListingReach + k, 2 * ListingReach - k);
    length = 0;
    bool found = false;
    bool full = false;
    uint32_t instructionLength, instructionAddress;
    while (DecodeNext(window, instructionLength, instructionAddress)) {
      bool marked = instructionAddress == address;
      if (marked) found = true;
      if (full) continue;
      // "%s %s\r\n": marker, blank, the instruction's line, line end.
      char line[ListingLineSize];
      uint32_t textLength = uint32_t(strnlen(window.Text, ListingLineSize - LineFrame));
      memcpy(line, marked ? Marker : NoMarker, MarkerLength);
      line[MarkerLength] = ' ';
      memcpy(line + MarkerLength + 1, window.Text, textLength);
      uint32_t lineLength = MarkerLength + 1 + textLength;
      line[lineLength++] = '\r';
      line[lineLength++] = '\n';
      if (length + lineLength >= ListingTextSize) {
        full = true;  // keep the whole lines so far
        continue;
      }
      memcpy(text + length, line, lineLength);
      length += lineLength;
    }
    if (found) break;
  }
  text[length] = '\0';
  return length;
}
