// The held downloads' table: the notices and answers as bytes, the table
// the popup keeps from them, and the size and time texts.
#include <gtest/gtest.h>

#include <QImage>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "platform/timeapi.h"
#include "plugins/ngrd_ui/download_popup.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "platform/ui/menus.h"
#include "platform/ui/shellapi.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

// Tests the table of held downloads first on its own, as notices go in and replies come out, then
// with its window, tray icon, row menu and details dialog. The table tests build a notice with
// Notice, pass it through Send and read the result back with CopyRecord or Records. An id of -1
// opens a download, a known id updates it, and a downloaded count of -1 ends it. In the window
// tests a notice changes the table at once, but the controls follow only when messages are pumped,
// so PumpPendingMessages has to come between Send and a check of the window.
extern char** environ;

namespace orvex::ngrd {
namespace {

// Copies with memcpy because the offset need not suit T's alignment. The caller must have sized
// the vector to at least offset + sizeof(value).
template <typename T>
void PutAt(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// Builds a notice with defaults, so a test sets only what it varies. Everything else stays zero:
// process_id is 0, and a shorter text ends in a null. A URL of kNoticePathChars characters or more
// fills its field and leaves no terminator.
DownloadNotice Notice(std::int32_t id, std::int32_t downloaded, std::int32_t total,
                      const std::u16string& url = u"http://host/dir/file.zip?x=1") {
  DownloadNotice notice{};
  notice.size = sizeof(notice);
  // The limit counts characters and memcpy counts bytes, hence the factor 2: the default URL has
  // 28 characters and copies 56 bytes.
  std::memcpy(notice.url, url.data(), std::min<std::size_t>(url.size(), kNoticePathChars) * 2);
  notice.id = id;
  notice.downloaded = downloaded;
  notice.total = total;
  notice.start_tick = win::GetTickCount();
  notice.flags = kNoticeNameFromPath;
  notice.actions = kActionPassive | kActionAbort;
  return notice;
}

DownloadReply Send(CDownloadPopup& popup, const DownloadNotice& notice) {
  DownloadReply reply;
  // Filled with 0xAB first, so that a word Update leaves unwritten cannot pass for a 0 command or
  // a valid id.
  std::memset(&reply, 0xAB, sizeof(reply));
  popup.Update(notice, &reply);
  return reply;
}

TEST(DownloadNotice, ReadsBackFromTheBytesAtEveryOffset) {
  std::vector<std::uint8_t> bytes(1136, 0);
  PutAt<std::uint32_t>(bytes, 0, 1136);
  PutAt<char16_t>(bytes, 4, u'h');
  // The field starts at 4 and holds 260 two-byte characters: 4 + 259 * 2 = 522, and downloaded
  // follows at 524.
  PutAt<char16_t>(bytes, 522, u'z');  // the URL's last character
  PutAt<std::int32_t>(bytes, 524, 5000);
  PutAt<std::int32_t>(bytes, 528, -1);
  PutAt<std::uint32_t>(bytes, 532, 0x01020304);
  PutAt<std::int32_t>(bytes, 536, 77);
  PutAt<std::uint32_t>(bytes, 540, 4242);
  PutAt<std::uint32_t>(bytes, 544, 1);
  PutAt<std::uint32_t>(bytes, 548, 3);
  PutAt<char16_t>(bytes, 552, u'/');
  // 552 + 259 * 2 = 1070, so the user agent begins right after it, at 1072.
  PutAt<char16_t>(bytes, 1070, u'e');
  bytes[1072] = 'M';
  // 1072 + 63 = 1135, the last byte of the 64-byte user agent and of the whole notice.
  bytes[1135] = 'q';
  DownloadNotice notice;
  std::memcpy(&notice, bytes.data(), sizeof(notice));
  EXPECT_EQ(notice.size, 1136u);
  EXPECT_EQ(notice.url[0], u'h');
  EXPECT_EQ(notice.url[259], u'z');
  EXPECT_EQ(notice.downloaded, 5000);
  EXPECT_EQ(notice.total, -1);
  EXPECT_EQ(notice.start_tick, 0x01020304u);
  EXPECT_EQ(notice.id, 77);
  EXPECT_EQ(notice.process_id, 4242u);
  EXPECT_EQ(notice.flags, 1u);
  EXPECT_EQ(notice.actions, 3u);
  EXPECT_EQ(notice.application[0], u'/');
  EXPECT_EQ(notice.application[259], u'e');
  EXPECT_EQ(notice.user_agent[0], 'M');
  EXPECT_EQ(notice.user_agent[63], 'q');
  std::vector<std::uint8_t> back(1136);
  std::memcpy(back.data(), &notice, sizeof(notice));
  // Going back must give the same 1136 bytes, including those never set above, so no part of the
  // struct may lie outside the layout.
  EXPECT_EQ(back, bytes);
}

TEST(DownloadReply, WritesItsThreeWords) {
  const DownloadReply reply{12, -1, 2};
  std::uint8_t bytes[12];
  std::memcpy(bytes, &reply, sizeof(reply));
  // Each word is four bytes with the lowest first, and -1 is four 0xFF bytes.
  const std::uint8_t expected[12] = {12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 12), 0);
}

// An input and the exact text it must give, shared by the size and the time table.
struct UnitCase {
  std::uint64_t value;
  const char16_t* text;
};

TEST(DownloadUnits, SizesAndTimesPickTheirRow) {
  // A unit is kept up to and including 2048 of itself: 2048 stays in bytes and 2049 becomes 2.0 of
  // the next. The decimal is cut, not rounded: 3583 / 1024 = 3.499 shows as 3.4.
  const UnitCase sizes[] = {
      {0, u"0 б"},
      {2048, u"2048 б"},
      {2049, u"2.0 Кб"},
      {3583, u"3.4 Кб"},
      {2097152, u"2048.0 Кб"},
      {2097153, u"2.0 Мб"},
      {500ull * 1048576 + 524288, u"500.5 Мб"},  // past 429 MB, where 32 bits overflow
      {3ull * 1024 * 1048576, u"3072.0 Мб"},
  };
  for (const UnitCase& size : sizes)
    EXPECT_EQ(std::u16string(FormatSize(size.value).GetString()), size.text) << size.value;
  // Here too the upper limit still belongs to the smaller unit: 60 stays in seconds, 3600 is 60:00
  // minutes and 86400 is 24:00 hours. 3661 seconds is 1:01 hours, with the last second dropped,
  // and 302400 / 86400 gives 3.5 days.
  const UnitCase times[] = {
      {0, u"0 сек."},         {60, u"60 сек."},         {90, u"1:30 мин."},
      {3600, u"60:00 мин."},  {3661, u"1:01 час(ов)"},  {86400, u"24:00 час(ов)"},
      {3 * 86400, u"3.0 дней"}, {3 * 86400 + 43200, u"3.5 дней"},
  };
  for (const UnitCase& time : times)
    EXPECT_EQ(std::u16string(FormatTime(time.value).GetString()), time.text) << time.value;
}

TEST(DownloadTable, ANewDownloadGetsTheNextIdAndItsRecord) {
  CDownloadPopup popup;
  DownloadNotice notice = Notice(-1, 100, 1000);
  const char agent[] = "Fetcher/1.0";
  // sizeof(agent) takes the terminating null along.
  std::memcpy(notice.user_agent, agent, sizeof(agent));
  const std::u16string app = u"/usr/bin/fetcher";
  // Only the characters are copied; the zeroed field behind them supplies the null.
  std::memcpy(notice.application, app.data(), app.size() * 2);
  const DownloadReply first = Send(popup, notice);
  EXPECT_EQ(first.size, 12u);
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.command, 0u);
  // A total of -1 means the size is not known; it does not keep the download from getting an id.
  EXPECT_EQ(Send(popup, Notice(-1, 0, -1)).id, 2);
  DownloadRecord record;
  ASSERT_TRUE(popup.CopyRecord(1, &record));
  // kNoticeNameFromPath takes the last part of the path and leaves out the query, so "?x=1" is not
  // in the name.
  EXPECT_EQ(std::u16string(record.name), u"file.zip");
  EXPECT_EQ(std::u16string(record.url), u"http://host/dir/file.zip?x=1");
  EXPECT_EQ(std::u16string(record.application), app);
  EXPECT_EQ(std::u16string(record.user_agent), u"Fetcher/1.0");
  EXPECT_EQ(record.downloaded, 100);
  EXPECT_EQ(record.total, 1000);
  EXPECT_EQ(record.actions, 3u);
  // 15 is the four lowest change bits together. With no window to take them over, they stay set.
  EXPECT_EQ(record.changes, 15u);
  EXPECT_EQ(popup.Records().size(), 2u);
}

TEST(DownloadTable, EdgeCasesOfTheNotices) {
  CDownloadPopup popup;
  ASSERT_EQ(Send(popup, Notice(-1, 0, 2000)).id, 1);
  // A count above the total raises the total.
  EXPECT_EQ(Send(popup, Notice(1, 5000, 2000)).id, 1);
  DownloadRecord record;
  ASSERT_TRUE(popup.CopyRecord(1, &record));
  // The second notice said 5000 of 2000, so the total follows the count and a share above 100%
  // cannot arise.
  EXPECT_EQ(record.total, 5000);
  // An id not in the table changes nothing and answers -1.
  const DownloadReply unknown = Send(popup, Notice(9, 10, 20));
  EXPECT_EQ(unknown.id, -1);
  EXPECT_EQ(unknown.command, 0u);
  EXPECT_EQ(popup.Records().size(), 1u);
  // An ended notice for an unknown id changes nothing either.
  EXPECT_EQ(Send(popup, Notice(9, -1, 20)).id, -1);
  // Without the path flag the name is the URL, cut to 31 characters.
  DownloadNotice whole = Notice(-1, 0, -1, u"http://a-rather-long-host.example/path/to/x.bin");
  // With the flag cleared the name is no longer taken from the path.
  whole.flags = 0;
  const std::int32_t id = Send(popup, whole).id;
  ASSERT_TRUE(popup.CopyRecord(id, &record));
  EXPECT_EQ(std::u16string(record.name), u"http://a-rather-long-host.examp");
  // The end removes the record and answers its id.
  EXPECT_EQ(Send(popup, Notice(1, -1, 0)).id, 1);
  // A missing id makes CopyRecord return false, which the later tests use to see that a download
  // is gone.
  EXPECT_FALSE(popup.CopyRecord(1, &record));
  ASSERT_TRUE(popup.CopyRecord(id, &record));
  EXPECT_TRUE(record.changes & kChangedPlace);
}

TEST(DownloadTable, IdsWrapToOneAfterTheLargest) {
  CDownloadPopup popup;
  // This is the largest 32-bit signed value. Counting on would reach negative numbers, where -1
  // already means a new download in a notice and an unknown one in a reply.
  popup.SetNextId(0x7FFFFFFF);
  EXPECT_EQ(Send(popup, Notice(-1, 0, -1)).id, 0x7FFFFFFF);
  EXPECT_EQ(Send(popup, Notice(-1, 0, -1)).id, 1);
}

TEST(DownloadTable, AChosenCommandIsHandedOutOnce) {
  CDownloadPopup popup;
  ASSERT_EQ(Send(popup, Notice(-1, 0, 100)).id, 1);
  // The command waits in the record until the download's next notice, whose reply carries it and
  // clears it. The second notice therefore gets none, and one choice cannot abort twice.
  popup.SetPendingCommand(1, kCommandAbort);
  EXPECT_EQ(Send(popup, Notice(1, 10, 100)).command, kCommandAbort);
  EXPECT_EQ(Send(popup, Notice(1, 20, 100)).command, kCommandNone);
}

TEST(DownloadTable, TextsThatFillTheirFieldsAreKeptWhole) {
  CDownloadPopup popup;
  // All three texts fill their fields to the last character, so the notice holds no terminator for
  // them. Reading must stop at the field's length, and the record needs room for a null of its
  // own, because the checks below read up to one.
  DownloadNotice notice = Notice(-1, 0, -1, std::u16string(kNoticePathChars, u'u'));
  for (char16_t& c : notice.application) c = u'a';
  std::memset(notice.user_agent, 'g', sizeof(notice.user_agent));
  const std::int32_t id = Send(popup, notice).id;
  DownloadRecord record;
  ASSERT_TRUE(popup.CopyRecord(id, &record));
  EXPECT_EQ(std::u16string(record.url), std::u16string(260, u'u'));
  EXPECT_EQ(std::u16string(record.application), std::u16string(260, u'a'));
  // The agent is bytes in the notice and wide characters in the record.
  EXPECT_EQ(std::u16string(record.user_agent), std::u16string(64, u'g'));
}

TEST(DownloadTable, SpeedAndRemainingTimeFollowTheCount) {
  CDownloadPopup popup;
  DownloadNotice notice = Notice(-1, 0, 10000000);
  // Setting the start 2 seconds back gives a measurable speed without sleeping.
  notice.start_tick = win::GetTickCount() - 2000;
  const std::int32_t id = Send(popup, notice).id;
  notice.id = id;
  notice.downloaded = 2000000;
  Send(popup, notice);
  DownloadRecord record;
  ASSERT_TRUE(popup.CopyRecord(id, &record));
  // About 1 MB/s over 2 s, with 8 MB left.
  EXPECT_GT(record.speed, 900000u);
  // At least 2000 ms have passed, so 2000000 bytes give at most 1000000 a second. The lower bound
  // leaves about 0.2 s for a slow run: 2000000 / 2.2 is about 909000.
  EXPECT_LE(record.speed, 1000000u);
  EXPECT_GE(record.remaining, 8u);
  // 8000000 bytes are left: 8 seconds at 1000000 a second and 8.9 at 900000.
  EXPECT_LE(record.remaining, 9u);
}

// A real process of the test's own, for the handle the record keeps.
pid_t StartSleeper() {
  pid_t pid = 0;
  // argv takes pointers to writable characters, so the texts are arrays rather than literals.
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  // posix_spawn returns an error number, not -1. The function turns a failure into 0, which is no
  // child's pid, and the callers assert on it.
  if (posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

TEST(DownloadTable, ADownloadWhoseProcessEndedIsRemovedByThePoll) {
  CDownloadPopup popup;
  const pid_t pid = StartSleeper();
  ASSERT_GT(pid, 0);
  DownloadNotice notice = Notice(-1, 0, -1);
  notice.process_id = static_cast<std::uint32_t>(pid);
  const std::int32_t id = Send(popup, notice).id;
  // One without a process is tied to ours and never polled away.
  const std::int32_t own = Send(popup, Notice(-1, 0, -1)).id;
  // The child is still running, so this poll must keep its record.
  popup.PollProcesses();
  DownloadRecord record;
  EXPECT_TRUE(popup.CopyRecord(id, &record));
  kill(pid, SIGKILL);
  // A killed child stays a zombie that still holds its pid until it is waited for, so the wait has
  // to come before the poll.
  waitpid(pid, nullptr, 0);
  popup.PollProcesses();
  EXPECT_FALSE(popup.CopyRecord(id, &record));
  EXPECT_TRUE(popup.CopyRecord(own, &record));
}

TEST(DownloadTable, EightSendersLoseAndDoubleNoRecord) {
  CDownloadPopup popup;
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::int32_t>> ids(kSenders);
  // Reads the table all the time the senders change it, so Records runs against Update from nine
  // threads in total.
  std::thread reader([&] {
    while (!stop) popup.Records();
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::int32_t id = Send(popup, Notice(-1, 0, 1000)).id;
        // Each sender appends to its own inner vector, and the outer one is never resized, so the
        // lists need no lock.
        ids[s].push_back(id);
        Send(popup, Notice(id, i, 1000));
        // Odd rounds end their download: 100 of 200 for each sender, which leaves 8 * 100 = 800
        // records.
        if (i % 2) Send(popup, Notice(id, -1, 1000));
      }
    });
  for (std::thread& sender : senders) sender.join();
  stop = true;
  reader.join();
  std::set<std::int32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // A set drops duplicates, so 1600 entries prove that no id was given out twice, even after
  // others were removed.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(popup.Records().size(), static_cast<std::size_t>(kSenders * kEach / 2));
}

// A separate suite with a fixture, since GoogleTest does not let TEST and TEST_F share a suite
// name.
class DownloadModule : public orvex::testing::RootedTest {};

TEST_F(DownloadModule, ControlExFeedsTheTableAndWritesTheReply) {
  CNgrdUiModule module;
  const DownloadNotice notice = Notice(-1, 0, 100);
  // Four bytes longer than the reply, to show below that nothing is written past its 12 bytes.
  std::uint8_t out[16];
  std::memset(out, 0xAB, sizeof(out));
  // Goes in as the buffer's size and comes back as the number of bytes written.
  DWORD length = sizeof(out);
  DWORD result = 0;
  ASSERT_EQ(module.ControlEx(0, 0, kDownloadNotice, &notice, sizeof(notice), out, &length, &result), kStatusOk);
  EXPECT_EQ(length, 12u);
  // The words are size 12, id 1 and command 0.
  const std::uint8_t expected[12] = {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 12), 0);
  EXPECT_EQ(out[12], 0xAB);
  EXPECT_EQ(module.popup().Records().size(), 1u);
}

// ---- The popup window ------------------------------------------------------------

std::u16string Text(win::HWND window) {
  // Zeroed, so a window without text gives an empty string; a text is cut at 511 characters.
  char16_t text[512] = {};
  win::GetWindowTextW(window, text, 512);
  return text;
}

// Pumps the GUI thread until `done` or `seconds` have passed.
template <typename Done>
bool PumpUntil(Done done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // The condition is tested only after pumping, because what it waits for happens in message
    // handlers. The pause below keeps the loop from taking a whole core.
    win::PumpPendingMessages();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gives each test a real popup with a small parent window, after StartUi has run once for the
// suite. TearDown closes the popup while its parent still exists and checks that no tray icon
// outlives it. Tests may close the popup themselves, so a second ClosePopup has to be harmless.
class DownloadPopupWindow : public orvex::testing::RootedTest {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  void SetUp() override {
    RootedTest::SetUp();
    // Five pixels square at -10, -10, so it lies outside the primary screen.
    parent_ = win::CreateWindowExW(0, u"Static", u"", win::WS_POPUP, -10, -10, 5, 5, 0, 0, 0, nullptr);
    // A fatal failure in SetUp keeps the test body from running without a popup.
    ASSERT_TRUE(popup_.CreatePopup(parent_));
  }
  void TearDown() override {
    popup_.ClosePopup();
    EXPECT_TRUE(win::ui::testing::TrayIcons().empty());
    win::DestroyWindow(parent_);
  }
  win::HWND parent_ = 0;
  CDownloadPopup popup_;
};

TEST_F(DownloadPopupWindow, RowsShowTheirTextsAndSitAtTheLowerRight) {
  DownloadNotice sized = Notice(-1, 0, 3 * 1048576, u"http://host/get/big.iso?session=4");
  sized.start_tick = win::GetTickCount() - 1000;
  const std::int32_t first = Send(popup_, sized).id;
  sized.id = first;
  sized.downloaded = 1048576;
  Send(popup_, sized);
  DownloadNotice open = Notice(-1, 0, -1, u"http://host/stream");
  open.start_tick = win::GetTickCount() - 2000;
  const std::int32_t second = Send(popup_, open).id;
  open.id = second;
  open.downloaded = 4096;
  Send(popup_, open);
  win::PumpPendingMessages();

  DownloadRecord one, two;
  ASSERT_TRUE(popup_.CopyRecord(first, &one));
  ASSERT_TRUE(popup_.CopyRecord(second, &two));
  // Pumping brought the controls up to date and cleared the change bits.
  EXPECT_EQ(one.changes, 0u);
  for (win::HWND control : one.controls) ASSERT_NE(control, 0u);
  // 1048576 bytes are 1024 KB, below the limit of 2048, so the count stays in KB while the total
  // of 3 MB is shown in MB.
  EXPECT_EQ(Text(one.controls[0]), u"big.iso (1024.0 Кб/3.0 Мб)");
  // rfind from position 0 asks whether the text starts this way; what follows depends on the
  // clock. With a known total the line shows the time left, without one the speed, as in the
  // second row.
  EXPECT_EQ(Text(one.controls[1]).rfind(u"Осталось ", 0), 0u);
  // The bar's position is the byte count itself, not a percentage.
  EXPECT_EQ(win::SendMessageW(one.controls[2], win::PBM_GETPOS, 0, 0), 1048576);
  EXPECT_EQ(Text(two.controls[0]), u"stream (4.0 Кб)");
  EXPECT_EQ(Text(two.controls[1]).rfind(u"Скорость: ", 0), 0u);
  // The second row sits one row below the first.
  win::RECT a{}, b{};
  win::GetWindowRect(one.controls[0], &a);
  win::GetWindowRect(two.controls[0], &b);
  EXPECT_GT(b.top, a.top);
  afx::CString tip;
  // A tool is found by the popup and the download's id.
  popup_.tooltip().GetText(tip, &popup_, static_cast<win::UINT_PTR>(first));
  // 1048576 of 3145728 bytes is 33.3%, cut to 33.
  EXPECT_EQ(std::u16string(tip.GetString()).rfind(u"Файл: big.iso\nЗагружено: 33% (1024.0 Кб/3.0 Мб)", 0), 0u);
  EXPECT_EQ(popup_.tooltip().GetToolCount(), 2);

  // Lower right of the work area, 5 pixels in, shown and topmost.
  win::RECT work{}, frame{};
  win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &work, 0);
  win::GetWindowRect(popup_.window(), &frame);
  EXPECT_EQ(frame.right, work.right - 5);
  EXPECT_EQ(frame.bottom, work.bottom - 5);
  EXPECT_TRUE(win::IsWindowVisible(popup_.window()));
  EXPECT_NE(win::GetWindowLongW(popup_.window(), win::GWL_EXSTYLE) & static_cast<win::LONG>(win::WS_EX_TOPMOST), 0);

  const std::string path = orvex::testing::PrivatePath("download_popup.png");
  ASSERT_TRUE(win::RenderWindowToPng(popup_.window(), path.c_str()));
  EXPECT_FALSE(QImage(QString::fromStdString(path)).isNull());

  // The end of the first: its controls and tool-tip go, the second moves up.
  Send(popup_, Notice(first, -1, 0));
  win::PumpPendingMessages();
  // The handles come from the copy made earlier, as the record itself is gone.
  EXPECT_FALSE(win::IsWindow(one.controls[0]));
  EXPECT_FALSE(win::IsWindow(one.controls[2]));
  EXPECT_EQ(popup_.tooltip().GetToolCount(), 1);
  win::RECT moved{}, shrunk{};
  win::GetWindowRect(two.controls[0], &moved);
  win::GetWindowRect(popup_.window(), &shrunk);
  // Measured from the window's top, because the window also shrinks and its top moves down. The
  // second row must now stand exactly where the first one stood.
  EXPECT_EQ(moved.top - shrunk.top, a.top - frame.top);
  EXPECT_EQ(shrunk.bottom, work.bottom - 5);
  // The height falls by one row, which is the distance between the two rows' tops.
  EXPECT_EQ((frame.bottom - frame.top) - (shrunk.bottom - shrunk.top), b.top - a.top);
  Send(popup_, Notice(second, -1, 0));
  win::PumpPendingMessages();
  // With the last download gone the popup hides itself.
  EXPECT_FALSE(win::IsWindowVisible(popup_.window()));
}

TEST_F(DownloadPopupWindow, EightSendersWhileTheGuiRefreshesLoseAndDoubleNoRow) {
  constexpr int kSenders = 8;
  constexpr int kEach = 60;
  // This thread has to keep pumping while the senders run, so it watches a count and joins them
  // only once all are done.
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const std::int32_t id = Send(popup_, Notice(-1, 0, 1000)).id;
        Send(popup_, Notice(id, i + 1, 1000));
        // Rounds 0, 3, 6 and so on end their download: 20 of 60, which leaves 40 for each sender
        // and 320 in all.
        if (i % 3 == 0) Send(popup_, Notice(id, -1, 1000));
      }
      --running;
    });
  while (running > 0) win::PumpPendingMessages();
  for (std::thread& sender : senders) sender.join();
  // Takes in what was sent after the loop's last pump.
  win::PumpPendingMessages();
  const auto records = popup_.Records();
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kSenders * kEach * 2 / 3));
  std::set<win::HWND> controls;
  for (const DownloadRecord& record : records) {
    EXPECT_EQ(record.changes, 0u);
    for (win::HWND control : record.controls) {
      EXPECT_TRUE(win::IsWindow(control));
      controls.insert(control);
    }
  }
  // Three controls a row make 960 handles; two rows sharing one would make the set smaller.
  EXPECT_EQ(controls.size(), records.size() * 3);
  EXPECT_EQ(popup_.tooltip().GetToolCount(), static_cast<int>(records.size()));
}

TEST_F(DownloadPopupWindow, TheOpacityGoesOntoTheWindowAndAClickHidesIt) {
  popup_.SetAlpha(123);
  // SetAlpha is followed by ApplyAlpha, after which the window itself must report the value.
  popup_.ApplyAlpha();
  win::BYTE alpha = 0;
  win::DWORD flags = 0;
  ASSERT_TRUE(win::GetLayeredWindowAttributes(popup_.window(), nullptr, &alpha, &flags));
  EXPECT_EQ(alpha, 123);
  EXPECT_EQ(flags, win::LWA_ALPHA);
  Send(popup_, Notice(-1, 0, -1));
  win::PumpPendingMessages();
  EXPECT_TRUE(win::IsWindowVisible(popup_.window()));
  win::SendMessageW(popup_.window(), win::WM_LBUTTONDOWN, 0, 0);
  EXPECT_FALSE(win::IsWindowVisible(popup_.window()));
  // The click also clears the wish to be shown, and that is what keeps the next notice from
  // bringing the window back.
  EXPECT_FALSE(popup_.show());
  // Hidden by the user: notices change the table only.
  Send(popup_, Notice(-1, 0, -1));
  win::PumpPendingMessages();
  EXPECT_FALSE(win::IsWindowVisible(popup_.window()));
}

TEST_F(DownloadPopupWindow, TheTwelveTrayIconsAnimateEveryHundredMilliseconds) {
  // The list ends at the 0, so 13 entries give 12 icons.
  const int ids[] = {1008, 1007, 1011, 1013, 1012, 1040, 1041, 1042, 1043, 1044, 1045, 1046, 0};
  popup_.SetIcons(afx::AfxGetResourceHandle(), ids, u"NGRD: Файлы загружены");
  EXPECT_EQ(popup_.tray_icon_count(), 12);
  Send(popup_, Notice(-1, 0, -1));
  win::PumpPendingMessages();
  ASSERT_EQ(win::ui::testing::TrayIcons().size(), 1u);
  const win::HICON first = win::ui::testing::TrayIcons()[0].icon;
  EXPECT_NE(first, 0u);
  // Index 2 takes about 200 ms; three seconds leave room for a slow machine.
  EXPECT_TRUE(PumpUntil([&] { return popup_.animation_index() >= 2; }, 3));
  EXPECT_NE(win::ui::testing::TrayIcons()[0].icon, first);
}

TEST_F(DownloadPopupWindow, SetIconsTakesTheIconsThereAreAndTheTitle) {
  const int ids[] = {64000, 64001, 0};  // none in the resources
  popup_.SetIcons(afx::AfxGetResourceHandle(), ids, std::u16string(200, u't').c_str());
  EXPECT_EQ(popup_.tray_icon_count(), 0);
  // 200 characters are cut to 127, which with the null fill the 128 characters of a tray tip.
  EXPECT_EQ(popup_.tray_tip().GetLength(), 127);
}

TEST_F(DownloadPopupWindow, TheTrayIconLivesWhileThereAreDownloads) {
  // An empty list: the icon must still appear, with its tip and its callback message.
  const int ids[] = {0};
  popup_.SetIcons(afx::AfxGetResourceHandle(), ids, u"NGRD: Файлы загружены");
  const std::int32_t id = Send(popup_, Notice(-1, 0, -1)).id;
  win::PumpPendingMessages();
  auto icons = win::ui::testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].hwnd, popup_.window());
  EXPECT_EQ(icons[0].callback_message, kMessageTray);
  EXPECT_EQ(icons[0].tip, u"NGRD: Файлы загружены");
  // Hidden by a click on the popup, shown again by one on the icon.
  win::SendMessageW(popup_.window(), win::WM_LBUTTONDOWN, 0, 0);
  EXPECT_FALSE(win::IsWindowVisible(popup_.window()));
  ASSERT_TRUE(win::ui::testing::ClickTrayIcon(icons[0].hwnd, icons[0].id, win::WM_RBUTTONDOWN));
  win::PumpPendingMessages();
  EXPECT_TRUE(popup_.show());
  EXPECT_TRUE(win::IsWindowVisible(popup_.window()));
  Send(popup_, Notice(id, -1, 0));
  win::PumpPendingMessages();
  // The last download takes the tray icon with it, not only the row.
  EXPECT_TRUE(win::ui::testing::TrayIcons().empty());
  EXPECT_FALSE(popup_.tray_shown());
}

// The poll comes every 50 frames, about 5 s; a loaded machine slows the
// frames, so the test allows more.
TEST_F(DownloadPopupWindow, ARowWhoseProcessEndedGoesAtTheNextPoll) {
  const pid_t pid = StartSleeper();
  ASSERT_GT(pid, 0);
  DownloadNotice notice = Notice(-1, 0, -1);
  notice.process_id = static_cast<std::uint32_t>(pid);
  const std::int32_t id = Send(popup_, notice).id;
  win::PumpPendingMessages();
  // The poll counts animation frames, so the tray icon must be up before the process is killed.
  ASSERT_TRUE(popup_.tray_shown());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  DownloadRecord record;
  EXPECT_TRUE(PumpUntil([&] { return !popup_.CopyRecord(id, &record); }, 20));
  // Once the row is gone the icon needs only the remaining messages, so one second is enough.
  EXPECT_TRUE(PumpUntil([&] { return !popup_.tray_shown(); }, 1));
}

// The row menu as the user answers it: the item chosen, and what it showed.
win::UINT g_choice = 0;
std::u16string g_details_text;
bool g_passive_grey = false;
// Runs while the menu is open. The hook gets nothing but the menu, so the choice comes in and the
// findings go out through the globals. If the choice is refused, as for a greyed item, the menu
// has to be ended here or the click in Choose would not return.
void ChooseFromMenu(win::HMENU menu) {
  char16_t text[128] = {};
  win::GetMenuStringW(menu, ID_DOWNLOAD_DETAILS, text, 128, win::MF_BYCOMMAND);
  g_details_text = text;
  g_passive_grey = (win::GetMenuState(menu, ID_DOWNLOAD_PASSIVE, win::MF_BYCOMMAND) & win::MF_GRAYED) != 0;
  if (!win::ChoosePopupMenuItem(g_choice)) win::EndMenu();
}

// Right-clicks a row and lets ChooseFromMenu answer the menu. The hook is shared by the process,
// so the previous one is kept and put back before the popup closes. Start has to run before
// Choose, which needs its id_ and the row's controls.
class DownloadRowMenu : public DownloadPopupWindow {
 protected:
  void SetUp() override {
    DownloadPopupWindow::SetUp();
    previous_ = win::SetPopupMenuShownHook(&ChooseFromMenu);
  }
  void TearDown() override {
    win::SetPopupMenuShownHook(previous_);
    DownloadPopupWindow::TearDown();
  }
  // The menu on row 0, answered with `choice`.
  void Choose(win::UINT choice) {
    // Set before the click, because the menu is answered during SendMessageW.
    g_choice = choice;
    DownloadRecord record;
    ASSERT_TRUE(popup_.CopyRecord(id_, &record));
    win::RECT place{};
    win::GetWindowRect(record.controls[0], &place);
    // Two pixels inside the row's first control. GetWindowRect gives screen coordinates and
    // WM_RBUTTONUP carries client ones, hence the conversion below.
    win::POINT point{place.left + 2, place.top + 2};
    win::ScreenToClient(popup_.window(), &point);
    win::SendMessageW(popup_.window(), win::WM_RBUTTONUP, 0, win::MAKELPARAM(point.x, point.y));
    win::PumpPendingMessages();
  }
  // Opens the test's one download with the given actions and brings it to 1000 of 4000 bytes, or
  // 25%. Pumping at the end makes the controls that Choose looks for.
  void Start(std::uint32_t actions) {
    DownloadNotice notice = Notice(-1, 0, 4000, u"http://host/a/setup.bin");
    notice.actions = actions;
    const char agent[] = "Getter/2";
    std::memcpy(notice.user_agent, agent, sizeof(agent));
    id_ = Send(popup_, notice).id;
    notice.id = id_;
    notice.downloaded = 1000;
    Send(popup_, notice);
    win::PumpPendingMessages();
  }
  win::PopupMenuShownHook previous_ = nullptr;
  std::int32_t id_ = 0;
};

TEST_F(DownloadRowMenu, ACommandChosenOnARowIsHandedOutOnce) {
  Start(kActionPassive | kActionAbort);
  Choose(ID_DOWNLOAD_ABORT);
  EXPECT_EQ(g_details_text, u"setup.bin ...");
  EXPECT_FALSE(g_passive_grey);
  EXPECT_EQ(Send(popup_, Notice(id_, 1500, 4000)).command, kCommandAbort);
  EXPECT_EQ(Send(popup_, Notice(id_, 1600, 4000)).command, kCommandNone);
  // A command already handed out does not block a later choice on the same row.
  Choose(ID_DOWNLOAD_PASSIVE);
  EXPECT_EQ(Send(popup_, Notice(id_, 1700, 4000)).command, kCommandPassive);
}

TEST_F(DownloadRowMenu, ActionsNotOfferedAreGreyed) {
  Start(kActionAbort);
  Choose(ID_DOWNLOAD_PASSIVE);  // greyed: nothing is chosen
  EXPECT_TRUE(g_passive_grey);
  // The greyed item left no pending command behind.
  EXPECT_EQ(Send(popup_, Notice(id_, 1500, 4000)).command, kCommandNone);
}

TEST_F(DownloadRowMenu, DetailsOpenTheDialogWhichHidesAndGoesWithTheDownload) {
  Start(kActionPassive);
  Choose(ID_DOWNLOAD_DETAILS);
  DownloadRecord record;
  ASSERT_TRUE(popup_.CopyRecord(id_, &record));
  // Kept apart from the record, because the handle is checked again after the record is gone.
  const win::HWND dialog = record.dialog;
  ASSERT_NE(dialog, 0u);
  EXPECT_TRUE(win::IsWindowVisible(dialog));
  EXPECT_EQ(Text(win::GetDlgItem(dialog, 1043)), u"http://host/a/setup.bin");
  EXPECT_EQ(Text(win::GetDlgItem(dialog, 1051)), u"Getter/2");
  // 1000 * 100 / 4000 is 25. 1000 stays in bytes, and 4000 / 1024 = 3.906 is cut to 3.9.
  EXPECT_EQ(Text(win::GetDlgItem(dialog, 1044)), u"25% (1000 б/3.9 Кб)");
  EXPECT_EQ(Text(dialog), u"25 % загружено (setup.bin)");
  // Start offered only the passive action, so 1041, which asks for it below, is enabled and 1040
  // is not.
  EXPECT_TRUE(win::IsWindowEnabled(win::GetDlgItem(dialog, 1041)));
  EXPECT_FALSE(win::IsWindowEnabled(win::GetDlgItem(dialog, 1040)));
  // A notice refreshes it.
  Send(popup_, Notice(id_, 2000, 4000));
  win::PumpPendingMessages();
  EXPECT_EQ(Text(win::GetDlgItem(dialog, 1044)), u"50% (2000 б/3.9 Кб)");
  const std::string path = orvex::testing::PrivatePath("download_progress.png");
  EXPECT_TRUE(win::RenderWindowToPng(dialog, path.c_str()));
  // "Фоном" asks for passive mode.
  win::SendMessageW(dialog, win::WM_COMMAND, 1041, 0);
  // The dialog's button leaves a pending command in the same way as the row menu.
  EXPECT_EQ(Send(popup_, Notice(id_, 2100, 4000)).command, kCommandPassive);
  // "Закрыть" hides it; details show the same window again.
  win::SendMessageW(dialog, win::WM_COMMAND, win::IDCANCEL, 0);
  EXPECT_FALSE(win::IsWindowVisible(dialog));
  Choose(ID_DOWNLOAD_DETAILS);
  ASSERT_TRUE(popup_.CopyRecord(id_, &record));
  // The same handle shows that closing only hid the dialog and that no second one was made.
  EXPECT_EQ(record.dialog, dialog);
  EXPECT_TRUE(win::IsWindowVisible(dialog));
  // The end of the download destroys it.
  Send(popup_, Notice(id_, -1, 0));
  win::PumpPendingMessages();
  EXPECT_FALSE(win::IsWindow(dialog));
}

TEST_F(DownloadRowMenu, ClosingThePopupTakesTheOpenDialogsWithIt) {
  Start(kActionPassive | kActionAbort);
  Choose(ID_DOWNLOAD_DETAILS);
  DownloadRecord record;
  ASSERT_TRUE(popup_.CopyRecord(id_, &record));
  ASSERT_NE(record.dialog, 0u);
  popup_.ClosePopup();
  win::PumpPendingMessages();
  // The record was copied before the close, so its handle can still be tested though the table is
  // empty.
  EXPECT_FALSE(win::IsWindow(record.dialog));
  EXPECT_TRUE(popup_.Records().empty());
}

}  // namespace
}  // namespace orvex::ngrd
