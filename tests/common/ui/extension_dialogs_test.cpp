#include "common/ui/extension_dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

using namespace win;

std::vector<std::function<void(HWND)>> g_answers;
void AnswerNext(HWND dialog) {
  if (g_answers.empty()) {
    EndDialog(dialog, IDCANCEL);
    return;
  }
  auto answer = g_answers.front();
  g_answers.erase(g_answers.begin());
  answer(dialog);
}

class AddExtensionDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetDialogShownHook(AnswerNext);
  }
};

TEST_F(AddExtensionDialog, OkOnlyWithTextAndTheTextIsKeptToTenCharacters) {
  CAddExtensionDlg dialog;
  g_answers.push_back([](HWND hwnd) {
    EXPECT_EQ(GetWindowTextString(hwnd), u"Добавление нового расширения");
    HWND ok = GetDlgItem(hwnd, IDOK);
    EXPECT_FALSE(IsWindowEnabled(ok));
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"docx");
    EXPECT_TRUE(IsWindowEnabled(ok));
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"");
    EXPECT_FALSE(IsWindowEnabled(ok));
    // The edit takes at most ten characters.
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"abcdefghijklm");
    EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kAddExtensionEdit)), u"abcdefghij");
    SendMessageW(ok, BM_CLICK, 0, 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.m_extension, u"abcdefghij");
}

TEST_F(AddExtensionDialog, CancelKeepsNothing) {
  CAddExtensionDlg dialog;
  g_answers.push_back([](HWND hwnd) {
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"exe");
    SendMessageW(GetDlgItem(hwnd, IDCANCEL), BM_CLICK, 0, 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_TRUE(dialog.m_extension.empty());
}

}  // namespace
}  // namespace orvex
