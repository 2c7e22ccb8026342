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

}  // namespace
