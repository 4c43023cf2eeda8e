// The store monitor's view of the mail server: version detection on
// resource-only store files, the scan library's registration, the old
// rules' migration and the set-up steps over real setup documents.
#include "plugins/sgrd/sgrd_exchange.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/message_doc.h"
#include "common/module_object.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/sgrd/sgrd_settings.h"
#include "tests/support/install_dir.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex::sgrd {
namespace {

using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::WriteDword;
using orvex::testing::WriteFileBytes;
using orvex::testing::WriteText;

// Checks the code that deals with the mail server by planting registry values or files, running
// one function and reading back what it left. The first tests call the version, registration and
// migration functions directly. The set-up tests go through the module's exported exeProc instead:
// WriteDocument puts a fresh setup.xml in the test root, Run hands it over with an action, and
// DocumentValue reads what the action saved in it, while ReadDword and ReadText show the registry
// side.
const std::u16string kSettingsKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\SGRD\\Settings";

// Starts from a marker value, so a key that cannot be opened shows up as 0xDEADDEAD in a failed
// comparison and not as a plausible 0.
DWORD ReadDword(const std::u16string& path, const char16_t* name) {
  Key key;
  DWORD value = 0xDEADDEAD;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) != 0) return value;
  ReadRegistryDword(key, name, &value);
  return value;
}

// The path is put in Windows form because that is how ImagePath holds it.
std::u16string Fixture(const std::string& name) {
  return win::LinuxToWindowsPath(std::string(ORVEX_STORE_FIXTURES) + "/" + name + ".so");
}

class SgrdExchangeTest : public RootedTest {};

TEST_F(SgrdExchangeTest, DetectsTheStoreVersionAndWhetherItIsSupported) {
  // The rows set the limits of support: 5.5 from service pack 3, 6.0 from service pack 1, none of
  // 6.1 to 6.4, then 6.5 and 8.0 without any pack. In the text 6.0 is 2000 and 6.5 is 2003, the
  // others keep their numbers, and a pack of 0 adds no suffix. The row with service_pack_4b
  // expects 4, so neither the case of the words nor the letter after the digit may matter.
  struct Case {
    const char* fixture;
    DWORD major, minor, service_pack;
    bool supported;
    std::u16string text;
  } cases[] = {
      {"store_5_5Service_Pack_2", 5, 5, 2, false, u"5.5 SP2"},
      {"store_5_5Service_Pack_3", 5, 5, 3, true, u"5.5 SP3"},
      {"store_5_5service_pack_4b", 5, 5, 4, true, u"5.5 SP4"},
      {"store_6_0", 6, 0, 0, false, u"2000"},
      {"store_6_0Service_Pack_1", 6, 0, 1, true, u"2000 SP1"},
      {"store_6_1", 6, 1, 0, false, u"6.1"},
      {"store_6_2", 6, 2, 0, false, u"6.2"},
      {"store_6_3", 6, 3, 0, false, u"6.3"},
      {"store_6_4", 6, 4, 0, false, u"6.4"},
      {"store_6_5", 6, 5, 0, true, u"2003"},
      {"store_8_0", 8, 0, 0, true, u"8.0"},
  };
  for (const Case& c : cases) {
    // Quoted, with blanks around, as service paths are written.
    WriteText(kStoreServiceKey, u"ImagePath", (u"  \"" + Fixture(c.fixture) + u"\"  -service").c_str());
    ExchangeVersion v;
    ASSERT_TRUE(DetectExchangeVersion(&v.major, &v.minor, &v.service_pack)) << c.fixture;
    EXPECT_EQ(v.major, c.major) << c.fixture;
    EXPECT_EQ(v.minor, c.minor) << c.fixture;
    EXPECT_EQ(v.service_pack, c.service_pack) << c.fixture;
    EXPECT_EQ(IsExchangeSupported(v), c.supported) << c.fixture;
    EXPECT_EQ(ExchangeVersionText(v), c.text) << c.fixture;
  }
}

TEST_F(SgrdExchangeTest, NoStoreNoVersion) {
  // Seeded with 7 so that the 0 checked below proves a failed detection clears what it was given.
  ExchangeVersion v{7, 7, 7};
  EXPECT_FALSE(DetectExchangeVersion(&v.major, &v.minor, &v.service_pack));
  EXPECT_EQ(v.major, 0u);
  // A path to nothing, and a file without a version resource.
  WriteText(kStoreServiceKey, u"ImagePath", win::LinuxToWindowsPath(Path("missing.exe")).c_str());
  EXPECT_FALSE(DetectExchangeVersion(&v.major, &v.minor, &v.service_pack));
  ASSERT_TRUE(WriteFileBytes(Path("store.exe"), "#!/bin/sh\n"));
  WriteText(kStoreServiceKey, u"ImagePath", (win::LinuxToWindowsPath(Path("store.exe")) + u"   ").c_str());
  EXPECT_FALSE(DetectExchangeVersion(&v.major, &v.minor, &v.service_pack));
}

TEST_F(SgrdExchangeTest, ReloadCounterRunsToNinetyNineThenZero) {
  // One is added up to 99 and then the count starts again at 0. Values past the range, negative
  // ones and text without a usable number also give 0: Reload=500 does not become 501, nor
  // Reload=-5 become -4.
  struct Case {
    const char16_t* parameters;
    DWORD next;
  } cases[] = {{u"Reload=0", 1}, {u"Reload=41", 42}, {u"Reload=98", 99}, {u"Reload=99", 0}, {u"Reload=500", 0},
               {u"", 0},         {u"Reload=", 0},    {u"Other=3", 0},    {u"Reload=-5", 0}};
  for (const Case& c : cases) EXPECT_EQ(NextReloadCounter(c.parameters), c.next) << win::Utf8FromWide(c.parameters);
}

TEST_F(SgrdExchangeTest, RegistersTheLibraryWithVersionAndRescanArithmetic) {
  // The Library path expected further down is built from this install directory.
  ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
  // Version is the database times 100 plus a rescan stamp, and the rescan status carries that
  // stamp in both halves. With database 7, a stored 702 and a status of 0x00050005, the larger
  // stamp wins: 705 and 0x00050005. A stored 500 belongs to an older database, so the stamp
  // restarts at 0 and gives 700. A stored 812 is newer and stays, and its stamp 12 gives
  // 0x000C000C.
  struct Case {
    const char* name;
    DWORD stored_version;  // 0xFFFFFFFF: none
    DWORD rescan_status;
    DWORD database;
    DWORD version, rescan;
  } cases[] = {
      {"first registration", 0xFFFFFFFF, 0xFFFFFFFF, 7, 700, 0},
      {"older stored version", 500, 0x00030003, 7, 700, 0},
      {"same version, stamp ahead", 703, 0x00010001, 7, 703, 0x00030003},
      {"same version, asked ahead", 702, 0x00050005, 7, 705, 0x00050005},
      {"same version, even", 704, 0x00040004, 7, 704, 0x00040004},
      {"newer stored version", 812, 0x00020000, 7, 812, 0x000C000C},
  };
  for (const Case& c : cases) {
    // Each row starts without the key, or the version written by the row before would count as the
    // stored one.
    DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kVirusScanKey);
    if (c.stored_version != 0xFFFFFFFF) WriteDword(kVirusScanKey, u"Version", c.stored_version);
    SgrdSettings s;
    SgrdSettingsDefaults(&s);
    s.rescan_status = c.rescan_status;
    RegisterScanLibrary(&s, c.database);
    EXPECT_EQ(ReadDword(kVirusScanKey, u"Version"), c.version) << c.name;
    EXPECT_EQ(s.rescan_status, c.rescan) << c.name;
    // The status has to reach the stored settings as well as the structure in memory.
    EXPECT_EQ(ReadDword(kSettingsKey + u"\\Config000\\Settings", u"Rescan Status"), c.rescan) << c.name;
  }
  // The rest of the registration, from the settings.
  SgrdSettings s;
  SgrdSettingsDefaults(&s);
  s.scanning_threads = 5;
  s.transport_scanning = 1;
  s.enabled = 0;
  WriteText(kVirusScanKey, u"Parameters", u"Reload=99");
  RegisterScanLibrary(&s, 7);
  EXPECT_EQ(ReadText(kVirusScanKey, u"Library"), win::LinuxToWindowsPath(root()) + u"\\sgrd.dll");
  EXPECT_EQ(ReadText(kVirusScanKey, u"Vendor"), u"TRELANE");
  EXPECT_EQ(ReadText(kVirusScanKey, u"Parameters"), u"Reload=0");
  // Enabled 0 and ScanningThreads 5 follow the fields changed above, so a registration that wrote
  // fixed values would fail here.
  struct Value {
    const char16_t* name;
    DWORD value;
  } values[] = {{u"Enabled", 0},           {u"BackgroundScanning", 1}, {u"ProactiveScanning", 1},
                {u"ScanPlainText", 0},     {u"ScanRTF", 1},            {u"EnableScanDeletion", 1},
                {u"ScanningThreads", 5},   {u"ScanTimeout", 180},      {u"OpenRetryDelay", 500},
                {u"ReloadNow", 1}};
  for (const Value& v : values) EXPECT_EQ(ReadDword(kVirusScanKey, v.name), v.value) << win::Utf8FromWide(v.name);
  // Transport scanning has a key of its own, apart from the scan library's values.
  EXPECT_EQ(ReadDword(kTransportScanKey, u"Enabled"), 1u);
  // The registration before wrapped 99 round to 0; this one shows that counting goes on from
  // there.
  RegisterScanLibrary(&s, 7);
  EXPECT_EQ(ReadText(kVirusScanKey, u"Parameters"), u"Reload=1");
}

TEST_F(SgrdExchangeTest, MigratesOldRulesUntilTheFirstGap) {
  const std::u16string rules = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\SGRD\\Settings\\Config000\\Rules";
  {
    // Make the profile, so that the rules key is the current profile's.
    Key key(ProfileOpen(kSgrdModuleName, nullptr, 1, u"Rules", 1));
    ASSERT_TRUE(key);
  }
  for (int n = 1; n <= 2; ++n) {
    const std::u16string i = win::WideFromUtf8(std::to_string(n));
    // The second rule has an empty sender mask, to show that an empty mask is still a rule and
    // does not end the run.
    WriteText(rules, (u"SenderMask" + i).c_str(), n == 1 ? u"*@example.org" : u"");
    WriteText(rules, (u"SubjectMask" + i).c_str(), u"offer");
    WriteText(rules, (u"FileMask" + i).c_str(), u"*.exe");
    WriteDword(rules, (u"Action" + i).c_str(), 2);
    WriteDword(rules, (u"Target" + i).c_str(), 1);
    WriteText(rules, (u"Remark" + i).c_str(), u"старое");
  }
  // The third rule stops after its file mask.
  WriteText(rules, u"SenderMask3", u"a");
  WriteText(rules, u"SubjectMask3", u"b");
  WriteText(rules, u"FileMask3", u"c");
  // The result counts complete rules, so the third, which has no action, is left out of it.
  EXPECT_EQ(MigrateRules(), 2);
  // Sender and subject masks gain the prefix 00: when they hold something; an empty one stays
  // empty, and file masks move unchanged.
  EXPECT_EQ(ReadText(rules, u"1 - sender mask"), u"00:*@example.org");
  EXPECT_EQ(ReadText(rules, u"2 - sender mask"), u"");
  EXPECT_EQ(ReadText(rules, u"1 - subject mask"), u"00:offer");
  EXPECT_EQ(ReadText(rules, u"1 - file mask"), u"*.exe");
  EXPECT_EQ(ReadDword(rules, u"2 - action"), 2u);
  EXPECT_EQ(ReadDword(rules, u"2 - target"), 1u);
  EXPECT_EQ(ReadText(rules, u"2 - remark"), u"старое");
  // The old rules had no active flag, count, file size or name, so migration fills these in
  // itself.
  EXPECT_EQ(ReadDword(rules, u"1 - active"), 1u);
  EXPECT_EQ(ReadDword(rules, u"2 - count"), 0u);
  EXPECT_EQ(ReadDword(rules, u"2 - file size"), 0u);
  EXPECT_EQ(ReadText(rules, u"2 - name"), u"Old rule 2");
  EXPECT_EQ(ReadText(rules, u"SenderMask1"), u"<none>");
  // The values of the third rule that existed moved; nothing else of it.
  EXPECT_EQ(ReadText(rules, u"3 - file mask"), u"c");
  EXPECT_EQ(ReadText(rules, u"FileMask3"), u"<none>");
  EXPECT_EQ(ReadText(rules, u"3 - name"), u"<none>");
  // The old names are gone after the first run, so a second one finds nothing to do and leaves the
  // new rules alone.
  EXPECT_EQ(MigrateRules(), 0);
}

// ---- Set-up through exeProc ---------------------------------------------------------

class SgrdSetupTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    install_ = win::LinuxToWindowsPath(root()) + u"\\install\\";
    library_ = win::LoadLibraryW(win::LinuxToWindowsPath(ORVEX_SGRD_PLUGIN).c_str());
    ASSERT_NE(library_, 0u);
    exe_proc_ = reinterpret_cast<ExeProcFn>(win::GetProcAddress(library_, "exeProc"));
    ASSERT_NE(exe_proc_, nullptr);
  }
  // Runs after a failed SetUp too, when library_ may still be 0. The library is released before
  // the root it worked in is torn down.
  void TearDown() override {
    if (library_) win::FreeLibrary(library_);
    RootedTest::TearDown();
  }
  // A document whose SETTINGS hold the given NODE elements.
  void WriteDocument(const std::string& settings, bool with_package = true) {
    WCHAR id[kHexTextCapacity];
    FormatHex(ModuleId("SGRD"), id);
    // The nodes mirror the registry path of the settings, Config000 and then Settings, under the
    // module's id in hex.
    std::string text = "<ORVEX_SETUP><SETUPINFO><SETTINGS><PLUGIN ID=\"" + win::Utf8FromWide(id) +
                       "\"><DATA><NODE NAME=\"Config000\" TYPE=\"SUBNODE\"><NODE NAME=\"SETTINGS\" TYPE=\"SUBNODE\">" +
                       settings + "</NODE></NODE></DATA></PLUGIN></SETTINGS></SETUPINFO>";
    // Without PACKAGE the document has no install path, which is the case SETUP_INSTALL has to
    // refuse.
    if (with_package) text += "<PACKAGE><SETUP INSTALLPATH=\"" + win::Utf8FromWide(install_) + "\" /></PACKAGE>";
    text += "</ORVEX_SETUP>";
    // Replaces the document of an earlier step. A failed assertion here returns from this helper
    // only, and the calling test goes on.
    ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), text));
  }
  // Values are written in hex without a prefix: 99 becomes 63.
  static std::string Node(const char* name, DWORD value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", value);
    return std::string("<NODE NAME=\"") + name + "\" TYPE=\"DWORD\" VALUE=\"" + hex + "\"/>";
  }
  DWORD Run(DWORD action) { return exe_proc_(action, win::LinuxToWindowsPath(Path("setup.xml")).c_str()); }
  // A DWORD of the document's SETTINGS, read back with the settings table.
  DWORD DocumentValue(const char16_t* name) {
    const std::u16string path = win::LinuxToWindowsPath(Path("setup.xml"));
    SetupDoc* doc = SetupDocOpen(path.c_str(), ModuleId("SGRD"), kXmlFind);
    if (!doc || !doc->settings) {
      SetupDocFree(doc);
      return 0xDEADDEAD;
    }
    SgrdSettings s;
    // Filled with a pattern that is no default, so a setting the document does not supply reads as
    // 0xEEEEEEEE and cannot pass for a real value.
    std::memset(&s, 0xEE, sizeof s);
    SettingsFromXml(doc->doc, doc->settings, &s, kSgrdSettingsTable, kAllGroups);
    SetupDocFree(doc);
    // The table ends at the entry whose type is 0. Four bytes are copied from the entry's offset,
    // so ask for DWORD settings only.
    for (const SettingsTableEntry* e = kSgrdSettingsTable; e->type; ++e)
      if (win::lstrcmpiW(e->name, name) == 0) {
        DWORD value;
        std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&s) + e->offset, 4);
        return value;
      }
    return 0xDEADDEAD;
  }

  std::u16string install_;
  win::HMODULE library_ = 0;
  ExeProcFn exe_proc_ = nullptr;
};

const std::u16string kModuleKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\SGRD";

TEST_F(SgrdSetupTest, GatherRecordsWhetherAPreviousInstallWasThere) {
  WriteDocument(Node("Scan Timeout", 99));
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  EXPECT_EQ(DocumentValue(u"Previous Install Found"), 0u);
  EXPECT_EQ(DocumentValue(u"Scan Timeout"), 99u);
  // The document had no Enabled, so the action has added it, while the timeout of 99 given there
  // was kept.
  EXPECT_EQ(DocumentValue(u"Enabled"), 1u);

  // A module key with its ID and a stored Enabled of 0 play the earlier install. The document
  // written next is empty, so the zeros read back can only come from the registry.
  WriteDword(kModuleKey, u"ID", ModuleId("SGRD"));
  WriteDword(kSettingsKey + u"\\Config000\\Settings", u"Enabled", 0);
  WriteDocument("");
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  EXPECT_EQ(DocumentValue(u"Previous Install Found"), 1u);
  EXPECT_EQ(DocumentValue(u"Enabled"), 0u);
  EXPECT_EQ(DocumentValue(u"Previous Enabled"), 0u);
}

TEST_F(SgrdSetupTest, InstallRegistersTheModuleAndNeedsAnInstallPath) {
  WriteDocument("", false);
  EXPECT_EQ(Run(SETUP_INSTALL), 121u);
  // A refused install must leave no half-made registration behind.
  EXPECT_EQ(ReadText(kModuleKey, u"Filename"), u"<none>");
  WriteDocument("");
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  EXPECT_EQ(ReadText(kModuleKey, u"Filename"), install_ + u"svc_sgrd.dll");
  EXPECT_EQ(ReadText(kModuleKey, u"StandardUI"), install_ + u"ui_sgrd.dll");
  EXPECT_EQ(ReadDword(kModuleKey, u"ID"), ModuleId("SGRD"));
  EXPECT_TRUE(IsModuleRegistered(u"SGRD"));
  EXPECT_TRUE(IsModuleRegistered(u"sgrd"));
  EXPECT_FALSE(IsModuleRegistered(u"MGRD"));
}

TEST_F(SgrdSetupTest, RollbackRestoresAPreviousInstallOrRemovesTheRegistration) {
  // With a previous install: its Enabled comes back.
  WriteDocument(Node("Previous Install Found", 1) + Node("Previous Enabled", 0) + Node("Enabled", 1));
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  EXPECT_EQ(DocumentValue(u"Enabled"), 0u);
  EXPECT_EQ(ReadDword(kSettingsKey + u"\\Config000\\Settings", u"Enabled"), 0u);

  // Without one: the module and the library's registration go.
  WriteDocument("");
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  // Makes sure the scan library's key exists, so that its absence after the rollback means
  // something.
  WriteDword(kVirusScanKey, u"ReloadNow", 1);
  WriteDocument(Node("Previous Install Found", 0));
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  EXPECT_FALSE(Exists(kModuleKey));
  EXPECT_FALSE(Exists(kVirusScanKey));
}

TEST_F(SgrdSetupTest, UninstallRemovesTheRegistrationAndOtherActionsAnswer110) {
  WriteDocument("");
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  WriteDword(kVirusScanKey, u"Enabled", 1);
  // The subkey makes the removal prove that it takes the whole tree and not just the key's own
  // values.
  WriteDword(std::u16string(kVirusScanKey) + u"\\Sub", u"x", 1);
  EXPECT_EQ(Run(SETUP_UNINSTALL), 0u);
  EXPECT_FALSE(Exists(kModuleKey));
  EXPECT_FALSE(Exists(kVirusScanKey));
  // 7 is no known action and answers 110, whereas migrating with no old rules and doing nothing
  // both succeed.
  EXPECT_EQ(Run(7), 110u);
  EXPECT_EQ(Run(SETUP_MIGRATE), 0u);
  EXPECT_EQ(Run(SETUP_NONE), 0u);
  // Every action leaves the document readable: it was saved once.
  EXPECT_NE(ReadFileBytes(Path("setup.xml")).find("<SETUPINFO>"), std::string::npos);
}

TEST_F(SgrdSetupTest, CleanupSavesTheDocumentsSettings) {
  // The 0 for the log level must be stored as a real value and not be taken as missing.
  WriteDocument(Node("Scanning Threads", 8) + Node("Log Level", 0));
  EXPECT_EQ(Run(SETUP_CLEANUP), 0u);
  EXPECT_EQ(ReadDword(kSettingsKey + u"\\Config000\\Settings", u"Scanning Threads"), 8u);
  EXPECT_EQ(ReadDword(kSettingsKey + u"\\Config000\\Settings", u"Log Level"), 0u);
  // The document does not mention the timeout, so the default of 180 is saved with the rest.
  EXPECT_EQ(ReadDword(kSettingsKey + u"\\Config000\\Settings", u"Scan Timeout"), 180u);
}

}  // namespace
}  // namespace orvex::sgrd
