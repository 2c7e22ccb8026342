// Opening and releasing PE views through the platform: module queries, files
// and read-only mappings.
#include <windows.h>

#include "image/PeImage.h"
#include "support/FileOpen.h"

PeImage::PeImage(const void* moduleBase) : ntHeaders(nullptr) {
  layout = PeLayout::Module;
  guarded = true;
  base = static_cast<const uint8_t*>(moduleBase);
  if (moduleBase == nullptr) {
    status = 3;
  } else {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(moduleBase, &info, sizeof info) != 0) size = uint32_t(info.RegionSize);
    status = 0;
  }
  CheckHeaders();
  FinishOpen();
}

PeImage::PeImage(const char* filePath) : ntHeaders(nullptr) {
  layout = PeLayout::File;
  // Opened without the process heap: a report reads module files after heap damage.
  HANDLE handle = filePath ? OpenFileWithoutHeapA(filePath, GENERIC_READ, FILE_SHARE_READ,
                                                  OPEN_EXISTING, nullptr)
                           : INVALID_HANDLE_VALUE;
  if (handle != INVALID_HANDLE_VALUE) {
    file = handle;
    size = GetFileSize(handle, nullptr);
    if (size == INVALID_FILE_SIZE) size = 0;
    HANDLE map = CreateFileMappingA(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (map == nullptr) {
      CloseHandle(handle);
      file = PeInvalidHandle();
      status = 2;
    } else {
      mapping = map;
      void* view = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
      if (view == nullptr) {
        CloseHandle(map);
        mapping = nullptr;
        CloseHandle(handle);
        file = PeInvalidHandle();
        status = 3;
      } else {
        base = static_cast<const uint8_t*>(view);
        directBytes = size;
        status = 0;
      }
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
  status = 1;
}

int FindModuleNearestExport(const void* moduleBase, uint32_t address, const char** name,
                            uint32_t* exportAddress) {
  PeImage image(moduleBase);
  const char* found = nullptr;
  const void* start = nullptr;
  int result = FindNearestExport(image, reinterpret_cast<const void*>(uintptr_t(address)), &found, &start);
  if (name) *name = result ? found : nullptr;
  if (exportAddress) *exportAddress = result ? uint32_t(uintptr_t(start)) : 0;
  return result;
}
