/*
 * Checks folder change notifications, built on Linux behind the Windows calls, against real
 * changes in a test folder. Tests open a watch with a filter, change something on disk and wait on
 * the handle, which stays signalled until the next-change call drains it. Besides the filters they
 * cover a waiting thread, an overflowing inotify queue, and the errors for folders or filters that
 * can't be watched. Watches are opened before the change, since earlier ones are not reported.
 */
#include "platform/change_notifications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

class ChangeNotificationTest : public RootedTest {
 protected:
  // Lays out a file in the folder and another one level down, so that tests can tell a plain watch
  // from a subtree watch.
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_EQ(mkdir(Path("watched").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("watched/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(Path("watched/old.dat"), "old"));
    ASSERT_TRUE(WriteFileBytes(Path("watched/sub/deep.dat"), "deep"));
  }
  std::u16string Folder() const { return LinuxToWindowsPath(Path("watched")); }
  // Covers one level unless subtree is set. The caller closes the handle.
  HANDLE Watch(DWORD filter, BOOL subtree = FALSE) const {
    return FindFirstChangeNotificationW(Folder().c_str(), subtree, filter);
  }
};

// With the default of 0 ms it looks at the present state without waiting.
bool Signalled(HANDLE handle, DWORD ms = 0) { return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }

TEST_F(ChangeNotificationTest, EachFilterIsSignalledByItsOwnEventsOnly) {
  struct Case {
    const char* what;
    DWORD filter;
    BOOL subtree;
    std::function<void(const std::string& folder)> change;
    // Several changes appear under two filters with opposite results, which shows that the filter
    // decides and not just that something happened.
    bool signalled;
  };
  // Append mode also creates a missing file, so this serves for new files and for growing ones.
  // The stream is a temporary that closes at the end of the statement, so the bytes are on their
  // way before the test waits.
  const auto write = [](const std::string& path, const char* bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  };
  const Case cases[] = {
      {"new file, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, [&](auto& f) { write(f + "/new.dat", "x"); }, true},
      {"removed file, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, [](auto& f) { unlink((f + "/old.dat").c_str()); },
       true},
      {"renamed file, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE,
       [](auto& f) { rename((f + "/old.dat").c_str(), (f + "/other.dat").c_str()); }, true},
      {"new folder, file names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, [](auto& f) { mkdir((f + "/d").c_str(), 0755); },
       false},
      {"new folder, folder names", FILE_NOTIFY_CHANGE_DIR_NAME, FALSE,
       [](auto& f) { mkdir((f + "/d").c_str(), 0755); }, true},
      {"new file, folder names", FILE_NOTIFY_CHANGE_DIR_NAME, FALSE, [&](auto& f) { write(f + "/new.dat", "x"); },
       false},
      {"append, last write", FILE_NOTIFY_CHANGE_LAST_WRITE, FALSE, [&](auto& f) { write(f + "/old.dat", "more"); },
       true},
      {"append, size", FILE_NOTIFY_CHANGE_SIZE, FALSE, [&](auto& f) { write(f + "/old.dat", "more"); }, true},
      {"append, names", FILE_NOTIFY_CHANGE_FILE_NAME, FALSE, [&](auto& f) { write(f + "/old.dat", "more"); }, false},
      {"mode, attributes", FILE_NOTIFY_CHANGE_ATTRIBUTES, FALSE, [](auto& f) { chmod((f + "/old.dat").c_str(), 0600); },
       true},
      {"mode, last write", FILE_NOTIFY_CHANGE_SIZE, FALSE, [](auto& f) { chmod((f + "/old.dat").c_str(), 0600); },
       false},
      {"new file, creation", FILE_NOTIFY_CHANGE_CREATION, FALSE, [&](auto& f) { write(f + "/new.dat", "x"); }, true},
      {"deep append, one level", FILE_NOTIFY_CHANGE_LAST_WRITE, FALSE,
       [&](auto& f) { write(f + "/sub/deep.dat", "more"); }, false},
      {"deep append, subtree", FILE_NOTIFY_CHANGE_LAST_WRITE, TRUE,
       [&](auto& f) { write(f + "/sub/deep.dat", "more"); }, true},
      {"file in a new folder, subtree", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE,
       [&](auto& f) {
         // Made before the new folder's own watch can be in place.
         mkdir((f + "/fresh").c_str(), 0755);
         // The new folder alone can't signal a file-name filter, as an earlier row shows. The
         // signal must come from in.dat, so the watch has to notice files that were there before
         // it began to follow the folder.
         write(f + "/fresh/in.dat", "x");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the folder for each row, because a row may remove or rename old.dat. The calls pair
    // up with the framework's own: its SetUp is undone by the first TearDown here, and its
    // TearDown undoes the last SetUp.
    TearDown();
    SetUp();
    const HANDLE handle = Watch(c.filter, c.subtree);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Files made by SetUp came before the watch and must not count.
    EXPECT_FALSE(Signalled(handle));
    c.change(Path("watched"));
    // A change that should signal gets up to 2 seconds but returns as soon as it does. Proving
    // silence always costs the full wait, so that is kept to 100 ms.
    EXPECT_EQ(Signalled(handle, c.signalled ? 2000 : 100), c.signalled);
    EXPECT_TRUE(FindCloseChangeNotification(handle));
  }
}

TEST_F(ChangeNotificationTest, StaysSignalledUntilNextDrainsAndRearms) {
  const HANDLE handle = Watch(FILE_NOTIFY_CHANGE_FILE_NAME);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFileBytes(Path("watched/a.dat"), "a"));
  ASSERT_TRUE(WriteFileBytes(Path("watched/b.dat"), "b"));
  EXPECT_TRUE(Signalled(handle, 2000));
  EXPECT_TRUE(Signalled(handle));  // a wait does not consume it
  // Clears everything queued so far and arms the same handle again. Had it taken one event only,
  // the creation of b.dat would signal at once.
  ASSERT_TRUE(FindNextChangeNotification(handle));
  // Both creations were drained with the first signal.
  EXPECT_FALSE(Signalled(handle, 50));
  ASSERT_TRUE(WriteFileBytes(Path("watched/c.dat"), "c"));
  EXPECT_TRUE(Signalled(handle, 2000));
  EXPECT_TRUE(FindCloseChangeNotification(handle));
}

TEST_F(ChangeNotificationTest, AWaitingThreadWakesWhenAnotherMakesTheChange) {
  const HANDLE handle = Watch(FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The pause lets the main thread reach its wait first, so the change has to wake it and is not
  // merely found there.
  std::thread writer([this] {
    Sleep(30);
    WriteFileBytes(Path("watched/late.dat"), "late");
  });
  EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0);
  // The thread uses the fixture's paths, so it must finish before the fixture is torn down.
  writer.join();
  FindCloseChangeNotification(handle);
}

TEST_F(ChangeNotificationTest, QueueOverflowSignalsAsAChange) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  unsigned limit = 0;
  limit_file >> limit;
  // A limit that can't be read stays 0, and a very large one would need too many files; both skip
  // the test.
  if (limit == 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  // A subtree watch queues every creation to follow new folders, while
  // this filter counts none of them: only the overflow can signal.
  const HANDLE handle = Watch(FILE_NOTIFY_CHANGE_LAST_ACCESS, TRUE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFileBytes(Path("watched/first"), ""));
  // Shows that a plain creation is silent under this filter, so the later signal can't be put down
  // to one.
  EXPECT_FALSE(Signalled(handle));
  // Makes limit + 1 files without touching the handle, so nothing empties the queue meanwhile.
  // With a limit of 16384 that is 16385 creations, one more than fits.
  for (unsigned i = 0; i <= limit; ++i)
    ASSERT_TRUE(WriteFileBytes(Path("watched/f" + std::to_string(i)), ""));
  EXPECT_TRUE(Signalled(handle));
  FindCloseChangeNotification(handle);
}

TEST_F(ChangeNotificationTest, AMissingOrWrongFolderGivesNoHandle) {
  struct Case {
    std::u16string path;
    DWORD filter;
    DWORD error;
  };
  // The error tells a missing last part from a missing parent, and a file from a folder. A filter
  // of 0 or with an unknown bit fails even though the folder is fine.
  const Case cases[] = {
      {Folder() + u"\\absent", FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_FILE_NOT_FOUND},
      {Folder() + u"\\absent\\deeper", FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_PATH_NOT_FOUND},
      {Folder() + u"\\old.dat", FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_DIRECTORY},
      {Folder(), 0, ERROR_INVALID_PARAMETER},
      {Folder(), 0x200, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8FromWide(c.path));
    // Cleared so that an error left by the row before can't pass for this one; the last two rows
    // expect the same code.
    SetLastError(0);
    EXPECT_EQ(FindFirstChangeNotificationW(c.path.c_str(), FALSE, c.filter), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The watched folder's own removal counts as a change.
  const HANDLE handle = Watch(FILE_NOTIFY_CHANGE_LAST_WRITE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // rmdir takes empty folders only, so the contents go first, from the inside out.
  unlink(Path("watched/old.dat").c_str());
  unlink(Path("watched/sub/deep.dat").c_str());
  rmdir(Path("watched/sub").c_str());
  ASSERT_EQ(rmdir(Path("watched").c_str()), 0);
  EXPECT_TRUE(Signalled(handle, 2000));
  EXPECT_TRUE(FindCloseChangeNotification(handle));
  // A closed handle can't be armed again, even though it was valid a moment before.
  EXPECT_FALSE(FindNextChangeNotification(handle));
}

}  // namespace
