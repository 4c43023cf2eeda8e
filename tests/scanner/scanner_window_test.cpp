// The main dialog in process on Qt's offscreen platform, over a real engine
// session: driven by its messages, every modal dialog and box answered from
// a table through the dialog-shown hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/ui/extension_dialogs.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/scan_channel.h"
#include "common/transport.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "outside/engines/samples.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/menus.h"
#include "platform/ui/shell_icons.h"
#include "platform/ui/system_menu.h"
#include "platform/ui/wingdi.h"
#include "platform/wnet.h"
#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_dialogs.h"
#include "scanner/app/scanner_dlg.h"
#include "scanner/app/scanner_pages.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/relay_client.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/scanner/peer_record.h"
#include "tests/scanner/scanner_state.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"
// Qt last: its keywords are macros.
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QWidget>

#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace win;
using testing::WriteFileBytes;

// The tab control is a child of the property sheet, so it is looked up on the sheet's window and
// not on the main dialog.
constexpr int kTabControl = 0x3020;

// Expected texts come from the string resources by id, so the assertions compare against the
// resource and not against a literal copied into the test.
std::u16string Text(int id) { return LoadScannerString(id); }
std::u16string WindowText(HWND hwnd) {
  // Zeroed, so a window without text gives an empty string. Longer texts are cut at 2047
  // characters and the terminator.
  WCHAR text[2048] = {};
  GetWindowTextW(hwnd, text, 2048);
  return text;
}
std::u16string ItemText(HWND dialog, int id) { return WindowText(GetDlgItem(dialog, id)); }
// SendMessageW returns after the click has been handled, including any modal dialog the handler
// opens. The answers for such dialogs must therefore be in g_answers before the click.
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
// Goes straight to the window's command handler and not through the control, so whether the
// control is enabled plays no part here.
void Command(HWND window, int id) { SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// The text of a string without its template part: what a box starts with.
std::u16string Lead(int id) {
  // Boxes are recognised by the fixed text before the first '<'. A string "Save <name>?" gives
  // "Save ". A string that starts with '<' gives an empty lead, which would match any box with
  // text, so such ids cannot serve as keys.
  std::u16string text = Text(id);
  const std::size_t cut = text.find(u'<');
  return cut == std::u16string::npos ? text : text.substr(0, cut);
}

// ---- The answer table ---------------------------------------------------------

struct Answer {
  int id;  // a string id (message box) or a dialog id (its title is not a key)
  // Runs inside the modal loop with the dialog still open. It has to end the dialog itself,
  // directly or by a click, or the DoModal or MessageBoxW call that opened it does not return.
  std::function<void(HWND)> act;
};

// The main dialog's window while Run() has one, else 0. The hook skips it, so that the main dialog
// is not taken for a box that needs an answer.
HWND g_main = 0;
// Answers still to be given. An answer is removed when it is used, so a box expected twice needs
// two entries.
std::vector<Answer> g_answers;
// Filled in the order of opening. Tests compare it whole, which checks the order and also that no
// answer was left unused.
std::vector<int> g_shown;      // ids of the boxes and dialogs answered
// Boxes and dialogs that had no answer. TearDown fails the test when this holds an entry, so an
// unexpected question cannot go unnoticed.
std::vector<std::u16string> g_unknown;

// A window handle does not tell which template it came from, so the dialog is recognised by
// probing for a control. 0 means none of the marks was found, which the caller takes as a message
// box.
int DialogIdOf(HWND dialog) {
  // Our dialogs: known by a control only they have.
  struct Mark {
    int dialog;
    int control;
  };
  // The first match wins, so the order counts. The virus prompt also has a control 1035, the mark
  // of the add-target dialog, and is told from it because its own 1078 is tried earlier.
  static const Mark kMarks[] = {{kVirusFoundDialog, 1078}, {kDetailsDialog, 1055},       {kSuspiciousFilesDialog, 1066},
                                {kAddTargetDialog, 1035},  {kProfilesDialog, 1025},      {kProfileNameDialog, 1026},
                                {kNoticesDialog, 1052},    {kAdvHeurWarningDialog, 1064}, {kInfoTextDialog, 1072},
                                {static_cast<int>(kExtensionEditorDialogId), kExtensionEditorList}};
  for (const Mark& m : kMarks)
    if (GetDlgItem(dialog, m.control)) return m.dialog;
  return 0;
}

// The dialog-shown hook. It takes the first waiting answer whose key fits this dialog, so two
// answers with the same id are used in the order they were queued. The order between different ids
// is not enforced here but by the tests' comparison of g_shown.
void Answered(HWND dialog) {
  if (dialog == g_main) return;
  const int dialog_id = DialogIdOf(dialog);
  // A Win32 message box keeps its text in a static control with the id 0xFFFF. The dialogs of the
  // program are matched by their id and this text is not used for them.
  const std::u16string text = ItemText(dialog, 0xFFFF);
  for (std::size_t i = 0; i < g_answers.size(); ++i) {
    // A copy, not a reference: the entry is erased below, and the action may itself queue further
    // answers, which can move the vector's storage while the action is still running.
    const Answer a = g_answers[i];
    const bool match = dialog_id ? a.id == dialog_id : (!text.empty() && text.rfind(Lead(a.id), 0) == 0);
    if (!match) continue;
    // Erased before the action runs, so a nested dialog of the same kind cannot take this answer
    // again. The id is noted first as well, which puts an outer dialog ahead of the boxes opened
    // from it, as in {kAddTargetDialog, 107}.
    g_answers.erase(g_answers.begin() + static_cast<long>(i));
    g_shown.push_back(a.id);
    a.act(dialog);
    return;
  }
  // The dialog is noted by number and a box by its text, which TearDown prints. It is then
  // cancelled, because a modal dialog nobody answers would keep the test in its loop.
  g_unknown.push_back(dialog_id ? u"dialog " + WideFromUtf8(std::to_string(dialog_id)) : text);
  EndDialog(dialog, IDCANCEL);
}

std::function<void(HWND)> Press(int button) {
  // For message boxes: ends the box with the given button as its result, without looking for a
  // button control.
  return [button](HWND box) { EndDialog(box, button); };
}

// The GUI thread's own loop (Qt's, as a modal dialog runs it), woken every
// few milliseconds by a thread timer, until `done` or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD ms = 20000) {
  // Carries the condition and the clock through the loop's single context pointer. The struct
  // lives on this stack frame, which is fine because RunMessageLoopUntil returns before the
  // function does.
  struct Wait {
    const std::function<bool()>* done;
    DWORD start, ms;
    bool timed_out;
  } wait{&done, GetTickCount(), ms, false};
  // The condition is tested by the loop, which may sleep when no message comes. The timer has no
  // window and no callback; its messages alone make the loop wake and test again.
  const UINT_PTR timer = SetTimer(0, 0, 5, nullptr);
  RunMessageLoopUntil(
      [](void* context) {
        auto* w = static_cast<Wait*>(context);
        // The condition is tested before the clock, so a state reached just at the limit counts as
        // reached and not as a timeout.
        if ((*w->done)()) return true;
        // Unsigned subtraction stays right when the tick count wraps: a start of 0xFFFFFFF0 and a
        // present value of 0x10 give 0x20, that is 32 milliseconds.
        w->timed_out = GetTickCount() - w->start > w->ms;
        return w->timed_out;
      },
      &wait);
  KillTimer(0, timer);
  // The condition is evaluated once more after the loop, so that leaving the loop for another
  // reason does not count as success. It must bear being called again. A condition that returns
  // false turns the call into a plain wait that keeps handling messages for `ms`.
  return !wait.timed_out && done();
}

// ---- A relay peer: answers the sample sub-commands 6 (found, handle 7),
// 7 (state 1 in the third value), 8 and 5 (done), recording each request's
// sub-command and first two values as three words. ----

std::string g_relay_record;

DWORD ServeRelay(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  // The sub-command is the second word, so a request needs at least eight bytes before it can be
  // told. Anything shorter, or with another code, is neither recorded nor answered.
  if (code != RELAY_REQUEST || length < 8) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Reads through memcpy, as the request bytes need not be aligned. A word that would pass the end
  // of the request reads as 0.
  auto word = [&](std::size_t at) {
    std::uint32_t w = 0;
    if (at + 4 <= length) std::memcpy(&w, bytes + at, 4);
    return w;
  };
  const std::uint32_t sub = word(4);
  // The two values are recorded for sub-command 8 alone and stay 0 for the others. The test can
  // then expect fixed triples such as {6, 0, 0} and {8, 8, 3}.
  const std::uint32_t note[3] = {sub, sub == 8 ? word(12) : 0, sub == 8 ? word(16) : 0};
  testing::AppendPeerRecord(g_relay_record, sub, note, sizeof(note));
  // Sized for the longest answer, the 125 bytes of sub-command 7, and zeroed so that fields not
  // set below go out as 0. The default answer is eight bytes: the size word and a zero word.
  std::uint8_t answer[125] = {};
  std::uint32_t size = 8;
  auto put = [&](std::size_t at, std::uint32_t w) { std::memcpy(answer + at, &w, 4); };
  if (sub == 6) {
    // Twelve bytes: the size, 1 for found, and the handle 7.
    size = 12;
    put(4, 1);
    put(8, 7);
  } else if (sub == 7) {
    // The values start at offset 16, so the third one lies at 16 + 2 * 4 = 24. That is where the
    // state 1 goes.
    size = 125;
    put(8, 44);
    put(16 + 2 * 4, 1);
  }
  put(0, size);
  // The first word keeps the full size even when the copy is cut to the caller's buffer, so the
  // buffer is not overrun and the sender can see how long the answer was.
  std::memcpy(reply, answer, size < capacity ? size : capacity);
  return 0;
}

ORVEX_TEST_CHILD(window_relay_peer) {
  // The path must be set before the endpoint is created, since ServeRelay writes to it from its
  // first request on. The ready file follows the endpoint, as the test waits for that file before
  // it connects.
  g_relay_record = args.at(0);
  TransportEndpoint* endpoint = TransportCreate(kScanModuleId, kScanClientId, 0, 0, ServeRelay, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  WriteFileBytes(args.at(1), "ready");
  const pid_t parent = getppid();
  while (getppid() == parent) usleep(50000);
  TransportClose(endpoint);
  return 0;
}

// The scanner's questions as real boxes, for dialogs run without the main
// dialog (which installs its own).
class BoxUi : public ScannerUi {
 public:
  void SetControlText(int, const WCHAR*) override {}
  void SetProgress(int) override {}
  void LineAdded(int) override {}
  void LineChanged(int) override {}
  // A real message box, so that it passes through the dialog-shown hook and is answered from the
  // table like the others.
  int ShowMessage(const WCHAR* text, const WCHAR* caption, UINT style, int) override {
    return MessageBoxW(0, text, caption, style);
  }
  // 1 is the answer that leaves the object alone, the same one the virus prompt gives when it is
  // cancelled.
  std::uint32_t PromptObject(ObjectRecord*) override { return 1; }
  void Beep(UINT) override {}
  void EnableMainButtons(int) override {}
  void ScanEnded(int) override {}
};
// Has static lifetime, so the pointer installed as the scanner's UI stays valid between the
// dialogs that tests create on their stack.
BoxUi g_boxes;

class ScannerWindowTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    // Process-wide state is reset before this test's own values are put in. The session, the
    // profile and the exit state set below would otherwise be lost again.
    testing::ResetScannerProcessState();
    // The module is pushed once per process, while the other steps are repeated for each test.
    static bool pushed = false;
    if (!pushed) {
      PushResourceModule(GetModuleHandleW(nullptr));
      pushed = true;
    }
    SetResourceInstance(GetModuleHandleW(nullptr));
    InitResultTexts();
    const std::string engine = ORVEX_INSTALLED_ENGINE;
    const std::u16string folder = LinuxToWindowsPath(fs::path(engine).parent_path().string()) + u"\\";
    // The tests scan with a real engine, so a session that does not open ends the set-up here. The
    // instance list then holds a pointer to session_, a member of the fixture, and TearDown has to
    // empty that list before the session is closed.
    ASSERT_EQ(OpenEngineSession(&session_, folder.c_str(), 0), kModuleLoaded);
    EngineInstances().assign(1, &session_);
    CurrentScanProfile& current = CurrentProfile();
    DefaultCurrentScanProfile(&current.record, 1);
    // With no drive chosen and no target in use, a test scans nothing until it calls TargetData or
    // picks something itself.
    std::memset(current.record.Drives, 0, sizeof(current.record.Drives));
    current.record.break_ = 1;
    current.record.logfile = 0;  // no report file at the window's end
    // The command-line profile's name is the default because closing the window with this profile
    // asks no question about saving. Tests that want the question put in a name of their own.
    CopyString(current.name, Text(kCommandLineProfileNameId).c_str(), kProfileNameCapacity);
    Globals().special_edition = 0;
    SetExitState(0);  // start-up's: arms the exit state
    Globals().display_colours = 32;
    data_ = Path("data");
    fs::create_directories(data_);
    // Several named profiles.
    HKEY store = ProfileOpenRoot(kScanProfileModule, KEY_ALL_ACCESS, nullptr);
    ASSERT_NE(store, 0u);
    WriteRegistryDword(store, PROFILES_ENABLED, 1);
    RegCloseKey(store);
    // From here on modal dialogs are answered by the table. The lists are emptied afterwards, so
    // answers an earlier test did not use cannot match in this one.
    SetDialogShownHook(Answered);
    SetScannerUi(&g_boxes);
    g_answers.clear();
    g_shown.clear();
    g_unknown.clear();
  }
  // Undoes the set-up with the users of the session first: hook and UI go, then the list that
  // points to session_, then the session itself. The base class is called last, because the root
  // must outlast what still uses it.
  void TearDown() override {
    SetDialogShownHook(nullptr);
    SetHtmlHelpRecorder(nullptr);
    SetScannerUi(nullptr);
    EngineInstances().clear();
    CloseEngineSession(&session_);
    FreeResultTexts();
    ResetDriveTable();
    // The streamed part is evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(g_unknown.empty()) << Utf8FromWide(g_unknown.front());
    RootedTest::TearDown();
  }

  // The assertion leaves this helper alone and not the calling test; the failure is still
  // recorded.
  void Make(const std::string& name, const std::string& bytes) { ASSERT_TRUE(WriteFileBytes(data_ + "/" + name, bytes)); }
  void Many(int count) {
    // Files f0.exe, f1.exe and so on with harmless filler. Their number is what gives a scan
    // enough length to be paused or stopped while it still runs.
    for (int i = 0; i < count; ++i) Make("f" + std::to_string(i) + ".exe", std::string(2000, 'M'));
  }
  // The data folder as the record's only, checked target.
  void TargetData() {
    ScanProfileRecord& r = CurrentProfile().record;
    // Sets the count to 1 and clears the whole first entry, so nothing from an earlier target is
    // left in it. Both flags are needed: one says the path is a folder, the other that its box is
    // checked.
    r.target_count = 1;
    std::memset(&r.targets[0], 0, sizeof(r.targets[0]));
    CopyString(r.targets[0].path, (LinuxToWindowsPath(data_) + u"\\").c_str(), kTargetPathChars);
    r.targets[0].flags = kTargetFolder | kTargetSelected;
  }
  // Makes the dialog (modeless: the test's own loop drives it) and runs
  // `body` on it; the dialog is closed afterwards when it still runs.
  void Run(std::function<void(CScannerDlg&, HWND)> body) {
    CScannerDlg dialog;
    // Installed before Create, so that whatever the dialog reports while it is being created
    // already reaches its own UI object.
    SetScannerUi(&dialog.ui());
    dialog_ = &dialog;
    ASSERT_TRUE(dialog.Create(kMainDialog));
    const HWND hwnd = dialog.m_hWnd;
    // Lets the hook tell this window from the dialogs it must answer.
    g_main = hwnd;
    ShowWindow(hwnd, SW_SHOW);
    // Start-up's post (WM_APP + 4) first.
    PumpUntil([] { return false; }, 50);
    // An ASSERT inside the body returns from the lambda alone. The clean-up below still runs then,
    // which matters because the worker and the window belong to a local object.
    body(dialog, hwnd);
    // Recorded before the window is closed here, so a test can see afterwards whether the dialog
    // closed by itself.
    forced_ = !Ended(hwnd);
    if (forced_) {
      // The worker is ended before the dialog is, since it reports to the UI object inside that
      // dialog.
      dialog.controller().Close();
      dialog.EndDialog(IDCANCEL);
    }
    if (IsWindow(hwnd)) dialog.DestroyWindow();
    // The dialog is destroyed when this function returns, so the global UI pointer must not refer
    // to it any longer.
    SetScannerUi(&g_boxes);
    dialog_ = nullptr;
    g_main = 0;
  }
  // An ended modeless dialog can still have its window, so both states count as ended. The window
  // is tested first, and DialogEnded is asked about live windows alone.
  static bool Ended(HWND hwnd) { return !IsWindow(hwnd) || DialogEnded(hwnd, nullptr); }

  ScanSession session_{};
  std::string data_;
  CScannerDlg* dialog_ = nullptr;
  // The dialog was still open after the body: the test closed it.
  bool forced_ = false;
};

// ---- States ------------------------------------------------------------------------

TEST_F(ScannerWindowTest, ScanPauseContinueAndEndGiveTheButtonsTitlesAndTabs) {
  // Button 1001 is start, pause and continue in one. Its text goes 183, 194 when paused, 193 when
  // running again, and back to 183 at the end. Button 3 changes from 184 to 187 for the length of
  // the scan, and the tabs are locked for as long.
  Many(400);
  TargetData();
  Run([](CScannerDlg& dialog, HWND hwnd) {
    HWND tab = GetDlgItem(dialog.sheet().m_hWnd, kTabControl);
    EXPECT_EQ(ItemText(hwnd, 1001), Text(183));
    EXPECT_EQ(ItemText(hwnd, 3), Text(184));
    EXPECT_EQ(ItemText(hwnd, 2), Text(185));
    EXPECT_EQ(ItemText(hwnd, kIdHelp), Text(186));
    Command(hwnd, 1001);
    Command(hwnd, 1001);  // pause at once, long before 400 files are done
    EXPECT_EQ(ItemText(hwnd, 1001), Text(194));
    EXPECT_EQ(WindowText(hwnd), Text(196));
    EXPECT_EQ(ItemText(hwnd, 3), Text(187));
    EXPECT_FALSE(IsWindowEnabled(tab));
    Command(hwnd, 1001);
    EXPECT_EQ(ItemText(hwnd, 1001), Text(193));
    EXPECT_EQ(WindowText(hwnd), Text(188));
    // The end of the scan is taken in by the GUI thread, so the test has to run its message loop
    // here; a plain sleep would not let the state change.
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
    EXPECT_EQ(ItemText(hwnd, 1001), Text(183));
    EXPECT_EQ(ItemText(hwnd, 3), Text(184));
    EXPECT_EQ(WindowText(hwnd), dialog.BuildWindowTitle());
    EXPECT_TRUE(IsWindowEnabled(tab));
    // The files hold filler without a finding and the scan ran to its end, so the exit code is 0.
    // A stopped scan gives 5 in the tests below.
    EXPECT_EQ(GetExitCode(), 0u);
  });
}

TEST_F(ScannerWindowTest, ACompleteScanBeepsOnlyWhenBeepIsOn) {
  Make("clean.exe", std::string(100, 'M'));
  TargetData();
  for (const std::uint32_t beep : {1u, 0u}) {
    CurrentProfile().record.beep = beep;
    // The result is dropped: beeps from before this pass must not be counted in the list taken
    // after Run.
    TakeMessageBeepsForTesting();
    Run([](CScannerDlg& dialog, HWND hwnd) {
      Command(hwnd, 1001);
      ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
    });
    const std::vector<UINT> beeps = TakeMessageBeepsForTesting();
    // Compared as a whole list, so one beep too many fails just as a missing one does.
    EXPECT_EQ(beeps, beep ? std::vector<UINT>{MB_ICONASTERISK} : std::vector<UINT>{}) << beep;
  }
}

TEST_F(ScannerWindowTest, CleanDuringAScanStopsItOnlyWithBreakOn) {
  Many(400);
  TargetData();
  for (const int on : {0, 1}) {
    SCOPED_TRACE(on);
    CurrentProfile().record.break_ = static_cast<std::uint32_t>(on);
    // The first pass leaves an exit code behind. The state is reset and armed again so that the 5
    // or 0 checked below comes from this pass.
    ResetExitState();
    SetExitState(0);
    Run([on](CScannerDlg& dialog, HWND hwnd) {
      Command(hwnd, 1001);
      EXPECT_EQ(WindowText(hwnd), Text(188));
      // Pausing first keeps the scan from finishing before the stop command is sent. Otherwise a
      // scan that ended by itself could look like one that was stopped.
      Command(hwnd, 1001);  // paused
      Command(hwnd, 3);     // clean = stop
      PumpUntil([] { return false; }, 200);
      EXPECT_EQ(dialog.Scanning(), on == 0);
      // With `break` off the scan is still there and still paused, so it has to be continued; the
      // wait below would otherwise run into its time limit.
      if (on == 0) Command(hwnd, 1001);  // continue to the end
      ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
      // 5 marks the scan that was stopped, 0 the one that ran through all the files.
      EXPECT_EQ(GetExitCode(), on ? 5u : 0u);
    });
  }
}

TEST_F(ScannerWindowTest, NothingSelectedSays124AndEndsAtOnceUnderNoquestion) {
  // No target is set, and SetUp cleared the drives, so the start command finds nothing to scan and
  // asks with box 124.
  g_answers.push_back({124, Press(IDOK)});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    EXPECT_FALSE(dialog.Scanning());
  });
  EXPECT_EQ(g_shown, std::vector<int>{124});
  RunOptions().noquestion = 1;
  // The first run's lines are removed, so the summary looked for below must come from the second
  // run.
  ClearResultsLines();
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    EXPECT_FALSE(dialog.Scanning());
    // The end of the scan followed: its summary is in the list.
    bool summary = false;
    // The summary has values filled into its template, so the line is matched by the text ahead of
    // the first '<' alone.
    for (const ResultsLine& line : ResultsLines()) summary |= line.text.rfind(Lead(380), 0) == 0;
    EXPECT_TRUE(summary);
  });
  // Still one entry: under noquestion the second start showed no box. Had it shown one, there
  // would have been no answer left and TearDown would fail.
  EXPECT_EQ(g_shown, std::vector<int>{124});
}

// ---- Closing --------------------------------------------------------------------------

TEST_F(ScannerWindowTest, TheEndOfTheFirstScanClosesOnlyForQuitWithATarget) {
  Make("eicar.com", ORVEX_SAMPLE_EICAR);
  TargetData();
  struct Case {
    const char* name;
    std::uint32_t quit, noquit, command_line_run;
    bool closes;
  };
  // Closing takes quit, a run given by the command line, and no noquit, together. The second and
  // third rows each break one of these conditions.
  const Case cases[] = {{"quit and a target", 1, 0, 1, true},
                        {"quit alone", 1, 0, 0, false},
                        {"quit and noquit", 1, 1, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerRunOptions& run = RunOptions();
    run.quit = c.quit;
    run.noquit = c.noquit;
    run.command_line_run = c.command_line_run;
    // The scan starts by itself when the window opens, so the body has no start command to give
    // for the first scan.
    run.autostart = 1;
    run.noquestion = 1;
    Run([&](CScannerDlg& dialog, HWND hwnd) {
      // A window that should close gets twenty seconds. For the others one second is waited to see
      // that it stays, after which the body goes on with a scan started by hand.
      if (!PumpUntil([&] { return Ended(hwnd); }, c.closes ? 20000 : 1000)) {
        // A second scan by hand never closes it.
        ASSERT_FALSE(dialog.Scanning());
        Command(hwnd, 1001);
        ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
        PumpUntil([] { return false; }, 100);
        EXPECT_FALSE(Ended(hwnd));
      }
    });
    // forced_ is set when Run had to close the window itself, so its opposite says that the dialog
    // ended without help.
    EXPECT_EQ(!forced_, c.closes);
  }
}

TEST_F(ScannerWindowTest, ClosingDuringAScanAsks130AndYesStopsWaitsAndCloses) {
  Many(400);
  TargetData();
  // Two answers with the same key are used in this order: No for the first close, Yes for the
  // second.
  g_answers.push_back({130, Press(IDNO)});
  g_answers.push_back({130, Press(IDYES)});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    Command(hwnd, 1001);  // paused, so that it is still scanning when asked
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    // Handles messages for a tenth of a second, so that a close wrongly begun after No would have
    // time to show.
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(Ended(hwnd));  // No
    EXPECT_TRUE(dialog.Scanning());
    // The second close comes through the window menu's command, the first one through WM_CLOSE.
    // Both have to lead to the same question.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }));
    EXPECT_FALSE(dialog.Scanning());
  });
  EXPECT_EQ(g_shown, (std::vector<int>{130, 130}));
  EXPECT_EQ(GetExitCode(), 5u);
}

TEST_F(ScannerWindowTest, AChangedPageAsksToSaveANamedProfileButNeverTheCommandLineOne) {
  // The command-line profile: closes without a question.
  Run([](CScannerDlg& dialog, HWND hwnd) {
    dialog.sheet().SetActivePage(&dialog.setup_page());
    // Control 1018 is the beep box. Clicking it makes the settings differ from those the window
    // started with, which is the condition for the question.
    Click(dialog.setup_page().m_hWnd, 1018);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  EXPECT_TRUE(g_shown.empty());
  // A named profile: 426; Cancel keeps the window, No closes it.
  ASSERT_EQ(CreateProfileKeys(u"Мой"), 1);
  CurrentScanProfile& current = CurrentProfile();
  CopyString(current.name, u"Мой", kProfileNameCapacity);
  // The profile has to exist in the store under the current name. With the command-line name in
  // place the first part of the test closed without a question.
  ASSERT_EQ(SaveScanProfile(u"Мой", &current.record), 1);
  g_answers.push_back({426, Press(IDCANCEL)});
  g_answers.push_back({426, Press(IDNO)});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    dialog.sheet().SetActivePage(&dialog.setup_page());
    Click(dialog.setup_page().m_hWnd, 1018);
    // This close is answered with Cancel and keeps the window; the one below gets No and ends it
    // without saving.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(Ended(hwnd));
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  EXPECT_EQ(g_shown, (std::vector<int>{426, 426}));
}

TEST_F(ScannerWindowTest, ChoosingAnotherProfileInTheComboLoadsItAndAChangedPageAsksFirst) {
  ASSERT_EQ(CreateProfileKeys(u"Первый"), 1);
  ASSERT_EQ(CreateProfileKeys(u"Второй"), 1);
  CurrentScanProfile& current = CurrentProfile();
  CopyString(current.name, u"Первый", kProfileNameCapacity);
  // The one saved last is the one the window starts with.
  ASSERT_EQ(SaveScanProfile(u"Второй", &current.record), 1);
  ASSERT_EQ(SaveScanProfile(u"Первый", &current.record), 1);
  ASSERT_EQ(LoadScanProfile(u"Первый", &current.record, 1, 1, 1), 1);
  // The question's id depends on whether the loaded profile has advanced heuristics on, so it is
  // worked out from the record and not fixed.
  const int question = current.record.settings.adv_heur_enable ? 425 : 426;
  // CB_SETCURSEL sends no notice to the parent, unlike a choice made by the user, so CBN_SELCHANGE
  // is sent by hand. The -1 makes the search cover the combo from its first item.
  const auto choose = [](HWND page, const std::u16string& name) {
    HWND combo = GetDlgItem(page, 1025);
    const LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                    reinterpret_cast<LPARAM>(name.c_str()));
    ASSERT_GE(at, 0) << Utf8FromWide(name);
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(1025, CBN_SELCHANGE), static_cast<LPARAM>(combo));
  };
  // Unchanged: loaded at once. Changed: the question first; Cancel keeps
  // the profile and the combo, No loads the one chosen.
  g_answers.push_back({question, Press(IDCANCEL)});
  g_answers.push_back({question, Press(IDNO)});
  Run([&](CScannerDlg& dialog, HWND) {
    dialog.sheet().SetActivePage(&dialog.config_page());
    const HWND p = dialog.config_page().m_hWnd;
    EXPECT_EQ(ItemText(p, 1025), u"Первый");
    // What the window's start put into the record is the profile as loaded.
    CurrentProfile().crc = ScanProfileCrc(&CurrentProfile().record);
    choose(p, u"Второй");
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Второй");
    EXPECT_TRUE(g_shown.empty());
    dialog.sheet().SetActivePage(&dialog.setup_page());
    Click(dialog.setup_page().m_hWnd, 1018);
    dialog.sheet().SetActivePage(&dialog.config_page());
    choose(p, u"Первый");
    // After Cancel both the current profile and the selection in the combo have to be the old
    // ones, though the combo had already moved to the other name.
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Второй");
    EXPECT_EQ(ItemText(p, 1025), u"Второй");
    choose(p, u"Первый");
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Первый");
    EXPECT_EQ(ItemText(p, 1025), u"Первый");
  });
  EXPECT_EQ(g_shown, (std::vector<int>{question, question}));
}

// ---- The prompt ------------------------------------------------------------------

constexpr std::uint32_t kAllActions = 0x2 | 0x8 | 0x10 | 0x100 | 0x10000 | 0x400000;

struct PromptSeen {
  bool clean = false, rename = false, remove = false, replace = false, quarantine = false, submit = false;
  std::u16string text;
};

// Must be called while the prompt is open, since it reads the controls themselves. An action
// counts as offered when its control is enabled.
PromptSeen Look(HWND dialog) {
  PromptSeen seen;
  seen.clean = IsWindowEnabled(GetDlgItem(dialog, 1030));
  seen.rename = IsWindowEnabled(GetDlgItem(dialog, 1027));
  seen.remove = IsWindowEnabled(GetDlgItem(dialog, 1028));
  seen.replace = IsWindowEnabled(GetDlgItem(dialog, 1034));
  seen.quarantine = IsWindowEnabled(GetDlgItem(dialog, 1035));
  seen.submit = IsWindowEnabled(GetDlgItem(dialog, 1069));
  seen.text = ItemText(dialog, 1031);
  return seen;
}

TEST_F(ScannerWindowTest, ThePromptOffersWhatTheObjectsKindAndMaskAllow) {
  struct Case {
    const char* name;
    std::int32_t kind;
    bool inside;  // inside a container
    bool rename_delete;
    int extra_text;  // appended string id, 0 none
  };
  // The rows with kinds 2, 6 and 7 may not be renamed or deleted, although the mask allows both.
  // Quarantine, replace and submission stay open for them. Two rows also add a sentence to the
  // text: 3455 for memory, 3456 for a member that cannot be cleaned.
  const Case cases[] = {{"a file", 0, false, true, 0},
                        {"an archive", 2, false, false, 0},
                        {"a member of an archive, not cleanable", 0, true, true, 3456},
                        {"a mailbox", 6, false, false, 0},
                        {"memory", 7, false, false, 3455}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRecord object{};
    object.kind = c.kind;
    // Taking the clean bit 0x2 out of the mask makes the member one that cannot be cleaned.
    object.allowed_actions = c.extra_text == 3456 ? kAllActions & ~0x2u : kAllActions;
    // A non-zero parent puts the object inside a container; 0 leaves it standing alone.
    object.parent = c.inside ? 0x1000 : 0;
    PromptSeen seen;
    // The action captures `seen` by reference. That holds because it runs inside DoModal below,
    // while this pass of the loop is still alive.
    g_answers.push_back({kVirusFoundDialog, [&](HWND dialog) {
                           seen = Look(dialog);
                           Click(dialog, IDCANCEL);
                         }});
    CVirusFoundDlg prompt(&object);
    prompt.DoModal();
    // Cancelling the prompt gives 1, the answer that leaves the object alone.
    EXPECT_EQ(prompt.answer(), 1u);
    EXPECT_EQ(seen.rename, c.rename_delete);
    EXPECT_EQ(seen.remove, c.rename_delete);
    EXPECT_TRUE(seen.replace);
    EXPECT_TRUE(seen.quarantine);
    EXPECT_TRUE(seen.submit);
    if (c.extra_text) EXPECT_NE(seen.text.find(Text(c.extra_text)), std::u16string::npos) << Utf8FromWide(seen.text);
    else EXPECT_EQ(seen.text.find(Text(3455)), std::u16string::npos);
  }
}

TEST_F(ScannerWindowTest, ThePromptsBoxesAddQuarantineAndSubmissionAndExitStopsTheScan) {
  ObjectRecord object{};
  object.kind = 0;
  object.allowed_actions = kAllActions;
  // The two boxes are ticked first, because the clean button ends the prompt and the answer is put
  // together at that moment.
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) {
                         Click(dialog, 1035);
                         Click(dialog, 1069);
                         Click(dialog, 1030);
                       }});
  CVirusFoundDlg clean(&object);
  clean.DoModal();
  // The parts add up: 0x2 for clean, 0x10000 for the quarantine box and 0x2400000 for the
  // submission box, 0x2410002 together.
  EXPECT_EQ(clean.answer(), 0x2u | 0x10000u | 0x2400000u);
  // Without the send bit the submission box is off and adds nothing.
  object.allowed_actions = kAllActions & ~0x400000u;
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) {
                         EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 1069)));
                         Click(dialog, 1028);
                       }});
  CVirusFoundDlg remove(&object);
  remove.DoModal();
  // Delete alone: neither box was ticked, so nothing is added to 0x10.
  EXPECT_EQ(remove.answer(), 0x10u);
  // Exit stops the scan whatever `break` says, leaving the object alone.
  CurrentProfile().record.break_ = 0;
  // The stop flag is cleared first, so the 1 checked below can come from this prompt alone. It is
  // cleared again at the end, since it would stop a later scan.
  ResetPauseStop();
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) { Click(dialog, 1032); }});
  CVirusFoundDlg exit(&object);
  exit.DoModal();
  EXPECT_EQ(exit.answer(), 1u);
  EXPECT_EQ(session_.stop, 1u);
  ResetPauseStop();
}

TEST_F(ScannerWindowTest, ThePromptsDetailsListTheObjectsFindings) {
  Make("a.com", ORVEX_SAMPLE_EICAR);
  TargetData();
  ScanTargetSettings& files = CurrentProfile().record.settings.targets[kTargetFile];
  // Clean first (2) and ask when that fails (4). The sample cannot be cleaned, so a cleaning run
  // is sure to reach the prompt.
  files.action = 2;
  files.uncl_action = 4;
  std::vector<std::pair<std::u16string, std::u16string>> rows;
  // This dialog opens from inside the prompt's own action: the click on 1078 does not return until
  // the details are closed. Both answers are therefore queued before the scan starts.
  g_answers.push_back({kDetailsDialog, [&rows](HWND details) {
                         HWND list = GetDlgItem(details, 1055);
                         const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
                         for (int i = 0; i < count; ++i) {
                           WCHAR object[512] = {}, infection[512] = {};
                           // The row goes into WPARAM and the column into iSubItem; the control
                           // writes the text into the buffer named by pszText. The same item is
                           // used again for the second column.
                           LVITEMW item{};
                           item.iSubItem = 0;
                           item.pszText = object;
                           item.cchTextMax = 512;
                           SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
                           item.iSubItem = 1;
                           item.pszText = infection;
                           SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
                           rows.push_back({object, infection});
                         }
                         Click(details, IDCANCEL);
                       }});
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) {
                         Click(dialog, 1078);
                         Click(dialog, 1028);  // delete
                       }});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 3);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
  });
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows[0].first.find(u"a.com"), std::u16string::npos) << Utf8FromWide(rows[0].first);
  EXPECT_FALSE(rows[0].second.empty());
  // Shows that the prompt's delete was carried out on the file after the details had been looked
  // at.
  EXPECT_FALSE(fs::exists(data_ + "/a.com"));
  // The details action holds a reference to `rows`, which ends with this test, so no such action
  // is left in the table.
  g_answers.clear();
}

TEST_F(ScannerWindowTest, AnAnswerForAllObjectsOfTheKindActsOnLaterOnesWithoutAPrompt) {
  for (const char* name : {"a.com", "b.com", "c.com"}) Make(name, ORVEX_SAMPLE_EICAR);
  TargetData();
  // Clean, and ask when that fails: the test file cannot be cleaned.
  ScanTargetSettings& files = CurrentProfile().record.settings.targets[kTargetFile];
  files.action = 2;
  files.uncl_action = 4;
  int prompts = 0;
  // Three answers are queued though one should be enough. If the choice were not remembered, the
  // count would show 3 prompts, and not a run broken off by unanswered dialogs.
  for (int i = 0; i < 3; ++i)
    g_answers.push_back({kVirusFoundDialog, [&prompts](HWND dialog) {
                           ++prompts;
                           // 1029 extends the answer to all objects of this kind; the delete
                           // button then closes the prompt with it.
                           Click(dialog, 1029);
                           Click(dialog, 1028);  // delete
                         }});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 3);  // a cleaning run
    EXPECT_EQ(WindowText(hwnd), Text(195));
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
  });
  // The first answer went into the record and the worker's copy of it.
  EXPECT_EQ(prompts, 1);
  // The prompt came up because cleaning had failed, so the answer replaces uncl_action: from 4,
  // ask, to 16, which is 0x10, delete. The session's copy must change too, since the running
  // worker goes by that one.
  EXPECT_EQ(CurrentProfile().record.settings.targets[kTargetFile].uncl_action, 16u);
  EXPECT_EQ(session_.settings.targets[kTargetFile].uncl_action, 16u);
  for (const char* name : {"a.com", "b.com", "c.com"}) EXPECT_FALSE(fs::exists(data_ + "/" + name)) << name;
  g_answers.clear();
}

// ---- Pages -------------------------------------------------------------------------

bool Checked(HWND page, int id) { return SendMessageW(GetDlgItem(page, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
// The BOOL is turned into a real bool, so that it can be compared with `true` and `false` in the
// checks.
bool Enabled(HWND page, int id) { return IsWindowEnabled(GetDlgItem(page, id)) != FALSE; }

// Looks in the first column for the exact text and returns -1 when no row has it.
int RowOf(afx::CListCtrl& list, const std::u16string& text) {
  for (int i = 0; i < list.GetItemCount(); ++i)
    if (list.GetItemText(i, 0) == text) return i;
  return -1;
}

TEST_F(ScannerWindowTest, LocalDrivesCountTheRamDiskAndNetworkDrivesShowTheirShare) {
  fs::create_directories(Path("d"));
  fs::create_directories(Path("e"));
  fs::create_directories(Path("r"));
  fs::create_directories(Path("n"));
  ASSERT_TRUE(DefineDosDrive(u'C', ""));
  ASSERT_TRUE(DefineDosDrive(u'D', Path("d")));
  ASSERT_TRUE(DefineDosDrive(u'E', Path("e")));
  ASSERT_TRUE(DefineDosDrive(u'R', Path("r"), DRIVE_RAMDISK));
  ASSERT_TRUE(DefineUncShare(u"\\\\server\\share", Path("n")));
  ASSERT_TRUE(DefineDosDrive(u'N', Path("n"), DRIVE_REMOTE));
  WCHAR remote[64] = {};
  DWORD length = 64;
  EXPECT_EQ(WNetGetConnectionW(u"N:", remote, &length), NO_ERROR);
  EXPECT_EQ(std::u16string(remote), u"\\\\server\\share");
  // The length is both input and output, so it is set again before each call.
  length = 64;
  EXPECT_EQ(WNetGetConnectionW(u"D:", remote, &length), ERROR_NOT_CONNECTED);
  // Three characters are too few. The call then reports the size needed: the share name has 14
  // characters, and with the terminator that makes 15.
  length = 3;
  EXPECT_EQ(WNetGetConnectionW(u"n", remote, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 15u);
  Run([](CScannerDlg& dialog, HWND) {
    CTargetsPage& page = dialog.targets_page();
    const HWND p = page.m_hWnd;
    afx::CListCtrl& drives = page.drives;
    ASSERT_EQ(drives.GetItemCount(), 4);
    // Rows are looked up by drive name, so the checks below do not depend on the order in which
    // the list shows the drives.
    const int d = RowOf(drives, u"D:"), e = RowOf(drives, u"E:"), r = RowOf(drives, u"R:"), n = RowOf(drives, u"N:");
    EXPECT_EQ(drives.GetItemText(d, 1), Text(178));
    EXPECT_EQ(drives.GetItemText(r, 1), Text(181));
    EXPECT_EQ(drives.GetItemText(n, 1), Text(179));
    EXPECT_EQ(drives.GetItemText(n, 2), u"\\\\server\\share");
    EXPECT_EQ(drives.GetItemText(d, 2), u"");
    // A small shell icon per drive.
    HIMAGELIST images = static_cast<HIMAGELIST>(drives.SendMessage(LVM_GETIMAGELIST, LVSIL_SMALL));
    ASSERT_NE(images, 0u);
    // Four rows, four images: the loop checks that a row uses the image with its own number.
    EXPECT_EQ(ImageList_GetImageCount(images), 4);
    for (int row : {d, e, r, n}) {
      LVITEMW item{};
      item.mask = LVIF_IMAGE;
      item.iItem = row;
      drives.SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
      EXPECT_EQ(item.iImage, row);
    }
    SHFILEINFOW info{};
    ASSERT_NE(SHGetFileInfoW(u"N:\\", 0, &info, sizeof(info), SHGFI_ICON | SHGFI_SMALLICON), 0u);
    int cx = 0, cy = 0;
    EXPECT_TRUE(GetIconSize(info.hIcon, &cx, &cy));
    EXPECT_EQ(cx, 16);
    // The icon from SHGetFileInfoW belongs to the caller, so it is destroyed here.
    DestroyIcon(info.hIcon);
    EXPECT_TRUE(Enabled(p, 1009));
    EXPECT_TRUE(Enabled(p, 1010));
    // The local-drives box checks D and E and leaves out the RAM disk R. R still counts as a local
    // drive, so the box itself does not stay checked until R is checked by hand as well.
    Click(p, 1009);
    EXPECT_TRUE(drives.GetCheck(d));
    EXPECT_TRUE(drives.GetCheck(e));
    EXPECT_FALSE(drives.GetCheck(r));
    EXPECT_FALSE(drives.GetCheck(n));
    EXPECT_FALSE(Checked(p, 1009));  // the RAM disk is not checked yet
    drives.SetCheck(r, TRUE);
    EXPECT_TRUE(Checked(p, 1009));
    Click(p, 1010);
    EXPECT_TRUE(drives.GetCheck(n));
    EXPECT_TRUE(Checked(p, 1010));
    // 1013 takes back the choice of local and network drives alike.
    Click(p, 1013);
    for (int row : {d, e, r, n}) EXPECT_FALSE(drives.GetCheck(row));
    // What is checked is what a scan gets.
    drives.SetCheck(e, TRUE);
    std::vector<std::u16string> targets;
    std::vector<int> stores;
    page.CollectTargets(&targets, &stores);
    EXPECT_EQ(targets, std::vector<std::u16string>{u"E:\\"});
  });
}

TEST_F(ScannerWindowTest, TheTargetsPageAddsRemovesAndStoresItsEntries) {
  Make("one.exe", "x");
  TargetData();
  g_answers.push_back({kAddTargetDialog, [this](HWND dialog) {
                         EXPECT_EQ(WindowText(dialog), Text(239));
                         EXPECT_FALSE(Enabled(dialog, IDOK));
                         SetDlgItemTextW(dialog, 1035, u"C:\\no\\such\\place");
                         EXPECT_TRUE(Enabled(dialog, IDOK));
                         // Queued right before the click that needs it, because box 107 opens from
                         // within the OK click. The table can take new entries while an action
                         // runs.
                         g_answers.push_back({107, Press(IDOK)});
                         Click(dialog, IDOK);  // refused: the dialog stays
                         // A refused path must leave the dialog open, so that the user can correct
                         // it. The second click, with an existing file, ends it.
                         EXPECT_FALSE(DialogEnded(dialog, nullptr));
                         SetDlgItemTextW(dialog, 1035, (LinuxToWindowsPath(data_) + u"\\one.exe").c_str());
                         Click(dialog, IDOK);
                       }});
  Run([this](CScannerDlg& dialog, HWND) {
    CTargetsPage& page = dialog.targets_page();
    ASSERT_EQ(page.entries.size(), 1u);
    // Opens the add dialog and returns after it has closed, so the new entry can be checked at
    // once.
    Click(page.m_hWnd, 1004);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[1].kind, kEntryFile);
    EXPECT_EQ(page.entries[1].text, LinuxToWindowsPath(data_) + u"\\one.exe");
    // The same path again only changes the check.
    page.targets.SetCheck(1, FALSE);
    // The path differs from the stored one in case and by a trailing backslash and is still taken
    // as the same target. The call returns 1, adds no entry and sets the check that was just
    // removed.
    EXPECT_EQ(page.AddTargetPath(LinuxToWindowsPath(data_) + u"\\ONE.EXE\\"), 1);
    EXPECT_EQ(page.entries.size(), 2u);
    EXPECT_TRUE(page.targets.GetCheck(1));
    EXPECT_EQ(page.AddTargetPath(u"C:\\no\\such\\place"), 0);
    page.SaveToRecord();
    const ScanProfileRecord& r = CurrentProfile().record;
    ASSERT_EQ(r.target_count, 2u);
    // The folder carries both flags, the file the selected flag alone; the folder flag is what
    // tells the two kinds apart in the record.
    EXPECT_EQ(r.targets[0].flags, kTargetFolder | kTargetSelected);
    EXPECT_EQ(r.targets[1].flags, kTargetSelected);
    EXPECT_FALSE(Enabled(page.m_hWnd, 1007));
    // Removing works on the selected row, so its button is off until a row is selected.
    page.targets.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_TRUE(Enabled(page.m_hWnd, 1007));
    Click(page.m_hWnd, 1007);
    EXPECT_EQ(page.entries.size(), 1u);
  });
  EXPECT_EQ(g_shown, (std::vector<int>{kAddTargetDialog, 107}));
}

TEST_F(ScannerWindowTest, TheActionsPageListsKindsByTheirTargetsAndFollowsTheInfectedChoice) {
  ScanSettings& s = CurrentProfile().record.settings;
  // The file target is off while archives are on. The page must then leave archives out, which the
  // first check of the list shows.
  s.targets[kTargetFile].enable = 0;
  s.targets[kTargetArch].enable = 1;
  s.targets[kTargetBoot].enable = 1;
  s.targets[kTargetMem].enable = 1;
  Run([](CScannerDlg& dialog, HWND) {
    CActPage& page = dialog.act_page();
    dialog.sheet().SetActivePage(&page);
    // Archives need the file target as well.
    EXPECT_EQ(page.ListedKinds(), (std::vector<int>{kTargetBoot, kTargetMem}));
    HWND combo = GetDlgItem(page.m_hWnd, 1039);
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(WindowText(combo), Text(3413));
    CurrentProfile().record.settings.targets[kTargetFile].enable = 1;
    // The page rebuilds its list when it becomes active, so a change made directly in the record
    // shows after going to another page and back.
    dialog.sheet().SetActivePage(&dialog.log_page());
    dialog.sheet().SetActivePage(&page);
    // The MIME kind follows archives (stored so by the settings page).
    EXPECT_EQ(page.ListedKinds(), (std::vector<int>{kTargetFile, kTargetBoot, kTargetArch, kTargetMime, kTargetMem}));
    page.LoadKind(kTargetFile);
    const HWND p = page.m_hWnd;
    // The choices for objects that cannot be cleaned make sense after a failed cleaning. Rename
    // switches them off, clean switches them on again.
    Click(p, 1023);  // rename
    for (int id : {1027, 1030, 1028, 1029, 1038}) EXPECT_FALSE(Enabled(p, id)) << id;
    Click(p, 1021);  // clean
    for (int id : {1027, 1030, 1028, 1029}) EXPECT_TRUE(Enabled(p, id)) << id;
    Click(p, 1028);  // uncleanable: rename
    Click(p, 1037);  // quarantine
    // The two words are stored apart: clean with quarantine is 0x2 | 0x10000 in `action`, and
    // rename for what cannot be cleaned is 0x8 in `uncl_action`.
    EXPECT_EQ(CurrentProfile().record.settings.targets[kTargetFile].action, 0x2u | 0x10000u);
    EXPECT_EQ(CurrentProfile().record.settings.targets[kTargetFile].uncl_action, 0x8u);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(p, 1046)));  // the hint: not all ask
    // Defaults: 4080, Yes sets every word to ask.
    g_answers.push_back({4080, Press(IDYES)});
    Click(p, 1040);
    // Goes through all the targets in the record, not just the kind on display, as the defaults
    // are meant for the whole profile.
    for (const ScanTargetSettings& t : CurrentProfile().record.settings.targets) {
      EXPECT_EQ(t.action, 4u);
      EXPECT_EQ(t.uncl_action, 4u);
    }
    EXPECT_TRUE(Checked(p, 1022));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(p, 1046)));
  });
  EXPECT_EQ(g_shown, std::vector<int>{4080});
}

TEST_F(ScannerWindowTest, SignaturesAndHeuristicsCannotBothGoAndAdvancedHeuristicsWarnsOnce) {
  Run([this](CScannerDlg& dialog, HWND) {
    CSetupPage& page = dialog.setup_page();
    dialog.sheet().SetActivePage(&page);
    const HWND p = page.m_hWnd;
    // The checks that follow switch both boxes off in turn, so the test needs both of them on at
    // the start.
    ASSERT_TRUE(Checked(p, 1020));
    ASSERT_TRUE(Checked(p, 1019));
    g_answers.push_back({498, Press(IDNO)});
    Click(p, 1020);
    EXPECT_TRUE(Checked(p, 1020));  // No puts it back
    g_answers.push_back({498, Press(IDYES)});
    Click(p, 1020);
    EXPECT_FALSE(Checked(p, 1020));
    g_answers.push_back({497, Press(IDOK)});
    // Signatures are already off here. Turning heuristics off as well would leave nothing to scan
    // with, so box 497 refuses and the box stays checked.
    Click(p, 1019);  // both off: refused
    EXPECT_TRUE(Checked(p, 1019));
    EXPECT_EQ(g_shown, (std::vector<int>{498, 498, 497}));
    // The report file's controls follow its box.
    Click(p, 1027);
    // The state after the click is read and not assumed, so the test holds whichever way the
    // default profile has this box.
    const bool on = Checked(p, 1027);
    for (int id : {1028, 1029, 1030, 1033}) EXPECT_EQ(Enabled(p, id), on) << id;
    // Dialog 144, then not again once asked not to.
    CopyString(CurrentProfile().name, u"Мой", kProfileNameCapacity);
    ASSERT_EQ(CreateProfileKeys(u"Мой"), 1);
    g_answers.push_back({kAdvHeurWarningDialog, [](HWND warning) {
                           Click(warning, 1063);
                           Click(warning, IDOK);
                         }});
    // Brings the box to off first, so that the next click is the one that turns advanced
    // heuristics on and shows the warning.
    if (Checked(p, 1108)) Click(p, 1108);
    Click(p, 1108);
    EXPECT_EQ(g_shown.back(), kAdvHeurWarningDialog);
    // The wish not to be warned again is kept in the named profile's settings key, which is why
    // the profile was named and created above.
    HKEY key = ProfileOpenExisting(kScanProfileModule, u"Мой", kProfileSettingsSubkey);
    ASSERT_NE(key, 0u);
    DWORD value = 0;
    EXPECT_EQ(ReadRegistryDword(key, u"DONTSHOW_AH_WARNING", &value), 1);
    EXPECT_EQ(value, 1u);
    RegCloseKey(key);
    const std::size_t shown = g_shown.size();
    // Off and on again: the stored value has to keep the dialog from showing a second time.
    Click(p, 1108);
    Click(p, 1108);
    EXPECT_EQ(g_shown.size(), shown);
  });
}

TEST_F(ScannerWindowTest, ALockedProfileDisablesThePagesAndThePasswordBoxNeedsAPassword) {
  // The lock is set before the window is created, so the pages come up with it in force.
  CurrentProfile().locked = 1;
  Run([](CScannerDlg& dialog, HWND) {
    dialog.sheet().SetActivePage(&dialog.setup_page());
    for (int id : {1011, 1020, 1027, 5}) EXPECT_FALSE(Enabled(dialog.setup_page().m_hWnd, id)) << id;
    dialog.sheet().SetActivePage(&dialog.config_page());
    const HWND p = dialog.config_page().m_hWnd;
    // With the profile locked, control 6 and the profile combo stay usable, so the user can still
    // get out of the lock or choose another profile. Without a lock control 6 is off.
    EXPECT_TRUE(Enabled(p, 6));
    EXPECT_TRUE(Enabled(p, 1025));
    EXPECT_FALSE(Enabled(p, 1059));
    EXPECT_FALSE(Enabled(p, 1040));
  });
  CurrentProfile().locked = 0;
  Run([](CScannerDlg& dialog, HWND) {
    dialog.sheet().SetActivePage(&dialog.config_page());
    const HWND p = dialog.config_page().m_hWnd;
    EXPECT_FALSE(Enabled(p, 6));
    EXPECT_EQ(ItemText(p, 1041), Text(430));  // no settings password
    // No settings password exists, so the password box cannot be turned on: box 433 says so and
    // the check is taken back.
    g_answers.push_back({433, Press(IDOK)});
    Click(p, 1041);
    EXPECT_FALSE(Checked(p, 1041));
  });
  EXPECT_EQ(g_shown, std::vector<int>{433});
}

TEST_F(ScannerWindowTest, MovingTheProfileFromControlCentreSlotThreeGivesTheSlotBackItsProfile) {
  for (const char16_t* name : {u"Старый", u"Мой"}) ASSERT_EQ(CreateProfileKeys(name), 1);
  // Slots are counted from 0 in these calls, so 2 is the third slot, the one the page offers as
  // its default.
  ASSERT_EQ(WriteCcProfile(u"Старый", 2), 1);
  CopyString(CurrentProfile().name, u"Мой", kProfileNameCapacity);
  Run([](CScannerDlg& dialog, HWND) {
    dialog.sheet().SetActivePage(&dialog.config_page());
    const HWND p = dialog.config_page().m_hWnd;
    EXPECT_FALSE(Checked(p, 1058));
    EXPECT_TRUE(Checked(p, 1074));  // slot 3 by default
    // Puts the current profile into slot 3 in place of the one stored there. The page has to
    // remember the old name for the step that follows.
    Click(p, 1058);                 // into slot 3
    WCHAR name[kProfileNameCapacity] = {};
    ASSERT_EQ(ReadCcProfile(name, 2, 1), 1);
    EXPECT_EQ(std::u16string(name), u"Мой");
    // Moving to slot 1 also has to empty slot 3 of this profile. The slot is not left blank but
    // gets back the profile it held before.
    Click(p, 1072);  // to slot 1
    ASSERT_EQ(ReadCcProfile(name, 0, 1), 1);
    EXPECT_EQ(std::u16string(name), u"Мой");
    ASSERT_EQ(ReadCcProfile(name, 2, 1), 1);
    EXPECT_EQ(std::u16string(name), u"Старый");
  });
}

// Picks `name` in the profiles combo as the user does: the selection, then
// the change notice.
void ChooseProfile(HWND page, const std::u16string& name) {
  const HWND combo = GetDlgItem(page, 1025);
  const LRESULT at =
      SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(name.c_str()));
  // When the name is not in the combo, the helper stops here without changing the selection. The
  // calling test goes on, but the failure names the missing profile.
  ASSERT_GE(at, 0) << Utf8FromWide(name);
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
  SendMessageW(page, WM_COMMAND, MAKEWPARAM(1025, CBN_SELCHANGE), static_cast<LPARAM>(combo));
}

std::vector<std::u16string> ComboItems(HWND page) {
  const HWND combo = GetDlgItem(page, 1025);
  std::vector<std::u16string> items;
  for (LRESULT i = 0; i < SendMessageW(combo, CB_GETCOUNT, 0, 0); ++i) {
    // CB_GETLBTEXT takes no buffer length, so the buffer has to be larger than the longest item; a
    // profile name is limited by kProfileNameCapacity.
    WCHAR text[kProfileNameCapacity + 8] = {};
    SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    items.push_back(text);
  }
  // The named profiles in the store's order, which is not the test's to fix.
  std::sort(items.begin() + (items.empty() || items[0] != Text(kCommandLineProfileNameId) ? 0 : 1), items.end());
  // The command-line entry keeps its place at the front when it is there, so tests can still check
  // that it leads the list. The rest is sorted by code unit, which puts Второй before Первый.
  return items;
}

// Two named profiles that differ in what the setup and profiles pages show.
void StoreTwoProfiles() {
  // The two records are opposite in three fields that the pages show: file target, beep and clean
  // mode. A page that failed to refresh after a change of profile would show at least one wrong
  // box.
  ScanProfileRecord one{}, two{};
  DefaultCurrentScanProfile(&one, 0);
  DefaultCurrentScanProfile(&two, 0);
  one.settings.targets[kTargetFile].enable = 1;
  one.beep = 0;
  one.clean_mode = 0;
  two.settings.targets[kTargetFile].enable = 0;
  two.beep = 1;
  two.clean_mode = 1;
  for (const char16_t* name : {u"Первый", u"Второй"}) ASSERT_EQ(CreateProfileKeys(name), 1);
  ASSERT_EQ(SaveScanProfile(u"Второй", &two), 1);
  // Saved last on purpose, because the window starts with the profile that was saved last; it is
  // then loaded as the current one too.
  ASSERT_EQ(SaveScanProfile(u"Первый", &one), 1);
  ASSERT_EQ(LoadScanProfile(u"Первый", &CurrentProfile().record, 1, 1, 1), 1);
}

// What the stored profile holds for the setup page's beep box.
std::uint32_t StoredBeep(const char16_t* name) {
  // Reads into a record of its own and not into the current one. The value in the store can so be
  // compared with a change that the pages hold but have not saved.
  ScanProfileRecord r{};
  EXPECT_EQ(LoadScanProfile(name, &r, 1, 0, 0), 1);
  return r.beep;
}

TEST_F(ScannerWindowTest, ChoosingAProfileShowsItsValuesOnThePagesAndMakesItCurrent) {
  StoreTwoProfiles();
  Run([](CScannerDlg& dialog, HWND hwnd) {
    const HWND setup = dialog.setup_page().m_hWnd;
    const HWND config = dialog.config_page().m_hWnd;
    dialog.sheet().SetActivePage(&dialog.config_page());
    EXPECT_EQ(ComboItems(config), (std::vector<std::u16string>{u"Второй", u"Первый"}));
    EXPECT_EQ(ItemText(config, 1025), u"Первый");
    EXPECT_FALSE(Checked(config, 1059));
    // Unchanged: the chosen profile is loaded without a question.
    ChooseProfile(config, u"Второй");
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Второй");
    EXPECT_EQ(ItemText(config, 1025), u"Второй");
    EXPECT_TRUE(Checked(config, 1059));
    // The title is built from the current profile, so it has to follow the choice as well as the
    // pages do.
    EXPECT_EQ(WindowText(hwnd), dialog.BuildWindowTitle());
    EXPECT_NE(WindowText(hwnd).find(u"[Второй]"), std::u16string::npos);
    WCHAR stored[kProfileNameCapacity] = {};
    GetCurrentProfileName(stored);
    EXPECT_EQ(std::u16string(stored), u"Второй");
    dialog.sheet().SetActivePage(&dialog.setup_page());
    EXPECT_FALSE(Checked(setup, 1011));
    EXPECT_TRUE(Checked(setup, 1018));
    // Changed and Cancel: nothing loaded, the current profile selected again.
    Click(setup, 1018);
    dialog.sheet().SetActivePage(&dialog.config_page());
    g_answers.push_back({426, Press(IDCANCEL)});
    ChooseProfile(config, u"Первый");
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Второй");
    EXPECT_EQ(ItemText(config, 1025), u"Второй");
    EXPECT_EQ(CurrentProfile().record.beep, 0u);  // the change is kept
    // No: the other profile is loaded and the change is not saved.
    g_answers.push_back({426, Press(IDNO)});
    ChooseProfile(config, u"Первый");
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Первый");
    EXPECT_EQ(ItemText(config, 1025), u"Первый");
    EXPECT_FALSE(Checked(config, 1059));
    // After No the store still has the beep on, though the box had been switched off: the change
    // was dropped and not written on the way out.
    EXPECT_EQ(StoredBeep(u"Второй"), 1u);
    dialog.sheet().SetActivePage(&dialog.setup_page());
    EXPECT_TRUE(Checked(setup, 1011));
    EXPECT_FALSE(Checked(setup, 1018));
    // Yes: the profiles dialog saves the change, then the choice is loaded.
    Click(setup, 1018);
    dialog.sheet().SetActivePage(&dialog.config_page());
    g_answers.push_back({426, Press(IDYES)});
    // Yes leads through three nested steps: the question, the profiles dialog, and box 423 from
    // its OK button. The last answer is queued inside the action, just ahead of the click that
    // opens the box.
    g_answers.push_back({kProfilesDialog, [](HWND profiles) {
                           EXPECT_EQ(ItemText(profiles, 1025), u"Первый");
                           g_answers.push_back({423, Press(IDOK)});
                           Click(profiles, IDOK);
                         }});
    ChooseProfile(config, u"Второй");
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Второй");
    // The profile that was left now holds the beep that was switched on. The chosen one had it on
    // from the start, so it still reads 1.
    EXPECT_EQ(StoredBeep(u"Первый"), 1u);
    EXPECT_EQ(StoredBeep(u"Второй"), 1u);
    dialog.sheet().SetActivePage(&dialog.setup_page());
    EXPECT_FALSE(Checked(setup, 1011));
    // The loaded record is the stored one: closing asks nothing.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  EXPECT_EQ(g_shown, (std::vector<int>{426, 426, 426, kProfilesDialog, 423}));
}

TEST_F(ScannerWindowTest, TheCommandLineProfileLeadsTheComboAndAsks429WhenChanged) {
  StoreTwoProfiles();
  // The current profile is given the command-line name after the two named ones were stored, so
  // the combo has three entries to show.
  CopyString(CurrentProfile().name, Text(kCommandLineProfileNameId).c_str(), kProfileNameCapacity);
  Run([](CScannerDlg& dialog, HWND) {
    const HWND config = dialog.config_page().m_hWnd;
    dialog.sheet().SetActivePage(&dialog.config_page());
    EXPECT_EQ(ComboItems(config), (std::vector<std::u16string>{Text(kCommandLineProfileNameId), u"Второй", u"Первый"}));
    EXPECT_EQ(ItemText(config, 1025), Text(kCommandLineProfileNameId));
    // Choosing it again does nothing, changed or not.
    dialog.sheet().SetActivePage(&dialog.setup_page());
    Click(dialog.setup_page().m_hWnd, 1018);
    dialog.sheet().SetActivePage(&dialog.config_page());
    // The page has been changed, yet choosing the current entry again must not ask. No answer is
    // queued, so a question would fail in TearDown.
    ChooseProfile(config, Text(kCommandLineProfileNameId));
    EXPECT_EQ(std::u16string(CurrentProfile().name), Text(kCommandLineProfileNameId));
    g_answers.push_back({429, Press(IDCANCEL)});
    ChooseProfile(config, u"Второй");
    EXPECT_EQ(std::u16string(CurrentProfile().name), Text(kCommandLineProfileNameId));
    EXPECT_EQ(ItemText(config, 1025), Text(kCommandLineProfileNameId));
    g_answers.push_back({429, Press(IDNO)});
    ChooseProfile(config, u"Второй");
    // Left: the combo lists only the named profiles now.
    EXPECT_EQ(std::u16string(CurrentProfile().name), u"Второй");
    // Once the command-line profile is left it drops out of the combo, so there is no way back to
    // it from the list.
    EXPECT_EQ(ComboItems(config), (std::vector<std::u16string>{u"Второй", u"Первый"}));
    EXPECT_EQ(ItemText(config, 1025), u"Второй");
    EXPECT_TRUE(Checked(config, 1059));
  });
  EXPECT_EQ(g_shown, (std::vector<int>{429, 429}));
}

TEST_F(ScannerWindowTest, TheLogMenusCleanItemNeedsAnIdleScanAndAnInfectedFileLine) {
  Make("eicar.com", ORVEX_SAMPLE_EICAR);
  TargetData();
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
    CLogPage& page = dialog.log_page();
    int infected = -1, plain = -1;
    for (int i = 0; i < ResultsLineCount(); ++i) {
      // The kind of a line is the low byte of its data. The first infected and the first non-empty
      // plain line are kept; -1 means not found and fails the assertions that follow.
      const std::uint32_t kind = ResultsLineAt(i).data & 0xFF;
      if (kind == kLineInfected && infected < 0) infected = i;
      if (kind == kLinePlain && plain < 0 && !ResultsLineAt(i).text.empty()) plain = i;
    }
    ASSERT_GE(infected, 0);
    ASSERT_GE(plain, 0);
    page.list.SetItemState(plain, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_FALSE(page.CanCleanLine(plain));
    // The plain line is deselected again, so that the infected line is the one selected when its
    // check is made.
    page.list.SetItemState(plain, 0, LVIS_SELECTED);
    page.list.SetItemState(infected, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_TRUE(page.CanCleanLine(infected));
    // The information dialog shows the line.
    g_answers.push_back({kInfoTextDialog, [infected](HWND info) {
                           EXPECT_EQ(ItemText(info, 1072), ResultsLineAt(infected).text);
                           Click(info, IDOK);
                         }});
    // The command is sent to the page directly, so the test needs no popup menu. The information
    // dialog is modal and is answered within this call.
    SendMessageW(page.m_hWnd, WM_COMMAND, 32773, 0);
    // While a scan runs the item is off.
    Command(hwnd, 1001);
    // Paused at once, so that the scan is certain to be still there when the item is checked.
    Command(hwnd, 1001);
    EXPECT_FALSE(page.CanCleanLine(infected));
    Command(hwnd, 1001);
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
  });
  EXPECT_EQ(g_shown, std::vector<int>{kInfoTextDialog});
}

// ---- Dialogs --------------------------------------------------------------------

TEST_F(ScannerWindowTest, ProfileNamesAreRefusedWithBracketsQuotesAndControlCharacters) {
  struct Case {
    std::u16string name;
    bool allowed;
  };
  // The last two rows fix the limit: 63 characters pass and 64 do not. The empty name is refused
  // as well.
  const Case cases[] = {{u"Ежедневный", true},   {u"a<b", false},          {u"a>b", false},
                        {u"say \"x\"", false},    {u"two\nlines", false},   {u"tab\there", false},
                        {u"", false},             {std::u16string(63, u'x'), true},
                        {std::u16string(64, u'x'), false}};
  for (const Case& c : cases) EXPECT_EQ(ProfileNameAllowed(c.name), c.allowed) << Utf8FromWide(c.name);
}

TEST_F(ScannerWindowTest, TheProfilesDialogRefusesBadExistingAndCurrentNames) {
  for (const char16_t* name : {u"Мой", u"Другой"}) ASSERT_EQ(CreateProfileKeys(name), 1);
  CopyString(CurrentProfile().name, u"Мой", kProfileNameCapacity);
  // Makes an action that types a name and confirms it. It is used again for each attempt, as the
  // name dialog opens anew on each click of the add button.
  auto type = [](const char16_t* name) {
    return [name](HWND ask) {
      EXPECT_EQ(WindowText(ask), Text(427));
      SetDlgItemTextW(ask, 1026, name);
      Click(ask, IDOK);
    };
  };
  g_answers.push_back({kProfilesDialog, [&](HWND dialog) {
                         g_answers.push_back({kProfileNameDialog, type(u"a<b")});
                         // A bad name brings up box 432 after the name dialog. Both entries are
                         // queued before the click, because the click returns when both have
                         // closed.
                         g_answers.push_back({432, Press(IDOK)});
                         Click(dialog, 3);
                         g_answers.push_back({kProfileNameDialog, type(u"say \"x\"")});
                         g_answers.push_back({432, Press(IDOK)});
                         Click(dialog, 3);
                         // The name exists already in another case. It is refused with 421, and
                         // the combo then shows the existing profile in its stored spelling.
                         g_answers.push_back({kProfileNameDialog, type(u"ДРУГОЙ")});
                         g_answers.push_back({421, Press(IDOK)});
                         Click(dialog, 3);
                         EXPECT_EQ(ItemText(dialog, 1025), u"Другой");
                         g_answers.push_back({kProfileNameDialog, type(u"Новый")});
                         Click(dialog, 3);
                         EXPECT_EQ(ItemText(dialog, 1025), u"Новый");
                         // The current profile stays.
                         const LRESULT mine = SendDlgItemMessageW(dialog, 1025, CB_FINDSTRINGEXACT,
                                                                  static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"Мой"));
                         SendDlgItemMessageW(dialog, 1025, CB_SETCURSEL, static_cast<WPARAM>(mine), 0);
                         EXPECT_EQ(ItemText(dialog, 1025), u"Мой");
                         g_answers.push_back({434, Press(IDOK)});
                         // Deleting the current profile is refused with box 434. The dialog stays
                         // open after it and has to be closed by the next click.
                         Click(dialog, 4);
                         Click(dialog, IDCANCEL);
                       }});
  CProfilesDlg profiles;
  profiles.DoModal();
  EXPECT_EQ(g_shown, (std::vector<int>{kProfilesDialog, kProfileNameDialog, 432, kProfileNameDialog, 432,
                                       kProfileNameDialog, 421, kProfileNameDialog, 434}));
  ProfileNameArray names;
  ListScanProfiles(&names);
  // Two profiles from the start and the one added. Neither the refused names nor the refused
  // deletion changed the store.
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(ScannerWindowTest, TheSuspiciousFilesBoxFollowsTheListAndTheAnswersSetTheChoices) {
  std::vector<SuspiciousFileEntry> files(3);
  const char16_t* names[3] = {u"C:\\a.exe", u"C:\\b.exe", u"C:\\c.exe"};
  for (int i = 0; i < 3; ++i) {
    std::memset(&files[i], 0, sizeof(files[i]));
    // The packed record's name is not aligned for WCHAR.
    std::memcpy(files[i].name, names[i], (std::char_traits<char16_t>::length(names[i]) + 1) * sizeof(WCHAR));
    files[i].choice = 1;
  }
  // Leaves two of the three files ticked, so the box for the whole list starts in its middle
  // state.
  files[1].submit_mode_one = 1;  // starts unticked
  struct Case {
    bool untick_first;
    bool dont_show;
    int button;
    std::intptr_t answer;
  };
  // The last column is what DoModal returns: 1 after button 3, 3 after the same button with the
  // don't-show box ticked, and 2 on Cancel.
  const Case cases[] = {{false, false, 3, 1}, {true, true, 3, 3}, {false, false, IDCANCEL, 2}};
  for (const Case& c : cases) {
    // Each case works on a fresh copy, because the dialog writes the choices into the list it is
    // given.
    std::vector<SuspiciousFileEntry> list = files;
    g_answers.push_back({kSuspiciousFilesDialog, [&c](HWND dialog) {
                           const UINT indeterminate = BST_INDETERMINATE;
                           EXPECT_EQ(SendDlgItemMessageW(dialog, 1067, BM_GETCHECK, 0, 0), indeterminate);
                           Click(dialog, 1067);  // some checked: all
                           EXPECT_EQ(SendDlgItemMessageW(dialog, 1067, BM_GETCHECK, 0, 0), BST_CHECKED);
                           Click(dialog, 1067);  // all: none
                           EXPECT_EQ(SendDlgItemMessageW(dialog, 1067, BM_GETCHECK, 0, 0), BST_UNCHECKED);
                           // With no file ticked the don't-show box is off; it comes back as soon
                           // as files are ticked.
                           EXPECT_FALSE(Enabled(dialog, 1073));
                           // Ticks the whole list once more. The second file, which started
                           // unticked, therefore ends with choice 3 like the others.
                           Click(dialog, 1067);
                           EXPECT_TRUE(Enabled(dialog, 1073));
                           if (c.untick_first) {
                             afx::CListCtrl* list =
                                 static_cast<afx::CListCtrl*>(afx::CWnd::FromHandlePermanent(GetDlgItem(dialog, 1066)));
                             list->SetCheck(0, FALSE);
                           }
                           if (c.dont_show) Click(dialog, 1073);
                           Click(dialog, c.button);
                         }});
    CSuspiciousFilesDlg dialog(&list);
    EXPECT_EQ(dialog.DoModal(), c.answer);
    if (c.button == 3) {
      // Ticked files get 3 and an unticked one 2. Cancel writes nothing, so the 1 from the start
      // stays.
      EXPECT_EQ(list[0].choice, c.untick_first ? 2u : 3u);
      EXPECT_EQ(list[1].choice, 3u);
      EXPECT_EQ(list[2].choice, 3u);
    } else {
      for (const SuspiciousFileEntry& e : list) EXPECT_EQ(e.choice, 1u);
    }
  }
}

TEST_F(ScannerWindowTest, TheEncyclopediaLooksUpTheNameAndItsShorterFormsOrTheHeuristicsPage) {
  EXPECT_EQ(EncyclopediaKeywords(u"Win32/Abc.B"), u"Win32/Abc.B;Win32/Abc");
  EXPECT_EQ(EncyclopediaKeywords(u"Win32/Abc.B.c"), u"Win32/Abc.B.c;Win32/Abc.B;Win32/Abc");
  EXPECT_EQ(EncyclopediaKeywords(u"Plain"), u"Plain");
  // Thirteen parts with twelve dots. A shorter form drops the last part, and the list stops after
  // ten of them: with the full name that is eleven keys and ten semicolons, the last key being
  // a.b.c.
  const std::u16string twelve = u"a.b.c.d.e.f.g.h.i.j.k.l.m";
  const std::u16string keys = EncyclopediaKeywords(twelve);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), u';'), 10);
  EXPECT_EQ(keys.substr(keys.rfind(u';') + 1), u"a.b.c");
  std::vector<HtmlHelpCall> calls;
  SetHtmlHelpRecorder([&calls](const HtmlHelpCall& call) { calls.push_back(call); });
  ResultList list{};
  ResultItem items[1] = {};
  ScanSession session{};
  ObjectRecord object{};
  struct Case {
    const char16_t* infection;
    bool opens;
    UINT command;
    std::u16string expected;
  };
  // A result with a name is looked up by keywords, one that has a heuristic mark but no name opens
  // the heuristics page, and one with neither opens nothing.
  const Case cases[] = {{u"@INFECT=1@NAME=Win32/Abc.B", true, HH_KEYWORD_LOOKUP, u"Win32/Abc.B;Win32/Abc"},
                        {u"@INFECT=1@HEUR=2", true, HH_DISPLAY_TOPIC, u"system\\heur.htm"},
                        {u"@INFECT=1", false, 0, u""}};
  for (const Case& c : cases) {
    // Handles what the case before may still have posted, so that calls.clear() does not run ahead
    // of a late call.
    PumpUntil([] { return false; }, 30);
    calls.clear();
    items[0].infection = c.infection;
    list.count = 1;
    list.items = items;
    session.report_context = &list;
    // The object refers to its session by a token and not by a pointer. The token is dropped at
    // the end of the test, because the session is a local variable.
    object.session = SessionToken(&session);
    OpenThreatEncyclopedia(&object, u".\\");
    // The help call can come through the message loop, so the loop runs before the calls are
    // counted.
    PumpUntil([] { return false; }, 30);
    if (!c.opens) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, c.command);
    EXPECT_EQ(calls[0].file, u".\\orvexcyclo.chm");
    EXPECT_EQ(c.command == HH_KEYWORD_LOOKUP ? calls[0].keywords : calls[0].topic, c.expected);
  }
  // The items are a local array and not the list's own memory, so the list is detached from them
  // before both go.
  list.items = nullptr;
  list.count = 0;
  ForgetSessionToken(&session);
}

TEST_F(ScannerWindowTest, TheNoticesDialogShowsAndStoresTheNoticeChoices) {
  struct Case {
    std::uint32_t sendmail, sendmailerr;
    int shown;          // the radio checked on opening
    int click;          // then clicked
    bool toggle_errors;
    int button;
    std::uint32_t stored_sendmail, stored_sendmailerr;
  };
  // The stored value and the radio button go together as 0 with 1051, 1 with 1048 and 2 with 1049.
  // In the first row 0 is shown as 1051, a click on 1049 stores 2, and the toggled box stores 1.
  // The last row is cancelled and keeps 1 and 0.
  const Case cases[] = {{0, 0, 1051, 1049, true, IDOK, 2, 1},
                        {1, 1, 1048, 1051, true, IDOK, 0, 0},
                        {2, 0, 1049, 1048, false, IDOK, 1, 0},
                        {1, 0, 1048, 1049, true, IDCANCEL, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendmail * 10 + c.sendmailerr);
    CurrentProfile().record.sendmail = c.sendmail;
    CurrentProfile().record.sendmailerr = c.sendmailerr;
    g_answers.push_back({kNoticesDialog, [&c](HWND notices) {
                           EXPECT_EQ(WindowText(notices), u"Дополнительно");
                           for (int id : {1051, 1048, 1049}) EXPECT_EQ(Checked(notices, id), id == c.shown) << id;
                           EXPECT_EQ(Checked(notices, 1052), c.sendmailerr != 0);
                           Click(notices, c.click);
                           // Checks that the three buttons form one group: the clicked one is on
                           // and the other two are off.
                           for (int id : {1051, 1048, 1049}) EXPECT_EQ(Checked(notices, id), id == c.click) << id;
                           if (c.toggle_errors) Click(notices, 1052);
                           Click(notices, c.button);
                         }});
    // From the settings page's button, as the user opens it.
    Run([](CScannerDlg& dialog, HWND) {
      dialog.sheet().SetActivePage(&dialog.setup_page());
      Click(dialog.setup_page().m_hWnd, 1054);
    });
    EXPECT_EQ(CurrentProfile().record.sendmail, c.stored_sendmail);
    EXPECT_EQ(CurrentProfile().record.sendmailerr, c.stored_sendmailerr);
  }
  // One dialog for each of the four cases, each opened through the button on the settings page.
  EXPECT_EQ(g_shown, std::vector<int>(4, kNoticesDialog));
}

TEST_F(ScannerWindowTest, TheDetailsDialogListsEachResultAndKeepsItsCloseButtonCentred) {
  ResultList list{};
  ResultItem items[2] = {};
  items[0].object = u"%NAME=\"C:\\box.zip\"%ITYPE=FILE";
  items[0].infection = u"@INFECT=inf@TYPE=Virus@NAME=Win32/Abc.B";
  // -1 marks an item without a parent. The second item names the first as its parent by index 0,
  // as a member of the archive.
  items[0].parent = -1;
  items[1].object = u"%NAME=\"inner.exe\"%ITYPE=FILE";
  items[1].infection = u"@INFECT=inf@TYPE=Virus@NAME=Win32/Def";
  items[1].parent = 0;
  list.count = 2;
  list.items = items;
  ScanSession session{};
  session.report_context = &list;
  ObjectRecord object{};
  object.session = SessionToken(&session);
  g_answers.push_back({kDetailsDialog, [](HWND details) {
                         const HWND rows = GetDlgItem(details, 1055);
                         afx::CListCtrl* view = static_cast<afx::CListCtrl*>(afx::CWnd::FromHandlePermanent(rows));
                         // A failed ASSERT would return with the dialog still open. The failure is
                         // added by hand, so that the dialog can be cancelled before leaving.
                         if (!view || view->GetItemCount() != 2) {
                           ADD_FAILURE() << "not two rows";
                           Click(details, IDCANCEL);
                           return;
                         }
                         EXPECT_NE(view->GetItemText(0, 0).find(u"box.zip"), std::u16string::npos)
                             << Utf8FromWide(view->GetItemText(0, 0));
                         EXPECT_NE(view->GetItemText(1, 0).find(u"inner.exe"), std::u16string::npos);
                         EXPECT_NE(view->GetItemText(0, 1).find(u"Win32/Abc.B"), std::u16string::npos)
                             << Utf8FromWide(view->GetItemText(0, 1));
                         EXPECT_NE(view->GetItemText(1, 1).find(u"Win32/Def"), std::u16string::npos) << Utf8FromWide(view->GetItemText(1, 1));
                         // The two columns, their titles and widths.
                         for (int column = 0; column < 2; ++column) {
                           WCHAR title[64] = {};
                           LVCOLUMNW info{};
                           info.mask = LVCF_TEXT | LVCF_WIDTH;
                           info.pszText = title;
                           info.cchTextMax = 64;
                           EXPECT_TRUE(SendMessageW(rows, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&info)));
                           EXPECT_EQ(std::u16string(title), Text(column ? 500 : 499));
                           EXPECT_EQ(info.cx, column ? 150 : 200);
                         }
                         // No smaller than it opened; grown, the list fills it and
                         // the close button stays centred at the bottom.
                         RECT opened{};
                         GetWindowRect(details, &opened);
                         MINMAXINFO limits{};
                         SendMessageW(details, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
                         // The smallest size the dialog allows has to be exactly the size it
                         // opened with, taken from the window before it is resized.
                         EXPECT_EQ(limits.ptMinTrackSize.x, opened.right - opened.left);
                         EXPECT_EQ(limits.ptMinTrackSize.y, opened.bottom - opened.top);
                         // Larger by 200 and 100 pixels, which forces a new layout; the pending
                         // messages are then handled before positions are read.
                         MoveWindow(details, opened.left, opened.top, opened.right - opened.left + 200,
                                    opened.bottom - opened.top + 100, TRUE);
                         PumpPendingMessages();
                         RECT client{}, button{}, area{};
                         GetClientRect(details, &client);
                         GetWindowRect(GetDlgItem(details, IDCANCEL), &button);
                         GetWindowRect(rows, &area);
                         POINT corner{button.left, button.top};
                         // Window rectangles are in screen coordinates, while the client rectangle
                         // starts at 0. The button's corner is converted before the two are
                         // compared.
                         ScreenToClient(details, &corner);
                         const int width = button.right - button.left, height = button.bottom - button.top;
                         // Halving whole numbers can lose a pixel, so the centre may be off by
                         // one.
                         EXPECT_LE(std::abs(corner.x + width / 2 - client.right / 2), 1);
                         EXPECT_LE(client.bottom - (corner.y + height), 12);
                         EXPECT_GT(client.bottom - (corner.y + height), 0);
                         // The list may leave up to 30 pixels of the client width for its margins.
                         EXPECT_GE(area.right - area.left, client.right - 30);
                         Click(details, IDCANCEL);
                       }});
  CDetailsDlg details(&object);
  details.DoModal();
  EXPECT_EQ(g_shown, std::vector<int>{kDetailsDialog});
  // The token stands for a local session and must not outlive it.
  ForgetSessionToken(&session);
}

TEST_F(ScannerWindowTest, TheExtensionsButtonEditsTheRecordsListsWithTheEnginesDefaults) {
  // The page asks the program's own session for the engine's defaults.
  const std::u16string folder =
      LinuxToWindowsPath(fs::path(ORVEX_INSTALLED_ENGINE).parent_path().string()) + u"\\";
  // This is a second session beside the fixture's own. The test opens it and has to close it again
  // at its end.
  ASSERT_EQ(OpenEngineSession(ScannerSession(), folder.c_str(), 0), kModuleLoaded);
  // Cancel leaves the record alone; OK stores what was removed.
  for (const int button : {IDCANCEL, IDOK}) {
    SCOPED_TRACE(button);
    std::u16string first;
    g_answers.push_back({kExtensionEditorDialogId, [&first, button](HWND editor) {
                           const HWND list = GetDlgItem(editor, kExtensionEditorList);
                           afx::CListCtrl* view = static_cast<afx::CListCtrl*>(afx::CWnd::FromHandlePermanent(list));
                           // The engine's default extensions are listed.
                           if (!view || view->GetItemCount() == 0) {
                             ADD_FAILURE() << "no default extensions listed";
                             Click(editor, IDCANCEL);
                             return;
                           }
                           first = view->GetItemText(0, 0);
                           view->SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
                           Click(editor, kExtensionEditorDelete);
                           // After the deletion another extension has moved up into the first row,
                           // which shows that the list itself changed before either button is
                           // pressed.
                           EXPECT_NE(view->GetItemText(0, 0), first);
                           Click(editor, button);
                         }});
    // Set to 0 for each pass, so the count of 1 after OK comes from this pass alone.
    CurrentProfile().record.settings.removed.count = 0;
    Run([](CScannerDlg& dialog, HWND) {
      dialog.sheet().SetActivePage(&dialog.setup_page());
      Click(dialog.setup_page().m_hWnd, 5);
    });
    const ExtensionList& removed = CurrentProfile().record.settings.removed;
    if (button == IDCANCEL) {
      EXPECT_EQ(removed.count, 0u);
    } else {
      // The record does not store the shortened list but the extension taken away from the
      // defaults; its entry must be the text that stood in the first row.
      ASSERT_EQ(removed.count, 1u);
      EXPECT_EQ(std::u16string(removed.entries[0].text), first);
    }
  }
  EXPECT_EQ(g_shown, std::vector<int>(2, static_cast<int>(kExtensionEditorDialogId)));
  CloseEngineSession(ScannerSession());
}

// ---- Ending the worker ----------------------------------------------------------

// A worker's prompt as the main dialog takes it: sent to a window of the GUI
// thread, which answers "no action".
std::atomic<int> g_prompts_sent{0};
// Both counters are atomic because the worker raises one and the GUI thread the other, while the
// test reads them.
std::atomic<int> g_prompts_answered{0};

LRESULT AnswerPrompt(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Runs on the thread that created the window, so the count rises when the GUI thread takes the
  // worker's message and not when the worker sends it.
  if (message == kWmObjectPrompt) {
    ++g_prompts_answered;
    return kActionNone;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class SendingUi : public BoxUi {
 public:
  explicit SendingUi(HWND window) : window_(window) {}
  int ShowMessage(const WCHAR*, const WCHAR*, UINT, int) override { return IDOK; }
  std::uint32_t PromptObject(ObjectRecord* object) override {
    ++g_prompts_sent;
    // Sent to a window of another thread, so the worker is blocked here until that thread handles
    // sent messages. That is the state the test needs when it closes the controller.
    return static_cast<std::uint32_t>(SendMessageW(window_, kWmObjectPrompt, 0, reinterpret_cast<LPARAM>(object)));
  }

 private:
  HWND window_;
};

TEST_F(ScannerWindowTest, ClosingAnswersAPromptTheWorkerIsWaitingForAndEndsItWellWithinTheWait) {
  for (const char* name : {"a.com", "b.com", "c.com"}) Make(name, ORVEX_SAMPLE_EICAR);
  CurrentProfile().record.settings.targets[kTargetFile].action = 4;  // ask, in a cleaning run
  // Window classes are registered for the process, so a repeated run of the test in one process
  // must not register the class again.
  static bool registered = false;
  if (!registered) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = AnswerPrompt;
    window_class.lpszClassName = u"OrvexPromptAnswer";
    registered = RegisterClassW(&window_class) != 0;
  }
  const HWND answerer = CreateWindowExW(0, u"OrvexPromptAnswer", u"", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, nullptr);
  ASSERT_NE(answerer, 0u);
  g_prompts_sent = 0;
  g_prompts_answered = 0;
  SendingUi ui(answerer);
  SetScannerUi(&ui);
  {
    // The inner block makes the controller go before the UI is exchanged and the window destroyed,
    // as the worker uses both.
    ScanController controller(&ui);
    ASSERT_TRUE(controller.Open());
    ASSERT_EQ(controller.StartScan(1, {LinuxToWindowsPath(data_) + u"\\"}, {}), 1);
    // The GUI thread takes no message meanwhile: the worker stays inside its
    // SendMessageW until the close answers it.
    const DWORD start = GetTickCount();
    while (g_prompts_sent == 0 && GetTickCount() - start < 20000) usleep(5000);
    ASSERT_EQ(g_prompts_sent, 1);
    usleep(50000);
    // Nothing has been answered after another 50 milliseconds, so the worker is known to be still
    // waiting when the close begins.
    EXPECT_EQ(g_prompts_answered, 0);
    const DWORD closing = GetTickCount();
    // Close waits for the worker while the worker waits for this thread. It can succeed only if
    // the waiting sent messages are answered meanwhile, which the count of answered prompts
    // confirms.
    EXPECT_TRUE(controller.Close());
    // Far below the ten seconds a worker that does not end is given.
    EXPECT_LT(GetTickCount() - closing, 5000u);
    EXPECT_GE(g_prompts_answered, 1);
    EXPECT_FALSE(controller.Scanning());
  }
  SetScannerUi(&g_boxes);
  DestroyWindow(answerer);
  // The close leaves the stop state set, which would otherwise reach the next test's scan.
  ResetPauseStop();
}

TEST_F(ScannerWindowTest, ClosingWritesTheReportUnderTheWaitDialogWhichThenGoes) {
  ScanProfileRecord& r = CurrentProfile().record;
  // SetUp switched the report file off, so it is switched on here and given a path inside the test
  // root.
  r.logfile = 1;
  r.logfile_s = 1;
  const std::string report = Path("report.txt");
  CopyString(r.logfile_n, LinuxToWindowsPath(report).c_str(), kLogFileNameChars);
  // Counts the wait dialogs among the top-level widgets. Control 1051 alone would not do, since
  // the notices dialog has one as well; that dialog also has 1048, which rules it out.
  auto wait_dialogs = [] {
    int n = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (HWND hwnd = ui::HwndFromWidget(widget))
        if (IsWindow(hwnd) && GetDlgItem(hwnd, 1051) && !GetDlgItem(hwnd, 1048)) ++n;
    return n;
  };
  EXPECT_EQ(wait_dialogs(), 0);
  std::u16string first_line;
  Run([&](CScannerDlg&, HWND hwnd) {
    ASSERT_GT(ResultsLineCount(), 0);
    // Kept before the close, so the report can be compared with what the list showed while the
    // window was open.
    first_line = ResultsLineAt(0).text;
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  PumpPendingMessages();
  EXPECT_EQ(wait_dialogs(), 0);
  const std::string text = testing::ReadFileBytes(report);
  // The report holds bytes in the ANSI code page, so the line is converted the same way before it
  // is searched for.
  EXPECT_NE(text.find(AnsiBytesFromWide(first_line)), std::string::npos);
}

// ---- Title, window menu, activation ----------------------------------------------

TEST_F(ScannerWindowTest, F1OnEachPageOpensThatPagesHelp) {
  std::vector<HtmlHelpCall> calls;
  SetHtmlHelpRecorder([&calls](const HtmlHelpCall& call) { calls.push_back(call); });
  Run([&calls](CScannerDlg& dialog, HWND) {
    // In the order of the tabs, so that the index used to activate a page also finds the help
    // number expected for it.
    const int ids[] = {kTargetsPage, kLogPage, kActPage, kSetupPage, kConfigPage};
    for (int i = 0; i < 5; ++i) {
      dialog.sheet().SetActivePage(i);
      PumpPendingMessages();
      afx::CPropertyPage* page = dialog.sheet().GetPage(i);
      ASSERT_EQ(page->template_id(), static_cast<UINT>(ids[i]));
      // Calls from the page change are dropped; what remains afterwards was caused by the help
      // message.
      calls.clear();
      SendMessageW(page->m_hWnd, WM_HELP, 0, 0);
      ASSERT_EQ(calls.size(), 1u) << ids[i];
      EXPECT_EQ(calls[0].command, HH_HELP_CONTEXT) << ids[i];
      EXPECT_EQ(calls[0].data, static_cast<DWORD_PTR>(ids[i]));
      EXPECT_EQ(calls[0].file, u"ms-its:orvex.chm");
    }
  });
  SetHtmlHelpRecorder(nullptr);
}

// The window menu's popup as Alt+Space shows it: About is chosen.
int g_window_menus = 0;
void ChooseAbout(HMENU) {
  ++g_window_menus;
  // The popup is modal. When the item cannot be chosen the menu is closed, since the test would
  // otherwise stay inside it.
  if (!ChoosePopupMenuItem(kAboutCommand)) EndMenu();
}

TEST_F(ScannerWindowTest, AltSpaceInAPagesButtonOpensTheWindowMenuWhoseAboutOpensTheHelp) {
  std::vector<HtmlHelpCall> calls;
  SetHtmlHelpRecorder([&calls](const HtmlHelpCall& call) { calls.push_back(call); });
  g_window_menus = 0;
  // The old hook is kept and put back at the end, as it is shared by the whole process.
  const PopupMenuShownHook previous = SetPopupMenuShownHook(ChooseAbout);
  Run([&calls](CScannerDlg& dialog, HWND hwnd) {
    // In a button of a page, two windows below the dialog.
    HWND control = GetDlgItem(dialog.targets_page().m_hWnd, 1003);
    ASSERT_NE(control, 0u);
    // The character goes to the button, not to the dialog, so the test covers the way from a
    // control on a page up to the window that owns the menu.
    SendMessageW(control, WM_SYSCHAR, u' ', 0);
    PumpUntil([&] { return !calls.empty(); }, 2000);
    EXPECT_EQ(g_window_menus, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, 1002u);
    EXPECT_TRUE(IsWindow(hwnd));
  });
  SetPopupMenuShownHook(previous);
}

TEST_F(ScannerWindowTest, TheTitleShowsTheProgressWhileMinimisedAndTheWindowMenuOpensAbout) {
  // Many more files than in the other tests: the scan has to live long enough for a percentage to
  // appear before it can be paused.
  Many(1500);
  TargetData();
  std::vector<HtmlHelpCall> calls;
  SetHtmlHelpRecorder([&calls](const HtmlHelpCall& call) { calls.push_back(call); });
  Run([&calls](CScannerDlg& dialog, HWND hwnd) {
    // The window menu holds About as command 16, which opens the help at 1002.
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    ASSERT_NE(menu, 0u);
    EXPECT_EQ(GetMenuItemCount(menu), 3);
    SendMessageW(hwnd, WM_SYSCOMMAND, kAboutCommand, 0);
    PumpUntil([] { return false; }, 30);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, HH_HELP_CONTEXT);
    EXPECT_EQ(calls[0].data, 1002u);
    EXPECT_EQ(calls[0].file, u"ms-its:orvex.chm");
    // The profiles page hears of the program's activation.
    SendMessageW(hwnd, WM_ACTIVATEAPP, TRUE, 0);
    PumpUntil([] { return false; }, 20);
    Command(hwnd, 1001);
    // Once a percentage is known, paused.
    const HWND bar = GetDlgItem(dialog.log_page().m_hWnd, kControlProgressBar);
    // Also ends when the scan is over, so that a scan that was too quick does not use up the whole
    // time. The assertion below then tells the two outcomes apart.
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(bar, PBM_GETPOS, 0, 0) > 0 || !dialog.Scanning(); }));
    ASSERT_TRUE(dialog.Scanning()) << "the scan ended before it could be paused";
    // Pausing holds the percentage still, so the title can be checked without the scan ending in
    // between.
    Command(hwnd, 1001);
    ShowWindow(hwnd, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(hwnd));
    const std::u16string tail = u"% - " + Text(189);
    EXPECT_TRUE(PumpUntil([&] {
      const std::u16string title = WindowText(hwnd);
      // The title must be longer than the tail, so a number has to stand ahead of the percent
      // sign. Its value is left open, since it depends on when the pause came.
      return title.size() > tail.size() && title.compare(title.size() - tail.size(), tail.size(), tail) == 0;
    }, 3000)) << Utf8FromWide(WindowText(hwnd));
    ShowWindow(hwnd, SW_RESTORE);
    EXPECT_FALSE(IsIconic(hwnd));
    EXPECT_TRUE(PumpUntil([&] { return WindowText(hwnd) == Text(196); }, 3000)) << Utf8FromWide(WindowText(hwnd));
    Command(hwnd, 1001);
    // The scan is continued to its end here, so Run closes a window that has no scan left to stop.
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
  });
}

// The window menu as the layer shows it at Alt+Space: its items, and the one
// to choose (0: none).
std::vector<UINT> g_menu_items;
// The command to choose when the menu next shows. It is global because the hook receives nothing
// but the menu.
UINT g_menu_choice = 0;
int g_menus_shown = 0;

void AnswerWindowMenu(HMENU menu) {
  ++g_menus_shown;
  g_menu_items.clear();
  for (int i = 0; i < GetMenuItemCount(menu); ++i) g_menu_items.push_back(GetMenuItemID(menu, i));
  // The menu is closed both when nothing is to be chosen and when the choice is not in the menu;
  // otherwise the modal popup would hold the test.
  if (!g_menu_choice || !ChoosePopupMenuItem(g_menu_choice)) EndMenu();
}

void PressAltSpace(HWND control) {
  // Sent as Qt key events to the widget, so the test goes through the keyboard handling of the
  // window layer and not straight to a window message.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::AltModifier, QStringLiteral(" "));
  QApplication::sendEvent(ui::WidgetOf(control), &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::AltModifier, QStringLiteral(" "));
  QApplication::sendEvent(ui::WidgetOf(control), &release);
  // Keeps Alt from counting as held down in the key events of later steps.
  orvex::testing::ReleaseModifierKeys();
}

TEST_F(ScannerWindowTest, AltSpaceOpensTheWindowMenuWhoseAboutAndCloseItemsWork) {
  std::vector<HtmlHelpCall> calls;
  SetHtmlHelpRecorder([&calls](const HtmlHelpCall& call) { calls.push_back(call); });
  const PopupMenuShownHook previous = SetPopupMenuShownHook(AnswerWindowMenu);
  g_menus_shown = 0;
  Run([&calls](CScannerDlg& dialog, HWND hwnd) {
    // From a control of a page as from the dialog's own button: the menu is
    // the top-level window's.
    const HWND on_page = GetDlgItem(dialog.targets_page().m_hWnd, 1009);
    ASSERT_NE(on_page, 0u);
    g_menu_choice = kAboutCommand;
    PressAltSpace(on_page);
    PumpUntil([] { return false; }, 30);
    ASSERT_EQ(g_menus_shown, 1);
    // The 0 in the middle is the separator, for which GetMenuItemID returns 0.
    EXPECT_EQ(g_menu_items, (std::vector<UINT>{SC_CLOSE, 0, kAboutCommand}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, 1002u);
    // Nothing chosen: nothing happens.
    g_menu_choice = 0;
    PressAltSpace(GetDlgItem(hwnd, 1001));
    PumpUntil([] { return false; }, 30);
    EXPECT_EQ(g_menus_shown, 2);
    // The count of help calls is still one: a menu that is closed without a choice must not repeat
    // the last command.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(Ended(hwnd));
    // Close: the window closes, asking nothing for an unchanged profile.
    g_menu_choice = SC_CLOSE;
    PressAltSpace(GetDlgItem(hwnd, 1001));
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  SetPopupMenuShownHook(previous);
  g_menu_choice = 0;
  SetHtmlHelpRecorder(nullptr);
}

// ---- Rendering ---------------------------------------------------------------------

struct Control {
  int id;
  int text_id;  // 0: no text to check
};

// A missing control ends the check, as the later calls need its handle. Wrong visibility or text
// is reported, and the loop goes on to the next control.
void CheckControls(HWND window, const std::vector<Control>& controls, const std::string& where) {
  for (const Control& c : controls) {
    HWND item = GetDlgItem(window, c.id);
    ASSERT_NE(item, 0u) << where << " " << c.id;
    EXPECT_TRUE(IsWindowVisible(item)) << where << " " << c.id;
    if (c.text_id) EXPECT_EQ(WindowText(item), Text(c.text_id)) << where << " " << c.id;
  }
}

std::string PictureFolder() {
  const std::string folder = std::string(ORVEX_TEST_BUILD_DIR) + "/scanner_png";
  fs::create_directories(folder);
  return folder;
}

void Render(HWND window, const std::string& name) {
  const std::string path = PictureFolder() + "/" + name + ".png";
  ASSERT_TRUE(RenderWindowToPng(window, path.c_str())) << name;
  // The picture is read back from the file, so the check covers what was written and not just the
  // return value of the drawing call.
  QImage image(QString::fromStdString(path));
  ASSERT_FALSE(image.isNull()) << name;
  EXPECT_GT(image.width(), 50) << name;
}

TEST_F(ScannerWindowTest, AScheduledWindowShowsWithoutTakingTheFocus) {
  // Run() is not used in this test because it calls ShowWindow itself. Here the dialog must become
  // visible without that.
  RunOptions().scheduled = 1;
  {
    CScannerDlg dialog;
    SetScannerUi(&dialog.ui());
    ASSERT_TRUE(dialog.Create(kMainDialog));
    const HWND hwnd = dialog.m_hWnd;
    EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd) != FALSE; }));
    // Qt shows it without activating it (the offscreen platform activates nothing).
    auto window = ui::GetWindow(hwnd);
    ASSERT_TRUE(window && window->widget);
    EXPECT_TRUE(window->widget->testAttribute(Qt::WA_ShowWithoutActivating));
    // The same order as in Run: the worker first, then the window, then the UI pointer, ahead of
    // the end of the dialog object.
    dialog.controller().Close();
    if (IsWindow(hwnd)) dialog.DestroyWindow();
    SetScannerUi(&g_boxes);
  }
  RunOptions().scheduled = 0;
}

TEST_F(ScannerWindowTest, TheMainDialogCarriesIcon128) {
  Run([](CScannerDlg&, HWND hwnd) {
    // The dialog's own copy of icon 128, the one it draws when minimised.
    const HICON icon = static_cast<HICON>(SendMessageW(hwnd, WM_QUERYDRAGICON, 0, 0));
    ASSERT_NE(icon, 0u);
    EXPECT_EQ(static_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)), icon);
    EXPECT_EQ(static_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0)), icon);
    // A second query must give the same handle, so the dialog does not load a new copy for each
    // request.
    EXPECT_EQ(static_cast<HICON>(SendMessageW(hwnd, WM_QUERYDRAGICON, 0, 0)), icon);
  });
}

// The dialog's own painting, without its children: what it draws itself.
QImage OwnPaint(HWND hwnd) {
  QWidget* widget = ui::WidgetOf(hwnd);
  QImage image(widget->size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // Without the DrawChildren flag the child widgets are left out, so pixels found later were
  // painted by the dialog itself. The image starts transparent.
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
  return image;
}

// Pixels of the area that differ from the background at the image's corner.
int Drawn(const QImage& image, const QRect& area) {
  // Pixel (2, 2) serves as the background sample, so it has to lie outside whatever is being
  // looked for. The loops include the last row and column, as QRect's bottom() and right() are
  // still inside.
  const QRgb background = image.pixel(2, 2);
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += image.pixel(x, y) != background;
  return n;
}

TEST_F(ScannerWindowTest, TheMinimisedDialogDrawsIcon128InTheMiddle) {
  Run([](CScannerDlg&, HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    const int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
    // Half of the space left over, rounded up: a client width of 201 and an icon of 32 give (201 -
    // 32 + 1) / 2 = 85 for the left edge.
    const QRect middle((client.right - cx + 1) / 2, (client.bottom - cy + 1) / 2, cx, cy);
    EXPECT_EQ(Drawn(OwnPaint(hwnd), middle), 0);
    ShowWindow(hwnd, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(hwnd));
    const QImage minimised = OwnPaint(hwnd);
    minimised.save(QString::fromStdString(PictureFolder() + "/minimised.png"));
    // The icon, and nothing of it outside its square.
    EXPECT_GT(Drawn(minimised, middle), cx * cy / 4);
    EXPECT_EQ(Drawn(minimised, QRect(0, 0, middle.left() - 1, client.bottom)), 0);
    ShowWindow(hwnd, SW_RESTORE);
    // Restored, the dialog must not go on drawing the icon; the same area has to be plain
    // background again.
    EXPECT_EQ(Drawn(OwnPaint(hwnd), middle), 0);
  });
}

TEST_F(ScannerWindowTest, TheWaitDialogsBarRunsToTheNumberOfLines) {
  CWaitDlg wait;
  ASSERT_TRUE(wait.Open(nullptr));
  const HWND bar = GetDlgItem(wait.m_hWnd, 1051);
  ASSERT_NE(bar, 0u);
  wait.SetProgress(0, 7);
  // The second call moves the position and keeps the range, so the bar should read 3 of 7.
  wait.SetProgress(3, 7);
  // With FALSE as WPARAM the message returns the upper limit of the range.
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 7);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 3);
  wait.Close();
}

// Pixels of `image` within `tolerance` of `colour` in each channel.
int CountNear(const QImage& image, const QColor& colour, const QRect& area, int tolerance = 40) {
  int n = 0;
  // The area is cut to the image, so a rectangle reaching past the edge does not read outside it.
  const QRect all = area.intersected(image.rect());
  for (int y = all.top(); y <= all.bottom(); ++y)
    for (int x = all.left(); x <= all.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Smoothed text has few pixels of the exact colour, so a distance of up to `tolerance` in
      // each channel counts as a match.
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

TEST_F(ScannerWindowTest, TheResultsListDrawsEachLineInItsKindsColour) {
  Run([](CScannerDlg& dialog, HWND) {
    dialog.sheet().SetActivePage(&dialog.log_page());
    CLogPage& page = dialog.log_page();
    // The lines from the window's start are removed first, so that the row number and the line
    // kind are the same from 0 to 8.
    page.Clear();
    // A row of the letter W gives plenty of pixels in the text colour for the count below.
    for (std::uint32_t kind = 0; kind <= 8; ++kind) AddLogLine(u"WWWWWWWWWWWWWWWW", kind, 0);
    page.SyncLines({});
    PumpPendingMessages();
    ASSERT_EQ(page.list.GetItemCount(), 9);
    EXPECT_EQ(page.list.GetItemData(4), static_cast<LPARAM>(kLineError));
    const std::string path = PictureFolder() + "/results_colours.png";
    ASSERT_TRUE(RenderWindowToPng(page.m_hWnd, path.c_str()));
    const QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    const QColor palette[] = {Qt::black, QColor(255, 0, 0), QColor(0, 0, 255), QColor(128, 64, 0),
                              QColor(0, 128, 128)};
    for (int row = 0; row <= 8; ++row) {
      RECT r{};
      ASSERT_TRUE(page.list.GetItemRect(row, &r, LVIR_LABEL));
      // The item's rectangle belongs to the list, the picture to the page. The corner goes through
      // screen coordinates to get from one to the other.
      POINT corner{r.left, r.top};
      ClientToScreen(page.list.m_hWnd, &corner);
      ScreenToClient(page.m_hWnd, &corner);
      // One pixel is left out at the top and at the bottom, so a neighbouring row's drawing does
      // not count.
      const QRect area(corner.x, corner.y + 1, r.right - r.left, r.bottom - r.top - 2);
      const COLORREF want = LineColour(static_cast<std::uint32_t>(row));
      // A COLORREF keeps red in the low byte, then green, then blue, so 0x0000FF is red.
      const QColor expected(want & 0xFF, (want >> 8) & 0xFF, (want >> 16) & 0xFF);
      EXPECT_GT(CountNear(image, expected, area), 10) << "line kind " << row;
      for (const QColor& other : palette)
        if (other != expected) EXPECT_EQ(CountNear(image, other, area), 0) << "line kind " << row;
    }
  });
}

TEST_F(ScannerWindowTest, TheNoticesDialogShowsAndStoresTheProfilesNoticeChoices) {
  struct Case {
    std::uint32_t sendmail, sendmailerr;
    int shown_radio;
    int pick;          // the radio clicked, 0 none
    bool errors;       // 1052 as left
    int button;
    std::uint32_t want_sendmail, want_sendmailerr;
  } cases[] = {
      {0, 0, 1051, 1049, true, IDOK, 2, 1},      // none to each finding, errors on
      {1, 1, 1048, 1051, false, IDOK, 0, 0},     // summary to none, errors off
      {2, 0, 1049, 1048, true, IDCANCEL, 2, 0},  // Cancel keeps the profile
      {7, 1, 1049, 0, true, IDOK, 2, 1},         // a value above 2 shows as each finding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendmail);
    CurrentProfile().record.sendmail = c.sendmail;
    CurrentProfile().record.sendmailerr = c.sendmailerr;
    int radio_seen = 0;
    bool errors_seen = false;
    g_answers.push_back({kNoticesDialog, [&](HWND dialog) {
                           for (int id : {1051, 1048, 1049})
                             if (IsDlgButtonChecked(dialog, id) == BST_CHECKED) radio_seen = id;
                           errors_seen = IsDlgButtonChecked(dialog, 1052) == BST_CHECKED;
                           if (c.pick) Click(dialog, c.pick);
                           CheckDlgButton(dialog, 1052, c.errors ? BST_CHECKED : BST_UNCHECKED);
                           Click(dialog, c.button);
                         }});
    // Opened directly and not through the settings page, so DoModal's own result can be checked as
    // well.
    CNoticesDlg notices(nullptr);
    EXPECT_EQ(notices.DoModal(), c.button);
    EXPECT_EQ(radio_seen, c.shown_radio);
    EXPECT_EQ(errors_seen, c.sendmailerr != 0);
    EXPECT_EQ(CurrentProfile().record.sendmail, c.want_sendmail);
    // The last case opens with 7, which shows as the third choice. OK without a click then stores
    // 2, so the value out of range is replaced on saving.
    EXPECT_EQ(CurrentProfile().record.sendmailerr, c.want_sendmailerr);
  }
}

TEST_F(ScannerWindowTest, EveryDialogRendersWithItsControls) {
  const std::map<int, std::vector<Control>> dialogs = {
      {kProfileNameDialog, {{1026, 0}, {IDOK, 0}, {IDCANCEL, 0}}},
      {kVirusFoundDialog,
       {{1031, 0}, {1062, 0}, {1063, 0}, {1030, 184}, {1027, 0}, {1028, 0}, {1034, 0}, {IDCANCEL, 0}, {1029, 0},
        {1035, 0}, {1069, 0}, {1032, 185}, {1033, 448}, {1078, 0}}},
      {kProfilesDialog, {{1025, 0}, {IDOK, 0}, {3, 0}, {4, 0}, {IDCANCEL, 0}}},
      {kNoticesDialog, {{1051, 0}, {1048, 0}, {1049, 0}, {1052, 0}, {IDOK, 0}}},
      {kDetailsDialog, {{1055, 0}, {IDCANCEL, 0}}},
      {kAddTargetDialog, {{1035, 0}, {3, 0}, {4, 0}, {IDOK, 0}, {IDCANCEL, 0}}},
      {kAdvHeurWarningDialog, {{1064, 0}, {1063, 0}, {IDOK, 0}}},
      {kSuspiciousFilesDialog, {{1066, 0}, {1067, 0}, {1073, 0}, {3, 0}, {IDCANCEL, 0}}},
      {kWaitDialog, {{1051, 0}}},
      {kInfoTextDialog, {{1072, 0}, {IDOK, 0}}},
      {static_cast<int>(kExtensionEditorDialogId),
       {{kExtensionEditorList, 0}, {kExtensionEditorAdd, 0}, {kExtensionEditorDelete, 0}, {kExtensionEditorDefault, 0},
        {kExtensionEditorAllFiles, 0}, {kExtensionEditorNoExtension, 0}, {kExtensionEditorLabel, 0}, {IDOK, 0},
        {IDCANCEL, 0}}},
  };
  HMODULE program = GetModuleHandleW(nullptr);
  for (const auto& [id, controls] : dialogs) {
    // Created from the bare template without a dialog procedure. Texts that a dialog class puts in
    // when it opens are missing here, so text ids are given just for controls whose template text
    // is fixed.
    HWND dialog = CreateDialogParamW(program, MAKEINTRESOURCEW(id), 0, nullptr, 0);
    ASSERT_NE(dialog, 0u) << id;
    ShowWindow(dialog, SW_SHOWNORMAL);
    PumpPendingMessages();
    // The control list is checked before the picture is made, so a failure names the control and
    // not merely the image.
    CheckControls(dialog, controls, "dialog " + std::to_string(id));
    Render(dialog, "dialog_" + std::to_string(id));
    DestroyWindow(dialog);
  }
  // The banner and the icon.
  EXPECT_NE(LoadBitmapW(program, MAKEINTRESOURCEW(kBannerBitmap)), 0u);
  BITMAP banner{};
  HBITMAP bitmap = LoadBitmapW(program, MAKEINTRESOURCEW(kBannerBitmap));
  // GetObjectW returns the number of bytes filled in, so the sizes below are read from a complete
  // structure.
  ASSERT_EQ(GetObjectW(bitmap, sizeof(banner), &banner), static_cast<int>(sizeof(banner)));
  EXPECT_EQ(banner.bmWidth, kBannerWidth);
  EXPECT_EQ(banner.bmHeight, kBannerHeight);
  EXPECT_NE(LoadIconW(program, MAKEINTRESOURCEW(kScannerIcon)), 0u);
  EXPECT_NE(LoadMenuW(program, MAKEINTRESOURCEW(kLogMenu)), 0u);
}

TEST_F(ScannerWindowTest, TheMainDialogRendersEachPagePlainAndInTheSpecialEdition) {
  const std::vector<std::vector<Control>> pages = {
      {{1000, 0}, {1009, 0}, {1010, 0}, {1014, 0}, {1013, 0}, {1003, 0}, {1004, 0}, {1007, 0}, {1016, 0}, {1015, 0}},
      {{1001, 0}, {1014, 0}, {1056, 0}, {1032, 0}, {1042, 0}, {1034, 0}},
      {{1039, 0}, {1021, 0}, {1022, 0}, {1025, 0}, {1023, 0}, {1024, 0}, {1041, 0}, {1027, 0}, {1030, 0}, {1028, 0},
       {1029, 0}, {1045, 0}, {1037, 0}, {1038, 0}, {1040, 0}},
      {{1011, 0}, {1013, 0}, {1015, 0}, {1010, 0}, {1022, 0}, {1021, 0}, {1012, 0}, {1014, 0}, {1020, 0}, {1019, 0},
       {1108, 0}, {1109, 0}, {1110, 0}, {1017, 0}, {1018, 0}, {1036, 0}, {1027, 0}, {1028, 0}, {1029, 0}, {1030, 0},
       {1032, 0}, {1033, 0}, {5, 0}, {1054, 0}},
      {{1025, 0}, {1059, 0}, {1041, 430}, {1057, 0}, {1058, 0}, {1072, 0}, {1073, 0}, {1074, 0}, {1075, 0}, {6, 0},
       {3, 0}, {1040, 0}},
  };
  for (const int special : {0, 1}) {
    // Set before the window is created, as the look is chosen at that time. It is put back to 0 at
    // the end of the test.
    Globals().special_edition = special;
    RECT plain_size{};
    Run([&](CScannerDlg& dialog, HWND hwnd) {
      CheckControls(hwnd, {{1001, 183}, {3, 184}, {2, 185}, {static_cast<int>(kIdHelp), 186}, {1007, 0}}, "main");
      // rfind with position 0 tests for a prefix: the resource text must start the line, and more
      // may follow it.
      EXPECT_EQ(ItemText(hwnd, 1007).rfind(Text(190), 0), 0u);
      EXPECT_NE(dialog.banner().m_hWnd, 0u);
      EXPECT_TRUE(GetWindowLongW(dialog.sheet().m_hWnd, GWL_EXSTYLE) & WS_EX_CONTROLPARENT);
      EXPECT_TRUE(GetWindowLongW(dialog.sheet().m_hWnd, GWL_STYLE) & WS_CHILD);
      GetWindowRect(hwnd, &plain_size);
      RECT client{};
      GetClientRect(hwnd, &client);
      for (int id : {1001, 3, 2, static_cast<int>(kIdHelp)}) {
        RECT button{};
        GetWindowRect(GetDlgItem(hwnd, id), &button);
        POINT right_bottom{button.right, button.bottom};
        ScreenToClient(hwnd, &right_bottom);
        // Right and bottom edges are compared with the client area, which shows a button pushed
        // out by the larger controls of the other look.
        EXPECT_LE(right_bottom.x, client.right) << id;
        EXPECT_LE(right_bottom.y, client.bottom) << id;
      }
      for (int i = 0; i < 5; ++i) {
        dialog.sheet().SetActivePage(i);
        PumpPendingMessages();
        afx::CPropertyPage* page = dialog.sheet().GetPage(i);
        CheckControls(page->m_hWnd, pages[i], "page " + std::to_string(page->template_id()));
        // Every control inside its page, the page inside the sheet and the
        // sheet inside the window, in both looks.
        const auto inside = [](HWND inner, HWND outer, const std::string& what) {
          RECT a{}, b{};
          // The inner window's lower right corner is converted into the outer window's client
          // coordinates and must not pass its edges. Left and top are not part of this check.
          GetWindowRect(inner, &a);
          GetClientRect(outer, &b);
          POINT corner{a.right, a.bottom};
          ScreenToClient(outer, &corner);
          EXPECT_LE(corner.x, b.right) << what;
          EXPECT_LE(corner.y, b.bottom) << what;
        };
        // Goes through the page's direct children. Hidden ones are skipped, since their place does
        // not show.
        for (HWND c = GetWindow(page->m_hWnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
          if (GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE)
            inside(c, page->m_hWnd, "control " + std::to_string(GetDlgCtrlID(c)) + " of page " + std::to_string(i));
        inside(page->m_hWnd, dialog.sheet().m_hWnd, "page " + std::to_string(i));
        inside(dialog.sheet().m_hWnd, hwnd, "the sheet");
        Render(hwnd, std::string(special ? "special_" : "main_") + std::to_string(page->template_id()));
      }
      if (special) {
        LOGFONTW font{};
        GetObjectW(static_cast<HFONT>(SendMessageW(GetDlgItem(dialog.setup_page().m_hWnd, 1011), WM_GETFONT, 0, 0)),
                   sizeof(font), &font);
        // A negative height asks for the character height in pixels: 13 points at 96 dots per inch
        // are 13 * 96 / 72 = 17.3, taken as 17.
        EXPECT_EQ(font.lfHeight, -17);  // 13 points
        // Wide tabs: one fixed size for every tab, bigger than the titles.
        HWND tab = GetDlgItem(dialog.sheet().m_hWnd, 0x3020);  // the sheet's tab control
        ASSERT_NE(tab, 0u);
        EXPECT_TRUE(GetWindowLongW(tab, GWL_STYLE) & TCS_FIXEDWIDTH);
        // TCM_SETITEMSIZE returns the size it replaces, so setting 0 is a way to read the present
        // one. The call further down sets it again and gets back the 0 from here.
        const LRESULT size = SendMessageW(tab, TCM_SETITEMSIZE, 0, 0);
        EXPECT_GT(LOWORD(size), 24);
        EXPECT_GT(HIWORD(size), 10);
        EXPECT_EQ(SendMessageW(tab, TCM_SETITEMSIZE, 0, size), 0);
      }
    });
  }
  Globals().special_edition = 0;
}

TEST_F(ScannerWindowTest, TheSuspiciousFilesAnswerReachesTheSampleServiceThroughTheRelay) {
  const pid_t peer = testing::StartChild("window_relay_peer", {Path("relay.bin"), Path("relay.ready")});
  ASSERT_GT(peer, 0);
  // Ends the peer however the test leaves, also through a failed assertion further down.
  testing::ChildGuard guard(peer);
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(Path("relay.ready")); }, 10000));
  TransportEndpoint* endpoint = TransportCreate(kScanClientId, kScanModuleId, 0, kScanChannelInline, nullptr,
                                                kScanChannelAckTimeout, TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
  ASSERT_NE(endpoint, nullptr);
  // The client gets a sender to the peer just for this test. It is taken away again before the
  // endpoint is closed, so the client does not keep a closed one.
  ScannerRelayClient().SetTransport(endpoint);
  g_answers.push_back({kSuspiciousFilesDialog, [](HWND dialog) {
                         afx::CListCtrl* list =
                             static_cast<afx::CListCtrl*>(afx::CWnd::FromHandlePermanent(GetDlgItem(dialog, 1066)));
                         // The second file is unticked, so the two files take different ways
                         // through the relay: 3 for the ticked one, 2 and a discard for the other.
                         list->SetCheck(1, FALSE);
                         Click(dialog, 1073);
                         Click(dialog, 3);
                       }});
  Run([](CScannerDlg& dialog, HWND) {
    for (const char* key : {"KEY-A", "KEY-B"}) {
      SuspiciousFileEntry entry{};
      std::strcpy(entry.chkey, key);
      std::memcpy(entry.name, u"C:\\x.exe", sizeof(u"C:\\x.exe"));
      entry.choice = 1;
      SuspiciousFiles().push_back(entry);
    }
    // Called directly with two files already in the list, so no real scan is needed. The dialog
    // opens and is answered inside this call, and the list must be empty after it.
    dialog.EndScan(0);
    EXPECT_TRUE(SuspiciousFiles().empty());
  });
  ScannerRelayClient().SetTransport(nullptr);
  TransportClose(endpoint);
  std::vector<std::vector<std::uint32_t>> seen;
  for (const testing::PeerRecord& r : testing::ReadPeerRecords(Path("relay.bin"))) {
    std::uint32_t note[3];
    // The size is asserted before the copy, since a record of another length would not fill the
    // three words.
    ASSERT_EQ(r.data.size(), sizeof(note));
    std::memcpy(note, r.data.data(), sizeof(note));
    seen.push_back({note[0], note[1], note[2]});
  }
  // Ticked: find, status, state 8 with choice 3; unticked: the same with
  // choice 2, then the discard.
  const std::vector<std::vector<std::uint32_t>> expected = {{6, 0, 0}, {7, 0, 0}, {8, 8, 3},
                                                            {6, 0, 0}, {7, 0, 0}, {8, 8, 2}, {5, 0, 0}};
  // Compared as one sequence, which fixes both the order of the requests for a file and the order
  // of the files.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(g_shown, std::vector<int>{kSuspiciousFilesDialog});
}

}  // namespace
}  // namespace orvex
