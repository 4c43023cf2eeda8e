// Closes a kernel handle at the end of a scope, for tests.
#pragma once

#include "platform/handles.h"

namespace orvex::testing {

struct Handle {
  explicit Handle(win::HANDLE h = 0) : value(h) {}
  ~Handle() {
    if (value) win::CloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  win::HANDLE value;
  operator win::HANDLE() const { return value; }
};

}  // namespace orvex::testing
