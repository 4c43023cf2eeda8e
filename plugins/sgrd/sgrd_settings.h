// The store monitor's settings record, kept in the "Settings" subkey of the
// current profile of "SGRD", and the status block it publishes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex::sgrd {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

constexpr std::uint32_t kGroupMonitor = 1;
constexpr std::uint32_t kGroupInstall = 2;

struct SgrdSettings {
  std::uint32_t enabled;
  std::uint32_t previous_install_found;
  std::uint32_t previous_enabled;
  std::uint32_t background_scanning;
  std::uint32_t proactive_scanning;
  std::uint32_t plain_text_scanning;
  std::uint32_t rtf_scanning;
  std::uint32_t transport_scanning;
  std::uint32_t method_message_deletion;
  std::uint32_t method_attachment_deletion;
  std::uint32_t scanning_threads;
  std::uint32_t scan_timeout;
  std::uint32_t open_retry_delay;
  std::uint32_t rescan_status;
  std::uint32_t log_level;
  std::uint32_t log_exchange_version;
  std::uint32_t log_rules;
  std::uint32_t log_properties;
  std::uint32_t log_synchro;
};
static_assert(sizeof(SgrdSettings) == 19 * 4);

extern const SettingsTableEntry kSgrdSettingsTable[];

// What the module publishes with HOST_PUBLISH_STATUS.
struct SgrdStatusBlock {
  std::uint32_t size;  // 1072
  std::uint32_t exchange_major;
  std::uint32_t exchange_minor;
  std::uint32_t service_pack;
  std::uint8_t reserved[1056];
};
static_assert(sizeof(SgrdStatusBlock) == 1072);

inline constexpr const WCHAR* kSgrdModuleName = u"SGRD";

void SgrdSettingsDefaults(SgrdSettings* settings);
// Defaults, then the values of the current profile; 1 when every value
// was read.
int LoadSgrdSettings(SgrdSettings* settings);
// Into the current profile, made when missing; 1 when every value was
// written.
int SaveSgrdSettings(const SgrdSettings* settings);

}  // namespace orvex::sgrd
