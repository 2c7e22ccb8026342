#pragma once
// Walking the resource tree of a PE image in its file layout, down to the data
// of one resource type's entries. Everything returned points into the view and
// stays valid only while the view is open. Positions that lead outside the
// view count as absent: a directory there has no entries, an entry there ends
// its directory.
#include <stdint.h>

#include "image/PeImage.h"

class ResourceSubdirectory;
struct ResourceItem;

class ResourceDirectory {
 public:
  virtual ~ResourceDirectory();

  // The sub-directory behind the ID entry `id`, newly allocated (the caller
  // destroys it), or null. Named entries never match.
  ResourceSubdirectory* FindSubdirectory(uint32_t id) const;
  // The sub-directory behind the entry after `previous` (the first entry when
  // null), or null after the last. Destroys `previous` in either case.
  ResourceSubdirectory* NextSubdirectory(ResourceSubdirectory* previous) const;
  // The item of the entry after `previous` (the first entry when null), with
  // the data of its first language, or null after the last. Frees `previous`
  // in either case.
  ResourceItem* NextItem(ResourceItem* previous) const;

  uint32_t position;         // RVA of this directory; 0 when never loaded
  uint32_t rootRva;          // the tree's offsets count from here
  const uint8_t* base;       // the view's base
  uint32_t delta;            // PointerToRawData - VirtualAddress of the root's section
  uint32_t entryCount;       // named + ID entries (those that lie in the view)
  const uint8_t* header;     // the directory in the view, or null
  const uint8_t* entries;    // its first entry, or null
  const uint8_t* idEntries;  // its first ID entry, or null
  uint32_t idEntryCount;     // ID entries that lie in the view

 protected:
  ResourceDirectory();
  void Load();
  ResourceSubdirectory* BuildSubdirectory(uint32_t index) const;
  // The two words of entry `index`; false when it is outside the view.
  bool ReadEntry(uint32_t index, uint32_t* name, uint32_t* offsetToData) const;

  const PeImage* image_;

 private:
  ResourceDirectory(const ResourceDirectory&) = delete;
  ResourceDirectory& operator=(const ResourceDirectory&) = delete;
};

class ResourceSubdirectory : public ResourceDirectory {
 public:
  ~ResourceSubdirectory() override;
  uint32_t index;  // place of its entry among all the parent's entries

 private:
  friend class ResourceDirectory;
  ResourceSubdirectory() : index(0) {}
};

class ResourceRoot : public ResourceDirectory {
 public:
  explicit ResourceRoot(const PeImage* image);
  ~ResourceRoot() override;
  bool HasResources() const { return header != nullptr; }
};

struct ResourceItem {
  uint32_t dataEntryRva;  // data entry of the first language below the entry
  uint32_t rootRva;
  const uint8_t* base;
  uint32_t delta;
  uint32_t index;            // the entry's place among its directory's entries
  const uint8_t* dataEntry;  // the data entry in the view
  const PeImage* image;

  // The resource data in the view, or null when the data entry or the data
  // (all GetSize() bytes of it) is not inside the view.
  const uint8_t* GetData() const;
  // The data entry's Size; 0 when GetData() is null.
  uint32_t GetSize() const;
};
