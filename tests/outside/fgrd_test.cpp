// The real fgrd.sys on a folder of the test root, its port served here by a
// peer that denies files holding the EICAR test text.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/profiles.h"
#include "outside/fgrd/file_monitor.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/ports.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/fanotify.h"
#include "tests/support/signature_database.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// The doubled backslash is C escaping for one, so the text is the standard 68-byte EICAR string.
// ScanPeer::Work looks for it at any position in a file, so a script that carries it in a comment
// line counts as infected too.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Opens the file for reading; 0 or the errno.
ORVEX_TEST_CHILD(fgrd_open) {
  // The errno becomes the child's exit code, which the tests compare directly: a fanotify denial
  // reaches the opener as EPERM, an allowed open gives 0.
  int fd = open(args.at(0).c_str(), O_RDONLY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Writes the EICAR text to a new file; 0 or the errno.
ORVEX_TEST_CHILD(fgrd_write) {
  return orvex::testing::WriteFileBytes(args.at(0), kEicar) ? 0 : errno;
}

// Renames the first path to the second; 0 or the errno.
ORVEX_TEST_CHILD(fgrd_rename) {
  return rename(args.at(0).c_str(), args.at(1).c_str()) == 0 ? 0 : errno;
}

// Makes a folder; 0 or the errno.
ORVEX_TEST_CHILD(fgrd_mkdir) {
  return mkdir(args.at(0).c_str(), 0755) == 0 ? 0 : errno;
}

// Runs the program; 0 when it ran and ended with 0, else the errno of the
// start or 100 + its exit code.
ORVEX_TEST_CHILD(fgrd_exec) {
  pid_t pid = fork();
  if (pid == 0) {
    // execl returns only when it fails. Its errno then becomes the forked child's exit code and is
    // handed on unchanged below: a refused script gives EPERM, a clean script ending with "exit 0"
    // gives 0.
    execl(args.at(0).c_str(), args.at(0).c_str(), static_cast<char*>(nullptr));
    // _exit, not exit: the forked copy must not run the exit handlers or flush the buffered output
    // it inherited from its parent.
    _exit(errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 99 means the program was ended by a signal and so has no exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Opens files "<folder>/<index>-<n>" over and over for the given ms; 0 when
// every open returned (allowed or not).
ORVEX_TEST_CHILD(fgrd_open_loop) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args.at(2)));
  // n runs through 0 to 19 and starts again, which fits the 20 files per child that
  // ManyOpenersAllReturn writes. EPERM counts as an answer like a success does; another errno ends
  // the loop with 1.
  for (int n = 0; std::chrono::steady_clock::now() < end; n = (n + 1) % 20) {
    std::string path = args.at(0) + "/" + args.at(1) + "-" + std::to_string(n);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    else if (errno != EPERM) return 1;
  }
  return 0;
}

// Opens "<folder>/<prefix>-<n>" for n below the count, each from a thread
// of its own, all at once; writes how many returned within the given ms to
// the report file, then waits for all.
ORVEX_TEST_CHILD(fgrd_open_many) {
  // The arguments are folder, prefix, count, report file and the time in ms. The threads hold
  // references to args and returned, so they must be joined before this body ends; n is captured
  // by value because the loop goes on changing it.
  const int count = std::stoi(args.at(2));
  std::atomic<int> returned{0};
  std::vector<std::thread> openers;
  for (int n = 0; n < count; ++n)
    openers.emplace_back([&, n] {
      int fd = open((args.at(0) + "/" + args.at(1) + "-" + std::to_string(n)).c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
      // Counted whether the open was allowed or refused: what matters here is that the call came
      // back, not its result.
      ++returned;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(4))));
  // The number is taken while blocked opens are still waiting. Written after the joins it would
  // always equal the count and show nothing about who had to wait.
  orvex::testing::WriteFileBytes(args.at(3), std::to_string(returned.load()));
  for (auto& opener : openers) opener.join();
  return 0;
}

// Opens "<folder>/<prefix>-<n>" for n below the count, one after another;
// 0 when every open was allowed.
ORVEX_TEST_CHILD(fgrd_open_range) {
  for (int n = 0, count = std::stoi(args.at(2)); n < count; ++n) {
    int fd = open((args.at(0) + "/" + args.at(1) + "-" + std::to_string(n)).c_str(), O_RDONLY);
    // The first refused open ends the run, so later files are not opened and the request counts in
    // the peer stay short.
    if (fd < 0) return errno;
    close(fd);
  }
  return 0;
}

// Enters the mount namespace of that process, then opens the file for
// reading; 0 or the errno (100 when the namespace cannot be entered).
ORVEX_TEST_CHILD(fgrd_open_in) {
  int ns = open(("/proc/" + args.at(0) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  // setns changes the mount namespace of the calling process, and Linux refuses it to a process
  // that shares its filesystem state with other threads. That is why this runs in a child with no
  // threads of its own; the path below is then resolved in the entered namespace.
  if (ns < 0 || setns(ns, CLONE_NEWNS) != 0) return 100;
  close(ns);
  int fd = open(args.at(1).c_str(), O_RDONLY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Unpacks a name of the given number of characters from at most room bytes. The return converts
// the buffer to a string up to its first zero, so the result depends on DecodePortName ending the
// name within kDevicePathChars.
std::u16string DecodePacked(const std::uint8_t* bytes, std::size_t room, std::size_t chars) {
  win::WCHAR name[orvex::fgrd::kDevicePathChars];
  orvex::fgrd::DecodePortName(bytes, room, chars, true, name, orvex::fgrd::kDevicePathChars);
  return name;
}

// Serves "\Device\FgrdPort" as the module does: one connection, two workers.
class ScanPeer {
 public:
  bool Start() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\FgrdPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, 0, nullptr);
    // The port is created here rather than on the server thread, so once Start has returned true
    // the name exists and a driver started afterwards can find it.
    if (NtCreatePort(&listener_, &attributes, 0, orvex::fgrd::kPortMessageSize, 9088) != STATUS_SUCCESS) return false;
    server_ = std::thread([this] { Serve(); });
    return true;
  }
  ~ScanPeer() {
    // Closing the ports ends the listen and the workers' waits.
    if (listener_) CloseHandle(listener_);
    // The server thread writes connection_ and workers_ without a lock. It has to be joined before
    // either is read here, or a connection accepted at the last moment would be missed and its
    // workers left unjoined.
    if (server_.joinable()) server_.join();
    if (connection_) CloseHandle(connection_);
    for (auto& worker : workers_) worker.join();
  }
  bool WaitConnected() {
    // Polls for up to 1000 x 10 ms, about 10 s. Serve sets connected_ as its last step, so true
    // means that both workers have been started; if one of its port calls fails, this runs out and
    // returns false.
    for (int i = 0; i < 1000 && !connected_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connected_;
  }
  // Returns a copy, as the getters below do. Work appends to the five lists together, so one index
  // means one request in each of them. Requests may arrive between two getter calls: a list
  // fetched after Names can be longer than it, not shorter.
  std::vector<std::u16string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<int> Flags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
  }
  std::vector<int> Kinds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
  }
  std::vector<int> PathFlags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_flags_;
  }
  std::vector<int> VolumeOffsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return volume_offsets_;
  }
  // How many requests named a file ending in that text.
  std::size_t Asked(const std::u16string& end) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& name : names_)
      count += name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    return count;
  }
  // While set, requests are taken and left unanswered.
  void Stall(bool on) { stalled_ = on; }
  // While set, the file is deleted before it is looked at.
  void DeleteFirst(bool on) { delete_first_ = on; }
  int WorkersEnded() const { return workers_ended_; }
  std::size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stalled requests are included, since Work records a request before it looks at stalled_.
    return names_.size();
  }

 private:
  // Takes one connection and then ends; from there on the workers do the serving. A failed step
  // returns with connected_ still false, which the test sees as WaitConnected giving false.
  void Serve() {
    std::uint8_t request[orvex::fgrd::kPortMessageSize] = {};
    if (NtListenPort(listener_, reinterpret_cast<PORT_MESSAGE*>(request)) != STATUS_SUCCESS) return;
    auto* head = reinterpret_cast<PORT_MESSAGE*>(request);
    // The data of a port message follows its 24-byte header. The text is 12 characters plus its
    // terminator, hence 13 bytes copied and a DataLength of 13, sent back in the accept.
    std::memcpy(request + 24, "FGRD Service", 13);
    head->DataLength = 13;
    HANDLE connection = 0;
    if (NtAcceptConnectPort(&connection, nullptr, head, TRUE, nullptr, nullptr) != STATUS_SUCCESS) return;
    if (NtCompleteConnectPort(connection) != STATUS_SUCCESS) return;
    // Must be set before the workers start, as their first step is to wait on it.
    connection_ = connection;
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { Work(); });
    connected_ = true;
  }

  // Each turn sends the answer to the previous request and receives the next one in a single call.
  // One buffer serves both: the verdict is written into the received request, and pending points
  // at it until the next turn sends it.
  void Work() {
    std::uint8_t message[orvex::fgrd::kPortMessageSize];
    PORT_MESSAGE* pending = nullptr;
    for (;;) {
      auto* head = reinterpret_cast<PORT_MESSAGE*>(message);
      // Sends nothing when pending is null and just waits. The call fails once the destructor has
      // closed the connection, and that is how an idle worker ends.
      if (NtReplyWaitReceivePort(connection_, nullptr, pending, head) != STATUS_SUCCESS) break;
      // Cleared at once, so that a request skipped by the stall below is not answered by the next
      // call.
      pending = nullptr;
      std::uint32_t command;
      // The fields are read with memcpy because the buffer is plain bytes, with no promise that a
      // field lies on its natural alignment.
      std::memcpy(&command, message + orvex::fgrd::kRequestCommand, 4);
      // Command 2 tells one worker to end; DeviceProtocol brings it about with RELEASE. The reply
      // needs a call of its own, because this worker leaves the loop and does not reach the
      // combined reply and wait again.
      if (command == 2) {
        command = 0;
        std::memcpy(message + orvex::fgrd::kRequestCommand, &command, 4);
        NtReplyPort(connection_, head);
        break;
      }
      std::uint16_t chars;
      std::memcpy(&chars, message + orvex::fgrd::kRequestNameLength, 2);
      int flags = message[orvex::fgrd::kRequestNameFlags];
      std::u16string name;
      // The bytes from the start of the name to the end of the message. With a DataLength of 100
      // the message ends at byte 124, so room is 124 less the offset of the name.
      std::size_t room = 24 + head->DataLength - orvex::fgrd::kRequestName;
      // Bit 0 set means the packed name is in the message itself. Otherwise that place holds a
      // 4-byte value, which is handed to the driver's device to get the full name.
      if (flags & 1) {
        name = DecodePacked(message + orvex::fgrd::kRequestName, room, chars);
      } else {
        HANDLE device = CreateFileW(u"\\\\.\\FGRD", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
        std::uint8_t out[orvex::fgrd::kNameSize] = {};
        DWORD returned = 0;
        if (device != INVALID_HANDLE_VALUE) {
          DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_GET_NAME, message + orvex::fgrd::kRequestName, 4, out,
                          sizeof(out), &returned, nullptr);
          CloseHandle(device);
        }
        // The length comes from the request, not from a terminator, and is cut to 511 characters.
        name.assign(reinterpret_cast<const char16_t*>(out), std::min<std::size_t>(chars, 511));
      }
      {
        // One lock spans the five appends, so a reader cannot find them half done. The request is
        // recorded before the stall test, which lets a test wait until a request has arrived
        // although no answer will follow.
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
        flags_.push_back(flags);
        kinds_.push_back(message[orvex::fgrd::kRequestKind]);
        path_flags_.push_back(message[orvex::fgrd::kRequestPathFlags]);
        std::uint16_t volume_offset;
        std::memcpy(&volume_offset, message + orvex::fgrd::kRequestVolumeOffset, 2);
        volume_offsets_.push_back(volume_offset);
      }
      // pending is still null here, so the next turn waits without replying and the driver is left
      // to its time-out.
      if (stalled_) continue;
      WCHAR device_name[260] = {};
      QueryDosDeviceW(u"C:", device_name, 260);
      std::u16string prefix(device_name);
      // Turns the device name back into a path that can be read. A share name
      // "\Device\Mup\srv\docs\f" is cut after 11 characters and given a second leading backslash:
      // "\\srv\docs\f". Another name is taken to lie on C:; if C: were "\Device\X",
      // "\Device\X\tmp\f" would lose 9 characters and become "C:\tmp\f".
      const std::u16string mup = u"\\Device\\Mup\\";
      std::string path = name.compare(0, mup.size(), mup) == 0
                             ? WindowsToLinuxPath(u"\\" + name.substr(mup.size() - 1))
                             : WindowsToLinuxPath(u"C:" + name.substr(std::min(prefix.size(), name.size())));
      if (delete_first_) unlink(path.c_str());
      // 1 has the open refused, 0 lets it pass. A file that is gone by now holds no EICAR text and
      // therefore gets 0.
      std::uint32_t verdict = ReadFileBytes(path).find(kEicar) != std::string::npos ? 1 : 0;
      // The verdict goes back in the field that brought the command.
      std::memcpy(message + orvex::fgrd::kRequestCommand, &verdict, 4);
      pending = head;
    }
    // Reached on both ways out of the loop, the release command and a closed port.
    ++workers_ended_;
  }

  HANDLE listener_ = 0;
  HANDLE connection_ = 0;
  std::thread server_;
  std::vector<std::thread> workers_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> delete_first_{false};
  std::atomic<int> workers_ended_{0};
  // Guards the five lists below, which the two workers fill while the test thread reads them. The
  // flags and the counter above are atomic and need no lock.
  std::mutex mutex_;
  std::vector<std::u16string> names_;
  std::vector<int> flags_;
  std::vector<int> kinds_;
  std::vector<int> path_flags_;
  std::vector<int> volume_offsets_;
};

// fgrd.sys in the foreground: started, waited for "ready", always ended.
class Driver {
 public:
  explicit Driver(const std::string& output, const std::string& program = ORVEX_FGRD_PROGRAM,
                  std::vector<std::string> args = {})
      : output_(output), program_(program), args_(std::move(args)) {}
  bool Start() {
    // Standard output and error go to one file, which is polled for the whole "ready" line for
    // about 10 s. On false the pid is kept, so the destructor still ends a driver that started but
    // did not get ready.
    pid_ = orvex::testing::StartProgram(program_, args_, output_, output_);
    for (int i = 0; pid_ > 0 && i < 1000; ++i) {
      if (ReadFileBytes(output_).find("ready\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  // Returns the driver's exit code, -1 when none was running or a signal ended it, and -2 when it
  // had to be killed. A result of 0 therefore also shows that the driver handled SIGTERM and ended
  // in time.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    // A driver that does not end within 10 s is killed: -2.
    int status = 0;
    pid_t done = 0;
    // waitpid with WNOHANG gives 0 while the driver runs, its pid once it has ended and -1 on an
    // error; the last two both end the wait.
    orvex::testing::WaitUntil([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; }, 10000);
    if (done == 0) {
      kill(pid_, SIGKILL);
      orvex::testing::WaitChild(pid_);
      pid_ = -1;
      return -2;
    }
    // The process is reaped, and its pid may be given to another one. With -1 here, neither the
    // destructor nor a second Stop can signal a stranger.
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Driver() {
    // Reached with a live pid when a failed ASSERT left the test early, or when the test killed
    // the driver itself, where this still reaps it. The tests declare the driver after the peer,
    // so it is destroyed first, while the port is still served.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      orvex::testing::WaitChild(pid_);
    }
  }

 private:
  std::string output_;
  std::string program_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

HANDLE OpenDevice() {
  return CreateFileW(u"\\\\.\\FGRD", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
}

// Sends a request without input and reports whether it succeeded; the bytes that come back are
// dropped. An out_size of 0 passes a null buffer, as the APPLY_SETTINGS calls do.
BOOL Control(HANDLE device, DWORD code, DWORD out_size = 4) {
  std::vector<std::uint8_t> out(out_size);
  DWORD returned = 0;
  return DeviceIoControl(device, code, nullptr, 0, out.empty() ? nullptr : out.data(), out_size, &returned, nullptr);
}

class FgrdTest : public RootedTest {
 protected:
  // The watched folder with an EICAR file in it, the peer serving the port
  // and the driver connected to it.
  void StartWatching(const std::string& watched, ScanPeer* peer, Driver* driver) {
    // The order matters: the infected file is written before the driver runs, so writing it causes
    // no request, and the port exists before the driver starts. A failed ASSERT leaves just this
    // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    WatchFolder(watched);
    ASSERT_TRUE(WriteFileBytes(watched + "/eicar.com", kEicar));
    ASSERT_TRUE(peer->Start());
    ASSERT_TRUE(driver->Start()) << ReadFileBytes(Path("fgrd.out"));
    ASSERT_TRUE(peer->WaitConnected());
  }

  // Writes under the service's Parameters key, while SetProfileValue writes to the Default
  // profile. The tests set either before the driver starts, or follow the change with
  // APPLY_SETTINGS when it is already running.
  void SetParameter(const WCHAR* name, DWORD value) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\FGRD\\Parameters", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }
  void SetProfileValue(const WCHAR* name, DWORD value) {
    HKEY key = orvex::ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1);
    ASSERT_NE(key, 0u);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }

  void WatchFolder(const std::string& folder) {
    // The result is ignored because some tests have made the folder before, to put files in it.
    mkdir(folder.c_str(), 0755);
    // A REG_MULTI_SZ value ends with an empty string: the first zero closes the path, the second
    // the list. Both count in the size, so "C:\w" gives 4 + 2 = 6 characters, or 12 bytes.
    std::u16string list = LinuxToWindowsPath(folder) + u'\0' + u'\0';
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\FGRD\\Parameters", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"WatchPaths", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                             static_cast<DWORD>(list.size() * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(FgrdTest, PackedNames) {
  std::vector<std::uint8_t> packed = orvex::fgrd::PackName(u"a\u041Fb");
  // A character below 256 takes one byte. A zero byte announces one stored in two, low byte first:
  // U+041F becomes 0, 0x1F, 0x04. The three characters thus fill five bytes, and the decoder needs
  // the character count as well as the byte count.
  EXPECT_EQ(packed, (std::vector<std::uint8_t>{'a', 0, 0x1F, 0x04, 'b'}));
  EXPECT_EQ(DecodePacked(packed.data(), packed.size(), 3), u"a\u041Fb");
}

TEST_F(FgrdTest, ChecksOpensInTheWatchedFolderOnly) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  WatchFolder(watched);
  std::string deep = watched;
  // Six folder names of 40 characters, each with its slash, add 246 characters. The name is then
  // too long to travel in the message, so the check of long.txt covers the way through the device.
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(40, static_cast<char>('a' + i));
    mkdir(deep.c_str(), 0755);
  }
  ASSERT_TRUE(WriteFileBytes(watched + "/eicar.com", kEicar));
  ASSERT_TRUE(WriteFileBytes(watched + "/clean.txt", "clean"));
  ASSERT_TRUE(WriteFileBytes(watched + "/\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.txt", "clean"));  // "Файл.txt"
  ASSERT_TRUE(WriteFileBytes(deep + "/long.txt", kEicar));
  ASSERT_TRUE(WriteFileBytes(Path("outside.txt"), kEicar));
  ScanPeer peer;
  ASSERT_TRUE(peer.Start());
  Driver driver(Path("fgrd.out"));
  ASSERT_TRUE(driver.Start()) << ReadFileBytes(Path("fgrd.out"));
  ASSERT_TRUE(peer.WaitConnected());

  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {watched + "/eicar.com", EPERM},
      {watched + "/clean.txt", 0},
      {watched + "/\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.txt", 0},
      {deep + "/long.txt", EPERM},
      {Path("outside.txt"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {c.path}), c.error) << c.path;

  auto names = peer.Names();
  auto flags = peer.Flags();
  bool saw_cyrillic = false, saw_long = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].find(u"outside.txt"), std::u16string::npos);  // never asked
    // Both values have bit 0 in view: 3 has it set, so the Cyrillic name came packed in the
    // message, while 0 means the long name was fetched from the device.
    if (names[i].find(u"\u0424\u0430\u0439\u043B.txt") != std::u16string::npos) saw_cyrillic = flags[i] == 3;
    if (names[i].find(u"long.txt") != std::u16string::npos) saw_long = flags[i] == 0;
  }
  EXPECT_TRUE(saw_cyrillic);
  EXPECT_TRUE(saw_long);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, OpensGoThroughWithoutAPort) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  WatchFolder(watched);
  ASSERT_TRUE(WriteFileBytes(watched + "/eicar.com", kEicar));
  Driver driver(Path("fgrd.out"));
  ASSERT_TRUE(driver.Start()) << ReadFileBytes(Path("fgrd.out"));
  // No peer exists in this test. The driver has to report ready without a port and let even the
  // infected file through.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), 0);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, DeviceProtocol) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);

  // Sizes as the module sends them.
  std::vector<std::uint8_t> event(orvex::fgrd::kFetchEventSize, 0xFF);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_FETCH_EVENT, nullptr, 0, event.data(),
                              static_cast<DWORD>(event.size()), &returned, nullptr));
  // The buffer was filled with 0xFF, so a zero here shows that the driver wrote the field and did
  // not merely leave it alone. The floppy check below uses the same trick.
  EXPECT_EQ(event[0] | event[1] | event[2] | event[3], 0);  // no event
  std::vector<std::uint8_t> floppy_in(orvex::fgrd::kFloppyRequestSize, 0), floppy_out(orvex::fgrd::kDriverEventSize, 0xFF);
  ASSERT_TRUE(DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_CHECK_FLOPPY, floppy_in.data(),
                              static_cast<DWORD>(floppy_in.size()), floppy_out.data(),
                              static_cast<DWORD>(floppy_out.size()), &returned, nullptr));
  EXPECT_EQ(floppy_out[1], 0);
  // 1000 bytes are too few for the statistics; the call has to fail with an error instead of
  // returning a part of them.
  EXPECT_FALSE(Control(device, orvex::fgrd::FGRD_IOCTL_STATISTICS, 1000));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);
  std::vector<std::uint8_t> stats(orvex::fgrd::kStatisticsSize, 0);
  ASSERT_TRUE(DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_STATISTICS, nullptr, 0, stats.data(),
                              static_cast<DWORD>(stats.size()), &returned, nullptr));
  std::uint32_t scanned, infected;
  std::memcpy(&scanned, stats.data(), 4);
  std::memcpy(&infected, stats.data() + 4, 4);
  EXPECT_GE(scanned, 1u);
  EXPECT_EQ(infected, 0u);  // the module counts what its port finds
  // The name of the last file checked stands at byte 116 as UTF-16. The buffer was zeroed
  // beforehand, which leaves a terminator behind a shorter name.
  std::u16string last(reinterpret_cast<const char16_t*>(stats.data() + 116));
  EXPECT_NE(last.find(u"eicar.com"), std::u16string::npos);

  // WAIT stays until DETACH.
  std::atomic<int> waited{-1};
  // -1 means still waiting, 0 failed and 1 succeeded. The 100 ms pause lets the thread get into
  // the call, so a -1 after it shows the request being held.
  std::thread wait([&] { waited = Control(device, orvex::fgrd::FGRD_IOCTL_WAIT) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waited, -1);
  EXPECT_TRUE(Control(device, orvex::fgrd::FGRD_IOCTL_DETACH));
  wait.join();
  EXPECT_EQ(waited, 1);

  // Each RELEASE ends one of the peer's two workers.
  EXPECT_TRUE(Control(device, orvex::fgrd::FGRD_IOCTL_RELEASE));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return peer.WorkersEnded() == 1; }));
  EXPECT_TRUE(Control(device, orvex::fgrd::FGRD_IOCTL_RELEASE));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return peer.WorkersEnded() == 2; }));
  CloseHandle(device);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, ApplySettingsStopsOpenChecks) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);
  SetProfileValue(u"check_on_open", 0);
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Control(device, orvex::fgrd::FGRD_IOCTL_APPLY_SETTINGS, 0));
  // An open that is allowed could still have been asked about. The unchanged count shows that the
  // driver did not ask at all.
  std::size_t asked = peer.Requests();
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), 0);
  EXPECT_EQ(peer.Requests(), asked);
  CloseHandle(device);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, UnansweredCheckIsAllowedAfterTheTimeOut) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  // Set before the driver starts. The elapsed time is compared with 250 ms rather than 300 to
  // leave room for timer differences; an open that returned at once would fail that check.
  SetParameter(u"AnswerTimeout", 300);
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  peer.Stall(true);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  peer.Stall(false);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, KilledDriverLetsWaitingOpensGo) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  peer.Stall(true);
  pid_t opener = orvex::testing::StartChild("fgrd_open", {watched + "/eicar.com"});
  ASSERT_GT(opener, 0);
  // The request is recorded though not answered, so from here on the opener is known to be held.
  // Killing the driver earlier could miss the case under test.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return peer.Requests() >= 1; }));
  auto started = std::chrono::steady_clock::now();
  // The kernel allows outstanding permission events when the fanotify descriptor is closed, which
  // the death of the process does. The opener therefore gets its file and exits with 0.
  kill(driver.pid(), SIGKILL);
  EXPECT_EQ(orvex::testing::WaitChild(opener), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  peer.Stall(false);
}

TEST_F(FgrdTest, ExecutingAnInfectedScriptIsRefused) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  const std::string script = watched + "/run.sh";
  // The text sits in a shell comment, so the script would run and exit with 0 if nothing stopped
  // it. An EPERM can then come only from the refused start, and the clean script shows that
  // scripts do run here.
  ASSERT_TRUE(WriteFileBytes(script, std::string("#!/bin/sh\n# ") + kEicar + "\nexit 0\n"));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string clean = watched + "/clean.sh";
  ASSERT_TRUE(WriteFileBytes(clean, "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(chmod(clean.c_str(), 0755), 0);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_exec", {script}), EPERM);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_exec", {clean}), 0);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, ExcludedFolderPassesUnchecked) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  // One folder exclusion with its subfolders: {u32 length, the path with
  // its terminator, u32 type 0, byte subfolders 1, byte temporary 0}, then
  // the end marker.
  std::string excluded = watched + "/excluded";
  std::u16string windows = LinuxToWindowsPath(excluded);
  // Counted in bytes with the terminator. A path of 20 characters gives 42, and the entry is 4 +
  // 42 + 6 + 4 = 56 bytes: the type at 46, the subfolders byte at 50, the temporary byte at 51 and
  // the end marker from 52.
  const std::uint32_t length = static_cast<std::uint32_t>((windows.size() + 1) * 2);
  std::vector<std::uint8_t> entry(4 + length + 6 + 4, 0);
  std::memcpy(entry.data(), &length, 4);
  std::memcpy(entry.data() + 4, windows.c_str(), length);
  entry[4 + length + 4] = 1;
  std::memset(entry.data() + 4 + length + 6, 0xFF, 4);
  HKEY key = orvex::ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1);
  ASSERT_NE(key, 0u);
  DWORD count = 1;
  RegSetValueExW(key, u"exc", 0, REG_BINARY, entry.data(), static_cast<DWORD>(entry.size()));
  RegSetValueExW(key, u"exc_num", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4);
  RegCloseKey(key);
  mkdir(watched.c_str(), 0755);
  mkdir(excluded.c_str(), 0755);
  mkdir((excluded + "/below").c_str(), 0755);
  ASSERT_TRUE(WriteFileBytes(excluded + "/below/eicar.com", kEicar));
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  // The file lies one folder below the excluded one, so this passes only if the subfolders byte is
  // honoured. The open after it shows that the rest of the watched folder is still checked.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {excluded + "/below/eicar.com"}), 0);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, FileDeletedMidCheck) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  ASSERT_TRUE(WriteFileBytes(watched + "/gone.com", kEicar));
  peer.DeleteFirst(true);
  // The peer removes the name while the open is waiting for its verdict. The file itself is
  // already found by then, so the open still succeeds.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/gone.com"}), 0);
  // Switched off before the next open, or the peer would delete eicar.com too and find nothing to
  // refuse.
  peer.DeleteFirst(false);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, ManyOpenersAllReturn) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  for (int child = 0; child < 8; ++child)
    for (int n = 0; n < 20; ++n)
      ASSERT_TRUE(WriteFileBytes(watched + "/" + std::to_string(child) + "-" + std::to_string(n), "clean"));
  std::vector<pid_t> openers;
  for (int child = 0; child < 8; ++child) {
    // Eight processes open files for 2 s against two workers. Each has its own prefix, and so its
    // own 20 files.
    openers.push_back(orvex::testing::StartChild("fgrd_open_loop", {watched, std::to_string(child), "2000"}));
    ASSERT_GT(openers.back(), 0);
  }
  for (pid_t opener : openers) EXPECT_EQ(orvex::testing::WaitChild(opener), 0);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);
  EXPECT_EQ(driver.Stop(), 0) << ReadFileBytes(Path("fgrd.out"));
}

TEST_F(FgrdTest, NewFileIsCheckedAfterItsClose) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  // The writer gets 0 although the content is infected: the check comes after the close, as a
  // request of kind 3. It arrives on its own time, which is why the test polls for it.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_write", {watched + "/new.com"}), 0);
  auto asked_kind_3 = [&] {
    auto names = peer.Names();
    auto kinds = peer.Kinds();
    for (std::size_t i = 0; i < names.size() && i < kinds.size(); ++i)
      if (kinds[i] == 3 && names[i].find(u"new.com") != std::u16string::npos) return true;
    return false;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil(asked_kind_3));
  EXPECT_EQ(driver.Stop(), 0);
}

// The peer in a process of its own: "stall" leaves requests unanswered;
// "ready" is written once the driver connected.
ORVEX_TEST_CHILD(fgrd_peer) {
  ScanPeer peer;
  peer.Stall(args.at(0) == "stall");
  if (!peer.Start() || !peer.WaitConnected()) return 2;
  WriteFileBytes(args.at(1), "ready");
  // ScanPeer's threads do the work from here; this thread just keeps the process alive until the
  // test ends it with a signal.
  for (;;) pause();
}

TEST_F(FgrdTest, PeerStoppedOrKilledLetsOpensGo) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  WatchFolder(watched);
  SetParameter(u"AnswerTimeout", 300);
  ASSERT_TRUE(WriteFileBytes(watched + "/eicar.com", kEicar));
  // A word other than "stall" gives a peer that answers. It is a separate process so that it can
  // be stopped and killed without halting the test.
  pid_t peer = orvex::testing::StartChild("fgrd_peer", {"answer", Path("peer.ready")});
  ASSERT_GT(peer, 0);
  orvex::testing::ChildGuard end_peer(peer);
  Driver driver(Path("fgrd.out"));
  ASSERT_TRUE(driver.Start()) << ReadFileBytes(Path("fgrd.out"));
  // The child may create its port before or after the driver gets ready. The file is written once
  // the two are connected, and before that an open would go through unchecked.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !ReadFileBytes(Path("peer.ready")).empty(); }));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);

  // Stopped: each open goes through after the time-out.
  kill(peer, SIGSTOP);
  int stopped = 0;
  waitpid(peer, &stopped, WUNTRACED);  // stopped for certain, not still answering
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

  // Killed with an open waiting: it returns at once.
  SetParameter(u"AnswerTimeout", 60000);
  HANDLE device = CreateFileW(u"\\\\.\\FGRD", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_APPLY_SETTINGS, nullptr, 0, nullptr, 0, &returned,
                              nullptr));
  CloseHandle(device);
  pid_t opener = orvex::testing::StartChild("fgrd_open", {watched + "/eicar.com"});
  ASSERT_GT(opener, 0);
  // Gives the child time to reach its open, so that the kill finds it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  started = std::chrono::steady_clock::now();
  kill(peer, SIGKILL);
  EXPECT_EQ(orvex::testing::WaitChild(opener), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, CleanVerdictsAreKeptUntilTheFileIsWrittenOrFlushed) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  const std::string clean = watched + "/clean.txt";
  ASSERT_TRUE(WriteFileBytes(clean, "clean"));
  // Counts requests for this one file. The expected numbers leave no room for a request caused by
  // the writes below, which the test process makes itself; the test that needs a write to be
  // noticed uses the fgrd_write child.
  auto asked = [&] {
    std::size_t count = 0;
    for (const auto& name : peer.Names()) count += name.find(u"clean.txt") != std::u16string::npos;
    return count;
  };
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {clean}), 0);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {clean}), 0);
  EXPECT_EQ(asked(), 1u);  // kept
  // Written: asked again, and the EICAR text it now holds is refused.
  ASSERT_TRUE(WriteFileBytes(clean, kEicar));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {clean}), EPERM);
  EXPECT_EQ(asked(), 2u);
  ASSERT_TRUE(WriteFileBytes(clean, "clean again"));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {clean}), 0);
  EXPECT_EQ(asked(), 3u);
  // An update notice forgets every kept verdict.
  HANDLE device = CreateFileW(u"\\\\.\\FGRD", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  std::uint8_t out[4];
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_UPDATE_NOTICE, nullptr, 0, out, 4, &returned, nullptr));
  CloseHandle(device);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {clean}), 0);
  EXPECT_EQ(asked(), 4u);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, NewFoldersAreWatched) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  ASSERT_EQ(orvex::testing::RunChild("fgrd_mkdir", {watched + "/later"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the mark follows the event
  ASSERT_TRUE(WriteFileBytes(watched + "/later/eicar.com", kEicar));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/later/eicar.com"}), EPERM);

  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, RenamedFilesAreCheckedAfterTheFact) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  ASSERT_TRUE(WriteFileBytes(Path("coming.com"), kEicar));
  ASSERT_TRUE(WriteFileBytes(watched + "/before.txt", kEicar));
  ASSERT_TRUE(WriteFileBytes(watched + "/leaving.txt", kEicar));
  mkdir(Path("elsewhere").c_str(), 0755);
  // Opening a pipe for reading blocks until a writer comes, so a driver that opened what was
  // renamed would hang here, and the later checks would fail.
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink(Path("coming.com").c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string from, to;
    const char16_t* asked;  // the name checked, or null: none
  };
  const Case cases[] = {
      {Path("coming.com"), watched + "/arrived.com", u"arrived.com"},  // moved in
      {watched + "/before.txt", watched + "/after.com", u"after.com"},  // renamed inside
      {watched + "/leaving.txt", Path("elsewhere/left.com"), nullptr},  // moved out
      {Path("pipe"), watched + "/pipe.com", nullptr},                   // no file: never opened
      {Path("link"), watched + "/link.com", nullptr},                   // a link is not followed
  };
  // Kind 2 marks the check after a rename. The name must be the whole last part of the path: for
  // "after.com" the final 10 characters are compared with "\after.com". The strict size test makes
  // sure that there is room for the backslash.
  auto kind_2_of = [&](const std::u16string& name) {
    auto names = peer.Names();
    auto kinds = peer.Kinds();
    for (std::size_t i = 0; i < names.size() && i < kinds.size(); ++i)
      if (kinds[i] == 2 && names[i].size() > name.size() &&
          names[i].compare(names[i].size() - name.size() - 1, name.size() + 1, u"\\" + name) == 0)
        return true;
    return false;
  };
  for (const Case& c : cases) {
    // A rename cannot be refused: it happens, the check follows.
    EXPECT_EQ(orvex::testing::RunChild("fgrd_rename", {c.from, c.to}), 0) << c.to;
    if (c.asked) {
      EXPECT_TRUE(orvex::testing::WaitUntil([&] { return kind_2_of(c.asked); })) << c.to;
    }
  }
  // The driver went on: opens are checked as before, the one moved out
  // never.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/arrived.com"}), EPERM);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {Path("elsewhere/left.com")}), 0);
  // These absences are tested after further renames and opens have been answered, which gives a
  // late request time to show up.
  EXPECT_FALSE(kind_2_of(u"left.com"));
  EXPECT_FALSE(kind_2_of(u"pipe.com"));
  EXPECT_FALSE(kind_2_of(u"link.com"));
  for (const auto& name : peer.Names()) EXPECT_EQ(name.find(u"left.com"), std::u16string::npos);

  // Without check_on_rename no rename is asked about.
  SetProfileValue(u"check_on_rename", 0);
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Control(device, orvex::fgrd::FGRD_IOCTL_APPLY_SETTINGS, 0));
  CloseHandle(device);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_rename", {watched + "/after.com", watched + "/quiet.com"}), 0);
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);  // later than any rename check
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(kind_2_of(u"quiet.com"));
  EXPECT_EQ(driver.Stop(), 0);
}

// An installation of its own in that folder: the driver in
// windows/system32/drivers, the libraries three folders above it. The
// driver's path.
std::string InstallDriverCopy(const std::string& programs) {
  namespace fs = std::filesystem;
  const std::string drivers = programs + "/windows/system32/drivers";
  fs::create_directories(drivers);
  const fs::path built(ORVEX_FGRD_PROGRAM);
  fs::copy_file(built, drivers + "/fgrd.sys");
  // Four steps up from the built driver: drivers, system32, windows, and the folder that holds the
  // libraries. The copy repeats this layout, with the libraries in the same place relative to the
  // driver.
  for (const auto& entry : fs::directory_iterator(built.parent_path().parent_path().parent_path().parent_path()))
    if (entry.path().filename().string().rfind("liborvex_", 0) == 0)
      fs::copy_file(entry.path(), programs + "/" + entry.path().filename().string());
  return drivers + "/fgrd.sys";
}

std::string StatisticsVersion(HANDLE device) {
  // Filled with 0xFF so that text the driver did not write cannot pass for an empty version. The
  // version starts at byte 12, and strnlen stops after 100 bytes if no terminator comes.
  // "(failed)" keeps a failed call apart from an empty version.
  std::vector<std::uint8_t> stats(orvex::fgrd::kStatisticsSize, 0xFF);
  DWORD returned = 0;
  if (!DeviceIoControl(device, orvex::fgrd::FGRD_IOCTL_STATISTICS, nullptr, 0, stats.data(),
                       static_cast<DWORD>(stats.size()), &returned, nullptr))
    return "(failed)";
  const char* text = reinterpret_cast<const char*>(stats.data() + 12);
  return std::string(text, strnlen(text, 100));
}

TEST_F(FgrdTest, StatisticsGiveTheInstalledDatabasesVersion) {
  REQUIRE_FANOTIFY();
  const std::string programs = Path("programs");
  // A private copy lets the test replace and delete the database without touching the build. No
  // peer is started, so the statistics have to work without a port.
  const std::string copy = InstallDriverCopy(programs);
  ASSERT_NO_FATAL_FAILURE(orvex::testing::WriteSignatureDatabase(programs + "/orvex.000", 1234, "4.1.2 (20261219)"));
  WatchFolder(Path("watched"));
  Driver driver(Path("fgrd.out"), copy);
  ASSERT_TRUE(driver.Start()) << ReadFileBytes(Path("fgrd.out"));
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(StatisticsVersion(device), "4.1.2 (20261219)");
  // An update puts a new file in its place; the longest text fills the
  // 96 bytes the module reads.
  const std::string longest(96, 'v');
  ASSERT_NO_FATAL_FAILURE(orvex::testing::WriteSignatureDatabase(programs + "/orvex.000.new", 1235, longest.c_str()));
  // The rename swaps the file in one step, so a reader finds either the old database or the
  // complete new one. The driver is not restarted or told: each statistics call has to find the
  // current version itself.
  ASSERT_EQ(rename((programs + "/orvex.000.new").c_str(), (programs + "/orvex.000").c_str()), 0);
  EXPECT_EQ(StatisticsVersion(device), longest);
  // Damaged or gone: no version.
  ASSERT_TRUE(WriteFileBytes(programs + "/orvex.000", "not a database"));
  EXPECT_EQ(StatisticsVersion(device), "");
  ASSERT_EQ(unlink((programs + "/orvex.000").c_str()), 0);
  EXPECT_EQ(StatisticsVersion(device), "");
  CloseHandle(device);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, OpensPastTheQueueBoundGoThroughAndAreCounted) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  mkdir(watched.c_str(), 0755);
  // Written before the driver runs: no check of a new file takes a place.
  for (int n = 0; n < 300; ++n) ASSERT_TRUE(WriteFileBytes(watched + "/q-" + std::to_string(n), kEicar));
  // Longer than the 2000 ms after which the child reports. With a shorter time-out the waiting
  // opens would be released before they are counted, and the report would exceed 300 - 256 = 44.
  SetParameter(u"AnswerTimeout", 5000);
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  peer.Stall(true);
  // 300 opens at once: 256 wait for a verdict, the other 44 go through.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open_many", {watched, "q", "300", Path("returned"), "2000"}), 0);
  EXPECT_EQ(ReadFileBytes(Path("returned")), "44");
  EXPECT_NE(ReadFileBytes(Path("fgrd.out")).find("opens allowed unchecked past the queue bound"), std::string::npos)
      << ReadFileBytes(Path("fgrd.out"));
  peer.Stall(false);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, AtMost4096CleanVerdictsAreKept) {
  REQUIRE_FANOTIFY();
  const std::string watched = Path("watched");
  mkdir(watched.c_str(), 0755);
  for (int n = 0; n < 4200; ++n) ASSERT_TRUE(WriteFileBytes(watched + "/c-" + std::to_string(n), "clean"));
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open_range", {watched, "c", "4200"}), 0);
  const std::size_t first = peer.Requests();
  EXPECT_EQ(first, 4200u);
  // Opened again: only the 104 past the bound are asked about.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open_range", {watched, "c", "4200"}), 0);
  // The first run fills the store with the first 4096 files, leaving 4200 - 4096 = 104 without a
  // place. Kept verdicts are not pushed out by later ones, so c-0 is asked about once in both runs
  // together and c-4199 twice.
  EXPECT_EQ(peer.Requests() - first, 104u);
  EXPECT_EQ(peer.Asked(u"\\c-0"), 1u);
  EXPECT_EQ(peer.Asked(u"\\c-4199"), 2u);
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, TheInstalledScannerIsAnsweredAtOnce) {
  REQUIRE_FANOTIFY();
  // The scanner is known by its executable: the installation's "orvex".
  const std::string programs = Path("programs");
  const std::string copy = InstallDriverCopy(programs);
  // cat opens the file it is given and exits with 0, or with 1 when the open fails, so its exit
  // code tells the verdict. The second copy has the same name and content, which leaves the folder
  // as the one difference.
  std::filesystem::copy_file("/bin/cat", programs + "/orvex");
  std::filesystem::create_directories(Path("other"));
  std::filesystem::copy_file("/bin/cat", Path("other/orvex"));
  const std::string watched = Path("watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"), copy);
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  struct Case {
    std::string program;
    int exit_code;
    std::size_t asked;
  };
  const Case cases[] = {
      {programs + "/orvex", 0, 0},  // reads the infected file unasked
      {Path("other/orvex"), 1, 1},  // the same program elsewhere is refused
  };
  for (const Case& c : cases) {
    // The peer's count runs on over both cases, so each is judged by its increase.
    const std::size_t before = peer.Asked(u"\\eicar.com");
    EXPECT_EQ(orvex::testing::RunProgram(c.program, {watched + "/eicar.com"}, Path("cat.out"), Path("cat.err")),
              c.exit_code)
        << c.program;
    EXPECT_EQ(peer.Asked(u"\\eicar.com") - before, c.asked) << c.program;
  }
  EXPECT_EQ(driver.Stop(), 0);
}

// ORVEX_DRIVES for the processes this test starts, restored on every path.
class ScopedDrives {
 public:
  explicit ScopedDrives(const std::string& value) {
    // The old value is copied because the pointer from getenv may no longer be valid after the
    // setenv below. had_ tells a variable that was unset from one that was empty, so the
    // destructor can restore either state.
    if (const char* old = std::getenv("ORVEX_DRIVES")) old_ = old, had_ = true;
    setenv("ORVEX_DRIVES", value.c_str(), 1);
  }
  ~ScopedDrives() {
    if (had_) setenv("ORVEX_DRIVES", old_.c_str(), 1);
    else unsetenv("ORVEX_DRIVES");
    // Done after the variable is back, so that this process does not go on using the table made
    // for the test. The constructor does not reset it; the test has to do that itself.
    ResetDriveTable();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST_F(FgrdTest, FilesUnderAShareAreAskedAboutByTheirRedirectorPath) {
  REQUIRE_FANOTIFY();
  const std::string shared = Path("shared");
  mkdir(shared.c_str(), 0755);
  ScopedDrives drives("\\\\srv\\docs=" + shared);
  ResetDriveTable();
  const std::string watched = shared + "/watched";
  // Makes sure the mapping is in force before the driver starts; without it the names below would
  // be local ones and the test would check the wrong thing.
  ASSERT_EQ(LinuxToWindowsPath(watched), u"\\\\srv\\docs\\watched");
  ScanPeer peer;
  Driver driver(Path("fgrd.out"));
  ASSERT_NO_FATAL_FAILURE(StartWatching(watched, &peer, &driver));
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open", {watched + "/eicar.com"}), EPERM);
  auto names = peer.Names();
  auto flags = peer.PathFlags();
  auto offsets = peer.VolumeOffsets();
  ASSERT_FALSE(names.empty());
  const std::size_t last = names.size() - 1;
  EXPECT_EQ(names[last], u"\\Device\\Mup\\srv\\docs\\watched\\eicar.com");
  EXPECT_EQ(flags[last], 1);  // a network file
  // The offset splits the name behind the share: "\Device\Mup\srv\docs" has 20 characters, and the
  // rest is the path inside the share.
  EXPECT_EQ(names[last].substr(offsets[last]), u"\\watched\\eicar.com");
  EXPECT_EQ(driver.Stop(), 0);
}

TEST_F(FgrdTest, WithoutWatchPathsEveryLocalMountIsWatched) {
  REQUIRE_FANOTIFY();
  // The driver runs in a mount namespace of its own: the mounts it marks
  // are that namespace's copies, so only processes that enter it are
  // checked and nothing else on the machine is watched. Nothing is
  // mounted, so nothing is left to unmount.
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare to start the driver in a namespace";
  const std::string anywhere = Path("anywhere");
  mkdir(anywhere.c_str(), 0755);
  ASSERT_TRUE(WriteFileBytes(anywhere + "/eicar.com", kEicar));
  ASSERT_TRUE(WriteFileBytes(anywhere + "/clean.txt", "clean"));
  ScanPeer peer;
  ASSERT_TRUE(peer.Start());
  // unshare replaces itself with the driver after making the namespace, so the pid of this process
  // is the driver's and leads to its namespace under /proc. No WatchFolder call is made, so no
  // WatchPaths value is set.
  Driver driver(Path("fgrd.out"), "/usr/bin/unshare", {"--mount", ORVEX_FGRD_PROGRAM});
  ASSERT_TRUE(driver.Start()) << ReadFileBytes(Path("fgrd.out"));
  ASSERT_TRUE(peer.WaitConnected());
  const std::string pid = std::to_string(driver.pid());
  struct Case {
    const char* child;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"fgrd_open_in", anywhere + "/eicar.com", EPERM},  // in the namespace: on a watched mount
      {"fgrd_open_in", anywhere + "/clean.txt", 0},
      {"fgrd_open", anywhere + "/eicar.com", 0},  // outside it: never asked
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.path};
    // fgrd_open_in takes the pid in front of the path; fgrd_open takes the path alone.
    if (std::string(c.child) == "fgrd_open_in") args.insert(args.begin(), pid);
    EXPECT_EQ(orvex::testing::RunChild(c.child, args), c.error) << c.child << " " << c.path;
  }
  // Two of the cases opened this file. One request shows that the open outside the namespace was
  // allowed because nobody was asked, not because of a verdict.
  EXPECT_EQ(peer.Asked(u"\\eicar.com"), 1u);

  // Without media_local no local mount is watched.
  SetProfileValue(u"media_local", 0);
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Control(device, orvex::fgrd::FGRD_IOCTL_APPLY_SETTINGS, 0));
  CloseHandle(device);
  // The same open was refused above, so 0 now comes from the changed setting, and the unchanged
  // count shows that no request was made.
  EXPECT_EQ(orvex::testing::RunChild("fgrd_open_in", {pid, anywhere + "/eicar.com"}), 0);
  EXPECT_EQ(peer.Asked(u"\\eicar.com"), 1u);
  EXPECT_EQ(driver.Stop(), 0);
}

}  // namespace
