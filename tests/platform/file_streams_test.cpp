// Named streams of files: "file:name" opened, read, written, listed and
// deleted through the file functions, stored in extended attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

std::string U8(std::u16string_view text) { return Utf8FromWide(text); }
std::u16string U16(std::string_view text) { return WideFromUtf8(text); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The stored value of a stream; "<none>" when there is no such attribute.
std::string Stored(const std::string& path, const std::string& name) {
  // Asks the kernel directly, past the file functions under test, so it sees what is really stored
  // and not what an open handle still holds in memory. The first call only asks for the size, the
  // second fetches the bytes.
  std::string attribute = std::string(kStreamAttributePrefix) + name;
  ssize_t size = getxattr(path.c_str(), attribute.c_str(), nullptr, 0);
  if (size < 0) return "<none>";
  std::string value(static_cast<std::size_t>(size), '\0');
  size = getxattr(path.c_str(), attribute.c_str(), value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

// Gives each test a root folder and short helpers that take paths relative to it, with an optional
// ":stream" suffix. Path() leads to the Linux side and Win() to the Windows side of the same file,
// so a test can write through one and check through the other.
class FileStreamsTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    const std::string probe = Path("probe");
    ASSERT_TRUE(WriteFileBytes(probe, ""));
    // Streams live in user attributes, which some file systems refuse. A skip in SetUp keeps the
    // test body from running, so such a machine reports skipped tests and not failed ones.
    if (setxattr(probe.c_str(), "user.orvex.probe", "x", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    unlink(probe.c_str());
  }
  // Drops a trailing backslash of the root before adding its own, so there is exactly one between
  // the two parts. The relative part is appended unchanged, which lets stream suffixes and odd
  // spellings reach the code under test as written.
  std::u16string Win(const std::string& relative) const {
    std::u16string base = LinuxToWindowsPath(root());
    if (!base.empty() && base.back() == u'\\') base.pop_back();
    return base + u"\\" + U16(relative);
  }
  HANDLE Open(const std::string& relative, DWORD access, DWORD share = kShareAll,
              DWORD disposition = OPEN_EXISTING, DWORD flags = 0) const {
    return CreateFileW(Win(relative).c_str(), access, share, nullptr, disposition, flags, 0);
  }
  // Writes a whole stream through the file functions.
  void Put(const std::string& relative, const std::string& bytes) const {
    // CREATE_ALWAYS replaces an older stream and also creates the file when it is missing, so a
    // test may call Put("f:s", ...) without making "f" first. Share mode 0 means it fails while
    // another handle to the stream is open.
    HANDLE h = Open(relative, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << relative << " " << GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    // The bytes are stored at the close, so its result matters as much as that of the write. A
    // failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(CloseHandle(h));
  }
  // Reads from the handle's current position in pieces of 256 bytes until a read succeeds with 0
  // bytes. A failing read ends the loop too and looks the same as the end of the stream.
  static std::string ReadAll(HANDLE h) {
    std::string out;
    char buffer[256];
    DWORD done = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &done, nullptr) && done > 0) out.append(buffer, done);
    return out;
  }
};

// Works on strings alone, so it needs neither a test root nor user attributes.
TEST(StreamPathTest, SplitsFileAndStream) {
  // A colon after a single leading letter belongs to the drive, so "f:s" is plain while "ab:s"
  // names a stream. Only the last path component may carry a stream, and a closing ":$DATA" is
  // dropped in any case: "C:\dir\file.txt:Zone:$data" splits into the file and "Zone". The
  // 240-character name gets its own error, for Linux caps an attribute name at 255 bytes, prefix
  // included.
  struct Case {
    std::u16string path;
    DWORD status;
    StreamPathKind kind;
    std::u16string base;
    std::u16string name;
  } cases[] = {
      {u"C:\\dir\\file.txt", ERROR_SUCCESS, StreamPathKind::kPlain, u"C:\\dir\\file.txt", u""},
      {u"C:\\dir\\file.txt:Zone", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"C:\\dir\\file.txt", u"Zone"},
      {u"C:\\dir\\file.txt:Zone:$DATA", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"C:\\dir\\file.txt", u"Zone"},
      {u"C:\\dir\\file.txt:Zone:$data", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"C:\\dir\\file.txt", u"Zone"},
      {u"C:\\dir\\file.txt::$DATA", ERROR_SUCCESS, StreamPathKind::kMainStream, u"C:\\dir\\file.txt", u""},
      {u"C:file:s", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"C:file", u"s"},
      {u"C:", ERROR_SUCCESS, StreamPathKind::kPlain, u"C:", u""},
      {u"C:\\", ERROR_SUCCESS, StreamPathKind::kPlain, u"C:\\", u""},
      {u"C:/dir/f:s", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"C:/dir/f", u"s"},
      {u"ab:s", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"ab", u"s"},
      {u"f:s", ERROR_SUCCESS, StreamPathKind::kPlain, u"f:s", u""},  // drive F:
      {u"\\\\?\\C:\\f:s", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"\\\\?\\C:\\f", u"s"},
      {u"\\\\.\\C:", ERROR_SUCCESS, StreamPathKind::kPlain, u"\\\\.\\C:", u""},
      {u"\\\\srv\\share\\f:s", ERROR_SUCCESS, StreamPathKind::kNamedStream, u"\\\\srv\\share\\f", u"s"},
      {u"C:\\dir.x:s\\f", ERROR_SUCCESS, StreamPathKind::kPlain, u"C:\\dir.x:s\\f", u""},
      {u"C:\\f:s:$BITMAP", ERROR_INVALID_NAME, StreamPathKind::kPlain, u"", u""},
      {u"C:\\f:s:", ERROR_INVALID_NAME, StreamPathKind::kPlain, u"", u""},
      {u"C:\\f:a:b:c", ERROR_INVALID_NAME, StreamPathKind::kPlain, u"", u""},
      {u"C:\\f:", ERROR_INVALID_NAME, StreamPathKind::kPlain, u"", u""},
      {u"C:\\dir\\:s", ERROR_INVALID_NAME, StreamPathKind::kPlain, u"", u""},
      {u"C:\\f:" + std::u16string(240, u'n'), ERROR_FILENAME_EXCED_RANGE, StreamPathKind::kPlain, u"", u""},
  };
  for (const auto& c : cases) {
    StreamPathKind kind;
    std::u16string base, name;
    EXPECT_EQ(SplitStreamPath(c.path, &kind, &base, &name), c.status) << U8(c.path);
    // In the rows that fail, kind, base and name are only placeholders; the outputs are compared
    // on success alone.
    if (c.status != ERROR_SUCCESS) continue;
    EXPECT_EQ(kind, c.kind) << U8(c.path);
    EXPECT_EQ(U8(base), U8(c.base)) << U8(c.path);
    EXPECT_EQ(U8(name), U8(c.name)) << U8(c.path);
  }
}

TEST_F(FileStreamsTest, WrittenStreamIsStoredBesideTheFileAndReadBack) {
  ASSERT_TRUE(WriteFileBytes(Path("f.txt"), "main data"));
  Put("f.txt:hidden", "stream data");
  EXPECT_EQ(Stored(Path("f.txt"), "hidden"), "stream data");
  EXPECT_EQ(ReadFileBytes(Path("f.txt")), "main data");
  EXPECT_FALSE(Exists(Path("f.txt:hidden")));  // no file of that name
  // The type suffix and the letter case make no difference: all three spellings must reach the one
  // stored attribute "hidden".
  for (const char* form : {"f.txt:hidden", "f.txt:hidden:$DATA", "F.TXT:HIDDEN"}) {
    HANDLE h = Open(form, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << form << " " << GetLastError();
    EXPECT_EQ(GetFileSize(h, nullptr), 11u) << form;
    EXPECT_EQ(ReadAll(h), "stream data") << form;
    CloseHandle(h);
  }
  // The main stream is the file itself.
  HANDLE h = Open("f.txt::$DATA", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(h), "main data");
  CloseHandle(h);
}

// Linux names may hold a colon; an existing entry of that whole name is
// that entry, so the scanner still reaches such files.
TEST_F(FileStreamsTest, AnExistingLinuxNameWithAColonIsThatFile) {
  // Both files exist, so "log:10.txt" could also be read as stream "10.txt" of "log". The existing
  // entry wins.
  ASSERT_TRUE(WriteFileBytes(Path("log"), "base"));
  ASSERT_TRUE(WriteFileBytes(Path("log:10.txt"), "colon file"));
  HANDLE h = Open("log:10.txt", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(ReadAll(h), "colon file");
  CloseHandle(h);
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so a failed lookup
  // fails this check as well.
  EXPECT_EQ(GetFileAttributesW(Win("log:10.txt").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Without such an entry the same form names a stream of "log".
  h = Open("log:other", GENERIC_READ);
  // "log" itself exists, so the error speaks of the missing stream and not of a missing file.
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileStreamsTest, Dispositions) {
  // One row for each combination of disposition and prior state. CREATE_ALWAYS and OPEN_ALWAYS
  // report ERROR_ALREADY_EXISTS together with a valid handle, so an error code alone does not mean
  // that the open failed.
  struct Case {
    DWORD disposition;
    bool file_before;
    bool stream_before;
    bool opens;
    DWORD error;
    // An empty string means that the attribute exists with no bytes, which differs from having no
    // stream at all.
    const char* stream_after;  // "<none>": no stream
    bool file_after;
  } cases[] = {
      {CREATE_NEW, true, false, true, ERROR_SUCCESS, "", true},
      {CREATE_NEW, true, true, false, ERROR_FILE_EXISTS, "old", true},
      {CREATE_NEW, false, false, true, ERROR_SUCCESS, "", true},
      {CREATE_ALWAYS, true, false, true, ERROR_SUCCESS, "", true},
      {CREATE_ALWAYS, true, true, true, ERROR_ALREADY_EXISTS, "", true},
      {CREATE_ALWAYS, false, false, true, ERROR_SUCCESS, "", true},
      {OPEN_EXISTING, true, false, false, ERROR_FILE_NOT_FOUND, "<none>", true},
      {OPEN_EXISTING, true, true, true, ERROR_SUCCESS, "old", true},
      {OPEN_EXISTING, false, false, false, ERROR_FILE_NOT_FOUND, "<none>", false},
      {OPEN_ALWAYS, true, false, true, ERROR_SUCCESS, "", true},
      {OPEN_ALWAYS, true, true, true, ERROR_ALREADY_EXISTS, "old", true},
      {OPEN_ALWAYS, false, false, true, ERROR_SUCCESS, "", true},
      {TRUNCATE_EXISTING, true, true, true, ERROR_SUCCESS, "", true},
      {TRUNCATE_EXISTING, true, false, false, ERROR_FILE_NOT_FOUND, "<none>", true},
      {TRUNCATE_EXISTING, false, false, false, ERROR_FILE_NOT_FOUND, "<none>", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every row works on its own file, d0, d1 and so on, so nothing carries over from the row
    // before.
    const std::string file = "d" + std::to_string(n++);
    if (c.file_before) ASSERT_TRUE(WriteFileBytes(Path(file), "main"));
    if (c.stream_before) Put(file + ":s", "old");
    // A leftover value that no row expects: a successful open must itself set the last error to
    // ERROR_SUCCESS for the check below to pass.
    SetLastError(12345);
    HANDLE h = Open(file + ":s", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << file;
    EXPECT_EQ(GetLastError(), c.error) << file;
    if (h != INVALID_HANDLE_VALUE) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Exists(Path(file)), c.file_after) << file;
    if (c.file_after) {
      EXPECT_EQ(Stored(Path(file), "s"), c.stream_after) << file;
      // A file made for the stream is empty.
      EXPECT_EQ(ReadFileBytes(Path(file)), c.file_before ? "main" : "") << file;
    }
  }
}

TEST_F(FileStreamsTest, InvalidStreamNamesAreRefused) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  // OPEN_ALWAYS would create whatever is missing, so a form that slipped through would leave a
  // stream behind instead of just failing to open.
  for (const char* form : {"f:s:$BITMAP", "f:a:b:c", "f:", "f:s:"}) {
    HANDLE h = Open(form, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << form;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << form;
  }
  // Two of the refused forms carry the name "s"; the check passes when the file has no attributes
  // at all or none for that stream.
  EXPECT_EQ(listxattr(Path("f").c_str(), nullptr, 0) > 0 && Stored(Path("f"), "s") != "<none>", false);
}

TEST_F(FileStreamsTest, SeekSizeEndOfFileAndFlush) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), ""));
  HANDLE h = Open("f:s", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "abcdef", 6, &done, nullptr));
  EXPECT_EQ(done, 6u);
  // Not stored before a flush or the close.
  EXPECT_EQ(Stored(Path("f"), "s"), "");
  // SetEndOfFile cuts at the current position, so moving to 2 first shortens the six bytes to
  // "ab".
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 2);
  ASSERT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(Stored(Path("f"), "s"), "ab");
  // A write past the end fills the gap with zeros.
  LARGE_INTEGER to{}, at{};
  // Two bytes are left, so a write at 4 leaves offsets 2 and 3 as zeros and makes the stream five
  // bytes long.
  to.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  EXPECT_EQ(at.QuadPart, 4);
  ASSERT_TRUE(WriteFile(h, "Z", 1, &done, nullptr));
  // Two back from the end at 5 is 3, which leaves one zero of the gap and the Z to read.
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 3u);
  char bytes[8] = {};
  ASSERT_TRUE(ReadFile(h, bytes, sizeof(bytes), &done, nullptr));
  // The length is given because the text starts with a zero byte, which would otherwise end the
  // literal at once.
  EXPECT_EQ(std::string(bytes, done), std::string("\0Z", 2));
  ASSERT_TRUE(ReadFile(h, bytes, sizeof(bytes), &done, nullptr));
  EXPECT_EQ(done, 0u);  // at the end
  // The position is 5 after the read, so ten back would be -5, before the start.
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  FILETIME write_time{};
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &write_time));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(Stored(Path("f"), "s"), std::string("ab\0\0Z", 5));
}

TEST_F(FileStreamsTest, HandlesOfOneProcessShareTheStream) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), ""));
  // Both opens need compatible share modes: the writer shares reading here, and the reader's
  // default mode shares writing.
  HANDLE writer = Open("f:s", GENERIC_WRITE, kShareAll, CREATE_NEW);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(writer, "fresh", 5, &done, nullptr));
  HANDLE reader = Open("f:s", GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Nothing has been flushed or closed yet, so these bytes can only come from content that both
  // handles share in memory.
  EXPECT_EQ(ReadAll(reader), "fresh");
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_TRUE(CloseHandle(reader));
  // The bytes must be stored under the stream's name "s", and no attribute may carry the content
  // "fresh" as its name.
  EXPECT_EQ(Stored(Path("f"), "fresh") == "<none>" && Stored(Path("f"), "s") == "fresh", true);
}

TEST_F(FileStreamsTest, AccessRightsAreHeld) {
  Put("f:s", "data");
  HANDLE h = Open("f:s", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Changing the length counts as writing, so a handle opened for reading is refused here as well.
  EXPECT_FALSE(SetEndOfFile(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  h = Open("f:s", GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char byte;
  // Write access does not include reading; the two rights are checked apart.
  EXPECT_FALSE(ReadFile(h, &byte, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  // A read-only file has read-only streams.
  ASSERT_TRUE(SetFileAttributesW(Win("f").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Open("f:s", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(Win("f:s").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The read-only attribute blocks writing and deleting, not reading.
  h = Open("f:s", GENERIC_READ);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(Win("f").c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FileStreamsTest, SharingHoldsPerStream) {
  Put("f:one", "1");
  Put("f:two", "2");
  // Share mode 0 keeps every further open of this stream out until the handle is closed.
  HANDLE exclusive = Open("f:one", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  struct Case {
    const char* path;
    DWORD access;
    bool opens;
  } cases[] = {
      {"f:one", GENERIC_READ, false},
      {"f:ONE:$DATA", GENERIC_READ, false},  // any spelling of the name
      {"f:two", GENERIC_READ | GENERIC_WRITE, true},
      {"f", GENERIC_READ | GENERIC_WRITE, true},
  };
  for (const auto& c : cases) {
    // The new open shares everything itself, so a refusal can only come from the exclusive handle.
    // The other stream and the main file still open for writing, because each stream has its own
    // sharing state.
    HANDLE h = Open(c.path, c.access, kShareAll);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.path;
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.path;
    } else {
      CloseHandle(h);
    }
  }
  // Deleting needs the stream to be shared for deletion, so the exclusive handle blocks it just as
  // it blocks an open.
  EXPECT_FALSE(DeleteFileW(Win("f:one").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(exclusive);
  HANDLE h = Open("f:one", GENERIC_READ, kShareAll);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Runs in a separate process. The first argument is the Windows path in UTF-8, the second the
// error code expected from opening it, with ERROR_SUCCESS for an open that works. The exit code is
// 0 when the outcome matches and 1 when it does not.
ORVEX_TEST_CHILD(streams_open) {
  HANDLE h = CreateFileW(U16(args.at(0)).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, 0);
  // The error is taken before any further call can replace it.
  DWORD error = h != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return error == std::stoul(args.at(1)) ? 0 : 1;
}

TEST_F(FileStreamsTest, SharingHoldsBetweenProcesses) {
  Put("f:s", "data");
  const std::string path = U8(Win("f:s"));
  // Held open while the child runs, so a sharing table kept only in this process's memory would
  // not be enough to refuse the child.
  HANDLE exclusive = Open("f:s", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(orvex::testing::RunChild("streams_open", {path, std::to_string(ERROR_SHARING_VIOLATION)}), 0);
  CloseHandle(exclusive);
  // The same open succeeds once the handle is closed, which ties the refusal above to that handle
  // and not to the path.
  EXPECT_EQ(orvex::testing::RunChild("streams_open", {path, std::to_string(ERROR_SUCCESS)}), 0);
}

// Linux stores no value past 64 KiB and ext4 about a block; a stream that
// cannot be stored fails the write or the store with ERROR_DISK_FULL and
// never leaves a cut stream behind.
TEST_F(FileStreamsTest, ATooLargeStreamFailsCleanly) {
  Put("f:s", "before");
  HANDLE h = Open("f:s", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<char> huge(kMaxStreamBytes + 1, 'h');
  // Starts at a nonzero value, so the zero checked below must have been written by the failing
  // call.
  DWORD done = 7;
  EXPECT_FALSE(WriteFile(h, huge.data(), static_cast<DWORD>(huge.size()), &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(done, 0u);
  // The stream keeps the six bytes of "before"; a refused write does not store the part that would
  // have fitted.
  EXPECT_EQ(GetFileSize(h, nullptr), 6u);

  // What this file system takes, asked of the kernel directly.
  const std::string big(16000, 'b');
  ASSERT_TRUE(WriteFileBytes(Path("probe"), ""));
  // The limit depends on the file system under the test root, so the same 16000 bytes are first
  // tried on another file, and the outcome decides which branch below applies.
  const bool fits = setxattr(Path("probe").c_str(), "user.orvex.probe", big.data(), big.size(), 0) == 0;
  // This write succeeds either way, because it only changes the content in memory; lack of room
  // shows at the flush or the close.
  ASSERT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &done, nullptr));
  EXPECT_EQ(FlushFileBuffers(h) != FALSE, fits);
  if (!fits) {
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(Stored(Path("f"), "s"), "before");
    // The close reports the loss too.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(Stored(Path("f"), "s"), "before");
  } else {
    EXPECT_TRUE(CloseHandle(h));
    // The refused write did not move the position, so this one began at 0 and covered the six old
    // bytes; the stored value is exactly the new one.
    EXPECT_EQ(Stored(Path("f"), "s"), big);
  }
}

TEST_F(FileStreamsTest, DeleteRemovesTheStreamOnly) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "main"));
  Put("f:s", "data");
  EXPECT_TRUE(DeleteFileW(Win("f:s").c_str()));
  EXPECT_EQ(Stored(Path("f"), "s"), "<none>");
  EXPECT_EQ(ReadFileBytes(Path("f")), "main");
  // The file is still there, so a second delete fails for want of the stream alone.
  EXPECT_FALSE(DeleteFileW(Win("f:s").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // An open that shares deletion does not bring a deleted stream back.
  Put("f:s", "data");
  HANDLE h = Open("f:s", GENERIC_READ | GENERIC_WRITE, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  // Leaves unsaved bytes in the handle, so the close after the delete has something it could
  // wrongly store.
  ASSERT_TRUE(WriteFile(h, "more", 4, &done, nullptr));
  EXPECT_TRUE(DeleteFileW(Win("f:s").c_str()));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(Stored(Path("f"), "s"), "<none>");
  // Delete on close.
  h = Open("f:t", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Creating the stream stores an empty attribute at once, so its absence after the close shows
  // that the close removed it.
  EXPECT_EQ(Stored(Path("f"), "t"), "");
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(Stored(Path("f"), "t"), "<none>");
  // The file takes its streams with it.
  Put("f:s", "data");
  EXPECT_TRUE(DeleteFileW(Win("f").c_str()));
  EXPECT_FALSE(Exists(Path("f")));
  EXPECT_EQ(Open("f:s", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileStreamsTest, AttributesOfAStreamAreItsFiles) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "main"));
  ASSERT_TRUE(SetFileAttributesW(Win("f").c_str(), FILE_ATTRIBUTE_HIDDEN));
  Put("f:s", "stream!");
  // Compared as a whole and not masked, so a stream must not add attribute bits of its own to
  // those of its file.
  EXPECT_EQ(GetFileAttributesW(Win("f:s").c_str()), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributesW(Win("f::$DATA").c_str()), FILE_ATTRIBUTE_HIDDEN);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(Win("f:s").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  // The size is the one thing that belongs to the stream: 7 bytes for "stream!", not the 4 of
  // "main".
  EXPECT_EQ(data.nFileSizeLow, 7u);
  // First an existing file without that stream, then a file that does not exist; both give the
  // same error.
  for (const char* missing : {"f:nothing", "g:s"}) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(Win(missing).c_str()), INVALID_FILE_ATTRIBUTES) << missing;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << missing;
  }
  // Setting works in the same direction: the change made through the stream's path lands on the
  // file.
  ASSERT_TRUE(SetFileAttributesW(Win("f:s").c_str(), FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(Win("f").c_str()), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileStreamsTest, StreamsAreNotMovedOrCopied) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "main"));
  Put("f:s", "data");
  // A stream is refused both as the source and as the target of a move, and as the source of a
  // copy.
  EXPECT_FALSE(MoveFileW(Win("f:s").c_str(), Win("g").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(MoveFileW(Win("f").c_str(), Win("g:s").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CopyFileW(Win("f:s").c_str(), Win("g").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The refused calls must not leave an empty "g" behind, not even the one that named "g:s" as its
  // target.
  EXPECT_FALSE(Exists(Path("g")));
  // The whole file moves with its streams.
  EXPECT_TRUE(MoveFileW(Win("f").c_str(), Win("g").c_str()));
  // Extended attributes belong to the inode and not to its name, so a rename carries the streams
  // along.
  EXPECT_EQ(Stored(Path("g"), "s"), "data");
}

TEST_F(FileStreamsTest, StreamInformationListsWrittenStreams) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "12345"));
  Put("f:Zone.Identifier", "abc");
  HANDLE h = Open("f", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The records in the buffer hold 64-bit sizes, hence the 8-byte alignment.
  alignas(8) unsigned char buffer[512];
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryInformationFile(h, &io, buffer, sizeof(buffer), FileStreamInformation), STATUS_SUCCESS);
  CloseHandle(h);
  FILE_STREAM_INFORMATION first, second;
  // Each record ends in a name of variable length, so only the fixed part before StreamName is
  // copied.
  std::memcpy(&first, buffer, offsetof(FILE_STREAM_INFORMATION, StreamName));
  // An offset of 0 marks the last record. The main stream comes first here, so there must be a
  // second one, found by counting from the start of the first.
  ASSERT_NE(first.NextEntryOffset, 0u);
  std::memcpy(&second, buffer + first.NextEntryOffset, offsetof(FILE_STREAM_INFORMATION, StreamName));
  EXPECT_EQ(second.StreamSize.QuadPart, 3);
  const auto* name = reinterpret_cast<const char16_t*>(buffer + first.NextEntryOffset +
                                                       offsetof(FILE_STREAM_INFORMATION, StreamName));
  // The name is not zero-terminated and its length is in bytes, hence the halving:
  // ":Zone.Identifier:$DATA" has 22 characters and so takes 44 bytes.
  EXPECT_EQ(U8(std::u16string(name, second.StreamNameLength / 2)), ":Zone.Identifier:$DATA");
}

TEST_F(FileStreamsTest, AFolderHasNamedStreamsToo) {
  ASSERT_TRUE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  // CREATE_ALWAYS applies to the stream here; the folder stays as it is and only gains an
  // attribute.
  Put("dir:s", "on a folder");
  HANDLE h = Open("dir:s", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(h), "on a folder");
  CloseHandle(h);
}

// Stands outside the fixture, whose SetUp skips where user attributes are missing, which is the
// very case wanted here.
TEST(FileStreamsUnsupportedTest, AFileSystemWithoutUserAttributesHasNoStreams) {
  // procfs keeps no user attributes.
  if (!Exists("/proc/version")) GTEST_SKIP() << "no /proc";
  // Even OPEN_ALWAYS, which would otherwise create the stream, must report the missing support and
  // not a missing file.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS}) {
    HANDLE h = CreateFileW(u"C:\\proc\\version:s", GENERIC_READ, kShareAll, nullptr, disposition, 0, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  }
}

}  // namespace
