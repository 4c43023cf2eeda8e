#include "tests/support/test_root.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/root.h"

namespace orvex::testing {

void RootedTest::SetUp() {
  char cwd[PATH_MAX];
  cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "";
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
  // Children started by the test inherit the root through the environment.
  setenv("ORVEX_ROOT", root_.c_str(), 1);
  win::SetInstallRoot(root_);
}

void RootedTest::TearDown() {
  // A test may have moved into its root: back to where it started, or the
  // later tests and their children would run in a folder that is gone.
  if (!cwd_.empty() && !win::SetCurrentDirectoryW(win::LinuxToWindowsPath(cwd_).c_str())) {
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
  }
  if (!std::getenv("ORVEX_KEEP_TEST_ROOT")) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int CountEntriesStartingWith(const std::string& folder, const std::string& prefix) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  return count;
}

}  // namespace orvex::testing
