/*
 * Runs the add dialog and the extension editor modally and plays the user from a script:
 * AnswerNext, hooked to the showing of a dialog, takes the next function from g_answers and lets
 * it fill in and click. An answer for a nested dialog or message box must therefore be queued
 * before the click that opens it. The editor tests start from three default extensions and zeroed
 * settings. They compare the rows on screen with the editor's own m_added and m_removed while it
 * is open, and with the settings after it has closed, which change on OK and stay as they were on
 * Cancel.
 */
#include "common/ui/extension_dialogs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <memory>

#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

using namespace win;

// First in, first out. The hook is a plain function that gets nothing but the window, so the queue
// has to be global, and an answer left over from one test would go to the first dialog of the
// next.
std::vector<std::function<void(HWND)>> g_answers;
void AnswerNext(HWND dialog) {
  // A dialog that no test expected is cancelled. Otherwise DoModal would wait for input that never
  // comes and the test would hang.
  if (g_answers.empty()) {
    EndDialog(dialog, IDCANCEL);
    return;
  }
  // The answer is copied out and erased before it runs. It may queue more answers and open a
  // nested dialog, which enters this function again: a reference into the vector could dangle, and
  // an entry still in the queue would be played twice.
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
    // OK has to follow the text in both directions, so it is checked with the edit empty, filled
    // and emptied again.
    EXPECT_FALSE(IsWindowEnabled(ok));
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"docx");
    EXPECT_TRUE(IsWindowEnabled(ok));
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"");
    EXPECT_FALSE(IsWindowEnabled(ok));
    // The edit takes at most ten characters.
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"abcdefghijklm");
    // The limit also holds for text set by a message and not typed: of the thirteen letters a to
    // m, the first ten stay.
    EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kAddExtensionEdit)), u"abcdefghij");
    SendMessageW(ok, BM_CLICK, 0, 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.m_extension, u"abcdefghij");
}

TEST_F(AddExtensionDialog, CancelKeepsNothing) {
  CAddExtensionDlg dialog;
  g_answers.push_back([](HWND hwnd) {
    // There is text in the edit when Cancel is clicked, so an empty m_extension afterwards shows
    // that typing alone does not fill it.
    SetDlgItemTextW(hwnd, kAddExtensionEdit, u"exe");
    SendMessageW(GetDlgItem(hwnd, IDCANCEL), BM_CLICK, 0, 0);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_TRUE(dialog.m_extension.empty());
}

// ---- The editor ------------------------------------------------------------------

std::vector<std::u16string> Items(HWND list) {
  std::vector<std::u16string> items;
  int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    // The buffer takes 31 characters and the terminator, well above the ten that the add dialog
    // lets through.
    WCHAR buffer[32] = {};
    LVITEMW item{};
    item.pszText = buffer;
    item.cchTextMax = 32;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    items.push_back(buffer);
  }
  return items;
}

// Reads just the first `count` entries, each up to its terminating zero; whatever lies behind them
// in the array is ignored.
std::vector<std::u16string> Entries(const ExtensionList& list) {
  std::vector<std::u16string> entries;
  for (std::uint32_t i = 0; i < list.count; ++i) entries.push_back(list.entries[i].text);
  return entries;
}

// SendMessageW returns only after the button's handler has finished, including any modal dialog it
// opened. The tests can therefore check the outcome on the next line.
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// Sets the state of the given row and clears no other row itself. The tests still rely on the row
// becoming the only selected one: with row 0 selected, selecting row 2 and deleting removes row 2
// alone.
void Select(HWND list, int row) {
  LVITEMW item{};
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// The add dialog's answer: the text, then OK.
std::function<void(HWND)> Type(std::u16string text) {
  // The text is captured by value because the answer runs long after Type has returned. The
  // caption check catches an answer that reaches some other dialog.
  return [text](HWND add) {
    EXPECT_EQ(GetWindowTextString(add), u"Добавление нового расширения");
    SetDlgItemTextW(add, kAddExtensionEdit, text.c_str());
    Click(add, IDOK);
  };
}

class ExtensionEditor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetDialogShownHook(AnswerNext);
  }
  void SetUp() override {
    // Drops answers that a failed test may have left behind.
    g_answers.clear();
    std::memset(defaults, 0, sizeof(defaults));
    std::strcpy(defaults[0].extension, "EXE");
    defaults[0].groups = kExtensionGroupAlways;
    std::strcpy(defaults[1].extension, "ZIP");
    defaults[1].groups = kExtensionGroupArchive;
    std::strcpy(defaults[2].extension, "DBX");
    defaults[2].groups = kExtensionGroupMailbox;
    table = DefaultExtensionTable{3, defaults};
    settings = std::make_unique<ScanSettings>();
    // The zeroes make every extension list empty and terminate every entry in advance. Tests that
    // preset entries depend on that.
    std::memset(settings.get(), 0, sizeof(ScanSettings));
    // The groups decide which defaults are active: EXE in any case, ZIP because archives are on,
    // while DBX stays out because mailboxes are off. The editor thus opens with EXE and ZIP.
    settings->targets[kTargetArch].enable = 1;
    settings->targets[kTargetMbx].enable = 0;
    // The editor keeps working on this object: tests change the settings after this call and the
    // editor shows those changes when it opens. Both the settings and the table have to outlive
    // DoModal.
    editor.SetSettings(settings.get());
    editor.SetDefaultTable(&table);
  }
  // Runs the editor with `steps` as the answer to its own showing.
  std::intptr_t Run(std::function<void(HWND)> steps) {
    // The editor is the first dialog to appear, so its steps go in front of any answers already
    // queued.
    g_answers.insert(g_answers.begin(), std::move(steps));
    std::intptr_t result = editor.DoModal();
    // An answer still in the queue means that a dialog the test expected was never shown.
    EXPECT_TRUE(g_answers.empty());
    return result;
  }
  DefaultExtensionEntry defaults[3];
  DefaultExtensionTable table{};
  std::unique_ptr<ScanSettings> settings;
  CExtensionEditorDlg editor;
};

TEST_F(ExtensionEditor, ShowsTheActiveDefaultsAndTheirLabels) {
  EXPECT_EQ(Run([](HWND hwnd) {
              EXPECT_EQ(GetWindowTextString(hwnd), u"Редактор расширений");
              HWND list = GetDlgItem(hwnd, kExtensionEditorList);
              // DBX is in the table but not in the list, as its group is switched off.
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"EXE", u"ZIP"}));
              EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kExtensionEditorLabel)),
                        u"Расширения файлов для сканирования:");
              EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kExtensionEditorNoExtension)),
                        u"Сканировать по расширениям");
              EXPECT_EQ(IsDlgButtonChecked(hwnd, kExtensionEditorAllFiles), BST_UNCHECKED);
              // The first item is selected, so deleting is possible.
              EXPECT_EQ(SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_SELECTED), static_cast<LRESULT>(LVIS_SELECTED));
              EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, kExtensionEditorDelete)));
              Click(hwnd, IDCANCEL);
            }),
            IDCANCEL);
}

TEST_F(ExtensionEditor, RemovingAndAddingADefaultGoesThroughTheRemovedList) {
  EXPECT_EQ(Run([this](HWND hwnd) {
              HWND list = GetDlgItem(hwnd, kExtensionEditorList);
              Select(list, 0);
              Click(hwnd, kExtensionEditorDelete);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"ZIP"}));
              // A deleted default is remembered as removed, since the default table itself is not
              // changed.
              EXPECT_EQ(Entries(editor.m_removed), (std::vector<std::u16string>{u"EXE"}));
              // Typed in lower case, it still matches the removed EXE. Adding it only cancels the
              // removal, so both lists end up empty.
              g_answers.push_back(Type(u"exe"));
              Click(hwnd, kExtensionEditorAdd);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"EXE", u"ZIP"}));
              EXPECT_TRUE(editor.m_removed.count == 0);
              EXPECT_TRUE(editor.m_added.count == 0);
              // A new one goes to the added list, upper case, and is selected.
              g_answers.push_back(Type(u"doc"));
              Click(hwnd, kExtensionEditorAdd);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"DOC", u"EXE", u"ZIP"}));
              // A search from -1 starts at the first row, so 0 means that DOC, sorted to the top,
              // is the selected one.
              EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
              // Deleting the last item selects the one before.
              Select(list, 2);
              Click(hwnd, kExtensionEditorDelete);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"DOC", u"EXE"}));
              // Row 2 of three was deleted, so the selection falls back to row 1, EXE, now the
              // last.
              EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
              Click(hwnd, IDOK);
            }),
            IDOK);
  // Only differences from the defaults are stored: DOC is new and ZIP is gone, while EXE, deleted
  // and added back, appears in neither list.
  EXPECT_EQ(Entries(settings->added), (std::vector<std::u16string>{u"DOC"}));
  EXPECT_EQ(Entries(settings->removed), (std::vector<std::u16string>{u"ZIP"}));
}

TEST_F(ExtensionEditor, TheDeleteKeyInTheListDeletesThroughTheEditor) {
  EXPECT_EQ(Run([this](HWND hwnd) {
              HWND list = GetDlgItem(hwnd, kExtensionEditorList);
              Select(list, 1);
              // The key goes to the list and not to the dialog. The entry in m_removed shows that
              // the editor did the deleting; a list that merely dropped its own row would leave
              // m_removed empty.
              SendMessageW(list, WM_KEYDOWN, 0x2E /* Delete */, 0);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"EXE"}));
              EXPECT_EQ(Entries(editor.m_removed), (std::vector<std::u16string>{u"ZIP"}));
              Click(hwnd, IDOK);
            }),
            IDOK);
  EXPECT_EQ(Entries(settings->removed), (std::vector<std::u16string>{u"ZIP"}));
}

TEST_F(ExtensionEditor, AllFilesModeShowsTheExcludedList) {
  // copy() writes the three letters without a terminator; the zeroed settings supply it.
  std::u16string(u"TMP").copy(settings->excluded.entries[0].text, 3);
  settings->excluded.count = 1;
  EXPECT_EQ(Run([](HWND hwnd) {
              HWND list = GetDlgItem(hwnd, kExtensionEditorList);
              // Checking "all files" puts "*" in the added list.
              SendMessageW(GetDlgItem(hwnd, kExtensionEditorAllFiles), BM_CLICK, 0, 0);
              EXPECT_EQ(IsDlgButtonChecked(hwnd, kExtensionEditorAllFiles), BST_CHECKED);
              // The active defaults EXE and ZIP leave the list, which now shows what is excluded.
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"TMP"}));
              EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kExtensionEditorLabel)),
                        u"Исключить из просмотра файлы со следующими расширениями:");
              EXPECT_EQ(GetWindowTextString(GetDlgItem(hwnd, kExtensionEditorNoExtension)),
                        u"Не сканировать по расширениям");
              // Added now, the extension is excluded; "*" is not.
              g_answers.push_back(Type(u"log"));
              Click(hwnd, kExtensionEditorAdd);
              // The add dialog accepts "*" and closes with OK, but the editor adds no row for it.
              g_answers.push_back(Type(u"*"));
              Click(hwnd, kExtensionEditorAdd);
              // The excluded list in its own order.
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"TMP", u"LOG"}));
              // Files without extension: the empty entry of the excluded list.
              Click(hwnd, kExtensionEditorNoExtension);
              EXPECT_EQ(IsDlgButtonChecked(hwnd, kExtensionEditorNoExtension), BST_CHECKED);
              Click(hwnd, IDOK);
            }),
            IDOK);
  // "*" got here through the check box. LOG is missing because in this mode additions go to the
  // excluded list.
  EXPECT_EQ(Entries(settings->added), (std::vector<std::u16string>{u"*"}));
  EXPECT_EQ(Entries(settings->excluded), (std::vector<std::u16string>{u"TMP", u"LOG", u""}));
}

TEST_F(ExtensionEditor, The301stAddedExtensionIsRefused) {
  // Fills the list to its limit with distinct names: i = 0 gives XAA, i = 27 gives XBB. The two
  // letters repeat only after 676 names.
  for (std::uint32_t i = 0; i < kExtensionListMax; ++i) {
    std::u16string text = u"X" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26 % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
    text.copy(settings->added.entries[i].text, text.size());
  }
  settings->added.count = kExtensionListMax;
  EXPECT_EQ(Run([](HWND hwnd) {
              // The next dialog is the error box and not the add dialog, so the limit is checked
              // before a text is asked for.
              g_answers.push_back([](HWND box) {
                EXPECT_EQ(GetWindowTextString(box), u"Ошибка!");
                // 0xFFFF is -1 in 16 bits, the id of the static control that holds a message box's
                // text.
                EXPECT_EQ(GetWindowTextString(GetDlgItem(box, 0xFFFF)), u"Максимум (расширений выбрано.");
                Click(box, IDOK);
              });
              Click(hwnd, kExtensionEditorAdd);
              Click(hwnd, IDOK);
            }),
            IDOK);
  EXPECT_EQ(settings->added.count, kExtensionListMax);
}

TEST_F(ExtensionEditor, DefaultEmptiesTheListsOnYesOnlyAndCancelKeepsTheSettings) {
  std::u16string(u"DOC").copy(settings->added.entries[0].text, 3);
  settings->added.count = 1;
  std::u16string(u"ZIP").copy(settings->removed.entries[0].text, 3);
  settings->removed.count = 1;
  EXPECT_EQ(Run([this](HWND hwnd) {
              HWND list = GetDlgItem(hwnd, kExtensionEditorList);
              // The defaults EXE and ZIP, less the removed ZIP, plus the added DOC.
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"DOC", u"EXE"}));
              g_answers.push_back([](HWND box) {
                EXPECT_EQ(GetWindowTextString(box), u"Использовать расширения по умолчанию?");
                // The first answer is No and must leave the rows alone; only the second round,
                // with Yes, resets them.
                Click(box, IDNO);
              });
              Click(hwnd, kExtensionEditorDefault);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"DOC", u"EXE"}));
              g_answers.push_back([](HWND box) { Click(box, IDYES); });
              Click(hwnd, kExtensionEditorDefault);
              EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"EXE", u"ZIP"}));
              EXPECT_TRUE(editor.m_added.count == 0 && editor.m_removed.count == 0);
              Click(hwnd, IDCANCEL);
            }),
            IDCANCEL);
  // Yes emptied only the editor's own m_added and m_removed. These reach the settings on OK, so
  // after Cancel both presets are still there.
  EXPECT_EQ(Entries(settings->added), (std::vector<std::u16string>{u"DOC"}));
  EXPECT_EQ(Entries(settings->removed), (std::vector<std::u16string>{u"ZIP"}));
}

}  // namespace
}  // namespace orvex
