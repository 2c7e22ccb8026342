#pragma once
// The text of the code listing around an address, without the platform.
#include <stdint.h>

#include "support/Limits.h"

constexpr uint32_t ListingTextSize = 5000;  // terminator included
constexpr uint32_t ListingReach = 64;       // bytes listed before and after the address

// Fills text with the listing lines around address (each "marker blank line CR
// LF") and returns their length. A try whose lines do not all fit keeps the
// whole lines that do: the block is cut after the last one.
uint32_t FormatCodeListing(uint32_t address, char (&text)[ListingTextSize]);
