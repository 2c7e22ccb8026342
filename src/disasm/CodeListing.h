#pragma once
#include <windows.h>
#include <stdint.h>

struct ReportText;

// Puts the disassembly around address into out as one block.
void WriteCodeListing(ReportText& out, uint32_t address);
