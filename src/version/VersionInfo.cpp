// Version records, the block reader over a private copy of the resource, and
// the process-wide cache.
#include "version/VersionInfo.h"

#include <new>
#include <string.h>

#include "image/PeImage.h"
#include "image/ResourceWalk.h"
#include "version/VersionFormat.h"

const char* const VersionKeyNames[12] = {
    "CompanyName",    "FileDescription", "FileVersion",      "InternalName",
    "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
    "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild",
};

namespace {
const DWORD FixedSignature = 0xFEEF04BD;
const uint32_t NarrowRoom = 65536;

VersionCache Cache;  // static storage: empty at load
}  // namespace

VersionInfo::VersionInfo()
    : Pairs(nullptr), PairCount(0), HasFixedInfo(0), HasDllVersion(0), PairSlots(0) {
  memset(&FixedInfo, 0, sizeof FixedInfo);
  memset(&DllVersion, 0, sizeof DllVersion);
}

VersionInfo::~VersionInfo() { delete[] Pairs; }

void VersionInfo::CopyFrom(const VersionInfo& source) {
  if (&source == this) return;
  PairCount = source.PairCount;
  if (PairCount > 0) {
    Pairs = new (std::nothrow) SharedString[PairCount];
    if (Pairs != nullptr) {
      PairSlots = PairCount;
      // The source may itself be a copy whose array could not be allocated.
      for (int32_t i = 0; i < PairCount && source.Pairs != nullptr && i < source.PairSlots; ++i)
        Pairs[i].Share(source.Pairs[i]);
    }
  }
  FixedInfo = source.FixedInfo;
  HasFixedInfo = source.HasFixedInfo;
  DllVersion = source.DllVersion;
  HasDllVersion = source.HasDllVersion;
}

VersionBlock::VersionBlock() : Language(0), CodePage(0), buffer_(nullptr), size_(0) {
  memset(FixedInfo, 0, sizeof FixedInfo);
}

VersionBlock::~VersionBlock() { delete[] buffer_; }

bool VersionBlock::Load(const void* data, uint32_t size) {
  CodePage = 1252;
  memset(FixedInfo, 0, sizeof FixedInfo);
  delete[] buffer_;
  buffer_ = nullptr;
  size_ = 0;
  if (data == nullptr || size == 0) return false;
  // A resource is at most 64 KiB by its own length field; a larger size only
  // carries bytes that no block can reach.
  uint32_t keep = size < 0x10000 ? size : 0x10000;
  buffer_ = new (std::nothrow) uint8_t[keep + NarrowRoom];
  if (buffer_ == nullptr) return false;
  memset(buffer_, 0, keep + NarrowRoom);
  memcpy(buffer_, data, keep);
  size_ = keep;
  uint32_t words[13];
  if (!ReadVersionFixedInfo(buffer_, size_, words)) return false;
  memcpy(FixedInfo, words, sizeof FixedInfo);
  uint16_t language, codePage;
  if (ReadVersionTranslation(buffer_, size_, &language, &codePage)) {
    Language = language;
    CodePage = codePage;
  }
  return FixedInfo[0] == FixedSignature;
}

bool VersionBlock::QueryString(const char* name, SharedString* value) {
  if (value == nullptr) return false;
  const char* text = QueryText(name);
  if (text == nullptr) return false;
  value->Assign(text);
  return true;
}

const char* VersionBlock::QueryText(const char* name) {
  if (buffer_ == nullptr || name == nullptr) return nullptr;
  // The narrow text goes into the room after the resource, as the platform's
  // reader does; the room holds any block's text (at most 32K wide characters).
  char* narrow = reinterpret_cast<char*>(buffer_ + size_);
  uint32_t length;
  if (!LoadVersionText(buffer_, size_, Language, CodePage, name, narrow, NarrowRoom, &length))
    return nullptr;
  return narrow;
}

uint32_t VersionWideToNarrow(const uint8_t* wide, uint32_t units, char* narrow, uint32_t room) {
  // The text's offset is 4-aligned in a buffer from new[], so the wide text is aligned.
  int written = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(wide), int(units),
                                    narrow, int(room), nullptr, nullptr);
  return written > 0 ? uint32_t(written) : 0;
}

bool BuildVersionInfo(VersionInfo** record, const void* data, uint32_t size) {
  VersionInfo* info = new (std::nothrow) VersionInfo();
  if (info == nullptr) return false;
  VersionBlock block;
  info->Pairs = new (std::nothrow) SharedString[2 * VersionKeyCount];
  if (info->Pairs != nullptr) info->PairSlots = 2 * VersionKeyCount;
  if (block.Load(data, size)) {
    info->HasFixedInfo = 1;
    memcpy(&info->FixedInfo, block.FixedInfo, sizeof info->FixedInfo);
    if (info->Pairs != nullptr) {
      SharedString value;
      for (int i = 0; i < VersionKeyCount; ++i) {
        if (!block.QueryString(VersionKeyNames[i], &value)) continue;
        info->Pairs[info->PairCount].Assign(VersionKeyNames[i]);
        info->Pairs[info->PairCount + 1].Share(value);
        info->PairCount += 2;
      }
    }
  }
  *record = info;
  return true;
}

int CompareModuleNames(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;;) {
    unsigned cx = *x, cy = *y;
    bool leadX = cx != 0 && IsDBCSLeadByte(BYTE(cx)) && x[1] != 0;
    bool leadY = cy != 0 && IsDBCSLeadByte(BYTE(cy)) && y[1] != 0;
    if (leadX || leadY) {
      // A double-byte character compares as one unit, after every single byte.
      unsigned ux = leadX ? 0x10000u + (cx << 8) + x[1] : cx;
      unsigned uy = leadY ? 0x10000u + (cy << 8) + y[1] : cy;
      if (!leadX && cx >= 'a' && cx <= 'z') ux = cx - 'a' + 'A';
      if (!leadY && cy >= 'a' && cy <= 'z') uy = cy - 'a' + 'A';
      if (ux != uy) return ux < uy ? -1 : 1;
      x += leadX ? 2 : 1;
      y += leadY ? 2 : 1;
      continue;
    }
    if (cx >= 'a' && cx <= 'z') cx = cx - 'a' + 'A';
    if (cy >= 'a' && cy <= 'z') cy = cy - 'a' + 'A';
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
    ++x;
    ++y;
  }
}

VersionCache::Node* VersionCache::Find(const char* name) const {
  Node* node = Root;
  while (node != nullptr) {
    int order = CompareModuleNames(name, node->Name);
    if (order == 0) return node;
    node = order < 0 ? node->Left : node->Right;
  }
  return nullptr;
}

void VersionCache::Insert(const char* name, const VersionInfo& record) {
  size_t length = strlen(name);
  if (length >= sizeof(Node::Name)) return;  // callers pass names from PathSize buffers
  Node** slot = &Root;
  while (*slot != nullptr) {
    int order = CompareModuleNames(name, (*slot)->Name);
    if (order == 0) {
      // A second version entry of the same file: keep the later record, as
      // GetVersionInfo hands the later one out.
      VersionInfo* copy = new (std::nothrow) VersionInfo();
      if (copy == nullptr) return;
      copy->CopyFrom(record);
      delete (*slot)->Record;
      (*slot)->Record = copy;
      return;
    }
    slot = order < 0 ? &(*slot)->Left : &(*slot)->Right;
  }
  Node* node = new (std::nothrow) Node;
  if (node == nullptr) return;
  memset(node, 0, sizeof *node);
  memcpy(node->Name, name, length);
  node->Record = new (std::nothrow) VersionInfo();
  if (node->Record == nullptr) {
    delete node;
    return;
  }
  node->Record->CopyFrom(record);
  *slot = node;
}

VersionCache& ProcessVersionCache() { return Cache; }

bool GetVersionInfo(const char* fileName, VersionInfo** record) {
  if (fileName == nullptr || record == nullptr) return false;
  if (Cache.Root != nullptr) {
    if (VersionCache::Node* node = Cache.Find(fileName)) {
      VersionInfo* copy = new (std::nothrow) VersionInfo();
      if (copy != nullptr) {
        copy->CopyFrom(*node->Record);
        *record = copy;
      }
      return true;
    }
  }
  PeImage image(fileName);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!FindVersionResource(&image, &data, &size)) return false;
  VersionInfo* built = nullptr;
  if (!BuildVersionInfo(&built, data, size)) return false;
  ProcessVersionCache().Insert(fileName, *built);
  *record = built;
  return true;
}

bool FindVersionResource(const PeImage* image, const uint8_t** data, uint32_t* size) {
  if (image->GetNtHeaders() == nullptr) return false;
  ResourceRoot root(image);
  if (!root.HasResources()) return false;
  ResourceSubdirectory* type = root.FindSubdirectory(pe::ResourceTypeVersion);
  if (type == nullptr) return false;
  // Every entry would be built in turn and only the last one handed out and
  // cached, so only the last one is taken: a hostile directory of 131,070
  // entries then costs one build, not one per entry. The data lie in the
  // image's view, not in the items.
  bool any = false;
  for (ResourceItem* item = type->NextItem(nullptr); item != nullptr; item = type->NextItem(item)) {
    *data = item->GetData();
    *size = item->GetSize();
    any = true;
  }
  // Disposes of the type directory: stepping past it destroys it.
  delete root.NextSubdirectory(type);
  return any;
}
