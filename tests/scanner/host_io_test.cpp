/*
 * Tests the file calls the host offers the engine, with real files in a per-test root opened by
 * Windows paths. A prefix between question marks picks the treatment: `?c?` scrambles the bytes,
 * `?K?` takes a native object name, and other text is recorded as a tag. An open fills a slot in
 * the session's chain of handle blocks and sets its status fields; reads, writes and closes then
 * go through that slot. Several tests change process-wide state, such as exports, drives, the
 * platform version or the attachment stream, so TearDown must restore it for the next test.
 */
#include "scanner/engine/host_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace orvex;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

std::string U8(std::u16string_view text) { return win::Utf8FromWide(text); }
std::u16string U16(std::string_view text) { return win::WideFromUtf8(text); }

// lstat looks at the name itself, so a link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class HostIoTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    session_.reset(new ScanSession);
    std::memset(session_.get(), 0, sizeof(ScanSession));
    // Must follow the memset, which would wipe the block's set-up again.
    InitHandleBlock(&session_->first_block);
  }
  void TearDown() override {
    // What is reset here belongs to the process or the thread, not to the session, so a new
    // session alone would not undo a test's changes.
    win::SetCurrentAttachmentStream(nullptr);
    win::ResetBuiltinModulesForTesting();
    ResetNativeBindingsForTesting();
    win::ResetEmulatedPlatformForTesting();
    win::RevertToSelf();
    win::ResetDriveTable();
    RootedTest::TearDown();
  }
  ScanSession* session() { return session_.get(); }
  // Gives the Windows path of a name in the test root. The text is appended as it stands after one
  // backslash, and an empty name gives the root without an ending backslash.
  std::u16string Win(const std::string& relative) const {
    std::u16string base = win::LinuxToWindowsPath(root());
    if (!base.empty() && base.back() == u'\\') base.pop_back();  // a drive root
    return base + (relative.empty() ? u"" : u"\\" + U16(relative));
  }
  // Reads from offset 0 for the size the host reports. A failed read gives "<fail>" so that it
  // cannot pass for an empty file, and a short read gives just the bytes that arrived.
  std::string ReadAll(HostFile file) {
    std::string bytes(HostFileSize(session(), file), '\0');
    std::int32_t got = HostReadAt(session(), file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
    return got < 0 ? std::string("<fail>") : bytes.substr(0, static_cast<std::size_t>(got));
  }
  HostHandle* Slot(HostFile file) { return HostHandleOf(session(), file); }

  std::unique_ptr<ScanSession> session_;
};

// ---- Prefixes -----------------------------------------------------------------------

TEST(PathPrefixTest, WithASlot) {
  // Letter case matters: `c` sets scrambled and `K` sets native, while `C` and `k` are ordinary
  // tags. A tag of twelve letters is stored as its first ten, yet the whole prefix is skipped.
  // Without a closing question mark, or with nothing between the two, the path stays unchanged.
  struct Case {
    std::u16string path;
    std::u16string rest;  // empty: the path unchanged
    std::u16string tag;
    int scrambled;
    int native;
  } cases[] = {
      {u"?c?C:\\a", u"C:\\a", u"", 1, 0},
      {u"?K?\\??\\C:\\a", u"\\??\\C:\\a", u"", 0, 1},
      {u"?x?C:\\a", u"C:\\a", u"x", 0, 0},
      {u"?C?C:\\a", u"C:\\a", u"C", 0, 0},
      {u"?k?C:\\a", u"C:\\a", u"k", 0, 0},
      {u"?abc?C:\\a", u"C:\\a", u"abc", 0, 0},
      {u"?abcdefghijkl?C:\\a", u"C:\\a", u"abcdefghij", 0, 0},
      {u"?C:\\a", u"", u"", 0, 0},
      {u"?c", u"", u"", 0, 0},
      {u"??", u"", u"", 0, 0},
      {u"C:\\a", u"", u"", 0, 0},
      {u"?abc?:.MME", u":.MME", u"abc", 0, 0},
  };
  for (const auto& c : cases) {
    HostHandle slot;
    // Filled with junk so that a field the parser leaves unwritten shows up. Tag, scrambled and
    // native must be set even for a path without a prefix.
    std::memset(&slot, 0xCC, sizeof(slot));
    const win::WCHAR* rest = ParsePathPrefix(c.path.c_str(), &slot);
    EXPECT_EQ(std::u16string(rest), c.rest.empty() ? c.path : c.rest) << U8(c.path);
    EXPECT_EQ(std::u16string(slot.tag), c.tag) << U8(c.path);
    EXPECT_EQ(slot.scrambled, c.scrambled) << U8(c.path);
    EXPECT_EQ(slot.native, c.native) << U8(c.path);
  }
}

TEST(PathPrefixTest, WithoutASlot) {
  // With no slot to record a tag in, fewer prefixes come off: `?c?`, `?K?` and the two-letter
  // `?ab?` are removed, but `?x?` and `?abc?` remain part of the path.
  struct Case {
    std::u16string path;
    std::u16string rest;
  } cases[] = {
      {u"?c?C:\\a", u"C:\\a"}, {u"?K?\\??\\C:\\a", u"\\??\\C:\\a"}, {u"?ab?C:\\a", u"C:\\a"},
      {u"?abc?C:\\a", u"?abc?C:\\a"}, {u"?x?C:\\a", u"?x?C:\\a"}, {u"?C:\\a", u"?C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::u16string(ParsePathPrefix(c.path.c_str(), nullptr)), c.rest) << U8(c.path);
}

// ---- Opens ----------------------------------------------------------------------------

TEST_F(HostIoTest, TagsAreRecordedAndThePathOpened) {
  ASSERT_TRUE(WriteFileBytes(Path("f.txt"), "content"));
  struct Case {
    std::u16string prefix;
    std::u16string tag;
  } cases[] = {{u"?abc?", u"abc"}, {u"?abcdefghijkl?", u"abcdefghij"}, {u"?z?", u"z"}, {u"", u""}};
  for (const auto& c : cases) {
    HostFile file = HostOpenReadOnly(session(), (c.prefix + Win("f.txt")).c_str());
    ASSERT_NE(file, kHostFileInvalid) << U8(c.prefix);
    EXPECT_EQ(session()->last_open, kOpenStatusOpened);
    // The last case has no prefix and expects an empty tag, so a tag left over from an earlier
    // open in a reused slot would fail here.
    EXPECT_EQ(std::u16string(Slot(file)->tag), c.tag);
    EXPECT_EQ(ReadAll(file), "content");
    EXPECT_EQ(HostCloseFile(session(), file), 0);
  }
}

TEST_F(HostIoTest, AQuestionMarkBeforeADrivePathIsKeptAndFails) {
  ASSERT_TRUE(WriteFileBytes(Path("f.txt"), "content"));
  // There is no second question mark, so this is no prefix. The character stays in the name, where
  // Windows does not allow it, and the open fails.
  EXPECT_EQ(HostOpenReadOnly(session(), (u"?" + Win("f.txt")).c_str()), kHostFileInvalid);
  EXPECT_EQ(session()->last_open, kOpenStatusOther);
  EXPECT_EQ(session()->last_open_read_only, kOpenStatusOther);
  EXPECT_EQ(session()->first_block.count, 0u);  // the slot was given back
}

ORVEX_TEST_CHILD(hostio_hold) {
  // Share mode 0 keeps every other open out for as long as this process lives.
  win::HANDLE h = win::CreateFileW(U16(args.at(0)).c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                   win::OPEN_EXISTING, 0, 0);
  if (h == win::INVALID_HANDLE_VALUE) return 1;
  // Written only after the open succeeded, so the parent that sees this file knows the lock is
  // held.
  if (!WriteFileBytes(args.at(1), "ready")) return 2;
  for (;;) pause();
}

TEST_F(HostIoTest, OpenStatuses) {
  ASSERT_TRUE(WriteFileBytes(Path("locked"), "x"));
  ASSERT_TRUE(WriteFileBytes(Path("readonly"), "x"));
  ASSERT_TRUE(win::SetFileAttributesW(Win("readonly").c_str(), win::FILE_ATTRIBUTE_READONLY));
  pid_t child = orvex::testing::StartChild("hostio_hold", {U8(Win("locked")), Path("ready")});
  ASSERT_GT(child, 0);
  // Waits in steps of 1 ms, 30000 at most, so a child that fails to start ends the test instead of
  // hanging it.
  for (int i = 0; i < 30000 && !Exists(Path("ready")); ++i) usleep(1000);
  ASSERT_TRUE(Exists(Path("ready")));

  // The read-only file is the telling pair: a read-write open is denied with its own status, while
  // a read-only open of the same file succeeds.
  struct Case {
    const char* name;
    bool read_write;
    std::uint32_t status;
  } cases[] = {
      {"locked", false, kOpenStatusSharing},       {"locked", true, kOpenStatusSharing},
      {"readonly", true, kOpenStatusDeniedReadWrite}, {"readonly", false, kOpenStatusOpened},
      {"missing", false, kOpenStatusOther},        {"missing", true, kOpenStatusOther},
  };
  for (const auto& c : cases) {
    // 77 is a mark put in before each open. An open must set last_open and the field of its own
    // kind, and leave the other kind's field at 77.
    session()->last_open = session()->last_open_read_only = session()->last_open_read_write = 77;
    std::u16string path = Win(c.name);
    HostFile file = c.read_write ? HostOpenFile(session(), path.c_str(), win::OPEN_EXISTING)
                                 : HostOpenReadOnly(session(), path.c_str());
    EXPECT_EQ(file != kHostFileInvalid, c.status == kOpenStatusOpened) << c.name;
    EXPECT_EQ(session()->last_open, c.status) << c.name;
    EXPECT_EQ(c.read_write ? session()->last_open_read_write : session()->last_open_read_only, c.status) << c.name;
    EXPECT_EQ(c.read_write ? session()->last_open_read_only : session()->last_open_read_write, 77u) << c.name;
    if (file != kHostFileInvalid) HostCloseFile(session(), file);
  }
  // The child waits in an endless loop, so it has to be killed, and then waited for so that it is
  // not left as a zombie.
  kill(child, SIGKILL);
  orvex::testing::WaitChild(child);
}

TEST_F(HostIoTest, AnUnreadableFileIsDeniedOnAReadOnlyOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_TRUE(WriteFileBytes(Path("secret"), "x"));
  ASSERT_EQ(chmod(Path("secret").c_str(), 0), 0);
  EXPECT_EQ(HostOpenReadOnly(session(), Win("secret").c_str()), kHostFileInvalid);
  // This status differs from the denied status of a read-write open, so the caller can tell which
  // kind of access was refused.
  EXPECT_EQ(session()->last_open, kOpenStatusDeniedReadOnly);
}

TEST_F(HostIoTest, ElevenOpensUseTwoBlocks) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  std::vector<HostFile> files;
  // A block holds ten slots, so 21 opens fill two blocks and put one slot in a third. At i == 10,
  // the eleventh open, the second block has just been added.
  for (int i = 0; i < 21; ++i) {
    files.push_back(HostOpenReadOnly(session(), Win("f").c_str()));
    ASSERT_NE(files.back(), kHostFileInvalid);
    if (i == 10) {
      HandleBlock* second = session()->first_block.next;
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(session()->first_block.count, 10u);
      EXPECT_EQ(second->count, 1u);
      EXPECT_EQ(second->previous, &session()->first_block);
      EXPECT_EQ(Slot(files.back())->block, second);
    }
  }
  // Every slot has its own engine id, and the id leads back to it.
  std::set<std::uint32_t> ids;
  for (HostFile file : files) {
    HostHandle* slot = Slot(file);
    ids.insert(slot->engine_id);
    EXPECT_EQ(FindHostHandle(session(), slot->engine_id), slot);
  }
  EXPECT_EQ(ids.size(), files.size());
  // No open file has id 0, so 0 can stand for no handle.
  EXPECT_EQ(ids.count(0), 0u);
  // Emptying the middle block links its neighbours.
  HandleBlock* third = session()->first_block.next->next;
  ASSERT_NE(third, nullptr);
  // Files 10 to 19 are all the slots of the second block. With the last of them closed the block
  // leaves the chain, and the first and third must then point at each other.
  for (int i = 10; i < 20; ++i) HostCloseFile(session(), files[i]);
  EXPECT_EQ(session()->first_block.next, third);
  EXPECT_EQ(third->previous, &session()->first_block);
  HostCloseFile(session(), files[20]);
  // The third block goes the same way once its single slot is closed. The first block is a member
  // of the session and stays even when its count reaches 0.
  EXPECT_EQ(session()->first_block.next, nullptr);
  EXPECT_EQ(session()->first_block.count, 10u);
  EXPECT_EQ(ReadAll(files[0]), "x");
  std::uint32_t closed_id = 0;
  for (int i = 0; i < 10; ++i) {
    // Read before the close, because the slot can no longer be reached through the file
    // afterwards.
    closed_id = Slot(files[i])->engine_id;
    HostCloseFile(session(), files[i]);
  }
  EXPECT_EQ(session()->first_block.count, 0u);
  EXPECT_EQ(FindHostHandle(session(), closed_id), nullptr);
  // After the close neither the engine id nor the host file value leads to a slot.
  EXPECT_EQ(HostHandleOf(session(), files[0]), nullptr);
}

// With a null session there are no slots, and the returned value is the Windows handle itself, as
// the direct GetFileSize call shows. Reads and closes must be given the same null session.
TEST_F(HostIoTest, WithoutASessionTheRawHandleIsUsed) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "abc"));
  HostFile file = HostOpenReadOnly(nullptr, Win("f").c_str());
  ASSERT_NE(file, kHostFileInvalid);
  EXPECT_EQ(win::GetFileSize(static_cast<win::HANDLE>(file), nullptr), 3u);
  char bytes[4] = {};
  // Three bytes are asked for from offset 1 of a three-byte file, so two arrive. A short read
  // gives its count and is not an error.
  EXPECT_EQ(HostReadAt(nullptr, file, bytes, 3, 1), 2);
  EXPECT_EQ(std::string(bytes, 2), "bc");
  EXPECT_EQ(HostCloseFile(nullptr, file), 0);
  EXPECT_EQ(HostOpenReadOnly(nullptr, Win("missing").c_str()), kHostFileInvalid);
}

// ---- Reading, writing, seeking ---------------------------------------------------------

TEST_F(HostIoTest, SeekOrigins) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "0123456789"));
  HostFile file = HostOpenReadOnly(session(), Win("f").c_str());
  ASSERT_NE(file, kHostFileInvalid);
  // The cases share one file position and depend on their order: 4 from the start, 2 further is 6,
  // 3 before the end is 7. Origin 3 answers 0 without moving, so 1 back from 7 gives 6.
  struct Case {
    std::int32_t distance;
    std::uint32_t origin;
    std::uint32_t position;
  } cases[] = {{4, 0, 4}, {2, 1, 6}, {-3, 2, 7}, {5, 3, 0}, {-1, 1, 6}};
  for (const auto& c : cases) EXPECT_EQ(HostSeek(session(), file, c.distance, c.origin), c.position);
  char byte = 0;
  EXPECT_EQ(HostRead(session(), file, &byte, 1), 1);
  EXPECT_EQ(byte, '6');  // origin 3 moved nothing
  HostCloseFile(session(), file);
}

TEST_F(HostIoTest, AWriteOfNothingCutsTheFile) {
  // A write of zero bytes ends the file at the write position: at offset 4 "0123" is left, at
  // offset 0 nothing. Offset 10 is already the end, so that case keeps all ten bytes.
  struct Case {
    bool at;  // HostWriteAt with the offset, else HostSeek and HostWrite
    std::uint32_t offset;
    const char* left;
  } cases[] = {{false, 4, "0123"}, {true, 6, "012345"}, {true, 0, ""}, {false, 10, "0123456789"}};
  for (const auto& c : cases) {
    // Written again for each case, since the one before may have shortened the file.
    ASSERT_TRUE(WriteFileBytes(Path("f"), "0123456789"));
    HostFile file = HostOpenFile(session(), Win("f").c_str(), win::OPEN_EXISTING);
    ASSERT_NE(file, kHostFileInvalid);
    if (c.at) {
      EXPECT_EQ(HostWriteAt(session(), file, "", 0, c.offset), 0);
    } else {
      HostSeek(session(), file, static_cast<std::int32_t>(c.offset), 0);
      EXPECT_EQ(HostWrite(session(), file, "", 0), 0);
    }
    // The length is checked through the open handle first and on disk after the close, so the cut
    // must not wait for the close.
    EXPECT_EQ(HostFileSize(session(), file), std::strlen(c.left));
    HostCloseFile(session(), file);
    EXPECT_EQ(ReadFileBytes(Path("f")), c.left);
  }
}

TEST_F(HostIoTest, ReadAndWriteAtOffsets) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "0123456789"));
  HostFile file = HostOpenFile(session(), Win("f").c_str(), win::OPEN_EXISTING);
  ASSERT_NE(file, kHostFileInvalid);
  EXPECT_EQ(HostWriteAt(session(), file, "ab", 2, 3), 2);
  char bytes[8] = {};
  EXPECT_EQ(HostReadAt(session(), file, bytes, 4, 2), 4);
  // The write turned the file into "012ab56789", and four bytes from offset 2 are "2ab5".
  EXPECT_EQ(std::string(bytes, 4), "2ab5");
  // A read that starts past the end gives 0 bytes; -1 is kept for failures such as the closed file
  // below.
  EXPECT_EQ(HostReadAt(session(), file, bytes, 4, 20), 0);
  // An offset past 2 GB is an unsigned offset, not a move before the start.
  EXPECT_EQ(HostReadAt(session(), file, bytes, 4, 0x80000000u), 0);
  HostCloseFile(session(), file);
  EXPECT_EQ(HostRead(session(), file, bytes, 1), -1);  // closed
}

// ---- Scrambled temporary files -------------------------------------------------------------

TEST_F(HostIoTest, ScrambledFilesRoundTripWithOtherBytesOnDisk) {
  ASSERT_EQ(mkdir(Path("temp").c_str(), 0755), 0);  // GetTempPathW's folder in the root
  win::WCHAR name[kTempNameChars];
  // The name comes back with `?c?` in front, so whoever opens it through the host calls gets
  // scrambling without asking. The empty file is created by this call too.
  ASSERT_EQ(MakeTempFileName(u"ORV", name), 0);
  std::u16string text(name);
  ASSERT_EQ(text.substr(0, 3), u"?c?");
  std::string on_disk = win::WindowsToLinuxPath(text.substr(3));
  EXPECT_EQ(on_disk.rfind(Path("temp/ORV"), 0), 0u) << on_disk;
  EXPECT_TRUE(Exists(on_disk));
  EXPECT_TRUE(ReadFileBytes(on_disk).empty());

  const std::string plain = "MZ scrambled payload";
  // A copy, so that the check after the write can tell whether the host put the caller's buffer
  // back after scrambling it.
  std::string buffer = plain;
  HostFile file = HostOpenFile(session(), name, win::OPEN_EXISTING);
  ASSERT_NE(file, kHostFileInvalid);
  EXPECT_EQ(Slot(file)->scrambled, 1);
  EXPECT_EQ(HostWriteAt(session(), file, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0),
            static_cast<std::int32_t>(plain.size()));
  EXPECT_EQ(buffer, plain);  // the caller's bytes are as they were
  HostCloseFile(session(), file);

  std::string raw = ReadFileBytes(on_disk);
  ASSERT_EQ(raw.size(), plain.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_NE(raw[i], plain[i]);
    // Every byte is XORed with the same value, and since XOR undoes itself, the read below gets
    // the plain bytes back by applying it again.
    EXPECT_EQ(static_cast<unsigned char>(raw[i]), static_cast<unsigned char>(plain[i]) ^ kTempXorByte);
  }
  file = HostOpenReadOnly(session(), name);
  ASSERT_NE(file, kHostFileInvalid);
  EXPECT_EQ(ReadAll(file), plain);
  HostCloseFile(session(), file);
  // The same file without the prefix reads scrambled.
  file = HostOpenReadOnly(session(), name + 3);
  EXPECT_EQ(ReadAll(file), raw);
  HostCloseFile(session(), file);

  EXPECT_EQ(DeleteTempFile(name), 0);
  EXPECT_FALSE(Exists(on_disk));
  // The file is already gone, and deleting it a second time is reported as a failure.
  EXPECT_EQ(DeleteTempFile(name), -1);
}

TEST_F(HostIoTest, TempFileCalls) {
  ASSERT_TRUE(WriteFileBytes(Path("t.tmp"), ""));
  // The file exists, but the call does not accept a path without a prefix. The same path with
  // `?C?` in front opens.
  EXPECT_EQ(CreateTempFile(Win("t.tmp").c_str(), win::OPEN_EXISTING), win::INVALID_HANDLE_VALUE);
  win::HANDLE file = CreateTempFile((u"?C?" + Win("t.tmp")).c_str(), win::OPEN_EXISTING);
  ASSERT_NE(file, win::INVALID_HANDLE_VALUE);
  // Opened without sharing.
  EXPECT_EQ(HostOpenReadOnly(session(), Win("t.tmp").c_str()), kHostFileInvalid);
  EXPECT_EQ(session()->last_open, kOpenStatusSharing);
  // The flag decides what happens to the caller's buffer after the write: with false it is changed
  // back, with true it stays scrambled. The disk gets scrambled bytes in both cases.
  struct Case {
    bool keep;
    bool buffer_scrambled_after;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    char buffer[] = "abc";
    EXPECT_EQ(WriteTempFile(file, buffer, 3, c.keep), 3);
    EXPECT_EQ(buffer[0] != 'a', c.buffer_scrambled_after);
  }
  EXPECT_EQ(CloseTempFile(file), 0);
  EXPECT_EQ(CloseTempFile(file), -1);
  std::string raw = ReadFileBytes(Path("t.tmp"));
  ASSERT_EQ(raw.size(), 6u);
  // Byte 3 is the first byte of the second write, the one that left its buffer scrambled. The two
  // writes follow each other, giving six bytes.
  EXPECT_EQ(static_cast<unsigned char>(raw[3]), static_cast<unsigned char>('a' ^ kTempXorByte));
}

// Copies one byte inside this process to find out whether the kernel permits such calls; some
// sandboxes refuse them. The roll-back check below depends on this.
bool KernelCopiesWork() {
  char a = 1, b = 0;
  struct iovec local {&b, 1}, remote{&a, 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

TEST(TempBufferTest, ScramblesAndRestoresPartWay) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* region = static_cast<unsigned char*>(
      mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  // Neighbouring bytes differ, so a byte restored to the wrong place is noticed as well as a wrong
  // value.
  for (long i = 0; i < page * 2; ++i) region[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> original(region, region + page * 2);

  EXPECT_TRUE(XorTempBuffer(region, static_cast<std::uint32_t>(page * 2)));
  EXPECT_EQ(region[5], static_cast<unsigned char>(original[5] ^ kTempXorByte));
  // The second pass must give the original again over both pages, which also shows that no byte
  // was skipped or done twice.
  EXPECT_TRUE(XorTempBuffer(region, static_cast<std::uint32_t>(page * 2)));
  EXPECT_EQ(std::vector<unsigned char>(region, region + page * 2), original);

  if (!KernelCopiesWork()) {
    // GTEST_SKIP returns from the test at once, so the mapping is released first.
    munmap(region, static_cast<std::size_t>(page) * 2);
    GTEST_SKIP() << "process_vm_writev is refused here";
  }
  // The second page cannot be written: the first is changed back.
  ASSERT_EQ(mprotect(region + page, static_cast<std::size_t>(page), PROT_READ), 0);
  // Starts 16 bytes into the writable page and runs to the end of the read-only one. The call has
  // to report failure and leave nothing half scrambled, since its caller could not tell how far it
  // got.
  EXPECT_FALSE(XorTempBuffer(region + 16, static_cast<std::uint32_t>(page * 2 - 16)));
  EXPECT_EQ(std::vector<unsigned char>(region, region + page * 2), original);
  munmap(region, static_cast<std::size_t>(page) * 2);
}

// ---- Native paths -----------------------------------------------------------------------

TEST_F(HostIoTest, NativePathsOpenThroughTheObjectNames) {
  // T is the twentieth letter, which is why volume 20 and partition 20 in the cases below lead to
  // the test root.
  ASSERT_TRUE(win::DefineDosDrive(u'T', root()));
  struct Case {
    std::u16string object_name;
  } cases[] = {{u"\\??\\" + Win("f")},
               {u"\\DosDevices\\" + Win("f")},
               {u"\\GLOBAL??\\" + Win("F")},
               {u"\\Device\\HarddiskVolume20\\f"},
               {u"\\Device\\Harddisk0\\Partition20\\f"}};
  for (const auto& c : cases) {
    // Written again in each round, because the truncating open at the end of the round before
    // emptied it.
    ASSERT_TRUE(WriteFileBytes(Path("f"), "native"));
    std::u16string path = u"?K?" + c.object_name;
    HostFile file = HostOpenReadOnly(session(), path.c_str());
    ASSERT_NE(file, kHostFileInvalid) << U8(c.object_name);
    EXPECT_EQ(Slot(file)->native, 1);
    EXPECT_EQ(ReadAll(file), "native");
    HostCloseFile(session(), file);
    // Disposition 5 empties it.
    file = HostOpenFile(session(), path.c_str(), win::TRUNCATE_EXISTING);
    ASSERT_NE(file, kHostFileInvalid) << U8(c.object_name);
    EXPECT_EQ(HostFileSize(session(), file), 0u);
    HostCloseFile(session(), file);
    EXPECT_EQ(ReadFileBytes(Path("f")), "");
  }
  // Opened read-write without sharing.
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  HostFile held = HostOpenFile(session(), (u"?K?\\??\\" + Win("f")).c_str(), win::OPEN_EXISTING);
  ASSERT_NE(held, kHostFileInvalid);
  EXPECT_EQ(HostOpenReadOnly(session(), Win("f").c_str()), kHostFileInvalid);
  // The native open held the file without sharing, and that also binds an ordinary open by drive
  // path.
  EXPECT_EQ(session()->last_open, kOpenStatusSharing);
  HostCloseFile(session(), held);
  // No drive Q: is defined here, so the object name leads nowhere and the status is the general
  // one.
  EXPECT_EQ(HostOpenReadOnly(session(), u"?K?\\??\\Q:\\f"), kHostFileInvalid);
  EXPECT_EQ(session()->last_open, kOpenStatusOther);
}

TEST_F(HostIoTest, NativeCreateFileDispositions) {
  // The native open does not create files and empties one only for TRUNCATE_EXISTING. So
  // CREATE_NEW succeeds on an existing file, CREATE_ALWAYS keeps its data, and OPEN_ALWAYS fails
  // on a missing one. Dispositions 0 and 6 lie outside the valid range 1 to 5 and are refused
  // before the file is changed.
  struct Case {
    win::DWORD disposition;
    bool exists;
    bool opens;
    win::DWORD error;
    const char* left;  // nullptr: no file
  } cases[] = {
      {win::CREATE_NEW, true, true, 0, "data"},
      {win::CREATE_ALWAYS, true, true, 0, "data"},
      {win::OPEN_EXISTING, true, true, 0, "data"},
      {win::OPEN_ALWAYS, true, true, 0, "data"},
      {win::TRUNCATE_EXISTING, true, true, 0, ""},
      {win::CREATE_NEW, false, false, win::ERROR_FILE_NOT_FOUND, nullptr},
      {win::OPEN_ALWAYS, false, false, win::ERROR_FILE_NOT_FOUND, nullptr},
      {6, true, false, win::ERROR_INVALID_PARAMETER, "data"},
      {0, true, false, win::ERROR_INVALID_PARAMETER, "data"},
  };
  for (const auto& c : cases) {
    // Each case begins without the file and creates it only when asked, so nothing carries over
    // from the case before.
    unlink(Path("f").c_str());
    if (c.exists) {
      ASSERT_TRUE(WriteFileBytes(Path("f"), "data"));
    }
    std::u16string name = u"\\??\\" + Win("f");
    win::HANDLE file = NativeCreateFile(name.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != win::INVALID_HANDLE_VALUE, c.opens) << c.disposition;
    if (file != win::INVALID_HANDLE_VALUE) {
      win::CloseHandle(file);
    } else {
      EXPECT_EQ(win::GetLastError(), c.error) << c.disposition;
    }
    if (c.left) {
      EXPECT_EQ(ReadFileBytes(Path("f")), c.left) << c.disposition;
    } else {
      EXPECT_FALSE(Exists(Path("f"))) << c.disposition;
    }
  }
  // The prefixed form chooses between the two opens.
  ASSERT_TRUE(WriteFileBytes(Path("f"), "data"));
  // Share mode 7 allows reading, writing and deleting by others, so both handles can be open at
  // the same time.
  win::HANDLE plain = OpenFilePrefixed(Win("f").c_str(), win::GENERIC_READ, 7, win::OPEN_EXISTING);
  win::HANDLE native = OpenFilePrefixed((u"?K?\\??\\" + Win("f")).c_str(), win::GENERIC_READ, 7, win::OPEN_EXISTING);
  EXPECT_NE(plain, win::INVALID_HANDLE_VALUE);
  EXPECT_NE(native, win::INVALID_HANDLE_VALUE);
  win::CloseHandle(plain);
  win::CloseHandle(native);
}

TEST_F(HostIoTest, MissingNativeFunctionsAnswerUnsuccessful) {
  // Each wrapper is called with null or empty arguments, which is possible only because the
  // function behind it is absent: the wrapper has to answer before it passes them on.
  struct Case {
    const char* export_name;
    win::NTSTATUS (*call)();
  } cases[] = {
      {"RtlInitUnicodeString", [] { win::UNICODE_STRING s; return NativeRtlInitUnicodeString(&s, u"x"); }},
      {"RtlNtStatusToDosError", [] { return static_cast<win::NTSTATUS>(NativeRtlNtStatusToDosError(0)); }},
      {"ZwOpenSymbolicLinkObject", [] { win::HANDLE h; return NativeZwOpenSymbolicLinkObject(&h, 0, nullptr); }},
      {"ZwQuerySymbolicLinkObject", [] { return BindZwQuerySymbolicLinkObject(0, nullptr, nullptr); }},
      {"ZwClose", [] { return BindZwClose(0); }},
      {"NtCreateFile",
       [] {
         win::HANDLE h;
         return NativeNtCreateFile(&h, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0);
       }},
      {"NtDeleteFile", [] { return NativeNtDeleteFile(nullptr); }},
      {"NtQueryInformationFile",
       [] { return NativeNtQueryInformationFile(0, nullptr, nullptr, 0, win::FileBasicInformation); }},
      {"NtSetInformationFile",
       [] { return NativeNtSetInformationFile(0, nullptr, nullptr, 0, win::FileBasicInformation); }},
  };
  for (const auto& c : cases) {
    // The order matters. Resetting the modules brings back the export removed in the last round,
    // resetting the bindings makes the wrappers look their functions up again, and only then is
    // one export removed. So just one function is missing in each round.
    win::ResetBuiltinModulesForTesting();
    ResetNativeBindingsForTesting();
    ASSERT_TRUE(win::SetBuiltinExport(u"ntdll.dll", c.export_name, nullptr));
    EXPECT_EQ(c.call(), win::STATUS_UNSUCCESSFUL) << c.export_name;
  }
  // Without NtCreateFile a native open fails with the converted status.
  win::ResetBuiltinModulesForTesting();
  ResetNativeBindingsForTesting();
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  win::SetBuiltinExport(u"ntdll.dll", "NtCreateFile", nullptr);
  EXPECT_EQ(NativeCreateFile((u"\\??\\" + Win("f")).c_str(), win::GENERIC_READ, 7, win::OPEN_EXISTING),
            win::INVALID_HANDLE_VALUE);
  // STATUS_UNSUCCESSFUL is turned into the Win32 code ERROR_GEN_FAILURE, so callers that read
  // GetLastError still learn of the failure.
  EXPECT_EQ(win::GetLastError(), win::ERROR_GEN_FAILURE);
  EXPECT_EQ(HostOpenReadOnly(session(), (u"?K?\\??\\" + Win("f")).c_str()), kHostFileInvalid);
  // Without the whole library, and without OpenThread.
  win::ResetBuiltinModulesForTesting();
  ResetNativeBindingsForTesting();
  win::SetBuiltinModulePresent(u"ntdll.dll", false);
  // With the whole library absent the delete reports 0 and the file must still be there.
  EXPECT_EQ(DeleteFileNative((u"\\??\\" + Win("f")).c_str()), 0);
  EXPECT_TRUE(Exists(Path("f")));
  win::SetBuiltinExport(u"kernel32.dll", "OpenThread", nullptr);
  // The wrapper answers INVALID_HANDLE_VALUE here, whereas the Windows function itself gives a
  // null handle on failure. A caller that tests for null alone would take this for a thread.
  EXPECT_EQ(BindOpenThread(win::THREAD_QUERY_INFORMATION, win::FALSE, win::GetCurrentThreadId()),
            win::INVALID_HANDLE_VALUE);
}

TEST_F(HostIoTest, NativeDeleteAndAttributes) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  std::u16string name = u"\\??\\" + Win("f");
  ASSERT_EQ(SetFileAttributesNative(name.c_str(), win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN), 1);
  EXPECT_EQ(win::GetFileAttributesW(Win("f").c_str()), win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN);
  // These native calls answer 1 for success and 0 for failure, with the reason in GetLastError.
  // The read-only attribute has to be cleared before the delete can work.
  EXPECT_EQ(DeleteFileNative(name.c_str()), 0);  // read-only
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetFileAttributesNative(name.c_str(), 0), 1);  // 0 with normal added: none
  EXPECT_EQ(win::GetFileAttributesW(Win("f").c_str()), win::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(DeleteFileNative(name.c_str()), 1);
  EXPECT_FALSE(Exists(Path("f")));
  EXPECT_EQ(DeleteFileNative(name.c_str()), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetFileAttributesNative(name.c_str(), 0), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(HostIoTest, AttributesCallbacks) {
  ASSERT_TRUE(WriteFileBytes(Path("f"), "x"));
  ASSERT_TRUE(win::SetFileAttributesW(Win("f").c_str(), win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_SYSTEM));
  // The same file as a plain, a scrambled and a native path; each prefix must be taken off before
  // the attributes are touched.
  struct Case {
    std::u16string path;
  } cases[] = {{Win("f")}, {u"?c?" + Win("f")}, {u"?K?\\??\\" + Win("f")}};
  for (const auto& c : cases) {
    // Sets the two attributes anew in each round, because the clear that follows leaves the file
    // normal.
    EXPECT_EQ(HostSetAttributes(c.path.c_str(), win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_SYSTEM), 0);
    // Clearing returns the attributes the file had before, so the caller can put them back later
    // with HostSetAttributes. A missing file gives -1 instead.
    EXPECT_EQ(HostClearAttributes(c.path.c_str()),
              static_cast<std::int32_t>(win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_SYSTEM))
        << U8(c.path);
    EXPECT_EQ(win::GetFileAttributesW(Win("f").c_str()), win::FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_EQ(HostClearAttributes(Win("missing").c_str()), -1);
  EXPECT_EQ(HostSetAttributes(Win("missing").c_str(), 0), -1);
}

// ---- Streams --------------------------------------------------------------------------

TEST_F(HostIoTest, ColonPathsReachTheAttachmentStream) {
  win::IStream* stream = win::CreateMemoryStream("MIME-DATA", 9);
  win::SetCurrentAttachmentStream(stream);
  // Gives up the test's own reference. The opens below still work, so the current-stream setting
  // must hold one of its own.
  stream->Release();
  // A path that starts with a colon, after any prefix is removed, means the attachment; the text
  // after the colon makes no difference.
  for (const std::u16string path : {u":.MME", u":", u":anything at all", u"?abc?:.MME"}) {
    HostFile file = HostOpenReadOnly(session(), path.c_str());
    ASSERT_NE(file, kHostFileInvalid) << U8(path);
    // The slot holds a fixed mark in place of a system handle, so its os_handle must not be passed
    // to Windows file calls.
    EXPECT_EQ(Slot(file)->os_handle, kMemoryStreamMark);
    EXPECT_EQ(HostFileSize(session(), file), 9u);
    char bytes[8] = {};
    // Eight bytes are asked for at offset 5 of nine, so the last four arrive. The seek below
    // counts from the end: 9 - 4 = 5.
    EXPECT_EQ(HostReadAt(session(), file, bytes, 8, 5), 4);
    EXPECT_EQ(std::string(bytes, 4), "DATA");
    EXPECT_EQ(HostSeek(session(), file, -4, 2), 5u);
    EXPECT_EQ(HostCloseFile(session(), file), 0);
  }
  HostFile file = HostOpenFile(session(), u":.MME", win::OPEN_EXISTING);
  ASSERT_NE(file, kHostFileInvalid);
  EXPECT_EQ(HostWriteAt(session(), file, "mime", 4, 0), 4);
  EXPECT_EQ(HostWriteAt(session(), file, "", 0, 6), 0);  // cuts the stream
  EXPECT_EQ(HostFileSize(session(), file), 6u);
  // The first write made "mime-DATA" and the empty write at offset 6 cut it, so streams follow the
  // same rule as files.
  EXPECT_EQ(ReadAll(file), "mime-D");
  HostCloseFile(session(), file);
  // Nothing held: the open fails.
  win::SetCurrentAttachmentStream(nullptr);
  EXPECT_EQ(HostOpenReadOnly(session(), u":.MME"), kHostFileInvalid);
  EXPECT_EQ(session()->last_open, kOpenStatusOther);
}

// A scan reads the attachment through; the quarantine copy that opens it
// next reads it from its first byte, as it would a file.
TEST_F(HostIoTest, TheAttachmentStreamOpenedAgainStartsAtItsBeginning) {
  win::IStream* stream = win::CreateMemoryStream("MIME-DATA", 9);
  win::SetCurrentAttachmentStream(stream);
  stream->Release();
  HostFile first = HostOpenReadOnly(session(), u":a.com");
  ASSERT_NE(first, kHostFileInvalid);
  char bytes[16] = {};
  // Leaves the stream's position at its end. If the next open did not go back to the start, its
  // read would give 0 bytes.
  EXPECT_EQ(HostRead(session(), first, bytes, sizeof bytes), 9);
  EXPECT_EQ(HostCloseFile(session(), first), 0);
  HostFile again = HostOpenReadOnly(session(), u":a.com");
  ASSERT_NE(again, kHostFileInvalid);
  EXPECT_EQ(HostRead(session(), again, bytes, sizeof bytes), 9);
  EXPECT_EQ(std::string(bytes, 9), "MIME-DATA");
  HostCloseFile(session(), again);
  win::SetCurrentAttachmentStream(nullptr);
}

TEST_F(HostIoTest, TheStreamCheckFindsOtherStreams) {
  ASSERT_TRUE(WriteFileBytes(Path("plain"), "x"));
  ASSERT_TRUE(WriteFileBytes(Path("streamed"), "x"));
  // A named stream is kept as an extended attribute whose name ends in the stream's name. Where
  // the file system has none, the test cannot be run.
  if (setxattr(Path("streamed").c_str(), "user.orvex.stream.Zone.Identifier", "z", 1, 0) != 0)
    GTEST_SKIP() << "no extended attributes here";
  // The found bit is added only when the ask bit was set before the open. The last case opens the
  // same streamed file with 0, and the field stays 0.
  struct Case {
    const char* name;
    std::uint32_t check_before;
    std::uint32_t check_after;
  } cases[] = {
      {"plain", kStreamCheckAsk, kStreamCheckAsk},
      {"streamed", kStreamCheckAsk, kStreamCheckAsk | kStreamCheckFound},
      {"streamed", 0, 0},
  };
  for (const auto& c : cases) {
    // Set before each open, because a found bit from an earlier case would otherwise stay in the
    // session.
    session()->stream_check = c.check_before;
    HostFile file = HostOpenReadOnly(session(), Win(c.name).c_str());
    ASSERT_NE(file, kHostFileInvalid);
    EXPECT_EQ(session()->stream_check, c.check_after) << c.name;
    HostCloseFile(session(), file);
  }
}

// ---- Device paths, impersonation and junctions ------------------------------------------

TEST_F(HostIoTest, DevicePathsBecomeDrivePaths) {
  ASSERT_TRUE(win::DefineDosDrive(u'T', root()));
  // Points T: at a partition name, so that finding T: takes a look at the drive's link and not
  // only at the drive letters.
  ASSERT_TRUE(win::DefineDosDeviceW(win::DDD_RAW_TARGET_PATH, u"T:", u"\\Device\\Harddisk0\\Partition20"));
  // The device name is matched without regard to case and as a whole component: HarddiskVolume30
  // must not be taken for HarddiskVolume3 followed by "0". A device name with no path after it is
  // refused as well.
  struct Case {
    std::u16string device_path;
    int result;
    std::u16string dos_path;
  } cases[] = {
      {u"\\Device\\HarddiskVolume3\\dir\\file", 1, u"C:\\dir\\file"},
      {u"\\device\\harddiskvolume3\\x", 1, u"C:\\x"},
      {u"\\Device\\HarddiskVolume20\\x", 1, u"T:\\x"},  // through T:'s link
      {u"\\Device\\Harddisk0\\Partition20\\y", 1, u"T:\\y"},
      {u"\\Device\\HarddiskVolume3", 0, u""},
      {u"\\Device\\HarddiskVolume30\\x", 0, u""},
      {u"\\Device\\Other\\x", 0, u""},
  };
  for (const auto& c : cases) {
    win::WCHAR out[64];
    EXPECT_EQ(DevicePathToDosPath(c.device_path.c_str(), out, 64), c.result) << U8(c.device_path);
    // On failure the output has to be an empty string, as callers may read it without looking at
    // the result.
    EXPECT_EQ(std::u16string(out), c.dos_path) << U8(c.device_path);
  }
  win::WCHAR small[4];
  // "C:\dir" needs seven characters with its terminator and only four are there. The call fails
  // and gives an empty string, not a shortened path.
  EXPECT_EQ(DevicePathToDosPath(u"\\Device\\HarddiskVolume3\\dir", small, 4), 0);
  EXPECT_EQ(small[0], 0);
  // Before NT 5 the links are not looked at.
  win::EmulatedPlatform nt4;
  nt4.major = 4;
  nt4.minor = 0;
  win::SetEmulatedPlatformForTesting(nt4);
  win::WCHAR out[64];
  // Volume 20 is found only through T:'s link, so it fails on version 4, while volume 3 still
  // becomes C: without one.
  EXPECT_EQ(DevicePathToDosPath(u"\\Device\\HarddiskVolume20\\x", out, 64), 0);
  EXPECT_EQ(DevicePathToDosPath(u"\\Device\\HarddiskVolume3\\x", out, 64), 1);
}

ORVEX_TEST_CHILD(hostio_wait) {
  for (;;) pause();
}

// Opening the thread's token fails when the thread has none, and that is how a thread that runs as
// itself is recognised.
bool ThreadImpersonates() {
  win::HANDLE token = 0;
  if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, win::TRUE, &token)) return false;
  win::CloseHandle(token);
  return true;
}

TEST_F(HostIoTest, ImpersonateClientTakesTheThreadOrProcessToken) {
  const win::DWORD self = win::GetCurrentProcessId();
  // Thread id 0 means that no thread is named, so the token of the process is used.
  EXPECT_EQ(ImpersonateClient(self, 0), 1);
  EXPECT_TRUE(ThreadImpersonates());
  // Done after every successful call, so the next check cannot pass on a token left over from this
  // one.
  win::RevertToSelf();
  // A thread without a token: the process token.
  EXPECT_EQ(ImpersonateClient(self, win::GetCurrentThreadId()), 1);
  win::RevertToSelf();
  // A thread that impersonates lends its own token.
  win::DWORD lender = 0;
  // Runs on a thread of its own, so the token set here does not reach the main thread. It is
  // joined at once, which keeps the captured `lender` valid.
  std::thread([&] {
    win::HANDLE process_token = 0, copy = 0;
    if (win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_DUPLICATE, &process_token) &&
        win::DuplicateToken(process_token, win::SecurityImpersonation, &copy) && win::SetThreadToken(nullptr, copy))
      lender = win::GetCurrentThreadId();
    win::CloseHandle(copy);
    win::CloseHandle(process_token);
    // The id is stored only after all three token steps succeeded, so 0 here means the set-up
    // failed and not the call under test.
    EXPECT_NE(lender, 0u);
    // No process has this id, so success can only have come from the thread's token.
    EXPECT_EQ(ImpersonateClient(0x7FFFFFF0u, lender), 1);  // the process is never asked
    win::RevertToSelf();
  }).join();
  // Another process.
  pid_t child = orvex::testing::StartChild("hostio_wait");
  ASSERT_GT(child, 0);
  EXPECT_EQ(ImpersonateClient(static_cast<win::DWORD>(child), 0), 1);
  win::RevertToSelf();
  kill(child, SIGKILL);
  orvex::testing::WaitChild(child);
  // Nobody there.
  EXPECT_EQ(ImpersonateClient(0x7FFFFFF0u, 0), 0);
  // A thread id that cannot be opened fails the call although the process is valid; there is no
  // quiet change to the process token.
  EXPECT_EQ(ImpersonateClient(self, 0x7FFFFFF0u), 0);
  EXPECT_FALSE(ThreadImpersonates());
  // Without OpenThread the thread id is passed over for the process.
  win::SetBuiltinExport(u"kernel32.dll", "OpenThread", nullptr);
  // An earlier call in this test already used OpenThread, so the bindings are reset after the
  // export is removed and the next call has to look it up again.
  ResetNativeBindingsForTesting();
  EXPECT_EQ(ImpersonateClient(self, 0x7FFFFFF0u), 1);
  win::RevertToSelf();
}

TEST_F(HostIoTest, DevicePathsUnderAClientToken) {
  win::WCHAR out[64];
  EXPECT_EQ(DevicePathToDosPathAs(u"\\Device\\HarddiskVolume3\\x", out, 64, win::GetCurrentProcessId()), 1);
  EXPECT_EQ(std::u16string(out), u"C:\\x");
  EXPECT_FALSE(ThreadImpersonates());  // reverted afterwards
  // Process id 0 names no client, and the path is still translated.
  EXPECT_EQ(DevicePathToDosPathAs(u"\\Device\\HarddiskVolume3\\x", out, 64, 0), 1);
}

TEST_F(HostIoTest, JunctionTargets) {
  ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("file"), "x"));
  // A link to a directory plays the part of a junction. The link to a file below must not count as
  // one.
  ASSERT_EQ(symlink(Path("target").c_str(), Path("junction").c_str()), 0);
  ASSERT_EQ(symlink("file", Path("filelink").c_str()), 0);
  struct Case {
    const char* name;
    int result;
    std::u16string target;
  } cases[] = {
      {"junction", 1, Win("target")}, {"target", 0, u""}, {"file", 0, u""}, {"filelink", 0, u""}, {"missing", 0, u""},
  };
  for (const auto& c : cases) {
    win::WCHAR out[win::MAX_PATH];
    EXPECT_EQ(GetReparseTarget(Win(c.name).c_str(), out, win::MAX_PATH), c.result) << c.name;
    // For everything but the junction the output must be empty, including a name that does not
    // exist.
    EXPECT_EQ(std::u16string(out), c.target) << c.name;
  }
  win::WCHAR small[8];
  // Eight characters cannot hold the target's path, so the call fails and leaves an empty string
  // instead of a cut path.
  EXPECT_EQ(GetReparseTarget(Win("junction").c_str(), small, 8), 0);
  EXPECT_EQ(small[0], 0);
  win::EmulatedPlatform nt4;
  nt4.major = 4;
  win::SetEmulatedPlatformForTesting(nt4);
  win::WCHAR out[win::MAX_PATH];
  // On version 4 even the real junction gives 0, so callers there treat it as an ordinary folder.
  EXPECT_EQ(GetReparseTarget(Win("junction").c_str(), out, win::MAX_PATH), 0);
}

}  // namespace
