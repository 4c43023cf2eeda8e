#include <gtest/gtest.h>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  int child = orvex::testing::RunChildIfRequested(argc, argv);
  if (child >= 0) return child;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
