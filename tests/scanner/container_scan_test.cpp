// Container recursion through an archive module: a recording module written
// to the module's interface (its entry is a host function on the engine
// CPU), entries that are real files scanned by our real engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "outside/engines/samples.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/actions.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using enginecpu::EngineCpu;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

std::string Utf8(const char16_t* text) { return text == nullptr ? "<null>" : win::Utf8FromWide(text); }

// Reads through memcpy, so the guest address needs no alignment. An address that does not resolve
// to four bytes reads as 0.
std::uint32_t Load32(GuestAddress at) {
  std::uint32_t v = 0;
  if (const void* p = GuestSpace::Instance().RawPointer(at, 4)) std::memcpy(&v, p, 4);
  return v;
}
// Counterpart of Load32: a store to an address that does not resolve is dropped silently, so an
// absent output pointer does no harm.
void Store32(GuestAddress at, std::uint32_t v) {
  if (void* p = GuestSpace::Instance().RawPointer(at, 4)) std::memcpy(p, &v, 4);
}
// The size includes the terminating NUL, so an empty text still takes one byte. The block belongs
// to the caller; Handle puts it in texts to be freed later.
GuestAddress GuestAnsi(const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size() + 1);
  const GuestAddress at = GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite);
  std::memcpy(GuestSpace::Instance().HostPointer(at, size), text.c_str(), size);
  return at;
}

// One scripted answer to command 2. Status and error are passed on unchanged, so a test can also
// script an explicit end that carries an error number.
struct FakeEntry {
  std::string name;      // 8-bit entry name
  std::string file;      // Linux path of the extracted file ("" for none)
  std::uint32_t status;  // 0 entry, 1 end, 2 error
  std::uint32_t error;
};

// The archive module: each open container (by its Windows path) serves its
// list of entries; every command is recorded.
struct FakeArchive {
  // Keyed by the exact Windows path that command 1 receives, so tests build their keys with
  // Windows(). A nested container needs its own key here besides being an entry of its parent.
  std::map<std::u16string, std::vector<FakeEntry>> containers;
  std::vector<std::uint32_t> commands;
  std::vector<std::string> mail_texts;
  std::vector<std::string> own_names;
  std::map<std::uint32_t, std::pair<std::u16string, std::size_t>> open;  // handle → container, next entry
  std::uint32_t next_handle = 100;
  std::uint32_t flags = 0;
  // The default -1 can never match, because entries_given counts up from 0.
  int fault_on_entry = -1;
  std::vector<std::pair<std::string, std::string>> changes;  // command 5: new name, replacement
  std::string rebuilt;                                        // Linux path command 6 answers  // the module faults when it is asked for this entry number (0-based, any container)
  // Counts every command 2 request across all containers and scans, including the one answered
  // with the end. A test that wants a fault in a later scan must reset it first.
  int entries_given = 0;
  // Guest blocks handed to the scanner remain the module's property and are collected here until
  // the destructor frees them.
  std::vector<GuestAddress> texts;

  // Plays the module's entry point: 1 means the command was handled, 0 that it failed or is
  // unknown. Some outputs are fields of the block itself, others are written through a pointer
  // stored in the block, hence the mix of Store32(block + n) and Store32(Load32(block + n)). The
  // command is recorded before anything else, so one that faults is still in the list.
  std::uint32_t Handle(std::uint32_t command, GuestAddress block) {
    commands.push_back(command);
    switch (command) {
      case 1: {
        const char16_t* path = GuestText(Load32(block));
        auto it = path != nullptr ? containers.find(path) : containers.end();
        if (it == containers.end()) {
          Store32(Load32(block + 8), 13);
          return 0;
        }
        // Handles start at 100 and are not reused, so one kept after its container was closed
        // finds nothing in open.
        const std::uint32_t handle = next_handle++;
        open[handle] = {it->first, 0};
        Store32(block + 12, handle);
        return 1;
      }
      case 2: {
        // Binds by reference, so next++ below moves the position stored in open. at() throws when
        // the handle is not open.
        auto& [container, next] = open.at(Load32(block));
        const std::vector<FakeEntry>& entries = containers.at(container);
        // The counter moves on even when the throw happens, and the throw comes before any text is
        // allocated. With fault_on_entry = 1, request 0 delivers the first entry and request 1
        // faults.
        if (entries_given++ == fault_on_entry) throw std::runtime_error("module fault");
        // Running off the list is a plain end: the error output is left untouched, unlike a
        // scripted kEntriesEnd entry, which also writes its error.
        if (next >= entries.size()) {
          Store32(block + 16, kEntriesEnd);
          return 1;
        }
        const FakeEntry& e = entries[next++];
        const GuestAddress name = GuestAnsi(e.name);
        // An entry without an extracted file gets address 0, not an empty string.
        const GuestAddress path =
            e.file.empty() ? 0 : NewGuestText(win::LinuxToWindowsPath(e.file).c_str());
        texts.push_back(name);
        texts.push_back(path);
        Store32(Load32(block + 4), name);
        Store32(Load32(block + 8), path);
        Store32(Load32(block + 12), e.error);
        Store32(block + 16, e.status);
        return 1;
      }
      case 3:
        open.erase(Load32(block));
        return 1;
      case 4:
        Store32(block + 4, flags);
        return 1;
      case 7: {
        const char* type = "%ARCH_TYPE=\"OAR\"";
        // The text takes 17 bytes with its NUL, which fits the 32 bytes requested from the guest
        // space.
        std::memcpy(GuestSpace::Instance().RawPointer(Load32(block + 4), 32), type, std::strlen(type) + 1);
        Store32(block + 12, 1);
        return 1;
      }
      case 5: {
        const char* name = GuestAnsiText(Load32(block + 4));
        const char16_t* file = GuestText(Load32(block + 8));
        // Null and empty texts are both recorded as "", so a removal shows up as a pair of empty
        // strings.
        changes.push_back({name != nullptr ? name : "", file != nullptr ? Utf8(file) : ""});
        Store32(block + 12, 0);
        return 1;
      }
      case 6: {
        const GuestAddress path = NewGuestText(win::LinuxToWindowsPath(rebuilt).c_str());
        texts.push_back(path);
        Store32(Load32(block + 8), path);
        // An empty rebuilt path makes the command itself succeed (return 1) while its result field
        // reports failure with 1.
        Store32(block + 12, rebuilt.empty() ? 1 : 0);
        return 1;
      }
      case 8:
        mail_texts.push_back(GuestAnsiText(Load32(block + 4)));
        return 1;
      case 10:
        own_names.push_back(GuestAnsiText(Load32(block + 4)));
        return 1;
      default:
        return 0;
    }
  }
  ~FakeArchive() {
    for (GuestAddress t : texts) FreeGuestBlock(t);
  }
};

// The callback captures nothing and is registered once for the whole process, so it finds the
// current test's fake through this pointer. SetUp sets it and TearDown clears it.
FakeArchive* g_archive = nullptr;

// Owns the session, the result list, the hand-built module and the records of scanned objects.
// Records live until TearDown so that tests can inspect their state after a scan.
class ContainerScanTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Allocated zeroed with calloc, so it must be released with std::free and not delete.
    session_ = static_cast<ScanSession*>(std::calloc(1, sizeof(ScanSession)));
    InitResultList(&list_);
    const std::string folder = Path("engine");
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    ASSERT_TRUE(testing::WriteFileBytes(folder + "/orvex.000",
                                        testing::ReadFileBytes(std::string(ORVEX_TEST_ENGINES_DIR) + "/orvex.000")));
    ASSERT_EQ(OpenEngineSession(session_, (win::LinuxToWindowsPath(folder) + u"\\").c_str(), 0), 0);
    DefaultScanSettings(&session_->settings, nullptr, 0, 0);
    session_->settings.log_all = 1;
    for (int k : {kTargetArch, kTargetMime}) session_->settings.targets[k].enable = 1;
    // Applied after the edits above. Tests that choose actions later write to session_->settings
    // directly and do not apply them again.
    ApplySessionSettings(session_);
    session_->result_text_mode = 2;

    // The module: an entry block whose entry is a host function.
    fake_ = std::make_unique<FakeArchive>();
    g_archive = fake_.get();
    // The static runs the registration only for the first test; later tests reuse the same guest
    // address. The lambda reads g_archive at call time, so it reaches the fake of the test now
    // running.
    static const GuestAddress entry = enginecpu::RegisterHostCallback(
        [](EngineCpu& cpu) { return g_archive->Handle(cpu.Arg(0), cpu.Arg(1)); });
    // release() gives up the smart pointer's ownership; TearDown deletes the CPU.
    archive_.module.cpu = EngineCpu::Create().release();
    block_ = GuestSpace::Instance().Allocate(sizeof(EntryBlockHeader), GuestProtection::kReadWrite);
    auto* header = static_cast<EntryBlockHeader*>(GuestSpace::Instance().HostPointer(block_, sizeof(EntryBlockHeader)));
    header->magic = kArchiveMagic;
    header->version = 1;
    header->module_entry = entry;
    archive_.module.entry_block = block_;
    archive_.module.interface_ptr = block_;
    archive_.module.header.flags = kModuleFlagEntryBlock;
    archive_.loaded = 1;
    session_->archive = &archive_;
  }
  // The path is read from a record before the record is freed. The archive pointer is cleared
  // before the session closes, because the module is a fixture member and its CPU and entry block
  // are already gone by then.
  void TearDown() override {
    for (ObjectRecord* r : records_) {
      FreeGuestBlock(r->path);
      FreeObjectRecord(r);
    }
    FreeResultList(&list_);
    session_->archive = nullptr;
    delete archive_.module.cpu;
    GuestSpace::Instance().Release(block_);
    CloseEngineSession(session_);
    ClearSession(session_);
    std::free(session_);
    g_archive = nullptr;
    RootedTest::TearDown();
  }

  // A failed write is a non-fatal expectation, so the path is returned either way.
  std::string Write(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(testing::WriteFileBytes(Path(name), bytes));
    return Path(name);
  }
  std::u16string Windows(const std::string& linux_path) { return win::LinuxToWindowsPath(linux_path); }

  // Builds a root record by hand and scans it. Rows are appended to the same list on each call, so
  // a second scan's rows follow the first's, and records_.back() is the latest root.
  void Scan(const std::string& linux_path) {
    ObjectRecord* r = NewObjectRecord();
    records_.push_back(r);
    r->session = SessionToken(session_);
    r->result_index = -1;
    r->kind = kKindUnknown;
    r->options = kObjectActInsideIfFlags;
    // Both fields share one guest block, which is why TearDown frees only path.
    r->path = r->display_name = NewGuestText(Windows(linux_path).c_str());
    r->allowed_actions = 0xFFFFFFFFu;
    r->target_number = 1;
    ScanTarget(r, &list_, kScannerModuleId);
  }

  // The index is not checked, so tests should assert the row count before relying on a row.
  std::string Object(int i) { return Utf8(list_.items[i].object); }
  std::string Status(int i) { return Utf8(list_.items[i].status); }

  ScanSession* session_ = nullptr;
  ResultList list_{};
  ArchiveModule archive_{};
  GuestAddress block_ = 0;
  std::unique_ptr<FakeArchive> fake_;
  std::vector<ObjectRecord*> records_;
};

// Only the leading magic matters to the tests: the fake looks containers up by path and never
// reads the body.
const std::string kArchive = std::string(ORVEX_MAGIC_ARCHIVE) + "body";

TEST_F(ContainerScanTest, EntriesAreScannedAndAnInfectionMarksTheContainer) {
  const std::string box = Write("box.com", kArchive);
  fake_->containers[Windows(box)] = {
      {"clean.com", Write("x1.tmp", "nothing"), kEntryFound, 0},
      {"eicar.com", Write("x2.tmp", ORVEX_SAMPLE_EICAR), kEntryFound, 0},
  };
  Scan(box);
  ASSERT_EQ(list_.count, 3u);
  EXPECT_EQ(Object(1), "%NAME=\"clean.com\"%ITYPE=FILE%RACTION=N");
  EXPECT_EQ(Status(1), "%OK=A");
  EXPECT_EQ(Status(2), "%INFECTED=");
  // Parent 0 is the index of the container's own row, which comes before its entries.
  EXPECT_EQ(list_.items[1].parent, 0);
  EXPECT_EQ(list_.items[2].parent, 0);
  // The container took the module's type text and the entry's infection.
  EXPECT_NE(Object(0).find("%ARCH_TYPE=\"OAR\""), std::string::npos) << Object(0);
  // The container keeps its own OK text and the infection found inside is appended to it.
  EXPECT_EQ(Status(0), "%OK=A%INFECTED=");
  EXPECT_NE(Utf8(list_.items[0].infection).find("EICAR-Test-File"), std::string::npos);
  EXPECT_TRUE(records_[0]->state & kStateContainsInfected);
  EXPECT_EQ(fake_->own_names, std::vector<std::string>{"box.com"});
  EXPECT_TRUE(fake_->open.empty()) << "the container was closed";
}

TEST_F(ContainerScanTest, AFaultInsideTheModuleEndsThatContainerOnly) {
  const std::string box = Write("box.com", kArchive);
  fake_->containers[Windows(box)] = {
      {"first.com", Write("x1.tmp", ORVEX_SAMPLE_EICAR), kEntryFound, 0},
      {"second.com", Write("x2.tmp", "clean"), kEntryFound, 0},
  };
  // Request 0 returns first.com and request 1 throws, so second.com is never delivered.
  fake_->fault_on_entry = 1;
  Scan(box);
  const std::uint32_t after_box = list_.count;
  EXPECT_EQ(after_box, 2u);  // the placeholder and the first entry
  EXPECT_EQ(Status(1), "%INFECTED=");
  // The next object is scanned as usual.
  Scan(Write("next.com", ORVEX_SAMPLE_EICAR));
  ASSERT_EQ(list_.count, after_box + 1);
  EXPECT_EQ(Status(after_box), "%INFECTED=");
  EXPECT_EQ(session_->acting, 0u);
}

TEST_F(ContainerScanTest, AFaultInsideTheModuleStillClosesTheContainerAndReleasesItsRecords) {
  const std::string box = Write("box.com", kArchive);
  fake_->containers[Windows(box)] = {
      {"first.com", Write("x1.tmp", "clean"), kEntryFound, 0},
      {"second.com", Write("x2.tmp", "clean"), kEntryFound, 0},
  };
  Scan(box);  // once without a fault: what a first scan keeps for later is kept
  GuestSpace& space = GuestSpace::Instance();
  const std::size_t module_texts = fake_->texts.size();
  const std::uint64_t before = space.allocated_bytes();
  // The first scan used three requests: two entries and the end. Without this reset the count
  // would already be past 1 and the fault would not fire.
  fake_->entries_given = 0;
  fake_->fault_on_entry = 1;
  Scan(box);
  EXPECT_TRUE(fake_->open.empty()) << "command 3 closes the container after the fault";
  EXPECT_EQ(fake_->commands.back(), 3u);
  // Left allocated: the root record and its path (the test's), and the texts
  // the module handed out (the module's); nothing of the pipeline's.
  std::uint64_t expected = before + space.BlockSize(GuestAddressOf(records_.back())) +
                           space.BlockSize(records_.back()->path);
  // The first scan's texts are already part of before, so only those added by the second scan are
  // counted.
  for (std::size_t i = module_texts; i < fake_->texts.size(); ++i) expected += space.BlockSize(fake_->texts[i]);
  EXPECT_EQ(space.allocated_bytes(), expected);
}

TEST_F(ContainerScanTest, NestingDeeperThanTenIsReportedAndNotOpened) {
  // Each container holds the next one; the twelfth is never opened.
  std::vector<std::string> boxes;
  for (int i = 0; i <= 12; ++i) boxes.push_back(Write("n" + std::to_string(i) + ".com", kArchive));
  // Thirteen files make twelve containers: n0 holds n1, and so on until n11 holds n12.
  for (int i = 0; i < 12; ++i) fake_->containers[Windows(boxes[i])] = {{"inner.com", boxes[i + 1], kEntryFound, 0}};
  Scan(boxes[0]);
  int depth_errors = 0;
  for (std::uint32_t i = 0; i < list_.count; ++i) depth_errors += Status(i) == "%ERROR=D";
  EXPECT_EQ(depth_errors, 1);
  EXPECT_EQ(fake_->containers.size(), 12u);
  int opens = 0;
  for (std::uint32_t c : fake_->commands) opens += c == 1;
  // n0 to n10 are opened. n11 sits at depth 11 and gets the one %ERROR=D row instead, so n12 is
  // never listed.
  EXPECT_EQ(opens, 11);  // depths 0 to 10
}

TEST_F(ContainerScanTest, ArchiveErrorsAreReportedExceptTwentyFour) {
  const std::string box = Write("box.com", kArchive);
  fake_->containers[Windows(box)] = {
      {"bad.com", "", kEntryError, 5},
      {"zero.com", "", kEntryError, 0},  // an entry error, number 0 or not
      {"quiet.com", "", kEntryError, kArchiveErrorQuiet},
      {"ok.com", Write("x1.tmp", "fine"), kEntryFound, 0},
      {"", "", kEntriesEnd, 7},
  };
  Scan(box);
  std::vector<std::string> statuses;
  for (std::uint32_t i = 0; i < list_.count; ++i) statuses.push_back(Status(i));
  // Row 0 is the container. The errors 5 and 0 give A5 and A0, the quiet one gives no row, ok.com
  // is clean, and the scripted end with error 7 adds A7.
  EXPECT_EQ(statuses, (std::vector<std::string>{"%OK=A", "%ERROR=A5", "%ERROR=A0", "%OK=A", "%ERROR=A7"}));
  EXPECT_TRUE(records_[0]->state & kStateIncomplete);
}

TEST_F(ContainerScanTest, AnOpenFailureIsAnArchiveErrorOnTheContainer) {
  Scan(Write("unknown.com", kArchive));  // the module knows no such container: error 13
  // The single row is the container's own; no entry was ever requested.
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(Status(0), "%ERROR=A13");
  EXPECT_TRUE(records_[0]->state & kStateIncomplete);
}

TEST_F(ContainerScanTest, ABodyPartsTextReachesAnArchiveInTheSameMail) {
  const std::string mail = Write("mail.com", kArchive);
  const std::string attached = Write("att.com", kArchive);
  fake_->containers[Windows(mail)] = {
      {"part001.txt", Write("body.tmp", "Hello, the password is 1234"), kEntryFound, 0},
      {"att.com", attached, kEntryFound, 0},
  };
  fake_->containers[Windows(attached)] = {{"inside.com", Write("in.tmp", "x"), kEntryFound, 0}};
  Scan(mail);
  // The body text comes before the attachment in the entry list. It is sent once, and the
  // attachment's own content "x" is not sent as mail text.
  ASSERT_EQ(fake_->mail_texts.size(), 1u);
  EXPECT_EQ(fake_->mail_texts[0], "Hello, the password is 1234");
}

TEST_F(ContainerScanTest, ADeletedEntryIsRemovedAndTheRebuiltContainerCopiedInPlace) {
  session_->settings.targets[kTargetFile].action = kActionDelete;
  // With no action set for archives, the change to box.com comes from the deletion of its entry.
  session_->settings.targets[kTargetArch].action = kActionNone;
  session_->acting = 1;
  fake_->flags = kArchiveMayRename | kArchiveMayRemove;
  fake_->rebuilt = Write("rebuilt.tmp", std::string(ORVEX_MAGIC_ARCHIVE) + "without the virus");
  const std::string box = Write("box.com", kArchive);
  fake_->containers[Windows(box)] = {
      {"virus.com", Write("x1.tmp", ORVEX_SAMPLE_EICAR), kEntryFound, 0},
      {"clean.com", Write("x2.tmp", "fine"), kEntryFound, 0},
  };
  Scan(box);
  ASSERT_EQ(fake_->changes.size(), 1u);
  EXPECT_EQ(fake_->changes[0], (std::pair<std::string, std::string>{"", ""}));  // removal
  EXPECT_EQ(Status(1), "%INFECTED=%ACTION=AD");
  EXPECT_EQ(testing::ReadFileBytes(box), std::string(ORVEX_MAGIC_ARCHIVE) + "without the virus");
  EXPECT_TRUE(records_[0]->state & kStateRebuildArchive);
  int rebuilds = 0;
  for (std::uint32_t c : fake_->commands) rebuilds += c == 6;
  // The container is rebuilt once, after its entries, even though clean.com follows the removed
  // one.
  EXPECT_EQ(rebuilds, 1);
}

TEST_F(ContainerScanTest, AFailedRebuildLeavesTheDeletedEntryAndItsContainerInfected) {
  session_->settings.targets[kTargetFile].action = kActionDelete;
  session_->settings.targets[kTargetArch].action = kActionNone;
  session_->acting = 1;
  fake_->flags = kArchiveMayRename | kArchiveMayRemove;
  fake_->rebuilt = "";  // the module cannot rebuild the container
  const std::string box = Write("box.com", kArchive);
  fake_->containers[Windows(box)] = {
      {"virus.com", Write("x1.tmp", ORVEX_SAMPLE_EICAR), kEntryFound, 0},
      {"clean.com", Write("x2.tmp", "fine"), kEntryFound, 0},
  };
  Scan(box);
  ASSERT_EQ(fake_->changes.size(), 1u);  // the entry was removed inside the module
  // The file on disk keeps its original bytes because there was no rebuilt copy to put in its
  // place.
  EXPECT_EQ(testing::ReadFileBytes(box), kArchive);
  // The removal never took effect: the entry is infected and says why.
  EXPECT_EQ(Status(1), "%INFECTED=%ACTION=HD");
  EXPECT_TRUE(list_.items[1].words[kItemFlags] & kItemInfected);
  // The entry must not stay marked as acted on, and the acted-on counter checked below must be 0
  // as well.
  EXPECT_FALSE(list_.items[1].words[kItemFlags] & kItemActed);
  EXPECT_NE(Status(0).find("%ACTION=F"), std::string::npos) << Status(0);
  EXPECT_TRUE(list_.items[0].words[kItemFlags] & kItemContainsInfected);
  EXPECT_EQ(list_.items[0].words[kItemInfectedCount], 1u);
  EXPECT_TRUE(records_[0]->state & kStateContainsInfected);
  EXPECT_FALSE(records_[0]->state & kStateRebuildArchive);
  EXPECT_EQ(session_->counters[kCounterActedOn], 0u);
}

TEST_F(ContainerScanTest, AFailedRebuildInsideAContainerLeavesEveryLevelAboveInfected) {
  session_->settings.targets[kTargetFile].action = kActionDelete;
  session_->settings.targets[kTargetArch].action = kActionNone;
  session_->acting = 1;
  fake_->flags = kArchiveMayRename | kArchiveMayRemove;
  fake_->rebuilt = "";
  const std::string outer = Write("outer.com", kArchive);
  const std::string inner = Write("inner.com", kArchive);
  fake_->containers[Windows(outer)] = {{"inner.com", inner, kEntryFound, 0}};
  fake_->containers[Windows(inner)] = {{"virus.com", Write("x1.tmp", ORVEX_SAMPLE_EICAR), kEntryFound, 0}};
  Scan(outer);
  // Row 0 is outer.com, row 1 inner.com and row 2 virus.com.
  ASSERT_EQ(list_.count, 3u);
  // Only the inner container was changed and asked to rebuild; the outer one
  // has nothing to take from it.
  EXPECT_EQ(fake_->changes.size(), 1u);
  int rebuilds = 0;
  for (std::uint32_t c : fake_->commands) rebuilds += c == 6;
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(list_.items[2].words[kItemFlags] & kItemInfected) << Status(2);
  EXPECT_TRUE(list_.items[1].words[kItemFlags] & kItemContainsInfected) << Status(1);
  EXPECT_TRUE(list_.items[0].words[kItemFlags] & kItemContainsInfected) << Status(0);
  // The one virus, two levels down, counts once at the top and is not added again for the inner
  // container.
  EXPECT_EQ(list_.items[0].words[kItemInfectedCount], 1u);
}

}  // namespace
}  // namespace orvex
