// The library's own heap: every form of operator new allocates there, and
// blocks go back to it.
#include <gtest/gtest.h>

#include <new>
#include <stdint.h>

#include "support/ReportHeap.h"

namespace {

struct alignas(64) Wide {
  char Bytes[64];
};

// 16 is the compiler's default for new: such a type goes to the plain form.
struct alignas(16) Sixteen {
  char Bytes[24];
};

TEST(ReportHeap, EveryFormOfNewAllocatesFromThePrivateHeap) {
  ASSERT_TRUE(PrepareReportHeap());
  ASSERT_NE(ReportHeap(), GetProcessHeap());
  int* one = new int(5);
  int* many = new int[100];
  int* quiet = new (std::nothrow) int(6);
  int* quietMany = new (std::nothrow) int[100];
  EXPECT_TRUE(ReportOwns(one));
  EXPECT_TRUE(ReportOwns(many));  // no array cookie for int
  EXPECT_TRUE(ReportOwns(quiet));
  EXPECT_TRUE(ReportOwns(quietMany));
  Wide* aligned = new Wide;
  Wide* alignedMany = new (std::nothrow) Wide[3];
  EXPECT_EQ(uintptr_t(aligned) % 64, 0u);
  EXPECT_EQ(uintptr_t(alignedMany) % 64, 0u);
  delete one;
  delete[] many;
  delete quiet;
  delete[] quietMany;
  delete aligned;
  delete[] alignedMany;
  // A block given back is no longer one of the heap's.
  int* gone = new int(7);
  ASSERT_TRUE(ReportOwns(gone));
  delete gone;
  EXPECT_FALSE(ReportOwns(gone));
  EXPECT_FALSE(ReportOwns(nullptr));
  int local = 0;
  EXPECT_FALSE(ReportOwns(&local));
}

TEST(ReportHeap, SixteenByteAlignedTypesAreAligned) {
  // One block may be aligned by chance; of sixteen, with others between, not all.
  Sixteen* blocks[16];
  char* between[16];
  for (int i = 0; i < 16; ++i) {
    blocks[i] = i % 2 ? new Sixteen : new (std::nothrow) Sixteen[2];
    between[i] = new char[1 + i * 4];
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uintptr_t(blocks[i]) % 16, 0u) << i;
  for (int i = 0; i < 16; ++i) {
    if (i % 2)
      delete blocks[i];
    else
      delete[] blocks[i];
    delete[] between[i];
  }
}

}  // namespace
