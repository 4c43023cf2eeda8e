// The information panel against the real kernel service and the scripted
// one, on the offscreen platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "common/strings.h"
#include "console/info_panel.h"
#include "console/kernel_link.h"
#include "platform/global_memory.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/clipboard.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::ClipboardText;
using orvex::console::testing::ServiceChild;
using orvex::console::testing::WriteInstallDir;

// Checks how information text from the kernel service becomes list rows, first in the parser alone
// and then in a live panel. The panel tests start a child service, connect one link to it, call
// Fill or send a refresh message, and read the rows back from the list control. The fixture holds
// the link, service and windows, and a service must be started and greeted before a fill can
// succeed.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// A tab decides the kind of row: with one the row has two columns and data 0, without one it is a
// heading whose data is a colour. Escape and the letter after it are left out of the text; B makes
// a heading bold, X changes nothing. A carriage return ends a row instead of separating two, so
// two of them give two empty rows and not three.
TEST(InfoTextTest, LinesBecomeHeadingsAndTwoColumnRows) {
  const std::u16string long_column(200, u'x');
  struct Case {
    std::u16string text;
    std::vector<InfoRow> rows;
  } const cases[] = {
      {u"\x1B" u"BСистема\r", {{u"Система", u"", kColorListBold}}},
      {u"Память\t512 МБ\r", {{u"Память", u"512 МБ", 0}}},
      {u"Заголовок\r", {{u"Заголовок", u"", kColorListNormal}}},
      {u"\x1B" u"Xскрыто\tдва\r", {{u"скрыто", u"два", 0}}},
      {u"первая\rпоследняя", {{u"первая", u"", kColorListNormal}, {u"последняя", u"", kColorListNormal}}},
      {u"\r\r", {{u"", u"", kColorListNormal}, {u"", u"", kColorListNormal}}},
      {long_column + u"\t" + long_column, {{std::u16string(127, u'x'), std::u16string(127, u'x'), 0}}},
      {u"а\tб\tв\r", {{u"а", u"б\tв", 0}}},
      {u"\x1B", {{u"", u"", kColorListNormal}}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<InfoRow> rows = ParseInfoText(c.text.c_str(), c.text.size());
    ASSERT_EQ(rows.size(), c.rows.size()) << win::Utf8FromWide(c.text);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, c.rows[i].first) << win::Utf8FromWide(c.text);
      EXPECT_EQ(rows[i].second, c.rows[i].second) << win::Utf8FromWide(c.text);
      EXPECT_EQ(rows[i].data, c.rows[i].data) << win::Utf8FromWide(c.text);
    }
  }
  // The text ends at its terminator or at the count given.
  const char16_t cut[] = u"один\rдва\0три";
  // Twelve units reach past the embedded zero at index 8, so the text ends there and три gives no
  // row. A count of 3 ends inside the first word.
  EXPECT_EQ(ParseInfoText(cut, 12).size(), 2u);
  EXPECT_EQ(ParseInfoText(cut, 3).front().first, u"оди");
  EXPECT_TRUE(ParseInfoText(nullptr, 5).empty());
}

struct QuietHost : KernelLinkHost {
  bool StartupFinished() override { return true; }
  bool HasModulePanel(DWORD) override { return false; }
  DWORD ShowModuleEvent(const std::uint8_t*, DWORD, const ModuleEventDescriptor&, std::uint32_t*) override {
    return kStatusNotHandled;
  }
  DWORD ShowModuleMessage(DWORD, const char16_t*, DWORD, DWORD answer, DWORD, DWORD) override { return answer; }
  void OnBootInfections(const void*, DWORD) override {}
  DWORD OnSamplesWaiting() override { return 0; }
  void OnLinkLost() override {}
  DWORD RelayCall(DWORD, DWORD, const void*, DWORD, void*, DWORD* reply_length, DWORD*) override {
    *reply_length = 0;
    return kStatusNotHandled;
  }
};

// Brings the expected text into the code page of the clipboard bytes. Two bytes for each UTF-16
// unit and one for the terminator are reserved.
std::string CodePage(const std::u16string& text) {
  std::vector<char> bytes(text.size() * 2 + 1);
  WideToAnsi(text.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  return bytes.data();
}

class InfoPanelTest : public testing::ConsoleUiTest {
 protected:
  // The parent must exist before the panel is created in it, and the panel needs the link before a
  // refresh message can fill it.
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(WriteInstallDir(root()));
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 500, 400}, nullptr, 0));
    ASSERT_TRUE(panel_.CreatePanel(&parent_));
    panel_.set_link(&link_);
  }
  // Runs even when SetUp stopped half way, hence the tests of the window handles. The script
  // variable lives in this process and would otherwise be inherited by the children of later
  // tests.
  void TearDown() override {
    link_.Close();
    service_.Kill();
    unsetenv("SCRIPT_SYSTEM_INFO");
    if (panel_.m_hWnd) panel_.DestroyWindow();
    if (parent_.m_hWnd) parent_.DestroyWindow();
    RootedTest::TearDown();
  }
  void StartReal() {
    ASSERT_TRUE(service_.StartAndWait(orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("err.txt")),
                                      Path("out.txt")));
    Connect();
  }
  void StartScripted(const char* script) {
    // Set before the child starts, as a process gets its environment at its start. The child is
    // this same binary, sent to the scripted service by its arguments.
    setenv("SCRIPT_SYSTEM_INFO", script, 1);
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram("/proc/self/exe", {"--orvex-child", "scripted_service"}, Path("out.txt"),
                                     Path("err.txt")),
        Path("out.txt")));
    Connect();
  }
  void Connect() {
    ASSERT_TRUE(link_.Open());
    std::uint32_t accepted = 0;
    ASSERT_EQ(link_.Hello(&accepted), 0u);
  }
  std::vector<InfoRow> Rows() {
    std::vector<InfoRow> rows;
    for (int i = 0; i < panel_.list().GetItemCount(); ++i)
      rows.push_back({panel_.list().GetItemText(i, 0), panel_.list().GetItemText(i, 1),
                      static_cast<std::uint32_t>(panel_.list().GetItemData(i))});
    return rows;
  }
  QuietHost host_;
  // Holds a pointer to host_, which is declared first and so is destroyed after the link.
  KernelLink link_{&host_};
  ServiceChild service_;
  afx::CWnd parent_;
  CInfoPanel panel_;
};

TEST_F(InfoPanelTest, TheRealServiceFillsTheListAndTheLastLineShows) {
  StartReal();
  ASSERT_TRUE(panel_.Fill(link_));
  const std::vector<InfoRow> rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, u"Система");
  EXPECT_EQ(rows[0].data, kColorListBold);
  EXPECT_EQ(rows[1].first, u"Ядро");
  EXPECT_EQ(rows[1].second.rfind(u"Linux ", 0), 0u);
  EXPECT_EQ(rows[1].data, 0u);
  EXPECT_EQ(rows[2].first, u"Архитектура");
  // The last line has no carriage return after it.
  EXPECT_EQ(rows[3].first, u"Узел");
  EXPECT_FALSE(rows[3].second.empty());
  EXPECT_NE(panel_.last_fill(), 0u);
}

TEST_F(InfoPanelTest, ScriptedLinesGiveHeadingsRowsAndTheirCopy) {
  StartScripted("lines");
  ASSERT_TRUE(panel_.Fill(link_));
  const std::vector<InfoRow> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].first, u"Система");
  EXPECT_EQ(rows[0].data, kColorListBold);
  EXPECT_EQ(rows[1].first, u"Память");
  EXPECT_EQ(rows[1].second, u"512 МБ");
  EXPECT_EQ(rows[1].data, 0u);
  EXPECT_EQ(rows[2].first, u"Процессор");
  EXPECT_EQ(rows[3].data, kColorListNormal);
  EXPECT_EQ(rows[4].second, u"строка");
  // The second column takes the width the first leaves.
  win::RECT client{};
  panel_.list().GetClientRect(&client);
  EXPECT_EQ(panel_.list().SendMessage(win::LVM_GETCOLUMNWIDTH, 0) + panel_.list().SendMessage(win::LVM_GETCOLUMNWIDTH, 1),
            client.right);
  // A click on button 1006 copies the list. A heading is copied without a tab, a two-column row
  // with one, and each row ends in CR LF.
  panel_.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(1006, win::BN_CLICKED), 0);
  EXPECT_EQ(ClipboardText(),
            CodePage(u"Система\r\nПамять\t512 МБ\r\nПроцессор\tx86\r\nБез столбцов\r\nКонец\tстрока\r\n"));
}

TEST_F(InfoPanelTest, AnUnterminatedFloodIsCutToOneRowOf127Characters) {
  StartScripted("flood");
  ASSERT_TRUE(panel_.Fill(link_));
  const std::vector<InfoRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, std::u16string(127, u'Ж'));
  EXPECT_EQ(rows[0].data, kColorListNormal);
}

TEST_F(InfoPanelTest, AFailedFillLeavesTheListEmptyAndIsTriedAgain) {
  StartScripted("lines");
  ASSERT_TRUE(panel_.Fill(link_));
  ASSERT_FALSE(Rows().empty());
  // Kept to show that a failed fill clears the rows but leaves the time of the last good one as it
  // was.
  const DWORD filled = panel_.last_fill();
  link_.Close();
  service_.Kill();
  EXPECT_FALSE(panel_.Fill(link_));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(panel_.last_fill(), filled);
}

TEST_F(InfoPanelTest, TheModuleFailingCountsAsNoFill) {
  StartScripted("gone");
  // The connection and the greeting succeed here; it is the fill that fails, and last_fill stays
  // at 0.
  EXPECT_FALSE(panel_.Fill(link_));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(panel_.last_fill(), 0u);
}

TEST_F(InfoPanelTest, ARefreshRefillsOnlyAfterAMinute) {
  StartScripted("lines");
  // The tick count may be young on a fresh machine: the first fill needs a
  // minute since 0.
  ::win::ShiftTickCountForTesting(61000);
  // The first parameter tells the panel whether it is on show: 1 allows a fill, 0 does not.
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  const DWORD first = panel_.last_fill();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(Rows().size(), 5u);
  panel_.SendMessage(WM_PANEL_REFRESH, 0, 0);
  EXPECT_EQ(panel_.last_fill(), first);  // not on show
  ::win::ShiftTickCountForTesting(30000);
  // Only 30 seconds have been added since the first fill, so the rows are not fetched again.
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel_.last_fill(), first);
  ::win::ShiftTickCountForTesting(31000);
  // 30000 and 31000 make 61 seconds since the first fill, past the minute. The shift at the end
  // takes back 61000 + 30000 + 31000 = 122000, so later tests see the real tick count.
  panel_.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_NE(panel_.last_fill(), first);
  EXPECT_EQ(Rows().size(), 5u);
  ::win::ShiftTickCountForTesting(-122000);
}

}  // namespace
}  // namespace orvex::console
