/*
 * Shows an alert about scan results and the dialogs opened from it, and edits notification
 * formats. ShowAlert stores its arguments, turns the offered actions into four button slots and
 * runs the window modally; the clicked id and the boxes' ticks, saved before the window goes,
 * become the answer bits. From the alert open a list of the result items and a dialog that
 * suppresses further alerts for some minutes or until restart, with an automatic action in their
 * place. The notification dialog stands apart: its fields are filled before it runs and hold the
 * result after OK.
 */
#include "console/alert_dialogs.h"

#include <algorithm>
#include <cstring>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "common/ui/host_codes.h"
#include "console/gui_utilities.h"
#include "console/host_callback.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "platform/locale.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr int kActionTextChars = 32;
// Upper end of both the spin control's range and a typed number; 1440 minutes are 24 hours.
constexpr int kMinutesMaximum = 1440;
// Registry value in the module's "Scanner" profile key; it holds the last automatic action
// together with the quarantine bit.
constexpr char16_t kAutoActionValue[] = u"LastSelectedAutoAction";

constexpr int kActionTipChars = 256;
constexpr int kAlertAnimation = 1018;
constexpr int kAlertInfoLink = 1134;
constexpr UINT kAlertClip = 1000;
// The position in this table is also the index into ticked_ and picks the pictures in
// SkinCheckBoxes, so the order matters.
constexpr int kAlertCheckBoxes[3] = {kAlertQuarantineBox, kAlertShowAgain, kAlertSubmitBox};

constexpr std::uint32_t G(std::uint32_t id) { return kGifImage | id; }

// The alert's and the details' skin buttons.
constexpr SkinButtonEntry kAlertButtons[] = {
    {1007, 0, 0, {G(20270), G(20271), G(20272), G(20273), 0}},
    {kAlertClose, 0, 0, {G(20260), G(20261), G(20262), G(20263), 0}},
    {kAlertDetails, 0, 0, {G(20250), G(20251), G(20252), G(20253), G(20254)}},
    {2000, 0, 0, {G(20310), G(20311), G(20312), G(20313), G(20314)}},
    {1006, 0, 0, {G(20300), G(20301), G(20302), G(20303), G(20304)}},
    {0, 0, 0, {}},
};
constexpr SkinButtonEntry kDetailsButtons[] = {
    {1007, 0, 0, {G(20140), G(20141), G(20142), G(20143), 0}},
    {1001, 0, 0, {G(20130), G(20131), G(20132), G(20133), 0}},
    {0, 0, 0, {}},
};

// The action buttons' frames by position (five each from here, 10 apart),
// and the icons and masks of the standard actions and of custom actions
// without pictures of their own.
constexpr std::uint32_t kActionFrames = 22100;
// Pictures of one action, one per button state, with the mask of each state at the same index.
struct ActionIcons {
  std::uint32_t action;
  std::uint32_t images[kStateCount], masks[kStateCount];
};
constexpr ActionIcons kStandardActionIcons[] = {
    {0x2, {23103, 23104, 23101, 23100, 23102}, {23118, 23119, 23116, 23115, 23117}},
    {0x8, {23113, 23111, 23110, 23114, 23112}, {23128, 23126, 23125, 23129, 23127}},
    {0x10, {23108, 23106, 23105, 23109, 23107}, {23123, 23121, 23120, 23124, 23122}},
};
// The action is 0 because this set is never looked up; SkinActionButtons starts from it and
// replaces it when it finds something better.
constexpr ActionIcons kCustomActionIcons = {0, {23143, 23144, 23141, 23140, 23142}, {23148, 23149, 23146, 23145, 23147}};
// The check boxes unticked and ticked: normal, disabled and hover, from
// 22010, 22020 and 22030.
constexpr std::uint32_t kCheckImages = 22010;

// Item-data colours of the details' rows.
constexpr DWORD kRowRed = 0x640000FF;
// The low three bytes are a COLORREF, blue-green-red from the top: blue FF, green 40, red 40.
constexpr DWORD kRowBlue = 0x64FF4040;

// A control the dialog does not have is skipped, so callers need not know which template or layout
// is in use.
void ShowControl(afx::CWnd& dialog, int id, bool show) {
  if (afx::CWnd* control = dialog.GetDlgItem(id)) control->ShowWindow(show ? win::SW_SHOW : win::SW_HIDE);
}

// Help of the alert and its details (the dialog's id is the context),
// noted so that the window's end closes the help windows it opened.
void OpenAlertHelp(afx::CWnd& window, DWORD context, bool* opened) {
  if (CMainWnd* main = MainWindow()) main->ShowHelp(context, u"orvexcon.chm", window.m_hWnd);
  *opened = true;
}

// WM_HELP and WM_DESTROY of both windows; true when the message is done.
bool AlertHelpMessage(afx::CWnd& window, DWORD context, bool* opened, UINT message) {
  if (message == win::WM_HELP) {
    OpenAlertHelp(window, context, opened);
    return true;
  }
  // Destruction falls through to false, so the base class still gets the message and can clean up.
  if (message == win::WM_DESTROY && *opened) win::HtmlHelpW(0, nullptr, win::HH_CLOSE_ALL, 0);
  return false;
}

}  // namespace

// ---- The alert window ----------------------------------------------------------------------------

CAlertDlg::CAlertDlg(CModulePanel* panel) : CSkinDlg(197), panel_(panel) { SetSkinButtonTable(kAlertButtons); }

CAlertDlg::~CAlertDlg() {
  // The brush exists only after a skinned start; the plain look leaves it null.
  if (info_brush_) win::DeleteObject(info_brush_);
}

// Gives the ticked counterpart of one of the three check boxes, and null for every other id.
const CSkinButton* CAlertDlg::TickedPartner(int id) const {
  for (int i = 0; i < 3; ++i)
    if (kAlertCheckBoxes[i] == id) return &ticked_[i];
  return nullptr;
}

DWORD CAlertDlg::ShowAlert(const std::u16string& summary, const std::u16string& comment, const ResultItem* items,
                           int count, std::uint32_t event_flags, std::uint32_t offered, std::uint32_t check_flags,
                           bool skinned, std::uint32_t alert_flags) {
  // The items are kept by pointer, not copied, so the caller's array must live until this call
  // returns. The strings are copies because the comment may be extended below.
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
  // At most four actions get a button, in the order of kAlertActions; further offered ones are
  // dropped. State 0 is a usable button and 4 a greyed one: an action that is in offered but not
  // in event_flags is shown and cannot be clicked.
  for (std::uint32_t action : kAlertActions) {
    if (used == 4) break;
    if (!(offered & action)) continue;
    slots_[used++] = {(event_flags & action) ? 0u : 4u, action};
  }
  // State 1 hides the button, and action 0 keeps it out of the caption and skin code.
  for (; used < 4; ++used) slots_[used] = {1, 0};
  quarantine_ = (check_flags & kAlertQuarantine) != 0;
  submit_ = (check_flags & kAlertSubmit) != 0;
  // Remembered so that the window that was active before the alert comes back to the front
  // afterwards.
  const HWND before = win::GetActiveWindow();
  const std::intptr_t result = panel_->RunModalOnGuiThread(this);
  if (before) win::SetForegroundWindow(before);
  return Answer(result);
}

// Maps the dialog's end code to the caller's bits. A result of kAlertFirstAction + 2 gives the
// action of slots_[2], and the close button gives kAlertClosed. Other codes, such as a dialog that
// could not run, give 0 without the check box bits, so 0 means no answer.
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
  // The slot's state bits are tested separately: bit 1 hides the button, bit 4 greys it. An empty
  // slot gets an empty caption.
  for (int i = 0; i < 4; ++i) {
    const int id = kAlertFirstAction + i;
    ShowControl(*this, id, !(slots_[i].state & 1));
    EnableDlgControl(*this, id, !(slots_[i].state & 4));
    win::WCHAR caption[kActionTextChars] = {};
    if (slots_[i].action) panel_->GetActionText(slots_[i].action, caption, kActionTextChars, false);
    SetDlgItemText(id, caption);
  }
  // With a single item the summary and comment have to do; the list opens from two items on.
  EnableDlgControl(*this, kAlertDetails, count_ > 1);
  // The skin is used only when it was asked for and its layout loads. Otherwise skinned_ is
  // cleared as well, so that the colour handling and the details window opened later follow the
  // plain look too.
  if (skinned_ && ApplySkinLayoutResource(25151, kSkinAllFeatures)) {
    for (int id : {1006, 2000}) ShowControl(*this, id, true);
    for (int id : {1032, 1034, 1028}) ShowControl(*this, id, false);
    SkinActionButtons();
    SkinCheckBoxes();
    SkinDialogButtons(true);
    // Background of the information link, handed out in WindowProc. The mask clears the top byte,
    // which has to be zero in a plain RGB COLORREF.
    info_brush_ = win::CreateSolidBrush(SkinColour(4) & 0xFFFFFF);
    StartAnimation();
  } else {
    skinned_ = false;
    RemoveSkinLayout(kSkinAllFeatures);
    SetSkinColour(kSkinFrameColour, win::GetSysColor(win::COLOR_BTNSHADOW));
  }
  CheckDlgButton(kAlertShowAgain, win::BST_CHECKED);
  CheckDlgButton(kAlertQuarantineBox, quarantine_ ? win::BST_CHECKED : win::BST_UNCHECKED);
  CheckDlgButton(kAlertSubmitBox, submit_ ? win::BST_CHECKED : win::BST_UNCHECKED);
  // Ticking and enabling are independent: check_flags sets the tick, event_flags decides whether
  // the user may change it. A greyed box that is ticked still counts in the answer.
  EnableDlgControl(*this, kAlertQuarantineBox, (event_flags_ & kAlertQuarantine) != 0);
  EnableDlgControl(*this, kAlertSubmitBox, (event_flags_ & kAlertSubmit) != 0);

  MapCommandRange(kAlertFirstAction, kAlertFirstAction + 3, win::BN_CLICKED, [this](UINT id) {
    // The ticks must be read before the dialog ends, because Answer runs when the controls are
    // gone.
    StoreChecks();
    EndDialog(static_cast<int>(id));
  });
  MapCommand(kAlertClose, win::BN_CLICKED, [this] { OnClose(); });
  MapCommand(2000, win::BN_CLICKED, [this] { OnClose(); });
  MapCommand(kAlertShowAgain, win::BN_CLICKED, [this] { OnDisplayOptions(); });
  MapCommand(kAlertDetails, win::BN_CLICKED, [this] {
    CAlertDetailsDlg details;
    // Column flags 0 leave the list with two columns, object and infection.
    details.Show(skinned_, items_, count_, panel_->GetModuleInfo(), 0);
  });
  MapCommand(1006, win::BN_CLICKED, [this] { ShowWindow(win::SW_MINIMIZE); });
  MapCommand(1007, win::BN_CLICKED, [this] { OpenAlertHelp(*this, 197, &help_opened_); });
  win::SetForegroundWindow(m_hWnd);
  return TRUE;
}

// Dresses the visible action buttons. The frame depends on the button's position, the icon on its
// action, so the same action can have another frame when fewer actions are offered before it.
void CAlertDlg::SkinActionButtons() {
  const CSkinButton::SkinTexts common = SkinButtonTexts(true);
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t action = slots_[i].action;
    if ((slots_[i].state & 1) || !action) continue;
    const UINT id = static_cast<UINT>(kAlertFirstAction + i);
    CSkinButton* button = MakeSkinButton(id);
    if (!button) continue;
    ButtonImages icons = SkinImageSet(kCustomActionIcons.images, kCustomActionIcons.masks);
    bool standard = false;
    for (const ActionIcons& set : kStandardActionIcons)
      if (set.action == action) {
        icons = SkinImageSet(set.images, set.masks);
        standard = true;
      }
    if (!standard) {
      // 0x100 to 0x800: the module's own pictures when it has them.
      int kind = 0;
      while (kind < 3 && (0x100u << kind) != action) ++kind;
      // The loop turns the action bit into an index: 0x100 gives 0, 0x200 gives 1, 0x400 gives 2,
      // and whatever is left, such as 0x800, gives 3.
      const ButtonImages own = panel_->GetActionImages(kind);
      // An empty first picture means the module has none for this action, and the general custom
      // icons stay.
      if (own.images[0]) icons = own;
    }
    win::WCHAR caption[kActionTipChars] = {}, tip[kActionTipChars] = {};
    panel_->GetActionText(action, caption, kActionTipChars, false);
    panel_->GetActionText(action, tip, kActionTipChars, true);
    CSkinButton::SkinTexts texts = common;
    texts.caption = caption;
    texts.module = icons.module;
    texts.images = icons.images;
    texts.masks = icons.masks;
    std::uint32_t frames[kStateCount];
    // For the third button (i = 2) and state 3 this is 22100 + 20 + 3 = 22123.
    for (int k = 0; k < kStateCount; ++k) frames[k] = G(kActionFrames + 10 * static_cast<std::uint32_t>(i) + k);
    button->SetSkinImages(frames, texts);
    SendMessage(WM_SKIN_TOOLTIP, id, reinterpret_cast<win::LPARAM>(tip));
  }
}

// Each box becomes a pair of skin buttons: the control itself carries the unticked look, and the
// entry of ticked_ at the same index carries the ticked one.
void CAlertDlg::SkinCheckBoxes() {
  const CSkinButton::SkinTexts common = SkinButtonTexts(true);
  for (int i = 0; i < 3; ++i) {
    const int id = kAlertCheckBoxes[i];
    CSkinButton* box = MakeSkinButton(static_cast<UINT>(id));
    if (!box) continue;
    // Normal, disabled and hover: slots 0, 3 and 4.
    const std::uint32_t first = kCheckImages + 10 * static_cast<std::uint32_t>(i);
    // Six pictures in a row per box: for the second one, 22020 to 22022 are unticked and 22023 to
    // 22025 ticked, each in the order normal, disabled, hover.
    const std::uint32_t unticked[kStateCount] = {G(first), 0, 0, G(first + 1), G(first + 2)};
    const std::uint32_t ticked[kStateCount] = {G(first + 3), 0, 0, G(first + 4), G(first + 5)};
    CSkinButton::SkinTexts texts = common;
    texts.caption = GetDlgItemText(id);
    // The ampersand marks the keyboard mnemonic in the dialog resource and would otherwise be part
    // of the caption.
    std::erase(texts.caption, u'&');
    texts.control_id = static_cast<UINT>(id);
    box->SetSkinImages(unticked, texts);
    texts.size_to_image = false;
    ticked_[i].SetSkinImages(ticked, texts);
    // The box is given the address of a member, which lives as long as the dialog object.
    box->SetCheckedPartner(&ticked_[i]);
  }
}

// The clip under the caption: the caption's label moves onto the
// animation at the same place on the screen and the clip plays for ever.
void CAlertDlg::StartAnimation() {
  CWnd* animation = GetDlgItem(kAlertAnimation);
  if (!animation) return;
  animation->ShowWindow(win::SW_SHOW);
  if (CWnd* label = CaptionLabel(1)) {
    win::RECT rect{};
    // The place is taken in screen coordinates before the parent changes. Child positions count
    // from the parent's client area, so the old numbers would put the label elsewhere once it
    // belongs to the animation.
    label->GetWindowRect(&rect);
    win::POINT corner{rect.left, rect.top};
    win::ScreenToClient(animation->m_hWnd, &corner);
    win::SetParent(label->m_hWnd, animation->m_hWnd);
    win::SetWindowPos(label->m_hWnd, 0, corner.x, corner.y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
  }
  // Without the clip in a resource module the control simply stays still. In the play call 0xFFFF
  // stands for the last frame and 0xFFFFFFFF for endless repetition.
  const win::LPCWSTR clip = win::MAKEINTRESOURCEW(static_cast<win::WORD>(kAlertClip));
  if (win::HMODULE module = FindResourceModule(clip, u"AVI");
      module && win::Animate_OpenEx(animation->m_hWnd, static_cast<win::HINSTANCE>(module), clip))
    win::Animate_Play(animation->m_hWnd, 0, 0xFFFF, 0xFFFFFFFFu);
}

LRESULT CAlertDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  switch (message) {
    case win::WM_CTLCOLORSTATIC:
      // The threat-information link in the skin's second colours.
      if (skinned_ && info_brush_ && GetDlgItem(kAlertInfoLink) &&
          static_cast<HWND>(lparam) == GetDlgItem(kAlertInfoLink)->m_hWnd) {
        // The base class runs first for its work on the device context; its brush is then ignored
        // and its colours are replaced, so the order must stay.
        CSkinDlg::WindowProc(message, wparam, lparam);
        const auto dc = static_cast<win::HDC>(wparam);
        win::SetTextColor(dc, SkinColour(5) & 0xFFFFFF);
        win::SetBkColor(dc, SkinColour(4) & 0xFFFFFF);
        // Windows paints the control's background with the returned brush but does not take
        // ownership; the destructor deletes it.
        return static_cast<LRESULT>(info_brush_);
      }
      break;
    default:
      if (AlertHelpMessage(*this, 197, &help_opened_, message)) return TRUE;
      break;
  }
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

// Copies the ticks into the members that Answer reads, so it has to run while the window still
// exists.
void CAlertDlg::StoreChecks() {
  quarantine_ = IsDlgButtonChecked(kAlertQuarantineBox) == win::BST_CHECKED;
  submit_ = IsDlgButtonChecked(kAlertSubmitBox) == win::BST_CHECKED;
}

// When closing without an action is not allowed freely, the user must confirm it, and anything but
// Yes keeps the alert open. With may_close_ set the question is skipped.
void CAlertDlg::OnClose() {
  if (!may_close_ && win::MessageBoxW(m_hWnd, ConsoleString(507).c_str(), ConsoleString(440).c_str(),
                                      win::MB_YESNO | win::MB_ICONWARNING) != win::IDYES)
    return;
  StoreChecks();
  EndDialog(kAlertClose);
}

// The dialog's cancel command, which Escape sends, is ignored when closing needs a confirmation;
// the close button is then the way out.
void CAlertDlg::OnCancel() {
  if (may_close_) OnClose();
}

void CAlertDlg::OnDisplayOptions() {
  StoreChecks();
  const bool was_shown = true;  // the box ticks itself on the click; its state before
  CAlertDisplayDlg options(this);
  if (options.DoModal() != win::IDOK) {
    // After a cancel the box is set from the suppression still in force: no end time means alerts
    // are shown, so it is ticked.
    std::uint32_t until = 0, answer = 0;
    panel_->SuppressionPair(&until, &answer);
    CheckDlgButton(kAlertShowAgain, (until == 0) == was_shown ? win::BST_CHECKED : win::BST_UNCHECKED);
    return;
  }
  switch (options.choice) {
    case 1:
      // The clock counts seconds, so 30 minutes put the end 1800 seconds from now.
      panel_->SetSuppression(CModulePanel::Clock()() + static_cast<std::uint32_t>(options.minutes) * 60,
                             options.automatic_action);
      CheckDlgButton(kAlertShowAgain, win::BST_UNCHECKED);
      break;
    case 2:
      panel_->SetSuppression(kSuppressUntilRestart, options.automatic_action);
      CheckDlgButton(kAlertShowAgain, win::BST_UNCHECKED);
      break;
    default:
      // A zero pair lifts a suppression that was set before.
      panel_->SetSuppression(0, 0);
      CheckDlgButton(kAlertShowAgain, win::BST_CHECKED);
      break;
  }
}

// ---- Details ----------------------------------------------------------------------------------------

std::intptr_t CAlertDetailsDlg::Show(bool skinned, const ResultItem* items, int count, const ModuleInfoBlock* info,
                                     DWORD column_flags) {
  // Items and module info are borrowed pointers. The list is filled while DoModal runs, so they
  // need to stay valid only for this call.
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
  SetSkinButtonTable(kDetailsButtons);
  // The extra back button belongs to the skin; when the layout then fails to load, the other
  // branch destroys it and frees its pictures.
  if (skinned_) CreateBackButton(this, &back_);
  if (skinned_ && ApplySkinLayoutResource(25102, kSkinAllFeatures)) {
    win::COLORREF colours[kSkinColourCount];
    for (int i = 0; i < kSkinColourCount; ++i) colours[i] = SkinColour(static_cast<win::WPARAM>(i)) & 0xFFFFFF;
    list_.SetColors(colours[0], colours[1], colours[2], colours[3], colours[4], colours[5], colours[6]);
    list_.SetStyle(7);
    SkinDialogButtons(true);
  } else {
    // Without the skin's layout the plain look stays.
    if (back_.m_hWnd) back_.DestroyWindow();
    back_.FreeImages();
    // Geometry and the other features come from the plain layout; bitmaps and colours are masked
    // out to keep the system look.
    ApplySkinLayoutResource(25202, kSkinAllFeatures & ~(kSkinBitmaps | kSkinColours));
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
    // Declared inside the loop so that each row starts with empty texts and cannot show leftovers
    // of the row before.
    WCHAR object[2048] = {}, infection[512] = {}, action[1024] = {}, error[1024] = {};
    ResultTextOut out{{nullptr, 0}, {object, 2048}, {infection, 512}, {action, 1024}, {error, 1024}};
    // The first output slot is null with size 0 because no column uses it. The returned status
    // decides the row's colour.
    const int status = FormatResultItem(i, items_, count_, &texts, 0x80004, &out);
    // The index the list returns is used from here on, since a list control may place a row
    // elsewhere than asked.
    const int row = list_.InsertItem(i, object);
    list_.SetItemText(row, 1, infection);
    if (column_flags_ & 1) {
      list_.SetItemText(row, 2, action);
      list_.SetItemText(row, 3, error);
    }
    // Infected items and failed actions are red, items with an error blue; 0 leaves other rows
    // without a colour of their own.
    const DWORD colour = status == kResultInfected || status == kResultActionFailed ? kRowRed
                         : status == kResultError                                  ? kRowBlue
                                                                                    : 0;
    list_.SetItemData(row, colour);
  }
  MapCommand(1001, win::BN_CLICKED, [this] { EndDialog(win::IDOK); });
  MapCommand(2000, win::BN_CLICKED, [this] { EndDialog(win::IDCANCEL); });
  MapCommand(1007, win::BN_CLICKED, [this] { OpenAlertHelp(*this, 204, &help_opened_); });
  return TRUE;
}

LRESULT CAlertDetailsDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (AlertHelpMessage(*this, 204, &help_opened_, message)) return TRUE;
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

// ---- Display options ----------------------------------------------------------------------------------

int ReadAlertMinutes(const std::u16string& text) {
  // Reads digits up to the first other character, skipping the user's thousands separator, which
  // an up-down control can put into its text. With a comma as separator "1,200" gives 1200; "12x"
  // gives 12, and an empty text gives 1.
  win::WCHAR separator[8] = {};
  win::GetLocaleInfoW(win::LOCALE_USER_DEFAULT, win::LOCALE_STHOUSAND, separator, 8);
  const std::u16string cut(separator);
  long long value = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The check for an empty separator is needed: an empty string matches everywhere and would
    // skip nothing, so the loop would never move on.
    if (!cut.empty() && text.compare(i, cut.size(), cut) == 0) {
      i += cut.size();
      continue;
    }
    if (text[i] < u'0' || text[i] > u'9') break;
    // Capping at each digit keeps a long row of digits from overflowing: "99999" goes 9, 99, 999,
    // 1440, 1440.
    value = std::min<long long>(value * 10 + (text[i] - u'0'), kMinutesMaximum);
    ++i;
  }
  return static_cast<int>(std::clamp<long long>(value, 1, kMinutesMaximum));
}

// The dialog reads captions, visibility and slots straight from the alert, whose window must
// therefore be open.
CAlertDisplayDlg::CAlertDisplayDlg(CAlertDlg* alert) : afx::CDialog(236), alert_(alert) {}

BOOL CAlertDisplayDlg::OnInitDialog() {
  afx::CDialog::OnInitDialog();
  CModulePanel* panel = alert_->panel();
  {
    RegistryKey key(ProfileOpen(panel->key_name().c_str(), nullptr, 0, u"Scanner", 0));
    DWORD value = 0;
    // A missing key or value leaves automatic_action as it was.
    if (key.get() && ReadRegistryDword(key.get(), kAutoActionValue, &value)) automatic_action = value;
  }
  // One number carries both settings: the action in the low 12 bits and the quarantine bit beside
  // it.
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
  // The radio ids have a gap: choice 0 is 1058, choice 1 is 1060 and choice 2 is 1061.
  CheckDlgButton(1058 + (choice == 0 ? 0 : choice + 1), win::BST_CHECKED);

  // Adds an entry with its action as item data and selects it when it is the remembered action,
  // compared without the quarantine bit.
  auto add = [&](const std::u16string& caption, DWORD data) {
    const int index = actions_.AddString(caption.c_str());
    actions_.SetItemData(index, data);
    if (data && data == (automatic_action & 0xFFF)) actions_.SetCurSel(index);
  };
  // The entry with data 0 means that no action is chosen. It is selected first, and a match added
  // later takes the selection over.
  add(ConsoleString(469), 0);
  actions_.SetCurSel(0);
  add(alert_->GetDlgItemText(kAlertClose), kAlertClosed);
  for (int i = 0; i < 4; ++i) {
    afx::CWnd* button = alert_->GetDlgItem(kAlertFirstAction + i);
    // The style bit tells whether the button itself was hidden. Greyed actions are offered here as
    // well, since only visibility is tested.
    if (button && (button->GetStyle() & win::WS_VISIBLE)) add(alert_->GetDlgItemText(kAlertFirstAction + i), alert_->slot(i).action);
  }
  afx::CWnd* box = alert_->GetDlgItem(kAlertQuarantineBox);
  // Quarantine can be chosen here only if the alert allows changing its own box.
  quarantine_possible_ = box && box->IsWindowEnabled();
  for (int id : {1058, 1060, 1061}) MapCommand(id, win::BN_CLICKED, [this] { UpdateStates(); });
  MapCommand(1055, win::CBN_SELCHANGE, [this] { UpdateStates(); });
  MapCommand(1102, win::EN_CHANGE, [this] { OnMinutesChanged(); });
  UpdateStates();
  return TRUE;
}

// Brings the typed text into range at once: 2000 is read as 1440 and written back as such, and an
// emptied field turns into 1.
void CAlertDisplayDlg::OnMinutesChanged() {
  if (updating_) return;
  minutes = ReadAlertMinutes(GetDlgItemText(1102));
  const std::u16string shown = win::WideFromUtf8(std::to_string(minutes));
  if (GetDlgItemText(1102) != shown) {
    // Setting the text raises the change notification again; the flag makes that nested call
    // return at the top.
    updating_ = true;
    SetDlgItemText(1102, shown);
    updating_ = false;
  }
}

// Derives choice from the radio buttons and enables the controls to match. OK is available when
// alerts stay shown or when a real action is selected, since a suppressed alert needs an answer.
void CAlertDisplayDlg::UpdateStates() {
  choice = IsDlgButtonChecked(1060) == win::BST_CHECKED ? 1 : IsDlgButtonChecked(1061) == win::BST_CHECKED ? 2 : 0;
  const bool acting = choice != 0;
  for (int id : {1104, 1100, 1055}) EnableDlgControl(*this, id, acting);
  EnableDlgControl(*this, 1079, acting && quarantine_possible_);
  EnableDlgControl(*this, 1102, choice == 1);
  EnableDlgControl(*this, 1103, choice == 1);
  const int selected = actions_.GetCurSel();
  const DWORD data = selected >= 0 ? static_cast<DWORD>(actions_.GetItemData(selected)) : 0;
  EnableDlgControl(*this, win::IDOK, !acting || data != 0);
}

void CAlertDisplayDlg::OnOK() {
  UpdateStates();
  const int selected = actions_.GetCurSel();
  const DWORD data = selected >= 0 ? static_cast<DWORD>(actions_.GetItemData(selected)) : 0;
  // Repeats the condition of the OK button, before anything is stored, so the dialog stays open
  // without an action.
  if (choice != 0 && !data) return;
  minutes = ReadAlertMinutes(GetDlgItemText(1102));
  automatic_action = data | (IsDlgButtonChecked(1079) == win::BST_CHECKED ? kAlertQuarantine : 0);
  RegistryKey key(ProfileOpen(alert_->panel()->key_name().c_str(), nullptr, 1, u"Scanner", 0));
  // Stored whatever the choice is, so the next dialog starts with this action; a key that does not
  // open does not keep the dialog from closing.
  if (key.get()) WriteRegistryDword(key.get(), kAutoActionValue, automatic_action);
  EndDialog(win::IDOK);
}

// ---- Notification formats ---------------------------------------------------------------------------------

BOOL CNotifyFormatDlg::OnInitDialog() {
  afx::CDialog::OnInitDialog();
  // The language resources decide which options this language has.
  for (int id : {1046, 1047, 1140}) ShowControl(*this, id, !GetDlgItemText(id).empty());
  // Fills the controls before the handlers are connected, so the initial values do not count as a
  // change.
  Show();
  for (int id : {1141, 1143, 1051})
    MapCommand(id, win::EN_CHANGE, [this] {
      // Text set by the program raises the same notification as typing; showing_ tells the two
      // apart.
      if (!showing_) changed = true;
    });
  MapCommand(1047, win::BN_CLICKED, [this] { changed = true; });
  MapCommand(1140, win::BN_CLICKED, [this] { changed = true; });
  MapCommand(1046, win::BN_CLICKED, [this] {
    changed = true;
    // The box 1047 depends on this one's tick.
    UpdateStates();
  });
  MapCommand(1021, win::BN_CLICKED, [this] { OnDefaults(); });
  return TRUE;
}

// Copies the fields into the controls. The states come last because they are partly read from the
// ticks just set.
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
  EnableDlgControl(*this, 1051, network_in_use);
  EnableDlgControl(*this, 1046, mail_in_use);
  EnableDlgControl(*this, 1140, mail_in_use);
  EnableDlgControl(*this, 1047, mail_in_use && IsDlgButtonChecked(1046) == win::BST_CHECKED);
}

void CNotifyFormatDlg::OnDefaults() {
  // Nothing is touched unless the user confirms, as the current formats are overwritten.
  if (win::MessageBoxW(m_hWnd, ConsoleString(504).c_str(), ConsoleString(486).c_str(),
                       win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
    return;
  // The control centre's own module knows the formats (its command 21).
  std::u16string* formats[2] = {&virus_format, &other_format};
  for (std::uint32_t kind = 0; kind < 2; ++kind) {
    // One character more than the 2048 bytes offered to the callee; it stays zero, so even a
    // completely filled reply is terminated.
    std::vector<char16_t> reply(1024 + 1, 0);
    DWORD length = 2048, result = 0;
    const DWORD status = HostCallback(kControlCentreModuleId, 0, 0, 21, &kind, sizeof(kind), reply.data(), &length,
                                      &result);
    *formats[kind] = status == kStatusOk ? std::u16string(reply.data()) : std::u16string();
  }
  interval = 60;
  local_letters = 0;
  local_encoding = 0;
  // Show suppresses the change notifications, so the flag is set here by hand.
  changed = true;
  Show();
}

void CNotifyFormatDlg::OnOK() {
  virus_format = GetDlgItemText(1141);
  other_format = GetDlgItemText(1143);
  local_letters = IsDlgButtonChecked(1046) == win::BST_CHECKED;
  local_encoding = IsDlgButtonChecked(1047) == win::BST_CHECKED;
  third_option = IsDlgButtonChecked(1140) == win::BST_CHECKED;
  // Parsed up to the first character that is not a digit, so an empty field gives 0. The cap of
  // 1000000 per digit keeps the next multiplication by ten within an int.
  interval = 0;
  for (char16_t c : GetDlgItemText(1051)) {
    if (c < u'0' || c > u'9') break;
    interval = std::min(interval * 10 + (c - u'0'), 1000000);
  }
  EndDialog(win::IDOK);
}

}  // namespace orvex::console
