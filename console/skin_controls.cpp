/*
 * Draws skinned buttons and labels with GDI. A button first composes one bitmap per state, a frame
 * picture with text and an optional overlay blended on, then joins them top to bottom into one
 * strip; painting is just a copy of the row picked from the item state and hover. Mouse and check
 * messages update the stored hover and check values and request a repaint. The label cuts its text
 * into segments and draws them in turn, carrying font and alignment settings along until the line
 * ends. Both controls reach their parent through the WM_SKIN messages for tooltips.
 */
#include "console/skin_controls.h"

#include <algorithm>
#include <cstring>

#include "common/gif_decoder.h"
#include "console/gui_utilities.h"
#include "console/panels.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

// Counts the closing zero, so a tooltip keeps at most 79 characters.
constexpr std::size_t kTooltipChars = 80;
constexpr char16_t kTooltipSeparator[] = u" - ";
constexpr char16_t kEscape = 27;
// Marks a line end inside label text; Paint turns each carriage return into it before splitting.
constexpr char16_t kLineBreak = 1;
constexpr UINT kOverlayId = 0xFFFF;

win::SIZE BitmapSize(win::HBITMAP bitmap) {
  win::BITMAP info{};
  // A null or unreadable bitmap measures 0 x 0, which CopyBitmap, BlendBitmap and BuildStateStrip
  // take as failure.
  if (!bitmap || !win::GetObjectW(bitmap, sizeof(info), &info)) return win::SIZE{0, 0};
  return win::SIZE{info.bmWidth, info.bmHeight};
}

// A memory DC with a bitmap selected, given back on destruction.
class BitmapDc {
 public:
  explicit BitmapDc(win::HBITMAP bitmap) : dc_(win::CreateCompatibleDC(0)) {
    if (dc_) old_ = win::SelectObject(dc_, bitmap);
  }
  ~BitmapDc() {
    if (!dc_) return;
    // The bitmap must leave the DC before it can be selected elsewhere, read with GetDIBits or
    // deleted, so users of this class close its scope before doing any of these.
    win::SelectObject(dc_, old_);
    win::DeleteDC(dc_);
  }
  BitmapDc(const BitmapDc&) = delete;
  BitmapDc& operator=(const BitmapDc&) = delete;
  win::HDC get() const { return dc_; }

 private:
  win::HDC dc_;
  win::HGDIOBJ old_ = 0;
};

// The caller owns the copy. The result is 0 when the source has no size or the new bitmap cannot
// be created.
win::HBITMAP CopyBitmap(win::HBITMAP source) {
  const win::SIZE size = BitmapSize(source);
  if (size.cx <= 0 || size.cy <= 0) return 0;
  win::HBITMAP copy = win::CreateBitmapFromPixels(size.cx, size.cy, nullptr);
  if (!copy) return 0;
  BitmapDc from(source), to(copy);
  win::BitBlt(to.get(), 0, 0, size.cx, size.cy, from.get(), 0, 0, win::SRCCOPY);
  return copy;
}

// 24-bit bottom-up rows of a bitmap (or of a DC area through a copy).
bool ReadRows(win::HBITMAP bitmap, win::SIZE size, std::vector<win::BYTE>* rows, win::BITMAPINFO* info) {
  std::memset(info, 0, sizeof(*info));
  info->bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
  info->bmiHeader.biWidth = size.cx;
  // A positive height asks for bottom-up rows. BlendBitmap writes its result back with the same
  // header, so the row order cancels out.
  info->bmiHeader.biHeight = size.cy;
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = 24;
  info->bmiHeader.biCompression = win::BI_RGB;
  // DIB rows are padded to four bytes: a width of 5 needs 15 bytes, and (15 + 3) with the low two
  // bits cleared gives 16.
  const std::size_t stride = (static_cast<std::size_t>(size.cx) * 3 + 3) & ~std::size_t{3};
  rows->assign(stride * static_cast<std::size_t>(size.cy), 0);
  win::HDC screen = win::GetDC(0);
  const int lines = win::GetDIBits(screen, bitmap, 0, static_cast<UINT>(size.cy), rows->data(), info, win::DIB_RGB_COLORS);
  win::ReleaseDC(0, screen);
  // A partial read counts as failure, since the remaining rows would still hold the zeros from
  // assign.
  return lines == size.cy;
}

win::LOGFONTW RecordFont(const LayoutEntry& record, win::BYTE charset) {
  win::LOGFONTW font{};
  font.lfHeight = record.font_height;
  font.lfWeight = (record.flags & kEntryBold) ? 700 : 400;
  font.lfItalic = (record.flags & kEntryItalic) ? 1 : 0;
  font.lfUnderline = (record.flags & kEntryUnderline) ? 1 : 0;
  font.lfStrikeOut = (record.flags & kEntryStrikeOut) ? 1 : 0;
  font.lfCharSet = charset;
  const std::u16string face = LayoutFaceName(record);
  // No terminator is copied; the zeroed structure provides it, so the face name has to be shorter
  // than lfFaceName.
  std::copy(face.begin(), face.end(), font.lfFaceName);
  return font;
}

// The record's x and y moved by its alignment bits within `frame`.
win::POINT AlignedPlace(const LayoutEntry& record, win::SIZE frame, win::SIZE text) {
  win::POINT at{record.x, record.y};
  // The record's x and y act as offsets from the aligned position. With x = 4, a frame 100 wide
  // and a text 40 wide, centring gives 4 + 30 = 34 and right alignment 4 + 60 = 64. The bits are
  // tested one by one, so setting both for one axis adds both shifts.
  if (record.flags & kEntryCentreX) at.x += (frame.cx - text.cx) / 2;
  if (record.flags & kEntryCentreY) at.y += (frame.cy - text.cy) / 2;
  if (record.flags & kEntryRight) at.x += frame.cx - text.cx;
  if (record.flags & kEntryBottom) at.y += frame.cy - text.cy;
  return at;
}

}  // namespace

// Works on a copy of the target area: the DC's pixels are copied out, mixed in memory with the
// image, and copied back in one step. Until that last copy the DC is untouched, so a failure
// leaves the old picture in place.
win::BOOL BlendBitmap(win::HDC dc, int x, int y, win::HBITMAP image, win::HBITMAP mask) {
  const win::SIZE size = BitmapSize(image);
  if (size.cx <= 0 || size.cy <= 0) return 0;
  if (mask) {
    const win::SIZE mask_size = BitmapSize(mask);
    // The blend loop uses one index for image, mask and target rows, which holds only when the
    // sizes, and with them the strides, are equal.
    if (mask_size.cx != size.cx || mask_size.cy != size.cy) return 0;
  }
  win::HBITMAP area = win::CreateBitmapFromPixels(size.cx, size.cy, nullptr);
  if (!area) return 0;
  win::BOOL done = 0;
  {
    // The inner scope ends the selection of `area`, because GetDIBits and SetDIBits need a bitmap
    // that is not selected into a DC.
    BitmapDc copy(area);
    win::BitBlt(copy.get(), 0, 0, size.cx, size.cy, dc, x, y, win::SRCCOPY);
  }
  std::vector<win::BYTE> pixels, alpha, destination;
  win::BITMAPINFO info{};
  if (ReadRows(image, size, &pixels, &info) && ReadRows(area, size, &destination, &info) &&
      (!mask || ReadRows(mask, size, &alpha, &info))) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const unsigned a = mask ? alpha[i] : 255;
      // Each colour byte has its own mask byte, so a coloured mask can weigh the channels
      // differently. Image 200, alpha 128 and target 100 give (25600 + 12700) / 255 = 150. Row
      // padding goes through the same sum without being visible.
      destination[i] = static_cast<win::BYTE>((pixels[i] * a + (255 - a) * destination[i]) / 255);
    }
    win::HDC screen = win::GetDC(0);
    // `info` was last filled for a bitmap of this same size, so it still describes the destination
    // rows.
    done = win::SetDIBits(screen, area, 0, static_cast<UINT>(size.cy), destination.data(), &info,
                          win::DIB_RGB_COLORS) == size.cy;
    win::ReleaseDC(0, screen);
    if (done) {
      BitmapDc copy(area);
      win::BitBlt(dc, x, y, size.cx, size.cy, copy.get(), 0, 0, win::SRCCOPY);
    }
  }
  win::DeleteObject(area);
  return done;
}

// ---- CSkinButton ---------------------------------------------------------------------

CSkinButton::~CSkinButton() {
  // The images go first, while the window handle is still attached; UnsubclassWindow then hands
  // the window back to its earlier procedure.
  FreeImages();
  if (m_hWnd) UnsubclassWindow();
}

void CSkinButton::FreeStates() {
  for (win::HBITMAP& state : states_) {
    if (state) win::DeleteObject(state);
    state = 0;
  }
}

void CSkinButton::FreeOverlay() {
  // The label window is destroyed before its bitmap, so that it cannot paint with a deleted
  // handle.
  if (overlay_.m_hWnd) overlay_.DestroyWindow();
  if (overlay_bitmap_) win::DeleteObject(overlay_bitmap_);
  overlay_bitmap_ = 0;
}

// Clears the pictures but leaves check state, tooltip and partner alone. With no strip, DrawFace
// returns without drawing.
void CSkinButton::FreeImages() {
  FreeStates();
  if (strip_) win::DeleteObject(strip_);
  strip_ = 0;
  width_ = height_ = 0;
  FreeOverlay();
}

win::BOOL CSkinButton::SetButtonImages(const std::uint32_t ids[kStateCount]) {
  FreeStates();
  // The normal image is required: without it the result is 0 even if the other states load. A zero
  // id elsewhere is no error, as BuildStateStrip puts the normal image in that row.
  bool all = ids[0] != 0;
  for (int i = 0; i < kStateCount; ++i) {
    if (!ids[i]) continue;
    states_[i] = LoadResourceImage(ids[i], win::LR_CREATEDIBSECTION);
    if (!states_[i]) all = false;
  }
  const bool built = BuildStateStrip();
  return all && built;
}

bool CSkinButton::BuildStateStrip() {
  if (strip_) win::DeleteObject(strip_);
  strip_ = 0;
  // The normal state sets the size of every row. A larger image in another state is cut to that
  // size by the copy below.
  const win::SIZE size = BitmapSize(states_[0]);
  if (size.cx <= 0 || size.cy <= 0) return false;
  strip_ = win::CreateBitmapFromPixels(size.cx, size.cy * kStateCount, nullptr);
  if (!strip_) return false;
  width_ = size.cx;
  height_ = size.cy;
  BitmapDc to(strip_);
  for (int i = 0; i < kStateCount; ++i) {
    BitmapDc from(states_[i] ? states_[i] : states_[0]);
    // Row i starts at i * height_: with images 20 high, the hover state (4) occupies rows 80 to
    // 99. DrawFace relies on the same layout.
    win::BitBlt(to.get(), 0, i * height_, width_, height_, from.get(), 0, 0, win::SRCCOPY);
  }
  return true;
}

win::BOOL CSkinButton::SetSkinImages(const std::uint32_t frames[kStateCount], const SkinTexts& texts) {
  // Old state bitmaps are released first because ComposeStateImage overwrites the slots without
  // freeing them.
  FreeStates();
  bool all = true;
  for (int state = 0; state < kStateCount; ++state)
    if (!ComposeStateImage(frames[state] ? frames[state] : frames[0], state, texts)) all = false;
  BuildStateStrip();
  if (texts.size_to_image && m_hWnd && width_ > 0)
    win::SetWindowPos(m_hWnd, 0, 0, 0, width_, height_,
                 win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOREDRAW | win::SWP_NOACTIVATE);
  // The resize above suppresses redrawing, so the new face is requested here once, whether or not
  // the size changed.
  if (m_hWnd) Invalidate(FALSE);
  return all;
}

win::BOOL CSkinButton::SetSkinImagesWithText(const std::uint32_t frames[kStateCount], SkinTexts texts,
                                            UINT caption_id, UINT second_id) {
  if (caption_id) {
    // A string id wins over the window text. With no id and no window, the caption already in
    // `texts` stays as passed.
    texts.caption = ConsoleString(static_cast<int>(caption_id));
  } else if (m_hWnd) {
    texts.caption = GetWindowText();
    // The text is later drawn with DT_NOPREFIX, which would show the accelerator mark as a plain
    // ampersand.
    std::erase(texts.caption, u'&');
  }
  texts.second = second_id ? ConsoleString(static_cast<int>(second_id)) : std::u16string();
  return SetSkinImages(frames, texts);
}

bool CSkinButton::ComposeStateImage(std::uint32_t frame_id, int state, const SkinTexts& texts) {
  // SetSkinImages has already replaced a zero frame by frame 0, so a zero here means there is no
  // normal frame either. That is reported as a failure once, for the normal state.
  if (!frame_id) return state != kStateNormal;
  if (state >= kStateCount) return false;
  win::HBITMAP loaded = LoadResourceImage(frame_id, win::LR_CREATEDIBSECTION);
  // Drawn on a copy of our own: the image may be shared with the loader.
  win::HBITMAP image = loaded ? CopyBitmap(loaded) : 0;
  if (loaded) win::DeleteObject(loaded);
  if (!image) return false;
  states_[state] = image;
  const win::SIZE frame = BitmapSize(image);
  // An explicit control id takes precedence, which lets a button use another control's layout
  // records; otherwise its own id is looked up, or 0 without a window.
  const UINT control = texts.control_id ? texts.control_id : (m_hWnd ? static_cast<UINT>(GetDlgCtrlID()) : 0);
  // A named empty table lets the reference below bind without copying a vector; lookups in it are
  // made the same way as in a real one.
  const std::vector<LayoutEntry> none;
  const std::vector<LayoutEntry>& table = texts.table ? *texts.table : none;
  // The tooltip is rebuilt during the normal state, which SetSkinImages composes first; later
  // states leave the text as it is.
  if (state == kStateNormal) tooltip_.clear();
  // The last argument picks the record of this control: 0 places the caption, 1 the second text, 2
  // the overlay picture.
  if (const LayoutEntry* record = FindLayoutEntry(table, texts.dialog_id, static_cast<std::int32_t>(control), 0)) {
    if (record->flags & (kEntryTextOnImage | kEntryTextOnParent))
      DrawButtonText(image, texts.caption, *record, state, frame, texts.charset);
    if (state == kStateNormal && (record->flags & kEntryTextInTooltip)) tooltip_ = texts.caption;
  }
  if (!texts.second.empty()) {
    if (const LayoutEntry* record = FindLayoutEntry(table, texts.dialog_id, static_cast<std::int32_t>(control), 1)) {
      // Unlike the caption, the second text is never put on the parent: there is a single overlay
      // label, and the caption may be using it.
      if (record->flags & kEntryTextOnImage) DrawButtonText(image, texts.second, *record, state, frame, texts.charset);
      if (state == kStateNormal && (record->flags & kEntryTextInTooltip)) {
        if (!tooltip_.empty()) tooltip_ += kTooltipSeparator;
        tooltip_ += texts.second;
      }
    }
  }
  if (tooltip_.size() > kTooltipChars - 1) tooltip_.resize(kTooltipChars - 1);
  const LayoutEntry* overlay = FindLayoutEntry(table, texts.dialog_id, static_cast<std::int32_t>(control), 2);
  // The overlay needs both a layout record and an image for this state. A state without either
  // keeps its frame and text.
  if (overlay && texts.images && texts.images[state]) {
    win::HBITMAP picture = LoadImageResource(texts.module, texts.images[state], win::LR_CREATEDIBSECTION);
    win::HBITMAP mask = texts.masks && texts.masks[state]
                            ? LoadImageResource(texts.module, texts.masks[state], win::LR_CREATEDIBSECTION)
                            : 0;
    if (picture) {
      const win::POINT at = AlignedPlace(*overlay, frame, BitmapSize(picture));
      // `image` may stay selected here, because BlendBitmap reads the DC through a copy of its own
      // and never calls GetDIBits on `image` itself.
      BitmapDc on(image);
      BlendBitmap(on.get(), at.x, at.y, picture, mask);
      win::DeleteObject(picture);
    }
    if (mask) win::DeleteObject(mask);
  }
  if (m_hWnd)
    if (CWnd* parent = GetParent())
      parent->SendMessage(WM_SKIN_TOOLTIP, control, reinterpret_cast<win::LPARAM>(tooltip_.c_str()));
  return true;
}

void CSkinButton::DrawButtonText(win::HBITMAP image, const std::u16string& text, const LayoutEntry& record, int state,
                                 win::SIZE frame, win::BYTE charset) {
  if (text.empty()) return;
  const win::LOGFONTW logfont = RecordFont(record, charset);
  win::HFONT font = win::CreateFontIndirectW(&logfont);
  // Keeps the three colour bytes and drops the top byte, which a plain COLORREF leaves at zero.
  const win::COLORREF colour = record.text_colours[state] & 0xFFFFFF;
  if (record.flags & kEntryTextOnImage) {
    BitmapDc on(image);
    win::HGDIOBJ old = win::SelectObject(on.get(), font);
    win::SetBkMode(on.get(), win::TRANSPARENT);
    win::SetTextColor(on.get(), colour);
    win::SIZE extent{};
    win::GetTextExtentPoint32W(on.get(), text.c_str(), static_cast<int>(text.size()), &extent);
    const win::POINT at = AlignedPlace(record, frame, extent);
    // The rectangle runs to the frame's right edge instead of the measured width, so a caption too
    // long for the button ends in an ellipsis.
    win::RECT place{at.x, at.y, frame.cx, frame.cy};
    win::DrawTextW(on.get(), text.c_str(), static_cast<int>(text.size()), &place,
                   win::DT_NOPREFIX | win::DT_SINGLELINE | win::DT_END_ELLIPSIS);
    win::SelectObject(on.get(), old);
  } else if ((record.flags & kEntryTextOnParent) && state == kStateNormal && m_hWnd && GetParent()) {
    // A caption outside the button becomes a separate static control on the parent. It has one
    // look, hence it is made for the normal state alone.
    CWnd* parent = GetParent();
    win::HDC screen = win::GetDC(0);
    win::HGDIOBJ old = win::SelectObject(screen, font);
    win::SIZE extent{};
    win::GetTextExtentPoint32W(screen, text.c_str(), static_cast<int>(text.size()), &extent);
    win::SelectObject(screen, old);
    win::ReleaseDC(0, screen);
    win::RECT own{};
    GetWindowRect(&own);
    win::POINT corner{own.left, own.top};
    win::ScreenToClient(parent->m_hWnd, &corner);
    // The button's rectangle is now in the parent's client coordinates, where the label is
    // created. A button at (50, 20) with an offset of (60, 2) puts the text at (110, 22).
    own = win::RECT{corner.x, corner.y, corner.x + (own.right - own.left), corner.y + (own.bottom - own.top)};
    const win::POINT at = AlignedPlace(record, frame, extent);
    const win::RECT place{own.left + at.x, own.top + at.y, own.left + at.x + extent.cx, own.top + at.y + extent.cy};
    auto* skinned = dynamic_cast<CSkinDlg*>(parent);
    // The label shows a picture of the background with the text drawn over it, so it blends with
    // the skin without needing transparency.
    win::HBITMAP picture = skinned ? skinned->CaptureSkinBackground(place) : CSkinDlg::PlainBackground(place);
    if (picture) {
      {
        // This scope ends before SetBitmap, so the picture is out of the memory DC when the label
        // starts painting it.
        BitmapDc on(picture);
        win::HGDIOBJ old_font = win::SelectObject(on.get(), font);
        win::SetBkMode(on.get(), win::TRANSPARENT);
        win::SetTextColor(on.get(), colour);
        win::RECT inside{0, 0, extent.cx, extent.cy};
        win::DrawTextW(on.get(), text.c_str(), static_cast<int>(text.size()), &inside,
                       win::DT_NOPREFIX | win::DT_SINGLELINE);
        win::SelectObject(on.get(), old_font);
      }
      FreeOverlay();
      // The button owns the picture from here on; FreeOverlay deletes it.
      overlay_bitmap_ = picture;
      overlay_.Create(u"", win::WS_CHILD | win::WS_VISIBLE | win::SS_BITMAP, place, parent, kOverlayId);
      overlay_.SetBitmap(overlay_bitmap_);
    }
  }
  win::DeleteObject(font);
}

int CSkinButton::StateRow(UINT item_state) const {
  // The order matters when several bits are set: a focused button being pressed shows the pressed
  // row, and hover outranks both disabled and focused.
  if (item_state & win::ODS_SELECTED) return kStatePressed;
  if (hover_) return kStateHover;
  if (item_state & win::ODS_DISABLED) return kStateDisabled;
  if (item_state & win::ODS_FOCUS) return kStateFocused;
  return kStateNormal;
}

void CSkinButton::DrawFace(win::HDC dc, const win::RECT& rect, UINT item_state, bool hover) {
  if (!strip_) return;
  const bool saved_hover = hover_;
  // A partner draws on behalf of the checked button and must show that button's hover, not its
  // own. The field is swapped just for the StateRow call.
  hover_ = hover;
  const int row = StateRow(item_state);
  hover_ = saved_hover;
  const int saved = win::SaveDC(dc);
  win::HRGN region = win::CreateRectRgn(0, 0, 0, 0);
  // A button with a window region is clipped to it. SelectClipRgn works on a copy, so the region
  // can be deleted below, and RestoreDC removes the clip from the caller's DC.
  if (m_hWnd && win::GetWindowRgn(m_hWnd, region) != win::ERROR) win::SelectClipRgn(dc, region);
  BitmapDc from(strip_);
  win::BitBlt(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, from.get(), 0, row * height_,
              win::SRCCOPY);
  win::RestoreDC(dc, saved);
  win::DeleteObject(region);
}

void CSkinButton::PreSubclassWindow() {
  // The system button's own state, read past our handler.
  check_ = static_cast<int>(DefWindowProc(win::BM_GETCHECK, 0, 0));
  // The type bits hold one value, not flags, so they are compared as a whole after masking.
  auto_check_ = (GetStyle() & win::BS_TYPEMASK) == win::BS_AUTOCHECKBOX;
}

win::BOOL CSkinButton::OnChildNotify(UINT message, win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) {
  if (message == win::WM_DRAWITEM) {
    const auto* item = reinterpret_cast<const win::DRAWITEMSTRUCT*>(lparam);
    // When checked, the partner's strip is drawn with this button's rectangle and state. A partner
    // without a strip is passed over, so the button falls back to its own face.
    if (partner_ && check_ && partner_->strip_)
      partner_->DrawFace(item->hDC, item->rcItem, item->itemState, hover_);
    else
      DrawFace(item->hDC, item->rcItem, item->itemState, hover_);
    if (result) *result = TRUE;
    return TRUE;
  }
  if (message == win::WM_COMMAND && win::HIWORD(static_cast<DWORD>(wparam)) == win::BN_CLICKED && auto_check_) {
    // An owner-drawn button does not toggle itself, so the click flips the stored value that
    // BM_GETCHECK returns.
    check_ = check_ ? 0 : 1;
    Invalidate(FALSE);
    return FALSE;  // the parent hears of the click as well
  }
  return afx::CButton::OnChildNotify(message, wparam, lparam, result);
}

LRESULT CSkinButton::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  switch (message) {
    case win::WM_MOUSEMOVE:
      // One request covers a whole visit of the mouse. The flag stays set after the hover message
      // and is cleared on leaving, which also ends the system's tracking.
      if (!tracking_) {
        win::TRACKMOUSEEVENT track{};
        track.cbSize = sizeof(track);
        track.dwFlags = win::TME_HOVER | win::TME_LEAVE;
        track.hwndTrack = m_hWnd;
        track.dwHoverTime = 1;
        tracking_ = TrackMouseEventCompat(&track) != 0;
      }
      break;
    case win::WM_MOUSEHOVER:
      hover_ = true;
      Invalidate(FALSE);
      return 0;
    case win::WM_MOUSELEAVE:
      hover_ = false;
      tracking_ = false;
      Invalidate(FALSE);
      return 0;
    case win::BM_GETCHECK:
      return check_;
    case win::BM_SETCHECK:
      check_ = static_cast<int>(wparam);
      Invalidate(FALSE);
      return 0;
    case win::WM_ERASEBKGND:
      // Claims the background is erased, which avoids a flash before the strip covers the button.
      return 1;
    default:
      break;
  }
  return afx::CButton::WindowProc(message, wparam, lparam);
}

// ---- CLinkLabel ----------------------------------------------------------------------

bool SplitLabelSegment(std::u16string_view text, std::size_t* pos, LabelSegment* segment) {
  // Each successful call moves at least one character on, so a loop over it ends. For escape, B,
  // "Hi" and a line break, the first call yields the letter B, the second the run "Hi" with
  // line_end set. The run is a view into `text`, which must outlive the segment.
  std::size_t at = *pos;
  if (at >= text.size()) return false;
  *segment = LabelSegment{};
  if (text[at] == kEscape) {
    segment->escape = true;
    // An escape as the last character yields letter 0, which Paint ignores, and the min keeps the
    // position inside the text.
    segment->letter = at + 1 < text.size() ? text[at + 1] : 0;
    at = std::min(at + 2, text.size());
  } else if (text[at] != kLineBreak) {
    std::size_t end = at;
    while (end < text.size() && text[end] != kEscape && text[end] != kLineBreak) ++end;
    segment->text = text.substr(at, end - at);
    at = end;
  }
  // Reached by all three cases, so an empty line comes out as a segment with no text and line_end
  // set.
  if (at < text.size() && text[at] == kLineBreak) {
    segment->line_end = true;
    ++at;
  }
  *pos = at;
  return true;
}

CLinkLabel::CLinkLabel() = default;

LRESULT CLinkLabel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // New text may hold a new path, so the next paint registers its tooltip again.
  if (message == win::WM_SETTEXT) tip_due_ = true;
  if (message == win::WM_PAINT) {
    Paint();
    return 0;
  }
  return afx::CStatic::WindowProc(message, wparam, lparam);
}

void CLinkLabel::Paint() {
  win::PAINTSTRUCT paint{};
  win::HDC dc = win::BeginPaint(m_hWnd, &paint);
  win::RECT client{};
  GetClientRect(&client);
  CWnd* parent = GetParent();
  if (parent) {
    // The parent answers with a background brush and may also set text colours on this DC, which
    // the drawing below then uses.
    const auto brush = static_cast<win::HBRUSH>(
        parent->SendMessage(win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc), static_cast<win::LPARAM>(m_hWnd)));
    if (brush) win::FillRect(dc, &client, brush);
  }
  win::LOGFONTW own{};
  if (win::HFONT control_font = GetFont()) win::GetObjectW(control_font, sizeof(own), &own);
  win::LOGFONTW normal = own;
  int pixels = 0;
  if (font_height != 0) {
    normal = win::LOGFONTW{};
    // Points become pixels, rounded: -10 at 96 dpi gives (960 + 36) / 72 = 13. The negative
    // lfHeight then asks for character height, while a positive font_height is passed on as cell
    // height.
    pixels = font_height > 0 ? font_height : (-font_height * win::GetDeviceCaps(dc, win::LOGPIXELSY) + 36) / 72;
    normal.lfHeight = font_height > 0 ? font_height : -pixels;
    normal.lfWeight = 400;
    normal.lfCharSet = own.lfCharSet;
    normal.lfQuality = kAntialiasedQuality;
    normal.lfPitchAndFamily = kSwissFamily;
    // With the Shift-JIS character set the control's own face is kept; otherwise face_name is
    // used.
    if (own.lfCharSet == kShiftJisCharset)
      std::memcpy(normal.lfFaceName, own.lfFaceName, sizeof(normal.lfFaceName));
    else
      std::memcpy(normal.lfFaceName, face_name, sizeof(face_name));
    normal.lfFaceName[kFaceNameChars - 1] = 0;
  }
  win::LOGFONTW bold = normal;
  bold.lfWeight = 700;
  win::HFONT normal_font = win::CreateFontIndirectW(&normal);
  win::HFONT bold_font = win::CreateFontIndirectW(&bold);
  win::HGDIOBJ old_font = win::SelectObject(dc, normal_font);
  // With font_height 0 the size is unknown until the control's font is selected, so the line
  // height comes from its metrics.
  if (!pixels) {
    win::TEXTMETRICW metrics{};
    win::GetTextMetricsW(dc, &metrics);
    pixels = metrics.tmHeight;
  }
  const int line_height = pixels + line_gap;
  win::SetBkMode(dc, win::TRANSPARENT);

  std::u16string text = GetWindowText();
  std::replace(text.begin(), text.end(), u'\r', kLineBreak);
  const win::COLORREF rule_colour =
      parent ? static_cast<win::COLORREF>(parent->SendMessage(WM_SKIN_COLOUR, kSkinFrameColour, 0)) : 0;
  win::HPEN pen = win::CreatePen(win::PS_SOLID, 1, rule_colour);

  int x = 0, y = 0;
  bool shorten = false, right = false, rule = false, rule_drawn = false;
  std::size_t pos = 0;
  LabelSegment segment;
  while (SplitLabelSegment(text, &pos, &segment)) {
    if (segment.escape) {
      switch (segment.letter) {
        case u'B': win::SelectObject(dc, bold_font); break;
        case u'N': win::SelectObject(dc, normal_font); break;
        // P, R and U apply to the runs that follow on the same line; B and N switch fonts at once.
        case u'P': shorten = true; break;
        case u'R': right = true; break;
        case u'U': rule = true; break;
        default: break;
      }
    } else if (!segment.text.empty()) {
      const std::u16string piece(segment.text);
      if (right) x += 2;
      win::RECT place{x, y, client.right, y + line_height};
      UINT format = win::DT_NOPREFIX | win::DT_SINGLELINE;
      if (shorten) format |= win::DT_PATH_ELLIPSIS;
      if (right) format |= win::DT_RIGHT;
      win::DrawTextW(dc, piece.c_str(), static_cast<int>(piece.size()), &place, format);
      win::SIZE extent{};
      win::GetTextExtentPoint32W(dc, piece.c_str(), static_cast<int>(piece.size()), &extent);
      // The full path is offered as a tooltip once per text change; tip_due_ keeps later repaints
      // from adding it again.
      if (shorten && tip_due_ && parent) {
        last_path = piece;
        win::TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.uFlags = win::TTF_SUBCLASS;
        tool.hwnd = m_hWnd;
        tool.uId = 1;
        tool.rect = place;
        tool.lpszText = last_path.data();
        parent->SendMessage(WM_SKIN_ADD_TOOL, 0, reinterpret_cast<win::LPARAM>(&tool));
        tip_due_ = false;
      }
      if (rule) {
        win::HGDIOBJ old_pen = win::SelectObject(dc, pen);
        // The rule spans the full client width, whatever the length of the text above it.
        win::MoveToEx(dc, 0, y + extent.cy + 1, nullptr);
        win::LineTo(dc, client.right, y + extent.cy + 1);
        win::SelectObject(dc, old_pen);
        rule_drawn = true;
      }
      x += extent.cx;
    }
    if (segment.line_end) {
      x = 0;
      win::SelectObject(dc, normal_font);
      // With the default height 15 and gap 2 the next line starts 17 pixels lower, or 18 after a
      // rule. Each line starts again in the normal font with the flags cleared.
      y += line_height + (rule_drawn ? 1 : 0);
      shorten = right = rule = rule_drawn = false;
    }
  }
  // One of the two fonts is still selected, and GDI objects must be out of the DC before they are
  // deleted.
  win::SelectObject(dc, old_font);
  win::DeleteObject(normal_font);
  win::DeleteObject(bold_font);
  win::DeleteObject(pen);
  win::EndPaint(m_hWnd, &paint);
}

}  // namespace orvex::console
