// Host build: views there are over bytes in memory and hold no handles.
#include "image/PeImage.h"

void ImageMapping::ReleaseMapping() {
  base = nullptr;
  mapping = nullptr;
  file = PeInvalidHandle();
  status = MappingStatus::NotOpen;
}
