/*
 * Checks dialog templates, modal and modeless dialogs, common controls, data exchange and message
 * boxes of the Win32 layer. Many tests create a dialog from the program's template 100 or 101 and
 * drive its controls with SendMessageW, so the effect can be checked on the next line. A modal
 * call does not return until its dialog ends, so answers must be queued in g_answers beforehand;
 * AnswerNext, installed as the hook for shown dialogs, hands one to each dialog. The recording
 * procedures write through global pointers, which a test sets to a local vector and clears again
 * before that vector goes.
 */
#include <gtest/gtest.h>

#include <QTabBar>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/afx.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace win;

// These ids have to match the controls in template 100. The radio ids are consecutive because
// CheckRadioButton works on a range of ids.
constexpr int kName = 1001, kPassword = 1002, kNumber = 1003, kCheck = 1010, kThree = 1011, kRadio1 = 1020,
              kRadio2 = 1021, kRadio3 = 1022, kCombo = 1040, kList = 1050, kProgress = 1060;

// Answers modal dialogs as they come up: the first queued action takes the
// first dialog, and so on.
std::vector<std::function<void(HWND)>> g_answers;
// A dialog nobody queued an answer for is ended with -2, so an unexpected one shows up as a wrong
// result and does not hang the run.
void AnswerNext(HWND dialog) {
  if (g_answers.empty()) {
    EndDialog(dialog, -2);
    return;
  }
  // The answer is copied and removed before it runs, because it may bring up another dialog, which
  // must find the next entry at the front.
  auto answer = g_answers.front();
  g_answers.erase(g_answers.begin());
  answer(dialog);
}

// The click is sent, not posted, so the dialog has handled it, including anything modal it starts,
// before this returns.
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

class UiDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetDialogShownHook(AnswerNext);
  }
  // An answer left over from a failed test would otherwise go to the first dialog of the next one.
  void TearDown() override { g_answers.clear(); }
  HINSTANCE program() const { return GetModuleHandleW(nullptr); }
};

TEST_F(UiDialogs, TemplateRecordsParseWithItemsAndFont) {
  DialogTemplate tmpl;
  ASSERT_TRUE(LoadDialogTemplate(program(), MAKEINTRESOURCEW(100), &tmpl));
  EXPECT_TRUE(tmpl.extended);
  EXPECT_EQ(tmpl.title, u"Проверка диалога");
  EXPECT_EQ(tmpl.point_size, 8);
  EXPECT_EQ(tmpl.face, u"MS Shell Dlg");
  EXPECT_EQ(tmpl.charset, 0xCC);
  ASSERT_EQ(tmpl.items.size(), 15u);
  // A predefined control class is stored as a number, while other classes, such as the progress
  // bar below, are stored by name.
  EXPECT_TRUE(tmpl.items[1].window_class.is_ordinal);
  EXPECT_EQ(tmpl.items[1].window_class.ordinal, 0x81);  // edit
  EXPECT_TRUE(EqualIgnoreCase(tmpl.items[12].window_class.text, u"msctls_progress32"));
  EXPECT_EQ(tmpl.items[1].x, 40);
  EXPECT_EQ(tmpl.items[1].cy, 14);

  // Template 101 is in the older format, which the same loader must read as well.
  DialogTemplate old;
  ASSERT_TRUE(LoadDialogTemplate(program(), MAKEINTRESOURCEW(101), &old));
  EXPECT_FALSE(old.extended);
  EXPECT_EQ(old.title, u"Старый шаблон");
  ASSERT_EQ(old.items.size(), 2u);
  EXPECT_EQ(old.items[1].id, static_cast<DWORD>(IDCANCEL));

  // Every cut of the record is refused, never read past.
  HRSRC resource = FindResourceW(program(), MAKEINTRESOURCEW(100), RT_DIALOG);
  const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(program(), resource)));
  DWORD size = SizeofResource(program(), resource);
  // Tries prefixes of 0, 7, 14 and so on bytes, all shorter than the record.
  for (DWORD cut = 0; cut + 1 < size; cut += 7) {
    // The copy has exactly the cut length, so the parser can't quietly read on into the rest of
    // the real record.
    std::vector<BYTE> copy(bytes, bytes + cut);
    DialogTemplate partial;
    EXPECT_FALSE(ParseDialogTemplate(copy.data(), copy.size(), &partial)) << cut;
  }
}

TEST_F(UiDialogs, DialogUnitsGoThroughTheDialogFont) {
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(100), 0, nullptr, 0);
  ASSERT_NE(dialog, 0u);
  // The name edit's own place in the template: left 40, top 7, 100 wide and 14 high. Mapped to
  // pixels, it has to give the rectangle the created control has.
  RECT units{40, 7, 140, 21};
  ASSERT_TRUE(MapDialogRect(dialog, &units));
  RECT edit, owner;
  GetWindowRect(GetDlgItem(dialog, kName), &edit);
  GetWindowRect(dialog, &owner);
  EXPECT_EQ(edit.left - owner.left, units.left);
  EXPECT_EQ(edit.top - owner.top, units.top);
  EXPECT_EQ(edit.right - edit.left, units.right - units.left);
  // An 8-point face gives base units near Windows' own (6 or 7 by 13 to 15).
  RECT four_by_eight{0, 0, 4, 8};
  // Horizontal units are quarters of the base width and vertical ones eighths of the base height,
  // so 4 by 8 units give the base units themselves.
  MapDialogRect(dialog, &four_by_eight);
  EXPECT_GE(four_by_eight.right, 5);
  EXPECT_LE(four_by_eight.right, 8);
  EXPECT_GE(four_by_eight.bottom, 12);
  EXPECT_LE(four_by_eight.bottom, 16);
  EXPECT_FALSE(IsWindowVisible(dialog));  // no WS_VISIBLE in the template
  DestroyWindow(dialog);
}

std::vector<UINT>* g_dialog_messages = nullptr;
// Holds the lparam of the last WM_INITDIALOG, which is the value handed to DialogBoxParamW.
LPARAM g_init_param = 0;
std::intptr_t RecordingDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_dialog_messages) g_dialog_messages->push_back(message);
  if (message == WM_INITDIALOG) {
    g_init_param = lparam;
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wparam)) == IDOK) {
    // 77 is no button's id, so a test that gets it back knows the result came from EndDialog.
    EndDialog(dialog, 77);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(static_cast<DWORD>(wparam)) == IDCANCEL) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

TEST_F(UiDialogs, ModalDialogRunsUntilEndDialogWithTheOwnerDisabled) {
  std::vector<UINT> messages;
  g_dialog_messages = &messages;
  HWND owner = CreateWindowExW(0, u"#32770", u"владелец", WS_POPUP, 0, 0, 100, 100, 0, 0, 0, nullptr);
  bool owner_was_disabled = false;
  g_answers.push_back([&](HWND dialog) {
    // Has to be read while the dialog is up, as the owner is enabled again by the time the modal
    // call returns.
    owner_was_disabled = !IsWindowEnabled(owner);
    EXPECT_TRUE(IsWindowVisible(dialog));
    Click(dialog, IDOK);
  });
  std::intptr_t result = DialogBoxParamW(program(), MAKEINTRESOURCEW(100), owner, RecordingDialogProc, 1234);
  EXPECT_EQ(result, 77);
  EXPECT_EQ(g_init_param, 1234);
  EXPECT_TRUE(owner_was_disabled);
  EXPECT_TRUE(IsWindowEnabled(owner));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), WM_INITDIALOG), 1);
  DestroyWindow(owner);
  g_dialog_messages = nullptr;
}

TEST_F(UiDialogs, CloseAndEscapeAnswerCancel) {
  // RecordingDialogProc has no case for WM_CLOSE, so turning it into a cancel is left to the
  // dialog's default handling.
  g_answers.push_back([](HWND dialog) { SendMessageW(dialog, WM_CLOSE, 0, 0); });
  EXPECT_EQ(DialogBoxParamW(program(), MAKEINTRESOURCEW(100), 0, RecordingDialogProc, 0), IDCANCEL);
}

TEST_F(UiDialogs, CheckBoxesCycleInWindowsOrderAndRadiosClearTheirGroup) {
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(100), 0, nullptr, 0);
  ASSERT_NE(dialog, 0u);
  // The states are those expected after each successive click, starting from unchecked. The last
  // one shows that the cycle starts over.
  struct Case {
    int id;
    std::vector<UINT> states;
  };
  const Case cases[] = {
      {kCheck, {BST_CHECKED, BST_UNCHECKED, BST_CHECKED}},
      {kThree, {BST_CHECKED, BST_INDETERMINATE, BST_UNCHECKED, BST_CHECKED}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDlgButtonChecked(dialog, c.id), BST_UNCHECKED);
    for (UINT expected : c.states) {
      Click(dialog, c.id);
      EXPECT_EQ(IsDlgButtonChecked(dialog, c.id), expected) << c.id;
    }
  }
  // A two-state box takes "indeterminate" as checked.
  CheckDlgButton(dialog, kCheck, BST_INDETERMINATE);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kCheck), BST_CHECKED);
  Click(dialog, kRadio1);
  // The second click has to clear the first button, since both belong to one group.
  Click(dialog, kRadio3);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio1), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio3), BST_CHECKED);
  // Takes the first and last id of the range and then the one to check; the others in the range
  // are cleared.
  CheckRadioButton(dialog, kRadio1, kRadio3, kRadio2);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio2), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio3), BST_UNCHECKED);
  DestroyWindow(dialog);
}

// Notifications the parent receives.
std::vector<std::pair<int, int>>* g_commands = nullptr;
// Stores the control id from the low word and the notification code from the high word. It returns
// FALSE so that default handling still takes place.
std::intptr_t CommandRecorder(HWND, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_COMMAND && g_commands)
    g_commands->push_back({LOWORD(static_cast<DWORD>(wparam)), HIWORD(static_cast<DWORD>(wparam))});
  return FALSE;
}

TEST_F(UiDialogs, EditsTellTheParentAndKeepTheirLimitsAndPasswordCharacter) {
  std::vector<std::pair<int, int>> commands;
  g_commands = &commands;
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(100), 0, CommandRecorder, 0);
  HWND name = GetDlgItem(dialog, kName);
  // Creating the dialog may already have sent notifications, which must not be taken for those of
  // the text change.
  commands.clear();
  SetWindowTextW(name, u"Проверка");
  EXPECT_NE(std::find(commands.begin(), commands.end(), std::make_pair(kName, static_cast<int>(EN_CHANGE))),
            commands.end());
  EXPECT_EQ(GetWindowTextString(name), u"Проверка");
  SendMessageW(name, EM_LIMITTEXT, 4, 0);
  EXPECT_EQ(SendMessageW(name, EM_GETLIMITTEXT, 0, 0), 4);
  // The limit of 4 holds for text set by the program too, so "123456" is cut to "1234".
  SetWindowTextW(name, u"123456");
  EXPECT_EQ(GetWindowTextString(name), u"1234");
  HWND password = GetDlgItem(dialog, kPassword);
  // The password edit shows a black circle for each character, while a plain edit reports 0.
  EXPECT_EQ(SendMessageW(password, EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
  EXPECT_EQ(SendMessageW(name, EM_GETPASSWORDCHAR, 0, 0), 0);
  SendMessageW(name, EM_SETREADONLY, TRUE, 0);
  // The message has to show in the window style as well, where callers look for it.
  EXPECT_TRUE(GetWindowLongW(name, GWL_STYLE) & static_cast<LONG>(ES_READONLY));
  g_commands = nullptr;
  DestroyWindow(dialog);
}

// The focus messages the window system sends an edit reach its parent as
// EN_SETFOCUS and EN_KILLFOCUS, once per change of the focus.
TEST_F(UiDialogs, EditsTellTheParentOnceWhenTheyGetAndLoseTheFocus) {
  std::vector<std::pair<int, int>> commands;
  g_commands = &commands;
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(100), 0, CommandRecorder, 0);
  HWND name = GetDlgItem(dialog, kName);
  HWND password = GetDlgItem(dialog, kPassword);
  commands.clear();
  // Each message is sent twice, but only the first is a change of focus, so the parent must hear
  // of one gain and one loss, in that order.
  SendMessageW(name, WM_SETFOCUS, 0, 0);
  SendMessageW(name, WM_SETFOCUS, 0, 0);
  SendMessageW(name, WM_KILLFOCUS, static_cast<WPARAM>(password), 0);
  SendMessageW(name, WM_KILLFOCUS, static_cast<WPARAM>(password), 0);
  const std::vector<std::pair<int, int>> expected = {{kName, static_cast<int>(EN_SETFOCUS)},
                                                     {kName, static_cast<int>(EN_KILLFOCUS)}};
  EXPECT_EQ(commands, expected);
  g_commands = nullptr;
  DestroyWindow(dialog);
}

// A multi-line edit answers with "\r\n" breaks and counts them in positions,
// as callers written for Windows read and slice its text.
TEST_F(UiDialogs, MultiLineEditsKeepWindowsLineBreaksAndLines) {
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(101), 0, nullptr, 0);
  HWND edit = CreateWindowExW(0, WC_EDIT, u"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 10, 10, 200, 80, dialog,
                              static_cast<HMENU>(3010), 0, nullptr);
  // The first word takes positions 0 to 5 and its break 6 and 7, so the second line starts at 8.
  // Its word ends at 13, its break takes 14 and 15, and the third line starts at 16.
  SetWindowTextW(edit, u"первая\r\nвторая\r\nтретья");
  EXPECT_EQ(GetWindowTextString(edit), u"первая\r\nвторая\r\nтретья");
  EXPECT_EQ(SendMessageW(edit, EM_GETLINECOUNT, 0, 0), 3);
  struct Case {
    int position, line;
  };
  // A position inside a break belongs to the line it ends, and one past the end, such as 99, to
  // the last line.
  for (const Case& c : {Case{0, 0}, Case{6, 0}, Case{7, 0}, Case{8, 1}, Case{16, 2}, Case{99, 2}})
    EXPECT_EQ(SendMessageW(edit, EM_LINEFROMCHAR, static_cast<WPARAM>(c.position), 0), c.line) << c.position;
  EXPECT_EQ(SendMessageW(edit, EM_LINEINDEX, 1, 0), 8);
  EXPECT_EQ(SendMessageW(edit, EM_LINEINDEX, 2, 0), 16);
  EXPECT_EQ(SendMessageW(edit, EM_LINEINDEX, 3, 0), -1);
  // Takes a character position, not a line number. Position 9 lies in the second line, whose
  // length without the break is 6.
  EXPECT_EQ(SendMessageW(edit, EM_LINELENGTH, 9, 0), 6);
  // EM_GETLINE reads the room available from the first element of the buffer, so it must be set
  // before the call. The text is then built from the returned length, without counting on a
  // terminator.
  WCHAR line[8] = {8};
  ASSERT_EQ(SendMessageW(edit, EM_GETLINE, 2, reinterpret_cast<LPARAM>(line)), 6);
  EXPECT_EQ(std::u16string(line, 6), u"третья");
  WCHAR small[3] = {3};
  EXPECT_EQ(SendMessageW(edit, EM_GETLINE, 0, reinterpret_cast<LPARAM>(small)), 3);  // cut to the room given
  // Selections count the "\r" of every break before them.
  SendMessageW(edit, EM_SETSEL, 8, 14);
  DWORD start = 0, end = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 8u);
  EXPECT_EQ(end, 14u);
  // With -1 the answer is the number of unselected characters in the lines the selection touches.
  // Positions 8 to 14 cover the whole line, so nothing is left.
  EXPECT_EQ(SendMessageW(edit, EM_LINELENGTH, static_cast<WPARAM>(-1), 0), 0);  // the whole line is selected
  SendMessageW(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"2-я\r\nстрока"));
  EXPECT_EQ(GetWindowTextString(edit), u"первая\r\n2-я\r\nстрока\r\nтретья");
  EXPECT_EQ(SendMessageW(edit, EM_GETLINECOUNT, 0, 0), 4);
  SendMessageW(edit, EM_SETSEL, 15, 15);
  // With -1 the line of the caret is asked for.
  EXPECT_EQ(SendMessageW(edit, EM_LINEFROMCHAR, static_cast<WPARAM>(-1), 0), 2);
  DestroyWindow(dialog);
}

TEST_F(UiDialogs, ListsCombosAndProgress) {
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(100), 0, nullptr, 0);
  HWND combo = GetDlgItem(dialog, kCombo);
  EXPECT_EQ(SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Лечить")), 0);
  EXPECT_EQ(SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Удалить")), 1);
  // Adding strings selects nothing; a selection has to be made explicitly.
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(GetWindowTextString(combo), u"Удалить");
  SendMessageW(combo, CB_SETITEMDATA, 0, 0xBEEF);
  EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 0, 0), 0xBEEF);
  // An exact search must match the whole string but ignores case. Starting at -1 searches from the
  // top.
  EXPECT_EQ(SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"лечить")), 0);
  HWND list = GetDlgItem(dialog, kList);
  SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"a"));
  SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"b"));
  EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(list, LB_SETCURSEL, 1, 0), 1);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 1);
  // Returns the number of items left. The selected item "b" moves from index 1 to 0, and the
  // selection has to move with it.
  EXPECT_EQ(SendMessageW(list, LB_DELETESTRING, 0, 0), 1);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 0);
  // Prefix searches start after the item given and wrap round.
  SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Архив"));
  SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"архивы"));
  auto text = [](const char16_t* t) { return reinterpret_cast<LPARAM>(t); };
  // The list now holds "b", "Архив" and "архивы". Starting after -1 finds index 1, starting after
  // 1 finds 2, and starting after 2 wraps past "b" back to 1.
  EXPECT_EQ(SendMessageW(list, LB_FINDSTRING, static_cast<WPARAM>(-1), text(u"АРХ")), 1);
  EXPECT_EQ(SendMessageW(list, LB_FINDSTRING, 1, text(u"АРХ")), 2);
  EXPECT_EQ(SendMessageW(list, LB_FINDSTRING, 2, text(u"арх")), 1);
  EXPECT_EQ(SendMessageW(list, LB_FINDSTRING, 0, text(u"почта")), LB_ERR);
  // Searches like LB_FINDSTRING, but also selects what it finds.
  EXPECT_EQ(SendMessageW(list, LB_SELECTSTRING, 1, text(u"архивы")), 2);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(SendMessageW(list, LB_SELECTSTRING, 0, text(u"почта")), LB_ERR);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 2);  // unchanged when nothing matches
  EXPECT_EQ(SendMessageW(combo, CB_FINDSTRING, 0, text(u"ле")), 0);
  HWND progress = GetDlgItem(dialog, kProgress);
  SendMessageW(progress, PBM_SETRANGE32, 0, 1000);
  // Returns the position before the change, which is 0, not the new one.
  EXPECT_EQ(SendMessageW(progress, PBM_SETPOS, 1500, 0), 0);
  EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 1000);  // clamped to the range
  DestroyWindow(dialog);
}

// A dialog over template 100 whose members are tied to its controls. Tests compare the members
// before and after a run to see what the exchange moved.
class ExchangeDialog : public afx::CDialog {
 public:
  ExchangeDialog() : CDialog(100) {}
  // Runs in both directions, loading the controls from the members and saving them back; the
  // exchange object knows which.
  void DoDataExchange(afx::CDataExchange* dx) override {
    afx::DDX_Text(dx, kName, name);
    // Checks the field exchanged just before it, so it has to stay directly behind that call.
    afx::DDV_MaxChars(dx, name, 20);
    afx::DDX_Text(dx, kNumber, number);
    afx::DDX_Check(dx, kCheck, check);
    afx::DDX_Check(dx, kThree, three);
    // The member is the zero-based index within the group that starts at the id given: 1 stands
    // for kRadio2, and 2 for kRadio3.
    afx::DDX_Radio(dx, kRadio1, radio);
    afx::DDX_CBIndex(dx, kCombo, action);
  }
  BOOL OnInitDialog() override {
    // The combo box has to be filled before the base class runs the exchange, which selects entry
    // 0 and could not do so in an empty list.
    HWND combo = ::win::GetDlgItem(m_hWnd, kCombo);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Лечить"));
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Удалить"));
    ++init_calls;
    return CDialog::OnInitDialog();
  }
  std::u16string name = u"начало";
  int number = 5;
  int check = 1;
  int three = 2;
  int radio = 1;
  int action = 0;
  int init_calls = 0;
};

TEST_F(UiDialogs, DataExchangeLoadsOnInitAndSavesOnOk) {
  ExchangeDialog dialog;
  g_answers.push_back([](HWND hwnd) {
    // What OnInitDialog loaded.
    EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kName)), u"начало");
    EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kNumber)), u"5");
    EXPECT_EQ(IsDlgButtonChecked(hwnd, kCheck), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(hwnd, kThree), BST_INDETERMINATE);
    EXPECT_EQ(IsDlgButtonChecked(hwnd, kRadio2), BST_CHECKED);
    SetDlgItemTextW(hwnd, kName, u"изменено");
    SetDlgItemTextW(hwnd, kNumber, u"-42");
    Click(hwnd, kCheck);
    Click(hwnd, kRadio3);
    // Selects the second entry by message; the exchange on OK reads it back into the member as 1.
    SendMessageW(GetDlgItem(hwnd, kCombo), CB_SETCURSEL, 1, 0);
    // OK saves the controls into the members and ends the dialog only if that succeeds.
    Click(hwnd, IDOK);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.init_calls, 1);
  EXPECT_EQ(dialog.name, u"изменено");
  EXPECT_EQ(dialog.number, -42);
  EXPECT_EQ(dialog.check, 0);
  // This box was not touched, so its indeterminate state has to survive the trip to the control
  // and back.
  EXPECT_EQ(dialog.three, 2);
  EXPECT_EQ(dialog.radio, 2);
  EXPECT_EQ(dialog.action, 1);
  EXPECT_EQ(dialog.m_hWnd, 0u);  // the window is gone, the object let go of it
}

TEST_F(UiDialogs, AFailedExchangeKeepsTheDialogOpenAndTheMembers) {
  ExchangeDialog dialog;
  HWND shown = 0;
  bool box_seen = false;
  g_answers.push_back([&](HWND hwnd) {
    shown = hwnd;
    SetDlgItemTextW(hwnd, kNumber, u"abc");
    // The failed conversion opens a message box inside this click, so the second answer runs
    // before the click returns.
    Click(hwnd, IDOK);  // the exchange fails and asks the user
  });
  g_answers.push_back([&](HWND box) {
    box_seen = true;
    // 0xFFFF is the id of the box's text. The message has to say that a whole number is wanted.
    EXPECT_NE(GetWindowTextString(GetDlgItem(box, 0xFFFF)).find(u"целое"), std::u16string::npos);
    Click(box, IDOK);
    // Still open: fix the value and cancel instead.
    EXPECT_TRUE(IsWindow(shown));
    // Posted, not sent, so the box and the failed OK can finish before the dialog handles the
    // cancel.
    PostMessageW(shown, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_TRUE(box_seen);
  EXPECT_EQ(dialog.number, 5);
  EXPECT_EQ(dialog.name, u"начало");
}

TEST_F(UiDialogs, HiddenModalRunAndModelessDialogs) {
  ExchangeDialog hidden;
  g_answers.push_back([&](HWND hwnd) {
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // The window is not shown, yet the hook still runs. The dialog is ended through the object,
    // and 55 must come back from DoModalHidden.
    hidden.EndDialog(55);
  });
  EXPECT_EQ(hidden.DoModalHidden(), 55);

  ExchangeDialog modeless;
  // Returns at once with the window created and the members loaded, so no answer is queued. The
  // dialog then stays until DestroyWindow, which also detaches the object.
  ASSERT_TRUE(modeless.Create(100));
  EXPECT_NE(modeless.m_hWnd, 0u);
  EXPECT_EQ(modeless.init_calls, 1);
  EXPECT_EQ(modeless.GetDlgItemText(kName), u"начало");
  // The handle must lead back to this very object, not to a temporary wrapper.
  EXPECT_EQ(afx::CWnd::FromHandlePermanent(modeless.m_hWnd), &modeless);
  modeless.DestroyWindow();
  EXPECT_EQ(modeless.m_hWnd, 0u);
}

TEST_F(UiDialogs, MessageBoxFromAWorkerRunsOnTheGuiThread) {
  struct Shared {
    int answer = 0;
    // Set by the worker after the answer and polled by the GUI thread, so once it reads true the
    // answer can be read.
    std::atomic<bool> done{false};
    DWORD gui = GetCurrentThreadId();
  } shared;
  DWORD box_thread = 0;
  g_answers.push_back([&](HWND box) {
    box_thread = GetCurrentThreadId();
    EXPECT_EQ(GetWindowTextString(box), u"Вопрос");
    EXPECT_NE(GetDlgItem(box, IDYES), 0u);
    EXPECT_NE(GetDlgItem(box, IDNO), 0u);
    // A Yes/No box must have no OK button; the two checks above cover the buttons it does have.
    EXPECT_EQ(GetDlgItem(box, IDOK), 0u);
    Click(box, IDNO);
  });
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        s->answer = MessageBoxW(0, u"Продолжить?", u"Вопрос", MB_YESNO | MB_ICONQUESTION);
        s->done = true;
        // Setting the flag alone does not wake a loop that is waiting for messages. The post has
        // to follow the store, or the loop could wake, see false and wait again.
        PostThreadMessageW(s->gui, WM_NULL, 0, 0);  // wakes the loop below
        return 0;
      },
      &shared, 0, nullptr);
  // The worker's box runs on this thread, so this thread must pump messages; waiting for the
  // worker directly would block both.
  RunMessageLoopUntil([](void* p) { return static_cast<Shared*>(p)->done.load(); }, &shared);
  // The worker uses the struct on this stack frame, so it must have ended before the test returns.
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  EXPECT_EQ(shared.answer, IDNO);
  EXPECT_EQ(box_thread, GetCurrentThreadId());
}

// A process that never started its GUI: 1 when the alarm is refused as it
// should be.
ORVEX_TEST_CHILD(message_beep_without_gui) {
  SetLastError(0);
  // Both the failure and its error code must be right to give 1, the value the parent process
  // compares with.
  return !MessageBeep(MB_ICONEXCLAMATION) && GetLastError() == ERROR_INVALID_WINDOW_HANDLE ? 1 : 0;
}

TEST_F(UiDialogs, MessageBeepSoundsFromAnyThreadWithoutWaiting) {
  for (UINT type : {MB_OK, MB_ICONHAND, MB_ICONQUESTION, MB_ICONEXCLAMATION, MB_ICONASTERISK, 0xFFFFFFFFu})
    EXPECT_TRUE(MessageBeep(type)) << type;
  // From a worker the GUI thread sounds it later; the worker goes on at
  // once, even though this thread is not pumping now.
  std::atomic<BOOL> from_worker{FALSE};
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        static_cast<std::atomic<BOOL>*>(p)->store(MessageBeep(MB_ICONEXCLAMATION));
        return 0;
      },
      &from_worker, 0, nullptr);
  // This thread does not pump while it waits, so a MessageBeep that waited for the GUI thread
  // would run into the 10 second limit.
  EXPECT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0);
  CloseHandle(worker);
  EXPECT_TRUE(from_worker.load());
  // Handles what the worker left in the queue, so that it doesn't turn up in a later test.
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_EQ(orvex::testing::RunChild("message_beep_without_gui"), 1);
}

TEST_F(UiDialogs, MessageBoxEscapeOnlyWhereThereIsACancel) {
  struct Case {
    UINT type;
    int expected;
  };
  // Closing a box gives its cancel answer. A box with only OK has no other answer to give, so
  // closing it counts as OK.
  const Case cases[] = {{MB_OK, IDOK}, {MB_OKCANCEL, IDCANCEL}, {MB_YESNOCANCEL, IDCANCEL}};
  for (const Case& c : cases) {
    g_answers.push_back([](HWND box) {
      SendMessageW(box, WM_CLOSE, 0, 0);
      // Clicks only if the close did not end the box, so a box that wrongly ignores it gives a
      // wrong result and does not hang.
      if (IsWindow(box) && !DialogEnded(box, nullptr)) Click(box, IDNO);  // Yes/No boxes ignore the close
    });
    EXPECT_EQ(MessageBoxW(0, u"Текст", u"Заголовок", c.type), c.expected) << c.type;
  }
  g_answers.push_back([](HWND box) {
    SendMessageW(box, WM_CLOSE, 0, 0);
    // With neither Cancel nor a lone OK the close has no answer to stand for, so the box has to
    // stay up until Yes is clicked.
    EXPECT_FALSE(DialogEnded(box, nullptr));
    Click(box, IDYES);
  });
  EXPECT_EQ(MessageBoxW(0, u"Текст", u"Заголовок", MB_YESNO), IDYES);
}

TEST_F(UiDialogs, UpDownDrivesItsBuddyAndSlidersKeepTheirRange) {
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(101), 0, nullptr, 0);
  // Has to be created before the arrows, because UDS_AUTOBUDDY takes the window before them as the
  // buddy.
  HWND edit = CreateWindowExW(0, WC_EDIT, u"", WS_CHILD | WS_VISIBLE, 10, 10, 80, 20, dialog,
                              static_cast<HMENU>(3000), 0, nullptr);
  HWND spin = CreateWindowExW(0, UPDOWN_CLASS, u"",
                              WS_CHILD | WS_VISIBLE | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY, 0, 0, 16, 20,
                              dialog, static_cast<HMENU>(3001), 0, nullptr);
  ASSERT_NE(spin, 0u);
  EXPECT_EQ(static_cast<HWND>(SendMessageW(spin, UDM_GETBUDDY, 0, 0)), edit);
  RECT r;
  GetClientRect(edit, &r);
  // The edit was 80 wide and gave up the 16 of the arrows, which leaves 64.
  EXPECT_EQ(r.right, 64);  // the buddy gave its right edge to the arrows
  // The default range runs from 100 down to 0.
  int low = 0, high = 0;
  SendMessageW(spin, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
  EXPECT_EQ(low, 100);
  EXPECT_EQ(high, 0);
  SendMessageW(spin, UDM_SETRANGE32, 0, 5000);
  SendMessageW(spin, UDM_SETPOS32, 0, 1234);
  // Thousands are set apart by a no-break space, so a comparison with an ordinary space would
  // fail.
  EXPECT_EQ(GetWindowTextString(edit), u"1\u00A0234");
  PressUpDownArrow(spin, 1);
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 1235);
  // The position is read from the buddy's text, so typed input counts: from 4999 the first press
  // gives 5000 and the second changes nothing.
  SetWindowTextW(edit, u"4999");
  PressUpDownArrow(spin, 1);
  PressUpDownArrow(spin, 1);  // stops at the upper limit without UDS_WRAP
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 5000);
  SetWindowTextW(edit, u"abc");
  BOOL error = FALSE;
  // The lparam takes a flag that tells whether the buddy's text could not be read as a number.
  SendMessageW(spin, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error));
  EXPECT_TRUE(error);
  // Base 16: the buddy shows and takes hex digits; only 10 and 16 are bases.
  EXPECT_EQ(SendMessageW(spin, UDM_GETBASE, 0, 0), 10);
  // A refused base gives 0, while an accepted one gives the base in force before, here 10.
  EXPECT_EQ(SendMessageW(spin, UDM_SETBASE, 8, 0), 0);
  EXPECT_EQ(SendMessageW(spin, UDM_SETBASE, 16, 0), 10);
  SendMessageW(spin, UDM_SETPOS32, 0, 255);
  // Hex values are shown with a prefix and at least four digits, so 255 becomes 0x00FF.
  EXPECT_EQ(GetWindowTextString(edit), u"0x00FF");
  SetWindowTextW(edit, u"0x1A");
  // 0x1A is 16 + 10 = 26. The prefix may also be left out: 1f below is 16 + 15 = 31.
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 26);
  SetWindowTextW(edit, u"1f");
  EXPECT_EQ(SendMessageW(spin, UDM_GETPOS32, 0, 0), 31);
  SetWindowTextW(edit, u"0x");
  SendMessageW(spin, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error));
  EXPECT_TRUE(error);

  HWND slider = CreateWindowExW(0, TRACKBAR_CLASS, u"", WS_CHILD | WS_VISIBLE, 10, 40, 100, 20, dialog,
                                static_cast<HMENU>(3002), 0, nullptr);
  SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(1, 5));
  // 9 lies above the range of 1 to 5 and is pulled back to 5.
  SendMessageW(slider, TBM_SETPOS, TRUE, 9);
  EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 5);
  EXPECT_EQ(SendMessageW(slider, TBM_GETRANGEMIN, 0, 0), 1);
  DestroyWindow(dialog);
}

// A tab control draws its titles in the font WM_SETFONT gives it, and its
// bar grows with the font.
TEST_F(UiDialogs, ATabControlTakesTheFontItIsGiven) {
  HWND dialog = CreateDialogParamW(program(), MAKEINTRESOURCEW(101), 0, nullptr, 0);
  HWND tabs = CreateWindowExW(0, WC_TABCONTROL, u"", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, dialog,
                              static_cast<HMENU>(3003), 0, nullptr);
  ASSERT_NE(tabs, 0u);
  std::u16string titles[] = {u"Объекты", u"Действия"};
  for (int i = 0; i < 2; ++i) {
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    // The item structure wants a writable pointer, so the titles are kept as non-const strings.
    item.pszText = titles[i].data();
    SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  }
  auto* bar = qobject_cast<QTabBar*>(win::ui::WidgetOf(tabs));
  ASSERT_NE(bar, nullptr);
  // With FALSE the message turns the control's rectangle into the page area below the bar, so the
  // top it returns grows with the height of the bar.
  auto page_top = [&] {
    RECT page{0, 0, 300, 200};
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&page));
    return page.top;
  };
  const int top_before = page_top();
  const int width_before = bar->tabRect(0).width();
  LOGFONTW big{};
  // A negative height gives the character height in pixels, so Qt's font has to report 26.
  big.lfHeight = -26;
  big.lfWeight = FW_NORMAL;
  HFONT font = CreateFontIndirectW(&big);
  SendMessageW(tabs, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
  EXPECT_EQ(static_cast<HFONT>(SendMessageW(tabs, WM_GETFONT, 0, 0)), font);
  EXPECT_EQ(bar->font().pixelSize(), 26);
  EXPECT_GT(page_top(), top_before + 8);
  EXPECT_GT(bar->tabRect(0).width(), width_before);
  DestroyWindow(dialog);
  // The control uses the font without owning it, so the font is deleted only after the dialog and
  // its controls are gone.
  DeleteObject(font);
}

}  // namespace
