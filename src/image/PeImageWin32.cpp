// Opening and releasing PE views through the platform: module queries, files
// and read-only mappings.
#include <windows.h>

#include "image/PeImage.h"
#include "support/FileOpen.h"

namespace {
// Closes a handle when it goes out of scope, unless it was handed on.
class ScopedHandle {
 public:
  ScopedHandle(HANDLE handle, HANDLE none) : handle_(handle), none_(none) {}
  ~ScopedHandle() {
    if (handle_ != none_) CloseHandle(handle_);
  }
  bool Held() const { return handle_ != none_; }
  HANDLE Get() const { return handle_; }
  HANDLE Release() {
    HANDLE h = handle_;
    handle_ = none_;
    return h;
  }

 private:
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE handle_;
  HANDLE none_;
};

uint32_t RegionSize(const void* moduleBase) {
  MEMORY_BASIC_INFORMATION info;
  // A failed query leaves 0, which the header check rejects as too small.
  if (moduleBase == nullptr || VirtualQuery(moduleBase, &info, sizeof info) == 0) return 0;
  return uint32_t(info.RegionSize);
}
}  // namespace

PeImage::PeImage(const void* moduleBase) : PeImage(moduleBase, RegionSize(moduleBase)) {}

PeImage::PeImage(const char* filePath) : ntHeaders(nullptr) {
  layout = PeLayout::File;
  // Opened without the process heap: a report reads module files after heap damage.
  ScopedHandle handle(filePath ? OpenFileWithoutHeapA(filePath, GENERIC_READ, FILE_SHARE_READ,
                                                      OPEN_EXISTING, nullptr)
                               : INVALID_HANDLE_VALUE,
                      INVALID_HANDLE_VALUE);
  if (handle.Held()) {
    size = GetFileSize(handle.Get(), nullptr);
    if (size == INVALID_FILE_SIZE) size = 0;
    ScopedHandle map(CreateFileMappingA(handle.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr),
                     nullptr);
    void* view = map.Held() ? MapViewOfFile(map.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!map.Held()) {
      status = MappingStatus::MappingFailed;
    } else if (view == nullptr) {
      status = MappingStatus::NoView;
    } else {
      // The view owns all three from here; ReleaseMapping lets them go in order.
      base = static_cast<const uint8_t*>(view);
      directBytes = size;
      mapping = map.Release();
      file = handle.Release();
      status = MappingStatus::Open;
    }
  }
  CheckHeaders();
  FinishOpen();
}

void ImageMapping::ReleaseMapping() {
  if (base != nullptr && mapping != nullptr && file != PeInvalidHandle())
    UnmapViewOfFile(const_cast<uint8_t*>(base));
  base = nullptr;
  if (mapping != nullptr) {
    CloseHandle(mapping);
    mapping = nullptr;
  }
  if (file != PeInvalidHandle()) {
    CloseHandle(file);
    file = PeInvalidHandle();
  }
  status = MappingStatus::NotOpen;
}

bool FindModuleNearestExport(const void* moduleBase, uint32_t address, const char** name,
                             uint32_t* exportAddress) {
  PeImage image(moduleBase);
  const char* found = nullptr;
  const void* start = nullptr;
  bool result =
      FindNearestExport(image, reinterpret_cast<const void*>(uintptr_t(address)), &found, &start);
  if (name) *name = result ? found : nullptr;
  if (exportAddress) *exportAddress = result ? uint32_t(uintptr_t(start)) : 0;
  return result;
}
