/*
 * Takes the folder from the registry value or, failing that, from the install root, and ends
 * either one with a backslash so that a file name can be appended directly.
 */
#include "common/quarantine_folder.h"

#include <string>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

namespace orvex {

using win::WCHAR;

int GetQuarantineFolder(WCHAR* folder, int capacity) {
  if (folder == nullptr || capacity < 2) return 0;
  folder[0] = 0;
  win::HKEY key = 0;
  int read = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kQuarantineKey, 0, win::KEY_READ, &key) == win::ERROR_SUCCESS) {
    // One character is held back so that the backslash added below still has room.
    read = ReadRegistryString(key, kQuarantineValue, folder, capacity - 1);
    win::RegCloseKey(key);
  }
  if (!read || folder[0] == 0) {
    // Nothing configured: the installation's own folder, beside its
    // registry and logs, so that quarantine works in a fresh installation.
    const std::u16string own = win::LinuxToWindowsPath(win::InstallRoot() + "/" + kInstallationQuarantine);
    if (own.empty() || own.size() + 2 > static_cast<std::size_t>(capacity)) {
      folder[0] = 0;
      return 0;
    }
    CopyString(folder, own.c_str(), capacity - 1);
  }
  // The text is not empty here, so n - 1 is a valid index.
  std::size_t n = static_cast<std::size_t>(win::lstrlenW(folder));
  if (folder[n - 1] != u'\\') {
    folder[n] = u'\\';
    folder[n + 1] = 0;
  }
  return 1;
}

}  // namespace orvex
