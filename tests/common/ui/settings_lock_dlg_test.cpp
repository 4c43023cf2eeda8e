/*
 * Drives the password dialog through UnlockSettings with no person at the screen. The fixture
 * registers a hook that runs for each dialog shown; the hook takes the first queued answer, which
 * types, clicks and checks controls, and cancels the dialog when the queue is empty. A test stores
 * the lock with Lock, queues its answers in the order the dialogs will come up, and only then
 * calls UnlockSettings. Queue and counter are globals because the hook is a plain function without
 * a context argument, so SetUp empties both.
 */
#include "common/ui/settings_lock_dlg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/registry_access.h"
#include "common/settings_lock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using namespace win;

std::vector<std::function<void(HWND)>> g_answers;
int g_shown = 0;
void AnswerNext(HWND dialog) {
  ++g_shown;
  // A dialog nobody planned for is still counted and then cancelled, so the test fails on its
  // count instead of waiting in the dialog.
  if (g_answers.empty()) {
    EndDialog(dialog, IDCANCEL);
    return;
  }
  // The answer is copied and taken off the queue before it runs: its click on OK can bring up the
  // message box, which enters this hook again and must find the next answer in front.
  auto answer = g_answers.front();
  g_answers.erase(g_answers.begin());
  answer(dialog);
}

void Type(HWND dialog, const char16_t* text) { SetDlgItemTextW(dialog, kSettingsLockPasswordEdit, text); }
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// A failed ASSERT leaves only this helper, so the calling test is marked as failed but runs on.
void Lock(const char16_t* password) {
  HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, kProductRootKey, &key, KEY_ALL_ACCESS), 0);
  RegCloseKey(key);
  CommonSettings s;
  CommonSettingsDefaults(&s);
  s.LockSettings = 1;
  s.LockPassword = SettingsLockCheck(password);
  ASSERT_EQ(SaveCommonSettings(&s, kCommonGroupLock), 1);
}

class SettingsLockDialog : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    SetDialogShownHook(AnswerNext);
    InitSettingsLock();
    InstallSettingsLockPrompt();
    g_answers.clear();
    g_shown = 0;
  }
  void TearDown() override {
    SetSettingsLockPrompt(nullptr);
    RootedTest::TearDown();
  }
};

TEST_F(SettingsLockDialog, WithTheLockOffNothingIsShown) {
  EXPECT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(g_shown, 0);
}

TEST_F(SettingsLockDialog, TheRightPasswordUnlocksUntilRelocked) {
  Lock(u"пароль");
  g_answers.push_back([](HWND dialog) {
    EXPECT_EQ(GetWindowTextString(dialog), u"Защита безопасности антивирусной системы ORVEX");
    HWND ok = GetDlgItem(dialog, IDOK);
    EXPECT_FALSE(IsWindowEnabled(ok));  // nothing typed yet
    HWND edit = GetDlgItem(dialog, kSettingsLockPasswordEdit);
    EXPECT_EQ(SendMessageW(edit, EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
    LOGFONTW font{};
    GetObjectW(static_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)), sizeof(font), &font);
    EXPECT_EQ(std::u16string(font.lfFaceName), u"Tahoma");
    Type(dialog, u"пароль");
    EXPECT_TRUE(IsWindowEnabled(ok));
    Click(dialog, IDOK);
  });
  EXPECT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(g_shown, 1);
  EXPECT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(g_shown, 1);  // no second question
  RelockSettings();
  EXPECT_EQ(UnlockSettings(), 0);  // asked again; the hook cancels
  EXPECT_EQ(g_shown, 2);
}

TEST_F(SettingsLockDialog, AWrongPasswordThenCancelLeavesTheSettingsLocked) {
  Lock(u"пароль");
  g_answers.push_back([](HWND dialog) {
    Type(dialog, u"не тот");
    Click(dialog, IDOK);
  });
  g_answers.push_back([](HWND box) {
    EXPECT_EQ(GetWindowTextString(box), u"Защита безопасности антивирусной системы ORVEX");
    EXPECT_EQ(GetWindowTextString(GetDlgItem(box, 0xFFFF)), u"Неверный пароль.");
    EXPECT_NE(GetDlgItem(box, IDRETRY), 0u);
    Click(box, IDCANCEL);
  });
  EXPECT_EQ(UnlockSettings(), 0);
  EXPECT_EQ(SettingsUnlocked(), 0);
  EXPECT_EQ(g_shown, 2);
}

TEST_F(SettingsLockDialog, RetrySelectsTheTextForASecondTry) {
  Lock(u"secret");
  g_answers.push_back([](HWND dialog) {
    Type(dialog, u"wrong");
    Click(dialog, IDOK);  // the box comes up and is answered with Retry
    HWND edit = GetDlgItem(dialog, kSettingsLockPasswordEdit);
    // Both start at 9, a value the message must overwrite; "wrong" has 5 characters, so a full
    // selection runs from 0 to 5.
    DWORD start = 9, end = 9;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 5u);
    EXPECT_EQ(GetFocus(), edit);
    EXPECT_TRUE(IsWindow(dialog));
    Type(dialog, u"secret");
    Click(dialog, IDOK);
  });
  g_answers.push_back([](HWND box) { Click(box, IDRETRY); });
  EXPECT_EQ(UnlockSettings(), 1);
  // One password dialog and one box: Retry goes back to the open dialog and does not show a new
  // one.
  EXPECT_EQ(g_shown, 2);
}

TEST_F(SettingsLockDialog, TwoPasswordsWithTheSameCheckValueBothOpen) {
  Lock(u"a");
  // The check is 16 bits: find another text with the same value.
  std::uint16_t target = SettingsLockCheck(u"a");
  std::u16string other;
  // The candidates run from "x0" to "x999999", far more than the 65,536 values 16 bits can hold;
  // the assertion below catches a search without a match.
  for (int i = 0; i < 1000000 && other.empty(); ++i) {
    std::string digits = "x" + std::to_string(i);
    std::u16string candidate(digits.begin(), digits.end());
    if (SettingsLockCheck(candidate.c_str()) == target) other = candidate;
  }
  ASSERT_FALSE(other.empty());
  // Capturing by reference works because the answer runs inside UnlockSettings, while other is
  // still alive.
  g_answers.push_back([&](HWND dialog) {
    Type(dialog, other.c_str());
    Click(dialog, IDOK);
  });
  EXPECT_EQ(UnlockSettings(), 1);
}

}  // namespace
}  // namespace orvex
