#include "platform/ui/choosers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/paths.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

std::function<void(const ChooserRequest&)> g_answer;
// Whatever the answer did, the chooser ends here: a cancel after an answer
// does nothing.
void Answer(const ChooserRequest& request) {
  if (g_answer) g_answer(request);
  CancelChooser();
}

class UiChoosers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    SetChooserShownHook(Answer);
  }
  void SetUp() override {
    // Tests run side by side in processes of their own: a folder each.
    folder = ::testing::TempDir() + "orvex_choosers_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/report.txt") << "x";
    std::ofstream(folder + "/other.log") << "x";
    windows_folder = LinuxToWindowsPath(folder);
  }
  void TearDown() override {
    g_answer = nullptr;
    std::filesystem::remove_all(folder);
  }
  OPENFILENAMEW Request(WCHAR* buffer, DWORD size, DWORD flags) {
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFilter = u"Отчёты\0*.txt;*.log\0Все файлы\0*.*\0";
    ofn.nFilterIndex = 2;
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = size;
    ofn.lpstrInitialDir = windows_folder.c_str();
    ofn.lpstrTitle = u"Выбор отчёта";
    ofn.Flags = flags;
    return ofn;
  }
  std::string folder;
  std::u16string windows_folder;
};

TEST_F(UiChoosers, OpenGivesThePathItsPartsAndTheFilter) {
  ChooserRequest seen{};
  const std::u16string chosen = windows_folder + u"\\report.txt";
  g_answer = [&](const ChooserRequest& request) {
    seen = request;
    // A file that must exist and does not is refused; the chooser stays.
    EXPECT_FALSE(AnswerChooser({windows_folder + u"\\missing.txt"}));
    EXPECT_TRUE(AnswerChooser({chosen}, 0));
  };
  WCHAR buffer[MAX_PATH] = {};
  WCHAR title[MAX_PATH] = {};
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_FILEMUSTEXIST | OFN_EXPLORER);
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = MAX_PATH;
  ASSERT_TRUE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(seen.kind, ChooserKind::kOpen);
  EXPECT_EQ(seen.title, u"Выбор отчёта");
  EXPECT_EQ(seen.folder, windows_folder);
  EXPECT_EQ(seen.filters, (std::vector<std::u16string>{u"Отчёты (*.txt *.log)", u"Все файлы (*.*)"}));
  EXPECT_EQ(seen.filter_index, 1);
  EXPECT_EQ(std::u16string(buffer), chosen);
  EXPECT_EQ(ofn.nFileOffset, windows_folder.size() + 1);
  EXPECT_EQ(std::u16string(buffer + ofn.nFileExtension), u"txt");
  EXPECT_EQ(ofn.nFilterIndex, 1u);
  EXPECT_EQ(std::u16string(title), u"report.txt");
}

TEST_F(UiChoosers, CancelSmallBuffersAndSeveralFiles) {
  WCHAR buffer[MAX_PATH] = {};
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_EXPLORER);
  EXPECT_FALSE(GetOpenFileNameW(&ofn));  // no answer: cancelled
  EXPECT_EQ(CommDlgExtendedError(), 0u);

  g_answer = [&](const ChooserRequest&) { AnswerChooser({windows_folder + u"\\report.txt"}); };
  WCHAR small[8] = {};
  OPENFILENAMEW tight = Request(small, 8, OFN_EXPLORER);
  EXPECT_FALSE(GetOpenFileNameW(&tight));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
  EXPECT_EQ(static_cast<std::size_t>(small[0]), windows_folder.size() + 12);

  g_answer = [&](const ChooserRequest&) {
    EXPECT_TRUE(AnswerChooser({windows_folder + u"\\report.txt", windows_folder + u"\\other.log"}));
  };
  OPENFILENAMEW many = Request(buffer, MAX_PATH, OFN_EXPLORER | OFN_ALLOWMULTISELECT);
  ASSERT_TRUE(GetOpenFileNameW(&many));
  EXPECT_EQ(std::u16string(buffer), windows_folder);
  EXPECT_EQ(many.nFileOffset, windows_folder.size() + 1);
  EXPECT_EQ(std::u16string(buffer + many.nFileOffset), u"report.txt");
  EXPECT_EQ(std::u16string(buffer + many.nFileOffset + 11), u"other.log");
  EXPECT_EQ(buffer[many.nFileOffset + 21], 0);
}

TEST_F(UiChoosers, SaveAddsTheDefaultExtension) {
  ChooserRequest seen{};
  g_answer = [&](const ChooserRequest& request) {
    seen = request;
    AnswerChooser({windows_folder + u"\\new"});
  };
  WCHAR buffer[MAX_PATH] = {};
  std::u16string initial = windows_folder + u"\\scan.txt";
  initial.copy(buffer, initial.size());
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_OVERWRITEPROMPT);
  ofn.lpstrDefExt = u"txt";
  ASSERT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(seen.kind, ChooserKind::kSave);
  EXPECT_EQ(seen.name, u"scan.txt");
  EXPECT_EQ(seen.folder, windows_folder);
  EXPECT_EQ(std::u16string(buffer), windows_folder + u"\\new.txt");
}

int BrowseCallback(HWND dialog, UINT message, LPARAM, LPARAM data) {
  if (message == BFFM_INITIALIZED)
    SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(reinterpret_cast<const std::u16string*>(data)->c_str()));
  return 0;
}

TEST_F(UiChoosers, FolderChooserStartsWhereTheCallbackSaysAndGivesAnItemList) {
  ChooserRequest seen{};
  std::u16string sub = windows_folder + u"\\sub";
  g_answer = [&](const ChooserRequest& request) {
    seen = request;
    EXPECT_TRUE(AnswerChooser({sub}));
  };
  WCHAR name[MAX_PATH] = {};
  BROWSEINFOW info{};
  info.pszDisplayName = name;
  info.lpszTitle = u"Папка для отчётов";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = BrowseCallback;
  info.lParam = reinterpret_cast<LPARAM>(&windows_folder);
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(seen.kind, ChooserKind::kFolder);
  EXPECT_EQ(seen.title, u"Папка для отчётов");
  EXPECT_EQ(seen.folder, windows_folder);
  WCHAR path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListW(list, path));
  EXPECT_EQ(std::u16string(path), sub);
  EXPECT_EQ(std::u16string(name), u"sub");
  CoTaskMemFree(list);
  g_answer = nullptr;
  EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
}

}  // namespace
