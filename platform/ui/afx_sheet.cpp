/*
 * Runs a set of dialog pages as one tabbed sheet or as a wizard. DoModal and Create both go
 * through Build, which makes the frame, tabs and buttons around the largest page and then
 * activates the first page. Page windows are made when first shown, so a page with a window is one
 * the user has visited. OnCommand and OnNotify turn buttons and tab clicks into page changes,
 * asking LeaveActive before Activate. Finish records the result that DoModal returns; the sheet
 * keeps plain pointers and does not delete its pages.
 */
#include <algorithm>

#include "platform/ui/afx.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"

namespace afx {

namespace {

// These sizes are pixels, used as they stand in window coordinates and not scaled like dialog
// units.
constexpr int kMargin = 7;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;
constexpr int kTabControlId = 0x3020;

}  // namespace

// ---- CPropertyPage ------------------------------------------------------------

CPropertyPage::CPropertyPage(UINT template_id, UINT caption_id)
    : CDialog(template_id), template_id_(template_id), caption_id_(caption_id) {}

// The default answer accepts. An override that returns FALSE stops the OK or Apply round in the
// sheet's OnCommand and keeps the sheet open.
BOOL CPropertyPage::OnApply() {
  OnOK();
  modified_ = false;
  return TRUE;
}

// The flag is kept even while there is no sheet window. The button lookup may find nothing, since
// wizards, child sheets and sheets with PSH_NOAPPLYNOW have no Apply button.
void CPropertyPage::SetModified(BOOL changed) {
  modified_ = changed != FALSE;
  if (sheet_ && sheet_->m_hWnd)
    if (HWND apply = win::GetDlgItem(sheet_->m_hWnd, ID_APPLY_NOW)) win::EnableWindow(apply, changed);
}

// The caption string wins, then the title in the page's template, then empty text.
std::u16string CPropertyPage::caption() const {
  if (caption_id_) {
    const WCHAR* text = nullptr;
    // A buffer size of 0 makes LoadStringW store a pointer to the resource text itself. That text
    // need not end in a zero, so the returned length bounds the copy.
    int n = LoadStringW(AfxGetResourceHandle(), caption_id_, reinterpret_cast<LPWSTR>(&text), 0);
    if (n > 0) return std::u16string(text, static_cast<std::size_t>(n));
  }
  DialogTemplate tmpl;
  HINSTANCE instance = 0;
  if (LoadTemplate(&tmpl, &instance)) return tmpl.title;
  return u"";
}

// ---- CPropertySheet -----------------------------------------------------------

CPropertySheet::CPropertySheet(const std::u16string& caption, CWnd* parent, UINT select_page)
    : m_pParentWnd(parent), caption_(caption), start_page_(select_page) {}

CPropertySheet::~CPropertySheet() {
  if (m_hWnd && IsWindow(m_hWnd)) win::DestroyWindow(m_hWnd);
}

// Before the window exists the page is just listed, and Build adds its tab later. On a live tabbed
// sheet the tab goes in at once, at the page's own index, so tab and page indexes stay equal; the
// page window still waits for its first showing.
void CPropertySheet::AddPage(CPropertyPage* page) {
  if (!page) return;
  page->sheet_ = this;
  pages_.push_back(page);
  if (m_hWnd && tab_) {
    std::u16string text = page->caption();
    TCITEMW item{TCIF_TEXT, 0, 0, text.data(), 0, -1, 0};
    SendMessageW(tab_, TCM_INSERTITEMW, pages_.size() - 1, reinterpret_cast<LPARAM>(&item));
  }
}

// Destroys the page's window but not the page object, and does not ask OnKillActive. The tab is
// deleted along with the list entry to keep both index ranges equal.
void CPropertySheet::RemovePage(int index) {
  if (index < 0 || index >= GetPageCount()) return;
  CPropertyPage* page = pages_[index];
  // Keeps active_ on the same page after the erase: with page 2 active, removing page 0 makes it
  // 1. Removing the active page itself leaves -1, meaning none.
  if (index == active_) active_ = -1;
  else if (index < active_) --active_;
  if (page->m_hWnd) page->DestroyWindow();
  pages_.erase(pages_.begin() + index);
  if (tab_) SendMessageW(tab_, TCM_DELETEITEM, static_cast<WPARAM>(index), 0);
  // The page that moved into the gap takes over, or the new last one: removing index 2 of 3 gives
  // min(2, 1) = 1. Pages that refuse are passed over towards the end.
  if (active_ < 0 && !pages_.empty() && m_hWnd) Activate(std::min(index, GetPageCount() - 1), 1);
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? pages_[index] : nullptr;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(active_); }

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  return it == pages_.end() ? -1 : static_cast<int>(it - pages_.begin());
}

// Makes the page window on first use and returns at once when it exists. The index must already be
// valid; Activate checks it.
bool CPropertySheet::MakePage(int index) {
  CPropertyPage* page = pages_[index];
  if (page->m_hWnd) return true;
  DialogTemplate tmpl;
  HINSTANCE instance = 0;
  if (!page->LoadTemplate(&tmpl, &instance)) return false;
  // A page is a child dialog of the sheet, whatever its template says.
  tmpl.style &= ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_VISIBLE | DS_MODALFRAME | DS_CENTER);
  tmpl.style |= WS_CHILD | DS_CONTROL;
  tmpl.ex_style |= WS_EX_CONTROLPARENT;
  tmpl.x = tmpl.y = 0;
  if (!page->CreateIndirect(tmpl, this)) return false;
  // Every page gets the common page area, whatever size its own template gives.
  win::MoveWindow(page->m_hWnd, page_rect_.left, page_rect_.top, page_rect_.right - page_rect_.left,
                  page_rect_.bottom - page_rect_.top, FALSE);
  return true;
}

// Shows the first page from `index` on that accepts OnSetActive, stepping by `direction`; 0 tries
// that one page alone. It does not ask the old page for leave, so callers run LeaveActive first
// where that matters. A page whose window cannot be made ends the search.
bool CPropertySheet::Activate(int index, int direction) {
  for (int i = index; i >= 0 && i < GetPageCount(); i += direction) {
    if (!MakePage(i)) return false;
    if (pages_[i]->OnSetActive()) {
      // The old page is hidden only once the new one has accepted, so a failed call leaves active_
      // and the visible page as they were.
      if (active_ >= 0 && active_ != i && pages_[active_]->m_hWnd) win::ShowWindow(pages_[active_]->m_hWnd, SW_HIDE);
      active_ = i;
      win::ShowWindow(pages_[i]->m_hWnd, SW_SHOW);
      if (tab_) SendMessageW(tab_, TCM_SETCURSEL, static_cast<WPARAM>(i), 0);
      return true;
    }
    if (direction == 0) return false;
  }
  return false;
}

// With no active page, or one without a window, there is nobody to object and leaving is allowed.
bool CPropertySheet::LeaveActive() {
  CPropertyPage* page = GetActivePage();
  return !page || !page->m_hWnd || page->OnKillActive();
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= GetPageCount()) return FALSE;
  // Without a window the choice is just remembered, and Build starts from it.
  if (!m_hWnd) {
    start_page_ = static_cast<UINT>(index);
    return TRUE;
  }
  if (index == active_) return TRUE;
  if (!LeaveActive()) return FALSE;
  return Activate(index, 0) ? TRUE : FALSE;
}

// A page not in this sheet has index -1, which the other overload refuses.
BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

// The flags are stored first, so a call made before the window exists takes effect when Build
// repeats it.
void CPropertySheet::SetWizardButtons(DWORD flags) {
  wizard_buttons_ = flags;
  if (!m_hWnd) return;
  HWND back = win::GetDlgItem(m_hWnd, ID_WIZBACK);
  HWND next = win::GetDlgItem(m_hWnd, ID_WIZNEXT);
  HWND finish = win::GetDlgItem(m_hWnd, ID_WIZFINISH);
  if (back) win::EnableWindow(back, (flags & PSWIZB_BACK) ? TRUE : FALSE);
  // Next and Finish share one place, so exactly one of them is shown. PSWIZB_DISABLEDFINISH alone
  // shows Finish greyed, because enabling it needs PSWIZB_FINISH.
  bool finishing = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
  if (next) {
    win::ShowWindow(next, finishing ? SW_HIDE : SW_SHOW);
    win::EnableWindow(next, (flags & PSWIZB_NEXT) ? TRUE : FALSE);
  }
  if (finish) {
    win::ShowWindow(finish, finishing ? SW_SHOW : SW_HIDE);
    win::EnableWindow(finish, (flags & PSWIZB_FINISH) ? TRUE : FALSE);
  }
  // Enter presses whichever of them leads on.
  SendMessage(DM_SETDEFID, finishing ? ID_WIZFINISH : ID_WIZNEXT);
}

void CPropertySheet::SetTitle(const std::u16string& title) {
  caption_ = title;
  if (m_hWnd) SetWindowText(title);
}

// The mark and result are stored before any window work, because DoModal reads both once its loop
// returns.
void CPropertySheet::Finish(int result) {
  ended_ = true;
  result_ = result;
  if (!m_hWnd) return;
  // The modal loop ends with the dialog manager's end; a modeless sheet
  // only hides, for its owner to destroy.
  if (modal_) win::EndDialog(m_hWnd, result);
  else if (!(GetStyle() & WS_CHILD)) win::ShowWindow(m_hWnd, SW_HIDE);
}

void CPropertySheet::EndDialog(int result) { Finish(result); }

BOOL CPropertySheet::PressButton(int button) {
  // The order must match the PSBTN_ values, which index this table: PSBTN_OK is 3 and gives IDOK.
  static const int ids[] = {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL};
  if (button < 0 || button > PSBTN_CANCEL) return FALSE;
  // Posted, not sent: the call returns before the button's action has run, so TRUE does not mean
  // the page agreed.
  PostMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ids[button]), BN_CLICKED), 0);
  return TRUE;
}

// The base class gets the command first, so its handling can replace the sheet's own. After that
// TRUE means the command was dealt with, also when a page refused and nothing changed.
BOOL CPropertySheet::OnCommand(WPARAM wparam, LPARAM lparam) {
  if (CWnd::OnCommand(wparam, lparam)) return TRUE;
  if (HIWORD(static_cast<DWORD>(wparam)) != BN_CLICKED) return FALSE;
  CPropertyPage* page = GetActivePage();
  switch (LOWORD(static_cast<DWORD>(wparam))) {
    case IDOK: {
      // A wizard has no OK button, so an IDOK that arrives anyway is swallowed and cannot close
      // it.
      if (IsWizard()) return TRUE;
      if (!LeaveActive()) return TRUE;
      // Only pages that were shown take part, as on Windows.
      for (CPropertyPage* p : pages_)
        if (p->m_hWnd && !p->OnApply()) {
          // The refusing page is brought forward so the user can correct it; pages earlier in the
          // list have already been applied.
          SetActivePage(p);
          return TRUE;
        }
      Finish(IDOK);
      return TRUE;
    }
    case IDCANCEL:
      // Only the active page may veto the cancel; once it agrees, every page that was shown gets
      // OnReset before the sheet ends.
      if (page && page->m_hWnd && !page->OnQueryCancel()) return TRUE;
      for (CPropertyPage* p : pages_)
        if (p->m_hWnd) p->OnReset();
      Finish(IDCANCEL);
      return TRUE;
    case ID_APPLY_NOW:
      if (!LeaveActive()) return TRUE;
      for (CPropertyPage* p : pages_)
        if (p->m_hWnd && !p->OnApply()) return TRUE;
      if (HWND apply = win::GetDlgItem(m_hWnd, ID_APPLY_NOW)) win::EnableWindow(apply, FALSE);
      return TRUE;
    case ID_WIZNEXT:
    case ID_WIZBACK: {
      if (!page) return TRUE;
      bool forward = LOWORD(static_cast<DWORD>(wparam)) == ID_WIZNEXT;
      HWND button = win::GetDlgItem(m_hWnd, forward ? ID_WIZNEXT : ID_WIZBACK);
      // PressButton posts the command without going through the control, so a greyed button has to
      // be honoured here. A sheet without the button lets the command pass.
      if (button && !win::IsWindowEnabled(button)) return TRUE;
      // The page answers 0 for its neighbour, -1 to stay, or the template id of the page to go to.
      // From page 1, Next with 0 leads to 2; an id that no page has leaves target at -1 and
      // nothing moves.
      LRESULT answer = forward ? page->OnWizardNext() : page->OnWizardBack();
      if (answer == -1) return TRUE;
      int target = forward ? active_ + 1 : active_ - 1;
      if (answer != 0) {
        target = -1;
        for (int i = 0; i < GetPageCount(); ++i)
          if (static_cast<LRESULT>(pages_[i]->template_id()) == answer) target = i;
      }
      if (target < 0 || target >= GetPageCount()) return TRUE;
      if (!LeaveActive()) return TRUE;
      // A page that refuses to be shown is passed over in the same direction.
      Activate(target, forward ? 1 : -1);
      return TRUE;
    }
    case ID_WIZFINISH:
      // Finishing asks OnWizardFinish alone; OnKillActive is not called on this path.
      if (page && !page->OnWizardFinish()) return TRUE;
      Finish(ID_WIZFINISH);
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL CPropertySheet::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  if (header && header->hwndFrom == tab_ && tab_) {
    // TRUE in *result tells the tab control to forbid the change, hence the reversed answer.
    if (header->code == TCN_SELCHANGING) {
      *result = LeaveActive() ? FALSE : TRUE;
      return TRUE;
    }
    if (header->code == TCN_SELCHANGE) {
      // The control has already moved its selection by now, so when the page cannot be shown the
      // selection is put back to active_. TCM_SETCURSEL sends no change notice, so this does not
      // come back here.
      int index = static_cast<int>(SendMessageW(tab_, TCM_GETCURSEL, 0, 0));
      if (!Activate(index, 0) && tab_) SendMessageW(tab_, TCM_SETCURSEL, static_cast<WPARAM>(active_), 0);
      *result = 0;
      return TRUE;
    }
  }
  return CWnd::OnNotify(wparam, lparam, result);
}

// Works in a fixed order: measure pages, create the frame, lay out tabs, add buttons, size the
// window, activate a page. The frame's template carries no size, because the final one depends on
// the font and tab metrics.
BOOL CPropertySheet::Build(HWND parent, DWORD style, DWORD ex_style) {
  // The largest page gives the page area.
  LONG page_w = 0, page_h = 0;
  for (CPropertyPage* page : pages_) {
    DialogTemplate tmpl;
    HINSTANCE instance = 0;
    // A page whose template cannot be loaded adds nothing to the size.
    if (!page->LoadTemplate(&tmpl, &instance)) continue;
    LONG w = 0, h = 0;
    DialogTemplatePixelSize(tmpl, &w, &h);
    page_w = std::max(page_w, w);
    page_h = std::max(page_h, h);
  }
  const bool child = (style & WS_CHILD) != 0;
  DialogTemplate sheet;
  sheet.extended = true;
  sheet.style = style | DS_SETFONT | (child ? DS_CONTROL : DS_MODALFRAME);
  sheet.ex_style = ex_style | WS_EX_CONTROLPARENT;
  sheet.has_font = true;
  sheet.point_size = 8;
  sheet.weight = FW_NORMAL;
  sheet.face = u"MS Shell Dlg";
  sheet.title = caption_;
  // The hook ties this object to the window while it is being created. It is cleared straight
  // after, so the tab control and buttons made below are not caught by it.
  SetNextWindowCreateHook(&AttachOnCreate, this);
  HWND hwnd = CreateDialogFromTemplate(AfxGetResourceHandle(), sheet, parent, nullptr, 0);
  SetNextWindowCreateHook(nullptr, nullptr);
  if (!hwnd) return FALSE;
  HFONT font = GetFont();
  int width, height;
  if (IsWizard()) {
    page_rect_ = RECT{0, 0, page_w, page_h};
    width = page_w;
    height = page_h;
  } else {
    tab_ = CreateWindowExW(0, WC_TABCONTROL, u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, kMargin, kMargin, page_w + 4,
                           page_h + 4, hwnd, static_cast<HMENU>(kTabControlId), 0, nullptr);
    SendMessageW(tab_, WM_SETFONT, font, FALSE);
    // Font and tabs go in before measuring, because the height of the tab row depends on them.
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      std::u16string text = pages_[i]->caption();
      TCITEMW item{TCIF_TEXT, 0, 0, text.data(), 0, -1, 0};
      SendMessageW(tab_, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
    }
    RECT area{0, 0, page_w, page_h};
    // TRUE turns a page-sized area into the control size needed around it. FALSE below goes the
    // other way and gives the page's offset inside: an offset of (4, 24) would put pages at (11,
    // 31) with the margin of 7.
    SendMessageW(tab_, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&area));
    int tab_w = area.right - area.left, tab_h = area.bottom - area.top;
    win::MoveWindow(tab_, kMargin, kMargin, tab_w, tab_h, FALSE);
    RECT inside{0, 0, tab_w, tab_h};
    SendMessageW(tab_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&inside));
    page_rect_ = RECT{kMargin + inside.left, kMargin + inside.top, kMargin + inside.left + page_w,
                      kMargin + inside.top + page_h};
    width = tab_w + 2 * kMargin;
    // A child sheet has no button row, so it adds its bottom margin here; otherwise the row brings
    // its own.
    height = tab_h + kMargin + (child ? kMargin : 0);
  }
  if (!child) {
    struct Button {
      int id;
      const char16_t* text;
      bool show;
    };
    std::vector<Button> buttons;
    if (IsWizard()) {
      buttons = {{ID_WIZBACK, u"< Назад", true}, {ID_WIZNEXT, u"Далее >", true}, {ID_WIZFINISH, u"Готово", false},
                 {IDCANCEL, u"Отмена", true}};
    } else {
      buttons = {{IDOK, u"OK", true}, {IDCANCEL, u"Отмена", true}};
      if (!(m_psh_dwFlags & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, u"Применить", true});
    }
    int row = height + kMargin;
    int shown = 0;
    for (const Button& b : buttons) shown += b.show;
    // Right-aligns the visible buttons. In a wizard 400 wide, three of them give x = 400 - 7 - 225
    // - 12 = 156, and the last ends at 393, one margin from the edge.
    int x = width - kMargin - shown * kButtonWidth - (shown - 1) * kButtonGap;
    for (const Button& b : buttons) {
      DWORD button_style = WS_CHILD | WS_TABSTOP | (b.show ? WS_VISIBLE : 0);
      button_style |= (b.id == IDOK || b.id == ID_WIZNEXT) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
      // Finish sits where Next is, shown in its place.
      int at = b.id == ID_WIZFINISH ? x - kButtonWidth - kButtonGap : x;
      HWND button = CreateWindowExW(0, WC_BUTTON, b.text, button_style, at, row, kButtonWidth, kButtonHeight, hwnd,
                                    static_cast<HMENU>(b.id), 0, nullptr);
      SendMessageW(button, WM_SETFONT, font, FALSE);
      // Apply starts greyed until a page calls SetModified.
      if (b.id == ID_APPLY_NOW) win::EnableWindow(button, FALSE);
      if (b.show) x += kButtonWidth + kButtonGap;
    }
    height = row + kButtonHeight + kMargin;
  }
  win::SetWindowPos(hwnd, 0, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
  if (IsWizard()) SetWizardButtons(wizard_buttons_);
  // Clears what an earlier run of the same object left behind.
  ended_ = false;
  active_ = -1;
  if (!pages_.empty()) {
    // A start page past the end becomes the last one: 9 with three pages gives 2. If no page from
    // there on can be shown, the search starts again from the first.
    int start = static_cast<int>(std::min<UINT>(start_page_, static_cast<UINT>(pages_.size() - 1)));
    if (!Activate(start, 1)) Activate(0, 1);
  }
  return TRUE;
}

// Returns the result given to Finish, or -1 when the sheet could not be built.
std::intptr_t CPropertySheet::DoModal() {
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : (AfxGetMainWnd() ? AfxGetMainWnd()->m_hWnd : 0);
  if (!Build(owner, WS_POPUP | WS_CAPTION | WS_SYSMENU, 0)) return -1;
  modal_ = true;
  // Remembers whether this call disabled the owner, so one that was already disabled stays so
  // afterwards.
  bool disabled_owner = owner && win::IsWindowEnabled(owner);
  if (disabled_owner) win::EnableWindow(owner, FALSE);
  win::ShowWindow(m_hWnd, SW_SHOWNORMAL);
  // Modal hooks (tests) see the sheet like any other modal dialog.
  RunModalDialog(m_hWnd, true);
  // A loop that ended without Finish counts as a cancel.
  if (!ended_) Finish(IDCANCEL);
  modal_ = false;
  // The owner is enabled before the sheet is destroyed; a disabled owner could not take activation
  // back and another window would get it.
  if (disabled_owner && IsWindow(owner)) win::EnableWindow(owner, TRUE);
  if (m_hWnd) win::DestroyWindow(m_hWnd);
  tab_ = 0;
  active_ = -1;
  return result_;
}

BOOL CPropertySheet::Create(CWnd* parent, DWORD style, DWORD ex_style) {
  if (style == DWORD(-1)) style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
  HWND parent_hwnd = parent ? parent->m_hWnd : 0;
  // The sheet is built hidden and shown afterwards, so its layout steps are not seen.
  if (!Build(parent_hwnd, style & ~WS_VISIBLE, ex_style)) return FALSE;
  if (style & WS_VISIBLE) win::ShowWindow(m_hWnd, SW_SHOW);
  return TRUE;
}

}  // namespace afx
