// The office-document monitor's settings record, kept in the "Settings"
// subkey of the current profile of "OGRD", and its status block.
#pragma once

#include <cstdint>

#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex::ogrd {

using win::DWORD;

constexpr std::uint32_t kGroupMonitor = 1;
constexpr std::uint32_t kGroupInstall = 2;

struct OgrdSettings {
  std::uint32_t able_to_install;
  std::uint32_t enabled;
  std::uint32_t previous_install_found;
  std::uint32_t previous_enabled;
};
static_assert(sizeof(OgrdSettings) == 16);

extern const SettingsTableEntry kOgrdSettingsTable[];

struct OgrdStatusBlock {
  std::uint32_t size;        // 8
  std::uint32_t registered;  // 1: the COM server is registered
};
static_assert(sizeof(OgrdStatusBlock) == 8);

inline constexpr const char16_t* kOgrdModuleName = u"OGRD";

void OgrdSettingsDefaults(OgrdSettings* settings);
int LoadOgrdSettings(OgrdSettings* settings);
int SaveOgrdSettings(const OgrdSettings* settings);

}  // namespace orvex::ogrd
