// The threat, event, scan-log and quarantine panels on the offscreen
// platform, over real log and quarantine files and the real kernel service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/quarantine_folder.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/common_settings.h"
#include "common/strings.h"
#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/string_blocks.h"
#include "console/kernel_link.h"
#include "console/log_panels.h"
#include "console/quarantine_panel.h"
#include "console/scan_log_panel.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/record_log.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::ServiceChild;
using orvex::console::testing::WriteInstallDir;
using orvex::testing::ReadFileBytes;
using orvex::testing::WriteFileBytes;
using orvex::testing::WaitUntil;

// Drives the log and quarantine panels the way a user would: a test writes real logs or quarantine
// entries below its root, sends the panel a refresh or a command, then checks rows, files and
// message boxes. PanelsTest prepares the folders, a parent window and a hook that answers dialogs,
// without which a modal call would wait for a user. The hook works through globals: g_answer is
// what it replies and g_boxes what it has seen. Tests that need the kernel service start it as a
// child process, reach it through link_ and read its journal from err.txt.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// Boxes are answered as the test says, and their texts kept.
int g_answer = win::IDYES;
std::vector<std::u16string> g_boxes;
// The answer is posted, not sent, so it waits in the queue until the box's own message loop takes
// it. A dialog without a 0xFFFF label adds an empty text, so g_boxes still grows by one for each
// dialog that comes here.
void AnswerBox(HWND box) {
  char16_t text[2048] = {};
  if (HWND label = win::GetDlgItem(box, 0xFFFF)) win::GetWindowTextW(label, text, 2048);
  g_boxes.push_back(text);
  win::PostMessageW(box, win::WM_COMMAND, static_cast<win::WPARAM>(g_answer), 0);
}

using testing::QuietHost;

// Gives each test its own folders, parent window and unstarted service. The service is left to
// StartService because several tests need only files.
class PanelsTest : public testing::ConsoleUiTest {
 protected:
  // The base goes first, before root() and Path() are used. The globals are reset here because
  // they outlive a test, and the hook is set again because some tests replace it.
  void SetUp() override {
    ConsoleUiTest::SetUp();
    ASSERT_TRUE(WriteInstallDir(root()));
    mkdir(Path("logs").c_str(), 0755);
    mkdir(Path("logs/ORVEX").c_str(), 0755);
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP, win::RECT{0, 0, 640, 420}, nullptr, 0));
    g_boxes.clear();
    g_answer = win::IDYES;
    win::SetDialogShownHook(&AnswerBox);
    InitResultTexts();
  }
  // The link is closed while the service still runs, and only then is the service killed. The
  // parent is checked because TearDown also runs after SetUp has stopped at a failed assertion.
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    link_.Close();
    service_.Kill();
    if (parent_.m_hWnd) parent_.DestroyWindow();
    RootedTest::TearDown();
  }
  // Connects link_ as well as starting the process. The service's error output goes to err.txt,
  // which tests search for the requests it received.
  void StartService() {
    testing::StartRealService(&service_, &link_, kService, Path("out.txt"), Path("err.txt"));
  }
  // A fixed size, a little inside the 640 by 420 parent, keeps the pictures comparable between
  // runs.
  void Render(afx::CWnd& window, const std::string& name) {
    window.MoveWindow(0, 0, 600, 380);
    window.ShowWindow(win::SW_SHOW);
    testing::RenderPicture(window.m_hWnd, name);
  }
  // Writes a threat of a single item. The user has no field of its own but travels inside the
  // object text, as %USER beside %NAME, and the panel splits the two into columns 6 and 3.
  void AppendThreat(RecordLogFile* log, const std::u16string& object, const std::u16string& infection) {
    ResultItem item{};
    const std::u16string record = u"%NAME=\"" + object + u"\"%USER=\"tester\"";
    // The item only points at its texts, so record and infection must live until PackResultBlock
    // returns. The block belongs to this method, which frees it after the append.
    item.object = record.c_str();
    item.infection = infection.c_str();
    item.parent = -1;
    ResultBlock* block = PackResultBlock(&item, 1, nullptr, 0, 0, 2);
    ASSERT_NE(block, nullptr);
    AppendRecord(log, 0, 1, block, block->total_size, nullptr, kNoSerial, nullptr);
    std::free(block);
  }
  // Deselects everything first, so the selection is exactly the given rows; an empty list just
  // clears it.
  static void Select(CColorListCtrl& list, std::initializer_list<int> rows) {
    for (int i = 0; i < list.GetItemCount(); ++i) list.SetItemState(i, 0, win::LVIS_SELECTED);
    for (int row : rows) list.SetItemState(row, win::LVIS_SELECTED, win::LVIS_SELECTED);
  }

  // Must stay ahead of link_, which takes its address: members are built in this order and
  // destroyed in reverse.
  QuietHost host_;
  KernelLink link_{&host_};
  ServiceChild service_;
  afx::CWnd parent_;
};

TEST_F(PanelsTest, ThreatsComeInAtTheTopAndDeletingClearingAndCompactingRedrawFromTheFile) {
  StartService();
  const std::u16string path = win::LinuxToWindowsPath(Path("logs/virlog.dat"));
  RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(writer, nullptr);
  for (const char16_t* name : {u"one.com", u"two.com", u"three.com"}) AppendThreat(writer, name, u"EICAR");
  CloseRecordLog(writer);

  CVirusLogPanel panel;
  panel.set_link(&link_);
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  // Sent rather than posted, so the list has been refilled by the time the next line counts it.
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel.list().GetItemCount(), 3);
  EXPECT_NE(panel.CellText(0, 3).find(u"three.com"), std::u16string::npos) << win::Utf8FromWide(panel.CellText(0, 3));
  EXPECT_EQ(panel.CellText(0, 6), u"tester");
  // A threat written while the panel shows comes in on top.
  writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  AppendThreat(writer, u"four.com", u"EICAR");
  CloseRecordLog(writer);
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel.list().GetItemCount(), 4);
  EXPECT_NE(panel.CellText(0, 3).find(u"four.com"), std::u16string::npos);
  EXPECT_NE(panel.CellText(1, 3).find(u"three.com"), std::u16string::npos);
  // The rows are now four, three, two, one from the top, so row 3 below is one.com.
  Render(panel, "dialog_198.png");

  // One of four deleted: a quarter of the records.
  Select(panel.list(), {3});
  panel.DeleteSelected();
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  // Deleting only marks a record: the file still counts four with one deleted, 1 * 100 / 4 = 25,
  // while the list already shows three.
  DWORD all = 0, deleted = 0;
  ASSERT_TRUE(panel.RecordCounts(&all, &deleted));
  EXPECT_EQ(deleted * 100 / all, 25u);
  ASSERT_EQ(panel.list().GetItemCount(), 3);
  // Rows 2 and 4 of the four: the fourth went above, the second now.
  Select(panel.list(), {1});
  panel.DeleteSelected();
  // Compaction is done by the service, not by the panel, which is why this test starts one.
  // Afterwards the marked records are gone and the deleted count is back to 0.
  EXPECT_EQ(link_.KernelRequest(KERNEL_COMPACT_LOGS, nullptr, 0, nullptr, 0), 0u);
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel.list().GetItemCount(), 2);
  EXPECT_NE(panel.CellText(0, 3).find(u"four.com"), std::u16string::npos);
  EXPECT_NE(panel.CellText(1, 3).find(u"two.com"), std::u16string::npos);
  ASSERT_TRUE(panel.RecordCounts(&all, &deleted));
  EXPECT_EQ(deleted, 0u);
  EXPECT_TRUE(panel.ClearLog());
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel.list().GetItemCount(), 0);
  EXPECT_EQ(g_boxes.size(), 3u);  // two deletions and the clearing, each asked once
}

TEST_F(PanelsTest, ADoubleClickShowsEveryItemOfTheThreatInTheDetails) {
  const std::u16string path = win::LinuxToWindowsPath(Path("logs/virlog.dat"));
  RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(writer, nullptr);
  // The last number but one is the parent's index in this array: -1 for the archive itself, 0 for
  // the file inside it. Both go into one record and so make one row in the panel.
  const ResultItem items[2] = {{u"%NAME=\"C:\\box.zip\"", u"EICAR", u"%INFECTED=1", -1, {}},
                               {u"%NAME=\"inner.com\"", u"EICAR", u"%INFECTED=1", 0, {}}};
  ResultBlock* block = PackResultBlock(items, 2, nullptr, 0, 0, 2);
  ASSERT_NE(block, nullptr);
  AppendRecord(writer, 0, 1, block, block->total_size, nullptr, kNoSerial, nullptr);
  std::free(block);
  AppendThreat(writer, u"single.com", u"EICAR");
  CloseRecordLog(writer);

  CVirusLogPanel panel;
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel.list().GetItemCount(), 2);
  // Static so that the hook's lambda can reach it without a capture; it therefore has to be
  // emptied by hand.
  static std::vector<std::u16string> shown;
  shown.clear();
  // Takes the place of AnswerBox for the rest of the test. It copies the rows of the details while
  // the dialog is up, then posts command 1001 so that the modal call returns.
  win::SetDialogShownHook([](HWND dialog) {
    HWND list = win::GetDlgItem(dialog, 1005);
    if (list) {
      auto* control = static_cast<afx::CListCtrl*>(afx::CWnd::FromHandle(list));
      for (int i = 0; i < control->GetItemCount(); ++i) shown.push_back(control->GetItemText(i, 0));
    }
    win::PostMessageW(dialog, win::WM_COMMAND, 1001, 0);
  });
  // The older record, with two items, is the second row.
  Select(panel.list(), {1});
  // Imitates the notification a list sends on a double click. The header carries no row number, so
  // the panel has to work out the row from the list, where the second one was just selected.
  win::NMHDR click{panel.list().m_hWnd, 1005, win::NM_DBLCLK};
  panel.SendMessage(win::WM_NOTIFY, 1005, reinterpret_cast<win::LPARAM>(&click));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find(u"box.zip"), std::u16string::npos) << win::Utf8FromWide(shown[0]);
  EXPECT_NE(shown[1].find(u"inner.com"), std::u16string::npos) << win::Utf8FromWide(shown[1]);
  // Below the last row there is nothing to show.
  shown.clear();
  // Two rows have the indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_FALSE(panel.ShowDetails(2));
  EXPECT_TRUE(panel.ShowDetails(0));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(u"single.com"), std::u16string::npos);
}

TEST_F(PanelsTest, EventsShowTheirUserAndImageByTheirFlags) {
  const std::u16string path = win::LinuxToWindowsPath(Path("logs/warnlog.dat"));
  RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(writer, nullptr);
  // Builds an event record by hand: the text's offset, the flags, an optional offset of the user,
  // then both texts with their terminators. The offset argument is thus also the length of the
  // header.
  const auto event = [&](std::uint32_t offset, std::uint32_t flags, const std::u16string& text, const std::u16string& user) {
    std::string data;
    data.append(reinterpret_cast<const char*>(&offset), 4);
    data.append(reinterpret_cast<const char*>(&flags), 4);
    // The user's offset fills bytes 8 to 11, so it is there only when the text starts at 12 or
    // later. A record with offset 8 has no room for it and its user column stays empty.
    if (offset > 11) {
      // For the second event below the text has 14 letters, so the user starts at 12 + (14 + 1) *
      // 2 = 42.
      const std::uint32_t user_at = offset + static_cast<std::uint32_t>((text.size() + 1) * 2);
      data.append(reinterpret_cast<const char*>(&user_at), 4);
    }
    data.append(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
    data.append(reinterpret_cast<const char*>(user.c_str()), (user.size() + 1) * 2);
    AppendRecord(writer, 0, 2, data.data(), static_cast<std::uint32_t>(data.size()), nullptr, kNoSerial, nullptr);
  };
  event(8, 0x18, u"без пользователя", u"");
  event(12, 0x10, u"предупреждение", u"admin");
  CloseRecordLog(writer);
  CEventLogPanel panel;
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel.list().GetItemCount(), 2);
  // The newest event is on top, so row 0 is the second one written. Its flags 0x10 give image 2;
  // 0x18 of the first gives image 1.
  EXPECT_EQ(panel.CellText(0, 2), u"предупреждение");
  EXPECT_EQ(panel.CellText(0, 3), u"admin");
  EXPECT_EQ(panel.RowImage(0), 2);
  EXPECT_EQ(panel.CellText(1, 2), u"без пользователя");
  EXPECT_EQ(panel.CellText(1, 3), u"");
  EXPECT_EQ(panel.RowImage(1), 1);
  Render(panel, "dialog_134.png");
}

// Runs in a child process: args[0] is the Windows path to hold and args[1] the Linux path of a
// marker file. The marker is written only once the file is open, so whoever waits for it knows the
// hold is in force.
int HoldWithoutSharing(const std::vector<std::string>& args) {
  const std::u16string path = win::WideFromUtf8(args[0]);
  const win::HANDLE file =
      win::CreateFileW(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return 1;
  WriteFileBytes(args[1], "held");
  // The handle stays open until the process ends. The time only has to outlast the deletion in the
  // test that starts this child.
  sleep(30);
  return 0;
}
// The registered name is the one the test passes to StartChild, so the two must change together.
orvex::testing::ChildRegistration hold_without_sharing("hold_without_sharing", HoldWithoutSharing);

TEST_F(PanelsTest, ScanLogsAppearOnTheNotificationAndALockedOneIsAskedAgainAlone) {
  const auto scan_log = [&](const std::string& name) {
    const std::u16string path = win::LinuxToWindowsPath(Path("logs/ORVEX/" + name));
    RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
    const std::u16string line = u"строка";
    AppendRecord(writer, 0, 3, line.c_str(), static_cast<std::uint32_t>((line.size() + 1) * 2), nullptr, kNoSerial,
                 nullptr);
    CloseRecordLog(writer);
  };
  scan_log("ODL1.DAT");
  CScanLogPanel panel;
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  EXPECT_TRUE(panel.watching());
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel.list().GetItemCount(), 1);
  // No statistics: "?" in the three counts, the state empty.
  EXPECT_EQ(std::u16string(panel.list().GetItemText(0, 2)), u"?");
  EXPECT_EQ(std::u16string(panel.list().GetItemText(0, 3)), u"?");
  EXPECT_EQ(std::u16string(panel.list().GetItemText(0, 5)), u"");
  Render(panel, "dialog_229.png");

  // Written while the panel is watching the folder, unlike the first log, which was there before
  // the panel.
  scan_log("ODL2.DAT");
  // The notification comes in its own time, so the refresh is repeated for up to five seconds
  // until the second row appears.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
        return panel.list().GetItemCount() == 2;
      },
      5000));

  // One of the two held open without sharing by another process.
  const pid_t holder = orvex::testing::StartChild(
      "hold_without_sharing", {win::Utf8FromWide(win::LinuxToWindowsPath(Path("logs/ORVEX/ODL1.DAT"))), Path("held")});
  orvex::testing::ChildGuard guard(holder);
  // Deleting before the marker exists could find the file still free, and there would be no retry
  // question.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !ReadFileBytes(Path("held")).empty(); }, 10000));
  Select(panel.list(), {0, 1});
  g_answer = win::IDYES;
  // The first box is the question (Yes); the retry question is answered Cancel.
  win::SetDialogShownHook([](HWND box) {
    // AnswerBox has already posted Yes when g_answer changes, so Cancel holds from the next box
    // on.
    AnswerBox(box);
    g_answer = win::IDCANCEL;
  });
  panel.DeleteScanLogs();
  // Two boxes only: ODL2.DAT was deleted without a word, and the retry question names ODL1.DAT,
  // which is still on disk after Cancel.
  ASSERT_EQ(g_boxes.size(), 2u);
  EXPECT_NE(g_boxes[1].find(u"ODL1.DAT"), std::u16string::npos) << win::Utf8FromWide(g_boxes[1]);
  EXPECT_NE(access(Path("logs/ORVEX/ODL1.DAT").c_str(), F_OK), -1);
  EXPECT_EQ(access(Path("logs/ORVEX/ODL2.DAT").c_str(), F_OK), -1);
}

TEST_F(PanelsTest, AMissingScanLogFolderIsLookedForAgainAtEachRefresh) {
  // SetUp made this folder; it is removed before the panel is created, so that the panel starts
  // with nothing to watch.
  ASSERT_EQ(rmdir(Path("logs/ORVEX").c_str()), 0);
  CScanLogPanel panel;
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  EXPECT_FALSE(panel.watching());
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_EQ(panel.list().GetItemCount(), 0);
  ASSERT_EQ(mkdir(Path("logs/ORVEX").c_str(), 0755), 0);
  // A log without a single record is enough for a row.
  RecordLogFile* writer =
      OpenRecordLogForWrite(win::LinuxToWindowsPath(Path("logs/ORVEX/ODL1.DAT")).c_str(), RECORD_LOG_CREATE);
  CloseRecordLog(writer);
  panel.SendMessage(WM_PANEL_REFRESH, 1, 0);
  EXPECT_TRUE(panel.watching());
  EXPECT_EQ(panel.list().GetItemCount(), 1);
}

TEST_F(PanelsTest, TheViewShowsTheLogsLinesAndExportsThem) {
  const std::u16string path = win::LinuxToWindowsPath(Path("logs/ORVEX/ODL1.DAT"));
  RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  // The length passed on is in bytes and includes the terminator: 6 letters make (6 + 1) * 2 = 14.
  for (const std::u16string line : {u"первая", u"вторая"})
    AppendRecord(writer, 0, 3, line.c_str(), static_cast<std::uint32_t>((line.size() + 1) * 2), nullptr, kNoSerial,
                 nullptr);
  CloseRecordLog(writer);
  RecordLog* log = OpenRecordLog(path.c_str(), 0);
  ASSERT_NE(log, nullptr);
  // The view works on the log opened here and does not end its life: the test destroys the window
  // first and closes the log after it.
  CScanLogView view(log, false);
  ASSERT_TRUE(view.Create(230, &parent_));
  // Two records make three rows: the view puts one of its own first, so the first record is in row
  // 1.
  ASSERT_EQ(view.list().GetItemCount(), 3);
  EXPECT_EQ(std::u16string(view.list().GetItemText(1, 0)), u"первая");
  const std::u16string out = win::LinuxToWindowsPath(Path("export.txt"));
  ASSERT_TRUE(view.ExportListToText(out));
  const std::string text = ReadFileBytes(Path("export.txt"));
  // "первая" in CP1251, CR LF.
  EXPECT_NE(text.find("\xEF\xE5\xF0\xE2\xE0\xFF\r\n"), std::string::npos) << text;
  Render(view, "dialog_230.png");
  view.DestroyWindow();
  CloseRecordLog(log);
}

TEST_F(PanelsTest, TheViewRunsModallyForALogThatOpensAndNotAtAllOtherwise) {
  const std::u16string path = win::LinuxToWindowsPath(Path("logs/ORVEX/ODL1.DAT"));
  // Opened for writing and closed at once, which leaves an empty but valid log for the view.
  CloseRecordLog(OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE));
  // The view is closed with its hide button as soon as it runs.
  g_answer = 1001;
  EXPECT_TRUE(ShowScanLog(path, false, &parent_));
  // The one entry is the view itself, which also passes through AnswerBox. The count staying at 1
  // below shows that a missing log brings up neither a view nor a message.
  EXPECT_EQ(g_boxes.size(), 1u);
  EXPECT_FALSE(ShowScanLog(path + u".missing", false, &parent_));
  EXPECT_EQ(g_boxes.size(), 1u);
}

TEST_F(PanelsTest, AQuarantineFolderTooLongForTheRequestsIsNotCutToAnother) {
  // Each turn adds 41 characters, a separator and a 40-character name, until the Windows path has
  // at least 300. Many short names are used because a single one of that length would exceed the
  // file system's limit.
  std::string deep = Path("q");
  while (win::LinuxToWindowsPath(deep).size() < 300) deep += "/" + std::string(40, 'd');
  ASSERT_EQ(std::system(("mkdir -p " + deep).c_str()), 0);
  const std::u16string folder = win::LinuxToWindowsPath(deep) + u"\\";
  {
    RegistryKey key;
    // Set before the service starts and the panel is created, so that the long folder is in force
    // from the beginning. Success is 0 here but 1 for WriteRegistryString.
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kQuarantineKey, 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                   nullptr, key.out(), nullptr),
              0);
    ASSERT_EQ(WriteRegistryString(key.get(), kQuarantineValue, folder.c_str()), 1);
  }
  StartService();
  ASSERT_TRUE(WriteFileBytes(Path("a.txt"), "bytes"));
  const std::u16string file = win::LinuxToWindowsPath(Path("a.txt"));
  const win::HANDLE handle =
      win::CreateFileW(file.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  // The entry itself is stored without trouble, 101 being the success result; it is only the later
  // requests that cannot carry the path.
  ASSERT_EQ(QuarantineOpenFile(handle, file.c_str(), folder.c_str(), u"x", kReasonPlainText), 101);
  win::CloseHandle(handle);
  CQuarantinePanel panel;
  panel.set_link(&link_);
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  ASSERT_EQ(panel.list().GetItemCount(), 1);
  Select(panel.list(), {0});
  // A shortened path could name some other folder, so both actions must give up before asking the
  // service. The row that stays and the journal both show it.
  panel.DeleteSelected();
  panel.RestoreSelected(u"");
  EXPECT_EQ(panel.list().GetItemCount(), 1);
  // Nothing was asked of the service.
  EXPECT_EQ(ReadFileBytes(Path("err.txt")).find("request 15 "), std::string::npos) << ReadFileBytes(Path("err.txt"));
}

TEST_F(PanelsTest, QuarantineListsEntriesAndSendsThreeWithOneMessage) {
  StartService();
  WCHAR folder[kQuarantineFolderChars];
  ASSERT_TRUE(GetQuarantineFolder(folder, kQuarantineFolderChars));
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_TRUE(WriteFileBytes(Path(name), std::string("bytes of ") + name));
    const std::u16string file = win::LinuxToWindowsPath(Path(name));
    const win::HANDLE handle = win::CreateFileW(file.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                                win::OPEN_EXISTING, 0, 0);
    // The handle is only lent for the call; the test closes it afterwards.
    ASSERT_EQ(QuarantineOpenFile(handle, file.c_str(), folder, u"@INFECT=inf@TYPE=Virus@NAME=Eicar",
                                 kReasonInfectionValue),
              101);
    win::CloseHandle(handle);
  }
  CQuarantinePanel panel;
  panel.set_link(&link_);
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  ASSERT_EQ(panel.list().GetItemCount(), 3);
  // An infection value shows as its threat text.
  EXPECT_NE(std::u16string(panel.list().GetItemText(0, 3)).find(u"Eicar"), std::u16string::npos)
      << win::Utf8FromWide(std::u16string(panel.list().GetItemText(0, 3)));
  Render(panel, "dialog_228.png");
  Select(panel.list(), {0, 1, 2});
  panel.SendSelected(u"");
  // One box for three entries, with the three names in its text, and not one box each.
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_NE(g_boxes[0].find(u"a.txt"), std::u16string::npos);
  EXPECT_NE(g_boxes[0].find(u"b.txt"), std::u16string::npos);
  EXPECT_NE(g_boxes[0].find(u"c.txt"), std::u16string::npos);

  // Restoring onto a taken place: answered No, the file stays as it was.
  ASSERT_TRUE(WriteFileBytes(Path("a.txt"), "mine"));
  g_boxes.clear();
  g_answer = win::IDNO;
  Select(panel.list(), {});
  // The row is found by the path in column 1, since the order of the entries is not taken for
  // granted.
  for (int i = 0; i < panel.list().GetItemCount(); ++i)
    if (std::u16string(panel.list().GetItemText(i, 1)).find(u"a.txt") != std::u16string::npos)
      Select(panel.list(), {i});
  panel.RestoreSelected(u"");
  EXPECT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(ReadFileBytes(Path("a.txt")), "mine");
  // Two of the three deleted: the rows follow.
  Select(panel.list(), {0, 1});
  // g_answer is still No at this point, so the two rows go without depending on a Yes.
  panel.DeleteSelected();
  EXPECT_EQ(panel.list().GetItemCount(), 1);
}

// The submission dialogs get the test's typing; boxes are answered.
std::u16string g_typed_file;
std::u16string g_shown_mail;
// Kept apart from g_answer so that a submission can be cancelled while ordinary boxes are still
// answered Yes.
int g_submission_button = win::IDOK;
// The comment field, 1169, tells a submission dialog from an ordinary box, which is passed on to
// AnswerBox. Submission dialogs therefore never add to g_boxes.
void TypeSubmission(HWND dialog) {
  HWND comment = win::GetDlgItem(dialog, 1169);
  if (!comment) return AnswerBox(dialog);
  // Read before it is overwritten below, so a test can see which address the dialog came up with.
  g_shown_mail = win::GetWindowTextString(win::GetDlgItem(dialog, 1165));
  // Only the dialog for a file of the user's choice has this field; the one for a quarantine entry
  // goes on without it.
  if (HWND file = win::GetDlgItem(dialog, 1172)) win::SetWindowTextW(file, g_typed_file.c_str());
  win::SetWindowTextW(comment, u"twelve chars");
  win::SetWindowTextW(win::GetDlgItem(dialog, 1165), u"new@example.org");
  win::PostMessageW(dialog, win::WM_COMMAND, static_cast<win::WPARAM>(g_submission_button), 0);
}

// Counts how often a text occurs in the service's journal, 0 for a journal that is still empty.
// Tests compare with an exact number, so a sample queued twice by mistake is noticed.
int SamplesQueued(const std::string& journal, const std::string& what) {
  int count = 0;
  for (std::size_t at = journal.find(what); at != std::string::npos; at = journal.find(what, at + 1)) ++count;
  return count;
}

TEST_F(PanelsTest, SubmissionsAskForACommentAndKeepTheContactAddress) {
  StartService();
  WCHAR folder[kQuarantineFolderChars];
  ASSERT_TRUE(GetQuarantineFolder(folder, kQuarantineFolderChars));
  ASSERT_TRUE(WriteFileBytes(Path("a.txt"), "bytes"));
  const std::u16string file = win::LinuxToWindowsPath(Path("a.txt"));
  const win::HANDLE handle =
      win::CreateFileW(file.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_EQ(QuarantineOpenFile(handle, file.c_str(), folder, u"x", kReasonPlainText), 101);
  win::CloseHandle(handle);
  KernelSettings kernel{};
  // Loaded before the address is changed, so that saving the group writes its other values back as
  // they were.
  LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
  CopyStringTo(u"old@example.org", kernel.SampleMail, 80);
  ASSERT_TRUE(SaveKernelSettings(&kernel, kKernelGroupSamples));
  CQuarantinePanel panel;
  panel.set_link(&link_);
  ASSERT_TRUE(panel.CreatePanel(&parent_));
  ASSERT_EQ(panel.list().GetItemCount(), 1);
  Select(panel.list(), {0});
  win::SetDialogShownHook(&TypeSubmission);
  // "twelve chars", as typed by TypeSubmission, is 12 characters long with its space; the journal
  // gives the length and not the text.
  const std::string with_comment = "(12 characters of comment)";

  // Cancelled: nothing is sent, nothing stored.
  g_submission_button = win::IDCANCEL;
  panel.SendMessage(win::WM_COMMAND, 32786, 0);
  EXPECT_EQ(g_shown_mail, u"old@example.org");
  EXPECT_TRUE(g_boxes.empty());
  // The entry goes with the comment; the address typed is kept.
  g_submission_button = win::IDOK;
  panel.SendMessage(win::WM_COMMAND, 32786, 0);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_NE(g_boxes[0].find(u"a.txt"), std::u16string::npos);
  LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
  EXPECT_EQ(std::u16string(kernel.SampleMail), u"new@example.org");
  // The service writes its journal in another process, so the line may come after the box has been
  // answered.
  EXPECT_TRUE(WaitUntil([&] { return SamplesQueued(ReadFileBytes(Path("err.txt")), with_comment) == 1; }, 5000))
      << ReadFileBytes(Path("err.txt"));

  // Any file, by the button: the dialog's file with its comment.
  g_boxes.clear();
  // The same path as the entry's origin, so the journal lines of both submissions match one search
  // text.
  g_typed_file = file;
  panel.SendMessage(win::WM_COMMAND, 1166, 0);
  // The address typed in the first submission was stored, and now comes back as the second
  // dialog's starting value.
  EXPECT_EQ(g_shown_mail, u"new@example.org");
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_NE(g_boxes[0].find(u"успешно"), std::u16string::npos) << win::Utf8FromWide(g_boxes[0]);
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The entry sent first was queued under the same path.
        return SamplesQueued(ReadFileBytes(Path("err.txt")),
                             " queued: " + win::Utf8FromWide(file) + " " + with_comment) == 2;
      },
      5000))
      << ReadFileBytes(Path("err.txt"));
}

}  // namespace
}  // namespace orvex::console

namespace orvex::console {
namespace {

// Our skin lays out every panel and the view: skinned with the nine-part
// frame and the back button, plain without either; a PNG of each look.
TEST_F(PanelsTest, EachPanelAndTheViewTakeTheirLayoutsInBothLooks) {
  const HMODULE look = testing::LoadLookModule(ORVEX_BIN_DIR "/orvexlook.dll");
  ASSERT_NE(look, 0u);
  // Pushed before a panel or view is created, so that they find the skin's resources. The last two
  // lines of the test put the program's own module back as the only one, for the tests that
  // follow.
  PushResourceModule(look);
  CVirusLogPanel threats;
  CEventLogPanel events;
  CScanLogPanel scan_logs;
  CQuarantinePanel quarantine;
  const std::pair<CPanelBase*, const char*> panels[] = {
      {&threats, "198"}, {&events, "134"}, {&scan_logs, "229"}, {&quarantine, "228"}};
  for (const auto& [panel, name] : panels) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(panel->CreatePanel(&parent_));
    // The look is switched on a living panel, both ways: the back button must appear with the skin
    // and be gone again without it.
    panel->SetGraphicMode(true, nullptr);
    EXPECT_TRUE(panel->Resizable());
    ASSERT_NE(panel->back_button(), nullptr);
    Render(*panel, std::string("dialog_") + name + "_skinned.png");
    panel->SetGraphicMode(false, nullptr);
    EXPECT_FALSE(panel->Resizable());
    EXPECT_EQ(panel->back_button(), nullptr);
    Render(*panel, std::string("dialog_") + name + "_plain.png");
    // The panels share one parent, so each window is removed before the next panel is created.
    panel->DestroyWindow();
  }

  const std::u16string path = win::LinuxToWindowsPath(Path("logs/ORVEX/ODL1.DAT"));
  RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  const std::u16string line = u"строка";
  AppendRecord(writer, 0, 3, line.c_str(), static_cast<std::uint32_t>((line.size() + 1) * 2), nullptr, kNoSerial,
               nullptr);
  CloseRecordLog(writer);
  RecordLog* log = OpenRecordLog(path.c_str(), 0);
  ASSERT_NE(log, nullptr);
  // Both looks show the same open log, one view after the other; it is closed only when the second
  // window is gone.
  for (const bool skinned : {true, false}) {
    CScanLogView view(log, skinned);
    ASSERT_TRUE(view.Create(230, &parent_));
    EXPECT_EQ(win::GetDlgItem(view.m_hWnd, 2000) != 0, skinned);
    // 7 is 5 with bit 2 added, so the skinned list differs from the plain one by that one style
    // bit.
    EXPECT_EQ(view.list().m_style, skinned ? 7u : 5u);
    EXPECT_EQ((view.GetSkinFlags() & kSkinNinePart) != 0, skinned);
    Render(view, skinned ? "dialog_230_skinned.png" : "dialog_230_plain.png");
    view.DestroyWindow();
  }
  CloseRecordLog(log);
  ResetResourceChainForTesting();
  PushResourceModule(win::GetModuleHandleW(nullptr));
}

}  // namespace
}  // namespace orvex::console
