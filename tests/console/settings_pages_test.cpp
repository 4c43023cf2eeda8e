// The settings sheet and its pages driven as a user would, against the real
// kernel service and the real hive: what the registry holds after OK or
// Cancel and which requests the service saw; the self-closing prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/profiles.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/settings_lock.h"
#include "common/system_helpers.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "console/params_panel.h"
#include "console/scheduler_panel.h"
#include "console/settings_pages.h"
#include "console/timed_dialog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/ui/afx.h"
#include "platform/ui/choosers.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/shellapi.h"
#include "platform/ui/wingdi.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hive_exec.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::Checked;
using orvex::console::testing::Click;
using orvex::console::testing::Enabled;
using orvex::console::testing::ExpectControls;
using orvex::testing::HiveExec;
using orvex::testing::kAllowValueWrites;
using orvex::testing::kRefuseValueWrites;
using orvex::console::testing::Press;
using orvex::console::testing::QuietHost;
using orvex::console::testing::ServiceChild;
using orvex::console::testing::Text;
using orvex::console::testing::Type;
using orvex::testing::ReadFileBytes;
using orvex::testing::WaitUntil;

// Path of the service program that the fixtures start as a child process. ORVEX_BIN_DIR has to be
// a string literal, since the two parts are joined by literal concatenation.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";
// A mask with every bit set, so that a load or save covers all groups of settings and not just
// one, as kCommonGroupLock does in Lock.
constexpr DWORD kAllGroups = 0xFFFFFFFF;

// The values are page indexes handed to SetActivePage, so their order has to match the order in
// which the sheet adds its pages. EveryPageShowsItsControls checks that order through the
// captions.
enum Page { kGeneral, kNotifications, kLogs, kAdvanced, kHub, kRelay };

// ---- What the dialogs meet -------------------------------------------------------

struct Script {
  // Runs while the sheet is open, before Drive presses sheet_answer. Left empty, the sheet is
  // closed straight away with that answer.
  std::function<void(afx::CPropertySheet*)> sheet;
  int sheet_answer = win::IDOK;
  // Pressed in boxes that have a Yes button; other boxes get OK. It is read when the box appears,
  // so a sheet script can still change it.
  int box_answer = win::IDNO;
  std::u16string unlock_password;  // empty: the lock dialog is cancelled
  // Drive types new_password into both the new and the repeat field. Left empty, it asks for the
  // lock to be removed.
  std::u16string old_password, new_password;
  std::function<void(HWND)> format;  // the notification format dialog; then OK
};
// The hook receives nothing but a window handle, so each test leaves its instructions here before
// it opens a dialog. The tests that loop over several cases assign a fresh Script where an earlier
// answer must not linger.
Script g_script;
// Boxes in the order they appeared. Comparing the whole vector also proves that no further box
// came up.
std::vector<std::u16string> g_boxes;  // "caption|text"
int g_sheets = 0;
int g_lock_dialogs = 0;
int g_password_dialogs = 0;

// The focus into the edit and out again to another control of the page, as
// the window system tells the edit (the offscreen platform moves no focus
// between windows that are not active).
void TypeAndLeave(HWND dialog, int id, const std::u16string& text, int next) {
  // The edit gets its focus messages by hand around the typing, because some limits are applied
  // when the field is left and not on each change.
  const HWND edit = win::GetDlgItem(dialog, id);
  win::SendMessageW(edit, win::WM_SETFOCUS, 0, 0);
  Type(dialog, id, text);
  // The first parameter of WM_KILLFOCUS names the window that receives the focus, here another
  // control of the same page.
  win::SendMessageW(edit, win::WM_KILLFOCUS, static_cast<win::WPARAM>(win::GetDlgItem(dialog, next)), 0);
}
// Brings a page to the front and returns its window. Control ids repeat between pages (1135 is on
// both the notifications and the hub page), so the helpers need the handle of the right page and
// not that of the sheet. A failed switch is reported without stopping the test.
HWND ShowPage(afx::CPropertySheet* sheet, int index) {
  EXPECT_TRUE(sheet->SetActivePage(index));
  return sheet->GetActivePage() ? sheet->GetActivePage()->m_hWnd : 0;
}

// Called for each dialog as it is shown, and has to close it, or the modal loop that opened it
// would not return. The sheet is recognised by its class and the others by a control id found in
// them; whatever is left counts as a message box. The function is re-entered: a script that clicks
// a button on a page can open a second dialog, which is handled here before the click returns.
void Drive(HWND window) {
  // FromHandlePermanent gives null for a window without a lasting CWnd object, and the cast of
  // null is null, so such windows fall through to the checks by id.
  if (auto* sheet = dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(window))) {
    ++g_sheets;
    if (g_script.sheet) g_script.sheet(sheet);
    // Read after the script has run, so the sheet is closed only once all of the script's clicks,
    // nested dialogs included, are done.
    Press(window, g_script.sheet_answer);
    return;
  }
  if (HWND edit = win::GetDlgItem(window, 1107)) {  // the settings lock
    ++g_lock_dialogs;
    // No password means the user gives up at the lock, which is how the tests reach the path where
    // access is refused.
    if (g_script.unlock_password.empty()) {
      Press(window, win::IDCANCEL);
    } else {
      win::SetWindowTextW(edit, g_script.unlock_password.c_str());
      Press(window, win::IDOK);
    }
    return;
  }
  if (win::GetDlgItem(window, 1104)) {  // the password change
    ++g_password_dialogs;
    // The old password is typed even when it is empty, as it is when no lock has been set yet.
    Type(window, 1093, g_script.old_password);
    Type(window, 1094, g_script.new_password);
    Type(window, 1104, g_script.new_password);
    Press(window, win::IDOK);
    return;
  }
  if (win::GetDlgItem(window, 1141)) {  // the notification format
    // The script gets the dialog before OK is pressed, so its changes are taken over by the
    // notifications page.
    if (g_script.format) g_script.format(window);
    Press(window, win::IDOK);
    return;
  }
  // 0xFFFF is the id of the static text in a message box. Caption and text are joined with a bar,
  // so one string comparison covers both.
  g_boxes.push_back(win::GetWindowTextString(window) + u"|" + Text(window, 0xFFFF));
  // A box without a Yes button only informs, and is closed with OK whatever box_answer holds.
  Press(window, win::GetDlgItem(window, win::IDYES) ? g_script.box_answer : win::IDOK);
}

// ---- The hive ------------------------------------------------------------------------

using Stored = testing::StoredSettings;
Stored Load() { return testing::LoadStoredSettings(); }

// Writes both halves of the settings with all their groups. A fatal assertion leaves just this
// function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void Save(const Stored& s) {
  ASSERT_EQ(SaveCommonSettings(&s.common, kAllGroups), 1);
  ASSERT_EQ(SaveKernelSettings(&s.kernel, kAllGroups), 1);
}

// Fills the whole array with zeros first, so no tail of a longer earlier value stays behind the
// new text. The text has to be shorter than N, which leaves room for the terminator; the length is
// not checked here.
template <std::size_t N>
void Put(WCHAR (&to)[N], const std::u16string& text) {
  std::fill(std::begin(to), std::end(to), u'\0');
  std::copy(text.begin(), text.end(), to);
}

// A value's stored bytes as the registry holds them.
std::string RawValue(const char16_t* key_path, const char16_t* name) {
  RegistryKey key;
  // A missing key or value comes back as a readable marker and not as a failure. Two readings of
  // an absent value are thus equal, which is what an "unchanged" check needs.
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, key_path, 0, win::KEY_READ, key.out()) != 0) return "(no key)";
  DWORD type = 0, size = 0;
  // The first query passes no buffer and yields the size; the second fills a string of exactly
  // that many bytes, including any terminator stored with the value.
  if (win::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != 0) return "(no value)";
  std::string bytes(size, '\0');
  win::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<win::BYTE*>(bytes.data()), &size);
  return bytes;
}
// The bytes as stored and not the password as loaded, so that a rewrite in another form would show
// up even if it loaded back to the same text.
std::string StoredSmtpPassword() { return RawValue(kCommonSettingsKey, u"SMTP_Password"); }

// Writes the update connection type straight into the update profile's settings key. The round
// trip needs it for the sample send type that was never set.
void SetUpdateConnection(DWORD connection) {
  RegistryKey key(ProfileOpen(u"Update", nullptr, 1, u"Settings", 1));
  ASSERT_NE(key.get(), 0u);
  ASSERT_EQ(win::RegSetValueExW(key.get(), u"ConnectionType", 0, win::REG_DWORD,
                                reinterpret_cast<const win::BYTE*>(&connection), sizeof(connection)),
            0);
}

// Locks the settings as another program would, behind the back of an open sheet. What is stored is
// the check value computed from the password, not the password itself.
void Lock(const std::u16string& password) {
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  common.LockSettings = 1;
  common.LockPassword = SettingsLockCheck(password.c_str());
  // Saving the lock group alone leaves the other settings in the hive as they are, even if the
  // sheet under test has been opened in the meantime.
  ASSERT_EQ(SaveCommonSettings(&common, kCommonGroupLock), 1);
}

// ---- The fixture -------------------------------------------------------------------------

class SettingsPagesTest : public testing::ConsoleUiTest {
 protected:
  // The base class comes first because root() and the hive have to exist before anything is
  // written to them. The dialog hook is set last, after the script and the counters it uses have
  // been reset.
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    g_script = Script{};
    g_boxes.clear();
    g_sheets = g_lock_dialogs = g_password_dialogs = 0;
    // Whether the lock has been opened is kept outside the fixture, so an unlock by an earlier
    // test has to be forgotten here.
    RelockSettings();
    InstallSettingsSheet();
    win::SetDialogShownHook(&Drive);
  }
  // The hook and the dialog slots are global and are cleared before the objects go, so no later
  // dialog reaches this test's script. The link is closed while the service still runs, and the
  // panel is destroyed before its parent, which would otherwise take the child window down with
  // it.
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    SettingsSheet() = nullptr;
    CredentialsDialog() = nullptr;
    SetSettingsLockPrompt(nullptr);
    RelockSettings();
    link_.Close();
    service_.Kill();
    // The handles are tested because some tests create no panel, and StartPanel can stop halfway.
    if (panel_.m_hWnd) panel_.DestroyWindow();
    if (parent_.m_hWnd) parent_.DestroyWindow();
    RootedTest::TearDown();
  }
  // Brings up the real service and a panel connected to it. The steps depend on each other: the
  // link can open only once the service is ready, and the panel needs its parent window. Tests
  // that work on the prompt alone skip this.
  void StartPanel() {
    // The wait watches out.txt for the service to be ready; journal.txt is where Requests later
    // finds what the service was sent.
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")), Path("out.txt")));
    ASSERT_TRUE(link_.Open());
    std::uint32_t accepted = 0;
    // An answered Hello shows that a working service is at the other end and not merely an open
    // connection.
    ASSERT_EQ(link_.Hello(&accepted), 0u);
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 500, 400}, nullptr, 0));
    ASSERT_TRUE(panel_.CreatePanel(&parent_));
    // The panel gets a pointer to the fixture's own link, so link_ has to outlive it.
    panel_.set_link(&link_);
  }
  // Counts the journal lines for one request code. The count runs from the start of the service,
  // so tests take it before and after an action and compare the difference. The words around the
  // number keep codes apart: "request 9 from" matches neither "request 90 from" nor "request 19
  // from".
  int Requests(int code) {
    const std::string journal = ReadFileBytes(Path("journal.txt"));
    const std::string line = "request " + std::to_string(code) + " from";
    int count = 0;
    for (std::size_t at = journal.find(line); at != std::string::npos; at = journal.find(line, at + 1)) ++count;
    return count;
  }
  // Sends the click and does not post it, so the call returns after the modal sheet has been
  // closed. The lines after it can therefore check the hive and the counters at once.
  void SetUpButton() { panel_.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(1019, win::BN_CLICKED), 0); }

  // The order of these members matters: link_ is built with the address of host_, and members are
  // destroyed in reverse, so panel_ goes before the link and the parent it refers to.
  QuietHost host_;
  KernelLink link_{&host_};
  ServiceChild service_;
  afx::CWnd parent_;
  CParamsPanel panel_;
};

// ---- The round trip --------------------------------------------------------------------

struct RoundTrip {
  const char* name;
  // Null leaves the starting values as the test has set them.
  std::function<void(Stored*)> before;  // changes to the hive's starting values
  // Null means that the sheet is opened and answered without any page being touched.
  std::function<void(afx::CPropertySheet*)> act;
  int answer;
  // Both arguments were loaded from the hive, one before the sheet was opened and one after it was
  // closed.
  std::function<void(const Stored& before, const Stored& after)> check;
  // How many requests of this code the case adds, not a running total. Code 9 follows OK and is
  // not sent on Cancel.
  int settings_requests;      // request 9
  int test_messages;          // request 16
  std::vector<std::u16string> boxes;
  // True demands that the stored bytes of the password stay identical. False merely skips that
  // check and does not demand a change.
  bool smtp_password_kept;
};

// The offer in the "caption|text" form in which Drive records boxes. It is compared whole, so a
// changed word in either part fails the case.
const std::u16string kTestOffer =
    u"Настройки системы предупреждения/уведомления|Параметры предупреждения/уведомления изменены. Вы хотите "
    u"отправить тестовое сообщение сейчас?";

// The cases share one hive that is not reset between them: each starts from what the one before
// left, apart from the two values the test sets for every case. A case therefore has to set in
// "before" whatever its checks rely on, and moving or removing a case can change the starting
// point of those after it.
std::vector<RoundTrip> RoundTrips() {
  return {
      {"Cancel keeps every value, whatever the pages hold",
       nullptr,
       [](afx::CPropertySheet* sheet) {
         // Changes are made on four pages, so that a page writing its values on its own, without
         // waiting for OK, would be noticed.
         Click(ShowPage(sheet, kGeneral), 1024);
         Type(ShowPage(sheet, kNotifications), 1135, u"other.example");
         Type(ShowPage(sheet, kLogs), 1081, u"99");
         Click(ShowPage(sheet, kHub), 1128);
       },
       win::IDCANCEL,
       [](const Stored& before, const Stored& after) { EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0); },
       0, 0, {}, true},
      {"OK without the notifications page keeps every notification value",
       [](Stored* s) {
         // Notification values that differ from blank ones, so that a sheet which stored an
         // unvisited page as empty would be caught.
         s->common.Use_SMTP = 1;
         s->common.GraphicMode = 0;
         Put(s->common.SMTP_Server, u"mail.example");
         Put(s->common.SMTP_Password, u"geheim");
       },
       [](afx::CPropertySheet* sheet) {
         // GraphicMode starts at 0, so this one click has to give 1. It proves that OK did store
         // the pages that were opened.
         Click(ShowPage(sheet, kGeneral), 1024);
         Type(ShowPage(sheet, kLogs), 1081, u"45");
       },
       win::IDOK,
       [](const Stored& before, const Stored& after) {
         EXPECT_EQ(after.common.GraphicMode, 1u);
         EXPECT_EQ(after.kernel.LogsLifetime, 45u);
         // Compares all bytes from Use_SMTP up to, but not including, SilentMode. This relies on
         // the notification fields lying together between those two; moving a field in
         // CommonSettings changes what is covered.
         EXPECT_EQ(std::memcmp(&before.common.Use_SMTP, &after.common.Use_SMTP,
                               offsetof(CommonSettings, SilentMode) - offsetof(CommonSettings, Use_SMTP)),
                   0);
       },
       1, 0, {}, true},
      {"A time-out of 0 shows unticked with 30 and stays 0",
       [](Stored* s) { s->kernel.MessageBoxTimeout = 0; },
       [](afx::CPropertySheet* sheet) {
         // 0 stands for no time-out. The 30 in the disabled field is just a suggestion and must
         // not reach the hive while the box is unticked.
         const HWND page = ShowPage(sheet, kAdvanced);
         EXPECT_FALSE(Checked(page, 1118));
         EXPECT_EQ(Text(page, 1120), u"30");
         EXPECT_FALSE(Enabled(page, 1120));
         EXPECT_FALSE(Enabled(page, 1119));
         EXPECT_FALSE(Enabled(page, 1123));
       },
       win::IDOK, [](const Stored&, const Stored& after) { EXPECT_EQ(after.kernel.MessageBoxTimeout, 0u); }, 1, 0, {},
       true},
      {"A time-out of 0 ticked stores 30",
       [](Stored* s) { s->kernel.MessageBoxTimeout = 0; },
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kAdvanced);
         // The hive holds 0 at this point, so the 30 that is stored afterwards can only come from
         // the suggestion in the field.
         Click(page, 1118);
         EXPECT_TRUE(Enabled(page, 1120));
       },
       win::IDOK, [](const Stored&, const Stored& after) { EXPECT_EQ(after.kernel.MessageBoxTimeout, 30u); }, 1, 0, {},
       true},
      {"The time-out is held within 10 to 3600 at every change",
       [](Stored* s) { s->kernel.MessageBoxTimeout = 60; },
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kAdvanced);
         EXPECT_TRUE(Checked(page, 1118));
         EXPECT_EQ(Text(page, 1120), u"60");
         // 5 lies below the lower limit and has become 10 once the field is left. The 4000 further
         // down becomes 3600 through typing alone, with no change of focus.
         TypeAndLeave(page, 1120, u"5", 1126);
         EXPECT_EQ(Text(page, 1120), u"10");
         Type(page, 1120, u"4000");
         EXPECT_EQ(Text(page, 1120), u"3600");
       },
       win::IDOK, [](const Stored&, const Stored& after) { EXPECT_EQ(after.kernel.MessageBoxTimeout, 3600u); }, 1, 0,
       {}, true},
      {"The log figures are held within their limits when the field is left",
       nullptr,
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kLogs);
         // Plain typing leaves the 0 in place. Only when the field is left does it turn into 1, as
         // the next lines show; 400 and 150 then fall to the upper limits 365 and 100.
         Type(page, 1081, u"0");
         EXPECT_EQ(Text(page, 1081), u"0") << "no clamp while typing";
         TypeAndLeave(page, 1081, u"0", 1083);
         EXPECT_EQ(Text(page, 1081), u"1");
         TypeAndLeave(page, 1084, u"400", 1083);
         EXPECT_EQ(Text(page, 1084), u"365");
         TypeAndLeave(page, 1085, u"150", 1083);
         EXPECT_EQ(Text(page, 1085), u"100");
         EXPECT_EQ(Text(page, 1093), u"?");
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.kernel.LogsLifetime, 1u);
         EXPECT_EQ(after.kernel.OrxLogsLifetime, 365u);
         EXPECT_EQ(after.kernel.LogsOptimizePercent, 100u);
       },
       1, 0, {}, true},
      {"Unticked log boxes disable their fields and store 0",
       [](Stored* s) {
         // One box ticked, one not and one ticked, so that the first look at the page sees both
         // enabled and disabled fields.
         s->kernel.AutoDeleteLogs = 1;
         s->kernel.AutoDeleteOrxLogs = 0;
         s->kernel.AutoOptimizeLogs = 1;
       },
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kLogs);
         EXPECT_TRUE(Enabled(page, 1081));
         EXPECT_FALSE(Enabled(page, 1084));
         EXPECT_FALSE(Enabled(page, 1089));
         // Two clicks swap the first two boxes, giving 0 and 1. The third box is not touched and
         // has to keep its 1, which shows that the groups do not affect each other.
         Click(page, 1083);
         Click(page, 1088);
         EXPECT_FALSE(Enabled(page, 1081));
         EXPECT_FALSE(Enabled(page, 1086));
         EXPECT_TRUE(Enabled(page, 1084));
         EXPECT_TRUE(Enabled(page, 1085));
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.kernel.AutoDeleteLogs, 0u);
         EXPECT_EQ(after.kernel.AutoDeleteOrxLogs, 1u);
         EXPECT_EQ(after.kernel.AutoOptimizeLogs, 1u);
       },
       1, 0, {}, true},
      {"The notifications page gives its values back and the test message is sent",
       [](Stored* s) {
         // With mail on and the pop-up off, the mail field 1135 is enabled and the pop-up field
         // 1171 is not, while the format button 1022 is available because one of the two ways is
         // in use.
         s->common.Use_SMTP = 1;
         s->common.Use_Winpopup = 0;
         Put(s->common.SMTP_Password, u"alt");
       },
       [](afx::CPropertySheet* sheet) {
         // Set from inside the script because the test resets g_script for each case and RoundTrip
         // has no field for the answer to a box. Yes leads to the one request 16 this case
         // expects.
         g_script.box_answer = win::IDYES;
         const HWND page = ShowPage(sheet, kNotifications);
         EXPECT_TRUE(Enabled(page, 1135));
         EXPECT_FALSE(Enabled(page, 1171));
         EXPECT_TRUE(Enabled(page, 1022));
         EXPECT_EQ(Text(page, 1016), u"alt");
         Type(page, 1135, u"mail.example:2525");
         // The password goes from "alt" to "neu", which is why this case does not ask for the
         // stored bytes to be kept.
         Type(page, 1016, u"neu");
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(std::u16string(after.common.SMTP_Server), u"mail.example:2525");
         EXPECT_EQ(std::u16string(after.common.SMTP_Password), u"neu");
         EXPECT_EQ(after.common.Use_SMTP, 1u);
       },
       1, 1, {kTestOffer}, false},
      {"The format dialog sets the three flag bits and clears the others",
       [](Stored* s) {
         s->common.Use_SMTP = 1;
         // 0xF2 has bit 1 set and bits 0 and 2 clear, so 1047 starts ticked and 1046 does not.
         // Ticking 1046 adds bit 0, and the upper four bits are dropped, which leaves 0x3.
         s->common.SMTP_Flags = 0xF2;
         s->common.Winpopup_Timeout = 60;
       },
       [](afx::CPropertySheet* sheet) {
         // Has to be in place before the click on 1022, since that click opens the dialog and
         // Drive runs this script during it. The offer of a test message gets the default answer
         // No, so the box is recorded but no request 16 follows.
         g_script.format = [](HWND format) {
           EXPECT_FALSE(Checked(format, 1046));
           EXPECT_TRUE(Checked(format, 1047));
           Click(format, 1046);
           Type(format, 1051, u"90");
         };
         Click(ShowPage(sheet, kNotifications), 1022);
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.common.SMTP_Flags, 0x3u);
         EXPECT_EQ(after.common.Winpopup_Timeout, 90u);
       },
       1, 0, {kTestOffer}, true},
      {"Unticking both ways of alerting offers no test message",
       [](Stored* s) {
         s->common.Use_SMTP = 1;
         s->common.Use_Winpopup = 0;
       },
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kNotifications);
         // Mail was the one way in use, so this click also disables the format button. Ticking
         // 1169 brings the button back, and the last click unticks it again, so that both ways are
         // off at OK.
         Click(page, 1001);
         EXPECT_FALSE(Enabled(page, 1135));
         EXPECT_FALSE(Enabled(page, 1022));
         EXPECT_FALSE(Enabled(page, 1020));
         Click(page, 1169);
         EXPECT_TRUE(Enabled(page, 1171));
         EXPECT_TRUE(Enabled(page, 1022));
         Click(page, 1169);
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.common.Use_SMTP, 0u);
         EXPECT_EQ(after.common.Use_Winpopup, 0u);
       },
       1, 0, {}, true},
      {"The early-warning switch off at OK stores both parts off",
       [](Stored* s) {
         // One box on the page stands for two stored values, 1 and 2 here. Unticking it has to
         // bring both to 0.
         s->kernel.StatisticsEnabled = 1;
         s->kernel.SampleEnable = 2;
       },
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kRelay);
         EXPECT_TRUE(Checked(page, 1062));
         EXPECT_TRUE(Enabled(page, 1182));
         Click(page, 1062);
         EXPECT_FALSE(Enabled(page, 1182));
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.kernel.StatisticsEnabled, 0u);
         EXPECT_EQ(after.kernel.SampleEnable, 0u);
       },
       1, 0, {}, true},
      {"Ticking the early-warning switch with both parts off on a server turns both on",
       [](Stored* s) {
         // With both parts at 0, nothing in the hive says which of them the tick should bring
         // back. For a server the expected result is 1 for the statistics and 2 for the samples.
         s->common.ServerInstallation = 1;
         s->kernel.StatisticsEnabled = 0;
         s->kernel.SampleEnable = 0;
       },
       [](afx::CPropertySheet* sheet) {
         const HWND page = ShowPage(sheet, kRelay);
         EXPECT_FALSE(Checked(page, 1062));
         Click(page, 1062);
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.kernel.StatisticsEnabled, 1u);
         EXPECT_EQ(after.kernel.SampleEnable, 2u);
       },
       1, 0, {}, true},
      {"A never-set sample send type follows the update connection 3",
       [](Stored* s) { s->kernel.SampleSendType = 0xFFFFFFFF; }, nullptr, win::IDOK,
       [](const Stored&, const Stored& after) { EXPECT_EQ(after.kernel.SampleSendType, 1u); }, 1, 0, {}, true},
      {"The general, advanced and hub values go back",
       [](Stored* s) {
         // Starting values opposite to the expected results, so each of the three clicks on the
         // general page has to show: SilentMode goes from 0 to 1, DontShowSplash from 1 to 0 and
         // ShowSystemTasks from 0 to 1.
         s->common.SilentMode = 0;
         s->common.DontShowSplash = 1;
         s->kernel.ShowSystemTasks = 0;
         s->kernel.HubClientEnabled = 0;
       },
       [](afx::CPropertySheet* sheet) {
         HWND page = ShowPage(sheet, kGeneral);
         Click(page, 1158);
         Click(page, 1025);
         Click(page, 1097);
         page = ShowPage(sheet, kAdvanced);
         Type(page, 1122, u"operator");
         Type(page, 1126, u"C:\\Quarantine");
         page = ShowPage(sheet, kHub);
         // The hub fields stay disabled until 1128 is ticked. Here 1135 is the hub server,
         // although the same id is the mail server on the notifications page.
         EXPECT_FALSE(Enabled(page, 1135));
         EXPECT_FALSE(Enabled(page, 1060));
         Click(page, 1128);
         for (int id : {1076, 1135, 1131, 1130, 1073, 1077, 1060}) EXPECT_TRUE(Enabled(page, id)) << id;
         Type(page, 1135, u"hub.example");
         Type(page, 1130, u"4000");
         Type(page, 1077, u"90");
       },
       win::IDOK,
       [](const Stored&, const Stored& after) {
         EXPECT_EQ(after.common.SilentMode, 1u);
         EXPECT_EQ(after.common.DontShowSplash, 0u);
         EXPECT_EQ(after.kernel.ShowSystemTasks, 1u);
         EXPECT_EQ(std::u16string(after.kernel.DefaultMessageAccount), u"operator");
         EXPECT_EQ(std::u16string(after.common.QuarantineDirectory), u"C:\\Quarantine");
         EXPECT_EQ(after.kernel.HubClientEnabled, 1u);
         EXPECT_EQ(std::u16string(after.kernel.HubClientServer), u"hub.example");
         EXPECT_EQ(after.kernel.HubClientPort, 4000u);
         EXPECT_EQ(after.kernel.HubClientInterval, 90u);
       },
       1, 0, {}, true},
  };
}

TEST_F(SettingsPagesTest, TheSheetRoundTripStoresWhatThePagesHoldAndTellsTheService) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  // Needed by the case whose sample send type is 0xFFFFFFFF: with connection type 3 it has to be
  // stored as 1. The other cases start with a send type of 0.
  ASSERT_NO_FATAL_FAILURE(SetUpdateConnection(3));
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    // Starts from the present hive and then fixes the two values that earlier cases change or that
    // need a known start, before the case makes its own changes.
    Stored start = Load();
    start.kernel.MessageBoxTimeout = 30;
    start.kernel.SampleSendType = 0;
    if (c.before) c.before(&start);
    ASSERT_NO_FATAL_FAILURE(Save(start));
    // Loaded again after saving, so that both sides of the later comparison have been through the
    // hive.
    const Stored before = Load();
    // Taken after Save, which writes the password itself. Taken earlier, it would also show
    // changes made by the preparation and not just those made by the sheet.
    const std::string password = StoredSmtpPassword();
    const int settings = Requests(9), tests = Requests(16);
    // The reset comes before the act is assigned, and so removes the box answer and the format
    // script that an earlier act may have set.
    g_script = Script{};
    g_script.sheet = c.act;
    g_script.sheet_answer = c.answer;
    g_boxes.clear();
    g_sheets = 0;
    SetUpButton();
    // Makes sure the sheet really opened. Otherwise a case that expects no change would pass
    // without having tested anything.
    EXPECT_EQ(g_sheets, 1);
    c.check(before, Load());
    EXPECT_EQ(g_boxes, c.boxes);
    if (c.smtp_password_kept) EXPECT_EQ(StoredSmtpPassword(), password);
    EXPECT_EQ(Requests(9), settings + c.settings_requests);
    EXPECT_EQ(Requests(16), tests + c.test_messages);
  }
}

TEST_F(SettingsPagesTest, APasswordSetOnTheGeneralPageLocksAndOneRemovedUnlocks) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  // Asks the page for the colour of the lock text the way the static control does when it paints:
  // the page receives WM_CTLCOLORSTATIC with a device context, sets the text colour in it, and the
  // colour is read back.
  const auto lock_colour = [](HWND page) {
    win::HDC dc = win::GetDC(page);
    win::SendMessageW(page, win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc),
                      static_cast<win::LPARAM>(win::GetDlgItem(page, 1052)));
    const win::COLORREF colour = win::GetTextColor(dc);
    win::ReleaseDC(page, dc);
    return colour;
  };
  g_script.new_password = u"пароль";
  g_script.sheet = [&](afx::CPropertySheet* sheet) {
    const HWND page = ShowPage(sheet, kGeneral);
    EXPECT_EQ(Text(page, 1052), u"Параметры не защищены паролем");
    // A COLORREF holds blue, green and red from the high byte to the low one, so 0x007F00 is a
    // dark green and the later 0x0000FF is red.
    EXPECT_EQ(lock_colour(page), 0x007F00u);
    // The click returns after Drive has filled in and closed the password dialog, so the count,
    // the text and the colour can be checked right away.
    Click(page, 1053);
    EXPECT_EQ(g_password_dialogs, 1);
    EXPECT_EQ(Text(page, 1052), u"Параметры защищены паролем");
    EXPECT_EQ(lock_colour(page), 0x0000FFu);
  };
  SetUpButton();
  Stored after = Load();
  EXPECT_EQ(after.common.LockSettings, 1u);
  EXPECT_EQ(after.common.LockPassword, SettingsLockCheck(u"пароль"));
  // The lock is also looked up in the raw registry value, independently of the loading code: four
  // bytes whose lower 16 bits are the check value. The upper half is not compared here.
  const std::string lock = RawValue(u"Software\\Trelane\\Orx\\CurrentVersion\\Info", u"PackageID");
  ASSERT_EQ(lock.size(), 4u);
  std::uint32_t raw = 0;
  std::memcpy(&raw, lock.data(), 4);
  EXPECT_EQ(raw & 0xFFFF, SettingsLockCheck(u"пароль"));

  // Locked now: the set-up button asks for the password first; the old one
  // is checked, and an empty new one removes the lock.
  RelockSettings();
  // The fresh Script also empties new_password, and that is what makes the second visit remove the
  // lock.
  g_script = Script{};
  g_script.unlock_password = u"пароль";
  g_script.old_password = u"пароль";
  g_password_dialogs = 0;
  g_script.sheet = [&](afx::CPropertySheet* sheet) {
    const HWND page = ShowPage(sheet, kGeneral);
    EXPECT_EQ(Text(page, 1052), u"Параметры защищены паролем");
    Click(page, 1053);
    EXPECT_EQ(g_password_dialogs, 1);
    EXPECT_EQ(Text(page, 1052), u"Параметры не защищены паролем");
    EXPECT_EQ(lock_colour(page), 0x007F00u);
  };
  SetUpButton();
  // This counter was not reset between the two visits, so the 1 also shows that the first visit,
  // with no lock set yet, did not ask for a password.
  EXPECT_EQ(g_lock_dialogs, 1);
  after = Load();
  EXPECT_EQ(after.common.LockSettings, 0u);
  EXPECT_EQ(after.common.LockPassword, kNoLockPassword);
  // Removing the lock leaves a fixed marker in the registry value instead of deleting it, so the
  // four bytes are compared with that marker.
  EXPECT_EQ(RawValue(u"Software\\Trelane\\Orx\\CurrentVersion\\Info", u"PackageID"),
            std::string(reinterpret_cast<const char*>(&UNLOCKED_MARKER), 4));
}

TEST_F(SettingsPagesTest, LockedSettingsCancelledAtTheLockOpenNoSheetAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  ASSERT_NO_FATAL_FAILURE(Lock(u"секрет"));
  const Stored before = Load();
  const std::string lock = RawValue(u"Software\\Trelane\\Orx\\CurrentVersion\\Info", u"PackageID");
  const int settings = Requests(9);
  // SetUp left unlock_password empty, so Drive cancels the lock dialog.
  SetUpButton();
  EXPECT_EQ(g_lock_dialogs, 1);
  EXPECT_EQ(g_sheets, 0);
  EXPECT_TRUE(g_boxes.empty());
  EXPECT_EQ(Requests(9), settings);
  const Stored after = Load();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  // The raw lock value is compared in addition to the loaded settings, so that a lock rewritten in
  // another form would be noticed too.
  EXPECT_EQ(RawValue(u"Software\\Trelane\\Orx\\CurrentVersion\\Info", u"PackageID"), lock);
}

TEST_F(SettingsPagesTest, CompactingAsksThenSendsTheRequestAndLockedSettingsStopIt) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  const std::u16string done = u"Обслуживание лога|Дефрагментация успешно завершена.";
  const std::u16string question = u"Обслуживание лога|Вы хотите выполнить дефрагментацию теперь?";
  struct Case {
    const char* name;
    // Locks the hive after the sheet has opened. The lock must then be checked when the button is
    // clicked, not just when the sheet is opened.
    bool lock_meanwhile;
    int answer;
    std::vector<std::u16string> boxes;
    int compactions;
    int lock_dialogs;
  } const cases[] = {
      {"yes", false, win::IDYES, {question, done}, 1, 0},
      {"no", false, win::IDNO, {question}, 0, 0},
      // Another program locked the settings while the sheet was open.
      {"locked", true, win::IDYES, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelockSettings();
    const int compactions = Requests(18), settings = Requests(9);
    g_script = Script{};
    g_script.box_answer = c.answer;
    // The sheet is cancelled so that OK does not send a request 9 of its own. The compaction has
    // to go out from the button on the page.
    g_script.sheet_answer = win::IDCANCEL;
    g_boxes.clear();
    g_lock_dialogs = 0;
    // Declared outside the script because it is compared after the sheet has closed.
    Stored locked{};
    g_script.sheet = [&](afx::CPropertySheet* sheet) {
      const HWND page = ShowPage(sheet, kLogs);
      if (c.lock_meanwhile) {
        Lock(u"секрет");
        // Taken after the lock is written, so the later comparison looks for changes by the sheet
        // and not for the lock itself.
        locked = Load();
      }
      // In the locked case this brings up the lock dialog, which is cancelled for want of a
      // password; neither the question nor the request may follow.
      Click(page, 1094);
      EXPECT_EQ(Text(page, 1093), u"?");
    };
    SetUpButton();
    EXPECT_EQ(g_boxes, c.boxes);
    EXPECT_EQ(g_lock_dialogs, c.lock_dialogs);
    EXPECT_EQ(Requests(18), compactions + c.compactions);
    EXPECT_EQ(Requests(9), settings);
    if (c.lock_meanwhile) {
      const Stored after = Load();
      EXPECT_EQ(std::memcmp(&locked, &after, sizeof(locked)), 0);
    }
  }
}

TEST_F(SettingsPagesTest, AHiveThatRefusesWritesIsReportedOnceAndTheServiceStillHears) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  const int settings = Requests(9);
  g_script.sheet = [&](afx::CPropertySheet* sheet) {
    Click(ShowPage(sheet, kGeneral), 1024);
    // Writes are refused once the sheet is open, so the failure falls on the saving at OK and not
    // on the preparation.
    EXPECT_TRUE(HiveExec(root(), kRefuseValueWrites));
  };
  SetUpButton();
  // Writes are allowed again before the results are checked, so a failed check does not leave the
  // hive closed to them.
  ASSERT_TRUE(HiveExec(root(), kAllowValueWrites));
  // The vector holds a single box, although the sheet has several settings to store: the failure
  // may be reported once and not for each part.
  EXPECT_EQ(g_boxes, std::vector<std::u16string>{u"Ошибка|Ошибка при обновлении системного реестра. Вероятно Вы не "
                                                 u"имеете соответствующих прав для настройки параметров."});
  EXPECT_EQ(Requests(9), settings + 1);
}

// The folder chooser: what it was asked, and the folder it gives (empty:
// cancelled).
win::ChooserRequest g_chooser{};
std::u16string g_chosen_folder;
void AnswerFolder(const win::ChooserRequest& request) {
  g_chooser = request;
  // An empty folder cancels, and so does an answer the chooser does not accept. Either way the
  // chooser is closed, so the click that opened it can return.
  if (g_chosen_folder.empty() || !win::AnswerChooser({g_chosen_folder})) win::CancelChooser();
}

TEST_F(SettingsPagesTest, TheQuarantineFolderIsChosenAmongTheFileSystemsFolders) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  // The folder is created for real, since the chooser is answered with an existing one; its path
  // is converted to the Windows form because that is what the page shows and the hive stores.
  std::filesystem::create_directories(Path("elsewhere"));
  const std::u16string folder = win::LinuxToWindowsPath(Path("elsewhere"));
  win::SetChooserShownHook(&AnswerFolder);
  struct Case {
    // The empty choice cancels the chooser, and the old folder has to survive. The second row
    // expects the chosen folder both in the field and in the hive.
    std::u16string chosen, stored;
  } const cases[] = {{u"", u"C:\\Before"}, {folder, folder}};
  for (const Case& c : cases) {
    Stored start = Load();
    Put(start.common.QuarantineDirectory, u"C:\\Before");
    ASSERT_NO_FATAL_FAILURE(Save(start));
    g_chosen_folder = c.chosen;
    // Cleared for each case, so a request recorded by the one before cannot pass for a new one.
    g_chooser = {};
    g_script.sheet = [&](afx::CPropertySheet* sheet) {
      const HWND page = ShowPage(sheet, kAdvanced);
      Click(page, 1113);
      EXPECT_EQ(Text(page, 1126), c.stored);
    };
    SetUpButton();
    EXPECT_EQ(g_chooser.kind, win::ChooserKind::kFolder);
    EXPECT_EQ(g_chooser.title, u"Выберите папку карантина");
    EXPECT_EQ(std::u16string(Load().common.QuarantineDirectory), c.stored);
  }
  // The fixture's TearDown clears the dialog hook but not this one.
  win::SetChooserShownHook(nullptr);
}

// ---- With the main window ----------------------------------------------------------

class SettingsSheetInMainWindowTest : public SettingsPagesTest {
 protected:
  // The window goes first, while the service it talks to is still running; the base class then
  // stops the service and removes the hooks.
  void TearDown() override {
    if (window_) {
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    Dialogs() = ConsoleDialogs{};
    win::ui::testing::RemoveAllTrayIcons();
    SettingsPagesTest::TearDown();
  }
  // Takes the place of StartPanel here: the panels come from a real main window, so link_ and
  // panel_ of the base fixture are not used. The service is started before the window is created.
  void Open() {
    ASSERT_TRUE(testing::PrepareWindowRoot(root()));
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")), Path("out.txt")));
    window_ = std::make_unique<CMainWnd>();
    ASSERT_TRUE(window_->Create(102, nullptr));
    // Lets the messages that creating the window has posted be handled before the panels are
    // looked up.
    win::PumpPendingMessages();
    // The panels are found by their type, so their order in the window does not matter. The
    // pointers belong to the window and are valid only as long as window_ holds it.
    for (const PanelRecord& record : window_->panels()) {
      if (auto* params = dynamic_cast<CParamsPanel*>(record.panel)) params_ = params;
      if (auto* scheduler = dynamic_cast<CSchedulerPanel*>(record.panel)) scheduler_ = scheduler;
    }
    ASSERT_NE(params_, nullptr);
    ASSERT_NE(scheduler_, nullptr);
  }
  std::unique_ptr<CMainWnd> window_;
  CParamsPanel* params_ = nullptr;
  CSchedulerPanel* scheduler_ = nullptr;
};

TEST_F(SettingsSheetInMainWindowTest, TheTaskListReloadsOnlyWhenTheSystemTasksSettingChanged) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const int settings = Requests(9);
  struct Case {
    const char* name;
    bool toggle;
  } const cases[] = {{"unchanged", false}, {"changed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refreshing clears the reload mark, so each case starts from false and a mark left by the one
    // before cannot count.
    scheduler_->OnRefresh(1);
    ASSERT_FALSE(scheduler_->model().reload);
    g_script.sheet = [&](afx::CPropertySheet* sheet) {
      // 1097 is the box for the system tasks setting. OK is pressed in both cases, so the sole
      // difference is whether that value changed.
      if (c.toggle) Click(ShowPage(sheet, kGeneral), 1097);
    };
    params_->SendMessage(win::WM_COMMAND, win::MAKEWPARAM(1019, win::BN_CLICKED), 0);
    EXPECT_EQ(scheduler_->model().reload, c.toggle);
    // The main window is disabled while the modal sheet is open and must take input again
    // afterwards.
    EXPECT_TRUE(window_->IsWindowEnabled());
  }
  EXPECT_EQ(g_sheets, 2);
  // Both visits tell the service, the one without a change included. The journal is polled here
  // because the requests may arrive after the click has returned.
  EXPECT_TRUE(WaitUntil([&] { return Requests(9) == settings + 2; }));
}

// ---- Pictures and control ids ------------------------------------------------------

struct PageIds {
  int index;
  // Serves as the trace name, as the name given to ExpectControls and as the file name of the
  // rendered picture.
  const char* picture;
  std::vector<int> ids;
};

TEST_F(SettingsPagesTest, EveryPageShowsItsControls) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  const PageIds pages[] = {
      {kGeneral, "settings_general.png", {1024, 1158, 1025, 1097, 1052, 1053}},
      {kNotifications,
       "settings_notifications.png",
       {1001, 1076, 1135, 1127, 1136, 1139, 1137, 1140, 1138, 1177, 1142, 1178, 1016, 1169, 1170, 1171, 1020, 1023,
        1022}},
      {kLogs,
       "settings_logs.png",
       {1083, 1081, 1095, 1086, 1087, 1088, 1084, 1065, 1089, 1090, 1091, 1085, 1068, 1092, 1096, 1093, 1094}},
      {kAdvanced, "settings_advanced.png", {1118, 1119, 1120, 1123, 1124, 1117, 1121, 1122, 1126, 1113}},
      {kHub, "settings_hub.png", {1128, 1076, 1135, 1131, 1130, 1073, 1077, 1060}},
      {kRelay, "settings_relay.png", {1062, 1182, 1189, 1179, 383}},
  };
  std::vector<std::u16string> titles;
  g_script.sheet_answer = win::IDCANCEL;
  g_script.sheet = [&](afx::CPropertySheet* sheet) {
    // The title of the sheet comes first and the captions of the pages follow in index order,
    // which gives the seven strings compared at the end.
    titles.push_back(sheet->GetWindowText());
    EXPECT_EQ(sheet->GetPageCount(), 6);
    // The sheet has no Apply button, so values are stored through OK alone.
    EXPECT_EQ(win::GetDlgItem(sheet->m_hWnd, afx::ID_APPLY_NOW), 0u);
    for (const PageIds& p : pages) {
      SCOPED_TRACE(p.picture);
      const HWND page = ShowPage(sheet, p.index);
      titles.push_back(sheet->GetActivePage()->caption());
      EXPECT_TRUE(win::IsWindowEnabled(page)) << "a page takes input";
      ExpectControls(page, p.picture, p.ids);
      // Lets outstanding paint messages be handled before the window is drawn into the picture.
      win::PumpPendingMessages();
      EXPECT_TRUE(win::RenderWindowToPng(sheet->m_hWnd, orvex::testing::PrivatePath(p.picture).c_str()));
    }
  };
  SetUpButton();
  EXPECT_EQ(titles, (std::vector<std::u16string>{u"Настройка", u"Общие", u"Уведомления", u"Сохранение лога",
                                                 u"Дополнительно", u"Удаленное администрирование",
                                                 u"Система быстрого оповещения"}));
}

TEST_F(SettingsPagesTest, TheAccountGroupIsOnlyForSystemsWhereUsersShareTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(StartPanel());
  struct Case {
    DWORD major, minor;
    bool enabled;
  } const cases[] = {{5, 1, true}, {5, 0, false}, {4, 0, false}, {6, 0, false}, {6, 1, true}};
  const win::EmulatedPlatform saved = win::CurrentEmulatedPlatform();
  // A terminal server enables the group on any version; the answer is
  // kept from the first question on.
  win::EmulatedPlatform workstation = saved;
  workstation.suite_mask = 0;
  win::SetEmulatedPlatformForTesting(workstation);
  // Asked after the suite mask has been cleared, so a first question gets the workstation's
  // answer. If something earlier in the process has already asked, that answer holds, and the
  // expectation below takes it into account.
  const bool terminal = IsTerminalServer() != 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    win::EmulatedPlatform platform = workstation;
    platform.major = c.major;
    platform.minor = c.minor;
    win::SetEmulatedPlatformForTesting(platform);
    g_script.sheet_answer = win::IDCANCEL;
    g_script.sheet = [&](afx::CPropertySheet* sheet) {
      const HWND page = ShowPage(sheet, kAdvanced);
      for (int id : {1117, 1121, 1122}) EXPECT_EQ(Enabled(page, id), c.enabled || terminal) << id;
    };
    SetUpButton();
  }
  // The emulated platform applies to the whole process, so it is put back for the tests that
  // follow.
  win::SetEmulatedPlatformForTesting(saved);
}

// ---- The timed dialog and the password prompt -------------------------------------------

class RecordingPrompt : public CPasswordPromptDlg {
 public:
  void OnTimer(UINT_PTR id) override {
    // The base class runs first because it writes the remaining seconds into the title. A title is
    // recorded only when it differs from the last one, so several ticks within one second give one
    // entry.
    CPasswordPromptDlg::OnTimer(id);
    const std::u16string title = GetWindowText();
    if (titles.empty() || titles.back() != title) titles.push_back(title);
  }
  std::vector<std::u16string> titles;
};

// Loads the kernel settings first and changes one field, so that saving all groups does not
// overwrite the others with zeros.
void SetTimeout(DWORD seconds) {
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kAllGroups, 1);
  kernel.MessageBoxTimeout = seconds;
  ASSERT_EQ(SaveKernelSettings(&kernel, kAllGroups), 1);
}

// Replaces Drive where the dialog has to end by itself; Drive would press a button as soon as it
// was shown.
void LeaveOpen(HWND) {}

TEST_F(SettingsPagesTest, ThePromptClosesItselfAfterTheTimeoutCountingTheLastSecondsDown) {
  win::SetDialogShownHook(&LeaveOpen);
  struct Case {
    DWORD timeout;
    double seconds;
  } const cases[] = {{3, 5.0}, {6, 6.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    ASSERT_NO_FATAL_FAILURE(SetTimeout(c.timeout));
    RecordingPrompt prompt;
    const auto start = std::chrono::steady_clock::now();
    // Running out of time gives the same result as pressing Cancel.
    EXPECT_EQ(prompt.DoModal(), win::IDCANCEL);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound allows for slight timer inaccuracy, and the upper one leaves three seconds
    // for a slow machine.
    EXPECT_GE(took, c.seconds - 0.05);
    EXPECT_LT(took, c.seconds + 3.0);
    const std::vector<std::u16string> titles = {
        u"Ввод пароля (5 сек. осталось) ", u"Ввод пароля (4 сек. осталось) ", u"Ввод пароля (3 сек. осталось) ",
        u"Ввод пароля (2 сек. осталось) ", u"Ввод пароля (1 сек. осталось) "};
    EXPECT_EQ(prompt.titles, titles);
  }
}

void CheckNoTimer(HWND dialog) {
  // Without a time-out no timer was started, so none can be stopped.
  EXPECT_FALSE(win::KillTimer(dialog, kTimedDialogTimer));
  // The plain title, with no remaining seconds added to it.
  EXPECT_EQ(win::GetWindowTextString(dialog), u"Ввод пароля");
  Press(dialog, win::IDCANCEL);
}

TEST_F(SettingsPagesTest, WithoutATimeoutThePromptNeverClosesItself) {
  ASSERT_NO_FATAL_FAILURE(SetTimeout(0));
  win::SetDialogShownHook(&CheckNoTimer);
  CPasswordPromptDlg prompt;
  EXPECT_EQ(prompt.DoModal(), win::IDCANCEL);
}

struct Typed {
  std::u16string user, password;
  int answer;
  std::string picture;
};
// The hook gets just the dialog's handle, so the values to type and the button to press reach it
// through this global.
Typed g_typed;

void TypeCredentials(HWND dialog) {
  EXPECT_EQ(win::GetWindowTextString(dialog), u"Ввод пароля");
  for (int id : {1042, 1015, 1016, win::IDOK, win::IDCANCEL}) EXPECT_NE(win::GetDlgItem(dialog, id), 0u) << id;
  // The prompt has to open with the message and with the caller's user name and password, before
  // anything is typed over them.
  EXPECT_EQ(Text(dialog, 1042), u"Сервер просит вход");
  EXPECT_EQ(Text(dialog, 1015), u"anna");
  EXPECT_EQ(Text(dialog, 1016), u"alt");
  // The password field must mask its text, so the character it shows instead is asked for.
  EXPECT_EQ(win::SendMessageW(win::GetDlgItem(dialog, 1016), win::EM_GETPASSWORDCHAR, 0, 0), win::kDefaultPasswordChar);
  Type(dialog, 1015, g_typed.user);
  Type(dialog, 1016, g_typed.password);
  // Drawn after the typing and before the button closes the dialog.
  if (!g_typed.picture.empty()) win::RenderWindowToPng(dialog, g_typed.picture.c_str());
  Press(dialog, g_typed.answer);
}

TEST_F(SettingsPagesTest, TheCredentialsPromptGivesBackWhatWasTypedOnlyOnOk) {
  // No time-out, so the prompt cannot close itself while it is being checked.
  ASSERT_NO_FATAL_FAILURE(SetTimeout(0));
  win::SetDialogShownHook(&TypeCredentials);
  // The prompt is reached through the slot that the rest of the console uses, which has to be
  // filled before the loop calls it.
  ASSERT_TRUE(CredentialsDialog());
  struct Case {
    int answer;
    // The same text is typed in both cases. OK returns "boris" and "neu", while Cancel must leave
    // the caller's "anna" and "alt" untouched.
    std::u16string user, password;
  } const cases[] = {{win::IDOK, u"boris", u"neu"}, {win::IDCANCEL, u"anna", u"alt"}};
  for (const Case& c : cases) {
    g_typed = {u"boris", u"neu", c.answer, orvex::testing::PrivatePath("password_prompt.png")};
    std::u16string user = u"anna", password = u"alt";
    EXPECT_EQ(CredentialsDialog()(0, u"Сервер просит вход", &user, &password), c.answer);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

}  // namespace
}  // namespace orvex::console
