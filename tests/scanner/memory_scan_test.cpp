// The memory scan on a real session of our engine files, with the loaded
// module list given by a list of real files.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/scan_settings.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/memory_scan.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/scanner/engine_file_session.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// What the module list query answers, and what the scan saw of the
// settings while it scanned.
std::u16string g_list;
win::DWORD g_status = 0;
int g_queries = 0;
ScanSession* g_session = nullptr;
std::uint32_t g_seen_log_all = 99, g_seen_acting = 99;

win::DWORD Query(void* buffer, win::DWORD size) {
  ++g_queries;
  if (g_session) {
    g_seen_log_all = g_session->settings.log_all;
    g_seen_acting = g_session->acting;
  }
  if (g_status != 0) return g_status;
  const std::size_t bytes = (g_list.size() + 1) * sizeof(char16_t);
  if (size < bytes) return kModuleListTooSmall;
  std::memcpy(buffer, g_list.c_str(), bytes);
  return 0;
}

class MemoryScanTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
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
    TearDown();
    SetUp();
    Open(c.variant);
    if (c.infected_module) AddModule("program", kCleanable);
    g_status = c.status;
    EXPECT_FALSE(ScanSystemMemory(session_, root_));
    EXPECT_EQ(Reported(), std::make_pair(c.type, c.code));
    EXPECT_EQ(g_queries, c.queries);
    EXPECT_EQ(session_->counters[0], 0u);
  }
}

TEST_F(MemoryScanTest, LogAllIsOffAndActingOnOnlyWhileMemoryIsScanned) {
  Open("orvex.000");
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
  EXPECT_EQ(g_queries, 1);
}

TEST_F(MemoryScanTest, AListLongerThanOneStepIsAskedForAgainWithMoreRoom) {
  Open("orvex.000");
  const std::u16string filler = win::LinuxToWindowsPath(Path("missing-" + std::string(200, 'x') + ".so"));
  for (int i = 0; i < 200; ++i) {
    g_list += filler;
    g_list.push_back(u'\0');
  }
  AddModule("program", kCleanable);
  ASSERT_GT(g_list.size() * 2, kModuleListStep);
  EXPECT_TRUE(ScanSystemMemory(session_, root_));
  EXPECT_EQ(g_queries, 2);
}

// The layer's list: a file this process maps executable is in it, once.
TEST_F(MemoryScanTest, LoadedModuleFilesListsMappedFilesOnceAndSaysWhenTheBufferIsShort) {
  const std::string file = Path("mapped.so");
  ASSERT_TRUE(testing::WriteFileBytes(file, std::string(8192, 'm')));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* first = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  void* second = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 4096);
  void* data = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  ASSERT_NE(first, MAP_FAILED);
  ASSERT_NE(second, MAP_FAILED);
  win::DWORD needed = 0;
  char16_t small[8];
  EXPECT_EQ(win::ListLoadedModuleFiles(small, sizeof small, &needed), win::MODULE_LIST_TOO_SMALL);
  ASSERT_GT(needed, sizeof small);
  std::vector<char16_t> list(needed / 2 + 4096);
  EXPECT_EQ(win::ListLoadedModuleFiles(list.data(), static_cast<win::DWORD>(list.size() * 2)), 0u);
  const std::u16string own = win::LinuxToWindowsPath(file);
  int seen = 0;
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
  list.assign(list.size() + 4096, 0);
  EXPECT_EQ(win::ListLoadedModuleFiles(list.data(), static_cast<win::DWORD>(list.size() * 2)), 0u);
  const std::u16string plain_windows = win::LinuxToWindowsPath(plain);
  for (std::size_t at = 0; list[at] != 0; at += std::u16string(list.data() + at).size() + 1)
    EXPECT_NE(std::u16string(list.data() + at), plain_windows);
  munmap(ro, 4096);
}

}  // namespace
}  // namespace orvex
