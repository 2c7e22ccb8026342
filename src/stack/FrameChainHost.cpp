// Host build: the writable part of SafeRead's buffer stands for the stack.
#include "stack/FrameChainWalk.h"
#include "support/HostMemory.h"

bool FrameBytesWritable(uint32_t address) { return HostMemoryWritable(address, 8); }
