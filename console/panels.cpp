/*
 * Keeps a panel and the main window together, in one of two ways. A plain panel is a child window
 * that DockPanel fits into the client area; a skinned one is a window of its own that
 * AttachPanelWindow places beside the main window. The two windows share one dock state: the side
 * of the main window the panel touches, which ends line up, and the offset along that edge.
 * CDockDlg updates it while the main window is dragged or sized, CPanelBase::SnapPanelToMain while
 * the panel is. Shifts made during a drag are remembered between messages and must be cleared at
 * WM_EXITSIZEMOVE. SetGraphicMode moves a panel from one way to the other.
 */
#include "console/panels.h"

#include <algorithm>

#include "common/resource_chain.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "platform/modules.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace orvex::console {

namespace {

// Pixels left between the anchor control, a plain panel and the edges of the client area.
constexpr int kDockGap = 7;
constexpr UINT kBackButtonId = 2000;
// This and the help id equal kPanelHide and kPanelHelp of the module panel, so the base class
// handles those buttons for it too.
constexpr UINT kHideButtonId = 1001;
constexpr UINT kHelpButtonId = 1007;
constexpr UINT kPlainDecorationId = 1137;
// A child dialog's DS_CONTROL, which a panel window of its own does not keep.
constexpr DWORD kControlStyle = 0x0400;
constexpr std::uint32_t kBackImages[kStateCount] = {kGifImage | 20030, kGifImage | 20031, kGifImage | 20032,
                                                    kGifImage | 20033, kGifImage | 20034};

// The skinned and plain layouts of the fixed panels, by dialog.
struct PanelLayouts {
  UINT dialog, skinned, plain;
};
constexpr PanelLayouts kPanelLayouts[] = {
    {134, 25109, 25209}, {198, 25108, 25208}, {229, 25105, 25205}, {228, 25106, 25206},
    {207, 25107, 25207}, {154, 25103, 25203}, {155, 25101, 25201},
};

}  // namespace

bool CSkinDlg::HasLayout(UINT id) {
  return FindResourceModule(win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)), u"LAYOUT") != 0;
}

bool CSkinDlg::LoadSkinLayout(UINT id, SkinLayoutRecord* layout) {
  const std::vector<std::uint8_t> bytes = LoadResourceCopy(id, u"LAYOUT");
  return ParseSkinLayout(bytes.data(), bytes.size(), layout);
}

win::HBITMAP CSkinDlg::PlainBackground(const win::RECT& rect) {
  const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return 0;
  const win::COLORREF face = win::GetSysColor(win::COLOR_BTNFACE);
  // A COLORREF has red in its low byte while these pixels have it in the third, so red and blue
  // change places: 0x00C8D0D4 becomes 0x00D4D0C8.
  const std::uint32_t pixel = static_cast<std::uint32_t>(win::GetRValue(face)) << 16 |
                              static_cast<std::uint32_t>(win::GetGValue(face)) << 8 | win::GetBValue(face);
  const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), pixel);
  return win::CreateBitmapFromPixels(width, height, pixels.data());
}

bool CSkinDlg::ApplySkinLayout(UINT id) { return ApplySkinLayoutResource(id, kSkinAllFeatures) != 0; }

CSkinButton* CSkinDlg::SkinButton(UINT id) {
  for (SkinnedButton& skinned : skin_buttons_)
    if (skinned.id == id) return skinned.button.get();
  return nullptr;
}

// Gives the control back as it was before MakeSkinButton. The tick is read and the window
// unsubclassed before the erase destroys the button object, so the window is not left bound to a
// dead object. Later entries move down by one, so an index held by a caller is stale afterwards.
void CSkinDlg::ReleaseSkinButtonAt(std::size_t index) {
  SkinnedButton& skinned = skin_buttons_[index];
  if (skinned.button->m_hWnd) {
    const int check = skinned.button->stored_check();
    const HWND button = skinned.button->UnsubclassWindow();
    // The plain style, at the visibility the button has now.
    const DWORD visible = static_cast<DWORD>(win::GetWindowLongW(button, win::GWL_STYLE)) & win::WS_VISIBLE;
    win::SetWindowLongW(button, win::GWL_STYLE, static_cast<LONG>((skinned.style & ~win::WS_VISIBLE) | visible));
    // A check box keeps the state it was given while skinned.
    const DWORD type = skinned.style & win::BS_TYPEMASK;
    if (type == win::BS_CHECKBOX || type == win::BS_AUTOCHECKBOX)
      win::SendMessageW(button, win::BM_SETCHECK, static_cast<win::WPARAM>(check), 0);
    win::InvalidateRect(button, nullptr, TRUE);
  }
  skin_buttons_.erase(skin_buttons_.begin() + static_cast<std::ptrdiff_t>(index));
}

CSkinButton* CSkinDlg::MakeSkinButton(UINT id) {
  // Releasing first puts the original style back; otherwise the style saved below would be the
  // owner-draw one, and the real button type would be lost.
  ReleaseSkinButton(id);
  CWnd* control = m_hWnd ? GetDlgItem(static_cast<int>(id)) : nullptr;
  if (!control) return nullptr;
  SkinnedButton skinned{id, control->GetStyle(), std::make_unique<CSkinButton>()};
  if (!skinned.button->SubclassDlgItem(id, this)) return nullptr;
  // The button type is a number in the low bits and not a set of flags, so the whole mask is
  // cleared before owner-draw is set. An owner-drawn button holds no tick of its own, which is why
  // the release sends the stored one back.
  skinned.button->ModifyStyle(win::BS_TYPEMASK, win::BS_OWNERDRAW);
  // The vector may move its entries, but each button object stays where it is on the heap, so the
  // returned pointer holds until that id is released or skinned again.
  skin_buttons_.push_back(std::move(skinned));
  return skin_buttons_.back().button.get();
}

void CSkinDlg::ReleaseSkinButton(UINT id) {
  // Returning at the first match matters: the erase has changed the vector this loop walks.
  for (std::size_t i = 0; i < skin_buttons_.size(); ++i)
    if (skin_buttons_[i].id == id) return ReleaseSkinButtonAt(i);
}

win::BYTE CSkinDlg::FontCharset() {
  win::LOGFONTW font{};
  if (win::HFONT own = GetFont(); own && win::GetObjectW(own, sizeof(font), &font)) return font.lfCharSet;
  return win::RUSSIAN_CHARSET;
}

CSkinButton::SkinTexts CSkinDlg::SkinButtonTexts(bool size_to_image) {
  CSkinButton::SkinTexts texts;
  texts.table = LayoutTable();
  texts.dialog_id = static_cast<int>(m_nIDHelp);
  texts.charset = FontCharset();
  texts.size_to_image = size_to_image;
  return texts;
}

// Walks a table that ends at control id 0; a null table means the dialog's own. Each entry is
// first released, so calling this twice with the same mode rebuilds the buttons instead of
// stacking them, and with `on` false the release is all that happens.
void CSkinDlg::SkinDialogButtons(bool on, const SkinButtonEntry* table) {
  if (!table) table = button_table_;
  if (!table || !m_hWnd) return;
  const CSkinButton::SkinTexts texts = SkinButtonTexts(false);
  for (const SkinButtonEntry* entry = table; entry->control_id; ++entry) {
    ReleaseSkinButton(static_cast<UINT>(entry->control_id));
    if (!on) continue;
    CSkinButton* button = MakeSkinButton(entry->control_id);
    if (!button) continue;
    button->SetSkinImagesWithText(entry->images, texts, entry->caption_id, 0);
    if (entry->tooltip_id) {
      const std::u16string tip = ConsoleString(static_cast<int>(entry->tooltip_id));
      // The text lives just until the end of this block; SendMessage returns after the receiver
      // has handled it, which a posted message would not guarantee.
      SendMessage(WM_SKIN_TOOLTIP, entry->control_id, reinterpret_cast<win::LPARAM>(tip.c_str()));
    }
  }
  Invalidate();
}

namespace {

win::RECT RectOf(afx::CWnd* window) {
  win::RECT rect{};
  window->GetWindowRect(&rect);
  return rect;
}

LONG Width(const win::RECT& r) { return r.right - r.left; }
LONG Height(const win::RECT& r) { return r.bottom - r.top; }
bool Near(LONG a, LONG b) { return std::abs(a - b) < kSnapDistance; }
// Strict comparisons: ranges that merely touch, such as 0 to 100 and 100 to 200, do not overlap,
// so windows meeting at a corner do not count as neighbours.
bool OverlapX(const win::RECT& a, const win::RECT& b) { return a.left < b.right && b.left < a.right; }
bool OverlapY(const win::RECT& a, const win::RECT& b) { return a.top < b.bottom && b.top < a.bottom; }
// Sides 1 and 3 share a horizontal edge: their start and end run along x.
bool AlongX(int side) { return side == 1 || side == 3; }
LONG StartOf(const win::RECT& r, int side) { return AlongX(side) ? r.left : r.top; }
LONG EndOf(const win::RECT& r, int side) { return AlongX(side) ? r.right : r.bottom; }
void Offset(win::RECT* r, LONG dx, LONG dy) {
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
}

}  // namespace

BOOL CDockDlg::OnInitDialog() {
  const BOOL result = CSkinDlg::OnInitDialog();
  // Starts with the panel to the right of the main window, tops level and no offset; the follow
  // mode set earlier is kept.
  dock_ = DockState{4, 1, 0, dock_.mode};
  return result;
}

// Showing the panel that is already shown does nothing, not even a refresh. A previous skinned
// panel is hidden by AttachPanelWindow, which must still see it to remember its place, so it is
// left out of the hiding here. The refresh goes out last, once the new panel has its place.
void CDockDlg::ShowPanel(CPanelBase* panel) {
  if (shown_ == panel) return;
  if (shown_ && shown_->m_hWnd && shown_ != attached_) shown_->ShowWindow(win::SW_HIDE);
  shown_ = panel;
  if (panel && panel->m_hWnd && panel->skinned()) {
    AttachPanelWindow(panel);
  } else {
    AttachPanelWindow(nullptr);
    if (shown_ && shown_->m_hWnd) {
      DockPanel();
      shown_->ShowWindow(win::SW_SHOW);
    }
  }
  if (shown_ && shown_->m_hWnd) shown_->SendMessage(WM_PANEL_REFRESH, 1, 0);
}

void CDockDlg::DockPanel() {
  if (!shown_ || !shown_->m_hWnd || !m_hWnd) return;
  if (shown_->skinned()) {
    // An attached panel just follows; one that has turned skinned since it was shown still has to
    // be attached.
    if (attached_ == shown_)
      FollowMainWindow(-1);
    else
      AttachPanelWindow(shown_);
    return;
  }
  if (attached_) AttachPanelWindow(nullptr);
  win::RECT client{};
  GetClientRect(&client);
  LONG left = kDockGap;
  if (CWnd* anchor = GetDlgItem(static_cast<int>(dock_anchor_id_))) {
    win::RECT anchor_rect{};
    anchor->GetWindowRect(&anchor_rect);
    win::RECT own{};
    GetWindowRect(&own);
    left = anchor_rect.right - own.left + kDockGap;
  }
  // With a client area of 800 by 600 and the anchor's right edge 200 from the window's left, the
  // panel starts at 207 and is 586 wide and 586 high. A client area too small gives size 0, not a
  // negative one.
  shown_->MoveWindow(left, kDockGap, std::max<LONG>(client.right - left - kDockGap, 0),
                     std::max<LONG>(client.bottom - 2 * kDockGap, 0));
}

// Swaps the window beside the main one. The outgoing window leaves its rectangle in last_rect_, so
// the next panel appears where the user had the last one. Null just hides and lets go of the
// current window.
void CDockDlg::AttachPanelWindow(CPanelBase* panel) {
  if (panel == attached_) return;
  if (CPanelBase* previous = attached_; previous && previous->m_hWnd) {
    const win::RECT rect = RectOf(previous);
    if (previous->Resizable() && !previous->IsZoomed()) {
      last_rect_ = rect;
    } else {
      // Only the place: the next window keeps its own size.
      Offset(&last_rect_, rect.left - last_rect_.left, rect.top - last_rect_.top);
    }
    has_last_rect_ = true;
    previous->ShowWindow(win::SW_HIDE);
  }
  attached_ = panel;
  if (!panel || !panel->m_hWnd || !m_hWnd) return;
  // Beside a maximised main window the panel is maximised too, and its place comes from its
  // WM_GETMINMAXINFO answer, so the docking below is skipped. Maximising activates the panel,
  // hence the foreground goes back to the main window.
  if (IsZoomed()) {
    panel->ShowWindow(win::SW_SHOWMAXIMIZED);
    win::SetForegroundWindow(m_hWnd);
    return;
  }
  // Must come before the rectangle is read, or the maximised size would be taken for the normal
  // one.
  if (panel->IsZoomed()) panel->ShowWindow(win::SW_RESTORE);
  win::RECT rect = RectOf(panel);
  if (has_last_rect_) {
    if (panel->Resizable())
      rect = last_rect_;
    else
      Offset(&rect, last_rect_.left - rect.left, last_rect_.top - rect.top);
  }
  // Against the main window by side and alignment.
  const win::RECT main = RectOf(this);
  const DockState& d = dock_;
  // First the touching edge: on side 4, with the main window's right at 900 and the panel's left
  // at 100, the panel moves right by 800. Side 0 leaves it where it was.
  if (d.side == 2) Offset(&rect, main.left - rect.right, 0);
  if (d.side == 3) Offset(&rect, 0, main.top - rect.bottom);
  if (d.side == 4) Offset(&rect, main.right - rect.left, 0);
  if (d.side == 1) Offset(&rect, 0, main.bottom - rect.top);
  if (d.side != 0) {
    const LONG start = StartOf(main, d.side) + d.offset;
    // Then the place along that edge. With alignment 2 the ends meet; otherwise the start goes to
    // the main window's start plus the offset, so main top 100, offset 20 and panel top 300 give a
    // shift of -180.
    const LONG along = d.align == 2 ? EndOf(main, d.side) - EndOf(rect, d.side) : start - StartOf(rect, d.side);
    if (AlongX(d.side))
      Offset(&rect, along, 0);
    else
      Offset(&rect, 0, along);
  }
  // Treats the placement as a drag, so that side, alignment and offset are worked out again for
  // this panel's size. The shifts are then dropped, since the next real drag would subtract them
  // from its first rectangle.
  panel->SnapPanelToMain(&rect, 15);
  panel->ClearSnapShifts();
  win::SetWindowPos(panel->m_hWnd, 0, rect.left, rect.top, Width(rect), Height(rect),
                    win::SWP_NOZORDER | win::SWP_NOACTIVATE);
  FollowMainWindow(-1);
  panel->ShowWindow(win::SW_SHOWNOACTIVATE);
}

// Places the attached panel after the main window has moved or changed size. Mode 1 stands for the
// start edge, 2 for the end edge, and 3 places by the offset whatever the alignment; -1 reuses the
// stored mode, and other values replace it. In modes other than 3, a panel whose alignment is
// neither 3 nor equal to the mode stays put.
void CDockDlg::FollowMainWindow(int mode) {
  if (mode == -1)
    mode = dock_.mode;
  else
    dock_.mode = mode;
  // While a drag has snapped the main window onto the panel, the panel has to stand still, or each
  // would chase the other.
  if (!attached_ || !attached_->m_hWnd || move_snapped_ || dock_.side == 0) return;
  // Lining up both ends means stretching the panel, which a fixed-size one cannot do, so it keeps
  // its start.
  if (dock_.align == 3 && !attached_->Resizable()) dock_.align = 1;
  const win::RECT main = RectOf(this);
  const win::RECT panel = RectOf(attached_);
  const LONG w = Width(panel), h = Height(panel);
  const int side = dock_.side, align = dock_.align;
  if (align == 2 && mode == 2) {
    // Keeps the ends level by finding the offset anew: on side 4, a main window from 100 to 700
    // and a panel 200 high give 400, so the panel runs from 500 to 700.
    dock_.offset = AlongX(side) ? main.right - w - main.left : main.bottom - h - main.top;
  } else if (mode != 3) {
    if (align == 3) {
      // With both ends aligned the panel takes the main window's length along the shared edge and
      // keeps its own size across it.
      LONG x = 0, y = 0, cx = 0, cy = 0;
      switch (side) {
        case 2: x = main.left - w, y = main.top, cx = w, cy = Height(main); break;
        case 3: x = main.left, y = main.top - h, cx = Width(main), cy = h; break;
        case 4: x = main.right, y = main.top, cx = w, cy = Height(main); break;
        default: x = main.left, y = main.bottom, cx = Width(main), cy = h; break;
      }
      win::SetWindowPos(attached_->m_hWnd, 0, x, y, cx, cy, win::SWP_NOZORDER | win::SWP_NOACTIVATE);
      return;
    }
    if (align != mode) return;
  }
  LONG x = 0, y = 0;
  switch (side) {
    case 1: x = main.left + dock_.offset, y = main.bottom; break;
    case 2: x = main.left - w, y = main.top + dock_.offset; break;
    case 3: x = main.left + dock_.offset, y = main.top - h; break;
    default: x = main.right, y = main.top + dock_.offset; break;
  }
  win::SetWindowPos(attached_->m_hWnd, 0, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

// Runs on each WM_MOVING of the main window and edits the proposed rectangle in place. Only a
// visible panel that was not docked when the drag began can be snapped to.
void CDockDlg::SnapMainWhileMoving(win::RECT* rect) {
  if (!attached_ || !attached_->m_hWnd || !attached_->IsWindowVisible()) return;
  // A panel docked before the drag follows through WM_MOVE, so there is nothing to snap.
  if (dock_.side != 0 && !move_snapped_) return;
  if (dock_.side != 0) {
    // Takes back what the previous message added, so the tests below see the unsnapped place.
    // Without this the window could not be pulled away from the panel by small steps.
    Offset(rect, -move_shift_x_, -move_shift_y_);
    dock_.side = 0;
  }
  move_shift_x_ = move_shift_y_ = 0;
  move_snapped_ = false;
  const win::RECT p = RectOf(attached_);
  int side = 0;
  // The side is where the panel lies as seen from the main window, so the main window's right edge
  // near the panel's left gives 4. The first match wins.
  if (Near(rect->right, p.left) && OverlapY(*rect, p)) side = 4;
  else if (Near(rect->left, p.right) && OverlapY(*rect, p)) side = 2;
  else if (Near(rect->top, p.bottom) && OverlapX(*rect, p)) side = 3;
  else if (Near(rect->bottom, p.top) && OverlapX(*rect, p)) side = 1;
  if (!side) return;
  LONG dx = 0, dy = 0;
  switch (side) {
    case 4: dx = p.left - rect->right; break;
    case 2: dx = p.right - rect->left; break;
    case 3: dy = p.bottom - rect->top; break;
    default: dy = p.top - rect->bottom; break;
  }
  Offset(rect, dx, dy);
  // Measured after the edges touch. A panel from 110 to 510 and a main window from 104 to 504 give
  // 6 and 6: if that is within the snap distance, one shift aligns both ends and the alignment is
  // 3. Unequal values give 1 when the start is near, else 2.
  const LONG start = StartOf(p, side) - StartOf(*rect, side), end = EndOf(p, side) - EndOf(*rect, side);
  int align = 0;
  LONG along = 0;
  if (std::abs(start) < kSnapDistance) {
    along = start;
    align = end == start ? 3 : 1;
  } else if (std::abs(end) < kSnapDistance) {
    along = end;
    align = 2;
  }
  // The shift along the edge is added to the one across it, so that the next message can undo both
  // together.
  if (AlongX(side))
    Offset(rect, along, 0), dx += along;
  else
    Offset(rect, 0, along), dy += along;
  dock_.side = side;
  dock_.align = align;
  dock_.offset = StartOf(p, side) - StartOf(*rect, side);
  move_snapped_ = true;
  move_shift_x_ = dx;
  move_shift_y_ = dy;
}

// Handles the dragged start (mode 1) or end (mode 2) of the docked edge. If that end was aligned
// before the drag, the panel goes along; if not, the main window's edge snaps to the panel's.
void CDockDlg::SnapMainWhileSizing(win::RECT* rect, int mode) {
  if (dock_.side == 0 || !attached_ || !attached_->m_hWnd) return;
  const int side = dock_.side;
  if ((dock_.align & mode) && !(size_snapped_ & mode)) {
    FollowMainWindow(mode);
    return;
  }
  const win::RECT p = RectOf(attached_);
  const bool x = AlongX(side);
  LONG& edge = mode == 1 ? (x ? rect->left : rect->top) : (x ? rect->right : rect->bottom);
  const LONG target = mode == 1 ? StartOf(p, side) : EndOf(p, side);
  if (Near(edge, target)) {
    // The distance has to be taken before the edge is overwritten. Marking the mode in
    // size_snapped_ keeps later messages of the same drag out of the branch above, which would
    // start moving the panel.
    size_shift_[mode - 1] = target - edge;
    edge = target;
    dock_.align |= mode;
    size_snapped_ |= mode;
  }
  // Needed even without a snap, because dragging the start edge changes the distance between the
  // two starts.
  dock_.offset = StartOf(p, side) - StartOf(*rect, side);
  if (dock_.align == 3 && !attached_->Resizable() && size_shift_[0] != size_shift_[1]) dock_.align = 1;
}

LRESULT CDockDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  switch (message) {
    case win::WM_MOVE: {
      const LRESULT result = CSkinDlg::WindowProc(message, wparam, lparam);
      FollowMainWindow(-1);
      return result;
    }
    case win::WM_MOVING:
      if (lparam) SnapMainWhileMoving(reinterpret_cast<win::RECT*>(lparam));
      return CSkinDlg::WindowProc(message, wparam, lparam);
    case win::WM_SIZING:
      if (lparam) {
        // Only borders that change the length of the shared edge count. With the panel on the
        // right, dragging the bottom is mode 2; with the panel below, the same border is 0 here
        // and the panel follows through WM_SIZE.
        const bool x = AlongX(dock_.side);
        int mode = 0;
        switch (wparam) {
          case win::WMSZ_LEFT: mode = x ? 1 : 0; break;
          case win::WMSZ_RIGHT: mode = x ? 2 : 0; break;
          case win::WMSZ_TOP: mode = x ? 0 : 1; break;
          case win::WMSZ_BOTTOM: mode = x ? 0 : 2; break;
          case win::WMSZ_TOPLEFT: mode = 1; break;
          case win::WMSZ_BOTTOMRIGHT: mode = 2; break;
          case win::WMSZ_TOPRIGHT: mode = x ? 2 : 1; break;
          case win::WMSZ_BOTTOMLEFT: mode = x ? 1 : 2; break;
          default: break;
        }
        if (mode) SnapMainWhileSizing(reinterpret_cast<win::RECT*>(lparam), mode);
      }
      return CSkinDlg::WindowProc(message, wparam, lparam);
    case win::WM_EXITSIZEMOVE:
      // The dock state itself stays. With move_snapped_ cleared, a panel snapped to in this drag
      // counts as docked and moves along in the next.
      move_snapped_ = false;
      move_shift_x_ = move_shift_y_ = 0;
      size_snapped_ = 0;
      size_shift_[0] = size_shift_[1] = 0;
      return CSkinDlg::WindowProc(message, wparam, lparam);
    case win::WM_SIZE: {
      const LRESULT result = CSkinDlg::WindowProc(message, wparam, lparam);
      if (attached_ && attached_->m_hWnd) {
        if (wparam == win::SIZE_MAXIMIZED) {
          if (attached_->IsWindowVisible()) attached_->ShowWindow(win::SW_SHOWMAXIMIZED);
          win::SetForegroundWindow(m_hWnd);
        } else if (wparam == win::SIZE_RESTORED && attached_->IsZoomed()) {
          attached_->ShowWindow(win::SW_RESTORE);
        }
      }
      FollowMainWindow(-1);
      return result;
    }
    case win::WM_SHOWWINDOW: {
      // The panel window goes and comes with the window that owns it.
      const LRESULT result = CSkinDlg::WindowProc(message, wparam, lparam);
      if (attached_ && attached_->m_hWnd) attached_->ShowWindow(wparam ? win::SW_SHOWNOACTIVATE : win::SW_HIDE);
      return result;
    }
    case win::WM_GETMINMAXINFO:
      if (lparam) {
        CSkinDlg::WindowProc(message, wparam, lparam);
        auto* info = reinterpret_cast<win::MINMAXINFO*>(lparam);
        // Maximised, the main window stands at the left and keeps its present width, or the skin's
        // minimum if larger, which leaves the rest of the screen to the panel. The height stays as
        // the base class gave it.
        const LONG width = Width(RectOf(this));
        info->ptMaxSize.x = std::max<LONG>(width, SkinMinWidth());
        info->ptMaxPosition = win::POINT{0, 0};
        return 0;
      }
      break;
    default:
      break;
  }
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

bool CreateBackButton(afx::CWnd* owner, CSkinButton* button) {
  if (!button->Create(u"", win::WS_CHILD | win::WS_VISIBLE | win::BS_PUSHBUTTON | win::BS_OWNERDRAW,
                      win::RECT{0, 0, 18, 18}, owner, kBackButtonId))
    return false;
  button->SetButtonImages(kBackImages);
  const win::SIZE size = button->state_size();
  // The 18 by 18 size above is a start value; once the pictures are loaded the button takes their
  // size, if they have one.
  if (size.cx > 0)
    win::SetWindowPos(button->m_hWnd, 0, 0, 0, size.cx, size.cy, win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
  return true;
}

CPanelBase::CPanelBase(UINT template_id) : CSkinDlg(template_id), template_id_(template_id) {
  // A dialog without a row here gets no layout ids from this loop, and SetGraphicMode skips a
  // layout whose id is 0.
  for (const PanelLayouts& layouts : kPanelLayouts)
    if (layouts.dialog == template_id) SetLayouts(layouts.skinned, layouts.plain);
}

// Can be called again in the same mode: the back button is destroyed and made anew, and the parent
// tests keep the window from being converted twice. Without a window just the mode is kept, which
// ShowPanel and DockPanel read. `bitmaps`, when given, must hold eight handles.
void CPanelBase::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  skinned_ = skinned;
  if (back_.m_hWnd) back_.DestroyWindow();
  back_.FreeImages();
  if (!m_hWnd) return;
  CMainWnd* main = MainWindow();
  const win::HWND owner = main && main->m_hWnd != m_hWnd ? main->m_hWnd : 0;
  if (skinned) {
    // A window of its own beside the main window, which owns it.
    if (owner && win::GetAncestor(m_hWnd, win::GA_PARENT) == owner) {
      ShowWindow(win::SW_HIDE);
      win::SetWindowLongW(m_hWnd, win::GWL_STYLE,
                          static_cast<LONG>((GetStyle() & ~(win::WS_CHILD | kControlStyle)) | win::WS_POPUP));
      win::SetParent(m_hWnd, owner);
    }
    CreateBackButton(this, &back_);
    SkinLayoutRecord layout;
    if (skinned_layout_ && LoadSkinLayout(skinned_layout_, &layout)) {
      if (bitmaps) {
        // The flag marks the head's bitmap fields as holding handles, so it has to be set together
        // with them and before the layout is applied.
        layout.head.flags |= kSkinBitmapHandles;
        for (int i = 0; i < 8; ++i) layout.head.bitmaps[i] = bitmaps[i];
      }
      ApplySkinLayout(layout, kSkinAllFeatures);
    }
  } else {
    RemoveSkinLayout(kSkinAllFeatures);
    if (owner && win::GetAncestor(m_hWnd, win::GA_PARENT) != owner) {
      ShowWindow(win::SW_HIDE);
      if (IsZoomed()) ShowWindow(win::SW_RESTORE);
      win::SetWindowLongW(m_hWnd, win::GWL_STYLE,
                          static_cast<LONG>((GetStyle() & ~win::WS_POPUP) | win::WS_CHILD | plain_control_style_));
      win::SetParent(m_hWnd, owner);
    }
    if (plain_layout_) ApplySkinLayoutResource(plain_layout_, kSkinAllFeatures);
  }
  if (CWnd* decoration = GetDlgItem(static_cast<int>(kPlainDecorationId)))
    decoration->ShowWindow(skinned ? win::SW_HIDE : win::SW_SHOW);
  // The class's own skin buttons follow the mode.
  SkinDialogButtons(skinned);
  Invalidate();
}

void CPanelBase::ClosePanel() {
  CMainWnd* main = MainWindow();
  if (!main) return;
  // The panel goes first, then the selection moves to the parent item, so picking the same item
  // again is once more a change of selection. A top-level item has no parent and stays selected.
  main->ShowPanel(nullptr);
  afx::CTreeCtrl& tree = main->tree();
  if (!tree.m_hWnd) return;
  if (const win::HTREEITEM caret = tree.GetNextItem(0, win::TVGN_CARET))
    if (const win::HTREEITEM parent = tree.GetParentItem(caret)) tree.SelectItem(parent);
}

// The edges a sizing border moves: 1 top, 2 bottom, 4 left, 8 right.
int SizingEdges(win::WPARAM border) {
  // A corner is the sum of its two edges, so top left is 1 + 4 = 5. No border gives 15, which lets
  // SnapPanelToMain take 15 to mean that the whole window moves.
  switch (border) {
    case win::WMSZ_LEFT: return 4;
    case win::WMSZ_RIGHT: return 8;
    case win::WMSZ_TOP: return 1;
    case win::WMSZ_TOPLEFT: return 5;
    case win::WMSZ_TOPRIGHT: return 9;
    case win::WMSZ_BOTTOM: return 2;
    case win::WMSZ_BOTTOMLEFT: return 6;
    case win::WMSZ_BOTTOMRIGHT: return 10;
    default: return 0;
  }
}

// Edits the rectangle proposed while the panel is dragged or sized, and writes the result to the
// main window's dock state. It first settles whether the windows touch, then how they line up
// along the shared edge, and last adds the shifts of the four edges. These stay in the members so
// that the next WM_MOVING can subtract them.
void CPanelBase::SnapPanelToMain(win::RECT* rect, int edges) {
  CMainWnd* main_window = MainWindow();
  if (!main_window || !main_window->m_hWnd) return;
  DockState& d = main_window->dock();
  const win::RECT m = RectOf(main_window);
  const bool moving = edges == 15;
  if (d.side != 0) {
    if (moving) {
      // Back to the place without snapping, so the distance below grows as the user pulls and the
      // panel can come loose.
      rect->top -= shift_top_, rect->bottom -= shift_bottom_;
      rect->left -= shift_left_, rect->right -= shift_right_;
    }
    ClearSnapShifts();
    LONG distance = 0;
    switch (d.side) {
      case 1: distance = rect->top - m.bottom; break;
      case 2: distance = rect->right - m.left; break;
      case 3: distance = rect->bottom - m.top; break;
      default: distance = rect->left - m.right; break;
    }
    const bool overlap = AlongX(d.side) ? OverlapX(*rect, m) : OverlapY(*rect, m);
    // Too far away or no longer side by side ends the docking. Another side is looked for at the
    // next message, not in this one.
    if (std::abs(distance) >= kSnapDistance || !overlap) {
      d.side = d.align = 0;
      d.offset = 0;
    } else {
      // The moving edges keep the windows touching.
      const LONG shift = -distance;
      const bool vertical = d.side == 1 || d.side == 3;
      if (vertical) {
        if (moving || (edges & 1)) shift_top_ = shift;
        if (moving || (edges & 2)) shift_bottom_ = shift;
        // When sizing, just the edge that touches the main window may be pulled to it: the panel's
        // top on side 1, its bottom on side 3. Dragging the opposite edge must leave both
        // unshifted.
        if (!moving && !((d.side == 1 && (edges & 1)) || (d.side == 3 && (edges & 2)))) shift_top_ = shift_bottom_ = 0;
      } else {
        if (moving || (edges & 4)) shift_left_ = shift;
        if (moving || (edges & 8)) shift_right_ = shift;
        if (!moving && !((d.side == 2 && (edges & 8)) || (d.side == 4 && (edges & 4)))) shift_left_ = shift_right_ = 0;
      }
    }
  } else {
    ClearSnapShifts();
    int side = 0;
    LONG shift = 0;
    // An edge can dock only if it is being moved. On a move all four qualify, and the first match
    // in this order wins.
    if ((edges & 4) && Near(rect->left, m.right) && OverlapY(*rect, m)) side = 4, shift = m.right - rect->left;
    else if ((edges & 8) && Near(rect->right, m.left) && OverlapY(*rect, m)) side = 2, shift = m.left - rect->right;
    else if ((edges & 2) && Near(rect->bottom, m.top) && OverlapX(*rect, m)) side = 3, shift = m.top - rect->bottom;
    else if ((edges & 1) && Near(rect->top, m.bottom) && OverlapX(*rect, m)) side = 1, shift = m.bottom - rect->top;
    if (side) {
      if (AlongX(side)) {
        if (moving || (edges & 1)) shift_top_ = shift;
        if (moving || (edges & 2)) shift_bottom_ = shift;
      } else {
        if (moving || (edges & 4)) shift_left_ = shift;
        if (moving || (edges & 8)) shift_right_ = shift;
      }
      d.side = side;
      d.align = 0;
      d.offset = 0;
    }
  }
  if (d.side != 0) {
    const bool x = AlongX(d.side);
    const int start_bit = x ? 4 : 1, end_bit = x ? 8 : 2;
    // References, so the results further down land in the members for the two ends of the shared
    // edge; the shifts that make the windows touch belong to the other pair.
    LONG& start_shift = x ? shift_left_ : shift_top_;
    LONG& end_shift = x ? shift_right_ : shift_bottom_;
    const LONG start_diff = StartOf(m, d.side) - (StartOf(*rect, d.side) + start_shift);
    const LONG end_diff = EndOf(m, d.side) - (EndOf(*rect, d.side) + end_shift);
    const int main_align = d.align;
    int align = 0;
    LONG new_start = start_shift, new_end = end_shift;
    if ((edges & start_bit) && std::abs(start_diff) < kSnapDistance) {
      new_start = start_shift + start_diff;
      // An end already level makes this 3 at once; when both ends are off but near, the next test
      // adds the 2.
      align = end_diff == 0 ? 3 : 1;
    }
    if ((edges & end_bit) && std::abs(end_diff) < kSnapDistance) {
      new_end = end_shift + end_diff;
      align |= 2;
    }
    // A fixed-size panel cannot keep both ends level while the main window changes, so it keeps
    // the end if that was its alignment before, else the start.
    if (align == 3 && !Resizable()) align = main_align == 2 ? 2 : 1;
    if (moving) {
      // The whole window moves by one shift along the edge.
      const LONG along = align == 2 ? new_end : (align & 1) ? new_start : start_shift;
      new_start = new_end = along;
    }
    start_shift = new_start;
    end_shift = new_end;
    d.align = align;
    // The start after the shift, relative to the main window: panel top 106, shift -6 and main top
    // 100 give 0. FollowMainWindow adds this offset back to the main window's start.
    d.offset = StartOf(*rect, d.side) + start_shift - StartOf(m, d.side);
  }
  rect->top += shift_top_;
  rect->bottom += shift_bottom_;
  rect->left += shift_left_;
  rect->right += shift_right_;
}

LRESULT CPanelBase::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == WM_PANEL_REFRESH) {
    OnRefresh(wparam);
    return 0;
  }
  switch (message) {
    case win::WM_MOVING:
      // A plain panel is a child window placed by DockPanel and does not take part in snapping.
      if (lparam && skinned_) SnapPanelToMain(reinterpret_cast<win::RECT*>(lparam), 15);
      return CSkinDlg::WindowProc(message, wparam, lparam);
    case win::WM_SIZING:
      if (lparam && skinned_) SnapPanelToMain(reinterpret_cast<win::RECT*>(lparam), SizingEdges(wparam));
      return CSkinDlg::WindowProc(message, wparam, lparam);
    case win::WM_EXITSIZEMOVE:
      ClearSnapShifts();
      return CSkinDlg::WindowProc(message, wparam, lparam);
    case win::WM_SIZE: {
      const LRESULT result = CSkinDlg::WindowProc(message, wparam, lparam);
      CMainWnd* main_window = MainWindow();
      // Keeps the pair in one state: a skinned panel that is restored while the main window is
      // still maximised is maximised again.
      if (wparam == win::SIZE_RESTORED && skinned_ && main_window && main_window->m_hWnd && main_window->IsZoomed())
        ShowWindow(win::SW_SHOWMAXIMIZED);
      return result;
    }
    case win::WM_GETMINMAXINFO:
      if (lparam && skinned_) {
        CSkinDlg::WindowProc(message, wparam, lparam);
        CMainWnd* main_window = MainWindow();
        if (!main_window || !main_window->m_hWnd) return 0;
        auto* info = reinterpret_cast<win::MINMAXINFO*>(lparam);
        const win::RECT m = RectOf(main_window);
        // The counterpart of the main window's answer: the panel begins at its right edge. With a
        // nine-part skin the width shrinks by the same amount, so 1920 with the main window's
        // right at 800 leaves 1120 before any frame is taken off.
        info->ptMaxPosition = win::POINT{m.right, 0};
        if (GetSkinFlags() & kSkinNinePart) {
          info->ptMaxSize.x -= m.right;
          if (!(GetSkinFlags() & kSkinBitmaps)) info->ptMaxSize.x -= 2 * win::GetSystemMetrics(win::SM_CYFRAME);
        }
        return 0;
      }
      break;
    default:
      break;
  }
  // Reached by messages that did not return above. A derived panel that handles these ids itself
  // has to do so before it calls this method.
  if (message == win::WM_COMMAND && win::HIWORD(wparam) == win::BN_CLICKED &&
      (win::LOWORD(wparam) == kBackButtonId || win::LOWORD(wparam) == kHideButtonId)) {
    ClosePanel();
    return 0;
  }
  // Help, by the button or F1: the panel's own dialog id is its context.
  if ((message == win::WM_COMMAND && win::HIWORD(wparam) == win::BN_CLICKED && win::LOWORD(wparam) == kHelpButtonId) ||
      message == win::WM_HELP) {
    if (CMainWnd* main_window = MainWindow()) main_window->WinHelp(template_id_, 1);
    return message == win::WM_HELP ? TRUE : 0;
  }
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

}  // namespace orvex::console
