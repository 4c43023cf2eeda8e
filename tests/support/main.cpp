#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  // Every scanner a test starts runs in the terminal, whatever display the
  // machine has; the tests of the window run say otherwise for their child.
  setenv("ORVEX_CONSOLE", "1", 1);
  int child = orvex::testing::RunChildIfRequested(argc, argv);
  if (child >= 0) return child;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
