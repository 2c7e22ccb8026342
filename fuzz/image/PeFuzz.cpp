// The PE view and nearest export over arbitrary bytes, in both layouts.
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "image/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x1000000) return 0;
  for (PeLayout how : {PeLayout::File, PeLayout::Module}) {
    PeImage image(data, uint32_t(size), how);
    if (image.GetNtHeaders() == nullptr) continue;
    for (uint32_t i = 0; i <= 16; ++i) (void)image.GetDataDirectory(i);
    PeSection s;
    for (uint32_t i = 0; i < image.SectionCount() && image.GetSection(i, &s); ++i) {
      (void)image.RvaToPointer(s.VirtualAddress);
      (void)image.RvaToFileOffset(s.VirtualAddress + s.VirtualSize - 1);
    }
    const uint32_t rvas[] = {0x1000, 0x1010, 0x2000, uint32_t(size / 2), uint32_t(size) - 1, 0xFFFFFFFFu};
    for (uint32_t rva : rvas) {
      const char* name = nullptr;
      const void* start = nullptr;
      if (FindNearestExport(image, data + (rva < size ? rva : size), &name, &start) && name) {
        // A name handed out ends inside the view.
        volatile char last = 0;
        for (const char* p = name; *p; ++p) last = *p;
        (void)last;
      }
    }
  }
  return 0;
}
