#pragma once
// Paths in the ANSI code page.

// The index of the last `separator` in text, or -1 when there is none. The
// search steps over double-byte characters as units, so a trail byte is never
// taken for a separator. *length, when given, receives the text's length.
int LastSeparator(const char* text, char separator, unsigned* length = nullptr);
