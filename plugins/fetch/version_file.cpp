/*
 * Turns the sections of an INI version file into a list of items, weighs them against the builds
 * in the registry and the packages in a local folder, and leaves the outcome in the items' flags.
 * ListInstalledBuilds feeds CollectItems, which picks the sections to read; references to further
 * version files are then resolved one file at a time, by absolute path. MatchLocalPackages and
 * MarkInstalledState need the builds that this resolving brings in, and ComputeChoiceFlags reads
 * the flags they leave. kItemChosen carries the decision: on an item it means wanted, on a local
 * package it means keep.
 */
#include "plugins/fetch/version_file.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/registry_access.h"
#include "common/strings.h"
#include "platform/crt.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/fetch/transfers.h"
#include "plugins/fetch/update_packages.h"
#include "plugins/fetch/update_servers.h"

namespace orvex::fetch {

namespace {

constexpr WCHAR kMirrorKey[] = u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Mirror\\Settings\\Config000\\Settings";

std::u16string Text(const WCHAR* file, const WCHAR* section, const WCHAR* key, int capacity,
                    const WCHAR* fallback = u"") {
  // The capacity includes the terminator, so a capacity of 16 yields at most 15 characters and a
  // longer value is cut.
  std::u16string buffer(static_cast<std::size_t>(capacity), u'\0');
  DWORD n = win::GetPrivateProfileStringW(section, key, fallback, buffer.data(), static_cast<DWORD>(capacity), file);
  buffer.resize(n);
  return buffer;
}

std::int32_t Int(const WCHAR* file, const WCHAR* section, const WCHAR* key, std::int32_t fallback) {
  // The API returns an unsigned number; the cast brings back a fallback of -1, which callers use
  // to tell a missing key from 0.
  return static_cast<std::int32_t>(win::GetPrivateProfileIntW(section, key, fallback, file));
}

// The names of a null-separated list.
std::vector<std::u16string> Names(const WCHAR* list, DWORD length) {
  std::vector<std::u16string> out;
  for (DWORD at = 0; at < length;) {
    std::u16string name(list + at);
    // An empty name is the second null that closes the list. "a", null, "bc", null has length 5:
    // the position goes 0, 2, 5 and the loop ends.
    if (name.empty()) break;
    at += static_cast<DWORD>(name.size()) + 1;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::u16string> SectionNames(const WCHAR* file) {
  std::u16string buffer(4096, u'\0');
  DWORD n = win::GetPrivateProfileSectionNamesW(buffer.data(), 4096, file);
  return Names(buffer.data(), n);
}

// Names separated by commas, blanks or tabs.
std::vector<std::u16string> SplitList(const std::u16string& text) {
  std::vector<std::u16string> out;
  std::u16string current;
  // The added comma flushes the last name, which would otherwise stay in `current`. Runs of
  // separators give no empty names, so "a, b" yields two.
  for (char16_t c : text + u",") {
    if (c == u',' || c == u' ' || c == u'\t') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

bool Same(const WCHAR* a, const WCHAR* b) { return win::lstrcmpiW(a, b) == 0; }

// The top byte of a build is its generation, which ComputeChoiceFlags judges separately. Here
// 0x21000005 and 0x22000005 compare as equal.
std::uint32_t Low24(std::uint32_t build) { return build & 0xFFFFFF; }

// Hours since the last attempt, whole, 0 when unknown or not before now.
std::uint32_t HoursSince(std::int32_t last_update_attempt, std::uint32_t now) {
  if (last_update_attempt == -1 || static_cast<std::uint32_t>(last_update_attempt) >= now) return 0;
  return (now - static_cast<std::uint32_t>(last_update_attempt)) / 3600;
}

void AddItem(Items* items, const VersionItem& item) {
  // Neither flag means the section had no `ver` and no nonzero `build`, as when it doesn't exist,
  // so nothing is added.
  if (!(item.flags & (kItemReal | kItemReference))) return;
  for (VersionItem& existing : *items)
    if (Same(existing.name, item.name)) {
      // A name met twice keeps the record read first and only gathers flags. A component that is
      // both mirrored and installed therefore stays one item with kItemMirror set.
      existing.flags |= item.flags;
      return;
    }
  items->push_back(item);
}

void AddSection(const WCHAR* file, const std::u16string& section, std::uint32_t flags, Items* items) {
  VersionItem item;
  ReadVersionSection(file, section.c_str(), &item, false);
  if (item.flags & (kItemReal | kItemReference)) item.flags |= flags;
  AddItem(items, item);
}

bool IsHttp(std::u16string_view text) {
  return text.size() >= 7 && win::EqualIgnoreCase(text.substr(0, 7), u"http://");
}

// Resolves "." and ".." in the part after the root; false when ".." would
// leave the root.
bool StaysBelowRoot(const std::u16string& path, std::size_t root_length) {
  int depth = 0;
  std::size_t at = root_length;
  while (at <= path.size()) {
    std::size_t next = path.find(u'/', at);
    if (next == std::u16string::npos) next = path.size();
    std::u16string_view segment(path.data() + at, next - at);
    if (segment == u"..") {
      // The depth is tested at each step and not just at the end: "a/../../b" goes 1, 0, -1 and is
      // refused, although the last segment would bring it back to 0.
      if (--depth < 0) return false;
    } else if (!segment.empty() && segment != u".") {
      ++depth;
    }
    at = next + 1;
  }
  return true;
}

// The root of an absolute path's own text, as MakeFolderUrl finds it.
std::size_t RootLength(const std::u16string& path) {
  WCHAR url[600], root[600];
  // MakeFolderUrl works in the buffer it is given, so it gets a copy and the caller's path stays
  // whole.
  CopyString(url, path.c_str(), 600);
  MakeFolderUrl(url, 600, root, 600);
  return std::u16string(root).size();
}

}  // namespace

void ReadVersionSection(const WCHAR* file, const WCHAR* section, VersionItem* item, bool keep_name) {
  // With keep_name the record isn't reset: the name and the flags gathered so far survive, which
  // ResolveVerReferences relies on. Without it, the section's own name stands in for a missing
  // `name`.
  if (!keep_name) {
    *item = VersionItem{};
    CopyString(item->name, Text(file, section, u"name", 64, section).c_str(), 64);
  }
  CopyString(item->file, Text(file, section, u"ver", 260).c_str(), 260);
  // A section with `ver` only points to another version file. Its path goes into `file`, and the
  // other keys are left unread until ResolveVerReferences reads the section of that file.
  if (item->file[0]) {
    item->flags |= kItemReference;
    return;
  }
  CopyString(item->language, Text(file, section, u"language", 16).c_str(), 16);
  CopyString(item->platform, Text(file, section, u"platform", 16).c_str(), 16);
  CopyString(item->type, Text(file, section, u"type", 16).c_str(), 16);
  CopyString(item->version, Text(file, section, u"version", 32).c_str(), 32);
  CopyString(item->date, Text(file, section, u"date", 11).c_str(), 11);
  std::u16string display = Text(file, section, u"display_name", 512);
  DecodeDisplayName(display.c_str(), static_cast<int>(display.size()), item->display_name, 128);
  CopyString(item->file, Text(file, section, u"file", 260).c_str(), 260);
  CopyString(item->setup, Text(file, section, u"setup", 16).c_str(), 16);
  CopyString(item->buildregname, Text(file, section, u"buildregname", 32).c_str(), 32);
  std::u16string category = Text(file, section, u"category", 32);
  item->category = Same(category.c_str(), u"engine") ? kCategoryEngine
                   : Same(category.c_str(), u"component") ? kCategoryComponent
                                                            : 0;
  item->build = static_cast<std::uint32_t>(Int(file, section, u"build", 0));
  // Level 0 marks an engine's base package, so a missing level must read as -1 and not as 0.
  item->level = Int(file, section, u"level", -1);
  item->base = Int(file, section, u"base", -1);
  item->size = Int(file, section, u"size", -1);
  if (item->build != 0) item->flags |= kItemReal;
}

// Turns "%41" into "A" and "%u0416" into one UTF-16 unit. A negative length means null-terminated
// text; the result is the number of characters written, without the terminator.
int DecodeDisplayName(const WCHAR* text, int length, WCHAR* out, int capacity) {
  if (capacity <= 0) return 0;
  if (length < 0) length = win::lstrlenW(text);
  auto hex = [](WCHAR c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  int n = 0, i = 0;
  while (i < length && n < capacity - 1) {
    if (text[i] != u'%') {
      out[n++] = text[i++];
      continue;
    }
    const bool wide = i + 1 < length && (text[i + 1] == u'U' || text[i + 1] == u'u');
    const int digits = wide ? 4 : 2;
    int at = i + (wide ? 2 : 1);
    int value = 0;
    // The length is tested before any digit is read, so an escape cut off at the end of the text
    // is never read past it.
    bool ok = at + digits <= length;
    for (int k = 0; ok && k < digits; ++k) {
      int d = hex(text[at + k]);
      if (d < 0) ok = false;
      value = value * 16 + d;
    }
    if (ok) {
      out[n++] = static_cast<WCHAR>(value);
      i = at + digits;
    } else {
      // A percent sign without valid digits stands for itself. Only that one character is
      // consumed, so "50% off" comes out unchanged.
      out[n++] = u'%';
      ++i;
    }
  }
  out[n] = 0;
  return n;
}

bool ReadPackageHeaderItem(const WCHAR* package, VersionItem* item) {
  WCHAR header[260];
  // Only the package's header is unpacked, into a temporary file that is read like any version
  // file and then deleted.
  if (ReadUpdatePackage(package, kNoPayloadTarget, header, 260, true) != 0) return false;
  ReadVersionSection(header, u"update_info", item, false);
  item->flags |= kItemPresent;
  // Replaces the file named in the header with the package's own path, which DeleteUnusedPackages
  // later uses for deletion.
  CopyString(item->file, package, 260);
  DeleteFileRetry(header);
  return true;
}

std::size_t ScanLocalPackages(const WCHAR* folder, Items* list) {
  std::u16string prefix(folder);
  // An empty folder gets no backslash, so the search then runs in the current directory and not in
  // the root of the drive.
  if (!prefix.empty() && prefix.back() != u'\\') prefix += u'\\';
  win::WIN32_FIND_DATAW found;
  HANDLE find = win::FindFirstFileW((prefix + u"*.oup").c_str(), &found);
  if (find == win::INVALID_HANDLE_VALUE) return list->size();
  do {
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    std::u16string path = prefix + found.cFileName;
    VersionItem item;
    // A package whose header can't be read is deleted from the folder at once. The others are
    // appended without a check for equal names.
    if (ReadPackageHeaderItem(path.c_str(), &item)) list->push_back(item);
    else DeleteFileRetry(path.c_str());
  } while (win::FindNextFileW(find, &found));
  win::FindClose(find);
  return list->size();
}

std::size_t ListInstalledBuilds(Installed* list, const WCHAR* version_file) {
  list->clear();
  win::HKEY key = 0;
  // Without this key the list stays empty, which ComputeChoiceFlags reports as
  // kChoiceNothingInstalled.
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kInstalledComponentsKey, 0, win::KEY_READ, &key) != 0) return 0;
  for (const auto& section : SectionNames(version_file)) {
    const WCHAR* s = section.c_str();
    std::u16string regname = Text(version_file, s, u"buildregname", 32);
    // Only an engine's base section (level 0) names the registry value with the installed build.
    // The higher levels are steps of the same engine and would give duplicate entries.
    if (!Same(Text(version_file, s, u"category", 32).c_str(), u"engine") || Int(version_file, s, u"level", -1) != 0 ||
        regname.empty())
      continue;
    InstalledBuild entry{};
    // An engine is entered under its type, not its item name, because CollectItems builds the
    // section names from it and MarkInstalledState compares it with the items' type.
    CopyString(entry.name, Text(version_file, s, u"type", 16, u"xxx").c_str(), 64);
    DWORD build = 0;
    ReadRegistryDword(key, regname.c_str(), &build);
    entry.build = build;
    entry.kind = kInstalledEngine;
    list->push_back(entry);
  }
  for (DWORD index = 0;; ++index) {
    WCHAR name[64];
    // Set anew on each turn, since the call overwrites it with the length of the name found.
    DWORD length = 64;
    if (win::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    InstalledBuild entry{};
    CopyString(entry.name, name, 64);
    win::HKEY sub = 0;
    // A component whose subkey can't be opened is still listed, with build 0, and so counts as
    // older than an item with a real build.
    if (win::RegOpenKeyExW(key, name, 0, win::KEY_READ, &sub) == 0) {
      DWORD build = 0;
      ReadRegistryDword(sub, u"Build", &build);
      entry.build = build;
      win::RegCloseKey(sub);
    }
    entry.kind = kInstalledComponent;
    list->push_back(entry);
  }
  win::RegCloseKey(key);
  return list->size();
}

std::size_t CollectItems(const WCHAR* version_file, Items* items, const Installed& installed,
                         std::int32_t last_update_attempt, bool automatic) {
  const bool mirror = IsMirrorEnabled();
  if (mirror) {
    win::HKEY key = 0;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kMirrorKey, 0, win::KEY_READ, &key) == 0) {
      WCHAR packages[1024] = {}, components[1024] = {};
      ReadRegistryString(key, u"SelectedPackages", packages, 1024);
      ReadRegistryString(key, u"SelectedComponents", components, 1024);
      win::RegCloseKey(key);
      // A selected package is a section whose `components` key lists the sections to take, while
      // selected components name their sections directly.
      for (const auto& package : SplitList(packages))
        for (const auto& section : SplitList(Text(version_file, package.c_str(), u"components", 128)))
          AddSection(version_file, section, kItemMirror, items);
      for (const auto& section : SplitList(components)) AddSection(version_file, section, kItemMirror, items);
    }
  }
  bool skip_components = false;
  if (!mirror && automatic) {
    const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    std::uint32_t d = static_cast<std::uint32_t>(Int(version_file, u"SETUP", u"CompUpgradeProb", 0));
    // The longer the last attempt lies back, the smaller the divisor for the draw below: 24 after
    // 5 hours becomes 4. Zero hours must skip the division.
    if (std::uint32_t hours = HoursSince(last_update_attempt, now)) d /= hours;
    const std::uint32_t max_delay = static_cast<std::uint32_t>(Int(version_file, u"SETUP", u"CompUpgradeMaxDelay", 0));
    // CompUpgradeMaxDelay is a point in time in seconds since 1970. Once it has passed, or when d
    // has dropped to 0, components are no longer held back.
    if (d != 0 && max_delay > now) {
      const std::uint32_t r = static_cast<std::uint32_t>(win::rand());
      // Lets components through in about one of d runs. With d = 4 and r up to 32767, the quotient
      // is 0 for r from 1 to 8191; r = 0 wraps around below zero and skips.
      skip_components = (d * r - 1u) / 32767u != 0;
    }
  }
  // Engines are first assumed to be outdated; MarkInstalledState takes the flag back when the
  // installed build is high enough.
  const std::uint32_t engine_flags = kItemOlderInstalled | (mirror ? kItemMirror : 0);
  for (const InstalledBuild& entry : installed) {
    if (entry.kind == kInstalledEngine) {
      for (int i = 0; i < 10; ++i) {
        std::u16string section = std::u16string(entry.name) + static_cast<char16_t>(u'0' + i);
        VersionItem item;
        ReadVersionSection(version_file, section.c_str(), &item, false);
        // The levels of an engine stand in sections named by type and digit, such as "engine0",
        // "engine1". The first gap ends the chain, so later levels are not seen.
        if (!(item.flags & (kItemReal | kItemReference))) break;
        item.flags |= engine_flags;
        AddItem(items, item);
      }
    } else if (entry.kind == kInstalledComponent && !skip_components) {
      AddSection(version_file, entry.name, 0, items);
    }
  }
  // Starts with everything wanted. The later passes mostly take the flag away.
  for (VersionItem& item : *items) item.flags |= kItemChosen;
  return items->size();
}

bool ListChangedConfigFiles(const WCHAR* version_file, std::vector<ConfigFileEntry>* list) {
  list->clear();
  win::HKEY module = OpenModuleKey(true);
  if (!module) return false;
  win::HKEY stamps = 0;
  LONG opened = RegOpenOrCreate(module, u"CfgTimestamps", &stamps, win::KEY_READ | win::KEY_WRITE);
  win::RegCloseKey(module);
  if (opened != 0) return false;
  const WCHAR* platform = win::CurrentEmulatedPlatform().platform_id == win::VER_PLATFORM_WIN32_NT ? u"winnt" : u"win98";
  for (const auto& section : SectionNames(version_file)) {
    if (section.size() < 6 || !win::EqualIgnoreCase(std::u16string_view(section).substr(0, 6), u"config")) continue;
    const WCHAR* s = section.c_str();
    if (!Same(Text(version_file, s, u"type", 256).c_str(), u"config")) continue;
    // A section without `platform` gets "none", which matches neither test, so it is skipped and
    // not taken as valid for all.
    std::u16string on = Text(version_file, s, u"platform", 256, u"none");
    if (!Same(on.c_str(), u"all") && !Same(on.c_str(), platform)) continue;
    ConfigFileEntry entry{};
    entry.id = Int(version_file, s, u"id", -1);
    entry.Timestamp = Int(version_file, s, u"Timestamp", -1);
    CopyString(entry.file, Text(version_file, s, u"file", 260).c_str(), 260);
    if (entry.id == -1 || !entry.file[0]) continue;
    char name[16];
    // The value is named by the id in upper-case hexadecimal, 26 as "1A". StoreConfigTimestamp
    // must build the same name, or the file would be listed again on each run.
    std::snprintf(name, sizeof(name), "%X", static_cast<unsigned>(entry.id));
    DWORD stored = 0;
    // Any difference counts, not only a newer stamp, so a version file can also bring back an
    // older configuration file.
    if (ReadRegistryDword(stamps, win::WideFromUtf8(name).c_str(), &stored) &&
        stored == static_cast<DWORD>(entry.Timestamp))
      continue;
    entry.flags = kItemChosen;
    list->push_back(entry);
  }
  win::RegCloseKey(stamps);
  return !list->empty();
}

// Records the file as done. Until this has run, ListChangedConfigFiles goes on reporting the
// entry.
void StoreConfigTimestamp(const ConfigFileEntry& entry) {
  win::HKEY module = OpenModuleKey(true);
  if (!module) return;
  win::HKEY stamps = 0;
  if (RegOpenOrCreate(module, u"CfgTimestamps", &stamps, win::KEY_READ | win::KEY_WRITE) == 0) {
    char name[16];
    std::snprintf(name, sizeof(name), "%X", static_cast<unsigned>(entry.id));
    WriteRegistryDword(stamps, win::WideFromUtf8(name).c_str(), static_cast<DWORD>(entry.Timestamp));
    win::RegCloseKey(stamps);
  }
  win::RegCloseKey(module);
}

// Joins a path from a version file to the folder or root of that file. The folder must end in a
// slash and the root must not, since they are put in front of the path as they are. In a folder
// "/a/" below the root, "../b.oup" is accepted and "../../b.oup" is refused.
bool MakeAbsolutePath(const WCHAR* path, const WCHAR* folder, const WCHAR* root, WCHAR* out, int capacity) {
  std::u16string p(path);
  std::replace(p.begin(), p.end(), u'\\', u'/');
  std::u16string result;
  std::size_t root_length;
  // A colon or a leading "//" marks a path that is complete in itself, so it is measured against
  // its own root and not the given one.
  if (p.find(u':') != std::u16string::npos || p.rfind(u"//", 0) == 0) {
    result = p;
    root_length = RootLength(result);
  } else if (!p.empty() && p[0] == u'/') {
    result = std::u16string(root) + p;
    root_length = std::u16string(root).size();
  } else {
    result = std::u16string(folder) + p;
    root_length = std::u16string(root).size();
  }
  // A version file from a web server names web addresses only, and no path
  // leaves the root it stands on.
  const bool refused = (IsHttp(folder) && !IsHttp(result)) || !StaysBelowRoot(result, root_length) ||
                       static_cast<int>(result.size()) >= capacity;
  // A refused path comes out empty instead of cut short, as a cut path could name a different
  // file.
  CopyString(out, refused ? u"" : result.c_str(), capacity);
  return !refused;
}

void MakeItemPathsAbsolute(const WCHAR* base, Items* items) {
  WCHAR folder[600], root[600];
  CopyString(folder, base, 600);
  MakeFolderUrl(folder, 600, root, 600);
  for (VersionItem& item : *items) {
    // A path is joined to a base only once. A second pass with another version file's address must
    // leave the finished ones alone.
    if (item.flags & kItemAbsolute) continue;
    WCHAR absolute[260];
    MakeAbsolutePath(item.file, folder, root, absolute, 260);
    CopyString(item.file, absolute, 260);
    item.flags |= kItemAbsolute;
  }
}

void ResolveVerReferences(const WCHAR* version_file, const WCHAR* url, Items* items) {
  for (VersionItem& item : *items) {
    // Only references to exactly this address are filled in, so MakeItemPathsAbsolute must have
    // run on the items first.
    if (!(item.flags & kItemReference) || !Same(item.file, url)) continue;
    // Both flags go before the section is read: it may turn out to be a reference again, and its
    // path is relative to the new file. MakeItemPathsAbsolute is therefore due once more, with
    // this address as the base.
    item.flags &= ~(kItemReference | kItemAbsolute);
    WCHAR name[64];
    CopyString(name, item.name, 64);
    ReadVersionSection(version_file, name, &item, true);
  }
}

int FirstUnresolvedReference(const Items& items) {
  // Meant for a loop: fetch the file this item names, resolve, and ask again until the result is
  // -1.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].flags & kItemReference) return static_cast<int>(i);
  return -1;
}

namespace {

// The build a chain reaches from the base: each next level whose `base`
// is the build so far.
std::uint32_t ChainBuild(const Items& list, const WCHAR* type, std::uint32_t start) {
  std::uint32_t build = start;
  // From 100, a level 1 with base 100 and build 120 and a level 2 with base 120 and build 130 lead
  // to 130. If level 2 had base 110, the chain would end at 120.
  for (std::int32_t level = 1; level <= 9; ++level) {
    bool found = false;
    for (const VersionItem& item : list)
      if (item.category == kCategoryEngine && Same(item.type, type) && item.level == level &&
          static_cast<std::uint32_t>(item.base) == build) {
        build = item.build;
        found = true;
        break;
      }
    if (!found) break;
  }
  return build;
}

// The item takes the package's record, keeping its own 0x800.
void ReplaceByPackage(VersionItem* item, VersionItem* package) {
  package->flags |= kItemChosen;
  // A package's header knows nothing of what is installed, so this flag is saved across the copy.
  // The package brings kItemPresent and its local path, which spares the download.
  const std::uint32_t older = item->flags & kItemOlderInstalled;
  *item = *package;
  item->flags |= older;
}

}  // namespace

void MatchLocalPackages(Items* items, Items* local) {
  for (VersionItem& item : *items) {
    if (item.category != kCategoryComponent || !(item.flags & kItemChosen)) continue;
    int p = FindItemByName(*local, item.name);
    if (p < 0) continue;
    // The package is marked as in use even when it is older than the item, so DeleteUnusedPackages
    // keeps it.
    VersionItem& package = (*local)[p];
    package.flags |= kItemChosen;
    if (Low24(package.build) >= Low24(item.build)) ReplaceByPackage(&item, &package);
  }
  for (std::size_t b = 0; b < items->size(); ++b) {
    // A copy, because the inner loop may overwrite this very item while its type is still being
    // compared.
    const VersionItem base = (*items)[b];
    if (base.category != kCategoryEngine || base.level != 0) continue;
    int p = FindItemByName(*local, base.name);
    if (p < 0) continue;
    const std::uint32_t v = ChainBuild(*items, base.type, base.build);
    const std::uint32_t l = ChainBuild(*local, base.type, (*local)[p].build);
    for (VersionItem& item : *items) {
      if (item.category != kCategoryEngine || !Same(item.type, base.type)) continue;
      int q = FindItemByName(*local, item.name);
      // Engines are judged by the build their whole chain reaches. If the local chain gets at
      // least as far, it is used as a set, and items without a package in it are dropped.
      if (l >= v) {
        if (q >= 0) ReplaceByPackage(&item, &(*local)[q]);
        else item.flags &= ~(kItemChosen | kItemOlderInstalled);
      } else if (q >= 0 && Low24((*local)[q].build) == Low24(item.build)) {
        ReplaceByPackage(&item, &(*local)[q]);
      }
    }
  }
}

void MarkInstalledState(Installed* installed, Items* items) {
  const bool mirror = IsMirrorEnabled();
  for (InstalledBuild& entry : *installed) {
    if (entry.kind != kInstalledEngine) continue;
    std::uint32_t highest = 0;
    for (const VersionItem& item : *items)
      if (Same(item.type, entry.name)) highest = std::max(highest, item.build);
    // An engine is current once it has the highest build of its type; the single levels don't
    // matter. With no item of that type the highest is 0, which also counts as current.
    if (entry.build < highest) continue;
    entry.flags |= kInstalledUpToDate;
    for (VersionItem& item : *items) {
      if (!Same(item.type, entry.name)) continue;
      item.flags &= ~kItemOlderInstalled;
      // A mirror still needs the packages it doesn't hold yet, even if this machine is up to date.
      if (!(mirror && !(item.flags & kItemPresent))) item.flags &= ~kItemChosen;
    }
  }
  for (VersionItem& item : *items) {
    if (item.category != kCategoryComponent) continue;
    int e = FindInstalledByName(*installed, item.name);
    if (e >= 0) {
      item.flags |= kItemOlderInstalled;
      // Compares without the generation byte, so a change of generation alone doesn't make a
      // component outdated here.
      if (Low24((*installed)[e].build) >= Low24(item.build)) {
        if (!(item.flags & kItemMirror)) item.flags &= ~kItemChosen;
        item.flags &= ~kItemOlderInstalled;
        (*installed)[e].flags |= kInstalledUpToDate;
      }
    }
    if (item.build == 0) item.flags &= ~kItemChosen;
  }
}

std::uint32_t ComputeChoiceFlags(const Items& items, const Installed& installed) {
  if (installed.empty()) return kChoiceNothingInstalled;
  std::uint32_t g = 0;
  for (const InstalledBuild& entry : installed)
    if (entry.kind == kInstalledComponent) {
      // The top byte is the component generation and its upper half the main one: build 0x21000123
      // gives g = 0x21 and n = 2. The first installed component speaks for all; the checks at the
      // end find those that differ.
      g = entry.build >> 24;
      break;
    }
  const std::uint32_t n = g >> 4;
  std::uint32_t top = n;
  std::uint32_t flags = 0;
  for (const VersionItem& item : items) {
    if (item.category != kCategoryEngine) continue;
    // The base of a level 0 engine carries the main generation in its top four bits, so 0x30000000
    // against n = 2 means a new generation.
    if (item.level == 0) top = std::max(top, static_cast<std::uint32_t>(item.base) >> 28);
    if (((item.flags & kItemChosen) && !(item.flags & kItemPresent)) || (item.flags & kItemOlderInstalled))
      flags |= kChoiceEngine;
  }
  if (top > n) flags |= kChoiceNewGeneration;
  std::uint32_t e = g;
  for (const VersionItem& item : items) {
    if (item.category != kCategoryComponent || !(item.flags & kItemChosen)) continue;
    // Already here and not newer than what is installed, so there is nothing to do for it.
    if ((item.flags & kItemPresent) && !(item.flags & kItemOlderInstalled)) continue;
    flags |= kChoiceComponent;
    if (item.flags & kItemMirror) flags |= kChoiceMirror;
    int i = FindInstalledByName(installed, item.name);
    if (i >= 0 && installed[i].build < item.build) flags |= kChoiceComponentNewer;
    if ((item.build >> 24) != g) {
      flags |= kChoiceComponentGeneration;
      e = item.build >> 24;
    }
  }
  // Components must end up in the same main generation as the engines; otherwise the run would
  // leave a mix.
  if ((e >> 4) != top) return flags | kChoiceInconsistent;
  std::uint32_t mask;
  if (flags & kChoiceComponentGeneration) mask = 0xFF000000u;
  else if (flags & kChoiceNewGeneration) mask = 0xF0000000u;
  else return flags;
  // With e = 0x31 and the whole top byte compared, each chosen component must have 0x31 there; a
  // build of 0x30000456 makes the set inconsistent.
  const std::uint32_t wanted = (e << 24) & mask;
  for (const VersionItem& item : items)
    if (item.category == kCategoryComponent && (item.flags & kItemChosen) && (item.build & mask) != wanted)
      return flags | kChoiceInconsistent;
  // Installed components after the run: a chosen one at its item's build.
  for (const InstalledBuild& entry : installed) {
    if (entry.kind != kInstalledComponent) continue;
    std::uint32_t build = entry.build;
    int i = FindItemByName(items, entry.name);
    if (i >= 0 && (items[i].flags & kItemChosen)) build = items[i].build;
    // An installed component that isn't being replaced keeps its old generation, which is enough
    // to make the result inconsistent.
    if ((build & mask) != wanted) return flags | kChoiceInconsistent;
  }
  return flags;
}

void DropComponentItems(Items* items) {
  for (VersionItem& item : *items) {
    // Whatever isn't an engine is treated as a component here, including items with category 0.
    if (item.category == kCategoryEngine) continue;
    // Mirror items stay chosen, so they are still fetched, but no longer count as updates for this
    // machine.
    if (item.flags & kItemMirror) item.flags &= ~kItemOlderInstalled;
    else item.flags &= ~kItemChosen;
  }
}

int FirstItemToFetch(const Items& items) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if ((items[i].flags & kItemChosen) && !(items[i].flags & kItemPresent)) return static_cast<int>(i);
  return -1;
}

void UnmarkLocalPackages(Items* local, const WCHAR* name) {
  // Taking the mark away hands the package over to the next DeleteUnusedPackages.
  for (VersionItem& package : *local)
    if (Same(package.name, name)) package.flags &= ~kItemChosen;
}

// Must run after MatchLocalPackages: packages come from ScanLocalPackages without kItemChosen, so
// an earlier call would delete them all.
void DeleteUnusedPackages(const Items& local) {
  for (const VersionItem& package : local)
    if (!(package.flags & kItemChosen)) DeleteFileRetry(package.file);
}

void SumItemSizes(const Items& items, std::uint32_t* engines, std::uint32_t* components, WCHAR* version,
                  int capacity) {
  *engines = *components = 0;
  if (version && capacity > 0) version[0] = 0;
  std::uint32_t best = 0;
  bool any = false;
  for (const VersionItem& item : items) {
    // Only what still has to be downloaded counts towards the sums and the version shown.
    if (!(item.flags & kItemChosen) || (item.flags & kItemPresent)) continue;
    if (item.category == kCategoryEngine) *engines += static_cast<std::uint32_t>(item.size);
    else if (item.category == kCategoryComponent) *components += static_cast<std::uint32_t>(item.size);
    // The version text comes from the highest build among these items. `any` lets the first one in
    // even when its build is 0.
    if (Same(item.type, u"engine") && (!any || item.build > best)) {
      any = true;
      best = item.build;
      if (version) CopyString(version, item.version, capacity);
    }
  }
}

int FindEngineItem(std::int32_t level, const Items& items, const WCHAR* type) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].category == kCategoryEngine && items[i].level == level && Same(items[i].type, type))
      return static_cast<int>(i);
  return -1;
}

// Returns the first match, ignoring case. AddItem keeps names unique in its list, but a list of
// local packages may hold the same name twice.
int FindItemByName(const Items& items, const WCHAR* name) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (Same(items[i].name, name)) return static_cast<int>(i);
  return -1;
}

int FindInstalledByName(const Installed& installed, const WCHAR* name) {
  for (std::size_t i = 0; i < installed.size(); ++i)
    if (Same(installed[i].name, name)) return static_cast<int>(i);
  return -1;
}

bool IsMirrorEnabled() {
  win::HKEY key = 0;
  // A missing key means the same as a value of 0: no mirror. The registry is read on each call, so
  // a change takes effect at once.
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kMirrorKey, 0, win::KEY_READ, &key) != 0) return false;
  DWORD enabled = 0;
  ReadRegistryDword(key, u"Enabled", &enabled);
  win::RegCloseKey(key);
  return enabled != 0;
}

void ApplyVersionSettings(const WCHAR* version_file) {
  std::u16string buffer(32768, u'\0');
  DWORD n = win::GetPrivateProfileSectionW(u"Settings", buffer.data(), 32768, version_file);
  // The shortest usable line, one letter and "=", already counts 3 with its null.
  if (n < 3) return;
  win::HKEY key = 0;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Misc", &key,
                      win::KEY_READ | win::KEY_WRITE) != 0)
    return;
  for (const auto& line : Names(buffer.data(), n)) {
    // Splits at the first "=", so the value may contain more of them.
    std::size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) continue;
    std::u16string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name.size() > 4 && win::EqualIgnoreCase(std::u16string_view(name).substr(0, 4), u"STR_")) {
      std::u16string target = name.substr(4);
      // The prefix gives the type and is not part of the stored name. An empty value removes the
      // entry, for numbers as well as for text.
      if (value.empty()) win::RegDeleteValueW(key, target.c_str());
      else WriteRegistryString(key, target.c_str(), value.c_str());
    } else if (name.size() > 3 && win::EqualIgnoreCase(std::u16string_view(name).substr(0, 3), u"DW_")) {
      std::u16string target = name.substr(3);
      if (value.empty()) {
        win::RegDeleteValueW(key, target.c_str());
      } else {
        DWORD number = 0;
        for (char16_t c : value) {
          // Reads up to the first character that isn't a digit: "12x" gives 12 and "x" gives 0.
          // Larger numbers wrap at 32 bits.
          if (c < u'0' || c > u'9') break;
          number = number * 10 + (c - u'0');
        }
        WriteRegistryDword(key, target.c_str(), number);
      }
    }
  }
  win::RegCloseKey(key);
}

}  // namespace orvex::fetch
