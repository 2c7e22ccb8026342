#pragma once
#include <windows.h>
#include <stdint.h>

// Writes the disassembly around address to the report file in one block.
void WriteCodeListing(HANDLE file, uint32_t address);
