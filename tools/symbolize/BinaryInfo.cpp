/*
 * Reads what identifies a PE file and its symbols: time stamp, image base and size, sections, the
 * CodeView record and the version resource. ReadBinaryInfo loads the whole file into memory,
 * checks the headers and fills the fixed fields, then has ReadCodeView and ReadVersion add theirs.
 * Damaged headers stop it with a text in Error; a missing debug record or version resource does
 * not. Header numbers are put together byte by byte, low byte first, so alignment and the host's
 * byte order do not matter.
 */
#include "BinaryInfo.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "image/ResourceWalk.h"
#include "version/VersionFormat.h"

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

const uint32_t DebugDirectory = 6;
const uint32_t DebugTypeCodeView = 2;
const uint32_t VersionType = 16;
const char* const VersionKeys[] = {"CompanyName",     "FileDescription", "FileVersion",
                                   "InternalName",    "LegalCopyright",  "OriginalFilename",
                                   "ProductName",     "ProductVersion",  "Comments",
                                   "LegalTrademarks", "PrivateBuild",    "SpecialBuild"};

// For example 0xE9 gives C3 A9: 0xE9 >> 6 is 3 and the low six bits are 0x29.
void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

void ReadCodeView(const PeImage& image, uint32_t directoryRva, uint32_t directorySize,
                  BinaryInfo* info) {
  uint32_t at = image.RvaToFileOffset(directoryRva);
  if (at == 0xFFFFFFFFu) return;
  // Entries are 28 bytes: type at 12, data size at 16, file offset of the data at 24. The cap of
  // 64 bounds the work when the size field is damaged.
  for (uint32_t k = 0; k < directorySize / 28 && k < 64; ++k) {
    uint8_t entry[28];
    if (!image.Read(at + k * 28, entry, 28)) return;
    if (Get32(entry + 12) != DebugTypeCodeView) continue;
    uint32_t size = Get32(entry + 16), where = Get32(entry + 24);
    uint8_t head[24];
    if (size < 24 || !image.Read(where, head, 24) || memcmp(head, "RSDS", 4) != 0) continue;
    info->HasCodeView = true;
    info->Guid = GuidKey(head + 4);
    info->Age = Get32(head + 20);
    // After RSDS, 16 GUID bytes and 4 of age, the PDB path starts at 24 and runs to a zero byte,
    // the record's end or 1024 bytes, whichever comes first.
    for (uint32_t i = 24; i < size && i < 24 + 1024; ++i) {
      uint8_t c;
      if (!image.Read(where + i, &c, 1) || c == 0) break;
      info->Pdb += char(c);
    }
    return;
  }
}

void ReadVersion(const PeImage& image, BinaryInfo* info) {
  ResourceRoot root(&image);
  if (!root.HasResources()) return;
  ResourceSubdirectory* type = root.FindSubdirectory(VersionType);
  if (type == nullptr) return;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  for (ResourceItem* item = type->NextItem(nullptr); item != nullptr; item = type->NextItem(item)) {
    if (data == nullptr) {
      data = item->GetData();
      size = item->GetSize();
    }
  }
  delete root.NextSubdirectory(type);
  uint32_t words[13];
  if (data == nullptr || !ReadVersionFixedInfo(data, size, words) || words[0] != 0xFEEF04BD) return;
  info->HasVersion = true;
  // Each word holds two parts, high half first: 0x000A0001 gives 10 and 1.
  info->FileVersion[0] = uint16_t(words[2] >> 16);
  info->FileVersion[1] = uint16_t(words[2]);
  info->FileVersion[2] = uint16_t(words[3] >> 16);
  info->FileVersion[3] = uint16_t(words[3]);
  info->ProductVersion[0] = uint16_t(words[4] >> 16);
  info->ProductVersion[1] = uint16_t(words[4]);
  info->ProductVersion[2] = uint16_t(words[5] >> 16);
  info->ProductVersion[3] = uint16_t(words[5]);
  uint16_t language, codePage;
  // Without a translation the numbers stay and no strings are added. Language 0x0409 with code
  // page 0x04B0 makes the table name 040904b0.
  if (!ReadVersionTranslation(data, size, &language, &codePage)) return;
  for (const char* key : VersionKeys) {
    char path[128];
    snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, key);
    VersionValue value;
    if (!QueryVersionValue(data, size, path, &value)) continue;
    uint32_t units = VersionTextUnits(data, value);
    std::string text;
    for (uint32_t i = 0; i < units; ++i) {
      if (value.Wide)
        AppendUtf8(&text, Get16(data + value.Offset + 2 * i));
      else
        text += char(data[value.Offset + i]);
    }
    info->Strings[key] = text;
  }
}

}  // namespace

// The first three GUID fields are stored low byte first and printed as numbers, the last eight
// bytes in file order: 78 56 34 12 at the start prints as 12345678. The result is 32 upper-case
// digits.
std::string GuidKey(const uint8_t b[16]) {
  char text[40];
  snprintf(text, sizeof text, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", Get32(b),
           Get16(b + 4), Get16(b + 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

BinaryInfo ReadBinaryInfo(const std::string& path) {
  BinaryInfo info;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    info.Error = "cannot be read";
    return info;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 0xFFFFFFFFu) {
    info.Error = "is too large";
    return info;
  }
  PeImage image(bytes.data(), uint32_t(bytes.size()), PeLayout::File);
  if (image.GetNtHeaders() == nullptr) {
    info.Error = "is not a PE image";
    return info;
  }
  uint32_t nt = uint32_t(image.newHeaderOffset);
  uint8_t file[24], optional[128];
  if (!image.Read(nt, file, 24)) {
    info.Error = "has a damaged PE header";
    return info;
  }
  // The buffer holds the 4-byte signature and the 20-byte file header, so the time stamp is at 8
  // and the optional header's size at 20.
  uint32_t optionalSize = Get16(file + 20);
  memset(optional, 0, sizeof optional);
  if (optionalSize < 96 ||
      !image.Read(nt + 24, optional, optionalSize < 128 ? optionalSize : 128)) {
    info.Error = "has a damaged optional header";
    return info;
  }
  info.TimeDateStamp = Get32(file + 8);
  uint16_t magic = Get16(optional);
  bool plus = magic == 0x20B;
  info.ImageBase = plus ? (uint64_t(Get32(optional + 24)) | (uint64_t(Get32(optional + 28)) << 32))
                        : Get32(optional + 28);
  info.SizeOfImage = Get32(optional + 56);
  // The data directories start at 112 in PE32+ and at 96 in PE32. Entry 6 is then at 160 or 144,
  // beyond the 128 bytes in optional, so it is read from the image on its own.
  uint32_t directories = plus ? 112 : 96;
  uint8_t debug[8];
  if (optionalSize >= directories + (DebugDirectory + 1) * 8 &&
      image.Read(nt + 24 + directories + DebugDirectory * 8, debug, 8) && Get32(debug) != 0)
    ReadCodeView(image, Get32(debug), Get32(debug + 4), &info);
  for (uint32_t i = 0; i < image.SectionCount(); ++i) {
    PeSection s;
    if (!image.GetSection(i, &s)) break;
    info.Sections.push_back(s);
  }
  ReadVersion(image, &info);
  info.Valid = true;
  return info;
}
