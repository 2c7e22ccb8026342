// The byte interpretation of a PE view: header check, sections, RVA translation.
#include "image/PeImage.h"

#include <string.h>

#include "support/SafeMemory.h"

namespace {
const uint32_t kNoOffset = 0xFFFFFFFFu;
const uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
}  // namespace

ImageMapping::ImageMapping()
    : size(0),
      file(PeInvalidHandle()),
      mapping(nullptr),
      base(nullptr),
      status(1),
      layout(PeLayout::File),
      guarded(false),
      directBytes(0),
      readablePages_{},
      nextPage_(0) {}

bool ImageMapping::IsKnownReadable(uintptr_t first, uintptr_t last) const {
  bool a = false, b = false;
  for (uintptr_t page : readablePages_) {
    if (page == 0) continue;
    a = a || page == first;
    b = b || page == last;
  }
  return a && b;
}

void ImageMapping::NoteReadable(uintptr_t page) const {
  readablePages_[nextPage_ % 8] = page;
  ++nextPage_;
}

ImageMapping::~ImageMapping() { ReleaseMapping(); }

bool ImageMapping::Read(uint32_t offset, void* dest, uint32_t n) const {
  if (base == nullptr || uint64_t(offset) + n > size) return false;
  if (uint64_t(offset) + n <= directBytes) {
    memcpy(dest, base + offset, n);
    return true;
  }
#if defined(PELORIN_HOST)
  return false;
#else
  if (!guarded || n == 0) return n == 0 && guarded;
  uint32_t address = uint32_t(uintptr_t(base)) + offset;
  // Page numbers + 1, so that 0 marks an empty slot.
  uintptr_t first = (uintptr_t(address) >> 12) + 1, last = ((uintptr_t(address) + n - 1) >> 12) + 1;
  if (n <= 4096 && IsKnownReadable(first, last)) {
    memcpy(dest, reinterpret_cast<const void*>(uintptr_t(address)), n);
    return true;
  }
  if (SafeRead(address, dest, n) != n) return false;
  // Protection is per page: a page that gave one byte gives all of them.
  if (!IsKnownReadable(first, first)) NoteReadable(first);
  if (n <= 4096 && last != first && !IsKnownReadable(last, last)) NoteReadable(last);
  return true;
#endif
}

uint32_t ImageMapping::OffsetOf(const void* at) const {
  if (base == nullptr || at == nullptr) return kNoOffset;
  uintptr_t p = uintptr_t(at), b = uintptr_t(base);
  if (p < b || p - b >= size) return kNoOffset;
  return uint32_t(p - b);
}

bool ImageMapping::ReadAt(const void* at, void* dest, uint32_t n) const {
  uint32_t offset = OffsetOf(at);
  return offset != kNoOffset && Read(offset, dest, n);
}

bool ImageMapping::IsStringInView(const void* at) const {
  uint32_t offset = OffsetOf(at);
  if (offset == kNoOffset) return false;
  uint8_t chunk[64];
  while (offset < size) {
    uint32_t n = size - offset < sizeof chunk ? size - offset : uint32_t(sizeof chunk);
    if (!Read(offset, chunk, n)) {
      // A chunk may straddle an unreadable page: go byte by byte up to it.
      for (uint32_t i = 0; i < n; ++i) {
        if (!Read(offset + i, chunk, 1)) return false;
        if (chunk[0] == 0) return true;
      }
      return false;
    }
    if (memchr(chunk, 0, n) != nullptr) return true;
    offset += n;
  }
  return false;
}

ExecutableImage::ExecutableImage() : headerStatus(1), newHeaderOffset(-1), isPe(false) {}

ExecutableImage::~ExecutableImage() { ReleaseMapping(); }

void ExecutableImage::CheckHeaders() {
  headerStatus = 1;
  newHeaderOffset = -1;
  isPe = false;
  if (status != 0) return;
  headerStatus = 2;
  uint8_t dos[64];
  if (size < 64 || !Read(0, dos, 64)) return;
  if (Get16(dos) != 0x5A4D) return;  // "MZ"
  headerStatus = 0;
  if (Get16(dos + 0x18) < 0x40) return;  // e_lfarlc: a plain DOS program
  uint32_t lfanew = Get32(dos + 0x3C);
  if (uint64_t(lfanew) + 4 > size) return;
  // A value above INT32_MAX cannot pass the test above, so it fits the field.
  uint8_t signature[4];
  if (!Read(lfanew, signature, 4)) return;
  newHeaderOffset = int32_t(lfanew);
  isPe = Get32(signature) == kPeSignature;
}

PeImage::PeImage(const void* bytes, uint32_t length, PeLayout how) : ntHeaders(nullptr) {
  layout = how;
  base = static_cast<const uint8_t*>(bytes);
  size = bytes ? length : 0;
  directBytes = size;
  status = bytes ? 0 : 3;
  CheckHeaders();
  FinishOpen();
}

PeImage::~PeImage() {
  ntHeaders = nullptr;
  ReleaseMapping();
}

void PeImage::FinishOpen() {
  if (headerStatus != 0 || !isPe) return;
  // The NT headers up to the end of the data directory table must be in the
  // view; a header that runs past it counts as no PE headers.
  const uint32_t kHeadersEnd = 0x78 + 16 * 8;
  uint8_t sizeOfImage[4], lastSlot[8];
  if (!Read(uint32_t(newHeaderOffset) + 0x50, sizeOfImage, 4)) return;
  if (!Read(uint32_t(newHeaderOffset) + kHeadersEnd - 8, lastSlot, 8)) return;
  if (layout == PeLayout::Module) {
    uint32_t image = Get32(sizeOfImage);
    if (uint64_t(uint32_t(newHeaderOffset)) + kHeadersEnd > image) return;
    size = image;
    if (directBytes > size) directBytes = size;
  }
  ntHeaders = base + newHeaderOffset;
}

uint32_t PeImage::DataDirectoryRva(uint32_t index) const {
  if (ntHeaders == nullptr || index > 15) return 0;
  uint8_t slot[4];
  if (!Read(uint32_t(newHeaderOffset) + 0x78 + index * 8, slot, 4)) return 0;
  return Get32(slot);
}

const uint8_t* PeImage::GetDataDirectory(uint32_t index) const {
  uint32_t rva = DataDirectoryRva(index);
  return rva == 0 ? nullptr : RvaToPointer(rva);
}

uint32_t PeImage::SectionCount() const {
  if (ntHeaders == nullptr) return 0;
  uint8_t count[2];
  if (!Read(uint32_t(newHeaderOffset) + 6, count, 2)) return 0;
  return Get16(count);
}

bool PeImage::GetSection(uint32_t index, PeSection* section) const {
  if (ntHeaders == nullptr) return false;
  uint8_t fields[24];
  if (!Read(uint32_t(newHeaderOffset), fields, 24)) return false;
  if (index >= Get16(fields + 6)) return false;
  uint64_t at = uint64_t(uint32_t(newHeaderOffset)) + 24 + Get16(fields + 20) + uint64_t(index) * 40;
  if (at > 0xFFFFFFFFu) return false;
  uint8_t header[40];
  if (!Read(uint32_t(at), header, 40)) return false;
  section->VirtualSize = Get32(header + 8);
  section->VirtualAddress = Get32(header + 12);
  section->SizeOfRawData = Get32(header + 16);
  section->PointerToRawData = Get32(header + 20);
  return true;
}

uint32_t PeImage::RvaToFileOffset(uint32_t rva) const {
  if (ntHeaders == nullptr) return kNoOffset;
  uint32_t count = SectionCount();
  for (uint32_t i = 0; i < count; ++i) {
    PeSection s;
    // A section header outside the view ends the table.
    if (!GetSection(i, &s)) break;
    uint32_t span = s.VirtualSize < s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
    if (s.VirtualAddress <= rva && uint64_t(rva) < uint64_t(s.VirtualAddress) + span)
      return s.PointerToRawData + (rva - s.VirtualAddress);
  }
  return kNoOffset;
}

const uint8_t* PeImage::RvaToPointer(uint32_t rva) const {
  if (ntHeaders == nullptr) return nullptr;
  if (layout == PeLayout::Module) return rva < size ? base + rva : nullptr;
  uint32_t offset = RvaToFileOffset(rva);
  // A section whose raw data lies past the end of the file translates to nothing.
  if (offset == kNoOffset || offset >= size) return nullptr;
  return base + offset;
}
