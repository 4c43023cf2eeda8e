// The update module's settings record and its set-up: the registry and
// document forms, the first generation's values, the scheduled tasks and
// svc_fetch's exeProc on a setup document.
#include "plugins/fetch/update_setup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/codecs.h"
#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/scheduler_task.h"
#include "common/strings.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "tests/support/test_root.h"

namespace orvex::fetch {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

constexpr WCHAR kControlCenter[] = u"Software\\Trelane\\Orx\\CurrentVersion\\ControlCenter";

// Some tests compare whole records with memcmp, so the layout counts byte for byte. A field added,
// removed or resized stops the build here before any stored form is checked.
static_assert(sizeof(UpdaterSettings) == 4252);

// Opens the key, creating it if needed, and hands the open handle to the caller, which must close
// it; the tests wrap it in RegistryKey. EXPECT is used because ASSERT needs a function that
// returns void, so after a failure the handle is still returned and may be 0.
HKEY Create(const WCHAR* path) {
  HKEY key = 0;
  EXPECT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path, &key, win::KEY_READ | win::KEY_WRITE), 0);
  return key;
}

class UpdateSettingsTest : public RootedTest {};

// Both loads start from DefaultUpdaterSettings, so a field that the table doesn't carry would
// still compare equal. The fields changed here (UpdateType, Password, LanUsername) are the ones
// that prove values really travel.
TEST_F(UpdateSettingsTest, TheRecordGoesThroughTheRegistryAndADocument) {
  UpdaterSettings settings = DefaultUpdaterSettings();
  EXPECT_EQ(settings.UpdateType, 6u);
  EXPECT_EQ(std::u16string(settings.SelectedServer), u"AUTOSELECT");
  EXPECT_EQ(settings.ProxyPort, 3128u);
  EXPECT_EQ(settings.Restart, 1u);
  settings.UpdateType = 10;
  CopyString(settings.Password, u"тайна", 256);
  CopyString(settings.LanUsername, u"DOMAIN\\user", 256);
  RegistryKey key(Create(u"SOFTWARE\\test\\UpdaterSettings"));
  ASSERT_TRUE(SettingsSave(key.get(), &settings, kUpdaterSettingsTable, kAllGroups));
  // The password is stored scrambled, never as its text.
  DWORD type = 0, size = 0;
  // With no buffer the query gives only the type and the size; the second call then fills a string
  // of exactly that size.
  ASSERT_EQ(win::RegQueryValueExW(key.get(), u"Password", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, static_cast<DWORD>(win::REG_BINARY));
  std::string raw(size, '\0');
  win::RegQueryValueExW(key.get(), u"Password", nullptr, &type, reinterpret_cast<win::BYTE*>(raw.data()), &size);
  // The ten bytes are the five letters of the password at two bytes each in UTF-16. They must not
  // appear anywhere in the stored value.
  EXPECT_EQ(raw.find(reinterpret_cast<const char*>(u"тайна"), 0, 10), std::string::npos);
  UpdaterSettings back = DefaultUpdaterSettings();
  SettingsLoad(key.get(), &back, kUpdaterSettingsTable, kAllGroups);
  // The comparison covers the whole record, including what stands behind each string's terminator,
  // so a load that leaves remnants in a buffer fails here.
  EXPECT_EQ(std::memcmp(&back, &settings, sizeof(settings)), 0);

  CommDoc* doc = CommDocCreate(u"SETTINGS", kUpdateModuleId);
  ASSERT_NE(doc, nullptr);
  ASSERT_TRUE(SettingsToXml(doc->doc, doc->data, &settings, kUpdaterSettingsTable, kAllGroups));
  char text[16384];
  // The capacity goes in through length. The result is then read as a C string, so the text has to
  // end with a zero within the 16384 bytes.
  std::uint32_t length = sizeof(text);
  ASSERT_EQ(CommDocWrite(doc, text, &length), 1);
  const std::string written(text);
  // The exact stored text is pinned because a round trip alone can't notice a change of the
  // scrambling: saving and loading would still agree with each other while documents already
  // written became unreadable.
  EXPECT_NE(written.find("NAME=\"Password\" VALUE=\"y1PvSOYB9F3Q5g==\" TYPE=\"PASS\""), std::string::npos) << written;
  UpdaterSettings from_doc = DefaultUpdaterSettings();
  SettingsFromXml(doc->doc, doc->data, &from_doc, kUpdaterSettingsTable, kAllGroups);
  EXPECT_EQ(std::memcmp(&from_doc, &settings, sizeof(settings)), 0);
  CommDocFree(doc);
}

// Each row writes the old values into a clean key, migrates them over a default record and checks
// the result. The old update types are renumbered (1 to 10, 2 to 5, 3 to 2), and a missing type
// gives 2, not the 6 that the default record starts with.
TEST_F(UpdateSettingsTest, TheFormerControlCentresValuesCarryOver) {
  struct Case {
    DWORD old_type;  // 0xFFFFFFFF: none
    DWORD expected_type;
    // Numbers from 100 up select a UserServer value: 105 - 100 = 5 takes UserServer5, and 100
    // takes UserServer0. The rows with 99 and 110 end at AUTOSELECT.
    DWORD current_server;
    const char16_t* expected_server;
  };
  const Case cases[] = {{1, 10, 105, u"http://five/"},
                        {2, 5, 100, u"http://zero/"},
                        {3, 2, 110, u"AUTOSELECT"},
                        {0xFFFFFFFFu, 2, 99, u"AUTOSELECT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old_type);
    // The tree is removed for every row; otherwise the UpdateType written by the third row would
    // still be there for the last one, which needs it absent.
    DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kControlCenter);
    RegistryKey key(Create(kControlCenter));
    if (c.old_type != 0xFFFFFFFFu) WriteRegistryDword(key.get(), u"UpdateType", c.old_type);
    WriteRegistryDword(key.get(), u"CurrentServer", c.current_server);
    WriteRegistryString(key.get(), u"UserServer0", u"http://zero/");
    WriteRegistryString(key.get(), u"UserServer5", u"http://five/");
    WriteRegistryString(key.get(), u"ProxyServer", u"proxy.local");
    WriteRegistryDword(key.get(), u"OfferRestart", 0);
    // The old form holds the password as scrambled single-byte characters, six bytes without a
    // terminator. Migration has to undo the scrambling and widen the text to UTF-16.
    std::string password = "secret";
    ScrambleBuffer(password.data(), 0, password.size());
    WriteRegistryBinary(key.get(), u"Password", password.data(), static_cast<DWORD>(password.size()));
    UpdaterSettings settings = DefaultUpdaterSettings();
    MigrateControlCenterSettings(&settings);
    EXPECT_EQ(settings.UpdateType, c.expected_type);
    EXPECT_EQ(std::u16string(settings.SelectedServer), c.expected_server);
    EXPECT_EQ(std::u16string(settings.Proxy), u"proxy.local");
    EXPECT_EQ(std::u16string(settings.Password), u"secret");
    // The default for Restart is 1, so the 0 can only come from OfferRestart.
    EXPECT_EQ(settings.Restart, 0u);
  }
}

TEST_F(UpdateSettingsTest, TheThreeUpdateTasks) {
  // Both passes use the same registry, so the second one registers over the tasks of the first.
  // Only task 101 depends on the connection type: its Enabled goes from 0 to 1 when the type is 2.
  for (DWORD connection : {0u, 2u}) {
    SCOPED_TRACE(connection);
    UpdaterSettings settings = DefaultUpdaterSettings();
    settings.ConnectionType = connection;
    RegisterUpdateTasks(settings);
    struct Row {
      std::uint32_t id, trigger, trigger_settings, enabled;
    };
    const Row rows[] = {{100, 1, 1, 1}, {101, 4, 0x20001, connection == 2 ? 1u : 0u}, {102, 4, 0x50001, 0}};
    for (const Row& row : rows) {
      SchedulerTask task;
      ASSERT_EQ(SchedulerTaskLoadById(row.id, &task), 1);
      EXPECT_EQ(task.ModuleID, kUpdateModuleId);
      EXPECT_EQ(task.ActionCode, 0u);
      EXPECT_EQ(task.TriggerType, row.trigger);
      EXPECT_EQ(task.TriggerSettings, row.trigger_settings);
      EXPECT_EQ(task.Enabled, row.enabled);
      // Loading by number may attach parameters to the task, so each loaded task is released
      // before the next one is read.
      SchedulerTaskFreeParams(&task);
    }
  }
  // A task without a number takes one from its name, past those taken.
  SchedulerTask first, second;
  SetTaskDefaults(&first);
  CopyString(first.Name, u"Обновление", kTaskNameCapacity);
  SetTaskDefaults(&second);
  CopyString(second.Name, u"Обновление", kTaskNameCapacity);
  // The order matters: the second task has the same name and so begins at the same number, finds
  // it taken by the first and moves one kTaskIdStep on. The chosen number is written back into
  // RegId.
  ASSERT_TRUE(RegisterUpdateTask(&first));
  ASSERT_TRUE(RegisterUpdateTask(&second));
  EXPECT_GE(first.RegId, kTaskIdStep);
  EXPECT_EQ(second.RegId, first.RegId + kTaskIdStep);
}

// ---- exeProc ---------------------------------------------------------------------

using ExeProcFn = DWORD(ORVEX_STDCALL*)(DWORD, const WCHAR*);

// Calls the plugin the way a host does: it loads the built library, looks up the exported exeProc
// and gives it an action number and the path of a setup document under the test root.
class UpdateExeProcTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    std::filesystem::create_directories(Path("install"));
    // The trailing backslash belongs to the value, since file names are appended directly, as in
    // install_ + u"svc_fetch.dll".
    install_ = win::LinuxToWindowsPath(Path("install")) + u"\\";
    library_ = win::LoadLibraryW(win::LinuxToWindowsPath(ORVEX_FETCH_PLUGIN).c_str());
    ASSERT_NE(library_, 0u);
    exe_proc_ = reinterpret_cast<ExeProcFn>(win::GetProcAddress(library_, "exeProc"));
    ASSERT_NE(exe_proc_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when the library may never have been
    // loaded. Once it is freed, exe_proc_ points to nothing usable.
    if (library_) win::FreeLibrary(library_);
    RootedTest::TearDown();
  }
  // The arguments are pasted in as raw XML: settings goes into the SETTINGS node of Config000,
  // data directly into the plugin's DATA, and extra just before the root element closes. Callers
  // must pass well-formed, escaped elements.
  void WriteDocument(const std::string& settings, const std::string& data = "", const std::string& extra = "") {
    WCHAR id[kHexTextCapacity];
    FormatHex(kUpdateModuleId, id);
    const std::string install = win::Utf8FromWide(install_);
    const std::string text =
        "<ORVEX_SETUP><SETUPINFO><SETTINGS><PLUGIN ID=\"" + win::Utf8FromWide(id) + "\"><DATA>" + data +
        "<NODE NAME=\"Config000\" TYPE=\"SUBNODE\"><NODE NAME=\"SETTINGS\" TYPE=\"SUBNODE\">" + settings +
        "</NODE></NODE></DATA></PLUGIN></SETTINGS></SETUPINFO><PACKAGE><SETUP INSTALLPATH=\"" + install +
        "\" LOGPATH=\"" + install + "setup.log\" /></PACKAGE>" + extra + "</ORVEX_SETUP>";
    ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), text));
  }
  // All actions work on the same setup.xml, so what one action writes into it is there for the
  // next.
  DWORD Run(DWORD action) { return exe_proc_(action, win::LinuxToWindowsPath(Path("setup.xml")).c_str()); }

  std::u16string install_;
  win::HMODULE library_ = 0;
  ExeProcFn exe_proc_ = nullptr;
};

// The order is that of a real set-up: gather writes its answers into the document, install reads
// the document and registers, rollback undoes the registration. Each step relies on what the one
// before it left behind.
TEST_F(UpdateExeProcTest, AFreshInstallRegistersTheModuleItsTasksAndServers) {
  WriteDocument("", "<NODE NAME=\"DefaultServerCount\" TYPE=\"DWORD\" VALUE=\"2\" />"
                    "<NODE NAME=\"DefaultServer0\" TYPE=\"STRING\" VALUE=\"http://a/\" />"
                    "<NODE NAME=\"FailSafeServer\" TYPE=\"STRING\" VALUE=\"http://safe/\" />");
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  // Gather must have rewritten the file itself; the document as written by the test has no Auto
  // value.
  EXPECT_NE(ReadFileBytes(Path("setup.xml")).find("NAME=\"Auto\" VALUE=\"1\" TYPE=\"DWORD\""), std::string::npos);
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  RegistryKey module;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\Update", 0,
                               win::KEY_READ, module.out()),
            0);
  WCHAR file[260];
  ASSERT_TRUE(ReadRegistryString(module.get(), u"Filename", file, 260));
  EXPECT_EQ(std::u16string(file), install_ + u"svc_fetch.dll");
  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(100, &task), 1);
  EXPECT_EQ(task.Enabled, 1u);
  SchedulerTaskFreeParams(&task);
  RegistryKey settings;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kUpdateModuleKeyPath, 0, win::KEY_READ, settings.out()), 0);
  WCHAR url[260];
  ASSERT_TRUE(ReadRegistryString(settings.get(), u"DefaultServer0", url, 260));
  EXPECT_EQ(std::u16string(url), u"http://a/");
  ASSERT_TRUE(ReadRegistryString(settings.get(), u"FailSafeServer", url, 260));
  EXPECT_EQ(std::u16string(url), u"http://safe/");
  // The rollback takes the registration back.
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  RegistryKey gone;
  // Any error will do, as long as the module's key can no longer be opened.
  EXPECT_NE(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\Update", 0,
                               win::KEY_READ, gone.out()),
            0);
}

// Here exeProc runs on a document without settings, data or extra elements. No action and cleanup
// still succeed, the action number 7 gives 110, and uninstall gives 114.
TEST_F(UpdateExeProcTest, OtherActionsAndMissingElements) {
  WriteDocument("");
  EXPECT_EQ(Run(SETUP_NONE), 0u);
  EXPECT_EQ(Run(7), 110u);
  EXPECT_EQ(Run(SETUP_UNINSTALL), 114u);
  EXPECT_EQ(Run(SETUP_CLEANUP), 0u);
}

}  // namespace
}  // namespace orvex::fetch
