// The on-demand scan module's profile documents, profile images and set-up
// steps, over real documents, the real registry and real folders.
#include "plugins/scanmodule/module_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/profile_image.h"
#include "plugins/scanmodule/profile_doc.h"
#include "scanner/app/scan_profile.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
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

// Must stay equal to the hex ID attribute that WriteDocument gives the module's PLUGIN element,
// because Run and DataString find the module's DATA by this number.
constexpr DWORD kOrxp = 0x4F525850;
const std::u16string kModuleKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\ORVEX";
// The tree that the migration test fills with numbered subkeys, one per old profile. SETUP_MIGRATE
// reads it and SETUP_CLEANUP removes it.
const std::u16string kOldKey = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\ORVEX";
const std::u16string kApproved = u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// A document of its own with one NODE element to work on.
struct Doc {
  Doc() {
    xml = XmlDocCreate();
    root = XmlDocCreateRoot(xml, u"PLUGIN_SETTINGS");
  }
  // The struct owns the document, so root must not be used once the Doc has gone out of scope.
  // Helpers take it by reference for that reason.
  ~Doc() { XmlDocFree(xml); }
  XmlDoc* xml;
  XmlNode* root;
};

// Gives a record whose options hold their defaults, such as beep 1 and logfile_m 100. Tests that
// store something else can therefore tell a value that was really read from one that was left
// alone.
std::unique_ptr<ScanProfileRecord> Defaults() {
  auto record = std::make_unique<ScanProfileRecord>();
  SetScanProfileDefaults(record.get());
  return record;
}

// Appends at target_count and raises it, so the caller must make sure there is room in targets.
// Calling ClearProfileTargets first makes the next target number 0, which is the Target0000 the
// documents are searched for.
void AddTarget(ScanProfileRecord* record, const std::u16string& path, std::uint32_t flags) {
  ProfileTarget& target = record->targets[record->target_count++];
  CopyString(target.path, path.c_str(), kTargetPathChars);
  target.flags = flags;
}

std::uint32_t DocDword(const Doc& doc, XmlNode* element, const char16_t* name) {
  // The result of NodeGetDword is not looked at. The odd start value keeps a missing node from
  // passing for a stored 0, which several tests expect.
  std::uint32_t value = 0xDEAD;
  NodeGetDword(doc.xml, element, name, &value);
  return value;
}

class ProfileDocTest : public RootedTest {};

// Each option set here differs from its default where the default is known, so the way back can't
// succeed by leaving the second record untouched.
TEST_F(ProfileDocTest, ARecordGoesIntoItsDocumentFormAndBack) {
  auto record = Defaults();
  ClearProfileTargets(record.get());
  // Index 2 is C:, so this selects D:. ClearProfileTargets has already dropped C:, which is why
  // local_drives comes out as 0 further down.
  record->Drives[3] = 1;
  AddTarget(record.get(), u"C:\\data\\", kTargetFolder | kTargetSelected);
  AddTarget(record.get(), u"C:\\Проверка\\file.com", kTargetSelected);
  record->beep = 0;
  record->logfile_m = 512;
  CopyString(record->logfile_n, u"report.log", kLogFileNameChars);
  record->sendmail = 2;
  record->Scroll = 1;
  Doc doc;
  ASSERT_EQ(WriteScanProfileToDoc(doc.xml, doc.root, record.get()), 1);
  EXPECT_EQ(DocDword(doc, doc.root, u"TargetCount"), 2u);
  EXPECT_EQ(DocDword(doc, doc.root, u"TargetFlags0000"), kTargetFolder | kTargetSelected);
  EXPECT_EQ(DocDword(doc, doc.root, u"local_drives"), 0u);  // C: is fixed and not selected
  EXPECT_EQ(NodeFind(doc.xml, doc.root, u"Scanner"), nullptr);

  // Starts from the defaults and not from a copy of the record: beep must go from 1 to 0 and
  // logfile_m from 100 to 512 through the document alone.
  auto back = Defaults();
  ReadScanProfileFromDoc(doc.xml, doc.root, back.get(), 1);
  // Compares the whole array, so a drive that was wrongly added fails the test as well as one that
  // was lost.
  EXPECT_EQ(std::memcmp(back->Drives, record->Drives, sizeof(record->Drives)), 0);
  ASSERT_EQ(back->target_count, 2u);
  EXPECT_EQ(std::u16string(back->targets[1].path), u"C:\\Проверка\\file.com");
  EXPECT_EQ(back->targets[1].flags, kTargetSelected);
  EXPECT_EQ(back->beep, 0u);
  EXPECT_EQ(back->logfile_m, 512u);
  EXPECT_EQ(std::u16string(back->logfile_n), u"report.log");
  EXPECT_EQ(back->sendmail, 2u);
  EXPECT_EQ(back->Scroll, 1u);
}

TEST_F(ProfileDocTest, DocumentEdgeCases) {
  // 150 targets fill 100.
  Doc many;
  const std::uint32_t count = 150, flags = 1;
  // TargetCount claims 150 and all 150 targets are really present, so the 100 expected below comes
  // from the limit of the record and not from missing nodes.
  NodeWrite(many.xml, many.root, u"TargetCount", NODE_DWORD, &count, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeWrite(many.xml, many.root, ProfileTargetValueName(u"Target", i).c_str(), NODE_STRING, u"C:\\x\\", 0);
    NodeWrite(many.xml, many.root, ProfileTargetValueName(u"TargetFlags", i).c_str(), NODE_DWORD, &flags, 4);
  }
  auto record = Defaults();
  ReadScanProfileFromDoc(many.xml, many.root, record.get(), 1);
  EXPECT_EQ(record->target_count, 100u);

  // local_drives without Drives selects every fixed drive.
  Doc local;
  const std::uint32_t one = 1;
  NodeWrite(local.xml, local.root, u"local_drives", NODE_DWORD, &one, 4);
  ClearProfileTargets(record.get());
  // Checks the starting point: were every fixed drive selected already, the same check after the
  // read would prove nothing about local_drives.
  EXPECT_FALSE(AllFixedDrivesSelected(record.get()));
  ReadScanProfileFromDoc(local.xml, local.root, record.get(), 0);
  EXPECT_EQ(record->Drives[2], 1);  // C:
  EXPECT_TRUE(AllFixedDrivesSelected(record.get()));
  EXPECT_EQ(record->target_count, 0u);  // no TargetCount: the targets stay

  // A profile key without TargetCount: count 0, stored and default options.
  Key key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"Software\\Test\\Settings", key.out(), win::KEY_ALL_ACCESS), 0);
  // The one value stored in the key is the opposite of the default beep of 1, so the output shows
  // which of the two was used.
  WriteRegistryDword(key, u"beep", 0);
  // This record is zeroed, not filled by Defaults. The logfile_m of 100 seen below must therefore
  // have been supplied by LoadScanProfileFromKey itself.
  auto loaded = std::make_unique<ScanProfileRecord>();
  LoadScanProfileFromKey(key, loaded.get(), 1);
  Doc out;
  WriteScanProfileToDoc(out.xml, out.root, loaded.get());
  EXPECT_EQ(DocDword(out, out.root, u"TargetCount"), 0u);
  EXPECT_EQ(DocDword(out, out.root, u"beep"), 0u);
  EXPECT_EQ(DocDword(out, out.root, u"logfile_m"), 100u);
  EXPECT_EQ(DocDword(out, out.root, u"local_drives"), 1u);

  // A document over a key: the document's values win, others stay.
  WriteRegistryDword(key, u"logfile_m", 7);
  Doc change;
  const std::uint32_t two = 2;
  NodeWrite(change.xml, change.root, u"sendmail", NODE_DWORD, &two, 4);
  // The order matters. The record still holds logfile_m 100 from the earlier load; reading the key
  // again brings in the 7, then the document lays sendmail 2 over it. Without this load the save
  // would write 100 over the stored 7.
  LoadScanProfileFromKey(key, loaded.get(), 1);
  ReadScanProfileFromDoc(change.xml, change.root, loaded.get(), 0);
  ASSERT_EQ(SaveScanProfileToKeys(key, 0, loaded.get()), 1);
  DWORD value = 0;
  // The value is compared after a successful read, since the same variable is used for three reads
  // and could otherwise still hold the previous one.
  EXPECT_TRUE(ReadRegistryDword(key, u"sendmail", &value) && value == 2);
  EXPECT_TRUE(ReadRegistryDword(key, u"logfile_m", &value) && value == 7);
  EXPECT_TRUE(ReadRegistryDword(key, u"beep", &value) && value == 0);
}

TEST_F(ProfileDocTest, NodeGetValueByType) {
  Doc doc;
  const std::uint32_t number = 0x1234;
  const std::uint8_t bytes[3] = {1, 2, 3};
  NodeWrite(doc.xml, doc.root, u"d", NODE_DWORD, &number, 4);
  // Written with length 0, so the length comes from the terminator. It reads back as 12 bytes:
  // five characters and the terminator at two bytes each.
  NodeWrite(doc.xml, doc.root, u"s", NODE_STRING, u"текст", 0);
  NodeWrite(doc.xml, doc.root, u"b", NODE_BINARY, bytes, 3);
  NodeWrite(doc.xml, doc.root, u"e", NODE_EMPTY, nullptr, 0);
  // Sizes are in bytes. A buffer that is too small gives result 0 but still reports the type and
  // the size needed: the string asked for with 10 bytes answers NODE_STRING and 12. An empty node
  // and a missing one can't be told apart, as both give 0, NODE_EMPTY and size 0.
  const struct {
    const char16_t* name;
    DWORD size;
    int result;
    DWORD type, size_after;
  } cases[] = {
      {u"d", 4, 1, NODE_DWORD, 4},   {u"d", 3, 0, NODE_DWORD, 4},   {u"s", 12, 1, NODE_STRING, 12},
      {u"s", 10, 0, NODE_STRING, 12}, {u"b", 3, 1, NODE_BINARY, 3}, {u"b", 2, 0, NODE_BINARY, 3},
      {u"e", 8, 0, NODE_EMPTY, 0},   {u"none", 8, 0, NODE_EMPTY, 0},
  };
  for (const auto& c : cases) {
    std::uint8_t buffer[64] = {};
    // The type starts at 99, which none of the cases expects, so a call that leaves it unset
    // fails. The size is passed in as the room available and comes back as the size of the value.
    DWORD type = 99, size = c.size;
    EXPECT_EQ(NodeGetValue(doc.xml, doc.root, c.name, &type, buffer, &size), c.result) << c.size;
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size_after) << c.size;
  }
  std::uint32_t read = 0;
  DWORD size = 4;
  // The type pointer may be null when the caller already knows what it is reading.
  NodeGetValue(doc.xml, doc.root, u"d", nullptr, &read, &size);
  EXPECT_EQ(read, number);
}

// Records what the image routines hand over and marks each part.
struct ImageCalls {
  std::vector<std::string> seen;
};
// Serves both export and import. Each call adds "name kind" to the list, with " nokey" at the end
// when no key was handed over; the expected lists have no such entry, so they also check that a
// key came with each part. The node written into the element lets the test see that the element
// belongs to the document.
bool RecordPart(const WCHAR* name, HKEY key, XmlDoc* doc, XmlNode* element, DWORD kind, void* user) {
  static_cast<ImageCalls*>(user)->seen.push_back(win::Utf8FromWide(name) + " " + std::to_string(kind) +
                                                 (key ? "" : " nokey"));
  const std::uint32_t one = 1;
  NodeWrite(doc, element, u"seen", NODE_DWORD, &one, 4);
  return true;
}

TEST_F(ProfileDocTest, ProfileImagesGoOutAndComeBack) {
  WriteDword(kModuleKey + u"\\Settings", PROFILES_ENABLED, 1);
  ASSERT_EQ(CreateProfileKeys(u"A"), 1);
  ASSERT_EQ(CreateProfileKeys(u"B"), 1);
  ASSERT_EQ(ProfileMakeCurrent(kScanProfileModule, u"B"), 1);
  Doc doc;
  // Put there before the export to see whether a current profile name already in the document is
  // replaced. B is the real current profile, so X and B tell the two outcomes apart.
  NodeWrite(doc.xml, doc.root, PROFILE_CURRENTPROFILE, NODE_STRING, u"X", 0);
  ImageCalls calls;
  // With these flags each profile is handed over twice, as kinds 1 and 3, one profile after the
  // other, and the name X in the document is left alone.
  EXPECT_EQ(ExportProfilesToDoc(kScanProfileModule, nullptr, 0x90003, doc.xml, doc.root, &RecordPart, &calls), 1);
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"A 1", "A 3", "B 1", "B 3"}));
  char16_t text[16] = {};
  std::uint32_t capacity = 16;
  ASSERT_TRUE(NodeGetString(doc.xml, doc.root, PROFILE_CURRENTPROFILE, text, &capacity));
  EXPECT_EQ(std::u16string(text), u"X");  // kept
  XmlNode* second = NodeGetSubnode(doc.xml, doc.root, u"Config001", kXmlFind);
  ASSERT_NE(second, nullptr);
  // NodeGetString takes the capacity by pointer and may change it, so it is set again before each
  // read.
  capacity = 16;
  ASSERT_TRUE(NodeGetString(doc.xml, second, PROFILE_NAME, text, &capacity));
  EXPECT_EQ(std::u16string(text), u"B");
  EXPECT_EQ(DocDword(doc, NodeGetSubnode(doc.xml, second, u"Scanner", kXmlFind), u"seen"), 1u);
  calls.seen.clear();
  // The same document again with other flags: this time the X gives way to the real current
  // profile, B.
  EXPECT_EQ(ExportProfilesToDoc(kScanProfileModule, nullptr, 0x10001, doc.xml, doc.root, &RecordPart, &calls), 1);
  capacity = 16;
  ASSERT_TRUE(NodeGetString(doc.xml, doc.root, PROFILE_CURRENTPROFILE, text, &capacity));
  EXPECT_EQ(std::u16string(text), u"B");
  Doc one;
  calls.seen.clear();
  // Naming a profile exports just that one, numbered from Config000 whatever its place in the
  // registry. With these flags no current profile name is written.
  EXPECT_EQ(ExportProfilesToDoc(kScanProfileModule, u"A", 0x1, one.xml, one.root, &RecordPart, &calls), 1);
  EXPECT_NE(NodeGetSubnode(one.xml, one.root, u"Config000", kXmlFind), nullptr);
  EXPECT_EQ(NodeGetSubnode(one.xml, one.root, u"Config001", kXmlFind), nullptr);
  EXPECT_EQ(NodeFind(one.xml, one.root, PROFILE_CURRENTPROFILE), nullptr);

  // Back in: a new profile by name, a nameless one into the current one, a
  // third without its Settings part fails; the current name follows.
  Doc in;
  XmlNode* c0 = NodeAddSubnode(in.xml, in.root, u"Config000");
  NodeWrite(in.xml, c0, PROFILE_NAME, NODE_STRING, u"New", 0);
  NodeAddSubnode(in.xml, c0, u"Settings");
  NodeAddSubnode(in.xml, NodeAddSubnode(in.xml, in.root, u"Config001"), u"Settings");
  XmlNode* c2 = NodeAddSubnode(in.xml, in.root, u"Config002");
  NodeWrite(in.xml, c2, PROFILE_NAME, NODE_STRING, u"Broken", 0);
  NodeWrite(in.xml, in.root, PROFILE_CURRENTPROFILE, NODE_STRING, u"New", 0);
  calls.seen.clear();
  // The result is 0 because Config002 fails, yet the two entries before it are imported and the
  // current profile is still switched. A caller can't take 0 to mean that nothing was changed.
  EXPECT_EQ(ImportProfilesFromDoc(kScanProfileModule, 0x1, in.xml, in.root, &RecordPart, &calls), 0);
  // The nameless entry reaches the callback with an empty name, hence the leading space in " 0".
  // Broken is missing from the list because it has no Settings part to hand over.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"New 0", " 0"}));
  EXPECT_GE(ProfileFind(kScanProfileModule, u"New", nullptr), 0);
  // The element name Config001 is a position in the document and must not turn into a profile
  // name.
  EXPECT_LT(ProfileFind(kScanProfileModule, u"Config001", nullptr), 0);
  WCHAR current[kProfileNameCapacity] = {};
  ProfileGetCurrent(kScanProfileModule, current, kProfileNameCapacity);
  EXPECT_EQ(std::u16string(current), u"New");
  ASSERT_EQ(ProfileMakeCurrent(kScanProfileModule, u"A"), 1);
  // The document still names New as current, but with these flags the import leaves the choice
  // made one line earlier, A, in place.
  EXPECT_EQ(ImportProfilesFromDoc(kScanProfileModule, 0x40001, in.xml, in.root, &RecordPart, &calls), 0);
  ProfileGetCurrent(kScanProfileModule, current, kProfileNameCapacity);
  EXPECT_EQ(std::u16string(current), u"A");
}

// A stored profile of the module with one target and a changed option.
void StoreProfile(const char16_t* name, const char16_t* target, DWORD beep) {
  WriteDword(kModuleKey + u"\\Settings", PROFILES_ENABLED, 1);
  // A failing ASSERT leaves this helper and not the test that called it, so the test goes on and
  // shows later failures too.
  ASSERT_EQ(CreateProfileKeys(name), 1);
  auto record = Defaults();
  ClearProfileTargets(record.get());
  AddTarget(record.get(), target, kTargetFolder);
  record->beep = beep;
  ASSERT_EQ(SaveScanProfile(name, record.get()), 1);
}

class SetupStepTest : public RootedTest {
 protected:
  // Points the home and data folders below the test root, so links and menu entries are made there
  // and not in the real home of whoever runs the tests. The variables belong to the whole process,
  // so each test sets them anew.
  void SetUp() override {
    RootedTest::SetUp();
    setenv("HOME", Path("home").c_str(), 1);
    setenv("XDG_DATA_HOME", Path("home/.local/share").c_str(), 1);
    // This folder is deliberately not created. As long as it is missing, the programs folder falls
    // back to the one under XDG_DATA_HOME, which is what ProgramsFolder returns.
    setenv("XDG_DATA_DIRS", Path("nowhere").c_str(), 1);
    setenv("XDG_CONFIG_HOME", Path("home/.config").c_str(), 1);
    fs::create_directories(Path("home/Desktop"));
    fs::create_directories(Path("install"));
    // Keeps its trailing backslash, because the expected paths are made by adding file names
    // directly, as in install_ + u"svc_orvex.dll".
    install_ = win::LinuxToWindowsPath(Path("install")) + u"\\";
    WriteText(kProductInfoKey, kInstallDirValue, install_.c_str());
  }

  // The document the set-up host would write, with the given DATA nodes.
  void WriteDocument(const std::string& data = "", bool with_package = true, const std::string& plugin0 = "",
                     const std::string& extra = "") {
    const std::string install = win::Utf8FromWide(install_);
    // The pieces are put in as they are, without escaping, so callers must pass well-formed XML.
    // plugin0 lands before the module's own PLUGIN, and extra lands beside SETUPINFO, where the
    // ROLLBACK and UNINSTALL elements belong.
    std::string text = "<ORVEX_SETUP><SETUPINFO><SETTINGS>" + plugin0 +
                       "<PLUGIN ID=\"4F525850\"><DATA>" + data + "</DATA></PLUGIN></SETTINGS></SETUPINFO>";
    // The install folder, the log path and the program group come from this element. Leaving it
    // out makes the install step answer 111.
    if (with_package)
      text += "<PACKAGE><SETUP INSTALLPATH=\"" + install + "\" LOGPATH=\"" + install + "setup.log\" SM_GROUP=\"Orvex\" /></PACKAGE>";
    text += extra + "</ORVEX_SETUP>";
    ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), text));
  }
  // The action over the document, saved afterwards as exeProc does.
  DWORD Run(DWORD action) {
    const std::u16string path = win::LinuxToWindowsPath(Path("setup.xml"));
    SetupDoc* doc = SetupDocOpen(path.c_str(), kOrxp, kXmlFindOrCreate);
    EXPECT_NE(doc, nullptr);
    // ASSERT can't be used in a function that returns a value, so the failure is recorded above
    // and the helper leaves here. 0xFFFF is none of the results the tests expect, which are 0,
    // 110, 111 and 121.
    if (!doc) return 0xFFFF;
    const DWORD result = ScanModuleInstallStep(action, doc);
    // Saved whatever the step returned. A later Run then works on what the earlier one wrote,
    // which is how gathered profiles reach the install.
    EXPECT_EQ(SetupDocSave(path.c_str(), doc), 1);
    return result;
  }
  std::string Log() const { return ReadFileBytes(Path("install/setup.log")); }
  // A STRING NODE of the module's DATA in the saved document.
  std::u16string DataString(const char16_t* name) {
    const std::u16string path = win::LinuxToWindowsPath(Path("setup.xml"));
    SetupDoc* doc = SetupDocOpen(path.c_str(), kOrxp, kXmlFind);
    // This text comes back when the document can't be opened or has no such node, so a missing
    // value differs from an empty one.
    char16_t text[kProfileNameCapacity + 1] = u"<none>";
    std::uint32_t capacity = kProfileNameCapacity + 1;
    if (doc) NodeGetString(doc->doc, doc->data, name, text, &capacity);
    SetupDocFree(doc);
    return text;
  }
  std::string Document() const { return ReadFileBytes(Path("setup.xml")); }
  std::string ProgramsFolder() const { return Path("home/.local/share/applications"); }

  std::u16string install_;
};

TEST_F(SetupStepTest, InstallRegistersTheModuleTheExtensionAndTheLinks) {
  WriteDocument("<NODE NAME=\"OrvexDesktopIcon\" VALUE=\"1\" TYPE=\"DWORD\" />");
  // The document has no ShellExtender node, yet the extension is registered below: leaving the
  // node out counts as wanting it. The desktop icon works the other way round and has to be asked
  // for.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("] ORVEXPLG Status: Install case begin\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] ORVEXPLG Status: Install case end\r\n"), std::string::npos) << log;

  // The module.
  EXPECT_EQ(ReadText(kModuleKey, u"Filename"), install_ + u"svc_orvex.dll");
  EXPECT_EQ(ReadText(kModuleKey, u"StandardUI"), install_ + u"ui_orvex.dll");
  // The extension's keys and its action.
  EXPECT_TRUE(IsShellExtensionRegistered());
  Key server;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT,
                               (std::u16string(u"CLSID\\") + kShellExtensionClsid + u"\\InProcServer32").c_str(), 0,
                               win::KEY_READ, server.out()),
            0);
  char16_t text[300] = {};
  // A null name reads the key's default value, which is where COM looks for the path of an
  // in-process server.
  ASSERT_TRUE(ReadRegistryString(server, nullptr, text, 300));
  EXPECT_EQ(std::u16string(text), install_ + u"orxshex.dll");
  EXPECT_EQ(ReadText(kApproved, kShellExtensionClsid), kShellExtensionName);
  const std::string action = ReadFileBytes(ProgramsFolder() + "/orxshex.desktop");
  // The path is quoted in case it has spaces, and %F stands for the list of selected files in a
  // desktop entry.
  EXPECT_NE(action.find("\nExec=\"" + Path("install") + "/orvex\" /shext %F\n"), std::string::npos) << action;
  // This is the MIME type of folders; without it the action would not be offered on them.
  EXPECT_NE(action.find("inode/directory;"), std::string::npos);
  // Both links start the scanner from the installation.
  for (const std::string& link : {Path("home/Desktop/ORVEX.desktop"), ProgramsFolder() + "/Orvex/ORVEX.desktop"}) {
    // The second link lies in a folder called Orvex, the SM_GROUP of the document, below the
    // programs folder.
    const std::string entry = ReadFileBytes(link);
    EXPECT_NE(entry.find("\nExec=" + Path("install") + "/orvex\n"), std::string::npos) << link << entry;
    EXPECT_NE(entry.find("\nPath=" + Path("install") + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nComment="), std::string::npos) << entry;
  }
  // What the rollback and the uninstall need.
  const std::string document = Document();
  // Flags and paths go back into the document because rollback and uninstall run later and decide
  // by them what to take away.
  EXPECT_NE(document.find("NAME=\"ShellExtenderRegistered\" VALUE=\"1\""), std::string::npos) << document;
  EXPECT_NE(document.find("NAME=\"OrxPluginRegistered\" VALUE=\"1\""), std::string::npos) << document;
  EXPECT_NE(document.find("ORVEX.desktop\""), std::string::npos) << document;
  EXPECT_NE(document.find("orvex.log\""), std::string::npos) << document;

  // Again without the desktop link and the extension: both go.
  WriteDocument("<NODE NAME=\"ShellExtender\" VALUE=\"0\" TYPE=\"DWORD\" />");
  // An install also removes what is no longer wanted. ShellExtender 0 unregisters the extension,
  // and the missing OrvexDesktopIcon node takes away the link made by the first run, while the
  // link in the program group stays.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u) << Log();
  EXPECT_FALSE(IsShellExtensionRegistered());
  EXPECT_EQ(ReadText(kApproved, kShellExtensionClsid), u"<none>");
  EXPECT_FALSE(fs::exists(ProgramsFolder() + "/orxshex.desktop"));
  EXPECT_FALSE(fs::exists(Path("home/Desktop/ORVEX.desktop")));
  EXPECT_TRUE(fs::exists(ProgramsFolder() + "/Orvex/ORVEX.desktop"));
  // The module key was there: no rollback flag for it this time.
  EXPECT_EQ(Document().find("OrxPluginRegistered"), std::string::npos);
}

TEST_F(SetupStepTest, InstallFailuresAreLoggedWithTheirResults) {
  WriteDocument("", false);
  EXPECT_EQ(Run(SETUP_INSTALL), 111u);

  // No desktop folder for the desktop link.
  fs::remove(Path("home/Desktop"));
  WriteDocument("<NODE NAME=\"OrvexDesktopIcon\" VALUE=\"1\" TYPE=\"DWORD\" />");
  // The folder could be removed because the run before failed without putting a link in it;
  // fs::remove does not delete a folder that has something inside.
  EXPECT_EQ(Run(SETUP_INSTALL), 121u);
  const std::string log = Log();
  // The log names the program by its Windows name, orvex.exe, although the links themselves start
  // orvex. The failure is logged twice, first with the path and then for the step as a whole.
  EXPECT_NE(log.find("] ORVEXPLG Error: CreateLink - error creating link " + win::Utf8FromWide(install_) +
                     "orvex.exe "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] ORVEXPLG Error: CreateLink\r\n"), std::string::npos) << log;
  // Holds because no install in this test has got through yet; the log text was also read before
  // the later runs that do.
  EXPECT_EQ(log.find("Install case end"), std::string::npos);

  // Without the program group nothing is linked, and that is no failure.
  WriteDocument("<NODE NAME=\"OrvexDesktopIcon\" VALUE=\"1\" TYPE=\"DWORD\" />", true,
                "<PLUGIN ID=\"0\"><NODE NAME=\"Reinstall_Program_Group\" VALUE=\"0\" TYPE=\"DWORD\" /><DATA /></PLUGIN>");
  // The desktop folder is still missing and the icon is still asked for, so the result 0 shows
  // that the node under PLUGIN 0 skips both links and not just the one in the program group.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  EXPECT_NE(Log().find("] ORVEXPLG: reinstall_program_group = 0\r\n"), std::string::npos);

  // Uses the document left by the previous run. A number that is no known action answers 110,
  // whereas SETUP_NONE does nothing and succeeds.
  EXPECT_EQ(Run(7), 110u);
  EXPECT_EQ(Run(SETUP_NONE), 0u);

  // The file manager's action cannot be written: a file where the programs
  // folder should be.
  fs::remove_all(ProgramsFolder());
  // The parent must exist so that the file can be written in the folder's place.
  fs::create_directories(Path("home/.local/share"));
  ASSERT_TRUE(WriteFileBytes(ProgramsFolder(), "not a folder"));
  WriteDocument();
  // 121 is also the result of a failed link, so the log line below is what shows that registering
  // the extension went wrong.
  EXPECT_EQ(Run(SETUP_INSTALL), 121u);
  EXPECT_NE(Log().find("] ORVEXPLG Error: Shell Extension register\r\n"), std::string::npos) << Log();
}

TEST_F(SetupStepTest, GatherThenInstallCarriesTheProfilesOver) {
  // The two profiles differ in both target and beep, so values that end up under the wrong name
  // are noticed.
  StoreProfile(u"Первый", u"C:\\one\\", 0);
  StoreProfile(u"Второй", u"C:\\two\\", 1);
  ASSERT_EQ(ProfileMakeCurrent(kScanProfileModule, u"Второй"), 1);
  ASSERT_EQ(WriteShextProfile(u"Первый"), 1);
  // The index counts from 0 but the node name counts from 1, so index 2 appears as CcProfile3 in
  // the document.
  ASSERT_EQ(WriteCcProfile(u"Второй", 2), 1);
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  const std::string gathered = Document();
  EXPECT_EQ(DataString(u"PROFILE_CURRENTPROFILE"), u"Второй") << gathered;
  EXPECT_EQ(DataString(u"ShextProfile"), u"Первый");
  EXPECT_EQ(DataString(u"CcProfile3"), u"Второй");
  EXPECT_EQ(DataString(u"CcProfile1"), u"<none>");
  EXPECT_NE(gathered.find("NAME=\"Config001\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"Target0000\" VALUE=\"C:\\two\\\""), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"IsInstalled\" VALUE=\"1\""), std::string::npos);
  // Gathering records the state it finds. Neither the extension nor the icon was there, and the
  // written 0 matters: a missing ShellExtender node would make the next install register the
  // extension.
  EXPECT_NE(gathered.find("NAME=\"ShellExtender\" VALUE=\"0\""), std::string::npos);
  EXPECT_NE(gathered.find("NAME=\"OrvexDesktopIcon\" VALUE=\"0\""), std::string::npos);
  EXPECT_EQ(gathered.find("NAME=\"Scanner\""), std::string::npos);  // the Settings part only

  // The old version's removal takes the module's key with its profiles; the
  // new one's install brings them back, each loadable by the scanner.
  ASSERT_EQ(DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kModuleKey.c_str()), 0);
  // Works on the document that the gather run saved. Calling WriteDocument in between would throw
  // the gathered profiles away.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u) << Log();
  WCHAR current[kProfileNameCapacity] = {};
  ProfileGetCurrent(kScanProfileModule, current, kProfileNameCapacity);
  EXPECT_EQ(std::u16string(current), u"Второй");
  auto record = Defaults();
  ASSERT_EQ(LoadScanProfile(u"Первый", record.get(), 1, 0, 0), 1);
  ASSERT_EQ(record->target_count, 1u);
  EXPECT_EQ(std::u16string(record->targets[0].path), u"C:\\one\\");
  // The default is 1, so this shows that the stored options came back and not just the profile's
  // name.
  EXPECT_EQ(record->beep, 0u);
  WCHAR name[kProfileNameCapacity] = {};
  EXPECT_EQ(ReadShextProfile(name, 1), 1);
  EXPECT_EQ(std::u16string(name), u"Первый");
  EXPECT_EQ(ReadCcProfile(name, 2, 1), 1);
  EXPECT_EQ(std::u16string(name), u"Второй");
  // The extension was not there when gathered: it is not put back.
  EXPECT_FALSE(IsShellExtensionRegistered());
}

TEST_F(SetupStepTest, GatherOverAnOldVersionWritesOnlyTheInstallState) {
  StoreProfile(u"Первый", u"C:\\one\\", 0);
  // Makes the installed product count as an old version. The test before this one writes no
  // AppBuild of its own and does get its profiles gathered.
  WriteDword(kProductInfoKey, u"AppBuild", 1500);
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  const std::string gathered = Document();
  // Only the framework's empty SETTINGS of the current profile is there.
  EXPECT_EQ(gathered.find("PROFILE_NAME"), std::string::npos) << gathered;
  // Searches for the bare word, so it catches TargetCount and TargetFlags as well as the target
  // paths.
  EXPECT_EQ(gathered.find("Target"), std::string::npos) << gathered;
  EXPECT_EQ(gathered.find("PROFILE_CURRENTPROFILE"), std::string::npos) << gathered;
  EXPECT_NE(gathered.find("NAME=\"IsInstalled\" VALUE=\"1\""), std::string::npos) << gathered;
}

TEST_F(SetupStepTest, MigrationTakesTheOldProfilesThatAreValid) {
  const std::u16string good = kOldKey + u"\\0", bad = kOldKey + u"\\1";
  // The old layout keeps the profile's name in the default value of a numbered subkey, hence the
  // empty value name.
  WriteText(good, u"", u"Старый");
  WriteDword(good, u"TargetCount", 1);
  WriteText(good, u"Target0000", u"C:\\old\\");
  WriteDword(good, u"TargetFlags0000", 1);
  WriteDword(good, u"beep", 0);
  WriteDword(good, u"heur_sensitivity", 3);
  WriteText(bad, u"", u"Сломанный");
  // Marks the second profile as invalid. Migration still creates a profile of that name but
  // doesn't fill it from the old key.
  WriteDword(bad, u"ConfigInvalid", 1);
  WriteDocument();
  EXPECT_EQ(Run(SETUP_MIGRATE), 0u);
  DWORD enabled = 0;
  Key settings;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (kModuleKey + u"\\Settings").c_str(), 0, win::KEY_READ,
                               settings.out()),
            0);
  // The test never sets this itself: migration has to turn profiles on.
  EXPECT_TRUE(ReadRegistryDword(settings, PROFILES_ENABLED, &enabled) && enabled == 1);
  auto record = Defaults();
  ASSERT_EQ(LoadScanProfile(u"Старый", record.get(), 1, 0, 0), 1);
  ASSERT_EQ(record->target_count, 1u);
  EXPECT_EQ(std::u16string(record->targets[0].path), u"C:\\old\\");
  EXPECT_EQ(record->beep, 0u);
  EXPECT_EQ(record->settings.heur_sensitivity, 3u);
  // The invalid one got its keys but no values.
  auto broken = Defaults();
  ASSERT_EQ(LoadScanProfile(u"Сломанный", broken.get(), 1, 0, 0), 1);
  // 1 is the default, so loading a profile that has keys but no values works and gives the default
  // options.
  EXPECT_EQ(broken->beep, 1u);

  // The clean-up takes the old tree and the old marker away.
  WriteText(kProductInfoKey, u"ORX_shext_installed", u"1");
  EXPECT_EQ(Run(SETUP_CLEANUP), 0u);
  EXPECT_FALSE(Exists(kOldKey));
  EXPECT_EQ(ReadText(kProductInfoKey, u"ORX_shext_installed"), u"<none>");
  EXPECT_EQ(Run(SETUP_MIGRATE), 0u);  // nothing left to migrate
}

TEST_F(SetupStepTest, RollbackAndUninstallUndoWhatTheirFlagsSay) {
  // A flag of 0 undoes nothing, and a flag for one part leaves the other alone. The last case
  // gives the uninstall a ROLLBACK element, which it must ignore, so both parts stay although a
  // flag is set.
  const struct {
    DWORD action;
    const char* element;
    const char* flags;
    bool module_stays, extension_stays;
  } cases[] = {
      {SETUP_ROLLBACK, "ROLLBACK", "<NODE NAME=\"OrxPluginRegistered\" VALUE=\"0\" TYPE=\"DWORD\" />", true, true},
      {SETUP_ROLLBACK, "ROLLBACK", "<NODE NAME=\"OrxPluginRegistered\" VALUE=\"1\" TYPE=\"DWORD\" />", false, true},
      {SETUP_UNINSTALL, "UNINSTALL",
       "<NODE NAME=\"OrxPluginRegistered\" VALUE=\"1\" TYPE=\"DWORD\" />"
       "<NODE NAME=\"ShellExtenderRegistered\" VALUE=\"1\" TYPE=\"DWORD\" />",
       false, false},
      {SETUP_UNINSTALL, "ROLLBACK", "<NODE NAME=\"ShellExtenderRegistered\" VALUE=\"1\" TYPE=\"DWORD\" />", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    WriteDocument();
    // Each case starts from a full install, so that a part found missing afterwards was taken away
    // by the action under test.
    ASSERT_EQ(Run(SETUP_INSTALL), 0u) << Log();
    ASSERT_TRUE(IsShellExtensionRegistered());
    // A document with only the case's flags.
    WriteDocument("", true, "", std::string("<") + c.element + ">" + c.flags + "</" + c.element + ">");
    // The install saved its own flags in the document, so it was replaced above; otherwise those
    // flags could decide the outcome instead of the case's.
    EXPECT_EQ(Run(c.action), 0u);
    EXPECT_EQ(Exists(kModuleKey), c.module_stays);
    EXPECT_EQ(IsShellExtensionRegistered(), c.extension_stays);
    // Some cases leave the module or the extension in place. Both are removed so that the next
    // install starts from nothing; the results are not checked because there may be nothing left
    // to remove.
    DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kModuleKey.c_str());
    UnregisterShellExtension();
  }
}

TEST_F(SetupStepTest, FoldersAndFiles) {
  WCHAR folder[win::MAX_PATH + 1];
  ASSERT_EQ(GetDesktopFolder(folder), 0);
  // The folder functions answer with a trailing backslash, so that callers can add a file name
  // directly.
  EXPECT_EQ(std::u16string(folder), win::LinuxToWindowsPath(Path("home/Desktop")) + u"\\");
  ASSERT_EQ(GetProgramsFolder(folder), 0);
  EXPECT_EQ(std::u16string(folder), win::LinuxToWindowsPath(ProgramsFolder()) + u"\\");
  // The common programs folder wins once it exists.
  fs::create_directories(Path("nowhere/applications"));
  ASSERT_EQ(GetProgramsFolder(folder), 0);
  EXPECT_EQ(std::u16string(folder), win::LinuxToWindowsPath(Path("nowhere/applications")) + u"\\");

  ASSERT_TRUE(WriteFileBytes(Path("file"), "x"));
  EXPECT_TRUE(IsFilePresent(win::LinuxToWindowsPath(Path("file")).c_str()));
  EXPECT_FALSE(IsFilePresent(win::LinuxToWindowsPath(Path("missing")).c_str()));
  // A trailing backslash is accepted, which matters because the folder functions above return
  // their paths that way.
  EXPECT_TRUE(IsFolder((win::LinuxToWindowsPath(Path("home")) + u"\\").c_str()));
  EXPECT_FALSE(IsFolder(win::LinuxToWindowsPath(Path("file")).c_str()));
  EXPECT_TRUE(HasInstallDir());
  // The value still exists but is empty, and that counts as having no install folder.
  WriteText(kProductInfoKey, kInstallDirValue, u"");
  EXPECT_FALSE(HasInstallDir());
}

// The settings operations of the real module, through its export.
class ScanModuleSettingsTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    library_ = win::LoadLibraryW(win::WideFromUtf8(ORVEX_SCAN_MODULE).c_str());
    // A failing ASSERT in SetUp keeps the test body from running, so Out and In can call ioctl_
    // without checking it. TearDown runs even then, which is why it tests library_ first.
    ASSERT_NE(library_, 0u);
    ioctl_ = reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(library_, "OrvexIoctl"));
    ASSERT_NE(ioctl_, nullptr);
  }
  void TearDown() override {
    if (library_) win::FreeLibrary(library_);
    RootedTest::TearDown();
  }
  // The document a code answers, or "<status N>".
  std::string Out(DWORD code, const void* in, DWORD in_length) {
    std::string out(64 * 1024, '\0');
    // Goes in as the size of the buffer and is passed by pointer, so the call can report a length
    // through it.
    DWORD length = static_cast<DWORD>(out.size());
    const DWORD status = ioctl_(kOrxp, 0, 0, code, in, in_length, out.data(), &length, nullptr);
    if (status != 0) return "<status " + std::to_string(status) + ">";
    // Building the result from c_str() cuts it at the first zero; returning out itself would keep
    // the rest of the 64 KiB of zeros.
    return out.c_str();
  }
  // Puts the fixed structure and the text into one input buffer. The offset stored in the
  // structure must therefore be its own size, since the text starts right behind it.
  DWORD In(DWORD code, std::string head, const std::string& text) {
    head += text;
    return ioctl_(kOrxp, 0, 0, code, head.data(), static_cast<DWORD>(head.size()), nullptr, nullptr, nullptr);
  }
  win::HMODULE library_ = 0;
  OrvexIoctlFn ioctl_ = nullptr;
};

TEST_F(ScanModuleSettingsTest, GetAndSetGoThroughTheHostsKey) {
  Key key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"Software\\Test\\Settings", key.out(), win::KEY_ALL_ACCESS), 0);
  WriteRegistryDword(key, u"logfile_m", 7);
  GetSettingsInput get{};
  // The module gets the open handle and not a path, so key must stay open for as long as the calls
  // use it.
  get.settings_key = key.get();
  const std::string document = Out(MOD_GET_SETTINGS, &get, sizeof(get));
  EXPECT_NE(document.find("<PLUGIN_SETTINGS>"), std::string::npos) << document;
  EXPECT_NE(document.find("NAME=\"TargetCount\" VALUE=\"0\""), std::string::npos) << document;
  EXPECT_NE(document.find("NAME=\"logfile_m\" VALUE=\"7\""), std::string::npos) << document;
  // Nothing is stored for beep, so the document shows the default next to the stored logfile_m of
  // 7: the answer is a full set of settings.
  EXPECT_NE(document.find("NAME=\"beep\" VALUE=\"1\""), std::string::npos) << document;

  SetSettingsInput set{};
  set.settings_key = key.get();
  const std::string change =
      "<PLUGIN_SETTINGS><NODE NAME=\"TargetCount\" VALUE=\"1\" TYPE=\"DWORD\" />"
      "<NODE NAME=\"Target0000\" VALUE=\"C:\\data\\\" TYPE=\"STRING\" />"
      "<NODE NAME=\"TargetFlags0000\" VALUE=\"1\" TYPE=\"DWORD\" />"
      "<NODE NAME=\"beep\" VALUE=\"0\" TYPE=\"DWORD\" /></PLUGIN_SETTINGS>";
  set.text_offset = sizeof(set);
  set.text_length = static_cast<std::uint32_t>(change.size());
  ASSERT_EQ(In(MOD_SET_SETTINGS, std::string(reinterpret_cast<const char*>(&set), sizeof(set)), change), 0u);
  DWORD value = 0;
  EXPECT_TRUE(ReadRegistryDword(key, u"beep", &value) && value == 0);
  // The document sent in has no logfile_m, so the stored 7 has to survive the save.
  EXPECT_TRUE(ReadRegistryDword(key, u"logfile_m", &value) && value == 7);
  EXPECT_TRUE(ReadRegistryDword(key, u"TargetCount", &value) && value == 1);
  char16_t path[64] = {};
  EXPECT_TRUE(ReadRegistryString(key, u"Target0000", path, 64));
  EXPECT_EQ(std::u16string(path), u"C:\\data\\");
}

TEST_F(ScanModuleSettingsTest, ExportAndImportCarryTheModulesProfileNames) {
  WriteDword(kModuleKey + u"\\Settings", PROFILES_ENABLED, 1);
  ASSERT_EQ(CreateProfileKeys(u"Один"), 1);
  ASSERT_EQ(WriteShextProfile(u"Один"), 1);
  const ExportSettingsInput out_head{0, 0};
  const std::string exported = Out(MOD_EXPORT_SETTINGS, &out_head, sizeof(out_head));
  EXPECT_NE(exported.find("NAME=\"ShextProfile\""), std::string::npos) << exported;
  // Names that were not stored are left out of the document altogether, not written as empty
  // nodes.
  EXPECT_EQ(exported.find("CcProfile"), std::string::npos) << exported;  // none stored

  const std::string names = "<PLUGIN_SETTINGS><NODE NAME=\"CcProfile2\" VALUE=\"Two\" TYPE=\"STRING\" />"
                            "<NODE NAME=\"ShextProfile\" VALUE=\"Shell\" TYPE=\"STRING\" /></PLUGIN_SETTINGS>";
  ImportSettingsInput in_head{0, 0, sizeof(ImportSettingsInput), static_cast<std::uint32_t>(names.size())};
  ASSERT_EQ(In(MOD_IMPORT_SETTINGS, std::string(reinterpret_cast<const char*>(&in_head), sizeof(in_head)), names), 0u);
  WCHAR name[kProfileNameCapacity] = {};
  // No profile called Shell or Two was created in this test; the import stores the names all the
  // same, and Shell takes the place of the name set earlier.
  EXPECT_EQ(ReadShextProfile(name, 1), 1);
  EXPECT_EQ(std::u16string(name), u"Shell");
  // Index 1 belongs to the node CcProfile2, as the names count from 1. Index 0 below answers 0
  // because the document had no CcProfile1.
  EXPECT_EQ(ReadCcProfile(name, 1, 1), 1);
  EXPECT_EQ(std::u16string(name), u"Two");
  EXPECT_EQ(ReadCcProfile(name, 0, 1), 0);
}

}  // namespace
}  // namespace orvex
