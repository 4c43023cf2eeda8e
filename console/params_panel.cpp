/*
 * Shows a few product-wide settings as on/off rows and runs the sheet that edits them. Fill loads
 * the stored settings each time it runs: when the dialog is created, after an accepted edit, and
 * on show once the settings counter has moved. An edit goes from the loaded records through
 * PrepareSettingsSheet to the sheet, and TakeBackSettings then merges the result for saving. Those
 * two functions are a pair: a value the first replaces for display must be turned back by the
 * second. The panel owns the brush that SetGraphicMode makes and WindowProc hands out for the
 * label.
 */
#include "console/params_panel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "common/profiles.h"
#include "common/registry_key.h"
#include "common/settings_lock.h"
#include "console/skin_controls.h"
#include "platform/registry.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kLabelId = 1028;
constexpr int kFirstColumnWidth = 200;
constexpr int kSecondColumnWidth = 130;
constexpr DWORD kSkinnedListStyle = 7;
constexpr DWORD kPlainListStyle = 0;
// This and the next are indexes sent with WM_SKIN_COLOUR. The back colour is also used to index
// the array in SetGraphicMode, so both places must agree.
constexpr int kLabelBackColour = 4;
constexpr int kLabelTextColour = 5;
// Every bit set, so kernel settings are loaded and saved with no group left out. It has the same
// value as kNeverSetSendType but is a mask, not a marker.
constexpr std::uint32_t kAllGroups = 0xFFFFFFFF;

constexpr UINT kSetUpId = 1019;
constexpr DWORD kUncheckedTimeout = 30;
// The only common groups the sheet saves; a field taken back from the sheet must belong to one of
// them to be stored.
constexpr std::uint32_t kCommonSaveMask = kCommonGroupLock | kCommonGroupNotify | kCommonGroupInterface;
constexpr std::uint32_t kNeverSetSendType = 0xFFFFFFFF;

// A text field of the sheet's record into the stored one, terminated
// within the field.
template <std::size_t N>
void TakeText(WCHAR (&to)[N], const WCHAR (&from)[N]) {
  std::copy(std::begin(from), std::end(from), std::begin(to));
  to[N - 1] = 0;
}

}  // namespace

// Falls back to 0 when the profile key does not open, the value is missing, it is not a DWORD or
// it does not fit in four bytes. A stored 3 gives 1, a stored 1 gives 0.
DWORD UpdateSendType() {
  RegistryKey key(ProfileOpen(u"Update", nullptr, 0, u"Settings", 0));
  if (!key.get()) return 0;
  DWORD value = 0, type = 0, size = sizeof(value);
  if (win::RegQueryValueExW(key.get(), u"ConnectionType", nullptr, &type, reinterpret_cast<win::BYTE*>(&value),
                            &size) != 0 ||
      type != win::REG_DWORD)
    return 0;
  return value == 2 || value == 3 ? 1 : 0;
}

namespace {

// One line of the list: three string numbers and the state that picks between the last two.
struct OverviewRow {
  int name;
  int on_text;
  int off_text;
  bool on;
};

}  // namespace

// The function object is created on first use and returned by reference, so a caller can assign
// the sheet through it. Until that happens it is empty and must be tested before it is called.
std::function<int(HWND, SettingsSheetEdit*)>& SettingsSheet() {
  static std::function<int(HWND, SettingsSheetEdit*)> sheet;
  return sheet;
}

void PrepareSettingsSheet(KernelLink* link, SettingsSheetEdit* edit) {
  KernelSettings& kernel = edit->kernel;
  edit->timeout_ticked = kernel.MessageBoxTimeout != 0;
  // A stored 0 means no timeout, but the sheet needs a number to show. With 0 stored the edit
  // holds 30 and an unticked box, and TakeBackSettings turns that back into 0 unless the box gets
  // ticked.
  if (!edit->timeout_ticked) kernel.MessageBoxTimeout = kUncheckedTimeout;
  // One switch stands for two stored flags: either is enough to set it, and clearing it makes
  // TakeBackSettings zero both.
  edit->early_warning = kernel.StatisticsEnabled != 0 || kernel.SampleEnable != 0;
  // The marker is replaced in the edit copy, so accepting the sheet stores a definite send type
  // and later changes to the connection no longer alter it.
  if (kernel.SampleSendType == kNeverSetSendType) kernel.SampleSendType = UpdateSendType();
  edit->suspicious_statistics = 0;
  const std::uint32_t request[2] = {kSuspiciousStatistics, 0};
  double figure = 0;
  // The figure is taken only when the request returns 0. Without a link or on failure the sheet
  // shows 0.
  if (link && link->KernelRequest(KERNEL_SUSPICIOUS_FILES, request, sizeof(request), &figure, sizeof(figure)) == 0)
    edit->suspicious_statistics = figure;
}

// Copies field by field into the records that were loaded, so a field not named here keeps its
// loaded value when the record is saved. A new setting on the sheet needs a line here, or its edit
// is dropped.
void TakeBackSettings(const SettingsSheetEdit& edit, CommonSettings* common, KernelSettings* kernel) {
  const CommonSettings& c = edit.common;
  if (edit.notifications_opened) {
    common->Use_SMTP = c.Use_SMTP;
    common->Use_Winpopup = c.Use_Winpopup;
    TakeText(common->SMTP_Server, c.SMTP_Server);
    TakeText(common->SMTP_Address_Sender, c.SMTP_Address_Sender);
    TakeText(common->SMTP_Address_Virus, c.SMTP_Address_Virus);
    TakeText(common->SMTP_Address_Error, c.SMTP_Address_Error);
    TakeText(common->Winpopup_Address, c.Winpopup_Address);
    TakeText(common->Msg_Format_Error, c.Msg_Format_Error);
    TakeText(common->Msg_Format_Virus, c.Msg_Format_Virus);
    TakeText(common->SMTP_Username, c.SMTP_Username);
    TakeText(common->SMTP_Password, c.SMTP_Password);
    common->SMTP_Flags = c.SMTP_Flags;
    common->Winpopup_Timeout = c.Winpopup_Timeout;
  }
  common->SilentMode = c.SilentMode;
  common->DontShowSplash = c.DontShowSplash;
  common->LockSettings = c.LockSettings;
  common->GraphicMode = c.GraphicMode;
  common->LockPassword = c.LockPassword;
  TakeText(common->QuarantineDirectory, c.QuarantineDirectory);

  const KernelSettings& k = edit.kernel;
  kernel->AutoDeleteLogs = k.AutoDeleteLogs;
  kernel->LogsLifetime = k.LogsLifetime;
  kernel->AutoDeleteOrxLogs = k.AutoDeleteOrxLogs;
  kernel->OrxLogsLifetime = k.OrxLogsLifetime;
  kernel->AutoOptimizeLogs = k.AutoOptimizeLogs;
  kernel->LogsOptimizePercent = k.LogsOptimizePercent;
  kernel->ShowSystemTasks = k.ShowSystemTasks;
  kernel->MessageBoxTimeout = edit.timeout_ticked ? k.MessageBoxTimeout : 0;
  TakeText(kernel->DefaultMessageAccount, k.DefaultMessageAccount);
  kernel->HubClientEnabled = k.HubClientEnabled;
  kernel->HubClientInterval = k.HubClientInterval;
  TakeText(kernel->HubClientServer, k.HubClientServer);
  kernel->HubClientPort = k.HubClientPort;
  // With the master switch off both flags are stored as 0, whatever the edit's own flags say.
  kernel->StatisticsEnabled = edit.early_warning ? k.StatisticsEnabled : 0;
  kernel->SampleEnable = edit.early_warning ? k.SampleEnable : 0;
  kernel->SampleSendType = k.SampleSendType;
  kernel->StatisticSendType = k.StatisticSendType;
  kernel->SampleLog = k.SampleLog;
  TakeText(kernel->SampleExclude, k.SampleExclude);
  TakeText(kernel->SampleMail, k.SampleMail);
}

CParamsPanel::CParamsPanel() : CPanelBase(155) {}

// The window goes first, while this class's WindowProc and members still exist. The brush follows,
// because a living window could still be painting with it.
CParamsPanel::~CParamsPanel() {
  if (m_hWnd) DestroyWindow();
  if (brush_) win::DeleteObject(brush_);
}

// A link set by set_link wins over the main window's. The result is null when there is neither, so
// callers must test it.
KernelLink* CParamsPanel::Link() {
  if (link_) return link_;
  CMainWnd* main = MainWindow();
  return main ? &main->link() : nullptr;
}

// The list must be attached and have both columns before Fill, which writes text into the second
// one. The starting widths last only until Fill sizes the columns to their content.
BOOL CParamsPanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.InsertColumn(0, u"", win::LVCFMT_LEFT, kFirstColumnWidth);
  list_.InsertColumn(1, u"", win::LVCFMT_LEFT, kSecondColumnWidth);
  Fill();
  return TRUE;
}

void CParamsPanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  // Without a window there are no controls to colour, so only the base class takes note of the
  // mode.
  if (!m_hWnd) return;
  CWnd* label = GetDlgItem(static_cast<int>(kLabelId));
  if (skinned) {
    // The colours are asked for through the panel's own window. SetColors reads the first seven
    // entries.
    win::COLORREF colours[kSkinColourCount];
    for (int i = 0; i < kSkinColourCount; ++i)
      colours[i] = static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, static_cast<win::WPARAM>(i)));
    list_.SetColors(colours[0], colours[1], colours[2], colours[3], colours[4], colours[5], colours[6]);
    list_.SetStyle(kSkinnedListStyle);
    // The previous brush is released before its handle is overwritten; otherwise each skin change
    // would leak a GDI object. The mask keeps the 24 colour bits of a COLORREF.
    if (brush_) win::DeleteObject(brush_);
    brush_ = win::CreateSolidBrush(colours[kLabelBackColour] & 0xFFFFFF);
  } else {
    list_.SetStyle(kPlainListStyle);
  }
  if (label) label->ShowWindow(skinned ? win::SW_SHOW : win::SW_HIDE);
  list_.Invalidate();
}

void CParamsPanel::OnRefresh(win::WPARAM on_show) {
  if (!on_show) return;
  KernelLink* link = Link();
  DWORD counter = 0;
  if (!link || !link->ReadCounter(offsetof(KernelSharedArea, settings_counter), &counter)) return;
  // The counter starts at 0, so a first reading of 0 causes no refill; OnInitDialog has already
  // filled the list. Changes made while the panel is hidden are noticed at the next show, since
  // the number then differs.
  if (counter == last_counter_) return;
  last_counter_ = counter;
  Fill();
}

void CParamsPanel::Fill() {
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kAllGroups, 1);
  // Each row gives the name's string number, then the on and off texts. The last row is on when
  // either early-warning flag is, matching the sheet's master switch.
  const OverviewRow rows[] = {
      {121, 122, 123, common.GraphicMode != 0},
      {127, 125, 126, common.LockSettings != 0},
      {128, 122, 123, common.Use_SMTP != 0},
      {130, 122, 123, common.Use_Winpopup != 0},
      {129, 125, 126, common.SilentMode != 0},
      {471, 122, 123, kernel.ShowSystemTasks != 0},
      {137, 122, 123, kernel.SampleEnable != 0 || kernel.StatisticsEnabled != 0},
  };
  list_.DeleteAllItems();
  for (const OverviewRow& row : rows) {
    // Inserting at the current count appends, which keeps the table's order. The item data carries
    // the colour for the value column.
    const int index = list_.InsertItem(list_.GetItemCount(), ConsoleString(row.name),
                                       static_cast<win::LPARAM>(ParamsValueData(row.on)));
    if (index >= 0) list_.SetItemText(index, 1, ConsoleString(row.on ? row.on_text : row.off_text));
  }
  list_.SetColumnWidth(0, win::LVSCW_AUTOSIZE);
  list_.SetColumnWidth(1, win::LVSCW_AUTOSIZE);
}

void CParamsPanel::RunSettingsSheet() {
  // Nothing is loaded or shown until the settings lock lets the user through.
  if (!UnlockSettings()) return;
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kAllGroups, 1);
  KernelLink* link = Link();
  SettingsSheetEdit edit;
  // The sheet works on copies, so cancelling leaves nothing to undo.
  edit.common = common;
  edit.kernel = kernel;
  edit.link = link;
  PrepareSettingsSheet(link, &edit);
  CMainWnd* main = MainWindow();
  const HWND owner = main ? main->m_hWnd : m_hWnd;
  // With no sheet assigned the answer counts as Cancel and nothing is saved.
  const int answer = SettingsSheet() ? SettingsSheet()(owner, &edit) : win::IDCANCEL;
  // Done before the answer is looked at, so the main window is usable again after Cancel too.
  if (main) main->EnableWindow(TRUE);
  if (answer != win::IDOK) return;

  TakeBackSettings(edit, &common, &kernel);
  bool failed = false;
  if (SaveCommonSettings(&common, kCommonSaveMask) == 1) {
    // The skin changes only once the common record is stored. The silent mode below is applied
    // even if that save failed.
    if (main) main->SetGraphicMode(common.GraphicMode != 0);
  } else {
    failed = true;
  }
  if (main) main->set_silent_mode(common.SilentMode != 0);
  // Tried even when the common record failed. Either failure sets the same flag, and one message
  // reports it at the very end.
  if (SaveKernelSettings(&kernel, kAllGroups) != 1) failed = true;
  // The service hears of the change whatever was written.
  if (link) link->KernelRequest(KERNEL_SETTINGS_CHANGED, nullptr, 0, nullptr, 0);
  // Reads the stored settings again, so after a failed save the rows show what was really kept.
  Fill();
  // The question appears only if the sheet asked for a test and at least one notification channel
  // is on. The link is checked last, so the user may be asked even when there is none to send
  // through.
  if (edit.test_message && (common.Use_SMTP || common.Use_Winpopup) &&
      MessageBoxFromStrings(owner, 460, 461, win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES && link)
    link->KernelRequest(KERNEL_TEST_NOTIFICATION, nullptr, 0, nullptr, 0);
  if (failed) MessageBoxFromStrings(owner, 514, 478, win::MB_OK | win::MB_ICONERROR);
}

BOOL CParamsPanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  if (win::LOWORD(static_cast<DWORD>(wparam)) == kSetUpId && win::HIWORD(static_cast<DWORD>(wparam)) == win::BN_CLICKED) {
    RunSettingsSheet();
    return TRUE;
  }
  return CPanelBase::OnCommand(wparam, lparam);
}

LRESULT CParamsPanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // The label is looked up only for the static-colour message, which keeps other messages cheap.
  CWnd* label = message == win::WM_CTLCOLORSTATIC ? GetDlgItem(static_cast<int>(kLabelId)) : nullptr;
  if (label && skinned() && brush_ && static_cast<HWND>(lparam) == label->m_hWnd) {
    const auto dc = static_cast<win::HDC>(wparam);
    win::SetTextColor(dc, static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, kLabelTextColour)) & 0xFFFFFF);
    win::SetBkColor(dc, static_cast<win::COLORREF>(SendMessage(WM_SKIN_COLOUR, kLabelBackColour)) & 0xFFFFFF);
    // Windows paints the label's background with the returned brush, while the text background set
    // above uses the same colour index so that the two match. The panel still owns the brush.
    return static_cast<LRESULT>(brush_);
  }
  return CPanelBase::WindowProc(message, wparam, lparam);
}

}  // namespace orvex::console
