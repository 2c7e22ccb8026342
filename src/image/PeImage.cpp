// The byte interpretation of a PE view: header check, sections, RVA translation.
#include "image/PeImage.h"

#include <string.h>

#include "support/SafeMemory.h"

using pe::Get16;
using pe::Get32;

namespace {
// Copies from a page of a guarded view that once read well. The win32 build
// reads it in place; the host build's module lives in SafeRead's buffer only.
void CopyKnownReadable(uint32_t address, void* dest, uint32_t n) {
#if defined(PELORIN_HOST)
  SafeRead(address, dest, n);
#else
  memcpy(dest, reinterpret_cast<const void*>(uintptr_t(address)), n);
#endif
}
}  // namespace

ImageMapping::ImageMapping()
    : size(0), file(PeInvalidHandle()), mapping(nullptr), base(nullptr),
      status(MappingStatus::NotOpen), layout(PeLayout::File), guarded(false),
      directBytes(0), readablePages_{}, nextPage_(0) {}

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
  if (!guarded || n == 0) return n == 0 && guarded;
  uint32_t address = uint32_t(uintptr_t(base)) + offset;
  // Page numbers + 1, so that 0 marks an empty slot.
  uintptr_t first = (uintptr_t(address) >> 12) + 1, last = ((uintptr_t(address) + n - 1) >> 12) + 1;
  if (n <= 4096 && IsKnownReadable(first, last)) {
    CopyKnownReadable(address, dest, n);
    return true;
  }
  if (SafeRead(address, dest, n) != n) return false;
  // Protection is per page: a page that gave one byte gives all of them.
  if (!IsKnownReadable(first, first)) NoteReadable(first);
  if (n <= 4096 && last != first && !IsKnownReadable(last, last)) NoteReadable(last);
  return true;
}

uint32_t ImageMapping::OffsetOf(const void* at) const {
  if (base == nullptr || at == nullptr) return NoOffset;
  uintptr_t p = uintptr_t(at), b = uintptr_t(base);
  if (p < b || p - b >= size) return NoOffset;
  return uint32_t(p - b);
}

bool ImageMapping::ReadAt(const void* at, void* dest, uint32_t n) const {
  uint32_t offset = OffsetOf(at);
  return offset != NoOffset && Read(offset, dest, n);
}

bool ImageMapping::IsStringInView(const void* at) const {
  uint32_t offset = OffsetOf(at);
  if (offset == NoOffset) return false;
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

ExecutableImage::ExecutableImage()
    : headerStatus(HeaderStatus::NotOpen), newHeaderOffset(-1), isPe(false) {}

ExecutableImage::~ExecutableImage() { ReleaseMapping(); }

void ExecutableImage::CheckHeaders() {
  namespace dos = pe::DosHeader;
  headerStatus = HeaderStatus::NotOpen;
  newHeaderOffset = -1;
  isPe = false;
  if (status != MappingStatus::Open) return;
  headerStatus = HeaderStatus::NotExecutable;
  uint8_t header[dos::Size];
  if (size < dos::Size || !Read(0, header, dos::Size)) return;
  if (Get16(header + dos::e_magic) != dos::Signature) return;
  headerStatus = HeaderStatus::Accepted;
  if (Get16(header + dos::e_lfarlc) < dos::Size) return;  // a plain DOS program
  uint32_t lfanew = Get32(header + dos::e_lfanew);
  if (uint64_t(lfanew) + 4 > size) return;
  // A value above INT32_MAX cannot pass the test above, so it fits the field.
  uint8_t signature[4];
  if (!Read(lfanew, signature, 4)) return;
  newHeaderOffset = int32_t(lfanew);
  isPe = Get32(signature) == pe::NtHeaders::PeSignature;
}

PeImage::PeImage(const void* moduleBase, uint32_t regionSize) : ntHeaders(nullptr) {
  layout = PeLayout::Module;
  guarded = true;
  base = static_cast<const uint8_t*>(moduleBase);
  size = moduleBase ? regionSize : 0;
  status = moduleBase ? MappingStatus::Open : MappingStatus::NoView;
  CheckHeaders();
  FinishOpen();
}

PeImage::PeImage(const void* bytes, uint32_t length, PeLayout how) : ntHeaders(nullptr) {
  layout = how;
  base = static_cast<const uint8_t*>(bytes);
  size = bytes ? length : 0;
  directBytes = size;
  status = bytes ? MappingStatus::Open : MappingStatus::NoView;
  CheckHeaders();
  FinishOpen();
}

PeImage::~PeImage() {
  ntHeaders = nullptr;
  ReleaseMapping();
}

void PeImage::FinishOpen() {
  if (headerStatus != HeaderStatus::Accepted || !isPe) return;
  // The NT headers up to the end of the data directory table must be in the
  // view; a header that runs past it counts as no PE headers.
  const uint32_t nt = uint32_t(newHeaderOffset);
  uint8_t sizeOfImage[4], lastSlot[pe::DataDirectory::EntrySize];
  if (!Read(nt + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage), sizeOfImage, 4)) return;
  if (!Read(nt + pe::NtHeadersSize - sizeof lastSlot, lastSlot, sizeof lastSlot)) return;
  if (layout == PeLayout::Module) {
    uint32_t image = Get32(sizeOfImage);
    if (uint64_t(nt) + pe::NtHeadersSize > image) return;
    size = image;
    if (directBytes > size) directBytes = size;
  }
  ntHeaders = base + newHeaderOffset;
}

uint32_t PeImage::DataDirectoryRva(uint32_t index) const {
  if (ntHeaders == nullptr || index >= pe::OptionalHeader::NumberOfDirectoryEntries) return 0;
  uint8_t slot[4];
  if (!Read(uint32_t(newHeaderOffset) + pe::NtDirectorySlot(index) +
                pe::DataDirectory::VirtualAddress,
            slot, 4))
    return 0;
  return Get32(slot);
}

const uint8_t* PeImage::GetDataDirectory(uint32_t index) const {
  uint32_t rva = DataDirectoryRva(index);
  return rva == 0 ? nullptr : RvaToPointer(rva);
}

uint32_t PeImage::SectionCount() const {
  if (ntHeaders == nullptr) return 0;
  uint8_t count[2];
  if (!Read(uint32_t(newHeaderOffset) + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections),
            count, 2))
    return 0;
  return Get16(count);
}

bool PeImage::GetSection(uint32_t index, PeSection* section) const {
  if (ntHeaders == nullptr) return false;
  uint8_t fields[pe::NtHeaders::OptionalHeader];  // signature and file header
  if (!Read(uint32_t(newHeaderOffset), fields, sizeof fields)) return false;
  if (index >= Get16(fields + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections)))
    return false;
  uint32_t optionalSize =
      Get16(fields + pe::NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader));
  uint64_t at = uint64_t(uint32_t(newHeaderOffset)) + pe::NtSectionTable(optionalSize) +
                uint64_t(index) * pe::SectionHeader::Size;
  if (at > 0xFFFFFFFFu) return false;
  uint8_t header[pe::SectionHeader::Size];
  if (!Read(uint32_t(at), header, sizeof header)) return false;
  *section = ReadPeSection(header);
  return true;
}

uint32_t PeImage::RvaToFileOffset(uint32_t rva) const {
  if (ntHeaders == nullptr) return NoOffset;
  uint32_t count = SectionCount();
  for (uint32_t i = 0; i < count; ++i) {
    PeSection s;
    // A section header outside the view ends the table.
    if (!GetSection(i, &s)) break;
    uint32_t span = s.VirtualSize < s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
    if (s.VirtualAddress <= rva && uint64_t(rva) < uint64_t(s.VirtualAddress) + span)
      return s.PointerToRawData + (rva - s.VirtualAddress);
  }
  return NoOffset;
}

const uint8_t* PeImage::RvaToPointer(uint32_t rva) const {
  if (ntHeaders == nullptr) return nullptr;
  if (layout == PeLayout::Module) return rva < size ? base + rva : nullptr;
  uint32_t offset = RvaToFileOffset(rva);
  // A section whose raw data lies past the end of the file translates to nothing.
  if (offset == NoOffset || offset >= size) return nullptr;
  return base + offset;
}
