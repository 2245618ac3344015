#include <gtest/gtest.h>

#include "KivManager.h"

TEST(Wine, ManagerConstructs) {
  CKivManager manager;
  EXPECT_EQ(manager.GetLastKivError(), 0u);
}
