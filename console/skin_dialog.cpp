// The skinned dialog's layouts: colours, size limits, the control table,
// hit-testing and sizing of a skinned window.
#include <algorithm>

#include "common/gif_decoder.h"
#include "console/gui_utilities.h"
#include "console/main_window.h"
#include "console/panels.h"
#include "platform/ui/controls.h"
#include "console/skin_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

constexpr int kDefaultBorderWidth = 8;
constexpr int kTipWidth = 0x7FFF;
// The two caption labels take this id and the next one, 0xFFF1.
constexpr UINT kCaptionLabelId = 0xFFF0;
constexpr UINT kPictureId = 0xFFFF;
constexpr int kTipShowTime = 10176;
constexpr DWORD kWindowEdge = 0x00000100;  // WS_EX_WINDOWEDGE
// The styles a skinned frame takes away from the window and its controls.
constexpr DWORD kFrameStyles = win::WS_CAPTION | win::WS_SYSMENU | win::WS_THICKFRAME | win::WS_MINIMIZEBOX |
                               win::WS_MAXIMIZEBOX;
constexpr DWORD kFrameExStyles = win::WS_EX_DLGMODALFRAME | kWindowEdge | win::WS_EX_CLIENTEDGE |
                                 win::WS_EX_STATICEDGE | win::WS_EX_TOOLWINDOW;
constexpr DWORD kControlBorderStyles = win::WS_BORDER | win::WS_DLGFRAME;
constexpr DWORD kControlBorderExStyles = win::WS_EX_CLIENTEDGE | win::WS_EX_STATICEDGE | kWindowEdge |
                                         win::WS_EX_DLGMODALFRAME;

// Where an anchor of two bits puts a coordinate: from the start, the
// centre or the end of the reference, or (3) from `own`.
LONG Anchored(DWORD kind, LONG start, LONG end, LONG own) {
  // The kind is a two-bit field of a control's anchor value. For a reference from 0 to 400 it
  // gives 0, 200 or 400, and kind 3 hands back the position the caller worked out itself.
  switch (kind) {
    case 0: return start;
    case 1: return (start + end) / 2;
    case 2: return end;
    default: return own;
  }
}

}  // namespace

// Returns -1 when the skin has no opinion and the standard hit test should decide. Border tests
// come before the caption, so the top edge of a resizable window sizes it instead of moving it.
LRESULT SkinHitTest(std::uint32_t flags, const win::RECT& window, win::POINT point, int border_width,
                    int caption_height, bool* drag_anywhere) {
  *drag_anywhere = false;
  if (!(flags & kSkinBitmaps)) return -1;
  const bool frame_test = (flags & kSkinNinePart) && (flags & kSkinResizable);
  const int b = border_width > 0 ? border_width : kDefaultBorderWidth;
  if (frame_test) {
    // The bottom-right grip is a triangle, larger than the border. With a width of 8, a point 10
    // pixels from the right and 12 from the bottom gives 22 < 24 and counts as the corner.
    if ((window.right - point.x) + (window.bottom - point.y) < 3 * b) return win::HTBOTTOMRIGHT;
    const bool top = point.y < window.top + b, bottom = point.y >= window.bottom - b;
    const bool left = point.x < window.left + b, right = point.x >= window.right - b;
    // One bit per touched border. Two neighbouring sides make a corner; a set not listed below,
    // such as top and bottom together in a very low window, falls through to the caption test.
    const int bits = (top ? 1 : 0) | (bottom ? 2 : 0) | (left ? 4 : 0) | (right ? 8 : 0);
    switch (bits) {
      case 1: return win::HTTOP;
      case 2: return win::HTBOTTOM;
      case 4: return win::HTLEFT;
      case 8: return win::HTRIGHT;
      case 1 | 4: return win::HTTOPLEFT;
      case 2 | 4: return win::HTBOTTOMLEFT;
      case 1 | 8: return win::HTTOPRIGHT;
      case 2 | 8: return win::HTBOTTOMRIGHT;
      case 15: return win::HTNOWHERE;
      default: break;
    }
  }
  if (flags & kSkinCaptionDrag) {
    // On a resizable frame the caption starts under the border: a height of 20 and a border of 8
    // reach 28 pixels down from the top.
    const int band = caption_height + (frame_test ? b : 0);
    if (point.y < window.top + band) return win::HTCAPTION;
  }
  if (flags & kSkinDragAnywhere) *drag_anywhere = true;
  return -1;
}

void ApplySizeLimits(win::RECT* rect, win::WPARAM edge, int min_width, int min_height, int max_width,
                     int max_height) {
  // The edge being dragged is the one corrected, so the opposite side stays put. When just the
  // height is dragged, a width correction moves the left side.
  const bool right_side = edge == win::WMSZ_RIGHT || edge == win::WMSZ_TOPRIGHT || edge == win::WMSZ_BOTTOMRIGHT;
  const bool top_side = edge == win::WMSZ_TOP || edge == win::WMSZ_TOPLEFT || edge == win::WMSZ_TOPRIGHT;
  auto fit = [](LONG* start, LONG* end, bool move_end, int low, int high) {
    const LONG size = *end - *start;
    LONG wanted = size;
    // A negative limit means none. With a minimum of 200, a span from 100 to 250 becomes 100 to
    // 300 when its end moves, or 50 to 250 when its start moves. If the two limits conflict, the
    // maximum is applied last and wins.
    if (low >= 0 && size < low) wanted = low;
    if (high >= 0 && size > high) wanted = high;
    if (wanted == size) return;
    if (move_end)
      *end = *start + wanted;
    else
      *start = *end - wanted;
  };
  fit(&rect->left, &rect->right, right_side, min_width, max_width);
  fit(&rect->top, &rect->bottom, !top_side, min_height, max_height);
}

CSkinDlg::~CSkinDlg() {
  // FreeSkin is asked for the bitmaps alone below, so the brush is deleted here.
  if (brush_) win::DeleteObject(brush_);
  FreeSkin(kSkinBitmaps);
  for (win::HBITMAP picture : label_pictures_)
    if (picture) win::DeleteObject(picture);
}

void CSkinDlg::FreeSkin(std::uint32_t mask) {
  if (mask & kSkinBitmaps) {
    // The picture control goes before the bitmap it displays.
    if (picture_.m_hWnd) picture_.DestroyWindow();
    for (win::HBITMAP& bitmap : bitmaps_) {
      // Bitmaps that came in as ready handles belong to whoever supplied them, so the slot is just
      // cleared.
      if (bitmap && bitmaps_owned_) win::DeleteObject(bitmap);
      bitmap = 0;
    }
  }
  if ((mask & kSkinColours) && brush_) {
    win::DeleteObject(brush_);
    brush_ = 0;
  }
  if (mask & kSkinControlTable) controls_.clear();
  // Dropping the bits makes painting, hit-testing and layout ignore the freed features at once.
  flags_ &= ~mask;
}

std::uint32_t CSkinDlg::ApplySkinLayoutResource(UINT id, std::uint32_t mask) {
  SkinLayoutRecord layout;
  // A layout that fails to load leaves the current skin as it is, since nothing has been freed
  // yet.
  if (!LoadSkinLayout(id, &layout)) return 0;
  return ApplySkinLayout(layout, mask);
}

std::uint32_t CSkinDlg::ApplySkinLayout(const SkinLayoutRecord& layout, std::uint32_t mask) {
  // The old skin must go before bitmaps_owned_ is set for the new one; otherwise old bitmaps would
  // be kept or deleted by the wrong rule.
  FreeSkin(kSkinAllFeatures);
  const SkinLayout& head = layout.head;
  // From here `flags` holds the features still in play. A bit is cleared when its data is empty or
  // fails to load, and the caller gets back what was really applied.
  std::uint32_t flags = head.flags & mask;
  if (flags & kSkinSizeLimits) {
    // Four times -1 means no limits at all, so the feature is dropped; a single -1 leaves just
    // that side unlimited.
    if (head.min_width == -1 && head.min_height == -1 && head.max_width == -1 && head.max_height == -1) {
      flags &= ~kSkinSizeLimits;
    } else {
      min_width_ = head.min_width;
      min_height_ = head.min_height;
      max_width_ = head.max_width;
      max_height_ = head.max_height;
    }
  }
  width_ = head.width;
  height_ = head.height;
  if (flags & kSkinColours) {
    // Without a background and a text colour the feature is switched off, and control colour
    // messages go to the standard handling.
    if (SkinColourIsNone(head.colours[kSkinBackground]) && SkinColourIsNone(head.colours[kSkinText])) {
      flags &= ~kSkinColours;
    } else {
      std::copy(std::begin(head.colours), std::end(head.colours), colours_);
      const std::uint32_t back = colours_[kSkinBackground];
      if (SkinColourIsNone(back))
        brush_ = 0;
      else if (back & kSkinTransparent)
        brush_ = static_cast<win::HBRUSH>(win::GetStockObject(win::NULL_BRUSH));
      else
        brush_ = win::CreateSolidBrush(back & 0xFFFFFF);
    }
  }
  // The plain look is recorded once, before any style is changed. Recording again for a second
  // skin would store the first skin's frame and positions as the plain ones.
  if (!plain_saved_ && (flags & (kSkinBitmaps | kSkinControlTable)) && m_hWnd) {
    plain_saved_ = true;
    plain_style_ = GetStyle();
    plain_ex_style_ = GetExStyle();
    win::RECT rect{};
    GetWindowRect(&rect);
    plain_width_ = rect.right - rect.left;
    plain_height_ = rect.bottom - rect.top;
    if (flags & kSkinControlTable) {
      for (const SkinControl& control : layout.controls) {
        CWnd* child = GetDlgItem(static_cast<int>(control.control_id));
        if (!child) continue;
        win::RECT place{};
        child->GetWindowRect(&place);
        win::POINT corner{place.left, place.top};
        // Positions are kept in the dialog's client coordinates, because MoveWindow expects those
        // when RemoveSkinLayout puts the children back.
        win::ScreenToClient(m_hWnd, &corner);
        plain_controls_.push_back({control.control_id, child->GetStyle(), child->GetExStyle(),
                                   win::RECT{corner.x, corner.y, corner.x + (place.right - place.left),
                                             corner.y + (place.bottom - place.top)}});
      }
    }
  }
  if (flags & kSkinBitmaps) {
    // A nine-part frame has eight pictures, four corners and four edges around an open middle;
    // otherwise one picture covers the window.
    const int count = (flags & kSkinNinePart) ? 8 : 1;
    bool loaded = true;
    bitmaps_owned_ = !(flags & kSkinBitmapHandles);
    for (int i = 0; loaded && i < count; ++i) {
      // The same slots carry either resource ids or bitmap handles. A handle is accepted only if
      // GDI recognises it as a bitmap.
      bitmaps_[i] = bitmaps_owned_ ? LoadResourceImage(head.bitmaps[i], win::LR_CREATEDIBSECTION)
                                   : (win::GetObjectType(head.bitmaps[i]) == win::OBJ_BITMAP ? head.bitmaps[i] : 0);
      if (!bitmaps_[i]) loaded = false;
    }
    if (!loaded) {
      // One missing part rejects the whole set. FreeSkin deletes those already loaded, provided
      // they are owned.
      flags_ = kSkinBitmaps;
      FreeSkin(kSkinBitmaps);
      flags &= ~(kSkinBitmaps | kSkinNinePart);
    } else if (m_hWnd) {
      // The bitmaps replace the system frame, and SWP_FRAMECHANGED makes Windows work out the
      // client area again without it.
      ModifyStyle(kFrameStyles, 0, win::SWP_FRAMECHANGED);
      ModifyStyleEx(kFrameExStyles, 0, win::SWP_FRAMECHANGED);
      if (count == 1) ShowSinglePicture();
    }
  } else {
    flags &= ~kSkinNinePart;
  }
  // This bit describes how the pictures were passed in, not a feature; bitmaps_owned_ keeps the
  // part that matters later.
  flags &= ~kSkinBitmapHandles;
  if (flags & kSkinBorderSizes) {
    // The border width is taken just for a resizable window and the caption height just for one
    // dragged by its caption; otherwise the previous values stay.
    if (flags & kSkinResizable) border_width_ = head.border_width;
    if (flags & kSkinCaptionDrag) caption_height_ = head.caption_height;
  }
  // Set before the layout call below, which tests flags_ and would return at once without the
  // control table bit.
  flags_ = flags;
  if (flags & kSkinControlTable) {
    controls_ = layout.controls;
    if (controls_.empty())
      flags_ &= ~kSkinControlTable;
    else
      LayoutSkinControls();
  }
  if (m_hWnd) {
    win::RECT rect{};
    GetWindowRect(&rect);
    LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
    const LONG before_w = w, before_h = h;
    // A layout size of -1 keeps the current width or height, which after a single picture is the
    // picture's size.
    if (width_ != -1) w = width_;
    if (height_ != -1) h = height_;
    if (flags_ & kSkinSizeLimits) {
      win::RECT sized{0, 0, w, h};
      // The rectangle starts at 0, 0 and the bottom-right edge is the one moved, so its right and
      // bottom are the limited width and height.
      ApplySizeLimits(&sized, win::WMSZ_BOTTOMRIGHT, min_width_, min_height_, max_width_, max_height_);
      w = sized.right;
      h = sized.bottom;
    }
    if (w != before_w || h != before_h) {
      win::SetWindowPos(m_hWnd, 0, 0, 0, w, h, win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
      LayoutSkinControls();
    }
    // Comes after the resize, because centred and right-aligned labels are placed from the client
    // size.
    DrawCaptionLabels((flags_ & kSkinBitmaps) != 0);
    Invalidate();
  }
  return flags_;
}

void CSkinDlg::RemoveSkinLayout(std::uint32_t mask) {
  // Remembered before FreeSkin clears the bits; the labels at the end depend on it.
  const std::uint32_t had = flags_;
  FreeSkin(mask);
  // Without a saved plain look there is nothing to put back.
  if (!m_hWnd || !plain_saved_) return;
  if (mask & kSkinBitmaps) {
    // The saved style may date from before the dialog was shown, so the present visibility
    // replaces the saved bit.
    const DWORD visible = GetStyle() & win::WS_VISIBLE;
    win::SetWindowLongW(m_hWnd, win::GWL_STYLE, static_cast<LONG>((plain_style_ & ~win::WS_VISIBLE) | visible));
    win::SetWindowLongW(m_hWnd, win::GWL_EXSTYLE, static_cast<LONG>(plain_ex_style_));
    win::SetWindowPos(m_hWnd, 0, 0, 0, plain_width_, plain_height_,
                      win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE | win::SWP_FRAMECHANGED);
  }
  if (mask & (kSkinBitmaps | kSkinControlTable)) {
    for (const SavedControl& saved : plain_controls_) {
      CWnd* child = GetDlgItem(static_cast<int>(saved.id));
      if (!child) continue;
      // Control borders are stripped only along with a bitmap frame, so their styles need
      // restoring just when that frame goes.
      if (mask & kSkinBitmaps) {
        win::SetWindowLongW(child->m_hWnd, win::GWL_STYLE, static_cast<LONG>(saved.style));
        win::SetWindowLongW(child->m_hWnd, win::GWL_EXSTYLE, static_cast<LONG>(saved.ex_style));
      }
      // Hidden controls come back as the plain look had them.
      if (saved.style & win::WS_VISIBLE) child->ShowWindow(win::SW_SHOW);
      child->MoveWindow(saved.rect);
      // A null region removes the rounded shape and lets the whole control show again.
      win::SetWindowRgn(child->m_hWnd, 0, TRUE);
    }
  }
  // Labels stay if the bitmap frame was there and remains; otherwise the call merely destroys
  // them.
  DrawCaptionLabels((had & kSkinBitmaps) && !(mask & kSkinBitmaps));
  Invalidate();
}

win::RECT CSkinDlg::ReferenceRect() {
  win::RECT reference{};
  GetClientRect(&reference);
  // Without bitmaps the system frame is still there, but the layout counts from the outer edge of
  // a skin frame. The client area is widened to match: 300 x 200 with border 4 and caption 20
  // becomes (-4, -24) to (304, 204).
  if ((flags_ & kSkinBorderSizes) && !(flags_ & kSkinBitmaps)) {
    const int b = border_width_;
    reference.left -= b;
    reference.right += b;
    reference.bottom += b;
    reference.top -= b + caption_height_;
  }
  return reference;
}

// Run again on each WM_SIZE, so positions are worked out from the records and the reference
// rectangle rather than from earlier positions.
void CSkinDlg::LayoutSkinControls() {
  if (!m_hWnd || !(flags_ & kSkinControlTable)) return;
  const win::RECT reference = ReferenceRect();
  for (const SkinControl& record : controls_) {
    CWnd* child = GetDlgItem(static_cast<int>(record.control_id));
    if (!child) continue;
    // Hiding ends the work on this control; its other anchor bits have no effect.
    if (record.anchor & kAnchorHide) {
      child->ShowWindow(win::SW_HIDE);
      continue;
    }
    if (!(record.anchor & kAnchorKeepPlace)) {
      win::RECT now{};
      child->GetWindowRect(&now);
      const LONG cur_w = now.right - now.left, cur_h = now.bottom - now.top;
      const bool keep_size = (record.anchor & kAnchorKeepSize) != 0;
      // Either the control's present size or the one in the record; it serves to centre the
      // control when the anchor is 3.
      const LONG own_w = keep_size ? cur_w : record.width, own_h = keep_size ? cur_h : record.height;
      // Bits 0-1 anchor the left side and bits 2-3 the top. For kind 3, x names the centre:
      // reference left 0, x = 200 and width 80 give 0 - 40 + 200 = 160.
      LONG left = Anchored(record.anchor & 3, reference.left, reference.right, reference.left - own_w / 2) + record.x;
      LONG top =
          Anchored((record.anchor >> 2) & 3, reference.top, reference.bottom, reference.top - own_h / 2) + record.y;
      LONG right = 0, bottom = 0;
      if (keep_size) {
        // With these bits the anchored point is the right or bottom side of the control, so its
        // size is taken off to find the corner.
        if (record.anchor & kAnchorAlignRight) left -= cur_w;
        if (record.anchor & kAnchorAlignBottom) top -= cur_h;
        right = left + cur_w;
        bottom = top + cur_h;
      } else {
        // The right side has its own anchor, and the record's width is then an offset from it.
        // Left kind 0 with x = 10 and right kind 2 with width -10 in a 400-wide window give 10 to
        // 390, so the control stretches. Kind 3 makes it left + width, a fixed size.
        right = Anchored((record.anchor >> 4) & 3, reference.left, reference.right, left) + record.width;
        bottom = Anchored((record.anchor >> 6) & 3, reference.top, reference.bottom, top) + record.height;
      }
      // In a small window the right side may fall left of the left side; the size then stops at 0.
      child->MoveWindow(left, top, std::max<LONG>(right - left, 0), std::max<LONG>(bottom - top, 0));
    }
    if ((flags_ & kSkinBitmaps) && !(record.anchor & kAnchorKeepBorder)) {
      child->ModifyStyle(kControlBorderStyles, 0, win::SWP_FRAMECHANGED);
      child->ModifyStyleEx(kControlBorderExStyles, 0, win::SWP_FRAMECHANGED);
    }
    if ((record.anchor & kAnchorRoundRect) && record.ellipse_width > 0 && record.ellipse_height > 0) {
      // The size is read again, since the control may just have been moved or lost its border.
      win::RECT now{};
      child->GetWindowRect(&now);
      // After a successful call the system owns the region, so it is not deleted here. The added
      // pixel keeps the control's last column and row inside the shape.
      win::SetWindowRgn(child->m_hWnd,
                        win::CreateRoundRectRgn(0, 0, now.right - now.left + 1, now.bottom - now.top + 1,
                                                record.ellipse_width, record.ellipse_height),
                        TRUE);
    }
  }
}

// Guards the code that uses the frame pictures: painting and erasing fall back to the standard
// handling unless every slot is filled.
bool CSkinDlg::FrameReady() const {
  if ((flags_ & (kSkinBitmaps | kSkinNinePart)) != (kSkinBitmaps | kSkinNinePart)) return false;
  for (win::HBITMAP bitmap : bitmaps_)
    if (!bitmap) return false;
  return true;
}

namespace {

win::SIZE SizeOf(win::HBITMAP bitmap) {
  win::BITMAP info{};
  // A null bitmap also ends here and measures 0 x 0.
  if (!win::GetObjectW(bitmap, sizeof(info), &info)) return win::SIZE{0, 0};
  return win::SIZE{info.bmWidth, info.bmHeight};
}

// Copies `bitmap` over [from, to) along one axis, tile after tile, the
// first tile starting at `phase` of the bitmap.
void Tile(win::HDC dc, win::HDC source, win::SIZE size, bool horizontal, LONG from, LONG to, LONG across,
          LONG phase) {
  const LONG step = horizontal ? size.cx : size.cy;
  // An empty bitmap would otherwise divide by zero below.
  if (step <= 0) return;
  for (LONG at = from; at < to;) {
    // With a step of 10, a span from 5 to 28 and phase 3, the pieces are 7, 10 and 6 pixels long:
    // the rest of the first tile, a full one and a cut one.
    const LONG offset = (phase + (at - from)) % step;
    const LONG run = std::min(step - offset, to - at);
    if (horizontal)
      win::BitBlt(dc, at, across, run, size.cy, source, offset, 0, win::SRCCOPY);
    else
      win::BitBlt(dc, across, at, size.cx, run, source, 0, offset, win::SRCCOPY);
    at += run;
  }
}

}  // namespace

// Paints just the border; the middle of the client area is not touched here. The edges are tiled
// between the corners, using each corner's own size, so corners may differ from one another.
void CSkinDlg::PaintSkinFrame() {
  win::PAINTSTRUCT paint{};
  win::HDC dc = win::BeginPaint(m_hWnd, &paint);
  win::RECT client{};
  GetClientRect(&client);
  const LONG w = client.right, h = client.bottom;
  win::SIZE size[8];
  for (int i = 0; i < 8; ++i) size[i] = SizeOf(bitmaps_[i]);
  win::HDC source = win::CreateCompatibleDC(dc);
  // Returns the object selected before. The first call therefore yields the DC's original bitmap,
  // which goes back in before the DC is deleted.
  auto with = [&](int slot) { return win::SelectObject(source, bitmaps_[slot]); };
  win::HGDIOBJ old = with(kTopEdge);
  Tile(dc, source, size[kTopEdge], true, size[kTopLeft].cx, w - size[kTopRight].cx, 0, 0);
  with(kBottomEdge);
  Tile(dc, source, size[kBottomEdge], true, size[kBottomLeft].cx, w - size[kBottomRight].cx,
       h - size[kBottomEdge].cy, 0);
  with(kLeftEdge);
  Tile(dc, source, size[kLeftEdge], false, size[kTopLeft].cy, h - size[kBottomLeft].cy, 0, 0);
  with(kRightEdge);
  Tile(dc, source, size[kRightEdge], false, size[kTopRight].cy, h - size[kBottomRight].cy, w - size[kRightEdge].cx,
       0);
  // Indexed by slot, so the order must match the bitmap slots: top left, top right, bottom left,
  // bottom right.
  const win::POINT corners[4] = {{0, 0},
                                 {w - size[kTopRight].cx, 0},
                                 {0, h - size[kBottomLeft].cy},
                                 {w - size[kBottomRight].cx, h - size[kBottomRight].cy}};
  for (int slot = kTopLeft; slot <= kBottomRight; ++slot) {
    with(slot);
    win::BitBlt(dc, corners[slot].x, corners[slot].y, size[slot].cx, size[slot].cy, source, 0, 0, win::SRCCOPY);
  }
  win::SelectObject(source, old);
  win::DeleteDC(source);
  win::EndPaint(m_hWnd, &paint);
}

void CSkinDlg::ShowSinglePicture() {
  const win::SIZE size = SizeOf(bitmaps_[kTopLeft]);
  // If the control cannot be created, the window keeps its size and the bitmap stays with the
  // dialog.
  if (!picture_.Create(u"", win::WS_CHILD | win::WS_VISIBLE | win::SS_BITMAP, win::RECT{0, 0, size.cx, size.cy}, this,
                       kPictureId))
    return;
  picture_.SetBitmap(bitmaps_[kTopLeft]);
  win::SetWindowPos(picture_.m_hWnd, win::HWND_TOP, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE);
  // The window takes the picture's size, which works as its client area because the frame styles
  // were removed before.
  win::SetWindowPos(m_hWnd, 0, 0, 0, size.cx, size.cy, win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

// Returns a new bitmap that the caller must delete, showing the skin as it looks under `rect` in
// client coordinates. An empty rectangle gives 0, and a dialog without a usable bitmap skin passes
// on what PlainBackground returns.
win::HBITMAP CSkinDlg::CaptureSkinBackground(const win::RECT& rect) {
  const bool single = (flags_ & kSkinBitmaps) && !(flags_ & kSkinNinePart) && bitmaps_[kTopLeft];
  if (!single && !FrameReady()) return PlainBackground(rect);
  const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return 0;
  win::HBITMAP picture = win::CreateBitmapFromPixels(width, height, nullptr);
  if (!picture) return 0;
  win::HDC target = win::CreateCompatibleDC(0), source = win::CreateCompatibleDC(0);
  win::HGDIOBJ old_target = win::SelectObject(target, picture);
  win::HGDIOBJ old_source = win::SelectObject(source, bitmaps_[kTopLeft]);
  if (single) {
    // The part of the whole-window picture under the rectangle.
    win::BitBlt(target, 0, 0, width, height, source, rect.left, rect.top, win::SRCCOPY);
    win::SelectObject(source, old_source);
    win::SelectObject(target, old_target);
    win::DeleteDC(source);
    win::DeleteDC(target);
    return picture;
  }
  const win::SIZE corner = SizeOf(bitmaps_[kTopLeft]);
  // The part of the rectangle that lies over the top-left corner picture. For a corner 30 wide and
  // a rectangle 100 wide, a left of 20 gives 10 pixels and a left of 50 gives 0.
  const LONG corner_part = std::clamp<LONG>(corner.cx - rect.left, 0, width);
  if (corner_part) win::BitBlt(target, 0, 0, corner_part, height, source, rect.left, rect.top, win::SRCCOPY);
  if (corner_part < width) {
    win::SelectObject(source, bitmaps_[kTopEdge]);
    const win::SIZE edge = SizeOf(bitmaps_[kTopEdge]);
    // Where the edge picture takes over. The phase is measured from the corner's right side, as in
    // PaintSkinFrame, so the tiles line up: start 50, corner 30 and an edge 16 wide begin 4 pixels
    // into the tile.
    const LONG start = rect.left + corner_part;
    win::HDC shifted = target;
    // Rows of the edge from the rectangle's top.
    const win::SIZE rows{edge.cx, height};
    Tile(shifted, source, rows, true, corner_part, width, 0, edge.cx > 0 ? (start - corner.cx) % edge.cx : 0);
  }
  win::SelectObject(source, old_source);
  win::SelectObject(target, old_target);
  win::DeleteDC(source);
  win::DeleteDC(target);
  return picture;
}

// Builds the finished picture off screen from the skin background and the image. The control is
// moved and given the picture only after blending succeeds; a failure leaves it as it was.
win::BOOL CSkinDlg::SetBlendedImage(afx::CStatic& control, std::uint32_t image_id, std::uint32_t mask_id, int x,
                                    int y) {
  if (!m_hWnd || !control.m_hWnd) return FALSE;
  win::HBITMAP image = LoadResourceImage(image_id, win::LR_CREATEDIBSECTION);
  win::HBITMAP mask = mask_id ? LoadResourceImage(mask_id, win::LR_CREATEDIBSECTION) : 0;
  const win::SIZE size = SizeOf(image);
  auto free_images = [&] {
    if (image) win::DeleteObject(image);
    if (mask) win::DeleteObject(mask);
  };
  const win::SIZE mask_size = SizeOf(mask);
  // A requested mask that is missing or of another size is a failure, not a reason to draw the
  // image opaque.
  if (!image || (mask_id && (!mask || mask_size.cx != size.cx || mask_size.cy != size.cy))) {
    free_images();
    return FALSE;
  }
  // The pair -1, -1 is a request to use the table, so that exact position cannot be asked for
  // directly.
  if (x == -1 && y == -1) {
    // The control's record places the image's size by its left and top
    // anchors.
    const UINT id = static_cast<UINT>(control.GetDlgCtrlID());
    const auto record = std::find_if(controls_.begin(), controls_.end(),
                                     [&](const SkinControl& c) { return c.control_id == id; });
    if (record == controls_.end()) {
      free_images();
      return FALSE;
    }
    const win::RECT reference = ReferenceRect();
    // The same anchor rule as LayoutSkinControls, but centring by the image's size, as the control
    // is about to take that size.
    x = Anchored(record->anchor & 3, reference.left, reference.right, reference.left - size.cx / 2) + record->x;
    y = Anchored((record->anchor >> 2) & 3, reference.top, reference.bottom, reference.top - size.cy / 2) + record->y;
  }
  const win::RECT place{x, y, x + size.cx, y + size.cy};
  win::HBITMAP picture = CaptureSkinBackground(place);
  win::HDC dc = picture ? win::CreateCompatibleDC(0) : 0;
  win::BOOL blended = FALSE;
  if (dc) {
    const win::HGDIOBJ old = win::SelectObject(dc, picture);
    blended = BlendBitmap(dc, 0, 0, image, mask);
    win::SelectObject(dc, old);
    win::DeleteDC(dc);
  }
  free_images();
  if (!blended) {
    if (picture) win::DeleteObject(picture);
    return FALSE;
  }
  control.MoveWindow(place);
  // The control now shows the new picture, and the bitmap it held before is deleted.
  if (win::HBITMAP previous = control.SetBitmap(picture)) win::DeleteObject(previous);
  return TRUE;
}

const std::vector<LayoutEntry>* CSkinDlg::LayoutTable() const {
  // A table set on the dialog wins over the main window's. The result is null when there is
  // neither.
  if (layout_table_) return layout_table_;
  CMainWnd* main = MainWindow();
  return main ? &main->layout_table() : nullptr;
}

void CSkinDlg::DrawCaptionLabels(bool on) {
  for (int k = 0; k < 2; ++k) {
    // Labels are rebuilt from nothing on each call, so passing false is the way to remove them.
    // The windows go before the pictures they show.
    if (labels_[k].m_hWnd) labels_[k].DestroyWindow();
    if (label_pictures_[k]) win::DeleteObject(label_pictures_[k]);
    label_pictures_[k] = 0;
  }
  const std::vector<LayoutEntry>* table = LayoutTable();
  if (!on || !m_hWnd || !table) return;
  win::LOGFONTW dialog_font{};
  if (win::HFONT font = GetFont()) win::GetObjectW(font, sizeof(dialog_font), &dialog_font);
  win::RECT client{};
  GetClientRect(&client);
  for (int k = 0; k < 2; ++k) {
    // m_nIDHelp serves as the dialog id in this lookup, and k chooses between the first and the
    // second caption.
    const LayoutEntry* entry = FindLayoutEntry(*table, static_cast<std::int32_t>(m_nIDHelp), kLayoutCaptionKind, k);
    if (!entry || (entry->flags & kEntryNoLabel)) continue;
    std::u16string text = captions_[k];
    // Only the first caption falls back to the window text; an empty second caption gets no label.
    if (k == 0 && text.empty()) text = GetWindowText();
    if (text.empty()) continue;
    win::LOGFONTW logfont{};
    logfont.lfHeight = entry->font_height;
    logfont.lfWeight = (entry->flags & kEntryBold) ? 700 : 400;
    logfont.lfItalic = (entry->flags & kEntryItalic) ? 1 : 0;
    logfont.lfUnderline = (entry->flags & kEntryUnderline) ? 1 : 0;
    logfont.lfStrikeOut = (entry->flags & kEntryStrikeOut) ? 1 : 0;
    logfont.lfCharSet = dialog_font.lfCharSet;
    logfont.lfQuality = kAntialiasedQuality;
    const std::u16string face = LayoutFaceName(*entry);
    std::copy(face.begin(), face.end(), logfont.lfFaceName);
    win::HFONT font = win::CreateFontIndirectW(&logfont);
    win::HDC dc = win::CreateCompatibleDC(0);
    win::HGDIOBJ old_font = win::SelectObject(dc, font);
    win::SIZE extent{};
    win::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    win::TEXTMETRICW metrics{};
    win::GetTextMetricsW(dc, &metrics);
    LONG x = entry->x, y = entry->y;
    // The record's y names the baseline here: with y = 20 and an ascent of 12 the picture starts
    // at 8. The ascent belongs to the selected font, so it has to be measured first.
    if (entry->flags & kEntryBaseline) y -= metrics.tmAscent;
    if (entry->flags & kEntryCentreX) x += (client.right - extent.cx) / 2;
    if (entry->flags & kEntryCentreY) y += (client.bottom - extent.cy) / 2;
    if (entry->flags & kEntryRight) x += client.right - extent.cx;
    if (entry->flags & kEntryBottom) y += client.bottom - extent.cy;
    const win::RECT place{x, y, x + extent.cx, y + extent.cy};
    win::HBITMAP picture = CaptureSkinBackground(place);
    win::HRGN outline = 0;
    if (picture) {
      win::HGDIOBJ old_bitmap = win::SelectObject(dc, picture);
      win::SetBkMode(dc, win::TRANSPARENT);
      // The first of the record's state colours is used, as a caption has no states.
      win::SetTextColor(dc, entry->text_colours[0] & 0xFFFFFF);
      win::TextOutW(dc, 0, 0, text.c_str(), static_cast<int>(text.size()));
      if (entry->flags & kEntryOutlineClip) {
        // The text's outline joined with the outline widened by a 2-pixel
        // pen, so the glyphs keep a rim.
        win::BeginPath(dc);
        // Between BeginPath and EndPath the text is recorded, not painted. The transparent mode
        // set above matters here too: in opaque mode the path would take in the character boxes.
        win::TextOutW(dc, 0, 0, text.c_str(), static_cast<int>(text.size()));
        win::EndPath(dc);
        outline = win::PathToRegion(dc);
        win::HPEN pen = win::CreatePen(win::PS_SOLID, 2, 0);
        win::HGDIOBJ old_pen = win::SelectObject(dc, pen);
        // Recorded a second time because PathToRegion uses up the path.
        win::BeginPath(dc);
        win::TextOutW(dc, 0, 0, text.c_str(), static_cast<int>(text.size()));
        win::EndPath(dc);
        win::WidenPath(dc);
        win::HRGN widened = win::PathToRegion(dc);
        if (outline && widened) win::CombineRgn(outline, outline, widened, win::RGN_OR);
        if (widened) win::DeleteObject(widened);
        win::SelectObject(dc, old_pen);
        win::DeleteObject(pen);
      }
      // The picture leaves the DC before a label displays it.
      win::SelectObject(dc, old_bitmap);
    }
    win::SelectObject(dc, old_font);
    win::DeleteDC(dc);
    win::DeleteObject(font);
    if (!picture) {
      if (outline) win::DeleteObject(outline);
      continue;
    }
    label_pictures_[k] = picture;
    labels_[k].Create(u"", win::WS_CHILD | win::WS_VISIBLE | win::SS_BITMAP, place, this, kCaptionLabelId + k);
    labels_[k].SetBitmap(picture);
    // The label window takes over the region; it is deleted above only when no label is made.
    if (outline) win::SetWindowRgn(labels_[k].m_hWnd, outline, TRUE);
  }
}

win::COLORREF CSkinDlg::SkinColour(win::WPARAM index) const {
  // An index beyond the table gives 0, so a message with a wrong number cannot read past the
  // array.
  return index < kSkinColourCount ? colours_[index] : 0;
}

BOOL CSkinDlg::OnInitDialog() {
  const BOOL result = afx::CDialog::OnInitDialog();
  if (tips_.Create(this, win::TTS_ALWAYSTIP)) {
    tips_.Activate(TRUE);
    // Setting a maximum width lets a tooltip show line breaks; this value is wide enough that long
    // paths stay on one line.
    tips_.SetMaxTipWidth(kTipWidth);
    tips_.SetDelayTime(win::TTDT_AUTOPOP, kTipShowTime);
  }
  return result;
}

BOOL CSkinDlg::PreTranslateMessage(win::MSG* msg) {
  // Tools added by AddTool rely on relayed mouse messages, so each message passes the tooltip
  // before normal handling.
  if (tips_.m_hWnd) tips_.RelayEvent(msg);
  return afx::CDialog::PreTranslateMessage(msg);
}

LRESULT CSkinDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  switch (message) {
    case WM_SKIN_TOOLTIP: {
      CWnd* control = GetDlgItem(static_cast<int>(wparam));
      if (!control || !tips_.m_hWnd) return 0;
      // The old tool goes first, so a button that sends its text once per state still ends up with
      // one tool. Empty text stops after the removal.
      tips_.DelTool(control);
      const auto* text = reinterpret_cast<const char16_t*>(lparam);
      if (text && *text) tips_.AddTool(control, text);
      return 0;
    }
    case WM_SKIN_ADD_TOOL:
      return tips_.m_hWnd && lparam ? tips_.SendMessage(win::TTM_ADDTOOLW, 0, lparam) : 0;
    case WM_SKIN_COLOUR:
      return static_cast<LRESULT>(SkinColour(wparam));
    case win::WM_PAINT:
      if (!FrameReady()) break;
      PaintSkinFrame();
      return 0;
    case win::WM_ERASEBKGND:
      // PaintSkinFrame covers the border itself, so erasing first would just cause flicker.
      if (FrameReady()) return 1;
      break;
    case win::WM_NCHITTEST: {
      win::RECT window{};
      GetWindowRect(&window);
      // The coordinates are signed 16-bit values: on a screen left of the main one 0xFFF6 means
      // -10, not 65526.
      const win::POINT point{static_cast<short>(lparam & 0xFFFF), static_cast<short>((lparam >> 16) & 0xFFFF)};
      bool drag_anywhere = false;
      const LRESULT hit = SkinHitTest(flags_, window, point, border_width_, caption_height_, &drag_anywhere);
      if (hit >= 0) return hit;
      const LRESULT standard = afx::CDialog::WindowProc(message, wparam, lparam);
      // Dragging anywhere turns plain client hits into caption hits; other answers of the standard
      // test pass unchanged.
      return drag_anywhere && standard == win::HTCLIENT ? win::HTCAPTION : standard;
    }
    case win::WM_SIZING:
    case win::WM_MOVING:
      if (!lparam) break;
      // A maximised window stays where it is.
      if (GetStyle() & win::WS_MAXIMIZE)
        GetWindowRect(reinterpret_cast<win::RECT*>(lparam));
      else if (message == win::WM_SIZING && (flags_ & kSkinSizeLimits))
        ApplySizeLimits(reinterpret_cast<win::RECT*>(lparam), wparam, min_width_, min_height_, max_width_,
                        max_height_);
      return TRUE;
    case win::WM_GETMINMAXINFO:
      if ((flags_ & kSkinBitmaps) && !(flags_ & kSkinNinePart) && lparam && m_hWnd) {
        win::RECT window{};
        GetWindowRect(&window);
        auto* info = reinterpret_cast<win::MINMAXINFO*>(lparam);
        // A single picture cannot stretch, so maximising keeps the window's present size.
        info->ptMaxSize = win::POINT{window.right - window.left, window.bottom - window.top};
        return 0;
      }
      break;
    case win::WM_SIZE: {
      // The base class handles the new size first; controls and labels are then placed by the new
      // client area.
      const LRESULT result = afx::CDialog::WindowProc(message, wparam, lparam);
      LayoutSkinControls();
      if (FrameReady() && (labels_[0].m_hWnd || labels_[1].m_hWnd)) DrawCaptionLabels(true);
      return result;
    }
    case win::WM_DESTROY: {
      // Done ahead of the base class while the child windows still exist. The loop below works
      // from the end and relies on each call removing its entry from skin_buttons_.
      DrawCaptionLabels(false);
      while (!skin_buttons_.empty()) ReleaseSkinButtonAt(skin_buttons_.size() - 1);
      return afx::CDialog::WindowProc(message, wparam, lparam);
    }
    case win::WM_CTLCOLORMSGBOX:
    case win::WM_CTLCOLORLISTBOX:
    case win::WM_CTLCOLORBTN:
    case win::WM_CTLCOLORDLG:
    case win::WM_CTLCOLORSCROLLBAR:
      // The brush stays with the dialog; the control merely borrows it for painting.
      if (flags_ & kSkinColours) return static_cast<LRESULT>(brush_);
      break;
    case win::WM_CTLCOLOREDIT:
    case win::WM_CTLCOLORSTATIC:
      if (flags_ & kSkinColours) {
        const auto dc = static_cast<win::HDC>(wparam);
        const std::uint32_t back = colours_[kSkinBackground];
        // Transparent mode goes with the hollow brush chosen in ApplySkinLayout: neither the text
        // cells nor the area behind them are filled.
        if (back & kSkinTransparent)
          win::SetBkMode(dc, win::TRANSPARENT);
        else if (!SkinColourIsNone(back))
          win::SetBkColor(dc, back & 0xFFFFFF);
        if (!SkinColourIsNone(colours_[kSkinText])) win::SetTextColor(dc, colours_[kSkinText] & 0xFFFFFF);
        // CLinkLabel::Paint fills its area with this brush and skips the fill when it is 0.
        return static_cast<LRESULT>(brush_);
      }
      break;
    default:
      break;
  }
  return afx::CDialog::WindowProc(message, wparam, lparam);
}

}  // namespace orvex::console
