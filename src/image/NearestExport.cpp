// The named export that begins closest below an address: one pass over the
// name table, no allocation. Table entries that cannot be read end the scan
// with what was found before.
#include <string.h>

#include "image/PeImage.h"

using pe::Get16;
using pe::Get32;

namespace {

// Reads entry `index` of `width` bytes from a table that starts at `table` in
// the view; false when the table is absent or the entry is outside the view.
bool ReadEntry(const PeImage& image, const uint8_t* table, uint32_t index, uint32_t width,
               uint8_t* out) {
  uint32_t offset = image.OffsetOf(table);
  if (offset == NoOffset) return false;
  uint64_t at = uint64_t(offset) + uint64_t(index) * width;
  if (at + width > image.size) return false;
  return image.Read(uint32_t(at), out, width);
}
}  // namespace

bool FindNearestExport(const PeImage& image, const void* address, const char** name,
                       const void** start) {
  namespace dir = pe::ExportDirectory;
  const uint8_t* directory = image.GetDataDirectory(pe::DataDirectory::Export);
  uint8_t fields[dir::Size];
  if (directory == nullptr || !image.ReadAt(directory, fields, sizeof fields)) return false;
  if (name) *name = nullptr;
  if (start) *start = nullptr;

  int32_t functionCount = int32_t(Get32(fields + dir::NumberOfFunctions));
  int32_t nameCount = int32_t(Get32(fields + dir::NumberOfNames));
  const uint8_t* functions = image.RvaToPointer(Get32(fields + dir::AddressOfFunctions));
  const uint8_t* names = image.RvaToPointer(Get32(fields + dir::AddressOfNames));
  const uint8_t* ordinals = image.RvaToPointer(Get32(fields + dir::AddressOfNameOrdinals));
  if (nameCount <= 0) return false;

  const uintptr_t target = uintptr_t(address);
  int32_t best = -1;
  uint32_t bestFunction = 0;
  uint32_t bestDistance = 0xFFFFFFFFu;
  uint8_t entry[4];
  // Each step reads a new ordinal entry inside the view, so the view bounds the loop.
  for (int32_t j = 0; j < nameCount; ++j) {
    if (!ReadEntry(image, ordinals, uint32_t(j), 2, entry)) break;
    uint32_t k = Get16(entry);
    if (functionCount <= 0 || k >= uint32_t(functionCount)) continue;
    if (!ReadEntry(image, functions, k, 4, entry)) break;
    const uint8_t* begin = image.RvaToPointer(Get32(entry));
    if (begin == nullptr || uintptr_t(begin) >= target) continue;
    uintptr_t distance = target - uintptr_t(begin);
    if (distance < bestDistance) {
      bestDistance = uint32_t(distance);
      best = j;
      bestFunction = k;
    }
  }
  if (best < 0) return false;

  if (name && ReadEntry(image, names, uint32_t(best), 4, entry) && Get32(entry) != 0) {
    const uint8_t* text = image.RvaToPointer(Get32(entry));
    // A name that does not end inside the view is no name.
    if (text != nullptr && image.IsStringInView(text)) *name = reinterpret_cast<const char*>(text);
  }
  if (start && ReadEntry(image, functions, bestFunction, 4, entry))
    *start = image.RvaToPointer(Get32(entry));
  return true;
}

const void* NextExportAbove(const PeImage& image, const void* entry) {
  namespace dir = pe::ExportDirectory;
  const uint8_t* directory = image.GetDataDirectory(pe::DataDirectory::Export);
  uint8_t fields[dir::Size];
  if (directory == nullptr || !image.ReadAt(directory, fields, sizeof fields)) return nullptr;
  uint32_t functionCount = Get32(fields + dir::NumberOfFunctions);
  const uint8_t* functions = image.RvaToPointer(Get32(fields + dir::AddressOfFunctions));
  const uint8_t* next = nullptr;
  uint8_t word[4];
  // Each step reads a new table entry inside the view, so the view bounds the loop.
  for (uint32_t k = 0; k < functionCount; ++k) {
    if (!ReadEntry(image, functions, k, 4, word)) break;
    const uint8_t* begin = image.RvaToPointer(Get32(word));
    if (begin && uintptr_t(begin) > uintptr_t(entry) && (!next || begin < next)) next = begin;
  }
  return next;
}
