// The settings password change dialog on the offscreen platform, driven as
// a user would: the three edits typed, then OK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings_lock.h"
#include "console/password_change.h"
#include "platform/text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/console/console_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

struct Typing {
  std::u16string old_text, new_text, confirm_text;
};
// The inputs and results of a run are globals because Drive is installed as a plain function
// pointer. The test sets this one before it opens the dialog.
Typing g_typing;
std::vector<std::u16string> g_boxes;
// The caption of the OK button after typing and before it, in that order.
std::u16string g_ok_text, g_ok_text_empty;
bool g_old_enabled = false;
std::string g_picture;
HWND g_dialog = 0;

// Called for the password dialog and for the message boxes it raises. It tells them apart by
// control 1094, the edit for the new password, which a box does not have.
void Drive(HWND window) {
  HWND new_edit = win::GetDlgItem(window, 1094);
  if (!new_edit) {
    // A message box: its text kept, closed; the dialog behind it then cancelled.
    char16_t text[1024] = {};
    if (HWND label = win::GetDlgItem(window, 0xFFFF)) win::GetWindowTextW(label, text, 1024);
    g_boxes.push_back(text);
    win::PostMessageW(window, win::WM_COMMAND, win::IDOK, 0);
    // After a refusal the dialog stays open behind the box. Without this cancel RunPasswordChange
    // would not return and the test would hang.
    win::PostMessageW(g_dialog, win::WM_COMMAND, win::IDCANCEL, 0);
    return;
  }
  g_dialog = window;
  HWND ok = win::GetDlgItem(window, win::IDOK);
  // Has to be read before the edits are filled, as typing changes the caption.
  g_ok_text_empty = win::GetWindowTextString(ok);
  g_old_enabled = win::IsWindowEnabled(win::GetDlgItem(window, 1093)) != 0;
  win::SetWindowTextW(win::GetDlgItem(window, 1093), g_typing.old_text.c_str());
  win::SetWindowTextW(new_edit, g_typing.new_text.c_str());
  win::SetWindowTextW(win::GetDlgItem(window, 1104), g_typing.confirm_text.c_str());
  g_ok_text = win::GetWindowTextString(ok);
  if (!g_picture.empty()) win::RenderWindowToPng(window, g_picture.c_str());
  // Posted so that OK is handled after the hook returns, when the texts are all in place.
  win::PostMessageW(window, win::WM_COMMAND, win::IDOK, 0);
}

class PasswordChangeTest : public testing::ConsoleUiTest {
 protected:
  void SetUp() override {
    ConsoleUiTest::SetUp();
    g_boxes.clear();
    // An empty name turns the rendering in Drive off, so a picture is written only by the test
    // that sets one.
    g_picture.clear();
    win::SetDialogShownHook(&Drive);
  }
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    ConsoleUiTest::TearDown();
  }
};

// A right old password and two equal new ones give 1 and replace the string; a failure gives 0 and
// leaves it at "current". With a stored check the old text is tested against that check, and
// "Secret" fails for "secret". With kNoStoredPasswordCheck it is tested against the string passed
// in, so "curren" fails.
TEST_F(PasswordChangeTest, TheOldPasswordIsCheckedAndTheNewOneTypedTwice) {
  const std::u16string wrong_old = u"Введен неправильный старый пароль!";
  const std::u16string mismatch = u"Пароли не соответствуют. Попытайтесь снова, пожалуйста.";
  struct Case {
    const char* what;
    bool check_old;
    std::uint32_t stored;
    Typing typing;
    int result;
    std::u16string password;  // afterwards
    std::u16string box;
  } const cases[] = {
      {"stored check, right old", true, SettingsLockCheck(u"secret"), {u"secret", u"new", u"new"}, 1, u"new", u""},
      {"stored check, wrong old", true, SettingsLockCheck(u"secret"), {u"Secret", u"new", u"new"}, 0, u"current",
       wrong_old},
      {"plain, right old", true, kNoStoredPasswordCheck, {u"current", u"n2", u"n2"}, 1, u"n2", u""},
      {"plain, wrong old", true, kNoStoredPasswordCheck, {u"curren", u"n2", u"n2"}, 0, u"current", wrong_old},
      {"new ones differ", true, kNoStoredPasswordCheck, {u"current", u"a", u"b"}, 0, u"current", mismatch},
      {"no old asked", false, SettingsLockCheck(u"other"), {u"", u"x", u"x"}, 1, u"x", u""},
      {"empty: no password", false, kNoStoredPasswordCheck, {u"", u"", u""}, 1, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_boxes.clear();
    g_typing = c.typing;
    std::u16string password = u"current";
    EXPECT_EQ(RunPasswordChange(&password, c.check_old, c.stored), c.result);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(g_old_enabled, c.check_old);
    EXPECT_EQ(g_ok_text_empty, u"Нет пароля");
    // Either of the two new edits is enough to change the caption; with both empty it keeps saying
    // that there will be no password.
    const bool typed = !c.typing.new_text.empty() || !c.typing.confirm_text.empty();
    EXPECT_EQ(g_ok_text, typed ? u"ОК" : u"Нет пароля");
    if (c.box.empty()) {
      EXPECT_TRUE(g_boxes.empty());
    } else {
      ASSERT_EQ(g_boxes.size(), 1u);
      EXPECT_EQ(g_boxes[0], c.box);
    }
  }
}

TEST_F(PasswordChangeTest, TheDialogRendersWithItsControls) {
  g_picture = orvex::testing::PrivatePath("dialog_172.png");
  g_typing = {u"a", u"b", u"b"};
  std::u16string password = u"a";
  EXPECT_EQ(RunPasswordChange(&password, true, kNoStoredPasswordCheck), 1);
  // Only a lower bound on the file size, so the picture's exact content is not pinned down.
  EXPECT_GT(orvex::testing::ReadFileBytes(g_picture).size(), 1000u);
}

}  // namespace
}  // namespace orvex::console
