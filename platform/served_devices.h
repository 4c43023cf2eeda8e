// Devices served by a process of the installation, as a driver serves its
// device on Windows. The server names a device ("FGRD"); CreateFileW of
// "\\.\FGRD" in any process of the same installation opens a handle on it,
// and DeviceIoControl on that handle hands the code, the input bytes and
// the output size to the server, which completes the call now or later
// (a call may stay pending for as long as the server likes). Calls on one
// handle run side by side. When the server goes, every pending call and
// every later call on its handles fails with ERROR_DEVICE_NOT_CONNECTED.
//
// Each handle is one SOCK_SEQPACKET connection to a socket in the root's
// "run/devices" folder; only the installation's user and group are
// admitted (SO_PEERCRED), on both ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/wintypes.h"

namespace win {

// The largest input and output of one call.
constexpr DWORD kMaxDeviceTransfer = 64 * 1024;

struct DeviceConnection;

// One DeviceIoControl call as the server sees it. Complete it once, from
// any thread; later completions are ignored. A call whose handle closed
// completes into nothing.
class DeviceCall {
 public:
  DeviceCall(std::shared_ptr<DeviceConnection> connection, std::uint32_t id, DWORD code,
             std::vector<std::uint8_t> input, DWORD output_size);

  DWORD code() const { return code_; }
  const std::vector<std::uint8_t>& input() const { return input_; }
  DWORD output_size() const { return output_size_; }
  // Names the handle the call came on, unique within the server.
  std::uint64_t handle_id() const;
  pid_t client_pid() const;

  // `error` 0 is success; `size` must not pass the output size (the call
  // then fails with ERROR_INSUFFICIENT_BUFFER instead).
  void Complete(DWORD error, const void* data = nullptr, DWORD size = 0);

 private:
  std::shared_ptr<DeviceConnection> connection_;
  const std::uint32_t id_;
  const DWORD code_;
  const std::vector<std::uint8_t> input_;
  const DWORD output_size_;
  std::atomic<bool> completed_{false};
};

class DeviceServer {
 public:
  // Runs on the handle's reader thread: it must not wait for long; a call
  // that has to wait is kept and completed later.
  using CallHandler = std::function<void(std::shared_ptr<DeviceCall>)>;
  // A handle was closed (or its process ended).
  using CloseHandler = std::function<void(std::uint64_t handle_id)>;

  DeviceServer() = default;
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;
  ~DeviceServer() { Stop(); }

  // ERROR_ALREADY_EXISTS when another process serves the name,
  // ERROR_INVALID_NAME for an empty name or one with a separator.
  DWORD Serve(std::u16string_view name, CallHandler on_call, CloseHandler on_close = {});
  // Ends serving: every handle's calls fail from now on. Handlers are not
  // called any more once it returns.
  void Stop();

 private:
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<DeviceConnection> connection);

  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  CallHandler on_call_;
  CloseHandler on_close_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<DeviceConnection>> connections_;
  std::vector<std::thread> readers_;
  std::atomic<std::uint64_t> next_handle_{1};
  bool stopping_ = false;
};

// --- Used by CreateFileW and DeviceIoControl ---

// "\\.\NAME" opens a served device when NAME is served: ERROR_SUCCESS and a
// handle; ERROR_FILE_NOT_FOUND when nobody serves it; ERROR_ACCESS_DENIED
// when the server refuses this process or is not the installation's.
DWORD OpenServedDevice(std::u16string_view name, HANDLE* handle);
// Whether the handle is a served device's.
bool IsServedDeviceHandle(HANDLE handle);
BOOL ServedDeviceIoControl(HANDLE device, DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer,
                           DWORD out_size, DWORD* bytes_returned);

}  // namespace win
