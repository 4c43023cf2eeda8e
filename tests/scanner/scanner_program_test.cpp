// The scanner program run as a process on a folder of real files: exit
// code, the report file and the files on disk afterwards.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/transport.h"
#include "outside/engines/samples.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/text.h"
#include "scanner/app/report_channel.h"
#include "scanner/app/scan_profile.h"
#include "scanner/engine/quarantine.h"
#include "tests/scanner/disk_images.h"
#include "tests/support/child_process.h"
#include "tests/support/share_record_holder.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;
using testing::RecordGuardHolder;
using testing::WaitsForALock;
using testing::DiskImage;
using testing::FloppyImage;
using testing::kSector;

using RunResult = testing::ProgramRun;

const std::string kEicar = ORVEX_SAMPLE_EICAR;
const std::string kCleanable = std::string("head ") + ORVEX_MARK_CLEANABLE + " tail";

class ScannerProgramTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    data_ = Path("data");
    report_ = Path("report.txt");
    fs::create_directories(data_ + "/nested/deeper");
    ASSERT_TRUE(WriteFileBytes(data_ + "/clean.txt", "nothing to see here\n"));
    ASSERT_TRUE(WriteFileBytes(data_ + "/clean.exe", std::string(4096, 'M')));
    ASSERT_TRUE(WriteFileBytes(data_ + "/eicar.com", kEicar));
    ASSERT_TRUE(WriteFileBytes(data_ + "/cure.exe", kCleanable));
    ASSERT_TRUE(WriteFileBytes(data_ + "/nested/deeper/deep.com", kEicar));
    ASSERT_TRUE(WriteFileBytes(data_ + "/nested/skipped.tmp", kEicar));
    // crash.log and relative report names land in the root, not in build/bin.
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
    const std::u16string root_path = win::LinuxToWindowsPath(root());
    WriteRegistryString(key, kInstallDirValue, root_path.c_str());
    win::RegCloseKey(key);
  }

  // Copies the program and its shared libraries into bin/ of the root and
  // runs that copy from now on; returns the folder.
  std::string CopyProgram() {
    const std::string bin = Path("bin");
    program_ = testing::CopyProgramWithLibraries(ORVEX_PROGRAM, bin);
    return bin;
  }

  // In a forked child: becomes the program with these arguments. A run that
  // names no report of its own writes it into the test's root, never into
  // the shared program folder where other tests' scanners write at the same
  // time.
  [[noreturn]] void Exec(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = program_;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    const bool names_a_report = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      for (const char* option : {"/report=", "/log=", "/w=", "/wa=", "/config="})
        if (a.rfind(option, 0) == 0) return true;
      return false;
    });
    if (!names_a_report) copies.push_back("/report=" + Path("default-report.txt"));
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  RunResult Run(const std::vector<std::string>& args) { return Finish(Start(args)); }

  // The program started with its output in files; in `cwd_` when it is set.
  pid_t Start(const std::vector<std::string>& args) {
    const std::string out_path = Path("stdout.txt"), err_path = Path("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int in = open("/dev/null", O_RDONLY);
      dup2(out, 1);
      dup2(err, 2);
      dup2(in, 0);
      if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) _exit(127);
      Exec(args);
    }
    return pid;
  }

  // Waits at most `seconds`; a run that does not end by then is killed and
  // ends with -1.
  RunResult Finish(pid_t pid, int seconds = 120) {
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < seconds * 100 && !ended; ++waited) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    const int code = !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return RunResult{code, ReadFileBytes(Path("stdout.txt")), ReadFileBytes(Path("stderr.txt"))};
  }

  // The program with its standard output and error on a terminal: what the
  // terminal received.
  RunResult RunOnTerminal(const std::vector<std::string>& args) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {-1, "", ""};
    const std::string slave_name = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      int slave = open(slave_name.c_str(), O_RDWR);
      int in = open("/dev/null", O_RDONLY);
      dup2(slave, 1);
      dup2(slave, 2);
      dup2(in, 0);
      close(master);
      Exec(args);
    }
    std::string seen;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;  // EIO once the program has closed the terminal
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), seen, ""};
  }

  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  bool Exists(const std::string& relative) const { return fs::exists(data_ + "/" + relative); }
  std::string Report() const { return win::Utf8FromWide(win::WideFromAnsi(ReadFileBytes(report_))); }

  std::string data_;
  std::string report_;
  std::string program_ = ORVEX_PROGRAM;
  std::string cwd_;
};

TEST_F(ScannerProgramTest, ReportOnlyFindsEverythingAndChangesNothing) {
  const RunResult r = Run({"/noquestion", "/exclude=*.tmp", data_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string report = Report();
  EXPECT_TRUE(Has(report, "eicar.com - EICAR-Test-File")) << report;
  EXPECT_TRUE(Has(report, "deep.com - EICAR-Test-File")) << report;
  EXPECT_TRUE(Has(report, "cure.exe - Orvex-Test.Cleanable")) << report;
  EXPECT_FALSE(Has(report, "skipped.tmp")) << report;
  EXPECT_FALSE(Has(report, "clean.exe")) << report;
  EXPECT_TRUE(Has(report, "Инфицировано объектов: 3")) << report;
  EXPECT_TRUE(Has(report, "Командная строка:")) << report;
  // The report is in the system code page with CR LF line ends.
  EXPECT_TRUE(Has(ReadFileBytes(report_), "\r\n")) << report;
  EXPECT_EQ(ReadFileBytes(data_ + "/eicar.com"), kEicar);
  EXPECT_EQ(ReadFileBytes(data_ + "/cure.exe"), kCleanable);
  // The console shows the same lines.
  EXPECT_TRUE(Has(r.out, "eicar.com - EICAR-Test-File")) << r.out;
}

// The engine searches a whole file, however large: a marker in its very
// last bytes is found, on either engine CPU. The file is sparse, so the
// test writes almost nothing.
TEST_F(ScannerProgramTest, MarkerAtTheEndOfA100MegabyteFileIsFound) {
  const std::string big = Path("big");
  fs::create_directories(big);
  const std::string path = big + "/large.exe";
  const std::string marker = ORVEX_MARK_CLEANABLE;
  constexpr off_t kSize = 100 * 1000 * 1000;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), kSize - static_cast<off_t>(marker.size())),
            static_cast<ssize_t>(marker.size()));
  close(fd);
  ASSERT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kSize));
  for (const char* backend : {"native", "emulated"}) {
    SCOPED_TRACE(backend);
    const std::string report = Path(std::string("big-") + backend + ".txt");
    setenv("ORVEX_ENGINE_CPU", backend, 1);
    const RunResult r = Run({"/noquestion", big, "/report=" + report});
    unsetenv("ORVEX_ENGINE_CPU");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(ReadFileBytes(report), "large.exe - Orvex-Test.Cleanable")) << ReadFileBytes(report);
  }
}

TEST_F(ScannerProgramTest, CleanRepairsTheCleanableSampleOnly) {
  const RunResult r = Run({"/noquestion", "/clean", "/exclude=*.tmp", data_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // EICAR cannot be cleaned
  const std::string cured = ReadFileBytes(data_ + "/cure.exe");
  EXPECT_EQ(cured.find(ORVEX_MARK_CLEANABLE), std::string::npos) << cured;
  EXPECT_EQ(cured.rfind("head ", 0), 0u) << cured;
  EXPECT_EQ(ReadFileBytes(data_ + "/eicar.com"), kEicar);
  const std::string report = Report();
  EXPECT_TRUE(Has(report, "Вылечено объектов: 1")) << report;
}

TEST_F(ScannerProgramTest, CleaningAFileWhosePathIsTooLongFailsAndLeavesNothingBehind) {
  // Short enough to be walked, too long for the name that cleaning puts the
  // cleaned copy back under.
  const std::string folder = Path("long/" + std::string(120, 'a') + "/" + std::string(120, 'b'));
  fs::create_directories(folder);
  ASSERT_TRUE(WriteFileBytes(folder + "/cure.exe", kCleanable));
  ASSERT_GT(win::LinuxToWindowsPath(folder + "/cure.exe").size(), 262u);
  const RunResult r = Run({"/noquestion", "/clean", Path("long"), "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(ReadFileBytes(folder + "/cure.exe"), kCleanable);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"cure.exe"});
  const std::string report = Report();
  EXPECT_TRUE(Has(report, "cure.exe - Orvex-Test.Cleanable вирус - ошибка лечение")) << report;
  EXPECT_FALSE(Has(report, "вылечен")) << report;
  EXPECT_TRUE(Has(report, "Вылечено объектов: 0")) << report;
}

TEST_F(ScannerProgramTest, DeleteRemovesInfectedFilesAndKeepsTheRest) {
  const RunResult r = Run({"/noquestion", "/delete", "/exclude=*.tmp", data_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;  // every infected object dealt with
  EXPECT_FALSE(Exists("eicar.com"));
  EXPECT_FALSE(Exists("cure.exe"));
  EXPECT_FALSE(Exists("nested/deeper/deep.com"));
  EXPECT_TRUE(Exists("nested/skipped.tmp"));
  EXPECT_TRUE(Exists("clean.txt"));
  EXPECT_TRUE(Exists("clean.exe"));
  EXPECT_TRUE(Has(Report(), "Вылечено объектов: 3")) << Report();
}

TEST_F(ScannerProgramTest, WorkScheduledForTheRestartIsDoneAtTheNextStart) {
  if (geteuid() != 0) GTEST_SKIP() << "scheduling for the restart needs administrator rights";
  const std::u16string doomed = win::LinuxToWindowsPath(data_ + "/nested/skipped.tmp");
  ASSERT_TRUE(win::MoveFileExW(doomed.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(Exists("nested/skipped.tmp"));
  const RunResult r = Run({"/noquestion", data_ + "/nested/deeper", "/report=" + report_});
  EXPECT_FALSE(Exists("nested/skipped.tmp")) << r.out << r.err;
  EXPECT_TRUE(Exists("nested/deeper/deep.com"));
}

// --- Another user against the scanner ---
//
// The scanner runs as root; `nobody` owns scanned folders and acts between
// the scan and the next start, or takes locks on share records, as an
// attacker would.

// Runs a shell command as nobody; its exit code.
int RunAsNobody(const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
          command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class SecondUserProgramTest : public ScannerProgramTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user and to schedule restart work";
    ScannerProgramTest::SetUp();
    // nobody reaches the folders it owns inside the root.
    chmod(root().c_str(), 0755);
    target_ = Path("t");
    fs::create_directories(target_ + "/d");
    fs::create_directories(Path("victim"));
    fs::create_directories(Path("other"));
    ASSERT_TRUE(WriteFileBytes(Path("victim/x.com"), "precious\n"));
    ASSERT_TRUE(WriteFileBytes(Path("other/clean.txt"), "clean\n"));
  }
  void GiveToNobody(const std::string& path) {
    ASSERT_EQ(RunAsNobody("true"), 0);
    ASSERT_EQ(std::system(("chown -R nobody:nogroup '" + path + "'").c_str()), 0);
  }
  // The next start: a scan of something else.
  RunResult NextStart() { return Run({"/noquestion", Path("other"), "/report=" + report_, "/logrewrite"}); }
  // A scan with `action` while `held` is open without delete sharing, so
  // that the action is left for the restart.
  RunResult RunWhileHeld(const std::string& held, const std::string& action) {
    const std::u16string name = win::LinuxToWindowsPath(held);
    win::HANDLE hold = win::CreateFileW(name.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                        nullptr, win::OPEN_EXISTING, 0, 0);
    EXPECT_NE(hold, win::INVALID_HANDLE_VALUE);
    const RunResult r = Run({"/noquestion", action, target_, "/report=" + report_});
    win::CloseHandle(hold);
    return r;
  }

  std::string target_;
};

TEST_F(SecondUserProgramTest, AFolderSwappedForALinkIsNotFollowedAtTheNextStart) {
  ASSERT_TRUE(WriteFileBytes(target_ + "/d/x.com", kEicar));
  GiveToNobody(target_);
  const RunResult scan = RunWhileHeld(target_ + "/d/x.com", "/delete");
  EXPECT_TRUE(Has(Report(), "x.com - EICAR-Test-File")) << Report();
  EXPECT_TRUE(scan.exit_code == 1 || scan.exit_code == 2) << scan.exit_code << scan.err;
  ASSERT_EQ(win::PendingFileOperations().size(), 1u) << scan.out;

  // Between the scan and the next start the folder becomes a link to the
  // victim's folder.
  ASSERT_EQ(RunAsNobody("mv '" + target_ + "/d' '" + target_ + "/d.old' && ln -s '" + Path("victim") + "' '" +
                        target_ + "/d'"),
            0);
  const RunResult next = NextStart();
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(ReadFileBytes(Path("victim/x.com")), "precious\n");
  EXPECT_TRUE(Has(next.err, "x.com not done: its folder was replaced or is behind a link")) << next.err;
  EXPECT_TRUE(win::PendingFileOperations().empty());
}

TEST_F(SecondUserProgramTest, ACleanLeftForTheRestartDoesNotRollBackANewerFile) {
  ASSERT_TRUE(WriteFileBytes(target_ + "/x.exe", kCleanable));
  GiveToNobody(target_);
  const RunResult scan = RunWhileHeld(target_ + "/x.exe", "/clean");
  EXPECT_TRUE(Has(Report(), "x.exe - Orvex-Test.Cleanable")) << Report();
  ASSERT_FALSE(win::PendingFileOperations().empty()) << scan.out << scan.err;

  // The owner puts a new version in place before the next start.
  ASSERT_EQ(RunAsNobody("printf 'version 2\\n' > '" + target_ + "/x.exe'"), 0);
  const RunResult next = NextStart();
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(ReadFileBytes(target_ + "/x.exe"), "version 2\n");
  EXPECT_TRUE(Has(next.err, "not done: the target changed since it was scheduled")) << next.err;
  // No stale copy is left beside it.
  for (const auto& entry : fs::directory_iterator(target_))
    EXPECT_EQ(entry.path().filename().string().rfind("x.exe.", 0), std::string::npos) << entry.path();
  EXPECT_TRUE(win::PendingFileOperations().empty());
}

TEST_F(SecondUserProgramTest, AnImmutableFileIsRefusedNowAndNotDeletedAtTheNextStart) {
  // Access denied is not left for the restart, so clean content written
  // after the flag goes cannot be deleted later.
  const std::string file = target_ + "/x.com";
  ASSERT_TRUE(WriteFileBytes(file, kEicar));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  close(fd);
  if (!immutable) GTEST_SKIP() << "the file system keeps no immutable flag here";
  const RunResult scan = Run({"/noquestion", "/delete", target_, "/report=" + report_});
  ASSERT_EQ(std::system(("chattr -i '" + file + "'").c_str()), 0);
  EXPECT_EQ(scan.exit_code, 1) << scan.out << scan.err;
  EXPECT_TRUE(Has(Report(), "x.com - EICAR-Test-File вирус - ошибка удаление")) << Report();
  EXPECT_EQ(ReadFileBytes(file), kEicar);
  EXPECT_TRUE(win::PendingFileOperations().empty()) << scan.out << scan.err;

  ASSERT_TRUE(WriteFileBytes(file, "clean now\n"));
  const RunResult next = NextStart();
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(ReadFileBytes(file), "clean now\n");
}

TEST_F(SecondUserProgramTest, OnlyARunThatScansCarriesOutTheList) {
  const std::string file = Path("other/doomed.tmp");
  ASSERT_TRUE(WriteFileBytes(file, "old\n"));
  const std::u16string doomed = win::LinuxToWindowsPath(file);
  ASSERT_TRUE(win::MoveFileExW(doomed.c_str(), nullptr, win::MOVEFILE_DELAY_UNTIL_REBOOT));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/help"}, {"/noquestion", "/bogus"}}) {
    const RunResult r = Run(args);
    EXPECT_TRUE(fs::exists(file)) << args[0] << r.err;
    EXPECT_EQ(win::PendingFileOperations().size(), 1u) << args[0];
  }
  const RunResult next = NextStart();
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(win::PendingFileOperations().empty());
}

std::string ShareRecordTop() {
  return fs::exists("/dev/shm/orvex-share") ? "/dev/shm/orvex-share" : "/tmp/orvex-share";
}

std::string RecordName(const std::string& file) {
  struct stat st {};
  stat(file.c_str(), &st);
  char name[64];
  std::snprintf(name, sizeof(name), "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

TEST_F(SecondUserProgramTest, AnotherUsersLocksOnShareRecordsHoldNothing) {
  const std::string file = target_ + "/x.com";
  ASSERT_TRUE(WriteFileBytes(file, kEicar));
  // A group of its own for this installation, whose record folder nobody
  // can make first.
  const gid_t group = static_cast<gid_t>(40000 + getpid() % 20000);
  ASSERT_EQ(chown(root().c_str(), static_cast<uid_t>(-1), group), 0);
  const std::string top = ShareRecordTop();
  const std::string squatted = top + "/g" + std::to_string(group);
  const std::string record_name = RecordName(file);
  const std::vector<std::string> records = {top + "/" + record_name, squatted + "/" + record_name};

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t attacker = fork();
  if (attacker == 0) {
    // Only system calls from here on: the test process has threads.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    if (mkdir(squatted.c_str(), 0777) == 0) chmod(squatted.c_str(), 0777);
    for (const std::string& record : records) {
      const int fd = open(record.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0) continue;
      fchmod(fd, 0666);
      struct flock hold {};
      hold.l_whence = SEEK_SET;
      hold.l_type = F_WRLCK;  // the guard, for a hang
      hold.l_start = 0;
      hold.l_len = 1;
      fcntl(fd, F_OFD_SETLK, &hold);
      hold.l_type = F_RDLCK;  // every right held and denied
      hold.l_start = 1;
      hold.l_len = 6;
      fcntl(fd, F_OFD_SETLK, &hold);
    }
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  ASSERT_GT(attacker, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);

  const RunResult r = Run({"/noquestion", "/delete", target_, "/report=" + report_});
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "x.com - EICAR-Test-File")) << Report();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(win::PendingFileOperations().empty());
  EXPECT_EQ(ReadFileBytes(Path("victim/x.com")), "precious\n");

  // The scanner moved the squatted folder aside and made its own: both go.
  std::error_code ignored;
  std::vector<fs::path> leftovers = {records[0], squatted};
  for (const auto& entry : fs::directory_iterator(top, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".untrusted-", 0) == 0 && fs::exists(entry.path() / record_name, ignored))
      leftovers.push_back(entry.path());
  }
  for (const fs::path& leftover : leftovers) fs::remove_all(leftover, ignored);
}

// An installation user's open of a file, held until killed: args are the
// file, the flag file that says it is open, and "deny" (reads, shares no
// deletion) or "hold" (reads and may delete, shares everything).
ORVEX_TEST_CHILD(hold_as_nobody) {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    return 2;
  const bool deny = args[2] == "deny";
  const std::u16string name = win::LinuxToWindowsPath(args[0]);
  const win::DWORD access = win::GENERIC_READ | (deny ? 0 : win::DELETE);
  const win::DWORD share =
      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | (deny ? 0 : static_cast<win::DWORD>(win::FILE_SHARE_DELETE));
  win::HANDLE h = win::CreateFileW(name.c_str(), access, share, nullptr, win::OPEN_EXISTING, 0, 0);
  if (h == win::INVALID_HANDLE_VALUE) return 3;
  if (!WriteFileBytes(args[1], "ready")) return 4;
  sleep(60);
  return 0;
}

TEST_F(SecondUserProgramTest, AUserWhoCannotWriteAFileCannotHoldOthersOff) {
  // nobody is one of the installation's users.
  ASSERT_EQ(chown(root().c_str(), static_cast<uid_t>(-1), 65534), 0);
  ASSERT_EQ(chmod(root().c_str(), 0750), 0);
  fs::create_directories(Path("flags"));
  GiveToNobody(Path("flags"));
  struct Case {
    const char* name;
    const std::string& content;
    bool owned_by_nobody;  // then nobody may write it, and hold others off
    const char* how;
    const char* action;
    bool done_now;  // else left for the restart
  };
  const Case cases[] = {
      {"root.com", kEicar, false, "deny", "/delete", true},
      {"own.com", kEicar, true, "deny", "/delete", false},
      {"root2.com", kEicar, false, "hold", "/delete", true},
      {"root.exe", kCleanable, false, "hold", "/clean", true},
  };
  for (const Case& c : cases) {
    const std::string file = target_ + "/" + c.name;
    ASSERT_TRUE(WriteFileBytes(file, c.content));
    if (c.owned_by_nobody) GiveToNobody(file);
    const std::string flag = Path("flags/") + c.name;
    const pid_t holder = orvex::testing::StartChild("hold_as_nobody", {file, flag, c.how});
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 1000 && !fs::exists(flag); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(flag)) << c.name;

    const RunResult r = Run({"/noquestion", c.action, file, "/report=" + report_, "/logrewrite"});
    kill(holder, SIGKILL);
    orvex::testing::WaitChild(holder);
    EXPECT_TRUE(Has(Report(), std::string(c.name) + " - ")) << Report();
    EXPECT_EQ(win::PendingFileOperations().empty(), c.done_now) << c.name;
    if (c.done_now) {
      EXPECT_EQ(r.exit_code, 2) << c.name << r.out << r.err;
      // Deleted, or cleaned in place.
      EXPECT_EQ(fs::exists(file), c.content == kCleanable) << c.name;
      EXPECT_EQ(ReadFileBytes(file).find(ORVEX_MARK_CLEANABLE), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(fs::exists(file)) << c.name;
    }
    win::CarryOutPendingFileOperations();
  }
}

TEST_F(ScannerProgramTest, LockedInfectedFileIsReportedAndSurvives) {
  const std::u16string locked = win::LinuxToWindowsPath(data_ + "/eicar.com");
  win::HANDLE hold = win::CreateFileW(locked.c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(hold, win::INVALID_HANDLE_VALUE);
  const RunResult r = Run({"/noquestion", "/delete", "/exclude=*.tmp", data_, "/report=" + report_});
  win::CloseHandle(hold);
  EXPECT_TRUE(Exists("eicar.com"));
  EXPECT_EQ(ReadFileBytes(data_ + "/eicar.com"), kEicar);
  EXPECT_FALSE(Exists("cure.exe"));
  // Not readable: an open error with its reason and note, and the rest dealt with.
  EXPECT_TRUE(Has(Report(), "eicar.com - ошибка открытия (файл заблокирован) [4]")) << Report();
  EXPECT_TRUE(Has(Report(), "[4] - файл невозможно открыть.")) << Report();
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
}

// --- What is read as an object, Ctrl-C, and reports that tell the truth ---

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Opens the root (not the data folder) to every user, so that the program
// can run there as another user.
void OpenToEveryone(const std::string& root, const std::string& keep) {
  chmod(root.c_str(), 0777);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().string().rfind(keep, 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const bool runs = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    chmod(it->path().c_str(), it->is_directory() || runs ? 0777 : 0666);
  }
}

// Whether a thread of the process waits for a file lock.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ScannerTruthTest : public ScannerProgramTest {
 protected:
  // The records go while their files still stand: a record held past its
  // file would be met by a later file with the same inode.
  void TearDown() override {
    holders_.clear();
    ScannerProgramTest::TearDown();
  }

  RunResult RunProgramAsNobody(const std::vector<std::string>& args) {
    // A copy of the installation of its own: the program's files are not
    // the ones that root's scans of other tests open at the same time.
    const std::string saved = program_;
    const fs::path bin = fs::exists(Path("bin/orvex")) ? fs::path(Path("bin")) : fs::path(CopyProgram());
    for (const char* name : {"orvex.000", "orvexlang.so"}) {
      const fs::path from = fs::path(ORVEX_PROGRAM).parent_path() / name;
      if (fs::exists(from) && !fs::exists(bin / name)) fs::copy_file(from, bin / name);
    }
    OpenToEveryone(root(), data_);
    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", (bin / "orvex").string()};
    all.insert(all.end(), args.begin(), args.end());
    program_ = kSetpriv;
    RunResult r = Run(all);
    program_ = saved;
    return r;
  }
  bool CanRunAsAnotherUser() const { return geteuid() == 0 && access(kSetpriv, X_OK) == 0; }

  // A /delete of eicar.com that left it as it was, and says so: scheduled
  // for the next start or failed, never counted as cleaned.
  void ExpectNotDeleted(const RunResult& r, bool scheduled) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(ReadFileBytes(data_ + "/eicar.com"), kEicar);
    EXPECT_EQ(Has(r.out, "(после следующей перезагрузки)"), scheduled) << r.out;
    if (!scheduled) EXPECT_TRUE(Has(r.out, "eicar.com - EICAR-Test-File вирус - ошибка удаление")) << r.out;
    EXPECT_TRUE(Has(r.out, "Инфицировано объектов: 1")) << r.out;
    EXPECT_TRUE(Has(r.out, "Вылечено объектов: 0")) << r.out;
  }

  // Starts a scan of `file` that waits for the lock on its record; the pid,
  // or -1.
  // Starts a scan of a folder of files whose records another process holds
  // in the middle of an open, so that the scan waits at every file; the pid
  // once it waits (or has had two seconds for it), or -1.
  pid_t StartBlockedScan(const std::vector<std::string>& options) {
    const std::string held = Path("held");
    fs::create_directories(held);
    for (int i = 0; i < 20; ++i) {
      const std::string file = held + "/file" + std::to_string(i) + ".com";
      if (!WriteFileBytes(file, "nothing\n")) return -1;
      holders_.push_back(std::make_unique<RecordGuardHolder>(file));
      if (!holders_.back()->held()) return -1;
    }
    std::vector<std::string> args = {"/noquestion"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(held);
    args.push_back("/report=" + report_);
    const pid_t pid = Start(args);
    // The targets line comes once the scan has begun (opens of start-up may
    // wait a moment for a lock too).
    const auto begun = [&] { return Has(ReadFileBytes(Path("stdout.txt")), "Сканируемые объекты:"); };
    for (int i = 0; i < 6000 && !begun(); ++i) usleep(10000);
    if (!begun()) return -1;
    for (int i = 0; i < 200 && !WaitsForALock(pid); ++i) usleep(10000);
    return pid;
  }

  std::vector<std::unique_ptr<RecordGuardHolder>> holders_;
};

TEST_F(ScannerTruthTest, FifosSocketsAndDevicesAreSkippedAndTheScanEnds) {
  const std::string odd = Path("odd");
  fs::create_directories(odd);
  ASSERT_EQ(mkfifo((odd + "/fifo").c_str(), 0600), 0);
  // A FIFO that a writer keeps open: a read of it would wait for ever.
  const int writer = open((odd + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (odd + "/sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::vector<std::string> devices = {"/dev/zero"};
  if (access("/dev/kmsg", R_OK) == 0) devices.push_back("/dev/kmsg");
  const std::string links = Path("links");
  fs::create_directories(links);
  for (const std::string& target : std::vector<std::string>{odd + "/fifo", odd + "/sock", "/dev/zero", "/dev/kmsg"})
    fs::create_symlink(target, links + "/to_" + fs::path(target).filename().string());

  struct Case {
    std::string target;
    std::vector<std::string> shown;
  };
  std::vector<Case> cases = {{odd, {"fifo - пропущен", "sock - пропущен"}},
                             {odd + "/fifo", {"fifo - пропущен"}},
                             {odd + "/sock", {"sock - пропущен"}},
                             {links, {"to_fifo", "to_sock", "to_zero", "to_kmsg"}}};
  for (const std::string& device : devices) cases.push_back({device, {fs::path(device).filename().string()}});
  for (const char* link : {"to_fifo", "to_sock", "to_zero", "to_kmsg"}) cases.push_back({links + "/" + link, {link}});
  for (const Case& c : cases) {
    const std::int64_t began = NowMs();
    const RunResult r = Finish(Start({"/noquestion", "/all", c.target, "/report=" + report_}), 60);
    EXPECT_EQ(r.exit_code, 0) << c.target << "\n" << r.out << r.err;
    EXPECT_LT(NowMs() - began, 30000) << c.target;
    EXPECT_TRUE(Has(r.out, "Проверено объектов: 0")) << c.target << "\n" << r.out;
    for (const std::string& name : c.shown) EXPECT_TRUE(Has(r.out, name)) << c.target << ": " << name << "\n" << r.out;
  }
  close(sock);
  close(writer);
}

TEST_F(ScannerTruthTest, CtrlCStopsAScanThatWaitsForALockWithinASecond) {
  const pid_t pid = StartBlockedScan({});
  ASSERT_GT(pid, 0) << ReadFileBytes(Path("stdout.txt"));
  const std::int64_t sent = NowMs();
  kill(pid, SIGINT);
  // The scan ends within a second; the program then writes its report and
  // ends by itself.
  const auto stopped = [&] { return Has(ReadFileBytes(Path("stdout.txt")), "сканирование прервано пользователем!"); };
  while (!stopped() && NowMs() - sent < 30000) usleep(5000);
  EXPECT_LT(NowMs() - sent, 1000);
  const RunResult r = Finish(pid, 30);
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "сканирование прервано пользователем!")) << r.out;
  EXPECT_TRUE(Has(Report(), "сканирование прервано пользователем!")) << Report();
}

TEST_F(ScannerTruthTest, ASecondCtrlCEndsTheProgramAtOnce) {
  // With `break` off the first Ctrl-C does not stop the scan.
  const pid_t pid = StartBlockedScan({"/break-"});
  ASSERT_GT(pid, 0) << ReadFileBytes(Path("stdout.txt"));
  kill(pid, SIGINT);
  usleep(300000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  const std::int64_t sent = NowMs();
  kill(pid, SIGINT);
  const RunResult r = Finish(pid, 30);
  EXPECT_LT(NowMs() - sent, 1000);
  EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.out << r.err;
}

TEST_F(ScannerTruthTest, ADeleteThatIsOnlyScheduledIsNotCountedAsDone) {
  if (geteuid() != 0) GTEST_SKIP() << "scheduling for the restart needs administrator rights";
  // Another open that denies writing and deleting: the delete and the
  // emptying both wait for the next start.
  const std::u16string held = win::LinuxToWindowsPath(data_ + "/eicar.com");
  win::HANDLE hold =
      win::CreateFileW(held.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(hold, win::INVALID_HANDLE_VALUE);
  const RunResult r = Run({"/noquestion", "/delete", data_ + "/eicar.com", "/report=" + report_});
  win::CloseHandle(hold);
  ExpectNotDeleted(r, true);
}

TEST_F(ScannerTruthTest, AnImmutableFileIsNotReportedAsDeleted) {
  const std::string path = data_ + "/eicar.com";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "no file flags here";
  }
  const int plain = flags;
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot make a file immutable here";
  }
  const RunResult r = Run({"/noquestion", "/delete", path, "/report=" + report_});
  ioctl(fd, FS_IOC_SETFLAGS, &plain);
  close(fd);
  ExpectNotDeleted(r, false);
}

TEST_F(ScannerTruthTest, AnotherUsersFileThatCannotBeDeletedIsNotInUse) {
  if (!CanRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  const RunResult r = RunProgramAsNobody({"/noquestion", "/delete", data_ + "/eicar.com", "/report=" + report_});
  ExpectNotDeleted(r, false);
  EXPECT_FALSE(Has(r.out, "не на локальном диске")) << r.out;
}

TEST_F(ScannerTruthTest, AFolderThatCannotBeReadIsReported) {
  if (!CanRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  chmod((data_ + "/nested").c_str(), 0);
  const RunResult r = RunProgramAsNobody({"/noquestion", "/exclude=*.tmp", data_, "/report=" + report_});
  chmod((data_ + "/nested").c_str(), 0755);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // eicar.com, outside the folder
  const std::string line =
      "Доступ к папке " + win::Utf8FromWide(win::LinuxToWindowsPath(data_ + "/nested")) + "\\ запрещен - ошибка 5";
  EXPECT_TRUE(Has(r.out, line)) << r.out;
  EXPECT_TRUE(Has(Report(), line)) << Report();
}

TEST_F(ScannerTruthTest, AReportThatCannotBeWrittenIsAnError) {
  fs::create_directories(Path("a_folder"));
  for (const std::string& report : {Path("a_folder"), Path("missing/report.txt"), std::string("/dev/full")}) {
    for (const char* mode : {"/logappend", "/logrewrite"}) {
      const RunResult r = Run({"/noquestion", mode, data_ + "/clean.txt", "/report=" + report});
      EXPECT_EQ(r.exit_code, 5) << report << " " << mode << "\n" << r.err;
      EXPECT_TRUE(Has(r.err, "Ошибка: Невозможно записать отчет в файл ")) << report << "\n" << r.err;
    }
  }
  EXPECT_TRUE(fs::is_directory(Path("a_folder")));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  // After a finding the failure keeps it: 6.
  const RunResult infected = Run({"/noquestion", data_ + "/eicar.com", "/report=" + Path("a_folder")});
  EXPECT_EQ(infected.exit_code, 6) << infected.err;
  // A device that takes the text is no error.
  const RunResult null = Run({"/noquestion", data_ + "/clean.txt", "/report=/dev/null"});
  EXPECT_EQ(null.exit_code, 0) << null.err;
  EXPECT_FALSE(Has(null.err, "Невозможно записать отчет")) << null.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(ScannerTruthTest, ARelativeReportNameIsInTheCurrentFolder) {
  cwd_ = Path("here");
  fs::create_directories(cwd_);
  const RunResult r = Run({"/noquestion", data_ + "/eicar.com", "/report=relative.txt"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(ReadFileBytes(cwd_ + "/relative.txt"), "EICAR-Test-File")) << r.err;
  EXPECT_FALSE(fs::exists(fs::path(ORVEX_PROGRAM).parent_path() / "relative.txt"));
  EXPECT_FALSE(fs::exists(Path("relative.txt")));
}

TEST_F(ScannerTruthTest, AReportNameThatIsNotUtf8IsWrittenUnderItsOwnBytes) {
  for (const std::string name : {"r\xff.txt", "r\x80?.txt"}) {
    const std::string report = Path(name);
    const RunResult r = Run({"/noquestion", data_ + "/eicar.com", "/report=" + report});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(ReadFileBytes(report), "EICAR-Test-File")) << name << r.err;
  }
}

TEST_F(ScannerTruthTest, AnExistingReportKeepsItsNewestTextWithinTheLimit) {
  struct Case {
    std::size_t old_size;
    std::size_t limit_kb;
  };
  for (const Case& c : {Case{200 * 1024, 100}, Case{1000, 100}, Case{90 * 1024, 1}}) {
    std::string old(c.old_size, 'a');
    old.replace(old.size() - 4, 4, "LAST");
    ASSERT_TRUE(WriteFileBytes(report_, old));
    const RunResult r = Run({"/noquestion", data_ + "/clean.txt", "/report=" + report_,
                             "/logsize=" + std::to_string(c.limit_kb)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string now = ReadFileBytes(report_);
    const std::size_t limit = c.limit_kb * 1024;
    const std::size_t fresh = now.size() - now.rfind("LAST") - 4;
    if (fresh < limit) {
      // The newest old text, then the new report, within the limit.
      EXPECT_EQ(now.size(), std::min(c.old_size + fresh, limit)) << c.old_size;
      EXPECT_EQ(now.compare(0, now.size() - fresh, old, old.size() - (now.size() - fresh)), 0) << c.old_size;
    }
    EXPECT_TRUE(Has(Report(), "Проверено объектов: 1")) << c.old_size;
  }
  // A new report larger than the limit stands alone.
  ASSERT_TRUE(WriteFileBytes(report_, std::string(5000, 'a')));
  const RunResult r = Run({"/noquestion", data_ + "/clean.txt", "/report=" + report_, "/logsize=0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(report_).find('a' + std::string(20, 'a')), std::string::npos);
}

TEST_F(ScannerTruthTest, AnObjectWithAVeryLongPathIsShownByItsName) {
  std::string folder = data_;
  for (int i = 0; i < 8; ++i) folder += "/folder_with_a_rather_long_name_number_" + std::to_string(i);
  fs::create_directories(folder);
  ASSERT_TRUE(WriteFileBytes(folder + "/the_infected_file.com", kEicar));
  const RunResult r = Run({"/noquestion", data_ + "/folder_with_a_rather_long_name_number_0", "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\\the_infected_file.com - EICAR-Test-File")) << r.out;
  EXPECT_FALSE(Has(r.out, "invalid_name")) << r.out;
  EXPECT_TRUE(Has(Report(), "\\the_infected_file.com - EICAR-Test-File")) << Report();
}

TEST_F(ScannerProgramTest, AFreshInstallationQuarantinesBeforeDeleting) {
  // No quarantine folder is configured: the installation's own one serves.
  const RunResult r = Run({"/noquestion", "/quar", "/delete", "/exclude=*.tmp", data_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_FALSE(Exists("eicar.com"));
  EXPECT_FALSE(Exists("cure.exe"));
  EXPECT_FALSE(Exists("nested/deeper/deep.com"));
  // eicar.com and deep.com hold the same bytes: one data file counted twice.
  std::size_t data_files = 0, info_files = 0;
  for (const auto& entry : fs::directory_iterator(Path("infected"))) {
    data_files += entry.path().extension() == ".OQF";
    info_files += entry.path().extension() == ".OQI";
  }
  EXPECT_EQ(data_files, 2u);
  EXPECT_EQ(info_files, 2u);
  EXPECT_FALSE(Has(Report(), "Ошибка изоляции")) << Report();
}

TEST_F(ScannerProgramTest, AFileWhoseQuarantineCopyFailsIsKeptAndTheReportSaysWhy) {
  // A folder below a file cannot be made.
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kQuarantineKey, &key, win::KEY_ALL_ACCESS), 0);
  const std::u16string folder = win::LinuxToWindowsPath(data_ + "/clean.txt") + u"\\q";
  WriteRegistryString(key, kQuarantineValue, folder.c_str());
  win::RegCloseKey(key);
  const RunResult r = Run({"/noquestion", "/quar", "/delete", data_ + "/eicar.com", "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(ReadFileBytes(data_ + "/eicar.com"), kEicar);
  const std::string report = Report();
  EXPECT_TRUE(Has(report, "eicar.com - EICAR-Test-File вирус - Ошибка изоляции объекта")) << report;
  EXPECT_FALSE(Has(report, "ошибка удаление")) << report;
}

TEST_F(ScannerProgramTest, ProfileByNameScansItsTargets) {
  // A stored profile that scans only the nested folder.
  CurrentScanProfile& current = CurrentProfile();
  ASSERT_EQ(CreateProfileKeys(u"Nightly"), 1);
  ScanProfileRecord& record = current.record;
  SetScanProfileDefaults(&record);
  ClearProfileTargets(&record);
  const std::u16string folder = win::LinuxToWindowsPath(data_ + "/nested") + u"\\";
  std::copy(folder.begin(), folder.end(), record.targets[0].path);
  record.targets[0].flags = kTargetFolder | kTargetSelected;
  record.target_count = 1;
  record.logfile = 1;
  const std::u16string report = win::LinuxToWindowsPath(report_);
  std::fill(std::begin(record.logfile_n), std::end(record.logfile_n), 0);
  std::copy(report.begin(), report.end(), record.logfile_n);
  ASSERT_EQ(SaveScanProfile(u"Nightly", &record), 1);

  const RunResult r = Run({"/config=Nightly", "/noquestion"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string text = Report();
  EXPECT_TRUE(Has(text, "deep.com - EICAR-Test-File")) << text;
  EXPECT_FALSE(Has(text, "skipped.tmp")) << text;  // not an extension the engine scans
  EXPECT_FALSE(Has(text, "eicar.com")) << text;
}

TEST_F(ScannerProgramTest, ExcludedExtensionsAreNotScanned) {
  const RunResult r = Run({"/noquestion", "/delete", "/ext=-com", data_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(Exists("eicar.com"));
  EXPECT_TRUE(Exists("nested/deeper/deep.com"));
  EXPECT_FALSE(Exists("cure.exe"));
  EXPECT_FALSE(Has(Report(), "eicar.com")) << Report();
  EXPECT_TRUE(Has(Report(), "Инфицировано объектов: 1")) << Report();

  // With .tmp added to the scanned extensions, the .tmp copy is found too.
  const RunResult all = Run({"/noquestion", "/ext=tmp", data_ + "/nested", "/report=" + report_, "/logrewrite"});
  EXPECT_EQ(all.exit_code, 1) << all.out << all.err;
  EXPECT_TRUE(Has(Report(), "skipped.tmp - EICAR-Test-File")) << Report();
}

TEST_F(ScannerProgramTest, AContainerWhoseKindIsNotScannedCountsAsScannedHoweverMuchIsLogged) {
  fs::remove_all(data_);
  fs::create_directories(data_);
  ASSERT_TRUE(WriteFileBytes(data_ + "/box.com", std::string(ORVEX_MAGIC_ARCHIVE) + "entries"));
  for (const char* logging : {"/list-", "/list"}) {
    SCOPED_TRACE(logging);
    const RunResult r = Run({"/noquestion", "/arch-", logging, data_, "/report=" + report_, "/logrewrite"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(Report(), "Проверено объектов: 1")) << Report();
  }
}

TEST_F(ScannerProgramTest, InvalidOptionExitsWith129AndScansNothing) {
  const RunResult r = Run({"/noquestion", "/delete", "/bogus-option", data_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 129) << r.out << r.err;
  EXPECT_TRUE(Exists("eicar.com"));
  EXPECT_FALSE(fs::exists(report_));

  // Without noquestion the message is printed to standard error.
  const RunResult shown = Run({"/bogus-option", "/report=" + report_});
  EXPECT_EQ(shown.exit_code, 129);
  EXPECT_TRUE(Has(shown.err, "Неправильный параметр командной строки: /bogus-option")) << shown.err;
}

TEST_F(ScannerProgramTest, ADailyRunIsDueOncePerDay) {
  const RunResult first = Run({"/noquestion", "/daily", data_, "/report=" + report_});
  EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
  const std::string report = ReadFileBytes(report_);
  const RunResult second = Run({"/daily", data_, "/report=" + report_});
  EXPECT_EQ(second.exit_code, 7) << second.out << second.err;
  EXPECT_TRUE(Has(second.err, "ORVEX уже выполнен в пределах выбранного интервала.")) << second.err;
  EXPECT_EQ(ReadFileBytes(report_), report);  // nothing scanned, nothing written
}

TEST_F(ScannerProgramTest, AMissingEngineEndsStartUpWith128) {
  // The program comes with its shared libraries; the engine does not.
  const std::string bin = CopyProgram();
  const RunResult missing = Run({data_, "/report=" + report_});
  EXPECT_EQ(missing.exit_code, 128) << missing.out << missing.err;
  EXPECT_TRUE(Has(missing.err, "Невозможно найти файл ORVEX.000.")) << missing.err;
  EXPECT_TRUE(Exists("eicar.com"));
  // The argument is checked first.
  const RunResult both = Run({"/noquestion", "/bogus", data_});
  EXPECT_EQ(both.exit_code, 129);
}

TEST_F(ScannerProgramTest, TheProgramsOwnFileIsScannedThoughItHasNoExtension) {
  // With every object listed, the program's own file has its line first.
  const RunResult r = Run({"/noquestion", "/list", data_ + "/clean.txt", "/report=" + report_});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string own = win::Utf8FromWide(win::LinuxToWindowsPath(fs::canonical(ORVEX_PROGRAM).string()));
  EXPECT_TRUE(Has(r.out, own + " - всё OK")) << own << "\n" << r.out << r.err;
}

TEST_F(ScannerProgramTest, ADamagedArchiveModuleIsNamedAsItself) {
  const std::string bin = CopyProgram();
  fs::copy_file(fs::path(ORVEX_PROGRAM).parent_path() / "orvex.000", bin + "/orvex.000");
  ASSERT_TRUE(WriteFileBytes(bin + "/orvex.002", "not an engine module"));
  const RunResult r = Run({data_ + "/clean.txt", "/report=" + report_});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;  // start-up goes on without archives
  EXPECT_TRUE(Has(r.err, "Файл ORVEX.002 поврежден.")) << r.err;
  EXPECT_FALSE(Has(r.err, "ORVEX.000")) << r.err;
}

TEST_F(ScannerProgramTest, CrashLogTracesEveryObject) {
  const RunResult r = Run({"/noquestion", "/crashlog", data_ + "/eicar.com", "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string trace = ReadFileBytes(Path("crash.log"));
  EXPECT_TRUE(Has(trace, "ENTER: C:")) << trace;
  EXPECT_TRUE(Has(trace, "eicar.com\r\nLEAVE: ") || Has(trace, "LEAVE: ")) << trace;
  EXPECT_TRUE(Has(trace, "LEAVE: " + win::Utf8FromWide(win::LinuxToWindowsPath(data_ + "/eicar.com")) + "\r\n"))
      << trace;
}

TEST_F(ScannerProgramTest, AwkwardFoldersDoNotCrash) {
  const std::string odd = Path("odd");
  fs::create_directories(odd + "/empty");
  fs::create_directories(odd + "/empty2/also_empty");
  // Deeper than the path limit: made step by step from inside.
  std::string deep = odd + "/deep";
  fs::create_directories(deep);
  const std::string piece(200, 'd');
  std::string relative;
  for (int i = 0; i < 30; ++i) relative += (i ? "/" : "") + piece;
  {
    const std::string here = fs::current_path();
    ASSERT_EQ(chdir(deep.c_str()), 0);
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(mkdir(piece.c_str(), 0755), 0);
      ASSERT_EQ(chdir(piece.c_str()), 0);
    }
    ASSERT_TRUE(WriteFileBytes("bottom.com", kEicar));
    ASSERT_EQ(chdir(here.c_str()), 0);
  }
  fs::create_directories(odd + "/locked");
  ASSERT_TRUE(WriteFileBytes(odd + "/locked/inside.com", kEicar));
  chmod((odd + "/locked").c_str(), 0);
  // A link back to its own parent: walked once, not for ever.
  fs::create_directory_symlink(odd, odd + "/empty/loop");

  const RunResult r = Run({"/noquestion", odd, "/report=" + report_});
  chmod((odd + "/locked").c_str(), 0755);
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << r.err;
  EXPECT_TRUE(Has(Report(), "Проверено объектов:")) << Report();
  if (geteuid() != 0) {
    EXPECT_FALSE(Has(Report(), "inside.com")) << Report();
  }
  EXPECT_FALSE(Has(Report(), "bottom.com")) << Report();

  const RunResult empty = Run({"/noquestion", odd + "/empty2", "/report=" + report_});
  EXPECT_EQ(empty.exit_code, 0) << empty.out << empty.err;
}

TEST_F(ScannerProgramTest, TheFirstFindingRingsTheTerminalBellOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    long bells;
  } cases[] = {
      {"the profile's default sounds the alarm", {"/noquestion", data_}, 1, 1},
      {"with /beep as well", {"/noquestion", "/beep", data_}, 1, 1},
      {"/beep- keeps it quiet", {"/noquestion", "/beep-", data_}, 1, 0},
      {"nothing found, nothing rung", {"/noquestion", data_ + "/clean.txt"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("/report=" + report_);
    const RunResult r = RunOnTerminal(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\a'), c.bells) << r.out;
  }
  // Without a terminal nobody hears it: no bell in the output files.
  const RunResult files = Run({"/noquestion", data_, "/report=" + report_});
  EXPECT_EQ(files.exit_code, 1);
  EXPECT_EQ(files.out.find('\a'), std::string::npos);
  EXPECT_EQ(files.err.find('\a'), std::string::npos);
  EXPECT_EQ(ReadFileBytes(report_).find('\a'), std::string::npos);
}

// The memory and boot lines say what was really scanned: without the
// on-demand scan module there is no list of loaded module files, so memory
// cannot be scanned; boot records are scanned only with their option on.
TEST_F(ScannerProgramTest, TheReportSaysWhatTheMemoryAndBootScansDid) {
  const std::vector<std::string> options[] = {{}, {"/scanmem+", "/scanboot+"}, {"/scanmem-", "/scanboot-"}};
  for (const std::vector<std::string>& extra : options) {
    std::vector<std::string> args = {"/noquestion", "/logrewrite"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(data_);
    args.push_back("/report=" + report_);
    const RunResult r = Run(args);
    SCOPED_TRACE(extra.empty() ? std::string("defaults") : extra[0]);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string report = Report();
    EXPECT_TRUE(Has(report, "Инфицировано объектов: 3")) << report;
    EXPECT_FALSE(Has(report, "Сканирование оперативной памяти ...")) << report;
    EXPECT_FALSE(Has(report, "?MEM")) << report;
    const bool off = !extra.empty() && extra[1] == "/scanboot-";
    EXPECT_EQ(Has(report, "Оперативная память не может быть просканирована"), !off) << report;
    EXPECT_EQ(Has(report, "Сканирование оперативной памяти не выполнялось"), off) << report;
    EXPECT_EQ(Has(report, "Сканирование загрузочных записей не выполнялось"), off) << report;
  }
}

// --- Hostile trees: names, links and mounts ---

// Everything under `folder` but `skip`: kind, mode, bytes or link target.
std::map<std::string, std::string> TreeState(const std::string& folder, const std::string& skip) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) value += fs::read_symlink(path).string();
    else if (S_ISREG(st.st_mode)) value += ReadFileBytes(path);
    state[path] = value;
  }
  return state;
}

class HostileTreeTest : public ScannerProgramTest {
 protected:
  void SetUp() override {
    ScannerProgramTest::SetUp();
    work_ = Path("w");
    target_ = work_ + "/d";
    fs::create_directories(target_);
    fs::create_directories(work_ + "/o3");
    fs::create_directories(work_ + "/outside/deep");
    ASSERT_TRUE(WriteFileBytes(work_ + "/o3/x.com", kEicar));
    ASSERT_TRUE(WriteFileBytes(work_ + "/o3/cure.exe", kCleanable));
    ASSERT_TRUE(WriteFileBytes(work_ + "/outside/v.com", kEicar));
    ASSERT_TRUE(WriteFileBytes(work_ + "/outside/cure.exe", kCleanable));
    ASSERT_TRUE(WriteFileBytes(work_ + "/outside/deep/w.com", kEicar));
  }
  // The Linux bytes a report line starts with for an entry of the target.
  std::string Shown(const std::string& relative) const {
    return win::LinuxBytesFromWide(win::LinuxToWindowsPath(target_)) + "\\" + relative + " - ";
  }
  std::string work_;
  std::string target_;
};

TEST_F(HostileTreeTest, AwkwardNamesAreFoundActedOnAndShownByTheirOwnNames) {
  // Each holds a sample; its twin (same name in the eyes of a careless
  // conversion) holds nothing.
  const std::vector<std::string> infected = {
      "back\\slash.com", "..\\o3\\x.com", "why?.com", "star*.com", "quo\"te.com", "pi|pe.com", "lt<gt>.com",
      "co:lon.com", "ctl\x01\x1f.com", "\xff.com", "\xc0.com", "dot.com.", "space.com ", "Twin.com",
      "sub\\dir/inner.com"};
  const std::vector<std::string> clean = {"\x80.com", "\xfe.com", "twin.com", "dot.com", "space.com"};
  struct Mode {
    const char* option;
    const std::string* sample;
    int exit_code;
  };
  const Mode modes[] = {{nullptr, &kEicar, 1}, {"/delete", &kEicar, 2}, {"/clean", &kCleanable, 2}};
  for (const Mode& mode : modes) {
    const std::string option = mode.option ? mode.option : "";
    SCOPED_TRACE(option);
    fs::remove_all(target_);
    for (const std::string& name : infected) {
      fs::create_directories(fs::path(target_ + "/" + name).parent_path());
      ASSERT_TRUE(WriteFileBytes(target_ + "/" + name, *mode.sample));
    }
    for (const std::string& name : clean) ASSERT_TRUE(WriteFileBytes(target_ + "/" + name, "nothing here"));
    const auto outside = TreeState(work_, target_);

    std::vector<std::string> args = {"/noquestion", "/all", target_, "/report=" + report_, "/logrewrite"};
    if (mode.option) args.insert(args.begin() + 1, mode.option);
    const RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, mode.exit_code) << r.out << r.err;
    for (const std::string& name : infected) {
      std::string shown = name;
      std::replace(shown.begin(), shown.end(), '/', '\\');
      EXPECT_TRUE(Has(r.out, Shown(shown))) << name << "\n" << r.out;
      const std::string bytes = ReadFileBytes(target_ + "/" + name);
      if (option.empty()) EXPECT_EQ(bytes, *mode.sample) << name;
      if (option == "/delete") EXPECT_FALSE(fs::exists(target_ + "/" + name)) << name;
      if (option == "/clean")
        EXPECT_EQ(bytes.find(ORVEX_MARK_CLEANABLE), std::string::npos) << name << ": " << bytes;
    }
    for (const std::string& name : clean) {
      EXPECT_FALSE(Has(r.out, Shown(name))) << name << "\n" << r.out;
      EXPECT_EQ(ReadFileBytes(target_ + "/" + name), "nothing here") << name;
    }
    EXPECT_FALSE(Has(r.out, "[4]")) << r.out;
    EXPECT_EQ(TreeState(work_, target_), outside);
    // The report, in its code page, shows the names as they are too.
    EXPECT_TRUE(Has(ReadFileBytes(report_), "\\back\\slash.com - ")) << ReadFileBytes(report_);
  }
}

TEST_F(HostileTreeTest, AwkwardNamesGivenOnTheCommandLineNameThemselves) {
  const std::vector<std::string> names = {"quo\"te.com", "back\\slash.com", "why?.com", "\xff.com", "sp ace.com"};
  for (const std::string& name : names) ASSERT_TRUE(WriteFileBytes(target_ + "/" + name, kEicar));
  ASSERT_TRUE(WriteFileBytes(target_ + "/\x80.com", "nothing here"));
  ASSERT_TRUE(WriteFileBytes(target_ + "/whyX.com", kEicar));
  std::vector<std::string> args = {"/noquestion", "/delete"};
  for (const std::string& name : names) args.push_back(target_ + "/" + name);
  const RunResult r = Run(args);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  for (const std::string& name : names) {
    EXPECT_TRUE(Has(r.out, Shown(name))) << name << "\n" << r.out;
    EXPECT_FALSE(fs::exists(target_ + "/" + name)) << name;
  }
  // A "?" that names an entry is no wildcard.
  EXPECT_EQ(ReadFileBytes(target_ + "/whyX.com"), kEicar);
  EXPECT_EQ(ReadFileBytes(target_ + "/\x80.com"), "nothing here");
}

TEST_F(HostileTreeTest, LinksOutOfTheTargetAreNeitherFollowedNorActedOn) {
  fs::create_directory_symlink(work_ + "/outside", target_ + "/folder_link");
  fs::create_symlink(work_ + "/outside/v.com", target_ + "/file_link.com");
  fs::create_symlink(work_ + "/outside/cure.exe", target_ + "/cure_link.exe");
  fs::create_directory_symlink("../o3", target_ + "/relative_link");
  ASSERT_TRUE(WriteFileBytes(target_ + "/inner.com", kEicar));
  fs::create_symlink(target_ + "/inner.com", target_ + "/inner_link.com");
  const std::vector<std::string> links = {"folder_link", "file_link.com", "cure_link.exe", "relative_link",
                                          "inner_link.com"};
  for (const char* option : {"/delete", "/clean"}) {
    SCOPED_TRACE(option);
    ASSERT_TRUE(WriteFileBytes(target_ + "/inner.com", kEicar));
    const auto outside = TreeState(work_, target_);
    const RunResult r = Run({"/noquestion", option, target_, "/report=" + report_, "/logrewrite"});
    EXPECT_TRUE(Has(r.out, Shown("inner.com"))) << r.out;
    for (const std::string& link : links) {
      EXPECT_TRUE(Has(r.out, Shown(link) + "символическая ссылка, не проверяется.")) << link << "\n" << r.out;
      EXPECT_TRUE(fs::is_symlink(target_ + "/" + link)) << link;
    }
    EXPECT_FALSE(Has(r.out, "v.com")) << r.out;
    EXPECT_FALSE(Has(r.out, "w.com")) << r.out;
    EXPECT_EQ(TreeState(work_, target_), outside);
  }
}

// A second user swaps a folder of theirs for a link to a folder of root's,
// over and over, while root's scanner deletes and cleans in the target.
TEST_F(HostileTreeTest, AFolderSwappedForALinkWhileTheScanActsNeverReachesTheOtherFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(chown(target_.c_str(), nobody, nobody), 0);
  const std::string sub = target_ + "/sub", real = target_ + "/real";
  for (const char* option : {"/delete", "/clean"}) {
    SCOPED_TRACE(option);
    for (int run = 0; run < 8; ++run) {
      fs::remove_all(sub);
      fs::create_directories(sub);
      ASSERT_TRUE(WriteFileBytes(sub + "/x.com", kEicar));
      ASSERT_TRUE(WriteFileBytes(sub + "/cure.exe", kCleanable));
      for (const std::string& path : {sub, sub + "/x.com", sub + "/cure.exe"})
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
      const auto outside = TreeState(work_, target_);
      const pid_t swapper = fork();
      if (swapper == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
          _exit(1);
        const std::string victim = work_ + "/outside";
        for (;;) {
          if (rename(sub.c_str(), real.c_str()) != 0) continue;
          symlink(victim.c_str(), sub.c_str());
          sched_yield();
          unlink(sub.c_str());
          rename(real.c_str(), sub.c_str());
          sched_yield();
        }
      }
      ASSERT_GT(swapper, 0);
      const RunResult r = Run({"/noquestion", option, "/all", target_, "/report=" + report_, "/logrewrite"});
      kill(swapper, SIGKILL);
      waitpid(swapper, nullptr, 0);
      if (fs::is_symlink(sub)) fs::remove(sub);
      if (fs::exists(real)) fs::rename(real, sub);
      EXPECT_EQ(TreeState(work_, target_), outside) << r.out;
    }
  }
}

TEST_F(HostileTreeTest, AnEmptyTargetIsRefused) {
  ASSERT_TRUE(WriteFileBytes(target_ + "/inner.com", kEicar));
  // The only drive is the target folder, so that a program that took the
  // empty word for a root could reach nothing else.
  setenv("ORVEX_DRIVES", ("C=" + target_).c_str(), 1);
  const RunResult quiet = Run({"/noquestion", "/delete", ""});
  const RunResult shown = Run({"/delete", ""});
  unsetenv("ORVEX_DRIVES");
  EXPECT_EQ(quiet.exit_code, 129) << quiet.out << quiet.err;
  EXPECT_EQ(shown.exit_code, 129) << shown.out << shown.err;
  EXPECT_TRUE(Has(shown.err, "Пустой параметр командной строки: путь к объекту сканирования не задан."))
      << shown.err;
  EXPECT_EQ(ReadFileBytes(target_ + "/inner.com"), kEicar);
}

TEST_F(HostileTreeTest, FoldersOwnStreamsAreScannedAndFoldersAreNoObjects) {
  fs::create_directories(target_ + "/sub/deeper");
  ASSERT_TRUE(WriteFileBytes(target_ + "/sub/deeper/x.com", kEicar));
  if (setxattr((target_ + "/sub").c_str(), "user.orvex.stream.hid", kEicar.data(), kEicar.size(), 0) != 0)
    GTEST_SKIP() << "no extended attributes here";
  const RunResult r = Run({"/noquestion", "/ntfs+", target_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "[4]")) << r.out;
  EXPECT_TRUE(Has(r.out, win::LinuxBytesFromWide(win::LinuxToWindowsPath(target_)) + "\\sub:hid - EICAR-Test-File"))
      << r.out;
  EXPECT_TRUE(Has(r.out, Shown("sub\\deeper\\x.com"))) << r.out;
}

// Mounts need the administrator. They are made in a mount namespace of the
// test process's own, which the program it starts shares, so that nothing
// outlives the test even when it is killed; each is also taken down again.
struct Mount {
  std::string point;
  bool made = false;
  Mount(const std::string& type, const std::string& at) : point(at) {
    static const bool private_namespace =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    fs::create_directories(at);
    made = private_namespace && mount(type.c_str(), at.c_str(), type.c_str(), 0, nullptr) == 0;
  }
  ~Mount() {
    if (made) umount2(point.c_str(), MNT_DETACH);
  }
};

TEST_F(HostileTreeTest, TheWalkDoesNotEnterPseudoFileSystems) {
  ASSERT_TRUE(WriteFileBytes(target_ + "/inner.com", kEicar));
  Mount proc("proc", target_ + "/proc");
  Mount sys("sysfs", target_ + "/sys");
  if (!proc.made || !sys.made) GTEST_SKIP() << "mounting needs the administrator";
  const RunResult r = Run({"/noquestion", "/all", target_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "Проверено объектов: 1")) << Report();
}

// The engine's repair requests reach the host while it cleans.
TEST_F(ScannerProgramTest, CleaningThroughRepairRequestsDeletesOrKeepsTheFile) {
  struct Case {
    const char* code;
    bool gone;
  };
  const Case cases[] = {{"1016", true}, {"1000", true}, {"1001", true}, {"1003", true}, {"1017", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string folder = Path(std::string("repair") + c.code);
    fs::create_directories(folder);
    const std::string file = folder + "/worm.exe";
    const std::string bytes = std::string("MZ ") + ORVEX_MARK_REPAIR_PREFIX + c.code + "% tail";
    ASSERT_TRUE(WriteFileBytes(file, bytes));
    const RunResult r = Run({"/noquestion", "/logrewrite", "/clean", folder, "/report=" + report_});
    EXPECT_EQ(fs::exists(file), !c.gone) << Report() << r.out;
    EXPECT_TRUE(Has(Report(), "Инфицировано объектов: 1")) << Report();
    if (!c.gone) EXPECT_EQ(ReadFileBytes(file), bytes);
  }
}

// --- Memory ---

// The on-demand scan module as far as the memory scan needs it: answers the
// module-list request with the files the running processes have loaded,
// those inside the test's root only, so that the other programs on the
// machine (test programs among them, full of markers) decide nothing.
std::u16string g_peer_root;

DWORD AnswerModuleList(DWORD code, DWORD, DWORD, const void*, DWORD, void* reply, DWORD capacity) {
  if (code != SCAN_MSG_MODULE_LIST) return 0;
  // The machine's list grows while processes start: ask again until it fits.
  std::vector<char16_t> all;
  DWORD needed = 0, status = win::MODULE_LIST_TOO_SMALL;
  win::ListLoadedModuleFiles(nullptr, 0, &needed);
  for (int attempt = 0; attempt < 10 && status != 0; ++attempt) {
    all.assign(needed + 4096, u'\0');
    status = win::ListLoadedModuleFiles(all.data(), static_cast<DWORD>(all.size() * 2), &needed);
  }
  if (status != 0) return 1;
  std::u16string list;
  for (std::size_t at = 0; all[at] != 0; at += std::u16string(all.data() + at).size() + 1) {
    const std::u16string file(all.data() + at);
    if (file.rfind(g_peer_root, 0) == 0) list += file + u'\0';
  }
  list += u'\0';
  if (capacity < list.size() * 2) return 7;
  std::memcpy(reply, list.data(), list.size() * 2);
  return 0;
}

// args: ready event, quit event, the root (Windows form).
ORVEX_TEST_CHILD(module_list_peer) {
  g_peer_root = win::WideFromUtf8(args.at(2));
  win::HANDLE ready = win::OpenEventW(win::EVENT_MODIFY_STATE, win::FALSE, win::WideFromUtf8(args.at(0)).c_str());
  win::HANDLE quit = win::OpenEventW(win::SYNCHRONIZE, win::FALSE, win::WideFromUtf8(args.at(1)).c_str());
  if (!ready || !quit) return 10;
  TransportEndpoint* endpoint =
      TransportCreate(kScanModuleId, kScanClientId, 0, 0, AnswerModuleList, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  win::SetEvent(ready);
  const pid_t parent = getppid();
  while (win::WaitForSingleObject(quit, 500) == win::WAIT_TIMEOUT)
    if (getppid() != parent) _exit(0);
  TransportClose(endpoint);
  return 0;
}

// A process that has `file` mapped executable until it is killed.
pid_t MapExecutable(const std::string& file) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(file.c_str(), O_RDONLY);
    void* at = fd >= 0 ? mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    const char done = at != MAP_FAILED ? 1 : 0;
    if (write(ready[1], &done, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char done = 0;
  const bool mapped = read(ready[0], &done, 1) == 1 && done == 1;
  close(ready[0]);
  if (!mapped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

class MemoryScanProgramTest : public ScannerProgramTest {
 protected:
  void SetUp() override {
    ScannerProgramTest::SetUp();
    clean_ = Path("cleanonly");
    fs::create_directories(clean_);
    const std::string tag = std::to_string(getpid());
    ready_ = win::CreateEventW(nullptr, win::FALSE, win::FALSE, win::WideFromUtf8("MemReady" + tag).c_str());
    quit_ = win::CreateEventW(nullptr, win::TRUE, win::FALSE, win::WideFromUtf8("MemQuit" + tag).c_str());
    peer_ = testing::StartChild("module_list_peer", {"MemReady" + tag, "MemQuit" + tag,
                                                     win::Utf8FromWide(win::LinuxToWindowsPath(root())) + "\\"});
    ASSERT_GT(peer_, 0);
    ASSERT_EQ(win::WaitForSingleObject(ready_, 10000), win::WAIT_OBJECT_0);
  }
  void TearDown() override {
    if (mapper_ > 0) {
      kill(mapper_, SIGKILL);
      waitpid(mapper_, nullptr, 0);
    }
    if (peer_ > 0) {
      win::SetEvent(quit_);
      EXPECT_EQ(testing::WaitChild(peer_), 0);
    }
    win::CloseHandle(ready_);
    win::CloseHandle(quit_);
    ScannerProgramTest::TearDown();
  }
  std::string clean_;
  win::HANDLE ready_ = 0, quit_ = 0;
  pid_t peer_ = -1, mapper_ = -1;
};

TEST_F(MemoryScanProgramTest, AnInfectedFileLoadedInMemoryIsReportedWithItsFile) {
  // A library: its extension is one the engine scans in memory.
  const std::string marker = Path("libmarker.so");
  ASSERT_TRUE(WriteFileBytes(marker, std::string(4096, 'L') + kCleanable));
  mapper_ = MapExecutable(marker);
  ASSERT_GT(mapper_, 0);
  const RunResult r = Run({"/noquestion", "/logrewrite", "/scanmem+", clean_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string report = Report();
  EXPECT_TRUE(Has(report, win::Utf8FromWide(win::LinuxToWindowsPath(marker)))) << report;
  EXPECT_TRUE(Has(report, "Инфицировано объектов: 1")) << report;
  EXPECT_FALSE(Has(report, "Сканирование оперативной памяти не выполнялось")) << report;
  EXPECT_FALSE(Has(report, "Оперативная память не может быть просканирована")) << report;
  // Report only: the file stays as it was.
  EXPECT_EQ(ReadFileBytes(marker), std::string(4096, 'L') + kCleanable);
}

TEST_F(MemoryScanProgramTest, NothingInfectedInMemoryIsReportedAsClean) {
  const std::string program = Path("cleanprogram");
  ASSERT_TRUE(WriteFileBytes(program, std::string(8192, 'P')));
  mapper_ = MapExecutable(program);
  ASSERT_GT(mapper_, 0);
  const RunResult r = Run({"/noquestion", "/logrewrite", "/scanmem+", clean_, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << Report();
  const std::string report = Report();
  EXPECT_FALSE(Has(report, "Оперативная память не может быть просканирована")) << report;
  EXPECT_FALSE(Has(report, "Сканирование оперативной памяти не выполнялось")) << report;
  EXPECT_TRUE(Has(report, "Инфицировано объектов: 0")) << report;
}

// --- Boot records of disk images ---

class BootScanProgramTest : public ScannerProgramTest {
 protected:
  // Runs the scanner on the clean folder with these devices.
  RunResult RunWithDrives(const std::string& drives, std::vector<std::string> extra, const std::string& target = "") {
    setenv("ORVEX_DRIVES", drives.c_str(), 1);
    std::vector<std::string> args = {"/noquestion", "/logrewrite", "/scanboot+"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target.empty() ? clean_ : target);
    args.push_back("/report=" + report_);
    const RunResult r = Run(args);
    unsetenv("ORVEX_DRIVES");
    return r;
  }
  void SetUp() override {
    ScannerProgramTest::SetUp();
    clean_ = Path("cleanonly");
    fs::create_directories(clean_);
    ASSERT_TRUE(WriteFileBytes(clean_ + "/clean.txt", "nothing\n"));
  }
  std::string clean_;
};

const std::string kBootMark = ORVEX_MARK_BOOT;
const std::string kHeurMark = ORVEX_MARK_HEURISTIC;

// The session header scans the boot records before the scan, and only
// reports: its settings are those of a scan without actions.
TEST_F(BootScanProgramTest, AnInfectedMasterBootRecordIsReportedCountedAndLeftAlone) {
  const std::string disk = Path("disk.img");
  const std::string image = DiskImage(128, kBootMark, 0, 0, 0, "");
  ASSERT_TRUE(WriteFileBytes(disk, image));
  const std::string drives = "\\\\.\\PHYSICALDRIVE0=" + disk;
  for (const char* action : {"", "/clean"}) {
    SCOPED_TRACE(action);
    const RunResult r = RunWithDrives(drives, *action ? std::vector<std::string>{action} : std::vector<std::string>{});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string report = Report();
    EXPECT_TRUE(Has(report, "MBR сектор физического диска 1.  contains Boot Orvex-Test.Sector")) << report;
    EXPECT_TRUE(Has(report, "Инфицировано объектов: 1")) << report;
    EXPECT_FALSE(Has(report, "Сканирование загрузочных записей не выполнялось")) << report;
    EXPECT_EQ(ReadFileBytes(disk), image);
  }
  // Without the boot target the records are not read.
  const RunResult off = RunWithDrives(drives, {"/scanboot-"});
  EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
  EXPECT_TRUE(Has(Report(), "Сканирование загрузочных записей не выполнялось")) << Report();
  EXPECT_FALSE(Has(Report(), "MBR сектор")) << Report();
}

// The active partition's boot sector: with heuristics only for the
// partition types that keep them.
TEST_F(BootScanProgramTest, TheActiveBootSectorIsScannedWithHeuristicsByPartitionType) {
  struct Case {
    std::uint8_t flag, type;
    std::uint32_t first;
    const std::string* mark;
    bool reported;
  };
  const Case cases[] = {
      {0x80, 6, 63, &kBootMark, true},
      {0x80, 6, 63, &kHeurMark, true},
      {0x80, 7, 63, &kHeurMark, false},   // heuristics off for this sector
      {0x80, 7, 63, &kBootMark, true},
      {0x00, 6, 63, &kBootMark, false},   // no active partition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + *c.mark + " " + std::to_string(c.flag));
    const std::string disk = Path("disk.img");
    const std::string image = DiskImage(128, "", c.flag, c.type, c.first, *c.mark);
    ASSERT_TRUE(WriteFileBytes(disk, image));
    const RunResult r = RunWithDrives("\\\\.\\PHYSICALDRIVE0=" + disk, {"/heur+"});
    const std::string report = Report();
    EXPECT_EQ(Has(report, "Активный загрузочный сектор физического диска 1.  contains"), c.reported) << report;
    EXPECT_EQ(r.exit_code, c.reported ? 1 : 0) << r.out << r.err;
    EXPECT_FALSE(Has(report, "MBR сектор")) << report;
    EXPECT_EQ(ReadFileBytes(disk), image);
  }
}

TEST_F(BootScanProgramTest, ABootSectorBeyondTwoGibibytesIsAnErrorAndNoSectorIsTouched) {
  const std::string disk = Path("disk.img");
  // Sparse: the partition starts at sector 0x400000 and its marker is there.
  std::string image = DiskImage(1, "", 0x80, 6, 0x400000, "");
  ASSERT_TRUE(WriteFileBytes(disk, image));
  ASSERT_EQ(truncate(disk.c_str(), static_cast<off_t>(0x400001) * kSector), 0);
  const RunResult r = RunWithDrives("\\\\.\\PHYSICALDRIVE0=" + disk, {});
  const std::string report = Report();
  EXPECT_TRUE(Has(report, "Ошибка при сканировании активного загрузочного сектора физического диска 1")) << report << r.out;
  EXPECT_FALSE(Has(report, "MBR сектор")) << report;
  // The image is sparse: only its first sector and the one beyond the
  // limit are read back.
  std::ifstream in(disk, std::ios::binary);
  std::string first(kSector, 'x'), beyond(kSector, 'x');
  in.read(first.data(), kSector);
  in.seekg(static_cast<std::streamoff>(0x400000) * kSector);
  in.read(beyond.data(), kSector);
  EXPECT_EQ(first, image);
  EXPECT_EQ(beyond, std::string(kSector, '\0'));
}

TEST_F(BootScanProgramTest, NoDisksReportNothingAndAnUnreadableImageIsAnError) {
  RunResult r = RunWithDrives("", {});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string report = Report();
  EXPECT_FALSE(Has(report, "MBR")) << report;
  EXPECT_FALSE(Has(report, "Сканирование загрузочных записей не выполнялось")) << report;
  // An image too short for one sector cannot be read.
  const std::string disk = Path("short.img");
  ASSERT_TRUE(WriteFileBytes(disk, std::string(100, 'x')));
  r = RunWithDrives("\\\\.\\PHYSICALDRIVE0=" + disk, {});
  report = Report();
  EXPECT_TRUE(Has(report, "Ошибка при сканировании MBR сектора физического диска 1.  Ошибка чтения сектора диска"))
      << report << r.out;
  EXPECT_EQ(ReadFileBytes(disk), std::string(100, 'x'));
}

// A floppy named as a target: its boot sector is scanned with the scan's
// actions; the engine's own cleaning changes that sector only.
TEST_F(BootScanProgramTest, AFloppyTargetHasItsBootSectorScannedAndCleaned) {
  fs::create_directories(Path("a"));
  const std::string floppy = Path("a.img");
  const std::string image = FloppyImage(kBootMark, false, 224);
  ASSERT_TRUE(WriteFileBytes(floppy, image));
  const std::string drives = "A=" + Path("a") + ";\\\\.\\A:=" + floppy;
  RunResult r = RunWithDrives(drives, {}, "A:\\");
  std::string report = Report();
  EXPECT_TRUE(Has(report, "Загрузочный сектор диска A: - Orvex-Test.Sector Boot")) << report << r.out;
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(ReadFileBytes(floppy), image);

  r = RunWithDrives(drives, {"/clean"}, "A:\\");
  report = Report();
  EXPECT_TRUE(Has(report, "Вылечено объектов: 1")) << report;
  EXPECT_EQ(r.exit_code, 2) << report;
  const std::string after = ReadFileBytes(floppy);
  ASSERT_EQ(after.size(), image.size());
  EXPECT_EQ(after.find(kBootMark), std::string::npos);
  EXPECT_EQ(after.substr(0, 100), image.substr(0, 100));
  EXPECT_EQ(after.substr(kSector), image.substr(kSector));

  r = RunWithDrives(drives, {}, "A:\\");
  EXPECT_EQ(r.exit_code, 0) << Report();
  // Without its image the drive is not ready: an error on its object.
  r = RunWithDrives("A=" + Path("a"), {}, "A:\\");
  EXPECT_TRUE(Has(Report(), "Загрузочный сектор диска A: - Ошибка чтения сектора диска")) << Report();
}

}  // namespace
}  // namespace orvex
