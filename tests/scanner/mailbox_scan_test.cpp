// The mailbox scan's store list in the scanner's own process, over the mail
// library copied beside this test: the stores as the profile's first
// targets and the stores a scan takes.
#include "scanner/app/mailbox_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scanner/app/scan_profile.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

class MailboxScanTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Three stores; the first is the default.
    std::string list;
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
      const std::string path = Path(name);
      for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(path + "/" + d);
      list += std::string(list.empty() ? "" : ";") + name + "=" + path;
    }
    setenv("ORVEX_MAILSTORES", list.c_str(), 1);
  }
  void TearDown() override {
    MapiStop();
    unsetenv("ORVEX_MAILSTORES");
    RootedTest::TearDown();
  }
  static void AddTarget(ScanProfileRecord* record, const std::u16string& path, std::uint32_t flags) {
    ProfileTarget& target = record->targets[record->target_count++];
    std::copy(path.begin(), path.end(), target.path);
    target.flags = flags;
  }
  static std::u16string PathOf(const ProfileTarget& target) { return target.path; }
};

TEST_F(MailboxScanTest, TheStoresBecomeTheFirstTargetsOnceEach) {
  ASSERT_EQ(MapiStart(), win::S_OK);
  ASSERT_EQ(IsMapiLoggedOn(), 1);
  ASSERT_EQ(MapiStoreCount(), 3);
  int is_default = -1;
  EXPECT_EQ(MapiStoreName(0, &is_default), "Alpha");
  EXPECT_EQ(is_default, 1);
  EXPECT_EQ(MapiStoreName(2, &is_default), "Gamma");
  EXPECT_EQ(is_default, 0);
  EXPECT_EQ(MapiStoreName(3, &is_default), "");

  auto record = std::make_unique<ScanProfileRecord>();
  SetScanProfileDefaults(record.get());
  ClearProfileTargets(record.get());
  AddTarget(record.get(), u"C:\\data\\", kTargetFolder | kTargetSelected);
  AddTarget(record.get(), u"BETA", kTargetMailStore | kTargetSelected);  // saved before, another spelling
  AddMailStoreTargets(record.get());
  ASSERT_EQ(record->target_count, 4u);
  EXPECT_EQ(PathOf(record->targets[0]), u"Alpha");
  EXPECT_EQ(record->targets[0].flags, kTargetMailStore);
  EXPECT_EQ(PathOf(record->targets[1]), u"Gamma");
  EXPECT_EQ(PathOf(record->targets[2]), u"C:\\data\\");
  EXPECT_EQ(PathOf(record->targets[3]), u"BETA");

  // As the targets page: the default store unless the command line starts
  // the scan, then each store target's own check.
  EXPECT_EQ(CollectMailStores(*record, false), (std::vector<int>{1}));
  EXPECT_EQ(CollectMailStores(*record, true), (std::vector<int>{1}));
  record->targets[0].flags |= kTargetSelected;
  EXPECT_EQ(CollectMailStores(*record, true), (std::vector<int>{0, 1}));
  ClearProfileTargets(record.get());
  EXPECT_EQ(CollectMailStores(*record, false), (std::vector<int>{0}));
  EXPECT_TRUE(CollectMailStores(*record, true).empty());
}

TEST_F(MailboxScanTest, AFullTargetListTakesNoStore) {
  ASSERT_EQ(MapiStart(), win::S_OK);
  auto record = std::make_unique<ScanProfileRecord>();
  SetScanProfileDefaults(record.get());
  ClearProfileTargets(record.get());
  for (std::uint32_t i = 0; i < kMaxProfileTargets; ++i) AddTarget(record.get(), u"C:\\x" + std::u16string(1, u'a' + i % 26), 0);
  AddMailStoreTargets(record.get());
  EXPECT_EQ(record->target_count, kMaxProfileTargets);
  EXPECT_EQ(PathOf(record->targets[0]), u"C:\\xa");
}

TEST_F(MailboxScanTest, AfterTheStopNothingIsLoggedOn) {
  ASSERT_EQ(MapiStart(), win::S_OK);
  MapiStop();
  EXPECT_EQ(IsMapiLoggedOn(), 0);
  EXPECT_EQ(MapiStoreCount(), 0);
  setenv("ORVEX_MAILSTORES", "", 1);
  EXPECT_LT(MapiStart(), 0);  // no store: the logon fails
  EXPECT_EQ(IsMapiLoggedOn(), 0);
}

}  // namespace
}  // namespace orvex
