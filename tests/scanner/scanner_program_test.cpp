// The scanner program run as a process on a folder of real files: exit
// code, the report file and the files on disk afterwards.
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "outside/engines/samples.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/app/scan_profile.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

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
      std::vector<char*> argv;
      std::string program = program_;
      argv.push_back(program.data());
      std::vector<std::string> copies = args;
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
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

TEST_F(ScannerProgramTest, LockedInfectedFileIsReportedAndSurvives) {
  const std::u16string locked = win::LinuxToWindowsPath(data_ + "/eicar.com");
  win::HANDLE hold = win::CreateFileW(locked.c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(hold, win::INVALID_HANDLE_VALUE);
  const RunResult r = Run({"/noquestion", "/delete", "/exclude=*.tmp", data_, "/report=" + report_});
  win::CloseHandle(hold);
  EXPECT_TRUE(Exists("eicar.com"));
  EXPECT_EQ(ReadFileBytes(data_ + "/eicar.com"), kEicar);
  EXPECT_FALSE(Exists("cure.exe"));
  // Not readable: an open error with its note, and the rest dealt with.
  EXPECT_TRUE(Has(Report(), "eicar.com - ошибка открытия [4]")) << Report();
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
bool WaitsForALock(pid_t pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (ReadFileBytes(task.path().string() + "/wchan").find("lk") != std::string::npos) return true;
  }
  return false;
}

// Stands for another process in the middle of an open of the file: holds
// the guard byte of its sharing record.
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
    const fs::path bin = Path("bin");
    fs::create_directories(bin);
    for (const char* name : {"orvex", "orvex.000", "orvexlang.so"}) {
      const fs::path from = fs::path(ORVEX_PROGRAM).parent_path() / name;
      if (fs::exists(from) && !fs::exists(bin / name)) fs::copy_file(from, bin / name);
    }
    OpenToEveryone(root(), data_);
    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", (bin / "orvex").string()};
    all.insert(all.end(), args.begin(), args.end());
    const std::string saved = program_;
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

TEST_F(ScannerProgramTest, QuarantineKeepsEveryInfectedFileSomewhere) {
  const RunResult r = Run({"/noquestion", "/quar", "/delete", "/exclude=*.tmp", data_, "/report=" + report_});
  EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 2) << r.exit_code << r.out << r.err;
  // A file is deleted only when its quarantine copy was made.
  std::size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root()))
    if (entry.path().extension() == ".OQF" || entry.path().extension() == ".oqf") ++copies;
  const int left = Exists("eicar.com") + Exists("cure.exe") + Exists("nested/deeper/deep.com");
  EXPECT_GE(copies + left, 3u) << r.out;
  EXPECT_TRUE(Has(Report(), "eicar.com")) << Report();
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
  const std::string bin = Path("bin");
  fs::create_directories(bin);
  fs::copy_file(ORVEX_PROGRAM, bin + "/orvex");
  program_ = bin + "/orvex";
  const RunResult missing = Run({data_, "/report=" + report_});
  EXPECT_EQ(missing.exit_code, 128) << missing.out << missing.err;
  EXPECT_TRUE(Has(missing.err, "Невозможно найти файл ORVEX.000.")) << missing.err;
  EXPECT_TRUE(Exists("eicar.com"));
  // The argument is checked first.
  const RunResult both = Run({"/noquestion", "/bogus", data_});
  EXPECT_EQ(both.exit_code, 129);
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

}  // namespace
}  // namespace orvex
