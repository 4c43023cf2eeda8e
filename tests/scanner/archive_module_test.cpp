// The scanner's side of the archive module: the temporary files of an open
// container, the host requests the module makes, and loading the module.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// A stat that fails for whatever reason counts as absent, so an unreachable folder reads the same
// as a deleted file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives each test an object record with an empty temporary file list. The list is held as a guest
// address in temp_files, so a test has to turn it into a host pointer before looking inside.
class ContainerTempListTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Temporary files of our own: in the shared /tmp another test may make
    // a file of a name this test has just deleted and checks is gone.
    std::filesystem::create_directories(Path("temp"));
    record_ = NewObjectRecord();
    ASSERT_NE(record_, nullptr);
    record_->temp_files = NewContainerTempList();
    ASSERT_NE(record_->temp_files, 0u);
  }
  void TearDown() override {
    // The order matters: the files are deleted through the list, then the list block goes, then
    // the record that holds its address. The test root is taken down last.
    ClearContainerTempFiles(nullptr, record_->temp_files);
    FreeGuestBlock(record_->temp_files);
    FreeObjectRecord(record_);
    RootedTest::TearDown();
  }
  std::string Make(const std::string& name) {
    EXPECT_TRUE(testing::WriteFileBytes(Path(name), "data"));
    return Path(name);
  }
  ObjectRecord* record_ = nullptr;
};

TEST_F(ContainerTempListTest, RemovingDeletesOnlyANameOfTheListComparedExactly) {
  const std::string listed = Make("ORX1.tmp");
  const std::string other = Make("keep.txt");
  // The list keeps names as the three characters ?c? followed by the Windows path. Checks on disk
  // have to drop those three and convert the rest back.
  const std::u16string listed_name = u"?c?" + win::LinuxToWindowsPath(listed);
  ASSERT_EQ(RecordContainerTempFile(record_->temp_files, listed_name.c_str()), 1);

  // A name the module makes up, or the listed one in another case, is left.
  RemoveContainerTempFile(record_, win::LinuxToWindowsPath(other).c_str());
  std::u16string upper = listed_name;
  // Shifts a to z by 32, so c (99) becomes C (67). The prefix changes along with the path.
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  RemoveContainerTempFile(record_, upper.c_str());
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(listed));

  RemoveContainerTempFile(record_, listed_name.c_str());
  EXPECT_FALSE(Exists(listed));
  // The first block outlives its last entry: removal marks the slot unused and lowers the count,
  // and the block can still be read at its old address.
  auto* block = static_cast<ContainerTempBlock*>(
      enginecpu::GuestSpace::Instance().HostPointer(record_->temp_files, sizeof(ContainerTempBlock)));
  EXPECT_EQ(block->count, 0u);
  EXPECT_EQ(block->slots[0].used, 0);
}

using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

// A block of 32-bit fields in guest memory with room for texts behind them.
class Block {
 public:
  // Everything a test places has to fit the size asked for. With the default 256 bytes, a wide
  // text at offset 64 has 192 bytes, which is 95 characters and the terminator.
  explicit Block(std::uint32_t bytes = 256)
      : at_(GuestSpace::Instance().Allocate(bytes, GuestProtection::kReadWrite)) {}
  ~Block() { GuestSpace::Instance().Release(at_); }
  GuestAddress at(std::uint32_t offset = 0) const { return at_ + offset; }
  // The host pointer is used unchecked, so the offset must lie within the block. Copying with
  // memcpy avoids any demand on alignment.
  std::uint32_t Get(std::uint32_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, GuestSpace::Instance().HostPointer(at_ + offset, 4), 4);
    return v;
  }
  void Set(std::uint32_t offset, std::uint32_t v) const {
    std::memcpy(GuestSpace::Instance().HostPointer(at_ + offset, 4), &v, 4);
  }
  // The terminator is copied too, hence the extra byte; the wide form below needs two, so three
  // characters take 8 bytes there.
  void SetText(std::uint32_t offset, const std::string& text) const {
    std::memcpy(GuestSpace::Instance().HostPointer(at_ + offset, static_cast<std::uint32_t>(text.size() + 1)),
                text.c_str(), text.size() + 1);
  }
  void SetWide(std::uint32_t offset, const std::u16string& text) const {
    std::memcpy(GuestSpace::Instance().HostPointer(at_ + offset, static_cast<std::uint32_t>(2 * text.size() + 2)),
                text.c_str(), 2 * text.size() + 2);
  }
  void* Host(std::uint32_t offset, std::uint32_t size) const {
    return GuestSpace::Instance().HostPointer(at_ + offset, size);
  }

 private:
  GuestAddress at_;
};

// Adds a session whose UI callback writes what it is shown into shown_, so that a test can compare
// the reports as plain strings.
class ArchiveHostCallbackTest : public ContainerTempListTest {
 protected:
  void SetUp() override {
    ContainerTempListTest::SetUp();
    // calloc leaves every field zero apart from the three set through this fixture, and the memory
    // must therefore go back through free.
    session_ = static_cast<ScanSession*>(std::calloc(1, sizeof(ScanSession)));
    // The lambda captures nothing, so that it can serve as a plain function pointer; the vector
    // reaches it through ui_context. Commands other than 4 are ignored.
    session_->ui_callback = [](void* context, std::uint32_t command, ObjectRecord* object, std::uintptr_t) {
      auto* shown = static_cast<std::vector<std::string>*>(context);
      if (command == 4) {
        const char16_t* text = GuestText(object->report_value);
        // Kind 3 carries a number in report_value, the other kinds a guest address of wide text.
        // Kind 3 with 42 becomes "3:42", and a kind without text ends in "-".
        shown->push_back(std::to_string(object->report_type) + ":" +
                         (object->report_type == 3 ? std::to_string(object->report_value)
                                                   : text != nullptr ? win::Utf8FromWide(text) : "-"));
      }
      return 0u;
    };
    session_->ui_context = &shown_;
    // The record holds a token for the session and not its host pointer, which is why TearDown has
    // to forget the token before freeing the session.
    record_->session = SessionToken(session_);
  }
  void TearDown() override {
    // The base goes first, so the record that carries the token is gone before the token and the
    // session are.
    ContainerTempListTest::TearDown();
    ForgetSessionToken(session_);
    std::free(session_);
  }
  // A request whose block has the context in field 0.
  std::int32_t Call(std::uint32_t request, const Block& block) {
    // Field 0 is overwritten on each call, which lets a block be reused from one request to the
    // next. Requests 16 to 19 keep other things in field 0 and are sent without this helper.
    block.Set(0, GuestAddressOf(record_));
    return ArchiveHostCallback(request, block.at());
  }
  ScanSession* session_ = nullptr;
  std::vector<std::string> shown_;
};

TEST_F(ArchiveHostCallbackTest, AnswersTheSmallRequestsAndRefusesOthers) {
  struct Case {
    std::uint32_t request;
    std::string name;  // 8-bit text at +64, its address at +4 (request 14)
    std::int32_t result;
    std::uint32_t field;  // offset of the answer
    std::uint32_t expected;
  };
  // The marker names are matched without regard to case. The refused numbers return -1 and must
  // leave the answer field as it was.
  const Case cases[] = {
      {14, ":.rtp", 1, 8, 1},       {14, ":.MmE", 1, 8, 1},         {14, "readme", 1, 8, 0},
      {11, "", 1, 16, 0xFFFFFFFFu}, {15, "", 1, 8, 0xFFFFFFFFu},    {21, "", -1, 8, 0x5A5A5A5Au},
      {0, "", -1, 8, 0x5A5A5A5Au},  {0xFFFFFFFFu, "", -1, 8, 0x5A5A5A5Au},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " " + c.name);
    Block block;
    // A pattern that no answer uses tells a field left alone from one that was written with 0 or
    // all ones.
    block.Set(8, 0x5A5A5A5Au);
    block.Set(16, 0x5A5A5A5Au);
    block.SetText(64, c.name);
    block.Set(4, block.at(64));
    EXPECT_EQ(Call(c.request, block), c.result);
    EXPECT_EQ(block.Get(c.field), c.expected);
  }
  Block blank;
  blank.SetText(64, "xyz");
  blank.Set(12, blank.at(64));
  EXPECT_EQ(Call(10, blank), 1);
  // The request writes two bytes, a space and a terminator, over "xyz"; comparing as a string
  // shows both were written.
  EXPECT_STREQ(static_cast<const char*>(blank.Host(64, 4)), " ");
}

TEST_F(ArchiveHostCallbackTest, AGuestAddressOutsideTheSpaceIsRefused) {
  // Only four bytes of the space remain from here, so a request block with a second field runs
  // past the end although its start is inside. Adding 3 later leaves a single byte.
  const GuestAddress outside = GuestSpace::Instance().guest_base() + GuestSpace::Instance().size() - 4;
  for (std::uint32_t request : {1u, 3u, 6u, 8u, 12u, 14u, 16u, 18u, 20u})
    EXPECT_EQ(ArchiveHostCallback(request, outside), -1) << request;
  EXPECT_EQ(ArchiveHostCallback(3, 0), -1);
  // Fields inside, the buffer or text outside: the request answers -1 or
  // refuses, and nothing faults.
  Block block;
  block.Set(4, outside);
  // The return value says only that the request was handled. The failure is in field 8: 0 for an
  // unreadable name here, all ones for a file that could not be opened.
  EXPECT_EQ(Call(14, block), 1);
  EXPECT_EQ(block.Get(8), 0u);
  EXPECT_EQ(Call(1, block), 1);
  EXPECT_EQ(block.Get(8), 0xFFFFFFFFu);
  block.Set(12, outside + 3);  // the blank needs two bytes
  EXPECT_EQ(Call(10, block), -1);
  // A context that is no record.
  Block stray;
  // Sent directly, since Call would put a valid record into field 0.
  EXPECT_EQ(ArchiveHostCallback(8, stray.at()), -1);
}

TEST_F(ArchiveHostCallbackTest, NineLiveEntriesUseThreeBlocksAllDeletedAfterTheContainer) {
  std::vector<std::u16string> names;
  std::vector<std::uint32_t> handles;
  // A block has four slots, so nine entries spread as 4, 4 and 1 and make the list grow twice.
  for (int i = 0; i < 9; ++i) {
    Block block;
    // Field 4 says where the answer goes: the request stores the address of the name at offset 64,
    // and the handle in field 8. The name is thus reached in two steps.
    block.Set(4, block.at(64));
    ASSERT_EQ(Call(6, block), 1);
    const std::uint32_t handle = block.Get(8);
    ASSERT_NE(handle, 0xFFFFFFFFu);
    const char16_t* name = GuestText(block.Get(64));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name, 3), u"?c?");
    // Copied to the host, so the checks after the list is cleared do not read guest memory that
    // may be gone.
    names.emplace_back(name);
    handles.push_back(handle);
  }
  auto* first = static_cast<ContainerTempBlock*>(GuestSpace::Instance().HostPointer(record_->temp_files, sizeof(ContainerTempBlock)));
  ASSERT_NE(first->next, 0u);
  auto* second = static_cast<ContainerTempBlock*>(GuestSpace::Instance().HostPointer(first->next, sizeof(ContainerTempBlock)));
  ASSERT_NE(second->next, 0u);
  // Kept as plain addresses because clearing sets first->next to 0 and frees both blocks; second
  // must not be read after that.
  const GuestAddress second_at = first->next, third_at = second->next;
  EXPECT_EQ(first->count, 4u);
  EXPECT_EQ(second->count, 4u);
  EXPECT_EQ(static_cast<ContainerTempBlock*>(GuestSpace::Instance().HostPointer(third_at, sizeof(ContainerTempBlock)))->count, 1u);

  // Write through one handle, read it back unscrambled; on disk it is not.
  Block io;
  io.SetText(128, "entry bytes");
  // Reads and writes share one layout: handle in field 4, buffer in 8, length in 12, and the
  // number of bytes moved in 16.
  io.Set(4, handles[0]);
  io.Set(8, io.at(128));
  io.Set(12, 11);
  ASSERT_EQ(Call(4, io), 1);
  EXPECT_EQ(io.Get(16), 11u);
  EXPECT_NE(testing::ReadFileBytes(win::WindowsToLinuxPath(names[0].substr(3))), "entry bytes");
  // For request 5, field 8 is the offset and field 12 the origin, 0 being the start. Without it
  // the read would begin at 11, behind the bytes just written.
  io.Set(8, 0);
  io.Set(12, 0);
  ASSERT_EQ(Call(5, io), 1);
  EXPECT_EQ(io.Get(16), 0u);
  io.Set(8, io.at(160));
  // Asks for more than the file holds, so the count of 11 also shows that a short read is no
  // error.
  io.Set(12, 64);
  ASSERT_EQ(Call(3, io), 1);
  EXPECT_EQ(io.Get(16), 11u);
  EXPECT_EQ(std::string(static_cast<const char*>(io.Host(160, 11)), 11), "entry bytes");
  // Closing gives up the handle but not the slot: the second block still counts four until the
  // removal below makes it three.
  for (std::uint32_t handle : handles) {
    Block close;
    close.Set(4, handle);
    ASSERT_EQ(Call(2, close), 1);
  }

  // Request 7 frees one slot; the end of the container deletes the rest.
  Block remove;
  remove.SetWide(64, names[4]);
  remove.Set(4, remove.at(64));
  ASSERT_EQ(Call(7, remove), 1);
  EXPECT_FALSE(Exists(win::WindowsToLinuxPath(names[4].substr(3))));
  EXPECT_EQ(second->count, 3u);
  ClearContainerTempFiles(session_, record_->temp_files);
  for (const std::u16string& name : names) EXPECT_FALSE(Exists(win::WindowsToLinuxPath(name.substr(3))));
  // The first block stays, since the record still refers to it; the later blocks are freed, which
  // BlockSize reports as 0.
  EXPECT_EQ(first->count, 0u);
  EXPECT_EQ(first->next, 0u);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(second_at), 0u);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(third_at), 0u);
}

TEST_F(ArchiveHostCallbackTest, FilesAndMemoryOfTheModule) {
  const std::string file = Path("container.bin");
  ASSERT_TRUE(testing::WriteFileBytes(file, "PK archive"));
  Block open;
  open.SetWide(64, win::LinuxToWindowsPath(file));
  open.Set(4, open.at(64));
  ASSERT_EQ(Call(1, open), 1);
  const std::uint32_t handle = open.Get(8);
  ASSERT_NE(handle, 0xFFFFFFFFu);
  Block io;
  io.Set(4, handle);
  // The file has 10 bytes, so -2 from the end lands on 8, and a read of 10 gets only the last two,
  // "ve".
  io.Set(8, static_cast<std::uint32_t>(-2));
  io.Set(12, 2);  // from the end
  ASSERT_EQ(Call(5, io), 1);
  EXPECT_EQ(io.Get(16), 8u);
  io.Set(8, io.at(128));
  io.Set(12, 10);
  ASSERT_EQ(Call(3, io), 1);
  EXPECT_EQ(io.Get(16), 2u);
  EXPECT_EQ(std::string(static_cast<const char*>(io.Host(128, 2)), 2), "ve");
  Block close;
  close.Set(4, handle);
  ASSERT_EQ(Call(2, close), 1);
  EXPECT_EQ(close.Get(8), 0u);
  ASSERT_EQ(Call(2, close), 1);  // closed twice: -1
  EXPECT_EQ(close.Get(8), 0xFFFFFFFFu);

  Block alloc;
  alloc.Set(4, 16);
  ASSERT_EQ(Call(8, alloc), 1);
  const GuestAddress memory = alloc.Get(8);
  ASSERT_NE(memory, 0u);
  std::memcpy(GuestSpace::Instance().HostPointer(memory, 16), "0123456789abcdef", 16);
  Block grow;
  // Request 20 takes the new size in field 4 and the old address in field 8, and puts the new
  // address in field 12. The old block is released, so its address must not be used again.
  grow.Set(4, 4096);
  grow.Set(8, memory);
  ASSERT_EQ(Call(20, grow), 1);
  const GuestAddress grown = grow.Get(12);
  ASSERT_NE(grown, 0u);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(grown), 4096u);
  EXPECT_EQ(std::memcmp(GuestSpace::Instance().HostPointer(grown, 16), "0123456789abcdef", 16), 0);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(memory), 0u);
  // A block the module was not given is neither moved nor freed.
  grow.Set(8, record_->temp_files);
  ASSERT_EQ(Call(20, grow), 1);
  // Field 12 still held the earlier address, so the 0 proves that the refusal was written.
  EXPECT_EQ(grow.Get(12), 0u);
  Block release;
  release.Set(4, record_->temp_files);
  ASSERT_EQ(Call(9, release), 1);
  // TearDown still needs this block to clear the list.
  EXPECT_NE(GuestSpace::Instance().BlockSize(record_->temp_files), 0u);
  release.Set(4, grown);
  ASSERT_EQ(Call(9, release), 1);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(grown), 0u);
}

TEST_F(ArchiveHostCallbackTest, ProgressGoesToTheUiWithItsKind) {
  // The four names cover each outcome: an ordinary name is shown as kind 1, :.RTP as kind 1 with
  // empty text, and both MME forms as kind 2 with no text at all.
  for (const char* name : {"docs/readme.txt", ":.RTP", ":.mme", "?.MME"}) {
    Block block;
    block.SetText(64, name);
    block.Set(8, block.at(64));
    ASSERT_EQ(Call(12, block), 1);
  }
  Block value;
  value.Set(4, 42);
  ASSERT_EQ(Call(13, value), 1);
  EXPECT_EQ(shown_, (std::vector<std::string>{"1:docs/readme.txt", "1:", "2:-", "2:-", "3:42"}));
}

TEST_F(ArchiveHostCallbackTest, AHeldMutexMakesAWaitTimeOut) {
  Block make;
  // Request 16 needs no record: field 0 holds an arbitrary number and the mutex still comes back
  // in field 4.
  make.Set(0, 0x1234);
  ASSERT_EQ(ArchiveHostCallback(16, make.at()), 1);
  const std::uint32_t mutex = make.Get(4);
  ASSERT_NE(mutex, 0u);
  Block wait;
  // For a wait, field 0 is the mutex, field 4 the time limit and field 8 the answer, 1 when the
  // mutex was obtained and 0 when it was not.
  wait.Set(0, mutex);
  wait.Set(4, 1000);
  ASSERT_EQ(ArchiveHostCallback(18, wait.at()), 1);
  EXPECT_EQ(wait.Get(8), 1u);
  // Neither possible answer, so a thread that failed to store one would be noticed.
  std::uint32_t other = 99;
  // This thread owns the mutex by now, so the competing wait comes from a second one. The join
  // puts its write to other before the check.
  std::thread([&] {
    Block w;
    w.Set(0, mutex);
    w.Set(4, 50);
    ArchiveHostCallback(18, w.at());
    other = w.Get(8);
  }).join();
  EXPECT_EQ(other, 0u);
  ASSERT_EQ(ArchiveHostCallback(19, wait.at()), 1);
  std::thread([&] {
    Block w;
    w.Set(0, mutex);
    w.Set(4, 1000);
    ArchiveHostCallback(18, w.at());
    other = w.Get(8);
    // Released by the thread that took it, before that thread ends.
    ArchiveHostCallback(19, w.at());
  }).join();
  EXPECT_EQ(other, 1u);
  // Only mutexes the module made: another handle value waits for nothing.
  Block stray;
  stray.Set(0, mutex + 4);
  stray.Set(4, 0);
  ASSERT_EQ(ArchiveHostCallback(18, stray.at()), 1);
  EXPECT_EQ(stray.Get(8), 0u);
  // Field 4 of make holds the mutex, so a block starting there has it as field 0, where request 17
  // looks for it.
  ASSERT_EQ(ArchiveHostCallback(17, make.at() + 4), 1);
  ASSERT_EQ(ArchiveHostCallback(18, wait.at()), 1);
  EXPECT_EQ(wait.Get(8), 0u);  // closed
}

// The module files of tests/engines, each loaded as folder + "orvex.002".
class LoadArchiveModuleTest : public testing::RootedTest {
 protected:
  int Load(const char* variant) {
    // The empty variant gets a folder that exists but holds no module file. The other variants use
    // their own name as the folder name.
    const std::string folder = Path(variant[0] != 0 ? variant : "missing");
    EXPECT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    if (variant[0] != 0) {
      EXPECT_TRUE(testing::WriteFileBytes(
          folder + "/orvex.002", testing::ReadFileBytes(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + variant)));
    }
    std::memset(&record_, 0xCD, sizeof record_);  // loading zeroes it first
    // The folder is passed with its trailing backslash, ready for the file name to be added.
    return LoadArchiveModule(&record_, (win::LinuxToWindowsPath(folder) + u"\\").c_str());
  }
  ArchiveModule record_;
};

TEST_F(LoadArchiveModuleTest, LoadsBindsAndRefusesAsTheVariantsAsk) {
  SetOpenRetryDelayForTesting(1);
  struct Case {
    const char* variant;
    int result;
    int message;  // ArchiveLoadErrorText
    // Kept apart from result, because a module can be loaded without giving an interface.
    bool usable;
  };
  // The magic and v2 variants report kModuleLoaded and no message, yet interface_ptr stays 0. A
  // caller must check that pointer as well as the result.
  const Case cases[] = {
      {"", kModuleNotOpened, 3524, false},
      {"orvex-archive-damaged.002", kModuleDamaged, 3525, false},  // "Файл ORVEX.002 поврежден."
      {"orvex-archive-magic.002", kModuleLoaded, -1, false},
      {"orvex-archive-v2.002", kModuleLoaded, -1, false},
      {"orvex.002", kModuleLoaded, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(Load(c.variant), c.result);
    EXPECT_EQ(ArchiveLoadErrorText(c.result), c.message);
    EXPECT_EQ(record_.loaded, c.result == kModuleLoaded ? 1u : 0u);
    EXPECT_EQ(record_.module.interface_ptr != 0, c.usable);
    if (c.usable) {
      auto* header = static_cast<EntryBlockHeader*>(
          GuestSpace::Instance().HostPointer(record_.module.interface_ptr, sizeof(EntryBlockHeader)));
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->magic, kArchiveMagic);
      EXPECT_EQ(header->version, 1);
      // The module gets the callback as an address it can call from its side, the way by which the
      // requests tested above arrive.
      EXPECT_EQ(header->host_callback, ArchiveHostCallbackAddress());
    }
    // Run after failed loads too: unloading must cope with a record that never got a module and
    // leave it in the same empty state.
    UnloadArchiveModule(&record_);
    EXPECT_EQ(record_.loaded, 0u);
    EXPECT_EQ(record_.module.cpu, nullptr);
  }
}

}  // namespace
}  // namespace orvex
