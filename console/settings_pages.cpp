/*
 * Copies the product settings into page objects, lets the user edit them in one modal sheet, and
 * copies them back when the sheet ends with OK. Most pages carry plain public members filled
 * before the sheet opens; the notifications page instead loads itself from the settings when it is
 * first created. Data exchange moves values between members and controls, while click and focus
 * handlers grey out dependent controls and keep numbers in range. The install function at the end
 * hooks the sheet, the lock prompt and the credentials prompt into the rest of the console, so it
 * must run before those are asked for.
 */
#include "console/settings_pages.h"

#include <algorithm>
#include <cstddef>

#include "common/kernel_link.h"
#include "common/module_object.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "common/ui/settings_lock_dlg.h"
#include "console/alert_dialogs.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "console/password_change.h"
#include "console/relay_pages.h"
#include "console/scheduler_panel.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

constexpr UINT kSheetTitle = 320;

constexpr UINT kGeneralPage = 188;
constexpr int kGraphicBox = 1024, kSilentBox = 1158, kSplashBox = 1025, kSystemTasksBox = 1097;
constexpr int kLockText = 1052, kPasswordButton = 1053;
constexpr int kLockedString = 315, kUnlockedString = 316;
// A COLORREF holds its bytes as 0x00BBGGRR, so 0x0000FF is pure red and 0x007F00 a dark green.
constexpr win::COLORREF kLockedColour = 0x0000FF;
constexpr win::COLORREF kUnlockedColour = 0x007F00;

constexpr UINT kNotificationsPage = 107;
constexpr int kSmtpBox = 1001, kPopupBox = 1169, kFormatButton = 1022;
constexpr int kServerEdit = 1135, kSenderEdit = 1136, kVirusToEdit = 1137, kErrorToEdit = 1138;
constexpr int kUserEdit = 1142, kSmtpPasswordEdit = 1016, kPopupToEdit = 1171;
// The ids switched on and off together with the SMTP box. An edit added to that group has to be
// listed here too, or it stays usable while the box is clear.
constexpr int kSmtpControls[] = {1076, kServerEdit, 1127, kSenderEdit, 1139, kVirusToEdit,
                                 1140, kErrorToEdit, 1177, kUserEdit,   1178, kSmtpPasswordEdit};
constexpr int kPopupControls[] = {1170, kPopupToEdit};
constexpr int kFormatControls[] = {1020, 1023, kFormatButton};
// The three bits EditFormat builds; TakeBack masks with them, so a stored value of 0xD goes back
// as 0x5.
constexpr DWORD kFormatFlagBits = 0x7;

constexpr UINT kLogsPage = 231;
constexpr int kDeleteLogsBox = 1083, kLogsDaysEdit = 1081, kLogsDaysSpin = 1095;
constexpr int kDeleteScanLogsBox = 1088, kScanLogsDaysEdit = 1084, kScanLogsDaysSpin = 1065;
constexpr int kOptimizeBox = 1091, kPercentEdit = 1085, kPercentSpin = 1068;
constexpr int kWasteText = 1093, kCompactButton = 1094;
constexpr int kDaysMinimum = 1, kDaysMaximum = 365, kPercentMinimum = 0, kPercentMaximum = 100;
constexpr int kCompactQuestion = 465, kCompactCaption = 464, kCompactDone = 466, kCompactFailed = 467;

constexpr UINT kAdvancedPage = 281;
constexpr int kAutoCloseBox = 1118, kTimeoutEdit = 1120, kTimeoutSpin = 1124;
constexpr int kAutoCloseControls[] = {1119, kTimeoutEdit, 1123};
constexpr int kAccountControls[] = {1117, 1121, 1122};
constexpr int kAccountEdit = 1122, kQuarantineEdit = 1126, kFolderButton = 1113;
constexpr int kTimeoutMinimum = 10, kTimeoutMaximum = 3600;
constexpr int kChooseFolderTitle = 484;

constexpr UINT kHubPage = 381;
constexpr int kHubBox = 1128, kHubServerEdit = 1135, kHubPortEdit = 1130, kHubIntervalEdit = 1077;
constexpr int kHubIntervalSpin = 1060;
constexpr int kHubControls[] = {1076, kHubServerEdit, 1131, kHubPortEdit, 1073, kHubIntervalEdit, kHubIntervalSpin};
constexpr int kIntervalMaximum = 1440;

constexpr UINT kPromptDialog = 149;
constexpr UINT kPromptTitleFormat = 515;
constexpr int kPromptText = 1042, kPromptUser = 1015, kPromptPassword = 1016;

HWND Item(const afx::CWnd& dialog, int id) { return win::GetDlgItem(dialog.m_hWnd, id); }

bool Ticked(const afx::CWnd& dialog, int id) { return dialog.IsDlgButtonChecked(id) == win::BST_CHECKED; }

// Edits hold no more than their field.
void LimitEdit(const afx::CWnd& dialog, int id, std::size_t capacity) {
  // The capacity counts the terminating zero, so a field of 64 characters lets the user type 63.
  win::SendMessageW(Item(dialog, id), win::EM_LIMITTEXT, static_cast<win::WPARAM>(capacity - 1), 0);
}

void SetSpinRange(const afx::CWnd& dialog, int id, int minimum, int maximum) {
  win::SendMessageW(Item(dialog, id), win::UDM_SETRANGE32, static_cast<win::WPARAM>(minimum), maximum);
}

// The digits the edit starts with, as GetDlgItemInt reads them (0 for none).
int EditNumber(const afx::CWnd& dialog, int id) {
  // Reading stops at the first character that is not a digit: "12a" gives 12, while "-5" and an
  // empty edit give 0. The sum is held in 64 bits and capped at 0x7FFFFFFF after each digit, so a
  // long row of digits neither overflows here nor turns negative in the final cast.
  long long value = 0;
  for (char16_t c : dialog.GetDlgItemText(id)) {
    if (c < u'0' || c > u'9') break;
    value = std::min<long long>(value * 10 + (c - u'0'), 0x7FFFFFFF);
  }
  return static_cast<int>(value);
}

void ShowNumber(afx::CWnd& dialog, int id, int value) {
  dialog.SetDlgItemText(id, win::WideFromUtf8(std::to_string(value)));
}

// The check-box and number exchanges work on int. A value above 0x7FFFFFFF turns negative here,
// and the cast back to DWORD after OK restores the same bits.
int DwordAsInt(DWORD value) { return static_cast<int>(value); }

}  // namespace

// ---- General ---------------------------------------------------------------------------

CPropGeneral::CPropGeneral() : CPropertyPage(kGeneralPage) {
  MapCommand(kPasswordButton, win::BN_CLICKED, [this] { ChangePassword(); });
}

BOOL CPropGeneral::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  ShowLockState();
  return TRUE;
}

void CPropGeneral::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, kGraphicBox, graphic_mode);
  afx::DDX_Check(dx, kSilentBox, silent_mode);
  afx::DDX_Check(dx, kSplashBox, dont_show_splash);
  afx::DDX_Check(dx, kSystemTasksBox, show_system_tasks);
}

// The text and its colour both follow lock_settings, but the colour is only chosen when the
// control paints. The control is therefore invalidated here, so that a change of state also shows
// in the colour.
void CPropGeneral::ShowLockState() {
  SetDlgItemText(kLockText, ConsoleString(lock_settings ? kLockedString : kUnlockedString));
  if (HWND text = Item(*this, kLockText)) win::InvalidateRect(text, nullptr, TRUE);
}

// Changes only the page's own members; the settings get them when the sheet ends with OK, so
// Cancel also drops a new password. A result other than 1 leaves the lock as it was.
void CPropGeneral::ChangePassword() {
  std::u16string password;
  if (RunPasswordChange(&password, lock_settings != 0, lock_password) == 1) {
    // An accepted but empty password means no lock: the flag is cleared and the check value goes
    // back to kNoLockPassword, so that the two members agree.
    if (!password.empty()) {
      lock_settings = 1;
      // Only the value computed from the password is kept, not its text.
      lock_password = SettingsLockCheck(password.c_str());
    } else {
      lock_settings = 0;
      lock_password = kNoLockPassword;
    }
  }
  // Overwrites the typed text before the string is released. This has to come after
  // SettingsLockCheck has read it.
  std::fill(password.begin(), password.end(), u'\0');
  ShowLockState();
}

LRESULT CPropGeneral::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // The base class answers first, because its handling may set a text colour of its own; ours is
  // set afterwards and wins. The brush it returned is passed on unchanged. For this message wparam
  // is the device context and lparam the control, which is how the lock text is told from the
  // other static controls.
  const LRESULT answer = CPropertyPage::WindowProc(message, wparam, lparam);
  if (message == win::WM_CTLCOLORSTATIC && static_cast<HWND>(lparam) == Item(*this, kLockText))
    win::SetTextColor(static_cast<win::HDC>(wparam), lock_settings ? kLockedColour : kUnlockedColour);
  return answer;
}

// ---- Notifications -----------------------------------------------------------------------

CPropSmtp::CPropSmtp(const CommonSettings* settings) : CPropertyPage(kNotificationsPage), settings_(settings) {
  for (const int id : {kSmtpBox, kPopupBox})
    MapCommand(static_cast<UINT>(id), win::BN_CLICKED, [this] {
      // Switching either way of sending on or off counts as a change worth a test message, even if
      // the box is later set back.
      test_message = true;
      UpdateStates();
    });
  for (const int id : {kServerEdit, kSenderEdit, kVirusToEdit, kErrorToEdit, kPopupToEdit, kUserEdit, kSmtpPasswordEdit})
    MapCommand(static_cast<UINT>(id), win::EN_CHANGE, [this] {
      // Filling the edits raises EN_CHANGE just as typing does. Without the showing_ test, merely
      // opening the page would ask for a test message.
      if (!showing_) test_message = true;
    });
  MapCommand(kFormatButton, win::BN_CLICKED, [this] { EditFormat(); });
}

// The members must be loaded before the base call, which runs DoDataExchange and puts them into
// the controls. UpdateStates comes after it, since it reads the ticks from the boxes and not from
// the members.
BOOL CPropSmtp::OnInitDialog() {
  const CommonSettings& s = *settings_;
  use_smtp_ = DwordAsInt(s.Use_SMTP);
  use_winpopup_ = DwordAsInt(s.Use_Winpopup);
  server_ = s.SMTP_Server;
  sender_ = s.SMTP_Address_Sender;
  virus_to_ = s.SMTP_Address_Virus;
  error_to_ = s.SMTP_Address_Error;
  user_ = s.SMTP_Username;
  password_ = s.SMTP_Password;
  winpopup_to_ = s.Winpopup_Address;
  virus_format_ = s.Msg_Format_Virus;
  error_format_ = s.Msg_Format_Error;
  smtp_flags_ = s.SMTP_Flags;
  winpopup_timeout_ = s.Winpopup_Timeout;
  // A property sheet creates a page's window only when its tab is first chosen. Until then the
  // members hold their defaults, and TakeBack would write a cleared Use_SMTP and empty addresses
  // over the stored ones; the sheet tests this flag first.
  opened = true;
  LimitEdit(*this, kServerEdit, std::size(s.SMTP_Server));
  LimitEdit(*this, kSenderEdit, std::size(s.SMTP_Address_Sender));
  LimitEdit(*this, kVirusToEdit, std::size(s.SMTP_Address_Virus));
  LimitEdit(*this, kErrorToEdit, std::size(s.SMTP_Address_Error));
  LimitEdit(*this, kUserEdit, std::size(s.SMTP_Username));
  LimitEdit(*this, kSmtpPasswordEdit, std::size(s.SMTP_Password));
  LimitEdit(*this, kPopupToEdit, std::size(s.Winpopup_Address));
  // Brackets the data exchange so that the EN_CHANGE handlers ignore the texts it sets; edits by
  // the user count from the moment it is cleared.
  showing_ = true;
  CPropertyPage::OnInitDialog();
  showing_ = false;
  UpdateStates();
  UseBulletFont(Item(*this, kSmtpPasswordEdit));
  return TRUE;
}

void CPropSmtp::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, kSmtpBox, use_smtp_);
  afx::DDX_Text(dx, kServerEdit, server_);
  afx::DDX_Text(dx, kSenderEdit, sender_);
  afx::DDX_Text(dx, kVirusToEdit, virus_to_);
  afx::DDX_Text(dx, kErrorToEdit, error_to_);
  afx::DDX_Text(dx, kUserEdit, user_);
  afx::DDX_Text(dx, kSmtpPasswordEdit, password_);
  afx::DDX_Check(dx, kPopupBox, use_winpopup_);
  afx::DDX_Text(dx, kPopupToEdit, winpopup_to_);
}

void CPropSmtp::UpdateStates() {
  // The ticks are read from the controls because use_smtp_ and use_winpopup_ follow only at the
  // next data exchange. The format button serves both ways of sending, so one ticked box is enough
  // to enable it.
  const bool smtp = Ticked(*this, kSmtpBox), popup = Ticked(*this, kPopupBox);
  EnableDlgControls(*this, kSmtpControls, smtp);
  EnableDlgControls(*this, kPopupControls, popup);
  EnableDlgControls(*this, kFormatControls, smtp || popup);
}

// Runs the format dialog on copies of the members and takes its values over only after OK. The
// result stays in this page until TakeBack, so cancelling the sheet still discards it.
void CPropSmtp::EditFormat() {
  CNotifyFormatDlg format;
  format.virus_format = virus_format_;
  format.other_format = error_format_;
  format.interval = DwordAsInt(winpopup_timeout_);
  // Each of the three options is one bit of smtp_flags_: 0x1, 0x2 and 0x4. With the first and
  // third ticked, the value put together again below is 0x5.
  format.local_letters = (smtp_flags_ & 0x1) != 0;
  format.local_encoding = (smtp_flags_ & 0x2) != 0;
  format.third_option = (smtp_flags_ & 0x4) != 0;
  format.mail_in_use = Ticked(*this, kSmtpBox);
  format.network_in_use = Ticked(*this, kPopupBox);
  if (format.DoModal() != win::IDOK) return;
  virus_format_ = format.virus_format;
  error_format_ = format.other_format;
  // A negative interval is stored as 0; cast directly to DWORD, -1 would become 4294967295.
  winpopup_timeout_ = static_cast<DWORD>(std::max(format.interval, 0));
  smtp_flags_ = (format.local_letters ? 0x1u : 0u) | (format.local_encoding ? 0x2u : 0u) |
                (format.third_option ? 0x4u : 0u);
  if (format.changed) test_message = true;
}

// Relies on the data exchange having brought the edits into the members, which the sheet does when
// it closes with OK. Call it only when `opened` is set.
void CPropSmtp::TakeBack(CommonSettings* to) const {
  to->Use_SMTP = static_cast<DWORD>(use_smtp_);
  to->Use_Winpopup = static_cast<DWORD>(use_winpopup_);
  PutField(to->SMTP_Server, server_);
  PutField(to->SMTP_Address_Sender, sender_);
  PutField(to->SMTP_Address_Virus, virus_to_);
  PutField(to->SMTP_Address_Error, error_to_);
  PutField(to->Winpopup_Address, winpopup_to_);
  PutField(to->Msg_Format_Error, error_format_);
  PutField(to->Msg_Format_Virus, virus_format_);
  PutField(to->SMTP_Username, user_);
  PutField(to->SMTP_Password, password_);
  to->SMTP_Flags = smtp_flags_ & kFormatFlagBits;
  to->Winpopup_Timeout = winpopup_timeout_;
}

// ---- Log keeping -------------------------------------------------------------------------

CPropLogs::CPropLogs(KernelLink* link) : CPropertyPage(kLogsPage), link_(link) {
  for (const int id : {kDeleteLogsBox, kDeleteScanLogsBox, kOptimizeBox})
    MapCommand(static_cast<UINT>(id), win::BN_CLICKED, [this] { UpdateStates(); });
  // The numbers are put in range when the focus leaves the edit, not at each key, so a half-typed
  // value is left alone.
  MapCommand(kLogsDaysEdit, win::EN_KILLFOCUS, [this] { Clamp(kLogsDaysEdit, kDaysMinimum, kDaysMaximum); });
  MapCommand(kScanLogsDaysEdit, win::EN_KILLFOCUS, [this] { Clamp(kScanLogsDaysEdit, kDaysMinimum, kDaysMaximum); });
  MapCommand(kPercentEdit, win::EN_KILLFOCUS, [this] { Clamp(kPercentEdit, kPercentMinimum, kPercentMaximum); });
  MapCommand(kCompactButton, win::BN_CLICKED, [this] { CompactNow(); });
}

BOOL CPropLogs::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  ShowWaste();
  SetSpinRange(*this, kLogsDaysSpin, kDaysMinimum, kDaysMaximum);
  SetSpinRange(*this, kScanLogsDaysSpin, kDaysMinimum, kDaysMaximum);
  SetSpinRange(*this, kPercentSpin, kPercentMinimum, kPercentMaximum);
  UpdateStates();
  // Set last, so that Clamp ignores focus changes that arrive while the controls are still being
  // filled.
  initialised_ = true;
  return TRUE;
}

void CPropLogs::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, kDeleteLogsBox, auto_delete_logs);
  afx::DDX_Text(dx, kLogsDaysEdit, logs_lifetime);
  afx::DDX_Check(dx, kDeleteScanLogsBox, auto_delete_scan_logs);
  afx::DDX_Text(dx, kScanLogsDaysEdit, scan_logs_lifetime);
  afx::DDX_Check(dx, kOptimizeBox, auto_optimize_logs);
  afx::DDX_Text(dx, kPercentEdit, optimize_percent);
}

// Each box governs its own edit and the two controls beside it, independently of the other boxes.
void CPropLogs::UpdateStates() {
  const int deletes[] = {kLogsDaysEdit, 1086, 1087};
  const int scan_deletes[] = {kScanLogsDaysEdit, 1089, 1090};
  const int optimizes[] = {kPercentEdit, 1092, 1096};
  EnableDlgControls(*this, deletes, Ticked(*this, kDeleteLogsBox));
  EnableDlgControls(*this, scan_deletes, Ticked(*this, kDeleteScanLogsBox));
  EnableDlgControls(*this, optimizes, Ticked(*this, kOptimizeBox));
}

void CPropLogs::ShowWaste() {
  // The question mark is shown when there is no main window to ask for the percentage.
  std::u16string text = u"?";
  if (CMainWnd* main = MainWindow()) main->LogWastePercent(&text);
  SetDlgItemText(kWasteText, text);
}

// Writes the number back even when it was in range, which also removes trailing letters: with
// limits 1 and 365, "30x" becomes 30, "400" becomes 365, and an empty edit becomes 1.
void CPropLogs::Clamp(int id, int minimum, int maximum) {
  if (!initialised_) return;
  ShowNumber(*this, id, std::clamp(EditNumber(*this, id), minimum, maximum));
}

void CPropLogs::CompactNow() {
  // The settings lock is asked first; if it is not opened, neither the question nor the request
  // follows.
  if (!UnlockSettings()) return;
  if (MessageBoxFromStrings(m_hWnd, kCompactQuestion, kCompactCaption, win::MB_YESNO | win::MB_ICONQUESTION) ==
      win::IDYES) {
    // A page without a link takes the same path as a failed transport, so the user sees the
    // failure message instead of nothing happening.
    const DWORD status =
        link_ ? link_->KernelRequest(KERNEL_COMPACT_LOGS, nullptr, 0, nullptr, 0) : kStatusTransportFailed;
    // A refusal of the service is no success either.
    if (status != kStatusOk)
      MessageBoxFromStrings(m_hWnd, kCompactFailed, kCompactCaption, win::MB_OK | win::MB_ICONEXCLAMATION);
    else
      MessageBoxFromStrings(m_hWnd, kCompactDone, kCompactCaption, win::MB_OK | win::MB_ICONINFORMATION);
  }
  // Read again after either answer, so the figure shows the logs as they are now.
  ShowWaste();
}

// ---- Advanced ------------------------------------------------------------------------------

CPropAdv::CPropAdv() : CPropertyPage(kAdvancedPage) {
  MapCommand(kAutoCloseBox, win::BN_CLICKED, [this] { UpdateStates(); });
  MapCommand(kTimeoutEdit, win::EN_CHANGE, [this] { ClampTimeout(); });
  MapCommand(kFolderButton, win::BN_CLICKED, [this] { ChooseFolder(); });
}

BOOL CPropAdv::OnInitDialog() {
  // The empty KernelSettings only supplies the array's size. The limits are set before the base
  // call fills the edits.
  LimitEdit(*this, kAccountEdit, std::size(KernelSettings{}.DefaultMessageAccount));
  LimitEdit(*this, kQuarantineEdit, std::size(CommonSettings{}.QuarantineDirectory));
  CPropertyPage::OnInitDialog();
  SetSpinRange(*this, kTimeoutSpin, kTimeoutMinimum, kTimeoutMaximum);
  // Messages go to another account only where several users share the
  // system at once: a terminal server, or fast user switching.
  win::OSVERSIONINFOW version{};
  // GetVersionExW needs the structure's size filled in beforehand and fails without it.
  version.dwOSVersionInfoSize = sizeof(version);
  const bool switching = win::GetVersionExW(&version) && version.dwPlatformId == win::VER_PLATFORM_WIN32_NT &&
                         version.dwMajorVersion >= 5 && version.dwMinorVersion != 0;
  // The account controls share no id with kAutoCloseControls, so the UpdateStates that follows,
  // and later clicks on the box, do not enable them again.
  if (!IsTerminalServer() && !switching) EnableDlgControls(*this, kAccountControls, false);
  UpdateStates();
  return TRUE;
}

void CPropAdv::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, kAutoCloseBox, auto_close);
  afx::DDX_Text(dx, kTimeoutEdit, timeout);
  afx::DDX_Text(dx, kAccountEdit, message_account);
  afx::DDX_Text(dx, kQuarantineEdit, quarantine_folder);
}

void CPropAdv::UpdateStates() { EnableDlgControls(*this, kAutoCloseControls, Ticked(*this, kAutoCloseBox)); }

// Runs at each change of the edit: 7 is replaced by 10 and 5000 by 3600, while 45 is left as it
// stands.
void CPropAdv::ClampTimeout() {
  if (clamping_) return;
  const int shown = EditNumber(*this, kTimeoutEdit);
  const int clamped = std::clamp(shown, kTimeoutMinimum, kTimeoutMaximum);
  // A number already in range is not written back, which leaves the caret where the user has it.
  if (clamped == shown && !GetDlgItemText(kTimeoutEdit).empty()) return;
  // ShowNumber changes the edit and so raises EN_CHANGE again while this handler is still running;
  // the flag makes that inner call return at once.
  clamping_ = true;
  ShowNumber(*this, kTimeoutEdit, clamped);
  clamping_ = false;
}

void CPropAdv::ChooseFolder() {
  // The edit has to be set along with the member, because the next data exchange reads the edit
  // back over quarantine_folder.
  if (PickFolder(this, kChooseFolderTitle, &quarantine_folder)) SetDlgItemText(kQuarantineEdit, quarantine_folder);
}

// ---- Remote administration ---------------------------------------------------------------

CPropHub::CPropHub() : CPropertyPage(kHubPage) {
  MapCommand(kHubBox, win::BN_CLICKED, [this] { UpdateStates(); });
}

BOOL CPropHub::OnInitDialog() {
  // As on the advanced page, the temporary serves only to measure the field.
  LimitEdit(*this, kHubServerEdit, std::size(KernelSettings{}.HubClientServer));
  CPropertyPage::OnInitDialog();
  SetSpinRange(*this, kHubIntervalSpin, 0, kIntervalMaximum);
  UpdateStates();
  return TRUE;
}

void CPropHub::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, kHubBox, enabled);
  afx::DDX_Text(dx, kHubServerEdit, server);
  afx::DDX_Text(dx, kHubPortEdit, port);
  afx::DDX_Text(dx, kHubIntervalEdit, interval);
}

// The box itself is not in kHubControls, so it stays usable and the group can be switched on
// again.
void CPropHub::UpdateStates() { EnableDlgControls(*this, kHubControls, Ticked(*this, kHubBox)); }

// ---- The user name and password prompt -----------------------------------------------------

CPasswordPromptDlg::CPasswordPromptDlg(afx::CWnd* parent) : CTimedDialog(kPromptDialog, kPromptTitleFormat, parent) {}

BOOL CPasswordPromptDlg::OnInitDialog() {
  CTimedDialog::OnInitDialog();
  SetDlgItemText(kPromptText, prompt);
  SetDlgItemText(kPromptUser, user);
  SetDlgItemText(kPromptPassword, password);
  UseBulletFont(Item(*this, kPromptPassword));
  win::SetForegroundWindow(m_hWnd);
  return TRUE;
}

// The members are what the caller reads after DoModal, so they are filled before the dialog ends.
// The old password is overwritten first, since assigning a new text may release its buffer with
// the characters still in it.
void CPasswordPromptDlg::OnOK() {
  user = GetDlgItemText(kPromptUser);
  std::fill(password.begin(), password.end(), u'\0');
  password = GetDlgItemText(kPromptPassword);
  EndDialog(win::IDOK);
}

// ---- The sheet -------------------------------------------------------------------------------

int RunSettingsSheetDialog(HWND owner, SettingsSheetEdit* edit) {
  // Both names refer into `edit`, so writing to them after OK is what hands the values to the
  // caller.
  CommonSettings& common = edit->common;
  KernelSettings& kernel = edit->kernel;
  afx::CPropertySheet sheet(ConsoleString(kSheetTitle), afx::CWnd::FromHandle(owner));
  // Without an Apply button the values leave the pages at one point only, after OK.
  sheet.m_psh_dwFlags |= afx::PSH_NOAPPLYNOW;

  CPropGeneral general;
  general.graphic_mode = DwordAsInt(common.GraphicMode);
  general.dont_show_splash = DwordAsInt(common.DontShowSplash);
  general.silent_mode = DwordAsInt(common.SilentMode);
  general.lock_settings = common.LockSettings;
  general.lock_password = common.LockPassword;
  general.show_system_tasks = DwordAsInt(kernel.ShowSystemTasks);
  // This page gets a pointer to the settings, not copies, and reads them when its tab is first
  // opened; `common` must therefore stay unchanged until the sheet has closed.
  CPropSmtp notifications(&common);
  CPropLogs logs(edit->link);
  // These members are filled up front, so a page whose tab was not opened gives back the values it
  // was given and needs no flag like the one of the notifications page.
  logs.auto_delete_logs = DwordAsInt(kernel.AutoDeleteLogs);
  logs.logs_lifetime = DwordAsInt(kernel.LogsLifetime);
  logs.auto_delete_scan_logs = DwordAsInt(kernel.AutoDeleteOrxLogs);
  logs.scan_logs_lifetime = DwordAsInt(kernel.OrxLogsLifetime);
  logs.auto_optimize_logs = DwordAsInt(kernel.AutoOptimizeLogs);
  logs.optimize_percent = DwordAsInt(kernel.LogsOptimizePercent);
  CPropAdv advanced;
  advanced.auto_close = edit->timeout_ticked ? 1 : 0;
  advanced.timeout = DwordAsInt(kernel.MessageBoxTimeout);
  advanced.message_account = kernel.DefaultMessageAccount;
  advanced.quarantine_folder = common.QuarantineDirectory;
  CPropHub hub;
  hub.enabled = DwordAsInt(kernel.HubClientEnabled);
  hub.interval = kernel.HubClientInterval;
  hub.server = kernel.HubClientServer;
  hub.port = kernel.HubClientPort;
  // Reads the early-warning values from `edit` and gives them back there.
  CPropRelay relay(edit);
  // The list order is the order of the tabs. The sheet works with pointers to these local pages,
  // so they have to live until DoModal returns.
  for (afx::CPropertyPage* page :
       std::initializer_list<afx::CPropertyPage*>{&general, &notifications, &logs, &advanced, &hub, &relay})
    sheet.AddPage(page);

  if (sheet.DoModal() != win::IDOK) return win::IDCANCEL;

  // Taken before the new value overwrites it further down. The comparison at the end needs both,
  // so that the scheduler panel's reload flag is set only for a real change.
  const DWORD system_tasks_before = kernel.ShowSystemTasks;
  common.GraphicMode = static_cast<DWORD>(general.graphic_mode);
  common.DontShowSplash = static_cast<DWORD>(general.dont_show_splash);
  common.SilentMode = static_cast<DWORD>(general.silent_mode);
  common.LockSettings = general.lock_settings;
  common.LockPassword = general.lock_password;
  kernel.ShowSystemTasks = static_cast<DWORD>(general.show_system_tasks);
  edit->notifications_opened = notifications.opened;
  edit->test_message = notifications.test_message;
  // The test is what keeps the stored notification values when that tab was not opened.
  if (notifications.opened) notifications.TakeBack(&common);
  kernel.AutoDeleteLogs = static_cast<DWORD>(logs.auto_delete_logs);
  kernel.LogsLifetime = static_cast<DWORD>(logs.logs_lifetime);
  kernel.AutoDeleteOrxLogs = static_cast<DWORD>(logs.auto_delete_scan_logs);
  kernel.OrxLogsLifetime = static_cast<DWORD>(logs.scan_logs_lifetime);
  kernel.AutoOptimizeLogs = static_cast<DWORD>(logs.auto_optimize_logs);
  kernel.LogsOptimizePercent = static_cast<DWORD>(logs.optimize_percent);
  // The tick is handed back apart from the number, so switching automatic closing off does not
  // lose the time-out entered.
  edit->timeout_ticked = advanced.auto_close != 0;
  kernel.MessageBoxTimeout = static_cast<DWORD>(advanced.timeout);
  PutField(kernel.DefaultMessageAccount, advanced.message_account);
  PutField(common.QuarantineDirectory, advanced.quarantine_folder);
  kernel.HubClientEnabled = static_cast<DWORD>(hub.enabled);
  kernel.HubClientInterval = hub.interval;
  PutField(kernel.HubClientServer, hub.server);
  kernel.HubClientPort = hub.port;

  // The task list shows or hides the built-in tasks when it next reloads.
  if (kernel.ShowSystemTasks != system_tasks_before)
    if (CMainWnd* main = MainWindow())
      for (const PanelRecord& record : main->panels())
        if (auto* scheduler = dynamic_cast<CSchedulerPanel*>(record.panel)) scheduler->SetReloadFlag();
  // At this point the new values are only in `edit`; storing them is left to the caller.
  return win::IDOK;
}

// Only sets hooks and shows nothing. A later assignment to the same hook replaces the one made
// here.
void InstallSettingsSheet() {
  InstallSettingsLockPrompt();
  SettingsSheet() = &RunSettingsSheetDialog;
  // `user` and `password` work both ways: their texts are shown at the start, and they are
  // replaced only when the user accepts. The pointers are read without a test, so the caller has
  // to supply both.
  CredentialsDialog() = [](HWND owner, const std::u16string& prompt, std::u16string* user, std::u16string* password) {
    CPasswordPromptDlg dialog(afx::CWnd::FromHandle(owner));
    dialog.prompt = prompt;
    dialog.user = *user;
    dialog.password = *password;
    const bool accepted = dialog.DoModal() == win::IDOK;
    if (accepted) {
      *user = dialog.user;
      *password = dialog.password;
    }
    // Comes after the copy to the caller, as it clears the text that copy is made from, and it
    // runs after Cancel too.
    std::fill(dialog.password.begin(), dialog.password.end(), u'\0');
    // Whatever else DoModal returns, the caller sees one of two answers; the time-out of the
    // prompt counts as Cancel.
    return accepted ? win::IDOK : win::IDCANCEL;
  };
}

}  // namespace orvex::console
