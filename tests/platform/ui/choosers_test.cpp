/*
 * Runs the Win32 file and folder choosers against a small temporary folder and checks what they
 * hand back. A test usually stores a lambda in g_answer and then opens a chooser; while that call
 * runs, the shown hook lets the lambda select, type or answer, and then cancels whatever is still
 * open. The checks on buffers, offsets and error codes follow once the call has returned. Tests of
 * application callbacks also record each message they receive and compare the sequence with an
 * expected list. The lambdas and recorders refer to locals of the test, so the globals that hold
 * them are cleared when it ends.
 */
#include "platform/ui/choosers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/modules.h"
#include "platform/paths.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// The current test's script for the chooser; while it is empty, a chooser is cancelled as soon as
// it is shown.
std::function<void(const ChooserRequest&)> g_answer;
// Whatever the answer did, the chooser ends here: a cancel after an answer
// does nothing.
void Answer(const ChooserRequest& request) {
  if (g_answer) g_answer(request);
  // Ends choosers whose answer was refused or never given; without it the dialog call would have
  // nothing to finish it.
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
    // A process id can come round again, so a folder left by an earlier run is removed first.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/report.txt") << "x";
    std::ofstream(folder + "/other.log") << "x";
    windows_folder = LinuxToWindowsPath(folder);
  }
  void TearDown() override {
    // The lambda captures locals of the finished test body by reference, so it must not survive
    // into the next test.
    g_answer = nullptr;
    std::filesystem::remove_all(folder);
  }
  // Builds the request the file tests share. The size is in characters, not bytes, and the
  // structure borrows both the buffer and windows_folder's text, so neither may change or go away
  // while it is in use.
  OPENFILENAMEW Request(WCHAR* buffer, DWORD size, DWORD flags) {
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    // Name and pattern pairs are separated by nulls and the list ends with two: the last written
    // one plus the literal's own terminator.
    ofn.lpstrFilter = u"Отчёты\0*.txt;*.log\0Все файлы\0*.*\0";
    // Counts from 1, so 2 means the second pair; the chooser request reports the same filter as 1,
    // counting from 0.
    ofn.nFilterIndex = 2;
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = size;
    ofn.lpstrInitialDir = windows_folder.c_str();
    ofn.lpstrTitle = u"Выбор отчёта";
    ofn.Flags = flags;
    return ofn;
  }
  // The same folder in two spellings: this one for std::filesystem, the next for the Win32 calls.
  std::string folder;
  std::u16string windows_folder;
};

TEST_F(UiChoosers, OpenGivesThePathItsPartsAndTheFilter) {
  ChooserRequest seen{};
  const std::u16string chosen = windows_folder + u"\\report.txt";
  g_answer = [&](const ChooserRequest& request) {
    // Copied because the request is examined after the dialog call has returned.
    seen = request;
    // A file that must exist and does not is refused; the chooser stays.
    EXPECT_FALSE(AnswerChooser({windows_folder + u"\\missing.txt"}));
    // Filter 0 here comes back as nFilterIndex 1, replacing the 2 the request started with.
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
  // The extra 1 steps over the backslash. For a folder of 40 characters the name starts at 41, and
  // the extension at 48, after "report.".
  EXPECT_EQ(ofn.nFileOffset, windows_folder.size() + 1);
  EXPECT_EQ(std::u16string(buffer + ofn.nFileExtension), u"txt");
  EXPECT_EQ(ofn.nFilterIndex, 1u);
  EXPECT_EQ(std::u16string(title), u"report.txt");
}

TEST_F(UiChoosers, CancelSmallBuffersAndSeveralFiles) {
  WCHAR buffer[MAX_PATH] = {};
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_EXPLORER);
  EXPECT_FALSE(GetOpenFileNameW(&ofn));  // no answer: cancelled
  // Zero tells a cancel apart from a failure, since both make the dialog call return FALSE.
  EXPECT_EQ(CommDlgExtendedError(), 0u);

  g_answer = [&](const ChooserRequest&) { AnswerChooser({windows_folder + u"\\report.txt"}); };
  WCHAR small[8] = {};
  OPENFILENAMEW tight = Request(small, 8, OFN_EXPLORER);
  EXPECT_FALSE(GetOpenFileNameW(&tight));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
  // On this error the first character holds the size needed: the folder, 11 characters for
  // "\report.txt" and 1 for the terminator.
  EXPECT_EQ(static_cast<std::size_t>(small[0]), windows_folder.size() + 12);

  g_answer = [&](const ChooserRequest&) {
    EXPECT_TRUE(AnswerChooser({windows_folder + u"\\report.txt", windows_folder + u"\\other.log"}));
  };
  // Several files come back as the folder, then the bare names, each ended by a null, with one
  // more null closing the list.
  OPENFILENAMEW many = Request(buffer, MAX_PATH, OFN_EXPLORER | OFN_ALLOWMULTISELECT);
  ASSERT_TRUE(GetOpenFileNameW(&many));
  EXPECT_EQ(std::u16string(buffer), windows_folder);
  EXPECT_EQ(many.nFileOffset, windows_folder.size() + 1);
  EXPECT_EQ(std::u16string(buffer + many.nFileOffset), u"report.txt");
  // "report.txt" and its null take 11 characters; "other.log" and its null take 10 more, so the
  // closing null is at 21.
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
  // copy writes no terminator; the zero-filled buffer supplies it. The full path placed here is
  // what the chooser splits into its starting folder and name.
  initial.copy(buffer, initial.size());
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_OVERWRITEPROMPT);
  ofn.lpstrDefExt = u"txt";
  ASSERT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(seen.kind, ChooserKind::kSave);
  EXPECT_EQ(seen.name, u"scan.txt");
  EXPECT_EQ(seen.folder, windows_folder);
  EXPECT_EQ(std::u16string(buffer), windows_folder + u"\\new.txt");
}

// data is the lParam of the BROWSEINFOW, here a pointer to a std::u16string that must outlive the
// dialog. TRUE in the message says the selection is a path string, not an item list.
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
  // The returned list belongs to the caller and is freed once its path has been read.
  CoTaskMemFree(list);
  // With no answer the next chooser is cancelled, which must give a null list.
  g_answer = nullptr;
  EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
}

// ---- Hooks ----------------------------------------------------------------------

struct HookEvent {
  UINT message;
  UINT code;  // for WM_NOTIFY
  std::u16string text;
};
// FileHook writes through this pointer without a check, so it must point to a live vector before a
// chooser with that hook opens.
std::vector<HookEvent>* g_hook_events = nullptr;
OPENFILENAMEW* g_expected_ofn = nullptr;
int g_refusals = 0;  // CDN_FILEOK answers that still refuse

// Asks twice: a call with no buffer returns the length including the terminator, then the second
// fills the text. For "abc" needed is 4 and the result is cut to 3. Zero or a negative reply gives
// an empty string.
std::u16string ChooserText(HWND chooser, UINT message) {
  LRESULT needed = SendMessageW(chooser, message, 0, 0);
  if (needed <= 0) return {};
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  SendMessageW(chooser, message, static_cast<WPARAM>(needed), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(needed - 1));
  return text;
}

std::uintptr_t FileHook(HWND dialog, UINT message, WPARAM, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    EXPECT_EQ(reinterpret_cast<OPENFILENAMEW*>(lparam), g_expected_ofn);
    // The template's controls are there for the hook.
    if (HWND edit = GetDlgItem(dialog, 1001)) SetWindowTextW(edit, u"из шаблона");
    // The text is read back from the control, so the recorded event shows that the template's edit
    // field existed and took the text.
    g_hook_events->push_back({message, 0, GetWindowTextString(GetDlgItem(dialog, 1001))});
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  auto* notice = reinterpret_cast<OFNOTIFYW*>(lparam);
  EXPECT_EQ(notice->lpOFN, g_expected_ofn);
  // The hook gets a child dialog of its own; the chooser that sends the notices and answers CDM_
  // messages is its parent.
  HWND chooser = GetParent(dialog);
  EXPECT_EQ(notice->hdr.hwndFrom, chooser);
  std::u16string text;
  switch (notice->hdr.code) {
    case CDN_FOLDERCHANGE: text = ChooserText(chooser, CDM_GETFOLDERPATH); break;
    case CDN_SELCHANGE: text = ChooserText(chooser, CDM_GETFILEPATH); break;
    case CDN_FILEOK: text = notice->lpOFN->lpstrFile; break;
    default: break;
  }
  g_hook_events->push_back({message, notice->hdr.code, text});
  if (notice->hdr.code == CDN_FILEOK && g_refusals > 0) {
    --g_refusals;
    // A refusal needs both parts: a nonzero message result and TRUE from the hook. Returning FALSE
    // lets the choice through.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 1);
    return TRUE;
  }
  return FALSE;
}

// One refusal is armed, so the first answer is turned down and the second accepted within a single
// dialog call. The expected list also fixes that the answers themselves bring no further selection
// notice.
TEST_F(UiChoosers, FileHookHearsInitThenNotificationsAndMayRefuseTheChoice) {
  std::vector<HookEvent> events;
  g_hook_events = &events;
  g_refusals = 1;
  const std::u16string report = windows_folder + u"\\report.txt";
  const std::u16string other = windows_folder + u"\\other.log";
  bool refused_first = false;
  g_answer = [&](const ChooserRequest&) {
    ChooserView view;
    ASSERT_TRUE(GetChooserView(&view));
    EXPECT_NE(view.hook_dialog, 0u);
    EXPECT_EQ(GetParent(view.hook_dialog), view.window);
    EXPECT_TRUE(SelectInChooser(report));
    refused_first = !AnswerChooser({report});
    EXPECT_TRUE(AnswerChooser({other}));
  };
  WCHAR buffer[MAX_PATH] = {};
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ENABLEHOOK | OFN_ENABLETEMPLATE);
  ofn.lpfnHook = FileHook;
  ofn.hInstance = GetModuleHandleW(nullptr);
  ofn.lpTemplateName = MAKEINTRESOURCEW(700);
  g_expected_ofn = &ofn;
  ASSERT_TRUE(GetOpenFileNameW(&ofn));
  EXPECT_TRUE(refused_first);
  EXPECT_EQ(std::u16string(buffer), other);
  struct Want {
    UINT message;
    UINT code;
    std::u16string text;
  };
  const Want want[] = {
      {WM_INITDIALOG, 0, u"из шаблона"},
      {WM_NOTIFY, CDN_INITDONE, u""},
      {WM_NOTIFY, CDN_FOLDERCHANGE, windows_folder},
      {WM_NOTIFY, CDN_SELCHANGE, report},
      {WM_NOTIFY, CDN_FILEOK, report},  // refused: the chooser stays
      {WM_NOTIFY, CDN_FILEOK, other},
  };
  // Must stop the test on a mismatch, because the loop indexes want by the number of events.
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].message, want[i].message) << i;
    EXPECT_EQ(events[i].code, want[i].code) << i;
    EXPECT_EQ(events[i].text, want[i].text) << i;
  }
  g_hook_events = nullptr;
}

// The request names a template that cannot be found, so the call has to fail with its own error
// code before the hook hears anything.
TEST_F(UiChoosers, MissingHookTemplateFails) {
  std::vector<HookEvent> events;
  g_hook_events = &events;
  WCHAR buffer[MAX_PATH] = {};
  OPENFILENAMEW ofn = Request(buffer, MAX_PATH, OFN_EXPLORER | OFN_ENABLEHOOK | OFN_ENABLETEMPLATE);
  ofn.lpfnHook = FileHook;
  ofn.hInstance = GetModuleHandleW(nullptr);
  ofn.lpTemplateName = MAKEINTRESOURCEW(799);
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_FINDRESFAILURE);
  EXPECT_TRUE(events.empty());
  g_hook_events = nullptr;
}

struct BrowseEvent {
  UINT message;
  // The selected path for BFFM_SELCHANGED, the typed name for BFFM_VALIDATEFAILEDW, otherwise
  // empty.
  std::u16string text;
};
// Travels through the dialog's lParam, so this callback needs no globals; it must stay alive until
// the dialog call returns.
struct BrowseScript {
  std::u16string start;
  std::vector<BrowseEvent> events;
  int keep_open_on_invalid = 1;
};

int ScriptedBrowse(HWND dialog, UINT message, LPARAM lparam, LPARAM data) {
  auto* script = reinterpret_cast<BrowseScript*>(data);
  std::u16string text;
  if (message == BFFM_SELCHANGED) {
    WCHAR path[MAX_PATH] = {};
    EXPECT_TRUE(SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lparam), path));
    text = path;
    // OK only away from the start folder.
    SendMessageW(dialog, BFFM_ENABLEOK, 0, text != script->start);
  } else if (message == BFFM_VALIDATEFAILEDW) {
    text = reinterpret_cast<LPCWSTR>(lparam);
  }
  // Recorded before the messages below are sent: setting the selection can call back in here with
  // BFFM_SELCHANGED, which would otherwise be listed ahead of BFFM_INITIALIZED.
  script->events.push_back({message, text});
  if (message == BFFM_INITIALIZED) {
    SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(script->start.c_str()));
    SendMessageW(dialog, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(u"Выберите папку"));
  }
  // Nonzero keeps the chooser open after an invalid name; zero closes it.
  if (message == BFFM_VALIDATEFAILEDW) return script->keep_open_on_invalid;
  return 0;
}

TEST_F(UiChoosers, FolderCallbackHearsSelectionsControlsOkAndValidatesTypedNames) {
  BrowseScript script;
  script.start = windows_folder + u"\\sub";
  bool refused_while_disabled = false;
  bool kept_open = false;
  g_answer = [&](const ChooserRequest&) {
    ChooserView view;
    ASSERT_TRUE(GetChooserView(&view));
    EXPECT_EQ(view.status, u"Выберите папку");
    EXPECT_EQ(view.selection, script.start);
    EXPECT_FALSE(view.ok_enabled);
    // The callback disabled OK for the start folder, so even an existing folder is refused until
    // the selection moves.
    refused_while_disabled = !AnswerChooser({script.start});
    EXPECT_TRUE(SelectInChooser(windows_folder));
    ASSERT_TRUE(GetChooserView(&view));
    EXPECT_TRUE(view.ok_enabled);
    // False here means the chooser is still open, which the next, valid name relies on.
    kept_open = !TypeInChooser(u"нет такой");
    // The name is resolved against windows_folder, selected just above, so the result equals
    // script.start.
    EXPECT_TRUE(TypeInChooser(u"sub"));  // under the selection
  };
  BROWSEINFOW info{};
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_VALIDATE | BIF_STATUSTEXT;
  info.lpfn = ScriptedBrowse;
  info.lParam = reinterpret_cast<LPARAM>(&script);
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
  ASSERT_NE(list, nullptr);
  WCHAR path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListW(list, path));
  CoTaskMemFree(list);
  EXPECT_EQ(std::u16string(path), script.start);
  EXPECT_TRUE(refused_while_disabled);
  EXPECT_TRUE(kept_open);
  const std::vector<std::pair<UINT, std::u16string>> want = {
      {BFFM_INITIALIZED, u""},
      {BFFM_SELCHANGED, script.start},
      {BFFM_SELCHANGED, windows_folder},
      {BFFM_VALIDATEFAILEDW, u"нет такой"},
  };
  ASSERT_EQ(script.events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(script.events[i].message, want[i].first) << i;
    EXPECT_EQ(script.events[i].text, want[i].second) << i;
  }

  // A zero answer to an invalid name closes the chooser with no folder.
  script.events.clear();
  script.keep_open_on_invalid = 0;
  g_answer = [&](const ChooserRequest&) {
    EXPECT_TRUE(SelectInChooser(windows_folder));
    // True although the name is invalid: the callback's zero closes the chooser, and the dialog
    // call then returns null.
    EXPECT_TRUE(TypeInChooser(u"нет такой"));
  };
  EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
  // Checked first because back() on an empty vector is undefined.
  ASSERT_FALSE(script.events.empty());
  EXPECT_EQ(script.events.back().message, BFFM_VALIDATEFAILEDW);
}

}  // namespace
