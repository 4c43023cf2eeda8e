/*
 * Moves one NgrdSettings record between memory, the registry and an XML document. Three tables tie
 * fields to offsets, defaults and groups, and the generic settings-table functions do the work for
 * them; the two port lists fit no table entry and are handled by hand beside each table pass. The
 * mask picks groups of the general table only, while the POP3 and HTTP tables are always processed
 * whole. Defaults go in first and stored values are laid over them, so whatever a source lacks
 * keeps its default. A port list ends at its first 0, and its readers here rely on that.
 */
#include "plugins/ngrd_ui/ngrd_settings.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace orvex::ngrd {

namespace {

#define NGRD_OFFSET(field) static_cast<std::uint32_t>(offsetof(NgrdSettings, field))
#define NGRD_DWORD(field, value, id, groups) SettingDword(NGRD_OFFSET(field), u## #field, value, id, groups)
#define NGRD_TEXT(field, bytes, text, id, groups) \
  SettingText(SETTING_STRING, NGRD_OFFSET(field), bytes, u## #field, text, id, groups)

constexpr std::uint16_t kPop3DefaultPorts[] = {110};
constexpr std::uint16_t kHttpDefaultPorts[] = {80, 8080, 3128};
constexpr DWORD kPortListBytes = kPortSlots * sizeof(std::uint16_t);

// Clears all 32 slots before copying, so the slot after the last port is the 0 that ends the list.
// The three HTTP ports fill 6 of the 64 bytes. N must stay at 31 or below to leave room for that
// 0.
template <std::size_t N>
void SetPorts(std::uint16_t list[kPortSlots], const std::uint16_t (&ports)[N]) {
  std::memset(list, 0, kPortListBytes);
  std::memcpy(list, ports, sizeof(ports));
}

bool IsSeparator(WCHAR c) { return c == u' ' || c == u'\t' || c == u';' || c == u','; }

}  // namespace

// The group in the last column decides whether a caller's mask reaches an entry. With kDialogMask
// (1 | 4 = 5) the delay entry and the four setup entries are left out.
const SettingsTableEntry kNgrdGeneralTable[] = {
    NGRD_DWORD(Enabled, 1, 0, kGroupGeneral),
    NGRD_DWORD(auto_repair, 1, 0, kGroupGeneral),
    NGRD_DWORD(pws_log_attacks, 0, 0, kGroupGeneral),
    NGRD_DWORD(ui_auto_show_progress, 1, 0, kGroupGeneral),
    NGRD_DWORD(ui_progress_display_delay, 5000, 0, kGroupDelay),
    NGRD_DWORD(ui_progress_alpha, 210, 0, kGroupGeneral),
    NGRD_DWORD(Hook, 1, 0, kGroupSetup),
    NGRD_DWORD(Is_ws2, 0, 0, kGroupSetup),
    NGRD_DWORD(Another_lsp, 0, 0, kGroupSetup),
    NGRD_DWORD(Nt_server, 0, 0, kGroupSetup),
    NGRD_TEXT(exclude_list, kExcludeListChars * 2, nullptr, 0, kGroupLists),
    NGRD_TEXT(active_ua_list, kActiveUaListChars * 2, nullptr, 0, kGroupLists),
    NGRD_TEXT(passive_host_list, kPassiveHostListChars * 2, nullptr, 0, kGroupLists),
    SettingsTableEnd(),
};

const SettingsTableEntry kNgrdPop3Table[] = {
    NGRD_DWORD(pop3_enable, 1, kAllGroups, kAllGroups),
    NGRD_DWORD(pop3_write, 1, kAllGroups, kAllGroups),
    NGRD_DWORD(pop3_write_type, 2, kAllGroups, kAllGroups),
    NGRD_DWORD(pop3_wouldblock_fix, 0, kAllGroups, kAllGroups),
    NGRD_DWORD(pop3_modify_subject, 1, kAllGroups, kAllGroups),
    NGRD_TEXT(pop3_subject_string, kSubjectChars * 2, u"[virus %VirusName%]", kAllGroups, kAllGroups),
    SettingsTableEnd(),
};

const SettingsTableEntry kNgrdHttpTable[] = {
    NGRD_DWORD(http_enable, 1, kAllGroups, kAllGroups),
    NGRD_DWORD(http_autodetect, 1, kAllGroups, kAllGroups),
    NGRD_DWORD(http_auto_block, 0, kAllGroups, kAllGroups),
    NGRD_DWORD(http_auto_passive, 1, kAllGroups, kAllGroups),
    NGRD_DWORD(http_auto_passive_size, 2048, kAllGroups, kAllGroups),
    NGRD_DWORD(http_auto_passive_timeout_enabled, 1, kAllGroups, kAllGroups),
    NGRD_DWORD(http_auto_passive_timeout_value, 55, kAllGroups, kAllGroups),
    NGRD_DWORD(http_block_suspicious_url, 1, kAllGroups, kAllGroups),
    SettingsTableEnd(),
};

// Clears only the 332-byte head, so the setup fields and the three long lists keep what the caller
// had there unless a table entry in the mask sets them. A caller passing the whole record should
// zero it first.
void DefaultNgrdSettings(NgrdSettings* settings, std::uint32_t mask) {
  std::memset(settings, 0, kNgrdSettingsHead);
  SettingsDefaults(settings, kNgrdGeneralTable, mask);
  auto* bytes = reinterpret_cast<std::uint8_t*>(settings);
  const std::size_t pop3 = offsetof(NgrdSettings, POP3_ports);
  const std::size_t http = offsetof(NgrdSettings, http_enable);
  // This range, bytes 8 to 219, and the HTTP one below, 220 to 315, hold no field of the general
  // table, so clearing them after the general defaults loses none of those.
  std::memset(bytes + pop3, 0, http - pop3);
  SettingsDefaults(settings, kNgrdPop3Table, kAllGroups);
  SetPorts(settings->POP3_ports, kPop3DefaultPorts);
  std::memset(bytes + http, 0, offsetof(NgrdSettings, pws_log_attacks) - http);
  SettingsDefaults(settings, kNgrdHttpTable, kAllGroups);
  SetPorts(settings->HTTP_ports, kHttpDefaultPorts);
}

void ReadPortList(win::HKEY key, const WCHAR* name, std::uint16_t list[kPortSlots]) {
  // Done before the query, so that even a list kept after a failed read is sure to end within its
  // 32 slots.
  list[kMaxPorts] = 0;
  std::uint8_t bytes[kPortListBytes];
  DWORD type = 0, size = kPortListBytes;
  // A value longer than a full list (31 ports and the 0) is not a list.
  if (win::RegQueryValueExW(key, name, nullptr, &type, bytes, &size) != win::ERROR_SUCCESS ||
      type != win::REG_BINARY)
    return;
  // Only whole ports count; whatever the value lacks of its 0 is ended here
  // rather than taken from what the list held before.
  const DWORD ports = size / 2;
  // Clearing first and copying at most 31 ports leaves a 0 after the last one. Ports are stored
  // low byte first: 90 1F gives 0x1F90, which is 8080. A 5-byte value yields two ports and its odd
  // byte is ignored.
  std::memset(list, 0, kPortListBytes);
  for (DWORD i = 0; i < ports && i < static_cast<DWORD>(kMaxPorts); ++i)
    list[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

int WritePortList(win::HKEY key, const WCHAR* name, const std::uint16_t list[kPortSlots]) {
  std::uint8_t bytes[kPortListBytes];
  DWORD size = 0;
  for (int i = 0; i < kPortSlots; ++i) {
    // The last slot is written as 0 whatever it holds, so the value never exceeds 64 bytes and
    // always has its end. The list {110, 0} becomes the four bytes 6E 00 00 00, and an empty list
    // becomes two zero bytes.
    const std::uint16_t port = i == kMaxPorts ? 0 : list[i];
    bytes[size++] = static_cast<std::uint8_t>(port);
    bytes[size++] = static_cast<std::uint8_t>(port >> 8);
    if (port == 0) break;
  }
  return WriteRegistryBinary(key, name, bytes, size);
}

// A return of 0 means only that the key did not open; the record then holds the defaults, or is
// untouched if they were not asked for. Single values that are missing do not change the result.
int LoadNgrdSettings(NgrdSettings* settings, bool defaults_first, std::uint32_t mask) {
  if (defaults_first) DefaultNgrdSettings(settings, mask);
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, 0, win::KEY_READ, key.out()) !=
      win::ERROR_SUCCESS)
    return 0;
  SettingsLoad(key.get(), settings, kNgrdGeneralTable, mask);
  SettingsLoad(key.get(), settings, kNgrdPop3Table, kAllGroups);
  SettingsLoad(key.get(), settings, kNgrdHttpTable, kAllGroups);
  ReadPortList(key.get(), u"POP3_ports", settings->POP3_ports);
  ReadPortList(key.get(), u"HTTP_ports", settings->HTTP_ports);
  return 1;
}

int SaveNgrdSettings(const NgrdSettings* settings, std::uint32_t mask) {
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_READ | win::KEY_WRITE) !=
      win::ERROR_SUCCESS)
    return 0;
  // A value that could not be written is a failed save: the dialog must not
  // close as if the settings were kept.
  int all = SettingsSave(key.get(), settings, kNgrdGeneralTable, mask);
  // The parts are joined with &= rather than &&, so a failure in one does not keep the later ones
  // from being written. Values already written stay written when the save as a whole fails.
  all &= SettingsSave(key.get(), settings, kNgrdPop3Table, kAllGroups);
  all &= SettingsSave(key.get(), settings, kNgrdHttpTable, kAllGroups);
  all &= WritePortList(key.get(), u"POP3_ports", settings->POP3_ports);
  all &= WritePortList(key.get(), u"HTTP_ports", settings->HTTP_ports);
  return all;
}

int NgrdSettingsToXml(XmlDoc* doc, XmlNode* node, const NgrdSettings* settings, std::uint32_t mask) {
  int all = SettingsToXml(doc, node, settings, kNgrdGeneralTable, mask);
  all &= SettingsToXml(doc, node, settings, kNgrdPop3Table, kAllGroups);
  all &= SettingsToXml(doc, node, settings, kNgrdHttpTable, kAllGroups);
  // Large enough for the longest list: 31 ports of five digits and 30 separators of two characters
  // make 215, plus the final 0.
  WCHAR text[kPortTextChars];
  FormatPortList(settings->POP3_ports, text, kPortTextChars);
  all &= NodeWrite(doc, node, u"POP3_ports", NODE_STRING, text, 0);
  FormatPortList(settings->HTTP_ports, text, kPortTextChars);
  all &= NodeWrite(doc, node, u"HTTP_ports", NODE_STRING, text, 0);
  return all;
}

int NgrdSettingsFromXml(XmlDoc* doc, XmlNode* node, NgrdSettings* settings, std::uint32_t mask,
                        bool defaults_first) {
  if (defaults_first) DefaultNgrdSettings(settings, mask);
  int all = SettingsFromXml(doc, node, settings, kNgrdGeneralTable, mask);
  all &= SettingsFromXml(doc, node, settings, kNgrdPop3Table, kAllGroups);
  all &= SettingsFromXml(doc, node, settings, kNgrdHttpTable, kAllGroups);
  // The pairs hold the arrays as plain pointers, so the copy below must take its size from the
  // parsed array and not from list.
  for (auto [name, list] : {std::pair{u"POP3_ports", settings->POP3_ports},
                            std::pair{u"HTTP_ports", settings->HTTP_ports}}) {
    WCHAR text[kPortTextChars];
    // Set anew for each list, because NodeGetString is given its address.
    std::uint32_t capacity = kPortTextChars;
    std::uint16_t parsed[kPortSlots];
    // An invalid text keeps the list it would have replaced.
    if (NodeGetString(doc, node, name, text, &capacity) && ParsePortList(text, parsed) >= 0)
      std::memcpy(list, parsed, sizeof(parsed));
    else
      all = 0;
  }
  return all;
}

// For "80;8080x,0 25" the list becomes 80, 8080, 25 and the result is 3: the rest of a token after
// its digits is skipped, and the zero is dropped. On -1 the list may already be partly overwritten
// and lack its 0, so callers parse into a scratch array. Text after the 31st port is not examined.
int ParsePortList(const WCHAR* text, std::uint16_t list[kPortSlots]) {
  int count = 0;
  const WCHAR* c = text;
  while (count < kMaxPorts) {
    while (IsSeparator(*c)) ++c;
    if (*c == 0) break;
    if (*c < u'0' || *c > u'9') return -1;
    std::uint32_t number = 0;
    for (; *c >= u'0' && *c <= u'9'; ++c) {
      // The limit is checked after each digit, so the number never passes 655359 and cannot wrap,
      // however long the token is.
      number = number * 10 + static_cast<std::uint32_t>(*c - u'0');
      // A number no port can have makes the text invalid, as a letter does.
      if (number > 0xFFFF) return -1;
    }
    // A stored 0 would end the list early and hide the ports after it.
    if (number != 0) list[count++] = static_cast<std::uint16_t>(number);
    while (*c && !IsSeparator(*c)) ++c;
  }
  list[count] = 0;
  return count;
}

void FormatPortList(const std::uint16_t list[kPortSlots], WCHAR* text, int capacity) {
  if (capacity <= 0) return;
  std::u16string joined;
  for (int i = 0; i < kMaxPorts && list[i]; ++i) {
    if (i) joined += u", ";
    const std::string digits = std::to_string(list[i]);
    joined.append(digits.begin(), digits.end());
  }
  // Text that does not fit is cut at the character, even inside a number: with a capacity of 6,
  // "80, 8080" becomes "80, 8". Callers avoid this by passing kPortTextChars.
  const std::size_t length = std::min<std::size_t>(joined.size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(text, joined.data(), length * sizeof(WCHAR));
  text[length] = 0;
}

}  // namespace orvex::ngrd
