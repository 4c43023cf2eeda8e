/*
 * Runs the settings dialog and its three property pages. The dialog loads a record from the
 * registry and hands it to each page's Load; a page keeps the values in members, which work with
 * or without a window, and its Save puts them back into a record. Ports are the exception to the
 * plain exchange: the edit text reaches a page's port array only through the check in
 * OnKillActive, so that must run before Save. On OK the dialog checks the pages, reads the
 * registry afresh, lays the pages' values over it and writes the result. Restoring defaults
 * changes only the pages until OK is pressed.
 */
#include "plugins/ngrd_ui/settings_dialog.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/resource_chain.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/commctrl.h"
#include "plugins/ngrd_ui/list_dialogs.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "plugins/ngrd_ui/user_agents.h"

namespace orvex::ngrd {

using namespace win;

namespace {

// The largest signed 32-bit value, as UDM_SETRANGE32 takes signed limits.
constexpr int kSpinMax = 0x7FFFFFFF;
// The two host states in which the Repair button is switched off; so is it when the state cannot
// be had.
constexpr DWORD kStateNone = 0;
constexpr DWORD kStateUnavailable = 4;

std::u16string Number(std::uint32_t value) {
  const std::string digits = std::to_string(static_cast<int>(value));
  return std::u16string(digits.begin(), digits.end());
}

std::u16string PortText(const std::uint16_t* ports) {
  WCHAR text[kPortTextChars];
  FormatPortList(ports, text, kPortTextChars);
  return text;
}

void EnableItem(HWND page, int id, bool enable) {
  if (HWND item = GetDlgItem(page, id)) EnableWindow(item, enable);
}

// Every child but the switch and the frame follows the switch.
void EnableAllBut(HWND page, bool enable, int keep1, int keep2) {
  // The order matters: the call on all children also switches off the two that must stay usable,
  // and they are put back afterwards. Without that a cleared switch could not be checked again.
  EnableChildWindows(page, enable);
  EnableItem(page, keep1, true);
  EnableItem(page, keep2, true);
}

// The leave check of a ports edit: the list, or false to stay.
bool CheckPorts(HWND page, const std::u16string& text, std::uint16_t* ports, int invalid_id, int empty_id) {
  // Parsed aside, so that a refused text leaves the page's last accepted list as it was.
  std::uint16_t parsed[kPortSlots];
  const int count = ParsePortList(text.c_str(), parsed);
  if (count < 0) {
    NgrdMessageBox(page, invalid_id, 39, MB_OK | MB_ICONWARNING);
    return false;
  }
  // An empty list is allowed, but only after the user confirms it. Text such as "0" also lands
  // here, since zeros are dropped.
  if (count == 0 && NgrdMessageBox(page, empty_id, 39, MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
  std::memcpy(ports, parsed, sizeof(parsed));
  return true;
}

bool HasLayeredWindows() {
  // Looked up at run time, so the plug-in needs no import of the function and still loads where
  // user32 lacks it.
  return GetProcAddress(GetModuleHandleW(u"user32.dll"), "SetLayeredWindowAttributes") != nullptr;
}

}  // namespace

std::u16string NgrdString(int id) {
  WCHAR text[1024];
  LoadModuleString(id, text, 1024);
  return text;
}

int NgrdMessageBox(HWND owner, const std::u16string& text, int caption_id, UINT type) {
  return MessageBoxW(owner, text.c_str(), NgrdString(caption_id).c_str(), type);
}
int NgrdMessageBox(HWND owner, int text_id, int caption_id, UINT type) {
  return NgrdMessageBox(owner, NgrdString(text_id), caption_id, type);
}

BOOL CNgrdDialog::PreTranslateMessage(MSG* msg) {
  // The help key is tried before the base class; TRUE marks the message as handled, so it is not
  // dispatched further.
  if (HandleHelpKey(msg, NgrdMainWindow())) return TRUE;
  return afx::CDialog::PreTranslateMessage(msg);
}

// Skipping everything but digits lets grouped text through: "2,048" gives 2048. Text without
// digits gives 0.
std::uint32_t DigitsValue(const std::u16string& text) {
  std::uint64_t value = 0;
  for (WCHAR c : text) {
    if (c < u'0' || c > u'9') continue;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    // Cutting back after each digit keeps the 64-bit value from overflowing on long text; once at
    // the limit it stays there, as each further digit exceeds it again.
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(value);
}

// ---- POP3 -----------------------------------------------------------------------

CCfgPop3::CCfgPop3() : afx::CPropertyPage(IDD_CFG_POP3) {
  MapCommand(IDC_POP3_ENABLE, BN_CLICKED, [this] { ApplyEnabling(); });
  MapCommand(IDC_POP3_SUBJECT_CHECK, BN_CLICKED, [this] { ApplyEnabling(); });
  MapCommand(IDC_POP3_COMPAT, BN_CLICKED, [this] {
    CPop3CompatDlg compat(this, this);
    compat.DoModal();
    // The enabling depends on m_write, which has no control on this page, so no click here would
    // refresh it after the compatibility dialog has had access to the page.
    ApplyEnabling();
  });
}

// May be called before the page has a window; the members then wait for OnInitDialog to show them.
// With a window, the controls are refreshed at once, which is how restored defaults become
// visible.
void CCfgPop3::Load(const NgrdSettings& s) {
  std::memcpy(ports_, s.POP3_ports, sizeof(ports_));
  m_ports = PortText(ports_);
  m_subject.assign(s.pop3_subject_string, std::char_traits<char16_t>::length(s.pop3_subject_string));
  m_enable = s.pop3_enable != 0;
  m_modify_subject = s.pop3_modify_subject != 0;
  m_write_type = static_cast<int>(s.pop3_write_type);
  m_write = s.pop3_write != 0;
  m_wouldblock_fix = s.pop3_wouldblock_fix != 0;
  if (m_hWnd) {
    UpdateData(FALSE);
    ApplyEnabling();
  }
}

// A page that was never opened has no controls to read and gives back what Load stored. The ports
// come from ports_, not from the edit's text, so a text that has not passed OnKillActive is not
// saved.
void CCfgPop3::Save(NgrdSettings* s) {
  if (m_hWnd) UpdateData(TRUE);
  std::memcpy(s->POP3_ports, ports_, sizeof(ports_));
  CopyString(s->pop3_subject_string, m_subject.c_str(), kSubjectChars);
  s->pop3_enable = m_enable ? 1 : 0;
  s->pop3_modify_subject = m_modify_subject ? 1 : 0;
  // DDX_Radio gives -1 when no button of the group is checked; that is stored as 0 rather than as
  // a huge unsigned number.
  s->pop3_write_type = m_write_type < 0 ? 0 : static_cast<std::uint32_t>(m_write_type);
  s->pop3_write = m_write ? 1 : 0;
  s->pop3_wouldblock_fix = m_wouldblock_fix ? 1 : 0;
}

// m_write and m_wouldblock_fix are absent because they have no control here; Load and Save carry
// them through the members.
void CCfgPop3::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, IDC_POP3_ENABLE, m_enable);
  afx::DDX_Text(dx, IDC_POP3_PORTS, m_ports);
  afx::DDX_Radio(dx, IDC_POP3_WRITE_NONE, m_write_type);
  afx::DDX_Check(dx, IDC_POP3_SUBJECT_CHECK, m_modify_subject);
  afx::DDX_Text(dx, IDC_POP3_SUBJECT, m_subject);
}

BOOL CCfgPop3::OnInitDialog() {
  afx::CPropertyPage::OnInitDialog();
  // 63 characters, leaving the last of the record's 64 for the 0.
  SendDlgItemMessageW(m_hWnd, IDC_POP3_SUBJECT, EM_LIMITTEXT, kSubjectChars - 1, 0);
  m_ports = PortText(ports_);
  UpdateData(FALSE);
  ApplyEnabling();
  return TRUE;
}

BOOL CCfgPop3::OnSetActive() {
  // Rewrites the edit from the accepted list, so on return to the page the user sees the normal
  // form: "80;8080x" comes back as "80, 8080".
  SetDlgItemText(IDC_POP3_PORTS, PortText(ports_));
  return TRUE;
}

// FALSE keeps the user on the page. The dialog's OnOK calls this directly as well, so the page in
// view is checked without being left.
BOOL CCfgPop3::OnKillActive() {
  if (!UpdateData(TRUE)) return FALSE;
  return CheckPorts(m_hWnd, m_ports, ports_, 18, 19);
}

void CCfgPop3::ApplyEnabling() {
  if (!m_hWnd) return;
  // The box is asked directly because m_enable is only brought up to date by UpdateData(TRUE),
  // which a click does not call.
  const bool enable = IsDlgButtonChecked(IDC_POP3_ENABLE) == BST_CHECKED;
  EnableAllBut(m_hWnd, enable, IDC_POP3_ENABLE, IDC_PAGE_FRAME);
  if (!enable) return;
  // These rules narrow what EnableAllBut has just switched on, so they must follow it. With the
  // page on and m_write 0, the ports edit stays usable while the message options and the subject
  // go grey.
  for (int id : {IDC_POP3_INFO_GROUP, IDC_POP3_WRITE_NONE, IDC_POP3_WRITE_INFECTED, IDC_POP3_WRITE_ALL,
                 IDC_POP3_SUBJECT_CHECK, IDC_POP3_SUBJECT_NOTE})
    EnableItem(m_hWnd, id, m_write != 0);
  // The subject needs both m_write and its own box.
  EnableItem(m_hWnd, IDC_POP3_SUBJECT, m_write && IsDlgButtonChecked(IDC_POP3_SUBJECT_CHECK) == BST_CHECKED);
}

// ---- HTTP -----------------------------------------------------------------------

CCfgHttp::CCfgHttp() : afx::CPropertyPage(IDD_CFG_HTTP) {
  MapCommand(IDC_HTTP_ENABLE, BN_CLICKED, [this] { ApplyEnabling(); });
  MapCommand(IDC_HTTP_PASSIVE, BN_CLICKED, [this] { ApplyEnabling(); });
  MapCommand(IDC_HTTP_TIMEOUT, BN_CLICKED, [this] { ApplyEnabling(); });
  MapCommand(IDC_HTTP_CLIENTS, BN_CLICKED, [this] {
    CHttpCompatDlg compat(this, this);
    compat.DoModal();
  });
  MapCommand(IDC_HTTP_SERVERS, BN_CLICKED, [this] {
    // The servers dialog is given the address of passive_text_, the same member Save copies into
    // the record.
    CHttpServersDlg servers(&passive_text_, this);
    servers.DoModal();
  });
}

// The two numbers are held as text while the page lives, matching their edits, and become numbers
// again in Save through DigitsValue. The active list is held narrow and widened again there.
void CCfgHttp::Load(const NgrdSettings& s) {
  std::memcpy(ports_, s.HTTP_ports, sizeof(ports_));
  m_ports = PortText(ports_);
  m_autodetect = s.http_autodetect != 0;
  m_enable = s.http_enable != 0;
  m_action = s.http_auto_block ? 1 : 0;
  m_passive = s.http_auto_passive != 0;
  m_size = Number(s.http_auto_passive_size);
  m_timeout_enabled = s.http_auto_passive_timeout_enabled != 0;
  m_seconds = Number(s.http_auto_passive_timeout_value);
  char narrow[kActiveUaListChars];
  WideToAnsi(s.active_ua_list, narrow, kActiveUaListChars);
  active_text_ = narrow;
  // Cut to 4095 characters, so that the text and its 0 fit the record's array when saved.
  passive_text_.assign(s.passive_host_list,
                       std::min<std::size_t>(std::char_traits<char16_t>::length(s.passive_host_list),
                                             kPassiveHostListChars - 1));
  if (m_hWnd) {
    UpdateData(FALSE);
    ApplyEnabling();
  }
}

void CCfgHttp::Save(NgrdSettings* s) {
  if (m_hWnd) UpdateData(TRUE);
  std::memcpy(s->HTTP_ports, ports_, sizeof(ports_));
  s->http_autodetect = m_autodetect ? 1 : 0;
  s->http_enable = m_enable ? 1 : 0;
  // Anything but the first radio button counts as 1, including -1 when none is checked.
  s->http_auto_block = m_action == 0 ? 0 : 1;
  s->http_auto_passive = m_passive ? 1 : 0;
  s->http_auto_passive_size = DigitsValue(m_size);
  s->http_auto_passive_timeout_enabled = m_timeout_enabled ? 1 : 0;
  s->http_auto_passive_timeout_value = DigitsValue(m_seconds);
  AnsiToWide(active_text_.c_str(), s->active_ua_list, kActiveUaListChars);
  CopyString(s->passive_host_list, passive_text_.c_str(), kPassiveHostListChars);
}

void CCfgHttp::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, IDC_HTTP_ENABLE, m_enable);
  afx::DDX_Text(dx, IDC_HTTP_PORTS, m_ports);
  afx::DDX_Check(dx, IDC_HTTP_AUTODETECT, m_autodetect);
  afx::DDX_Radio(dx, IDC_HTTP_ALERT, m_action);
  afx::DDX_Check(dx, IDC_HTTP_PASSIVE, m_passive);
  afx::DDX_Text(dx, IDC_HTTP_SIZE, m_size);
  afx::DDX_Check(dx, IDC_HTTP_TIMEOUT, m_timeout_enabled);
  afx::DDX_Text(dx, IDC_HTTP_SECONDS, m_seconds);
}

BOOL CCfgHttp::OnInitDialog() {
  afx::CPropertyPage::OnInitDialog();
  // An up-down control spans only 0 to 100 until it is given a range, too little for the default
  // size of 2048.
  for (int id : {IDC_HTTP_SIZE_SPIN, IDC_HTTP_SECONDS_SPIN})
    SendDlgItemMessageW(m_hWnd, id, UDM_SETRANGE32, 0, kSpinMax);
  m_ports = PortText(ports_);
  UpdateData(FALSE);
  ApplyEnabling();
  return TRUE;
}

BOOL CCfgHttp::OnSetActive() {
  SetDlgItemText(IDC_HTTP_PORTS, PortText(ports_));
  return TRUE;
}

BOOL CCfgHttp::OnKillActive() {
  if (!UpdateData(TRUE)) return FALSE;
  return CheckPorts(m_hWnd, m_ports, ports_, 77, 78);
}

void CCfgHttp::ApplyEnabling() {
  if (!m_hWnd) return;
  const bool enable = IsDlgButtonChecked(IDC_HTTP_ENABLE) == BST_CHECKED;
  EnableAllBut(m_hWnd, enable, IDC_HTTP_ENABLE, IDC_PAGE_FRAME);
  if (!enable) return;
  // The two boxes work independently: size follows the passive box and seconds the timeout box,
  // each with its spin control. Both rules come after EnableAllBut, which would otherwise switch
  // the controls on again.
  const bool passive = IsDlgButtonChecked(IDC_HTTP_PASSIVE) == BST_CHECKED;
  const bool timeout = IsDlgButtonChecked(IDC_HTTP_TIMEOUT) == BST_CHECKED;
  EnableItem(m_hWnd, IDC_HTTP_SIZE, passive);
  EnableItem(m_hWnd, IDC_HTTP_SIZE_SPIN, passive);
  EnableItem(m_hWnd, IDC_HTTP_SECONDS, timeout);
  EnableItem(m_hWnd, IDC_HTTP_SECONDS_SPIN, timeout);
}

// ---- Miscellaneous ----------------------------------------------------------------

CCfgAdv::CCfgAdv() : afx::CPropertyPage(IDD_CFG_ADV) {
  MapCommand(IDC_ADV_REPAIR, BN_CLICKED, [this] { Repair(); });
  MapCommand(IDC_ADV_SCANNER, BN_CLICKED, [] {
    DWORD result = 0;
    // The scanner's own settings are opened through the host, for this process; neither the status
    // nor the result is used, and no setting of this page changes.
    NgrdCallHost(kHostScanSettings, GetCurrentProcessId(), nullptr, 0, nullptr, nullptr, &result);
  });
  MapCommand(IDC_ADV_EXCLUDED, BN_CLICKED, [this] {
    CExcludedAppsDlg excluded(this, this);
    excluded.DoModal();
  });
}

void CCfgAdv::Load(const NgrdSettings& s) {
  m_auto_repair = s.auto_repair != 0;
  m_log_attacks = s.pws_log_attacks != 0;
  m_show_progress = s.ui_auto_show_progress != 0;
  m_block_suspicious = s.http_block_suspicious_url != 0;
  m_alpha = static_cast<int>(s.ui_progress_alpha);
  exclude_text_.assign(s.exclude_list, std::min<std::size_t>(std::char_traits<char16_t>::length(s.exclude_list),
                                                             kExcludeListChars - 1));
  if (m_hWnd) {
    UpdateData(FALSE);
    // The slider is not part of DoDataExchange, so its position is set here and read back in Save.
    if (layered_) SendDlgItemMessageW(m_hWnd, IDC_ADV_ALPHA, TBM_SETPOS, TRUE, m_alpha);
  }
}

void CCfgAdv::Save(NgrdSettings* s) {
  if (m_hWnd) {
    UpdateData(TRUE);
    // Where the slider is disabled its position was never set, so m_alpha is left as loaded and a
    // stored 210 is saved as 210.
    if (layered_) m_alpha = static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_ADV_ALPHA, TBM_GETPOS, 0, 0));
  }
  s->auto_repair = m_auto_repair ? 1 : 0;
  s->pws_log_attacks = m_log_attacks ? 1 : 0;
  s->ui_auto_show_progress = m_show_progress ? 1 : 0;
  s->http_block_suspicious_url = m_block_suspicious ? 1 : 0;
  s->ui_progress_alpha = static_cast<std::uint32_t>(m_alpha);
  CopyString(s->exclude_list, exclude_text_.c_str(), kExcludeListChars);
}

void CCfgAdv::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, IDC_ADV_LOG, m_log_attacks);
  afx::DDX_Check(dx, IDC_ADV_REPAIR_AUTO, m_auto_repair);
  afx::DDX_Check(dx, IDC_ADV_PROGRESS, m_show_progress);
  afx::DDX_Check(dx, IDC_ADV_SITES, m_block_suspicious);
}

// Only ever switches the controls off, so it can be repeated after any call that enables all
// children. It also sets layered_, which Load, Save and OnInitDialog consult before touching the
// slider.
void CCfgAdv::ApplyLayering() {
  layered_ = HasLayeredWindows();
  if (layered_) return;
  for (int id : {IDC_ADV_ALPHA_LABEL, IDC_ADV_ALPHA, IDC_ADV_ALPHA_LOW, IDC_ADV_ALPHA_HIGH})
    EnableItem(m_hWnd, id, false);
}

BOOL CCfgAdv::OnInitDialog() {
  afx::CPropertyPage::OnInitDialog();
  DWORD state = 0;
  // A missing module is treated like a failed call, which leaves the Repair button disabled.
  const DWORD status = module_ ? module_->CallHost(kRequestState, 0, nullptr, 0, nullptr, nullptr, &state)
                               : static_cast<DWORD>(kStatusTransportFailed);
  if (status != kStatusOk || state == kStateNone || state == kStateUnavailable)
    EnableItem(m_hWnd, IDC_ADV_REPAIR, false);
  ApplyLayering();
  if (layered_) {
    // The range must be set before the position: a trackbar starts with 0 to 100 and would hold
    // 210 back at 100.
    SendDlgItemMessageW(m_hWnd, IDC_ADV_ALPHA, TBM_SETRANGE, TRUE, MAKELPARAM(0, 255));
    SendDlgItemMessageW(m_hWnd, IDC_ADV_ALPHA, TBM_SETPAGESIZE, 0, 10);
    SendDlgItemMessageW(m_hWnd, IDC_ADV_ALPHA, TBM_SETPOS, TRUE, m_alpha);
  }
  UpdateData(FALSE);
  return TRUE;
}

void CCfgAdv::Repair() {
  if (NgrdMessageBox(m_hWnd, 44, 45, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  // The page and its controls stay off until the outcome has been shown.
  EnableChildWindows(m_hWnd, FALSE);
  EnableWindow(FALSE);
  DWORD changed = 0;
  DWORD status;
  {
    // The inner block ends the wait cursor before either message box appears.
    afx::CWaitCursor wait;
    status = module_ ? module_->CallHost(kRequestRepair, 0, nullptr, 0, nullptr, nullptr, &changed)
                     : static_cast<DWORD>(kStatusTransportFailed);
  }
  // A call that succeeds but reports no change is shown as a failure too.
  if (status != kStatusOk || changed == 0)
    NgrdMessageBox(m_hWnd, 47, 39, MB_OK | MB_ICONWARNING);
  else
    NgrdMessageBox(m_hWnd, 46, 2, MB_OK | MB_ICONINFORMATION);
  EnableWindow(TRUE);
  EnableChildWindows(m_hWnd, TRUE);
  // The transparency controls stay off where windows cannot be layered.
  ApplyLayering();
}

// ---- The dialog --------------------------------------------------------------------

CNgrdSettingsDlg::CNgrdSettingsDlg(CUiModule* module, afx::CWnd* parent)
    : CNgrdDialog(IDD_NGRD_SETTINGS, parent), module_(module) {
  MapCommand(IDC_DEFAULTS, BN_CLICKED, [this] { OnDefaults(); });
}

void CNgrdSettingsDlg::LoadPages(const NgrdSettings& settings) {
  pop3_.Load(settings);
  http_.Load(settings);
  adv_.Load(settings);
}

BOOL CNgrdSettingsDlg::OnInitDialog() {
  CNgrdDialog::OnInitDialog();
  // The record takes 49500 bytes, so it lives on the heap rather than the stack. make_unique also
  // zeroes it, which covers the part beyond the head that the defaults do not clear.
  auto settings = std::make_unique<NgrdSettings>();
  // The result is not needed: if the key cannot be opened, the pages simply show the defaults.
  LoadNgrdSettings(settings.get(), true, kDialogMask);
  LoadPages(*settings);
  // Must come before the sheet is created, because the page asks the module for its state in
  // OnInitDialog.
  adv_.SetModule(module_);
  sheet_.AddPage(&pop3_);
  sheet_.AddPage(&http_);
  sheet_.AddPage(&adv_);
  // The control-parent style lets the Tab key move from the dialog into the controls of the nested
  // sheet.
  sheet_.Create(this, WS_CHILD | WS_VISIBLE | WS_TABSTOP, WS_EX_CONTROLPARENT);
  sheet_.ModifyStyleEx(0, WS_EX_CONTROLPARENT);
  SetWindowPos(sheet_.m_hWnd, 0, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return TRUE;
}

void CNgrdSettingsDlg::OnOK() {
  // Pages never opened have no window and are passed over; their lists are still those from Load.
  // The first page that refuses stops the save and leaves the dialog open.
  for (afx::CPropertyPage* page : {static_cast<afx::CPropertyPage*>(&pop3_), static_cast<afx::CPropertyPage*>(&http_),
                                   static_cast<afx::CPropertyPage*>(&adv_)})
    if (page->m_hWnd && !page->OnKillActive()) return;
  auto settings = std::make_unique<NgrdSettings>();
  // Read again rather than kept from opening, so a value no page carries, such as Enabled, goes
  // back as the registry holds it now. It also means restored defaults do not reset Enabled.
  LoadNgrdSettings(settings.get(), true, kDialogMask);
  pop3_.Save(settings.get());
  http_.Save(settings.get());
  adv_.Save(settings.get());
  if (!SaveNgrdSettings(settings.get(), kDialogMask)) {
    NgrdMessageBox(m_hWnd, 38, 39, MB_OK | MB_ICONERROR);
    // The dialog stays open with the pages intact, so the user can try again or cancel.
    return;
  }
  EndDialog(IDOK);
}

void CNgrdSettingsDlg::OnDefaults() {
  if (NgrdMessageBox(m_hWnd, 20, 45, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  auto settings = std::make_unique<NgrdSettings>();
  std::memset(settings.get(), 0, sizeof(NgrdSettings));
  DefaultNgrdSettings(settings.get(), kDialogMask);
  // The settings table has no default text for the active list, so it is built from the default
  // user agents.
  CUserAgentList agents;
  agents.LoadDefaults();
  char active[kActiveUaListChars];
  agents.ActiveText(active, kActiveUaListChars);
  AnsiToWide(active, settings->active_ua_list, kActiveUaListChars);
  // The pages now show the defaults, but the registry is untouched; cancelling still drops them.
  LoadPages(*settings);
}

std::intptr_t RunNgrdSettingsDialog(CUiModule* module) {
  // A null module is accepted: the dialog then has no panel window as its parent, and repair is
  // unavailable.
  CNgrdSettingsDlg dialog(module, afx::CWnd::FromHandle(module ? module->panel_window() : 0));
  return dialog.DoModal();
}

}  // namespace orvex::ngrd
