#include "console/alert_dialogs.h"

#include <algorithm>
#include <cstring>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "common/ui/host_codes.h"
#include "console/host_callback.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "platform/locale.h"
#include "platform/text.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr int kActionTextChars = 32;
constexpr int kMinutesMaximum = 1440;
constexpr char16_t kAutoActionValue[] = u"LastSelectedAutoAction";

// Item-data colours of the details' rows.
constexpr DWORD kRowRed = 0x640000FF;
constexpr DWORD kRowBlue = 0x64FF4040;

void EnableControl(afx::CWnd& dialog, int id, bool enable) {
  if (afx::CWnd* control = dialog.GetDlgItem(id)) control->EnableWindow(enable ? TRUE : FALSE);
}
void ShowControl(afx::CWnd& dialog, int id, bool show) {
  if (afx::CWnd* control = dialog.GetDlgItem(id)) control->ShowWindow(show ? win::SW_SHOW : win::SW_HIDE);
}

}  // namespace

// ---- The alert window ----------------------------------------------------------------------------

CAlertDlg::CAlertDlg(CModulePanel* panel) : CSkinDlg(197), panel_(panel) {}

DWORD CAlertDlg::ShowAlert(const std::u16string& summary, const std::u16string& comment, const ResultItem* items,
                           int count, std::uint32_t event_flags, std::uint32_t offered, std::uint32_t check_flags,
                           bool skinned, std::uint32_t alert_flags) {
  summary_ = summary;
  comment_ = comment;
  items_ = items;
  count_ = count;
  event_flags_ = event_flags;
  check_flags_ = check_flags;
  alert_flags_ = alert_flags;
  skinned_ = skinned;
  may_close_ = (offered & kAlertMayClose) != 0;
  if (event_flags & kAlertSubmit) comment_ += ConsoleString(558);
  int used = 0;
  for (std::uint32_t action : kAlertActions) {
    if (used == 4) break;
    if (!(offered & action)) continue;
    slots_[used++] = {(event_flags & action) ? 0u : 4u, action};
  }
  for (; used < 4; ++used) slots_[used] = {1, 0};
  quarantine_ = (check_flags & kAlertQuarantine) != 0;
  submit_ = (check_flags & kAlertSubmit) != 0;
  const HWND before = win::GetActiveWindow();
  const std::intptr_t result = panel_->RunModalOnGuiThread(this);
  if (before) win::SetForegroundWindow(before);
  return Answer(result);
}

std::uint32_t CAlertDlg::Answer(std::intptr_t result) const {
  std::uint32_t answer = 0;
  if (result >= kAlertFirstAction && result < kAlertFirstAction + 4)
    answer = slots_[result - kAlertFirstAction].action;
  else if (result == kAlertClose)
    answer = kAlertClosed;
  else
    return 0;
  if (quarantine_) answer |= kAlertQuarantine;
  if (submit_) answer |= kAlertSubmitAnswer;
  return answer;
}

BOOL CAlertDlg::OnInitDialog() {
  CSkinDlg::OnInitDialog();
  afx::CString title;
  title.Format(ConsoleString(522).c_str(), panel_->DisplayName().c_str());
  SetWindowText(std::u16string(title.GetString()));
  SetCaptionText(1, ConsoleString(371));
  summary_label_.SubclassDlgItem(kAlertSummary, this);
  link_label_.SubclassDlgItem(1134, this);
  caption_label_.SubclassDlgItem(1028, this);
  caption_label_.weight = 700;
  SetDlgItemText(kAlertSummary, summary_);
  SetDlgItemText(kAlertComment, comment_);
  SetDlgItemText(1134, std::u16string(u"\x1B" u"BИнформаия о вирусе"));
  if (alert_flags_ & kAlertNoSuppression) ShowControl(*this, kAlertShowAgain, false);
  for (int i = 0; i < 4; ++i) {
    const int id = kAlertFirstAction + i;
    ShowControl(*this, id, !(slots_[i].state & 1));
    EnableControl(*this, id, !(slots_[i].state & 4));
    win::WCHAR caption[kActionTextChars] = {};
    if (slots_[i].action) panel_->GetActionText(slots_[i].action, caption, kActionTextChars, false);
    SetDlgItemText(id, caption);
  }
  EnableControl(*this, kAlertDetails, count_ > 1);
  // The skinned look needs layout 25151, which the skin does not carry yet.
  if (!(skinned_ && ApplySkinLayoutResource(25151, 0xFFFFFFFF))) RemoveSkinLayout(0xFFFFFFFF);
  CheckDlgButton(kAlertShowAgain, win::BST_CHECKED);
  CheckDlgButton(kAlertQuarantineBox, quarantine_ ? win::BST_CHECKED : win::BST_UNCHECKED);
  CheckDlgButton(kAlertSubmitBox, submit_ ? win::BST_CHECKED : win::BST_UNCHECKED);
  EnableControl(*this, kAlertQuarantineBox, (event_flags_ & kAlertQuarantine) != 0);
  EnableControl(*this, kAlertSubmitBox, (event_flags_ & kAlertSubmit) != 0);

  MapCommandRange(kAlertFirstAction, kAlertFirstAction + 3, win::BN_CLICKED, [this](UINT id) {
    StoreChecks();
    EndDialog(static_cast<int>(id));
  });
  MapCommand(kAlertClose, win::BN_CLICKED, [this] { OnClose(); });
  MapCommand(2000, win::BN_CLICKED, [this] { OnClose(); });
  MapCommand(kAlertShowAgain, win::BN_CLICKED, [this] { OnDisplayOptions(); });
  MapCommand(kAlertDetails, win::BN_CLICKED, [this] {
    CAlertDetailsDlg details;
    details.Show(skinned_, items_, count_, panel_->GetModuleInfo(), 0);
  });
  MapCommand(1006, win::BN_CLICKED, [this] { ShowWindow(win::SW_MINIMIZE); });
  MapCommand(1007, win::BN_CLICKED, [this] {
    if (CMainWnd* main = MainWindow()) main->ShowHelp(197, u"orvexcon.chm", m_hWnd);
  });
  win::SetForegroundWindow(m_hWnd);
  return TRUE;
}

void CAlertDlg::StoreChecks() {
  quarantine_ = IsDlgButtonChecked(kAlertQuarantineBox) == win::BST_CHECKED;
  submit_ = IsDlgButtonChecked(kAlertSubmitBox) == win::BST_CHECKED;
}

void CAlertDlg::OnClose() {
  if (!may_close_ && win::MessageBoxW(m_hWnd, ConsoleString(507).c_str(), ConsoleString(440).c_str(),
                                      win::MB_YESNO | win::MB_ICONWARNING) != win::IDYES)
    return;
  StoreChecks();
  EndDialog(kAlertClose);
}

void CAlertDlg::OnCancel() {
  if (may_close_) OnClose();
}

void CAlertDlg::OnDisplayOptions() {
  StoreChecks();
  const bool was_shown = true;  // the box ticks itself on the click; its state before
  CAlertDisplayDlg options(this);
  if (options.DoModal() != win::IDOK) {
    std::uint32_t until = 0, answer = 0;
    panel_->SuppressionPair(&until, &answer);
    CheckDlgButton(kAlertShowAgain, (until == 0) == was_shown ? win::BST_CHECKED : win::BST_UNCHECKED);
    return;
  }
  switch (options.choice) {
    case 1:
      panel_->SetSuppression(CModulePanel::Clock()() + static_cast<std::uint32_t>(options.minutes) * 60,
                             options.automatic_action);
      CheckDlgButton(kAlertShowAgain, win::BST_UNCHECKED);
      break;
    case 2:
      panel_->SetSuppression(kSuppressUntilRestart, options.automatic_action);
      CheckDlgButton(kAlertShowAgain, win::BST_UNCHECKED);
      break;
    default:
      panel_->SetSuppression(0, 0);
      CheckDlgButton(kAlertShowAgain, win::BST_CHECKED);
      break;
  }
}

// ---- Details ----------------------------------------------------------------------------------------

std::intptr_t CAlertDetailsDlg::Show(bool skinned, const ResultItem* items, int count, const ModuleInfoBlock* info,
                                     DWORD column_flags) {
  skinned_ = skinned;
  items_ = items;
  count_ = count;
  info_ = info;
  column_flags_ = column_flags;
  return DoModal();
}

BOOL CAlertDetailsDlg::OnInitDialog() {
  CSkinDlg::OnInitDialog();
  list_.SubclassDlgItem(1005, this);
  // Without the skin's layouts the plain look stays.
  if (!(skinned_ && ApplySkinLayoutResource(25102, 0xFFFFFFFF))) {
    ApplySkinLayoutResource(25202, 0xFFFFFFFF);
    list_.SetStyle(5);
  }
  list_.InsertColumn(0, ConsoleString(326).c_str(), win::LVCFMT_LEFT, 200);
  list_.InsertColumn(1, ConsoleString(327).c_str(), win::LVCFMT_LEFT, 150);
  if (column_flags_ & 1) {
    list_.InsertColumn(2, ConsoleString(328).c_str(), win::LVCFMT_LEFT, 150);
    list_.InsertColumn(3, ConsoleString(329).c_str(), win::LVCFMT_LEFT, 80);
  }
  ActionTextBlock texts;
  ActionTextsFromModuleInfo(info_, &texts);
  for (int i = 0; i < count_; ++i) {
    WCHAR object[2048] = {}, infection[512] = {}, action[1024] = {}, error[1024] = {};
    ResultTextOut out{{nullptr, 0}, {object, 2048}, {infection, 512}, {action, 1024}, {error, 1024}};
    const int status = FormatResultItem(i, items_, count_, &texts, 0x80004, &out);
    const int row = list_.InsertItem(i, object);
    list_.SetItemText(row, 1, infection);
    if (column_flags_ & 1) {
      list_.SetItemText(row, 2, action);
      list_.SetItemText(row, 3, error);
    }
    const DWORD colour = status == kResultInfected || status == kResultActionFailed ? kRowRed
                         : status == kResultError                                  ? kRowBlue
                                                                                    : 0;
    list_.SetItemData(row, colour);
  }
  MapCommand(1001, win::BN_CLICKED, [this] { EndDialog(win::IDOK); });
  MapCommand(2000, win::BN_CLICKED, [this] { EndDialog(win::IDCANCEL); });
  MapCommand(1007, win::BN_CLICKED, [this] {
    if (CMainWnd* main = MainWindow()) main->ShowHelp(204, u"orvexcon.chm", m_hWnd);
  });
  return TRUE;
}

// ---- Display options ----------------------------------------------------------------------------------

int ReadAlertMinutes(const std::u16string& text) {
  win::WCHAR separator[8] = {};
  win::GetLocaleInfoW(win::LOCALE_USER_DEFAULT, win::LOCALE_STHOUSAND, separator, 8);
  const std::u16string cut(separator);
  long long value = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!cut.empty() && text.compare(i, cut.size(), cut) == 0) {
      i += cut.size();
      continue;
    }
    if (text[i] < u'0' || text[i] > u'9') break;
    value = std::min<long long>(value * 10 + (text[i] - u'0'), kMinutesMaximum);
    ++i;
  }
  return static_cast<int>(std::clamp<long long>(value, 1, kMinutesMaximum));
}

CAlertDisplayDlg::CAlertDisplayDlg(CAlertDlg* alert) : afx::CDialog(236), alert_(alert) {}

BOOL CAlertDisplayDlg::OnInitDialog() {
  afx::CDialog::OnInitDialog();
  CModulePanel* panel = alert_->panel();
  {
    RegistryKey key(ProfileOpen(panel->key_name().c_str(), nullptr, 0, u"Scanner", 0));
    DWORD value = 0;
    if (key.get() && ReadRegistryDword(key.get(), kAutoActionValue, &value)) automatic_action = value;
  }
  CheckDlgButton(1079, (automatic_action & kAlertQuarantine) ? win::BST_CHECKED : win::BST_UNCHECKED);
  std::u16string title = panel->ModuleText(80);
  if (title.size() > 255) title.resize(255);
  win::WCHAR text[512] = {};
  FormatResourceTemplate(text, 512, 468, u"<NAME>", title.c_str());
  SetDlgItemText(1009, text);
  actions_.SubclassDlgItem(1055, this);
  spin_.SubclassDlgItem(1103, this);
  spin_.SetRange32(1, kMinutesMaximum);
  updating_ = true;
  SetDlgItemText(1102, win::WideFromUtf8(std::to_string(minutes)));
  updating_ = false;
  CheckDlgButton(1058 + (choice == 0 ? 0 : choice + 1), win::BST_CHECKED);

  auto add = [&](const std::u16string& caption, DWORD data) {
    const int index = actions_.AddString(caption.c_str());
    actions_.SetItemData(index, data);
    if (data && data == (automatic_action & 0xFFF)) actions_.SetCurSel(index);
  };
  add(ConsoleString(469), 0);
  actions_.SetCurSel(0);
  add(alert_->GetDlgItemText(kAlertClose), kAlertClosed);
  for (int i = 0; i < 4; ++i) {
    afx::CWnd* button = alert_->GetDlgItem(kAlertFirstAction + i);
    if (button && (button->GetStyle() & win::WS_VISIBLE)) add(alert_->GetDlgItemText(kAlertFirstAction + i), alert_->slot(i).action);
  }
  afx::CWnd* box = alert_->GetDlgItem(kAlertQuarantineBox);
  quarantine_possible_ = box && box->IsWindowEnabled();
  for (int id : {1058, 1060, 1061}) MapCommand(id, win::BN_CLICKED, [this] { UpdateStates(); });
  MapCommand(1055, win::CBN_SELCHANGE, [this] { UpdateStates(); });
  MapCommand(1102, win::EN_CHANGE, [this] { OnMinutesChanged(); });
  UpdateStates();
  return TRUE;
}

void CAlertDisplayDlg::OnMinutesChanged() {
  if (updating_) return;
  minutes = ReadAlertMinutes(GetDlgItemText(1102));
  const std::u16string shown = win::WideFromUtf8(std::to_string(minutes));
  if (GetDlgItemText(1102) != shown) {
    updating_ = true;
    SetDlgItemText(1102, shown);
    updating_ = false;
  }
}

void CAlertDisplayDlg::UpdateStates() {
  choice = IsDlgButtonChecked(1060) == win::BST_CHECKED ? 1 : IsDlgButtonChecked(1061) == win::BST_CHECKED ? 2 : 0;
  const bool acting = choice != 0;
  for (int id : {1104, 1100, 1055}) EnableControl(*this, id, acting);
  EnableControl(*this, 1079, acting && quarantine_possible_);
  EnableControl(*this, 1102, choice == 1);
  EnableControl(*this, 1103, choice == 1);
  const int selected = actions_.GetCurSel();
  const DWORD data = selected >= 0 ? static_cast<DWORD>(actions_.GetItemData(selected)) : 0;
  EnableControl(*this, win::IDOK, !acting || data != 0);
}

void CAlertDisplayDlg::OnOK() {
  UpdateStates();
  const int selected = actions_.GetCurSel();
  const DWORD data = selected >= 0 ? static_cast<DWORD>(actions_.GetItemData(selected)) : 0;
  if (choice != 0 && !data) return;
  minutes = ReadAlertMinutes(GetDlgItemText(1102));
  automatic_action = data | (IsDlgButtonChecked(1079) == win::BST_CHECKED ? kAlertQuarantine : 0);
  RegistryKey key(ProfileOpen(alert_->panel()->key_name().c_str(), nullptr, 1, u"Scanner", 0));
  if (key.get()) WriteRegistryDword(key.get(), kAutoActionValue, automatic_action);
  EndDialog(win::IDOK);
}

// ---- Notification formats ---------------------------------------------------------------------------------

BOOL CNotifyFormatDlg::OnInitDialog() {
  afx::CDialog::OnInitDialog();
  // The language resources decide which options this language has.
  for (int id : {1046, 1047, 1140}) ShowControl(*this, id, !GetDlgItemText(id).empty());
  Show();
  for (int id : {1141, 1143, 1051})
    MapCommand(id, win::EN_CHANGE, [this] {
      if (!showing_) changed = true;
    });
  MapCommand(1047, win::BN_CLICKED, [this] { changed = true; });
  MapCommand(1140, win::BN_CLICKED, [this] { changed = true; });
  MapCommand(1046, win::BN_CLICKED, [this] {
    changed = true;
    UpdateStates();
  });
  MapCommand(1021, win::BN_CLICKED, [this] { OnDefaults(); });
  return TRUE;
}

void CNotifyFormatDlg::Show() {
  showing_ = true;
  SetDlgItemText(1141, virus_format);
  SetDlgItemText(1143, other_format);
  SetDlgItemText(1051, win::WideFromUtf8(std::to_string(interval)));
  CheckDlgButton(1046, local_letters ? win::BST_CHECKED : win::BST_UNCHECKED);
  CheckDlgButton(1047, local_encoding ? win::BST_CHECKED : win::BST_UNCHECKED);
  CheckDlgButton(1140, third_option ? win::BST_CHECKED : win::BST_UNCHECKED);
  showing_ = false;
  UpdateStates();
}

void CNotifyFormatDlg::UpdateStates() {
  EnableControl(*this, 1051, network_in_use);
  EnableControl(*this, 1046, mail_in_use);
  EnableControl(*this, 1140, mail_in_use);
  EnableControl(*this, 1047, mail_in_use && IsDlgButtonChecked(1046) == win::BST_CHECKED);
}

void CNotifyFormatDlg::OnDefaults() {
  if (win::MessageBoxW(m_hWnd, ConsoleString(504).c_str(), ConsoleString(486).c_str(),
                       win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
    return;
  // The control centre's own module knows the formats (its command 21).
  std::u16string* formats[2] = {&virus_format, &other_format};
  for (std::uint32_t kind = 0; kind < 2; ++kind) {
    std::vector<char16_t> reply(1024 + 1, 0);
    DWORD length = 2048, result = 0;
    const DWORD status = HostCallback(kControlCentreModuleId, 0, 0, 21, &kind, sizeof(kind), reply.data(), &length,
                                      &result);
    *formats[kind] = status == kStatusOk ? std::u16string(reply.data()) : std::u16string();
  }
  interval = 60;
  local_letters = 0;
  local_encoding = 0;
  changed = true;
  Show();
}

void CNotifyFormatDlg::OnOK() {
  virus_format = GetDlgItemText(1141);
  other_format = GetDlgItemText(1143);
  local_letters = IsDlgButtonChecked(1046) == win::BST_CHECKED;
  local_encoding = IsDlgButtonChecked(1047) == win::BST_CHECKED;
  third_option = IsDlgButtonChecked(1140) == win::BST_CHECKED;
  interval = 0;
  for (char16_t c : GetDlgItemText(1051)) {
    if (c < u'0' || c > u'9') break;
    interval = std::min(interval * 10 + (c - u'0'), 1000000);
  }
  EndDialog(win::IDOK);
}

}  // namespace orvex::console
