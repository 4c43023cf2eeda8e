// The internet monitor's settings dialog, its pages and list dialogs,
// driven through their controls in this process, with the registry of the
// test's root and a host callback of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTreeView>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/choosers.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"
#include "plugins/ngrd_ui/list_dialogs.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "plugins/ngrd_ui/settings_dialog.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/plugins/ngrd_test_host.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex::ngrd {
namespace {

using namespace win;
using testing::Host;
using testing::TestHostCallback;

// Where host code 11 leads: the module's Settings key.
const std::u16string kModuleKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Ngrd\\Settings";

using testing::AnswerNext;
using testing::Click;
using testing::Then;
// The texts of the message boxes shown so far, in order. It is a reference to the shared answers'
// own list, so clearing it here clears it there.
std::vector<std::u16string>& g_boxes = testing::Answers().boxes;
// Replaces the whole text of the control at once; no single keys are sent.
void Type(HWND dialog, int id, const std::u16string& text) { SetDlgItemTextW(dialog, id, text.c_str()); }
bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)); }
// A message box answered by a button.
std::function<void(HWND)> Answer(int button) {
  // The button is captured by value because the function runs later, when the box is on screen.
  // EndDialog then makes the button the box's result.
  return [button](HWND box) { EndDialog(box, button); };
}

// Every value of the settings key, type and bytes.
std::map<std::u16string, std::string> Hive() {
  std::map<std::u16string, std::string> values;
  orvex::testing::Key key;
  // A key that cannot be opened gives an empty map, the same as a key without values.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNgrdSettingsKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return values;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // RegEnumValueW overwrites both lengths with the real ones, so they are set anew on every
    // round. Otherwise a short name would leave too little room for the next longer one.
    DWORD name_length = 256, type = 0, size = 70000;
    std::string data(size, '\0');
    if (RegEnumValueW(key, i, name, &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
      break;
    data.resize(size);
    // The type goes in front as a decimal number and a colon, so two values with equal bytes but
    // different types compare as different. A REG_DWORD starts with "4:".
    values[name] = std::to_string(type) + ":" + data;
  }
  return values;
}

DWORD Dword(const char16_t* name) {
  orvex::testing::Key key;
  // A key that cannot be opened leaves 0xFFFFFFFF, which none of the tests expects, so a missing
  // setting is not taken for 0.
  DWORD value = 0xFFFFFFFF;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNgrdSettingsKey, 0, KEY_READ, key.out()) == ERROR_SUCCESS)
    ReadRegistryDword(key, name, &value);
  return value;
}
std::string Binary(const char16_t* name) {
  auto values = Hive();
  auto found = values.find(name);
  return found == values.end() ? "<none>" : found->second.substr(found->second.find(':') + 1);
}
std::u16string Text(const char16_t* name) { return orvex::testing::ReadText(kNgrdSettingsKey, name); }

class NgrdDialogs : public orvex::testing::RootedTest {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    // The hook is called as each dialog or box shows and uses up the next step queued by Then.
    // Steps are therefore queued in the order in which their windows will open.
    SetDialogShownHook(AnswerNext);
  }
  void SetUp() override {
    // The base class goes first, because the defaults saved below must land in the registry of the
    // test's own root.
    RootedTest::SetUp();
    testing::ResetAnswers();
    Host() .Clear();
    // These answers describe a working kernel side: state 1 keeps the repair button enabled, and a
    // repair reports that the network set-up was changed. Tests override them before they open the
    // dialog.
    Host().state_request_status = 0;
    Host().module_state = 1;
    Host().repair_status = 0;
    Host().repair_result = 1;
    // The host is set before the module's Init and before any dialog is made, since the dialogs
    // ask it for the module's state and key.
    SetNgrdHost(&TestHostCallback, ModuleId("NGRD"));
    module_.Init(&TestHostCallback);
    // The installed defaults.
    auto settings = std::make_unique<NgrdSettings>();
    DefaultNgrdSettings(settings.get(), kAllGroups);
    // Each test starts from the same saved values, among them POP3 port 110 and a transparency of
    // 210, which several tests compare with.
    ASSERT_EQ(SaveNgrdSettings(settings.get(), kAllGroups), 1);
  }
  void TearDown() override {
    // A step left in the queue means that an expected window did not open, which the test body
    // might not notice by itself.
    EXPECT_TRUE(testing::Answers().answers.empty()) << testing::Answers().answers.size() << " answers left";
    EXPECT_EQ(testing::Answers().unexpected, 0) << "windows nobody expected";
    SetNgrdHost(nullptr, 0);
    // Some tests replace exports of user32.dll or comctl32.dll and do not put them back. They rely
    // on this reset to keep the change from the next test.
    ResetBuiltinModulesForTesting();
    RootedTest::TearDown();
  }
  // The dialog, run with `steps` while it shows; its result.
  std::intptr_t Run(std::function<void(CNgrdSettingsDlg&, HWND)> steps) {
    CNgrdSettingsDlg dialog(&module_);
    // The steps are queued before DoModal, which returns only once the dialog has closed. They
    // must end it with OK or Cancel themselves. Capturing by reference works because everything
    // runs within this call.
    Then([&](HWND hwnd) { steps(dialog, hwnd); });
    return dialog.DoModal();
  }
  CNgrdUiModule module_;
};

// A row of the table: what is done on which page, and the value it leaves.
struct Action {
  const char* what;
  int page;
  // Runs while the dialog is open and gets the window of the page it acts on.
  std::function<void(HWND page)> act;
  // Runs after the dialog has closed with OK, because nothing reaches the registry before that.
  std::function<void()> check;
};

// All rows act on one open dialog, so their order matters. The subject is typed before its check
// box is cleared and the seconds before theirs, and both values must still be saved.
TEST_F(NgrdDialogs, TheDialogDrivenThroughItsControlsWritesTheRegistryOnOk) {
  // These two programs become the rows of the client compatibility dialog used further down.
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", u"Opera\\opera.exe|IE\\iexplore.exe");
  // The file has to exist, because the chooser is asked for existing files only.
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("tool.exe"), "MZ"));
  const std::u16string tool = LinuxToWindowsPath(Path("tool.exe"));
  // Stands in for the file chooser. It first checks the filter and flags the dialog asked for,
  // then answers with the file made above.
  SetChooserShownHook([](const ChooserRequest& request) {
    EXPECT_EQ(request.filters, std::vector<std::u16string>{u"Исполняемые файлы (*.exe)"});
    EXPECT_EQ(request.flags & (OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST),
              static_cast<DWORD>(OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST));
    AnswerChooser({LinuxToWindowsPath(std::string(getenv("ORVEX_ROOT")) + "/tool.exe")});
  });
  // Ports are saved as 16-bit words, low byte first, with a zero word at the end: 110 is 6E 00,
  // 995 is E3 03 and 8080 is 90 1F. Spaces, commas and semicolons all separate, and doubled ones
  // add no port.
  const std::vector<Action> actions = {
      {"pop3 ports", 0, [](HWND p) { Type(p, IDC_POP3_PORTS, u"110; 995"); },
       [] { EXPECT_EQ(Binary(u"POP3_ports"), std::string("\x6E\0\xE3\x03\0\0", 6)); }},
      {"subject", 0, [](HWND p) { Type(p, IDC_POP3_SUBJECT, u"[ВИРУС]"); },
       [] { EXPECT_EQ(Text(u"pop3_subject_string"), u"[ВИРУС]"); }},
      {"infected only", 0, [](HWND p) { Click(p, IDC_POP3_WRITE_INFECTED); },
       [] { EXPECT_EQ(Dword(u"pop3_write_type"), 1u); }},
      {"medium compatibility", 0,
       [](HWND p) {
         // The step is queued before the click, because the click opens a modal dialog and does
         // not return until that dialog has closed.
         Then([](HWND compat) {
           SendDlgItemMessageW(compat, IDC_COMPAT_SLIDER, TBM_SETPOS, TRUE, 1);
           Click(compat, IDOK);
         });
         Click(p, IDC_POP3_COMPAT);
       },
       [] {
         // The middle position of the slider stands for two settings at once: messages may be
         // changed, and the second value is on as well.
         EXPECT_EQ(Dword(u"pop3_write"), 1u);
         EXPECT_EQ(Dword(u"pop3_wouldblock_fix"), 1u);
       }},
      {"no subject", 0, [](HWND p) { Click(p, IDC_POP3_SUBJECT_CHECK); },
       [] { EXPECT_EQ(Dword(u"pop3_modify_subject"), 0u); }},
      {"http ports", 1, [](HWND p) { Type(p, IDC_HTTP_PORTS, u"80 8080,,3128;81"); },
       [] { EXPECT_EQ(Binary(u"HTTP_ports"), std::string("\x50\0\x90\x1F\x38\x0C\x51\0\0\0", 10)); }},
      {"autodetect off", 1, [](HWND p) { Click(p, IDC_HTTP_AUTODETECT); },
       [] { EXPECT_EQ(Dword(u"http_autodetect"), 0u); }},
      {"stop downloads", 1, [](HWND p) { Click(p, IDC_HTTP_BLOCK); },
       [] { EXPECT_EQ(Dword(u"http_auto_block"), 1u); }},
      {"size", 1, [](HWND p) { Type(p, IDC_HTTP_SIZE, u"2 048kB"); },
       [] { EXPECT_EQ(Dword(u"http_auto_passive_size"), 2048u); }},
      {"seconds", 1, [](HWND p) { Type(p, IDC_HTTP_SECONDS, u"90"); },
       [] { EXPECT_EQ(Dword(u"http_auto_passive_timeout_value"), 90u); }},
      {"no slow downloads", 1, [](HWND p) { Click(p, IDC_HTTP_TIMEOUT); },
       [] { EXPECT_EQ(Dword(u"http_auto_passive_timeout_enabled"), 0u); }},
      {"a server", 1,
       [](HWND p) {
         // Two windows open one inside the other. The step for the address window is queued from
         // within the servers dialog, just before the click that opens it.
         Then([](HWND servers) {
           Then([](HWND address) {
             Type(address, IDC_ADDRESS, u"http://host:8080");
             Click(address, IDOK);
           });
           Click(servers, IDC_LIST_ADD);
           Click(servers, IDOK);
         });
         Click(p, IDC_HTTP_SERVERS);
       },
       [] { EXPECT_EQ(Text(u"passive_host_list"), u"host"); }},
      {"a client", 1,
       [](HWND p) {
         Then([](HWND compat) {
           // The list shows IE before Opera although the setting names Opera first, so Opera is
           // row 1.
           HWND list = GetDlgItem(compat, IDC_AGENTS);
           RECT cell{};
           // The message takes its input through the rectangle: top holds the zero-based column
           // and left the kind of rectangle wanted. On return the same fields hold the cell's
           // bounds.
           cell.top = 2;
           cell.left = LVIR_BOUNDS;
           SendMessageW(list, LVM_GETSUBITEMRECT, 1, reinterpret_cast<LPARAM>(&cell));  // "Opera", third column
           auto* view = dynamic_cast<QTreeView*>(ui::WidgetOf(list));
           ASSERT_TRUE(view);
           // The middle of the cell is measured from the list's own corner, but mouse events go to
           // the viewport inside it. The viewport's position is taken off to get from one to the
           // other.
           QPointF at = QPointF((cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2) -
                        QPointF(view->viewport()->mapTo(view, QPoint(0, 0)));
           // A click needs both events. The release names no button as still held, since the left
           // one has just gone up.
           for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
             QMouseEvent event(type, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                               type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
             QApplication::sendEvent(view->viewport(), &event);
           }
           Click(compat, IDOK);
         });
         Click(p, IDC_HTTP_CLIENTS);
       },
       [] { EXPECT_EQ(Text(u"active_ua_list"), u"Opera\\opera.exe"); }},
      {"log intrusions", 2, [](HWND p) { Click(p, IDC_ADV_LOG); },
       [] { EXPECT_EQ(Dword(u"pws_log_attacks"), 1u); }},
      {"no auto repair", 2, [](HWND p) { Click(p, IDC_ADV_REPAIR_AUTO); },
       [] { EXPECT_EQ(Dword(u"auto_repair"), 0u); }},
      {"no progress", 2, [](HWND p) { Click(p, IDC_ADV_PROGRESS); },
       [] { EXPECT_EQ(Dword(u"ui_auto_show_progress"), 0u); }},
      {"slider", 2, [](HWND p) { SendDlgItemMessageW(p, IDC_ADV_ALPHA, TBM_SETPOS, TRUE, 100); },
       [] { EXPECT_EQ(Dword(u"ui_progress_alpha"), 100u); }},
      {"no site list", 2, [](HWND p) { Click(p, IDC_ADV_SITES); },
       [] { EXPECT_EQ(Dword(u"http_block_suspicious_url"), 0u); }},
      {"an excluded program", 2,
       [](HWND p) {
         Then([](HWND excluded) {
           // The chooser this opens is answered by the hook set at the top, so no step is queued
           // for it.
           Click(excluded, IDC_LIST_ADD);
           Click(excluded, IDOK);
         });
         Click(p, IDC_ADV_EXCLUDED);
       },
       [tool] { EXPECT_EQ(Text(u"exclude_list"), tool); }},
  };
  const auto result = Run([&](CNgrdSettingsDlg& dialog, HWND hwnd) {
    // The order must match the page numbers in the rows: 0 for POP3, 1 for HTTP and 2 for the last
    // page.
    afx::CPropertyPage* pages[] = {&dialog.pop3_, &dialog.http_, &dialog.adv_};
    for (const Action& action : actions) {
      SCOPED_TRACE(action.what);
      // A page with bad ports refuses to be left, so this also shows that the entries typed so far
      // were accepted.
      ASSERT_TRUE(dialog.sheet_.SetActivePage(action.page));
      action.act(pages[action.page]->m_hWnd);
    }
    Click(hwnd, IDOK);
  });
  // The hook is global, so it is removed before the next test can open a chooser.
  SetChooserShownHook(nullptr);
  EXPECT_EQ(result, IDOK);
  for (const Action& action : actions) {
    SCOPED_TRACE(action.what);
    action.check();
  }
  EXPECT_EQ(Dword(u"Hook"), 1u);  // group 2 is not the dialog's
  // No row should bring up a message box. Any that did appear is reported with its text.
  for (const auto& box : g_boxes) ADD_FAILURE() << Utf8FromWide(box);
}

TEST_F(NgrdDialogs, CancelAndDefaultsThenCancelLeaveTheHiveAlone) {
  // The defaults have no active program. A default list written by mistake would therefore show up
  // as a difference in the hive.
  orvex::testing::WriteText(kNgrdSettingsKey, u"active_ua_list", u"IE\\iexplore.exe");
  const auto before = Hive();
  // The first run edits a field and cancels. It must ask nothing, as the single box expected at
  // the end shows.
  EXPECT_EQ(Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
              Type(dialog.pop3_.m_hWnd, IDC_POP3_PORTS, u"1");
              Click(hwnd, IDCANCEL);
            }),
            IDCANCEL);
  EXPECT_EQ(Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
              Then(Answer(IDYES));
              Click(hwnd, IDC_DEFAULTS);
              // The pages show the defaults; nothing is written yet.
              EXPECT_EQ(dialog.http_.active_text_, "");
              EXPECT_EQ(GetWindowTextString(GetDlgItem(dialog.pop3_.m_hWnd, IDC_POP3_PORTS)), u"110");
              Click(hwnd, IDCANCEL);
            }),
            IDCANCEL);
  // Compares names, types and bytes of all values, so a value that was added, dropped or rewritten
  // differently is noticed.
  EXPECT_EQ(Hive(), before);
  EXPECT_EQ(g_boxes, (std::vector<std::u16string>{u"Восстановить настройки по умолчанию?"}));
  // The repair button's state and the defaults' list of programs; nothing
  // goes to the kernel-side module.
  for (DWORD code : Host().Codes()) EXPECT_TRUE(code == kRequestState || code == kHostModuleKey) << code;
}

TEST_F(NgrdDialogs, DefaultsThenOkWriteTheDefaults) {
  // A value other than the default, so that the 210 found at the end must have been written by OK.
  orvex::testing::WriteDword(kNgrdSettingsKey, u"ui_progress_alpha", 5);
  EXPECT_EQ(Run([](CNgrdSettingsDlg&, HWND hwnd) {
              // The question is asked at each click: the first is answered with No, the second
              // with Yes. If it came only once, an answer would be left over and TearDown would
              // report it.
              Then(Answer(IDNO));
              Click(hwnd, IDC_DEFAULTS);
              Then(Answer(IDYES));
              Click(hwnd, IDC_DEFAULTS);
              Click(hwnd, IDOK);
            }),
            IDOK);
  EXPECT_EQ(Dword(u"ui_progress_alpha"), 210u);
}

TEST_F(NgrdDialogs, PortChecksOnLeavingAPage) {
  struct Case {
    const char* what;
    int page;
    std::u16string text;
    int answer;  // to the box, 0 for none expected
    std::u16string box;
    bool leaves;
  };
  // A text made of separators alone counts as empty. An empty list may be kept after a Yes, while
  // a wrong one is refused outright; 65536 is one more than a port can be.
  const std::vector<Case> cases = {
      {"pop3 empty, no", 0, u"", IDNO,
       u"Для включения защиты трафика POP3 необходимо добавить не менее одного порта в список. Желаете продолжить?",
       false},
      {"pop3 empty, yes", 0, u" , ", IDYES,
       u"Для включения защиты трафика POP3 необходимо добавить не менее одного порта в список. Желаете продолжить?",
       true},
      {"pop3 letter", 0, u"pop", IDOK, u"Неправильный список портов, использующих протокол POP3.", false},
      {"pop3 too big", 0, u"110, 65536", IDOK, u"Неправильный список портов, использующих протокол POP3.", false},
      {"http letter", 1, u"80, x", IDOK, u"HTTP порты введены неправильно.", false},
      {"http empty, no", 1, u"", IDNO, u"Для запуска защиты HTTP Вы должны добавить хотя бы один порт. Продолжить?",
       false},
      {"fine", 0, u"110", 0, u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_boxes.clear();
    Run([&](CNgrdSettingsDlg& dialog, HWND hwnd) {
      ASSERT_TRUE(dialog.sheet_.SetActivePage(c.page));
      HWND page = c.page == 0 ? dialog.pop3_.m_hWnd : dialog.http_.m_hWnd;
      Type(page, c.page == 0 ? IDC_POP3_PORTS : IDC_HTTP_PORTS, c.text);
      // An answer is queued only where a box is expected. One that appears in the last case is
      // caught by the check for no boxes.
      if (c.answer) Then(Answer(c.answer));
      // The check runs when the page is about to be left, so the result of the switch tells
      // whether the text was accepted.
      EXPECT_EQ(dialog.sheet_.SetActivePage(2) != FALSE, c.leaves);
      EXPECT_EQ(dialog.sheet_.GetActiveIndex(), c.leaves ? 2 : c.page);
      // Cancel closes the dialog even with a wrong text still in the field and without a second
      // box, since exactly one is expected below.
      Click(hwnd, IDCANCEL);
    });
    if (c.answer) {
      EXPECT_EQ(g_boxes, std::vector<std::u16string>{c.box});
    } else {
      EXPECT_TRUE(g_boxes.empty());
    }
  }
}

TEST_F(NgrdDialogs, AnEmptyHttpListAnsweredYesIsSavedEmpty) {
  EXPECT_EQ(Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
              // The HTTP page has to be the current one here, so that the text typed into it is
              // what OK checks.
              ASSERT_TRUE(dialog.sheet_.SetActivePage(1));
              Type(dialog.http_.m_hWnd, IDC_HTTP_PORTS, u"");
              Then(Answer(IDYES));
              Click(hwnd, IDOK);
            }),
            IDOK);
  // An empty list is saved as its closing zero word alone. The POP3 list was not touched and keeps
  // port 110 and the closing word.
  EXPECT_EQ(Binary(u"HTTP_ports"), std::string("\0\0", 2));
  EXPECT_EQ(Binary(u"POP3_ports"), std::string("\x6E\0\0\0", 4));
}

// A hive that cannot be written: string 38, and the dialog stays open.
TEST_F(NgrdDialogs, ARegistryThatCannotBeWrittenKeepsTheDialogOpen) {
  // A directory with the name of the hive's file stands in its way, so opening or creating the
  // hive there must fail.
  std::filesystem::create_directories(Path("broken/registry.db"));  // no hive can be made there
  EXPECT_EQ(Run([&](CNgrdSettingsDlg&, HWND hwnd) {
              // The root changes only after the dialog has loaded its settings, so it is the
              // saving that fails and not the loading.
              SetInstallRoot(Path("broken"));
              Then(Answer(IDOK));
              Click(hwnd, IDOK);
              EXPECT_TRUE(IsWindowVisible(hwnd));
              // The good root comes back before the dialog closes, so the rest of the run and the
              // clean-up work on the test's own directory.
              SetInstallRoot(root());
              Click(hwnd, IDCANCEL);
            }),
            IDCANCEL);
  EXPECT_EQ(g_boxes, std::vector<std::u16string>{
                         u"Ошибка обновления реестра. Вам не предоставлены права для изменения настроек."});
}

TEST_F(NgrdDialogs, EnablingRulesOfThePop3AndHttpPages) {
  // Written before the dialog is made, because the pages take their values from the registry as
  // the dialog opens.
  orvex::testing::WriteDword(kNgrdSettingsKey, u"pop3_write", 0);
  Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
    HWND pop3 = dialog.pop3_.m_hWnd;
    // The monitor may not change messages: what would change them is off.
    for (int id : {IDC_POP3_INFO_GROUP, IDC_POP3_WRITE_NONE, IDC_POP3_WRITE_INFECTED, IDC_POP3_WRITE_ALL,
                   IDC_POP3_SUBJECT_CHECK, IDC_POP3_SUBJECT_NOTE, IDC_POP3_SUBJECT})
      EXPECT_FALSE(Enabled(pop3, id)) << id;
    EXPECT_TRUE(Enabled(pop3, IDC_POP3_PORTS));
    // Turning the protection off greys the page out except for the check box itself and the frame;
    // without that box it could not be turned on again.
    Click(pop3, IDC_POP3_ENABLE);
    EXPECT_FALSE(Enabled(pop3, IDC_POP3_PORTS));
    EXPECT_FALSE(Enabled(pop3, IDC_POP3_COMPAT));
    EXPECT_TRUE(Enabled(pop3, IDC_POP3_ENABLE));
    EXPECT_TRUE(Enabled(pop3, IDC_PAGE_FRAME));
    Click(pop3, IDC_POP3_ENABLE);
    // Maximum efficiency in the compatibility dialog lets them change.
    Then([](HWND compat) {
      // With pop3_write at 0 the slider starts at position 0. Moving it to 2 lets the monitor
      // change messages, and the controls that depend on this come on as soon as the dialog
      // closes.
      EXPECT_EQ(SendDlgItemMessageW(compat, IDC_COMPAT_SLIDER, TBM_GETPOS, 0, 0), 0);
      SendDlgItemMessageW(compat, IDC_COMPAT_SLIDER, TBM_SETPOS, TRUE, 2);
      Click(compat, IDOK);
    });
    Click(pop3, IDC_POP3_COMPAT);
    EXPECT_TRUE(Enabled(pop3, IDC_POP3_WRITE_ALL));
    EXPECT_TRUE(Enabled(pop3, IDC_POP3_SUBJECT));
    // Clearing the check box turns off just the subject text that belongs to it.
    Click(pop3, IDC_POP3_SUBJECT_CHECK);
    EXPECT_FALSE(Enabled(pop3, IDC_POP3_SUBJECT));

    ASSERT_TRUE(dialog.sheet_.SetActivePage(1));
    HWND http = dialog.http_.m_hWnd;
    EXPECT_TRUE(Enabled(http, IDC_HTTP_SIZE));
    // The size belongs to this check box, and the seconds do not. They go off only with the whole
    // page, when the protection itself is turned off below.
    Click(http, IDC_HTTP_PASSIVE);
    EXPECT_FALSE(Enabled(http, IDC_HTTP_SIZE));
    EXPECT_TRUE(Enabled(http, IDC_HTTP_SECONDS));
    Click(http, IDC_HTTP_ENABLE);
    EXPECT_FALSE(Enabled(http, IDC_HTTP_PORTS));
    EXPECT_FALSE(Enabled(http, IDC_HTTP_SECONDS));
    EXPECT_TRUE(Enabled(http, IDC_HTTP_ENABLE));
    Click(hwnd, IDCANCEL);
  });
}

TEST_F(NgrdDialogs, TheRepairButtonFollowsTheKernelSidesState) {
  struct Case {
    DWORD status, state;
    bool enabled;
  };
  // The button is on for states 1 and 2, provided that the request itself succeeded. In the last
  // case the state is 1 but the status is 12, so the state must not be believed.
  for (const Case& c : {Case{0, 1, true}, Case{0, 2, true}, Case{0, 0, false}, Case{0, 4, false},
                        Case{12, 1, false}}) {
    SCOPED_TRACE(c.state);
    Host().state_request_status = c.status;
    Host().module_state = c.state;
    Run([&](CNgrdSettingsDlg& dialog, HWND hwnd) {
      ASSERT_TRUE(dialog.sheet_.SetActivePage(2));
      EXPECT_EQ(Enabled(dialog.adv_.m_hWnd, IDC_ADV_REPAIR) != FALSE, c.enabled);
      Click(hwnd, IDCANCEL);
    });
  }
}

TEST_F(NgrdDialogs, RepairTellsWhetherTheNetworkSetUpChanged) {
  struct Case {
    DWORD status, result;
    std::u16string box;
  };
  const std::u16string changed = u"Сетевая конфигурация была изменена. Для получения эффекта перезагрузите компьютер.";
  const std::u16string failed = u"Монитор не может правильно изменить конфигурацию. Работа сети может быть нарушена.";
  // The change is reported only if the request succeeded and its result is 1. A failed request
  // counts as a failed repair even when the result says 1.
  for (const Case& c : {Case{0, 1, changed}, Case{0, 0, failed}, Case{12, 1, failed}}) {
    g_boxes.clear();
    Host().repair_status = c.status;
    Host().repair_result = c.result;
    Run([&](CNgrdSettingsDlg& dialog, HWND hwnd) {
      ASSERT_TRUE(dialog.sheet_.SetActivePage(2));
      HWND adv = dialog.adv_.m_hWnd;
      // Two answers are queued before one click: the first confirms the question, the second
      // closes the box with the outcome. They are used in that order.
      Then(Answer(IDYES));
      Then([adv](HWND box) {
        EXPECT_FALSE(IsWindowEnabled(adv));  // everything is off while it runs
        EndDialog(box, IDOK);
      });
      Click(adv, IDC_ADV_REPAIR);
      // By now the click has returned, so the repair is over and the page must accept input again.
      EXPECT_TRUE(IsWindowEnabled(adv));
      EXPECT_TRUE(Enabled(adv, IDC_ADV_LOG));
      Click(hwnd, IDCANCEL);
    });
    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[1], c.box);
  }
  // The host's record is cleared in SetUp only, so this adds up the three runs: one request each,
  // even where the repair failed.
  EXPECT_EQ(Host().Count(kRequestRepair), 3);
}

TEST_F(NgrdDialogs, WithoutLayeredWindowsTheTransparencyControlsAreOff) {
  // A null entry makes the function look absent, as on a system without layered windows. It is set
  // before the dialog is made, so the page finds it missing from the start.
  ASSERT_TRUE(SetBuiltinExport(u"user32.dll", "SetLayeredWindowAttributes", nullptr));
  Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
    ASSERT_TRUE(dialog.sheet_.SetActivePage(2));
    for (int id : {IDC_ADV_ALPHA_LABEL, IDC_ADV_ALPHA, IDC_ADV_ALPHA_LOW, IDC_ADV_ALPHA_HIGH})
      EXPECT_FALSE(Enabled(dialog.adv_.m_hWnd, id)) << id;
    EXPECT_TRUE(Enabled(dialog.adv_.m_hWnd, IDC_ADV_PROGRESS));
    // A repair enables the page again, but not these.
    Then(Answer(IDYES));
    Then(Answer(IDOK));
    Click(dialog.adv_.m_hWnd, IDC_ADV_REPAIR);
    EXPECT_TRUE(Enabled(dialog.adv_.m_hWnd, IDC_ADV_PROGRESS));
    EXPECT_FALSE(Enabled(dialog.adv_.m_hWnd, IDC_ADV_ALPHA));
    Click(hwnd, IDOK);
  });
  // The stored transparency survives an OK although its slider was disabled.
  EXPECT_EQ(Dword(u"ui_progress_alpha"), 210u);
}

TEST_F(NgrdDialogs, TheScanSettingsButtonAsksTheHostWithThisProcess) {
  Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
    ASSERT_TRUE(dialog.sheet_.SetActivePage(2));
    Click(dialog.adv_.m_hWnd, IDC_ADV_SCANNER);
    Click(hwnd, IDCANCEL);
  });
  // The list of calls is shared with the host callback, so the lock is held while it is read.
  std::lock_guard<std::mutex> hold(Host().lock);
  ASSERT_EQ(Host().calls.back().code, kHostScanSettings);
  // The host has to be told which process is asking; here dialog and test share one process.
  EXPECT_EQ(Host().calls.back().process_id, GetCurrentProcessId());
  EXPECT_TRUE(Host().calls.back().had_result);
}

// A window procedure has no place for a test's own data, so the commands are collected here. The
// test clears the list before use.
std::vector<WPARAM> g_commands;
LRESULT CommandRecorder(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Commands are noted but not swallowed: every message still goes on to the default procedure.
  if (message == WM_COMMAND) g_commands.push_back(wparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

// F1 alone in a dialog of the plug-in sends the help command to the
// control centre's main window.
TEST_F(NgrdDialogs, FOneInTheDialogAsksTheMainWindowForHelp) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = &CommandRecorder;
  window_class.lpszClassName = u"NgrdTestMain";
  RegisterClassW(&window_class);
  // The window is created without WS_VISIBLE and not shown; it only has to exist to receive the
  // command.
  HWND main = CreateWindowExW(0, u"NgrdTestMain", u"main", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(main, 0u);
  SetNgrdMainWindow(main);
  g_commands.clear();
  Run([](CNgrdSettingsDlg& dialog, HWND hwnd) {
    HWND edit = GetDlgItem(dialog.pop3_.m_hWnd, IDC_POP3_PORTS);
    SetFocus(edit);
    // Shift+F1 goes first and must send nothing. With both presses made, one recorded command
    // shows that F1 alone counts.
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(Qt::ShiftModifier), Qt::KeyboardModifiers()}) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_F1, modifiers);
      QApplication::sendEvent(ui::WidgetOf(edit), &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_F1, modifiers);
      QApplication::sendEvent(ui::WidgetOf(edit), &release);
      // The command may still be waiting in the queue, so messages are handled before the next key
      // and before the dialog closes.
      PumpPendingMessages();
    }
    Click(hwnd, IDCANCEL);
  });
  // The simulated Shift must not stay held for the tests that follow.
  orvex::testing::ReleaseModifierKeys();
  PumpPendingMessages();
  // The plug-in forgets the window before it is destroyed, so that no later help request goes to a
  // dead handle.
  SetNgrdMainWindow(0);
  DestroyWindow(main);
  UnregisterClassW(u"NgrdTestMain", 0);
  EXPECT_EQ(g_commands, std::vector<WPARAM>{0xE146});
}

// ---- The list dialogs --------------------------------------------------------------

TEST(NgrdServerAddresses, TheHostAloneIsKept) {
  struct Case {
    std::u16string typed, kept;
  };
  // The scheme goes in any letter case and with slashes of either kind, then everything from the
  // port or path on. "httpserver" stays whole because no scheme follows its first letters, and a
  // scheme alone leaves nothing.
  for (const Case& c : {Case{u"http://host:8080", u"host"}, Case{u"HTTP://\\host", u"host"},
                        Case{u"https://host", u"host"}, Case{u"http://", u""}, Case{u"Http:\\\\", u""},
                        Case{u"host.example", u"host.example"}, Case{u"//host:1/path", u"host"},
                        Case{u"httpserver", u"httpserver"}}) {
    EXPECT_EQ(StripServerAddress(c.typed), c.kept) << Utf8FromWide(c.typed);
  }
}

TEST(NgrdLists, DoubledSeparatorsGiveNoEmptyEntries) {
  EXPECT_EQ(SplitList(u"||a||b|"), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_TRUE(SplitList(u"").empty());
  std::u16string joined = u"unchanged";
  // The limit of 4 includes the terminator: "a|b" needs exactly 4 places and fits, while "a|bc"
  // needs 5. A refused join leaves the target as it was, so the caller still has the old list.
  EXPECT_TRUE(JoinList({u"a", u"b"}, 4, &joined));
  EXPECT_EQ(joined, u"a|b");
  EXPECT_FALSE(JoinList({u"a", u"bc"}, 4, &joined));
  EXPECT_EQ(joined, u"a|b");
}

// These tests use the same fixture but open the list dialogs directly, on page objects or strings
// of their own, without the settings dialog around them.
class NgrdListDialogs : public NgrdDialogs {};

TEST_F(NgrdListDialogs, ExcludedAppsLoadWithoutEmptyRowsAndCancelKeepsTheText) {
  // The page is never shown; it only holds the text that the dialog loads its rows from and would
  // save them to.
  CCfgAdv page;
  page.exclude_text_ = u"||C:\\a.exe||C:\\b.exe|";
  CExcludedAppsDlg dialog(&page);
  Then([](HWND hwnd) {
    EXPECT_EQ(SendDlgItemMessageW(hwnd, IDC_LIST_ICON, STM_GETICON, 0, 0), static_cast<LRESULT>(LoadIconW(0, IDI_WARNING)));
    EXPECT_EQ(SendDlgItemMessageW(hwnd, IDC_LIST, LB_GETCOUNT, 0, 0), 2);
    Click(hwnd, IDC_LIST_REMOVE);  // nothing selected: nothing asked
    // Now a row is selected, so the removal asks first. The one box expected at the end names this
    // row and shows that the earlier click asked nothing.
    SendDlgItemMessageW(hwnd, IDC_LIST, LB_SETCURSEL, 0, 0);
    Then(Answer(IDYES));
    Click(hwnd, IDC_LIST_REMOVE);
    EXPECT_EQ(SendDlgItemMessageW(hwnd, IDC_LIST, LB_GETCOUNT, 0, 0), 1);
    Click(hwnd, IDCANCEL);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  // The removal changed the rows only. After Cancel the text is the same to the letter, with its
  // doubled separators.
  EXPECT_EQ(page.exclude_text_, u"||C:\\a.exe||C:\\b.exe|");
  EXPECT_EQ(g_boxes, std::vector<std::u16string>{u"Удалить файл C:\\a.exe из списка приложений, исключённых из проверки?"});
}

TEST_F(NgrdListDialogs, ServersAddedRemovedAndAListTooLongIsRefused) {
  std::u16string text = u"one|two";
  CHttpServersDlg dialog(&text);
  Then([](HWND hwnd) {
    // The first address is empty once its scheme is stripped and must add no row; the second is
    // reduced to "three".
    for (const char16_t* typed : {u"http://", u"https://three:443/x"}) {
      Then([typed](HWND address) {
        Type(address, IDC_ADDRESS, typed);
        Click(address, IDOK);
      });
      Click(hwnd, IDC_LIST_ADD);
    }
    // An address window closed with Cancel adds nothing either.
    Then([](HWND address) { Click(address, IDCANCEL); });
    Click(hwnd, IDC_LIST_ADD);
    // Row 0 is "one". Removing it leaves "two" and the new "three", in that order.
    SendDlgItemMessageW(hwnd, IDC_LIST, LB_SETCURSEL, 0, 0);
    Then(Answer(IDYES));
    Click(hwnd, IDC_LIST_REMOVE);
    Click(hwnd, IDOK);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(text, u"two|three");
  EXPECT_EQ(g_boxes.back(), u"Удалить сервер one из списка серверов с максимальной совместимостью?");

  // A list its setting cannot hold whole: OK is refused with our message.
  std::u16string full(kPassiveHostListChars - 3, u'h');
  CHttpServersDlg long_dialog(&full);
  const std::u16string before = full;
  Then([](HWND hwnd) {
    Then([](HWND address) {
      Type(address, IDC_ADDRESS, u"more");
      Click(address, IDOK);
    });
    Click(hwnd, IDC_LIST_ADD);
    Then(Answer(IDOK));
    // OK must not close the dialog here. The list stays open for entries to be removed, and Cancel
    // then leaves the caller's text as it was.
    Click(hwnd, IDOK);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    Click(hwnd, IDCANCEL);
  });
  EXPECT_EQ(long_dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(full, before);
  EXPECT_EQ(g_boxes.back(), u"Список слишком длинный для сохранения. Удалите часть записей.");
}

// Takes the place of DllGetVersion and reports version 4.70, which the client dialog treats as
// old. The 0 it returns means success.
win::HRESULT Comctl470(win::DLLVERSIONINFO* info) {
  info->dwMajorVersion = 4;
  info->dwMinorVersion = 70;
  return 0;
}

TEST_F(NgrdListDialogs, ClientModesToggleInTheThirdColumnUnlessTheControlsAreOld) {
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", u"Opera\\opera.exe|IE\\iexplore.exe");
  // The new controls are tried first, because the replaced export stays in force until TearDown.
  for (bool old : {false, true}) {
    SCOPED_TRACE(old);
    if (old) {
      ASSERT_TRUE(SetBuiltinExport(u"comctl32.dll", "DllGetVersion", reinterpret_cast<FARPROC>(&Comctl470)));
    }
    CCfgHttp page;
    // The saved entry is in lower case while the list has "IE". It must still match, and it is
    // saved again in the list's spelling.
    page.active_text_ = "ie\\iexplore.exe";
    CHttpCompatDlg dialog(&page);
    // The version is already known once the dialog object has been made, so the export has to be
    // replaced before that.
    EXPECT_EQ(dialog.old_controls_, old);
    Then([&](HWND hwnd) {
      EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, IDC_EXPLANATION)), NgrdString(79));
      ASSERT_EQ(dialog.list_.GetItemCount(), 2);
      EXPECT_EQ(dialog.list_.GetItemText(0, 0), u"IE");
      EXPECT_EQ(dialog.list_.GetItemText(0, 1), u"iexplore.exe");
      EXPECT_EQ(dialog.list_.GetItemText(0, 2), u"Высокая эффективность");
      EXPECT_EQ(dialog.list_.GetItemText(1, 2), u"Высокая совместимость");
      EXPECT_NE(dialog.list_.GetExtendedStyle() & LVS_EX_LABELTIP, 0u);
      // Row 1 is Opera, and a click in its mode column switches it to active. With old controls
      // the same click changes nothing, so only IE is saved.
      dialog.OnListClick(1, 2, POINT{});  // the mode column
      dialog.OnListClick(0, 1, POINT{});  // another column: nothing
      Click(hwnd, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(page.active_text_, old ? "IE\\iexplore.exe" : "IE\\iexplore.exe|Opera\\opera.exe");
  }
}

TEST_F(NgrdListDialogs, ThePop3DescriptionFollowsTheSlider) {
  CCfgPop3 page;
  // With both values at 1 the slider starts in the middle, at position 1.
  page.m_write = 1;
  page.m_wouldblock_fix = 1;
  CPop3CompatDlg dialog(&page);
  Then([](HWND hwnd) {
    auto text = [&] { return GetWindowTextString(GetDlgItem(hwnd, IDC_COMPAT_TEXT)); };
    EXPECT_EQ(SendDlgItemMessageW(hwnd, IDC_COMPAT_SLIDER, TBM_GETPOS, 0, 0), 1);
    EXPECT_EQ(text(), NgrdString(55));
    EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, IDC_EXPLANATION)), NgrdString(53));
    SendDlgItemMessageW(hwnd, IDC_COMPAT_SLIDER, TBM_SETPOS, TRUE, 0);
    // Setting the position by message does not notify the dialog as a user's drag would, so the
    // scroll message is sent by hand to make the description follow.
    SendMessageW(hwnd, WM_HSCROLL, 0, static_cast<LPARAM>(GetDlgItem(hwnd, IDC_COMPAT_SLIDER)));
    EXPECT_EQ(text(), NgrdString(56));
    Click(hwnd, IDOK);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  // Position 0 turns off only the changing of messages. The other value has no meaning there and
  // keeps its old setting.
  EXPECT_EQ(page.m_write, 0);
  EXPECT_EQ(page.m_wouldblock_fix, 1);  // left as it was
}

// The mode column is drawn green for high efficiency, red for high
// compatibility.
TEST_F(NgrdListDialogs, TheModeColumnIsGreenOrRed) {
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", u"Opera\\opera.exe|IE\\iexplore.exe");
  CCfgHttp page;
  // IE is active and Opera is not, so one picture holds both colours, each in a row of its own.
  page.active_text_ = "IE\\iexplore.exe";
  CHttpCompatDlg dialog(&page);
  Then([&](HWND hwnd) {
    HWND list = GetDlgItem(hwnd, IDC_AGENTS);
    // The window is shown and its waiting messages are handled first, so that the list is laid out
    // and painted before the picture is taken.
    ShowWindow(hwnd, SW_SHOW);
    PumpPendingMessages();
    const std::string path = orvex::testing::PrivatePath("ngrd_modes.png");
    ASSERT_TRUE(RenderWindowToPng(list, path.c_str()));
    QImage image(QString::fromStdString(path));
    // Text is drawn smoothed: pixels near the colour count.
    auto near = [](QColor a, QColor b) {
      // Each channel may differ by up to 59. The two colours sought are 255 apart in red, so no
      // pixel can count for both.
      return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60 &&
             std::abs(a.blue() - b.blue()) < 60;
    };
    auto count = [&](int row, QColor colour) {
      RECT cell{};
      cell.top = 2;
      cell.left = LVIR_BOUNDS;
      SendMessageW(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
      int n = 0;
      // The cell may reach beyond the picture, so both loops also stop at the picture's edge.
      for (int y = cell.top; y < cell.bottom && y < image.height(); ++y)
        for (int x = cell.left; x < cell.right && x < image.width(); ++x) n += near(image.pixelColor(x, y), colour);
      return n;
    };
    EXPECT_GT(count(0, QColor(0, 200, 0)), 0);    // IE: active
    EXPECT_EQ(count(0, QColor(255, 0, 0)), 0);
    EXPECT_GT(count(1, QColor(255, 0, 0)), 0);    // Opera: inactive
    EXPECT_EQ(count(1, QColor(0, 200, 0)), 0);
    Click(hwnd, IDCANCEL);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(page.active_text_, "IE\\iexplore.exe");
}

// ---- Pictures ------------------------------------------------------------------------

TEST_F(NgrdDialogs, EveryDialogAndPageRendersToAPicture) {
  const std::string folder = orvex::testing::PrivatePath("ngrd_png");
  std::filesystem::create_directories(folder);
  auto render = [&](HWND window, const std::string& name) {
    const std::string path = folder + "/" + name + ".png";
    // Waiting paint messages are handled first, so that the picture shows the finished window.
    PumpPendingMessages();
    EXPECT_TRUE(RenderWindowToPng(window, path.c_str())) << name;
    EXPECT_TRUE(orvex::testing::PictureHasContent(path)) << name;
  };
  Run([&](CNgrdSettingsDlg& dialog, HWND hwnd) {
    render(hwnd, "settings_pop3");
    // WS_EX_CONTROLPARENT lets the Tab key move on into the pages. Together with WS_CHILD it makes
    // the sheet a part of the dialog and not a window of its own.
    EXPECT_NE(GetWindowLongW(dialog.sheet_.m_hWnd, GWL_EXSTYLE) & static_cast<LONG>(WS_EX_CONTROLPARENT), 0);
    EXPECT_NE(GetWindowLongW(dialog.sheet_.m_hWnd, GWL_STYLE) & static_cast<LONG>(WS_CHILD), 0);
    ASSERT_TRUE(dialog.sheet_.SetActivePage(1));
    render(hwnd, "settings_http");
    ASSERT_TRUE(dialog.sheet_.SetActivePage(2));
    render(hwnd, "settings_misc");
    for (auto [button, name, page] : {std::tuple{IDC_POP3_COMPAT, "pop3_compat", 0},
                                      std::tuple{IDC_HTTP_CLIENTS, "http_compat", 1},
                                      std::tuple{IDC_HTTP_SERVERS, "http_servers", 1},
                                      std::tuple{IDC_ADV_EXCLUDED, "excluded_apps", 2}}) {
      // The button sits on one particular page, so that page is made current before the button is
      // clicked.
      ASSERT_TRUE(dialog.sheet_.SetActivePage(page));
      // The name is copied into a string of the lambda's own, which also makes the comparison
      // below one of text and not of pointers.
      Then([&, name = std::string(name)](HWND list) {
        render(list, name);
        // Only the servers dialog has a window of its own to open. That one is drawn and cancelled
        // first, then the list itself.
        if (name == "http_servers") {
          Then([&](HWND address) {
            render(address, "server_address");
            Click(address, IDCANCEL);
          });
          Click(list, IDC_LIST_ADD);
        }
        Click(list, IDCANCEL);
      });
      afx::CPropertyPage* pages[] = {&dialog.pop3_, &dialog.http_, &dialog.adv_};
      Click(pages[page]->m_hWnd, button);
    }
    Click(hwnd, IDCANCEL);
  });
}

}  // namespace
}  // namespace orvex::ngrd
