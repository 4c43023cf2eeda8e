// A whole installation in a test's root: build/bin's files linked into it
// (the scanner copied, since its folder is where its own file lies and what
// it writes there belongs to the root), InstallDir naming the root, and
// the desktop folders of the links and the shell action inside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/registry_access.h"
#include "platform/paths.h"
#include "tests/support/registry_probe.h"

namespace orvex::testing {

inline void LinkInstallation(const std::string& bin, const std::string& root) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(bin)) {
    // Not what a run of the build folder's own programs left there.
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "orvex.log" || name.rfind("registry.db", 0) == 0) continue;
    if (name == "orvex")
      fs::copy_file(entry.path(), root + "/" + name);
    else
      fs::create_symlink(entry.path(), root + "/" + name);
  }
  WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(root) + u"\\").c_str());
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root + "/shared").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
}

}  // namespace orvex::testing
