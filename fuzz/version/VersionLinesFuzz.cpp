// The lines of a "File Version Data" block from an arbitrary record: every
// line, and their number, must be what a model formatter written from the
// block's rules gives, text and length; no line is longer than 1023
// characters, each ends in CR LF and holds no zero byte.
//
// Input: byte 0, flags (1: the record has fixed file information); byte 1,
// the number of pair texts (below 40); 52 bytes of fixed file information;
// then texts, each ended by a zero byte: the file name first, then the pairs'
// (a text the input lacks is empty).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "version/VersionLines.h"

namespace {
const uint32_t HeaderSize = 2 + 52;
const uint32_t MostTexts = 40;

struct Texts {
  const char* Items[MostTexts + 1];  // the file name, then the pairs'
  uint32_t Count;                    // pair texts asked for
};

const char* TextAt(const void* context, uint32_t index) {
  const Texts* t = static_cast<const Texts*>(context);
  if (index >= t->Count) __builtin_trap();  // only the texts there are
  return t->Items[index + 1];
}

// The model.

__attribute__((no_sanitize("coverage"))) std::string Cut(std::string line) {
  if (line.size() <= 1023) return line;
  line.resize(1023);
  if (line.compare(1021, 2, "\r\n") != 0) line.replace(1021, 2, "\r\n");
  return line;
}

__attribute__((no_sanitize("coverage"))) const char* ModelSystem(uint32_t os) {
  switch (os) {
    case 0x00000001: return "16-bit Windows";
    case 0x00000002: return "16-bit Presentation Manager";
    case 0x00000003: return "32-bit Presentation Manager";
    case 0x00000004: return "Win32 API";
    case 0x00010000: return "MS-DOS";
    case 0x00010001: return "16-bit Windows running on MS-DO";
    case 0x00010004: return "Win32 API running on MS-DOS";
    case 0x00020000: return "16-bit OS/2";
    case 0x00020002: return "16-bit Presentation Manager running on 16-bit OS/2";
    case 0x00030000: return "32-bit OS/2";
    case 0x00030003: return "2-bit Presentation Manager running on 32-bit OS/2";
    case 0x00040000: return "Windows NT";
    case 0x00040004: return "Win32 API running on Windows NT";
    default: return "Unknown";
  }
}

__attribute__((no_sanitize("coverage"))) const char* ModelType(uint32_t type, uint32_t sub) {
  static const char* const drivers[] = {"Printer Device Driver",  "Keyboard Device Driver",
                                        "Language Device Driver", "Display Device Driver",
                                        "Mouse Device Driver",    "Network Device Driver",
                                        "System Device Driver",   "Installable Device Driver",
                                        "Sound Driver",           "Communications Device Driver"};
  static const char* const fonts[] = {"Raster Font", "Vector Font", "TrueType Font"};
  if (type == 1) return "Application";
  if (type == 2) return "DLL";
  if (type == 3) return sub - 1 < 10 ? drivers[sub - 1] : "Unknown driver type";
  if (type == 4) return sub - 1 < 3 ? fonts[sub - 1] : "Unknown font type";
  if (type == 5) return "Virtual Device";
  if (type == 7) return "Static-Link Library";
  return "Unknown";
}

__attribute__((no_sanitize("coverage"))) uint32_t ModelLines(const Texts& t, const uint32_t* fixed,
                                                             std::string* lines) {
  uint32_t n = 0;
  lines[n++] = Cut(std::string("  ") + t.Items[0] + "\r\n");
  for (uint32_t i = 1; i + 1 <= t.Count; i += 2)
    lines[n++] = Cut(std::string("    ") + t.Items[i] + ": " + t.Items[i + 1] + "\r\n");
  if (fixed == nullptr) return n;
  char text[128];
  snprintf(text, sizeof text, "    File Version %u.%u.%u.%u\r\n", fixed[2] >> 16, fixed[2] & 0xFFFF,
           fixed[3] >> 16, fixed[3] & 0xFFFF);
  lines[n++] = text;
  snprintf(text, sizeof text, "    Product Version %u.%u.%u.%u\r\n", fixed[4] >> 16,
           fixed[4] & 0xFFFF, fixed[5] >> 16, fixed[5] & 0xFFFF);
  lines[n++] = text;
  static const struct {
    uint32_t Bit;
    const char* Name;
  } flags[] = {{1, "Debug Info"},        {16, "Dynamically Created"}, {4, "Patched File"},
               {2, "Pre-release build"}, {8, "Private Build"},        {32, "Special Build"}};
  for (const auto& f : flags)
    if (fixed[6] & f.Bit)
      lines[n++] =
          std::string("    ") + f.Name + ": " + ((fixed[7] & f.Bit) ? "Yes" : "No") + "\r\n";
  lines[n++] = std::string("    Destination OS: ") + ModelSystem(fixed[8]) + "\r\n";
  lines[n++] = std::string("    File Type: ") + ModelType(fixed[9], fixed[10]) + "\r\n";
  return n;
}

const uint32_t MostLines = 1 + MostTexts / 2 + 2 + 6 + 2;

struct Seen {
  const std::string* Want;
  uint32_t WantCount;
  uint32_t Count;
};

__attribute__((no_sanitize("coverage"))) void Check(void* context, const char* text,
                                                    uint32_t length) {
  Seen* seen = static_cast<Seen*>(context);
  if (seen->Count >= seen->WantCount) __builtin_trap();
  const std::string& want = seen->Want[seen->Count++];
  if (length != want.size() || memcmp(text, want.data(), length) != 0) __builtin_trap();
  if (length > 1023 || length < 2 || text[length - 2] != '\r' || text[length - 1] != '\n')
    __builtin_trap();
  if (memchr(text, 0, length) != nullptr) __builtin_trap();
}

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HeaderSize) return 0;
  uint32_t fixed[13];
  for (int i = 0; i < 13; ++i) fixed[i] = Get32(data + 2 + 4 * i);
  static char text[8192 + 1];
  size_t length = size - HeaderSize < 8192 ? size - HeaderSize : 8192;
  memcpy(text, data + HeaderSize, length);
  text[length] = 0;
  Texts t;
  t.Count = data[1] % MostTexts;
  size_t at = 0;
  for (uint32_t i = 0; i <= t.Count; ++i) {
    t.Items[i] = at <= length ? text + at : "";
    if (at <= length) at += strlen(text + at) + 1;
  }
  const uint32_t* fixedInfo = (data[0] & 1) ? fixed : nullptr;

  static std::string want[MostLines];
  Seen seen = {want, ModelLines(t, fixedInfo, want), 0};
  VersionLinesSource source = {t.Items[0], t.Count, TextAt, &t, fixedInfo};
  WriteVersionLines(source, Check, &seen);
  if (seen.Count != seen.WantCount) __builtin_trap();

  // The line formatter on its own: the whole input as one line's texts.
  static char line[1024];
  const char* pieces[] = {text, "\r\n"};
  uint32_t n = FormatVersionLine(line, pieces, 2);
  const std::string whole = Cut(std::string(text) + "\r\n");
  if (n != whole.size() || memcmp(line, whole.data(), n) != 0 || line[n] != 0) __builtin_trap();
  return 0;
}
