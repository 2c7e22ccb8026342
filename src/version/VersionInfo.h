#pragma once
// A module file's version data, read from its version resource, and the
// process-wide cache of what was read.
#include <windows.h>
#include <stdint.h>

#include "support/Limits.h"
#include "support/SharedString.h"

// The version string names looked up, in the order of the pairs and lines.
extern const char* const VersionKeyNames[12];
const int VersionKeyCount = 12;

// Laid out as the platform's DLLVERSIONINFO.
struct DllVersionWords {
  DWORD cbSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformID;
};

class VersionInfo {
 public:
  VersionInfo();
  virtual ~VersionInfo();
  // The copy rule: into a new, empty record. Pairs share their bodies; when the
  // array cannot be allocated Pairs stays null and PairCount is kept.
  void CopyFrom(const VersionInfo& source);

  SharedString* Pairs;  // name, value, name, value, ...; or null
  int32_t PairCount;    // elements of Pairs in use; even
  VS_FIXEDFILEINFO FixedInfo;
  int32_t HasFixedInfo;
  DllVersionWords DllVersion;
  int32_t HasDllVersion;
  int32_t PairSlots;  // elements allocated for Pairs

 private:
  VersionInfo(const VersionInfo&) = delete;
  VersionInfo& operator=(const VersionInfo&) = delete;
};

// A short-lived reader over a private copy of one version resource.
class VersionBlock {
 public:
  VersionBlock();
  virtual ~VersionBlock();
  // True when the resource's fixed file information has the signature 0xFEEF04BD.
  bool Load(const void* data, uint32_t size);
  // True, with the text in `value`, when the current translation's string
  // table has `name`; else `value` is left alone.
  bool QueryString(const char* name, SharedString* value);
  // The same text in the block's own room (valid until the next query), or
  // null; nothing of the process heap is used.
  const char* QueryText(const char* name);

  DWORD FixedInfo[13];
  WORD Language;
  WORD CodePage;

 private:
  VersionBlock(const VersionBlock&) = delete;
  VersionBlock& operator=(const VersionBlock&) = delete;
  uint8_t* buffer_;  // the resource, then 65,536 zero bytes (room for narrow text)
  uint32_t size_;
};

// Builds a record from one version resource. True whenever a record was
// stored, valid version data or not; false only when no record could be
// allocated.
bool BuildVersionInfo(VersionInfo** record, const void* data, uint32_t size);

// True with a new record (the caller deletes it) for the module file
// `fileName`, from the cache or the file; true with *record untouched when
// memory ran out; false when the file has no version data.
bool GetVersionInfo(const char* fileName, VersionInfo** record);

class PeImage;
// The image's version resource: the data of the last entry of its version
// type, the one a record is built from (each earlier one would only be
// replaced). False when the image has no such entry.
bool FindVersionResource(const PeImage* image, const uint8_t** data, uint32_t* size);

// Module file names ordered without regard to case: ASCII letters fold,
// double-byte characters of the ANSI code page compare as units.
int CompareModuleNames(const char* a, const char* b);

// A plain binary search tree keyed by file name; nodes are never removed.
class VersionCache {
 public:
  struct Node {
    Node* Left;
    Node* Right;
    char Name[PathSize];
    VersionInfo* Record;
  };
  Node* Find(const char* name) const;
  // Keeps a copy of `record`; a name already present gets the new copy.
  void Insert(const char* name, const VersionInfo& record);
  Node* Root;
};

// The process-wide cache (empty at load, never torn down).
VersionCache& ProcessVersionCache();
