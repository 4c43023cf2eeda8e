/*
 * Moves fixed-size records between memory, the registry and message documents by walking a table
 * of rows, each giving a field's type, offset, size and name. The load, save, default and document
 * routines share ForSelected, which picks the rows, and differ only in the switch applied to each
 * one. A failing row does not stop the walk; it only turns the result to 0. SettingsValueById
 * bypasses the record and works on a single registry value.
 */
#include "common/settings_table.h"

#include <cstring>
#include <string>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/text.h"

namespace orvex {

namespace {

// One common bit is enough: groups 1 is taken by mask 5 but not by mask 4, and a row with groups 0
// is never taken.
bool Selected(const SettingsTableEntry& row, std::uint32_t mask) { return (row.groups & mask) != 0; }

bool KnownType(std::int32_t type) {
  return type == SETTING_DWORD || type == SETTING_STRING || type == SETTING_BINARY ||
         type == SETTING_SCRAMBLED;
}

std::uint8_t* Field(void* record, const SettingsTableEntry& row) {
  return static_cast<std::uint8_t*>(record) + row.offset;
}
const std::uint8_t* Field(const void* record, const SettingsTableEntry& row) {
  return static_cast<const std::uint8_t*>(record) + row.offset;
}
// Row sizes are in bytes, the string helpers count characters: a 128-byte field holds 64
// characters including the terminator.
int Capacity(const SettingsTableEntry& row) { return static_cast<int>(row.size / 2); }

// Each table row lives at its own offset, and DWORD fields need not be
// aligned in packed records: copy through memcpy.
std::uint32_t GetDword(const void* record, const SettingsTableEntry& row) {
  std::uint32_t v;
  std::memcpy(&v, Field(record, row), 4);
  return v;
}
void PutDword(void* record, const SettingsTableEntry& row, std::uint32_t v) {
  std::memcpy(Field(record, row), &v, 4);
}
char16_t* Text(void* record, const SettingsTableEntry& row) {
  return reinterpret_cast<char16_t*>(Field(record, row));
}
const char16_t* Text(const void* record, const SettingsTableEntry& row) {
  return reinterpret_cast<const char16_t*>(Field(record, row));
}

// The text of a field of `capacity` characters; a field that lost its
// terminator is cut at capacity - 1, as the bounded copies cut, instead of
// being read past its end.
std::u16string BoundedText(const char16_t* text, int capacity) {
  // With capacity 4 and no terminator, n stops at 4 and is cut to 3; a text "ab" gives 2. Capacity
  // 0 reads nothing and gives an empty text.
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(capacity) && text[n]) ++n;
  if (capacity > 0 && n == static_cast<std::size_t>(capacity)) --n;
  return std::u16string(text, n);
}

template <class F>
void ForSelected(const SettingsTableEntry* table, std::uint32_t mask, F&& visit) {
  // A null table visits nothing. The walk relies on the SETTING_END row, since no row count is
  // passed.
  for (const SettingsTableEntry* row = table; row && row->type != SETTING_END; ++row)
    if (KnownType(row->type) && Selected(*row, mask)) visit(*row);
}

}  // namespace

// Writes only the selected rows, so fields of other groups, and bytes no row describes, keep what
// they held.
void SettingsDefaults(void* record, const SettingsTableEntry* table, std::uint32_t mask) {
  ForSelected(table, mask, [&](const SettingsTableEntry& row) {
    switch (row.type) {
      case SETTING_DWORD:
        PutDword(record, row, row.default_value.value);
        break;
      case SETTING_STRING:
      case SETTING_SCRAMBLED: {
        auto* text = static_cast<const char16_t*>(row.default_value.pointer);
        CopyString(Text(record, row), text ? text : u"", Capacity(row));
        break;
      }
      case SETTING_BINARY:
        // Zeroing first covers rows without a default pointer; with one, the copy reads exactly
        // row.size bytes from it.
        std::memset(Field(record, row), 0, row.size);
        if (row.default_value.pointer) std::memcpy(Field(record, row), row.default_value.pointer, row.size);
        break;
    }
  });
}

// Returns 1 only when every selected row was read, but goes on after a failure so that the others
// still get their values. Call SettingsDefaults first where a missing value should mean its
// default: a DWORD that cannot be read is left as it was.
int SettingsLoad(win::HKEY key, void* record, const SettingsTableEntry* table, std::uint32_t mask) {
  int all = 1;
  ForSelected(table, mask, [&](const SettingsTableEntry& row) {
    int ok = 0;
    switch (row.type) {
      case SETTING_DWORD: {
        DWORD v;
        ok = ReadRegistryDword(key, row.name, &v);
        if (ok) PutDword(record, row, v);
        break;
      }
      case SETTING_STRING:
        ok = ReadRegistryString(key, row.name, Text(record, row), Capacity(row));
        break;
      case SETTING_BINARY:
        ok = ReadRegistryBinary(key, row.name, Field(record, row), row.size);
        break;
      case SETTING_SCRAMBLED:
        ok = ReadRegistryScrambled(key, row.name, Text(record, row), Capacity(row));
        break;
    }
    if (!ok) all = 0;
  });
  return all;
}

// Rows are written one by one with no rollback, so after a result of 0 the key may hold some new
// values and some old ones.
int SettingsSave(win::HKEY key, const void* record, const SettingsTableEntry* table,
                 std::uint32_t mask) {
  int all = 1;
  ForSelected(table, mask, [&](const SettingsTableEntry& row) {
    int ok = 0;
    switch (row.type) {
      case SETTING_DWORD:
        ok = WriteRegistryDword(key, row.name, GetDword(record, row));
        break;
      case SETTING_STRING:
        // The temporary text lives until the end of the whole statement, so the pointer stays
        // valid during the call.
        ok = WriteRegistryString(key, row.name, BoundedText(Text(record, row), Capacity(row)).c_str());
        break;
      case SETTING_BINARY:
        ok = WriteRegistryBinary(key, row.name, Field(record, row), row.size);
        break;
      case SETTING_SCRAMBLED:
        ok = WriteRegistryScrambled(key, row.name, BoundedText(Text(record, row), Capacity(row)).c_str());
        break;
    }
    if (!ok) all = 0;
  });
  return all;
}

// Each selected row becomes one node named like its registry value; scrambled rows go out as
// NODE_PASS rather than as plain strings.
int SettingsToXml(XmlDoc* doc, XmlNode* parent, const void* record, const SettingsTableEntry* table,
                  std::uint32_t mask) {
  int all = 1;
  ForSelected(table, mask, [&](const SettingsTableEntry& row) {
    int ok = 0;
    switch (row.type) {
      case SETTING_DWORD: {
        std::uint32_t v = GetDword(record, row);
        ok = NodeWrite(doc, parent, row.name, NODE_DWORD, &v, 4);
        break;
      }
      case SETTING_STRING:
        ok = NodeWrite(doc, parent, row.name, NODE_STRING,
                       BoundedText(Text(record, row), Capacity(row)).c_str(), row.size);
        break;
      case SETTING_BINARY:
        ok = NodeWrite(doc, parent, row.name, NODE_BINARY, Field(record, row), row.size);
        break;
      case SETTING_SCRAMBLED:
        ok = NodeWrite(doc, parent, row.name, NODE_PASS,
                       BoundedText(Text(record, row), Capacity(row)).c_str(), row.size);
        break;
    }
    if (!ok) all = 0;
  });
  return all;
}

// The counterpart of SettingsToXml, with the same rule as SettingsLoad: a DWORD missing from the
// document leaves the field alone, and the result tells only that some row failed, not which.
int SettingsFromXml(XmlDoc* doc, XmlNode* parent, void* record, const SettingsTableEntry* table,
                    std::uint32_t mask) {
  int all = 1;
  ForSelected(table, mask, [&](const SettingsTableEntry& row) {
    int ok = 0;
    switch (row.type) {
      case SETTING_DWORD: {
        std::uint32_t v;
        ok = NodeGetDword(doc, parent, row.name, &v);
        if (ok) PutDword(record, row, v);
        break;
      }
      case SETTING_STRING: {
        // A local copy in characters, because the callee takes the capacity by pointer and the row
        // is constant.
        std::uint32_t capacity = row.size / 2;
        ok = NodeGetString(doc, parent, row.name, Text(record, row), &capacity);
        break;
      }
      case SETTING_BINARY: {
        std::uint32_t size = row.size;
        ok = NodeGetBinary(doc, parent, row.name, Field(record, row), &size);
        break;
      }
      case SETTING_SCRAMBLED: {
        std::uint32_t capacity = row.size / 2;
        ok = NodeGetPass(doc, parent, row.name, Text(record, row), &capacity);
        break;
      }
    }
    if (!ok) all = 0;
  });
  return all;
}

// The first row with the id wins, whatever its type or groups; callers check the groups
// themselves. Rows without an id carry 0, so searching for 0 finds the first of those.
const SettingsTableEntry* SettingsFindById(const SettingsTableEntry* table, std::uint32_t id) {
  for (const SettingsTableEntry* row = table; row && row->type != SETTING_END; ++row)
    if (row->id == id) return row;
  return nullptr;
}

int SettingsValueById(win::HKEY key, std::uint32_t id, void* out, std::uint32_t* size,
                      const void* new_value, std::uint32_t new_size,
                      const SettingsTableEntry* table, std::uint32_t mask) {
  const SettingsTableEntry* row = SettingsFindById(table, id);
  if (!row || !Selected(*row, mask)) return 0;
  int all = 1;
  // The read comes before the write, so a call asking for both gets the old value in `out`. A
  // failed read does not hold back the write, but `out` without `size` ends the call before
  // anything is written.
  if (out) {
    if (!size) return 0;
    if (row->type == SETTING_DWORD) {
      DWORD v;
      if (*size >= 4 && ReadRegistryDword(key, row->name, &v)) {
        std::memcpy(out, &v, 4);
        *size = 4;
      } else {
        all = 0;
      }
    } else if (row->type == SETTING_STRING) {
      auto* text = static_cast<char16_t*>(out);
      // The size comes in as bytes and goes out as the bytes used with the terminator: "abc" sets
      // it to 8.
      if (*size >= 2 && ReadRegistryString(key, row->name, text, static_cast<int>(*size / 2))) {
        *size = static_cast<std::uint32_t>((win::lstrlenW(text) + 1) * 2);
      } else {
        all = 0;
      }
    } else {
      // Binary and scrambled rows cannot be reached by id, for reading or for writing.
      all = 0;
    }
  }
  if (new_value) {
    if (row->type == SETTING_DWORD) {
      std::uint32_t v;
      if (new_size >= 4) {
        // Copied because the caller's buffer need not be aligned; bytes beyond the fourth are
        // ignored.
        std::memcpy(&v, new_value, 4);
        if (!WriteRegistryDword(key, row->name, v)) all = 0;
      } else {
        all = 0;
      }
    } else if (row->type == SETTING_STRING) {
      // Read no further than the size given.
      auto* text = static_cast<const char16_t*>(new_value);
      std::uint32_t chars = new_size / 2;
      std::uint32_t n = 0;
      while (n < chars && text[n]) ++n;
      // The copy supplies a terminator the caller's text may lack: 6 bytes holding "abc" are
      // stored as "abc".
      if (!WriteRegistryString(key, row->name, std::u16string(text, n).c_str())) all = 0;
    } else {
      all = 0;
    }
  }
  return all;
}

}  // namespace orvex
