// The e-mail client monitor's install run by the set-up host beside the
// mail-API stand-in: the product's old message service leaves the default
// profile and "mapisvc.inf", and the install goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "outside/mapi/message_services.h"
#include "platform/errors.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::RunProgram;
using orvex::testing::WriteFileBytes;

// ORVEX_BIN_DIR is a string literal joined at compile time, so the tests start the built set-up
// program as a child process and hand it the built plug-in.
const std::string kSetup = ORVEX_BIN_DIR "/orvexsetup";
const std::string kPlugin = ORVEX_BIN_DIR "/svc_mgrd.so";

class MgrdInstallTest : public RootedTest {
 protected:
  // A failed ASSERT here returns from this helper but not from the test that called it.
  void AddService(const char16_t* id, const char16_t* name) {
    RegistryKey key;
    const std::u16string path = std::u16string(mapi::kMessageServicesKey) + u"\\" + id;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_CURRENT_USER, path.c_str(), key.out(), win::KEY_ALL_ACCESS), 0);
    // The two helpers report success differently: 0 from the open above, 1 from this write.
    ASSERT_EQ(WriteRegistryString(key.get(), u"Display Name", name), 1);
  }
  // Opens without creating, so asking cannot bring the key into being; a failure of any kind
  // counts as "not there".
  bool HasService(const char16_t* id) {
    RegistryKey key;
    const std::u16string path = std::u16string(mapi::kMessageServicesKey) + u"\\" + id;
    return win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, key.out()) == win::ERROR_SUCCESS;
  }
  std::string ServiceFile() {
    WCHAR folder[win::MAX_PATH] = {};
    win::GetSystemDirectoryW(folder, win::MAX_PATH);
    return win::WindowsToLinuxPath(std::u16string(folder) + u"\\mapisvc.inf");
  }
  // The folder, the extension file and the registry value must be in place before the child
  // starts, since it finds the product through them. Returns the child's exit code; its output
  // stays in out.txt for the failure message.
  int Install() {
    const std::string install = Path("install");
    fs::create_directories(install);
    EXPECT_TRUE(WriteFileBytes(install + "/Mgrd.so", "extension"));
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(install) + u"\\").c_str());
    return RunProgram(kSetup, {"install", kPlugin}, Path("out.txt"), Path("out.txt"));
  }
};

constexpr const char16_t* kOldId = u"0102030405060708090A0B0C0D0E0F10";
constexpr const char16_t* kOtherId = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0";

TEST_F(MgrdInstallTest, TheOldMailServiceLeavesTheProfileAndTheServiceFile) {
  AddService(kOldId, u"ORX Mail Scanner");
  AddService(kOtherId, u"Personal Folders");
  fs::create_directories(fs::path(ServiceFile()).parent_path());
  // The old service is a chain: its line in [Services] names a section, whose Providers entry
  // names [OMS], which names the DLL. The MSPST lines are a second service that has to survive the
  // edit.
  ASSERT_TRUE(WriteFileBytes(ServiceFile(),
                             "[Services]\r\nORX Mail Scanner=ORX Mail Scanner\r\nMSPST MS=Personal Folders\r\n"
                             "[ORX Mail Scanner]\r\nProviders=OMS\r\n[OMS]\r\nPR_PROVIDER_DLL_NAME=oms.dll\r\n"
                             "[MSPST MS]\r\nProviders=MSPST\r\n"));
  orvex::testing::WriteText(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\OMS", u"Filename", u"oms.dll");
  EXPECT_EQ(Install(), 0) << ReadFileBytes(Path("out.txt"));
  EXPECT_FALSE(HasService(kOldId));
  EXPECT_TRUE(HasService(kOtherId));
  const std::string file = ReadFileBytes(ServiceFile());
  // The name stands in the [Services] line and in the section's header, so this one search proves
  // both gone; [OMS] does not contain it and needs its own.
  EXPECT_EQ(file.find("ORX Mail Scanner"), std::string::npos) << file;
  EXPECT_EQ(file.find("[OMS]"), std::string::npos) << file;
  EXPECT_NE(file.find("MSPST MS=Personal Folders"), std::string::npos) << file;
  EXPECT_NE(file.find("[MSPST MS]"), std::string::npos) << file;
  EXPECT_FALSE(orvex::testing::Exists(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\OMS"));
  EXPECT_TRUE(orvex::testing::Exists(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\MGRD"));
  EXPECT_NE(ReadText(u"SOFTWARE\\Microsoft\\Exchange\\Client\\Extensions", u"Orvex Mgrd"), u"<none>");
}

// The counterpart: with nothing old to remove, the install must still end with 0 and leave the
// other service's entry alone.
TEST_F(MgrdInstallTest, AProfileWithoutTheOldServiceKeepsItsFile) {
  AddService(kOtherId, u"Personal Folders");
  fs::create_directories(fs::path(ServiceFile()).parent_path());
  const std::string text = "[Services]\r\nMSPST MS=Personal Folders\r\n[MSPST MS]\r\nProviders=MSPST\r\n";
  ASSERT_TRUE(WriteFileBytes(ServiceFile(), text));
  EXPECT_EQ(Install(), 0) << ReadFileBytes(Path("out.txt"));
  EXPECT_TRUE(HasService(kOtherId));
  EXPECT_NE(ReadFileBytes(ServiceFile()).find("MSPST MS=Personal Folders"), std::string::npos);
}

}  // namespace
}  // namespace orvex
