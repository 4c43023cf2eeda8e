// The scanner program run as a process on a folder of real files: exit
// code, the report file and the files on disk afterwards.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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

  RunResult Run(const std::vector<std::string>& args) {
    const std::string out_path = Path("stdout.txt"), err_path = Path("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(out, 1);
      dup2(err, 2);
      dup2(in, 0);
      std::vector<char*> argv;
      std::string program = program_;
      argv.push_back(program.data());
      std::vector<std::string> copies = args;
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFileBytes(out_path),
                     ReadFileBytes(err_path)};
    return result;
  }

  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  bool Exists(const std::string& relative) const { return fs::exists(data_ + "/" + relative); }
  std::string Report() const { return win::Utf8FromWide(win::WideFromAnsi(ReadFileBytes(report_))); }

  std::string data_;
  std::string report_;
  std::string program_ = ORVEX_PROGRAM;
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

// Mounts need the administrator; each one is taken down again.
struct Mount {
  std::string point;
  bool made = false;
  Mount(const std::string& type, const std::string& at) : point(at) {
    fs::create_directories(at);
    made = mount(type.c_str(), at.c_str(), type.c_str(), 0, nullptr) == 0;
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

}  // namespace
}  // namespace orvex
