// The installation folder in the registry, for tests whose service or
// program finds its files there: the test's root.
#pragma once

#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace orvex::testing {

inline bool WriteInstallDir(const std::string& root) {
  const std::u16string folder = win::LinuxToWindowsPath(root) + u"\\";
  RegistryKey info;
  return win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                              info.out(), nullptr) == 0 &&
         WriteRegistryString(info.get(), kInstallDirValue, folder.c_str()) == 1;
}

}  // namespace orvex::testing
