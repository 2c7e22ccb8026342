#pragma once
// What the symbolizer needs to know of a binary (PE file) to decide whether it
// is the build that crashed and to turn section:offset into an address: the
// identity the loader and symbol stores use, the section table, the CodeView
// record and the version resource. Read with the project's own PE view over
// the file's bytes.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "image/PeImage.h"

struct BinaryInfo {
  bool Valid = false;
  std::string Error;  // why it is not valid
  uint32_t TimeDateStamp = 0;
  uint32_t SizeOfImage = 0;
  uint64_t ImageBase = 0;
  std::vector<PeSection> Sections;
  bool HasCodeView = false;
  std::string Guid;  // 32 upper-case hex digits, the symbol-store form
  uint32_t Age = 0;
  std::string Pdb;  // the record's file name as stored
  bool HasVersion = false;
  uint16_t FileVersion[4] = {0, 0, 0, 0};
  uint16_t ProductVersion[4] = {0, 0, 0, 0};
  std::map<std::string, std::string> Strings;  // version strings, UTF-8
};

BinaryInfo ReadBinaryInfo(const std::string& path);

// The symbol-store form of a GUID held in its 16 stored bytes.
std::string GuidKey(const uint8_t bytes[16]);
