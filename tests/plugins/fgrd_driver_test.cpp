// The driver's service as the file monitor manages it: install, change,
// start type, existence and deletion, with the set-up log's lines.
#include "plugins/fgrd/fgrd_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "common/module_object.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "plugins/framework/setup_doc.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/test_root.h"

namespace orvex::fgrd {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;

// Holds one open set-up document for the length of a test. Its LOGPATH lies in the test's root, so
// what an install logs can be read back from setup.log.
class FgrdDriverServiceTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(orvex::testing::EnsureAdmin());
    // The document needs LOGPATH as a Windows path, while the test reads the log by its Linux
    // path; both name the same file.
    const std::string text = "<S><PACKAGE><SETUP INSTALLPATH=\"C:\\x\" LOGPATH=\"" +
                             win::Utf8FromWide(win::LinuxToWindowsPath(Path("setup.log"))) + "\" /></PACKAGE></S>";
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("setup.xml"), text));
    doc_ = SetupDocOpen(win::LinuxToWindowsPath(Path("setup.xml")).c_str(), ModuleId("FGRD"), kXmlFindOrCreate);
    ASSERT_NE(doc_, nullptr);
  }
  void TearDown() override {
    SetupDocFree(doc_);
    RootedTest::TearDown();
  }
  // Reads the registry directly, so the stored path is checked without help from the driver
  // functions under test. No key gives an empty text.
  std::u16string ImagePath() {
    RegistryKey key;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\FGRD", 0, win::KEY_READ,
                           key.out()) != win::ERROR_SUCCESS)
      return u"";
    WCHAR text[300] = {};
    ReadRegistryString(key.get(), u"ImagePath", text, 300);
    return text;
  }
  SetupDoc* doc_ = nullptr;
};

TEST_F(FgrdDriverServiceTest, InstallChangeStartTypeAndDelete) {
  EXPECT_EQ(DriverServiceExists(kDriverName), 0);
  // 7 is no start type answer in this test, so finding it again after the failed call proves that
  // the call left the variable alone.
  DWORD automatic = 7;
  EXPECT_EQ(DriverAutoStart(kDriverName, false, &automatic), 0);  // no service
  EXPECT_EQ(automatic, 7u);

  ASSERT_EQ(DriverServiceInstall(doc_, kDriverName, u"C:\\one\\fgrd.sys", false), 1);
  EXPECT_EQ(DriverServiceExists(kDriverName), 1);
  EXPECT_EQ(ImagePath(), u"C:\\one\\fgrd.sys");
  ASSERT_EQ(DriverAutoStart(kDriverName, false, &automatic), 1);
  EXPECT_EQ(automatic, 0u);

  // Installed again: the same service with the new path.
  ASSERT_EQ(DriverServiceInstall(doc_, kDriverName, u"C:\\two\\fgrd.sys", true), 1);
  EXPECT_EQ(ImagePath(), u"C:\\two\\fgrd.sys");
  ASSERT_EQ(DriverAutoStart(kDriverName, false, &automatic), 1);
  EXPECT_EQ(automatic, 1u);
  DWORD demand = 0;
  // With true the call sets the start type from the variable. The second install left 1, so the 0
  // read back next can only come from this call.
  ASSERT_EQ(DriverAutoStart(kDriverName, true, &demand), 1);
  ASSERT_EQ(DriverAutoStart(kDriverName, false, &automatic), 1);
  EXPECT_EQ(automatic, 0u);
  EXPECT_EQ(ReadFileBytes(Path("setup.log")), "");  // nothing failed

  // A service that does not run: starting it fails, stopping answers 1.
  EXPECT_EQ(DriverServiceStart(kDriverName), 0);
  EXPECT_EQ(DriverServiceStop(kDriverName), 1);
  EXPECT_EQ(DriverDeviceOpen(kDriverName, nullptr), 0);
  // The service is still installed though it never started, so the first deletion answers 1. With
  // nothing left, the second answers 0.
  EXPECT_EQ(DriverServiceDelete(kDriverName), 1);
  EXPECT_EQ(DriverServiceExists(kDriverName), 0);
  EXPECT_EQ(DriverServiceDelete(kDriverName), 0);
}

TEST_F(FgrdDriverServiceTest, AFailedInstallIsLoggedWithTheSystemError) {
  // A name the service manager refuses.
  EXPECT_EQ(DriverServiceInstall(doc_, u"FG\\RD", u"C:\\fgrd.sys", false), 0);
  const std::string log = ReadFileBytes(Path("setup.log"));
  // 123 is the system's ERROR_INVALID_NAME, caused here by the backslash in the service name.
  EXPECT_NE(log.find("FGRDPLG Status: InstallDriver - InstallDriver CreateService 123\r\n"), std::string::npos) << log;
  EXPECT_EQ(DriverServiceExists(kDriverName), 0);
}

}  // namespace
}  // namespace orvex::fgrd
