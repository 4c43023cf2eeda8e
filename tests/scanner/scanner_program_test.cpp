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
#include "scanner/engine/quarantine.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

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

  RunResult Run(const std::vector<std::string>& args) {
    return testing::RunProgram(program_, args, Path("stdout.txt"), Path("stderr.txt"));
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

TEST_F(ScannerProgramTest, TheProgramsOwnFileIsScannedThoughItHasNoExtension) {
  // With every object listed, the program's own file has its line first.
  const RunResult r = Run({"/noquestion", "/list", data_ + "/clean.txt", "/report=" + report_});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string own = win::Utf8FromWide(win::LinuxToWindowsPath(fs::canonical(ORVEX_PROGRAM).string()));
  EXPECT_TRUE(Has(r.out, own + " - всё OK")) << own << "\n" << r.out << r.err;
}

TEST_F(ScannerProgramTest, ADamagedArchiveModuleIsNamedAsItself) {
  const std::string bin = Path("bin");
  fs::create_directories(bin);
  fs::copy_file(ORVEX_PROGRAM, bin + "/orvex");
  fs::copy_file(fs::path(ORVEX_PROGRAM).parent_path() / "orvex.000", bin + "/orvex.000");
  ASSERT_TRUE(WriteFileBytes(bin + "/orvex.002", "not an engine module"));
  program_ = bin + "/orvex";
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

}  // namespace
}  // namespace orvex
