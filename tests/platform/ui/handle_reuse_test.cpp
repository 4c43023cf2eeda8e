// A destroyed window's widget is deleted only on a later pass of the event
// loop, and its handle may go to a newer window before then: the old
// widget's paints, slots, event filters and timers must leave that window
// alone, for every kind of window the layer makes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSlider>
#include <QTabBar>
#include <QTreeView>
#include <QTreeWidget>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// Every message naming the reused handle that reached the parent, and
// every message the window holding the handle got, once armed.
HWND g_watched = 0;
// True only while a test pokes the old widget or sends the help event, so the messages of creating
// and destroying windows go unrecorded.
bool g_armed = false;
std::vector<UINT> g_parent_heard;
std::vector<UINT> g_taker_heard;

// Finds the control a message to its parent speaks for. The command, scroll and colour messages
// carry the handle in lparam itself; WM_NOTIFY and WM_DRAWITEM carry it in the struct that lparam
// points to. Other messages give 0, as does a null lparam.
HWND Source(UINT message, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: return static_cast<HWND>(lparam);
    case WM_NOTIFY: return lparam ? reinterpret_cast<const NMHDR*>(lparam)->hwndFrom : 0;
    case WM_DRAWITEM: return lparam ? reinterpret_cast<const DRAWITEMSTRUCT*>(lparam)->hwndItem : 0;
    default: return 0;
  }
}

LRESULT ParentProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The check that g_watched is set matters: Source gives 0 for unrelated messages, so with
  // g_watched still 0, as in the tooltip test, they would all match and be recorded.
  if (g_armed && g_watched && Source(message, lparam) == g_watched) g_parent_heard.push_back(message);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT TakerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Takes any message at all, not just those naming a control: while armed, nothing should reach
  // this window.
  if (g_armed) g_taker_heard.push_back(message);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Paints the widget at once into an image off screen. No pass of the event loop is involved, since
// that could delete the old widget under test.
void Render(QWidget* widget) {
  // A zero width or height would make a null image that cannot be painted on, so the image is at
  // least 8 by 8.
  QImage image(widget->size().expandedTo(QSize(8, 8)), QImage::Format_ARGB32);
  widget->render(&image);
}

// Makes a whole left click. sendEvent runs the handlers before it returns, so slots tied directly
// to the click have run when Press ends; posted events would wait for the event loop.
void Press(QWidget* widget, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  // The second button argument is the set still held after the event, so it is empty for the
  // release.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

void SendText(HWND hwnd, UINT message, const char16_t* text) {
  SendMessageW(hwnd, message, 0, reinterpret_cast<LPARAM>(text));
}

// One row of the table below. fill may be empty, and the test checks it before calling; poke is
// called unchecked, so each row needs one.
struct Kind {
  const char* name;
  const char16_t* window_class;
  DWORD style;
  // Fills the control before it is destroyed.
  std::function<void(HWND control, HWND parent)> fill;
  // What Qt may still do with the old widget: paint it, run its slots.
  std::function<void(QWidget* old)> poke;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The names become parts of test names, so they must be unique and hold only letters and digits. A
// window class must be one of the layer's own or one that the fixture registers. Each poke casts
// to the Qt type behind its class, so a control given another Qt type needs its row changed.
const Kind kKinds[] = {
    {"PushButton", WC_BUTTON, BS_PUSHBUTTON, nullptr,
     [](QWidget* old) {
       Render(old);
       // click() emits its signals before returning, so slots connected directly to the button run
       // here, when its window is already gone.
       static_cast<QAbstractButton*>(old)->click();
     }},
    {"OwnerDrawButton", WC_BUTTON, BS_OWNERDRAW, nullptr, [](QWidget* old) { Render(old); }},
    {"CheckBox", WC_BUTTON, BS_AUTOCHECKBOX, nullptr,
     [](QWidget* old) { static_cast<QAbstractButton*>(old)->click(); }},
    {"Edit", WC_EDIT, ES_AUTOHSCROLL, nullptr,
     [](QWidget* old) { qobject_cast<QLineEdit*>(old)->setText(QStringLiteral("чужой")); }},
    {"MultiLineEdit", WC_EDIT, ES_MULTILINE, nullptr,
     [](QWidget* old) { qobject_cast<QPlainTextEdit*>(old)->setPlainText(QStringLiteral("чужой")); }},
    {"NotifyingStatic", WC_STATIC, SS_NOTIFY | SS_LEFT, nullptr,
     [](QWidget* old) {
       Render(old);
       Press(old, QPoint(2, 2));
     }},
    {"OwnerDrawStatic", WC_STATIC, SS_OWNERDRAW, nullptr, [](QWidget* old) { Render(old); }},
    {"ListBox", WC_LISTBOX, LBS_NOTIFY,
     [](HWND control, HWND) {
       // Two rows, so that the poke's move to row 1 has a row to go to.
       SendText(control, LB_ADDSTRING, u"один");
       SendText(control, LB_ADDSTRING, u"два");
     },
     [](QWidget* old) { qobject_cast<QListWidget*>(old)->setCurrentRow(1); }},
    {"DropDownList", WC_COMBOBOX, CBS_DROPDOWNLIST,
     [](HWND control, HWND) {
       SendText(control, CB_ADDSTRING, u"один");
       SendText(control, CB_ADDSTRING, u"два");
     },
     [](QWidget* old) { emit qobject_cast<QComboBox*>(old)->activated(1); }},
    {"DropDownCombo", WC_COMBOBOX, CBS_DROPDOWN, nullptr,
     [](QWidget* old) { qobject_cast<QComboBox*>(old)->setEditText(QStringLiteral("чужой")); }},
    {"Tab", WC_TABCONTROL, 0,
     [](HWND control, HWND) {
       TCITEMW item{};
       item.mask = TCIF_TEXT;
       // pszText points to mutable text, so the titles live in local strings rather than literals.
       std::u16string first = u"Первая", second = u"Вторая";
       item.pszText = first.data();
       SendMessageW(control, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
       item.pszText = second.data();
       SendMessageW(control, TCM_INSERTITEMW, 1, reinterpret_cast<LPARAM>(&item));
     },
     [](QWidget* old) {
       auto* bar = qobject_cast<QTabBar*>(old);
       Render(bar);
       // The second tab is pressed so that the click can move the current tab, which pressing the
       // current one would not do.
       Press(bar, bar->tabRect(1).center());
     }},
    {"Trackbar", TRACKBAR_CLASS, 0, nullptr, [](QWidget* old) { qobject_cast<QSlider*>(old)->setValue(30); }},
    {"UpDown", UPDOWN_CLASS, 0, nullptr, [](QWidget* old) { Press(old, QPoint(2, 2)); }},
    {"Animate", ANIMATE_CLASSW, 0, nullptr, [](QWidget* old) { Render(old); }},
    {"DatePicker", DATETIMEPICK_CLASSW, 0, nullptr,
     [](QWidget* old) {
       auto* picker = qobject_cast<QDateTimeEdit*>(old);
       // A day is added because setting the value already held would emit no change signal.
       picker->setDateTime(picker->dateTime().addDays(1));
     }},
    {"TreeView", WC_TREEVIEW, TVS_HASBUTTONS | TVS_HASLINES | TVS_CHECKBOXES,
     [](HWND control, HWND) {
       std::u16string texts[] = {u"Диск C:", u"Диск D:"};
       for (auto& text : texts) {
         TVINSERTSTRUCTW insert{};
         insert.hParent = TVI_ROOT;
         // Appending keeps the order of texts, so the poke finds the first disk as top-level item
         // 0 and the second as item 1.
         insert.hInsertAfter = TVI_LAST;
         insert.item.mask = TVIF_TEXT;
         insert.item.pszText = text.data();
         SendMessageW(control, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert));
       }
     },
     [](QWidget* old) {
       auto* tree = qobject_cast<QTreeWidget*>(old);
       Render(tree);
       tree->setCurrentItem(tree->topLevelItem(1));
       if (QTreeWidgetItem* item = tree->topLevelItem(0)) item->setCheckState(0, Qt::Checked);
       // A scroll area gets its mouse events through its viewport, so the click goes there and not
       // to the tree itself.
       Press(tree->viewport(), QPoint(30, 5));
     }},
    {"ListView", WC_LISTVIEW, LVS_REPORT,
     [](HWND control, HWND) {
       std::u16string heading = u"Объект", text = u"первый";
       LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 120, heading.data(), 0, 0};
       SendMessageW(control, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
       LVITEMW item{};
       item.mask = LVIF_TEXT;
       item.pszText = text.data();
       SendMessageW(control, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
     },
     [](QWidget* old) {
       auto* view = qobject_cast<QTreeView*>(old);
       Render(view);
       emit view->header()->sectionClicked(0);
       // Emitting the signal by hand runs the slots as if the 120-wide column had shrunk to 60,
       // though the header itself has not changed.
       emit view->header()->sectionResized(0, 120, 60);
       Press(view->viewport(), QPoint(10, 5));
     }},
    {"RegisteredClass", u"OrvexReuseHost", 0, nullptr,
     [](QWidget* old) {
       Render(old);
       // Resizing to the same size does nothing, so both sides grow.
       old->resize(old->width() + 7, old->height() + 5);
       Press(old, QPoint(3, 3));
     }},
};

// Adds nothing to the default handling, so the RegisteredClass row tests a plain window that has
// no control behind it.
LRESULT HostProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Gives each test a fresh parent window and empty records. The three classes are registered once
// per suite, and again for the derived suite below; the results of RegisterClassW are not looked
// at.
class UiHandleReuse : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW parent_class{};
    parent_class.lpfnWndProc = ParentProc;
    parent_class.lpszClassName = u"OrvexReuseParent";
    RegisterClassW(&parent_class);
    WNDCLASSW taker_class{};
    taker_class.lpfnWndProc = TakerProc;
    taker_class.lpszClassName = u"OrvexReuseTaker";
    RegisterClassW(&taker_class);
    WNDCLASSW host_class{};
    host_class.lpfnWndProc = HostProc;
    host_class.lpszClassName = u"OrvexReuseHost";
    RegisterClassW(&host_class);
  }
  void SetUp() override {
    // The records are globals shared by the tests, so they are reset before the new parent can
    // send anything.
    g_watched = 0;
    g_armed = false;
    g_parent_heard.clear();
    g_taker_heard.clear();
    parent = CreateWindowExW(0, u"OrvexReuseParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    g_armed = false;
    DestroyWindow(parent);
  }
  HWND parent = 0;
};

// The order is the heart of this test: destroy the control, create the taker, then poke, with no
// event loop pass between. A pass could delete the old widget and leave nothing to poke.
TEST_P(UiHandleReuse, AnOldWidgetLeavesAloneTheWindowThatTookItsHandle) {
  const Kind& kind = GetParam();
  HWND control = CreateWindowExW(0, kind.window_class, u"старый", WS_CHILD | WS_VISIBLE | kind.style, 10, 10, 200,
                                 120, parent, static_cast<HMENU>(41), 0, nullptr);
  ASSERT_TRUE(control);
  if (kind.fill) kind.fill(control, parent);
  // QPointer turns null when its widget is deleted, so the assertion after DestroyWindow can tell
  // a waiting widget from a deleted one.
  QPointer<QWidget> old = ui::WidgetOf(control);
  ASSERT_TRUE(old);
  DestroyWindow(control);
  ASSERT_TRUE(old) << "the widget waits for the event loop";
  HWND taker =
      CreateWindowExW(0, u"OrvexReuseTaker", u"новый", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, parent, 0, 0, nullptr);
  // The test's precondition: with two different handles, silence after the poke would prove
  // nothing.
  ASSERT_EQ(taker, control) << "handles are reused";
  g_watched = taker;
  g_armed = true;
  kind.poke(old.data());
  g_armed = false;
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(g_parent_heard.empty()) << "the parent heard " << g_parent_heard.size()
                                      << " messages from the new window, the first " << g_parent_heard.front();
  EXPECT_TRUE(g_taker_heard.empty()) << "the new window got " << g_taker_heard.size() << " messages, the first "
                                     << g_taker_heard.front();
  auto window = ui::GetWindow(taker);
  ASSERT_TRUE(window);
  // Catches a lookup by the old handle that sends no message but still attaches control state to
  // the taker, which is no control.
  EXPECT_EQ(window->control, nullptr) << "the old widget made control state on the new window";
  EXPECT_EQ(window->text, u"новый");
  DestroyWindow(taker);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, UiHandleReuse, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// A suite of its own for tests that take no Kind: TEST_F supplies no parameter, so GetParam must
// not be called in them.
class UiHandleReuseMore : public UiHandleReuse {};

// A tooltip watches its tools' widgets; once it is gone, a tool's help
// event must not read the newer window that took the tooltip's handle.
TEST_F(UiHandleReuseMore, AToolOutlivingItsTooltipLeavesAloneTheWindowThatTookTheTooltipsHandle) {
  HWND tool = CreateWindowExW(0, WC_BUTTON, u"Кнопка", WS_CHILD | WS_VISIBLE, 10, 10, 80, 24, parent,
                              static_cast<HMENU>(42), 0, nullptr);
  HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, u"", WS_POPUP, 0, 0, 0, 0, parent, 0, 0, nullptr);
  ASSERT_TRUE(tool && tip);
  std::u16string text = u"Подсказка";
  TTTOOLINFOW info{};
  info.cbSize = sizeof(info);
  // TTF_IDISHWND makes uId a window handle, so the tool is the button itself and not an area of
  // the parent.
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = parent;
  info.uId = static_cast<UINT_PTR>(tool);
  info.lpszText = text.data();
  ASSERT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
  QPointer<QWidget> old = ui::WidgetOf(tip);
  DestroyWindow(tip);
  ASSERT_TRUE(old);
  HWND taker =
      CreateWindowExW(0, u"OrvexReuseTaker", u"новый", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, parent, 0, 0, nullptr);
  ASSERT_EQ(taker, tip) << "handles are reused";
  g_armed = true;
  QWidget* tool_widget = ui::WidgetOf(tool);
  // Sent straight to the tool's widget, so an event filter left there by the tooltip would run
  // before sendEvent returns.
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), tool_widget->mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(tool_widget, &help);
  g_armed = false;
  EXPECT_TRUE(g_taker_heard.empty());
  auto window = ui::GetWindow(taker);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->control, nullptr) << "the old tooltip's filter made control state on the new window";
  DestroyWindow(taker);
  DestroyWindow(tool);
}

// The widget of a destroyed child still sits in its live parent's widget:
// it answers for no handle, neither its own nor its parent's.
TEST_F(UiHandleReuseMore, AnOldChildWidgetAnswersForNoWindow) {
  HWND button = CreateWindowExW(0, WC_BUTTON, u"Кнопка", WS_CHILD | WS_VISIBLE, 10, 10, 80, 24, parent,
                                static_cast<HMENU>(43), 0, nullptr);
  QPointer<QWidget> old = ui::WidgetOf(button);
  // Checked while the button lives, so that the 0 expected later shows a change and not a lookup
  // that never worked.
  ASSERT_EQ(ui::HwndFromWidget(old), button);
  DestroyWindow(button);
  ASSERT_TRUE(old);
  EXPECT_EQ(ui::HwndFromWidget(old), HWND(0));
  // The parent must still resolve, so the 0 above cannot come from a lookup that has stopped
  // working altogether.
  EXPECT_EQ(ui::HwndFromWidget(ui::WidgetOf(parent)), parent);
}

}  // namespace
