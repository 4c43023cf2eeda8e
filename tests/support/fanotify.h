// fanotify permission events need CAP_SYS_ADMIN in the first user
// namespace; a namespace of the test's own does not give it.
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace orvex::testing {

inline bool FanotifyPermissionEventsAvailable() {
  int fd = fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace orvex::testing

#define REQUIRE_FANOTIFY()                                      \
  if (!::orvex::testing::FanotifyPermissionEventsAvailable()) \
  GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN (run as root)"
