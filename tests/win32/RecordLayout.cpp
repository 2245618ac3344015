// The record layout checks of RecordLayout.h, in the Linux test suite and in
// the Windows test program (as a host of kiv.dll).
#include <gtest/gtest.h>

#include "RecordLayout.h"

using recordlayout::P;

// The checks are made by the compiler; this records which width was checked.
TEST(RecordLayout, PackedForThisPointerWidth) {
  EXPECT_EQ(sizeof(JobData), 3 * P + 15);
  EXPECT_EQ(sizeof(ConfigData), 2 * P + 9);
}
