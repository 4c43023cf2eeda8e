/*
 * Checks how system events are found by comparing two snapshots, an earlier and a later one. The
 * first test builds snapshots by hand and changes one field at a time, the second checks which
 * file names count as program components, and the fixture tests take real snapshots of a test root
 * whose files they replace in between. The result is a bit mask in which an event's number is its
 * bit position.
 */
#include "outside/kernel/system_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "tests/support/signature_database.h"
#include "tests/support/test_root.h"

namespace orvex::kernel {
namespace {

namespace fs = std::filesystem;

// Only gains count: a new connection or logon, a higher database build, and a new or changed
// component. Losing a connection or a component, or finding a lower build, gives 0.
TEST(SystemEventsTest, ChangesBetweenTwoLooksAreTheEvents) {
  SystemSnapshot base;
  base.connections = {"ppp0"};
  base.signature_build = 100;
  base.components = {{"orvex", {1, 10}}, {"svc_orvex.so", {1, 20}}};
  base.logons = {"tty1/10/1000"};
  // Applies the change to a fresh copy of base, so the cases don't add up and each expected mask
  // comes from a single difference.
  const auto with = [&](auto change) {
    SystemSnapshot after = base;
    change(after);
    return SystemEventsBetween(base, after);
  };
  EXPECT_EQ(SystemEventsBetween(base, base), 0u);
  EXPECT_EQ(with([](SystemSnapshot& s) { s.connections.insert("tun0"); }), 1u << kEventConnection);
  EXPECT_EQ(with([](SystemSnapshot& s) { s.connections.clear(); }), 0u);  // going down is no event
  EXPECT_EQ(with([](SystemSnapshot& s) { s.signature_build = 101; }), 1u << kEventSignatureUpdate);
  EXPECT_EQ(with([](SystemSnapshot& s) { s.signature_build = 99; }), 0u);
  // One differing half of the stored pair is enough, here {1, 10} against {2, 10}.
  EXPECT_EQ(with([](SystemSnapshot& s) { s.components["orvex"].first = 2; }), 1u << kEventComponentUpdate);
  EXPECT_EQ(with([](SystemSnapshot& s) { s.components["ui_orvex.so"] = {3, 1}; }), 1u << kEventComponentUpdate);
  EXPECT_EQ(with([](SystemSnapshot& s) { s.components.erase("orvex"); }), 0u);
  EXPECT_EQ(with([](SystemSnapshot& s) { s.logons.insert("pts/0/11/1001"); }), 1u << kEventLogon);
  // A database that could not be read before is no update once it can.
  SystemSnapshot unread = base;
  // Build 0 stands for a database that wasn't read. Without this exception the step from 0 to 100
  // would look like an update.
  unread.signature_build = 0;
  EXPECT_EQ(SystemEventsBetween(unread, base), 0u);
}

// The name decides, not the extension alone: "orvex.002" is a component while "orvex.000" is not,
// and "orvexsvc" is one while "orvexsvc.service" is not.
TEST(SystemEventsTest, ProgramComponentsByName) {
  for (const char* name : {"orvex", "orvexsvc", "orvex.002", "orx.ovl", "svc_orvex.so", "liborvex_common.so"})
    EXPECT_TRUE(IsProgramComponent(name)) << name;
  for (const char* name : {"orvex.000", "orvex.log", "orvexsvc.service", "registry.db", "setup.xml", "logs"})
    EXPECT_FALSE(IsProgramComponent(name)) << name;
}

class SystemSnapshotTest : public orvex::testing::RootedTest {};

TEST_F(SystemSnapshotTest, AReplacedProgramFileIsAComponentUpdate) {
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("svc_orvex.so"), "old"));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("notes.txt"), "old"));
  const SystemSnapshot before = TakeSystemSnapshot(root());
  EXPECT_EQ(before.components.count("svc_orvex.so"), 1u);
  EXPECT_EQ(before.components.count("notes.txt"), 0u);
  EXPECT_EQ(before.signature_build, 0u);  // no database here
  // Connections and logons of the machine running the test may change between snapshots, so the
  // mask keeps just the component bit.
  EXPECT_EQ(SystemEventsBetween(before, TakeSystemSnapshot(root())) & (1u << kEventComponentUpdate), 0u);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("notes.txt"), "new"));
  EXPECT_EQ(SystemEventsBetween(before, TakeSystemSnapshot(root())) & (1u << kEventComponentUpdate), 0u);
  fs::remove(Path("svc_orvex.so"));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("svc_orvex.so"), "newer"));
  // Compares with the first snapshot again. The rewritten notes.txt was already shown to raise
  // nothing, so the bit must come from the replaced svc_orvex.so.
  EXPECT_NE(SystemEventsBetween(before, TakeSystemSnapshot(root())) & (1u << kEventComponentUpdate), 0u);
}

TEST_F(SystemSnapshotTest, AHigherDatabaseBuildIsASignatureUpdate) {
  orvex::testing::WriteSignatureDatabase(Path("orvex.000"), 100);
  const SystemSnapshot before = TakeSystemSnapshot(root());
  EXPECT_EQ(before.signature_build, 100u);
  EXPECT_EQ(before.components.count("orvex.000"), 0u);  // the database is no program
  orvex::testing::WriteSignatureDatabase(Path("orvex.000"), 101);
  const SystemSnapshot after = TakeSystemSnapshot(root());
  EXPECT_EQ(after.signature_build, 101u);
  // Logons are masked out because the test has no hold over them. The rest must equal the
  // signature bit exactly, so rewriting orvex.000 must not pass for a component update as well.
  EXPECT_EQ(SystemEventsBetween(before, after) & ~(1u << kEventLogon), 1u << kEventSignatureUpdate);
}

}  // namespace
}  // namespace orvex::kernel
