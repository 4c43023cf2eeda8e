/*
 * Exercises a Windows-style file API that runs on Linux: the tests make files in a private root,
 * call functions such as CreateFileW on them, and check the handle, the last error and what is
 * then on disk. Names take two routes to the same file, since Win gives the Windows form for the
 * layer and Path the Linux form for POSIX calls. State shared between opens lives in share records
 * outside the root, so a handle left open in one step changes the outcome of later opens of that
 * file. Rules that must hold between processes are tested with child routines, which report
 * through exit codes and "ready" files. The last error is overwritten by later calls, so it is
 * read straight after the call under test.
 */
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

std::string U8(std::u16string_view text) { return Utf8FromWide(text); }
std::u16string U16(std::string_view text) { return WideFromUtf8(text); }

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failure of
// lstat for some other reason also reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Win and Path name the same file in two notations. Nested names need backslashes for Win and
// forward slashes for Path, as in "logs\\ORVEX" and "logs/ORVEX".
class FilesTest : public RootedTest {
 protected:
  // The Windows form of a path inside the root.
  std::u16string Win(const std::string& relative) const {
    return LinuxToWindowsPath(root()) + u"\\" + U16(relative);
  }
  // The flags argument carries both FILE_FLAG_ and FILE_ATTRIBUTE_ bits, as in CreateFileW. The
  // caller owns the handle and has to close it, or its share mode goes on blocking later opens of
  // the same file.
  HANDLE Open(const std::string& relative, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
              DWORD flags = 0) const {
    return CreateFileW(Win(relative).c_str(), access, share, nullptr, disposition, flags, 0);
  }
};

// --- Opening ---

TEST_F(FilesTest, Dispositions) {
  // One row describes the state before the call, the call, and the result. An empty content_after
  // means an empty file is there, which is a different result from nullptr.
  struct Case {
    DWORD disposition;
    bool exists_before;
    bool opens;
    DWORD error;              // last error after the call
    const char* content_after;  // nullptr: no file
  };
  // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still leave ERROR_ALREADY_EXISTS
  // behind, so success has to be judged by the handle and not by the last error. The valid
  // dispositions run from 1 to 5, so the rows with 0 and 6 test both sides of that range and must
  // leave the content alone.
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {0, true, false, ERROR_INVALID_PARAMETER, "old"},
      {6, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  // Numbers the files disp0, disp1 and so on. With one shared name, a file left by an earlier row
  // would break the rows that start without one.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "disp" + std::to_string(n++);
    if (c.exists_before) {
      ASSERT_TRUE(WriteFileBytes(Path(name), "old"));
    }
    // Plants a value that no row expects, so a successful open has to set the last error to
    // ERROR_SUCCESS itself and cannot pass on a leftover zero.
    SetLastError(12345);
    HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << name;
    EXPECT_EQ(GetLastError(), c.error) << name;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    // Looks at the disk through Linux calls, so that a wrong result in the layer's own reads
    // cannot hide a wrong result of the open.
    EXPECT_EQ(Exists(Path(name)), c.content_after != nullptr) << name;
    if (c.content_after) {
      EXPECT_EQ(ReadFileBytes(Path(name)), c.content_after) << name;
    }
  }
  // Truncation asks for write access.
  ASSERT_TRUE(WriteFileBytes(Path("t"), "old"));
  // The file exists and nothing else has it open, so the missing write access is the only cause
  // left for the refusal.
  EXPECT_EQ(Open("t", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The error tells which part of the path is missing: the last name gives file not found, and
// anything before it gives path not found.
TEST_F(FilesTest, FileAndPathNotFoundAreTold) {
  ASSERT_TRUE(WriteFileBytes(Path("file"), "x"));
  struct Case {
    std::string relative;
    DWORD disposition;
    DWORD error;
  };
  // In "file\\x" the parent exists but is a plain file, which counts as a missing path just as an
  // absent folder does. The creating dispositions make no parent folders, so "nodir\\missing"
  // fails under them too. Names holding characters that Windows forbids are refused even though
  // Linux would accept them.
  const Case cases[] = {
      {"missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"nodir\\missing", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"nodir\\missing", CREATE_NEW, ERROR_PATH_NOT_FOUND},
      {"nodir\\missing", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"file\\x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"file\\x", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"bad|name", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {"wild*", CREATE_ALWAYS, ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.relative, GENERIC_READ, 0, c.disposition), INVALID_HANDLE_VALUE) << c.relative;
    EXPECT_EQ(GetLastError(), c.error) << c.relative;
  }
  EXPECT_EQ(GetFileAttributesW(Win("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(Win("nodir\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(Win("missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(Win("nodir\\missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Here the drive itself does not resolve, and that is reported as a missing path, not as a
  // missing file.
  EXPECT_EQ(CreateFileW(u"Q:\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A FIFO, a socket and a device node are devices to the layer: listed and
// opened as such, and a read of one returns what is there instead of waiting.
TEST_F(FilesTest, FifosSocketsAndDevicesAreDevicesThatNeverBlockARead) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and snprintf cuts a longer path without failing. The root
  // therefore has to be short enough, or the socket would be bound under another name than the one
  // looked up below.
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", Path("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(WriteFileBytes(Path("plain"), "data"));
  std::filesystem::create_symlink("/dev/zero", Path("zero"));

  // The name "zero" is a link to /dev/zero, so the device bit expected for it has to come from the
  // target of the link.
  for (const char* name : {"fifo", "sock", "zero"}) {
    const DWORD attributes = GetFileAttributesW(Win(name).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << name;
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DEVICE) << name;
  }
  EXPECT_FALSE(GetFileAttributesW(Win("plain").c_str()) & FILE_ATTRIBUTE_DEVICE);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Win("fifo").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  FindClose(find);

  // A writer that keeps the FIFO open and says nothing.
  const int writer = open(Path("fifo").c_str(), O_RDWR | O_NONBLOCK);
  // On Linux a FIFO opened with O_RDWR does not wait for another end. Since this descriptor can
  // also write, the reader below faces an empty pipe with a live writer, the case where a plain
  // blocking read would hang.
  ASSERT_GE(writer, 0);
  HANDLE fifo = Open("fifo", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(fifo, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(fifo), FILE_TYPE_PIPE);
  char buffer[16];
  // Starts at a value the read cannot return for a buffer of 16 bytes, so the zero checked below
  // must have been stored by ReadFile.
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(fifo, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  // Asks for 16 bytes while 3 are there. The read returns those 3 and does not wait for the buffer
  // to fill.
  EXPECT_TRUE(ReadFile(fifo, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "abc");
  CloseHandle(fifo);
  close(writer);
  close(sock);

  HANDLE zero = Open("zero", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(zero, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(zero), FILE_TYPE_CHAR);
  CloseHandle(zero);
  HANDLE plain = Open("plain", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(plain), FILE_TYPE_DISK);
  CloseHandle(plain);
}

// Carries the path into the thread and the result back. The thread works on it through a pointer,
// so the object has to outlive the thread, and the test reads the results only after the wait on
// the thread has succeeded.
struct BlockedOpen {
  std::u16string path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = 0;
};

DWORD OpenWhileLocked(void* raw) {
  auto* open = static_cast<BlockedOpen*>(raw);
  open->handle = CreateFileW(open->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  // The last error belongs to the thread that made the call, so it has to be stored here. The
  // test's own thread could not read it later.
  open->error = GetLastError();
  return 0;
}

// Another process in the middle of an open holds the record's guard: an open
// waits for it, and CancelSynchronousIo ends that wait.
TEST_F(FilesTest, CancelSynchronousIoEndsAnOpenThatWaitsForALock) {
  ASSERT_TRUE(WriteFileBytes(Path("held"), "data"));
  const std::string record = ShareRecordPathOf(Path("held"));
  ASSERT_FALSE(record.empty());
  const int guard = open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(guard, 0);
  // Locks byte 0 of the record, which serves as the guard. An F_OFD_SETLK lock belongs to the open
  // file description and not to the process, so it also conflicts with an open made by another
  // thread here. A classic F_SETLK lock would not hold off its own process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(guard, F_OFD_SETLK, &lock), 0);

  // This thread is in no wait, so there is nothing to cancel and the call says so. The loop below
  // can get the same answer while the new thread has not reached its wait.
  EXPECT_FALSE(CancelSynchronousIo(GetCurrentThread()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  BlockedOpen blocked{Win("held")};
  HANDLE thread = CreateThread(nullptr, 0, OpenWhileLocked, &blocked, 0, nullptr);
  ASSERT_NE(thread, HANDLE(0));
  // Asked again until the thread is in the wait and leaves it.
  bool ended = false;
  // Gives up after 1000 tries with a wait of up to 10 ms each, about 10 seconds, so a cancel that
  // has no effect fails the test instead of hanging it.
  for (int i = 0; i < 1000 && !ended; ++i) {
    // The result is ignored on purpose, because a cancel that comes too early finds no wait to
    // end. Only the end of the thread counts.
    CancelSynchronousIo(thread);
    ended = WaitForSingleObject(thread, 10) == WAIT_OBJECT_0;
  }
  ASSERT_TRUE(ended);
  CloseHandle(thread);
  EXPECT_EQ(blocked.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(blocked.error, ERROR_OPERATION_ABORTED);

  // Without the lock the same open works, and no cancel is left behind.
  close(guard);
  // The guard's description had just this one descriptor, so closing it dropped the lock. If a
  // cancel were still pending from the loop above, this open could end with it.
  HANDLE file = Open("held", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(FilesTest, ReadWriteAndEndOfFile) {
  HANDLE h = Open("rw", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  // The write left the pointer at 11, so without going back to the start the next read would find
  // the end of the file.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  char buffer[32] = {};
  ASSERT_TRUE(ReadFile(h, buffer, 5, &done, nullptr));
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // The first read took 5 of the 11 bytes, so a request for 32 gets the remaining 6. A short read
  // is a success, not an error.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &done, nullptr));
  EXPECT_EQ(done, 6u);
  // At the end a read succeeds with nothing.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &done, nullptr));
  EXPECT_EQ(done, 0u);
  // SetEndOfFile cuts at the file pointer, so moving to 5 first makes "hello" the content that
  // remains.
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  EXPECT_TRUE(FlushFileBuffers(h));
  // The handle was not opened for overlapped work, so a non-null OVERLAPPED pointer is refused.
  // The buffer only lends its address here.
  EXPECT_FALSE(ReadFile(h, buffer, 1, &done, reinterpret_cast<OVERLAPPED*>(buffer)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadFileBytes(Path("rw")), "hello");
  // A closed handle is gone.
  EXPECT_FALSE(ReadFile(h, buffer, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Closing twice has to fail rather than close whatever else might by then use the same slot.
  EXPECT_FALSE(CloseHandle(h));
}

TEST_F(FilesTest, HandlesDoOnlyWhatTheirAccessAllows) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "data"));
  char buffer[8];
  DWORD done = 0;
  // The three handles on this file share reading and writing, so they can be open together and the
  // refusals below come from a handle's own access, not from sharing.
  HANDLE reader = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing counts as an operation for writers: a handle that can only read is refused.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE writer = Open("f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(writer, buffer, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // With append access alone the write lands at the end without any seek, so "data" becomes
  // "data!". The pointer of a new handle stands at 0, and an ordinary write would have given
  // "!ata".
  HANDLE appender = Open("f", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(appender, "!", 1, &done, nullptr));
  EXPECT_EQ(ReadFileBytes(Path("f")), "data!");
  CloseHandle(reader);
  CloseHandle(writer);
  CloseHandle(appender);
}

TEST_F(FilesTest, WriteThroughOpensForSynchronousData) {
  HANDLE h = Open("wt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Asks the kernel about the descriptor behind the handle, because the difference cannot be seen
  // in the written data.
  int flags = fcntl(FileDescriptorOf(h), F_GETFL);
  EXPECT_TRUE(flags & O_DSYNC);
  CloseHandle(h);
  h = Open("wt", GENERIC_WRITE, 0, OPEN_EXISTING);
  // The flag belongs to one open and not to the file, so a second open without
  // FILE_FLAG_WRITE_THROUGH does not inherit it.
  EXPECT_FALSE(fcntl(FileDescriptorOf(h), F_GETFL) & O_DSYNC);
  CloseHandle(h);
  // The variable keeps its old value after CloseHandle, and a lookup with that stale handle must
  // give no descriptor.
  EXPECT_EQ(FileDescriptorOf(h), -1);
}

TEST_F(FilesTest, FilePointerIn64Bits) {
  HANDLE h = Open("big", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 4 GiB + 1 with the high part; the file stays sparse.
  LONG high = 1;
  // The result of SetFilePointer can be ambiguous, so callers rely on the last error. Planting
  // another value proves that success resets it to NO_ERROR.
  SetLastError(77);
  // High part 1 and low part 1 make 0x100000001. The low half comes back as the result and the
  // high half through the pointer.
  EXPECT_EQ(SetFilePointer(h, 1, &high, FILE_BEGIN), 1u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD size_high = 0;
  EXPECT_EQ(GetFileSize(h, &size_high), 1u);
  EXPECT_EQ(size_high, 1u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 0x100000001ll);

  // A low part of all ones is a position, told apart by the last error.
  // With a high part the low part is unsigned: high 0, low -1 is 0xFFFFFFFF.
  high = 0;
  // The position 0xFFFFFFFF is valid, yet its low half equals INVALID_SET_FILE_POINTER. Only
  // NO_ERROR together with a high part of 0 shows that the move worked.
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(high, 0);
  high = -1;  // -1 in 64 bits: before the start
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

  // Without a high part the distance is signed and the result must fit.
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_END), 0xFFFFFFF7u);
  // The size is 0x100000001, so 10 past the end is 0x10000000B. That needs more than 32 bits, and
  // without a high part there is nowhere to return the rest, so the move is refused.
  EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h, 100, nullptr, FILE_BEGIN), 100u);
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), 90u);
  // From 90, a step of -100 leads to -10, before the start of the file.
  EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 90u);  // unmoved by the failures
  // The move method must be one of FILE_BEGIN, FILE_CURRENT and FILE_END, which are 0, 1 and 2.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  LARGE_INTEGER distance, position;
  distance.QuadPart = -2;
  // Two bytes before the end of 0x100000001 is 0xFFFFFFFF. The Ex form returns the full 64 bits,
  // so this position needs no second look at the last error.
  ASSERT_TRUE(SetFilePointerEx(h, distance, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 0xFFFFFFFFll);
  DWORD done;
  // These two bytes cross the 4 GiB line and end exactly at the old end, so the size must not
  // change. A position cut to 32 bits on the way would show up here.
  ASSERT_TRUE(WriteFile(h, "ab", 2, &done, nullptr));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 0x100000001ll);
  // The pointer now stands at 0x100000001, so this distance leads to -1, just one byte before the
  // start.
  distance.QuadPart = -0x100000002ll;
  EXPECT_FALSE(SetFilePointerEx(h, distance, &position, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(h);
}

TEST_F(FilesTest, FileTimes) {
  HANDLE h = Open("t", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FILETIME counts steps of 100 ns, so the digits 1234567 are 0.1234567 seconds. Storing whole
  // microseconds would lose the final 7 and fail the comparison. The access time differs from it,
  // so swapped fields would show as well.
  FILETIME write_time = FileTimeFromU64(133000000001234567ull);  // 2022, to 100 ns
  FILETIME access_time = FileTimeFromU64(132000000000000000ull);
  // The null creation time means it is not to be set. The read below only asks that some creation
  // time is reported, since the test has no exact value to expect.
  ASSERT_TRUE(SetFileTime(h, nullptr, &access_time, &write_time));
  FILETIME creation{}, access{}, write{};
  ASSERT_TRUE(GetFileTime(h, &creation, &access, &write));
  EXPECT_EQ(FileTimeToU64(write), FileTimeToU64(write_time));
  EXPECT_EQ(FileTimeToU64(access), FileTimeToU64(access_time));
  EXPECT_NE(FileTimeToU64(creation), 0u);
  // Zero leaves a time alone.
  FILETIME zero{};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &zero));
  ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
  EXPECT_EQ(FileTimeToU64(write), FileTimeToU64(write_time));
  CloseHandle(h);

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(Win("t").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(FileTimeToU64(data.ftLastWriteTime), FileTimeToU64(write_time));
  // Nobody set attributes on this file. A newly created plain file reports archive.
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(data.nFileSizeLow, 0u);
  // GetFileExMaxInfoLevel is the upper bound of the enum and not a level that can be asked for.
  EXPECT_FALSE(GetFileAttributesExW(Win("t").c_str(), GetFileExMaxInfoLevel, &data));

  h = Open("t", GENERIC_READ, FILE_SHARE_READ);
  // GENERIC_READ does not include the right to change attributes, and the file's times fall under
  // that right.
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &write_time));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(FilesTest, FoldersOpenOnlyWithBackupSemantics) {
  ASSERT_TRUE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  EXPECT_EQ(Open("dir", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The name is given in another case than on disk, so this open also shows that folders are found
  // without regard to case.
  HANDLE h = Open("DIR", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME write{};
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
  char c;
  DWORD done;
  EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
  CloseHandle(h);
  // Backup semantics opens the way to a folder but does not let it be overwritten. CREATE_ALWAYS
  // is denied, while CREATE_NEW below reports that the name is taken.
  EXPECT_EQ(Open("dir", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open("dir", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(FilesTest, DeleteOnClose) {
  HANDLE h = Open("doc", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Exists(Path("doc")));
  // The open holds delete access: an open that does not share it fails.
  EXPECT_EQ(Open("doc", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  // A sharing violation, and not a missing file, shows that the name stays in use until the handle
  // is closed.
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_FALSE(Exists(Path("doc")));
}

// --- Sharing ---

TEST_F(FilesTest, SharingModesInOneProcess) {
  ASSERT_TRUE(WriteFileBytes(Path("s"), "x"));
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE;
  constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  // Both directions have to fit: each open's share mode must cover the access the other one asks
  // for. Take {W, SR, R, SR}: the first shares reading, so the second's access is fine, but the
  // second does not share writing, which the first holds, so it is refused. With SR | SW on the
  // second, the same pair opens.
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  };
  const Case cases[] = {
      {R, 0, R, SR | SW | SD, false},
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},           // the first does not share writing
      {R, SR | SW, W, SR, true},
      {R, SR | SW, W, SW, false},           // the second denies reading, which the first holds
      {W, SR, R, SR | SW, true},
      {W, SR, R, SR, false},
      {R, 0, FILE_READ_ATTRIBUTES, 0, true},  // attributes alone take no part
      {DELETE, SR, R, SR, false},
      {DELETE, SR, R, SR | SD, true},
      {R | W, SR | SW | SD, DELETE, SR | SW, true},
      {R | W, SR | SW, DELETE, SR | SW | SD, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    HANDLE first = Open("s", c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << n;
    // The first handle must still be open here, as it is the only thing the second open can
    // collide with.
    HANDLE second = Open("s", c.second_access, c.second_share);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens) << n;
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << n;
    } else {
      CloseHandle(second);
    }
    // Removing the first handle and repeating the same second open proves that the refusal came
    // from the pair and not from the second open's own arguments.
    CloseHandle(first);
    // Once the first is closed, the second always opens.
    second = Open("s", c.second_access, c.second_share);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << n;
    CloseHandle(second);
    ++n;
  }
}

// The open asks only for reading, but CREATE_ALWAYS would empty the file, so it has to respect a
// reader that does not share writing. The sharing check must come before the truncation, or the
// refused call would already have destroyed "precious".
TEST_F(FilesTest, OverwriteIsAWriteForSharing) {
  ASSERT_TRUE(WriteFileBytes(Path("keep"), "precious"));
  HANDLE reader = Open("keep", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open("keep", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadFileBytes(Path("keep")), "precious");
  CloseHandle(reader);
}

// Opens args[0] (a Windows path) with access args[1] and sharing args[2],
// or deletes it when args[1] is "delete"; succeeds when the last error is
// args[3].
ORVEX_TEST_CHILD(files_open) {
  std::u16string path = U16(args.at(0));
  // Numbers reach the child as decimal text. stoul is needed because GENERIC_READ is 0x80000000,
  // or 2147483648, one more than a 32-bit int can hold.
  DWORD expected = static_cast<DWORD>(std::stoul(args.at(3)));
  DWORD error;
  if (args.at(1) == "delete") {
    error = DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
  } else {
    HANDLE h = CreateFileW(path.c_str(), static_cast<DWORD>(std::stoul(args.at(1))),
                           static_cast<DWORD>(std::stoul(args.at(2))), nullptr, OPEN_EXISTING, 0, 0);
    error = h != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (error != expected) std::fprintf(stderr, "files_open: error %u, expected %u\n", error, expected);
  return error == expected ? 0 : 1;
}

// Returns the child's exit code, so 0 means that the other process saw exactly the expected error,
// which may itself be a failure. The access is text because it can also be the word "delete", in
// which case the share value is not used.
int OpenInChild(const std::u16string& path, const std::string& access, DWORD share, DWORD expected) {
  return orvex::testing::RunChild("files_open",
                                  {U8(path), access, std::to_string(share), std::to_string(expected)});
}

TEST_F(FilesTest, SharingHoldsBetweenProcesses) {
  ASSERT_TRUE(WriteFileBytes(Path("x.dat"), "x"));
  const std::u16string path = Win("x.dat");
  const std::string read = std::to_string(GENERIC_READ), write = std::to_string(GENERIC_WRITE);
  HANDLE exclusive = Open("x.dat", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenInChild(path, read, FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION), 0);
  // Deleting needs delete access for a moment, and a holder that shares nothing does not grant it.
  EXPECT_EQ(OpenInChild(path, "delete", 0, ERROR_SHARING_VIOLATION), 0);
  CloseHandle(exclusive);
  EXPECT_EQ(OpenInChild(path, read, 0, ERROR_SUCCESS), 0);

  HANDLE reader = Open("x.dat", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenInChild(path, read, FILE_SHARE_READ, ERROR_SUCCESS), 0);
  EXPECT_EQ(OpenInChild(path, write, FILE_SHARE_READ, ERROR_SHARING_VIOLATION), 0);
  // The child's read is allowed by this reader, but the child itself shares nothing while this
  // process holds read access. The conflict lies in the child's share mode.
  EXPECT_EQ(OpenInChild(path, read, 0, ERROR_SHARING_VIOLATION), 0);
  CloseHandle(reader);
  // This deletion really happens in the child, so it has to come last: the earlier calls need the
  // file to exist.
  EXPECT_EQ(OpenInChild(path, "delete", 0, ERROR_SUCCESS), 0);
  EXPECT_FALSE(Exists(Path("x.dat")));
}

// Holds args[0] open without sharing, says so by creating args[1], and
// waits to be killed.
ORVEX_TEST_CHILD(files_hold) {
  HANDLE h = CreateFileW(U16(args.at(0)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (h == INVALID_HANDLE_VALUE) return 1;
  // The ready file is written only after the open has succeeded, so its presence proves that the
  // file is held. Writing it earlier would let the parent test too soon.
  if (!WriteFileBytes(args.at(1), "ready")) return 2;
  // pause returns once a signal handler has run, so it sits in a loop. The handle is never closed
  // here, and only the death of the process can release it.
  for (;;) pause();
}

TEST_F(FilesTest, AKilledHolderReleasesItsShare) {
  ASSERT_TRUE(WriteFileBytes(Path("held"), "x"));
  // The first argument is a Windows path for CreateFileW and the second a Linux path, because the
  // child makes the ready file with plain file calls.
  pid_t child = orvex::testing::StartChild("files_hold", {U8(Win("held")), Path("ready")});
  ASSERT_GT(child, 0);
  // Wait until the child holds the file (or has died trying).
  for (int i = 0; i < 30000 && !Exists(Path("ready")); ++i) {
    int status;
    // With WNOHANG the call returns 0 while the child is running, so the loop keeps polling. A
    // match means the child has failed, and the test stops at once instead of waiting out the
    // 30000 rounds of about 1 ms.
    if (waitpid(child, &status, WNOHANG) == child) {
      FAIL() << "child ended early";
    }
    usleep(1000);
  }
  ASSERT_TRUE(Exists(Path("ready")));
  EXPECT_EQ(Open("held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(Win("held").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // SIGKILL gives the child no chance to run any cleanup, so the share has to vanish with the
  // process itself.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // WaitChild reports death by a signal as 128 plus its number. The wait also makes sure that the
  // child is really gone before the next open.
  EXPECT_EQ(orvex::testing::WaitChild(child), 128 + SIGKILL);
  // Shares nothing and asks for both accesses, so a remaining share of the dead process would make
  // it fail.
  HANDLE h = Open("held", GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Adds one to the counter in args[0] args[1] times, each under an
// exclusive open, retrying while another process holds it.
ORVEX_TEST_CHILD(files_count) {
  std::u16string path = U16(args.at(0));
  int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i) {
    HANDLE h;
    // Only a sharing violation means that another process has its turn. Any other error ends the
    // child, since retrying it could loop for ever. The exit codes 1 to 3 tell open, read and
    // write failures apart.
    while ((h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0)) ==
           INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_SHARING_VIOLATION) return 1;
      sched_yield();
    }
    // The buffer starts zeroed and the read leaves out its last byte, so atoi finds a terminated
    // string.
    char text[16] = {};
    DWORD done = 0;
    if (!ReadFile(h, text, sizeof(text) - 1, &done, nullptr)) return 2;
    std::string next = std::to_string(std::atoi(text) + 1);
    // The read moved the pointer past the old number. Going back overwrites it in place, and no
    // truncation is needed because a growing count never gets shorter, as from "9" to "10".
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (!WriteFile(h, next.data(), static_cast<DWORD>(next.size()), &done, nullptr)) return 3;
    CloseHandle(h);
  }
  return 0;
}

TEST_F(FilesTest, ExclusiveOpensExcludeEachOtherAcrossProcesses) {
  ASSERT_TRUE(WriteFileBytes(Path("counter"), "0"));
  // Six children with 150 rounds must end at 900. If two of them ever read the same value at once,
  // one addition would be lost and the sum would fall short.
  constexpr int kChildren = 6, kRounds = 150;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    // The children are all started before the first one is waited for, so that their opens can
    // compete.
    children.push_back(orvex::testing::StartChild("files_count", {U8(Win("counter")), std::to_string(kRounds)}));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t child : children) EXPECT_EQ(orvex::testing::WaitChild(child), 0);
  EXPECT_EQ(ReadFileBytes(Path("counter")), std::to_string(kChildren * kRounds));
}

TEST_F(FilesTest, OpenFilesWithoutShareDeleteStayPut) {
  ASSERT_TRUE(WriteFileBytes(Path("open"), "x"));
  HANDLE h = Open("open", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(Win("open").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Renaming takes the file away from its old name, so for sharing it needs the same permission as
  // a delete.
  EXPECT_FALSE(MoveFileExW(Win("open").c_str(), Win("moved").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ASSERT_TRUE(WriteFileBytes(Path("other"), "y"));
  // An open target cannot be replaced either.
  EXPECT_FALSE(MoveFileExW(Win("other").c_str(), Win("open").c_str(), MOVEFILE_REPLACE_EXISTING));
  // A blocked target is reported as access denied, unlike a blocked source, which gives a sharing
  // violation. The two errors must not be merged.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(Path("open")));
  EXPECT_TRUE(Exists(Path("other")));
  CloseHandle(h);

  // FILE_SHARE_DELETE makes the difference: the same move and delete now succeed while the file is
  // open.
  h = Open("open", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileExW(Win("open").c_str(), Win("moved").c_str(), 0));
  EXPECT_TRUE(DeleteFileW(Win("moved").c_str()));
  char c;
  DWORD done;
  EXPECT_TRUE(ReadFile(h, &c, 1, &done, nullptr));  // still readable while open
  EXPECT_EQ(done, 1u);
  CloseHandle(h);
  EXPECT_FALSE(Exists(Path("moved")));
}

TEST_F(FilesTest, ShareRecordsAreRemovedByTheLastUser) {
  ASSERT_TRUE(WriteFileBytes(Path("rec"), "x"));
  struct stat st;
  ASSERT_EQ(stat(Path("rec").c_str(), &st), 0);
  struct stat root_st;
  ASSERT_EQ(stat(root().c_str(), &root_st), 0);
  // The longest name is "/g", 10 digits, a slash and two 16-digit hex numbers with a dash between
  // them, 46 characters in all, so 96 is ample. Device and inode identify the file itself, so
  // different spellings of its path lead to one record.
  char name[96];
  // The folder of the installation's group (the root's).
  std::snprintf(name, sizeof(name), "/g%u/%llx-%llx", static_cast<unsigned>(root_st.st_gid),
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  bool shm = Exists("/dev/shm/orvex-share");
  std::string record = std::string(shm ? "/dev/shm/orvex-share" : "/tmp/orvex-share") + name;
  HANDLE a = Open("rec", GENERIC_READ, FILE_SHARE_READ);
  // The second open shares the record of the first, which sets up the check below that one close
  // does not remove it.
  HANDLE b = Open("rec", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Exists(record));
  // Only the installation's group reaches records, and so their locks.
  struct stat folder_st, record_st;
  ASSERT_EQ(stat(record.substr(0, record.rfind('/')).c_str(), &folder_st), 0);
  // The mode 02770 shuts out other users, and the setgid bit makes new records take the folder's
  // group rather than that of the process that creates them.
  EXPECT_EQ(folder_st.st_mode & 07777, 02770u);
  EXPECT_EQ(folder_st.st_gid, root_st.st_gid);
  ASSERT_EQ(stat(record.c_str(), &record_st), 0);
  EXPECT_EQ(record_st.st_mode & 0777, 0660u);
  EXPECT_EQ(record_st.st_gid, root_st.st_gid);
  CloseHandle(a);
  // The other handle still needs the record. Removing it now would let later opens start a new one
  // and miss that handle's share.
  EXPECT_TRUE(Exists(record));
  CloseHandle(b);
  EXPECT_FALSE(Exists(record));
}

// Holds the guard of a file's share record, as a process that stopped in
// the middle of an open would.
ORVEX_TEST_CHILD(files_hold_guard) {
  // args[0] is the Linux path of the record itself, not of the file it stands for, so the child
  // takes the lock without going through the layer.
  int fd = open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return 2;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // F_OFD_SETLK does not wait: if someone already holds byte 0, the child ends with code 3. The
  // lock lasts as long as the descriptor stays open, which is why fd is never closed here.
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return 3;
  if (!WriteFileBytes(args[1], "ready")) return 4;
  // Outlasts the 20 seconds the test allows for an open, yet ends by itself if the test never gets
  // to kill the child.
  sleep(60);
  return 0;
}

TEST_F(FilesTest, AnOpenDoesNotWaitForEverOnARecordsGuard) {
  ASSERT_TRUE(WriteFileBytes(Path("guarded"), "x"));
  // An open makes the record folder; its record goes again at the close.
  HANDLE first = Open("guarded", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  struct stat st, root_st;
  ASSERT_EQ(stat(Path("guarded").c_str(), &st), 0);
  ASSERT_EQ(stat(root().c_str(), &root_st), 0);
  char name[96];
  std::snprintf(name, sizeof(name), "/g%u/%llx-%llx", static_cast<unsigned>(root_st.st_gid),
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  // Looks for the group's own folder to choose between the two places, which works because the
  // open above has already created it. The name must match the layer's exactly, or the child would
  // lock a record that nobody uses.
  const std::string record =
      std::string(Exists("/dev/shm/orvex-share/g" + std::to_string(root_st.st_gid)) ? "/dev/shm/orvex-share"
                                                                                    : "/tmp/orvex-share") +
      name;
  pid_t child = orvex::testing::StartChild("files_hold_guard", {record, Path("ready")});
  ASSERT_GT(child, 0);
  for (int i = 0; i < 1000 && !Exists(Path("ready")); ++i) usleep(10000);
  ASSERT_TRUE(Exists(Path("ready")));

  const ULONGLONG before = GetTickCount64();
  HANDLE h = Open("guarded", GENERIC_READ, FILE_SHARE_READ);
  // Stored at once, before GetTickCount64 and the checks run, since calls in between may replace
  // the last error.
  const DWORD error = GetLastError();
  const ULONGLONG waited = GetTickCount64() - before;
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  // Sets only an upper limit. How long an open really waits before it gives up may change without
  // breaking the test.
  EXPECT_LT(waited, 20000u);
  // Deleting goes through the same guard, so it has to give up in the same way and must not remove
  // the file.
  EXPECT_FALSE(DeleteFileW(Win("guarded").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  kill(child, SIGKILL);
  orvex::testing::WaitChild(child);
  // The dead child's lock is gone with its descriptor. The record file it opened may still lie
  // there, and without a lock on it that must not stop an open.
  h = Open("guarded", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// --- Attributes ---

TEST_F(FilesTest, AttributesAreKeptInAnExtendedAttribute) {
  ASSERT_TRUE(WriteFileBytes(Path("a"), "x"));
  ASSERT_TRUE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  // The file was written by plain Linux calls and carries no stored value, so this is the default:
  // archive for files and just the directory bit for folders.
  EXPECT_EQ(GetFileAttributesW(Win("a").c_str()), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(Win("dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\"), FILE_ATTRIBUTE_DIRECTORY);

  // The given value replaces the old one as a whole, so archive disappears because it is not among
  // the bits passed.
  ASSERT_TRUE(SetFileAttributesW(Win("A").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetFileAttributesW(Win("a").c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // Larger than the 4 bytes expected, so that a longer stored value would be noticed instead of
  // cut off.
  unsigned char bytes[8] = {};
  ASSERT_EQ(getxattr(Path("a").c_str(), "user.orvex.attrib", bytes, sizeof(bytes)), 4);
  // Hidden is 0x02 and system 0x04, together 0x06, stored as 32 bits with the lowest byte first.
  // Files on disk already carry this layout, so it has to stay readable.
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{0x06, 0, 0, 0}));

  // A value written by hand reads back; the directory bit comes from the disk.
  const unsigned char fixture[4] = {0x31, 0x00, 0x00, 0x00};
  // The value 0x31 is archive 0x20, directory 0x10 and read-only 0x01. As "a" is a plain file, the
  // 0x10 is ignored and 0x21 comes back.
  ASSERT_EQ(setxattr(Path("a").c_str(), "user.orvex.attrib", fixture, 4, 0), 0);
  EXPECT_EQ(GetFileAttributesW(Win("a").c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

  // Afterwards the file reports normal and not archive, so clearing the attributes is not the same
  // as never having set them.
  ASSERT_TRUE(SetFileAttributesW(Win("a").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(Win("a").c_str()), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(SetFileAttributesW(Win("dir").c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(Win("dir").c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(SetFileAttributesW(Win("none").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Attributes given on create are kept, with archive.
  HANDLE h = Open("new", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(Win("new").c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // Overwriting a hidden file needs the hidden attribute in the call.
  EXPECT_EQ(Open("new", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Now the call names the hidden bit, so the overwrite goes through. The file takes the
  // attributes of this call, with archive added once more.
  h = Open("new", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(Win("new").c_str()),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
}

ORVEX_TEST_CHILD(files_attributes) {
  // Runs in a process that has not seen the file before, so the answer can only come from what is
  // stored on disk.
  return GetFileAttributesW(U16(args.at(0)).c_str()) == std::stoul(args.at(1)) ? 0 : 1;
}

TEST_F(FilesTest, AttributesSurviveAReopenAndAFreshProcess) {
  HANDLE h = Open("keep", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const DWORD value = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(SetFileAttributesW(Win("keep").c_str(), value));
  // Opening a read-only file for reading is allowed, and neither the open nor the close may change
  // the stored value.
  h = Open("keep", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(Win("KEEP").c_str()), value);
  EXPECT_EQ(orvex::testing::RunChild("files_attributes", {U8(Win("keep")), std::to_string(value)}), 0);
}

TEST_F(FilesTest, ReadOnlyRefusesWritesAndDeletes) {
  ASSERT_TRUE(WriteFileBytes(Path("ro"), "keep"));
  ASSERT_TRUE(WriteFileBytes(Path("other"), "other"));
  ASSERT_TRUE(SetFileAttributesW(Win("ro").c_str(), FILE_ATTRIBUTE_READONLY));
  struct Case {
    DWORD access;
    DWORD disposition;
    DWORD flags;
  };
  // These opens would all change or remove the file, even the last one, which only reads but
  // deletes on close. The CREATE_ALWAYS row passes the read-only attribute itself, which does not
  // lift the refusal.
  const Case refused[] = {
      {GENERIC_WRITE, OPEN_EXISTING, 0},
      {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0},
      {FILE_APPEND_DATA, OPEN_EXISTING, 0},
      {GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY},
      {GENERIC_WRITE, TRUNCATE_EXISTING, 0},
      {GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Open("ro", c.access, FILE_SHARE_READ, c.disposition, c.flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  HANDLE h = Open("ro", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_FALSE(DeleteFileW(Win("ro").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(Win("other").c_str(), Win("ro").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(Win("other").c_str(), Win("ro").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The refused calls include a truncation, a replacement and a copy, so the old content shows
  // that the checks came before any change.
  EXPECT_EQ(ReadFileBytes(Path("ro")), "keep");

  // Clearing the attribute is the way to delete such a file, and setting attributes must therefore
  // work on a read-only one.
  ASSERT_TRUE(SetFileAttributesW(Win("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(Win("ro").c_str()));
}

// --- Masks and finding ---

TEST(FileMaskTest, MasksMatchAsOnWindows) {
  struct Case {
    const char16_t* mask;
    const char16_t* name;
    bool matches;
  };
  const Case cases[] = {
      {u"*.*", u"ODL1.DAT", true},     {u"*.*", u"README", true},       {u"*.*", u".", true},
      {u"*", u"anything.at.all", true}, {u"*.dat", u"ODL1.DAT", true},   {u"*.DAT", u"odl1.dat", true},
      {u"*.dat", u"a.b.dat", true},    {u"*.dat", u"x.dat.bak", false}, {u"*.dat", u"dat", false},
      {u"?DL1.DAT", u"ODL1.DAT", true}, {u"?DL1.DAT", u"odl1.dat", true}, {u"?DL1.DAT", u"DL1.DAT", false},
      {u"?DL1.DAT", u"OODL1.DAT", false}, {u"a?c", u"abc", true},        {u"a?c", u"ac", false},
      {u"????????.???", u"a.b", true},   {u"???", u"ab", true},           {u"???", u"abcd", false},
      {u"*.", u"README", true},         {u"*.", u"a.txt", false},        {u"name.*", u"name", true},
      {u"name.*", u"name.txt", true},   {u"name.*", u"names", false},    {u"*.oup", u"UPDATE.OUP", true},
      {u"ФАЙЛ*.тхт", u"файл1.ТХТ", true}, {u"exact.txt", u"EXACT.TXT", true}, {u"exact.txt", u"exact.txt2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchFileMask(c.mask, c.name), c.matches) << U8(c.mask) << " / " << U8(c.name);
}

// Returns the names in the order the layer delivers them, without sorting, so the callers also
// check that order. On failure the list is empty and error tells why; after a full listing error
// holds whatever ended it.
std::vector<std::string> List(const std::u16string& pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled in the first entry, so it is stored before the next one is
  // asked for.
  do {
    names.push_back(U8(data.cFileName));
  } while (FindNextFileW(find, &data));
  // Must be read before FindClose, which can change the last error.
  if (error) *error = GetLastError();
  EXPECT_TRUE(FindClose(find));
  return names;
}

TEST_F(FilesTest, WrittenUnderOneCaseListedUnderAnother) {
  ASSERT_TRUE(CreateDirectoryW(Win("logs").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Win("logs\\ORVEX").c_str(), nullptr));
  HANDLE h = Open("logs\\ORVEX\\ODL1.DAT", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done;
  ASSERT_TRUE(WriteFile(h, "record", 6, &done, nullptr));
  CloseHandle(h);
  ASSERT_TRUE(WriteFileBytes(Path("logs/ORVEX/notes.txt"), "x"));

  WIN32_FIND_DATAW data;
  // Folder and mask are written in lower case while the disk has "ORVEX" and "ODL1.DAT". The entry
  // comes back with the spelling on disk, and notes.txt fails the mask.
  HANDLE find = FindFirstFileW(Win("logs\\orvex\\*.dat").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(U8(data.cFileName), "ODL1.DAT");
  EXPECT_EQ(data.nFileSizeLow, 6u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  // No short 8.3 name is offered, so the alternate name stays empty.
  EXPECT_EQ(data.cAlternateFileName[0], 0);
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));

  h = Open("LOGS\\orvex\\odl1.dat", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[16];
  ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "record");
  CloseHandle(h);
  // New names are made as given, inside the folders found.
  h = Open("Logs\\Orvex\\New.Dat", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(Exists(Path("logs/ORVEX/New.Dat")));
  // The new file sorts before the older one by name, so the order does not come from the time of
  // creation.
  EXPECT_EQ(List(Win("logs\\orvex\\*.dat")), (std::vector<std::string>{"New.Dat", "ODL1.DAT"}));
}

TEST_F(FilesTest, FindListsAFolder) {
  ASSERT_TRUE(CreateDirectoryW(Win("f").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Win("f\\sub").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(Path("f/b.TXT"), "bb"));
  ASSERT_TRUE(WriteFileBytes(Path("f/a.txt"), "a"));
  ASSERT_TRUE(WriteFileBytes(Path("f/README"), ""));
  // The order ignores case: "README" stands between "b.TXT" and "sub". Sorting by bytes would put
  // it ahead of "a.txt", since capitals come first there.
  EXPECT_EQ(List(Win("f\\*")), (std::vector<std::string>{".", "..", "a.txt", "b.TXT", "README", "sub"}));
  EXPECT_EQ(List(Win("f\\*.*")), (std::vector<std::string>{".", "..", "a.txt", "b.TXT", "README", "sub"}));
  EXPECT_EQ(List(Win("f\\*.txt")), (std::vector<std::string>{"a.txt", "b.TXT"}));
  // Without a wildcard the pattern finds the folder itself and not its content, and the name is
  // again the one on disk.
  EXPECT_EQ(List(Win("F\\SUB")), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(List(Win("f\\sub\\..\\a.txt")), (std::vector<std::string>{"a.txt"}));

  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Win("f\\s*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(find);

  struct Failure {
    std::u16string pattern;
    DWORD error;
  };
  // A pattern that ends in a backslash, or names just a drive, has no last name to look for and
  // finds no file. Only a missing folder before the mask gives path not found.
  const Failure failures[] = {
      {Win("f\\*.none"), ERROR_FILE_NOT_FOUND},
      {Win("missing\\*"), ERROR_PATH_NOT_FOUND},
      {Win("f\\"), ERROR_FILE_NOT_FOUND},
      {u"C:\\", ERROR_FILE_NOT_FOUND},
      {u"C:", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& f : failures) {
    DWORD error = 0;
    EXPECT_TRUE(List(f.pattern, &error).empty()) << U8(f.pattern);
    EXPECT_EQ(error, f.error) << U8(f.pattern);
  }
  // The root lists no "." or "..".
  for (const auto& name : List(u"C:\\*")) EXPECT_TRUE(name != "." && name != "..");
  // A find handle is no file handle, and the other way round.
  HANDLE file = Open("f\\a.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(FindClose(file));
  // FindClose has refused the handle without closing it, so the file still needs its own
  // CloseHandle.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(file);
}

TEST_F(FilesTest, FindListsLinksAsReparsePoints) {
  ASSERT_TRUE(CreateDirectoryW(Win("k").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Win("k\\real").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(Path("k/file"), "x"));
  std::filesystem::create_directory_symlink(Path("k/real"), Path("k/to_folder"));
  std::filesystem::create_symlink(Path("k/file"), Path("k/to_file"));
  std::filesystem::create_symlink(Path("k/none"), Path("k/dangling"));
  struct Case {
    const char* name;
    DWORD attributes;
    DWORD tag;
  };
  // The link itself is described here, not only its target. A link to a folder gets the mount
  // point tag and the directory bit, other links the symlink tag. The dangling link has no target
  // to ask, so it is treated like a link to a file. The tag travels in dwReserved0 and is 0 for
  // entries that are no links.
  const Case cases[] = {
      {"real", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0},
      {"to_folder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT},
      {"to_file", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
      {"dangling", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Win(std::string("k\\") + c.name).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.name;
    EXPECT_EQ(data.dwReserved0, c.tag) << c.name;
    FindClose(find);
  }
}

TEST(PseudoFileSystemTest, ProcSysAndDevAreNoDiskFileSystems) {
  // st_dev tells which mounted file system a path lies on, and that number is all
  // IsPseudoFileSystem gets. The lambda returns a value, so it has to use EXPECT_EQ, because
  // ASSERT_EQ works only in functions returning void.
  auto device_of = [](const char* path) {
    struct stat st;
    EXPECT_EQ(stat(path, &st), 0) << path;
    return static_cast<unsigned long long>(st.st_dev);
  };
  EXPECT_TRUE(IsPseudoFileSystem(device_of("/proc")));
  EXPECT_TRUE(IsPseudoFileSystem(device_of("/proc/self/fd")));
  EXPECT_TRUE(IsPseudoFileSystem(device_of("/sys")));
  EXPECT_TRUE(IsPseudoFileSystem(device_of("/dev")));
  EXPECT_FALSE(IsPseudoFileSystem(device_of("/")));
  EXPECT_FALSE(IsPseudoFileSystem(device_of("/tmp")));
}

// --- Folders, moves and copies ---

TEST_F(FilesTest, CreateAndRemoveFolders) {
  ASSERT_TRUE(CreateDirectoryW(Win("d").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(Win("D").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Just the last folder is created, so a missing parent is an error and is not filled in.
  EXPECT_FALSE(CreateDirectoryW(Win("none\\d").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(WriteFileBytes(Path("d/f"), "x"));
  EXPECT_FALSE(RemoveDirectoryW(Win("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // The calls for files and for folders do not stand in for each other: a file given here is no
  // directory, and a folder given to DeleteFileW is denied.
  EXPECT_FALSE(RemoveDirectoryW(Win("d\\f").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileW(Win("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryW(Win("none").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DeleteFileW(Win("D\\F").c_str()));
  // The folder is empty by now, so the refusal below can only come from this handle, which does
  // not share deletion.
  HANDLE h = Open("d", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(RemoveDirectoryW(Win("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_TRUE(RemoveDirectoryW(Win("d").c_str()));
  EXPECT_FALSE(Exists(Path("d")));
}

TEST_F(FilesTest, MoveFiles) {
  ASSERT_TRUE(WriteFileBytes(Path("a"), "A"));
  ASSERT_TRUE(WriteFileBytes(Path("b"), "B"));
  EXPECT_FALSE(MoveFileExW(Win("a").c_str(), Win("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // "B" exists only as "b" on disk, so the check for an existing target must ignore case.
  // Otherwise Linux would end up with two files whose names differ only in case.
  EXPECT_FALSE(MoveFileW(Win("a").c_str(), Win("B").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExW(Win("a").c_str(), Win("B").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_FALSE(Exists(Path("a")));
  // The target was given as "B", but the replaced file keeps the spelling "b" that it had on disk.
  EXPECT_EQ(ReadFileBytes(Path("b")), "A");
  // A change of case only.
  ASSERT_TRUE(MoveFileW(Win("b").c_str(), Win("Big.TXT").c_str()));
  // The new name matches the source itself when case is ignored. That must not count as an
  // existing target, or the case of a name could never be changed.
  ASSERT_TRUE(MoveFileW(Win("big.txt").c_str(), Win("BIG.txt").c_str()));
  EXPECT_TRUE(Exists(Path("BIG.txt")));
  EXPECT_FALSE(Exists(Path("Big.TXT")));
  // Folders move too.
  ASSERT_TRUE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  ASSERT_TRUE(MoveFileW(Win("dir").c_str(), Win("dir2").c_str()));
  EXPECT_TRUE(Exists(Path("dir2")));
  EXPECT_FALSE(MoveFileW(Win("none").c_str(), Win("x").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The source exists, so the error is about the target's folder.
  EXPECT_FALSE(MoveFileW(Win("BIG.txt").c_str(), Win("none\\x").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Delayed work only goes on the restart list (restart_test.cpp): the file stays.
  MoveFileExW(Win("BIG.txt").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  EXPECT_TRUE(Exists(Path("BIG.txt")));
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWhenAllowed) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/dev/shm/orvex-files-XXXXXX";
  if (!Exists("/dev/shm") || !mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
  std::string other = pattern;
  struct stat a, b;
  ASSERT_EQ(stat(other.c_str(), &a), 0);
  ASSERT_EQ(stat(root().c_str(), &b), 0);
  // On a single file system a plain rename would do and nothing would be tested. The folder is
  // removed first because the skip leaves the test at once.
  if (a.st_dev == b.st_dev) {
    std::filesystem::remove_all(other);
    GTEST_SKIP() << "one file system";
  }
  ASSERT_TRUE(WriteFileBytes(Path("m"), "moving"));
  ASSERT_TRUE(SetFileAttributesW(Win("m").c_str(), FILE_ATTRIBUTE_HIDDEN));
  std::u16string target = LinuxToWindowsPath(other) + u"\\m";
  EXPECT_FALSE(MoveFileExW(Win("m").c_str(), target.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  // The same move works once copying is allowed: the content is copied and the source removed.
  EXPECT_TRUE(MoveFileExW(Win("m").c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(Exists(Path("m")));
  EXPECT_EQ(ReadFileBytes(other + "/m"), "moving");
  // Hidden came over from the source, and archive was added because the target is a newly written
  // file.
  EXPECT_EQ(GetFileAttributesW(target.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  std::filesystem::remove_all(other);
}

TEST_F(FilesTest, CopyFiles) {
  ASSERT_TRUE(WriteFileBytes(Path("src"), std::string(200000, 'z')));
  // A read-only source can be copied, and its copy becomes read-only too. The content therefore
  // has to be written even though the finished copy refuses writes.
  ASSERT_TRUE(SetFileAttributesW(Win("src").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // TRUE means the copy fails if the target exists. Here it does not exist yet, so the copy goes
  // ahead.
  ASSERT_TRUE(CopyFileW(Win("SRC").c_str(), Win("dst").c_str(), TRUE));
  EXPECT_EQ(ReadFileBytes(Path("dst")), std::string(200000, 'z'));
  EXPECT_EQ(GetFileAttributesW(Win("dst").c_str()),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  WIN32_FILE_ATTRIBUTE_DATA src{}, dst{};
  ASSERT_TRUE(GetFileAttributesExW(Win("src").c_str(), GetFileExInfoStandard, &src));
  ASSERT_TRUE(GetFileAttributesExW(Win("dst").c_str(), GetFileExInfoStandard, &dst));
  // A copy keeps the time of the last write instead of showing when it was copied.
  EXPECT_EQ(FileTimeToU64(dst.ftLastWriteTime), FileTimeToU64(src.ftLastWriteTime));

  ASSERT_TRUE(WriteFileBytes(Path("old"), "old"));
  EXPECT_FALSE(CopyFileW(Win("src").c_str(), Win("old").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Clears read-only so that src can be opened for writing further down, and so that "old" does
  // not inherit it.
  ASSERT_TRUE(SetFileAttributesW(Win("src").c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(CopyFileW(Win("src").c_str(), Win("old").c_str(), FALSE));
  EXPECT_EQ(ReadFileBytes(Path("old")).size(), 200000u);

  // Onto itself: refused, and nothing is lost.
  EXPECT_FALSE(CopyFileW(Win("src").c_str(), Win("Src").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadFileBytes(Path("src")).size(), 200000u);
  // This handle shares nothing, so the copy cannot read its source. The source has to be opened
  // before the target is created, or an empty "third" would be left behind.
  HANDLE h = Open("src", GENERIC_WRITE, 0);
  EXPECT_FALSE(CopyFileW(Win("src").c_str(), Win("third").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(Exists(Path("third")));
  CloseHandle(h);
  EXPECT_FALSE(CopyFileW(Win("none").c_str(), Win("third").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
