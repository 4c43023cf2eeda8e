// A benchmark's own installation folder: the scanner program with what it
// runs on (its shared libraries, the engine CPU's helper, the engine
// modules: one missing is waited for at start) copied from the build's bin
// folder.
#pragma once

#include <filesystem>
#include <string>

namespace orvex::bench {

inline void CopyInstallation(const std::filesystem::path& program, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  fs::copy_file(program, to / program.filename(), fs::copy_options::overwrite_existing);
  for (const auto& entry : fs::directory_iterator(program.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("orvex.0", 0) == 0 || name == "orvex-enginecpu" || name.rfind("liborvex_", 0) == 0)
      fs::copy_file(entry.path(), to / name, fs::copy_options::overwrite_existing);
  }
}

}  // namespace orvex::bench
