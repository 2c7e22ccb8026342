// The resource tree is read in place in the file view. Each position is an RVA
// of the section that holds the root, translated with that section's delta.
#include "image/ResourceWalk.h"

#include <new>

using pe::Get16;
using pe::Get32;
namespace entry = pe::ResourceDirectoryEntry;

namespace {
// Masked off OffsetToData before use, since what is left is the offset from the tree's root.
const uint32_t DirectoryBit = entry::DataIsDirectory;

// View offset of an RVA of the root's section; 0xFFFFFFFF never lies in a view.
uint32_t ViewOffset(uint32_t delta, uint32_t rva) { return delta + rva; }
}  // namespace

ResourceDirectory::ResourceDirectory()
    : position(0), rootRva(0), base(nullptr), delta(0), entryCount(0), header(nullptr),
      entries(nullptr), idEntries(nullptr), idEntryCount(0), image_(nullptr) {}

// Frees nothing: the view belongs to the PeImage, which has to outlive the directories and items
// made from it.
ResourceDirectory::~ResourceDirectory() {}
ResourceSubdirectory::~ResourceSubdirectory() {}
ResourceRoot::~ResourceRoot() {}

// Expects image_, base, delta and position to be set. When it returns early the constructor's
// nulls and zeros stay, which is how an unreadable directory comes to look empty.
void ResourceDirectory::Load() {
  if (image_ == nullptr) return;
  // The sum may wrap, and that is how a negative delta works. With VirtualAddress 0x5000 and
  // PointerToRawData 0x1200, delta is 0xFFFFC200, and position 0x5010 becomes view offset 0x1210.
  uint32_t at = ViewOffset(delta, position);
  uint8_t fields[pe::ResourceDirectory::Size];
  if (!image_->Read(at, fields, sizeof fields))
    return;  // a directory outside the view has no entries
  uint32_t named = Get16(fields + pe::ResourceDirectory::NumberOfNamedEntries);
  uint32_t ids = Get16(fields + pe::ResourceDirectory::NumberOfIdEntries);
  header = base + at;
  entries = header + pe::ResourceDirectory::Size;
  // Named entries come first in the table and the ID entries follow them directly.
  idEntries = entries + entry::Size * named;
  // Count only the entries that lie inside the view, so that no walk leaves it.
  uint64_t room = (uint64_t(image_->size) - at - pe::ResourceDirectory::Size) / entry::Size;
  uint64_t count = uint64_t(named) + ids;
  // With 2 named and 5 ID entries but room for 4, entryCount is 4 and idEntryCount 2. With room
  // for 1, no ID entry is left.
  entryCount = uint32_t(count < room ? count : room);
  idEntryCount = entryCount > named ? entryCount - named : 0;
}

bool ResourceDirectory::ReadEntry(uint32_t index, uint32_t* name, uint32_t* offsetToData) const {
  if (entries == nullptr || index >= entryCount) return false;
  uint8_t fields[entry::Size];
  if (!image_->Read(uint32_t(entries - base) + entry::Size * index, fields, sizeof fields))
    return false;
  *name = Get32(fields + entry::Name);
  *offsetToData = Get32(fields + entry::OffsetToData);
  return true;
}

// Null means an unreadable entry or no memory. An entry that leads outside the view still gives an
// object, one without entries.
ResourceSubdirectory* ResourceDirectory::BuildSubdirectory(uint32_t index) const {
  uint32_t name, offsetToData;
  if (!ReadEntry(index, &name, &offsetToData)) return nullptr;
  ResourceSubdirectory* sub = new (std::nothrow) ResourceSubdirectory();
  if (sub == nullptr) return nullptr;
  sub->position = rootRva + (offsetToData & ~DirectoryBit);
  sub->rootRva = rootRva;
  sub->base = base;
  sub->delta = delta;
  sub->index = index;
  sub->image_ = image_;
  if (sub->position != 0) sub->Load();
  return sub;
}

ResourceSubdirectory* ResourceDirectory::FindSubdirectory(uint32_t id) const {
  if (entries == nullptr || rootRva == 0) return nullptr;
  // Index of the first ID entry. ReadEntry counts over the whole table, named entries included.
  uint32_t named = entryCount - idEntryCount;
  for (uint32_t i = 0; i < idEntryCount; ++i) {
    uint32_t name, offsetToData;
    if (!ReadEntry(named + i, &name, &offsetToData)) return nullptr;
    // Only the low 16 bits count, so 0x10003 finds the entry with ID 3.
    if ((name & 0xFFFF) == (id & 0xFFFF)) return BuildSubdirectory(named + i);
  }
  return nullptr;
}

// Calling until null frees each directory on the way; a caller that stops early still owns the
// last one returned.
ResourceSubdirectory* ResourceDirectory::NextSubdirectory(ResourceSubdirectory* previous) const {
  if (rootRva == 0) return nullptr;
  uint32_t i;
  if (previous == nullptr) {
    if (entryCount == 0) return nullptr;
    i = 0;
  } else {
    // Added in 64 bits, so that an index of 0xFFFFFFFF cannot wrap to 0 and restart the walk.
    if (uint64_t(previous->index) + 1 >= entryCount) {
      delete previous;
      return nullptr;
    }
    i = previous->index + 1;
  }
  ResourceSubdirectory* result = entries ? BuildSubdirectory(i) : nullptr;
  delete previous;
  return result;
}

// Goes two levels down in one step: from the entry to its language directory, then to the data
// entry named by that directory's first entry. Further languages are not visited. An entry that
// cannot be read gives null too, so it ends the walk early.
ResourceItem* ResourceDirectory::NextItem(ResourceItem* previous) const {
  uint32_t i;
  if (previous == nullptr) {
    if (entryCount == 0) return nullptr;
    i = 0;
  } else {
    if (uint64_t(previous->index) + 1 >= entryCount) {
      delete previous;
      return nullptr;
    }
    i = previous->index + 1;
  }
  ResourceItem* result = nullptr;
  uint32_t name, offsetToData;
  if (entries != nullptr && ReadEntry(i, &name, &offsetToData)) {
    uint32_t language = rootRva + (offsetToData & ~DirectoryBit);
    uint8_t first[4];
    // The first language's OffsetToData: the entry after the directory's header.
    if (image_->Read(
            ViewOffset(delta, language + pe::ResourceDirectory::Size + entry::OffsetToData), first,
            4)) {
      result = new (std::nothrow) ResourceItem();
      if (result != nullptr) {
        result->dataEntryRva = rootRva + Get32(first);
        result->rootRva = rootRva;
        result->base = base;
        result->delta = delta;
        result->index = i;
        result->dataEntry = base + ViewOffset(delta, result->dataEntryRva);
        result->image = image_;
      }
    }
  }
  delete previous;
  return result;
}

// Each early return leaves header null, so HasResources() is false.
ResourceRoot::ResourceRoot(const PeImage* image) {
  if (image == nullptr) return;
  image_ = image;
  base = image->GetBase();
  if (image->GetNtHeaders() == nullptr) return;
  rootRva = image->DataDirectoryRva(pe::DataDirectory::Resource);
  if (rootRva == 0) return;
  position = rootRva;
  uint32_t count = image->SectionCount();
  for (uint32_t i = 0; i < count; ++i) {
    PeSection s;
    if (!image->GetSection(i, &s)) break;
    // The end is summed in 64 bits, since a damaged section header could make a 32-bit sum wrap.
    if (s.VirtualAddress <= rootRva &&
        uint64_t(rootRva) < uint64_t(s.VirtualAddress) + s.VirtualSize) {
      // A loaded module's view is laid out by RVA already.
      delta = image->layout == PeLayout::Module ? 0 : s.PointerToRawData - s.VirtualAddress;
      Load();
      return;
    }
  }
}

const uint8_t* ResourceItem::GetData() const {
  namespace data = pe::ResourceDataEntry;
  if (image == nullptr) return nullptr;
  uint8_t fields[8];
  if (!image->Read(ViewOffset(delta, dataEntryRva), fields, sizeof fields)) return nullptr;
  // The data entry holds an RVA, not an offset from the root, so rootRva is not added here.
  uint32_t at = ViewOffset(delta, Get32(fields + data::OffsetToData));
  uint32_t length = Get32(fields + data::Size);
  // The second test matters for a Size of 0: data that starts exactly at the view's end would pass
  // the first.
  if (uint64_t(at) + length > image->size || at >= image->size) return nullptr;
  return base + at;
}

uint32_t ResourceItem::GetSize() const {
  // Asking GetData first ensures that a size is reported only when all of the data lies in the
  // view.
  if (GetData() == nullptr) return 0;
  uint8_t fields[8];
  image->Read(ViewOffset(delta, dataEntryRva), fields, sizeof fields);
  return Get32(fields + pe::ResourceDataEntry::Size);
}
