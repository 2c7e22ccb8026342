// The resource walk over arbitrary bytes laid out as a file: the version path
// that the reader takes, and a walk of every type and name below the root.
#include <stddef.h>
#include <stdint.h>

#include "image/PeImage.h"
#include "image/ResourceWalk.h"

namespace {
uint32_t Touch(const ResourceItem* item) {
  const uint8_t* data = item->GetData();
  uint32_t size = item->GetSize();
  return data && size ? data[0] + data[size - 1] : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x1000000) return 0;
  PeImage image(data, uint32_t(size), PeLayout::File);
  ResourceRoot root(&image);
  if (!root.HasResources()) return 0;
  volatile uint32_t sink = 0;
  if (ResourceSubdirectory* type = root.FindSubdirectory(16)) {
    for (ResourceItem* item = type->NextItem(nullptr); item; item = type->NextItem(item)) sink = sink + Touch(item);
    delete root.NextSubdirectory(type);
  }
  // Two levels of sub-directories, then items. Each directory is bounded by the
  // entries that fit in the view; the walk here takes at most 64 of each so
  // that one input stays fast.
  int types = 0;
  for (ResourceSubdirectory* t = root.NextSubdirectory(nullptr); t; t = root.NextSubdirectory(t)) {
    if (++types > 64) {
      delete t;
      break;
    }
    int names = 0;
    for (ResourceSubdirectory* n = t->NextSubdirectory(nullptr); n; n = t->NextSubdirectory(n)) {
      sink = sink + n->entryCount;
      if (++names > 64) {
        delete n;
        break;
      }
    }
    int items = 0;
    for (ResourceItem* item = t->NextItem(nullptr); item; item = t->NextItem(item)) {
      sink = sink + Touch(item);
      if (++items > 64) {
        delete item;
        break;
      }
    }
  }
  return 0;
}
