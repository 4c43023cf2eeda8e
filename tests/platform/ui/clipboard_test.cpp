/*
 * Checks the Win32 clipboard calls against Qt's clipboard, which other programs share. Text goes
 * in as a movable global block through SetClipboardData, which takes over the block when it
 * succeeds, and is read back through GetClipboardData or straight from Qt. The fixture gives each
 * test two windows, one to open the clipboard and one to compete for it, and starts from an
 * emptied, closed clipboard. Setting data needs the order open, empty, set, close, and emptying is
 * what makes the opening window the owner.
 */
#include "platform/ui/clipboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <cstring>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// The block belongs to the caller until SetClipboardData accepts it. The size has to include the
// terminator where one is wanted, so "abc" goes in with 4.
HGLOBAL BlockWith(const void* bytes, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(block), bytes, size);
  GlobalUnlock(block);
  return block;
}

// Stops at the first zero byte or at the end of the block, so an unterminated block is not
// overrun. The copy is taken before the unlock.
std::string Bytes(HANDLE block) {
  auto* data = static_cast<const char*>(GlobalLock(block));
  std::string text(data, strnlen(data, GlobalSize(block)));
  GlobalUnlock(block);
  return text;
}

// Reads to the first zero unit without looking at the block size, so it may only be used on
// terminated text.
std::u16string Wide(HANDLE block) {
  auto* data = static_cast<const char16_t*>(GlobalLock(block));
  std::u16string text(data);
  GlobalUnlock(block);
  return text;
}

std::u16string QtClipboardText() { return ui::FromQString(QGuiApplication::clipboard()->text()); }

class UiClipboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
    other = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_TRUE(OpenClipboard(window));
    ASSERT_TRUE(EmptyClipboard());
    ASSERT_TRUE(CloseClipboard());
  }
  void TearDown() override {
    // Closes what a failed ASSERT may have left open; otherwise the call just fails and the result
    // is ignored.
    CloseClipboard();
    DestroyWindow(window);
    DestroyWindow(other);
  }
  HWND window = 0;
  HWND other = 0;
};

TEST_F(UiClipboard, AnsiTextInTheSystemCodePageReadsBackInBothFormats) {
  const std::u16string text = u"Вирус найден: C:\\Документы\\отчёт.doc\r\n";
  const std::string ansi = AnsiFromWide(text);
  // The byte comparisons below count on this code page, so the test stops here under another one.
  ASSERT_EQ(static_cast<unsigned char>(ansi[0]), 0xC2);  // 'В' in CP1251
  ASSERT_TRUE(OpenClipboard(window));
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(GetClipboardOwner(), window);
  HGLOBAL block = BlockWith(ansi.c_str(), ansi.size() + 1);
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), block);
  ASSERT_TRUE(CloseClipboard());

  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_FALSE(IsClipboardFormatAvailable(2));
  EXPECT_EQ(QtClipboardText(), text);  // other programs see it

  ASSERT_TRUE(OpenClipboard(0));
  HANDLE as_ansi = GetClipboardData(CF_TEXT);
  ASSERT_NE(as_ansi, 0u);
  EXPECT_EQ(Bytes(as_ansi), ansi);
  HANDLE as_wide = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(as_wide, 0u);
  EXPECT_EQ(Wide(as_wide), text);
  // Only CF_TEXT was set; the Unicode form made from it is counted too.
  EXPECT_EQ(CountClipboardFormats(), 2);
  EXPECT_EQ(GetClipboardData(2), 0u);
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(UiClipboard, UnicodeTextReadsAsAnsiWithUnmappedCharactersReplaced) {
  const std::u16string text = u"Ошибка ☺";
  ASSERT_TRUE(OpenClipboard(window));
  ASSERT_TRUE(EmptyClipboard());
  // Eight characters and the terminator at two bytes each make 18 bytes.
  ASSERT_NE(SetClipboardData(CF_UNICODETEXT, BlockWith(text.c_str(), (text.size() + 1) * 2)), 0u);
  EXPECT_EQ(Bytes(GetClipboardData(CF_TEXT)), AnsiFromWide(u"Ошибка ?"));
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(UiClipboard, EverythingButOpeningNeedsTheClipboardOpen) {
  HGLOBAL block = BlockWith("abc", 4);
  SetLastError(0);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), 0u);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(GetClipboardData(CF_TEXT), 0u);
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  // Not taken: the caller still owns it.
  EXPECT_EQ(GlobalSize(block), 4u);
  EXPECT_EQ(GlobalFree(block), 0u);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
}

TEST_F(UiClipboard, ASecondOpenerIsRefusedWhileItIsOpen) {
  ASSERT_TRUE(OpenClipboard(window));
  EXPECT_TRUE(OpenClipboard(window));  // the opener again
  SetLastError(0);
  EXPECT_FALSE(OpenClipboard(other));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetOpenClipboardWindow(), window);
  BOOL opened = TRUE, closed = TRUE;
  // The start values are the opposite of what is expected, so a worker that changed nothing would
  // fail the checks.
  HANDLE set = 1;
  // The window is the one that holds the clipboard open, but the thread differs, and that alone
  // must get the call refused.
  std::thread worker([&] {
    opened = OpenClipboard(window);
    HGLOBAL block = BlockWith("x", 2);
    set = SetClipboardData(CF_TEXT, block);
    if (!set) GlobalFree(block);
    closed = CloseClipboard();
  });
  worker.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(set, 0u);
  EXPECT_FALSE(closed);
  // One close is enough although the window opened it twice.
  ASSERT_TRUE(CloseClipboard());
  EXPECT_TRUE(OpenClipboard(other));
  EXPECT_TRUE(CloseClipboard());
}

TEST_F(UiClipboard, TheClipboardFreesTheBlocksItWasGiven) {
  ASSERT_TRUE(OpenClipboard(window));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL first = BlockWith("one", 4);
  HGLOBAL second = BlockWith("two", 4);
  ASSERT_EQ(SetClipboardData(CF_TEXT, first), first);
  ASSERT_EQ(SetClipboardData(CF_TEXT, second), second);
  // GlobalFlags can be asked about a freed handle, where locking it would not do.
  EXPECT_EQ(GlobalFlags(first), GMEM_INVALID_HANDLE);  // replaced: freed
  EXPECT_EQ(Bytes(GetClipboardData(CF_TEXT)), "two");
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(GlobalFlags(second), GMEM_INVALID_HANDLE);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_EQ(QtClipboardText(), u"");
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(UiClipboard, TextAnotherProgramPutThereIsOffered) {
  QGuiApplication::clipboard()->setText(QString::fromUtf8("Внешний текст"));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  ASSERT_TRUE(OpenClipboard(window));
  EXPECT_EQ(Wide(GetClipboardData(CF_UNICODETEXT)), u"Внешний текст");
  EXPECT_EQ(Bytes(GetClipboardData(CF_TEXT)), AnsiFromWide(u"Внешний текст"));
  // Text set through Qt has no owner window on this side.
  EXPECT_EQ(GetClipboardOwner(), 0u);
  ASSERT_TRUE(CloseClipboard());
}

TEST_F(UiClipboard, TextWithoutTerminatorEndsAtTheBlock) {
  const char16_t chars[4] = {u'т', u'е', u'с', u'т'};
  ASSERT_TRUE(OpenClipboard(window));
  ASSERT_TRUE(EmptyClipboard());
  // Passes 8 bytes with no terminator, so the conversion has to take the length from the block.
  ASSERT_NE(SetClipboardData(CF_UNICODETEXT, BlockWith(chars, sizeof(chars))), 0u);
  EXPECT_EQ(Bytes(GetClipboardData(CF_TEXT)), AnsiFromWide(u"тест"));
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(QtClipboardText(), u"тест");
}

}  // namespace
