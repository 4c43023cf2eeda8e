// Short registry reads and writes below HKEY_LOCAL_MACHINE for tests that
// set up or inspect a store.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace orvex::testing {

// A key that passes as its HKEY, so that test calls stay short.
class Key : public RegistryKey {
 public:
  using RegistryKey::RegistryKey;
  operator win::HKEY() const { return get(); }
};

inline bool Exists(const std::u16string& path) {
  Key key;
  return win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) ==
         win::ERROR_SUCCESS;
}

// The string value, or "<none>" when the key or the value cannot be read.
inline std::u16string ReadText(const std::u16string& path, const char16_t* name) {
  Key key;
  char16_t text[1024] = {};
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) !=
          win::ERROR_SUCCESS ||
      !ReadRegistryString(key, name, text, 1024))
    return u"<none>";
  return text;
}

// Both create the key when it is missing.
inline void WriteText(const std::u16string& path, const char16_t* name, const char16_t* text) {
  Key key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), key.out(), win::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(WriteRegistryString(key, name, text), 1);
}

inline void WriteDword(const std::u16string& path, const char16_t* name, win::DWORD value) {
  Key key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), key.out(), win::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(WriteRegistryDword(key, name, value), 1);
}

}  // namespace orvex::testing
