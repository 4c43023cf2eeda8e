// Settings descriptor tables: every settings record is a plain fixed-size
// structure described by a static table of rows, and these routines fill it
// with defaults, load and save it in the registry, exchange it with message
// documents, and reach single values by id. A group mask selects the rows
// that take part (mask AND groups not 0).
//
// Tables stay inside one process, so the name and the default pointer are
// host pointers.
#pragma once

#include <cstdint>

#include "common/message_doc.h"
#include "common/xml_tree.h"
#include "platform/wintypes.h"

namespace orvex {

constexpr std::int32_t SETTING_END = 0;
constexpr std::int32_t SETTING_DWORD = 1;
constexpr std::int32_t SETTING_STRING = 2;
constexpr std::int32_t SETTING_BINARY = 3;
constexpr std::int32_t SETTING_SCRAMBLED = 4;  // a string stored scrambled

constexpr std::uint32_t kAllGroups = 0xFFFFFFFFu;

struct SettingsTableEntry {
  std::int32_t type;    // SETTING_*; 0 ends the table; others are skipped
  std::uint32_t offset; // of the field in the record
  std::uint32_t size;   // in bytes (strings: 2 x capacity in characters)
  const char16_t* name; // registry value name and document NAME
  // DWORD rows: the default value; string and scrambled rows: the default
  // text or null (empty); binary rows: `size` default bytes or null (zero).
  union {
    std::uint32_t value;
    const void* pointer;
  } default_value;
  std::uint32_t id;      // 0 where the table does not use ids
  std::uint32_t groups;
};

// Rows with a default value and with a default pointer, for tables.
constexpr SettingsTableEntry SettingDword(std::uint32_t offset, const char16_t* name,
                                          std::uint32_t value, std::uint32_t id = 0,
                                          std::uint32_t groups = kAllGroups) {
  SettingsTableEntry e{SETTING_DWORD, offset, 4, name, {}, id, groups};
  e.default_value.value = value;
  return e;
}
constexpr SettingsTableEntry SettingText(std::int32_t type, std::uint32_t offset, std::uint32_t size,
                                         const char16_t* name, const void* default_pointer,
                                         std::uint32_t id = 0, std::uint32_t groups = kAllGroups) {
  SettingsTableEntry e{type, offset, size, name, {}, id, groups};
  e.default_value.pointer = default_pointer;
  return e;
}
constexpr SettingsTableEntry SettingsTableEnd() {
  return SettingsTableEntry{SETTING_END, 0, 0, nullptr, {}, 0, 0};
}

void SettingsDefaults(void* record, const SettingsTableEntry* table, std::uint32_t mask);
int SettingsLoad(win::HKEY key, void* record, const SettingsTableEntry* table, std::uint32_t mask);
int SettingsSave(win::HKEY key, const void* record, const SettingsTableEntry* table,
                 std::uint32_t mask);
int SettingsToXml(XmlDoc* doc, XmlNode* parent, const void* record,
                  const SettingsTableEntry* table, std::uint32_t mask);
int SettingsFromXml(XmlDoc* doc, XmlNode* parent, void* record, const SettingsTableEntry* table,
                    std::uint32_t mask);
const SettingsTableEntry* SettingsFindById(const SettingsTableEntry* table, std::uint32_t id);

// Reads (out buffer given) and/or writes (new value given) one value by id
// straight in the registry. `size` is in and out, in bytes. 1 when every
// requested step succeeded.
int SettingsValueById(win::HKEY key, std::uint32_t id, void* out, std::uint32_t* size,
                      const void* new_value, std::uint32_t new_size,
                      const SettingsTableEntry* table, std::uint32_t mask);

}  // namespace orvex
