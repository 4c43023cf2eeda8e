// The date-time picker over QDateTimeEdit, and tooltips: tools kept by the
// tooltip window, their texts shown through QToolTip when the pointer rests
// on a tool (a ToolTip event of the tool window's widget).
#include <QApplication>
#include <QDateTimeEdit>
#include <QHelpEvent>
#include <QToolTip>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/timeapi.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"

namespace win::ui {

namespace {

// The message is sent and not posted, so `header` can sit on the caller's stack. It may be the
// first member of a larger notification struct, which the receiver reaches by casting back
// according to `code`; the caller must set `code` first. The return value is the receiver's
// answer, or 0 when there is no window to tell.
LRESULT Notify(HWND hwnd, HWND to, UINT_PTR id, NMHDR* header) {
  if (!to) return 0;
  header->hwndFrom = hwnd;
  header->idFrom = id;
  return SendMessageW(to, WM_NOTIFY, id, reinterpret_cast<LPARAM>(header));
}

// ---- Date-time picker ---------------------------------------------------------

struct PickerState : ControlState {
  // The date last set by the program or the user. It stays as it was while `none` is true, so the
  // two are read together.
  SYSTEMTIME value{};
  bool none = false;
  // GDTR_MIN and GDTR_MAX bits. `range[0]` is the lower bound and `range[1]` the upper, and a slot
  // means something only while its bit is set here.
  DWORD range_flags = 0;
  SYSTEMTIME range[2]{};
  // True while code, not the user, is changing the widget. Qt emits dateTimeChanged in both cases,
  // and this flag lets PickerWidget::Changed drop the first kind.
  bool syncing = false;
};

// Creates the state on first use, so MakePicker and PickerProc may call it in either order. The
// cast is unchecked: call it for picker windows alone.
PickerState* PickerOf(Window& window) {
  if (!window.control) window.control = std::make_unique<PickerState>();
  return static_cast<PickerState*>(window.control.get());
}

// The day of the week is ignored, since the date implies it. A date that does not exist, such as
// 31 April or month 13, gives an invalid QDateTime, which is what ValidTime tests.
QDateTime ToQDateTime(const SYSTEMTIME& t) {
  return QDateTime(QDate(t.wYear, t.wMonth, t.wDay), QTime(t.wHour, t.wMinute, t.wSecond, t.wMilliseconds));
}

SYSTEMTIME FromQDateTime(const QDateTime& when) {
  SYSTEMTIME t{};
  QDate date = when.date();
  QTime time = when.time();
  t.wYear = static_cast<WORD>(date.year());
  t.wMonth = static_cast<WORD>(date.month());
  t.wDay = static_cast<WORD>(date.day());
  // Qt counts Monday as 1 up to Sunday as 7, and the remainder turns 7 into 0 while leaving 1 to 6
  // alone.
  t.wDayOfWeek = static_cast<WORD>(date.dayOfWeek() % 7);  // Sunday is 0
  t.wHour = static_cast<WORD>(time.hour());
  t.wMinute = static_cast<WORD>(time.minute());
  t.wSecond = static_cast<WORD>(time.second());
  t.wMilliseconds = static_cast<WORD>(time.msec());
  return t;
}

bool ValidTime(const SYSTEMTIME& t) { return ToQDateTime(t).isValid(); }

// A picker format ("dd.MM.yyyy HH:mm", 'quoted' literals) as Qt spells it.
QString QtFormat(std::u16string_view format) {
  QString out;
  for (std::size_t i = 0; i < format.size();) {
    char16_t c = format[i];
    // Length of the run of equal letters, so that "yyyy" is handled as one field. Quotes are left
    // out of the counting because each one opens a literal of its own.
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c && c != u'\'') ++run;
    if (c == u'\'') {
      // A literal without its closing quote runs to the end of the format, and the output still
      // gets both quotes. `i` then passes the end and the loop stops.
      std::size_t end = format.find(u'\'', i + 1);
      if (end == std::u16string_view::npos) end = format.size();
      out += QLatin1Char('\'') + ToQString(format.substr(i + 1, end - i - 1)) + QLatin1Char('\'');
      i = end + 1;
      continue;
    }
    // A run of t of either length becomes one AM/PM mark: "hh:mm tt" gives "hh:mm AP". One or two
    // y give the short year, more give the four-digit one, and g is dropped. Other runs,
    // separators included, go through as they are.
    if (c == u't') out += QStringLiteral("AP");
    else if (c == u'y') out += run <= 2 ? QStringLiteral("yy") : QStringLiteral("yyyy");
    else if (c == u'g') {
    } else out += ToQString(format.substr(i, run));
    i += run;
  }
  return out;
}

// The visible half of the picker. PickerState holds the value; Show pushes it into the widget, and
// Changed brings the user's edits back and reports them.
class PickerWidget : public QDateTimeEdit {
 public:
  PickerWidget(HWND hwnd, QWidget* parent) : QDateTimeEdit(parent), hwnd_(hwnd) {
    // A field stepped past its end starts again, as the picker's fields do.
    setWrapping(true);
    QObject::connect(this, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& when) { Changed(when); });
  }
  void Show(PickerState* s) {
    // setDateTime emits its signal before it returns, so raising the flag around the call is
    // enough to keep a programmatic change from being reported as an edit.
    s->syncing = true;
    setDateTime(ToQDateTime(s->value));
    s->syncing = false;
  }

 private:
  // What the user sets is the picker's value; the parent hears of it.
  void Changed(const QDateTime& when) {
    auto window = OwnWindow(hwnd_, this);
    if (!window) return;
    PickerState* s = PickerOf(*window);
    if (s->syncing) return;
    // The state is complete before the parent is told, because its handler may at once ask for the
    // date with DTM_GETSYSTEMTIME. Picking a date also ends the "none" state.
    s->value = FromQDateTime(when);
    s->none = false;
    NMDATETIMECHANGE notice{};
    notice.hdr.code = DTN_DATETIMECHANGE;
    notice.dwFlags = GDT_VALID;
    notice.st = s->value;
    Notify(hwnd_, ::win::GetParent(hwnd_), static_cast<UINT_PTR>(GetDlgCtrlID(hwnd_)), &notice.hdr);
  }
  HWND hwnd_;
};

QWidget* MakePicker(Window& window, QWidget* parent) {
  auto* picker = new PickerWidget(window.hwnd, parent);
  PickerState* s = PickerOf(window);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  s->value = now;
  // DTS_TIMEFORMAT has more than one bit and shares one with DTS_UPDOWN, so the whole mask is
  // compared. A plain bit test would take an up-down date picker for a time picker.
  if ((window.style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT) picker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  else if (window.style & DTS_LONGDATEFORMAT) picker->setDisplayFormat(QStringLiteral("d MMMM yyyy"));
  else picker->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
  // The drop-down calendar is for dates without up-down buttons; a time picker gets none.
  picker->setCalendarPopup(!(window.style & DTS_UPDOWN) && (window.style & DTS_TIMEFORMAT) != DTS_TIMEFORMAT);
  picker->Show(s);
  return picker;
}

// Both bounds are inclusive, and a bound whose flag is clear does not limit anything. `t` should
// have passed ValidTime before it is compared here.
bool InRange(const PickerState* s, const SYSTEMTIME& t) {
  QDateTime when = ToQDateTime(t);
  if ((s->range_flags & GDTR_MIN) && when < ToQDateTime(s->range[0])) return false;
  if ((s->range_flags & GDTR_MAX) && when > ToQDateTime(s->range[1])) return false;
  return true;
}

LRESULT PickerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  PickerState* s = PickerOf(*window);
  // May be null. The value and range messages still work on the state then, and just the display
  // update is skipped.
  auto* widget = dynamic_cast<PickerWidget*>(window->widget.data());
  switch (message) {
    case DTM_GETSYSTEMTIME: {
      auto* out = reinterpret_cast<SYSTEMTIME*>(lparam);
      if (!out) return GDT_ERROR;
      // With no date chosen the caller's buffer is left untouched, so the return value has to be
      // looked at first.
      if (s->none) return static_cast<LRESULT>(GDT_NONE);
      *out = FromQDateTime(ToQDateTime(s->value));  // with its day of the week
      return static_cast<LRESULT>(GDT_VALID);
    }
    case DTM_SETSYSTEMTIME: {
      if (wparam == GDT_NONE) {
        // "None" is refused unless the window was created with DTS_SHOWNONE. When it is accepted,
        // the stored date is kept.
        if (!(window->style & DTS_SHOWNONE)) return FALSE;
        s->none = true;
        return TRUE;
      }
      auto* in = reinterpret_cast<const SYSTEMTIME*>(lparam);
      // All checks come before the first write, so a refused call leaves value and `none` as they
      // were. Show then updates the widget without a DTN_DATETIMECHANGE, which is kept for the
      // user's edits.
      if (wparam != GDT_VALID || !in || !ValidTime(*in) || !InRange(s, *in)) return FALSE;
      s->value = *in;
      s->none = false;
      if (widget) widget->Show(s);
      return TRUE;
    }
    case DTM_GETRANGE: {
      auto* out = reinterpret_cast<SYSTEMTIME*>(lparam);
      if (!out) return 0;
      // A bound that is not set comes back zeroed; the returned flags say which of the two entries
      // count. `out` must have room for both.
      out[0] = (s->range_flags & GDTR_MIN) ? s->range[0] : SYSTEMTIME{};
      out[1] = (s->range_flags & GDTR_MAX) ? s->range[1] : SYSTEMTIME{};
      return static_cast<LRESULT>(s->range_flags);
    }
    case DTM_SETRANGE: {
      auto* in = reinterpret_cast<const SYSTEMTIME*>(lparam);
      DWORD flags = static_cast<DWORD>(wparam) & (GDTR_MIN | GDTR_MAX);
      // A null array is accepted when no bound is asked for, which is how a range is removed. Both
      // wanted bounds are checked before either is stored, so a bad one leaves the old range in
      // force.
      if (flags && !in) return FALSE;
      if (((flags & GDTR_MIN) && !ValidTime(in[0])) || ((flags & GDTR_MAX) && !ValidTime(in[1]))) return FALSE;
      s->range_flags = flags;
      if (flags & GDTR_MIN) s->range[0] = in[0];
      if (flags & GDTR_MAX) s->range[1] = in[1];
      if (widget) {
        // The old bounds go first so that a new one is not set against a leftover of the previous
        // range. The flag covers the whole sequence, since Qt may move the shown date to fit and
        // that is not the user's edit.
        s->syncing = true;
        widget->clearMaximumDateTime();
        widget->clearMinimumDateTime();
        if (flags & GDTR_MIN) widget->setMinimumDateTime(ToQDateTime(s->range[0]));
        if (flags & GDTR_MAX) widget->setMaximumDateTime(ToQDateTime(s->range[1]));
        s->syncing = false;
      }
      return TRUE;
    }
    case DTM_SETFORMATW: {
      auto* format = reinterpret_cast<LPCWSTR>(lparam);
      if (widget) {
        // The stored value is put back after the format changes, so the widget shows it in the new
        // fields. The flag keeps both steps silent towards the parent.
        s->syncing = true;
        widget->setDisplayFormat(format ? QtFormat(format) : QStringLiteral("dd.MM.yyyy"));
        widget->setDateTime(ToQDateTime(s->value));
        s->syncing = false;
      }
      return TRUE;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// ---- Tooltips --------------------------------------------------------------

struct Tool {
  // `hwnd` and `id` together identify a tool. With TTF_IDISHWND in `flags`, `id` is itself a
  // window handle and `rect` plays no part in hit testing.
  UINT flags = 0;
  HWND hwnd = 0;
  UINT_PTR id = 0;
  RECT rect{0, 0, 0, 0};
  HINSTANCE hinst = 0;
  // The text is asked of `hwnd` each time it is needed, and `text` stays unused until an answer
  // says to keep it.
  bool callback = false;
  std::u16string text;
  LPARAM param = 0;
};

// Besides the tools, this holds the state of one relayed hover. RelayEvent starts it, kShowTimer
// turns it into a shown tip, and PopTip ends the tip. `hovering` can stay true after the tip has
// gone, which stops it from coming back while the pointer stays on the same tool.
struct TipState : ControlState {
  std::vector<Tool> tools;
  bool active = true;
  int max_width = -1;
  POINT track{0, 0};
  // Delays in ms; -1 means the automatic value.
  int initial = -1;
  int autopop = -1;
  int reshow = -1;
  // The relayed hover: the tool under the pointer, where it rests, and
  // the tip shown for it.
  bool hovering = false;
  HWND hover_hwnd = 0;
  UINT_PTR hover_id = 0;
  POINT hover_screen{0, 0};
  // Set for relayed tips alone. Tips from ToolFilter or TTM_TRACKACTIVATE go straight to QToolTip
  // and leave it false, so PopTip does not hide those.
  bool shown = false;
  std::u16string shown_text;
};

// The automatic delays follow the double-click time, as the common
// controls' do.
constexpr int kDoubleClickTime = 500;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kPopTimer = 2;
constexpr UINT kMButtonDown = 0x0207;
constexpr UINT kMButtonUp = 0x0208;

// Delays left at -1 follow from the initial one. With nothing set they are 500 ms to show, 5000 ms
// to stay and 100 ms when moving between tools; with an initial delay of 300 the others become
// 3000 and 60.
int InitialDelay(const TipState* s) { return s->initial >= 0 ? s->initial : kDoubleClickTime; }
int AutopopDelay(const TipState* s) { return s->autopop >= 0 ? s->autopop : InitialDelay(s) * 10; }
int ReshowDelay(const TipState* s) { return s->reshow >= 0 ? s->reshow : InitialDelay(s) / 5; }

TipState* TipsOf(Window& window) {
  if (!window.control) window.control = std::make_unique<TipState>();
  return static_cast<TipState*>(window.control.get());
}

// Such a pointer carries a resource number in its low 16 bits and must not be read as a string.
// Null passes this test too, so callers check for null beforehand.
bool IsIntResource(const void* text) { return reinterpret_cast<std::uintptr_t>(text) <= 0xFFFF; }

// The buffer starts zeroed, so a string that cannot be loaded gives an empty text. Longer strings
// are cut to fit the 1024 characters with their terminator.
std::u16string ResourceText(HINSTANCE module, UINT id) {
  WCHAR buffer[1024] = {};
  LoadStringW(module, id, buffer, 1024);
  return buffer;
}

// The text of a tool, asked of its window for a callback tool.
std::u16string ToolText(HWND tooltip, Tool* tool) {
  if (!tool->callback) return tool->text;
  NMTTDISPINFOW info{};
  info.hdr.code = TTN_GETDISPINFOW;
  // The receiver may write into `szText`, point `lpszText` at a string of its own, or put a
  // resource number there along with `hinst`. If it does nothing, `szText` is still zeroed and the
  // text comes out empty.
  info.lpszText = info.szText;
  info.uFlags = tool->flags;
  info.lParam = tool->param;
  Notify(tooltip, tool->hwnd, tool->id, &info.hdr);
  std::u16string text;
  if (info.lpszText && IsIntResource(info.lpszText)) {
    if (info.hinst) text = ResourceText(info.hinst, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(info.lpszText)));
  } else if (info.lpszText && info.lpszText != LPSTR_TEXTCALLBACKW) {
    // Ends the 80-character buffer in case the receiver filled it without a terminator. It does no
    // harm when `lpszText` points elsewhere.
    info.szText[79] = 0;
    text = info.lpszText;
  }
  constexpr UINT kSetItem = 0x8000;  // TTF_DI_SETITEM: keep the answer
  // From here on the tool counts as having a fixed text, and later calls return it without a
  // notification.
  if (info.uFlags & kSetItem) {
    tool->callback = false;
    tool->text = text;
  }
  return text;
}

// The pointer leads into the vector, so it holds only until a tool is added or removed. Null means
// no tool has this pair.
Tool* FindTool(TipState* s, HWND hwnd, UINT_PTR id) {
  for (auto& tool : s->tools)
    if (tool.hwnd == hwnd && tool.id == id) return &tool;
  return nullptr;
}

// A TTF_IDISHWND tool covers its whole window whatever the point. Otherwise `point` is in client
// coordinates, and the right and bottom edges lie outside: for a rectangle of 0,0,10,10 the point
// 9,9 hits and 10,5 does not.
bool ToolCovers(const Tool& tool, HWND window, POINT point) {
  if (tool.flags & TTF_IDISHWND) return static_cast<HWND>(tool.id) == window;
  return tool.hwnd == window && PtInRect(&tool.rect, point);
}

// Shows the tip of the tool under the pointer when Qt asks for a tooltip.
class ToolFilter : public QObject {
 public:
  ToolFilter(HWND tooltip, QObject* parent) : QObject(parent), tooltip_(tooltip) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter belongs to the tooltip's widget, which may outlive it.
    if (event->type() != QEvent::ToolTip || !OwnWindow(tooltip_, this)) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    HWND window = widget ? HwndFromWidget(widget) : 0;
    auto* help = static_cast<QHelpEvent*>(event);
    std::u16string text;
    // False lets Qt go on with the event when no tool covers the point. A tool with an empty text
    // still counts as found: the old tip is hidden and the event ends here.
    if (!window || !TooltipTextAt(tooltip_, window, POINT{help->pos().x(), help->pos().y()}, &text)) return false;
    if (text.empty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), ToQString(text), widget);
    return true;
  }

 private:
  HWND tooltip_;
};

void WatchToolWindow(HWND tooltip, Window& tip_window, HWND tool_window) {
  QWidget* widget = WidgetOf(tool_window);
  if (!widget || !tip_window.widget) return;
  // The tooltip's widget is the filter's parent, so Qt deletes the filter along with it, and a
  // deleted filter drops off the watched widget by itself.
  auto* filter = new ToolFilter(tooltip, tip_window.widget);
  widget->installEventFilter(filter);
}

QWidget* MakeTooltip(Window& window, QWidget* parent) {
  auto* widget = new QWidget(parent, Qt::ToolTip);
  // The tips are drawn by QToolTip, so this widget never has to appear. It stands for the tooltip
  // window and owns the filters.
  widget->setAttribute(Qt::WA_DontShowOnScreen);
  (void)window;
  return widget;
}

// Writes at most `capacity - 1` characters and a terminator, so a capacity of 80 keeps 79
// characters of a longer text.
void CopyText(const std::u16string& text, LPWSTR out, std::size_t capacity) {
  if (!out || capacity == 0) return;
  std::size_t n = std::min(capacity - 1, text.size());
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

// Hides the relayed tip, telling the tool's window (TTN_POP).
void PopTip(HWND hwnd, TipState* s) {
  // Both timers stop even when no tip is up, which also cancels one that is still waiting to show.
  KillTimer(hwnd, kShowTimer);
  KillTimer(hwnd, kPopTimer);
  if (!s->shown) return;
  // Cleared before the notification, so a TTN_POP handler that pops the tip again finds nothing to
  // do. The hover fields must still name the old tool here, which is why RelayEvent calls this
  // before it overwrites them.
  s->shown = false;
  s->shown_text.clear();
  QToolTip::hideText();
  NMHDR header{};
  header.code = TTN_POP;
  Notify(hwnd, s->hover_hwnd, s->hover_id, &header);
}

void ShowHoveredTip(HWND hwnd, TipState* s) {
  // Timers repeat until killed, and this one is meant to fire once. The tests after it are made
  // again because the tool may have been removed, or the tooltip switched off, during the wait.
  KillTimer(hwnd, kShowTimer);
  if (!s->hovering || !s->active) return;
  Tool* tool = FindTool(s, s->hover_hwnd, s->hover_id);
  if (!tool) return;
  std::u16string text = ToolText(hwnd, tool);
  if (text.empty()) return;  // an empty text shows no tip
  s->shown = true;
  s->shown_text = text;
  NMHDR header{};
  header.code = TTN_SHOW;
  Notify(hwnd, s->hover_hwnd, s->hover_id, &header);
  // Below the pointer, as the system places tips.
  QToolTip::showText(QPoint(s->hover_screen.x, s->hover_screen.y + 20), ToQString(text));
  // An autopop time of 0 sets no timer, and the tip then stays until something else pops it.
  if (int pop = AutopopDelay(s); pop > 0) SetTimer(hwnd, kPopTimer, static_cast<UINT>(pop), nullptr);
}

// A mouse message of a tool window that the tooltip does not subclass.
void RelayEvent(HWND hwnd, TipState* s, const MSG* msg) {
  if (!msg) return;
  switch (msg->message) {
    case WM_MOUSEMOVE: {
      POINT point{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
      const Tool* under = nullptr;
      // Where tools overlap, the one added first wins, as in TooltipTextAt.
      for (const auto& tool : s->tools)
        if (ToolCovers(tool, msg->hwnd, point)) {
          under = &tool;
          break;
        }
      if (!under) {
        PopTip(hwnd, s);
        s->hovering = false;
        return;
      }
      POINT screen = point;
      ClientToScreen(msg->hwnd, &screen);
      // The timer is not restarted by small movements, so the delay counts from entering the tool.
      // While it runs, the position follows the pointer so that the tip appears where the pointer
      // is by then.
      if (s->hovering && under->hwnd == s->hover_hwnd && under->id == s->hover_id) {
        // Resting on the same tool: a shown tip stays; a pending one waits on.
        if (!s->shown) s->hover_screen = screen;
        return;
      }
      // Has to be read before PopTip clears it. Coming from a tool whose tip was up, the next one
      // follows after the short reshow delay, 100 ms by default and not 500.
      bool was_shown = s->shown;
      PopTip(hwnd, s);
      s->hovering = true;
      s->hover_hwnd = under->hwnd;
      s->hover_id = under->id;
      s->hover_screen = screen;
      if (!s->active) return;
      int delay = was_shown ? ReshowDelay(s) : InitialDelay(s);
      if (delay <= 0) ShowHoveredTip(hwnd, s);
      else SetTimer(hwnd, kShowTimer, static_cast<UINT>(delay), nullptr);
      return;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case kMButtonDown:
    case kMButtonUp:
    case WM_MOUSELEAVE:
      // A click or leaving ends the tip; the pointer must move again to
      // bring it back.
      PopTip(hwnd, s);
      s->hovering = false;
      return;
    default:
      return;
  }
}

LRESULT TooltipProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  TipState* s = TipsOf(*window);
  auto* info = reinterpret_cast<TTTOOLINFOW*>(lparam);
  switch (message) {
    case TTM_ADDTOOLW: {
      if (!info) return FALSE;
      Tool tool;
      tool.flags = info->uFlags;
      tool.hwnd = info->hwnd;
      tool.id = info->uId;
      tool.rect = info->rect;
      tool.hinst = info->hinst;
      tool.param = info->lParam;
      if (info->lpszText == LPSTR_TEXTCALLBACKW) tool.callback = true;
      else if (info->lpszText && IsIntResource(info->lpszText))
        tool.text = ResourceText(info->hinst, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(info->lpszText)));
      else if (info->lpszText) tool.text = info->lpszText;
      // Adding a pair that is already present replaces that tool in place, so the count and the
      // search order stay the same.
      if (Tool* old = FindTool(s, tool.hwnd, tool.id)) *old = tool;
      else s->tools.push_back(tool);
      // Qt tells every widget when the pointer rests on it; relayed or
      // subclassed, a tool hears of it the same way.
      WatchToolWindow(hwnd, *window, (tool.flags & TTF_IDISHWND) ? static_cast<HWND>(tool.id) : tool.hwnd);
      return TRUE;
    }
    case TTM_DELTOOLW:
      // The tip is taken down while the hover still names this tool, so that its window gets the
      // TTN_POP, and only then is the tool erased.
      if (info && s->hovering && s->hover_hwnd == info->hwnd && s->hover_id == info->uId) {
        PopTip(hwnd, s);
        s->hovering = false;
      }
      if (info)
        s->tools.erase(std::remove_if(s->tools.begin(), s->tools.end(),
                                      [&](const Tool& t) { return t.hwnd == info->hwnd && t.id == info->uId; }),
                       s->tools.end());
      return 0;
    case TTM_UPDATETIPTEXTW:
      if (Tool* tool = info ? FindTool(s, info->hwnd, info->uId) : nullptr) {
        // The new text may change the kind of the tool in either direction, so the old text is
        // cleared first. A null text leaves the tool with an empty one, which shows no tip.
        tool->callback = info->lpszText == LPSTR_TEXTCALLBACKW;
        tool->text.clear();
        if (!tool->callback && info->lpszText && IsIntResource(info->lpszText))
          tool->text = ResourceText(info->hinst, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(info->lpszText)));
        else if (!tool->callback && info->lpszText)
          tool->text = info->lpszText;
      }
      return 0;
    case TTM_NEWTOOLRECTW:
      if (Tool* tool = info ? FindTool(s, info->hwnd, info->uId) : nullptr) tool->rect = info->rect;
      return 0;
    case TTM_GETTEXTW:
      if (Tool* tool = info ? FindTool(s, info->hwnd, info->uId) : nullptr) {
        // wparam is the buffer's size in characters; 80 when not given.
        CopyText(ToolText(hwnd, tool), info->lpszText, wparam ? static_cast<std::size_t>(wparam) : 80);
      } else if (info && info->lpszText && !IsIntResource(info->lpszText)) {
        info->lpszText[0] = 0;
      }
      return 0;
    case TTM_GETTOOLCOUNT:
      return static_cast<LRESULT>(s->tools.size());
    case TTM_ACTIVATE:
      s->active = wparam != 0;
      if (!s->active) {
        PopTip(hwnd, s);
        // PopTip hides a relayed tip alone; this hides one that was shown by the filter or by
        // tracking.
        QToolTip::hideText();
      }
      return 0;
    case TTM_SETMAXTIPWIDTH: {
      int previous = s->max_width;
      s->max_width = static_cast<int>(static_cast<LONG>(lparam));
      return previous;
    }
    case TTM_POP:
      PopTip(hwnd, s);
      s->hovering = false;
      QToolTip::hideText();
      return 0;
    case TTM_TRACKPOSITION:
      s->track = POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      return 0;
    case TTM_TRACKACTIVATE: {
      Tool* tool = info ? FindTool(s, info->hwnd, info->uId) : nullptr;
      if (!wparam || !tool || !s->active) {
        QToolTip::hideText();
        return 0;
      }
      std::u16string text = ToolText(hwnd, tool);
      if (!text.empty()) QToolTip::showText(QPoint(s->track.x, s->track.y), ToQString(text));
      return 0;
    }
    case TTM_SETDELAYTIME: {
      // The time is the low word; -1 asks for the automatic value.
      LONG value = static_cast<LONG>(lparam);
      // The time is 16 bits wide, so 70000 is taken as 4464. A low word of 0xFFFF counts as -1,
      // for callers that pass just that half.
      int ms = (value == -1 || LOWORD(static_cast<DWORD>(value)) == 0xFFFF) ? -1 : LOWORD(static_cast<DWORD>(value));
      switch (wparam) {
        case TTDT_AUTOMATIC:
          // One number sets all three: 300 gives 300, 3000 and 60. A negative one returns all
          // three to their automatic values.
          s->initial = ms;
          s->autopop = ms < 0 ? -1 : ms * 10;
          s->reshow = ms < 0 ? -1 : ms / 5;
          break;
        case TTDT_INITIAL: s->initial = ms; break;
        case TTDT_AUTOPOP: s->autopop = ms; break;
        case TTDT_RESHOW: s->reshow = ms; break;
        default: break;
      }
      return 0;
    }
    case TTM_GETDELAYTIME:
      switch (wparam) {
        case TTDT_INITIAL:
        case TTDT_AUTOMATIC: return InitialDelay(s);
        case TTDT_AUTOPOP: return AutopopDelay(s);
        case TTDT_RESHOW: return ReshowDelay(s);
        default: return 0;
      }
    case TTM_RELAYEVENT:
      RelayEvent(hwnd, s, reinterpret_cast<const MSG*>(lparam));
      return 0;
    case WM_TIMER:
      if (wparam == kShowTimer) ShowHoveredTip(hwnd, s);
      else if (wparam == kPopTimer) PopTip(hwnd, s);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterPickersAndTips() {
  AddBuiltinClass(DATETIMEPICK_CLASSW, PickerProc, MakePicker);
  AddBuiltinClass(TOOLTIPS_CLASSW, TooltipProc, MakeTooltip);
}

}  // namespace win::ui

namespace win {

// True means that a tool covers the point, even if its text is empty. `point` is in client
// coordinates of `tool_window`, and a callback tool's window is asked during the call.
bool TooltipTextAt(HWND tooltip, HWND tool_window, POINT point, std::u16string* text) {
  auto window = ui::GetWindow(tooltip);
  if (!window || !text) return false;
  auto* s = ui::TipsOf(*window);
  if (!s->active) return false;
  for (auto& tool : s->tools) {
    if (!ui::ToolCovers(tool, tool_window, point)) continue;
    *text = ui::ToolText(tooltip, &tool);
    return true;
  }
  return false;
}

bool TooltipShownText(HWND tooltip, std::u16string* text) {
  auto window = ui::GetWindow(tooltip);
  // Testing `control` first avoids creating a state just to answer the question. Tips shown by
  // Qt's own hover or by tracking are not reported here.
  if (!window || !window->control) return false;
  auto* s = ui::TipsOf(*window);
  if (!s->shown) return false;
  if (text) *text = s->shown_text;
  return true;
}

}  // namespace win
