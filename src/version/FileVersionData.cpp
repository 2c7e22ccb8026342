// The "File Version Data" block of one module.
#include "version/FileVersionData.h"

#include "version/VersionInfo.h"
#include "support/Limits.h"

namespace {
// The tables, one row a line.
// clang-format off
struct FlagLine {
  DWORD Bit;
  const char* Format;
};
const FlagLine FlagLines[] = {
    {0x01, "    Debug Info: %s\r\n"},
    {0x10, "    Dynamically Created: %s\r\n"},
    {0x04, "    Patched File: %s\r\n"},
    {0x02, "    Pre-release build: %s\r\n"},
    {0x08, "    Private Build: %s\r\n"},
    {0x20, "    Special Build: %s\r\n"},
};

struct SystemLine {
  DWORD Os;
  const char* Line;
};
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

// One formatted line, written with the text's own length. wsprintfA cuts a
// line at 1023 characters and then counts the terminator in its result; a cut
// line gets its line end back in place of its last two characters, so the
// next line still starts a line of its own.
void WriteLine(ReportText& out, char* line, int formatted) {
  int length = lstrlenA(line);
  if (formatted >= 1023 && length >= 2 && !(line[length - 2] == '\r' && line[length - 1] == '\n')) {
    line[length - 2] = '\r';
    line[length - 1] = '\n';
  }
  out.Put(line, uint32_t(length));
}

// Narrow text of a pair element; a missing one (memory ran out) shows empty.
const char* TextOf(const SharedString& s) {
  const char* text = s.HasBody() ? s.NarrowText() : nullptr;
  return text ? text : "";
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

void WriteFileVersionData(ReportText& out, const char* fileName) {
  VersionInfo* record = nullptr;
  if (!GetVersionInfo(fileName, &record) || record == nullptr) return;
  char line[LineSize];
  WriteLine(out, line, wsprintfA(line, "  %s\r\n", fileName));
  if (record->PairCount != 0 && record->Pairs != nullptr) {
    for (int32_t i = 0; i + 1 < record->PairCount && i + 1 < record->PairSlots; i += 2)
      WriteLine(out, line,
                wsprintfA(line, "    %s: %s\r\n", TextOf(record->Pairs[i]),
                          TextOf(record->Pairs[i + 1])));
  }
  if (record->HasFixedInfo) {
    const VS_FIXEDFILEINFO& f = record->FixedInfo;
    out.Put(line, wsprintfA(line, "    File Version %d.%d.%d.%d\r\n", HIWORD(f.dwFileVersionMS),
                            LOWORD(f.dwFileVersionMS), HIWORD(f.dwFileVersionLS),
                            LOWORD(f.dwFileVersionLS)));
    out.Put(line, wsprintfA(line, "    Product Version %d.%d.%d.%d\r\n",
                            HIWORD(f.dwProductVersionMS), LOWORD(f.dwProductVersionMS),
                            HIWORD(f.dwProductVersionLS), LOWORD(f.dwProductVersionLS)));
    for (const FlagLine& flag : FlagLines) {
      if (!(f.dwFileFlagsMask & flag.Bit)) continue;
      out.Put(line, wsprintfA(line, flag.Format, (f.dwFileFlags & flag.Bit) ? "Yes" : "No"));
    }
    out.Put(DestinationSystemLine(f.dwFileOS));
    out.Put(FileTypeLine(f.dwFileType, f.dwFileSubtype));
  }
  delete record;
}

void WriteFileVersionData(HANDLE file, const char* fileName) {
  ReportText out(file);
  WriteFileVersionData(out, fileName);
}
