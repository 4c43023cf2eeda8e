// The memory scan on a real session of our engine files, with the loaded
// module list given by a list of real files.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include "common/scan_settings.h"
#include "common/system_helpers.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/served_devices.h"
#include "platform/system.h"
#include "platform/text.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/memory_scan.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/scanner/engine_file_session.h"
#include "tests/scanner/ninety_five.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// What the module list query answers, and what the scan saw of the
// settings while it scanned.
std::u16string g_list;
win::DWORD g_status = 0;
int g_queries = 0;
ScanSession* g_session = nullptr;
// The start value 99 is neither 0 nor 1, so a comparison with either fails if the query never ran.
std::uint32_t g_seen_log_all = 99, g_seen_acting = 99;

// Answers for the layer's module list. The settings are noted before the status is looked at, so a
// query that fails still counts and still leaves its snapshot.
win::DWORD Query(void* buffer, win::DWORD size) {
  ++g_queries;
  if (g_session) {
    g_seen_log_all = g_session->settings.log_all;
    g_seen_acting = g_session->acting;
  }
  if (g_status != 0) return g_status;
  // Each name in g_list already ends in a zero, and the extra unit takes the string's own
  // terminator, so the list ends with an empty name. Names of 3 and 4 characters need 4 + 5 + 1 =
  // 10 units, or 20 bytes; an empty list needs 2 bytes.
  const std::size_t bytes = (g_list.size() + 1) * sizeof(char16_t);
  if (size < bytes) return kModuleListTooSmall;
  std::memcpy(buffer, g_list.c_str(), bytes);
  return 0;
}

// Holds one session, one result list and the record of the memory object. A test calls Open first,
// then AddModule for each file in the order the scan should meet them, then the scan.
class MemoryScanTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The session starts as all zeroes and comes from calloc, so TearDown has to empty it with
    // ClearSession and give it back with free, not delete.
    session_ = static_cast<ScanSession*>(std::calloc(1, sizeof(ScanSession)));
    InitResultList(&list_);
    g_list.clear();
    g_status = 0;
    g_queries = 0;
    g_session = session_;
    SetLoadedModulesQuery(Query);
  }
  void TearDown() override {
    SetLoadedModulesQuery(nullptr);
    g_session = nullptr;
    // A test that never calls Open, such as the one on mapped files, leaves root_ null and the
    // session still zeroed. After an infected scan the record's path is already 0 when it gets
    // here.
    if (root_) {
      FreeGuestBlock(root_->path);
      FreeGuestBlock(root_->display_name);
      FreeObjectRecord(root_);
    }
    FreeResultList(&list_);
    CloseEngineSession(session_);
    ClearSession(session_);
    std::free(session_);
    RootedTest::TearDown();
  }
  // Installs the engine variant under the test's root, opens the session on it and builds the ?MEM
  // record. The defaults are filled in before the memory target is switched on, or they could
  // overwrite it, and both come before the settings are applied.
  void Open(const std::string& variant) {
    const std::u16string folder = testing::InstallTestEngine(Path("engine"), variant);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(OpenEngineSession(session_, folder.c_str(), 0), 0);
    DefaultScanSettings(&session_->settings, nullptr, 0, 0);
    session_->settings.targets[kTargetMem].enable = 1;
    session_->result_text_mode = 2;
    ASSERT_EQ(ApplySessionSettings(session_), 1);
    root_ = NewObjectRecord();
    root_->session = SessionToken(session_);
    root_->result_index = -1;
    root_->kind = kKindMemory;
    root_->path = NewGuestText(u"?MEM");
    root_->display_name = NewGuestText(u"?MEM");
    root_->allowed_actions = 0xFFFFFFFFu;
    AttachResultList(root_, &list_);
  }
  // Writes a real file and appends its Windows path to g_list. The explicit zero separates the
  // names; Query adds the one that closes the list.
  void AddModule(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(testing::WriteFileBytes(Path(name), bytes));
    g_list += win::LinuxToWindowsPath(Path(name));
    g_list.push_back(u'\0');
  }
  // The last report of the memory object: its type and code.
  std::pair<std::uint32_t, std::uint32_t> Reported() const { return {root_->report_type, root_->report_code}; }

  ScanSession* session_ = nullptr;
  ResultList list_{};
  ObjectRecord* root_ = nullptr;
};

const std::string kCleanable = std::string("ELF ") + ORVEX_MARK_CLEANABLE + " tail";

// Three files carry the mark, but only the second in the list may be reported. A scan that went on
// to later.so.6 would raise the counter and the result count to 2.
TEST_F(MemoryScanTest, TheFirstInfectedModuleFileEndsTheScan) {
  Open("orvex.000");
  AddModule("clean.so", "nothing here");
  AddModule("program", kCleanable);                // no extension: a Linux program
  AddModule("later.so.6", kCleanable);             // never reached
  AddModule("notes.txt", kCleanable);              // not a module file the engine scans
  EXPECT_TRUE(ScanSystemMemory(session_, root_));
  EXPECT_EQ(session_->counters[0], 1u);
  EXPECT_EQ(root_->path, 0u);
  ASSERT_EQ(list_.count, 1u);
  const std::u16string object = list_.items[0].object;
  EXPECT_NE(object.find(u"MEMFILE"), std::u16string::npos);
  // The record doubles its backslashes.
  std::u16string program;
  for (char16_t c : win::LinuxToWindowsPath(Path("program"))) program += c == u'\\' ? u"\\\\" : std::u16string(1, c);
  EXPECT_NE(object.find(u"%MEMFILE=\"" + program + u"\""), std::u16string::npos) << win::Utf8FromWide(object);
}

// None of these outcomes is an infection, so each scan returns false and the report alone tells
// them apart. The low capability engine gives up before the module list is asked for, hence 0
// queries even though an infected file is listed.
TEST_F(MemoryScanTest, EachOutcomeGivesItsReport) {
  struct Case {
    const char* variant;
    win::DWORD status;
    bool infected_module;
    std::uint32_t type, code;
    int queries;
  };
  const Case cases[] = {
      {"orvex.000", 0, false, kReportClean, 0, 1},
      {"orvex.000", 1, false, kReportError, kReportMemoryNotScannable, 1},  // no module to ask
      {"orvex-lowcap.000", 0, true, kReportError, kReportEngineCannotScanMemory, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + std::to_string(c.status));
    // The framework has already run SetUp and will run TearDown after the body, so each case tears
    // down first and sets up again. That keeps the pairs matched and gives each case a fresh
    // session and a query count of 0.
    TearDown();
    SetUp();
    Open(c.variant);
    if (c.infected_module) AddModule("program", kCleanable);
    // Has to follow SetUp, which puts the status back to 0.
    g_status = c.status;
    EXPECT_FALSE(ScanSystemMemory(session_, root_));
    EXPECT_EQ(Reported(), std::make_pair(c.type, c.code));
    EXPECT_EQ(g_queries, c.queries);
    EXPECT_EQ(session_->counters[0], 0u);
  }
}

TEST_F(MemoryScanTest, LogAllIsOffAndActingOnOnlyWhileMemoryIsScanned) {
  Open("orvex.000");
  // Both values are the opposite of what the scan should use, so the snapshot shows the change and
  // the checks after the scan show that the old values came back.
  session_->settings.log_all = 1;
  session_->settings.unsaved_option2 = 1;
  session_->acting = 0;
  AddModule("clean.so", "nothing here");
  EXPECT_FALSE(ScanSystemMemory(session_, root_));
  EXPECT_EQ(g_seen_log_all, 0u);
  EXPECT_EQ(g_seen_acting, 1u);
  EXPECT_EQ(session_->settings.log_all, 1u);
  EXPECT_EQ(session_->settings.unsaved_option2, 1u);
  EXPECT_EQ(session_->acting, 0u);
  // Off: nothing is asked.
  session_->settings.targets[kTargetMem].enable = 0;
  EXPECT_FALSE(ScanSystemMemory(session_, root_));
  // Still the one query of the first scan: the disabled target returns before asking.
  EXPECT_EQ(g_queries, 1);
}

TEST_F(MemoryScanTest, AListLongerThanOneStepIsAskedForAgainWithMoreRoom) {
  Open("orvex.000");
  // The last part of this path alone has 8 + 200 + 3 = 211 characters, so 200 copies with their
  // zeroes pass 42,000 units, or 84,000 bytes. No such file exists, so the scan must also get past
  // names it cannot open to reach the infected one at the end.
  const std::u16string filler = win::LinuxToWindowsPath(Path("missing-" + std::string(200, 'x') + ".so"));
  for (int i = 0; i < 200; ++i) {
    g_list += filler;
    g_list.push_back(u'\0');
  }
  AddModule("program", kCleanable);
  ASSERT_GT(g_list.size() * 2, kModuleListStep);
  EXPECT_TRUE(ScanSystemMemory(session_, root_));
  // One query that finds the buffer too small and one that fits.
  EXPECT_EQ(g_queries, 2);
}

// The layer's list: a file this process maps executable is in it, once.
TEST_F(MemoryScanTest, LoadedModuleFilesListsMappedFilesOnceAndSaysWhenTheBufferIsShort) {
  const std::string file = Path("mapped.so");
  ASSERT_TRUE(testing::WriteFileBytes(file, std::string(8192, 'm')));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* first = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  // The same file is mapped executable twice, at its first and second page, and once more for
  // reading only. The list must still name it once.
  void* second = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 4096);
  void* data = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  // A mapping stays in place after its descriptor is closed, so the file is still listed below.
  close(fd);
  ASSERT_NE(first, MAP_FAILED);
  ASSERT_NE(second, MAP_FAILED);
  win::DWORD needed = 0;
  char16_t small[8];
  EXPECT_EQ(win::ListLoadedModuleFiles(small, sizeof small, &needed), win::MODULE_LIST_TOO_SMALL);
  ASSERT_GT(needed, sizeof small);
  // The needed size is in bytes, so half of it is the count of units. The 4,096 spare units leave
  // room for modules that get mapped between the two calls.
  std::vector<char16_t> list(needed / 2 + 4096);
  EXPECT_EQ(win::ListLoadedModuleFiles(list.data(), static_cast<win::DWORD>(list.size() * 2)), 0u);
  const std::u16string own = win::LinuxToWindowsPath(file);
  int seen = 0;
  // Steps over each name and its zero until an empty name. For "ab", "c" and the closing zero, the
  // positions are 0, 3 and 5, where it stops.
  for (std::size_t at = 0; list[at] != 0; at += std::u16string(list.data() + at).size() + 1)
    if (std::u16string(list.data() + at) == own) ++seen;
  EXPECT_EQ(seen, 1);
  munmap(first, 4096);
  munmap(second, 4096);
  munmap(data, 4096);
  // Read-only mappings are no module files.
  const std::string plain = Path("plain.so");
  ASSERT_TRUE(testing::WriteFileBytes(plain, std::string(4096, 'p')));
  const int fd2 = open(plain.c_str(), O_RDONLY);
  void* ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd2, 0);
  close(fd2);
  // Wiped as well as enlarged, so no name from the first listing is left to be found.
  list.assign(list.size() + 4096, 0);
  EXPECT_EQ(win::ListLoadedModuleFiles(list.data(), static_cast<win::DWORD>(list.size() * 2)), 0u);
  const std::u16string plain_windows = win::LinuxToWindowsPath(plain);
  for (std::size_t at = 0; list[at] != 0; at += std::u16string(list.data() + at).size() + 1)
    EXPECT_NE(std::u16string(list.data() + at), plain_windows);
  munmap(ro, 4096);
}


// ---- Windows 9x: the memory driver's blocks and addresses ------------------

// A memory driver served by this process: it answers its block list and
// addresses as the test sets them and records each request.
class MemoryDriver {
 public:
  win::DWORD Serve() {
    // The handler can run on another thread than the test, so the request log is kept under the
    // lock. The blocks and addresses are not locked: a test sets them before it starts a scan.
    return server_.Serve(u"orvexm1.vxd", [this](std::shared_ptr<win::DeviceCall> call) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(call->code());
      switch (call->code()) {
        case kMemoryDriverBlockList: call->Complete(0, &blocks, sizeof blocks); break;
        case kMemoryDriverRelease: call->Complete(0); break;
        case kMemoryDriverAddressList:
          // The size is in bytes, four for each address; with no addresses the answer is empty but
          // still a success.
          call->Complete(0, addresses.data(), static_cast<win::DWORD>(addresses.size() * 4));
          break;
        default: call->Complete(1); break;
      }
    });
  }
  std::vector<win::DWORD> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  MemoryDriverBlocks blocks{};
  std::vector<std::uint32_t> addresses;

 private:
  win::DeviceServer server_;
  std::mutex mutex_;
  std::vector<win::DWORD> requests_;
};

class MemoryScan9xTest : public MemoryScanTest {
 protected:
  // 4 MiB, which leaves room for the blocks near the start, the unreadable page at 0xA0000 and the
  // block list at 0x300000.
  static constexpr std::size_t kRegion = 4 << 20;
  void SetUp() override {
    MemoryScanTest::SetUp();
    // The driver hands out 32-bit addresses: the blocks lie below 4 GiB.
    void* region = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    region_ = static_cast<std::uint8_t*>(region);
    // One page nobody may read.
    ASSERT_EQ(mprotect(region_ + kUnreadable, 4096, PROT_NONE), 0);
    Open("orvex.000");
  }
  void TearDown() override {
    win::ResetEmulatedPlatformForTesting();
    ResetSystemHelpersForTesting();
    if (region_) munmap(region_, kRegion);
    region_ = nullptr;
    MemoryScanTest::TearDown();
  }
  // The cast loses nothing, since MAP_32BIT keeps the region within 32-bit addresses.
  std::uint32_t At(std::size_t offset) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(region_ + offset));
  }
  void Infect(std::size_t offset) { std::memcpy(region_ + offset, ORVEX_SAMPLE_EICAR, ORVEX_SAMPLE_EICAR_LENGTH); }
  // The block list as 32-bit addresses at `offset` of the region.
  void SetBlocks(std::size_t first, std::vector<std::size_t> list, std::size_t list_at = 0x300000) {
    driver_.blocks.first_block = At(first);
    driver_.blocks.list = At(list_at);
    driver_.blocks.count = static_cast<std::uint32_t>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t address = At(list[i]);
      std::memcpy(region_ + list_at + 4 * i, &address, 4);
    }
  }

  static constexpr std::size_t kUnreadable = 0xA0000;
  std::uint8_t* region_ = nullptr;
  MemoryDriver driver_;
};

TEST_F(MemoryScan9xTest, WithoutTheDriverMemoryCannotBeScanned) {
  // This call goes straight to the 9x scan; ScanSystemMemory takes that way only after the switch
  // below.
  EXPECT_EQ(ScanMemory9x(session_, root_), kMemoryNotScannable);
  // On 9x the memory object says so with code 8.
  testing::SwitchToNinetyFive();
  EXPECT_FALSE(ScanSystemMemory(session_, root_));
  EXPECT_EQ(Reported(), std::make_pair(kReportError, kReportMemoryNotScannable));
}

TEST_F(MemoryScan9xTest, AnInfectedDriverBlockEndsTheWalkWithThree) {
  ASSERT_EQ(driver_.Serve(), 0u);
  Infect(0x60000 + 100);
  Infect(0x80000 + 100);  // never reached
  AddModule("program", kCleanable);  // never asked for
  SetBlocks(0x20000, {0x20000, 0x40000, 0x60000, 0x80000});
  EXPECT_EQ(ScanMemory9x(session_, root_), kMemoryDriverBlockInfected);
  // No third request follows: an infected block ends the scan before the module files and the
  // address list.
  EXPECT_EQ(driver_.Requests(), (std::vector<win::DWORD>{1, 2}));
  EXPECT_EQ(g_queries, 0);
  ASSERT_EQ(list_.count, 1u);
  EXPECT_NE(std::u16string(list_.items[0].object).find(u"?MEM"), std::u16string::npos);
}

TEST_F(MemoryScan9xTest, EachBlockIsSeenWithTheBytesBelowIt) {
  ASSERT_EQ(driver_.Serve(), 0u);
  // The sample starts at 0x3EC78, outside the block at 0x40000 and far above the first block's end
  // at 0x22800, so only the bytes looked at below the block can show it.
  Infect(0x40000 - 5000);
  SetBlocks(0x20000, {0x40000});
  EXPECT_EQ(ScanMemory9x(session_, root_), kMemoryDriverBlockInfected);
  // The window reaches the last byte of the block's own 10,240.
  Infect(0x20000 + kMemoryBlockBytes - ORVEX_SAMPLE_EICAR_LENGTH);
  int infected = 0;
  EXPECT_TRUE(ScanMemoryWindow(session_, root_, At(0x20000), &infected));
  EXPECT_EQ(infected, 1);
}

TEST_F(MemoryScan9xTest, MemoryThatCannotBeReadEndsTheWalkQuietly) {
  ASSERT_EQ(driver_.Serve(), 0u);
  Infect(0x60000 + 100);
  // The unreadable page lies in the second block's window: the walk stops
  // there and the infected block after it is never read.
  SetBlocks(0x20000, {0x40000, kUnreadable + 4096, 0x60000});
  EXPECT_EQ(ScanMemory9x(session_, root_), kMemoryClean);
  // The quiet end counts as clean, so the scan goes on to the address list, which is empty here.
  EXPECT_EQ(driver_.Requests(), (std::vector<win::DWORD>{1, 2, 5}));
  // A list that cannot be read ends the walk too.
  SetBlocks(0x20000, {}, 0);
  // Set after SetBlocks, which writes both the list address and the count.
  driver_.blocks.list = At(kUnreadable);
  driver_.blocks.count = 3;
  EXPECT_EQ(ScanMemory9x(session_, root_), kMemoryClean);
  // Starting from 7 shows that a failed read still sets the result to 0.
  int infected = 7;
  EXPECT_FALSE(ScanMemoryAt(session_, root_, At(kUnreadable), &infected));
  EXPECT_EQ(infected, 0);
}

TEST_F(MemoryScan9xTest, AnInfectedModuleFileGivesFourBeforeTheAddressesAreAsked) {
  ASSERT_EQ(driver_.Serve(), 0u);
  SetBlocks(0x20000, {0x40000});
  AddModule("program", kCleanable);
  EXPECT_EQ(ScanMemory9x(session_, root_), kMemoryModuleInfected);
  EXPECT_EQ(driver_.Requests(), (std::vector<win::DWORD>{1, 2}));
  EXPECT_EQ(g_queries, 1);
}

TEST_F(MemoryScan9xTest, EachAddressIsSeenAtItselfAndFarAboveIt) {
  ASSERT_EQ(driver_.Serve(), 0u);
  SetBlocks(0x20000, {});
  // Lies 50 bytes into the look that starts 645,120 above 0x100000. From 0x100001 it is 49 bytes
  // in; from 0x100000 + 10240 the look starts at 655,360, which is 10,190 bytes too far.
  const std::size_t far = 0x100000 + 645120 + 50;
  Infect(far);
  struct Case {
    std::vector<std::uint32_t> addresses;
    int result;
  };
  const Case cases[] = {
      {{}, kMemoryClean},
      {{At(0x200000)}, kMemoryClean},
      {{At(kUnreadable), At(0x100000)}, kMemoryBlockInfected},  // unreadable: quietly clean
      {{At(0x100000), At(0x200000)}, kMemoryBlockInfected},       // the first infected ends the list
      {{At(0x200000), At(0x100000 + 1)}, kMemoryBlockInfected},
      {{At(0x100000 + 10240)}, kMemoryClean},                     // the look above starts past it
      {{At(far - 10)}, kMemoryBlockInfected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses.size());
    driver_.addresses = c.addresses;
    EXPECT_EQ(ScanMemory9x(session_, root_), c.result);
  }
  const std::vector<win::DWORD> requests = driver_.Requests();
  // The driver is kept for all seven cases, so its log adds up to 21: three requests a scan,
  // whatever the result.
  EXPECT_EQ(requests.size(), 3 * std::size(cases));
}

TEST_F(MemoryScan9xTest, On9xTheMemoryObjectReportsTheInfectedBlock) {
  ASSERT_EQ(driver_.Serve(), 0u);
  // The sample sits on the block's first byte, where the bytes below the block end and its own
  // begin.
  Infect(0x40000);
  SetBlocks(0x20000, {0x40000});
  testing::SwitchToNinetyFive();
  EXPECT_TRUE(ScanSystemMemory(session_, root_));
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(g_queries, 0);
}

}  // namespace
}  // namespace orvex
