/*
 * Keeps the monitor's settings record in step with the registry, the host's scan options and the
 * driver's start type. Tables map value names and option ids to record fields, and the load,
 * reload and save functions walk them. Loading overlays: a missing value leaves its field as it
 * was, so the caller must hand in a record holding defaults or live values. The exclusion list
 * travels as one binary value plus a count; boot-sector entries are kept in memory as display text
 * and stored as an id with its check value, which ties both conversions to the shared display
 * name.
 */
#include "plugins/fgrd/fgrd_settings.h"

#include <cstdio>
#include <cstring>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_driver.h"
#include "plugins/framework/host_services.h"

namespace orvex::fgrd {
namespace {

// Takes the place of a length, so decoding must test for it before using the word as one.
constexpr std::uint32_t kEndMarker = 0xFFFFFFFFu;
constexpr std::uint32_t kBootDataSize = 6;
constexpr WCHAR kProfile[] = u"Default";
constexpr WCHAR kSettingsKey[] = u"Settings";
constexpr WCHAR kScannerKey[] = u"Scanner";

// Parsing finds the digits by this name's length, so a text must be read back under a name as long
// as the one it was built with.
WCHAR g_boot_sector_name[kBootSectorNameChars + 1] = u"Boot sector";

struct DwordField {
  const WCHAR* name;
  std::uint32_t FgrdSettings::*field;
};

// Item 2 of the record, then the two stored words of item 4.
const DwordField kDwordFields[] = {
    {u"enabled", &FgrdSettings::enabled},
    {u"check_on_open", &FgrdSettings::check_on_open},
    {u"check_on_execute", &FgrdSettings::check_on_execute},
    {u"check_on_create", &FgrdSettings::check_on_create},
    {u"quarantine_on_create", &FgrdSettings::quarantine_on_create},
    {u"ah_quarantine_on_create", &FgrdSettings::ah_quarantine_on_create},
    {u"cache_enable", &FgrdSettings::cache_enable},
    {u"check_on_rename", &FgrdSettings::check_on_rename},
    {u"media_floppies", &FgrdSettings::media_floppies},
    {u"media_local", &FgrdSettings::media_local},
    {u"media_network", &FgrdSettings::media_network},
    {u"boot_on_access", &FgrdSettings::boot_on_access},
    {u"boot_on_shutdown", &FgrdSettings::boot_on_shutdown},
    {u"sec_clean", &FgrdSettings::sec_clean},
    {u"sec_delete", &FgrdSettings::sec_delete},
    {u"sec_rename", &FgrdSettings::sec_rename},
    {u"sec_exclude", &FgrdSettings::sec_exclude},
    {u"sec_replace", &FgrdSettings::sec_replace},
    {u"autoupd_notify", &FgrdSettings::autoupd_notify},
    {u"manualstop_enabled", &FgrdSettings::manualstop_enabled},
    {u"autorun_dynamic", &FgrdSettings::autorun_dynamic},
};

// How a host option maps onto the scan block: the field read by the get
// (null: not read) and the field written by the set.
struct OptionField {
  std::uint32_t id;
  std::uint32_t* (*read)(FgrdSettings*);
  const std::uint32_t* (*write)(const FgrdSettings*);
};

// The first entry has no reader: media_floppies comes from the settings values and is only passed
// on to the host.
const OptionField kOptionFields[] = {
    {0x110000, nullptr, [](const FgrdSettings* s) { return &s->media_floppies; }},
    {0x20000, [](FgrdSettings* s) { return &s->scan.targets[kTargetFile].action; },
     [](const FgrdSettings* s) { return &s->scan.targets[kTargetFile].action; }},
    {0x30000, [](FgrdSettings* s) { return &s->scan.targets[kTargetFile].uncl_action; },
     [](const FgrdSettings* s) { return &s->scan.targets[kTargetFile].action; }},
    {0x120000, [](FgrdSettings* s) { return &s->scan.targets[kTargetBoot].action; },
     [](const FgrdSettings* s) { return &s->scan.targets[kTargetBoot].action; }},
    {0x130000, [](FgrdSettings* s) { return &s->scan.targets[kTargetBoot].uncl_action; },
     [](const FgrdSettings* s) { return &s->scan.targets[kTargetBoot].action; }},
    {0x410000, [](FgrdSettings* s) { return &s->scan.targets[kTargetRtp].enable; },
     [](const FgrdSettings* s) { return &s->scan.targets[kTargetRtp].enable; }},
    {0x310000, [](FgrdSettings* s) { return &s->scan.targets[kTargetSfx].enable; },
     [](const FgrdSettings* s) { return &s->scan.targets[kTargetSfx].enable; }},
    {1, [](FgrdSettings* s) { return &s->scan.signatures_enable; },
     [](const FgrdSettings* s) { return &s->scan.signatures_enable; }},
    {2, [](FgrdSettings* s) { return &s->scan.heuristics_enable; },
     [](const FgrdSettings* s) { return &s->scan.heuristics_enable; }},
    {10, [](FgrdSettings* s) { return &s->scan.scan_app_adware; },
     [](const FgrdSettings* s) { return &s->scan.scan_app_adware; }},
    {11, [](FgrdSettings* s) { return &s->scan.scan_app_unsafe; },
     [](const FgrdSettings* s) { return &s->scan.scan_app_unsafe; }},
    {6, [](FgrdSettings* s) { return &s->scan.adv_heur_enable; },
     [](const FgrdSettings* s) { return &s->scan.adv_heur_enable; }},
    {3, [](FgrdSettings* s) { return &s->scan.heur_sensitivity; },
     [](const FgrdSettings* s) { return &s->scan.heur_sensitivity; }},
};

void PutU32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out->insert(out->end(), bytes, bytes + 4);
}

std::uint32_t GetU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Only the high half of the id counts: 0x12345678 gives 0x1234 ^ 0x5A3C = 0x4808.
std::uint16_t BootCheckValue(std::uint32_t id) {
  return static_cast<std::uint16_t>((id >> 16) ^ kBootCheckConstant);
}

// With the default name, id 0x12345678 and check 0x4808 this gives "Boot sector (12345678-4808)".
// ParseBootDisplayText counts on these widths, so the two change together.
void BootDisplayText(std::uint32_t id, std::uint16_t check, WCHAR* out) {
  char digits[32];
  std::snprintf(digits, sizeof(digits), " (%08X-%04X)", id, check);
  CopyString(out, g_boot_sector_name, kExclusionPathChars);
  AppendString(out, win::WideFromUtf8(digits).c_str(), kExclusionPathChars);
}

// Clears ok on a character that is not a hex digit and never sets it, so the caller starts it at
// true and one flag can cover several calls.
std::uint32_t HexAt(const WCHAR* text, int digits, bool* ok) {
  std::uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    const WCHAR c = text[i];
    int nibble = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                    : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
    if (nibble < 0) {
      *ok = false;
      return 0;
    }
    value = value << 4 | static_cast<std::uint32_t>(nibble);
  }
  return value;
}

// The id and check value of a boot-sector display text, from their fixed
// places behind the display name.
bool ParseBootDisplayText(const WCHAR* text, std::uint32_t* id, std::uint16_t* check) {
  // With the 11 characters of "Boot sector" the id starts at 13 and the check value at 22, so 26
  // characters are needed; the closing bracket may be missing.
  const int name = win::lstrlenW(g_boot_sector_name);
  if (win::lstrlenW(text) < name + 2 + 8 + 1 + 4) return false;
  bool ok = true;
  *id = HexAt(text + name + 2, 8, &ok);
  *check = static_cast<std::uint16_t>(HexAt(text + name + 2 + 8 + 1, 4, &ok));
  return ok;
}

std::vector<std::uint8_t> ReadExc(HKEY key) { return ReadBinaryValue(key, u"exc", kExclusionValueMax); }

void WriteExclusions(HKEY key, const FgrdExclusion* entries, std::uint32_t count, int* ok) {
  const std::vector<std::uint8_t> bytes = EncodeExclusions(entries, count);
  if (!WriteRegistryBinary(key, u"exc", bytes.data(), static_cast<DWORD>(bytes.size()))) *ok = 0;
  // The count may exceed the entries encoded, since unparsable boot sectors are left out; decoding
  // then stops at the end marker.
  if (!WriteRegistryDword(key, u"exc_num", count)) *ok = 0;
}

}  // namespace

std::vector<std::uint8_t> ReadBinaryValue(HKEY key, const WCHAR* name, DWORD limit) {
  std::vector<std::uint8_t> bytes(limit);
  DWORD size = limit, type = 0;
  if (win::RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != win::ERROR_SUCCESS) return {};
  // The query put the stored length in size; without the cut the zero filling could be read as
  // further entries.
  bytes.resize(size);
  return bytes;
}

void BootSectorExclusionText(std::uint32_t id, WCHAR* out) { BootDisplayText(id, BootCheckValue(id), out); }

void SetBootSectorName(const WCHAR* name) { CopyString(g_boot_sector_name, name, kBootSectorNameChars + 1); }
const WCHAR* BootSectorName() { return g_boot_sector_name; }

void FgrdSettingsDefaults(FgrdSettings* s) {
  // The cleared record has no exclusions, and its zeroed removed entry is the empty text that the
  // count of 1 below brings into use.
  std::memset(s, 0, sizeof(*s));
  s->scan.signatures_enable = 1;
  s->scan.heuristics_enable = 1;
  s->scan.heur_sensitivity = 1;
  s->scan.targets[kTargetFile] = {1, 4, 4};
  s->scan.targets[kTargetBoot] = {1, 4, 4};
  s->scan.removed.count = 1;  // files without an extension
  // The table also covers manualstop_enabled and autorun_dynamic, so their zeros have to come
  // after this loop.
  for (const DwordField& f : kDwordFields) s->*f.field = 1;
  s->manualstop_enabled = 0;
  s->autorun_dynamic = 0;
  s->autorun_enabled = 0;
}

// A folder or file path is stored with its terminator: "C:\A" has 5 characters, so L is 10 and the
// entry takes 4 + 10 + 4 + 2 = 20 bytes. An empty list still gives the four marker bytes.
std::vector<std::uint8_t> EncodeExclusions(const FgrdExclusion* entries, std::uint32_t count) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < count && i < kExclusionsMax; ++i) {
    const FgrdExclusion& e = entries[i];
    std::uint32_t id = 0;
    std::uint16_t check = 0;
    if (e.type == kExclusionBootSector) {
      // The length goes out only after parsing succeeds, so a bad text leaves no half entry
      // behind.
      if (!ParseBootDisplayText(e.path, &id, &check)) continue;
      PutU32(&out, kBootDataSize);
      PutU32(&out, id);
      out.push_back(static_cast<std::uint8_t>(check));
      out.push_back(static_cast<std::uint8_t>(check >> 8));
    } else {
      const int chars = win::lstrlenW(e.path) + 1;
      PutU32(&out, static_cast<std::uint32_t>(chars * 2));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(e.path);
      out.insert(out.end(), bytes, bytes + chars * 2);
    }
    PutU32(&out, e.type);
    out.push_back(e.subfolders);
    out.push_back(e.temporary);
  }
  PutU32(&out, kEndMarker);
  return out;
}

std::uint32_t DecodeExclusions(const std::uint8_t* bytes, std::size_t size, std::uint32_t count,
                               FgrdExclusion* entries) {
  std::uint32_t taken = 0;
  std::size_t at = 0;
  // The position never passes size, which keeps this unsigned subtraction from wrapping; fewer
  // than four bytes left end the list like a marker.
  while (taken < count && taken < kExclusionsMax && size - at >= 4) {
    const std::uint32_t length = GetU32(bytes + at);
    if (length == kEndMarker) break;
    at += 4;
    // The first test guards the second, whose subtraction would wrap for an oversized length. The
    // 6 are the type word and two flag bytes.
    if (length > size - at || size - at - length < 6) break;
    const std::uint8_t* data = bytes + at;
    at += length;
    FgrdExclusion& e = entries[taken];
    std::memset(&e, 0, sizeof(e));
    e.type = GetU32(bytes + at);
    e.subfolders = bytes[at + 4];
    e.temporary = bytes[at + 5];
    at += 6;
    if (e.type == kExclusionBootSector) {
      // The position is already behind this entry and taken has not moved, so the next entry
      // reuses the slot.
      if (length != kBootDataSize) continue;
      const std::uint32_t id = GetU32(data);
      const std::uint16_t check = static_cast<std::uint16_t>(data[4] | data[5] << 8);
      BootDisplayText(id, check, e.path);
    } else {
      // An odd last byte is dropped and a long path cut to 261 characters, leaving room for the
      // terminator set below.
      const std::size_t chars = std::min<std::size_t>(length / 2, kExclusionPathChars - 1);
      std::memcpy(e.path, data, chars * 2);
      e.path[chars] = 0;
    }
    ++taken;
  }
  return taken;
}

// Each value is taken on its own: a missing one leaves its field, and an unreadable or empty "exc"
// leaves the exclusions the record already has.
void LoadFgrdSettings(HKEY key, FgrdSettings* s) {
  for (const DwordField& f : kDwordFields) {
    DWORD value = 0;
    if (ReadRegistryDword(key, f.name, &value)) s->*f.field = value;
  }
  DWORD count = 0;
  if (ReadRegistryDword(key, u"exc_num", &count)) {
    const std::vector<std::uint8_t> bytes = ReadExc(key);
    if (!bytes.empty()) s->exclusion_count = DecodeExclusions(bytes.data(), bytes.size(), count, s->exclusions);
  }
  DWORD automatic = 0;
  // Comes after the table loop, because an automatic driver start overrides the stored
  // autorun_dynamic that the loop has just read.
  if (DriverAutoStart(kDriverName, false, &automatic)) {
    s->autorun_enabled = automatic;
    if (automatic == 1) s->autorun_dynamic = 0;
  }
}

int SaveFgrdSettings(HKEY key, const FgrdSettings* s) {
  int ok = 1;
  for (const DwordField& f : kDwordFields)
    if (!WriteRegistryDword(key, f.name, s->*f.field)) ok = 0;
  WriteExclusions(key, s->exclusions, std::min<std::uint32_t>(s->exclusion_count, kExclusionsMax), &ok);
  DWORD automatic = s->autorun_enabled;
  DriverAutoStart(kDriverName, true, &automatic);
  return ok;
}

void LoadFgrdProfile(FgrdSettings* s) {
  {
    // The key is opened only as a test that the scanner settings exist; the values themselves come
    // from the host.
    RegistryKey scanner(ProfileOpenExisting(u"FGRD", kProfile, kScannerKey));
    if (scanner) {
      for (const OptionField& o : kOptionFields) {
        if (!o.read) continue;
        std::uint32_t value = 0;
        DWORD length = sizeof(value);
        // An answer of another length is dropped, so a field is never half filled.
        if (HostOption(o.id, &value, &length, nullptr, 0, nullptr) && length == sizeof(value)) *o.read(s) = value;
      }
    }
  }
  RegistryKey settings(ProfileOpenExisting(u"FGRD", kProfile, kSettingsKey));
  if (settings) LoadFgrdSettings(settings.get(), s);
}

void ReloadFgrdProfile(FgrdSettings* s) {
  {
    RegistryKey scanner(ProfileOpenExisting(u"FGRD", kProfile, kScannerKey));
    if (scanner) {
      for (const OptionField& o : kOptionFields) {
        if (!o.read) continue;
        std::uint32_t value = 0, size = sizeof(value);
        if (ScanSettingValue(scanner.get(), o.id, &value, &size, nullptr, 0) && size == sizeof(value))
          *o.read(s) = value;
      }
    }
  }
  RegistryKey settings(ProfileOpenExisting(u"FGRD", kProfile, kSettingsKey));
  if (settings) LoadFgrdSettings(settings.get(), s);
}

void SaveFgrdProfile(const FgrdSettings* s) {
  {
    RegistryKey scanner(ProfileOpen(u"FGRD", kProfile, 1, kScannerKey, 1));
    if (scanner) {
      for (const OptionField& o : kOptionFields) {
        const std::uint32_t value = *o.write(s);
        HostOption(o.id, nullptr, nullptr, &value, sizeof(value), nullptr);
      }
    }
  }
  RegistryKey settings(ProfileOpen(u"FGRD", kProfile, 1, kSettingsKey, 1));
  if (settings) SaveFgrdSettings(settings.get(), s);
}

// The list is not searched, so a path added twice takes two of the 50 places.
int AddExclusion(FgrdSettings* s, const WCHAR* path, DWORD type, bool subfolders, bool temporary) {
  if (s->exclusion_count >= kExclusionsMax) return 0;
  FgrdExclusion& e = s->exclusions[s->exclusion_count++];
  std::memset(&e, 0, sizeof(e));
  CopyString(e.path, path, kExclusionPathChars);  // at most 261 characters
  e.type = type;
  e.subfolders = subfolders ? 1 : 0;
  e.temporary = temporary ? 1 : 0;
  return 1;
}

// Works on the registry alone; settings records in memory keep their temporary entries.
void RemoveTemporaryExclusions() {
  RegistryKey key(ProfileOpen(u"FGRD", kProfile, 1, kSettingsKey, 1));
  if (!key) return;
  DWORD count = 0;
  ReadRegistryDword(key.get(), u"exc_num", &count);
  const std::vector<std::uint8_t> bytes = ReadExc(key.get());
  std::vector<FgrdExclusion> entries(kExclusionsMax);
  const std::uint32_t taken = bytes.empty() ? 0 : DecodeExclusions(bytes.data(), bytes.size(), count, entries.data());
  std::uint32_t kept = 0;
  // kept never runs ahead of i, so compacting in place overwrites no unread entry: with A, B
  // temporary and C, C moves to place 1 and kept ends at 2.
  for (std::uint32_t i = 0; i < taken; ++i)
    if (!entries[i].temporary) entries[kept++] = entries[i];
  int ok = 1;
  WriteExclusions(key.get(), entries.data(), kept, &ok);
}

}  // namespace orvex::fgrd
