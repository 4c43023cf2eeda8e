/*
 * Exercises the set-up document functions, the set-up log, the registration of modules in the
 * registry and the exported entry point of a plug-in, using real files below a test root. The
 * document tests write XML text to one file, open it through its Windows path and then examine
 * either the tree in memory or the file after a save. The log tests add a LOGPATH to that document
 * and check the bytes written. The plug-in tests go through a loaded library instead, so opening,
 * calling and saving happen behind a single call. A document that is opened must be either saved
 * or freed, not both.
 */
#include "plugins/framework/setup_doc.h"

#include "plugins/framework/plugin_interface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::WriteDword;
using orvex::testing::WriteFileBytes;
using orvex::testing::WriteText;

// Read as hexadecimal digits, this number is the ID attribute that the documents below carry:
// 4F525850.
constexpr DWORD kModuleId = 0x4F525850;  // 'ORXP'
const std::u16string kModules = u"Software\\Trelane\\Orx\\CurrentVersion\\Modules";

// Frees an open document at the end of a test that does not save it.
struct DocOwner {
  SetupDoc* doc;
  // Running from the destructor, the release also happens when an ASSERT leaves the test early.
  ~DocOwner() { SetupDocFree(doc); }
};

class SetupDocTest : public RootedTest {
 protected:
  std::string DocFile() const { return Path("setup.xml"); }
  // The set-up functions take Windows paths while the file helpers take Linux ones, so DocFile and
  // DocPath must keep naming the same file.
  std::u16string DocPath() const { return win::LinuxToWindowsPath(DocFile()); }

  // Writes the text as the document and opens it for the module.
  SetupDoc* Open(const std::string& text, int mode = kXmlFindOrCreate, DWORD id = kModuleId) {
    // A failed write is only recorded, and the open still follows. Each call replaces the whole
    // file, so a test can call Open in a loop without one text affecting the next.
    EXPECT_TRUE(WriteFileBytes(DocFile(), text));
    return SetupDocOpen(DocPath().c_str(), id, mode);
  }

  // Saves and reads the document back as a tree of its own.
  std::string SaveAndRead(SetupDoc* doc) {
    // The save ends the use of doc: callers neither read nor free it afterwards, which is why such
    // documents are not put in a DocOwner.
    EXPECT_EQ(SetupDocSave(DocPath().c_str(), doc), 1);
    return ReadFileBytes(DocFile());
  }
};

// Starts from a root with no children, so each element found after the save was added by opening
// the document.
TEST_F(SetupDocTest, DocumentWithoutSetupInfoGetsTheModulesPluginAndData) {
  SetupDoc* doc = Open("<SETUP />");
  ASSERT_NE(doc, nullptr);
  EXPECT_NE(doc->data, nullptr);
  EXPECT_NE(doc->settings, nullptr);  // find or create: Config000\SETTINGS
  std::string text = SaveAndRead(doc);
  EXPECT_NE(text.find("<SETUPINFO>"), std::string::npos) << text;
  EXPECT_NE(text.find("<PLUGIN ID=\"4F525850\">"), std::string::npos) << text;

  // Opened again, the same PLUGIN serves: no second one is added.
  doc = SetupDocOpen(DocPath().c_str(), kModuleId, kXmlFind);
  ASSERT_NE(doc, nullptr);
  XmlNode* settings = XmlPathFind(doc->doc, doc->root, u"SETUPINFO\\SETTINGS", kXmlFind);
  ASSERT_NE(settings, nullptr);
  // Counts all children of SETTINGS, so a duplicate PLUGIN would show up here as 2.
  EXPECT_EQ(XmlNodeElementCount(settings), 1u);
  SetupDocFree(doc);
  // Saving needs no trace beside the document.
  std::vector<std::string> names;
  // The iterator does not descend into folders, which is enough because setup.xml lies directly in
  // the root.
  for (const auto& entry : std::filesystem::directory_iterator(root()))
    names.push_back(entry.path().filename().string());
  for (const auto& name : names) EXPECT_EQ(name.find(".TMP"), std::string::npos) << name;
}

// The mode governs only the profile settings. PLUGIN and DATA are made even with kXmlFind, so data
// is set while settings stays null, there being no Config000 to find.
TEST_F(SetupDocTest, FindModeWithoutProfilesLeavesSettingsNull) {
  DocOwner owner{Open("<SETUP />", kXmlFind)};
  ASSERT_NE(owner.doc, nullptr);
  EXPECT_NE(owner.doc->data, nullptr);
  EXPECT_EQ(owner.doc->settings, nullptr);
}

// Covers text without a root element, broken markup, a missing file, a folder in place of a file
// and a null path. Each must give null even in find-or-create mode, since creating applies to
// nodes inside a document and not to the document itself.
TEST_F(SetupDocTest, BadDocumentsAreRefusedAndLeftAsTheyWere) {
  const std::vector<std::string> cases = {
      "", "   ", "not xml at all", "<?xml version=\"1.0\"?>", "<SETUP", "<SETUP NAME=unquoted />", "</SETUP>"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Open(text), nullptr);
    // The comparison is byte for byte, so even a rewrite with equivalent content would fail.
    EXPECT_EQ(ReadFileBytes(DocFile()), text);
  }
  std::filesystem::remove(DocFile());
  EXPECT_EQ(SetupDocOpen(DocPath().c_str(), kModuleId, kXmlFindOrCreate), nullptr);
  EXPECT_FALSE(std::filesystem::exists(DocFile()));
  // The path exists here but names the test root, a folder.
  EXPECT_EQ(SetupDocOpen(win::LinuxToWindowsPath(root()).c_str(), kModuleId, kXmlFindOrCreate),
            nullptr);
  EXPECT_EQ(SetupDocOpen(nullptr, kModuleId, kXmlFindOrCreate), nullptr);
}

TEST_F(SetupDocTest, PluginIsFoundByItsHexadecimalIdInEitherCase) {
  struct Case {
    const char* id;
    bool found;
  };
  // The last case has nine digits: cut to 32 bits, 14F525850 would become 4F525850 and match
  // wrongly. ORXP is the same number spelt as characters, which does not count as an ID either.
  const Case cases[] = {{"4F525850", true}, {"4f525850", true}, {"4F525851", false},
                        {"", false},        {"ORXP", false},    {"14F525850", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string text = std::string("<S><SETUPINFO><SETTINGS><PLUGIN ID=\"") + c.id +
                       "\"><DATA><NODE NAME=\"Mark\" VALUE=\"7\" TYPE=\"DWORD\" /></DATA>"
                       "</PLUGIN></SETTINGS></SETUPINFO></S>";
    DocOwner owner{Open(text)};
    ASSERT_NE(owner.doc, nullptr);
    XmlNode* settings = XmlPathFind(owner.doc->doc, owner.doc->root, u"SETUPINFO\\SETTINGS", kXmlFind);
    DWORD mark = 0;
    // Mark exists only in the DATA written above. When the ID does not match, data belongs to a
    // newly made PLUGIN and the read fails.
    EXPECT_EQ(NodeGetDword(owner.doc->doc, owner.doc->data, u"Mark", &mark) == 1, c.found);
    // A match reuses the existing PLUGIN, leaving 1; otherwise the foreign one stays and the
    // module's own is added beside it, giving 2.
    EXPECT_EQ(XmlNodeElementCount(settings), c.found ? 1u : 2u);
  }
}

// Calls the lookup with each mode on one parent, in an order that matters: the first find must
// come before anything is made, and the later calls rely on the node that find-or-create left
// behind.
TEST_F(SetupDocTest, GetPluginByMode) {
  DocOwner owner{Open("<S><P /></S>")};
  ASSERT_NE(owner.doc, nullptr);
  XmlNode* parent = XmlPathFind(owner.doc->doc, owner.doc->root, u"P", kXmlFind);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(SetupDocGetPlugin(owner.doc, parent, 7, kXmlFind), nullptr);
  XmlNode* made = SetupDocGetPlugin(owner.doc, parent, 7, kXmlFindOrCreate);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(XmlNodeFindChild(made, u"DATA", nullptr), nullptr);
  // Comparing pointers shows that the node itself is returned, not a copy or an equal twin.
  EXPECT_EQ(SetupDocGetPlugin(owner.doc, parent, 7, kXmlFind), made);
  EXPECT_EQ(SetupDocGetPlugin(owner.doc, parent, 7, kXmlFindOrCreate), made);
  // Both creating modes add another PLUGIN with the same ID although one is already there, so
  // uniqueness is up to the caller's choice of mode.
  EXPECT_NE(SetupDocGetPlugin(owner.doc, parent, 7, kXmlCreate), made);
  EXPECT_NE(SetupDocGetPlugin(owner.doc, parent, 7, kXmlCreateNew), made);
  // Modes 0 and 5 are not accepted: they give null and add nothing.
  EXPECT_EQ(SetupDocGetPlugin(owner.doc, parent, 7, 0), nullptr);
  EXPECT_EQ(SetupDocGetPlugin(owner.doc, parent, 7, 5), nullptr);
  // One node from find-or-create and one from each of the two creating modes make 3; the finds and
  // the refused modes contribute none.
  EXPECT_EQ(XmlNodeElementCount(parent), 3u);
  char16_t id[16];
  std::uint32_t capacity = 16;
  ASSERT_EQ(XmlNodeGetAttr(owner.doc->doc, made, u"ID", id, &capacity), 0);
  // The ID is written without leading zeros, as 7 and not 00000007.
  EXPECT_EQ(std::u16string(id), u"7");
}

// The three readers treat absence differently. Without a SETUP element all return 0 and leave the
// buffer alone. With a SETUP that lacks the attribute, the log path still leaves the buffer alone,
// but the group reader fills in a default name while returning 0.
TEST_F(SetupDocTest, PackageSetupReaders) {
  struct Case {
    const char* setup;  // the PACKAGE element, or empty
    std::u16string install;
    int install_result;
    std::u16string log;
    int log_result;
    std::u16string group;  // after the buffer started as "untouched"
    int group_result;
  };
  // An install path gets a closing backslash unless it already has one, so the first two cases
  // give the same result. An empty path succeeds and stays empty, because a lone backslash would
  // name the root of a drive.
  const Case cases[] = {
      {"<PACKAGE><SETUP INSTALLPATH=\"C:\\orvex\" LOGPATH=\"C:\\l.log\" SM_GROUP=\"Orvex\" /></PACKAGE>",
       u"C:\\orvex\\", 1, u"C:\\l.log", 1, u"Orvex", 1},
      {"<PACKAGE><SETUP INSTALLPATH=\"C:\\orvex\\\" /></PACKAGE>", u"C:\\orvex\\", 1, u"untouched", 0,
       u"Trelane", 0},
      {"<PACKAGE><SETUP INSTALLPATH=\"\" /></PACKAGE>", u"", 1, u"untouched", 0, u"Trelane", 0},
      {"<PACKAGE />", u"untouched", 0, u"untouched", 0, u"untouched", 0},
      {"", u"untouched", 0, u"untouched", 0, u"untouched", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    DocOwner owner{Open(std::string("<S>") + c.setup + "</S>")};
    ASSERT_NE(owner.doc, nullptr);
    // The known text makes a buffer that was not written distinguishable from one that was
    // emptied.
    char16_t buffer[64] = u"untouched";
    DWORD capacity = 64;
    EXPECT_EQ(SetupDocGetInstallPath(owner.doc, buffer, &capacity), c.install_result);
    EXPECT_EQ(std::u16string(buffer), c.install);
    if (c.install_result) {
      EXPECT_EQ(capacity, c.install.size() + 1);
    }
    // Ten units are the nine letters and the terminator. The capacity is set again as well, since
    // the previous call may have changed it.
    std::copy_n(u"untouched", 10, buffer);
    capacity = 64;
    EXPECT_EQ(SetupDocGetLogPath(owner.doc, buffer, &capacity), c.log_result);
    EXPECT_EQ(std::u16string(buffer), c.log);
    std::copy_n(u"untouched", 10, buffer);
    capacity = 64;
    EXPECT_EQ(SetupDocGetStartMenuGroup(owner.doc, buffer, &capacity), c.group_result);
    EXPECT_EQ(std::u16string(buffer), c.group);
  }
}

// C:\abc is 6 characters, so with its terminator it fills the 7 units exactly and the backslash
// would need an eighth. The call still succeeds and gives the path without it; with a capacity of
// 6 not even the terminator fits, and the result is 0.
TEST_F(SetupDocTest, InstallPathThatFillsTheBufferGetsNoBackslash) {
  DocOwner owner{Open("<S><PACKAGE><SETUP INSTALLPATH=\"C:\\abc\" /></PACKAGE></S>")};
  ASSERT_NE(owner.doc, nullptr);
  char16_t buffer[7];
  DWORD capacity = 7;
  EXPECT_EQ(SetupDocGetInstallPath(owner.doc, buffer, &capacity), 1);
  EXPECT_EQ(std::u16string(buffer), u"C:\\abc");
  capacity = 6;
  EXPECT_EQ(SetupDocGetInstallPath(owner.doc, buffer, &capacity), 0);
}

// An entry is identified by its type and its value regardless of case. Adding a duplicate reports
// success without adding anything, and the spelling given first is the one kept.
TEST_F(SetupDocTest, UninstallEntriesAreKeptOncePerValueIgnoringCase) {
  DocOwner owner{Open("<S />")};
  ASSERT_NE(owner.doc, nullptr);
  std::string file = Path("Program.EXE");
  ASSERT_TRUE(WriteFileBytes(file, "x"));
  std::u16string windows = win::LinuxToWindowsPath(file);
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, windows.c_str(), UNINSTALL_FILE), 1);
  std::u16string other_case = win::ToUpper(windows);
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, other_case.c_str(), UNINSTALL_FILE), 1);
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, u"HKLM\\Software\\X", UNINSTALL_REGKEY), 1);
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, u"hklm\\software\\x", UNINSTALL_REGKEY), 1);
  // The same key under another type is an entry of its own.
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, u"HKLM\\Software\\X", UNINSTALL_REGKEY_IF_EMPTY), 1);
  // The folder need not exist to be recorded.
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, u"C:\\nowhere\\x", UNINSTALL_DIR), 1);
  // 6 and -1 lie outside the accepted entry types, so they are refused with 0.
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, u"C:\\y", 6), 0);
  EXPECT_EQ(SetupDocAddUninstallEntry(owner.doc, u"C:\\y", -1), 0);

  XmlNode* common = XmlPathFind(owner.doc->doc, owner.doc->root, u"UNINSTALL\\COMMON", kXmlFind);
  ASSERT_NE(common, nullptr);
  struct Expect {
    const char16_t* element;
    std::u16string name;
  };
  const Expect expected[] = {{u"FILE", windows},
                             {u"REGKEY", u"HKLM\\Software\\X"},
                             {u"REGKEY_IF_EMPTY", u"HKLM\\Software\\X"},
                             {u"DIR", u"C:\\nowhere\\x"}};
  // Six calls returned 1, but two of them were duplicates, which leaves four elements.
  ASSERT_EQ(XmlNodeElementCount(common), std::size(expected));
  // Entries keep the order in which they were first added, so position i can be compared directly.
  for (std::uint32_t i = 0; i < std::size(expected); ++i) {
    XmlNode* entry = XmlNodeChildAt(common, i);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::u16string(entry->name), expected[i].element);
    char16_t name[300];
    std::uint32_t capacity = 300;
    // XmlNodeGetAttr reports success as 0, while the SetupDoc functions in these tests report it
    // as 1.
    ASSERT_EQ(XmlNodeGetAttr(owner.doc->doc, entry, u"NAME", name, &capacity), 0);
    EXPECT_EQ(std::u16string(name), expected[i].name);
  }
}

// The getter is true only for a flag that is present and not zero. A caller that must tell a
// missing flag from a zero one has to preset the value: 99 survives when the flag is absent and
// becomes 0 when it is stored as zero.
TEST_F(SetupDocTest, RollbackFlags) {
  DocOwner owner{Open("<S><UNINSTALL><NODE NAME=\"OrxPluginRegistered\" VALUE=\"1\" TYPE=\"DWORD\" />"
                      "</UNINSTALL></S>")};
  ASSERT_NE(owner.doc, nullptr);
  DWORD value = 99;
  EXPECT_FALSE(GetRollbackFlag(owner.doc, u"ROLLBACK", u"ShellExtenderRegistered", &value));
  EXPECT_EQ(value, 99u);
  // The document has no ROLLBACK element yet, so setting the flag also creates it.
  EXPECT_EQ(SetRollbackFlag(owner.doc, u"ShellExtenderRegistered", 0), 1);
  EXPECT_FALSE(GetRollbackFlag(owner.doc, u"ROLLBACK", u"ShellExtenderRegistered", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(SetRollbackFlag(owner.doc, u"ShellExtenderRegistered", 5), 1);
  EXPECT_TRUE(GetRollbackFlag(owner.doc, u"ROLLBACK", u"ShellExtenderRegistered", &value));
  EXPECT_EQ(value, 5u);
  // The value pointer may be null when only the answer matters. The section is part of the lookup:
  // the same name is found under UNINSTALL but not under ROLLBACK.
  EXPECT_TRUE(GetRollbackFlag(owner.doc, u"UNINSTALL", u"OrxPluginRegistered", nullptr));
  EXPECT_FALSE(GetRollbackFlag(owner.doc, u"ROLLBACK", u"OrxPluginRegistered", nullptr));
  XmlNode* rollback = XmlPathFind(owner.doc->doc, owner.doc->root, u"ROLLBACK", kXmlFind);
  ASSERT_NE(rollback, nullptr);
  // Setting the flag twice replaced the value, 0 and then 5, in one node.
  EXPECT_EQ(XmlNodeElementCount(rollback), 1u);
}

// The name in PROFILE_CURRENTPROFILE selects a profile without regard to case. An unknown name or
// none at all falls back to Config000, whose Mark is 0.
TEST_F(SetupDocTest, CurrentProfileSettingsAreFoundByName) {
  struct Case {
    const char* current;  // PROFILE_CURRENTPROFILE, or null
    const char* marker;   // Mark of the SETTINGS found
  };
  const Case cases[] = {{"second", "2"}, {"SECOND", "2"}, {"first", "1"},
                        {"nobody", "0"}, {nullptr, "0"},  {"zero", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(none)");
    std::string current = c.current ? std::string("<NODE NAME=\"PROFILE_CURRENTPROFILE\" VALUE=\"") +
                                          c.current + "\" TYPE=\"STRING\" />"
                                    : "";
    // Builds one profile whose Mark equals its number, so the Mark read later tells which profile
    // was chosen. The fixed prefix gives three digits only for numbers from 0 to 9.
    auto config = [](int n, const char* name) {
      std::string digits = "00" + std::to_string(n);
      return "<NODE NAME=\"Config" + digits + "\" TYPE=\"SUBNODE\"><NODE NAME=\"PROFILE_NAME\" VALUE=\"" +
             name + "\" TYPE=\"STRING\" /><NODE NAME=\"SETTINGS\" TYPE=\"SUBNODE\"><NODE NAME=\"Mark\" "
             "VALUE=\"" + std::to_string(n) + "\" TYPE=\"STRING\" /></NODE></NODE>";
    };
    // Config000 is never matched by name: it is the fall-back.
    std::string text = "<S><SETUPINFO><SETTINGS><PLUGIN ID=\"4F525850\"><DATA>" + current +
                       config(0, "zero") + config(1, "first") + config(2, "second") +
                       "</DATA></PLUGIN></SETTINGS></SETUPINFO></S>";
    // Find mode ensures that the settings come from the text and were not created by the open.
    DocOwner owner{Open(text, kXmlFind)};
    ASSERT_NE(owner.doc, nullptr);
    ASSERT_NE(owner.doc->settings, nullptr);
    char16_t mark[8] = {};
    std::uint32_t capacity = 8;
    ASSERT_EQ(NodeGetString(owner.doc->doc, owner.doc->settings, u"Mark", mark, &capacity), 1);
    EXPECT_EQ(win::Utf8FromWide(mark), c.marker);
  }
}

// Config003 carries the wanted name, but the numbers before it are missing, so the search ends
// without reaching it. Config000 is missing too, hence no settings in find mode.
TEST_F(SetupDocTest, CurrentProfileWalkStopsAtTheFirstMissingNumber) {
  std::string text =
      "<S><SETUPINFO><SETTINGS><PLUGIN ID=\"4F525850\"><DATA>"
      "<NODE NAME=\"PROFILE_CURRENTPROFILE\" VALUE=\"far\" TYPE=\"STRING\" />"
      "<NODE NAME=\"Config003\" TYPE=\"SUBNODE\"><NODE NAME=\"PROFILE_NAME\" VALUE=\"far\" "
      "TYPE=\"STRING\" /></NODE></DATA></PLUGIN></SETTINGS></SETUPINFO></S>";
  DocOwner owner{Open(text, kXmlFind)};
  ASSERT_NE(owner.doc, nullptr);
  EXPECT_EQ(owner.doc->settings, nullptr);
  // In find-or-create mode the fall-back is made on demand: Config000 and, inside it, the Scanner
  // node that is returned.
  XmlNode* made = FindCurrentProfileNode(owner.doc, owner.doc->data, u"Scanner", kXmlFindOrCreate);
  ASSERT_NE(made, nullptr);
  XmlNode* config000 = NodeGetSubnode(owner.doc->doc, owner.doc->data, u"Config000", kXmlFind);
  ASSERT_NE(config000, nullptr);
  EXPECT_EQ(NodeGetSubnode(owner.doc->doc, config000, u"Scanner", kXmlFind), made);
}

class SetupLogTest : public SetupDocTest {
 protected:
  // A document whose LOGPATH is `log` (a Linux path; empty: no LOGPATH).
  SetupDoc* OpenWithLog(const std::string& log) {
    std::string attribute =
        log.empty() ? "" : " LOGPATH=\"" + win::Utf8FromWide(win::LinuxToWindowsPath(log)) + "\"";
    // INSTALLPATH is there in every case, so an empty log leaves a SETUP element that merely lacks
    // LOGPATH.
    return Open("<S><PACKAGE><SETUP INSTALLPATH=\"C:\\x\"" + attribute + " /></PACKAGE></S>");
  }
};

// The lines of a log file after their time stamps, which must each be
// "[yyyy-mm-dd hh:mm:ss.mmm] ".
std::vector<std::string> Messages(const std::string& bytes) {
  // A matching stamp is 26 characters long: brackets, a date of 10, a space, a time of 12 and the
  // space after the bracket. The tests below use that length as an offset.
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find("\r\n", at);
    // A last line without CR LF still counts as a line; moving past its end then stops the loop.
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    std::smatch match;
    if (std::regex_search(line, match, stamp)) lines.push_back(line.substr(match.length()));
    else lines.push_back("<no stamp>" + line);
    at = end + 2;
  }
  return lines;
}

TEST_F(SetupLogTest, LinesAreStampedInTheSystemCodePageWithCrLf) {
  DocOwner owner{OpenWithLog(Path("logs/setup.log"))};
  ASSERT_NE(owner.doc, nullptr);
  // The folder is made only after the document was opened, so it need not exist before the first
  // message is written.
  std::filesystem::create_directories(Path("logs"));
  SetupLog(owner.doc, u"Установка %s: %u", u"ORXP", 121u);
  // The line feed inside the message is written as CR LF, and the stamp belongs to the message and
  // not to the line, so the second line has none.
  SetupLog(owner.doc, u"two\nlines");
  SetupLog(owner.doc, u"%d%%", -5);
  std::string bytes = ReadFileBytes(Path("logs/setup.log"));
  // "Установка" in CP1251.
  const std::string installing = "\xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0";
  // Guards the next statement, since substr throws when its start lies past the end.
  ASSERT_GE(bytes.size(), 26u);
  // Each Cyrillic letter takes one byte here. The 12 further bytes are the 10 characters from the
  // space to 121, then CR LF.
  EXPECT_EQ(bytes.substr(26, installing.size() + 12), installing + " ORXP: 121\r\n");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(Messages(bytes), (std::vector<std::string>{installing + " ORXP: 121", "two",
                                                        "<no stamp>lines", "-5%"}));
}

// Only the year is compared with the clock, as the finer parts may change between reading the time
// and writing the line.
TEST_F(SetupLogTest, StampIsTheLocalTime) {
  DocOwner owner{OpenWithLog(Path("setup.log"))};
  ASSERT_NE(owner.doc, nullptr);
  win::SYSTEMTIME before{};
  win::GetLocalTime(&before);
  SetupLog(owner.doc, u"x");
  std::string bytes = ReadFileBytes(Path("setup.log"));
  std::string year = std::to_string(before.wYear);
  // The stamp of 26 bytes, one letter and CR LF make 29.
  ASSERT_EQ(bytes.size(), 26u + 1 + 2);
  EXPECT_EQ(bytes.substr(1, 4), year);
  EXPECT_EQ(bytes.substr(25), " x\r\n");
}

// The limit applies to the formatted text, not to the format string, and the line is still ended
// properly, so the second message starts on a line of its own. The Chinese character has no place
// in the system code page and turns into a question mark.
TEST_F(SetupLogTest, MessagesAreCutAnd8BitUnmappedCharactersBecomeQuestionMarks) {
  DocOwner owner{OpenWithLog(Path("setup.log"))};
  ASSERT_NE(owner.doc, nullptr);
  std::u16string long_text(5000, u'a');
  SetupLog(owner.doc, u"%s", long_text.c_str());
  SetupLog(owner.doc, u"\u4E2D");
  std::vector<std::string> lines = Messages(ReadFileBytes(Path("setup.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kSetupLogMessageMax, 'a'));
  EXPECT_EQ(lines[1], "?");
}

// Logging fails silently: without a LOGPATH, with a folder in its place, with a missing parent
// folder and with no document. The parent folder is not created on the way.
TEST_F(SetupLogTest, WithoutLogPathOrAnOpenableFileNothingIsWritten) {
  {
    DocOwner owner{OpenWithLog("")};
    ASSERT_NE(owner.doc, nullptr);
    SetupLog(owner.doc, u"lost");
  }
  {
    std::filesystem::create_directories(Path("folder"));
    DocOwner owner{OpenWithLog(Path("folder"))};
    ASSERT_NE(owner.doc, nullptr);
    SetupLog(owner.doc, u"lost");
  }
  {
    DocOwner owner{OpenWithLog(Path("missing/setup.log"))};
    ASSERT_NE(owner.doc, nullptr);
    SetupLog(owner.doc, u"lost");
  }
  SetupLog(nullptr, u"lost");
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("folder")));
}

class RegisterModuleTest : public RootedTest {};

TEST_F(RegisterModuleTest, WritesTheModulesKey) {
  // Starts as neither 0 nor 1, so both later checks prove that the call wrote it.
  DWORD was_new = 7;
  ASSERT_TRUE(RegisterModule(kModuleId, u"ORVEX", u"C:\\orvex\\svc_orvex.dll", u"C:\\orvex\\ui.dll",
                             &was_new, 3, 1));
  EXPECT_EQ(was_new, 1u);
  const std::u16string key = kModules + u"\\ORVEX";
  EXPECT_EQ(ReadText(key, u"Filename"), u"C:\\orvex\\svc_orvex.dll");
  EXPECT_EQ(ReadText(key, u"StandardUI"), u"C:\\orvex\\ui.dll");
  Key opened;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, win::KEY_READ, opened.out()), 0);
  DWORD value = 0;
  EXPECT_EQ(ReadRegistryDword(opened, u"ID", &value), 1);
  EXPECT_EQ(value, kModuleId);
  EXPECT_EQ(ReadRegistryDword(opened, u"Group", &value), 1);
  EXPECT_EQ(value, 3u);
  Key settings;
  ASSERT_EQ(win::RegOpenKeyExW(opened, u"Settings", 0, win::KEY_READ, settings.out()), 0);
  // The last argument of RegisterModule ends up here, in the Settings subkey, while the group
  // before it is stored in the module's own key.
  EXPECT_EQ(ReadRegistryDword(settings, u"PROFILES_ENABLED", &value), 1);
  EXPECT_EQ(value, 1u);

  // A later version without a UI plug-in: the old StandardUI goes.
  ASSERT_TRUE(RegisterModule(kModuleId, u"orvex", u"C:\\orvex\\svc_orvex.dll", nullptr, &was_new, 3, 0));
  // The name was given in lower case this time, and registry keys are matched regardless of case,
  // so the existing key is updated and counts as not new.
  EXPECT_EQ(was_new, 0u);
  EXPECT_EQ(ReadText(key, u"StandardUI"), u"<none>");
  EXPECT_EQ(ReadText(key, u"Filename"), u"C:\\orvex\\svc_orvex.dll");
  // The was_new pointer is optional.
  ASSERT_TRUE(RegisterModule(kModuleId, u"ORVEX", u"C:\\orvex\\svc_orvex.dll", nullptr, nullptr, 3, 0));
}

TEST_F(RegisterModuleTest, UnregisterDeletesTheWholeKey) {
  ASSERT_TRUE(RegisterModule(kModuleId, u"ORVEX", u"svc_orvex.dll", nullptr, nullptr, 0, 0));
  // Places a value several levels down, so the deletion has to take nested keys with it.
  WriteText(kModules + u"\\ORVEX\\Settings\\Config000\\Scanner", u"Marker", u"x");
  ASSERT_TRUE(RegisterModule(0x44524746, u"FGRD", u"svc_fgrd.dll", nullptr, nullptr, 0, 0));
  EXPECT_EQ(UnregisterModule(u"orvex"), 0);
  EXPECT_FALSE(Exists(kModules + u"\\ORVEX"));
  EXPECT_TRUE(Exists(kModules + u"\\FGRD"));
  // The key is already gone, so deleting it again must report an error, which is any result other
  // than 0.
  EXPECT_NE(UnregisterModule(u"ORVEX"), 0);
}

TEST_F(RegisterModuleTest, OldVersionIsABuildFrom1To1999) {
  // With no AppBuild value at all the answer is false.
  EXPECT_FALSE(IsOldVersionInstalled());
  const struct {
    // The cases sit on both sides of each limit: 0 and 1, then 1999 and 2000. The largest DWORD
    // must not pass as old either.
    DWORD build;
    bool old;
  } cases[] = {{0, false}, {1, true}, {1999, true}, {2000, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    WriteDword(kProductInfoKey, u"AppBuild", c.build);
    EXPECT_EQ(IsOldVersionInstalled(), c.old) << c.build;
  }
  // 1000 would be in range as a number, but the value now has a string type and is not converted.
  WriteText(kProductInfoKey, u"AppBuild", u"1000");
  EXPECT_FALSE(IsOldVersionInstalled());
}


// exeProc of a plug-in on the framework, loaded as the set-up host loads it.
class ExeProcTest : public SetupDocTest {
 protected:
  void SetUp() override {
    SetupDocTest::SetUp();
    library_ = win::LoadLibraryW(win::LinuxToWindowsPath(ORVEX_RECORDING_PLUGIN).c_str());
    // HMODULE is compared with 0 as a number here. A fatal failure in SetUp keeps the test body
    // from running, but TearDown still runs.
    ASSERT_NE(library_, 0u);
    exe_proc_ = reinterpret_cast<ExeProcFn>(win::GetProcAddress(library_, kExeProcExport));
    ASSERT_NE(exe_proc_, nullptr);
  }
  void TearDown() override {
    // The library may have failed to load, and it is released before the base class clears up.
    if (library_) win::FreeLibrary(library_);
    SetupDocTest::TearDown();
  }
  // The plug-in records its calls in this file, whose name carries its module ID in hexadecimal,
  // 54524543. The text is empty if it was never called.
  std::string Calls() const { return ReadFileBytes(Path("calls-54524543.txt")); }

  win::HMODULE library_ = 0;
  // Points into the loaded library, so it must not be called after FreeLibrary.
  ExeProcFn exe_proc_ = nullptr;
};

TEST_F(ExeProcTest, BadDocumentsAnswer107AndStayAsTheyWere) {
  const std::vector<std::string> cases = {"", "garbage", "<SETUP", "<?xml version=\"1.0\"?>",
                                          "<SETUP NAME=x />"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFileBytes(DocFile(), text));
    EXPECT_EQ(exe_proc_(SETUP_INSTALL, DocPath().c_str()), kSetupNoDocument);
    EXPECT_EQ(ReadFileBytes(DocFile()), text);
  }
  std::filesystem::remove(DocFile());
  EXPECT_EQ(exe_proc_(SETUP_INSTALL, DocPath().c_str()), kSetupNoDocument);
  EXPECT_FALSE(std::filesystem::exists(DocFile()));
  // The document is checked before the plug-in's own set-up code is reached, so nothing was
  // recorded over all these attempts.
  EXPECT_EQ(Calls(), "");
}

// Even the action that asks for nothing calls the plug-in once and saves the document, so the
// PLUGIN element and what the plug-in stored in its DATA are in the file afterwards.
TEST_F(ExeProcTest, DocumentWithoutSetupInfoIsCompletedAndSavedEvenForSetupNone) {
  ASSERT_TRUE(WriteFileBytes(DocFile(), "<SETUP><PACKAGE><SETUP INSTALLPATH=\"C:\\x\" /></PACKAGE></SETUP>"));
  EXPECT_EQ(exe_proc_(SETUP_NONE, DocPath().c_str()), 0u);
  EXPECT_EQ(Calls(), "SETUP 1\n");
  SetupDoc* doc = SetupDocOpen(DocPath().c_str(), 0x54524543, kXmlFind);
  ASSERT_NE(doc, nullptr);
  DWORD action = 0;
  // Read from a document opened anew, so the value must have gone through the file.
  EXPECT_EQ(NodeGetDword(doc->doc, doc->data, u"RECORDED_ACTION", &action), 1);
  EXPECT_EQ(action, SETUP_NONE);
  XmlNode* settings = XmlPathFind(doc->doc, doc->root, u"SETUPINFO\\SETTINGS", kXmlFind);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(XmlNodeElementCount(settings), 1u);
  // What was there before stays.
  EXPECT_NE(XmlPathFind(doc->doc, doc->root, u"PACKAGE\\SETUP", kXmlFind), nullptr);
  // This copy is released unsaved before the next call, which opens and rewrites the file itself.
  SetupDocFree(doc);
  // A second action finds the same PLUGIN.
  EXPECT_EQ(exe_proc_(SETUP_GATHER, DocPath().c_str()), 0u);
  std::string text = ReadFileBytes(DocFile());
  // The first and the last occurrence coincide, so the second action did not add another PLUGIN.
  EXPECT_EQ(text.find("<PLUGIN"), text.rfind("<PLUGIN")) << text;
  // SETUP_GATHER is recorded as 2.
  EXPECT_NE(text.find("VALUE=\"2\""), std::string::npos) << text;
}

}  // namespace
}  // namespace orvex
