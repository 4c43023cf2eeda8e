// The update module's settings record, one per profile of module "Update".
#pragma once

#include <cstdint>

#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex::fetch {

using win::WCHAR;

struct UpdaterSettings {
  WCHAR profile_name[64];  // filled by the profile store, not a value
  std::uint32_t UpdateType;
  std::uint32_t ConnectionType;
  WCHAR SelectedServer[256];
  WCHAR Username[256];
  WCHAR Password[256];
  std::uint32_t UseProxy;
  WCHAR Proxy[256];
  std::uint32_t ProxyPort;
  WCHAR ProxyUsername[256];
  WCHAR ProxyPassword[256];
  std::uint32_t LanUserType;
  WCHAR LanUsername[256];
  WCHAR LanPassword[256];
  std::uint32_t DisconnectLan;
  std::uint32_t Restart;
};
static_assert(sizeof(UpdaterSettings) == 128 + 7 * 4 + 8 * 512);

extern const SettingsTableEntry kUpdaterSettingsTable[];

// The record with every default of the table.
UpdaterSettings DefaultUpdaterSettings();

}  // namespace orvex::fetch
