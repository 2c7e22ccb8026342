// The lines of one module's "File Version Data" block.
#include "version/VersionLines.h"

#include "support/Limits.h"

namespace {
// The tables, one row a line.
// clang-format off
struct FlagLine {
  uint32_t Bit;
  const char* Name;
};
// Row order is the order the lines come out in, not bit order: 0x10 is written before 0x04.
const FlagLine FlagLines[] = {
    {0x01, "    Debug Info: "},
    {0x10, "    Dynamically Created: "},
    {0x04, "    Patched File: "},
    {0x02, "    Pre-release build: "},
    {0x08, "    Private Build: "},
    {0x20, "    Special Build: "},
};

struct SystemLine {
  uint32_t Os;
  const char* Line;
};
// Each row is matched on the whole word, so a combination such as 0x00010004 needs its own row;
// its two halves are not looked up separately.
const SystemLine SystemLines[] = {
    {0x00000001, "    Destination OS: 16-bit Windows\r\n"},
    {0x00000002, "    Destination OS: 16-bit Presentation Manager\r\n"},
    {0x00000003, "    Destination OS: 32-bit Presentation Manager\r\n"},
    {0x00000004, "    Destination OS: Win32 API\r\n"},
    {0x00010000, "    Destination OS: MS-DOS\r\n"},
    {0x00010001, "    Destination OS: 16-bit Windows running on MS-DO\r\n"},
    {0x00010004, "    Destination OS: Win32 API running on MS-DOS\r\n"},
    {0x00020000, "    Destination OS: 16-bit OS/2\r\n"},
    {0x00020002, "    Destination OS: 16-bit Presentation Manager running on 16-bit OS/2\r\n"},
    {0x00030000, "    Destination OS: 32-bit OS/2\r\n"},
    {0x00030003, "    Destination OS: 2-bit Presentation Manager running on 32-bit OS/2\r\n"},
    {0x00040000, "    Destination OS: Windows NT\r\n"},
    {0x00040004, "    Destination OS: Win32 API running on Windows NT\r\n"},
};
const char UnknownSystem[] = "    Destination OS: Unknown\r\n";

// Driver subtypes 1 to 10.
const char* const DriverLines[] = {
    "    File Type: Printer Device Driver\r\n",   "    File Type: Keyboard Device Driver\r\n",
    "    File Type: Language Device Driver\r\n",  "    File Type: Display Device Driver\r\n",
    "    File Type: Mouse Device Driver\r\n",     "    File Type: Network Device Driver\r\n",
    "    File Type: System Device Driver\r\n",    "    File Type: Installable Device Driver\r\n",
    "    File Type: Sound Driver\r\n",            "    File Type: Communications Device Driver\r\n",
};
// Font subtypes 1 to 3.
const char* const FontLines[] = {
    "    File Type: Raster Font\r\n",
    "    File Type: Vector Font\r\n",
    "    File Type: TrueType Font\r\n",
};
// clang-format on

// The fixed file information's words, by their place in the record.
enum FixedWord : uint32_t {
  FileVersionMS = 2,
  FileVersionLS = 3,
  ProductVersionMS = 4,
  ProductVersionLS = 5,
  FileFlagsMask = 6,
  FileFlags = 7,
  FileOS = 8,
  FileType = 9,
  FileSubtype = 10,
};

uint32_t TextLength(const char* text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

void PutLine(VersionLineSink sink, void* context, const char* text) {
  sink(context, text, TextLength(text));
}

// A 16-bit number in decimal, at out; returns the end.
char* PutDecimal(char* out, uint32_t value) {
  char digits[5];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "    <what> Version a.b.c.d\r\n" from a version's high and low words.
void PutVersionLine(VersionLineSink sink, void* context, const char* what, uint32_t high,
                    uint32_t low) {
  // Nothing checks this bound at run time. The longer of the two labels passed in takes 20
  // characters, four numbers with their dots at most 23 and the line end 2, so 45 is the most
  // used; recheck it before lengthening a label.
  char text[64];
  char* out = text;
  for (const char* p = what; *p; ++p) *out++ = *p;
  // High half first in each word: 0x00060001 and 0x1DB10000 give 6.1.7601.0.
  const uint32_t parts[4] = {high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF};
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    out = PutDecimal(out, parts[i]);
  }
  *out++ = '\r';
  *out++ = '\n';
  sink(context, text, uint32_t(out - text));
}
}  // namespace

const char* DestinationSystemLine(uint32_t os) {
  for (const SystemLine& row : SystemLines)
    if (row.Os == os) return row.Line;
  return UnknownSystem;
}

const char* FileTypeLine(uint32_t type, uint32_t subtype) {
  switch (type) {
    case 1: return "    File Type: Application\r\n";
    case 2: return "    File Type: DLL\r\n";
    case 3:
      // The test for 1 or more must come before the subtraction, because an unsigned subtype of 0
      // would wrap to a huge index.
      return subtype >= 1 && subtype <= 10 ? DriverLines[subtype - 1]
                                           : "    File Type: Unknown driver type\r\n";
    case 4:
      return subtype >= 1 && subtype <= 3 ? FontLines[subtype - 1]
                                          : "    File Type: Unknown font type\r\n";
    case 5: return "    File Type: Virtual Device\r\n";
    case 7: return "    File Type: Static-Link Library\r\n";
    default: return "    File Type: Unknown\r\n";
  }
}

// Joins the texts into line, which must have room for LineSize characters, and returns the length
// without the terminator.
uint32_t FormatVersionLine(char* line, const char* const* texts, uint32_t count) {
  const uint32_t most = LineSize - 1;
  uint32_t n = 0;
  bool cut = false;
  for (uint32_t i = 0; i < count && !cut; ++i) {
    for (const char* p = texts[i]; *p; ++p) {
      // Tested only when another character is waiting, so a line of exactly LineSize - 1
      // characters is kept whole.
      if (n == most) {
        cut = true;
        break;
      }
      line[n++] = *p;
    }
  }
  // The last two characters kept give way to the line end, so a cut line still ends in CR LF and
  // the next one starts on its own row.
  if (cut) {
    line[n - 2] = '\r';
    line[n - 1] = '\n';
  }
  line[n] = 0;
  return n;
}

void WriteVersionLines(const VersionLinesSource& source, VersionLineSink sink, void* context) {
  char line[LineSize];
  const char* name[] = {"  ", source.FileName, "\r\n"};
  sink(context, line, FormatVersionLine(line, name, 3));
  // Testing i + 1 keeps a count of 0 from wrapping and drops a last name that has no value.
  for (uint32_t i = 0; i + 1 < source.TextCount; i += 2) {
    // Both pointers are fetched before either is read, so the source's Text must keep its first
    // result valid through the second call.
    const char* pair[] = {"    ", source.Text(source.Context, i), ": ",
                          source.Text(source.Context, i + 1), "\r\n"};
    sink(context, line, FormatVersionLine(line, pair, 5));
  }
  const uint32_t* f = source.FixedInfo;
  // Without fixed information the block ends here, after the name line and any strings.
  if (f == nullptr) return;
  PutVersionLine(sink, context, "    File Version ", f[FileVersionMS], f[FileVersionLS]);
  PutVersionLine(sink, context, "    Product Version ", f[ProductVersionMS], f[ProductVersionLS]);
  for (const FlagLine& flag : FlagLines) {
    // The mask says which flags are meaningful; one outside it gets no line rather than a "No".
    // With mask 0x03 and flags 0x02, only Debug Info: No and Pre-release build: Yes appear.
    if (!(f[FileFlagsMask] & flag.Bit)) continue;
    const char* parts[] = {flag.Name, (f[FileFlags] & flag.Bit) ? "Yes" : "No", "\r\n"};
    sink(context, line, FormatVersionLine(line, parts, 3));
  }
  PutLine(sink, context, DestinationSystemLine(f[FileOS]));
  PutLine(sink, context, FileTypeLine(f[FileType], f[FileSubtype]));
}
