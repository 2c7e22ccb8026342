// The resource walk over arbitrary bytes laid out as a file, checked against a
// model of the tree's rules: the version type's directory that the version
// reader takes, each of its items' data, and a bounded walk of the types and
// names below the root.
#include <stddef.h>
#include <stdint.h>

#include "PeModel.h"
#include "image/PeImage.h"
#include "image/ResourceWalk.h"

namespace {

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

// Directories are bounded by the entries that fit in the view, which can be
// thousands: the harness looks at this many of each.
const uint32_t MaxEntries = 16;

// The tree's rules over the model view: positions are RVAs of the root's
// section, translated with that section's PointerToRawData - VirtualAddress
// (32-bit arithmetic throughout, as the format's fields are).
struct Tree {
  const model::View& v;
  uint32_t root = 0, delta = 0;
  bool has = false;

  explicit Tree(const model::View& view) : v(view) {
    if (!v.hasNt) return;
    root = uint32_t(v.DirectoryRva(2));
    if (root == 0) return;
    uint64_t count = v.Half(v.nt + 6);
    uint64_t table = v.nt + 24 + v.Half(v.nt + 20);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t h = table + 40 * i;
      if (!v.CanRead(h, 40)) return;
      uint32_t vs = v.Word(h + 8), va = v.Word(h + 12), ptr = v.Word(h + 20);
      // The root's section is found by VirtualSize alone.
      if (va <= root && uint64_t(root) < uint64_t(va) + vs) {
        delta = ptr - va;
        has = true;
        return;
      }
    }
  }
  // Entries of the directory at `rva` that lie in the view, and how many of them are named.
  bool Directory(uint32_t rva, uint32_t* count, uint32_t* named) const {
    uint32_t at = delta + rva;
    if (!v.CanRead(at, 16)) return false;
    uint64_t n = uint64_t(v.Half(at + 12)) + v.Half(at + 14);
    uint64_t room = (v.size - at - 16) / 8;
    *count = uint32_t(n < room ? n : room);
    *named = v.Half(at + 12) < *count ? v.Half(at + 12) : *count;
    return true;
  }
  uint32_t Entry(uint32_t rva, uint32_t index, uint32_t field) const {
    return v.Word(uint64_t(delta + rva) + 16 + 8 * uint64_t(index) + field);
  }
  // The data of an entry's first language: its view offset and size, or None.
  uint64_t Data(uint32_t languageDirectory, uint32_t* size) const {
    *size = 0;
    uint32_t first = delta + languageDirectory + 20;
    if (!v.CanRead(first, 4)) return model::None;
    uint32_t dataEntry = delta + root + v.Word(first);
    if (!v.CanRead(dataEntry, 8)) return model::None;
    uint32_t at = delta + v.Word(dataEntry);
    uint32_t length = v.Word(dataEntry + 4);
    if (uint64_t(at) + length > v.size || at >= v.size) return model::None;
    *size = length;
    return at;
  }
};

uint64_t OffsetIn(const PeImage& image, const uint8_t* p) {
  return p == nullptr ? model::None : uint64_t(p - image.GetBase());
}

// Every item of `dir` against the model's entries of the directory at `rva`.
void CheckItems(const PeImage& image, const Tree& tree, const ResourceDirectory& dir,
                uint32_t rva) {
  uint32_t count = 0, named = 0;
  bool present = tree.Directory(rva, &count, &named);
  CHECK(present == (dir.header != nullptr));
  if (!present) return;
  CHECK(dir.entryCount == count && dir.idEntryCount == count - named);
  uint32_t i = 0;
  ResourceItem* item = dir.NextItem(nullptr);
  for (; item != nullptr && i < MaxEntries; ++i, item = dir.NextItem(item)) {
    uint32_t size;
    uint32_t language = tree.root + (tree.Entry(rva, i, 4) & 0x7FFFFFFFu);
    uint64_t want = tree.Data(language, &size);
    CHECK(OffsetIn(image, item->GetData()) == want);
    CHECK(item->GetSize() == size);
  }
  // A walk that ended early met an entry whose first language cannot be read.
  if (item == nullptr && i < count) {
    uint32_t language = tree.root + (tree.Entry(rva, i, 4) & 0x7FFFFFFFu);
    CHECK(!tree.v.CanRead(uint32_t(tree.delta + language + 20), 4));
  }
  delete item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x1000000) return 0;
  PeImage image(data, uint32_t(size), PeLayout::File);
  model::View v;
  v.Open(data, size, false);
  Tree tree(v);
  ResourceRoot root(&image);
  uint32_t count = 0, named = 0;
  CHECK(root.HasResources() == (tree.has && tree.Directory(tree.root, &count, &named)));
  if (!root.HasResources()) return 0;

  // The version type, as the version reader finds it: the first ID entry of 16.
  int64_t want = -1;
  for (uint32_t i = named; i < count; ++i)
    if ((tree.Entry(tree.root, i, 0) & 0xFFFF) == 16) {
      want = i;
      break;
    }
  ResourceSubdirectory* type = root.FindSubdirectory(16);
  CHECK((type != nullptr) == (want >= 0));
  if (type) {
    uint32_t at = tree.root + (tree.Entry(tree.root, uint32_t(want), 4) & 0x7FFFFFFFu);
    CHECK(type->index == uint32_t(want) && type->position == at);
    if (at != 0) CheckItems(image, tree, *type, at);
    delete root.NextSubdirectory(type);
  }

  // Types, then names below them, each directory checked as above.
  uint32_t types = 0;
  for (ResourceSubdirectory* t = root.NextSubdirectory(nullptr); t; t = root.NextSubdirectory(t)) {
    if (++types > MaxEntries) {
      delete t;
      break;
    }
    if (t->position != 0) CheckItems(image, tree, *t, t->position);
    uint32_t names = 0;
    for (ResourceSubdirectory* n = t->NextSubdirectory(nullptr); n; n = t->NextSubdirectory(n)) {
      if (++names > MaxEntries) {
        delete n;
        break;
      }
      if (n->position != 0) CheckItems(image, tree, *n, n->position);
    }
  }
  return 0;
}
