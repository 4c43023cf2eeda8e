/*
 * Typed reads, writes, copies and deletes over the platform's registry calls; the int functions
 * report 1 or 0, the LONG ones a registry error code. The value reads probe type and size first,
 * refuse what does not match, then fetch exactly that many bytes. Copying a key and copying its
 * contents call each other to go down a tree, and a move is such a copy followed by a tree delete.
 * The install folder and build lookups read through the same helpers.
 */
#include "common/registry_access.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace orvex {

using win::BYTE;
using win::ERROR_SUCCESS;

namespace {

// DeleteRegistryTree's name buffer, in characters.
constexpr DWORD kTreeNameCapacity = 512;

// Type and stored size of a value; false when it cannot be read.
bool ProbeValue(HKEY key, const WCHAR* name, DWORD* type, DWORD* size) {
  *size = 0;
  return win::RegQueryValueExW(key, name, nullptr, type, nullptr, size) == ERROR_SUCCESS;
}

// Reads exactly `size` bytes; false when the value changed size meanwhile.
bool ReadExactly(HKEY key, const WCHAR* name, void* data, DWORD size) {
  DWORD read = size;
  // A value that grew fails the query itself because the buffer is too small; one that shrank is
  // caught by comparing the sizes.
  return win::RegQueryValueExW(key, name, nullptr, nullptr, static_cast<BYTE*>(data), &read) ==
             ERROR_SUCCESS &&
         read == size;
}

// Closes its key at the end of the scope, so early returns need no cleanup. It cannot be copied,
// since two holders would close the same handle. out() does not close a key already held, so use
// it once per object.
class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (key_) win::RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = 0;
};

}  // namespace

int ProductKeyExists() {
  ScopedKey key;
  return win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductRootKey, 0, win::KEY_READ, key.out()) ==
                 ERROR_SUCCESS
             ? 1
             : 0;
}

LONG RegOpenOrCreate(HKEY root, const WCHAR* sub_key, HKEY* key, REGSAM access) {
  // All bits of KEY_WRITE must be present: KEY_READ shares a standard-rights bit with it, so a
  // plain non-zero test would create keys on read access.
  if ((access & win::KEY_WRITE) == win::KEY_WRITE) {
    return win::RegCreateKeyExW(root, sub_key, 0, nullptr, win::REG_OPTION_NON_VOLATILE, access,
                                nullptr, key, nullptr);
  }
  return win::RegOpenKeyExW(root, sub_key, 0, access, key);
}

int ReadRegistryDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD type = 0, size = 0;
  if (!value || !ProbeValue(key, name, &type, &size)) return 0;
  if (type != win::REG_DWORD || size != sizeof(DWORD)) return 0;
  DWORD read = 0;
  if (!ReadExactly(key, name, &read, sizeof(read))) return 0;
  *value = read;
  return 1;
}

int ReadRegistryString(HKEY key, const WCHAR* name, WCHAR* buffer, int capacity) {
  DWORD type = 0, size = 0;
  if (!buffer || capacity <= 0 || !ProbeValue(key, name, &type, &size)) return 0;
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return 0;
  // This byte limit also bounds the copy below, which takes along whatever follows the terminator.
  // With capacity 4, "abc" and its terminator fill the 8 bytes and fit; an unterminated "abcd"
  // passes here too but is refused by its length of 4.
  if (size > 2u * static_cast<DWORD>(capacity)) return 0;
  // Read aside first: whether the text fits is known only from its bytes.
  std::vector<WCHAR> stored((size + 1) / 2 + 1, 0);
  if (!ReadExactly(key, name, stored.data(), size)) return 0;
  // An odd last byte is not counted as a character: 5 bytes give 2.
  std::size_t whole = size / 2;
  std::size_t length = 0;
  while (length < whole && stored[length] != 0) ++length;
  // A stored text without a terminator is terminated here, which needs one
  // character of the buffer; a text that fills every character is refused.
  if (length >= static_cast<std::size_t>(capacity)) return 0;
  std::memcpy(buffer, stored.data(), size);
  buffer[length] = 0;
  return 1;
}

int ReadRegistryBinary(HKEY key, const WCHAR* name, void* buffer, DWORD capacity) {
  DWORD type = 0, size = 0;
  if (!ProbeValue(key, name, &type, &size)) return 0;
  // A shorter value is accepted and the stored size is not reported to the caller.
  if (type != win::REG_BINARY || size > capacity) return 0;
  if (size && !buffer) return 0;
  return ReadExactly(key, name, buffer, size) ? 1 : 0;
}

int ReadRegistryScrambled(HKEY key, const WCHAR* name, WCHAR* buffer, int capacity) {
  DWORD type = 0, size = 0;
  if (!ProbeValue(key, name, &type, &size)) return 0;
  if (type != win::REG_BINARY || size >= kScrambledValueLimit) return 0;
  WCHAR work[kScrambledValueLimit / sizeof(WCHAR)] = {};
  if (!ReadExactly(key, name, work, size)) return 0;
  // The write side makes the same call, so reading relies on a second pass undoing the first.
  ScrambleBuffer(work, 0, size);
  // size < 1024, so the terminator lands at index 511 at most.
  work[size / 2] = 0;
  return CopyStringTo(work, buffer, capacity) ? 1 : 0;
}

int WriteRegistryValue(HKEY key, const WCHAR* name, DWORD type, const void* data, DWORD size) {
  return win::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS
             ? 1
             : 0;
}

int WriteRegistryDword(HKEY key, const WCHAR* name, DWORD value) {
  return WriteRegistryValue(key, name, win::REG_DWORD, &value, sizeof(value));
}

int WriteRegistryString(HKEY key, const WCHAR* name, const WCHAR* text) {
  if (!text) text = u"";
  // The terminator is stored too: "abc" takes (3 + 1) * 2 = 8 bytes.
  DWORD size = static_cast<DWORD>(win::lstrlenW(text) + 1) * sizeof(WCHAR);
  return WriteRegistryValue(key, name, win::REG_SZ, text, size);
}

int WriteRegistryBinary(HKEY key, const WCHAR* name, const void* data, DWORD size) {
  return WriteRegistryValue(key, name, win::REG_BINARY, data, size);
}

int WriteRegistryScrambled(HKEY key, const WCHAR* name, const WCHAR* text) {
  WCHAR work[kScrambledMaxChars + 1] = {};
  CopyStringTo(text ? text : u"", work, kScrambledMaxChars + 1);
  // Measured before scrambling, because scrambled data may contain zero characters. The terminator
  // is not stored; the reader puts it back.
  DWORD size = static_cast<DWORD>(win::lstrlenW(work)) * sizeof(WCHAR);
  ScrambleBuffer(work, 0, size);
  return WriteRegistryValue(key, name, win::REG_BINARY, work, size);
}

// Works depth first, since RegDeleteKeyW refuses a key that still has subkeys. A child that cannot
// be deleted therefore makes its parent fail as well, while siblings deleted before it stay
// deleted.
LONG DeleteRegistryTree(HKEY root, const WCHAR* sub_key) {
  HKEY key = 0;
  if (win::RegOpenKeyExW(root, sub_key, 0,
                         win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE,
                         &key) == ERROR_SUCCESS) {
    // Always index 0: each deleted child moves the next one there.
    for (;;) {
      WCHAR name[kTreeNameCapacity];
      DWORD length = kTreeNameCapacity;
      if (win::RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      // The failed child stays at index 0, so going on would meet it again without end.
      if (DeleteRegistryTree(key, name) != ERROR_SUCCESS) break;
    }
    win::RegCloseKey(key);
  }
  return win::RegDeleteKeyW(root, sub_key);
}

int ReadInstallDir(WCHAR* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  buffer[0] = 0;
  ScopedKey info;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, info.out()) !=
      ERROR_SUCCESS)
    return 0;
  // The result can be ignored: a failed read leaves the empty string set above.
  ReadRegistryString(info.get(), kInstallDirValue, buffer, capacity);
  return buffer[0] != 0 ? 1 : 0;
}

int MakeInstalledComponentName(const WCHAR* name, WCHAR* buffer, int capacity) {
  constexpr int kLanguageChars = 64;
  WCHAR language[kLanguageChars] = {};
  {
    ScopedKey info;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, info.out()) !=
            ERROR_SUCCESS ||
        !ReadRegistryString(info.get(), u"Language", language, kLanguageChars))
      return 0;
  }
  const WCHAR* prefix = IsWindowsNT() ? u"ORVEXMOD_WINNT_" : u"ORVEXMOD_WIN98_";
  // Checked up front so that a name is never cut. The prefix has 15 characters, so language "en"
  // and name "core" make 15 + 2 + 1 + 4 = 22 and need a capacity of 23.
  if (win::lstrlenW(prefix) + win::lstrlenW(language) + 1 + win::lstrlenW(name) >= capacity) return 0;
  CopyString(buffer, prefix, capacity);
  AppendString(buffer, language, capacity);
  AppendString(buffer, u"_", capacity);
  AppendString(buffer, name, capacity);
  return 1;
}

DWORD GetInstalledBuild(const WCHAR* name) {
  constexpr int kComponentChars = 256;
  WCHAR component[kComponentChars];
  if (!MakeInstalledComponentName(name, component, kComponentChars)) return 0;
  const std::u16string path = std::u16string(kInstalledComponentsKey) + u"\\" + component;
  ScopedKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) != ERROR_SUCCESS)
    return 0;
  DWORD build = 0;
  // 0 covers a missing key, an unreadable value and a stored 0 alike.
  return ReadRegistryDword(key.get(), u"Build", &build) ? build : 0;
}

// A failed item sets the result to 0 but the loops go on, so a 0 can leave a partial copy in the
// destination.
int CopyRegistryValues(HKEY source, HKEY destination, int recurse) {
  DWORD sub_keys = 0, longest_sub_key = 0, values = 0, longest_value_name = 0, largest_data = 0;
  if (win::RegQueryInfoKeyW(source, nullptr, nullptr, nullptr, &sub_keys, &longest_sub_key, nullptr,
                            &values, &longest_value_name, &largest_data, nullptr,
                            nullptr) != ERROR_SUCCESS)
    return 0;
  // The reported lengths leave out the terminator, and one buffer serves both loops: with a
  // longest subkey of 9 and value name of 14 it holds 15 characters.
  DWORD name_capacity = (longest_sub_key > longest_value_name ? longest_sub_key : longest_value_name) + 1;
  std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[largest_data ? largest_data : 1]);
  std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[name_capacity]);
  if (!data || !name) return 0;

  int result = 1;
  if (recurse) {
    for (DWORD i = 0; i < sub_keys; ++i) {
      DWORD length = name_capacity;
      if (win::RegEnumKeyExW(source, i, name.get(), &length, nullptr, nullptr, nullptr, nullptr) !=
              ERROR_SUCCESS ||
          !CopyRegistryKey(source, name.get(), destination, name.get(), recurse))
        result = 0;
    }
  }
  for (DWORD i = 0; i < values; ++i) {
    // The call overwrites length and size with the item's own, so both are reset to the full
    // capacity each round.
    DWORD length = name_capacity, type = 0, size = largest_data;
    if (win::RegEnumValueW(source, i, name.get(), &length, nullptr, &type, data.get(), &size) !=
            ERROR_SUCCESS ||
        win::RegSetValueExW(destination, name.get(), 0, type, data.get(), size) != ERROR_SUCCESS)
      result = 0;
  }
  return result;
}

int CopyRegistryKey(HKEY source_root, const WCHAR* source_sub_key, HKEY destination_root,
                    const WCHAR* destination_sub_key, int recurse) {
  ScopedKey source, destination;
  if (win::RegOpenKeyExW(source_root, source_sub_key, 0, win::KEY_READ, source.out()) != ERROR_SUCCESS)
    return 0;
  // KEY_WRITE creates a missing destination; an existing one is merged into, keeping values the
  // source does not have.
  if (RegOpenOrCreate(destination_root, destination_sub_key, destination.out(), win::KEY_WRITE) !=
      ERROR_SUCCESS)
    return 0;
  return CopyRegistryValues(source.get(), destination.get(), recurse);
}

int MoveRegistryKey(HKEY source_root, const WCHAR* source_sub_key, HKEY destination_root,
                    const WCHAR* destination_sub_key, int recurse) {
  // The source is not touched until the copy has fully succeeded, so a failure here leaves it
  // whole.
  if (!CopyRegistryKey(source_root, source_sub_key, destination_root, destination_sub_key, recurse))
    return 0;
  // A 0 from this step means the copy is complete but the source, or part of it, is still there.
  return DeleteRegistryTree(source_root, source_sub_key) == ERROR_SUCCESS ? 1 : 0;
}

}  // namespace orvex
