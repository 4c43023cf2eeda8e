/*
 * Turns dialog templates, from resources or memory, into windows with controls, runs them modally
 * and builds message boxes on the same machinery. Bytes are parsed into a DialogTemplate,
 * CreateDialogFromTemplate sizes and creates the dialog and its controls, and RunModalDialog pumps
 * messages until EndDialog has marked the dialog as ended or its window is gone. A DialogState
 * attached to the window carries font, base units, default button and result between these steps,
 * so it must be attached before the font, default-button or end calls mean anything. DefDlgProcW
 * routes each message through the dialog procedure first and supplies the defaults afterwards.
 */
#include "platform/ui/dialogs.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/controls.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win {

// ---- Templates -------------------------------------------------------------------

namespace {

// A bounds-checked cursor over template bytes. Each read returns false when too few bytes are
// left, and pos_ never passes size_, which keeps the unsigned `size_ - pos_` in the checks from
// wrapping around.
class TemplateReader {
 public:
  TemplateReader(const BYTE* data, SIZE_T size) : data_(data), size_(size) {}
  // Little-endian and assembled byte by byte, so the data needs no particular alignment in memory.
  bool Word(WORD* out) {
    if (size_ - pos_ < 2) return false;
    *out = static_cast<WORD>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool Short(SHORT* out) {
    WORD w;
    if (!Word(&w)) return false;
    *out = static_cast<SHORT>(w);
    return true;
  }
  // The low word comes first: the words 0x00C4 and 0x80C8 give 0x80C800C4.
  bool Dword(DWORD* out) {
    WORD lo, hi;
    if (!Word(&lo) || !Word(&hi)) return false;
    *out = MAKELONG(lo, hi);
    return true;
  }
  bool Byte(BYTE* out) {
    if (pos_ >= size_) return false;
    *out = data_[pos_++];
    return true;
  }
  // Reads up to and including the zero word. Without a terminator the read fails at the end of the
  // data, with `out` holding what was read so far.
  bool String(std::u16string* out) {
    out->clear();
    for (;;) {
      WORD c;
      if (!Word(&c)) return false;
      if (c == 0) return true;
      out->push_back(static_cast<char16_t>(c));
    }
  }
  // 0x0000: none; 0xFFFF then an ordinal; else a string.
  bool NameOrOrdinal(TemplateName* out) {
    *out = TemplateName{};
    // Only looks at the first word: a string must still have it when String reads from the same
    // position, while the 0xFFFF marker is skipped explicitly. A leading zero word thus reads as
    // an empty string and is consumed as its terminator.
    if (size_ - pos_ < 2) return false;
    WORD first = static_cast<WORD>(data_[pos_] | (data_[pos_ + 1] << 8));
    if (first == 0xFFFF) {
      pos_ += 2;
      out->is_ordinal = true;
      return Word(&out->ordinal);
    }
    return String(&out->text);
  }
  bool Bytes(SIZE_T n, std::vector<BYTE>* out) {
    if (size_ - pos_ < n) return false;
    out->assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }
  // Rounds the offset up to a multiple of four, counted from the start of the template and not
  // from the memory address: 5 becomes 8, and 8 stays 8.
  bool AlignDword() {
    SIZE_T aligned = (pos_ + 3) & ~static_cast<SIZE_T>(3);
    if (aligned > size_) return false;
    pos_ = aligned;
    return true;
  }

 private:
  const BYTE* data_;
  SIZE_T size_;
  SIZE_T pos_ = 0;
};

}  // namespace

// Reads the header, then the optional font, then the items, in the fixed order of the format; a
// skipped or swapped field would shift everything after it. On failure `out` may be partly filled,
// so callers must drop it. Bytes after the last item are ignored.
bool ParseDialogTemplate(const void* data, SIZE_T size, DialogTemplate* out) {
  if (!data || !out) return false;
  *out = DialogTemplate{};
  TemplateReader in(static_cast<const BYTE*>(data), size);
  WORD version, signature;
  if (!in.Word(&version) || !in.Word(&signature)) return false;
  WORD count = 0;
  // The extended layout announces itself with these two words. In the older layout the same four
  // bytes are already the style, which is why they are put back together below instead of being
  // read again.
  if (version == 1 && signature == 0xFFFF) {
    out->extended = true;
    if (!in.Dword(&out->help_id) || !in.Dword(&out->ex_style) || !in.Dword(&out->style)) return false;
  } else {
    // DLGTEMPLATE: the two words read were the style.
    out->style = MAKELONG(version, signature);
    if (!in.Dword(&out->ex_style)) return false;
  }
  if (!in.Word(&count) || !in.Short(&out->x) || !in.Short(&out->y) || !in.Short(&out->cx) || !in.Short(&out->cy))
    return false;
  if (!in.NameOrOrdinal(&out->menu) || !in.NameOrOrdinal(&out->window_class) || !in.String(&out->title)) return false;
  // The font fields are present in the data only when the style has this bit. Reading them without
  // it would take bytes of the first item.
  if (out->style & DS_SETFONT) {
    out->has_font = true;
    if (!in.Word(&out->point_size)) return false;
    if (out->extended) {
      if (!in.Word(&out->weight) || !in.Byte(&out->italic) || !in.Byte(&out->charset)) return false;
    }
    if (!in.String(&out->face)) return false;
  }
  for (WORD i = 0; i < count; ++i) {
    DialogItemTemplate item;
    // Items start on a four-byte boundary, while the strings and creation data before them can end
    // on any word or byte. The last item needs no padding after it.
    if (!in.AlignDword()) return false;
    if (out->extended) {
      if (!in.Dword(&item.help_id) || !in.Dword(&item.ex_style) || !in.Dword(&item.style)) return false;
    } else {
      // The older layout has the style before the extended style, the reverse of the extended
      // layout, and its control id is one word instead of two.
      if (!in.Dword(&item.style) || !in.Dword(&item.ex_style)) return false;
    }
    if (!in.Short(&item.x) || !in.Short(&item.y) || !in.Short(&item.cx) || !in.Short(&item.cy)) return false;
    if (out->extended) {
      if (!in.Dword(&item.id)) return false;
    } else {
      WORD id;
      if (!in.Word(&id)) return false;
      item.id = id;
    }
    if (!in.NameOrOrdinal(&item.window_class) || !in.NameOrOrdinal(&item.title)) return false;
    WORD extra;
    if (!in.Word(&extra)) return false;
    // The word gives the length in bytes of the creation data that follows. Zero leaves
    // creation_data empty, and the control is then created with a null pointer.
    if (extra && !in.Bytes(extra, &item.creation_data)) return false;
    out->items.push_back(std::move(item));
  }
  return true;
}

// False covers both a missing resource and a malformed template; callers cannot tell the two
// apart. SizeofResource bounds the parser to the resource's own bytes.
bool LoadDialogTemplate(HINSTANCE module, LPCWSTR name, DialogTemplate* out) {
  HRSRC resource = FindResourceW(module, name, RT_DIALOG);
  if (!resource) return false;
  const void* data = LockResource(LoadResource(module, resource));
  return data && ParseDialogTemplate(data, SizeofResource(module, resource), out);
}

// ---- Dialog state -------------------------------------------------------------------

namespace ui {

namespace {

// What a dialog remembers beyond an ordinary window. It hangs on the window's `control` pointer,
// and its presence is what the functions here take as proof that a handle is a dialog.
struct DialogState : ControlState {
  HFONT font = 0;
  // When set, WM_NCDESTROY deletes `font`. It stays false for a dialog whose template names no
  // font.
  bool own_font = false;
  // Pixels that make four horizontal and, in base_y, eight vertical dialog units. The defaults
  // hold for a dialog without a template font.
  int base_x = 8;
  int base_y = 16;
  // Set by EndDialog and polled by the modal loop. The window itself lives on, hidden, until the
  // loop has read the result.
  bool ended = false;
  std::intptr_t result = 0;
  // Meaningful only with has_default, since zero alone could not be told from "none set".
  WORD default_id = 0;
  bool has_default = false;
};

// Null for a dead handle, for a window that is no dialog, and for a dialog window whose state is
// not attached yet. The pointer belongs to the window, so fetch it anew after anything that may
// have destroyed the window.
DialogState* DialogOf(HWND hwnd) {
  auto window = GetWindow(hwnd);
  if (!window) return nullptr;
  return dynamic_cast<DialogState*>(window->control.get());
}

std::atomic<DialogShownHook> g_shown_hook{nullptr};

// Base units of a dialog font: the average width of the Latin letters
// and the character height, as Windows measures them.
void MeasureBaseUnits(HFONT font, int* base_x, int* base_y) {
  // For an unknown font handle the outputs keep the caller's values, so callers fill in 8 and 16
  // beforehand.
  auto object = GdiObjectFromHandle(font);
  if (!object) return;
  QFontMetrics metrics(FontFromLogFont(object->font));
  // The string has 52 letters. Dividing by 26 and then halving with one added rounds the average:
  // a width of 390 gives 15, then (15 + 1) / 2 = 8 for a true average of 7.5.
  int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  *base_x = (width / 26 + 1) / 2;
  *base_y = metrics.height();
}

// The product is formed in 64 bits so that it cannot overflow before the division. Halves round
// away from zero: 50 units at base 7 are (350 + 2) / 4 = 88, and -50 units are -88. `c` must be
// positive; the callers pass the constants 4, 8 and 72.
LONG MulDiv(LONG a, LONG b, LONG c) {
  long long v = static_cast<long long>(a) * b;
  // Rounded, as MulDiv rounds.
  return static_cast<LONG>(v >= 0 ? (v + c / 2) / c : (v - c / 2) / c);
}

}  // namespace

// Escape and Enter that reach the dialog's own widget become WM_COMMAND; true means the key needs
// no further handling by the caller. A disabled target button swallows the key, while a missing
// one still lets the command go out with a zero handle.
bool HandleDialogKey(HWND hwnd, QKeyEvent* event) {
  auto window = GetWindow(hwnd);
  if (!window || !DialogOf(hwnd)) return false;
  if (window->style & DS_CONTROL) {
    // A dialog inside another one (a property page) leaves the keys to it.
    event->ignore();
    return true;
  }
  if (event->key() == Qt::Key_Escape) {
    HWND cancel = GetDlgItem(hwnd, IDCANCEL);
    if (cancel && !IsWindowEnabled(cancel)) return true;
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(cancel));
    return true;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    int id = IDOK;
    HWND focus = GetFocus();
    auto focused = GetWindow(focus);
    // A focused push button wins over the dialog's default, so Enter presses the button the user
    // is on. Otherwise the default id is asked for, and IDOK serves when there is none.
    if (focused && focused->window_class->name == WC_BUTTON &&
        ((focused->style & BS_TYPEMASK) == BS_PUSHBUTTON || (focused->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)) {
      id = static_cast<int>(focused->id);
    } else {
      LRESULT def = SendMessageW(hwnd, DM_GETDEFID, 0, 0);
      if (HIWORD(static_cast<DWORD>(def)) == DC_HASDEFID) id = LOWORD(static_cast<DWORD>(def));
    }
    HWND button = GetDlgItem(hwnd, id);
    if (button && !IsWindowEnabled(button)) return true;
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), static_cast<LPARAM>(button));
    return true;
  }
  return false;
}

namespace {

LRESULT DialogClassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefDlgProcW(hwnd, message, wparam, lparam);
}

}  // namespace

// The name registered here is the one the template code falls back to, the message boxes use and
// the keyboard navigation looks for.
void RegisterDialogClass() { AddBuiltinClass(u"#32770", DialogClassProc, MakeHostWidget, 3 * sizeof(LONG_PTR)); }

}  // namespace ui

namespace {

// Messages whose dialog-procedure answer is the result itself.
bool DirectResult(UINT message) {
  return (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) || message == WM_INITDIALOG ||
         message == 0x0037 /* WM_QUERYDRAGICON */ || message == 0x0039 /* WM_COMPAREITEM */ ||
         message == 0x002E /* WM_VKEYTOITEM */ || message == 0x002F /* WM_CHARTOITEM */;
}

}  // namespace

// The dialog procedure's return value normally says only whether it handled the message; the
// actual result is then what it left in dialog_words[0]. For the messages in DirectResult the
// return value is itself the result, such as the brush for a WM_CTLCOLOR message. Unhandled
// messages fall through to the defaults below.
LRESULT DefDlgProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = ui::GetWindow(hwnd);
  if (!window) return 0;
  auto proc = reinterpret_cast<DLGPROC>(window->dialog_words[1]);
  if (proc) {
    // Cleared before each call, so a procedure that returns TRUE without setting a result yields
    // zero and not the value left by an earlier message.
    window->dialog_words[0] = 0;
    std::intptr_t handled = proc(hwnd, message, wparam, lparam);
    if (DirectResult(message)) {
      // A zero answer to WM_INITDIALOG must be returned as it is: it means the procedure placed
      // the focus itself. Falling through would turn it into the default TRUE, and the creator
      // would move the focus again.
      if (handled || message == WM_INITDIALOG) return handled;
    } else if (handled) {
      // The procedure may have destroyed the window, so the handle is looked up again before its
      // result word is read.
      auto still = ui::GetWindow(hwnd);
      return still ? still->dialog_words[0] : 0;
    }
  }
  ui::DialogState* state = ui::DialogOf(hwnd);
  switch (message) {
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      // Closing acts like Cancel, so a disabled Cancel button blocks it. The command is posted,
      // which lets WM_CLOSE return before the dialog reacts.
      if (!cancel || IsWindowEnabled(cancel))
        PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), static_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      // An id set through DM_SETDEFID takes precedence; else the first child styled as a default
      // button counts. DC_HASDEFID in the high word separates a found id from the plain 0 for
      // none.
      if (state && state->has_default) return MAKELONG(state->default_id, DC_HASDEFID);
      for (HWND child = ::win::GetWindow(hwnd, GW_CHILD); child; child = ::win::GetWindow(child, GW_HWNDNEXT)) {
        auto w = ui::GetWindow(child);
        if (w && w->window_class->name == WC_BUTTON && (w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
          return MAKELONG(static_cast<WORD>(w->id), DC_HASDEFID);
      }
      return 0;
    }
    case DM_SETDEFID: {
      if (!state) return FALSE;
      // The old default loses its look, the new one gets it.
      if (HWND old = GetDlgItem(hwnd, LOWORD(static_cast<DWORD>(SendMessageW(hwnd, DM_GETDEFID, 0, 0)))))
        if (auto w = ui::GetWindow(old); w && (w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
          SendMessageW(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      // Stored only after the old default was looked up above: DM_GETDEFID answers from this
      // field, so storing first would make it return the new button.
      state->default_id = static_cast<WORD>(wparam);
      state->has_default = true;
      if (HWND now = GetDlgItem(hwnd, static_cast<int>(wparam)))
        if (auto w = ui::GetWindow(now); w && (w->style & BS_TYPEMASK) == BS_PUSHBUTTON)
          SendMessageW(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      return TRUE;
    }
    case WM_SETFONT:
      if (state) state->font = static_cast<HFONT>(wparam);
      return DefWindowProcW(hwnd, message, wparam, lparam);
    case WM_NCDESTROY:
      if (state && state->own_font && state->font) {
        DeleteObject(state->font);
        state->font = 0;
      }
      return DefWindowProcW(hwnd, message, wparam, lparam);
    case WM_INITDIALOG:
      return TRUE;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Horizontal units in the low word, vertical in the high word; the same 8 by 16 that a dialog
// without a font uses.
LONG GetDialogBaseUnits() { return MAKELONG(8, 16); }

// Converts dialog units to pixels in place, each edge on its own. With base units 7 by 15 the
// point (50, 14) becomes (88, 26). Fails for a window without dialog state, whose base units are
// unknown.
BOOL MapDialogRect(HWND hwnd, RECT* rect) {
  ui::DialogState* state = ui::DialogOf(hwnd);
  if (!state || !rect) return FALSE;
  rect->left = ui::MulDiv(rect->left, state->base_x, 4);
  rect->right = ui::MulDiv(rect->right, state->base_x, 4);
  rect->top = ui::MulDiv(rect->top, state->base_y, 8);
  rect->bottom = ui::MulDiv(rect->bottom, state->base_y, 8);
  return TRUE;
}

// Computes the size a template will take without creating a window; the font exists only for the
// measuring. Either output pointer may be null.
void DialogTemplatePixelSize(const DialogTemplate& tmpl, LONG* width, LONG* height) {
  int base_x = 8, base_y = 16;
  if (tmpl.has_font) {
    LOGFONTW logfont{};
    // Points to pixels at 96 dpi; the negative sign asks for character height rather than cell
    // height. 9 points give 864 / 72 = 12, hence -12.
    logfont.lfHeight = -ui::MulDiv(tmpl.point_size, 96, 72);
    logfont.lfWeight = tmpl.weight ? tmpl.weight : FW_NORMAL;
    // A longer face name is cut so that the last element of the zeroed array stays as the
    // terminator.
    std::size_t n = std::min<std::size_t>(tmpl.face.size(), LF_FACESIZE - 1);
    std::copy_n(tmpl.face.data(), n, logfont.lfFaceName);
    HFONT font = CreateFontIndirectW(&logfont);
    ui::MeasureBaseUnits(font, &base_x, &base_y);
    DeleteObject(font);
  }
  if (width) *width = ui::MulDiv(tmpl.cx, base_x, 4);
  if (height) *height = ui::MulDiv(tmpl.cy, base_y, 8);
}

// Creates the dialog, attaches its state, adds the controls, sends WM_INITDIALOG and only then
// shows it. Returns 0 when the dialog or a required control cannot be created, or when the dialog
// was destroyed on the way. The template is read only during the call.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& tmpl, HWND parent, DLGPROC proc,
                              LPARAM param) {
  // The dialog font and its base units come first: they size everything.
  HFONT font = 0;
  bool own_font = false;
  int base_x = 8, base_y = 16;
  if (tmpl.has_font) {
    LOGFONTW logfont{};
    logfont.lfHeight = -ui::MulDiv(tmpl.point_size, 96, 72);
    logfont.lfWeight = tmpl.weight ? tmpl.weight : FW_NORMAL;
    logfont.lfItalic = tmpl.italic;
    logfont.lfCharSet = tmpl.charset;
    std::size_t n = std::min<std::size_t>(tmpl.face.size(), LF_FACESIZE - 1);
    std::copy_n(tmpl.face.data(), n, logfont.lfFaceName);
    font = CreateFontIndirectW(&logfont);
    own_font = font != 0;
    ui::MeasureBaseUnits(font, &base_x, &base_y);
  }
  auto px = [&](SHORT v) { return ui::MulDiv(v, base_x, 4); };
  auto py = [&](SHORT v) { return ui::MulDiv(v, base_y, 8); };

  LPCWSTR class_name = u"#32770";
  std::u16string class_text;
  if (!tmpl.window_class.is_ordinal && !tmpl.window_class.text.empty()) {
    class_text = tmpl.window_class.text;
    class_name = class_text.c_str();
  }
  // Visibility is held back until the controls exist and WM_INITDIALOG has run, so the user does
  // not see a half-built dialog. The original bit in tmpl.style decides at the end.
  DWORD style = tmpl.style & ~WS_VISIBLE;
  int x = px(tmpl.x), y = py(tmpl.y);
  // Template coordinates of a non-child dialog count from the parent's client area, but the window
  // is placed in screen coordinates. DS_ABSALIGN says they are screen coordinates already.
  if (!(style & WS_CHILD) && parent && !(style & DS_ABSALIGN)) {
    POINT origin{x, y};
    ClientToScreen(parent, &origin);
    x = origin.x;
    y = origin.y;
  }
  HWND dialog = CreateWindowExW(tmpl.ex_style, class_name, tmpl.title.c_str(), style, x, y, px(tmpl.cx),
                                py(tmpl.cy), parent, 0, instance, nullptr);
  if (!dialog) {
    if (own_font) DeleteObject(font);
    return 0;
  }
  auto window = ui::GetWindow(dialog);
  auto state = std::make_unique<ui::DialogState>();
  state->font = font;
  state->own_font = own_font;
  state->base_x = base_x;
  state->base_y = base_y;
  // From here on the font's ownership lies with the state. Before this point a failure has to
  // delete the font by hand, as above; afterwards destroying the dialog does it.
  window->control = std::move(state);
  // The procedure is stored after CreateWindowExW has returned, so messages sent during creation
  // do not reach it; the first it can see are those sent from here on.
  window->dialog_words[1] = reinterpret_cast<LONG_PTR>(proc);
  if (window->widget && (tmpl.style & DS_CENTER) && !(style & WS_CHILD)) {
    RECT owner_rect{0, 0, 1024, 768};
    if (parent) GetWindowRect(parent, &owner_rect);
    int w = window->rect.right - window->rect.left, h = window->rect.bottom - window->rect.top;
    // Centres on the parent, or on an assumed 1024 by 768 area without one. A parent spanning 100
    // to 900 and a dialog 300 wide give (100 + 900 - 300) / 2 = 350. Negative positions are raised
    // to 0.
    int cx = (owner_rect.left + owner_rect.right - w) / 2, cy = (owner_rect.top + owner_rect.bottom - h) / 2;
    SetWindowPos(dialog, 0, std::max(cx, 0), std::max(cy, 0), 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  if (font) SendMessageW(dialog, WM_SETFONT, font, FALSE);
  HWND first_tab = 0;
  for (const DialogItemTemplate& item : tmpl.items) {
    std::u16string item_class;
    if (item.window_class.is_ordinal) {
      // An ordinal class becomes "#" and its decimal number, so 130 turns into "#130", the form
      // the static check further down compares with.
      item_class = u"#" + std::u16string();
      for (char c : std::to_string(item.window_class.ordinal)) item_class += static_cast<char16_t>(c);
    } else {
      item_class = item.window_class.text;
    }
    std::u16string title = item.title.is_ordinal ? std::u16string() : item.title.text;
    const void* creation = item.creation_data.empty() ? nullptr : item.creation_data.data();
    // Only the low 16 bits of an id are kept, so an extended item's 0xFFFFFFFF becomes 0xFFFF. The
    // creation data points into the template, so a control that needs it after the template is
    // gone has to copy it.
    HWND control = CreateWindowExW(item.ex_style, item_class.c_str(), title.c_str(), item.style | WS_CHILD,
                                   px(item.x), py(item.y), px(item.cx), py(item.cy), dialog,
                                   static_cast<HMENU>(item.id & 0xFFFF), instance, const_cast<void*>(creation));
    if (!control) {
      // One failed control takes the whole dialog down unless the template asks for
      // DS_NOFAILCREATE, in which case the dialog simply lacks that control.
      if (!(tmpl.style & DS_NOFAILCREATE)) {
        DestroyWindow(dialog);
        return 0;
      }
      continue;
    }
    if (font) SendMessageW(control, WM_SETFONT, font, FALSE);
    // A static with an ordinal title shows that bitmap of the module.
    if (item.title.is_ordinal && (item_class == u"#130" || EqualIgnoreCase(item_class, WC_STATIC))) {
      DWORD type = item.style & SS_TYPEMASK;
      if (type == SS_BITMAP)
        SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP,
                     static_cast<LPARAM>(LoadBitmapW(instance, MAKEINTRESOURCEW(item.title.ordinal))));
    }
    if (!first_tab && (item.style & WS_TABSTOP) && !(item.style & WS_DISABLED)) first_tab = control;
  }
  if (!IsWindow(dialog)) return 0;
  // The procedure gets the first enabled tab stop as wParam. A nonzero answer accepts it as the
  // focus; zero leaves the focus where the procedure put it. It may also destroy the dialog or
  // that control, hence the IsWindow checks.
  if (SendMessageW(dialog, WM_INITDIALOG, first_tab, param)) {
    if (first_tab && IsWindow(first_tab)) SetFocus(first_tab);
  }
  if (!IsWindow(dialog)) return 0;
  if (tmpl.style & WS_VISIBLE) ShowWindow(dialog, SW_SHOWNORMAL);
  return dialog;
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* data, HWND parent, DLGPROC proc, LPARAM param) {
  DialogTemplate tmpl;
  // Templates in memory carry no size: bounded by the largest a record
  // can be made of, the readers stop at its terminators.
  if (!ParseDialogTemplate(data, 0x10000, &tmpl)) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  return CreateDialogFromTemplate(instance, tmpl, parent, proc, param);
}

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  DialogTemplate tmpl;
  if (!LoadDialogTemplate(instance, name, &tmpl)) {
    SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return 0;
  }
  return CreateDialogFromTemplate(instance, tmpl, parent, proc, param);
}

// Only records the result and hides the window; destroying it is left to RunModalDialog. A
// modeless dialog ended this way therefore stays in existence until someone destroys it.
BOOL EndDialog(HWND hwnd, std::intptr_t result) {
  ui::DialogState* state = ui::DialogOf(hwnd);
  if (!state) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  state->ended = true;
  state->result = result;
  ShowWindow(hwnd, SW_HIDE);
  // Wakes the modal loop.
  PostMessageW(hwnd, WM_NULL, 0, 0);
  return TRUE;
}

// A handle without dialog state counts as ended, so a loop waiting on it stops. `result` is left
// untouched then, and the caller's initial value stands.
bool DialogEnded(HWND hwnd, std::intptr_t* result) {
  ui::DialogState* state = ui::DialogOf(hwnd);
  if (!state) return true;
  if (result) *result = state->result;
  return state->ended;
}

namespace {

// Climbs from a child to the window that can own a dialog; 0 stays 0.
HWND TopLevelOf(HWND hwnd) {
  while (hwnd && (GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD)) hwnd = GetParent(hwnd);
  return hwnd;
}

void RunShownHook(HWND dialog, UINT, UINT_PTR id, DWORD) {
  // Stops the timer first, so the hook runs once per dialog even if it pumps messages for longer
  // than the interval. The hook is read again because it may have been changed since the timer was
  // set.
  KillTimer(dialog, id);
  if (auto hook = ui::g_shown_hook.load()) hook(dialog);
}

}  // namespace

// Takes over an already created dialog and destroys it before returning. The result is the value
// given to EndDialog, 0 if the window vanished without it, or -1 if the handle is no dialog.
std::intptr_t RunModalDialog(HWND dialog, bool show) {
  if (!ui::DialogOf(dialog)) return -1;
  auto window = ui::GetWindow(dialog);
  HWND owner = TopLevelOf(window->owner);
  // Remembers whether this call did the disabling. An owner already disabled, say by an outer
  // modal dialog, must stay so when the inner one closes.
  bool disabled_owner = owner && IsWindowEnabled(owner);
  if (disabled_owner) EnableWindow(owner, FALSE);
  if (show) ShowWindow(dialog, SW_SHOWNORMAL);
  if (window->widget && show) window->widget->setWindowModality(Qt::ApplicationModal);
  auto done = [](void* context) {
    // The context carries the handle's value and not a pointer to the window, so the test still
    // works after the window is destroyed.
    HWND h = static_cast<HWND>(reinterpret_cast<std::uintptr_t>(context));
    return !IsWindow(h) || DialogEnded(h, nullptr);
  };
  // The hook runs from the loop, once the dialog waits for its user.
  if (ui::g_shown_hook.load()) SetTimer(dialog, 0x4F52, 10, RunShownHook);
  RunMessageLoopUntil(done, reinterpret_cast<void*>(static_cast<std::uintptr_t>(dialog)));
  std::intptr_t result = 0;
  DialogEnded(dialog, &result);
  // The owner is enabled before the dialog is destroyed, because a disabled window could not take
  // the activation and another window might come to the front.
  if (disabled_owner && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

std::intptr_t DialogBoxIndirectParamW(HINSTANCE instance, const void* data, HWND owner, DLGPROC proc, LPARAM param) {
  HWND top = TopLevelOf(owner);
  // The dialog is made with its owner still enabled, as Windows makes it.
  HWND dialog = CreateDialogIndirectParamW(instance, data, top, proc, param);
  if (!dialog) return -1;
  return RunModalDialog(dialog, true);
}

// Returns -1 when the template or the dialog cannot be made; otherwise the value comes from the
// modal loop.
std::intptr_t DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param) {
  DialogTemplate tmpl;
  if (!LoadDialogTemplate(instance, name, &tmpl)) {
    SetLastError(1814);
    return -1;
  }
  HWND dialog = CreateDialogFromTemplate(instance, tmpl, TopLevelOf(owner), proc, param);
  if (!dialog) return -1;
  return RunModalDialog(dialog, true);
}

// Returns the previous hook so that it can be restored; null turns it off. RunModalDialog checks
// for a hook just before its loop, so one set later does not reach a dialog already waiting.
DialogShownHook SetDialogShownHook(DialogShownHook hook) { return ui::g_shown_hook.exchange(hook); }

// ---- Message boxes ---------------------------------------------------------------------

namespace {

struct BoxButton {
  int id;
  const char16_t* text;
};

// The order matters twice: buttons are laid out from left to right in it, and MB_DEFMASK counts
// along it. Unknown types get a lone OK.
std::vector<BoxButton> BoxButtons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"ОК"}, {IDCANCEL, u"Отмена"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"Прервать"}, {IDRETRY, u"Повтор"}, {IDIGNORE, u"Пропустить"}};
    case MB_YESNOCANCEL: return {{IDYES, u"Да"}, {IDNO, u"Нет"}, {IDCANCEL, u"Отмена"}};
    case MB_YESNO: return {{IDYES, u"Да"}, {IDNO, u"Нет"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"Повтор"}, {IDCANCEL, u"Отмена"}};
    default: return {{IDOK, u"ОК"}};
  }
}

std::intptr_t MessageBoxProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_COMMAND) {
    int id = LOWORD(static_cast<DWORD>(wparam));
    // Escape and the close box answer Cancel only where there is a Cancel
    // (or a lone OK).
    if (id == IDCANCEL && !GetDlgItem(dialog, IDCANCEL)) {
      if (HWND ok = GetDlgItem(dialog, IDOK); ok && !GetDlgItem(dialog, IDNO)) id = IDOK;
      else return TRUE;
    }
    if (id >= IDOK && id <= IDNO) EndDialog(dialog, id);
    return TRUE;
  }
  return FALSE;
}

// Carries one call to the GUI thread and its answer back. It lives on the caller's stack along
// with the text pointers, so the caller must not return before `result` is written.
struct BoxRequest {
  HWND owner;
  const WCHAR* text;
  const WCHAR* caption;
  UINT type;
  int result;
  DWORD caller;
};

// The box on screen of each MessageBoxW call, by the calling thread.
std::mutex g_boxes_lock;
std::map<DWORD, HWND> g_boxes;

// Builds the box by hand instead of from a template, then runs it like any modal dialog. Must run
// on the GUI thread; `caller` is the thread that asked, and the box is listed under it.
int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, DWORD caller) {
  auto buttons = BoxButtons(type);
  LOGFONTW logfont{};
  logfont.lfHeight = -12;
  logfont.lfWeight = FW_NORMAL;
  std::memcpy(logfont.lfFaceName, u"MS Shell Dlg", sizeof(u"MS Shell Dlg"));
  HFONT font = CreateFontIndirectW(&logfont);
  std::u16string body = text ? text : u"";
  // Measure the text to size the box, as the system does.
  QFontMetrics metrics(ui::FontFromLogFont(logfont));
  QRect bound = metrics.boundingRect(QRect(0, 0, 420, 2000), Qt::TextWordWrap, ui::ToQString(body));
  const int margin = 12, button_w = 88, button_h = 26, gap = 8, icon = (type & MB_ICONMASK) ? 40 : 0;
  // Three buttons take 3 * 88 + 2 * 8 = 280 pixels, so with both margins such a box is at least
  // 304 wide however short its text. The text wraps at 420.
  int buttons_w = static_cast<int>(buttons.size()) * button_w + (static_cast<int>(buttons.size()) - 1) * gap;
  int width = std::max(buttons_w + 2 * margin, bound.width() + icon + 2 * margin + 4);
  int text_h = std::max(bound.height(), icon ? 32 : 0);
  int height = margin + text_h + margin + button_h + margin;
  HWND top = TopLevelOf(owner);
  HWND dialog = CreateWindowExW(0, u"#32770", caption ? caption : u"Ошибка", WS_POPUP | WS_CAPTION | WS_SYSMENU, 200,
                                200, width, height, top, 0, 0, nullptr);
  if (!dialog) {
    DeleteObject(font);
    return 0;
  }
  auto window = ui::GetWindow(dialog);
  auto state = std::make_unique<ui::DialogState>();
  state->font = font;
  state->own_font = true;
  window->control = std::move(state);
  window->dialog_words[1] = reinterpret_cast<LONG_PTR>(&MessageBoxProc);
  SendMessageW(dialog, WM_SETFONT, font, FALSE);
  if (icon) {
    const char16_t* mark = (type & MB_ICONMASK) == MB_ICONQUESTION ? u"?" : (type & MB_ICONMASK) == MB_ICONHAND ? u"×" : u"!";
    HWND sign = CreateWindowExW(0, WC_STATIC, mark, WS_CHILD | WS_VISIBLE | SS_CENTER, margin, margin, 32, 32, dialog,
                                0xFFFE, 0, nullptr);
    SendMessageW(sign, WM_SETFONT, font, FALSE);
  }
  // SS_NOPREFIX keeps an '&' in the message from being treated as a mnemonic.
  HWND label = CreateWindowExW(0, WC_STATIC, body.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                               margin + icon, margin, bound.width() + 4, text_h, dialog, 0xFFFF, 0, nullptr);
  SendMessageW(label, WM_SETFONT, font, FALSE);
  // The default button's index sits in bits 8 to 11: 0x100 gives 1, the second button. An index
  // beyond the last button falls back to the first.
  int def = static_cast<int>((type & MB_DEFMASK) >> 8);
  if (def >= static_cast<int>(buttons.size())) def = 0;
  int x = (width - buttons_w) / 2;
  HWND focus = 0;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (static_cast<int>(i) == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    // Starts a group at the first button, so the arrow keys move among the buttons and leave out
    // the icon and text created before them.
    if (i == 0) style |= WS_GROUP;
    HWND button = CreateWindowExW(0, WC_BUTTON, buttons[i].text, style, x, height - margin - button_h, button_w,
                                  button_h, dialog, static_cast<HMENU>(buttons[i].id), 0, nullptr);
    SendMessageW(button, WM_SETFONT, font, FALSE);
    if (static_cast<int>(i) == def) focus = button;
    x += button_w + gap;
  }
  if (type & MB_TOPMOST) SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ShowWindow(dialog, SW_SHOWNORMAL);
  if (focus) SetFocus(focus);
  {
    // Listed before the loop starts, so the box can be found while it waits. The lock is released
    // first: held through the loop, it would block MessageBoxOfThread and any nested box.
    std::lock_guard<std::mutex> hold(g_boxes_lock);
    g_boxes[caller] = dialog;
  }
  const int answer = static_cast<int>(RunModalDialog(dialog, true));
  std::lock_guard<std::mutex> hold(g_boxes_lock);
  auto it = g_boxes.find(caller);
  // A nested box of the same caller may have replaced the entry, so only this box's own handle is
  // removed.
  if (it != g_boxes.end() && it->second == dialog) g_boxes.erase(it);
  return answer;
}

}  // namespace

// Callable from any thread. Without a GUI thread no box appears and the answer is 0, which is no
// button's id.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  DWORD gui = GetGuiThreadId();
  if (gui == 0) return 0;
  if (GetCurrentThreadId() == gui) return ShowMessageBox(owner, text, caption, type, gui);
  // On the GUI thread, through its marshalling window; the caller waits.
  BoxRequest request{owner, text, caption, type, 0, GetCurrentThreadId()};
  RunOnGuiThread(
      [](void* context) {
        auto* r = static_cast<BoxRequest*>(context);
        r->result = ShowMessageBox(r->owner, r->text, r->caption, r->type, r->caller);
      },
      &request);
  return request.result;
}

namespace {
std::mutex g_beeps_lock;
std::vector<UINT> g_beeps;
}  // namespace

// Hands over the recorded types and empties the list in one step under the lock, so a beep from
// another thread lands either in this batch or in the next.
std::vector<UINT> TakeMessageBeepsForTesting() {
  std::lock_guard<std::mutex> hold(g_beeps_lock);
  std::vector<UINT> taken;
  taken.swap(g_beeps);
  return taken;
}

BOOL MessageBeep(UINT type) {
  {
    std::lock_guard<std::mutex> hold(g_beeps_lock);
    // Recorded before the checks below, so a call that then fails for lack of a GUI is listed too.
    g_beeps.push_back(type);
  }
  if (GetGuiThreadId() == 0 || !QCoreApplication::instance()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (GetCurrentThreadId() == GetGuiThreadId()) {
    QApplication::beep();
    return TRUE;
  }
  // Other threads only queue the beep and do not wait for it, unlike MessageBoxW; TRUE here means
  // it was queued.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QApplication::beep(); }, Qt::QueuedConnection);
  return TRUE;
}

// Keyed by the thread that called MessageBoxW, not the GUI thread that shows the box. Returns 0 if
// none is listed; the box may close as soon as the lock is released.
HWND MessageBoxOfThread(DWORD thread_id) {
  std::lock_guard<std::mutex> hold(g_boxes_lock);
  auto it = g_boxes.find(thread_id);
  return it == g_boxes.end() ? 0 : it->second;
}

}  // namespace win
