/*
 * Checks how keyboard accelerators are loaded, copied, matched and turned into commands. Most key
 * tests send a Qt key event to an edit control inside a dialog; the event becomes a window
 * message, is offered to the accelerator table and, on a match, arrives at the dialog's
 * WindowProc, which records it. Other tests call the translation directly with hand-made messages
 * to see its return value. The fixture loads the table, creates the dialog and focuses the edit
 * before each test, in that order, and destroys the dialog afterwards.
 */
#include "platform/ui/accelerators.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>

#include <cstring>
#include <vector>

#include "platform/modules.h"
#include "platform/ui/afx.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

constexpr WORD kTable = 221;
constexpr UINT kMainDialog = 600;

struct Command {
  UINT message;
  WPARAM wparam;
  // Lets whole vectors of commands be compared, so an extra or misplaced command fails a test as
  // well as a missing one.
  bool operator==(const Command&) const = default;
};

// The main window as the control centre makes it: it translates its own
// table in PreTranslateMessage.
class MainDialog : public afx::CDialog {
 public:
  MainDialog() : afx::CDialog(kMainDialog) {}
  BOOL PreTranslateMessage(MSG* msg) override {
    // With no table set this step is skipped, which the application table test relies on. TRUE
    // marks the key as used up, so it does not go on to the edit.
    if (accelerators && TranslateAcceleratorW(m_hWnd, accelerators, msg)) return TRUE;
    return afx::CDialog::PreTranslateMessage(msg);
  }
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_COMMAND || message == WM_SYSCOMMAND) {
      // A high word of 1 marks a WM_COMMAND that came from an accelerator. Notifications from the
      // child controls carry other codes there and go on to the base class. System commands are
      // all recorded and stopped here, so Alt+F4 does not reach the default close handling.
      if (message == WM_SYSCOMMAND || HIWORD(static_cast<DWORD>(wparam)) == 1) {
        seen.push_back(Command{message, wparam});
        return 0;
      }
    }
    return afx::CDialog::WindowProc(message, wparam, lparam);
  }
  HACCEL accelerators = 0;
  std::vector<Command> seen;
};

class UiAccelerators : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    orvex::testing::ReleaseModifierKeys();
    table = LoadAcceleratorsW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTable));
    ASSERT_NE(table, 0u);
    ASSERT_TRUE(dialog.Create(kMainDialog));
    dialog.ShowWindow(SW_SHOW);
    // Keys go in at this child control while the commands are expected at its parent, as when a
    // user types in a field.
    edit = GetDlgItem(dialog.m_hWnd, 10);
    SetFocus(edit);
  }
  void TearDown() override { dialog.DestroyWindow(); }

  // A key pressed in the focused edit, as Qt delivers it.
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    // sendEvent delivers directly and not through the event queue, so the tests can look at
    // dialog.seen as soon as Press returns.
    QApplication::sendEvent(ui::WidgetOf(edit), &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(ui::WidgetOf(edit), &release);
  }
  std::u16string EditText() { return GetWindowTextString(edit); }

  HACCEL table = 0;
  MainDialog dialog;
  HWND edit = 0;
};

TEST_F(UiAccelerators, ResourceTableHoldsItsEntriesInOrder) {
  // The resource itself: 8-byte entries, the last one marked.
  HRSRC found = FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTable), RT_ACCELERATOR);
  ASSERT_NE(found, 0u);
  ASSERT_EQ(SizeofResource(GetModuleHandleW(nullptr), found), 5 * sizeof(AcceleratorResourceEntry));
  std::vector<AcceleratorResourceEntry> raw(5);
  // The exact size checked above keeps this copy of five entries inside the resource.
  std::memcpy(raw.data(), LockResource(LoadResource(GetModuleHandleW(nullptr), found)), 5 * sizeof(raw[0]));
  EXPECT_EQ(raw[4].fFlags & kAccelLastEntry, kAccelLastEntry);
  EXPECT_EQ(raw[3].fFlags & kAccelLastEntry, 0);

  // A null buffer with size 0 asks for the number of entries.
  ASSERT_EQ(CopyAcceleratorTableW(table, nullptr, 0), 5);
  ACCEL entries[5] = {};
  ASSERT_EQ(CopyAcceleratorTableW(table, entries, 5), 5);
  // The '+' entry lacks FVIRTKEY, so its key is a character and not a virtual key. The last entry
  // is expected without the end mark seen in the raw resource.
  const ACCEL expected[] = {
      {FVIRTKEY | FCONTROL, 'S', 1001}, {FVIRTKEY, VK_F5, 1002},          {FVIRTKEY | FSHIFT, VK_DELETE, 1003},
      {0, '+', 1004},                   {FVIRTKEY | FALT, VK_F4, SC_CLOSE},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].fVirt, expected[i].fVirt) << i;
    EXPECT_EQ(entries[i].key, expected[i].key) << i;
    EXPECT_EQ(entries[i].cmd, expected[i].cmd) << i;
  }
  // The same resource gives the same table; a missing one none.
  EXPECT_EQ(LoadAcceleratorsW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTable)), table);
  EXPECT_EQ(LoadAcceleratorsW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(222)), 0u);
}

TEST_F(UiAccelerators, CreatedTablesCopyBackAndEnd) {
  const ACCEL entries[] = {{FVIRTKEY | FCONTROL, 'O', 7}, {FVIRTKEY, VK_F2, 8}, {FALT, 'x', 9}};
  HACCEL made = CreateAcceleratorTableW(entries, 3);
  ASSERT_NE(made, 0u);
  EXPECT_NE(made, table);
  ACCEL back[3] = {};
  EXPECT_EQ(CopyAcceleratorTableW(made, nullptr, 0), 3);
  EXPECT_EQ(CopyAcceleratorTableW(made, back, 3), 3);
  EXPECT_EQ(std::memcmp(back, entries, sizeof(entries)), 0);
  ACCEL two[3] = {};
  // Copying two of three entries must leave the third slot untouched, so its cmd stays 0 and does
  // not become 9.
  EXPECT_EQ(CopyAcceleratorTableW(made, two, 2), 2);
  EXPECT_EQ(two[2].cmd, 0);
  EXPECT_TRUE(DestroyAcceleratorTable(made));
  // The handle is dead after the first destroy: a second one fails and the table counts as having
  // no entries.
  EXPECT_FALSE(DestroyAcceleratorTable(made));
  EXPECT_EQ(CopyAcceleratorTableW(made, nullptr, 0), 0);
  EXPECT_EQ(CreateAcceleratorTableW(entries, 0), 0u);
  EXPECT_EQ(CreateAcceleratorTableW(nullptr, 3), 0u);
}

TEST_F(UiAccelerators, KeysOfTheMainWindowBecomeCommands) {
  dialog.accelerators = table;
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    UINT message;  // 0: not translated
    WORD command;
  };
  // Modifiers of a virtual key entry must match exactly, so Ctrl+Shift+S and Ctrl+Alt+S miss the
  // Ctrl+S entry. The '+' entry matches by character, so the Shift needed to type it does not
  // matter.
  const Case cases[] = {
      {Qt::Key_S, Qt::ControlModifier, QStringLiteral("\x13"), WM_COMMAND, 1001},
      {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, QString(), 0, 0},
      {Qt::Key_S, Qt::ControlModifier | Qt::AltModifier, QString(), 0, 0},
      {Qt::Key_F5, Qt::NoModifier, QString(), WM_COMMAND, 1002},
      {Qt::Key_F5, Qt::ControlModifier, QString(), 0, 0},
      {Qt::Key_Delete, Qt::ShiftModifier, QString(), WM_COMMAND, 1003},
      {Qt::Key_Delete, Qt::NoModifier, QString(), 0, 0},
      {Qt::Key_Plus, Qt::ShiftModifier, QStringLiteral("+"), WM_COMMAND, 1004},
      {Qt::Key_F4, Qt::AltModifier, QString(), WM_SYSCOMMAND, static_cast<WORD>(SC_CLOSE)},
  };
  for (const Case& c : cases) {
    dialog.seen.clear();
    Press(c.key, c.modifiers, c.text);
    std::vector<Command> expected;
    // The high word 1 is the accelerator mark: command 1001 gives 0x000103E9. For a case with
    // message 0 the expected list stays empty, so any recorded command fails it.
    if (c.message) expected.push_back(Command{c.message, MAKEWPARAM(c.command, 1)});
    EXPECT_EQ(dialog.seen, expected) << c.key << " " << c.modifiers.toInt();
  }
  // Keys that are no accelerator reach the control; accelerators do not.
  SetWindowTextW(edit, u"");
  Press(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  // This key carries text just as the 'a' does, so its absence from the edit shows that
  // translation took it.
  Press(Qt::Key_Plus, Qt::ShiftModifier, QStringLiteral("+"));
  EXPECT_EQ(EditText(), u"a");
}

TEST_F(UiAccelerators, TheApplicationTableIsTranslatedAgainstTheMainWindow) {
  afx::CWinApp app;
  app.m_pMainWnd = &dialog;
  // dialog.accelerators is still 0 here, so the command can't come from the dialog's own table.
  // Clearing this handle below must therefore stop it.
  app.m_hAccelTable = table;
  Press(Qt::Key_F5, Qt::NoModifier);
  EXPECT_EQ(dialog.seen, (std::vector<Command>{{WM_COMMAND, MAKEWPARAM(1002, 1)}}));
  app.m_hAccelTable = 0;
  dialog.seen.clear();
  Press(Qt::Key_F5, Qt::NoModifier);
  EXPECT_TRUE(dialog.seen.empty());
}

TEST_F(UiAccelerators, DisabledWindowsAndCapturedMiceEatTheKeyWithoutACommand) {
  MSG f5{edit, WM_KEYDOWN, VK_F5, 1, 0, {0, 0}};
  MSG plus{edit, WM_CHAR, '+', 1, 0, {0, 0}};
  MSG up{edit, WM_KEYUP, VK_F5, 1, 0, {0, 0}};
  MSG other{edit, WM_KEYDOWN, VK_F6, 1, 0, {0, 0}};
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, &f5), 1);
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, &plus), 1);
  // F5 is in the table, but a key release does not trigger it; F6 has no entry at all.
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, &up), 0);
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, &other), 0);
  EXPECT_EQ(dialog.seen, (std::vector<Command>{{WM_COMMAND, MAKEWPARAM(1002, 1)}, {WM_COMMAND, MAKEWPARAM(1004, 1)}}));
  dialog.seen.clear();

  EnableWindow(dialog.m_hWnd, FALSE);
  // The return value is still 1, so the key is used up although no command is sent. The empty list
  // checked further down covers this call and the one under mouse capture.
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, &f5), 1);
  EnableWindow(dialog.m_hWnd, TRUE);
  QWidget* grabber = ui::WidgetOf(GetDlgItem(dialog.m_hWnd, 11));
  grabber->grabMouse();
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, &f5), 1);
  // The grab must end here, or this widget would go on receiving the mouse input of later tests.
  grabber->releaseMouse();
  EXPECT_TRUE(dialog.seen.empty());

  // Bad arguments.
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, 0x1234, &f5), 0);
  EXPECT_EQ(TranslateAcceleratorW(0x7777, table, &f5), 0);
  EXPECT_EQ(TranslateAcceleratorW(dialog.m_hWnd, table, nullptr), 0);
}

TEST_F(UiAccelerators, KeyStateFollowsTheEventBeingTranslated) {
  struct Seen {
    SHORT control = 0, shift = 0, alt = 0, key = 0;
  };
  // The filter lambda captures nothing and reaches the test through these statics. messages points
  // to a local vector, so it is reset once the old filter is back.
  static Seen seen;
  static std::vector<UINT>* messages = nullptr;
  std::vector<UINT> got;
  messages = &got;
  KeyMessageFilter previous = SetKeyMessageFilter([](MSG* msg) -> BOOL {
    messages->push_back(msg->message);
    // Alt changes which key-down message arrives, so both are accepted. Releases are left out
    // because they would overwrite the state read while the keys were down.
    if (msg->message == WM_SYSKEYDOWN || msg->message == WM_KEYDOWN) {
      seen.control = GetKeyState(VK_CONTROL);
      seen.shift = GetKeyState(VK_SHIFT);
      seen.alt = GetKeyState(VK_MENU);
      seen.key = GetKeyState(static_cast<int>(msg->wParam));
    }
    // FALSE lets the key continue on its normal way.
    return FALSE;
  });
  Press(Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier);
  SetKeyMessageFilter(previous);
  messages = nullptr;
  // GetKeyState sets the top bit of its SHORT for a key that is down, which makes the value
  // negative.
  EXPECT_LT(seen.control, 0);
  EXPECT_LT(seen.alt, 0);
  EXPECT_EQ(seen.shift, 0);
  EXPECT_LT(seen.key, 0);
  // Alt makes the system key message; Ctrl+Alt+Q still a character.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), WM_SYSKEYDOWN);
}

}  // namespace
