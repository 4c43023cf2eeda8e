#include "plugins/fetch/version_file.h"

#include "common/registry_access.h"
#include "platform/registry.h"

namespace orvex::fetch {

bool IsMirrorEnabled() {
  HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE,
                         u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Mirror\\Settings\\Config000\\Settings", 0,
                         win::KEY_READ, &key) != 0)
    return false;
  DWORD enabled = 0;
  ReadRegistryDword(key, u"Enabled", &enabled);
  win::RegCloseKey(key);
  return enabled != 0;
}

}  // namespace orvex::fetch
