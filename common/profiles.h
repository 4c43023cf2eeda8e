// Settings profiles: a module keeps its settings as named profiles below
// HKEY_LOCAL_MACHINE "SOFTWARE\Trelane\Orx\CurrentVersion\Modules\<module>\Settings":
//
//   PROFILES_ENABLED        REG_DWORD  not 0: several profiles; else only the first
//   PROFILE_CURRENTPROFILE  REG_SZ     name of the current profile
//   Config000, Config001..  subkeys    the profiles, numbered densely from 000;
//                                      the first missing number ends the list
//     PROFILE_NAME          REG_SZ     the profile's display name
//     <owner>               subkey     one per settings record
//
// Names are compared without regard to case (Cyrillic too) and at most
// kProfileNameCapacity - 1 characters of a name are used. A profile key
// without a usable PROFILE_NAME goes by its own key name ("Config000") and is
// repaired to it on listing and on opening.
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::HKEY;
using win::REGSAM;
using win::WCHAR;

inline constexpr const WCHAR* PROFILES_ENABLED = u"PROFILES_ENABLED";
inline constexpr const WCHAR* PROFILE_CURRENTPROFILE = u"PROFILE_CURRENTPROFILE";
inline constexpr const WCHAR* PROFILE_NAME = u"PROFILE_NAME";

// A profile name with its terminator.
inline constexpr int kProfileNameCapacity = 64;

// The layout above, for callers that build paths into it.
struct ProfileStore {
  static constexpr const WCHAR* kModulesKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules";
  static constexpr const WCHAR* kSettingsKey = u"Settings";
  static constexpr const WCHAR* kProfilePrefix = u"Config";  // then %03d
};

// The key name of profile `number`: "Config000", "Config001"..
std::u16string ProfileKeyName(int number);

// Opens the module's Settings key with `access` (write access creates it).
// *profiles_enabled (may be null) is 1 when PROFILES_ENABLED reads not 0.
// The key, or 0.
HKEY ProfileOpenRoot(const WCHAR* module, REGSAM access, int* profiles_enabled);

// The profile names as terminated strings followed by an empty one. *size
// is the buffer's size in characters on the way in and the size the whole
// list needs on the way out (0 when the store does not open). 1 when it fit;
// nothing is written past the buffer. With profiles off only the first.
int ProfileList(const WCHAR* module, WCHAR* buffer, DWORD* size);

// Number of the first profile of that name, or -1 (empty name, no store).
// With `count`, the walk goes on to the end and *count is the number of
// profiles. With profiles off any non-empty name is found: 1, count 1.
int ProfileFind(const WCHAR* module, const WCHAR* name, int* count);

// Opens the record subkey `sub_key` of the named profile (empty or null:
// the current one), for reading and writing when `write` is set. A profile
// that is not found is created with `create_profile`; otherwise the first
// profile is used, created when the store is empty. The key, or 0.
HKEY ProfileOpen(const WCHAR* module, const WCHAR* profile, int write, const WCHAR* sub_key,
                 int create_profile);

// As ProfileOpen without creating or repairing anything: the record subkey
// of the named (or current) profile, else of the first one, opened for
// reading. 0 when it does not exist.
HKEY ProfileOpenExisting(const WCHAR* module, const WCHAR* profile, const WCHAR* sub_key);

// Reads PROFILE_CURRENTPROFILE; 1 when it is not empty, else 0 with an empty
// buffer. Capacity in characters.
int ProfileGetCurrent(const WCHAR* module, WCHAR* buffer, int capacity);

// 0 when the profile is not found; else stores it as the current one and
// returns the write's result.
int ProfileMakeCurrent(const WCHAR* module, const WCHAR* name);

// Deletes a profile and moves the last one into its number so that the
// numbers stay dense. Refuses an empty name, the current profile and a store
// with profiles off. 1 only when the delete and the move both succeeded.
int ProfileDelete(const WCHAR* module, const WCHAR* name);

// Deletes every Config key tree. 0 when the store does not open or a
// delete failed.
int ProfileDeleteAll(const WCHAR* module);

}  // namespace orvex
