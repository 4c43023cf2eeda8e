/*
 * Exercises an NT-style system interface laid over Linux, and checks the results against both the
 * Windows-style calls and the Linux file system. A file test makes its files by Linux path under
 * the test's root, then names the same files through an NT object name that is opened into a
 * handle and queried. Drive definitions and the thread's impersonation token outlive a single
 * call, so the fixture undoes them after each test. Token tests need a second process, which they
 * start, examine, kill and reap. The stream tests at the end stand apart: they use no root and
 * follow positions and reference counts.
 */
#include "platform/ntapi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_handle.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::Handle;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

std::u16string U16(std::string_view text) { return WideFromUtf8(text); }

// An object name matched without regard to case; the attributes point at
// the text, which points into `name`: both stay where they were made.
struct ObjectName {
  // The text holds a pointer to the characters of `name`, not a copy, so the string must outlive
  // this object. A temporary passed to a local ObjectName would be gone by the next statement;
  // callers therefore pass a named string or a parameter.
  explicit ObjectName(const std::u16string& name) {
    RtlInitUnicodeString(&text, name.c_str());
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, 0, nullptr);
  }
  // A copy would carry attributes that still point at the original's text, and would dangle once
  // the original is gone.
  ObjectName(const ObjectName&) = delete;
  ObjectName& operator=(const ObjectName&) = delete;

  UNICODE_STRING text;
  OBJECT_ATTRIBUTES attributes;
};

// Path() gives the Linux name of a file under the root and Win() the Windows name of the same
// file, so a test can act through one side and check through the other.
class NtApiTest : public RootedTest {
 protected:
  // Runs after a failed ASSERT too, so a test may return early with drives defined or a token set.
  // The thread goes back to the process's own rights before the base class does its teardown.
  void TearDown() override {
    // The results are ignored, since a letter with no definition has nothing to remove.
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
      const WCHAR name[3] = {letter, u':', 0};
      DefineDosDeviceW(DDD_REMOVE_DEFINITION, name, nullptr);
    }
    ResetDriveTable();
    RevertToSelf();
    RootedTest::TearDown();
  }
  std::u16string Win(const std::string& relative) const {
    std::u16string base = LinuxToWindowsPath(root());
    if (!base.empty() && base.back() == u'\\') base.pop_back();  // a drive root
    return base + (relative.empty() ? u"" : u"\\" + U16(relative));
  }
  // NtCreateFile of an object name; the status, with the handle in `file`.
  NTSTATUS Create(const std::u16string& name, ACCESS_MASK access, ULONG share, ULONG disposition, HANDLE* file,
                  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, IO_STATUS_BLOCK* io_out = nullptr) {
    // Callers often pass a joined temporary as `name`. It lives until their whole expression ends,
    // which covers this call, and `object` lives until the return, so the pointers inside the
    // attributes hold while NtCreateFile reads them.
    ObjectName object(name);
    IO_STATUS_BLOCK io{};
    *file = INVALID_HANDLE_VALUE;
    // SYNCHRONIZE is added for every caller because NT requires that access right together with
    // the synchronous option that `options` defaults to.
    NTSTATUS status = NtCreateFile(file, access | SYNCHRONIZE, &object.attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   share, disposition, options, nullptr, 0);
    if (io_out) *io_out = io;
    return status;
  }
};

// Volume and partition numbers count drive letters from A as 1: volume 3 is C and volume 20 is T,
// which is why T is defined first. Volume 4 would be D, which has no definition here, so its path
// is not found. The number must be the whole of the name's tail ("3x" fails), and a letter without
// its colon is no drive.
TEST_F(NtApiTest, ObjectNamesBecomeWindowsPaths) {
  ASSERT_TRUE(DefineDosDrive(u'T', root()));
  struct Case {
    std::u16string name;
    NTSTATUS status;
    std::u16string path;
  } cases[] = {
      {u"\\??\\C:\\dir\\f.txt", STATUS_SUCCESS, u"C:\\dir\\f.txt"},
      {u"\\DosDevices\\c:\\dir", STATUS_SUCCESS, u"C:\\dir"},
      {u"\\GLOBAL??\\C:\\x", STATUS_SUCCESS, u"C:\\x"},
      {u"\\??\\C:", STATUS_SUCCESS, u"C:\\"},
      {u"\\??\\UNC\\srv\\share\\x", STATUS_SUCCESS, u"\\\\srv\\share\\x"},
      {u"\\Device\\HarddiskVolume3\\x", STATUS_SUCCESS, u"C:\\x"},
      {u"\\device\\harddiskvolume20\\y", STATUS_SUCCESS, u"T:\\y"},
      {u"\\Device\\Harddisk0\\Partition3\\z", STATUS_SUCCESS, u"C:\\z"},
      {u"\\Device\\HarddiskVolume4\\x", STATUS_OBJECT_PATH_NOT_FOUND, u""},
      {u"\\Device\\HarddiskVolume3x\\x", STATUS_OBJECT_PATH_NOT_FOUND, u""},
      {u"\\??\\Q:\\x", STATUS_OBJECT_PATH_NOT_FOUND, u""},
      {u"\\Device\\Other\\x", STATUS_OBJECT_PATH_NOT_FOUND, u""},
      {u"\\??\\C", STATUS_OBJECT_PATH_NOT_FOUND, u""},
  };
  // This loop has to run before Q: is defined further down, because one row expects Q: to be
  // unknown.
  for (const auto& c : cases) {
    std::u16string path;
    EXPECT_EQ(ObjectNameToWindowsPath(c.name, &path), c.status) << Utf8FromWide(c.name);
    // What a failed conversion leaves in `path` is not part of the contract, so it is not
    // compared.
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(path, c.path) << Utf8FromWide(c.name);
    }
  }
  // A drive defined onto another drive's folder follows the definition.
  ASSERT_TRUE(DefineDosDeviceW(0, u"Q:", u"C:\\base"));
  std::u16string path;
  ASSERT_EQ(ObjectNameToWindowsPath(u"\\??\\Q:\\x", &path), STATUS_SUCCESS);
  EXPECT_EQ(path, u"C:\\base\\x");
}

// An unknown status must still give an error, ERROR_MR_MID_NOT_FOUND, and an error with no
// matching status becomes STATUS_UNSUCCESSFUL.
TEST_F(NtApiTest, StatusesConvertToWin32Errors) {
  struct Case {
    NTSTATUS status;
    DWORD error;
  } cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
      {STATUS_NOT_A_REPARSE_POINT, ERROR_NOT_A_REPARSE_POINT},
      {static_cast<NTSTATUS>(0xC0DEC0DEu), ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
  EXPECT_EQ(NtStatusFromWin32(ERROR_SHARING_VIOLATION), STATUS_SHARING_VIOLATION);
  // The two directions are not inverses. ERROR_FILE_EXISTS becomes the collision status, and the
  // table above turns that status into ERROR_ALREADY_EXISTS, so code that goes there and back must
  // not expect the same error.
  EXPECT_EQ(NtStatusFromWin32(ERROR_FILE_EXISTS), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(NtStatusFromWin32(ERROR_CANTREAD), STATUS_UNSUCCESSFUL);
}

// Lengths are in bytes: six characters of two bytes give 12, and the maximum adds the two-byte
// terminator to make 14. A null source gives an empty string with no buffer instead of a failure.
TEST_F(NtApiTest, InitUnicodeStringCountsBytes) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, u"\\??\\C:");
  EXPECT_EQ(text.Length, 12);
  EXPECT_EQ(text.MaximumLength, 14);
  RtlInitUnicodeString(&text, nullptr);
  EXPECT_EQ(text.Length, 0);
  EXPECT_EQ(text.MaximumLength, 0);
  EXPECT_EQ(text.Buffer, nullptr);
}

// The content column matters as much as the status: a refused call must leave the file as it was.
// Disposition 7 lies outside the defined values and has to be rejected before an existing file is
// truncated.
TEST_F(NtApiTest, CreateFileDispositions) {
  struct Case {
    ULONG disposition;
    bool exists_before;
    NTSTATUS status;
    const char* content_after;  // nullptr: no file
    ULONG outcome;
  } cases[] = {
      {FILE_OPEN, true, STATUS_SUCCESS, "data", FILE_OPENED},
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, nullptr, 0},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, "data", 0},
      {FILE_CREATE, false, STATUS_SUCCESS, "", FILE_CREATED},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, "", FILE_CREATED},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, "", FILE_OVERWRITTEN},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, nullptr, 0},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, "", FILE_OVERWRITTEN},
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, "", FILE_SUPERSEDED},
      {7, true, STATUS_INVALID_PARAMETER, "data", 0},
  };
  for (const auto& c : cases) {
    // Each row starts from a known state whatever the row before left behind. The result is
    // ignored, since the file may not be there.
    unlink(Path("f").c_str());
    if (c.exists_before) {
      ASSERT_TRUE(WriteFileBytes(Path("f"), "data"));
    }
    HANDLE file;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = Create(u"\\??\\" + Win("f"), GENERIC_READ | GENERIC_WRITE, 0, c.disposition, &file,
                             FILE_SYNCHRONOUS_IO_NONALERT, &io);
    EXPECT_EQ(status, c.status) << "disposition " << c.disposition;
    // The outcome is compared for successful rows only; the 0 in the failing rows merely fills the
    // column.
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(io.Information, c.outcome) << "disposition " << c.disposition;
      EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    }
    struct stat st;
    if (c.content_after) {
      EXPECT_EQ(ReadFileBytes(Path("f")), c.content_after) << "disposition " << c.disposition;
    } else {
      // stat is used here because it tells a missing file from an empty one.
      EXPECT_NE(stat(Path("f").c_str(), &st), 0) << "disposition " << c.disposition;
    }
  }
}

TEST_F(NtApiTest, CreateFileKeepsSharingAndKinds) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "data"));
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  HANDLE exclusive;
  // Sharing nothing makes this open exclusive, so the next open fails although it offers to share
  // reading and writing itself. The handle has to stay open until that check is done.
  ASSERT_EQ(Create(u"\\??\\" + Win("f"), GENERIC_READ, 0, FILE_OPEN, &exclusive), STATUS_SUCCESS);
  Handle hold(exclusive);
  HANDLE second;
  EXPECT_EQ(Create(u"\\??\\" + Win("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &second),
            STATUS_SHARING_VIOLATION);
  // A share value of 7 is read, write and delete together (1 + 2 + 4), so a failure here comes
  // from the kind of object and not from sharing.
  EXPECT_EQ(Create(u"\\??\\" + Win("d"), GENERIC_READ, 7, FILE_OPEN, &second,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
            STATUS_FILE_IS_A_DIRECTORY);
  // The file is still held exclusively at this point, yet the expected answer is the wrong kind
  // and not a sharing violation. The access of 0 reaches NtCreateFile as SYNCHRONIZE alone, which
  // Create adds.
  EXPECT_EQ(Create(u"\\??\\" + Win("f"), 0, 7, FILE_OPEN, &second, FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
  // With neither kind option given, a folder opens just as a file does.
  EXPECT_EQ(Create(u"\\??\\" + Win("d"), FILE_READ_ATTRIBUTES, 7, FILE_OPEN, &second), STATUS_SUCCESS);
  NtClose(second);
  // ObjectName sets no root directory handle, so a name that does not begin with a backslash has
  // nothing to be relative to.
  EXPECT_EQ(Create(u"relative", GENERIC_READ, 7, FILE_OPEN, &second), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(NtApiTest, DeleteFileByName) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  const std::u16string name = u"\\??\\" + Win("F");  // object names ignore case
  ObjectName object(name);
  EXPECT_EQ(NtDeleteFile(&object.attributes), STATUS_SUCCESS);
  EXPECT_TRUE(ReadFileBytes(Path("f")).empty());
  // The same attributes are used again unchanged, so the new status can only come from the file
  // being gone.
  EXPECT_EQ(NtDeleteFile(&object.attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NtApiTest, StreamInformationListsTheUnnamedStreamAndAttributeStreams) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "12345"));
  HANDLE file;
  ASSERT_EQ(Create(u"\\??\\" + Win("f"), GENERIC_READ, 7, FILE_OPEN, &file), STATUS_SUCCESS);
  Handle hold(file);
  alignas(8) unsigned char buffer[512];
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof(buffer), FileStreamInformation), STATUS_SUCCESS);
  FILE_STREAM_INFORMATION first;
  // Only the fixed part is copied, up to the name at offset 24: two 4-byte fields and two 8-byte
  // sizes. The name has a variable length and is read straight from the buffer.
  std::memcpy(&first, buffer, offsetof(FILE_STREAM_INFORMATION, StreamName));
  EXPECT_EQ(first.NextEntryOffset, 0u);
  EXPECT_EQ(first.StreamNameLength, 14u);
  EXPECT_EQ(first.StreamSize.QuadPart, 5);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + 24), 7), u"::$DATA");
  // The last entry is not padded: "::$DATA" is 7 characters or 14 bytes, so the total is 38 and
  // not the 40 that alignment would give.
  EXPECT_EQ(io.Information, 24u + 14u);

  // A named stream is an extended attribute with the prefix user.orvex.stream. and the stream's
  // bytes as its value, so "abc" must show as a size of 3. Some file systems refuse such
  // attributes; the skip comes this late so that the checks above run there too.
  if (setxattr(Path("f").c_str(), "user.orvex.stream.Zone", "abc", 3, 0) != 0) GTEST_SKIP() << "no xattrs here";
  ASSERT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof(buffer), FileStreamInformation), STATUS_SUCCESS);
  std::memcpy(&first, buffer, offsetof(FILE_STREAM_INFORMATION, StreamName));
  ASSERT_EQ(first.NextEntryOffset, 40u);  // 24 + 14, rounded up to 8
  FILE_STREAM_INFORMATION second;
  std::memcpy(&second, buffer + 40, offsetof(FILE_STREAM_INFORMATION, StreamName));
  EXPECT_EQ(second.NextEntryOffset, 0u);
  EXPECT_EQ(second.StreamSize.QuadPart, 3);
  // The second entry starts at 40, so its name starts at 40 + 24 = 64. The stored length is in
  // bytes, hence the halving.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + 64), second.StreamNameLength / 2),
            u":Zone:$DATA");
  // Room for the first entry only.
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, 48, FileStreamInformation), STATUS_BUFFER_OVERFLOW);
  // The first entry needs 38 bytes and the second ends at 64 + 22 = 86. A buffer of 48 therefore
  // takes one whole entry and reports overflow, while 16 cannot take even the 24-byte fixed part
  // and is too small for any answer.
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, 16, FileStreamInformation), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(NtApiTest, AFolderListsOnlyItsNamedStreams) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0777), 0);
  HANDLE folder;
  ASSERT_EQ(Create(u"\\??\\" + Win("dir"), GENERIC_READ, 7, FILE_OPEN, &folder, FILE_OPEN_FOR_BACKUP_INTENT),
            STATUS_SUCCESS);
  Handle hold(folder);
  alignas(8) unsigned char buffer[512];
  IO_STATUS_BLOCK io{};
  // Set to a value the call would not give, so that the 0 below proves the call wrote the field.
  io.Information = 99;
  ASSERT_EQ(NtQueryInformationFile(folder, &io, buffer, sizeof(buffer), FileStreamInformation), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 0u);  // no unnamed stream, no entry at all

  if (setxattr(Path("dir").c_str(), "user.orvex.stream.s", "abc", 3, 0) != 0) GTEST_SKIP() << "no xattrs here";
  ASSERT_EQ(NtQueryInformationFile(folder, &io, buffer, sizeof(buffer), FileStreamInformation), STATUS_SUCCESS);
  FILE_STREAM_INFORMATION first;
  std::memcpy(&first, buffer, offsetof(FILE_STREAM_INFORMATION, StreamName));
  EXPECT_EQ(first.NextEntryOffset, 0u);
  EXPECT_EQ(first.StreamSize.QuadPart, 3);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + 24), first.StreamNameLength / 2), u":s:$DATA");
  // ":s:$DATA" is 8 characters, 16 bytes, after the 24-byte fixed part.
  EXPECT_EQ(io.Information, 24u + 16u);
}

TEST_F(NtApiTest, BasicInformationSetsAttributes) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  HANDLE file;
  ASSERT_EQ(Create(u"\\??\\" + Win("f"), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, 7, FILE_OPEN, &file),
            STATUS_SUCCESS);
  Handle hold(file);
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  // NORMAL has meaning only on its own; beside another attribute it is dropped, so the file reads
  // back as HIDDEN alone.
  basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL;
  ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(GetFileAttributesW(Win("f").c_str()), FILE_ATTRIBUTE_HIDDEN);
  basic.FileAttributes = 0;  // unchanged
  ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(GetFileAttributesW(Win("f").c_str()), FILE_ATTRIBUTE_HIDDEN);
  FILE_BASIC_INFORMATION read_back{};
  ASSERT_EQ(NtQueryInformationFile(file, &io, &read_back, sizeof(read_back), FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(read_back.FileAttributes, FILE_ATTRIBUTE_HIDDEN);
  // The sets above passed zero for every time. A non-zero write time here shows that zero was not
  // stored as a time.
  EXPECT_NE(read_back.LastWriteTime.QuadPart, 0);
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // clears all
  ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
  // A file with no attributes left is reported as NORMAL, not as 0.
  EXPECT_EQ(GetFileAttributesW(Win("f").c_str()), FILE_ATTRIBUTE_NORMAL);
  // Eight bytes are less than the structure, which is refused before the class is acted on. The
  // stream class, next, can be queried but not set.
  EXPECT_EQ(NtSetInformationFile(file, &io, &basic, 8, FileBasicInformation), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileStreamInformation), STATUS_INVALID_INFO_CLASS);
}

// Builds a chain of names: Q: leads to \Device\Harddisk0\Partition20, that leads to
// \Device\HarddiskVolume20, and that is drive T, the test's root. Each link reports just its own
// next step. The volume ends the chain, so opening it as a link is a type mismatch and not a
// missing name.
TEST_F(NtApiTest, SymbolicLinksAndDosDevices) {
  ASSERT_TRUE(DefineDosDrive(u'T', root()));
  WCHAR target[64];
  ASSERT_EQ(QueryDosDeviceW(u"T:", target, 64), 26u);  // 24 characters and two terminators
  EXPECT_EQ(std::u16string(target), u"\\Device\\HarddiskVolume20");
  // The answer needs 26 characters; with room for 10 the call returns 0 and sets an error instead
  // of cutting the text short.
  EXPECT_EQ(QueryDosDeviceW(u"T:", target, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceW(u"Q:", target, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Q:", u"\\Device\\Harddisk0\\Partition20"));
  ASSERT_GT(QueryDosDeviceW(u"q:", target, 64), 0u);
  EXPECT_EQ(std::u16string(target), u"\\Device\\Harddisk0\\Partition20");

  struct Case {
    std::u16string name;
    NTSTATUS status;
    std::u16string target;
  } cases[] = {
      {u"\\Device\\Harddisk0\\Partition20", STATUS_SUCCESS, u"\\Device\\HarddiskVolume20"},
      {u"\\??\\T:", STATUS_SUCCESS, u"\\Device\\HarddiskVolume20"},
      {u"\\DosDevices\\Q:", STATUS_SUCCESS, u"\\Device\\Harddisk0\\Partition20"},
      {u"\\Device\\HarddiskVolume20", STATUS_OBJECT_TYPE_MISMATCH, u""},
      {u"\\Device\\Harddisk0\\Partition21", STATUS_OBJECT_NAME_NOT_FOUND, u""},
  };
  for (const auto& c : cases) {
    ObjectName object(c.name);
    HANDLE link = 0;
    ASSERT_EQ(NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &object.attributes), c.status) << Utf8FromWide(c.name);
    // The failing rows opened nothing, so there is no link to query or close.
    if (c.status != STATUS_SUCCESS) continue;
    WCHAR buffer[8];
    // Length starts at 0 and the maximum is 16 bytes, too short for each target in the table. The
    // same handle is then asked again with enough room, so a failed query must not use the link
    // up.
    UNICODE_STRING small{0, sizeof(buffer), buffer};
    ULONG needed = 0;
    EXPECT_EQ(NtQuerySymbolicLinkObject(link, &small, &needed), STATUS_BUFFER_TOO_SMALL);
    // The size is in bytes without a terminator: the 24 characters of \Device\HarddiskVolume20
    // need 48.
    EXPECT_EQ(needed, c.target.size() * 2);
    WCHAR big[64];
    UNICODE_STRING full{0, sizeof(big), big};
    ASSERT_EQ(NtQuerySymbolicLinkObject(link, &full, &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(big, full.Length / 2), c.target);
    EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
  }
  // Files reached through the link open as the drive's own files.
  ASSERT_TRUE(WriteFileBytes(Path("f"), "via link"));
  HANDLE file;
  ASSERT_EQ(Create(u"\\??\\Q:\\f", GENERIC_READ, 7, FILE_OPEN, &file), STATUS_SUCCESS);
  char bytes[16] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(file, bytes, sizeof(bytes), &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), "via link");
  NtClose(file);
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"Q:", nullptr));
  EXPECT_EQ(QueryDosDeviceW(u"Q:", target, 64), 0u);
}

// The kind of target decides the tag: a Linux link to a folder appears as a mount point, a link to
// a file as a symbolic link. The junction is made with the relative text "target", yet its names
// must come back as full Windows paths.
TEST_F(NtApiTest, ReparsePointsAreLinuxLinks) {
  ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("file"), "x"));
  ASSERT_EQ(symlink("target", Path("junction").c_str()), 0);
  ASSERT_EQ(symlink(Path("file").c_str(), Path("filelink").c_str()), 0);
  struct Case {
    const char* name;
    DWORD tag;  // 0: not a reparse point
    std::u16string print;
    std::size_t names_at;
  } cases[] = {
      {"junction", IO_REPARSE_TAG_MOUNT_POINT, Win("target"), 16},
      {"filelink", IO_REPARSE_TAG_SYMLINK, Win("file"), 20},
      {"target", 0, u"", 0},
      {"file", 0, u"", 0},
  };
  for (const auto& c : cases) {
    HANDLE point;
    // FILE_OPEN_REPARSE_POINT opens the link itself; without it the open would follow the link and
    // there would be no reparse data to ask for. The backup option allows for the rows that are
    // folders.
    ASSERT_EQ(Create(u"\\??\\" + Win(c.name), FILE_READ_ATTRIBUTES, 7, FILE_OPEN, &point,
                     FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT),
              STATUS_SUCCESS)
        << c.name;
    Handle hold(point);
    alignas(8) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtFsControlFile(point, 0, nullptr, nullptr, &io, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer,
                                      sizeof(buffer));
    if (c.tag == 0) {
      EXPECT_EQ(status, STATUS_NOT_A_REPARSE_POINT) << c.name;
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS) << c.name;
    REPARSE_MOUNT_POINT_BUFFER header;
    // The first 16 bytes have the same layout for both tags, so one structure reads either header.
    // The symbolic link form then has a 4-byte flags field, which is why its names start at 20 and
    // not 16.
    std::memcpy(&header, buffer, 16);
    EXPECT_EQ(header.ReparseTag, c.tag);
    // The data length leaves out the 8 bytes of tag, length and reserved field in front of it.
    EXPECT_EQ(header.ReparseDataLength, io.Information - 8);
    std::u16string substitute(reinterpret_cast<const char16_t*>(buffer + c.names_at + header.SubstituteNameOffset),
                              header.SubstituteNameLength / 2);
    std::u16string print(reinterpret_cast<const char16_t*>(buffer + c.names_at + header.PrintNameOffset),
                         header.PrintNameLength / 2);
    EXPECT_EQ(substitute, u"\\??\\" + c.print) << c.name;
    EXPECT_EQ(print, c.print) << c.name;
    // Thirty bytes hold the fixed part of either form but not both names, so this is an overflow.
    EXPECT_EQ(NtFsControlFile(point, 0, nullptr, nullptr, &io, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, 30),
              STATUS_BUFFER_OVERFLOW);
  }
}

TEST_F(NtApiTest, ThreadsAndProcessesByIdentifier) {
  EXPECT_EQ(OpenThread(THREAD_QUERY_INFORMATION, FALSE, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Handle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId()));
  EXPECT_NE(thread.value, 0u);
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
  ASSERT_NE(process.value, 0u);
  HANDLE token = 0;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_DUPLICATE, &token));
  CloseHandle(token);
}

ORVEX_TEST_CHILD(ntapi_wait) {
  // pause returns after a handled signal, so it is repeated; the parent ends this process with
  // SIGKILL.
  for (;;) pause();
}

// The user SID of a token, as bytes.
std::string UserOf(HANDLE token) {
  // Gives an empty string when the query fails. The SID pointer refers into this local buffer, so
  // the bytes are copied out before the function returns.
  unsigned char buffer[256];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer);
  return std::string(static_cast<const char*>(user->User.Sid), GetLengthSid(user->User.Sid));
}

TEST_F(NtApiTest, AnotherProcessHasAToken) {
  pid_t child = orvex::testing::StartChild("ntapi_wait");
  ASSERT_GT(child, 0);
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child)));
  HANDLE theirs = 0, ours = 0;
  bool opened = process.value != 0 && OpenProcessToken(process, TOKEN_QUERY, &theirs);
  // The child is killed and reaped before any assertion can leave the test, so a failure does not
  // leave it running. The tokens are compared after it has gone, so an opened token must not
  // depend on its process still living.
  kill(child, SIGKILL);
  orvex::testing::WaitChild(child);
  ASSERT_TRUE(opened);
  Handle theirs_handle(theirs);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ours));
  Handle ours_handle(ours);
  // Without this check two failed lookups, both empty, would compare as equal.
  EXPECT_FALSE(UserOf(theirs).empty());
  EXPECT_EQ(UserOf(theirs), UserOf(ours));
}

// A process of another user and group that waits to be ended.
ORVEX_TEST_CHILD(impersonated_client) {
  // The group has to change first: once the user is no longer root, the process may not change its
  // group.
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
  for (;;) pause();
}

TEST_F(NtApiTest, AnImpersonatingThreadOpensFilesWithTheClientsRights) {
  if (geteuid() != 0) GTEST_SKIP() << "another user is to be had only as root";
  // Root owns both files. Mode 0600 shuts the other user out of secret.txt, and 0644 lets it read
  // but not write open.txt, which gives the three answers expected while impersonating.
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("shared/secret.txt"), "secret"));
  ASSERT_TRUE(WriteFileBytes(Path("shared/open.txt"), "open"));
  ASSERT_EQ(chmod(Path("shared/secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(chmod(Path("shared/open.txt").c_str(), 0644), 0);
  const pid_t child = orvex::testing::StartChild("impersonated_client");
  ASSERT_GT(child, 0);
  // Ends and reaps the child on every way out of the test, including a failed ASSERT.
  struct Ended {
    pid_t pid;
    ~Ended() {
      kill(pid, SIGKILL);
      orvex::testing::WaitChild(pid);
    }
  } ended{child};
  // Its token once it runs as the other user.
  HANDLE token = 0;
  // Waits up to 500 × 10 ms, about 5 seconds. A token taken too early would still be root's, so
  // the owner of the child's /proc entry is checked first. The child changes its group before its
  // user, so seeing the new user means that both changes are done.
  for (int i = 0; i < 500 && !token; ++i) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(child)).c_str(), &st) == 0 && st.st_uid == 65534) {
      Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child)));
      ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(token, 0u);
  Handle token_handle(token);
  auto opens = [&](const char* name, DWORD access) {
    const std::u16string path = LinuxToWindowsPath(Path(name));
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, 0);
    // The error is read before CloseHandle, which could replace it.
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return file != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : error;
  };
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(opens("shared/secret.txt", GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(opens("shared/open.txt", GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(opens("shared/open.txt", GENERIC_WRITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The other threads keep the process's own rights meanwhile.
  DWORD other = 99;
  // The new thread starts while this one impersonates, and still must not take over the client's
  // rights. `other` begins at 99 so that it cannot pass unless the open really ran.
  std::thread([&] { other = opens("shared/secret.txt", GENERIC_READ); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(RevertToSelf());
  // The open that was refused above now succeeds, which shows that the refusal came from the
  // impersonation.
  EXPECT_EQ(opens("shared/secret.txt", GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));
  // The thread's own ids are back: what it makes now is the process's.
  HANDLE made = CreateFileW(LinuxToWindowsPath(Path("made.txt")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  struct stat st;
  ASSERT_EQ(stat(Path("made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, getegid());
}

TEST_F(NtApiTest, ThreadTokensFollowImpersonation) {
  HANDLE token = 0;
  // A thread without a token of its own gets an error, not the process's token in its place.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  HANDLE process_token = 0, duplicate = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &process_token));
  Handle hold(process_token);
  // A thread can be given only an impersonation token, so the process's primary token is
  // duplicated into that type first.
  ASSERT_TRUE(DuplicateTokenEx(process_token, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                               TokenImpersonation, &duplicate));
  EXPECT_NE(duplicate, process_token);
  // A null thread means the calling one.
  ASSERT_TRUE(SetThreadToken(nullptr, duplicate));
  CloseHandle(duplicate);  // the thread keeps its own reference
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(UserOf(token), UserOf(process_token));
  CloseHandle(token);
  // Another thread of ours sees it through OpenThread.
  DWORD self = GetCurrentThreadId();
  bool seen = false;
  std::thread([&] {
    Handle other(OpenThread(THREAD_QUERY_INFORMATION, FALSE, self));
    HANDLE t = 0;
    seen = OpenThreadToken(other, TOKEN_QUERY, TRUE, &t);
    if (seen) CloseHandle(t);
    HANDLE own = 0;
    // Both halves count: the first thread's token is visible from here, and this thread has none
    // itself, so the token belongs to one thread and not to the process.
    seen = seen && !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &own);
  }).join();
  EXPECT_TRUE(seen);
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  // The number is no open handle, so both calls must fail cleanly without touching the thread's
  // token.
  EXPECT_FALSE(DuplicateToken(0x12345678u, SecurityImpersonation, &duplicate));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetThreadToken(nullptr, 0x12345678u));
}

TEST_F(NtApiTest, NtdllExportsByName) {
  HMODULE ntdll = LoadLibraryW(u"ntdll.dll");
  ASSERT_NE(ntdll, 0u);
  for (const char* name : {"RtlInitUnicodeString", "RtlNtStatusToDosError", "NtCreateFile", "ZwOpenSymbolicLinkObject",
                           "ZwQuerySymbolicLinkObject", "ZwClose", "NtDeleteFile", "NtQueryInformationFile",
                           "NtSetInformationFile"})
    EXPECT_NE(GetProcAddress(ntdll, name), nullptr) << name;
  // Calling through the pointer shows that the name leads to the right function, which a non-null
  // address alone would not.
  auto convert = reinterpret_cast<ULONG (*)(NTSTATUS)>(GetProcAddress(ntdll, "RtlNtStatusToDosError"));
  EXPECT_EQ(convert(STATUS_SHARING_VIOLATION), ERROR_SHARING_VIOLATION);
  EXPECT_NE(GetProcAddress(LoadLibraryW(u"kernel32.dll"), "OpenThread"), nullptr);
}

// ---- Streams ---------------------------------------------------------------

TEST(MemoryStreamTest, ReadWriteSeekSetSizeStat) {
  // The position runs 0, 4, then 6 at the end; seeking 2 back from the end returns to 4. Writing 3
  // bytes there overwrites "ef" and grows the stream by one, to 7 bytes of "abcdXYZ", which
  // SetSize then cuts to "ab".
  IStream* stream = CreateMemoryStream("abcdef", 6);
  ASSERT_NE(stream, nullptr);
  char bytes[8] = {};
  ULONG got = 0;
  ASSERT_EQ(stream->Read(bytes, 4, &got), S_OK);
  EXPECT_EQ(std::string(bytes, got), "abcd");
  ASSERT_EQ(stream->Read(bytes, 8, &got), S_OK);  // short at the end
  EXPECT_EQ(std::string(bytes, got), "ef");
  LARGE_INTEGER move;
  move.QuadPart = -2;
  ULARGE_INTEGER position{};
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &position), S_OK);
  EXPECT_EQ(position.QuadPart, 4u);
  ASSERT_EQ(stream->Write("XYZ", 3, &got), S_OK);
  STATSTG stat{};
  // With STATFLAG_NONAME no name is allocated, so there is none to free.
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 7u);
  EXPECT_EQ(stat.type, STGTY_STREAM);
  ULARGE_INTEGER size;
  size.QuadPart = 2;
  ASSERT_EQ(stream->SetSize(size), S_OK);
  // The write left the position at 7, beyond the new end of 2, so the stream is rewound before
  // reading.
  move.QuadPart = 0;
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(stream->Read(bytes, 8, &got), S_OK);
  EXPECT_EQ(std::string(bytes, got), "ab");
  move.QuadPart = -1;
  EXPECT_NE(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  // Origins run from 0 to 2, so 3 is not a valid one.
  EXPECT_NE(stream->Seek(move, 3, nullptr), S_OK);
  EXPECT_EQ(stream->Release(), 0u);
}

// The count goes from 1 at creation to 2 in the slot, and back to 1 when the creator releases.
// Getting the stream adds a reference that the caller must release, again leaving 1. Clearing the
// slot drops the last one, after which neither pointer may be used; it also leaves the slot empty,
// as the first check expects to find it.
TEST(MemoryStreamTest, CurrentAttachmentHoldsAReference) {
  EXPECT_EQ(GetCurrentAttachmentStream(), nullptr);
  IStream* stream = CreateMemoryStream();
  SetCurrentAttachmentStream(stream);
  EXPECT_EQ(stream->Release(), 1u);  // the current slot keeps it alive
  IStream* current = GetCurrentAttachmentStream();
  EXPECT_EQ(current, stream);
  EXPECT_EQ(current->Release(), 1u);
  SetCurrentAttachmentStream(nullptr);
  EXPECT_EQ(GetCurrentAttachmentStream(), nullptr);
}

}  // namespace
