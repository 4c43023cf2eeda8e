#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

using orvex::testing::EnsureAdmin;
using orvex::testing::ScopedNonAdmin;

class RestartTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetDriveTable();
    ResetEmulatedPlatformForTesting();
    ClearRecordedRestartRequests();
    std::filesystem::create_directories(Path("c"));
    DefineDosDrive(u'C', Path("c"));
  }
  void TearDown() override {
    ResetDriveTable();
    ResetEmulatedPlatformForTesting();
    RootedTest::TearDown();
  }
  std::u16string Win(const std::string& relative) { return u"C:\\" + WideFromUtf8(relative); }
  std::string Disk(const std::string& relative) { return Path("c/" + relative); }
};

TEST_F(RestartTest, DelayedMoveIsStoredAsWindowsKeepsIt) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("a.txt"), "A"));
  ASSERT_TRUE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(),
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(Win("old.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Nothing moves now.
  EXPECT_EQ(ReadFileBytes(Disk("a.txt")), "A");

  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  char16_t data[256] = {};
  size = sizeof(data);
  ASSERT_EQ(RegQueryValueExW(key, kPendingRenameValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_MULTI_SZ);
  std::u16string expected = u"\\??\\C:\\a.txt";
  expected.push_back(0);
  expected += u"!\\??\\C:\\b.txt";
  expected.push_back(0);
  expected += u"\\??\\C:\\old.txt";
  expected.push_back(0);
  expected.push_back(0);  // empty target: delete
  expected.push_back(0);  // end of the list
  EXPECT_EQ(std::u16string(data, size / 2), expected);

  auto list = PendingFileOperations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source, u"C:\\a.txt");
  EXPECT_EQ(list[0].target, u"C:\\b.txt");
  EXPECT_TRUE(list[0].replace);
  EXPECT_EQ(list[1].source, u"C:\\old.txt");
  EXPECT_TRUE(list[1].target.empty());
}

TEST_F(RestartTest, StartUpCarriesOutTheListInOrder) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("gone.exe"), "G"));
  ASSERT_TRUE(WriteFileBytes(Disk("new.exe"), "N"));
  ASSERT_TRUE(WriteFileBytes(Disk("old.exe"), "O"));
  ASSERT_TRUE(WriteFileBytes(Disk("keep.src"), "S"));
  ASSERT_TRUE(WriteFileBytes(Disk("keep.dst"), "D"));
  ASSERT_TRUE(MoveFileExW(Win("gone.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(Win("new.exe").c_str(), Win("old.exe").c_str(),
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  // Without the replace flag the existing target must survive.
  ASSERT_TRUE(MoveFileExW(Win("keep.src").c_str(), Win("keep.dst").c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));

  EXPECT_EQ(CarryOutPendingFileOperations(), 2);
  EXPECT_FALSE(std::filesystem::exists(Disk("gone.exe")));
  EXPECT_FALSE(std::filesystem::exists(Disk("new.exe")));
  EXPECT_EQ(ReadFileBytes(Disk("old.exe")), "N");
  EXPECT_EQ(ReadFileBytes(Disk("keep.src")), "S");
  EXPECT_EQ(ReadFileBytes(Disk("keep.dst")), "D");
  // Each entry is tried once.
  EXPECT_TRUE(PendingFileOperations().empty());
  EXPECT_EQ(CarryOutPendingFileOperations(), 0);
}

TEST_F(RestartTest, AnEntryWhoseFileIsInUseWaitsForTheNextStartUp) {
  if (!EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  ASSERT_TRUE(WriteFileBytes(Disk("busy.exe"), "B"));
  ASSERT_TRUE(WriteFileBytes(Disk("free.exe"), "F"));
  ASSERT_TRUE(MoveFileExW(Win("busy.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(Win("free.exe").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  HANDLE held = CreateFileW(Win("busy.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CarryOutPendingFileOperations(), 1);
  EXPECT_FALSE(std::filesystem::exists(Disk("free.exe")));
  EXPECT_TRUE(std::filesystem::exists(Disk("busy.exe")));
  auto list = PendingFileOperations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, u"C:\\busy.exe");
  CloseHandle(held);
  EXPECT_EQ(CarryOutPendingFileOperations(), 1);
  EXPECT_FALSE(std::filesystem::exists(Disk("busy.exe")));
  EXPECT_TRUE(PendingFileOperations().empty());
}

TEST_F(RestartTest, DelayedMoveFailures) {
  ASSERT_TRUE(WriteFileBytes(Disk("a.txt"), "A"));
  EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(),
                           MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EmulatedPlatform nine;
  nine.platform_id = VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  nine.minor = 10;
  SetEmulatedPlatformForTesting(nine);
  EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
  ResetEmulatedPlatformForTesting();
  {
    // Another user may not change the list.
    ScopedNonAdmin user;
    if (!user.ok()) GTEST_SKIP() << "administrator rights cannot be dropped in this process";
    EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(PendingFileOperations().empty());
}

TEST_F(RestartTest, ExitWindowsExNeedsTheShutdownPrivilegeAndOnlyRecords) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &luid));
  HANDLE token = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES off{};
  off.PrivilegeCount = 1;
  off.Privileges[0].Luid = luid;
  off.Privileges[0].Attributes = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &off, 0, nullptr, nullptr));
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(RecordedRestartRequests().empty());

  TOKEN_PRIVILEGES on = off;
  on.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &on, 0, nullptr, nullptr));
  CloseHandle(token);
  EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 7));
  auto requests = RecordedRestartRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].flags, EWX_REBOOT | EWX_FORCE);
  EXPECT_EQ(requests[0].reason, 7u);
}

TEST_F(RestartTest, NinetyFiveRestartsWithoutPrivileges) {
  EmulatedPlatform nine;
  nine.platform_id = VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  nine.minor = 10;
  SetEmulatedPlatformForTesting(nine);
  EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));
  ASSERT_EQ(RecordedRestartRequests().size(), 1u);
  EXPECT_EQ(RecordedRestartRequests()[0].flags, EWX_REBOOT);
}

}  // namespace
