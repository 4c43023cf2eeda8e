// An open registry key that closes itself.
#pragma once

#include "platform/registry.h"
#include "platform/wintypes.h"

namespace orvex {

class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(win::HKEY key) : key_(key) {}
  ~RegistryKey() { reset(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // For the out-parameter of the opening calls; a key held is closed first.
  win::HKEY* out() {
    reset();
    return &key_;
  }
  win::HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != 0; }
  win::HKEY release() {
    win::HKEY key = key_;
    key_ = 0;
    return key;
  }
  void reset() {
    if (key_) win::RegCloseKey(key_);
    key_ = 0;
  }

 private:
  win::HKEY key_ = 0;
};

}  // namespace orvex
