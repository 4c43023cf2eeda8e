/*
 * Shows the scheduled tasks kept under the Scheduler registry key and lets the user add, edit,
 * delete, run and switch them on or off. Reload reads the key into rows, asking the kernel link
 * for the display texts, and fills the list from them. Changes go the other way: the registry is
 * written first, then TasksChanged tells the kernel. The model's filling flag keeps the panel's
 * own list changes from being taken for the user's, and its time stamp and reload flag decide
 * whether OnRefresh reads the key again. Commands that change or run a task must first pass
 * UnlockSettings.
 */
#include "console/scheduler_panel.h"

#include <algorithm>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/result_messages.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/panel_lists.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_menu.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kAddButton = 1054;
constexpr UINT kDeleteButton = 1078;
constexpr UINT kMenuId = 220;
constexpr UINT kDetails = 32772;
constexpr UINT kDelete = 32774;
constexpr UINT kNewTask = 32775;
constexpr UINT kEdit = 32776;
constexpr UINT kRunNow = 32777;
constexpr DWORD kSkinnedListStyle = 3;
constexpr DWORD kSystemTaskFlag = 4;
// Room for 31 characters and the terminator; the largest task number, 4294967295, has ten digits.
constexpr int kNameBufferChars = 32;
constexpr UINT kSkinnedLayout = 25107;
constexpr UINT kPlainLayout = 25207;
// Add and delete as skin buttons in graphic mode: normal, pressed, focused,
// no disabled picture, hover.
constexpr SkinButtonEntry kSchedulerButtons[] = {
    {kAddButton, 0, 0, {kGifImage | 20200, kGifImage | 20201, kGifImage | 20203, 0, kGifImage | 20203}},
    {kDeleteButton, 0, 0, {kGifImage | 20210, kGifImage | 20211, kGifImage | 20213, 0, kGifImage | 20213}},
    {0, 0, 0, {}},
};

int Box(HWND owner, const std::u16string& text, const std::u16string& caption, UINT style) {
  // A null caption makes MessageBoxW use the system's default title.
  return win::MessageBoxW(owner, text.c_str(), caption.empty() ? nullptr : caption.c_str(), style);
}

// The string resource must contain exactly one placeholder, for a string.
std::u16string Format(int id, const std::u16string& argument) {
  afx::CString text;
  text.Format(ConsoleString(id).c_str(), argument.c_str());
  return text.GetString();
}

std::u16string LastRunText(std::uint32_t last_exec) {
  if (last_exec == kTaskUnset) return {};
  // Turns seconds since 1970 into 100-nanosecond ticks: a value of 1 adds 10000000 to the epoch.
  // The widening comes before the multiplication, which in 32 bits would overflow after 429
  // seconds.
  const std::uint64_t ticks = win::kFileTimeUnixEpoch + std::uint64_t{last_exec} * 10000000u;
  const win::FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  char16_t text[128] = {};
  FormatFileTime(time, text, 128);
  return text;
}

void RegistryError(HWND owner) { Box(owner, ConsoleString(514), ConsoleString(478), win::MB_OK | win::MB_ICONERROR); }

// A task of the Scheduler key loaded again, with or without its Params; 0
// when its key does not open (another process deleted it meanwhile).
int LoadTask(std::uint32_t id, SchedulerTask* task, bool with_params) {
  if (!SchedulerTaskLoadById(id, task)) return 0;
  // Callers that need only the fixed fields have nothing to free afterwards. With with_params set,
  // Params belongs to the caller, who must release it with SchedulerTaskFreeParams.
  if (!with_params) SchedulerTaskFreeParams(task);
  return 1;
}

}  // namespace

// Reads a key name as a decimal task number, with 0 meaning that it names no task. "42" gives 42,
// while "12a", an empty name and "0" all give 0.
std::uint32_t TaskNumberFromName(const char16_t* name) {
  std::uint64_t number = 0;
  if (!name || !*name) return 0;
  for (const char16_t* c = name; *c; ++c) {
    if (*c < u'0' || *c > u'9') return 0;
    number = number * 10 + static_cast<std::uint64_t>(*c - u'0');
    // Checked after each digit, so the 64-bit number can't overflow however long the name is.
    // "4294967296" is one too large and gives 0.
    if (number > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(number);
}

// An empty result can mean that there are no tasks or that the key did not open; the caller is not
// told which.
std::vector<SchedulerRow> ReadSchedulerRows(const std::function<void(const SchedulerTask&, TaskDisplay*)>& display,
                                            bool show_system) {
  std::vector<SchedulerRow> rows;
  RegistryKey scheduler;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSchedulerKey, 0, win::KEY_READ, scheduler.out()) != 0) return rows;
  for (DWORD index = 0;; ++index) {
    char16_t name[kNameBufferChars];
    // Set again in each round, because RegEnumKeyExW replaces it with the length of the name it
    // found.
    DWORD length = kNameBufferChars;
    const auto status = win::RegEnumKeyExW(scheduler.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // A name too long for the buffer names no task; the tasks after it
    // still count.
    if (status == win::ERROR_MORE_DATA) continue;
    // The end of the keys and any other failure both stop here, and the rows read so far are kept.
    if (status != 0) break;
    const std::uint32_t id = TaskNumberFromName(name);
    if (id == 0) continue;
    RegistryKey key;
    // The key may have been deleted since it was enumerated; the task is then left out.
    if (win::RegOpenKeyExW(scheduler.get(), name, 0, win::KEY_READ, key.out()) != 0) continue;
    SchedulerTask task{};
    SchedulerTaskLoad(key.get(), &task, 0);
    // The number comes from the key's name and is set before the display callback sees the task.
    task.RegId = id;
    TaskDisplay texts;
    display(task, &texts);
    // The system flag arrives with the display texts, so a task has to be displayed before it can
    // be filtered out.
    if ((texts.flags & kSystemTaskFlag) && !show_system) continue;
    SchedulerRow row;
    row.id = id;
    row.enabled = task.Enabled != 0;
    // The six texts follow the order of the list's columns, with the name in the first.
    row.texts[0] = FieldText(task.Name);
    row.texts[1] = texts.task_name;
    row.texts[2] = texts.module_name;
    row.texts[3] = texts.scheduled;
    row.texts[4] = texts.params;
    row.texts[5] = LastRunText(task.LastExec);
    rows.push_back(std::move(row));
  }
  return rows;
}

CSchedulerPanel::CSchedulerPanel() : CPanelBase(207) {
  SetLayouts(kSkinnedLayout, kPlainLayout);
  SetSkinButtonTable(kSchedulerButtons);
}

CSchedulerPanel::~CSchedulerPanel() {
  // The window goes while list_ and the model still exist; by the time the base destructor runs,
  // these members are gone.
  if (m_hWnd) DestroyWindow();
}

KernelLink* CSchedulerPanel::Link() {
  // A link given to the panel takes precedence over the main window's. The result is null when
  // there is neither, so callers test it.
  if (link_) return link_;
  CMainWnd* main = MainWindow();
  return main ? &main->link() : nullptr;
}

void CSchedulerPanel::Display(const SchedulerTask& task, TaskDisplay* display) {
  *display = TaskDisplay{};
  // Without a link the texts stay as reset above, and the task is still listed.
  if (KernelLink* link = Link()) QueryTaskDisplay(*link, task, display);
}

void CSchedulerPanel::TasksChanged() {
  CMainWnd* main = MainWindow();
  // In the normal case the main window's own notification does the whole job. With a link of its
  // own the panel sends the request itself and then has the status refreshed, if there is a main
  // window.
  if (main && !link_) {
    NotifyTasksChanged(*main);
    return;
  }
  if (KernelLink* link = Link()) link->KernelRequest(KERNEL_TASKS_CHANGED, nullptr, 0, nullptr, 0);
  if (main) main->RefreshStatus(1);
}

BOOL CSchedulerPanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  // The check boxes show whether a task is enabled. The list view keeps them as state images,
  // which is why CheckChanging and CheckChanged look at those bits.
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT | win::LVS_EX_CHECKBOXES);
  // Heading string id and width of each column, in the order of SchedulerRow's texts; moving an
  // entry means moving its text in ReadSchedulerRows too.
  struct {
    int heading, width;
  } const columns[] = {{425, 80}, {408, 120}, {112, 80}, {409, 120}, {433, 120}, {426, 120}};
  int column = 0;
  for (const auto& c : columns) list_.InsertColumn(column++, ConsoleString(c.heading), win::LVCFMT_LEFT, c.width);
  return TRUE;
}

void CSchedulerPanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  if (m_hWnd) ApplyListLook(*this, list_, skinned, kSkinnedListStyle, 0);
}

void CSchedulerPanel::OnRefresh(win::WPARAM on_show) {
  if (!on_show) return;
  RegistryKey scheduler;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSchedulerKey, 0, win::KEY_READ, scheduler.out()) != 0) return;
  DWORD stamp = 0;
  ReadRegistryDword(scheduler.get(), kSchedulerTimestamp, &stamp);
  // The list is rebuilt only when the stamp differs from the last one seen or a reload was asked
  // for, so coming back to the panel costs little.
  if (stamp == model_.seen_timestamp && !model_.reload) return;
  Reload();
  // Keeps the stamp read before the rows. If another process changes the stamp during Reload, the
  // next refresh sees the difference and reads again.
  model_.seen_timestamp = stamp;
}

void CSchedulerPanel::Reload() {
  model_.reload = false;
  // The selection is remembered by position, not by task, so after a deletion the next task moves
  // into it.
  const int selected = list_.m_hWnd ? list_.GetNextItem(-1, win::LVNI_SELECTED) : -1;
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupScanners, 1);
  model_.rows = ReadSchedulerRows([this](const SchedulerTask& task, TaskDisplay* texts) { Display(task, texts); },
                                  kernel.ShowSystemTasks != 0);
  if (!list_.m_hWnd) return;
  // Inserting rows and setting checks sends the same notifications as a user's click. Without this
  // flag, filling the list would ask for the settings lock and write each task's state back.
  model_.filling = true;
  list_.DeleteAllItems();
  int index = 0;
  for (const SchedulerRow& row : model_.rows) {
    // The item data carries the task number, by which the commands later find the task in the
    // registry.
    const int item = list_.InsertItem(index++, row.texts[0], static_cast<win::LPARAM>(row.id));
    list_.SetCheck(item, row.enabled);
    for (int column = 1; column < 6; ++column) list_.SetItemText(item, column, row.texts[column]);
  }
  // The old position may be past the end: with row 4 of five selected and one task gone, the valid
  // rows are 0 to 3 and nothing is selected.
  if (selected >= 0 && selected < list_.GetItemCount())
    list_.SetItemState(selected, win::LVIS_SELECTED | win::LVIS_FOCUSED, win::LVIS_SELECTED | win::LVIS_FOCUSED);
  model_.filling = false;
}

// Loads the task afresh from the registry rather than from the rows. Returns 0 when nothing is
// selected or the task is gone; otherwise, with with_params, the caller must free the Params.
std::uint32_t CSchedulerPanel::SelectedTask(SchedulerTask* task, bool with_params) {
  const int item = list_.GetNextItem(-1, win::LVNI_SELECTED);
  if (item < 0) return 0;
  const auto id = static_cast<std::uint32_t>(list_.GetItemData(item));
  return LoadTask(id, task, with_params) ? id : 0;
}

int CSchedulerPanel::SaveTask(SchedulerTask* task) {
  // A failed save warns the user and notifies nobody; the kernel hears of a task only once it is
  // stored.
  if (!SchedulerTaskSave(task)) {
    Box(m_hWnd, ConsoleString(427), ConsoleString(407), win::MB_OK | win::MB_ICONWARNING);
    return 0;
  }
  TasksChanged();
  return 1;
}

int CSchedulerPanel::AddScheduledTask(const SchedulerTask* given, int skip_wizard) {
  SchedulerTask task{};
  if (given)
    task = *given;
  else
    SetTaskDefaults(&task);
  int saved = 0;
  // With skip_wizard the record is stored as it is. Otherwise a wizard must be set and accept the
  // task; if not, nothing is saved and the result is 0.
  if (skip_wizard || (wizard_ && wizard_(&task))) saved = SaveTask(&task);
  // The given record keeps its own buffer; a copy the wizard replaced is ours.
  if (!given || task.Params != given->Params) SchedulerTaskFreeParams(&task);
  return saved;
}

void CSchedulerPanel::EditSelected() {
  SchedulerTask task{};
  if (!SelectedTask(&task, true)) return;
  // The wizard works on a local copy, so cancelling leaves the stored task alone; the Params are
  // freed either way.
  if (wizard_ && wizard_(&task)) SaveTask(&task);
  SchedulerTaskFreeParams(&task);
}

void CSchedulerPanel::DeleteSelected() {
  SchedulerTask task{};
  // Loaded without Params, so there is nothing to free on the paths below. The load also confirms
  // that the task still exists before the user is asked.
  const std::uint32_t id = SelectedTask(&task, false);
  if (!id) return;
  const std::u16string name = FieldText(task.Name);
  if (Box(m_hWnd, Format(428, name), u"", win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  if (!SchedulerTaskDelete(id)) RegistryError(m_hWnd);
  TasksChanged();
}

void CSchedulerPanel::RunSelected() {
  SchedulerTask task{};
  const std::uint32_t id = SelectedTask(&task, false);
  if (!id) return;
  const std::u16string name = FieldText(task.Name);
  if (Box(m_hWnd, Format(434, name), ConsoleString(486), win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  // The kernel receives just the four-byte task number, not the record. Without a link nothing is
  // run.
  if (KernelLink* link = Link()) link->KernelRequest(KERNEL_RUN_TASK_NOW, &id, 4, nullptr, 0);
}

void CSchedulerPanel::ShowDetails() {
  SchedulerTask task{};
  if (!SelectedTask(&task, false)) return;
  TaskDisplay texts;
  Display(task, &texts);
  WCHAR text[1024];
  // The placeholder names and the arguments after them are matched by order, so change both
  // together. A negative result means no text, and no box is shown.
  if (FormatTemplate(text, 1024, ConsoleString(429).c_str(), u"<MODULE><TASK><SCHEDULED><FAIL><PARAMS>",
                     texts.module_name.c_str(), texts.task_name.c_str(), texts.scheduled.c_str(),
                     texts.not_started.c_str(), texts.params.c_str()) < 0)
    return;
  Box(m_hWnd, text, ConsoleString(430), win::MB_OK | win::MB_ICONINFORMATION);
}

// Returns true to refuse the change. The user is asked to unlock the settings only when a check
// box really flips, not when a row is selected.
bool CSchedulerPanel::CheckChanging(const win::NMLISTVIEW& change) {
  if (model_.filling || !(change.uChanged & win::LVIF_STATE)) return false;
  // The XOR leaves the bits that differ. Ticking a box goes from state image 1 (0x1000) to 2
  // (0x2000), which gives 0x3000, while a mere selection change leaves the masked bits at 0.
  if (((change.uNewState ^ change.uOldState) & win::LVIS_STATEIMAGEMASK) == 0) return false;
  return !UnlockSettings();
}

void CSchedulerPanel::CheckChanged(const win::NMLISTVIEW& change) {
  if (model_.filling || !(change.uChanged & win::LVIF_STATE)) return;
  if (((change.uNewState ^ change.uOldState) & win::LVIS_STATEIMAGEMASK) == 0) return;
  const auto id = static_cast<std::uint32_t>(list_.GetItemData(change.iItem));
  // The list has already changed at this point, so GetCheck returns the new state.
  if (!SchedulerTaskSetEnabled(id, list_.GetCheck(change.iItem) ? 1 : 0)) {
    // The box now disagrees with the registry. Forgetting the stamp makes a nonzero one there
    // count as new, so the next OnRefresh rebuilds the list from the stored state.
    model_.seen_timestamp = 0;
    RegistryError(m_hWnd);
  }
  TasksChanged();
}

BOOL CSchedulerPanel::OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) {
  const auto* header = reinterpret_cast<const win::NMHDR*>(lparam);
  if (!header || header->idFrom != kListId) return CPanelBase::OnNotify(wparam, lparam, result);
  switch (header->code) {
    // The result is what the list view acts on, with TRUE keeping the old state; the return value
    // only says that the message was handled.
    case win::LVN_ITEMCHANGING:
      *result = CheckChanging(*reinterpret_cast<const win::NMLISTVIEW*>(lparam)) ? TRUE : FALSE;
      return TRUE;
    case win::LVN_ITEMCHANGED:
      CheckChanged(*reinterpret_cast<const win::NMLISTVIEW*>(lparam));
      *result = 0;
      return TRUE;
    case win::LVN_KEYDOWN: {
      const auto key = reinterpret_cast<const win::NMLVKEYDOWN*>(lparam)->wVKey;
      // Keys are sent as commands so that they pass the same unlock check in OnCommand as the
      // buttons and the menu.
      if (key == win::VK_INSERT) SendMessage(win::WM_COMMAND, kNewTask, 0);
      if (key == win::VK_DELETE) SendMessage(win::WM_COMMAND, kDelete, 0);
      *result = 0;
      return TRUE;
    }
    case win::NM_DBLCLK:
      ShowDetails();
      *result = 0;
      return TRUE;
  }
  return CPanelBase::OnNotify(wparam, lparam, result);
}

void CSchedulerPanel::ContextMenu(win::LPARAM lparam) {
  ShowListMenu(this, list_, lparam, kMenuId, [](afx::CMenu* menu, int item) {
    // With no row under the menu, the commands that need a task are greyed.
    if (item >= 0) return;
    for (const UINT id : {kRunNow, kDetails, kDelete, kEdit}) menu->EnableMenuItem(id, win::MF_GRAYED);
  });
}

LRESULT CSchedulerPanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == win::WM_CONTEXTMENU && static_cast<HWND>(wparam) == list_.m_hWnd) {
    ContextMenu(lparam);
    return 0;
  }
  return CPanelBase::WindowProc(message, wparam, lparam);
}

BOOL CSchedulerPanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  // The low word is the command id. Buttons and menu entries with the same effect share a case.
  switch (win::LOWORD(static_cast<DWORD>(wparam))) {
    case kAddButton:
    case kNewTask:
      if (UnlockSettings()) AddScheduledTask(nullptr, 0);
      return TRUE;
    case kEdit:
      if (UnlockSettings()) EditSelected();
      return TRUE;
    case kDeleteButton:
    case kDelete:
      if (UnlockSettings()) DeleteSelected();
      return TRUE;
    case kRunNow:
      // A task may start a program: running one is a change of settings.
      if (UnlockSettings()) RunSelected();
      return TRUE;
    // Details only reads the task, so it needs no unlocking.
    case kDetails:
      ShowDetails();
      return TRUE;
  }
  return CPanelBase::OnCommand(wparam, lparam);
}

}  // namespace orvex::console
