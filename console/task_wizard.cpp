/*
 * Runs the wizard that fills in a scheduler task: task type, name and kind, one trigger page,
 * missed runs, summary. The pages share one TaskWizardState and write straight into the caller's
 * SchedulerTask on Next, so a cancelled wizard may leave it changed. The name page jumps to the
 * trigger page of the chosen kind by returning its dialog number, and the trigger pages return
 * 5205 to meet again at the missed runs. TriggerSettings is one 32-bit value whose layout depends
 * on TriggerType, so a page reuses it just when the type is its own. RunTaskWizard connects the
 * wizard to the modules and the kernel service.
 */
#include "console/task_wizard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/strings.h"
#include "common/system_helpers.h"
#include "console/gui_utilities.h"
#include "console/main_window.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

// Control numbers repeat from page to page: 5060 is a kind button, a spin control and a missed-run
// button. A constant is valid only with the window of its own page.
constexpr int kTaskCombo = 5055;
constexpr int kNameEdit = 5015;
// Indexed by Kind, like kKindPages. The numbers have a gap at 5059, so they cannot be computed
// from the kind.
constexpr int kKindButtons[] = {5058, 5060, 5061, 5062, 5063};
constexpr int kDatePicker = 5070;
constexpr int kTimePicker = 5061;
constexpr int kRepeatEdit = 5059;
constexpr int kIntervalSpin = 5060;
constexpr int kFirstDayBox = 5062;  // to 5068, Monday to Sunday
constexpr int kEveryBox = 5076;
constexpr int kEveryEdit = 5077;
constexpr int kEveryLabel = 5073;
constexpr int kWaitButton = 5058;
constexpr int kSoonButton = 5059;
constexpr int kAfterButton = 5060;
constexpr int kAfterEdit = 5063;
constexpr int kAfterSpin = 5064;
constexpr int kTaskLabel = 5071;
constexpr int kScheduleLabel = 5073;
constexpr int kMissedLabel = 5074;
constexpr int kParamsBox = 5075;

constexpr int kChooseTaskString = 5300;
constexpr int kPastString = 5301;
constexpr int kHoursString = 5302;
constexpr int kErrorCaption = 5319;
// The position in this array is the combo box index and the event number stored in the task.
// Sorting it would change the meaning of saved tasks.
constexpr int kEventStrings[] = {5303, 5305, 5304, 5317, 5318, 5322};

constexpr std::uint32_t kMaxHours = 720;
constexpr std::uint32_t kDay = 86400;
// The weekly time of day is stored on top of 1970-01-03 00:00 UTC.
constexpr std::uint32_t kWeekBase = 172800;
// The weekly value keeps its time in the low 24 bits and Monday to Sunday in bits 24 to 30. The
// largest time, 172800 + 86399 = 259199, fits below the day bits.
constexpr std::uint32_t kDayMask = 0x00FFFFFF;
constexpr int kMondayBit = 24;
// One past the last valid event: six events with the number in the upper 16 bits, 6 << 16.
constexpr std::uint32_t kEventLimit = 0x60000;
constexpr DWORD kNoParamsFlag = 1;
// Both flags lock the check box on the summary page. This one also ticks it, and makes the wizard
// fail when the task ends up without parameters.
constexpr DWORD kNeedsParamsFlag = 2;
// Date and time pickers came with this common-controls version (4.70).
constexpr DWORD kPickerVersion = 0x40046;

// The values are stored in TriggerType and index kKindButtons and kKindPages, so all three must
// keep the same order.
enum Kind : std::uint32_t { kOnce = 0, kRepeat = 1, kDaily = 2, kWeekly = 3, kEvent = 4 };
constexpr UINT kKindPages[] = {5206, 5201, 5202, 5203, 5204};

std::uint32_t NowSeconds() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  // A FILETIME counts steps of 100 nanoseconds from 1601, so 10,000,000 of them make a second.
  return static_cast<std::uint32_t>((win::FileTimeToU64(now) - win::kFileTimeUnixEpoch) / 10000000u);
}

// The pickers show local calendar time; the record holds UTC seconds.
void SetPicker(HWND page, int id, std::uint32_t seconds) {
  // Widened to 64 bits before multiplying; the product would overflow 32 bits from 430 seconds on.
  const win::FILETIME utc = win::FileTimeFromU64(win::kFileTimeUnixEpoch + std::uint64_t{seconds} * 10000000u);
  win::FILETIME local{};
  win::SYSTEMTIME time{};
  // The conversion uses the offset in force now, not the one on the given date. LocalSeconds does
  // the same in reverse, so a value shown and read back under the same offset is unchanged.
  win::FileTimeToLocalFileTime(&utc, &local);
  win::FileTimeToSystemTime(&local, &time);
  win::SendDlgItemMessageW(page, id, win::DTM_SETSYSTEMTIME, win::GDT_VALID, reinterpret_cast<win::LPARAM>(&time));
}

win::SYSTEMTIME PickerTime(HWND page, int id) {
  win::SYSTEMTIME time{};
  win::SendDlgItemMessageW(page, id, win::DTM_GETSYSTEMTIME, 0, reinterpret_cast<win::LPARAM>(&time));
  return time;
}

std::uint32_t LocalSeconds(const win::SYSTEMTIME& time) {
  win::FILETIME local{}, utc{};
  win::SystemTimeToFileTime(&time, &local);
  win::LocalFileTimeToFileTime(&local, &utc);
  const std::uint64_t ticks = win::FileTimeToU64(utc);
  // Without this test a time before 1970 would wrap to a huge number. East of Greenwich, 00:30
  // local time on 1970-01-01 can already be such a time.
  if (ticks < win::kFileTimeUnixEpoch) return 0;
  return static_cast<std::uint32_t>((ticks - win::kFileTimeUnixEpoch) / 10000000u);
}

std::uint32_t PickerSeconds(HWND page, int id) { return LocalSeconds(PickerTime(page, id)); }

void SetSpin(HWND page, int spin, int edit, int value) {
  win::SendDlgItemMessageW(page, spin, win::UDM_SETRANGE32, 1, static_cast<win::LPARAM>(kMaxHours));
  win::SendDlgItemMessageW(page, spin, win::UDM_SETPOS32, 0, value);
  win::SetDlgItemInt(page, edit, static_cast<UINT>(value), FALSE);
}

void Enable(HWND page, int id, bool enable) {
  if (HWND control = win::GetDlgItem(page, id)) win::EnableWindow(control, enable ? TRUE : FALSE);
}

bool PickersAvailable() {
  DllVersion version{};
  if (!GetComctlVersion(&version)) return false;
  // Version 4.70 gives 4 << 16 plus 70, which is 0x40046; 4.0 falls below it and 5.80 passes.
  return (version.major << 16) + version.minor >= kPickerVersion;
}

}  // namespace

// ---- The shared page --------------------------------------------------------------

BOOL CSchedWizardPage::OnSetActive() {
  // The controls are filled on the first visit, so input survives Back and Next. The buttons
  // belong to the sheet and still show the previous page's state, so they are set on every visit.
  if (!initialised_) {
    initialised_ = true;
    InitControls();
  }
  UpdateButtons();
  return TRUE;
}

void CSchedWizardPage::UpdateButtons() const {
  if (sheet()) sheet()->SetWizardButtons(Buttons());
}

void CSchedWizardPage::Refuse(int text_id, int caption_id) const {
  const std::u16string text = ConsoleString(text_id);
  const std::u16string caption = caption_id ? ConsoleString(caption_id) : std::u16string();
  win::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), win::MB_OK | win::MB_ICONERROR);
}

int CSchedWizardPage::Hours(int edit_id) const {
  BOOL translated = FALSE;
  const UINT value = win::GetDlgItemInt(m_hWnd, edit_id, &translated, FALSE);
  // 0 can mean invalid because the range starts at 1. An empty field, 0 and 721 all give 0.
  return translated && value >= 1 && value <= kMaxHours ? static_cast<int>(value) : 0;
}

// ---- Task choice ------------------------------------------------------------------

void CSchedTaskPage::InitControls() {
  win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_ADDSTRING, 0,
                           reinterpret_cast<win::LPARAM>(ConsoleString(kChooseTaskString).c_str()));
  // Entry 0 is the prompt, so the combo index is one more than the index in types: types[2] is
  // entry 3.
  int selected = 0;
  for (int i = 0; i < state_->count; ++i) {
    const TaskTypeEntry& entry = state_->types[i];
    win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(entry.name));
    // A ModuleID of 0 marks a record with no task chosen yet, which must not match anything.
    if (task().ModuleID != 0 && entry.module_id == task().ModuleID && entry.task_index == task().ActionCode &&
        selected == 0)
      selected = i + 1;
  }
  if (selected == 0 && state_->count > 0) selected = 1;
  win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_SETCURSEL, static_cast<win::WPARAM>(selected), 0);
}

DWORD CSchedTaskPage::Buttons() const {
  const auto selected = static_cast<int>(win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_GETCURSEL, 0, 0));
  // The prompt (0) and no selection (-1) both keep Next disabled.
  return selected > 0 ? afx::PSWIZB_NEXT : 0;
}

BOOL CSchedTaskPage::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  if (win::LOWORD(wparam) == kTaskCombo && win::HIWORD(wparam) == win::CBN_SELCHANGE) UpdateButtons();
  return CSchedWizardPage::OnCommand(wparam, lparam);
}

LRESULT CSchedTaskPage::OnWizardNext() {
  const auto selected = static_cast<int>(win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_GETCURSEL, 0, 0));
  // Returning -1 keeps the wizard on this page.
  if (selected < 1 || selected > state_->count) return -1;
  task().ModuleID = state_->types[selected - 1].module_id;
  task().ActionCode = state_->types[selected - 1].task_index;
  return 0;
}

// ---- Name and kind ----------------------------------------------------------------

void CSchedNamePage::InitControls() {
  win::SetDlgItemTextW(m_hWnd, kNameEdit, task().Name);
  // A type above kEvent is treated as kOnce, which keeps the index into kKindButtons in range.
  start_kind_ = task().TriggerType <= kEvent ? task().TriggerType : kOnce;
  std::uint32_t kind = start_kind_;
  if (!PickersAvailable()) {
    // Those pages need the date and time picker. The record's own kind
    // stays the one to compare with, so that its settings are cleared.
    kind = kRepeat;
    for (std::uint32_t without : {kOnce, kDaily, kWeekly}) Enable(m_hWnd, kKindButtons[without], false);
  }
  win::CheckRadioButton(m_hWnd, kKindButtons[0], kKindButtons[4], kKindButtons[kind]);
}

DWORD CSchedNamePage::Buttons() const {
  // The length counts any characters, so a name made of spaces is accepted.
  return win::GetWindowTextLengthW(win::GetDlgItem(m_hWnd, kNameEdit)) > 0 ? afx::PSWIZB_BACK | afx::PSWIZB_NEXT
                                                                           : afx::PSWIZB_BACK;
}

BOOL CSchedNamePage::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  if (win::LOWORD(wparam) == kNameEdit && win::HIWORD(wparam) == win::EN_CHANGE) UpdateButtons();
  return CSchedWizardPage::OnCommand(wparam, lparam);
}

LRESULT CSchedNamePage::OnWizardNext() {
  // Stays in force when no button is checked.
  std::uint32_t kind = start_kind_;
  for (std::uint32_t i = 0; i <= kEvent; ++i)
    if (IsDlgButtonChecked(kKindButtons[i]) == win::BST_CHECKED) kind = i;
  // The old settings mean something else under another kind.
  if (kind != start_kind_) task().TriggerSettings = kTaskUnset;
  task().TriggerType = kind;
  const std::u16string name = GetDlgItemText(kNameEdit);
  // Cleared first so that a shorter name leaves no remains of the old one in the record.
  std::fill(std::begin(task().Name), std::end(task().Name), 0);
  CopyString(task().Name, name.c_str(), kTaskNameCapacity);
  return kKindPages[kind];
}

// ---- The trigger pages ------------------------------------------------------------

void CSchedOncePage::InitControls() {
  // Stored seconds are used just for a task that already runs once; another kind's value would
  // show as a meaningless date.
  const bool set = task().TriggerType == kOnce && task().TriggerSettings != kTaskUnset;
  const std::uint32_t start = set ? task().TriggerSettings : NowSeconds();
  SetPicker(m_hWnd, kDatePicker, start);
  SetPicker(m_hWnd, kTimePicker, start);
}

LRESULT CSchedOncePage::OnWizardNext() {
  // The day of the one and the time of day of the other, both on the
  // local calendar the pickers show.
  win::SYSTEMTIME when = PickerTime(m_hWnd, kDatePicker);
  const win::SYSTEMTIME time = PickerTime(m_hWnd, kTimePicker);
  when.wHour = time.wHour;
  when.wMinute = time.wMinute;
  when.wSecond = time.wSecond;
  when.wMilliseconds = 0;
  // Day and time are joined before the conversion to UTC. Converting them apart could give the
  // wrong day where the local date differs from the UTC date.
  const std::uint32_t value = LocalSeconds(when);
  // Both sides are UTC seconds, and the present second still passes.
  if (value < NowSeconds()) {
    Refuse(kPastString, kErrorCaption);
    return -1;
  }
  task().TriggerSettings = value;
  return 5205;
}

void CSchedRepeatPage::InitControls() {
  const bool set = task().TriggerType == kRepeat && task().TriggerSettings != kTaskUnset;
  // The value is the interval in hours, with 1 as the start for a new task.
  SetSpin(m_hWnd, kIntervalSpin, kRepeatEdit, set ? static_cast<int>(task().TriggerSettings) : 1);
}

LRESULT CSchedRepeatPage::OnWizardNext() {
  const int hours = Hours(kRepeatEdit);
  if (!hours) {
    Refuse(kHoursString, 0);
    return -1;
  }
  task().TriggerSettings = static_cast<std::uint32_t>(hours);
  return 5205;
}

void CSchedDailyPage::InitControls() {
  const bool set = task().TriggerType == kDaily && task().TriggerSettings != kTaskUnset;
  // The default lies two days after 1970 began, so the shift to local time cannot take it before
  // the epoch.
  SetPicker(m_hWnd, kTimePicker, set ? task().TriggerSettings : kWeekBase);
}

LRESULT CSchedDailyPage::OnWizardNext() {
  // The date part of the picker stays in the value here, while the weekly page strips it.
  task().TriggerSettings = PickerSeconds(m_hWnd, kTimePicker);
  return 5205;
}

void CSchedWeeklyPage::InitControls() {
  const bool set = task().TriggerType == kWeekly && task().TriggerSettings != kTaskUnset;
  // The day bits must go before the rest can be read as a time.
  SetPicker(m_hWnd, kTimePicker, set ? task().TriggerSettings & kDayMask : kWeekBase);
  for (int day = 0; day < 7; ++day)
    CheckDlgButton(kFirstDayBox + day,
                   set && (task().TriggerSettings >> (kMondayBit + day) & 1) ? win::BST_CHECKED : win::BST_UNCHECKED);
}

DWORD CSchedWeeklyPage::Buttons() const {
  // A weekly task without a day would have no run, so Next needs at least one box.
  for (int day = 0; day < 7; ++day)
    if (IsDlgButtonChecked(kFirstDayBox + day) == win::BST_CHECKED) return afx::PSWIZB_BACK | afx::PSWIZB_NEXT;
  return afx::PSWIZB_BACK;
}

BOOL CSchedWeeklyPage::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  const int id = win::LOWORD(wparam);
  if (id >= kFirstDayBox && id < kFirstDayBox + 7 && win::HIWORD(wparam) == win::BN_CLICKED) UpdateButtons();
  return CSchedWizardPage::OnCommand(wparam, lparam);
}

LRESULT CSchedWeeklyPage::OnWizardNext() {
  // The remainder drops the date and keeps the UTC time of day. 08:30 at UTC+2 is 06:30 UTC, 23400
  // seconds, stored as 196200 (0x2FE68). With Monday and Friday, bits 24 and 28, the value becomes
  // 0x1102FE68.
  std::uint32_t value = PickerSeconds(m_hWnd, kTimePicker) % kDay + kWeekBase;
  for (int day = 0; day < 7; ++day)
    if (IsDlgButtonChecked(kFirstDayBox + day) == win::BST_CHECKED) value |= 1u << (kMondayBit + day);
  task().TriggerSettings = value;
  return 5205;
}

void CSchedEventPage::InitControls() {
  for (int id : kEventStrings)
    win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_ADDSTRING, 0,
                             reinterpret_cast<win::LPARAM>(ConsoleString(id).c_str()));
  std::uint32_t event = 0, hours = 0;
  if (task().TriggerType == kEvent && task().TriggerSettings != kTaskUnset) {
    // The event is in the upper 16 bits and the hours in the lower: 0x20018 is event 2 with 24
    // hours. An unknown event falls back to entry 0, but its hours are kept.
    if (task().TriggerSettings < kEventLimit) event = task().TriggerSettings >> 16;
    hours = task().TriggerSettings & 0xFFFF;
  }
  win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_SETCURSEL, event, 0);
  CheckDlgButton(kEveryBox, hours ? win::BST_CHECKED : win::BST_UNCHECKED);
  // The field shows 24 as a suggestion while the box is clear; OnWizardNext stores 0 in that case.
  SetSpin(m_hWnd, kIntervalSpin, kEveryEdit, hours ? static_cast<int>(hours) : 24);
  // Setting a check box from code sends no BN_CLICKED, so the controls are brought in line by
  // hand, after the box has its state.
  EnableInterval();
}

void CSchedEventPage::EnableInterval() {
  const bool on = IsDlgButtonChecked(kEveryBox) == win::BST_CHECKED;
  for (int id : {kEveryEdit, kIntervalSpin, kEveryLabel}) Enable(m_hWnd, id, on);
}

BOOL CSchedEventPage::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  if (win::LOWORD(wparam) == kEveryBox && win::HIWORD(wparam) == win::BN_CLICKED) EnableInterval();
  return CSchedWizardPage::OnCommand(wparam, lparam);
}

LRESULT CSchedEventPage::OnWizardNext() {
  const auto event = static_cast<int>(win::SendDlgItemMessageW(m_hWnd, kTaskCombo, win::CB_GETCURSEL, 0, 0));
  int hours = 0;
  if (IsDlgButtonChecked(kEveryBox) == win::BST_CHECKED) {
    hours = Hours(kEveryEdit);
    if (!hours) {
      Refuse(kHoursString, 0);
      return -1;
    }
  }
  // No selection (-1) counts as event 0, so the shift does not see a negative number. Event 2 with
  // 12 hours gives 0x2000C.
  task().TriggerSettings = static_cast<std::uint32_t>(std::max(event, 0)) << 16 | static_cast<std::uint32_t>(hours);
  return 5205;
}

// ---- Missed runs ------------------------------------------------------------------

void CSchedMissedPage::InitControls() {
  const std::uint32_t value = task().StartFailSettings;
  int button = kWaitButton;
  // One field holds three choices: 1 to 720 is a limit in hours, 0 is the second button, and
  // anything else, kTaskUnset included, selects the first.
  if (value >= 1 && value <= kMaxHours)
    button = kAfterButton;
  else if (value == 0)
    button = kSoonButton;
  win::CheckRadioButton(m_hWnd, kWaitButton, kAfterButton, button);
  SetSpin(m_hWnd, kAfterSpin, kAfterEdit, button == kAfterButton ? static_cast<int>(value) : 24);
  EnableHours();
}

void CSchedMissedPage::EnableHours() {
  const bool on = IsDlgButtonChecked(kAfterButton) == win::BST_CHECKED;
  Enable(m_hWnd, kAfterEdit, on);
  Enable(m_hWnd, kAfterSpin, on);
}

BOOL CSchedMissedPage::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  const int id = win::LOWORD(wparam);
  // Relies on the three button numbers being consecutive, 5058 to 5060, as CheckRadioButton above
  // does.
  if (id >= kWaitButton && id <= kAfterButton && win::HIWORD(wparam) == win::BN_CLICKED) EnableHours();
  return CSchedWizardPage::OnCommand(wparam, lparam);
}

LRESULT CSchedMissedPage::OnWizardNext() {
  const int hours = Hours(kAfterEdit);
  if (!hours) {
    Refuse(kHoursString, kErrorCaption);
    return -1;
  }
  if (IsDlgButtonChecked(kAfterButton) == win::BST_CHECKED)
    task().StartFailSettings = static_cast<std::uint32_t>(hours);
  else if (IsDlgButtonChecked(kSoonButton) == win::BST_CHECKED)
    task().StartFailSettings = 0;
  else
    task().StartFailSettings = kTaskUnset;
  // 0 moves to the next page in the order of AddPage, which is the summary.
  return 0;
}

LRESULT CSchedMissedPage::OnWizardBack() {
  // The page before this one in the sheet is the event page, so the way back has to be chosen by
  // kind.
  return task().TriggerType <= kEvent ? kKindPages[task().TriggerType] : 5200;
}

// ---- Summary ----------------------------------------------------------------------

BOOL CSchedSummaryPage::OnSetActive() {
  // The base class fills the controls once, but the texts below are fetched on every visit, since
  // the user may have gone back and changed the task.
  CSchedWizardPage::OnSetActive();
  TaskDisplay display;
  if (state_->display) {
    // RegId 0: the service describes this record, not the stored task.
    const std::uint32_t id = task().RegId;
    task().RegId = 0;
    state_->display(task(), &display);
    // Put back at once, because the id ties the record to its stored task.
    task().RegId = id;
  }
  // Kept in the shared state because ShowTaskWizard needs the flags after the sheet has closed.
  state_->summary_flags = display.flags;
  afx::CString text;
  text.Format(u"%s - %s", display.module_name.c_str(), display.task_name.c_str());
  SetDlgItemText(kTaskLabel, text.GetString());
  SetDlgItemText(kScheduleLabel, display.scheduled);
  SetDlgItemText(kMissedLabel, display.not_started);
  // When both flags are set the box is locked and ticked. Without an answer the flags are 0, which
  // leaves the box free and ticked.
  if (display.flags & (kNoParamsFlag | kNeedsParamsFlag)) {
    Enable(m_hWnd, kParamsBox, false);
    CheckDlgButton(kParamsBox, display.flags & kNeedsParamsFlag ? win::BST_CHECKED : win::BST_UNCHECKED);
  } else {
    Enable(m_hWnd, kParamsBox, true);
    CheckDlgButton(kParamsBox, win::BST_CHECKED);
  }
  return TRUE;
}

BOOL CSchedSummaryPage::OnWizardFinish() {
  // Read now, while the control still exists; ShowTaskWizard acts on it after DoModal.
  state_->show_params = IsDlgButtonChecked(kParamsBox) == win::BST_CHECKED;
  return TRUE;
}

// ---- The wizard -------------------------------------------------------------------

int ShowTaskWizard(SchedulerTask* task, afx::CWnd* parent, const TaskTypeEntry* types, int count,
                   const TaskDisplayFunction& display, const TaskParamsFunction& edit_params, std::uintptr_t user) {
  // Declared before the pages, which keep a pointer to it, so it outlives them.
  TaskWizardState state{task, types, count, display, edit_params, user};
  CSchedTaskPage task_page(&state);
  CSchedNamePage name_page(&state);
  CSchedOncePage once_page(&state);
  CSchedRepeatPage repeat_page(&state);
  CSchedDailyPage daily_page(&state);
  CSchedWeeklyPage weekly_page(&state);
  CSchedEventPage event_page(&state);
  CSchedMissedPage missed_page(&state);
  CSchedSummaryPage summary_page(&state);
  afx::CPropertySheet sheet(u"", parent);
  // The order counts: the first page opens the wizard, and a page that returns 0 from Next goes to
  // the one after it.
  for (afx::CPropertyPage* page : std::initializer_list<afx::CPropertyPage*>{
           &task_page, &name_page, &once_page, &repeat_page, &daily_page, &weekly_page, &event_page, &missed_page,
           &summary_page})
    sheet.AddPage(page);
  sheet.SetWizardMode();
  sheet.m_psh_dwFlags &= ~afx::PSH_HASHELP;
  if (sheet.DoModal() != afx::ID_WIZFINISH) return 0;
  if (state.show_params && edit_params) edit_params(task, user);
  // Where parameters are required, cancelling their editor leaves Params null, and the whole
  // wizard then counts as not finished.
  if ((state.summary_flags & kNeedsParamsFlag) && !task->Params) return 0;
  return 1;
}

int RunTaskWizard(CMainWnd& parent, SchedulerTask* task) {
  std::vector<TaskTypeEntry> types;
  // The wizard state points into this vector, so it must stay unchanged until ShowTaskWizard
  // returns.
  const int count = ListTaskTypes(parent, &types);
  auto display = [&parent](const SchedulerTask& record, TaskDisplay* out) { QueryTaskDisplay(parent, record, out); };
  auto edit = [&parent](SchedulerTask* record, std::uintptr_t) {
    TaskParamsRequest request{record->ModuleID, record->ActionCode, {}};
    if (record->Params) request.document.assign(reinterpret_cast<const char*>(record->Params), record->ParamsSize);
    // On failure or cancel the record keeps its old parameters; they are freed only once the new
    // text is there.
    if (!SendTaskParamsRequest(parent, &request)) return;
    SchedulerTaskFreeParams(record);
    // The extra zeroed byte ends the text, and ParamsSize does not count it.
    record->Params = static_cast<std::uint8_t*>(std::calloc(request.document.size() + 1, 1));
    // Without memory Params stays null, so a task that needs parameters is then refused by
    // ShowTaskWizard.
    if (!record->Params) return;
    std::memcpy(record->Params, request.document.data(), request.document.size());
    record->ParamsSize = static_cast<std::uint32_t>(request.document.size());
  };
  return ShowTaskWizard(task, &parent, types.data(), count, display, edit, 0);
}

}  // namespace orvex::console
