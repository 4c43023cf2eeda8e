// The file monitor: fanotify permission events on the watched folders, one
// port request per check, the device "FGRD" with its control codes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/served_devices.h"
#include "plugins/fgrd/fgrd_records.h"
#include "platform/wintypes.h"

namespace orvex::fgrd {

using win::DWORD;
using win::HANDLE;

// The codes and records are the module's (plugins/fgrd/fgrd_records.h).
constexpr std::size_t kFetchEventSize = sizeof(FgrdFetchReply);
constexpr std::size_t kDriverEventSize = sizeof(FgrdDriverEvent);
constexpr std::size_t kStatisticsSize = sizeof(FgrdDriverStatistics);
constexpr std::size_t kNameSize = kNameBufferSize;
constexpr std::size_t kFloppyRequestSize = sizeof(FgrdFloppyRequest);

// The port request after its 24-byte head.
constexpr std::size_t kRequestCommand = offsetof(FgrdPortRequest, command);
constexpr std::size_t kRequestNameFlags = offsetof(FgrdPortRequest, name_flags);
constexpr std::size_t kRequestProcess = offsetof(FgrdPortRequest, process_id);
constexpr std::size_t kRequestKind = offsetof(FgrdPortRequest, kind);
constexpr std::size_t kRequestThread = offsetof(FgrdPortRequest, unused);
constexpr std::size_t kRequestNameLength = offsetof(FgrdPortRequest, name_length);
constexpr std::size_t kRequestVolumeOffset = offsetof(FgrdPortRequest, volume_offset);
constexpr std::size_t kRequestPathFlags = offsetof(FgrdPortRequest, path_flags);
constexpr std::size_t kRequestName = kPortNameOffset;

struct Settings {
  bool check_on_open = true;
  bool check_on_execute = true;
  bool check_on_create = true;
  bool check_on_rename = true;
  bool cache_enable = true;
  bool media_local = true;
  bool media_network = true;
  std::vector<std::string> watch_paths;  // Linux folders; empty: the mounts
  std::vector<std::pair<std::string, bool>> excluded;  // folder or file, with subfolders
  DWORD answer_timeout_ms = 10000;
};

// Reads the service key's parameters and profile "Default".
Settings ReadSettings();

// Packs a name: a byte per character from 1 to 255, else 0 and the
// character as u16.
std::vector<std::uint8_t> PackName(std::u16string_view name);

class FileMonitor {
 public:
  FileMonitor() = default;
  ~FileMonitor() { Stop(); }
  // Serves the device and starts watching; false with the reason on
  // standard error when fanotify or the device cannot be had.
  bool Start();
  void Stop();

 private:
  struct Check {
    int fd = -1;
    std::u16string nt_path;
    std::uint16_t volume_offset = 0;
    std::uint8_t path_flags = 0;
    std::uint8_t kind = 0;
    std::uint32_t pid = 0, tid = 0;
    std::uint32_t name_id = 0;
    std::chrono::steady_clock::time_point deadline;
    bool answered = false;
    bool permission = true;  // else a notification: checked after the fact
  };

  void ReadLoop();
  void TakeEvents(int group_fd);
  void TakeNameEvents();
  // Opens and queues the files renamed into the watched folders. Their
  // opens raise permission events of the driver's own, which the read loop
  // answers at once: never done on the read loop.
  void RenameLoop();
  void Queue(const std::shared_ptr<Check>& check, const std::string& path);
  void SendLoop();
  void ConnectPort();
  void PortLoop();
  void OnCall(std::shared_ptr<win::DeviceCall> call);
  void OnClose(std::uint64_t handle_id);
  void Answer(const std::shared_ptr<Check>& check, bool allow);
  void AllowAllWaiting();
  void Mark(bool add);
  // Drops every clean verdict kept as an ignore mark.
  void FlushCache();
  bool AnswersAtOnce(std::uint32_t pid);
  // The installed signature database's version text (at most 96 bytes,
  // no terminator) into the statistics' field; nothing when it is missing.
  void EngineVersion(char* out);
  bool Excluded(const std::string& path) const;

  Settings settings_;
  std::mutex settings_mutex_;
  win::DeviceServer device_;
  int fanotify_fd_ = -1;
  int notify_fd_ = -1;  // new files at their close
  int names_fd_ = -1;   // new folders, by folder handle and name
  int handle_root_fd_ = -1;  // a folder on the watched mount, for open_by_handle_at
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> prepared_stop_{false};
  std::thread reader_, port_thread_, renamer_;
  std::vector<std::thread> senders_;

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable port_changed_;
  std::deque<std::shared_ptr<Check>> queue_;
  struct Renamed {
    std::string path;
    std::uint32_t pid = 0;
  };
  std::condition_variable renamed_;
  std::deque<Renamed> renames_;  // bounded as the checks are
  std::map<std::uint32_t, std::shared_ptr<Check>> waiting_;  // by name id
  std::uint32_t next_name_id_ = 1;
  HANDLE port_ = 0;
  DWORD port_server_ = 0;
  std::uint64_t skipped_ = 0;  // opens allowed unchecked past the queue bound

  std::mutex wait_mutex_;
  std::vector<std::shared_ptr<win::DeviceCall>> waits_;

  std::atomic<std::uint32_t> cached_{0};  // ignore marks set since the last flush
  std::atomic<std::uint32_t> scanned_{0}, infected_{0}, changes_{0};
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    time_t seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
  };
  std::mutex version_mutex_;
  FileStamp version_stamp_;
  std::string version_;
  std::mutex last_mutex_;
  std::u16string last_path_;
};

}  // namespace orvex::fgrd
