// The About window with its signed logo, the start-up scan's parameter
// dialog and the list of infected start-up files, on the offscreen
// platform with our skin on the resource chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/bitmap_loaders.h"
#include "console/dialog_hooks.h"
#include "console/gui_utilities.h"
#include "console/startup_dialogs.h"
#include "platform/text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/console/console_test_support.h"
#include "tests/console/startup_blocks.h"
#include "tests/support/pgp_signer.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::testing::ReadFileBytes;

// Texts of the message boxes that came up during a test, in order of appearance. SetUp empties the
// list, so a test compares it with its own boxes alone.
std::vector<std::u16string> g_boxes;
// The test's script for dialogs that are not message boxes. It stays set after a call, so a test
// can count how often its dialog appears.
std::function<void(HWND)> g_drive;

// Runs whenever a dialog is shown, which is how a test gets control while a modal call such as
// startup_scan blocks. A window with a 0xFFFF label counts as a message box unless it has control
// 1180 (infected list) or 1144 (scan parameters). Those two must stay excluded, or they would be
// answered here before g_drive saw them.
void Drive(HWND window) {
  if (win::GetDlgItem(window, 0xFFFF) && !win::GetDlgItem(window, 1180) && !win::GetDlgItem(window, 1144)) {
    char16_t text[1024] = {};
    win::GetWindowTextW(win::GetDlgItem(window, 0xFFFF), text, 1024);
    g_boxes.push_back(text);
    // Posted rather than sent, so the hook returns first and the box closes from its own message
    // loop.
    win::PostMessageW(window, win::WM_COMMAND, win::IDOK, 0);
    return;
  }
  if (g_drive) g_drive(window);
}

// True when all bytes went out and the close succeeded. fclose comes first in the return
// expression, so the file is closed after a short write too.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Every id of `ids` is a child of the window.
void ExpectControls(HWND window, std::initializer_list<int> ids) {
  // An expectation, not an assertion: one run names all the missing ids, not just the first.
  for (const int id : ids) EXPECT_NE(win::GetDlgItem(window, id), 0u) << "control " << id;
}

class StartupDialogsTest : public testing::ConsoleUiTest {
 protected:
  // The hook goes in last, once the variables it reads are emptied and the skin is on the chain.
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    look_ = testing::LoadLookModule(ORVEX_BIN_DIR "/orvexlook.dll");
    ASSERT_NE(look_, 0u);
    PushResourceModule(look_);
    g_boxes.clear();
    g_drive = nullptr;
    win::SetDialogShownHook(&Drive);
  }
  // The hook goes before the base class tears down, because scripts capture locals of a test body
  // that has already ended. The display depth is reset here since the tests that change it leave
  // it changed.
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    g_drive = nullptr;
    win::SetDisplayDepthForTesting(0);
    ConsoleUiTest::TearDown();
  }
  HMODULE look_ = 0;
};

// ---- About ---------------------------------------------------------------------------------

TEST_F(StartupDialogsTest, TheAboutWindowShowsOnlyALogoSignedWithTheBuildsKey) {
  const std::string good = ReadFileBytes(ORVEX_BIN_DIR "/logo256.dat");
  // Proves that the built logo was found, and keeps the index size() - 3 below in range.
  ASSERT_GT(good.size(), 100u);
  std::string broken = good;
  // One flipped bit leaves the length and the picture as they were, so a refusal can come from the
  // signature alone.
  broken[broken.size() - 3] ^= 0x40;  // inside the signature's s
  // Signs a well-formed file with a key the build does not know, so the key is the reason for the
  // refusal and not the file's shape.
  orvex::testing::TestSigningKey stranger;
  const orvex::testing::Bytes gif(good.begin(), good.end());  // any bytes: the signature is refused first
  const orvex::testing::Bytes foreign_file = orvex::testing::SignedFile(stranger, gif);
  const std::string foreign(foreign_file.begin(), foreign_file.end());
  struct Case {
    const char* what;
    const std::string* file;  // null: no file
    bool logo;
  } const cases[] = {
      {"the build's logo", &good, true},
      {"a broken signature", &broken, false},
      {"signed by another key", &foreign, false},
      {"no logo file", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case wrote; without it the last case would still find the foreign
    // file. The first pass has nothing to remove, so the result is ignored.
    std::remove(Path("logo256.dat").c_str());
    if (c.file) {
      ASSERT_TRUE(WriteBytes(Path("logo256.dat"), *c.file));
    }
    CAboutDlg about;
    ASSERT_TRUE(about.Create(kAboutDialogId, nullptr));
    EXPECT_EQ(about.logo() != 0, c.logo);
    // Handle, visible style and image must agree: a refused logo leaves the control hidden and
    // without a bitmap.
    HWND picture = win::GetDlgItem(about.m_hWnd, 1174);
    EXPECT_EQ((win::GetWindowLongW(picture, win::GWL_STYLE) & win::WS_VISIBLE) != 0, c.logo);
    EXPECT_EQ(win::SendMessageW(picture, win::STM_GETIMAGE, win::IMAGE_BITMAP, 0) != 0, c.logo);
    ExpectControls(about.m_hWnd, {1174, 1009, 1010, 1011, 1110, 1111});
    about.SetVersionTexts(u"Версия базы данных: 1.2", u"Сборка: 7");
    EXPECT_EQ(win::GetWindowTextString(win::GetDlgItem(about.m_hWnd, 1111)), u"Сборка: 7");
    // Drawn for the accepted logo alone, so the later cases do not overwrite the picture whose
    // size is checked after the loop.
    if (c.logo) win::RenderWindowToPng(about.m_hWnd, orvex::testing::PrivatePath("dialog_260.png").c_str());
    about.DestroyWindow();
    EXPECT_EQ(about.logo(), 0u) << "closing deletes the logo";
  }
  EXPECT_GT(ReadFileBytes(orvex::testing::PrivatePath("dialog_260.png")).size(), 1000u);
}

// The limit is 16 bits: 8 takes logo16.dat, while 16 itself already takes logo256.dat.
TEST_F(StartupDialogsTest, BelowSixteenBitsTheAboutWindowTakesTheFewColourLogoAndBackground) {
  EXPECT_EQ(std::u16string(AboutLogoFileName(8)), u"logo16.dat");
  EXPECT_EQ(std::u16string(AboutLogoFileName(16)), u"logo256.dat");
  // The few-colour file is the one logo in the directory. A logo at 8 bits therefore shows which
  // file was opened, and its absence at 32 bits shows that there is no fallback.
  ASSERT_TRUE(WriteBytes(Path("logo16.dat"), ReadFileBytes(ORVEX_BIN_DIR "/logo16.dat")));
  win::SetDisplayDepthForTesting(8);
  ASSERT_EQ(DisplayColorDepth(), 8);
  CAboutDlg about;
  ASSERT_TRUE(about.Create(kAboutDialogId, nullptr));
  EXPECT_NE(about.logo(), 0u);
  EXPECT_NE(about.GetSkinFlags() & kSkinBitmaps, 0u);
  win::RenderWindowToPng(about.m_hWnd, orvex::testing::PrivatePath("dialog_260_16.png").c_str());
  about.DestroyWindow();
  // logo256.dat is not there: at 16 bits and more nothing is shown.
  win::SetDisplayDepthForTesting(32);
  CAboutDlg rich;
  ASSERT_TRUE(rich.Create(kAboutDialogId, nullptr));
  EXPECT_EQ(rich.logo(), 0u);
  rich.DestroyWindow();
}

// The chain is rebuilt with the program's own module, which leaves the skin out but lets the
// window still be created.
TEST_F(StartupDialogsTest, WithoutItsLayoutTheAboutWindowIsOnlyCentred) {
  ResetResourceChainForTesting();
  PushResourceModule(win::GetModuleHandleW(nullptr));
  // A valid logo is in place, so the missing layout is what keeps it from being shown.
  ASSERT_TRUE(WriteBytes(Path("logo256.dat"), ReadFileBytes(ORVEX_BIN_DIR "/logo256.dat")));
  CAboutDlg about;
  ASSERT_TRUE(about.Create(kAboutDialogId, nullptr));
  EXPECT_EQ(about.logo(), 0u);
  EXPECT_EQ(about.GetSkinFlags(), 0u);
  about.DestroyWindow();
}

TEST_F(StartupDialogsTest, TheSplashIsMadeByTheStartUpFunctionsAndGoesWithItsWindow) {
  // Fills the table that Dialogs() returns, so it has to come before the calls through that table.
  InstallStartupDialogs();
  // Over the main window, which is still hidden at that point.
  afx::CWnd owner;
  // Created without WS_VISIBLE and not shown later; the splash has to be visible even over a
  // hidden owner.
  ASSERT_TRUE(owner.CreateEx(0, u"#32770", u"main", win::WS_POPUP, win::RECT{0, 0, 300, 200}, nullptr, 0));
  HWND splash = Dialogs().create_splash(owner.m_hWnd);
  ASSERT_NE(splash, 0u);
  EXPECT_TRUE(win::IsWindowVisible(splash));
  Dialogs().set_splash_version(splash, u"Версия базы данных: 9", u"Сборка: 3");
  EXPECT_EQ(win::GetWindowTextString(win::GetDlgItem(splash, 1110)), u"Версия базы данных: 9");
  // The caller holds a bare handle and no object, so destroying the window is all it does to end
  // the splash.
  EXPECT_TRUE(win::DestroyWindow(splash));
  EXPECT_FALSE(win::IsWindow(splash));
  owner.DestroyWindow();
}

// ---- Start-up scan parameters ----------------------------------------------------------------

struct ComboItem {
  std::u16string text;
  // The row's item data: the value the dialog hands back when this row is selected.
  DWORD value;
};
// Copies the rows out while the dialog is open, since the combo box is gone once the modal call
// returns.
std::vector<ComboItem> ComboItems(HWND combo) {
  std::vector<ComboItem> items;
  const auto count = win::SendMessageW(combo, win::CB_GETCOUNT, 0, 0);
  for (win::WPARAM i = 0; i < static_cast<win::WPARAM>(count); ++i) {
    // CB_GETLBTEXT takes no buffer length, so this array must be longer than the longest row.
    char16_t text[256] = {};
    win::SendMessageW(combo, win::CB_GETLBTEXT, i, reinterpret_cast<win::LPARAM>(text));
    items.push_back({text, static_cast<DWORD>(win::SendMessageW(combo, win::CB_GETITEMDATA, i, 0))});
  }
  return items;
}

TEST_F(StartupDialogsTest, TheStartUpScanDialogListsTheTablesAndHandsBackTheChoice) {
  InstallStartupDialogs();
  std::vector<ComboItem> levels, priorities;
  int level_selected = -1, priority_selected = -1;
  int pick_level = -1, pick_priority = -1;
  // Captures by reference: set once, it reads the current case's picks on each opening and leaves
  // the rows and selections for the checks after the call.
  g_drive = [&](HWND dialog) {
    ExpectControls(dialog, {1144, 1145, win::IDOK, win::IDCANCEL});
    HWND level = win::GetDlgItem(dialog, 1144), priority = win::GetDlgItem(dialog, 1145);
    levels = ComboItems(level);
    priorities = ComboItems(priority);
    level_selected = static_cast<int>(win::SendMessageW(level, win::CB_GETCURSEL, 0, 0));
    priority_selected = static_cast<int>(win::SendMessageW(priority, win::CB_GETCURSEL, 0, 0));
    win::RenderWindowToPng(dialog, orvex::testing::PrivatePath("dialog_435.png").c_str());
    // CB_SETCURSEL raises no CBN_SELCHANGE, so the dialog has to read the selection at OK. A pick
    // of -1 leaves the opening row alone.
    if (pick_level >= 0) win::SendMessageW(level, win::CB_SETCURSEL, static_cast<win::WPARAM>(pick_level), 0);
    if (pick_priority >= 0)
      win::SendMessageW(priority, win::CB_SETCURSEL, static_cast<win::WPARAM>(pick_priority), 0);
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
  };
  struct Case {
    const char* what;
    DWORD level, priority;
    int level_index, priority_index;  // selected at opening
    int pick_level, pick_priority;
    DWORD out_level, out_priority;
    const char16_t* text;
  } const cases[] = {
      {"defaults", kDefaultBootScanLevel, kDefaultBootScanPriority, 4, 2, -1, -1, 0x8000001E, static_cast<DWORD>(-2),
       u"Обычно используемые файлы"},
      {"stored values", 0x800000DC, 0, 1, 0, -1, -1, 0x800000DC, 0, u"Файлы выплняющиеся после входа пользователя"},
      {"unknown values", 5, 7, 4, 2, 6, 3, 0x80000032, static_cast<DWORD>(-15), u"Все зарегистрированные файлы"},
  };
  // The values 5 and 7 match no row, so the dialog opens on the default rows 4 and 2; picking rows
  // 6 and 3 then returns 0x80000032 and -15. The stored pair 0x800000DC and 0 opens on rows 1 and
  // 0 and comes back unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pick_level = c.pick_level;
    pick_priority = c.pick_priority;
    DWORD level = c.level, priority = c.priority;
    std::u16string text;
    // Priority comes before level. Both are DWORD pointers, so the compiler would not notice a
    // swap.
    EXPECT_EQ(Dialogs().startup_scan(0, &priority, &level, &text), win::IDOK);
    EXPECT_EQ(level_selected, c.level_index);
    EXPECT_EQ(priority_selected, c.priority_index);
    EXPECT_EQ(level, c.out_level);
    EXPECT_EQ(priority, c.out_priority);
    EXPECT_EQ(text, c.text);
  }
  // These are the rows from the last case. The assertion protects the indexing up to row 6 below.
  ASSERT_EQ(levels.size(), 7u);
  const DWORD level_values[] = {0x800000D2, 0x800000DC, 0x8000000A, 0x80000014, 0x8000001E, 0x80000028, 0x80000032};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(levels[i].value, level_values[i]);
    // Row texts are consecutive strings: row 0 is 541 and row 6 is 547. A row added in the middle
    // shifts the ids after it.
    EXPECT_EQ(levels[i].text, ConsoleString(541 + i));
  }
  // A literal text as well, because the loop above would also pass if both sides were empty.
  EXPECT_EQ(levels[0].text, u"Файлы выплняющиеся перед входом пользователя");
  ASSERT_EQ(priorities.size(), 4u);
  const std::pair<DWORD, const char16_t*> priority_rows[] = {
      {0, u"Нормально"}, {static_cast<DWORD>(-1), u"Низкий"}, {static_cast<DWORD>(-2), u"Очень низкий"},
      {static_cast<DWORD>(-15), u"При простое"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(priorities[i].value, priority_rows[i].first);
    EXPECT_EQ(priorities[i].text, priority_rows[i].second);
  }
  EXPECT_GT(ReadFileBytes(orvex::testing::PrivatePath("dialog_435.png")).size(), 1000u);

  // Cancel hands nothing back.
  g_drive = [](HWND dialog) { win::PostMessageW(dialog, win::WM_COMMAND, win::IDCANCEL, 0); };
  // Values that are in neither table, so falling back to a default or writing a selection on
  // cancel would show.
  DWORD level = 1, priority = 2;
  std::u16string text = u"kept";
  EXPECT_EQ(Dialogs().startup_scan(0, &priority, &level, &text), win::IDCANCEL);
  EXPECT_EQ(level, 1u);
  EXPECT_EQ(priority, 2u);
  EXPECT_EQ(text, u"kept");
}

// ---- Infected start-up files -------------------------------------------------------------------

std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string bytes;
  // Appends the words in the machine's byte order, as StartupBlock does.
  for (const std::uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

TEST(StartupListTest, OnlyABlockWhoseOffsetsAndListsLieInsideItIsRead) {
  // The payload takes 38 bytes (two strings of 8 characters, their zeros and the closing zero), so
  // the display list starts at 12 + 38 = 50.
  const std::string good = testing::StartupBlock({u"C:\\a.exe", u"C:\\b.dll"}, {u"a.exe: EICAR", u"b.dll: EICAR"});
  // Room for two empty lists, so that in the cases using it the bad offset is what gets refused.
  const std::string two_zeros(4, '\0');
  struct Case {
    const char* what;
    std::string block;
    bool reads;
  } const cases[] = {
      {"good", good, true},
      {"empty lists", Words({12, 12, 14}) + std::string(4, '\0'), true},
      {"shorter than the head", good.substr(0, 11), false},
      {"payload offset past the end", Words({12, 400, 12}) + two_zeros, false},
      {"display offset past the end", Words({12, 12, 0xFFFFFFF0u}) + two_zeros, false},
      {"offset inside the head", Words({12, 4, 12}) + two_zeros, false},
      {"display list cut before its end", good.substr(0, good.size() - 2), false},
      {"payload list without its end", Words({12, 12, 12}) + std::string("a\0b\0", 4), false},
      {"an odd byte at the end", Words({12, 12, 12}) + std::string("a\0\0", 3), false},
  };
  // The offset 0xFFFFFFF0 would wrap if a length of 16 were added in 32 bits. The empty lists pass
  // with one zero character each, at 12 and 14. The odd block ends in half a character, where
  // reading a whole one would run past the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartupInfections list;
    EXPECT_EQ(ParseStartupInfections(c.block.data(), static_cast<DWORD>(c.block.size()), &list), c.reads);
    if (!c.reads) {
      // A refusal leaves nothing behind, even when the first list was readable and the second was
      // cut.
      EXPECT_TRUE(list.payload.empty());
      EXPECT_TRUE(list.display.empty());
    }
  }
  StartupInfections list;
  ASSERT_TRUE(ParseStartupInfections(good.data(), static_cast<DWORD>(good.size()), &list));
  EXPECT_EQ(list.display, (std::vector<std::u16string>{u"a.exe: EICAR", u"b.dll: EICAR"}));
  // The payload stays in its raw form, terminators included, while the display list is split into
  // strings.
  const std::string payload = testing::StringList({u"C:\\a.exe", u"C:\\b.dll"});
  EXPECT_EQ(std::string(list.payload.begin(), list.payload.end()), payload);
  // The size would be enough for a header, so the null pointer itself must be refused.
  EXPECT_FALSE(ParseStartupInfections(nullptr, 40, &list));
}

TEST_F(StartupDialogsTest, TheInfectedListIsRedStaysShownAndTellsAFailedCleaning) {
  InstallStartupDialogs();
  const std::string block = testing::StartupBlock({u"C:\\a.exe"}, {u"C:\\a.exe: EICAR", u"C:\\b.exe: EICAR"});
  std::u16string text;
  win::COLORREF colour = 0;
  bool visible_after_hide = false;
  int shown = 0;
  g_drive = [&](HWND dialog) {
    ++shown;
    ExpectControls(dialog, {1180, win::IDOK, win::IDCANCEL});
    EXPECT_EQ(win::GetWindowTextString(win::GetDlgItem(dialog, win::IDOK)), u"Вылечить сейчас");
    HWND edit = win::GetDlgItem(dialog, 1180);
    text = win::GetWindowTextString(edit);
    // Asks for the colour as the control would when painting: the dialog sets it on the device
    // context it is given, and a memory context lets the test read it back.
    win::HDC dc = win::CreateCompatibleDC(0);
    win::SendMessageW(dialog, win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc), static_cast<win::LPARAM>(edit));
    colour = win::GetTextColor(dc);
    win::DeleteDC(dc);
    // The other flags cancel move, size and order, leaving a bare request to hide, which the
    // dialog must not obey.
    win::SetWindowPos(dialog, 0, 0, 0, 0, 0, win::SWP_HIDEWINDOW | win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOZORDER);
    visible_after_hide = win::IsWindowVisible(dialog) != 0;
    win::RenderWindowToPng(dialog, orvex::testing::PrivatePath("dialog_442.png").c_str());
    // OK starts the cleaning. Its error box comes up through Drive while this dialog is still
    // open, and is recorded there without a second run of this script.
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
  };
  Dialogs().show_boot_infections(0, block.data(), static_cast<DWORD>(block.size()));
  EXPECT_EQ(shown, 1);
  // Lines are joined by CR LF, with none after the last.
  EXPECT_EQ(text, u"C:\\a.exe: EICAR\r\nC:\\b.exe: EICAR");
  EXPECT_EQ(colour, win::RGB(255, 0, 0));
  EXPECT_TRUE(visible_after_hide);
  // No scan module to clean with: the error box, then the dialog closes.
  EXPECT_EQ(g_boxes, (std::vector<std::u16string>{u"Произошла ошибка при запуске orvex.exe"}));
  EXPECT_GT(ReadFileBytes(orvex::testing::PrivatePath("dialog_442.png")).size(), 1000u);

  // A hostile block shows nothing.
  shown = 0;
  // Drops the closing empty string of the display list, so the block is refused before a dialog
  // opens.
  const std::string cut = block.substr(0, block.size() - 2);
  Dialogs().show_boot_infections(0, cut.data(), static_cast<DWORD>(cut.size()));
  EXPECT_EQ(shown, 0);
}

// ---- Bitmap loaders ------------------------------------------------------------------------

TEST_F(StartupDialogsTest, BitmapsLoadFromTheChainOrAModuleByTheTopBitOfTheirId) {
  afx::CBitmap from_chain;
  EXPECT_TRUE(LoadBitmapResource(&from_chain, kGifImage | kAboutFewColoursBackground));
  EXPECT_NE(from_chain.GetSafeHandle(), 0u);
  // A second load into an object that holds a bitmap fails rather than replacing the handle.
  EXPECT_FALSE(LoadBitmapResource(&from_chain, kGifImage | 20040)) << "the object holds one already";
  afx::CBitmap from_module;
  EXPECT_TRUE(LoadBitmapFromModule(&from_module, look_, kGifImage | 20040));
  win::BITMAP info{};
  win::GetObjectW(from_module, sizeof(info), &info);
  EXPECT_EQ(info.bmWidth, 360);
  afx::CBitmap missing;
  // Without the top bit the same number is looked up as a BITMAP resource, although a GIF 20040
  // exists.
  EXPECT_FALSE(LoadBitmapFromModule(&missing, look_, 20040)) << "no BITMAP resource of that id";
  EXPECT_FALSE(LoadBitmapFromModule(&missing, look_, kGifImage | 1));
  EXPECT_EQ(missing.GetSafeHandle(), 0u);
}

}  // namespace
}  // namespace orvex::console
