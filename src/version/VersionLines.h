#pragma once
// The lines of one module's "File Version Data" block, made from a version
// record's texts and fixed file information. No windows.h: the lines build
// natively too; the record itself (VersionInfo.h) stays with the platform.
#include <stdint.h>

// What a block is made from.
struct VersionLinesSource {
  const char* FileName;
  // The texts of the record's pairs, name, value, name, value, ...: Text(i)
  // for i below TextCount. Pairs are taken while both of their texts are there.
  uint32_t TextCount;
  const char* (*Text)(const void* context, uint32_t index);
  const void* Context;
  // The thirteen words of the fixed file information as the record holds
  // them (signature first); null when the record has none.
  const uint32_t* FixedInfo;
};

// Receives each line: its text (CR LF included) and its length.
typedef void (*VersionLineSink)(void* context, const char* text, uint32_t length);

// Writes the block: the name line, one line for each pair, and for a record
// with fixed file information the two version lines, the flag lines whose
// mask bit is set, the destination system line and the file type line.
void WriteVersionLines(const VersionLinesSource& source, VersionLineSink sink, void* context);

// One line made of `count` texts one after the other (the last ends in CR
// LF), into line (LineSize bytes), terminated; returns its length. A line
// cannot be longer than LineSize - 1 characters: a longer one is cut there,
// and its last two characters become CR LF, so that the next line still
// starts a line of its own.
uint32_t FormatVersionLine(char* line, const char* const* texts, uint32_t count);

// The destination system line for an operating-system word, compared whole.
const char* DestinationSystemLine(uint32_t os);
// The file type line for a file type word and its subtype.
const char* FileTypeLine(uint32_t type, uint32_t subtype);
