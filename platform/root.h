// The installation root: one folder that holds the installation, the
// registry hive, logs, quarantine and engine files. It is the folder of the
// running program unless the environment variable ORVEX_ROOT names another.
#pragma once

#include <cstdint>
#include <string>

namespace win {

// Linux path of the root, without a trailing slash.
std::string InstallRoot();

// Moves the root for this process (programs' start-up and tests). Caches
// that depend on the root (the registry connection, the drive table) compare
// InstallRootGeneration() and start over when it changed.
void SetInstallRoot(const std::string& path);
std::uint64_t InstallRootGeneration();

// Folder of the running program (Linux path, no trailing slash).
std::string ProgramFolder();

}  // namespace win
