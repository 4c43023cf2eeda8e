/*
 * Sends keys to the controls of a dialog loaded from resource 700 and checks what comes of them:
 * clicks, focus moves, context-menu and help requests, and owner-draw notices. The fixture opens a
 * new dialog for each test, and its dialog procedure writes what it receives into the fixture's
 * Seen through g_seen. Press hands Qt key events straight to the focused control, so the effects
 * are there when it returns. Only the shortcut test uses QTest::keyClick, because it needs Qt's
 * shortcut handling to take part.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <vector>

#include "platform/modules.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// These have to match the control ids in dialog 700. kNext and kMore share one mnemonic letter,
// and kFirst is where the group box's letter sends the focus.
constexpr int kName = 100, kEdit = 101, kArchives = 102, kSave = 103, kExit = 104, kGroup = 105, kFirst = 106,
              kNext = 108, kMore = 109;

// What the dialog procedure received since the last Open. The context-menu position is cut to 32
// bits, so the pair (-1, -1) reads as 0xFFFFFFFF whatever the width of LPARAM.
struct Seen {
  std::vector<int> clicked;
  std::vector<std::pair<WPARAM, DWORD>> context_menus;
  std::vector<HELPINFO> help;
  std::vector<std::pair<WPARAM, LPARAM>> system_commands;
};
// While this is null, Proc records nothing and only answers WM_INITDIALOG.
Seen* g_seen = nullptr;
// Set by the owner-draw test alone; when null, WM_DRAWITEM is left unanswered.
std::vector<DRAWITEMSTRUCT>* g_button_draws = nullptr;

// A dialog procedure answers nonzero for a message it has dealt with and zero to leave it to the
// default handling. Most messages are therefore recorded here and still handled as usual.
std::intptr_t Proc(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!g_seen) return message == WM_INITDIALOG;
  // Edits send WM_COMMAND as well, for instance when their text changes. The high word tells
  // clicks from those notices, so typing does not count as a click.
  if (message == WM_COMMAND && HIWORD(static_cast<DWORD>(wparam)) == BN_CLICKED)
    g_seen->clicked.push_back(LOWORD(static_cast<DWORD>(wparam)));
  if (message == WM_CONTEXTMENU) g_seen->context_menus.push_back({wparam, static_cast<DWORD>(lparam)});
  if (message == WM_HELP) g_seen->help.push_back(*reinterpret_cast<const HELPINFO*>(lparam));
  // The low four bits of a WM_SYSCOMMAND wparam are reserved for the system and must be masked off
  // before comparing with SC_ values.
  if (message == WM_SYSCOMMAND) {
    // Taken here: the window menu itself would wait for a choice.
    g_seen->system_commands.push_back({wparam & 0xFFF0, lparam});
    return TRUE;
  }
  if (message == WM_DRAWITEM && g_button_draws) {
    auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
    g_button_draws->push_back(*draw);
    HBRUSH brush = CreateSolidBrush(RGB(0, 128, 0));
    FillRect(draw->hDC, &draw->rcItem, brush);
    DeleteObject(brush);
    return TRUE;
  }
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

class UiMnemonics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    orvex::testing::ReleaseModifierKeys();
    // Set before Open, so that messages sent while the dialog is created are already recorded.
    g_seen = &seen;
    Open();
  }
  void TearDown() override {
    if (dialog) DestroyWindow(dialog);
    g_seen = nullptr;
  }
  // Also called by tests that need a fresh dialog in mid-run. The old one is destroyed before seen
  // is emptied, so nothing it sends on its way out is left in the new record.
  void Open() {
    if (dialog) DestroyWindow(dialog);
    seen = Seen{};
    dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(700), 0, Proc, 0);
    ASSERT_NE(dialog, 0u);
    ShowWindow(dialog, SW_SHOW);
  }
  HWND Item(int id) { return GetDlgItem(dialog, id); }
  // A key pressed in the focused control, as Qt delivers it.
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text = QString()) {
    // Looked up once: the press may move the focus, but the release still goes to the control that
    // got the press.
    QWidget* target = ui::WidgetOf(GetFocus());
    // An ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(target, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
  }

  HWND dialog = 0;
  Seen seen;
};

// Each row starts from a fresh dialog, puts the focus on one control, presses one key and states
// both the clicks and the final focus. Checking both matters: a static or group box only moves the
// focus, while a push button is clicked without taking it.
TEST_F(UiMnemonics, KeysReachTheControlWithThatMnemonic) {
  struct Case {
    const char* what;
    int focus;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // Rows with Qt::Key_unknown carry their Cyrillic letter only here, so a mnemonic has to be
    // matched by the typed text and not by the key code alone.
    QString text;
    std::vector<int> clicked;
    int focus_after;
  };
  const Case cases[] = {
      {"push button clicked", kEdit, Qt::Key_S, Qt::AltModifier, "s", {kSave}, kEdit},
      {"check box focused and clicked", kEdit, Qt::Key_unknown, Qt::AltModifier, QStringLiteral("а"), {kArchives}, kArchives},
      {"static sends the focus on", kArchives, Qt::Key_N, Qt::AltModifier, "n", {}, kEdit},
      {"group box sends the focus on", kEdit, Qt::Key_G, Qt::AltModifier, "g", {}, kFirst},
      {"'&&' is no mnemonic", kEdit, Qt::Key_E, Qt::AltModifier, "e", {}, kEdit},
      {"SS_NOPREFIX has none", kEdit, Qt::Key_P, Qt::AltModifier, "p", {}, kEdit},
      {"disabled controls have none", kEdit, Qt::Key_O, Qt::AltModifier, "o", {}, kEdit},
      {"plain letter outside an edit", kArchives, Qt::Key_S, Qt::NoModifier, "s", {kSave}, kArchives},
      {"plain letter in an edit is typed", kEdit, Qt::Key_S, Qt::NoModifier, "s", {}, kEdit},
      {"Ctrl is no mnemonic", kArchives, Qt::Key_S, Qt::ControlModifier, QString(), {}, kArchives},
  };
  for (const Case& c : cases) {
    Open();
    SetFocus(Item(c.focus));
    Press(c.key, c.modifiers, c.text);
    EXPECT_EQ(seen.clicked, c.clicked) << c.what;
    EXPECT_EQ(GetFocus(), Item(c.focus_after)) << c.what;
  }
  // The check box was toggled once; the letter typed into the edit stayed there.
  Open();
  SetFocus(Item(kEdit));
  // The capital letter this time, where the table used the small one: case makes no difference. A
  // second toggle by the same key press would leave the box unchecked again.
  Press(Qt::Key_unknown, Qt::AltModifier, QStringLiteral("А"));
  EXPECT_EQ(SendMessageW(Item(kArchives), BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_CHECKED));
  SetFocus(Item(kEdit));
  Press(Qt::Key_S, Qt::NoModifier, "s");
  EXPECT_EQ(GetWindowTextString(Item(kEdit)), u"s");
}

// The request reaches the dialog as SC_KEYMENU with the space character in lparam. In the check
// box a plain space would be a click, so the test also demands that nothing was clicked.
TEST_F(UiMnemonics, AltSpaceInAControlAsksTheDialogForItsWindowMenu) {
  for (int focus : {kEdit, kArchives}) {
    Open();
    SetFocus(Item(focus));
    Press(Qt::Key_Space, Qt::AltModifier, " ");
    ASSERT_EQ(seen.system_commands.size(), 1u) << focus;
    EXPECT_EQ(seen.system_commands[0].first, static_cast<WPARAM>(SC_KEYMENU)) << focus;
    EXPECT_EQ(seen.system_commands[0].second, static_cast<LPARAM>(u' ')) << focus;
    EXPECT_TRUE(seen.clicked.empty()) << focus;
  }
  EXPECT_EQ(GetWindowTextString(Item(kEdit)), u"");
}

TEST_F(UiMnemonics, ControlsSharingAMnemonicTakeTheFocusInTurn) {
  SetFocus(Item(kEdit));
  // From the edit the letter goes to kNext, then to kMore, then round to kNext again. As the
  // letter is ambiguous, it only moves the focus and clicks nothing.
  const int order[] = {kNext, kMore, kNext};
  for (int expected : order) {
    Press(Qt::Key_unknown, Qt::AltModifier, QStringLiteral("д"));
    EXPECT_EQ(GetFocus(), Item(expected));
  }
  EXPECT_TRUE(seen.clicked.empty());
}

TEST_F(UiMnemonics, WindowsOfTheirOwnOverADialogKeepTheirKeys) {
  // A Qt window parented to the dialog (as a chooser is) types its letters.
  QWidget chooser(ui::WidgetOf(dialog), Qt::Window);
  auto* line = new QLineEdit(&chooser);
  // chooser is a local object whose parent is the dialog's widget. It is destroyed at the end of
  // the test, before TearDown destroys the dialog; the other way round Qt would try to delete an
  // object on the stack.
  chooser.show();
  // Both letters are mnemonics in the dialog: if they got through, s would click kSave and n would
  // move the focus.
  for (const QString& text : {QStringLiteral("s"), QStringLiteral("n")}) {
    QKeyEvent press(QEvent::KeyPress, text == "s" ? Qt::Key_S : Qt::Key_N, Qt::NoModifier, text);
    QApplication::sendEvent(line, &press);
  }
  QKeyEvent alt(QEvent::KeyPress, Qt::Key_S, Qt::AltModifier, QStringLiteral("s"));
  QApplication::sendEvent(line, &alt);
  // Only the start is compared, so it does not matter whether the line edit also inserts the
  // letter pressed with Alt.
  EXPECT_TRUE(line->text().startsWith(QStringLiteral("sn")));
  EXPECT_TRUE(seen.clicked.empty());
}

TEST_F(UiMnemonics, IsDialogMessageTakesMnemonicCharacters) {
  SetFocus(Item(kEdit));
  // The lparam holds a repeat count of 1 and bit 29, which Windows sets when Alt is down.
  MSG alt_s{Item(kEdit), WM_SYSCHAR, 's', 1 | (1 << 29), 0, {0, 0}};
  EXPECT_TRUE(IsDialogMessageW(dialog, &alt_s));
  // Addressed to the check box, where a letter without Alt works as a mnemonic; the same message
  // for the edit would be typed text. N belongs to the static that passes the focus on to kEdit.
  MSG plain_n{Item(kArchives), WM_CHAR, 'N', 1, 0, {0, 0}};
  EXPECT_TRUE(IsDialogMessageW(dialog, &plain_n));
  EXPECT_EQ(seen.clicked, std::vector<int>{kSave});
  EXPECT_EQ(GetFocus(), Item(kEdit));
}

TEST_F(UiMnemonics, QtsOwnShortcutDoesNotClickASecondTime) {
  QWidget* window = ui::WidgetOf(dialog);
  // Qt fires shortcuts only in the active window, so without this the test would pass even if the
  // button did have one.
  QApplication::setActiveWindow(window);
  SetWindowTextW(Item(kSave), u"&Save");
  auto* button = dynamic_cast<QAbstractButton*>(ui::WidgetOf(Item(kSave)));
  ASSERT_NE(button, nullptr);
  // Qt derives a shortcut from '&' in a button's text. It must stay empty here, or Alt+S would
  // click once through the dialog's mnemonics and once more through Qt.
  EXPECT_TRUE(button->shortcut().isEmpty());
  // A plain Qt button with '&' beside it shows that Qt's shortcut map is
  // live: its click comes (late, as an animated click) through that map.
  auto* plain = new QPushButton(QStringLiteral("&Qt"), window);
  plain->show();
  int plain_clicks = 0;
  QObject::connect(plain, &QPushButton::clicked, [&plain_clicks] { ++plain_clicks; });
  SetFocus(Item(kEdit));
  // Unlike sendEvent, keyClick offers the key to Qt's shortcut map first, which is the route a
  // second click would take.
  QTest::keyClick(ui::WidgetOf(Item(kEdit)), Qt::Key_S, Qt::AltModifier);
  QTest::keyClick(ui::WidgetOf(Item(kEdit)), Qt::Key_Q, Qt::AltModifier);
  EXPECT_EQ(seen.clicked, std::vector<int>{kSave});
  ASSERT_TRUE(QTest::qWaitFor([&plain_clicks] { return plain_clicks == 1; }));
  // Checked again once the click for Alt+Q has arrived: Alt+S was pressed earlier, so a delayed
  // second click of kSave has had its chance too.
  EXPECT_EQ(seen.clicked, std::vector<int>{kSave});
  delete plain;
}

TEST_F(UiMnemonics, AmpersandsDrawAsUnderlinesAndDoubledAsThemselves) {
  // Draws a label of fixed size and place and returns its picture, so two results differ only by
  // how their text was drawn.
  auto grab = [this](const char16_t* text, DWORD style) {
    HWND label = CreateWindowExW(0, u"Static", text, WS_CHILD | WS_VISIBLE | SS_LEFT | style, 0, 0, 60, 16, dialog, 0,
                                 0, nullptr);
    QImage image = ui::WidgetOf(label)->grab().toImage();
    DestroyWindow(label);
    return image;
  };
  // With prefixes handled, the doubled '&' must look just like a single one drawn literally. The
  // next line makes sure that SS_NOPREFIX really shows both.
  EXPECT_EQ(grab(u"A&&B", 0), grab(u"A&B", SS_NOPREFIX));
  EXPECT_NE(grab(u"A&&B", 0), grab(u"A&&B", SS_NOPREFIX));
  // The mnemonic is underlined, not shown as '&'.
  EXPECT_NE(grab(u"&AB", 0), grab(u"AB", SS_NOPREFIX));
  EXPECT_NE(grab(u"&AB", 0), grab(u"&AB", SS_NOPREFIX));
}

TEST_F(UiMnemonics, ShiftF10AndTheMenuKeyAskForAContextMenuAtMinusOne) {
  SetFocus(Item(kEdit));
  Press(Qt::Key_F10, Qt::ShiftModifier);
  SetFocus(Item(kArchives));
  Press(Qt::Key_Menu, Qt::NoModifier);
  Press(Qt::Key_F10, Qt::NoModifier);  // plain F10 is no context key
  ASSERT_EQ(seen.context_menus.size(), 2u);
  // The wparam names the control that had the focus, not the dialog.
  EXPECT_EQ(seen.context_menus[0].first, static_cast<WPARAM>(Item(kEdit)));
  EXPECT_EQ(seen.context_menus[1].first, static_cast<WPARAM>(Item(kArchives)));
  for (const auto& [wparam, lparam] : seen.context_menus) {
    // The position (-1, -1) marks a request from the keyboard. GET_X_LPARAM and GET_Y_LPARAM read
    // signed 16-bit halves, so 0xFFFF becomes -1 and not 65535.
    EXPECT_EQ(lparam, 0xFFFFFFFFu);
    EXPECT_EQ(GET_X_LPARAM(static_cast<LPARAM>(lparam)), -1);
    EXPECT_EQ(GET_Y_LPARAM(static_cast<LPARAM>(lparam)), -1);
  }
  // The platform's keyboard context-menu event that follows the Menu key
  // asks no second time.
  QContextMenuEvent after(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
  QApplication::sendEvent(ui::WidgetOf(dialog), &after);
  EXPECT_EQ(seen.context_menus.size(), 2u);
}

TEST_F(UiMnemonics, OwnerDrawButtonsAreToldWhatChanged) {
  std::vector<DRAWITEMSTRUCT> draws;
  g_button_draws = &draws;
  HWND button = CreateWindowExW(0, u"Button", u"&Own", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 150, 60, 60,
                                20, dialog, 120, 0, nullptr);
  ASSERT_NE(button, 0u);
  QWidget* widget = ui::WidgetOf(button);
  struct Step {
    void (*change)(HWND button);
    UINT action;
    UINT state;  // ODS_SELECTED | ODS_FOCUS bits expected
  };
  // The steps build on each other: first drawing, pressed, released, focused, focus gone. Each
  // expects the action that names what changed and the state left after it.
  const Step steps[] = {
      {[](HWND) {}, ODA_DRAWENTIRE, 0},
      {[](HWND b) { SendMessageW(b, BM_SETSTATE, TRUE, 0); }, ODA_SELECT, ODS_SELECTED},
      {[](HWND b) { SendMessageW(b, BM_SETSTATE, FALSE, 0); }, ODA_SELECT, 0},
      {[](HWND b) { SetFocus(b); }, ODA_FOCUS, ODS_FOCUS},
      {[](HWND b) { SetFocus(GetDlgItem(GetParent(b), 101)); }, ODA_FOCUS, 0},
  };
  for (const Step& step : steps) {
    step.change(button);
    // Emptied after the change and before the grab, so that exactly the one draw forced by the
    // grab is counted. The kind of change therefore has to be remembered until the next painting.
    draws.clear();
    QImage image = widget->grab().toImage();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].CtlType, ODT_BUTTON);
    EXPECT_EQ(draws[0].CtlID, 120u);
    EXPECT_EQ(draws[0].hwndItem, button);
    EXPECT_EQ(draws[0].itemAction, step.action);
    EXPECT_EQ(draws[0].itemState & (ODS_SELECTED | ODS_FOCUS), step.state);
    // The middle of the 60 by 20 button, which has to show the colour Proc filled it with.
    EXPECT_EQ(image.pixel(30, 10) & 0xFFFFFF, qRgb(0, 128, 0) & 0xFFFFFF);
  }
  // Its mnemonic clicks it like any push button.
  seen.clicked.clear();
  // The last step left the focus in the edit. In the table test the same letter finds nothing,
  // since its control there is disabled; here the new button answers to it.
  Press(Qt::Key_O, Qt::AltModifier, "o");
  EXPECT_EQ(seen.clicked, std::vector<int>{120});
  // draws is a local, so Proc must not write to it once the test is over.
  g_button_draws = nullptr;
}

TEST_F(UiMnemonics, F1SendsHelpInfoUpFromTheFocusedControl) {
  EXPECT_TRUE(SetWindowContextHelpId(dialog, 7000));
  EXPECT_TRUE(SetWindowContextHelpId(Item(kArchives), 7102));
  EXPECT_EQ(GetWindowContextHelpId(Item(kArchives)), 7102u);
  EXPECT_EQ(GetWindowContextHelpId(Item(kEdit)), 0u);
  // 0x7777 is not a window, so there is nothing to attach an id to.
  EXPECT_FALSE(SetWindowContextHelpId(0x7777, 1));

  struct Case {
    int focus;
    DWORD context;
  };
  // The check box has an id of its own, 7102. The edit has none, so the search goes up to its
  // parent and finds the dialog's 7000, while iCtrlId still names the edit.
  for (const Case& c : {Case{kArchives, 7102}, Case{kEdit, 7000}}) {
    seen.help.clear();
    SetFocus(Item(c.focus));
    Press(Qt::Key_F1, Qt::NoModifier);
    ASSERT_EQ(seen.help.size(), 1u) << c.focus;
    const HELPINFO& info = seen.help[0];
    // Five fields of four bytes and a point of eight: 20 + 8 = 28, the size with 32-bit handles.
    EXPECT_EQ(info.cbSize, 28u);
    EXPECT_EQ(info.iContextType, HELPINFO_WINDOW);
    EXPECT_EQ(info.iCtrlId, c.focus);
    EXPECT_EQ(info.hItemHandle, Item(c.focus));
    EXPECT_EQ(info.dwContextId, c.context);
  }
  // A gone window keeps no id.
  HWND archives = Item(kArchives);
  // The handle was saved beforehand, because Item can no longer find the control once it is
  // destroyed.
  DestroyWindow(archives);
  EXPECT_EQ(GetWindowContextHelpId(archives), 0u);
}

}  // namespace
