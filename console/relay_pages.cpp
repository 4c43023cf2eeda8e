/*
 * Shows and edits the early-warning choices: whether suspicious files are sent, whether statistics
 * are sent, and when. RelaySwitch ties one check box, a warning line and a three-page sub-sheet to
 * the window that owns it, and serves both the settings page and the first-run dialog. Callers
 * fill the page members before the window opens, the pages edit those same members through data
 * exchange, and the caller copies them back into KernelSettings after OK or apply. The sending
 * page alone talks to the service directly, polling a figure by timer and asking for an immediate
 * send. RelaySwitch::Init has to follow the owner's base OnInitDialog, since it reads the check
 * box that data exchange has just set.
 */
#include "console/relay_pages.h"

#include <algorithm>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "console/dialog_hooks.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/params_panel.h"
#include "platform/ui/choosers.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

constexpr UINT kSwitchId = 1062;
constexpr UINT kMoreId = 1182;
constexpr UINT kWarningId = 1189;
constexpr UINT kAboutTextId = 1179;
constexpr UINT kLinkId = 383;
constexpr DWORD kHelpContext = 1175;
constexpr UINT kHelpContextCommand = 1;

constexpr int kAboutString = 132;
constexpr int kGreetingString = 138;
constexpr int kRelayCaption = 139;
constexpr int kActivatedString = 140;
constexpr int kSendFailedString = 7420;
constexpr int kMoreTitle = 331;
constexpr int kMaskHeading = 548;
constexpr int kFolderTitle = 550;
constexpr int kFileFilter = 551;
constexpr int kStatisticsOffWarning = 602;
constexpr int kSamplesOffWarning = 603;

// A COLORREF is laid out 0x00BBGGRR, so 0x0000C6 is red 198 with no green or blue.
constexpr win::COLORREF kWarningColour = 0x0000C6;
constexpr win::COLORREF kWhite = 0xFFFFFF;
constexpr win::COLORREF kBlack = 0x000000;
// Loading and saving on the first run use this same mask, so a group that is written back has been
// read first.
constexpr std::uint32_t kFirstRunGroups = kKernelGroupMessages | kKernelGroupSamples;
constexpr DWORD kNeverSetSendType = 0xFFFFFFFF;
// Counted in characters, the terminating null included, as OPENFILENAMEW expects in nMaxFile.
constexpr DWORD kPathChars = 260;

// CRelayPPSample's controls.
constexpr UINT kModeFirst = 1145;
constexpr UINT kModeLast = 1147;
constexpr UINT kTimingFirst = 1149;
constexpr UINT kTimingLast = 1150;
constexpr UINT kMaskList = 1152;
constexpr UINT kMaskGroup = 1153;
constexpr UINT kAddId = 1154;
constexpr UINT kEditId = 1155;
constexpr UINT kRemoveId = 1156;
constexpr UINT kMailLabel = 1164;
constexpr UINT kMailEdit = 1165;
// Counts the terminating null, so the edit box accepts at most 79 characters (see DDV_MaxChars
// below).
constexpr int kMailChars = 80;
constexpr int kExcludeChars = 2048;

constexpr UINT kStatisticsCheck = 1063;
constexpr UINT kSendNowId = 1151;

// CExcludeDlg's.
constexpr UINT kExplanationId = 1154;
// 1154 to 1156 are also buttons on the list page. They do not clash, because a control id is
// looked up within one dialog.
constexpr UINT kMaskEdit = 1155;
constexpr UINT kFolderId = 1156;
constexpr UINT kFileId = 1157;

// For the WM_CTLCOLOR messages lparam is the handle of the control being painted, which is what
// callers pass here. A control that does not exist gives false.
bool IsItem(const afx::CWnd* owner, UINT id, win::LPARAM control) {
  const afx::CWnd* item = owner->GetDlgItem(static_cast<int>(id));
  return item && item->m_hWnd == static_cast<HWND>(control);
}

// Creates the brush on first use and keeps it in the caller's field. Colour messages come with
// each repaint and the system does not free the brush returned, so the owner deletes this single
// one in its destructor.
win::HBRUSH WhiteBrush(win::HBRUSH* brush) {
  if (!*brush) *brush = win::CreateSolidBrush(kWhite);
  return *brush;
}

// The request 23 sub-command with its empty second word; the service's status.
DWORD SuspiciousRequest(KernelLink* link, std::uint32_t sub, void* reply, DWORD capacity) {
  const std::uint32_t request[2] = {sub, 0};
  // Both callers take 0 as success. Send-now passes no reply buffer; the statistics call passes
  // room for one double.
  return link->KernelRequest(KERNEL_SUSPICIOUS_FILES, request, sizeof(request), reply, capacity);
}

}  // namespace

// Cuts at each bar and keeps empty pieces: "a||b" gives "a", "" and "b", and "a|" gives "a" and
// "". Empty text gives no masks at all rather than one empty mask, so an unset field shows an
// empty list.
std::vector<std::u16string> SplitExclusions(const std::u16string& text) {
  std::vector<std::u16string> masks;
  if (text.empty()) return masks;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find(u'|', start);
    // For "ab|c" the first pass takes 2 characters from 0 and moves start to 3; the second finds
    // no bar and takes the rest.
    masks.push_back(text.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start));
    if (bar == std::u16string::npos) return masks;
    start = bar + 1;
  }
}

// Writes the form SplitExclusions reads. The bar goes in only once there is text before it, so the
// result never begins with a separator: "a" and "b" give "a|b".
std::u16string JoinExclusions(const std::vector<std::u16string>& masks) {
  std::u16string text;
  for (const std::u16string& mask : masks) {
    if (!text.empty()) text += u'|';
    text += mask;
  }
  return text;
}

// ---- Suspicious files -------------------------------------------------------------

CRelayPPSample::CRelayPPSample() : CPropertyPage(446) {
  // The radio buttons are mapped as a range because a click on one of them can change what the
  // whole page allows.
  MapCommandRange(kModeFirst, kModeLast, win::BN_CLICKED, [this](UINT) { UpdateControls(); });
  MapCommandRange(kTimingFirst, kTimingLast, win::BN_CLICKED, [this](UINT) { UpdateControls(); });
  MapCommand(kAddId, win::BN_CLICKED, [this] { AddMask(); });
  MapCommand(kEditId, win::BN_CLICKED, [this] { EditMask(); });
  MapCommand(kRemoveId, win::BN_CLICKED, [this] { RemoveMasks(); });
  MapNotify(kMaskList, win::LVN_ITEMCHANGED, [this](win::NMHDR*, LRESULT*) { UpdateControls(); });
}

void CRelayPPSample::DoDataExchange(afx::CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  // Data exchange runs again on each UpdateData, but the list window may be subclassed only once.
  // It happens here, so list_ is attached by the time OnInitDialog goes on to use it.
  if (!list_.m_hWnd) list_.SubclassDlgItem(kMaskList, this);
  // The value is the zero-based index within the group, so ids 1145 to 1147 give 0 to 2. Zero is
  // the choice that sends nothing.
  afx::DDX_Radio(dx, static_cast<int>(kModeFirst), send_mode);
  afx::DDX_Text(dx, static_cast<int>(kMailEdit), mail);
  afx::DDV_MaxChars(dx, mail, kMailChars - 1);
  afx::DDX_Radio(dx, static_cast<int>(kTimingFirst), timing);
}

BOOL CRelayPPSample::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  win::RECT client{};
  list_.GetClientRect(&client);
  // Leaves room for the vertical scroll bar, so that its appearance in a long list does not force
  // a horizontal one as well.
  list_.InsertColumn(0, ConsoleString(kMaskHeading), win::LVCFMT_LEFT,
                     client.right - client.left - win::GetSystemMetrics(win::SM_CXVSCROLL));
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT);
  for (const std::u16string& mask : SplitExclusions(exclude)) list_.InsertItem(list_.GetItemCount(), mask);
  UpdateControls();
  return TRUE;
}

// Pulls the radio buttons into send_mode first, because the enabling below depends on the choice
// on screen, not the one last stored. Editing needs exactly one selected row; removing takes one
// or more.
void CRelayPPSample::UpdateControls() {
  UpdateData(TRUE);
  const bool sending = send_mode != 0;
  const UINT selected = list_.GetSelectedCount();
  for (UINT id : {kMaskList, kMaskGroup, kAddId, kMailLabel, kMailEdit}) EnableDlgControl(*this, id, sending);
  EnableDlgControl(*this, kEditId, sending && selected == 1);
  // The edge rule of the page: with nothing sent, none of the list's
  // buttons is live, a selection or not.
  EnableDlgControl(*this, kRemoveId, sending && selected >= 1);
}

void CRelayPPSample::AddMask() {
  CExcludeDlg dialog(u"", this);
  if (dialog.DoModal() != win::IDOK) return;
  const int row = list_.InsertItem(list_.GetItemCount(), dialog.mask);
  list_.SetItemState(row, win::LVIS_SELECTED | win::LVIS_FOCUSED, win::LVIS_SELECTED | win::LVIS_FOCUSED);
  list_.EnsureVisible(row, FALSE);
  list_.SetFocus();
  UpdateControls();
}

void CRelayPPSample::EditMask() {
  // Returns -1 when no row is selected; otherwise the search from -1 finds the first selected row.
  const int row = list_.GetNextItem(-1, win::LVNI_SELECTED);
  if (row < 0) return;
  CExcludeDlg dialog(list_.GetItemText(row, 0), this);
  if (dialog.DoModal() == win::IDOK) list_.SetItemText(row, 0, dialog.mask);
}

void CRelayPPSample::RemoveMasks() {
  // Runs from the last row up, since deleting a row shifts those after it. With rows 1 and 2
  // selected, 2 goes first and row 1 keeps its number.
  for (int row = list_.GetItemCount() - 1; row >= 0; --row)
    if (list_.GetItemState(row, win::LVIS_SELECTED) & win::LVIS_SELECTED) list_.DeleteItem(row);
  UpdateControls();
}

// The list control holds the masks while the page is open; exclude is rebuilt from it only here.
// Edits to the list therefore do not reach exclude until the page is applied.
BOOL CRelayPPSample::OnApply() {
  std::vector<std::u16string> masks;
  for (int row = 0; row < list_.GetItemCount(); ++row) masks.push_back(list_.GetItemText(row, 0));
  exclude = JoinExclusions(masks);
  return CPropertyPage::OnApply();
}

// ---- Statistics -------------------------------------------------------------------

CRelayPPStatistic::CRelayPPStatistic() : CPropertyPage(445) {}

void CRelayPPStatistic::DoDataExchange(afx::CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  afx::DDX_Check(dx, static_cast<int>(kStatisticsCheck), statistics);
  afx::DDX_Radio(dx, static_cast<int>(kTimingFirst), timing);
}

// ---- Sending ----------------------------------------------------------------------

CRelayPPSend::CRelayPPSend() : CPropertyPage(447) {
  MapCommand(kSendNowId, win::BN_CLICKED, [this] { SendNow(); });
}

void CRelayPPSend::DoDataExchange(afx::CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  afx::DDX_Check(dx, static_cast<int>(kSwitchId), log);
}

// A link set on the page takes precedence over the main window's. The result is null when there is
// neither, and callers must check for that.
KernelLink* CRelayPPSend::Link() const {
  if (link_) return link_;
  CMainWnd* main = MainWindow();
  return main ? &main->link() : nullptr;
}

BOOL CRelayPPSend::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // Repeats until OnDestroy. The first figure from the service comes with the first tick; until
  // then the page uses the value its owner put in statistics.
  SetTimer(kRefreshTimer, kRefreshMs);
  UpdateControls();
  return TRUE;
}

void CRelayPPSend::UpdateControls() {
  // The button is live only with a link, a figure other than zero and no send under way.
  EnableDlgControl(*this, kSendNowId, Link() != nullptr && statistics != 0.0 && !sending_);
}

// Makes the request at once but only remembers its outcome. The message comes when kSentTimer
// fires, kSentMs later, and sending_ keeps the button disabled until that message is dismissed.
void CRelayPPSend::SendNow() {
  KernelLink* link = Link();
  // A missing link counts as a failure, the same as a non-zero status from the service.
  send_failed_ = !link || SuspiciousRequest(link, kSuspiciousSendNow, nullptr, 0) != 0;
  SetTimer(kSentTimer, kSentMs);
  sending_ = true;
  UpdateControls();
}

// Both timers refresh the figure; kSentTimer then also ends the send begun by SendNow. Other ids
// go to the base class.
void CRelayPPSend::OnTimer(UINT_PTR id) {
  if (id != kRefreshTimer && id != kSentTimer) {
    CPropertyPage::OnTimer(id);
    return;
  }
  double figure = 0;
  // When the request fails the last figure stays, so one missed answer does not disable the
  // button.
  if (KernelLink* link = Link(); link && SuspiciousRequest(link, kSuspiciousStatistics, &figure, sizeof(figure)) == 0) {
    statistics = figure;
    UpdateControls();
  }
  if (id != kSentTimer) return;
  // Windows timers repeat, so this one is stopped before the message box opens. The box runs its
  // own message loop, and a live timer would tick again there and open a second box.
  KillTimer(kSentTimer);
  // A refused send-now is not reported as a started one.
  MessageBoxFromStrings(m_hWnd, send_failed_ ? kSendFailedString : kActivatedString, kRelayCaption,
                        send_failed_ ? win::MB_OK | win::MB_ICONERROR : win::MB_OK);
  sending_ = false;
  UpdateControls();
}

void CRelayPPSend::OnDestroy() {
  // The sent timer is started together with sending_, so there is none to stop when the flag is
  // clear.
  if (sending_) KillTimer(kSentTimer);
  KillTimer(kRefreshTimer);
  // A page made again later starts without a send in progress.
  sending_ = false;
}

// ---- One exclusion ----------------------------------------------------------------

CExcludeDlg::CExcludeDlg(const std::u16string& initial, afx::CWnd* parent) : CDialog(437, parent), mask(initial) {
  // Each change in the edit box rechecks OK, which keeps an empty mask from being confirmed.
  MapCommand(kMaskEdit, win::EN_CHANGE, [this] { UpdateOk(); });
  MapCommand(kFolderId, win::BN_CLICKED, [this] { ChooseFolder(); });
  MapCommand(kFileId, win::BN_CLICKED, [this] { ChooseFile(); });
}

void CExcludeDlg::DoDataExchange(afx::CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  afx::DDX_Text(dx, static_cast<int>(kMaskEdit), mask);
}

BOOL CExcludeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  UpdateOk();
  return TRUE;
}

void CExcludeDlg::UpdateOk() { EnableDlgControl(*this, win::IDOK, !GetDlgItemText(static_cast<int>(kMaskEdit)).empty()); }

void CExcludeDlg::ChooseFolder() {
  std::u16string folder;
  if (!PickFolder(this, kFolderTitle, &folder)) return;
  // Adds the backslash only where it is missing: "C:\Temp" becomes "C:\Temp\*.*", while the root
  // "C:\" becomes "C:\*.*" without a doubled one.
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  SetDlgItemText(static_cast<int>(kMaskEdit), folder + u"*.*");
  UpdateOk();
}

void CExcludeDlg::ChooseFile() {
  std::u16string filter = ConsoleString(kFileFilter);
  // The dialog wants its filter parts separated by nulls, whereas the string resource separates
  // them with bars. The replacement keeps the length, and c_str() adds the final null.
  std::replace(filter.begin(), filter.end(), u'|', u'\0');
  // Must start out empty, because GetOpenFileNameW reads the buffer as the initial file name
  // before it writes the chosen one.
  WCHAR file[kPathChars] = {};
  win::OPENFILENAMEW request{};
  request.lStructSize = sizeof(request);
  request.hwndOwner = m_hWnd;
  request.lpstrFilter = filter.c_str();
  request.lpstrFile = file;
  request.nMaxFile = kPathChars;
  request.Flags = win::OFN_EXPLORER | win::OFN_PATHMUSTEXIST | win::OFN_HIDEREADONLY;
  // Also false on cancel, in which case the mask already typed is left alone.
  if (!win::GetOpenFileNameW(&request)) return;
  SetDlgItemText(static_cast<int>(kMaskEdit), file);
  UpdateOk();
}

LRESULT CExcludeDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // The base class goes first to choose the background brush, which is returned unchanged. Only
  // the text colour is set afterwards, on the same device context.
  const LRESULT result = CDialog::WindowProc(message, wparam, lparam);
  if (message == win::WM_CTLCOLORSTATIC && IsItem(this, kExplanationId, lparam))
    win::SetTextColor(static_cast<win::HDC>(wparam), kWarningColour);
  return result;
}

// ---- The switch and its sub-sheet -----------------------------------------------------

RelaySwitch::RelaySwitch(afx::CWnd* owner) : owner_(owner) {
  owner_->MapCommand(kSwitchId, win::BN_CLICKED, [this] { OnSwitch(); });
  owner_->MapCommand(kMoreId, win::BN_CLICKED, [this] { RunMore(); });
  owner_->MapCommand(kLinkId, win::STN_CLICKED, [] {
    if (CMainWnd* main = MainWindow()) main->WinHelp(kHelpContext, kHelpContextCommand);
  });
}

// Reads the check box itself, not a stored value, so the owner's window has to exist.
bool RelaySwitch::switched_on() const { return owner_->IsDlgButtonChecked(static_cast<int>(kSwitchId)) != 0; }

void RelaySwitch::Init() {
  owner_->SetDlgItemText(static_cast<int>(kAboutTextId), ConsoleString(kAboutString));
  // Subclassed once per window, as Init may run again for an owner that is opened anew.
  if (!link_.m_hWnd) link_.SubclassDlgItem(kLinkId, owner_);
  // Resets the remembered text together with the control. ShowState skips the write when the text
  // is unchanged, so a value left from an earlier window would leave the new one without its
  // warning.
  warning_.clear();
  owner_->SetDlgItemText(static_cast<int>(kWarningId), warning_);
  ShowState();
}

// Switching on with both kinds off would send nothing, so both are turned on: samples in mode 2 on
// a server installation, 1 elsewhere. If either is already on, the user's choices stay, and
// switching off changes neither.
void RelaySwitch::OnSwitch() {
  if (switched_on() && !statistics_on() && !samples_on()) {
    statistic.statistics = 1;
    sample.send_mode = IsServerInstallation() ? 2 : 1;
  }
  ShowState();
}

// The sheet edits the member pages directly, so their values are copied beforehand and put back
// unless the sheet ends with OK.
void RelaySwitch::RunMore() {
  struct Kept {
    int send_mode, sample_timing, statistics, statistic_timing, log;
    std::u16string exclude, mail;
  } const kept{sample.send_mode, sample.timing, statistic.statistics, statistic.timing, send.log,
               sample.exclude, sample.mail};
  afx::CPropertySheet sheet(ConsoleString(kMoreTitle), owner_);
  sheet.m_psh_dwFlags |= afx::PSH_NOAPPLYNOW;
  sheet.AddPage(&sample);
  sheet.AddPage(&statistic);
  sheet.AddPage(&send);
  if (sheet.DoModal() == win::IDOK) {
    // With both kinds off after OK the switch has nothing left to turn on and is cleared.
    // CheckDlgButton sends no click, so OnSwitch does not run and turn them on again.
    if (!statistics_on() && !samples_on()) owner_->CheckDlgButton(static_cast<int>(kSwitchId), 0);
  } else {
    // Leaving a page keeps its values; a cancelled sheet must not.
    sample.send_mode = kept.send_mode;
    sample.timing = kept.sample_timing;
    sample.exclude = kept.exclude;
    sample.mail = kept.mail;
    statistic.statistics = kept.statistics;
    statistic.timing = kept.statistic_timing;
    send.log = kept.log;
  }
  ShowState();
}

// Warns only while the switch is on and exactly one kind is off, naming the one that is off. Both
// on, both off or the switch off give an empty line.
void RelaySwitch::ShowState() {
  const bool on = switched_on();
  EnableDlgControl(*owner_, kMoreId, on);
  std::u16string text;
  if (on && statistics_on() && !samples_on()) text = ConsoleString(kSamplesOffWarning);
  else if (on && !statistics_on() && samples_on()) text = ConsoleString(kStatisticsOffWarning);
  // Writes the control only when the text differs, which spares it a needless repaint.
  if (text == warning_) return;
  warning_ = text;
  owner_->SetDlgItemText(static_cast<int>(kWarningId), warning_);
}

bool RelaySwitch::IsWarning(win::LPARAM control) const { return IsItem(owner_, kWarningId, control); }

// ---- The settings sheet's page --------------------------------------------------------

CPropRelay::CPropRelay(SettingsSheetEdit* edit) : CPropertyPage(436), edit_(edit) {}

void CPropRelay::DoDataExchange(afx::CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  afx::DDX_Check(dx, static_cast<int>(kSwitchId), enabled_);
}

BOOL CPropRelay::OnInitDialog() {
  const KernelSettings& k = edit_->kernel;
  // The members are filled before the base call, because its data exchange copies enabled_ into
  // the check box. relay_.Init() comes after it, as it reads that box.
  enabled_ = edit_->early_warning ? 1 : 0;
  relay_.sample.send_mode = static_cast<int>(k.SampleEnable);
  relay_.sample.timing = static_cast<int>(k.SampleSendType);
  relay_.sample.exclude = FieldText(k.SampleExclude);
  relay_.sample.mail = FieldText(k.SampleMail);
  relay_.statistic.statistics = static_cast<int>(k.StatisticsEnabled);
  relay_.statistic.timing = static_cast<int>(k.StatisticSendType);
  relay_.send.log = static_cast<int>(k.SampleLog);
  relay_.send.statistics = edit_->suspicious_statistics;
  CPropertyPage::OnInitDialog();
  relay_.Init();
  return TRUE;
}

BOOL CPropRelay::OnApply() {
  KernelSettings& k = edit_->kernel;
  // The switch is stored apart from the choices, which are saved as they are even when it is off,
  // so switching on later finds them again. The first-run dialog differs: it stores zeros when
  // off.
  edit_->early_warning = relay_.switched_on();
  k.SampleEnable = static_cast<DWORD>(relay_.sample.send_mode);
  k.SampleSendType = static_cast<DWORD>(relay_.sample.timing);
  CopyString(k.SampleExclude, relay_.sample.exclude.c_str(), kExcludeChars);
  CopyString(k.SampleMail, relay_.sample.mail.c_str(), kMailChars);
  k.StatisticsEnabled = static_cast<DWORD>(relay_.statistic.statistics);
  k.StatisticSendType = static_cast<DWORD>(relay_.statistic.timing);
  k.SampleLog = static_cast<DWORD>(relay_.send.log);
  return CPropertyPage::OnApply();
}

LRESULT CPropRelay::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  const LRESULT result = CPropertyPage::WindowProc(message, wparam, lparam);
  if (message == win::WM_CTLCOLORSTATIC && relay_.IsWarning(lparam))
    win::SetTextColor(static_cast<win::HDC>(wparam), kWarningColour);
  return result;
}

// ---- The first run ------------------------------------------------------------------------

CRelayDlg::CRelayDlg(afx::CWnd* parent) : CDialog(441, parent) {}

// The window goes before the brush, since it may still paint with it.
CRelayDlg::~CRelayDlg() {
  if (m_hWnd) DestroyWindow();
  if (white_) win::DeleteObject(white_);
}

void CRelayDlg::DoDataExchange(afx::CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  afx::DDX_Check(dx, static_cast<int>(kSwitchId), enabled);
}

BOOL CRelayDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  relay_.Init();
  return TRUE;
}

LRESULT CRelayDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // Paints the dialog, its static texts and the surround of the one push button white. Returning
  // here bypasses the base class, so both colours and the brush have to be supplied.
  const bool colour = message == win::WM_CTLCOLORSTATIC || message == win::WM_CTLCOLORDLG ||
                      (message == win::WM_CTLCOLORBTN && IsItem(this, kMoreId, lparam));
  // The link keeps its own colours.
  if (!colour || IsItem(this, kLinkId, lparam)) return CDialog::WindowProc(message, wparam, lparam);
  const auto dc = static_cast<win::HDC>(wparam);
  win::SetTextColor(dc, relay_.IsWarning(lparam) ? kWarningColour : kBlack);
  win::SetBkColor(dc, kWhite);
  return static_cast<LRESULT>(WhiteBrush(&white_));
}

CRelayIntroDlg::CRelayIntroDlg(afx::CWnd* parent) : CDialog(448, parent) {}

CRelayIntroDlg::~CRelayIntroDlg() {
  if (m_hWnd) DestroyWindow();
  if (white_) win::DeleteObject(white_);
}

BOOL CRelayIntroDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(static_cast<int>(kAboutTextId), ConsoleString(kGreetingString));
  return TRUE;
}

// The same white painting as CRelayDlg, without a warning or link to set apart.
LRESULT CRelayIntroDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message != win::WM_CTLCOLORSTATIC && message != win::WM_CTLCOLORDLG)
    return CDialog::WindowProc(message, wparam, lparam);
  const auto dc = static_cast<win::HDC>(wparam);
  win::SetTextColor(dc, kBlack);
  win::SetBkColor(dc, kWhite);
  return static_cast<LRESULT>(WhiteBrush(&white_));
}

// Offers the feature once, to an administrator of an installation that is not managed. It shows
// the greeting, then the switch dialog, and records that the offer was made whichever way the
// dialog ends.
void OnFirstRelayMsg(HWND owner) {
  if (!IsUserAdmin() || IsManagedInstallation()) return;
  KernelSettings kernel{};
  // The early-warning group as well, so that what an earlier version
  // stored (its masks, its contact address) survives the save below.
  LoadKernelSettings(&kernel, kFirstRunGroups, 1);
  // With both kinds already on there is nothing to offer, and nothing is saved. With statistics on
  // but samples off the dialog still appears.
  if (kernel.FirstRelaySetting != 0 || (kernel.StatisticsEnabled > 0 && kernel.SampleEnable != 0)) return;

  afx::CWnd* parent = owner ? afx::CWnd::FromHandle(owner) : nullptr;
  CRelayIntroDlg intro(parent);
  // The result is not looked at: closing the greeting in any way leads on to the choice itself.
  intro.DoModal();

  CRelayDlg dialog(parent);
  RelaySwitch& relay = dialog.relay();
  // The dialog opens switched on with both kinds selected, whatever was stored. Timing, log, masks
  // and address come from the stored settings.
  dialog.enabled = 1;
  relay.statistic.statistics = 1;
  relay.sample.send_mode = IsServerInstallation() ? 2 : 1;
  // A send type that was never set takes its value from UpdateSendType() instead of handing
  // 0xFFFFFFFF to the radio group as an index.
  relay.sample.timing =
      static_cast<int>(kernel.SampleSendType == kNeverSetSendType ? UpdateSendType() : kernel.SampleSendType);
  relay.statistic.timing = static_cast<int>(kernel.StatisticSendType);
  relay.send.log = static_cast<int>(kernel.SampleLog);
  relay.sample.exclude = FieldText(kernel.SampleExclude);
  relay.sample.mail = FieldText(kernel.SampleMail);
  if (dialog.DoModal() == win::IDOK) {
    const bool on = dialog.enabled != 0;
    // Off is stored as zero in both kinds, while the timings, masks and address are kept for a
    // later change of mind.
    kernel.SampleEnable = on ? static_cast<DWORD>(relay.sample.send_mode) : 0;
    kernel.StatisticsEnabled = on ? static_cast<DWORD>(relay.statistic.statistics) : 0;
    kernel.SampleSendType = static_cast<DWORD>(relay.sample.timing);
    kernel.StatisticSendType = static_cast<DWORD>(relay.statistic.timing);
    kernel.SampleLog = static_cast<DWORD>(relay.send.log);
    CopyString(kernel.SampleExclude, relay.sample.exclude.c_str(), kExcludeChars);
    CopyString(kernel.SampleMail, relay.sample.mail.c_str(), kMailChars);
  }
  // Set after a cancel too, so the question does not return. In that case this is the only field
  // that differs from what was loaded.
  kernel.FirstRelaySetting = 1;
  SaveKernelSettings(&kernel, kFirstRunGroups);
}

// The table receives a plain pointer to a free function, so no object has to be kept alive for it.
void InstallRelayDialogs() { Dialogs().first_relay = &OnFirstRelayMsg; }

}  // namespace orvex::console
