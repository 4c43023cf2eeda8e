#include "common/profiles.h"

#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace orvex {

using win::ERROR_SUCCESS;
using win::HKEY_LOCAL_MACHINE;

namespace {

constexpr REGSAM kReadWrite = win::KEY_READ | win::KEY_WRITE;

using Key = RegistryKey;

std::u16string RootPath(const WCHAR* module) {
  std::u16string path = ProfileStore::kModulesKey;
  path += u'\\';
  path += module;
  path += u'\\';
  path += ProfileStore::kSettingsKey;
  return path;
}

std::u16string Join(const std::u16string& path, const WCHAR* sub_key) {
  if (!sub_key || !*sub_key) return path;
  return path + u'\\' + sub_key;
}

// The name as the store uses it: at most kProfileNameCapacity - 1 characters.
void UsableName(const WCHAR* name, WCHAR* out) { CopyString(out, name ? name : u"", kProfileNameCapacity); }

// Reads a name value into a kProfileNameCapacity buffer. A longer stored
// name is cut rather than refused, so that it is never mistaken for a
// missing one and overwritten. 1 when a non-empty name was read.
int ReadName(HKEY key, const WCHAR* value_name, WCHAR* out) {
  out[0] = 0;
  if (ReadRegistryString(key, value_name, out, kProfileNameCapacity)) return out[0] != 0;
  DWORD type = 0, size = 0;
  if (win::RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != win::REG_SZ && type != win::REG_EXPAND_SZ) || size == 0)
    return 0;
  std::vector<WCHAR> text(size / 2 + 1, 0);
  DWORD read = size;
  if (win::RegQueryValueExW(key, value_name, nullptr, nullptr,
                            reinterpret_cast<win::BYTE*>(text.data()), &read) != ERROR_SUCCESS)
    return 0;
  CopyString(out, text.data(), kProfileNameCapacity);
  return out[0] != 0;
}

bool SameName(const WCHAR* a, const WCHAR* b) { return win::EqualIgnoreCase(a, b); }

// The name a profile goes by; *usable is false when PROFILE_NAME is missing
// or empty and the key's own name stands in.
void EffectiveName(HKEY profile, const std::u16string& key_name, WCHAR* out, bool* usable) {
  *usable = ReadName(profile, PROFILE_NAME, out) != 0;
  if (!*usable) UsableName(key_name.c_str(), out);
}

// A profile key met on the walk: its number, its key name, the key open for
// reading and the name the profile goes by (`usable` as EffectiveName).
struct StoredProfile {
  int number;
  const std::u16string& key_name;
  HKEY key;
  const WCHAR* name;
  bool usable;
};

// Walks Config000, Config001.. below an open root up to the first missing
// number; with `all` false (profiles off) only the first. `visit` returns
// false to stop. The number of profiles visited.
template <class Visit>
int ForEachProfile(HKEY root, bool all, Visit visit) {
  int number = 0;
  for (;; ++number) {
    std::u16string key_name = ProfileKeyName(number);
    Key profile;
    if (win::RegOpenKeyExW(root, key_name.c_str(), 0, win::KEY_READ, profile.out()) != ERROR_SUCCESS)
      break;
    WCHAR name[kProfileNameCapacity];
    bool usable = false;
    EffectiveName(profile.get(), key_name, name, &usable);
    if (!visit(StoredProfile{number, key_name, profile.get(), name, usable}) || !all) return number + 1;
  }
  return number;
}

// Writes the key's own name as its PROFILE_NAME.
int RepairName(const std::u16string& profile_path, const std::u16string& key_name) {
  Key writable;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, profile_path.c_str(), 0, win::KEY_SET_VALUE,
                         writable.out()) != ERROR_SUCCESS)
    return 0;
  return WriteRegistryString(writable.get(), PROFILE_NAME, key_name.c_str());
}

// The record subkey below a profile: with the requested access first, then
// open-or-create for reading and writing.
HKEY OpenRecord(const std::u16string& profile_path, const WCHAR* sub_key, REGSAM access) {
  std::u16string path = Join(profile_path, sub_key);
  HKEY record = 0;
  if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, path.c_str(), &record, access) == ERROR_SUCCESS) return record;
  record = 0;
  if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, path.c_str(), &record, kReadWrite) == ERROR_SUCCESS)
    return record;
  return 0;
}

// Profile keys are "Config" followed by digits.
bool IsProfileKeyName(const WCHAR* name) {
  std::u16string_view text(name);
  std::u16string_view prefix(ProfileStore::kProfilePrefix);
  if (text.size() <= prefix.size() || !win::EqualIgnoreCase(text.substr(0, prefix.size()), prefix))
    return false;
  for (WCHAR c : text.substr(prefix.size()))
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

std::u16string ProfileKeyName(int number) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + number % 10));
    number /= 10;
  } while (number > 0);
  while (digits.size() < 3) digits.insert(digits.begin(), u'0');
  return ProfileStore::kProfilePrefix + digits;
}

HKEY ProfileOpenRoot(const WCHAR* module, REGSAM access, int* profiles_enabled) {
  if (profiles_enabled) *profiles_enabled = 0;
  if (!module) return 0;
  HKEY root = 0;
  if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, RootPath(module).c_str(), &root, access) != ERROR_SUCCESS)
    return 0;
  if (profiles_enabled) {
    DWORD enabled = 0;
    *profiles_enabled = ReadRegistryDword(root, PROFILES_ENABLED, &enabled) && enabled != 0 ? 1 : 0;
  }
  return root;
}

int ProfileList(const WCHAR* module, WCHAR* buffer, DWORD* size) {
  if (!size) return 0;
  DWORD capacity = buffer ? *size : 0;
  int enabled = 0;
  Key root(ProfileOpenRoot(module, win::KEY_READ, &enabled));
  if (!root) {
    *size = 0;
    return 0;
  }
  std::u16string root_path = RootPath(module);
  DWORD needed = 0;
  bool fits = true;
  ForEachProfile(root.get(), enabled, [&](const StoredProfile& profile) {
    if (!profile.usable) RepairName(Join(root_path, profile.key_name.c_str()), profile.key_name);
    DWORD length = static_cast<DWORD>(win::lstrlenW(profile.name)) + 1;
    // Once one name did not fit, nothing more is written.
    fits = fits && needed + length <= capacity;
    if (fits)
      for (DWORD i = 0; i < length; ++i) buffer[needed + i] = profile.name[i];
    needed += length;
    return true;
  });
  fits = fits && needed + 1 <= capacity;
  if (fits) buffer[needed] = 0;
  *size = needed + 1;
  return fits ? 1 : 0;
}

int ProfileFind(const WCHAR* module, const WCHAR* name, int* count) {
  if (count) *count = 0;
  WCHAR wanted[kProfileNameCapacity];
  UsableName(name, wanted);
  if (!wanted[0]) return -1;
  int enabled = 0;
  Key root(ProfileOpenRoot(module, win::KEY_READ, &enabled));
  if (!root) return -1;
  if (!enabled) {
    if (count) *count = 1;
    return 1;
  }
  int found = -1;
  // With `count` the walk goes on past the match to count the profiles.
  int walked = ForEachProfile(root.get(), true, [&](const StoredProfile& profile) {
    if (found < 0 && SameName(profile.name, wanted)) found = profile.number;
    return found < 0 || count != nullptr;
  });
  if (count) *count = walked;
  return found;
}

HKEY ProfileOpen(const WCHAR* module, const WCHAR* profile_name, int write, const WCHAR* sub_key,
                 int create_profile) {
  if (!module) return 0;
  const REGSAM access = write ? kReadWrite : win::KEY_READ;
  const std::u16string root_path = RootPath(module);
  int enabled = 0;
  Key root(ProfileOpenRoot(module, win::KEY_READ, &enabled));

  WCHAR name[kProfileNameCapacity];
  UsableName(profile_name, name);
  if (!name[0] && root) ReadName(root.get(), PROFILE_CURRENTPROFILE, name);

  Key record;
  int first_missing = 0;
  if (name[0] && root) {
    int walked = ForEachProfile(root.get(), enabled, [&](const StoredProfile& profile) {
      if (SameName(profile.name, name))
        *record.out() = OpenRecord(Join(root_path, profile.key_name.c_str()), sub_key, access);
      return !record;
    });
    // With profiles off a new profile can only be the first.
    first_missing = enabled ? walked : 0;
  }

  std::u16string target;
  // Without a name there is nothing to create under it: an empty
  // PROFILE_NAME would only overwrite the first profile's name.
  if (!record && create_profile && name[0]) {
    target = Join(root_path, ProfileKeyName(first_missing).c_str());
    Key created;
    if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, target.c_str(), created.out(), kReadWrite) ==
        ERROR_SUCCESS) {
      WriteRegistryString(created.get(), PROFILE_NAME, name);
      *record.out() = OpenRecord(target, sub_key, kReadWrite);
    }
  } else if (!record) {
    target = Join(root_path, ProfileKeyName(0).c_str());
    Key first;
    if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, target.c_str(), 0, win::KEY_READ, first.out()) ==
        ERROR_SUCCESS)
      *record.out() = OpenRecord(target, sub_key, access);
  }

  if (!record) {
    Key profile;
    if (RegOpenOrCreate(HKEY_LOCAL_MACHINE, target.c_str(), profile.out(), kReadWrite) ==
        ERROR_SUCCESS) {
      WCHAR stored[kProfileNameCapacity];
      if (!ReadName(profile.get(), PROFILE_NAME, stored)) {
        std::u16string key_name = target.substr(target.rfind(u'\\') + 1);
        WriteRegistryString(profile.get(), PROFILE_NAME, key_name.c_str());
      }
      *record.out() = OpenRecord(target, sub_key, kReadWrite);
    }
  }
  return record.release();
}

HKEY ProfileOpenExisting(const WCHAR* module, const WCHAR* profile_name, const WCHAR* sub_key) {
  if (!module) return 0;
  int enabled = 0;
  Key root(ProfileOpenRoot(module, win::KEY_READ, &enabled));
  if (!root) return 0;
  WCHAR name[kProfileNameCapacity];
  UsableName(profile_name, name);
  if (!name[0]) ReadName(root.get(), PROFILE_CURRENTPROFILE, name);
  const WCHAR* record_key = sub_key ? sub_key : u"";

  if (name[0]) {
    Key record;
    ForEachProfile(root.get(), enabled, [&](const StoredProfile& profile) {
      if (SameName(profile.name, name) &&
          win::RegOpenKeyExW(profile.key, record_key, 0, win::KEY_READ, record.out()) == ERROR_SUCCESS)
        return false;
      return true;
    });
    if (record) return record.release();
  }
  // No profile of that name: the first one.
  Key profile, record;
  if (win::RegOpenKeyExW(root.get(), ProfileKeyName(0).c_str(), 0, win::KEY_READ,
                         profile.out()) != ERROR_SUCCESS ||
      win::RegOpenKeyExW(profile.get(), record_key, 0, win::KEY_READ, record.out()) != ERROR_SUCCESS)
    return 0;
  return record.release();
}

int ProfileGetCurrent(const WCHAR* module, WCHAR* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  buffer[0] = 0;
  Key root(ProfileOpenRoot(module, win::KEY_READ, nullptr));
  if (!root) return 0;
  WCHAR name[kProfileNameCapacity];
  if (ReadName(root.get(), PROFILE_CURRENTPROFILE, name)) CopyString(buffer, name, capacity);
  return buffer[0] != 0 ? 1 : 0;
}

int ProfileMakeCurrent(const WCHAR* module, const WCHAR* name) {
  if (ProfileFind(module, name, nullptr) < 0) return 0;
  WCHAR usable[kProfileNameCapacity];
  UsableName(name, usable);
  Key root(ProfileOpenRoot(module, kReadWrite, nullptr));
  if (!root) return 0;
  return WriteRegistryString(root.get(), PROFILE_CURRENTPROFILE, usable);
}

int ProfileDelete(const WCHAR* module, const WCHAR* name) {
  WCHAR wanted[kProfileNameCapacity];
  UsableName(name, wanted);
  if (!wanted[0] || !module) return 0;
  WCHAR current[kProfileNameCapacity];
  if (ProfileGetCurrent(module, current, kProfileNameCapacity) && SameName(current, wanted)) return 0;
  int enabled = 0;
  {
    Key root(ProfileOpenRoot(module, win::KEY_READ, &enabled));
    if (!root || !enabled) return 0;
  }
  int count = 0;
  int index = ProfileFind(module, wanted, &count);
  if (index < 0) return 0;

  const std::u16string root_path = RootPath(module);
  const std::u16string freed = Join(root_path, ProfileKeyName(index).c_str());
  if (DeleteRegistryTree(HKEY_LOCAL_MACHINE, freed.c_str()) != ERROR_SUCCESS) return 0;
  if (index == count - 1) return 1;
  // The last profile takes the freed number. A failed move is reported: the
  // complete source stays where it was, so nothing is lost.
  const std::u16string last = Join(root_path, ProfileKeyName(count - 1).c_str());
  return MoveRegistryKey(HKEY_LOCAL_MACHINE, last.c_str(), HKEY_LOCAL_MACHINE, freed.c_str(), 1);
}

int ProfileDeleteAll(const WCHAR* module) {
  Key root(ProfileOpenRoot(module, win::KEY_READ, nullptr));
  if (!root) return 0;
  const std::u16string root_path = RootPath(module);
  int result = 1;
  DWORD index = 0;
  for (;;) {
    WCHAR name[256];
    DWORD length = 256;
    if (win::RegEnumKeyExW(root.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    if (!IsProfileKeyName(name)) {
      ++index;
      continue;
    }
    // A deleted key moves the next one to this index; a failed one is passed.
    if (DeleteRegistryTree(HKEY_LOCAL_MACHINE, Join(root_path, name).c_str()) != ERROR_SUCCESS) {
      result = 0;
      ++index;
    }
  }
  return result;
}

}  // namespace orvex
