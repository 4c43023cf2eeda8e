/*
 * Runs a modal dialog that edits one ScanSettings block on two pages. RunScannerSettings copies
 * the caller's block into the dialog, whose private copy both pages share through raw pointers,
 * and copies it back after IDOK only, so leaving the dialog any other way changes nothing. The
 * pages keep the user's choices in their controls until Store or StoreTarget writes them into the
 * shared copy. Code that changes the copy directly must have the pages show it again, or the next
 * store puts the old control values back. The allowed block decides which controls can be used.
 */
#include "console/scanner_settings_dlg.h"

#include <cstring>

#include "common/ui/action_radios.h"
#include "common/ui/extension_dialogs.h"
#include "console/gui_utilities.h"
#include "console/module_panel.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kScanPageId = 105;
constexpr UINT kActionPageId = 205;
constexpr UINT kDialogId = 206;
constexpr int kDefaultsButton = 1127;
constexpr UINT kHelpCommand = 57670;

// ---- The scan-parameter page's boxes ---------------------------------------------------

constexpr int kSignaturesBox = 1020;
constexpr int kHeuristicsBox = 1019;
constexpr int kExtensionsButton = 5;

// Ties a check box to one 32-bit word of a settings block, either through the member pointer or,
// when that is null, through the index of a scan target. The same row finds the word in the edited
// block and in the limits.
struct SettingBox {
  int id;
  std::uint32_t ScanSettings::*word;  // null: a target's enable word
  int target;
};
// ShowSettings and Store both walk this table, so a new row is at once greyed, ticked and saved
// with the others. A row with a member pointer carries -1 as its target, which BoxWord then never
// uses as an index.
constexpr SettingBox kSettingBoxes[] = {
    {kSignaturesBox, &ScanSettings::signatures_enable, -1},
    {kHeuristicsBox, &ScanSettings::heuristics_enable, -1},
    {1141, &ScanSettings::adv_heur_enable, -1},
    {1025, &ScanSettings::scan_app_adware, -1},
    {1026, &ScanSettings::scan_app_unsafe, -1},
    {1010, nullptr, kTargetArch},
    {1022, nullptr, kTargetSfx},
    {1021, nullptr, kTargetRtp},
    {1017, &ScanSettings::log_all, -1},
    // The sound alert is the word after log_all.
    {1018, &ScanSettings::unsaved_option4, -1},
};

// Returns a reference so that Store can assign through it. For the row {1010, nullptr,
// kTargetArch} it is targets[kTargetArch].enable.
std::uint32_t& BoxWord(ScanSettings* settings, const SettingBox& box) {
  return box.word ? settings->*box.word : settings->targets[box.target].enable;
}

std::uint32_t BoxWord(const ScanSettings* settings, const SettingBox& box) {
  return box.word ? settings->*box.word : settings->targets[box.target].enable;
}

void Enable(HWND dialog, int id, bool enabled) {
  win::EnableWindow(win::GetDlgItem(dialog, id), enabled ? win::TRUE : win::FALSE);
}

bool Checked(HWND dialog, int id) { return win::IsDlgButtonChecked(dialog, id) == win::BST_CHECKED; }

void Check(HWND dialog, int id, bool checked) {
  win::CheckDlgButton(dialog, id, checked ? win::BST_CHECKED : win::BST_UNCHECKED);
}

// ---- The action page's controls -----------------------------------------------------------

constexpr int kTargetCombo = 1039;
constexpr int kQuarantineBox = 1037;
constexpr int kUncleanableQuarantineBox = 1038;
constexpr int kCleanRadio = 0;
// The radio a word with no bit of its group shows (notify or ask).
constexpr int kStartRadio = 1;
// The controls of the cleaning methods 1-4: detection and uncleanable radio.
constexpr int kMethodControls[4][2] = {{1041, 1045}, {1042, 1049}, {1043, 1050}, {1044, 1051}};
// String ids indexed by target number. They don't ascend (index 3 holds 363, index 4 holds 360),
// so an entry's place in the list matters, not its value.
constexpr int kTargetNames[kScanTargetCount] = {357, 358, 359, 363, 360, 361, 362, 364};

// Gives the position in the table, not the control id, and -1 when no radio of the group is
// checked; BitOfRadio turns that -1 into 0.
template <std::size_t N>
int CheckedRadio(HWND dialog, const ActionRadio (&radios)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (Checked(dialog, radios[i].id)) return static_cast<int>(i);
  return -1;
}

template <std::size_t N>
void SelectRadio(HWND dialog, const ActionRadio (&radios)[N], int index) {
  // Sets each radio explicitly, since CheckDlgButton changes one button and leaves the rest of the
  // group alone. An index outside the table, such as -1, clears the group.
  for (std::size_t i = 0; i < N; ++i) Check(dialog, radios[i].id, static_cast<int>(i) == index);
}

// The last radio whose bit the word holds, else `start`.
template <std::size_t N>
int RadioOfWord(const ActionRadio (&radios)[N], std::uint32_t word, int start) {
  int found = start;
  // There is no early exit: with the bits of entries 0 and 1 both set, the result is 1.
  for (std::size_t i = 0; i < N; ++i)
    if (word & radios[i].bit) found = static_cast<int>(i);
  return found;
}

// The way back from RadioOfWord. No choice (-1) gives 0, and a word of 0 is later shown as
// kStartRadio, so an empty group doesn't come back empty.
template <std::size_t N>
std::uint32_t BitOfRadio(const ActionRadio (&radios)[N], int index) {
  return index >= 0 && index < static_cast<int>(N) ? radios[index].bit : 0;
}

}  // namespace

// ---- CSSPage -------------------------------------------------------------------------------

CSSPage::CSSPage() : CPropertyPage(kScanPageId), lists_(std::make_unique<ScanSettings>()) {
  // Each handler passes the id of its own box, so that MethodsRule knows which of the two to tick
  // again.
  MapCommand(kSignaturesBox, win::BN_CLICKED, [this] { MethodsRule(kSignaturesBox); });
  MapCommand(kHeuristicsBox, win::BN_CLICKED, [this] { MethodsRule(kHeuristicsBox); });
  MapCommand(kExtensionsButton, win::BN_CLICKED, [this] { OnExtensions(); });
}

// Only the pointers are kept, so the blocks and the table must live as long as the page can show
// or store them.
void CSSPage::SetSettings(ScanSettings* edited, const ScanSettings* limits, const DefaultExtensionTable* table) {
  edited_ = edited;
  limits_ = limits;
  table_ = table;
}

win::BOOL CSSPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  ShowSettings();
  return win::TRUE;
}

void CSSPage::ShowSettings() {
  // Without a window there is nothing to fill; OnInitDialog calls this again once the controls
  // exist.
  if (!m_hWnd || !edited_) return;
  for (const SettingBox& box : kSettingBoxes) {
    // A limit of zero, or no limits at all, greys the box but its value still shows. With a limit
    // of 0 and an edited word of 1 the user sees a greyed, ticked box, and Store writes the 1
    // back.
    Enable(m_hWnd, box.id, limits_ && BoxWord(limits_, box) != 0);
    Check(m_hWnd, box.id, BoxWord(edited_, box) != 0);
  }
  // The editor works without the engine's table only to show nothing.
  Enable(m_hWnd, kExtensionsButton, table_ != nullptr);
  // The page works on copies of the lists, so what the extension editor accepts reaches the edited
  // block only with Store.
  lists_->added = edited_->added;
  lists_->removed = edited_->removed;
  lists_->excluded = edited_->excluded;
  // Must follow the loop, because the rule looks at the boxes and not at the block. Passing 0
  // means that no box was just clicked.
  MethodsRule(0);
}

// Signature scanning and heuristics are never both off: the box just
// unticked (heuristics at opening) is ticked again, with a warning.
void CSSPage::MethodsRule(int unticked) {
  if (Checked(m_hWnd, kSignaturesBox) || Checked(m_hWnd, kHeuristicsBox)) return;
  // CheckDlgButton sends no BN_CLICKED, so ticking the box here doesn't run the rule a second
  // time.
  Check(m_hWnd, unticked ? unticked : kHeuristicsBox, true);
  win::MessageBoxW(m_hWnd, ConsoleString(517).c_str(), ConsoleString(478).c_str(), win::MB_OK | win::MB_ICONWARNING);
}

void CSSPage::OnExtensions() {
  if (!table_ || !edited_) return;
  // The editor reads and writes the lists of a whole block: the edited
  // block's values with the page's lists.
  auto scratch = std::make_unique<ScanSettings>(*edited_);
  // The page's lists may be newer than the block's if the editor was already used since the last
  // Store; without these copies a second visit would start from the old lists.
  scratch->added = lists_->added;
  scratch->removed = lists_->removed;
  scratch->excluded = lists_->excluded;
  CExtensionEditorDlg editor(this);
  editor.SetSettings(scratch.get());
  editor.SetDefaultTable(table_);
  // Any answer but IDOK drops the scratch block, and the page's lists stay as they were.
  if (editor.DoModal() != win::IDOK) return;
  lists_->added = scratch->added;
  lists_->removed = scratch->removed;
  lists_->excluded = scratch->excluded;
}

void CSSPage::Store() {
  if (!m_hWnd || !edited_) return;
  // Words are brought down to 0 or 1: a 2 in the block shows as a tick and is stored as 1. Greyed
  // boxes are stored too, with the value they show.
  for (const SettingBox& box : kSettingBoxes) BoxWord(edited_, box) = Checked(m_hWnd, box.id) ? 1 : 0;
  edited_->added = lists_->added;
  edited_->removed = lists_->removed;
  edited_->excluded = lists_->excluded;
  // No box stands for this word; storing the page sets it to 1 whatever it held before.
  edited_->heur_sensitivity = 1;
}

win::BOOL CSSPage::OnApply() {
  Store();
  return CPropertyPage::OnApply();
}

// ---- CActPage ------------------------------------------------------------------------------

CActPage::CActPage() : CPropertyPage(kActionPageId) {
  MapCommand(kTargetCombo, win::CBN_SELCHANGE, [this] {
    // The controls still show the old target here, so they must be saved before ShowTarget
    // overwrites them and moves shown_.
    StoreTarget(shown_);
    const int selection = static_cast<int>(win::SendDlgItemMessageW(m_hWnd, kTargetCombo, win::CB_GETCURSEL, 0, 0));
    if (selection < 0) return;
    // The item data holds the target number. The combo position can't serve as one, because
    // disabled targets are left out of the list.
    ShowTarget(static_cast<int>(win::SendDlgItemMessageW(m_hWnd, kTargetCombo, win::CB_GETITEMDATA, selection, 0)));
  });
  for (const ActionRadio& radio : kDetectionActionRadios)
    MapCommand(radio.id, win::BN_CLICKED, [this] { UpdateUncleanable(); });
}

bool CActPage::AnyTargetEnabled() const {
  if (!edited_) return false;
  for (const ScanTargetSettings& target : edited_->targets)
    if (target.enable) return true;
  return false;
}

win::BOOL CActPage::OnSetActive() {
  // Activation reads the edited block anew, so the combo follows the enable words as they stand
  // there at that moment.
  FillTargets();
  return CPropertyPage::OnSetActive();
}

win::BOOL CActPage::OnKillActive() {
  // FillTargets reloads the controls from the block when the page comes back, so choices not
  // stored here would be lost.
  StoreTarget(shown_);
  return win::TRUE;
}

win::LRESULT CActPage::WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // GetKeyState is negative while a key is down, so only help requested without Shift, Ctrl or Alt
  // goes to the main window; the rest takes the base class's path.
  if (message == win::WM_HELP && win::GetKeyState(win::VK_SHIFT) >= 0 && win::GetKeyState(win::VK_CONTROL) >= 0 &&
      win::GetKeyState(win::VK_MENU) >= 0) {
    if (afx::CWnd* main = afx::AfxGetMainWnd()) main->SendMessage(win::WM_COMMAND, kHelpCommand, 0);
    return win::TRUE;
  }
  return CPropertyPage::WindowProc(message, wparam, lparam);
}

void CActPage::FillTargets() {
  if (!m_hWnd || !edited_) return;
  HWND combo = win::GetDlgItem(m_hWnd, kTargetCombo);
  win::SendMessageW(combo, win::CB_RESETCONTENT, 0, 0);
  int selection = -1, first = -1;
  for (int t = 0; t < kScanTargetCount; ++t) {
    if (!edited_->targets[t].enable) continue;
    const std::u16string name = ConsoleString(kTargetNames[t]);
    const int at =
        static_cast<int>(win::SendMessageW(combo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(name.c_str())));
    // CB_ADDSTRING reports where the entry landed, and the target number is attached to exactly
    // that entry.
    win::SendMessageW(combo, win::CB_SETITEMDATA, at, t);
    if (first < 0) first = t;
    if (t == shown_) selection = at;
  }
  const bool any = first >= 0;
  // Enables or disables all child windows at once. ShowTarget has to run afterwards, since it
  // greys again what the limits forbid.
  for (HWND child = win::GetWindow(m_hWnd, win::GW_CHILD); child; child = win::GetWindow(child, win::GW_HWNDNEXT))
    win::EnableWindow(child, any ? win::TRUE : win::FALSE);
  if (!any) return;
  // The target shown last is no longer enabled, so the first enabled one replaces it: with shown_
  // at 2 and only targets 1 and 4 enabled, shown_ becomes 1.
  if (selection < 0) {
    shown_ = first;
    selection = 0;
  }
  win::SendMessageW(combo, win::CB_SETCURSEL, selection, 0);
  // CB_SETCURSEL sends no CBN_SELCHANGE, so the target has to be shown explicitly.
  ShowTarget(shown_);
}

void CActPage::ShowTarget(int index) {
  if (index < 0 || index >= kScanTargetCount) return;
  shown_ = index;
  const ScanTargetSettings& word = edited_->targets[index];
  const ScanTargetSettings& allowed = allowed_->targets[index];
  // A detection choice can be picked only if its bit is in the allowed action word; a forbidden
  // one that is already stored still shows as selected.
  for (const ActionRadio& radio : kDetectionActionRadios) Enable(m_hWnd, radio.id, (allowed.action & radio.bit) != 0);
  action_ = RadioOfWord(kDetectionActionRadios, word.action, kStartRadio);
  uncleanable_ = RadioOfWord(kUncleanableActionRadios, word.uncl_action, kStartRadio);
  // The quarantine bit shares the word with the radio's bit, so the two are taken apart here and
  // joined again in StoreTarget.
  quarantine_ = (word.action & kQuarantineActionBit) != 0;
  uncleanable_quarantine_ = (word.uncl_action & kQuarantineActionBit) != 0;
  Enable(m_hWnd, kQuarantineBox, (allowed.action & kQuarantineActionBit) != 0);
  SelectRadio(m_hWnd, kDetectionActionRadios, action_);
  SelectRadio(m_hWnd, kUncleanableActionRadios, uncleanable_);
  Check(m_hWnd, kQuarantineBox, quarantine_ != 0);
  Check(m_hWnd, kUncleanableQuarantineBox, uncleanable_quarantine_ != 0);
  // Comes last because it reads the choices back from the controls set above.
  UpdateUncleanable();
}

void CActPage::ReadControls() {
  action_ = CheckedRadio(m_hWnd, kDetectionActionRadios);
  uncleanable_ = CheckedRadio(m_hWnd, kUncleanableActionRadios);
  quarantine_ = Checked(m_hWnd, kQuarantineBox);
  uncleanable_quarantine_ = Checked(m_hWnd, kUncleanableQuarantineBox);
}

// The uncleanable choices exist only while the detection choice is to clean.
void CActPage::UpdateUncleanable() {
  ReadControls();
  const std::uint32_t allowed = allowed_->targets[shown_].uncl_action;
  const bool clean = action_ == kCleanRadio;
  // With any detection choice but kCleanRadio these are greyed, yet their checks stay and
  // StoreTarget still saves them, so going back to cleaning brings the earlier choice back.
  for (const ActionRadio& radio : kUncleanableActionRadios) Enable(m_hWnd, radio.id, clean && (allowed & radio.bit));
  Enable(m_hWnd, kUncleanableQuarantineBox, clean && (allowed & kQuarantineActionBit));
}

void CActPage::StoreTarget(int index) {
  // With every target disabled the controls show no target: nothing is
  // stored, so no target's words are overwritten by disabled controls.
  if (!m_hWnd || !edited_ || index < 0 || index >= kScanTargetCount || !AnyTargetEnabled()) return;
  ReadControls();
  ScanTargetSettings& word = edited_->targets[index];
  // The word is built from nothing: only the bit of the chosen radio and the quarantine bit
  // survive, and other bits it held are dropped.
  word.action = BitOfRadio(kDetectionActionRadios, action_) | (quarantine_ ? kQuarantineActionBit : 0);
  word.uncl_action = BitOfRadio(kUncleanableActionRadios, uncleanable_) | (uncleanable_quarantine_ ? kQuarantineActionBit : 0);
}

// ---- CScannerSettingsDlg -------------------------------------------------------------------

CScannerSettingsDlg::CScannerSettingsDlg(afx::CWnd* parent)
    : CDialog(kDialogId, parent),
      edited_(std::make_unique<ScanSettings>()),
      defaults_(std::make_unique<ScanSettings>()),
      allowed_(std::make_unique<ScanSettings>()) {
  MapCommand(kDefaultsButton, win::BN_CLICKED, [this] { OnDefaults(); });
}

// The three blocks are copied by value and must not be null. The table is not copied, so it has to
// outlive the dialog.
void CScannerSettingsDlg::SetSettings(const ScanSettings* settings, const ScanSettings* defaults,
                                      const ScanSettings* allowed, const DefaultExtensionTable* table) {
  *edited_ = *settings;
  *defaults_ = *defaults;
  *allowed_ = *allowed;
  table_ = table;
}

void CScannerSettingsDlg::SetMethodName(int k, const std::u16string& name) {
  // Methods count from 1 and the array from 0; other numbers are ignored. Names take effect in
  // OnInitDialog, so they must be set before the dialog runs.
  if (k >= 1 && k <= 4) method_names_[k - 1] = name;
}

void CScannerSettingsDlg::GetSettings(ScanSettings* out) const { *out = *edited_; }

win::BOOL CScannerSettingsDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The pages need their pointers before the sheet creates them, because ShowSettings does nothing
  // without an edited block.
  scan_page_.SetSettings(edited_.get(), allowed_.get(), table_);
  action_page_.SetSettings(edited_.get(), allowed_.get());
  sheet_.AddPage(&scan_page_);
  sheet_.AddPage(&action_page_);
  sheet_.Create(this, win::WS_CHILD | win::WS_VISIBLE | win::WS_TABSTOP, win::WS_EX_CONTROLPARENT);
  // Both pages made, the scan parameters in front.
  sheet_.SetActivePage(&action_page_);
  sheet_.SetActivePage(&scan_page_);
  win::SetWindowPos(sheet_.m_hWnd, 0, 0, 0, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
  // Works on the action page's controls, which exist only because that page was activated above.
  // Row k holds the two radios of method k + 1.
  for (int k = 0; k < 4; ++k)
    for (const int id : kMethodControls[k]) {
      HWND control = win::GetDlgItem(action_page_.m_hWnd, id);
      if (method_names_[k].empty())
        win::ShowWindow(control, win::SW_HIDE);
      else
        win::SetWindowTextW(control, method_names_[k].c_str());
    }
  return win::TRUE;
}

void CScannerSettingsDlg::OnOK() {
  // The scan page goes first: it writes the enable words of its targets, which StoreTarget checks
  // before it saves anything. Only the target on show needs saving, as the others were stored when
  // the combo moved off them.
  scan_page_.Store();
  action_page_.StoreTarget(action_page_.shown_target());
  EndDialog(win::IDOK);
}

void CScannerSettingsDlg::OnDefaults() {
  if (win::MessageBoxW(m_hWnd, ConsoleString(485).c_str(), ConsoleString(486).c_str(),
                       win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
    return;
  *edited_ = *defaults_;
  // The copy was overwritten in place, so the pages' pointers still hold. Both must show it again
  // now, or their old control values would replace the defaults at the next store.
  scan_page_.ShowSettings();
  action_page_.FillTargets();
}

int RunScannerSettings(win::HWND owner, ScanSettingsEdit* edit) {
  afx::CWnd* parent = owner ? afx::CWnd::FromHandle(owner) : nullptr;
  CScannerSettingsDlg dialog(parent);
  // Without a defaults record the settings passed in serve as the defaults, so that button returns
  // to the state at opening. Without extensions the table is null, which greys the extension
  // button.
  dialog.SetSettings(edit->settings, edit->defaults ? edit->defaults : edit->settings, edit->allowed,
                     edit->has_extensions ? edit->extensions : nullptr);
  // A missing name becomes an empty one, which hides that method's two radios.
  for (int k = 1; k <= 4; ++k) dialog.SetMethodName(k, edit->cleaning_names[k - 1] ? edit->cleaning_names[k - 1] : u"");
  const int answer = static_cast<int>(dialog.DoModal());
  if (answer == win::IDOK) dialog.GetSettings(edit->settings);
  return answer;
}

}  // namespace orvex::console
