// Administrator rights in tests. The layer grants them to the effective uid
// 0: a test that needs them as another user takes a user namespace of its
// own (each test runs in a process of its own); a test that needs a user
// without them drops its effective uid for a while when it runs as root.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvex::testing {

inline bool EnsureAdmin() {
  if (geteuid() == 0) return true;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  auto put = [](const char* path, const std::string& text) {
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  return geteuid() == 0;
}

// Without administrator rights while it lives.
class ScopedNonAdmin {
 public:
  ScopedNonAdmin() {
    if (geteuid() == 0) dropped_ = seteuid(65534) == 0;
  }
  ~ScopedNonAdmin() {
    if (dropped_) (void)!seteuid(0);
  }
  bool ok() const { return geteuid() != 0; }

 private:
  bool dropped_ = false;
};

}  // namespace orvex::testing
