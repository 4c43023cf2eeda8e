// The internet monitor's settings: one fixed profile of the module's key,
// described by three settings tables (general, POP3, HTTP) with the two
// port lists beside them, and the port lists' text form. The kernel-side
// module and the traffic component read the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_table.h"
#include "common/xml_tree.h"
#include "platform/wintypes.h"

namespace orvex::ngrd {

using win::DWORD;
using win::WCHAR;

constexpr int kPortSlots = 32;  // at most 31 ports and the 0 that ends them
constexpr int kMaxPorts = kPortSlots - 1;
// Characters of a port list's text in pages and documents.
constexpr int kPortTextChars = 248;
constexpr int kSubjectChars = 64;
constexpr int kExcludeListChars = 16384;
constexpr int kActiveUaListChars = 4096;
constexpr int kPassiveHostListChars = 4096;

// Group bits of the general table.
constexpr std::uint32_t kGroupGeneral = 1;
constexpr std::uint32_t kGroupSetup = 2;
constexpr std::uint32_t kGroupLists = 4;
constexpr std::uint32_t kGroupDelay = 8;
// What the settings dialog reads and writes: groups 1 and 4.
constexpr std::uint32_t kDialogMask = kGroupGeneral | kGroupLists;

struct NgrdSettings {
  std::uint32_t Enabled;
  std::uint32_t auto_repair;
  // POP3 part.
  std::uint16_t POP3_ports[kPortSlots];
  std::uint32_t pop3_enable;
  std::uint32_t pop3_write;
  std::uint32_t pop3_write_type;
  std::uint32_t pop3_wouldblock_fix;
  std::uint32_t pop3_modify_subject;
  WCHAR pop3_subject_string[kSubjectChars];
  // HTTP part.
  std::uint32_t http_enable;
  std::uint16_t HTTP_ports[kPortSlots];
  std::uint32_t http_autodetect;
  std::uint32_t http_auto_block;
  std::uint32_t http_auto_passive;
  std::uint32_t http_auto_passive_size;
  std::uint32_t http_auto_passive_timeout_enabled;
  std::uint32_t http_auto_passive_timeout_value;
  std::uint32_t http_block_suspicious_url;
  std::uint32_t pws_log_attacks;
  std::uint32_t ui_auto_show_progress;
  std::uint32_t ui_progress_display_delay;
  std::uint32_t ui_progress_alpha;
  // Beyond the head that group 1 alone needs.
  std::uint32_t Hook;
  std::uint32_t Is_ws2;
  std::uint32_t Another_lsp;
  std::uint32_t Nt_server;
  WCHAR exclude_list[kExcludeListChars];
  WCHAR active_ua_list[kActiveUaListChars];
  WCHAR passive_host_list[kPassiveHostListChars];
};
// The head through ui_progress_alpha, which a group-1 caller may pass alone.
constexpr std::size_t kNgrdSettingsHead = 332;
static_assert(sizeof(NgrdSettings) == 49500);
static_assert(offsetof(NgrdSettings, Hook) == kNgrdSettingsHead);
static_assert(offsetof(NgrdSettings, POP3_ports) == 8);
static_assert(offsetof(NgrdSettings, pop3_subject_string) == 92);
static_assert(offsetof(NgrdSettings, http_enable) == 220);
static_assert(offsetof(NgrdSettings, HTTP_ports) == 224);
static_assert(offsetof(NgrdSettings, pws_log_attacks) == 316);
static_assert(offsetof(NgrdSettings, exclude_list) == 348);
static_assert(offsetof(NgrdSettings, active_ua_list) == 33116);
static_assert(offsetof(NgrdSettings, passive_host_list) == 41308);

extern const SettingsTableEntry kNgrdGeneralTable[];
extern const SettingsTableEntry kNgrdPop3Table[];
extern const SettingsTableEntry kNgrdHttpTable[];

// HKEY_LOCAL_MACHINE key of the settings.
inline constexpr const WCHAR* kNgrdSettingsKey =
    u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Ngrd\\Settings\\Config000\\Settings";

// Zeroes the head, applies the general defaults of the mask's groups, and
// the POP3 and HTTP defaults with their ports (110; 80, 8080, 3128).
void DefaultNgrdSettings(NgrdSettings* settings, std::uint32_t mask);
// 1 when the key opened for reading (the record then holds what it has).
int LoadNgrdSettings(NgrdSettings* settings, bool defaults_first, std::uint32_t mask);
// 1 when the key opened or was made for writing and every value was written.
int SaveNgrdSettings(const NgrdSettings* settings, std::uint32_t mask);

// The three tables and the port lists as STRING nodes "POP3_ports" and
// "HTTP_ports" in their text form; the logical and of the parts.
int NgrdSettingsToXml(XmlDoc* doc, XmlNode* node, const NgrdSettings* settings, std::uint32_t mask);
int NgrdSettingsFromXml(XmlDoc* doc, XmlNode* node, NgrdSettings* settings, std::uint32_t mask,
                        bool defaults_first);

// A port list from its text: numbers separated by blanks, tabs, ';' or ','.
// The number of ports, or -1 when a token does not start with a digit or a
// number is above 65535. Zeros are dropped; 31 ports at most; the list is
// ended by 0.
int ParsePortList(const WCHAR* text, std::uint16_t list[kPortSlots]);
// The ports up to the first 0 (31 at most) as "%u" joined by ", ".
void FormatPortList(const std::uint16_t list[kPortSlots], WCHAR* text, int capacity);

// A port list value (REG_BINARY: the ports and the 0): read into the list,
// which keeps what it held when the value is missing, of another type or
// longer than 64 bytes; a value without its 0 is ended after its ports.
void ReadPortList(win::HKEY key, const WCHAR* name, std::uint16_t list[kPortSlots]);
// Writes the ports up to and including the first 0; 1 when written.
int WritePortList(win::HKEY key, const WCHAR* name, const std::uint16_t list[kPortSlots]);

}  // namespace orvex::ngrd
