// The e-mail client monitor's settings record, kept in the "Settings"
// subkey of the current profile of "MGRD", and the status block it
// publishes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_table.h"
#include "platform/wintypes.h"

namespace orvex::mgrd {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

constexpr std::uint32_t kGroupMonitor = 1;
constexpr std::uint32_t kGroupInstall = 2;
constexpr int kMgrdTextChars = 256;

struct MgrdSettings {
  std::uint32_t enabled;
  std::uint32_t previous_install_found;
  std::uint32_t previous_enabled;
  std::uint32_t reload;
  std::uint32_t delivery_scan;
  std::uint32_t send_scan;
  std::uint32_t read_scan;
  std::uint32_t scan_plain_text;
  std::uint32_t scan_rtf;
  std::uint32_t convert_to_plain_text;
  std::uint32_t scan_marked;
  std::uint32_t build_rescan;
  std::uint32_t rescan_status;
  std::uint32_t delivery_notification;
  std::uint32_t send_notification;
  std::uint32_t modify_delivery_subject;
  std::uint32_t modify_send_subject;
  WCHAR subject_prefix[kMgrdTextChars];
  std::uint32_t add_menu;
  std::uint32_t add_toolbar;
  std::uint32_t move_message_method;
  WCHAR move_folder[kMgrdTextChars];
  std::uint32_t log_level;
  std::uint32_t log_synchro;
};
static_assert(sizeof(MgrdSettings) == 22 * 4 + 2 * kMgrdTextChars * 2);

extern const SettingsTableEntry kMgrdSettingsTable[];

// What the module publishes with HOST_PUBLISH_STATUS.
struct MgrdStatusBlock {
  std::uint32_t size;        // 8
  std::uint32_t registered;  // 1: the client extension is registered
};
static_assert(sizeof(MgrdStatusBlock) == 8);

inline constexpr const WCHAR* kMgrdModuleName = u"MGRD";

void MgrdSettingsDefaults(MgrdSettings* settings);
// Defaults, then the values of the current profile; 1 when every value
// was read.
int LoadMgrdSettings(MgrdSettings* settings);
// Into the current profile, made when missing; 1 when every value was
// written.
int SaveMgrdSettings(const MgrdSettings* settings);

}  // namespace orvex::mgrd
