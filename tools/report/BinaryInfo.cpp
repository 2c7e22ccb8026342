/*
 * Loads a PE file whole and fills a BinaryInfo from its headers, debug directory, section table
 * and version resource. ReadBinaryInfo drives the work and hands one PeImage view over the loaded
 * bytes to ReadCodeView and ReadVersion, which write into the same BinaryInfo. Unreadable files
 * and damaged headers set Error and return early with Valid still false. Trouble in the debug
 * directory or the version resource is no error: the fields it would have filled keep their
 * defaults.
 */
#include "BinaryInfo.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "image/PeFormat.h"
#include "image/ResourceWalk.h"
#include "version/VersionFormat.h"

namespace {

using pe::Get16;
using pe::Get32;

const char* const VersionKeys[] = {"CompanyName",     "FileDescription", "FileVersion",
                                   "InternalName",    "LegalCopyright",  "OriginalFilename",
                                   "ProductName",     "ProductVersion",  "Comments",
                                   "LegalTrademarks", "PrivateBuild",    "SpecialBuild"};

// Encodes one 16-bit unit in one to three bytes: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC.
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

// The first entry holding an RSDS record wins. Entries of another type or signature are passed
// over, but an entry that cannot be read ends the search.
void ReadCodeView(const PeImage& image, uint32_t directoryRva, uint32_t directorySize,
                  BinaryInfo* info) {
  namespace dd = pe::DebugDirectory;
  namespace cv = pe::CvInfoPdb70;
  uint32_t at = image.RvaToFileOffset(directoryRva);
  if (at == 0xFFFFFFFFu) return;
  // The division drops a partial last entry, and the cap of 64 bounds the work when the
  // directory's size is damaged.
  for (uint32_t k = 0; k < directorySize / dd::Size && k < 64; ++k) {
    uint8_t entry[dd::Size];
    if (!image.Read(at + k * dd::Size, entry, dd::Size)) return;
    if (Get32(entry + dd::Type) != dd::TypeCodeView) continue;
    // PointerToRawData is already a file offset, so unlike the directory's own RVA it needs no
    // conversion.
    uint32_t size = Get32(entry + dd::SizeOfData), where = Get32(entry + dd::PointerToRawData);
    uint8_t head[cv::PdbFileName];  // the record up to its name
    if (size < sizeof head || !image.Read(where, head, sizeof head) ||
        memcmp(head + cv::CvSignature, "RSDS", 4) != 0)
      continue;
    info->HasCodeView = true;
    info->Guid = GuidKey(head + cv::Signature);
    info->Age = Get32(head + cv::Age);
    // The name ends at its zero byte, at the record's declared size, after 1024 bytes or at the
    // first unreadable byte, whichever comes first. What was read until then is kept.
    for (uint32_t i = cv::PdbFileName; i < size && i < cv::PdbFileName + 1024; ++i) {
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
  ResourceSubdirectory* type = root.FindSubdirectory(pe::ResourceTypeVersion);
  if (type == nullptr) return;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  for (ResourceItem* item = type->NextItem(nullptr); item != nullptr; item = type->NextItem(item)) {
    // Only the first item's data is kept; later version items do not replace it.
    if (data == nullptr) {
      data = item->GetData();
      size = item->GetSize();
    }
  }
  delete root.NextSubdirectory(type);
  uint32_t words[13];
  if (data == nullptr || !ReadVersionFixedInfo(data, size, words) || words[0] != 0xFEEF04BD) return;
  info->HasVersion = true;
  // Each 32-bit word holds two parts, high half first: 0x00050001 and 0x001A0000 give 5.1.26.0.
  info->FileVersion[0] = uint16_t(words[2] >> 16);
  info->FileVersion[1] = uint16_t(words[2]);
  info->FileVersion[2] = uint16_t(words[3] >> 16);
  info->FileVersion[3] = uint16_t(words[3]);
  info->ProductVersion[0] = uint16_t(words[4] >> 16);
  info->ProductVersion[1] = uint16_t(words[4]);
  info->ProductVersion[2] = uint16_t(words[5] >> 16);
  info->ProductVersion[3] = uint16_t(words[5]);
  uint16_t language, codePage;
  // Without a translation there is no string table name to ask for, so the numbers stay and
  // Strings remains empty.
  if (!ReadVersionTranslation(data, size, &language, &codePage)) return;
  for (const char* key : VersionKeys) {
    char path[128];
    // Language 0x0409 and code page 0x04B0 give \StringFileInfo\040904b0\CompanyName. The longest
    // key makes 41 characters, well within the buffer.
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

// The first three fields are stored little-endian and so print with their bytes reversed, the last
// eight in stored order: 78 56 34 12 at the start prints as 12345678.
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
  // PeImage is given a 32-bit size, which a larger file would not fit.
  if (bytes.size() >= 0xFFFFFFFFu) {
    info.Error = "is too large";
    return info;
  }
  PeImage image(bytes.data(), uint32_t(bytes.size()), PeLayout::File);
  if (image.GetNtHeaders() == nullptr) {
    info.Error = "is not a PE image";
    return info;
  }
  // The file is PE32 or PE32+ (a 64-bit build): the optional header's
  // fields up to BaseOfCode and its SizeOfImage lie alike, ImageBase and the
  // data directory do not.
  namespace oh32 = pe::OptionalHeader;
  namespace oh64 = pe::OptionalHeader64;
  namespace dir = pe::DataDirectory;
  uint32_t nt = uint32_t(image.newHeaderOffset);
  uint8_t file[pe::NtHeaders::OptionalHeader], optional[128];  // more than the fields read
  if (!image.Read(nt, file, sizeof file)) {
    info.Error = "has a damaged PE header";
    return info;
  }
  uint32_t optionalSize = Get16(file + pe::NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader));
  // Zeroed first because a short header fills only part of the buffer; fields beyond its end then
  // read as 0.
  memset(optional, 0, sizeof optional);
  if (optionalSize < oh32::DataDirectory ||
      !image.Read(nt + pe::NtHeaders::OptionalHeader, optional,
                  optionalSize < sizeof optional ? optionalSize : sizeof optional)) {
    info.Error = "has a damaged optional header";
    return info;
  }
  info.TimeDateStamp = Get32(file + pe::NtFileHeaderField(pe::FileHeader::TimeDateStamp));
  uint16_t magic = Get16(optional + oh32::Magic);
  bool plus = magic == oh64::MagicPe32Plus;
  info.ImageBase = plus ? (uint64_t(Get32(optional + oh64::ImageBase)) |
                           (uint64_t(Get32(optional + oh64::ImageBase + 4)) << 32))
                        : Get32(optional + oh32::ImageBase);
  info.SizeOfImage = Get32(optional + (plus ? oh64::SizeOfImage : oh32::SizeOfImage));
  uint32_t directories = plus ? oh64::DataDirectory : oh32::DataDirectory;
  uint8_t debug[dir::EntrySize];
  // The header's declared size must reach past the debug entry, index 6 of 8-byte entries: 152
  // bytes for PE32, 168 for PE32+. That lies beyond the 128 bytes in optional, so the entry is
  // read from the image.
  if (optionalSize >= directories + (dir::Debug + 1) * dir::EntrySize &&
      image.Read(nt + pe::NtHeaders::OptionalHeader + directories + dir::Debug * dir::EntrySize,
                 debug, sizeof debug) &&
      Get32(debug + dir::VirtualAddress) != 0)
    ReadCodeView(image, Get32(debug + dir::VirtualAddress), Get32(debug + dir::Size), &info);
  for (uint32_t i = 0; i < image.SectionCount(); ++i) {
    PeSection s;
    if (!image.GetSection(i, &s)) break;
    info.Sections.push_back(s);
  }
  ReadVersion(image, &info);
  info.Valid = true;
  return info;
}
