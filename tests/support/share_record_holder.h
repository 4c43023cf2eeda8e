// Stands for another process in the middle of an open of a file: holds the
// guard byte of the file's sharing record, so that the layer's opens of it
// wait. And whether a process waits for such a lock now.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "tests/support/test_root.h"

namespace orvex::testing {

class RecordGuardHolder {
 public:
  explicit RecordGuardHolder(const std::string& file) : record_(win::ShareRecordPathOf(file)) {
    fd_ = record_.empty() ? -1 : open(record_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) fchmod(fd_, 0666);  // as the layer leaves its records
    held_ = fd_ >= 0 && Lock(1);
  }
  // As the layer's last user does: the record goes when no one else has a
  // byte of it, so that no later file with the same inode meets it.
  ~RecordGuardHolder() {
    if (fd_ < 0) return;
    if (Lock(0)) unlink(record_.c_str());
    close(fd_);
  }
  RecordGuardHolder(const RecordGuardHolder&) = delete;
  RecordGuardHolder& operator=(const RecordGuardHolder&) = delete;
  bool held() const { return held_; }

 private:
  // A write lock from byte 0 over `length` bytes (0: the whole file).
  bool Lock(off_t length) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = length;
    return fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }

  std::string record_;
  int fd_ = -1;
  bool held_ = false;
};

// True when a thread of the process sleeps on a file lock.
inline bool WaitsForALock(pid_t pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (ReadFileBytes(task.path().string() + "/wchan").find("lk") != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvex::testing
