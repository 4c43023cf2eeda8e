// The file monitor's set-up: the first generation's settings, the profile
// parts of the profile image and the steps behind exeProc of svc_fgrd,
// over real setup documents, the real registry and the service manager.
#include "plugins/fgrd/fgrd_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/module_object.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "platform/ini_files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_docs.h"
#include "plugins/fgrd/fgrd_driver.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/profile_image.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex::fgrd {
namespace {

namespace fs = std::filesystem;
using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::WriteDword;
using orvex::testing::WriteFileBytes;
using orvex::testing::WriteText;

// WriteDocument writes this id in hex as the PLUGIN element's ID and Flags opens the document with
// it, so both have to use the same constant to meet at the same entry.
constexpr DWORD kFgrdId = ModuleId("FGRD");
const std::u16string kModuleKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\FGRD";
// This lies below kServiceKey. Deleting the service's tree takes the old settings with it, and
// writing an old setting brings the service key into being even when no driver is registered.
const std::u16string kOldKey = u"System\\CurrentControlSet\\Services\\FGRD\\Settings\\FGRD";
const std::u16string kServiceKey = u"System\\CurrentControlSet\\Services\\FGRD";

// Creates the key when it is missing. The ASSERTs here leave only this helper: the calling test is
// marked as failed but runs on.
void WriteBinary(const std::u16string& path, const char16_t* name, const std::vector<std::uint8_t>& bytes) {
  Key key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), key.out(), win::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(WriteRegistryBinary(key, name, bytes.data(), static_cast<DWORD>(bytes.size())), 1);
}

// Terminated UTF-16 texts, each followed by `gap` more characters.
std::vector<std::uint8_t> Texts(const std::vector<std::u16string>& texts, int gap) {
  std::vector<std::uint8_t> out;
  for (const std::u16string& t : texts) {
    // With a gap of 2, "com" becomes six characters: the text, its terminator and two x's. The x's
    // are filler that a reader has to step over; none of them may turn up in an expected entry.
    std::u16string piece = t + u'\0' + std::u16string(gap, u'x');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    out.insert(out.end(), bytes, bytes + piece.size() * 2);
  }
  return out;
}

// Makes a string of the entry so that EXPECT_EQ compares characters and not addresses. The index
// is not checked against the list's count.
std::u16string Entry(const ExtensionList& list, std::uint32_t i) { return list.entries[i].text; }

class FgrdMigrationTest : public RootedTest {};

TEST_F(FgrdMigrationTest, OldValuesGoIntoTheirFields) {
  struct Word {
    const char16_t* name;
    DWORD value;
  };
  // The values that are not plain switches are converted: met_heurtype 3 has to come out as
  // sensitivity 2, and act_display_warning 0 with act_autoclean 1 as action 2 and uncl_action 0
  // for both the file and the boot target. ext_num and ext_num_remove count the texts in "ext" and
  // "ext_remove", so they must change together with those lists. check_on_execute is left out on
  // purpose and has to keep its default.
  const Word words[] = {
      {u"tat", 0},          {u"check_on_open", 0}, {u"check_on_rename", 0},   {u"cache_enable", 0},
      {u"media_network", 0}, {u"met_str", 0},       {u"met_heur", 0},          {u"met_heurtype", 3},
      {u"actf_clean", 0},   {u"actb_replace", 0},  {u"act_display_warning", 0}, {u"act_autoclean", 1},
      {u"scan_all_files", 1}, {u"ext_num", 3},      {u"ext_num_remove", 2},
  };
  for (const Word& w : words) WriteDword(kOldKey, w.name, w.value);
  // Three texts give two entries: "COM" repeats "com" once case is ignored, and
  // "verylongextension" is cut to its first ten characters, VERYLONGEX.
  WriteBinary(kOldKey, u"ext", Texts({u"com", u"verylongextension", u"COM"}, 2));
  // The second layout is not read while "ext_num" is there.
  WriteDword(kOldKey, u"ext_num_add", 1);
  WriteBinary(kOldKey, u"ext_add", Texts({u"zzz"}, 0));
  WriteBinary(kOldKey, u"ext_remove", Texts({u"doc", u"Txt"}, 0));
  // The vector starts zeroed, so the fields not set below are 0. Of the three records the boot
  // sector one is dropped and the other two close up, so C:\a.exe moves from index 2 to index 1.
  // The first record's temporary mark does not survive either.
  std::vector<FgrdExclusion> old(3);
  CopyString(old[0].path, u"C:\\old\\", kExclusionPathChars);
  old[0].subfolders = 1;
  old[0].temporary = 1;
  CopyString(old[1].path, u"Boot sector (00000080-5A3C)", kExclusionPathChars);
  old[1].type = kExclusionBootSector;
  CopyString(old[2].path, u"C:\\a.exe", kExclusionPathChars);
  old[2].type = kExclusionFile;
  // The boot sector entry's path begins with this same name, and the name is set before the
  // records are encoded. Change the two texts together.
  SetBootSectorName(u"Boot sector");
  WriteBinary(kOldKey, u"exc", EncodeExclusions(old.data(), 3));
  WriteDword(kOldKey, u"exc_num", 3);

  auto s = std::make_unique<FgrdSettings>();
  FgrdSettingsDefaults(s.get());
  // Set to 1 first, so that the 0 expected below shows that the migration wrote the field and did
  // not just leave it alone.
  s->autorun_enabled = 1;
  MigrateOldDriverSettings(s.get());
  EXPECT_EQ(s->autorun_enabled, 0u);  // the driver's start type cannot be read
  EXPECT_EQ(s->enabled, 0u);
  EXPECT_EQ(s->check_on_open, 0u);
  EXPECT_EQ(s->check_on_rename, 0u);
  EXPECT_EQ(s->check_on_execute, 1u);  // missing: unchanged
  EXPECT_EQ(s->cache_enable, 0u);
  EXPECT_EQ(s->media_network, 0u);
  EXPECT_EQ(s->scan.signatures_enable, 0u);
  EXPECT_EQ(s->scan.heuristics_enable, 0u);
  EXPECT_EQ(s->scan.heur_sensitivity, 2u);
  EXPECT_EQ(s->sec_clean, 0u);
  EXPECT_EQ(s->sec_replace, 0u);
  EXPECT_EQ(s->sec_delete, 1u);
  const ScanTargetSettings& file = s->scan.targets[kTargetFile];
  const ScanTargetSettings& boot = s->scan.targets[kTargetBoot];
  EXPECT_EQ(file.action, 2u);
  EXPECT_EQ(file.uncl_action, 0u);
  EXPECT_EQ(boot.action, 2u);
  EXPECT_EQ(boot.uncl_action, 0u);
  // The "*" comes with scan_all_files 1 and stands ahead of the listed extensions; the next test
  // does not write that value and gets no such entry. A "ZZZ" here would mean that the second
  // layout had been read as well.
  ASSERT_EQ(s->scan.added.count, 3u);
  EXPECT_EQ(Entry(s->scan.added, 0), u"*");
  EXPECT_EQ(Entry(s->scan.added, 1), u"COM");
  EXPECT_EQ(Entry(s->scan.added, 2), u"VERYLONGEX");
  ASSERT_EQ(s->scan.removed.count, 3u);  // the default empty entry stays
  EXPECT_EQ(Entry(s->scan.removed, 1), u"DOC");
  EXPECT_EQ(Entry(s->scan.removed, 2), u"TXT");
  ASSERT_EQ(s->exclusion_count, 2u);
  EXPECT_EQ(std::u16string(s->exclusions[0].path), u"C:\\old\\");
  EXPECT_EQ(s->exclusions[0].subfolders, 1);
  EXPECT_EQ(s->exclusions[0].temporary, 0);
  EXPECT_EQ(std::u16string(s->exclusions[1].path), u"C:\\a.exe");
}

TEST_F(FgrdMigrationTest, HeuristicTypesAndTheSecondListLayout) {
  struct Case {
    DWORD heur_type, display_warning;
    std::uint32_t sensitivity, action;
  };
  // Types 1, 2 and 3 map to the sensitivity one lower: 1 gives 0, 2 gives 1, and the test above
  // has 3 giving 2. Values outside that range, here 0 and 4, come out as 1. The action depends on
  // the warning switch alone in these cases: 4 when it is on, 0 when it is off.
  const Case cases[] = {{1, 1, 0, 4}, {2, 0, 1, 0}, {0, 1, 1, 4}, {4, 1, 1, 4}};
  for (const Case& c : cases) {
    WriteDword(kOldKey, u"met_heurtype", c.heur_type);
    WriteDword(kOldKey, u"act_display_warning", c.display_warning);
    // With no "ext_num" in the key the second layout is the one read. Its texts follow each other
    // without filler, hence the gap of 0, and the two spellings of "abc" fold into one entry.
    WriteDword(kOldKey, u"ext_num_add", 2);
    WriteBinary(kOldKey, u"ext_add", Texts({u"abc", u"Abc"}, 0));
    auto s = std::make_unique<FgrdSettings>();
    FgrdSettingsDefaults(s.get());
    MigrateOldDriverSettings(s.get());
    EXPECT_EQ(s->scan.heur_sensitivity, c.sensitivity) << c.heur_type;
    EXPECT_EQ(s->scan.targets[kTargetFile].uncl_action, c.action) << c.heur_type;
    EXPECT_EQ(s->scan.targets[kTargetBoot].action, c.action) << c.heur_type;
    ASSERT_EQ(s->scan.added.count, 1u);
    EXPECT_EQ(Entry(s->scan.added, 0), u"ABC");
  }
  // Without the old key nothing changes but the start type.
  ASSERT_EQ(DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kServiceKey.c_str()), 0);
  auto s = std::make_unique<FgrdSettings>(), defaults = std::make_unique<FgrdSettings>();
  FgrdSettingsDefaults(s.get());
  FgrdSettingsDefaults(defaults.get());
  MigrateOldDriverSettings(s.get());
  // The comparison covers every byte, padding included, so both objects have to be created and
  // filled in the same way. The unreadable start type makes autorun_enabled 0, which therefore has
  // to be the default too.
  EXPECT_EQ(std::memcmp(s.get(), defaults.get(), sizeof(FgrdSettings)), 0);
}

TEST_F(FgrdMigrationTest, AddExtensionKeepsThreeHundredDistinctEntries) {
  auto list = std::make_unique<ExtensionList>();
  list->count = 0;
  // Ten names more than the list takes: e0 to e299 fill it, and e300 to e309 must be turned away
  // without moving the count past 300.
  for (int i = 0; i < 310; ++i) {
    const std::string n = "e" + std::to_string(i);
    AddExtension(list.get(), std::u16string(n.begin(), n.end()).c_str());
  }
  EXPECT_EQ(list->count, 300u);
  // Resetting the count is enough to empty the list. The old texts stay in the entries, but the
  // duplicate check must not see them, and the next addition overwrites entry 0.
  list->count = 0;
  EXPECT_EQ(AddExtension(list.get(), u"exe"), 1);
  EXPECT_EQ(AddExtension(list.get(), u"EXE"), 0);
  EXPECT_EQ(Entry(*list, 0), u"EXE");
}

// The Scanner part as the profile image exports it, with the installed
// STANDARD build of the case.
TEST_F(FgrdMigrationTest, ScannerExportUnderAnOldStandardBuildTurnsTheSwitchesOn) {
  // The language becomes part of the component name, so it has to be in the registry before the
  // name is made. The build is then written under exactly that name, where GetInstalledBuild looks
  // for it.
  WriteText(kProductInfoKey, u"Language", u"Russian");
  WCHAR component[256];
  ASSERT_EQ(MakeInstalledComponentName(u"STANDARD", component, 256), 1);
  EXPECT_NE(std::u16string(component).find(u"_Russian_STANDARD"), std::u16string::npos);
  const std::u16string build_key = std::u16string(kInstalledComponentsKey) + u"\\" + component;
  struct Case {
    DWORD build;
    std::uint32_t on;
  };
  // The two neighbouring builds pin the limit: 0x1107DD06 still turns the switches on, 0x1107DD07
  // no longer does. Build 0, which is also the answer for a component that is not there, must not
  // pass for an old one.
  const Case cases[] = {{0, 0}, {0x1107DD06, 1}, {0x1107DD07, 0}};
  for (const Case& c : cases) {
    WriteDword(build_key, u"Build", c.build);
    EXPECT_EQ(GetInstalledBuild(u"STANDARD"), c.build);
    Key scanner(ProfileOpen(u"FGRD", u"Default", 1, u"Scanner", 1));
    ASSERT_TRUE(scanner);
    CommDoc* doc = CommDocCreate(u"TEST", 0);
    // The switches are looked at by reading the exported document back. The checks up to
    // CommDocFree are EXPECTs, because an ASSERT would leave the test without freeing the
    // document.
    EXPECT_TRUE(FgrdProfileDocCallback(u"Default", scanner, doc->doc, doc->data, kImageExportScanner, nullptr));
    auto scan = std::make_unique<ScanSettings>();
    FgrdScannerFromDoc(doc->doc, doc->data, scan.get(), 1);
    CommDocFree(doc);
    EXPECT_EQ(scan->targets[kTargetSfx].enable, c.on) << c.build;
    EXPECT_EQ(scan->targets[kTargetRtp].enable, c.on) << c.build;
    EXPECT_EQ(scan->adv_heur_enable, c.on) << c.build;
  }
  EXPECT_EQ(GetInstalledBuild(u"OTHER"), 0u);
}

TEST_F(FgrdMigrationTest, ProfilePartsGoBothWaysAndTheRegistryWinsOnExport) {
  Key settings(ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1));
  ASSERT_TRUE(settings);
  ASSERT_EQ(WriteRegistryDword(settings, u"cache_enable", 0), 1);
  CommDoc* doc = CommDocCreate(u"TEST", 0);
  std::uint32_t one = 1, zero = 0;
  // The document says 1 where the registry says 0, so the value found after the export tells which
  // side won. sec_clean stands in the document only and has to come through untouched.
  NodeWrite(doc->doc, doc->data, u"cache_enable", NODE_DWORD, &one, 4);
  NodeWrite(doc->doc, doc->data, u"sec_clean", NODE_DWORD, &zero, 4);
  EXPECT_TRUE(FgrdProfileDocCallback(u"Default", settings, doc->doc, doc->data, kImageExportSettings, nullptr));
  // Neither 0 nor 1, so a read that leaves the variable alone cannot look like a value that was
  // found.
  std::uint32_t value = 9;
  EXPECT_TRUE(NodeGetDword(doc->doc, doc->data, u"cache_enable", &value));
  EXPECT_EQ(value, 0u);  // the registry's
  EXPECT_TRUE(NodeGetDword(doc->doc, doc->data, u"sec_clean", &value));
  EXPECT_EQ(value, 0u);  // the document's, where the registry has nothing
  // Now the other way: media_local is added to the document only, and the import has to carry it
  // into the registry key. The kind argument alone decides the direction of the callback.
  NodeWrite(doc->doc, doc->data, u"media_local", NODE_DWORD, &zero, 4);
  EXPECT_TRUE(FgrdProfileDocCallback(u"Default", settings, doc->doc, doc->data, kImageImportSettings, nullptr));
  DWORD stored = 9;
  EXPECT_TRUE(ReadRegistryDword(settings, u"media_local", &stored));
  EXPECT_EQ(stored, 0u);
  CommDocFree(doc);

  Key scanner(ProfileOpen(u"FGRD", u"Default", 1, u"Scanner", 1));
  ASSERT_TRUE(scanner);
  CommDoc* scan_doc = CommDocCreate(u"TEST", 0);
  NodeWrite(scan_doc->doc, scan_doc->data, u"signatures_enable", NODE_DWORD, &zero, 4);
  // The whole list travels as one string, a prefix and then the entries between bars. Reading it
  // back from the registry has to give the single entry XYZ.
  NodeWrite(scan_doc->doc, scan_doc->data, u"Extensions", NODE_STRING, u"ADD:|XYZ|", 0);
  EXPECT_TRUE(FgrdProfileDocCallback(u"Default", scanner, scan_doc->doc, scan_doc->data, kImageImportScanner, nullptr));
  CommDocFree(scan_doc);
  EXPECT_TRUE(ReadRegistryDword(scanner, u"signatures_enable", &stored));
  EXPECT_EQ(stored, 0u);
  auto scan = std::make_unique<ScanSettings>();
  std::memset(scan.get(), 0, sizeof(ScanSettings));
  LoadScanSettings(scanner, scan.get());
  ASSERT_EQ(scan->added.count, 1u);
  EXPECT_EQ(Entry(scan->added, 0), u"XYZ");
}

// ---- exeProc ----------------------------------------------------------------------

using ExeProcFn = DWORD(ORVEX_STDCALL*)(DWORD, const WCHAR*);

// Drives the built plug-in through its exported exeProc alone. A test writes a setup document, Run
// hands over an action and the document's path, and the outcome is read from the return value, the
// same document, the log and the registry.
class FgrdSetupTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The document's LOGPATH points into this folder, so it has to exist before an action runs.
    fs::create_directories(Path("install"));
    // The closing backslash belongs to the value: file names such as "setup.log" and
    // "svc_fgrd.dll" are appended to it directly.
    install_ = win::LinuxToWindowsPath(Path("install")) + u"\\";
    library_ = win::LoadLibraryW(win::LinuxToWindowsPath(ORVEX_FGRD_PLUGIN).c_str());
    ASSERT_NE(library_, 0u);
    exe_proc_ = reinterpret_cast<ExeProcFn>(win::GetProcAddress(library_, "exeProc"));
    ASSERT_NE(exe_proc_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after an ASSERT in SetUp has failed, so the library may not
    // have been loaded. exe_proc_ points into it and must not be called after this.
    if (library_) win::FreeLibrary(library_);
    RootedTest::TearDown();
  }
  // Replaces the whole file, so flags and settings that earlier actions left in it are gone.
  // `settings` goes into this plug-in's Config000 entry, `extra` directly under the root element;
  // without the package element the document names no install path.
  void WriteDocument(const std::string& settings = "", bool with_package = true, const std::string& extra = "") {
    WCHAR id[kHexTextCapacity];
    FormatHex(kFgrdId, id);
    const std::string install = win::Utf8FromWide(install_);
    std::string text = "<ORVEX_SETUP><SETUPINFO><SETTINGS><PLUGIN ID=\"" + win::Utf8FromWide(id) +
                       "\"><DATA><NODE NAME=\"Config000\" TYPE=\"SUBNODE\"><NODE NAME=\"SETTINGS\" TYPE=\"SUBNODE\">" +
                       settings + "</NODE></NODE></DATA></PLUGIN></SETTINGS></SETUPINFO>";
    if (with_package)
      text += "<PACKAGE><SETUP INSTALLPATH=\"" + install + "\" LOGPATH=\"" + install + "setup.log\" /></PACKAGE>";
    text += extra + "</ORVEX_SETUP>";
    ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), text));
  }
  DWORD Run(DWORD action) { return exe_proc_(action, win::LinuxToWindowsPath(Path("setup.xml")).c_str()); }
  std::string Document() const { return ReadFileBytes(Path("setup.xml")); }
  std::string Log() const { return ReadFileBytes(Path("install/setup.log")); }
  // The rollback flags the document holds, as "name=value" texts.
  std::vector<std::string> Flags(const char16_t* element) {
    std::vector<std::string> flags;
    const std::u16string path = win::LinuxToWindowsPath(Path("setup.xml"));
    SetupDoc* doc = SetupDocOpen(path.c_str(), kFgrdId, kXmlFind);
    if (!doc) return flags;
    // The order of this list is the order of the returned texts, and the tests compare whole
    // vectors. A flag that is missing adds nothing, and a document that cannot be opened gives an
    // empty vector too.
    for (const char16_t* name : {u"FgrdPluginRegistered", u"FgrdDriverInstalled"}) {
      DWORD value = 0;
      if (GetRollbackFlag(doc, element, name, &value))
        flags.push_back(win::Utf8FromWide(name) + "=" + std::to_string(value));
    }
    SetupDocFree(doc);
    return flags;
  }
  std::u16string DriverPath() {
    WCHAR folder[win::MAX_PATH + 1];
    win::GetSystemDirectoryW(folder, win::MAX_PATH + 1);
    return std::u16string(folder) + u"\\drivers\\fgrd.sys";
  }
  bool ServiceExists() { return Exists(kServiceKey) && ReadText(kServiceKey, u"ImagePath") != u"<none>"; }

  std::u16string install_;
  win::HMODULE library_ = 0;
  ExeProcFn exe_proc_ = nullptr;
};

TEST_F(FgrdSetupTest, GatherThenInstallOnAFreshRootRegistersAndStartsAutomatically) {
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  const std::string gathered = Document();
  EXPECT_NE(gathered.find("NAME=\"autorun_enabled\" VALUE=\"1\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"IsInstalled\" VALUE=\"1\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"DriverIsRegistered\" VALUE=\"0\""), std::string::npos) << gathered;

  // No new document is written in between, so the install works with what the gathering left
  // there. Its autorun_enabled 1 is what the automatic start checked below answers to.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u) << Log();
  const std::string log = Log();
  // Matched from the closing bracket on, so the test does not depend on what the log puts before
  // it.
  EXPECT_NE(log.find("] FGRDPLG Status: Install case begin\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] FGRDPLG Status: Install case end\r\n"), std::string::npos) << log;
  EXPECT_EQ(ReadText(kModuleKey, u"Filename"), install_ + u"svc_fgrd.dll");
  EXPECT_EQ(ReadText(kModuleKey, u"StandardUI"), install_ + u"ui_fgrd.dll");
  EXPECT_EQ(ReadText(kModuleKey + u"\\Settings\\Config000", PROFILE_NAME), u"Default");
  EXPECT_EQ(ReadText(kModuleKey + u"\\Settings\\Config000\\Settings", u"SP"), install_);
  EXPECT_TRUE(Exists(kModuleKey + u"\\Settings\\Config000\\Scanner"));
  EXPECT_EQ(ReadText(kServiceKey, u"ImagePath"), DriverPath());
  DWORD automatic = 0;
  ASSERT_EQ(DriverAutoStart(kDriverName, false, &automatic), 1);
  EXPECT_EQ(automatic, 1u);
  EXPECT_EQ(Flags(u"ROLLBACK"), (std::vector<std::string>{"FgrdPluginRegistered=1", "FgrdDriverInstalled=1"}));

  // The rollback takes back both.
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(Exists(kModuleKey));
}

TEST_F(FgrdSetupTest, ARepeatedInstallLeavesNoFlagsForWhatWasThere) {
  WriteDocument();
  ASSERT_EQ(Run(SETUP_INSTALL), 0u) << Log();
  // A fresh document drops the flags of the first install. The second one finds the module and the
  // driver in place and must flag neither, or a rollback would remove what it had not added.
  WriteDocument();
  ASSERT_EQ(Run(SETUP_INSTALL), 0u) << Log();
  EXPECT_TRUE(Flags(u"ROLLBACK").empty()) << Document();
  EXPECT_EQ(Run(SETUP_ROLLBACK), 114u);  // no flag was written
  EXPECT_TRUE(ServiceExists());
  EXPECT_TRUE(Exists(kModuleKey));
  // The uninstall takes both away by its own flags.
  WriteDocument("", true,
                "<UNINSTALL><NODE NAME=\"FgrdPluginRegistered\" VALUE=\"1\" TYPE=\"DWORD\" />"
                "<NODE NAME=\"FgrdDriverInstalled\" VALUE=\"1\" TYPE=\"DWORD\" /></UNINSTALL>");
  EXPECT_EQ(Run(SETUP_UNINSTALL), 0u);
  EXPECT_FALSE(ServiceExists());
  EXPECT_FALSE(Exists(kModuleKey));
}

TEST_F(FgrdSetupTest, FailuresAndOtherActionsAnswerTheirResults) {
  WriteDocument("", false);
  // Without an install path the install has to stop before its first step: no flag, no module key
  // and no service.
  EXPECT_EQ(Run(SETUP_INSTALL), 111u);
  EXPECT_TRUE(Flags(u"ROLLBACK").empty());
  EXPECT_FALSE(Exists(kModuleKey));
  EXPECT_FALSE(ServiceExists());
  WriteDocument();
  // Both actions go by flags, ROLLBACK for one and UNINSTALL for the other. This document has
  // neither, which is answered with 114.
  EXPECT_EQ(Run(SETUP_ROLLBACK), 114u);
  EXPECT_EQ(Run(SETUP_UNINSTALL), 114u);
  EXPECT_EQ(Run(SETUP_NONE), 0u);
  // An action number that is not known gets 110, unlike SETUP_NONE, which is a valid request to do
  // nothing and succeeds.
  EXPECT_EQ(Run(7), 110u);
  EXPECT_EQ(Run(SETUP_CLEANUP), 0u);
  EXPECT_EQ(Run(SETUP_MIGRATE), 0u);
  EXPECT_FALSE(Exists(kModuleKey));
}

// A caller without administrator rights: the service manager refuses the
// driver after the module is registered, and only that step's flag is
// there for the rollback.
TEST_F(FgrdSetupTest, ARefusedDriverLeavesTheRegistrationsFlagForTheRollback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop the rights";
  WriteDocument();
  // The test files belong to root. The unprivileged caller still has to rewrite the document and
  // write the log, so that the refused driver is the only thing to fail.
  ASSERT_EQ(chmod(Path("setup.xml").c_str(), 0666), 0);
  ASSERT_EQ(chmod(Path("install").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("").c_str(), 0777), 0);
  DWORD result;
  {
    // The rights are dropped for this block only. The result is declared outside so that the
    // checks and the rollback run with the full rights again.
    orvex::testing::ScopedNonAdmin user;
    result = Run(SETUP_INSTALL);
  }
  ASSERT_EQ(result, 120u) << Log();
  EXPECT_NE(Log().find("] FGRDPLG Status: InstallDriver " + win::Utf8FromWide(DriverPath()) + "\r\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Flags(u"ROLLBACK"), (std::vector<std::string>{"FgrdPluginRegistered=1"})) << Document();
  EXPECT_TRUE(Exists(kModuleKey));
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  EXPECT_FALSE(Exists(kModuleKey));
}

TEST_F(FgrdSetupTest, MigrateAndCleanUpMoveTheOldKeys) {
  // The old places are directly below the module key; the migration has to bring both parts under
  // Settings\Config000, the profile's own key.
  WriteDword(kModuleKey + u"\\Settings", u"check_on_open", 0);
  WriteDword(kModuleKey + u"\\Scanner", u"signatures_enable", 0);
  WriteDocument();
  EXPECT_EQ(Run(SETUP_MIGRATE), 0u);
  Key settings;
  DWORD value = 9;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (kModuleKey + u"\\Settings\\Config000\\Settings").c_str(), 0,
                               win::KEY_READ, settings.out()),
            0);
  EXPECT_TRUE(ReadRegistryDword(settings, u"check_on_open", &value));
  EXPECT_EQ(value, 0u);
  Key scanner;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (kModuleKey + u"\\Settings\\Config000\\Scanner").c_str(), 0,
                               win::KEY_READ, scanner.out()),
            0);
  EXPECT_TRUE(ReadRegistryDword(scanner, u"signatures_enable", &value));
  EXPECT_EQ(value, 0u);

  // Unlike kModuleKey this path has no Modules level, so it is a separate key that the clean-up
  // has to remove by itself. The value written below only makes the key exist.
  const std::u16string old_scanner = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\FGRD\\Scanner";
  WriteDword(old_scanner, u"x", 1);
  WriteDword(kOldKey, u"tat", 1);
  WriteDocument("<NODE NAME=\"Version1xInstalled\" VALUE=\"1\" TYPE=\"DWORD\" />");
  EXPECT_EQ(Run(SETUP_CLEANUP), 0u);
  EXPECT_FALSE(Exists(old_scanner));
  // kOldKey is one level deeper, at Settings\FGRD. The check is on its parent, so the clean-up may
  // not leave an empty Settings key behind.
  EXPECT_FALSE(Exists(kServiceKey + u"\\Settings"));
}

TEST_F(FgrdSetupTest, GatherOverAnOldVersionCarriesItsSettings) {
  // The install folder, the AppBuild value and the old driver key together make up an old
  // installation. Gathering then has to carry the migrated values into the document: met_heurtype
  // 1 shows up as heur_sensitivity 0, as in the migration's own table.
  WriteText(kProductInfoKey, kInstallDirValue, install_.c_str());
  WriteDword(kProductInfoKey, u"AppBuild", 1500);
  WriteDword(kOldKey, u"check_on_open", 0);
  WriteDword(kOldKey, u"met_heurtype", 1);
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  const std::string gathered = Document();
  EXPECT_NE(gathered.find("NAME=\"Version1xInstalled\" VALUE=\"1\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"check_on_open\" VALUE=\"0\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"SCANNER\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"heur_sensitivity\" VALUE=\"0\""), std::string::npos) << gathered;
}

TEST_F(FgrdSetupTest, GatherOverThisVersionExportsTheProfile) {
  WriteText(kProductInfoKey, kInstallDirValue, install_.c_str());
  {
    // Here there is a profile and no AppBuild, so the values come from the profile parts instead
    // of the old key. Both keys go out of scope before the plug-in runs.
    Key settings(ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1));
    ASSERT_TRUE(settings);
    ASSERT_EQ(WriteRegistryDword(settings, u"cache_enable", 0), 1);
    Key scanner(ProfileOpen(u"FGRD", u"Default", 1, u"Scanner", 1));
    ASSERT_TRUE(scanner);
  }
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  const std::string gathered = Document();
  EXPECT_NE(gathered.find("NAME=\"cache_enable\" VALUE=\"0\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"Extensions\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"PROFILE_NAME\" VALUE=\"Default\""), std::string::npos) << gathered;
}

}  // namespace
}  // namespace orvex::fgrd
