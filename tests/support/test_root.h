// Every test runs in a temporary installation root of its own: registry
// hive, logs and files live there and vanish afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvex::testing {

class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Linux path of the temporary root.
  const std::string& root() const { return root_; }
  // A Linux path inside the root.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  std::string root_;
  std::string cwd_;  // the process's folder when the test began
};

// Writes bytes to a Linux path; returns false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// Reads a whole file; empty on failure.
std::string ReadFileBytes(const std::string& path);
// The entries of a folder whose names begin with `prefix`.
int CountEntriesStartingWith(const std::string& folder, const std::string& prefix);

}  // namespace orvex::testing
