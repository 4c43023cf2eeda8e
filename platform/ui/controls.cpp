/*
 * Runs the standard Windows controls (button, edit, static, list box, combo box, progress bar) on
 * Qt widgets and adds dialog helpers that address controls by id. Each class is a window procedure
 * plus a factory: the procedure works on a state struct held by the Window and updates the widget,
 * while the signals of widgets that take input write it back and notify the parent. List, combo
 * and edit states carry an updating flag, set while the code itself changes the widget, so that
 * its changes are not taken for the user's. RegisterBuiltinControls enters the classes.
 */
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace ui {

namespace {

// Makes the state on the first request and returns the same object afterwards. The cast is
// unchecked, so the code for one window class must stay with one T.
template <class T>
T* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<T>();
  return static_cast<T*>(window.control.get());
}

template <class T>
T* WidgetAs(HWND hwnd) {
  return dynamic_cast<T*>(WidgetOf(hwnd));
}

std::u16string TextFromLParam(LPARAM lparam) {
  auto* text = reinterpret_cast<LPCWSTR>(lparam);
  return text ? std::u16string(text) : std::u16string();
}

// The messages served by this pass no buffer size, so the caller must have room for the text and a
// terminator, which is LB_GETTEXTLEN or CB_GETLBTEXTLEN plus one. The returned length leaves the
// terminator out; a null buffer gives -1, the value of LB_ERR and CB_ERR.
LRESULT CopyOut(const std::u16string& text, LPARAM buffer) {
  auto* out = reinterpret_cast<LPWSTR>(buffer);
  if (!out) return -1;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return static_cast<LRESULT>(text.size());
}

// ---- Button ---------------------------------------------------------------------------

struct ButtonState : ControlState {
  int check = BST_UNCHECKED;
  // Set by BM_SETSTATE; a press with the mouse is Qt's isDown, so painting and BM_GETSTATE look at
  // both.
  bool pushed = false;
  HANDLE image = 0;
  int drawn_state = -1;  // an owner-draw button's ODS_ bits as last drawn
};

DWORD ButtonType(DWORD style) { return style & BS_TYPEMASK; }
bool IsCheckType(DWORD type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}
bool IsRadioType(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// One widget class serves all button types, since BM_SETSTYLE can change the type of a living
// button; the type is read from the window's style at each paint.
class ButtonWidget : public QAbstractButton {
 public:
  ButtonWidget(HWND hwnd, QWidget* parent) : QAbstractButton(parent), hwnd_(hwnd) {
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  // The layer keeps the check state (Windows order); Qt's never changes.
  void nextCheckState() override {}

 private:
  HWND hwnd_;
};

// Auto radio buttons clear the others of their group: the siblings from the
// last one with WS_GROUP up to the next one with WS_GROUP.
void UncheckRadioGroup(HWND button) {
  // Walks back from the button to the nearest WS_GROUP sibling, or the first one, then forward to
  // the next. With A (WS_GROUP), B, C, D (WS_GROUP), a click on C clears A and B and stops at D.
  // Other controls in between are skipped but do not end the group.
  HWND parent = ::win::GetParent(button);
  if (!parent) return;
  std::vector<HWND> siblings;
  // ::win::GetWindow walks the siblings, while the unqualified GetWindow below is this namespace's
  // lookup from a handle to its Window.
  for (HWND h = ::win::GetWindow(button, GW_HWNDFIRST); h; h = ::win::GetWindow(h, GW_HWNDNEXT)) siblings.push_back(h);
  auto at = std::find(siblings.begin(), siblings.end(), button);
  if (at == siblings.end()) return;
  auto first = at;
  while (first != siblings.begin() && !(GetWindowLongW(*first, GWL_STYLE) & WS_GROUP)) --first;
  for (auto it = first; it != siblings.end(); ++it) {
    if (it != first && (GetWindowLongW(*it, GWL_STYLE) & WS_GROUP)) break;
    if (*it == button) continue;
    auto w = GetWindow(*it);
    if (!w || w->window_class->name != WC_BUTTON) continue;
    if (ButtonType(w->style) == BS_AUTORADIOBUTTON) SendMessageW(*it, BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// Reached from Qt's clicked signal and from BM_CLICK. The check state changes before BN_CLICKED
// goes out, so a parent that asks with BM_GETCHECK in its handler sees the new state. Types
// without the automatic styles only notify and leave the state to the program.
void ButtonClicked(HWND hwnd) {
  auto window = GetWindow(hwnd);
  if (!window) return;
  auto* state = StateOf<ButtonState>(*window);
  switch (ButtonType(window->style)) {
    case BS_AUTOCHECKBOX:
      SendMessageW(hwnd, BM_SETCHECK, state->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
      break;
    case BS_AUTO3STATE:
      // Unchecked, checked, indeterminate, as Windows cycles them.
      SendMessageW(hwnd, BM_SETCHECK, (state->check + 1) % 3, 0);
      break;
    case BS_AUTORADIOBUTTON:
      SendMessageW(hwnd, BM_SETCHECK, BST_CHECKED, 0);
      UncheckRadioGroup(hwnd);
      break;
    default: break;
  }
  NotifyParent(hwnd, BN_CLICKED);
}

// Paints one of four ways by type: the parent draws an owner-draw button, and the Qt style draws a
// group box, a push button, or a check box or radio button. The text comes from window->text and
// the text colour from AskControlColors.
void ButtonWidget::paintEvent(QPaintEvent*) {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  auto* state = StateOf<ButtonState>(*window);
  QPainter painter(this);
  DWORD type = ButtonType(window->style);
  RECT client{0, 0, width(), height()};
  if (type == BS_OWNERDRAW) {
    // The parent draws with the DC of this scope, so the scope has to stay open until SendMessageW
    // returns.
    PaintScope scope(hwnd_, &painter);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = static_cast<UINT>(window->id);
    if (isDown() || state->pushed) item.itemState |= ODS_SELECTED;
    if (!isEnabled()) item.itemState |= ODS_DISABLED;
    if (hasFocus() || ::win::GetFocus() == hwnd_) item.itemState |= ODS_FOCUS;
    if (underMouse()) item.itemState |= ODS_HOTLIGHT;
    // A change of only the pushed or only the focus state is drawn as that
    // change, as Windows asks for it; anything else as the whole button.
    const int changed = state->drawn_state < 0 ? -1 : (state->drawn_state ^ static_cast<int>(item.itemState));
    // The XOR leaves only the bits that differ: ODS_FOCUS before and ODS_FOCUS with ODS_SELECTED
    // now leave ODS_SELECTED. The first paint gives -1 and a repaint without a change gives 0, and
    // both ask for the entire button.
    if (changed == static_cast<int>(ODS_SELECTED)) item.itemAction = ODA_SELECT;
    else if (changed == static_cast<int>(ODS_FOCUS)) item.itemAction = ODA_FOCUS;
    else item.itemAction = ODA_DRAWENTIRE;
    state->drawn_state = static_cast<int>(item.itemState);
    item.hwndItem = hwnd_;
    item.hDC = scope.dc();
    item.rcItem = client;
    if (HWND parent = ::win::GetParent(hwnd_))
      SendMessageW(parent, WM_DRAWITEM, static_cast<WPARAM>(window->id), reinterpret_cast<LPARAM>(&item));
    return;
  }
  const bool push = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || (window->style & BS_PUSHLIKE);
  ControlColors colors = AskControlColors(hwnd_, push ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC, &painter,
                                          GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_BTNFACE));
  if (!push && colors.has_brush && !colors.transparent) painter.fillRect(rect(), colors.background);
  QPalette palette = this->palette();
  palette.setColor(QPalette::ButtonText, colors.text);
  palette.setColor(QPalette::WindowText, colors.text);
  QString text = ToQString(window->text);
  QStyleOptionButton option;
  option.initFrom(this);
  option.palette = palette;
  option.text = text;
  option.rect = rect();
  if (type == BS_GROUPBOX) {
    QStyleOptionGroupBox group;
    group.initFrom(this);
    group.palette = palette;
    group.text = text;
    group.rect = rect();
    group.textColor = colors.text;
    group.subControls = QStyle::SC_GroupBoxFrame | (text.isEmpty() ? QStyle::SC_None : QStyle::SC_GroupBoxLabel);
    group.textAlignment = Qt::AlignLeft;
    group.lineWidth = 1;
    style()->drawComplexControl(QStyle::CC_GroupBox, &group, &painter, this);
    return;
  }
  if (push) {
    option.state |= (isDown() || state->pushed || (IsCheckType(type) && state->check)) ? QStyle::State_Sunken
                                                                                        : QStyle::State_Raised;
    if (type == BS_DEFPUSHBUTTON) option.features |= QStyleOptionButton::DefaultButton;
    style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
    return;
  }
  if (isDown()) option.state |= QStyle::State_Sunken;
  if (state->check == BST_CHECKED) option.state |= QStyle::State_On;
  else if (state->check == BST_INDETERMINATE) option.state |= QStyle::State_NoChange;
  else option.state |= QStyle::State_Off;
  if (IsRadioType(type)) style()->drawControl(QStyle::CE_RadioButton, &option, &painter, this);
  else style()->drawControl(QStyle::CE_CheckBox, &option, &painter, this);
}

QWidget* MakeButton(Window& window, QWidget* parent) {
  auto* widget = new ButtonWidget(window.hwnd, parent);
  HWND hwnd = window.hwnd;
  // The lambda holds the handle, not the Window, and asks OwnWindow at each click, so a click on a
  // widget without its window does nothing.
  QObject::connect(widget, &QAbstractButton::clicked, widget, [hwnd, widget] {
    if (OwnWindow(hwnd, widget)) ButtonClicked(hwnd);
  });
  if (ButtonType(window.style) == BS_GROUPBOX) widget->setFocusPolicy(Qt::NoFocus);
  return widget;
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<ButtonState>(*window);
  DWORD type = ButtonType(window->style);
  switch (message) {
    case BM_GETCHECK:
      return (IsCheckType(type) || IsRadioType(type)) ? state->check : BST_UNCHECKED;
    case BM_SETCHECK: {
      int check = static_cast<int>(wparam);
      // Only the three-state types can show BST_INDETERMINATE; for others it becomes checked, as
      // does any value outside 0 to 2. Types with no check ignore the message.
      if (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) check = BST_CHECKED;
      if (check < 0 || check > 2) check = BST_CHECKED;
      if (IsCheckType(type) || IsRadioType(type)) state->check = check;
      if (IsRadioType(type) && window->widget) {
        // Radio buttons take tab stops when checked, as Windows does.
        window->widget->setFocusPolicy(Qt::StrongFocus);
      }
      if (window->widget) window->widget->update();
      return 0;
    }
    case BM_GETSTATE: {
      // The low bits carry the check value and the pushed and focus flags are added on top, so a
      // checked button with the focus answers BST_CHECKED | BST_FOCUS.
      LRESULT result = state->check;
      if (state->pushed || (window->widget && static_cast<QAbstractButton*>(window->widget.data())->isDown()))
        result |= BST_PUSHED;
      if (window->widget && window->widget->hasFocus()) result |= BST_FOCUS;
      return result;
    }
    case BM_SETSTATE:
      state->pushed = wparam != 0;
      if (window->widget) window->widget->update();
      return 0;
    case BM_SETSTYLE:
      // The low 16 bits hold the BS_ styles, the high 16 the WS_ styles, which must survive:
      // 0x50010002 with a wparam of 9 becomes 0x50010009.
      SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>((window->style & 0xFFFF0000u) | (wparam & 0xFFFF)));
      return 0;
    case BM_CLICK:
      // A disabled button ignores BM_CLICK, as it does the mouse.
      if (IsWindowEnabled(hwnd)) ButtonClicked(hwnd);
      return 0;
    case BM_SETIMAGE: {
      HANDLE previous = state->image;
      state->image = static_cast<HANDLE>(lparam);
      if (window->widget) window->widget->update();
      return previous;
    }
    case BM_GETIMAGE:
      return state->image;
    case WM_GETDLGCODE:
      if (type == BS_DEFPUSHBUTTON) return 0x0010;  // DLGC_DEFPUSHBUTTON
      if (type == BS_PUSHBUTTON) return 0x0020;     // DLGC_UNDEFPUSHBUTTON
      if (IsRadioType(type)) return 0x0040;         // DLGC_RADIOBUTTON
      if (type == BS_GROUPBOX) return 0x0100;       // DLGC_STATIC
      return 0x2000;                                // DLGC_BUTTON
    case WM_SETTEXT: {
      LRESULT result = DefWindowProcW(hwnd, message, wparam, lparam);
      if (auto* button = static_cast<QAbstractButton*>(window->widget.data())) {
        button->setText(ToQString(window->text));
        // Mnemonics are the dialog's (IsDialogMessageW); Qt's shortcut for
        // the '&' would click the button a second time.
        button->setShortcut(QKeySequence());
      }
      return result;
    }
    case WM_STYLECHANGED:
      if (window->widget) window->widget->update();
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// ---- Edit -------------------------------------------------------------------------------

struct EditState : ControlState {
  WCHAR password_char = 0;
  int limit = kDefaultEditLimit;
  bool modified = false;
  bool updating = false;  // set while the layer itself changes the text
  bool focused = false;   // as last told to the parent
};

// EN_SETFOCUS and EN_KILLFOCUS once per change, whether the layer's
// SetFocus or Qt moved the focus.
void EditFocusChanged(HWND hwnd, bool focused) {
  auto window = GetWindow(hwnd);
  if (!window) return;
  auto* state = StateOf<EditState>(*window);
  // Both routes may report one change; the stored flag lets the first through and drops the
  // second.
  if (state->focused == focused) return;
  state->focused = focused;
  NotifyParent(hwnd, focused ? EN_SETFOCUS : EN_KILLFOCUS);
}

// Adds the focus report to either Qt edit class. The base handler runs first, so Qt has finished
// its own work when the parent's handler runs, which may move the focus again.
template <typename Widget>
class FocusTellingEdit : public Widget {
 public:
  using Widget::Widget;

 protected:
  void focusInEvent(QFocusEvent* event) override {
    Widget::focusInEvent(event);
    if (HWND hwnd = HwndFromWidget(this)) EditFocusChanged(hwnd, true);
  }
  void focusOutEvent(QFocusEvent* event) override {
    Widget::focusOutEvent(event);
    if (HWND hwnd = HwndFromWidget(this)) EditFocusChanged(hwnd, false);
  }
};

class LineEditWidget : public FocusTellingEdit<QLineEdit> {
 public:
  using FocusTellingEdit::FocusTellingEdit;
};

class MultiEditWidget : public FocusTellingEdit<QPlainTextEdit> {
 public:
  using FocusTellingEdit::FocusTellingEdit;
};

// A multi-line edit keeps its text with "\r\n" line breaks, as callers
// read it on Windows; Qt's widget holds "\n". Character positions in
// messages count the "\r".
std::u16string WithoutCarriageReturns(std::u16string_view text) {
  // Only an "\r" directly before "\n" is dropped: "a\r\nb\rc" gives "a\nb\rc".
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')) out += text[i];
  return out;
}

// Expects breaks of "\n" alone, as toPlainText gives them; a "\r\n" passed in would come out as
// "\r\r\n". The reserve is a guess of one break per 16 characters, and longer output just grows.
std::u16string WithCarriageReturns(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + text.size() / 16);
  for (char16_t c : text) {
    if (c == u'\n') out += u'\r';
    out += c;
  }
  return out;
}

// A position in the "\r\n" text to the widget's: a position between the
// "\r" and the "\n" of a break counts as before the break.
int WidgetPosition(const std::u16string& text, int position) {
  // In "ab\r\ncd" positions 2 and 3 both give 2, and position 4, the "c", gives 3. Values outside
  // the text are clamped to its ends.
  int clamped = std::clamp(position, 0, static_cast<int>(text.size()));
  int widget = 0;
  for (int i = 0; i < clamped; ++i)
    if (!(text[i] == u'\r' && i + 1 < static_cast<int>(text.size()) && text[i + 1] == u'\n')) ++widget;
  return widget;
}

// The reverse of WidgetPosition: in "ab\r\ncd" widget position 2 gives 2, before the "\r", and 3
// gives 4, after the whole break, so a result never falls inside a break. Past the end it is the
// text's length.
int TextPosition(const std::u16string& text, int widget_position) {
  int seen = 0;
  for (int i = 0; i < static_cast<int>(text.size()); ++i) {
    if (seen == widget_position) return i;
    if (!(text[i] == u'\r' && i + 1 < static_cast<int>(text.size()) && text[i + 1] == u'\n')) ++seen;
  }
  return static_cast<int>(text.size());
}

// The line holding a character and where a line starts, from the breaks.
int LineOfPosition(const std::u16string& text, int position) {
  int end = std::clamp(position, 0, static_cast<int>(text.size()));
  return static_cast<int>(std::count(text.begin(), text.begin() + end, u'\n'));
}

int LineStart(const std::u16string& text, int line) {
  if (line == 0) return 0;
  int seen = 0;
  for (int i = 0; i < static_cast<int>(text.size()); ++i)
    if (text[i] == u'\n' && ++seen == line) return i + 1;
  return -1;
}

// start must be a valid position from 0 to the text's length; the break itself is not counted.
int LineLength(const std::u16string& text, int start) {
  int end = start;
  while (end < static_cast<int>(text.size()) && text[end] != u'\r' && text[end] != u'\n') ++end;
  return end - start;
}

// Carries the window's style bits and EditState over to the widget. It can run again at any time:
// the message handlers change the style first and then call this, so the style stays the one
// source. A multi-line edit takes only the read-only flag.
void ApplyEditStyle(Window& window) {
  auto* state = StateOf<EditState>(window);
  if (auto* line = dynamic_cast<QLineEdit*>(window.widget.data())) {
    line->setReadOnly(window.style & ES_READONLY);
    // Masking needs both the style bit and a character; with the character 0 the text shows
    // plainly. Qt takes the character from a style sheet as its numeric code.
    bool password = (window.style & ES_PASSWORD) && state->password_char != 0;
    line->setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
    if (password)
      line->setStyleSheet(QStringLiteral("lineedit-password-character: %1").arg(static_cast<int>(state->password_char)));
    Qt::Alignment align = Qt::AlignLeft;
    if (window.style & ES_CENTER) align = Qt::AlignHCenter;
    else if (window.style & ES_RIGHT) align = Qt::AlignRight;
    line->setAlignment(align | Qt::AlignVCenter);
    line->setMaxLength(state->limit);
    // QLineEdit applies the validator to typed and pasted input, not to setText, so the program
    // can still set other text.
    if (window.style & ES_NUMBER)
      line->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), line));
    else
      line->setValidator(nullptr);
    line->setFrame((window.style & WS_BORDER) || (window.ex_style & WS_EX_CLIENTEDGE));
  } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(window.widget.data())) {
    multi->setReadOnly(window.style & ES_READONLY);
  }
}

// Copies the widget's text into window->text, where the messages read it, and only then tells the
// parent, EN_UPDATE before EN_CHANGE. It runs inside Qt's textChanged signal, for typing as well
// as for changes made by SetEditText.
void EditTextChanged(HWND hwnd) {
  auto window = GetWindow(hwnd);
  if (!window) return;
  auto* state = StateOf<EditState>(*window);
  if (auto* line = dynamic_cast<QLineEdit*>(window->widget.data())) {
    QString text = line->text();
    if ((window->style & (ES_UPPERCASE | ES_LOWERCASE)) && !state->updating) {
      QString cased = (window->style & ES_UPPERCASE) ? text.toUpper() : text.toLower();
      if (cased != text) {
        int cursor = line->cursorPosition();
        // setText raises textChanged again at once and so re-enters this function; the flag keeps
        // that inner call from converting a second time. setText also moves the cursor to the end,
        // so the user's position is put back.
        state->updating = true;
        line->setText(cased);
        line->setCursorPosition(cursor);
        state->updating = false;
        text = cased;
      }
    }
    window->text = FromQString(text);
  } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(window->widget.data())) {
    window->text = WithCarriageReturns(FromQString(multi->toPlainText()));
  }
  // Text set through SetEditText does not count as modified, since the flag is up then; typing and
  // EM_REPLACESEL do.
  if (!state->updating) state->modified = true;
  NotifyParent(hwnd, EN_UPDATE);
  NotifyParent(hwnd, EN_CHANGE);
}

// Before an edit paints, its parent picks the text colour, as on Windows:
// WM_CTLCOLOREDIT, or WM_CTLCOLORSTATIC for a read-only or disabled edit.
// The palette changes only when the answer differs from what it shows.
void TakeParentTextColour(QWidget* widget, HWND hwnd) {
  auto window = GetWindow(hwnd);
  if (!window) return;
  const bool static_look = (window->style & ES_READONLY) || (window->style & WS_DISABLED);
  // The question to the parent needs a painter, and the edit has none open yet, so a one-pixel
  // image serves; nothing drawn on it is used.
  QImage scratch(1, 1, QImage::Format_RGB32);
  QPainter painter(&scratch);
  const COLORREF default_text = GetSysColor(COLOR_WINDOWTEXT);
  const ControlColors colors = AskControlColors(hwnd, static_look ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT, &painter,
                                                default_text, GetSysColor(static_look ? COLOR_BTNFACE : COLOR_WINDOW));
  painter.end();
  QPalette palette = widget->palette();
  const bool overridden = widget->testAttribute(Qt::WA_SetPalette);
  // An edit without a palette of its own that gets the default colour keeps inheriting. Once a
  // colour was set, the default must be written too, or the old colour would stay.
  if (!overridden && colors.text == ToQColor(default_text)) return;
  // setPalette makes Qt repaint, and each paint comes back here, so an unchanged colour has to
  // stop or the edit would repaint without end.
  if (palette.color(QPalette::Text) == colors.text) return;
  palette.setColor(QPalette::Text, colors.text);
  widget->setPalette(palette);
}

// Asks for the colour as each paint of the edit (a multi-line edit paints
// its viewport) begins; owned by the edit's widget.
class EditColourFilter : public QObject {
 public:
  EditColourFilter(HWND hwnd, QWidget* edit) : QObject(edit), hwnd_(hwnd), edit_(edit) {}
  // The base class answers false, so the paint goes on to the edit after the palette is settled.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) TakeParentTextColour(edit_, hwnd_);
    return QObject::eventFilter(watched, event);
  }

 private:
  HWND hwnd_;
  QWidget* edit_;
};

QWidget* MakeEdit(Window& window, QWidget* parent) {
  auto* state = StateOf<EditState>(window);
  if (window.style & ES_PASSWORD) state->password_char = kDefaultPasswordChar;
  HWND hwnd = window.hwnd;
  QWidget* widget;
  if (window.style & ES_MULTILINE) {
    auto* multi = new MultiEditWidget(parent);
    QObject::connect(multi, &QPlainTextEdit::textChanged, multi, [hwnd, multi] {
      if (OwnWindow(hwnd, multi)) EditTextChanged(hwnd);
    });
    widget = multi;
  } else {
    auto* line = new LineEditWidget(parent);
    QObject::connect(line, &QLineEdit::textChanged, line, [hwnd, line] {
      if (OwnWindow(hwnd, line)) EditTextChanged(hwnd);
    });
    widget = line;
  }
  // ApplyEditStyle looks for the widget in window.widget, so it must be set before that call.
  window.widget = widget;
  auto* multi = dynamic_cast<QPlainTextEdit*>(widget);
  (multi ? multi->viewport() : widget)->installEventFilter(new EditColourFilter(hwnd, widget));
  ApplyEditStyle(window);
  return widget;
}

// Replaces the text for the program, not the user: it is cut to the limit, counted with the "\r",
// and leaves modified false. Before the widget exists only window.text is set. With a widget,
// window.text follows through textChanged and EditTextChanged.
void SetEditText(Window& window, const std::u16string& text) {
  auto* state = StateOf<EditState>(window);
  std::u16string cut = text.substr(0, static_cast<std::size_t>(std::max(state->limit, 0)));
  if (!window.widget) {
    window.text = cut;
    return;
  }
  // The old flag is kept and restored because this can run inside another change, for instance
  // when the parent's EN_CHANGE handler sets the text again.
  bool was = state->updating;
  state->updating = true;
  if (auto* line = dynamic_cast<QLineEdit*>(window.widget.data())) {
    QString q = ToQString(cut);
    if (window.style & ES_UPPERCASE) q = q.toUpper();
    if (window.style & ES_LOWERCASE) q = q.toLower();
    // A set text, even the same one, still tells the parent (EN_CHANGE).
    if (line->text() == q) {
      // QLineEdit raises no textChanged for an unchanged text, so EditTextChanged does not run and
      // the parent is told by hand.
      window.text = FromQString(q);
      NotifyParent(window.hwnd, EN_CHANGE);
    } else {
      line->setText(q);
    }
  } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(window.widget.data())) {
    multi->setPlainText(ToQString(WithoutCarriageReturns(cut)));
  }
  state->updating = was;
  state->modified = false;
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<EditState>(*window);
  auto* line = dynamic_cast<QLineEdit*>(window->widget.data());
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      // At creation the name may be an integer resource id in pointer form, which must not be read
      // as text.
      if (create && create->lpszName && !IS_INTRESOURCE(create->lpszName)) SetEditText(*window, create->lpszName);
      return TRUE;
    }
    case WM_SETTEXT:
      SetEditText(*window, TextFromLParam(lparam));
      return TRUE;
    case EM_LIMITTEXT:
      // A limit of 0 asks for the largest one. Larger values are cut to the same number so that
      // they fit an int.
      state->limit = wparam == 0 ? 0x7FFFFFFE : static_cast<int>(std::min<WPARAM>(wparam, 0x7FFFFFFE));
      if (line) line->setMaxLength(state->limit);
      return 0;
    case EM_GETLIMITTEXT:
      return state->limit;
    case EM_SETREADONLY:
      // The style bit is changed directly and ApplyEditStyle passes it on; TakeParentTextColour
      // reads the same bit at the next paint to choose the message.
      if (wparam) window->style |= ES_READONLY;
      else window->style &= ~ES_READONLY;
      ApplyEditStyle(*window);
      return TRUE;
    case EM_SETPASSWORDCHAR:
      state->password_char = static_cast<WCHAR>(wparam);
      if (wparam) window->style |= ES_PASSWORD;
      else window->style &= ~ES_PASSWORD;
      ApplyEditStyle(*window);
      if (window->widget) window->widget->update();
      return 0;
    case EM_GETPASSWORDCHAR:
      return (window->style & ES_PASSWORD) ? state->password_char : 0;
    // Without a selection start and end are both the caret; QLineEdit answers -1 for
    // selectionStart then, hence the branch. The returned words hold only 16 bits each, so
    // positions above 65535 are right only through the pointers.
    case EM_GETSEL: {
      int start = 0, end = 0;
      if (line) {
        if (line->hasSelectedText()) {
          start = line->selectionStart();
          end = start + static_cast<int>(line->selectedText().size());
        } else {
          start = end = line->cursorPosition();
        }
      } else if (auto* multi = dynamic_cast<QPlainTextEdit*>(window->widget.data())) {
        QTextCursor cursor = multi->textCursor();
        start = TextPosition(window->text, cursor.selectionStart());
        end = TextPosition(window->text, cursor.selectionEnd());
      }
      if (wparam) *reinterpret_cast<DWORD*>(wparam) = static_cast<DWORD>(start);
      if (lparam) *reinterpret_cast<DWORD*>(lparam) = static_cast<DWORD>(end);
      return MAKELONG(static_cast<WORD>(start), static_cast<WORD>(end));
    }
    // A negative start drops the selection, and a negative or too large end means the end of the
    // text, so 0 and -1 select everything. A start past the text is pulled back to its end.
    case EM_SETSEL: {
      int start = static_cast<int>(static_cast<LONG>(wparam));
      int end = static_cast<int>(static_cast<LONG>(lparam));
      if (auto* multi = dynamic_cast<QPlainTextEdit*>(window->widget.data())) {
        const int length = static_cast<int>(window->text.size());
        QTextCursor cursor = multi->textCursor();
        if (start < 0) {
          cursor.clearSelection();
        } else {
          if (end < 0 || end > length) end = length;
          cursor.setPosition(WidgetPosition(window->text, std::min(start, length)));
          cursor.setPosition(WidgetPosition(window->text, end), QTextCursor::KeepAnchor);
        }
        multi->setTextCursor(cursor);
        return 0;
      }
      if (!line) return 0;
      int length = static_cast<int>(line->text().size());
      if (start < 0) {
        line->deselect();
        return 0;
      }
      if (end < 0 || end > length) end = length;
      start = std::min(start, length);
      line->setSelection(start, end - start);
      return 0;
    }
    // Goes through the widget as an edit by the user would, so it replaces the selection and, by
    // way of EditTextChanged, sets modified and notifies the parent.
    case EM_REPLACESEL:
      if (line) line->insert(ToQString(TextFromLParam(lparam)));
      else if (auto* multi = dynamic_cast<QPlainTextEdit*>(window->widget.data()))
        multi->insertPlainText(ToQString(WithoutCarriageReturns(TextFromLParam(lparam))));
      return 0;
    case EM_GETMODIFY:
      return state->modified ? TRUE : FALSE;
    case EM_SETMODIFY:
      state->modified = wparam != 0;
      return 0;
    case EM_GETLINECOUNT:
      return 1 + std::count(window->text.begin(), window->text.end(), u'\n');
    case EM_LINEFROMCHAR: {
      // -1: the line of the selection's start (the caret without one).
      int position = static_cast<int>(static_cast<LONG>(wparam));
      if (position < 0) {
        DWORD start = 0;
        // Calls the procedure directly, not with SendMessageW, so a subclass does not see this
        // inner question.
        EditProc(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
        position = static_cast<int>(start);
      }
      return LineOfPosition(window->text, position);
    }
    case EM_LINEINDEX: {
      int number = static_cast<int>(static_cast<LONG>(wparam));
      if (number < 0) number = static_cast<int>(EditProc(hwnd, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0));
      return LineStart(window->text, number);
    }
    case EM_LINELENGTH: {
      int position = static_cast<int>(static_cast<LONG>(wparam));
      if (position >= 0) {
        if (position > static_cast<int>(window->text.size())) return 0;
        return LineLength(window->text, LineStart(window->text, LineOfPosition(window->text, position)));
      }
      // -1: the unselected characters on the lines the selection touches.
      DWORD start = 0, end = 0;
      EditProc(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
      // In "abc\r\ndef" with 1 to 6 selected, first is 0 and last is 5, so the sum is (1 - 0) + (5
      // + 3 - 6) = 3: the "a" before and the "ef" after.
      int first = LineStart(window->text, LineOfPosition(window->text, static_cast<int>(start)));
      int last = LineStart(window->text, LineOfPosition(window->text, static_cast<int>(end)));
      return (static_cast<int>(start) - first) + (last + LineLength(window->text, last) - static_cast<int>(end));
    }
    case EM_GETLINE: {
      // The buffer's first word gives its size in characters; the line is
      // copied without a terminator.
      auto* buffer = reinterpret_cast<WCHAR*>(lparam);
      if (!buffer) return 0;
      int start = LineStart(window->text, static_cast<int>(wparam));
      if (start < 0) return 0;
      // The size must be read before the copy, which overwrites the word it is stored in.
      int count = std::min(LineLength(window->text, start), static_cast<int>(static_cast<WORD>(buffer[0])));
      std::copy_n(window->text.data() + start, count, buffer);
      return count;
    }
    case WM_GETDLGCODE:
      // DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS; a multi-line edit
      // takes every key (DLGC_WANTALLKEYS), Tab and Enter included.
      return 0x0080 | 0x0008 | 0x0001 | ((window->style & ES_MULTILINE) ? 0x0004 : 0);
    case WM_STYLECHANGED:
      ApplyEditStyle(*window);
      return 0;
    // These break instead of returning, so the default handling still follows the report to the
    // parent.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      EditFocusChanged(hwnd, message == WM_SETFOCUS);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- Static ---------------------------------------------------------------------------

struct StaticState : ControlState {
  // A bitmap or icon handle set by the program. It is only stored; a new one hands the previous
  // one back to the caller, and no code here frees either.
  HANDLE image = 0;
};

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

class StaticWidget : public QWidget {
 public:
  StaticWidget(HWND hwnd, QWidget* parent) : QWidget(parent), hwnd_(hwnd) {}
  // The control's own picture: its frame, image or text.
  void Paint(QPainter& painter);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override {
    auto window = OwnWindow(hwnd_, this);
    if (window && (window->style & SS_NOTIFY) && event->button() == Qt::LeftButton) NotifyParent(hwnd_, STN_CLICKED);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    auto window = OwnWindow(hwnd_, this);
    if (window && (window->style & SS_NOTIFY) && event->button() == Qt::LeftButton) NotifyParent(hwnd_, STN_DBLCLK);
  }

 private:
  HWND hwnd_;
};

void StaticWidget::paintEvent(QPaintEvent*) {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  QPainter painter(this);
  // A subclassed label paints through its new procedure, which may leave
  // the picture to the control's own WM_PAINT.
  if (window->proc != StaticProc) {
    // If the new procedure passes WM_PAINT on to StaticProc, that gets a painter through
    // BeginPaint and calls Paint, so both routes end in the same drawing code.
    PaintScope scope(hwnd_, &painter);
    SendMessageW(hwnd_, WM_PAINT, 0, 0);
    return;
  }
  Paint(painter);
}

// Draws by the style's type: filled rectangles, frames and etched lines need no colours from the
// parent and return early, the owner-draw type hands the work to the parent, and images and text
// come after the parent has chosen the colours.
void StaticWidget::Paint(QPainter& painter) {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  auto* state = StateOf<StaticState>(*window);
  DWORD type = window->style & SS_TYPEMASK;
  RECT client{0, 0, width(), height()};
  switch (type) {
    case SS_BLACKRECT: painter.fillRect(rect(), Qt::black); return;
    case SS_GRAYRECT: painter.fillRect(rect(), ToQColor(GetSysColor(COLOR_BTNSHADOW))); return;
    case SS_WHITERECT: painter.fillRect(rect(), Qt::white); return;
    case SS_BLACKFRAME:
    case SS_GRAYFRAME:
    case SS_WHITEFRAME:
    case SS_ETCHEDFRAME: {
      QColor c = type == SS_BLACKFRAME ? QColor(Qt::black)
                 : type == SS_WHITEFRAME ? QColor(Qt::white) : ToQColor(GetSysColor(COLOR_BTNSHADOW));
      painter.setPen(c);
      // drawRect's outline reaches one pixel past the given width and height, so the rectangle is
      // shrunk to keep the right and bottom edges visible.
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
      return;
    }
    case SS_ETCHEDHORZ:
      painter.fillRect(0, 0, width(), 1, ToQColor(GetSysColor(COLOR_BTNSHADOW)));
      painter.fillRect(0, 1, width(), 1, Qt::white);
      return;
    case SS_ETCHEDVERT:
      painter.fillRect(0, 0, 1, height(), ToQColor(GetSysColor(COLOR_BTNSHADOW)));
      painter.fillRect(1, 0, 1, height(), Qt::white);
      return;
    case SS_OWNERDRAW: {
      PaintScope scope(hwnd_, &painter);
      DRAWITEMSTRUCT item{};
      item.CtlType = ODT_STATIC;
      item.CtlID = static_cast<UINT>(window->id);
      item.itemAction = ODA_DRAWENTIRE;
      item.hwndItem = hwnd_;
      item.hDC = scope.dc();
      item.rcItem = client;
      if (HWND parent = ::win::GetParent(hwnd_))
        SendMessageW(parent, WM_DRAWITEM, static_cast<WPARAM>(window->id), reinterpret_cast<LPARAM>(&item));
      return;
    }
    default: break;
  }
  // The parent picks the colours before the control paints.
  ControlColors colors = AskControlColors(hwnd_, WM_CTLCOLORSTATIC, &painter, GetSysColor(COLOR_WINDOWTEXT),
                                          GetSysColor(COLOR_BTNFACE));
  if (!colors.transparent && colors.has_brush) painter.fillRect(rect(), colors.background);
  if (type == SS_BITMAP || type == SS_ICON) {
    // The handle's own kind decides, not SS_BITMAP or SS_ICON, so an icon set on a bitmap label is
    // drawn too.
    auto object = GdiObjectFromHandle(state->image);
    if (object && object->type == OBJ_BITMAP) {
      // The image uses the object's pixels in place, without a copy, so object has to stay alive
      // until drawImage is done.
      QImage image(reinterpret_cast<const uchar*>(object->pixels.data()), object->width, object->height,
                   QImage::Format_RGB32);
      QPoint at(0, 0);
      // Centring a 32 pixel image in 100 gives an offset of 34; for an image larger than the
      // control it is negative, which cuts both sides alike.
      if (window->style & SS_CENTERIMAGE) at = QPoint((width() - object->width) / 2, (height() - object->height) / 2);
      painter.drawImage(at, image);
    } else if (QImage icon = IconImage(static_cast<HICON>(state->image)); !icon.isNull()) {
      QPoint at(0, 0);
      if (window->style & SS_CENTERIMAGE) at = QPoint((width() - icon.width()) / 2, (height() - icon.height()) / 2);
      painter.drawImage(at, icon);
    }
    return;
  }
  PaintScope scope(hwnd_, &painter);
  HDC dc = scope.dc();
  SetTextColor(dc, RGB(static_cast<BYTE>(colors.text.red()), static_cast<BYTE>(colors.text.green()),
                       static_cast<BYTE>(colors.text.blue())));
  SetBkMode(dc, TRANSPARENT);
  UINT format = 0;
  // Left, centred and right labels wrap at words; the remaining types stay on one line.
  if (type == SS_CENTER) format |= DT_CENTER | DT_WORDBREAK;
  else if (type == SS_RIGHT) format |= DT_RIGHT | DT_WORDBREAK;
  else if (type == SS_LEFT) format |= DT_WORDBREAK;
  else format |= DT_SINGLELINE;
  // DT_VCENTER works only together with DT_SINGLELINE, so word wrap has to go.
  if (window->style & SS_CENTERIMAGE) format = (format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
  if (window->style & SS_NOPREFIX) format |= DT_NOPREFIX;
  if (window->style & SS_ENDELLIPSIS) format |= DT_END_ELLIPSIS;
  if (window->style & SS_PATHELLIPSIS) format |= DT_PATH_ELLIPSIS;
  if (!isEnabled()) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  DrawTextW(dc, window->text.c_str(), static_cast<int>(window->text.size()), &client, format);
}

QWidget* MakeStatic(Window& window, QWidget* parent) {
  auto* widget = new StaticWidget(window.hwnd, parent);
  // Without SS_NOTIFY the mouse passes through to the widget beneath, so a label does not block
  // what lies under it; WM_STYLECHANGED sets this again when the style changes.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents, !(window.style & SS_NOTIFY));
  return widget;
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<StaticState>(*window);
  switch (message) {
    case STM_SETIMAGE:
    case STM_SETICON: {
      HANDLE previous = state->image;
      state->image = static_cast<HANDLE>(message == STM_SETICON ? wparam : lparam);
      if (window->widget) window->widget->update();
      return previous;
    }
    case STM_GETIMAGE:
    case STM_GETICON:
      return state->image;
    case WM_GETDLGCODE:
      return 0x0100;  // DLGC_STATIC
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(hwnd, &paint);
      if (QPainter* painter = dc ? PainterOf(dc) : nullptr)
        if (auto* widget = dynamic_cast<StaticWidget*>(window->widget.data())) widget->Paint(*painter);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_STYLECHANGED:
      if (window->widget) {
        window->widget->setAttribute(Qt::WA_TransparentForMouseEvents, !(window->style & SS_NOTIFY));
        window->widget->update();
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// ---- List box -------------------------------------------------------------------------

struct ListBoxState : ControlState {
  struct Item {
    std::u16string text;
    LPARAM data = 0;
    // Read only in multiple-selection lists; a single-selection list goes by current.
    bool selected = false;
  };
  std::vector<Item> items;
  int current = -1;
  int top = 0;
  bool updating = false;
};

bool MultiSelect(DWORD style) { return (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0; }

// The widget mirrors the layer's item list.
void SyncListBox(Window& window) {
  auto* state = StateOf<ListBoxState>(window);
  auto* list = dynamic_cast<QListWidget*>(window.widget.data());
  if (!list) return;
  // While the widget is cleared and refilled it can raise itemSelectionChanged with the items half
  // in place. The flag makes the handler ignore that; otherwise it would write those passing
  // states over the items and current.
  state->updating = true;
  list->clear();
  for (const auto& item : state->items) list->addItem(ToQString(item.text));
  for (int i = 0; i < static_cast<int>(state->items.size()); ++i)
    list->item(i)->setSelected(MultiSelect(window.style) ? state->items[i].selected : i == state->current);
  // NoUpdate moves the current row without touching the selection that was just restored.
  if (state->current >= 0 && state->current < list->count()) list->setCurrentRow(state->current, QItemSelectionModel::NoUpdate);
  state->updating = false;
}

// Goes past equal texts, so equal items keep the order in which they were added: with "apple" and
// "pear", adding "Apple" gives 1. The items must be in order already, which inserts at a given
// index do not ensure.
int InsertSorted(std::vector<ListBoxState::Item>& items, const std::u16string& text) {
  int at = 0;
  while (at < static_cast<int>(items.size()) && CompareIgnoreCase(items[at].text, text) <= 0) ++at;
  return at;
}

// The item operations list boxes and combo boxes share: the new item's
// index, or -1 (LB_ERR and CB_ERR) when `index` lies beyond the end.
int InsertListItem(std::vector<ListBoxState::Item>& items, int& current, std::u16string text, bool append,
                   bool sorted, int index) {
  const int count = static_cast<int>(items.size());
  // Sorting applies only when appending; an insert at an index goes where it is told, and a
  // negative index means the end. InsertSorted must see the text before it is moved into the item
  // below.
  const int at = append ? (sorted ? InsertSorted(items, text) : count) : (index < 0 ? count : index);
  if (at > count) return -1;
  items.insert(items.begin() + at, ListBoxState::Item{std::move(text)});
  // Keeps the same item current: with current 2, an insert at 1 makes it 3. A current of -1 is
  // below any position and stays.
  if (current >= at) ++current;
  return at;
}

// The count left, or -1 when there is no such item.
int DeleteListItem(std::vector<ListBoxState::Item>& items, int& current, int index) {
  const int count = static_cast<int>(items.size());
  if (index < 0 || index >= count) return -1;
  items.erase(items.begin() + index);
  // Deleting the current item leaves none current; one deleted before it moves the index down, so
  // with current 3 and index 1 it becomes 2.
  if (current == index) current = -1;
  else if (current > index) --current;
  return count - 1;
}

// The first item after `start` (from the top when it is -1), wrapping
// round, whose text equals `text` or, with `prefix`, begins with it; case
// ignored. -1 when none does.
int FindListItem(const std::vector<ListBoxState::Item>& items, int start, std::u16string_view text, bool prefix) {
  const int count = static_cast<int>(items.size());
  for (int k = 0; k < count; ++k) {
    // With 4 items and start 2 the order is 3, 0, 1, 2, so start itself is tried last and a lone
    // match is found again. A start beyond the items searches from the top.
    int i = start < 0 || start >= count ? k : (start + 1 + k) % count;
    // The item is cut to the length of the search text, so an empty prefix matches the first item
    // tried.
    bool match = prefix ? CompareIgnoreCase(std::u16string_view(items[i].text).substr(0, text.size()), text) == 0
                        : EqualIgnoreCase(items[i].text, text);
    if (match) return i;
  }
  return -1;
}

QWidget* MakeListBox(Window& window, QWidget* parent) {
  auto* list = new QListWidget(parent);
  HWND hwnd = window.hwnd;
  if (window.style & LBS_EXTENDEDSEL) list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  else if (window.style & LBS_MULTIPLESEL) list->setSelectionMode(QAbstractItemView::MultiSelection);
  else list->setSelectionMode(QAbstractItemView::SingleSelection);
  QObject::connect(list, &QListWidget::itemSelectionChanged, list, [hwnd, list] {
    auto w = OwnWindow(hwnd, list);
    if (!w) return;
    auto* state = StateOf<ListBoxState>(*w);
    if (state->updating) return;
    for (int i = 0; i < list->count() && i < static_cast<int>(state->items.size()); ++i)
      state->items[i].selected = list->item(i)->isSelected();
    state->current = list->currentRow();
    if (!MultiSelect(w->style)) {
      // In a single-selection list the current row can exist without being selected, so current is
      // taken from the selection instead.
      auto selected = list->selectedItems();
      state->current = selected.isEmpty() ? -1 : list->row(selected.front());
    }
    if (w->style & LBS_NOTIFY) NotifyParent(hwnd, LBN_SELCHANGE);
  });
  QObject::connect(list, &QListWidget::itemDoubleClicked, list, [hwnd, list] {
    auto w = OwnWindow(hwnd, list);
    if (w && (w->style & LBS_NOTIFY)) NotifyParent(hwnd, LBN_DBLCLK);
  });
  return list;
}

LRESULT ListBoxProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<ListBoxState>(*window);
  auto& items = state->items;
  // Taken on entry, so a branch that changes items must use the helper's result or items.size()
  // afterwards.
  const int count = static_cast<int>(items.size());
  const int index = static_cast<int>(static_cast<LONG>(wparam));
  switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      const int at = InsertListItem(items, state->current, TextFromLParam(lparam), message == LB_ADDSTRING,
                                    (window->style & LBS_SORT) != 0, index);
      if (at < 0) return LB_ERR;
      SyncListBox(*window);
      return at;
    }
    case LB_DELETESTRING: {
      const int left = DeleteListItem(items, state->current, index);
      if (left < 0) return LB_ERR;
      SyncListBox(*window);
      return left;
    }
    case LB_RESETCONTENT:
      items.clear();
      state->current = -1;
      SyncListBox(*window);
      return 0;
    case LB_GETCOUNT:
      return count;
    case LB_GETCURSEL:
      return state->current;
    case LB_SETCURSEL:
      if (MultiSelect(window->style)) return LB_ERR;
      // An index out of range, -1 included, clears the selection and still answers LB_ERR, so that
      // answer alone does not mean nothing happened.
      state->current = (index >= 0 && index < count) ? index : -1;
      SyncListBox(*window);
      return index >= 0 && index < count ? index : LB_ERR;
    case LB_SETSEL: {
      // Here the item is in lparam and the new state in wparam, so index does not apply. -1
      // addresses all items.
      int which = static_cast<int>(static_cast<LONG>(lparam));
      if (!MultiSelect(window->style)) return LB_ERR;
      if (which == -1) for (auto& item : items) item.selected = wparam != 0;
      else if (which >= 0 && which < count) items[which].selected = wparam != 0;
      else return LB_ERR;
      SyncListBox(*window);
      return 0;
    }
    case LB_GETSEL:
      if (index < 0 || index >= count) return LB_ERR;
      return MultiSelect(window->style) ? (items[index].selected ? 1 : 0) : (index == state->current ? 1 : 0);
    case LB_GETSELCOUNT:
      if (!MultiSelect(window->style)) return LB_ERR;
      return std::count_if(items.begin(), items.end(), [](const auto& item) { return item.selected; });
    case LB_GETSELITEMS: {
      if (!MultiSelect(window->style)) return LB_ERR;
      auto* out = reinterpret_cast<int*>(lparam);
      int n = 0;
      // wparam, read as index, is the room in the caller's array; a longer selection is cut there.
      for (int i = 0; i < count && n < index; ++i)
        if (items[i].selected) out[n++] = i;
      return n;
    }
    case LB_GETTEXT:
      if (index < 0 || index >= count) return LB_ERR;
      return CopyOut(items[index].text, lparam);
    case LB_GETTEXTLEN:
      if (index < 0 || index >= count) return LB_ERR;
      return static_cast<LRESULT>(items[index].text.size());
    case LB_GETITEMDATA:
      if (index < 0 || index >= count) return LB_ERR;
      return items[index].data;
    case LB_SETITEMDATA:
      if (index < 0 || index >= count) return LB_ERR;
      items[index].data = lparam;
      return TRUE;
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
    case LB_SELECTSTRING: {
      int found = FindListItem(items, index, TextFromLParam(lparam), message != LB_FINDSTRINGEXACT);
      if (found < 0) return LB_ERR;
      // The answer is the item found; a multiple-selection list (where
      // Windows says not to use this) keeps its selection.
      if (message == LB_SELECTSTRING) ListBoxProc(hwnd, LB_SETCURSEL, static_cast<WPARAM>(found), 0);
      return found;
    }
    case LB_GETTOPINDEX:
      return state->top;
    case LB_SETTOPINDEX:
      if (index < 0 || index >= std::max(count, 1)) return LB_ERR;
      state->top = index;
      if (auto* list = dynamic_cast<QListWidget*>(window->widget.data()); list && index < list->count())
        list->scrollToItem(list->item(index), QAbstractItemView::PositionAtTop);
      return 0;
    case WM_GETDLGCODE:
      return 0x0001 | 0x0080;  // DLGC_WANTARROWS | DLGC_WANTCHARS
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// ---- Combo box ------------------------------------------------------------------------

struct ComboState : ControlState {
  // The list box's item type, so both controls share the insert, delete and find helpers; a combo
  // uses the data field but not selected.
  std::vector<ListBoxState::Item> items;
  int current = -1;
  bool updating = false;
};

void SyncCombo(Window& window) {
  auto* state = StateOf<ComboState>(window);
  auto* combo = dynamic_cast<QComboBox*>(window.widget.data());
  if (!combo) return;
  state->updating = true;
  // clear also empties the edit field, so typed text is saved first and put back when no item is
  // current. With a current item its own text belongs there.
  QString edit_text = combo->isEditable() ? combo->currentText() : QString();
  combo->clear();
  for (const auto& item : state->items) combo->addItem(ToQString(item.text));
  // Needed even for -1: QComboBox can select the first item added to an empty box by itself.
  combo->setCurrentIndex(state->current);
  if (combo->isEditable() && state->current < 0) combo->setEditText(edit_text);
  state->updating = false;
}

QWidget* MakeCombo(Window& window, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  HWND hwnd = window.hwnd;
  DWORD kind = window.style & 3;
  combo->setEditable(kind == CBS_DROPDOWN || kind == CBS_SIMPLE);
  // The template gives the dropped-down height; closed, a combo is one line.
  window.rect.bottom = window.rect.top + combo->sizeHint().height();
  // activated is raised for choices by the user, not by setCurrentIndex, so CB_SETCURSEL sends no
  // CBN_SELCHANGE. The text is stored before the parent is told, so its handler reads the new one.
  QObject::connect(combo, &QComboBox::activated, combo, [hwnd, combo](int row) {
    auto w = OwnWindow(hwnd, combo);
    if (!w) return;
    auto* state = StateOf<ComboState>(*w);
    if (state->updating) return;
    state->current = row;
    if (row >= 0 && row < static_cast<int>(state->items.size())) w->text = state->items[row].text;
    NotifyParent(hwnd, CBN_SELCHANGE);
  });
  if (combo->isEditable()) {
    QObject::connect(combo, &QComboBox::editTextChanged, combo, [hwnd, combo](const QString& text) {
      auto w = OwnWindow(hwnd, combo);
      if (!w) return;
      auto* state = StateOf<ComboState>(*w);
      w->text = FromQString(text);
      // window->text follows the field in any case, but the parent hears only of changes that
      // SyncCombo and WM_SETTEXT did not make.
      if (!state->updating) NotifyParent(hwnd, CBN_EDITCHANGE);
    });
  }
  return combo;
}

LRESULT ComboProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<ComboState>(*window);
  auto& items = state->items;
  const int count = static_cast<int>(items.size());
  const int index = static_cast<int>(static_cast<LONG>(wparam));
  auto* combo = dynamic_cast<QComboBox*>(window->widget.data());
  switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      const int at = InsertListItem(items, state->current, TextFromLParam(lparam), message == CB_ADDSTRING,
                                    (window->style & CBS_SORT) != 0, index);
      if (at < 0) return CB_ERR;
      SyncCombo(*window);
      return at;
    }
    case CB_DELETESTRING: {
      const int left = DeleteListItem(items, state->current, index);
      if (left < 0) return CB_ERR;
      SyncCombo(*window);
      return left;
    }
    case CB_RESETCONTENT:
      items.clear();
      state->current = -1;
      SyncCombo(*window);
      return 0;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return state->current;
    case CB_SETCURSEL:
      state->current = (index >= 0 && index < count) ? index : -1;
      window->text = state->current >= 0 ? items[state->current].text : std::u16string();
      SyncCombo(*window);
      return state->current >= 0 ? state->current : CB_ERR;
    case CB_GETLBTEXT:
      if (index < 0 || index >= count) return CB_ERR;
      return CopyOut(items[index].text, lparam);
    case CB_GETLBTEXTLEN:
      if (index < 0 || index >= count) return CB_ERR;
      return static_cast<LRESULT>(items[index].text.size());
    case CB_GETITEMDATA:
      if (index < 0 || index >= count) return CB_ERR;
      return items[index].data;
    case CB_SETITEMDATA:
      if (index < 0 || index >= count) return CB_ERR;
      items[index].data = lparam;
      return TRUE;
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
      int found = FindListItem(items, index, TextFromLParam(lparam), message != CB_FINDSTRINGEXACT);
      if (found < 0) return CB_ERR;
      if (message == CB_SELECTSTRING) return ComboProc(hwnd, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
      return found;
    }
    case CB_LIMITTEXT:
      // 0 means QLineEdit's own default length of 32767. A drop-down list has no line edit and
      // ignores the message.
      if (combo && combo->lineEdit()) combo->lineEdit()->setMaxLength(wparam ? static_cast<int>(wparam) : 32767);
      return TRUE;
    case CB_SHOWDROPDOWN:
      if (combo) {
        if (wparam) combo->showPopup();
        else combo->hidePopup();
      }
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return combo && combo->view() && combo->view()->isVisible() ? TRUE : FALSE;
    case WM_SETTEXT: {
      DefWindowProcW(hwnd, message, wparam, lparam);
      if (combo && combo->isEditable()) {
        state->updating = true;
        combo->setEditText(ToQString(window->text));
        state->updating = false;
        return TRUE;
      }
      // A drop-down list shows only its items' texts.
      return CB_ERR;
    }
    // For a combo without an edit field the text is worked out at each request from the current
    // item, so a text stored by WM_SETTEXT, or left from a deleted item, does not come back.
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      if (!(combo && combo->isEditable()))
        window->text = state->current >= 0 && state->current < count ? items[state->current].text : std::u16string();
      return DefWindowProcW(hwnd, message, wparam, lparam);
    case WM_GETDLGCODE:
      // Its letters select items (and arrows move): no mnemonic takes them.
      return 0x0001 | 0x0080;  // DLGC_WANTARROWS | DLGC_WANTCHARS
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// ---- Progress bar -----------------------------------------------------------------------

struct ProgressState : ControlState {
  int low = 0;
  int high = 100;
  int position = 0;
  int step = 10;
};

QWidget* MakeProgress(Window& window, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setTextVisible(false);
  // The range and value match the defaults of ProgressState, so the bar is right before the first
  // message arrives.
  bar->setRange(0, 100);
  bar->setValue(0);
  (void)window;
  return bar;
}

LRESULT ProgressProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  auto* state = StateOf<ProgressState>(*window);
  // Gives the bar a reversed range as an empty one at low, since its minimum must not lie above
  // its maximum; the state keeps the numbers as given.
  auto apply = [&] {
    if (auto* bar = dynamic_cast<QProgressBar*>(window->widget.data())) {
      bar->setRange(state->low, std::max(state->high, state->low));
      bar->setValue(std::clamp(state->position, state->low, std::max(state->high, state->low)));
    }
  };
  // Unlike apply, this accepts a reversed range by ordering the ends, as std::clamp requires.
  auto clamp = [&](int value) { return std::clamp(value, std::min(state->low, state->high), std::max(state->low, state->high)); };
  switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // Only the low 16 bits of each old limit fit the answer; PBM_GETRANGE gives them in full.
      LRESULT previous = MAKELONG(static_cast<WORD>(state->low), static_cast<WORD>(state->high));
      if (message == PBM_SETRANGE) {
        state->low = static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam)));
        state->high = static_cast<SHORT>(HIWORD(static_cast<DWORD>(lparam)));
      } else {
        state->low = static_cast<int>(static_cast<LONG>(wparam));
        state->high = static_cast<int>(static_cast<LONG>(lparam));
      }
      state->position = clamp(state->position);
      apply();
      return previous;
    }
    case PBM_SETPOS: {
      int previous = state->position;
      state->position = clamp(static_cast<int>(static_cast<LONG>(wparam)));
      apply();
      return previous;
    }
    case PBM_DELTAPOS: {
      int previous = state->position;
      state->position = clamp(previous + static_cast<int>(static_cast<LONG>(wparam)));
      apply();
      return previous;
    }
    case PBM_SETSTEP: {
      int previous = state->step;
      state->step = static_cast<int>(static_cast<LONG>(wparam));
      return previous;
    }
    case PBM_STEPIT: {
      int previous = state->position;
      // With 0 to 100, position 95 and step 10, next is 105 and becomes 0 + 5 = 5. A negative step
      // does not wrap and stops at the low end.
      int next = previous + state->step;
      // Stepping past the end wraps to the start, as on Windows.
      if (next > state->high) next = state->low + (next - state->high);
      state->position = clamp(next);
      apply();
      return previous;
    }
    case PBM_GETPOS:
      return state->position;
    case PBM_GETRANGE: {
      if (auto* range = reinterpret_cast<PBRANGE*>(lparam)) *range = PBRANGE{state->low, state->high};
      // A nonzero wparam asks for the low limit, zero for the high one; the pointer, when given,
      // receives both.
      return wparam ? state->low : state->high;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterBuiltinControls() {
  AddBuiltinClass(WC_BUTTON, ButtonProc, MakeButton);
  AddBuiltinClass(WC_EDIT, EditProc, MakeEdit);
  AddBuiltinClass(WC_STATIC, StaticProc, MakeStatic);
  AddBuiltinClass(WC_LISTBOX, ListBoxProc, MakeListBox);
  AddBuiltinClass(WC_COMBOBOX, ComboProc, MakeCombo);
  AddBuiltinClass(PROGRESS_CLASS, ProgressProc, MakeProgress);
  // The atoms dialog templates use for the same classes.
  AliasBuiltinClass(u"#128", WC_BUTTON);
  AliasBuiltinClass(u"#129", WC_EDIT);
  AliasBuiltinClass(u"#130", WC_STATIC);
  AliasBuiltinClass(u"#131", WC_LISTBOX);
  AliasBuiltinClass(u"#133", WC_COMBOBOX);
  RegisterDialogClass();
  RegisterCommonControls();
}

}  // namespace ui

// ---- Dialog helpers ------------------------------------------------------------------------

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND button = GetDlgItem(dialog, id);
  if (!button) return FALSE;
  SendMessageW(button, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  return button ? static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

// Takes the range by id, not by WS_GROUP, and skips ids with no control. A check outside first to
// last clears the whole range.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  for (int id = first; id <= last; ++id)
    if (HWND button = GetDlgItem(dialog, id)) SendMessageW(button, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SendMessageW(item, message, wparam, lparam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowTextW(item, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int capacity) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) {
    // Leaves an empty string, so a caller that ignores the result does not read an unset buffer.
    if (buffer && capacity > 0) buffer[0] = 0;
    return 0;
  }
  return static_cast<UINT>(GetWindowTextW(item, buffer, capacity));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  // is_signed chooses how the same 32 bits are read: 0xFFFFFFFF is written as "-1" or as
  // "4294967295".
  std::string digits = is_signed ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  std::u16string text(digits.begin(), digits.end());
  return SetDlgItemTextW(dialog, id, text.c_str());
}

// Accepts spaces, an optional minus when signed, digits and spaces again, and nothing else: " -12
// " gives 0xFFFFFFF4. On failure the result is 0, which is also a valid number, so only translated
// tells the two apart.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  if (translated) *translated = FALSE;
  HWND item = GetDlgItem(dialog, id);
  if (!item) return 0;
  std::u16string text = GetWindowTextString(item);
  std::size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (is_signed && i < text.size() && text[i] == u'-') {
    negative = true;
    ++i;
  }
  if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return 0;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    // Checked at each digit, so value cannot overflow. The signed bound is one higher than the
    // largest int to let -2147483648 through; the check after the loop rejects the same number
    // without the minus.
    if (value > (is_signed ? 0x80000000ull : 0xFFFFFFFFull)) return 0;
  }
  while (i < text.size() && text[i] == u' ') ++i;
  if (i != text.size()) return 0;
  if (is_signed && !negative && value > 0x7FFFFFFF) return 0;
  if (translated) *translated = TRUE;
  return negative ? static_cast<UINT>(-static_cast<std::int64_t>(value)) : static_cast<UINT>(value);
}

}  // namespace win
