// The scanner program run as a process on a folder of real files: exit
// code, the report file and the files on disk afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

// The engine searches a whole file, however large: a marker in its very
// last bytes is found. The file is sparse, so the test writes almost nothing.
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
  const RunResult r = Run({"/noquestion", big, "/report=" + report_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "large.exe - Orvex-Test.Cleanable")) << Report();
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

}  // namespace
}  // namespace orvex
