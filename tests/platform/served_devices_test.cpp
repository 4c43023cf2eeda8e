/*
 * Serves a device name in one place, opens it with CreateFileW in another, and checks what
 * DeviceIoControl carries between the two. EchoServer's handler chooses by control code, so a test
 * decides whether a call is answered at once, held back, or lets the held ones go. Server and
 * client share the process except in two tests, where a child process is the server to be killed
 * or the client with another user id. The last test sends its request to a drive backed by an
 * image and needs no server.
 */
#include "platform/served_devices.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;

constexpr DWORD kEcho = 0x88770004;
constexpr DWORD kPend = 0x88770028;
constexpr DWORD kRelease = 0x88770034;

// Echo answers code, input size and output size, then the input; pend
// keeps the call until a release completes it with one byte.
class EchoServer {
 public:
  // The handler gets a shared pointer, so a call can outlive the handler's return and be completed
  // later from another call's handler. Both callbacks capture this, so the object must not be
  // moved or destroyed while its server still runs them.
  DWORD Serve(const WCHAR* name) {
    return server_.Serve(
        name,
        [this](std::shared_ptr<DeviceCall> call) {
          if (call->code() == kPend) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Returning without Complete leaves the client blocked in DeviceIoControl; this copy
            // of the pointer is what a later release completes.
            pending_.push_back(call);
            return;
          }
          if (call->code() == kRelease) {
            std::vector<std::shared_ptr<DeviceCall>> waiting;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              // The list is emptied under the lock but completed outside it. Two releases at once
              // therefore cannot complete the same call twice, and Complete does not run with
              // mutex_ held.
              waiting.swap(pending_);
            }
            for (auto& held : waiting) {
              std::uint8_t byte = 7;
              held->Complete(ERROR_SUCCESS, &byte, 1);
            }
            call->Complete(ERROR_SUCCESS);
            return;
          }
          // The answer is built whole, whatever room the client has. An input of 1002 bytes gives
          // 1014, so a client with a 12-byte buffer relies on Complete's side to turn this into
          // ERROR_INSUFFICIENT_BUFFER.
          std::vector<std::uint8_t> out(12 + call->input().size());
          DWORD words[3] = {call->code(), static_cast<DWORD>(call->input().size()), call->output_size()};
          std::memcpy(out.data(), words, 12);
          // An empty input may have a null data pointer, which memcpy must not be given even for
          // zero bytes.
          if (!call->input().empty()) std::memcpy(out.data() + 12, call->input().data(), call->input().size());
          call->Complete(ERROR_SUCCESS, out.data(), static_cast<DWORD>(out.size()));
        },
        [this](std::uint64_t) { ++closed_; });
  }
  // Tests poll this to learn that a pend call has really reached the server before they go on.
  std::size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }
  int closed() const { return closed_; }
  void Stop() { server_.Stop(); }

 private:
  DeviceServer server_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<DeviceCall>> pending_;
  // Atomic, because the server's callback raises it while the test's thread reads it without the
  // mutex.
  std::atomic<int> closed_{0};
};

HANDLE OpenDevice(const WCHAR* path = u"\\\\.\\FGRD") {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
}

class ServedDevicesTest : public RootedTest {};

TEST_F(ServedDevicesTest, CarriesCodeInputAndOutputSizeExactly) {
  EchoServer server;
  ASSERT_EQ(server.Serve(u"FGRD"), ERROR_SUCCESS);
  HANDLE device = OpenDevice(u"\\\\.\\fgrd");  // names match without regard to case
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  struct Case {
    DWORD in_size, out_size;
    BOOL ok;
    DWORD error;
  };
  // A call succeeds when 12 + in_size fits in out_size: 4 bytes in need 16, and 1002 need 1014,
  // which 1394 holds and 12 does not. With no input the three words alone still need 12, so an
  // output size of 0 fails.
  const Case cases[] = {
      {0, 1398, TRUE, 0},   {4, 1116, TRUE, 0},    {1002, 1394, TRUE, 0},
      {4, 1025, TRUE, 0},   {1002, 12, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {0, 0, FALSE, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> in(c.in_size);
    for (DWORD i = 0; i < c.in_size; ++i) in[i] = static_cast<std::uint8_t>(i * 7);
    // Sixteen guard bytes follow the room the call is told about, so out[c.out_size] exists for
    // each case and shows a write past the end.
    std::vector<std::uint8_t> out(c.out_size + 16, 0xCC);
    DWORD returned = 99;
    SetLastError(0);
    BOOL ok = DeviceIoControl(device, kEcho, c.in_size ? in.data() : nullptr, c.in_size,
                              c.out_size ? out.data() : nullptr, c.out_size, &returned, nullptr);
    EXPECT_EQ(ok, c.ok) << c.in_size << "/" << c.out_size;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_EQ(returned, 12 + c.in_size);
    DWORD words[3];
    std::memcpy(words, out.data(), 12);
    EXPECT_EQ(words[0], kEcho);
    EXPECT_EQ(words[1], c.in_size);
    EXPECT_EQ(words[2], c.out_size);
    if (c.in_size) EXPECT_EQ(std::memcmp(out.data() + 12, in.data(), c.in_size), 0);
    EXPECT_EQ(out[c.out_size], 0xCC);  // nothing past the buffer
  }
  EXPECT_TRUE(CloseHandle(device));
  // The server may hear of the close after CloseHandle has returned, so the count is awaited
  // rather than read once.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return server.closed() == 1; }));
}

TEST_F(ServedDevicesTest, PendingCallLetsOthersRunOnTheSameHandle) {
  EchoServer server;
  ASSERT_EQ(server.Serve(u"FGRD"), ERROR_SUCCESS);
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // The pend call blocks its thread. Without launch::async it could be deferred until get(), and
  // Pending() would not reach 1.
  auto waiting = std::async(std::launch::async, [&] {
    std::uint8_t out[4] = {};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device, kPend, nullptr, 0, out, 4, &returned, nullptr);
    return ok && returned == 1 && out[0] == 7;
  });
  // A release sent before the pend call arrived would find nothing to complete, and the waiting
  // thread would then hang.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return server.Pending() == 1; }));
  for (int i = 0; i < 20; ++i) {
    std::uint8_t out[16];
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, kEcho, nullptr, 0, out, sizeof(out), &returned, nullptr));
  }
  // A zero wait just looks: the held call must still be blocked after twenty echoes went through
  // on its handle.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  DWORD returned = 0;
  std::uint8_t out[4];
  // The release itself is completed without data, hence 0 bytes returned here, while the held call
  // gets its one byte of 7.
  EXPECT_TRUE(DeviceIoControl(device, kRelease, nullptr, 0, out, 4, &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  EXPECT_TRUE(waiting.get());
  CloseHandle(device);
}

// A name belongs to one server at a time, compared without regard to case, and may not contain a
// backslash. After Stop it can no longer be opened and is free for another server.
TEST_F(ServedDevicesTest, NamesAndServers) {
  SetLastError(0);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EchoServer first, second;
  ASSERT_EQ(first.Serve(u"FGRD"), ERROR_SUCCESS);
  EXPECT_EQ(second.Serve(u"Fgrd"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(second.Serve(u"A\\B"), ERROR_INVALID_NAME);
  first.Stop();
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(second.Serve(u"FGRD"), ERROR_SUCCESS);
  HANDLE device = OpenDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  CloseHandle(device);
}

// Serves FGRD until killed; "ready" is written once it serves.
ORVEX_TEST_CHILD(served_device_server) {
  EchoServer server;
  if (server.Serve(u"FGRD") != ERROR_SUCCESS) return 2;
  orvex::testing::WriteFileBytes(args.at(0), "ready");
  // pause returns after a handled signal, so it is repeated.
  for (;;) pause();
}

TEST_F(ServedDevicesTest, ServerGoneFailsPendingAndLaterCalls) {
  pid_t child = orvex::testing::StartChild("served_device_server", {Path("ready")});
  ASSERT_GT(child, 0);
  orvex::testing::ChildGuard end_child(child);
  // The file is written after Serve succeeded, so once it has content the name can be opened.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !orvex::testing::ReadFileBytes(Path("ready")).empty(); }));
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  auto waiting = std::async(std::launch::async, [&] {
    std::uint8_t out[4];
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device, kPend, nullptr, 0, out, 4, &returned, nullptr);
    // The last error is kept per thread, so it is read here, on the thread that made the call, and
    // handed back through the future.
    return ok ? 0 : GetLastError();
  });
  // The child's pending list cannot be polled from here, so the call is given time to arrive.
  // Should the kill come first, the same error is expected of a call to a dead server.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // SIGKILL cannot be caught, so the server gets no chance to complete its calls or give up its
  // name.
  kill(child, SIGKILL);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ERROR_DEVICE_NOT_CONNECTED);
  std::uint8_t out[16];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device, kEcho, nullptr, 0, out, sizeof(out), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(device);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Opens FGRD as another user and group; exits with the open's error.
ORVEX_TEST_CHILD(served_device_stranger) {
  // The group changes first, since a process that has given up root as its user may no longer
  // change its group. Exit code 100 sets a failed switch apart from an open that succeeded, 0, or
  // was refused, 5.
  if (setegid(65534) != 0 || seteuid(65534) != 0) return 100;
  HANDLE device = OpenDevice();
  // Ended at once: a sanitizer's checks at exit cannot read the process
  // once its user changed, and would turn the answer into an abort.
  _exit(device != INVALID_HANDLE_VALUE ? 0 : static_cast<int>(GetLastError()));
}

TEST_F(ServedDevicesTest, RefusesProcessesOutsideTheInstallation) {
  if (geteuid() != 0) GTEST_SKIP() << "another user is to be had only as root";
  EchoServer server;
  ASSERT_EQ(server.Serve(u"FGRD"), ERROR_SUCCESS);
  // Past the socket's file mode, so that the peer check itself is shown.
  ASSERT_EQ(chmod((root() + "/run/devices/FGRD").c_str(), 0666), 0);
  // Connecting needs search permission on each directory of the path; without it the refusal would
  // come from the path and prove nothing about the peer check.
  chmod((root() + "/run/devices").c_str(), 0777);
  chmod((root() + "/run").c_str(), 0777);
  chmod(root().c_str(), 0777);
  EXPECT_EQ(orvex::testing::RunChild("served_device_stranger"), static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST_F(ServedDevicesTest, DiskCheckVerifyAndErrorMode) {
  std::string image = Path("floppy.img");
  ASSERT_TRUE(orvex::testing::WriteFileBytes(image, std::string(1474560, '\0')));
  ASSERT_TRUE(DefineDiskImage(u"A:", image));
  HANDLE drive = CreateFileW(u"\\\\.\\A:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, 0);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Starts at 5 so that the 0 expected below must have been written by the call.
  DWORD returned = 5;
  EXPECT_TRUE(DeviceIoControl(drive, IOCTL_DISK_CHECK_VERIFY, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  // SetErrorMode returns the mode it replaces, so this one call restores the old mode and shows
  // that both flags, 0x0001 and 0x8000, had been kept.
  EXPECT_EQ(SetErrorMode(before), 0x8001u);
  CloseHandle(drive);
  ResetDiskImages();
}

}  // namespace
