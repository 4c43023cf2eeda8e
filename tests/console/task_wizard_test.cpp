// The task wizard on the offscreen platform, driven through its pages'
// controls: the record it leaves for every trigger kind, its refusals and
// its summary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/scheduler_task.h"
#include "common/strings.h"
#include "console/gui_utilities.h"
#include "console/task_wizard.h"
#include "platform/modules.h"
#include "platform/timeapi.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"
#include "tests/console/console_test_support.h"
#include "tests/platform/ui/ui_test_support.h"

namespace orvex::console {
namespace {

using win::HWND;

// 2026-12-19 12:00:00 UTC, 15:00 in Moscow.
constexpr std::uint32_t kNow = 1797681600;

// What an error box said and its title; the tests check both because the titles differ between
// pages.
struct Box {
  std::u16string text, caption;
};
std::vector<Box> g_boxes;
// The user's part for the next dialog shown. Answer uses it up, so Run has to set it anew for each
// wizard.
std::function<void(HWND)> g_script;

// The first dialog after Run is the wizard sheet, and the script plays the whole session inside
// this call. Dialogs that come up meanwhile enter here again, find no script and are recorded and
// closed as error boxes.
void Answer(HWND dialog) {
  if (g_script) {
    // Taken out and cleared before the call. If it were still set, an error box raised by the
    // script would start the script again on the box.
    auto script = std::move(g_script);
    g_script = nullptr;
    script(dialog);
    return;
  }
  // Any other dialog is an error box over a page.
  char16_t text[1024] = {}, caption[256] = {};
  if (HWND label = win::GetDlgItem(dialog, 0xFFFF)) win::GetWindowTextW(label, text, 1024);
  win::GetWindowTextW(dialog, caption, 256);
  g_boxes.push_back({text, caption});
  // Posted, so the box's own loop handles it. The click that raised the box then returns to the
  // script with the box already gone.
  win::PostMessageW(dialog, win::WM_COMMAND, static_cast<win::WPARAM>(win::IDOK), 0);
}

// Reports version 4.69, one step below the 4.70 the wizard needs for its date and time pickers.
win::HRESULT OldVersion(win::DLLVERSIONINFO* info) {
  info->dwMajorVersion = 4;
  info->dwMinorVersion = 69;
  return 0;
}

class TaskWizardTest : public testing::ConsoleUiTest {
 protected:
  void SetUp() override {
    ConsoleUiTest::SetUp();
    // POSIX writes the offset with the sign reversed: MSK-3 lies three hours east of UTC. tzset
    // makes the change take effect. The expected values below rest on this zone.
    setenv("TZ", "MSK-3", 1);
    tzset();
    // File time counts 100-nanosecond units, hence the factor 10000000. The product does not fit
    // 32 bits, so kNow is widened first.
    win::SetFakeSystemTimeForTesting(win::kFileTimeUnixEpoch + std::uint64_t{kNow} * 10000000u);
    win::SetDialogShownHook(Answer);
    SetTaskDefaults(&task_);
    // The wizard's combo box puts a "none" row first, so these two types are its rows 1 and 2.
    types_.push_back(Type(0x43435043, 0, 1, u"Центр - приложение"));
    types_.push_back(Type(0x53434E4D, 3, 0, u"Сканер - сканирование"));
  }
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    win::SetFakeSystemTimeForTesting(0);
    // Undoes the comctl32.dll exports that some tests replace; otherwise later tests would see an
    // old library.
    win::ResetBuiltinModulesForTesting();
    // Releases the parameters the edit callback may have attached to the record.
    SchedulerTaskFreeParams(&task_);
    g_boxes.clear();
    g_script = nullptr;
    ConsoleUiTest::TearDown();
  }
  static TaskTypeEntry Type(std::uint32_t module, std::uint32_t index, std::uint32_t flags, const char16_t* name) {
    TaskTypeEntry entry{module, index, flags, {}};
    CopyString(entry.name, name, kTaskTypeNameChars);
    return entry;
  }

  // Runs the wizard with `script` as the user; the wizard's result.
  int Run(std::function<void(HWND sheet)> script) {
    // Stored before ShowTaskWizard, which blocks until the script has finished or cancelled the
    // sheet.
    g_script = std::move(script);
    // Stands in for the console's description of a task. It notes the number it was asked about
    // and how often, and its flags decide the state of the box on the summary page.
    auto display = [this](const SchedulerTask& task, TaskDisplay* out) {
      asked_regid_ = task.RegId;
      ++asks_;
      out->module_name = u"Сканер";
      out->task_name = task.Name;
      out->scheduled = u"каждый день";
      out->not_started = u"ждать";
      out->flags = flags_;
    };
    auto edit = [this](SchedulerTask* task, std::uintptr_t user) {
      // The 7 passed at the end of ShowTaskWizard must arrive here untouched.
      EXPECT_EQ(user, 7u);
      ++edits_;
      if (!fill_params_) return;
      // The record owns this buffer from here on, and SchedulerTaskFreeParams releases it. The
      // fourth byte stays zero and is not counted in ParamsSize.
      task->Params = static_cast<std::uint8_t*>(std::calloc(4, 1));
      std::memcpy(task->Params, "<a>", 3);
      task->ParamsSize = 3;
    };
    return ShowTaskWizard(&task_, nullptr, types_.data(), static_cast<int>(types_.size()), display, edit, 7);
  }

  // The page changes with a successful Next or Back, so a script has to ask again after moving.
  // Gives 0 when the handle is no property sheet or has no active page.
  static HWND Page(HWND sheet) {
    auto* window = dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(sheet));
    return window && window->GetActivePage() ? window->GetActivePage()->m_hWnd : 0;
  }
  // The dialog template number tells which page is showing; 0 means none.
  static UINT PageId(HWND sheet) {
    auto* window = dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(sheet));
    return window && window->GetActivePage() ? window->GetActivePage()->template_id() : 0;
  }
  // Sent, so on return the click has been dealt with, including an error box it raised.
  static void Click(HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); }
  static void Next(HWND sheet) { Click(sheet, afx::ID_WIZNEXT); }
  // True for a control that exists, is enabled and is visible. A false result therefore does not
  // tell a disabled control from a hidden or absent one.
  static bool Enabled(HWND dialog, int id) {
    HWND control = win::GetDlgItem(dialog, id);
    return control && win::IsWindowEnabled(control) && win::IsWindowVisible(control);
  }
  // Setting the selection by message raises no notification, so CBN_SELCHANGE is sent by hand;
  // without it the page would not update its buttons.
  static void Choose(HWND page, int combo, int index) {
    win::SendDlgItemMessageW(page, combo, win::CB_SETCURSEL, static_cast<win::WPARAM>(index), 0);
    win::SendMessageW(page, win::WM_COMMAND, win::MAKEWPARAM(static_cast<win::WORD>(combo), win::CBN_SELCHANGE),
                      static_cast<win::LPARAM>(win::GetDlgItem(page, combo)));
  }
  // Sends EN_CHANGE once the text is in place, so the page's handler sees the new text.
  static void Type(HWND page, int edit, const std::u16string& text) {
    win::SetDlgItemTextW(page, edit, text.c_str());
    win::SendMessageW(page, win::WM_COMMAND, win::MAKEWPARAM(static_cast<win::WORD>(edit), win::EN_CHANGE),
                      static_cast<win::LPARAM>(win::GetDlgItem(page, edit)));
  }
  // A local calendar time in a picker.
  static void Pick(HWND page, int id, int year, int month, int day, int hour, int minute) {
    // Fields not set below, the seconds among them, stay zero.
    win::SYSTEMTIME time{};
    time.wYear = static_cast<win::WORD>(year);
    time.wMonth = static_cast<win::WORD>(month);
    time.wDay = static_cast<win::WORD>(day);
    time.wHour = static_cast<win::WORD>(hour);
    time.wMinute = static_cast<win::WORD>(minute);
    win::SendDlgItemMessageW(page, id, win::DTM_SETSYSTEMTIME, win::GDT_VALID, reinterpret_cast<win::LPARAM>(&time));
  }
  // The task page and the name page: the scan task named `name`, of `kind`.
  void ToKind(HWND sheet, int kind_button, const std::u16string& name = u"t1") {
    EXPECT_EQ(PageId(sheet), 5208u);
    // Row 2 is the scanning type, module 0x53434E4D with action 3.
    Choose(Page(sheet), 5055, 2);
    Next(sheet);
    EXPECT_EQ(PageId(sheet), 5200u);
    // The name comes before Next, which stays disabled while the name is empty.
    Type(Page(sheet), 5015, name);
    // The kind decides the following page: 5058 once leads to 5206, 5060 interval to 5201, 5061
    // daily to 5202, 5062 weekly to 5203 and 5063 event to 5204. The same numbers mean other
    // controls on other pages.
    Click(Page(sheet), kind_button);
    Next(sheet);
  }
  // The missed-run page with its default choice, then Finish.
  static void MissedAndFinish(HWND sheet) {
    // The default choice here leaves StartFailSettings at kTaskUnset. The page checks also catch a
    // script that was held back on an earlier page.
    EXPECT_EQ(PageId(sheet), 5205u);
    Next(sheet);
    EXPECT_EQ(PageId(sheet), 5207u);
    Click(sheet, afx::ID_WIZFINISH);
  }

  SchedulerTask task_{};
  std::vector<TaskTypeEntry> types_;
  // With 1 the summary's box is disabled and unticked, so tests that leave this alone finish with
  // 1 and without a call of the edit callback.
  DWORD flags_ = 1;
  bool fill_params_ = false;
  int edits_ = 0, asks_ = 0;
  // Starts at a number no test uses, so a later 0 proves that the wizard passed 0.
  std::uint32_t asked_regid_ = 99;
};

// Settings hold the time of day in the low bits and one bit for each weekday from bit 24 up.
TEST_F(TaskWizardTest, WeeklyStoresTimeOfDayAndDayBits) {
  EXPECT_EQ(Run([&](HWND sheet) {
              ToKind(sheet, 5062, u"неделя");
              ASSERT_EQ(PageId(sheet), 5203u);
              EXPECT_FALSE(Enabled(sheet, afx::ID_WIZNEXT));  // no day yet
              Pick(Page(sheet), 5061, 1970, 1, 3, 6, 0);      // 03:00 UTC
              // On this page 5062 to 5068 are the day boxes, starting with Monday; on the page
              // before, 5062 was the weekly kind.
              Click(Page(sheet), 5062);
              Click(Page(sheet), 5068);
              EXPECT_TRUE(Enabled(sheet, afx::ID_WIZNEXT));
              Next(sheet);
              MissedAndFinish(sheet);
            }),
            1);
  EXPECT_EQ(task_.ModuleID, 0x53434E4Du);
  EXPECT_EQ(task_.ActionCode, 3u);
  EXPECT_EQ(task_.TriggerType, 3u);
  // 03:00 UTC is 172800 + 10800 = 183600, or 0x2CD30. Boxes 5062 and 5068 add bits 24 and 30,
  // which is 0x41000000.
  EXPECT_EQ(task_.TriggerSettings, 0x4102CD30u);
  EXPECT_EQ(task_.StartFailSettings, kTaskUnset);
  EXPECT_EQ(std::u16string(task_.Name), u"неделя");
}

TEST_F(TaskWizardTest, EventIntervalIsOptionalAndChecked) {
  struct Case {
    bool box;
    std::u16string hours;
    // The event number is the high half and the hours are the low half: event 5 with 12 hours
    // gives 0x5000C, and without the box 0x50000.
    std::uint32_t stored;  // kTaskUnset: refused
  };
  for (const Case& c : {Case{true, u"12", 0x5000C}, Case{false, u"", 0x50000}, Case{true, u"0", kTaskUnset}}) {
    SchedulerTaskFreeParams(&task_);
    SetTaskDefaults(&task_);
    g_boxes.clear();
    const int result = Run([&](HWND sheet) {
      ToKind(sheet, 5063);
      ASSERT_EQ(PageId(sheet), 5204u);
      HWND page = Page(sheet);
      // The hours can be typed once the box is ticked, not before.
      EXPECT_FALSE(Enabled(page, 5077));
      Choose(page, 5055, 5);
      if (c.box) {
        Click(page, 5076);
        EXPECT_TRUE(Enabled(page, 5077));
        EXPECT_TRUE(Enabled(page, 5073));
        Type(page, 5077, c.hours);
      }
      Next(sheet);
      if (c.stored == kTaskUnset) {
        EXPECT_EQ(PageId(sheet), 5204u);
        // A refusal keeps the page open. The sheet has to be cancelled, or the modal call would
        // not return.
        Click(sheet, win::IDCANCEL);
        return;
      }
      MissedAndFinish(sheet);
    });
    if (c.stored == kTaskUnset) {
      EXPECT_EQ(result, 0);
      ASSERT_EQ(g_boxes.size(), 1u);
      EXPECT_EQ(g_boxes[0].text, u"Время должно быть в диапазоне от 1 до 720 часов.");
      // This refusal has an empty title, unlike those of the once and missed-run pages.
      EXPECT_EQ(g_boxes[0].caption, u"");
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(task_.TriggerType, 4u);
      EXPECT_EQ(task_.TriggerSettings, c.stored);
      EXPECT_TRUE(g_boxes.empty());
    }
  }
}

// Tries both ends of the range and their neighbours outside it. An accepted interval is stored as
// the plain number of hours.
TEST_F(TaskWizardTest, RepeatIntervalLiesFromOneTo720Hours) {
  struct Case {
    std::u16string hours;
    bool accepted;
  };
  for (const Case& c : {Case{u"0", false}, Case{u"720", true}, Case{u"721", false}, Case{u"1", true}}) {
    SetTaskDefaults(&task_);
    // Emptied on each pass, so the single box expected after a refusal belongs to this case.
    g_boxes.clear();
    const int result = Run([&](HWND sheet) {
      ToKind(sheet, 5060);
      ASSERT_EQ(PageId(sheet), 5201u);
      Type(Page(sheet), 5059, c.hours);
      Next(sheet);
      if (!c.accepted) {
        EXPECT_EQ(PageId(sheet), 5201u);
        Click(sheet, win::IDCANCEL);
        return;
      }
      MissedAndFinish(sheet);
    });
    // The hours are plain digits, so narrowing them character by character is lossless.
    EXPECT_EQ(result, c.accepted ? 1 : 0) << std::string(c.hours.begin(), c.hours.end());
    if (c.accepted)
      EXPECT_EQ(task_.TriggerSettings, static_cast<std::uint32_t>(std::stoi(std::string(c.hours.begin(), c.hours.end()))));
    else
      EXPECT_EQ(g_boxes.size(), 1u);
  }
}

TEST_F(TaskWizardTest, OnceRefusesThePastAndStoresUtc) {
  EXPECT_EQ(Run([&](HWND sheet) {
              ToKind(sheet, 5058);
              ASSERT_EQ(PageId(sheet), 5206u);
              HWND page = Page(sheet);
              Pick(page, 5070, 2026, 12, 19, 0, 0);
              // The clock stands at 15:00 local, so 14:59 on the same day is refused by one
              // minute.
              Pick(page, 5061, 2026, 12, 19, 14, 59);  // a minute ago, local
              Next(sheet);
              EXPECT_EQ(PageId(sheet), 5206u);
              Pick(page, 5070, 2026, 12, 20, 0, 0);
              // The 1970 date in the time picker is ignored; the day is taken from picker 5070.
              Pick(page, 5061, 1970, 1, 1, 0, 30);  // 00:30 tomorrow, local
              Next(sheet);
              MissedAndFinish(sheet);
            }),
            1);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].text, u"Указанное время уже прошло.");
  EXPECT_EQ(g_boxes[0].caption, u"Ошибка");
  EXPECT_EQ(task_.TriggerType, 0u);
  // 00:30 local on the 20th is nine and a half hours after the current 15:00.
  EXPECT_EQ(task_.TriggerSettings, kNow + 9 * 3600 + 30 * 60);  // 21:30 UTC today
}

// The day comes from the date picker and the time of day from the time
// picker, both on the local calendar: tomorrow 15:30 in Moscow is past
// midnight UTC of neither picker's value.
TEST_F(TaskWizardTest, OnceKeepsTheLocalDay) {
  EXPECT_EQ(Run([&](HWND sheet) {
              ToKind(sheet, 5058);
              HWND page = Page(sheet);
              Pick(page, 5070, 2026, 12, 20, 9, 0);
              // The pickers disagree about the date on purpose. Taking the 19th would give 15:30
              // today, which is also in the future and raises no box, so the stored value is what
              // reveals a mistake.
              Pick(page, 5061, 2026, 12, 19, 15, 30);
              Next(sheet);
              MissedAndFinish(sheet);
            }),
            1);
  EXPECT_TRUE(g_boxes.empty());
  // From 15:00 on the 19th to 15:30 on the 20th: one day and thirty minutes.
  EXPECT_EQ(task_.TriggerSettings, kNow + 24 * 3600 + 30 * 60);
}

// A stored event task shows its event and interval again; a value past the
// last event keeps the first one, and its low half still ticks the box.
TEST_F(TaskWizardTest, EventPageStartsFromTheRecord) {
  struct Case {
    std::uint32_t settings;
    int event;
    bool ticked;
    // What the edit shows. For 0x20000 the low half is zero, so the box is clear and the edit
    // shows the default 24, which is not stored.
    std::uint32_t hours;
  };
  for (const Case& c : {Case{0x3000C, 3, true, 12}, Case{0x20000, 2, false, 24}, Case{0x70006, 0, true, 6}}) {
    SetTaskDefaults(&task_);
    // Module and action match the second type and the name is filled in, so the first two pages
    // can be passed by Next alone.
    task_.ModuleID = 0x53434E4D;
    task_.ActionCode = 3;
    task_.TriggerType = 4;
    task_.TriggerSettings = c.settings;
    CopyString(task_.Name, u"событие", kTaskNameCapacity);
    EXPECT_EQ(Run([&](HWND sheet) {
                Next(sheet);
                Next(sheet);
                ASSERT_EQ(PageId(sheet), 5204u);
                HWND page = Page(sheet);
                EXPECT_EQ(win::SendDlgItemMessageW(page, 5055, win::CB_GETCURSEL, 0, 0), c.event);
                EXPECT_EQ(win::IsDlgButtonChecked(page, 5076), c.ticked ? win::BST_CHECKED : win::BST_UNCHECKED);
                EXPECT_EQ(Enabled(page, 5077), c.ticked);
                EXPECT_EQ(win::GetDlgItemInt(page, 5077, nullptr, FALSE), c.hours);
                Next(sheet);
                MissedAndFinish(sheet);
              }),
              1);
    // 0x3000C and 0x20000 come back unchanged. 0x70006 names event 7, opens on event 0 and is
    // stored as 6.
    EXPECT_EQ(task_.TriggerSettings,
              static_cast<std::uint32_t>(c.event) << 16 | (c.ticked ? c.hours : 0u)) << std::hex << c.settings;
  }
}

// Each kind reads the settings in its own way, so a daily time must not carry over into the weekly
// page.
TEST_F(TaskWizardTest, ChangingTheKindClearsTheSettings) {
  task_.ModuleID = 0x53434E4D;
  task_.ActionCode = 3;
  task_.RegId = 2018;
  task_.TriggerType = 2;
  task_.TriggerSettings = 172800 + 3600;
  CopyString(task_.Name, u"день", kTaskNameCapacity);
  EXPECT_EQ(Run([&](HWND sheet) {
              // Row 2 is found again from the record's module and action.
              EXPECT_EQ(win::SendDlgItemMessageW(Page(sheet), 5055, win::CB_GETCURSEL, 0, 0), 2);
              Next(sheet);
              EXPECT_EQ(win::IsDlgButtonChecked(Page(sheet), 5061), win::BST_CHECKED);
              Click(Page(sheet), 5062);
              Next(sheet);
              // Read while the wizard is still open: the pages work directly on the caller's
              // record, and leaving the kind page with a new kind has cleared the old time.
              EXPECT_EQ(task_.TriggerSettings, kTaskUnset);
              ASSERT_EQ(PageId(sheet), 5203u);
              EXPECT_EQ(win::IsDlgButtonChecked(Page(sheet), 5062), win::BST_UNCHECKED);
              Click(Page(sheet), 5064);  // Wednesday
              Next(sheet);
              // Back from the missed-run page: the weekly page again.
              Click(sheet, afx::ID_WIZBACK);
              EXPECT_EQ(PageId(sheet), 5203u);
              Click(sheet, afx::ID_WIZBACK);
              EXPECT_EQ(PageId(sheet), 5200u);
              // The kind is unchanged this time, so passing its page again has to keep Wednesday
              // and the time.
              Next(sheet);
              Next(sheet);
              MissedAndFinish(sheet);
            }),
            1);
  EXPECT_EQ(task_.TriggerType, 3u);
  // Wednesday is bit 26, from box 5064. 172800 is the page's starting time, 03:00 in Moscow.
  EXPECT_EQ(task_.TriggerSettings, (1u << 26) | 172800u);
  // The number of an existing task survives the change of kind.
  EXPECT_EQ(task_.RegId, 2018u);
}

TEST_F(TaskWizardTest, MissedRunChoices) {
  struct Case {
    int button;
    std::u16string hours;
    // Button 5058 stores kTaskUnset, 5059 stores 0, and 5060 stores the hours typed. A refused
    // case does not check this field.
    std::uint32_t stored;
    bool refused;
  };
  for (const Case& c : {Case{5058, u"", kTaskUnset, false}, Case{5059, u"", 0, false}, Case{5060, u"48", 48, false},
                        Case{5060, u"721", 0, true}}) {
    SetTaskDefaults(&task_);
    g_boxes.clear();
    const int result = Run([&](HWND sheet) {
      ToKind(sheet, 5060);
      // The interval page is left with its default hours, which are accepted as they are.
      Next(sheet);
      ASSERT_EQ(PageId(sheet), 5205u);
      HWND page = Page(sheet);
      EXPECT_EQ(win::IsDlgButtonChecked(page, 5058), win::BST_CHECKED);
      // The hours belong to the third choice and stay disabled until 5060 is clicked.
      EXPECT_FALSE(Enabled(page, 5063));
      Click(page, c.button);
      EXPECT_EQ(Enabled(page, 5063), c.button == 5060);
      // Typed after the click, since the edit has just become enabled.
      if (!c.hours.empty()) Type(page, 5063, c.hours);
      Next(sheet);
      if (c.refused) {
        EXPECT_EQ(PageId(sheet), 5205u);
        Click(sheet, win::IDCANCEL);
        return;
      }
      Click(sheet, afx::ID_WIZFINISH);
    });
    EXPECT_EQ(result, c.refused ? 0 : 1);
    if (c.refused) {
      ASSERT_EQ(g_boxes.size(), 1u);
      EXPECT_EQ(g_boxes[0].caption, u"Ошибка");
    } else {
      EXPECT_EQ(task_.StartFailSettings, c.stored);
    }
  }
}

// The box on the last page decides whether the edit callback runs, and with flags 2 the callback's
// parameters decide the result.
TEST_F(TaskWizardTest, SummaryBoxFollowsTheFlagsAndParamsDecideTheResult) {
  struct Case {
    DWORD flags;
    bool enabled, ticked, fill;
    int edits, result;
  };
  // Flags 0 tick the box and leave it changeable: one edit, result 1 even without parameters.
  // Flags 1 clear and disable it: no edit. Flags 2 tick and disable it: one edit, and the result
  // is 1 if Params was filled and 0 if not.
  for (const Case& c : {Case{0, true, true, false, 1, 1}, Case{1, false, false, false, 0, 1},
                        Case{2, false, true, false, 1, 0}, Case{2, false, true, true, 1, 1}}) {
    SchedulerTaskFreeParams(&task_);
    SetTaskDefaults(&task_);
    task_.RegId = 0;
    flags_ = c.flags;
    fill_params_ = c.fill;
    // The counter belongs to the fixture and would otherwise add up over the cases.
    edits_ = 0;
    const int result = Run([&](HWND sheet) {
      ToKind(sheet, 5060, u"итог");
      Next(sheet);
      Next(sheet);
      ASSERT_EQ(PageId(sheet), 5207u);
      HWND page = Page(sheet);
      EXPECT_EQ(Enabled(page, 5075), c.enabled);
      EXPECT_EQ(win::IsDlgButtonChecked(page, 5075), c.ticked ? win::BST_CHECKED : win::BST_UNCHECKED);
      char16_t text[128] = {};
      win::GetDlgItemTextW(page, 5071, text, 128);
      // Built from the display callback's answers: the module name, a dash and the task's name.
      EXPECT_EQ(std::u16string(text), u"Сканер - итог");
      EXPECT_TRUE(Enabled(sheet, afx::ID_WIZFINISH));
      Click(sheet, afx::ID_WIZFINISH);
    });
    EXPECT_EQ(result, c.result) << c.flags;
    EXPECT_EQ(edits_, c.edits) << c.flags;
  }
}

// The display callback must see RegId 0 while the caller's record keeps its 3027.
TEST_F(TaskWizardTest, SummaryAsksWithoutTheTaskNumber) {
  task_.RegId = 3027;
  EXPECT_EQ(Run([&](HWND sheet) {
              ToKind(sheet, 5060);
              Next(sheet);
              Next(sheet);
              Click(sheet, afx::ID_WIZFINISH);
            }),
            1);
  // One question for the whole run, asked for the summary page.
  EXPECT_EQ(asks_, 1);
  EXPECT_EQ(asked_regid_, 0u);
  EXPECT_EQ(task_.RegId, 3027u);
}

TEST_F(TaskWizardTest, FirstPageNeedsATaskType) {
  types_.clear();
  EXPECT_EQ(Run([&](HWND sheet) {
              // The "none" row is there even with an empty type list.
              EXPECT_EQ(win::SendDlgItemMessageW(Page(sheet), 5055, win::CB_GETCOUNT, 0, 0), 1);
              EXPECT_FALSE(Enabled(sheet, afx::ID_WIZNEXT));
              // Clicking the disabled button must do nothing, so the first page stays.
              Next(sheet);
              EXPECT_EQ(PageId(sheet), 5208u);
              Click(sheet, win::IDCANCEL);
            }),
            0);
}

TEST_F(TaskWizardTest, ChoosingNoTaskTypeTakesNextAway) {
  EXPECT_EQ(Run([&](HWND sheet) {
              EXPECT_EQ(win::SendDlgItemMessageW(Page(sheet), 5055, win::CB_GETCURSEL, 0, 0), 1);
              EXPECT_TRUE(Enabled(sheet, afx::ID_WIZNEXT));
              // Row 0 is the "none" row, and choosing it takes Next away at once; row 1 brings it
              // back.
              Choose(Page(sheet), 5055, 0);
              EXPECT_FALSE(Enabled(sheet, afx::ID_WIZNEXT));
              Choose(Page(sheet), 5055, 1);
              Next(sheet);
              ASSERT_EQ(PageId(sheet), 5200u);
              // Next is judged anew on each page: here it waits for a name.
              EXPECT_FALSE(Enabled(sheet, afx::ID_WIZNEXT));  // no name yet
              Type(Page(sheet), 5015, u"x");
              EXPECT_TRUE(Enabled(sheet, afx::ID_WIZNEXT));
              Click(sheet, win::IDCANCEL);
            }),
            0);
}

// Once, daily and weekly need the pickers and are disabled; interval and event need none and stay
// available.
TEST_F(TaskWizardTest, OldCommonControlsLeaveOnlyPickerlessKinds) {
  // The replacement has to be in place before Run. TearDown takes it out again.
  ASSERT_TRUE(win::SetBuiltinExport(u"comctl32.dll", "DllGetVersion", reinterpret_cast<win::FARPROC>(&OldVersion)));
  // A stored once task: its instant is no interval.
  task_.ModuleID = 0x53434E4D;
  task_.ActionCode = 3;
  task_.TriggerType = 0;
  // A large number of seconds, which would be far out of range if the interval page read it as
  // hours.
  task_.TriggerSettings = kNow + 3600;
  CopyString(task_.Name, u"раз", kTaskNameCapacity);
  EXPECT_EQ(Run([&](HWND sheet) {
              Next(sheet);
              HWND page = Page(sheet);
              // The stored kind, once, cannot be offered, so the interval is selected in its
              // place.
              EXPECT_EQ(win::IsDlgButtonChecked(page, 5060), win::BST_CHECKED);
              for (int id : {5058, 5061, 5062}) EXPECT_FALSE(Enabled(page, id)) << id;
              for (int id : {5060, 5063}) EXPECT_TRUE(Enabled(page, id)) << id;
              Next(sheet);
              ASSERT_EQ(PageId(sheet), 5201u);
              // The page starts at its default of one hour, not at the stored instant.
              EXPECT_EQ(win::GetDlgItemInt(Page(sheet), 5059, nullptr, FALSE), 1u);
              Next(sheet);
              MissedAndFinish(sheet);
            }),
            1);
  EXPECT_EQ(task_.TriggerType, 1u);
  EXPECT_EQ(task_.TriggerSettings, 1u);
}

// A library without a version but with the initialisation function counts
// as 4.70; one that tells nothing counts as older.
TEST_F(TaskWizardTest, CommonControlsWithoutAVersionFunction) {
  // A null pointer makes the export look absent.
  ASSERT_TRUE(win::SetBuiltinExport(u"comctl32.dll", "DllGetVersion", nullptr));
  EXPECT_EQ(Run([&](HWND sheet) {
              Next(sheet);
              EXPECT_TRUE(Enabled(Page(sheet), 5058));
              EXPECT_EQ(win::IsDlgButtonChecked(Page(sheet), 5058), win::BST_CHECKED);
              Click(sheet, win::IDCANCEL);
            }),
            0);
  // The version function is still absent from the first half, so now both signs are missing. The
  // second Run shows that the library is examined anew for each wizard.
  ASSERT_TRUE(win::SetBuiltinExport(u"comctl32.dll", "InitCommonControlsEx", nullptr));
  EXPECT_EQ(Run([&](HWND sheet) {
              Next(sheet);
              EXPECT_FALSE(Enabled(Page(sheet), 5058));
              // With once disabled, the default kind moves from 5058 to 5060.
              EXPECT_EQ(win::IsDlgButtonChecked(Page(sheet), 5060), win::BST_CHECKED);
              Click(sheet, win::IDCANCEL);
            }),
            0);
}

TEST_F(TaskWizardTest, DailyStoresThePickersValue) {
  struct Case {
    // The hour shown is local, while the settings are in UTC: 172800 shows as 3, and two hours
    // more show as 5.
    std::uint32_t type, settings, shown_hour, stored;
  };
  // 172800 is 1970-01-03 00:00 UTC, 03:00 in Moscow.
  for (const Case& c : {Case{kTaskUnset, kTaskUnset, 3, 172800}, Case{2, 172800 + 7200, 5, 172800 + 7200}}) {
    SetTaskDefaults(&task_);
    task_.TriggerType = c.type;
    task_.TriggerSettings = c.settings;
    EXPECT_EQ(Run([&](HWND sheet) {
                // In the second case the record is already daily, so choosing the same kind keeps
                // its stored time.
                ToKind(sheet, 5061);
                ASSERT_EQ(PageId(sheet), 5202u);
                win::SYSTEMTIME shown{};
                win::SendDlgItemMessageW(Page(sheet), 5061, win::DTM_GETSYSTEMTIME, 0,
                                         reinterpret_cast<win::LPARAM>(&shown));
                EXPECT_EQ(shown.wHour, c.shown_hour);
                Next(sheet);
                MissedAndFinish(sheet);
              }),
              1);
    EXPECT_EQ(task_.TriggerType, 2u);
    // The picker is not touched, so its starting value is stored. The two days in 172800 stay part
    // of it; the setting is not reduced to seconds since midnight.
    EXPECT_EQ(task_.TriggerSettings, c.stored);
  }
}

TEST_F(TaskWizardTest, TheSheetHasNoHelpButtonAndNoCaption) {
  EXPECT_EQ(Run([&](HWND sheet) {
              // Enabled is false for a missing button as well as for a hidden or disabled one.
              EXPECT_FALSE(Enabled(sheet, win::IDHELP));
              char16_t caption[64] = {};
              win::GetWindowTextW(sheet, caption, 64);
              EXPECT_EQ(std::u16string(caption), u"");
              Click(sheet, win::IDCANCEL);
            }),
            0);
}

TEST_F(TaskWizardTest, LongNamesAreCut) {
  const std::u16string name(80, u'я');
  EXPECT_EQ(Run([&](HWND sheet) {
              ToKind(sheet, 5060, name);
              Next(sheet);
              Next(sheet);
              Click(sheet, afx::ID_WIZFINISH);
            }),
            1);
  // The record keeps 63 characters, and the wizard cuts the name silently instead of refusing it.
  EXPECT_EQ(std::u16string(task_.Name), name.substr(0, 63));
}

}  // namespace
}  // namespace orvex::console
