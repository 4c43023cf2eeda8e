// Network connections over the drive table's shares.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/wnet.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;

class WNetTest : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetWNetForTesting();
    std::filesystem::create_directories(Path("share"));
    DefineUncShare(u"\\\\srv\\upd", Path("share"));
  }
  void TearDown() override {
    ResetWNetForTesting();
    ResetDriveTable();
    RootedTest::TearDown();
  }
  DWORD Add(const char16_t* remote, const char16_t* user) {
    // lpRemoteName takes a writable pointer, so the literal is copied into a string that outlives
    // the call.
    std::u16string name(remote);
    NETRESOURCEW resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = name.data();
    return WNetAddConnection2W(&resource, u"pw", user, 0);
  }
};

TEST_F(WNetTest, MappedSharesConnectAndOthersAreNoNetPath) {
  EXPECT_EQ(Add(u"\\\\srv\\upd", nullptr), NO_ERROR);
  EXPECT_EQ(Add(u"\\\\SRV\\UPD\\", nullptr), NO_ERROR);  // again, any case
  EXPECT_EQ(Add(u"\\\\srv\\other", nullptr), ERROR_BAD_NETPATH);
  EXPECT_EQ(Add(u"\\\\elsewhere\\upd", nullptr), ERROR_BAD_NETPATH);
  EXPECT_EQ(Add(u"\\\\srv", nullptr), ERROR_BAD_NETPATH);
  EXPECT_EQ(WNetCancelConnection2W(u"\\\\srv\\upd", 0, TRUE), NO_ERROR);
  // The first cancel removed the connection, so nothing is left to cancel.
  EXPECT_EQ(WNetCancelConnection2W(u"\\\\srv\\upd", 0, TRUE), ERROR_NOT_CONNECTED);
}

TEST_F(WNetTest, AnotherUserOnAConnectedServerConflicts) {
  EXPECT_EQ(Add(u"\\\\srv\\upd", u"alice"), NO_ERROR);
  EXPECT_EQ(Add(u"\\\\srv\\upd", u"ALICE"), NO_ERROR);
  EXPECT_EQ(Add(u"\\\\srv\\upd", u"bob"), ERROR_SESSION_CREDENTIAL_CONFLICT);
  // Cancelling the server drops its connections.
  EXPECT_EQ(WNetCancelConnection2W(u"\\\\srv", 0, TRUE), NO_ERROR);
  // bob gets in only because the cancel above ended alice's session on the server.
  EXPECT_EQ(Add(u"\\\\srv\\upd", u"bob"), NO_ERROR);
}

TEST_F(WNetTest, ScriptedAnswersAndTheProvidersError) {
  ScriptWNetAnswersForTesting({ERROR_BUSY, ERROR_EXTENDED_ERROR}, 77, u"share offline", u"Test Network");
  EXPECT_EQ(Add(u"\\\\srv\\upd", nullptr), ERROR_BUSY);
  EXPECT_EQ(Add(u"\\\\srv\\upd", nullptr), ERROR_EXTENDED_ERROR);
  DWORD code = 0;
  WCHAR text[64], provider[64];
  ASSERT_EQ(WNetGetLastErrorW(&code, text, 64, provider, 64), NO_ERROR);
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(std::u16string(text), u"share offline");
  EXPECT_EQ(std::u16string(provider), u"Test Network");
  EXPECT_EQ(Add(u"\\\\srv\\upd", nullptr), NO_ERROR);  // the script is over
  // Scripted answers count as calls too: two from the script and the real one after it.
  EXPECT_EQ(WNetAddCallsForTesting(), 3);
}

}  // namespace
