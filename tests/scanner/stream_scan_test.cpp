// A real scan by the scanner program finds what hides in a named stream of
// a clean file and names it "path:name".
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "outside/engines/samples.h"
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

// The same bytes serve as the stream's whole content, so their length is taken from size() and no
// terminator is stored.
const std::string kEicar = ORVEX_SAMPLE_EICAR;

// Each test starts from one file with harmless bytes and an extended attribute that holds the
// sample. The tests differ in the options passed to Run, then judge the exit code, the report and
// what is left on disk.
class StreamScanTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    data_ = Path("data");
    report_ = Path("report.txt");
    fs::create_directories(data_);
    ASSERT_TRUE(WriteFileBytes(data_ + "/clean.exe", "nothing to see here\n"));
    // The part after the last dot becomes the stream's name in the report: "hidden" here is
    // expected as "clean.exe:hidden".
    const std::string attribute = "user.orvex.stream.hidden";
    // Some file systems refuse user attributes; a skip inside SetUp also keeps the test body from
    // running.
    if (setxattr((data_ + "/clean.exe").c_str(), attribute.c_str(), kEicar.data(), kEicar.size(), 0) != 0)
      GTEST_SKIP() << "no extended attributes here";
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
    // The registry value takes the Windows form of the root, so the path is converted first.
    const std::u16string root_path = win::LinuxToWindowsPath(root());
    WriteRegistryString(key, kInstallDirValue, root_path.c_str());
    win::RegCloseKey(key);
  }

  // Runs the program; its exit code, with stdout in `out`.
  int Run(std::vector<std::string> args, std::string* out) {
    const std::string out_path = Path("stdout.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(fd, 1);
      // Standard error shares the file, so `out` holds both outputs and a failed expectation
      // prints them.
      dup2(fd, 2);
      dup2(in, 0);
      std::string program = ORVEX_PROGRAM;
      // The pointers lead into `program` and `args`, which both live until execv replaces the
      // process.
      std::vector<char*> argv{program.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails; _exit leaves without running the test binary's exit
      // handlers in the forked copy.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *out = ReadFileBytes(out_path);
    // A death by signal 11 gives 139, which cannot be mistaken for the expected 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The report's 8-bit text goes through UTF-16 to UTF-8, so the Cyrillic literals of the tests
  // can be found in it.
  std::string Report() const { return win::Utf8FromWide(win::WideFromAnsi(ReadFileBytes(report_))); }

  std::string data_;
  std::string report_;
};

TEST_F(StreamScanTest, EicarInANamedStreamIsFoundAndNamedByItsStream) {
  std::string out;
  EXPECT_EQ(Run({"/noquestion", "/ntfs+", data_, "/report=" + report_}, &out), 1) << out;
  const std::string report = Report();
  EXPECT_NE(report.find("clean.exe:hidden - EICAR-Test-File"), std::string::npos) << report;
  EXPECT_EQ(report.find("clean.exe - "), std::string::npos) << report;  // the file itself is clean
  EXPECT_NE(report.find("Инфицировано объектов: 1"), std::string::npos) << report;
}

TEST_F(StreamScanTest, WithoutTheStreamOptionTheStreamIsNotScanned) {
  std::string out;
  EXPECT_EQ(Run({"/noquestion", data_, "/report=" + report_}, &out), 0) << out;
  EXPECT_EQ(Report().find("EICAR"), std::string::npos) << Report();
}

TEST_F(StreamScanTest, DeleteRemovesTheInfectedStreamAndKeepsTheFile) {
  std::string out;
  EXPECT_EQ(Run({"/noquestion", "/ntfs+", "/delete", data_, "/report=" + report_}, &out), 2) << out;
  EXPECT_EQ(ReadFileBytes(data_ + "/clean.exe"), "nothing to see here\n");
  // A null buffer of size 0 only asks for the attribute's length; a negative answer means it
  // cannot be found any more.
  EXPECT_LT(getxattr((data_ + "/clean.exe").c_str(), "user.orvex.stream.hidden", nullptr, 0), 0);
  EXPECT_NE(Report().find("clean.exe:hidden"), std::string::npos) << Report();
}

}  // namespace
}  // namespace orvex
