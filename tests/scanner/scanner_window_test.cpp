// The main dialog in process on Qt's offscreen platform, over a real engine
// session: driven by its messages, every modal dialog and box answered from
// a table through the dialog-shown hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "outside/engines/samples.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/htmlhelp.h"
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
#include "scanner/engine/object_record.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/scanner/scanner_state.h"
#include "tests/support/test_root.h"
// Qt last: its keywords are macros.
#include <QImage>

#include "tests/platform/ui/ui_test_support.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace win;
using testing::WriteFileBytes;

constexpr int kTabControl = 0x3020;

std::u16string Text(int id) { return LoadScannerString(id); }
std::u16string WindowText(HWND hwnd) {
  WCHAR text[2048] = {};
  GetWindowTextW(hwnd, text, 2048);
  return text;
}
std::u16string ItemText(HWND dialog, int id) { return WindowText(GetDlgItem(dialog, id)); }
void Click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }
void Command(HWND window, int id) { SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// The text of a string without its template part: what a box starts with.
std::u16string Lead(int id) {
  std::u16string text = Text(id);
  const std::size_t cut = text.find(u'<');
  return cut == std::u16string::npos ? text : text.substr(0, cut);
}

// ---- The answer table ---------------------------------------------------------

struct Answer {
  int id;  // a string id (message box) or a dialog id (its title is not a key)
  std::function<void(HWND)> act;
};

HWND g_main = 0;
std::vector<Answer> g_answers;
std::vector<int> g_shown;      // ids of the boxes and dialogs answered
std::vector<std::u16string> g_unknown;

int DialogIdOf(HWND dialog) {
  // Our dialogs: known by a control only they have.
  struct Mark {
    int dialog;
    int control;
  };
  static const Mark kMarks[] = {{kVirusFoundDialog, 1078}, {kDetailsDialog, 1055}, {kSuspiciousFilesDialog, 1066},
                                {kProfilesDialog, 4},       {kProfileNameDialog, 1026}, {kAddTargetDialog, 1035},
                                {kNoticesDialog, 1052},     {kAdvHeurWarningDialog, 1064}, {kInfoTextDialog, 1072}};
  for (const Mark& m : kMarks)
    if (GetDlgItem(dialog, m.control)) return m.dialog;
  return 0;
}

void Answered(HWND dialog) {
  if (dialog == g_main) return;
  const int dialog_id = DialogIdOf(dialog);
  const std::u16string text = ItemText(dialog, 0xFFFF);
  for (std::size_t i = 0; i < g_answers.size(); ++i) {
    const Answer a = g_answers[i];
    const bool match = dialog_id ? a.id == dialog_id : (!text.empty() && text.rfind(Lead(a.id), 0) == 0);
    if (!match) continue;
    g_answers.erase(g_answers.begin() + static_cast<long>(i));
    g_shown.push_back(a.id);
    a.act(dialog);
    return;
  }
  g_unknown.push_back(dialog_id ? u"dialog " + WideFromUtf8(std::to_string(dialog_id)) : text);
  EndDialog(dialog, IDCANCEL);
}

std::function<void(HWND)> Press(int button) {
  return [button](HWND box) { EndDialog(box, button); };
}

// The GUI thread's own loop (Qt's, as a modal dialog runs it), woken every
// few milliseconds by a thread timer, until `done` or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD ms = 20000) {
  struct Wait {
    const std::function<bool()>* done;
    DWORD start, ms;
    bool timed_out;
  } wait{&done, GetTickCount(), ms, false};
  const UINT_PTR timer = SetTimer(0, 0, 5, nullptr);
  RunMessageLoopUntil(
      [](void* context) {
        auto* w = static_cast<Wait*>(context);
        if ((*w->done)()) return true;
        w->timed_out = GetTickCount() - w->start > w->ms;
        return w->timed_out;
      },
      &wait);
  KillTimer(0, timer);
  return !wait.timed_out && done();
}

class ScannerWindowTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    testing::ResetScannerProcessState();
    static bool pushed = false;
    if (!pushed) {
      PushResourceModule(GetModuleHandleW(nullptr));
      pushed = true;
    }
    SetResourceInstance(GetModuleHandleW(nullptr));
    InitResultTexts();
    const std::string engine = ORVEX_INSTALLED_ENGINE;
    const std::u16string folder = LinuxToWindowsPath(fs::path(engine).parent_path().string()) + u"\\";
    ASSERT_EQ(OpenEngineSession(&session_, folder.c_str(), 0), kModuleLoaded);
    EngineInstances().assign(1, &session_);
    CurrentScanProfile& current = CurrentProfile();
    DefaultCurrentScanProfile(&current.record, 1);
    std::memset(current.record.Drives, 0, sizeof(current.record.Drives));
    current.record.break_ = 1;
    current.record.logfile = 0;  // no report file at the window's end
    CopyString(current.name, Text(kCommandLineProfileNameId).c_str(), kProfileNameCapacity);
    Globals().special_edition = 0;
    SetExitState(0);  // start-up's: arms the exit state
    Globals().display_colours = 32;
    data_ = Path("data");
    fs::create_directories(data_);
    SetDialogShownHook(Answered);
    g_answers.clear();
    g_shown.clear();
    g_unknown.clear();
  }
  void TearDown() override {
    SetDialogShownHook(nullptr);
    SetHtmlHelpRecorder(nullptr);
    SetScannerUi(nullptr);
    EngineInstances().clear();
    CloseEngineSession(&session_);
    FreeResultTexts();
    ResetDriveTable();
    EXPECT_TRUE(g_unknown.empty()) << Utf8FromWide(g_unknown.front());
    RootedTest::TearDown();
  }

  void Make(const std::string& name, const std::string& bytes) { ASSERT_TRUE(WriteFileBytes(data_ + "/" + name, bytes)); }
  void Many(int count) {
    for (int i = 0; i < count; ++i) Make("f" + std::to_string(i) + ".exe", std::string(2000, 'M'));
  }
  // The data folder as the record's only, checked target.
  void TargetData() {
    ScanProfileRecord& r = CurrentProfile().record;
    r.target_count = 1;
    std::memset(&r.targets[0], 0, sizeof(r.targets[0]));
    CopyString(r.targets[0].path, (LinuxToWindowsPath(data_) + u"\\").c_str(), kTargetPathChars);
    r.targets[0].flags = kTargetFolder | kTargetSelected;
  }
  // Makes the dialog (modeless: the test's own loop drives it) and runs
  // `body` on it; the dialog is closed afterwards when it still runs.
  void Run(std::function<void(CScannerDlg&, HWND)> body) {
    CScannerDlg dialog;
    SetScannerUi(&dialog.ui());
    dialog_ = &dialog;
    ASSERT_TRUE(dialog.Create(kMainDialog));
    const HWND hwnd = dialog.m_hWnd;
    g_main = hwnd;
    ShowWindow(hwnd, SW_SHOW);
    // Start-up's post (WM_APP + 4) first.
    PumpUntil([] { return false; }, 50);
    body(dialog, hwnd);
    forced_ = !Ended(hwnd);
    if (forced_) {
      dialog.controller().Close();
      dialog.EndDialog(IDCANCEL);
    }
    if (IsWindow(hwnd)) dialog.DestroyWindow();
    SetScannerUi(nullptr);
    dialog_ = nullptr;
    g_main = 0;
  }
  static bool Ended(HWND hwnd) { return !IsWindow(hwnd) || DialogEnded(hwnd, nullptr); }

  ScanSession session_{};
  std::string data_;
  CScannerDlg* dialog_ = nullptr;
  // The dialog was still open after the body: the test closed it.
  bool forced_ = false;
};

// ---- States ------------------------------------------------------------------------

TEST_F(ScannerWindowTest, ScanPauseContinueAndEndGiveTheButtonsTitlesAndTabs) {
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
    ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
    EXPECT_EQ(ItemText(hwnd, 1001), Text(183));
    EXPECT_EQ(ItemText(hwnd, 3), Text(184));
    EXPECT_EQ(WindowText(hwnd), dialog.BuildWindowTitle());
    EXPECT_TRUE(IsWindowEnabled(tab));
    EXPECT_EQ(GetExitCode(), 0u);
  });
}

TEST_F(ScannerWindowTest, CleanDuringAScanStopsItOnlyWithBreakOn) {
  Many(400);
  TargetData();
  for (const int on : {0, 1}) {
    SCOPED_TRACE(on);
    CurrentProfile().record.break_ = static_cast<std::uint32_t>(on);
    ResetExitState();
    SetExitState(0);
    Run([on](CScannerDlg& dialog, HWND hwnd) {
      Command(hwnd, 1001);
      EXPECT_EQ(WindowText(hwnd), Text(188));
      Command(hwnd, 1001);  // paused
      Command(hwnd, 3);     // clean = stop
      PumpUntil([] { return false; }, 200);
      EXPECT_EQ(dialog.Scanning(), on == 0);
      if (on == 0) Command(hwnd, 1001);  // continue to the end
      ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
      EXPECT_EQ(GetExitCode(), on ? 5u : 0u);
    });
  }
}

TEST_F(ScannerWindowTest, NothingSelectedSays124AndEndsAtOnceUnderNoquestion) {
  g_answers.push_back({124, Press(IDOK)});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    EXPECT_FALSE(dialog.Scanning());
  });
  EXPECT_EQ(g_shown, std::vector<int>{124});
  RunOptions().noquestion = 1;
  ClearResultsLines();
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    EXPECT_FALSE(dialog.Scanning());
    // The end of the scan followed: its summary is in the list.
    bool summary = false;
    for (const ResultsLine& line : ResultsLines()) summary |= line.text.rfind(Lead(380), 0) == 0;
    EXPECT_TRUE(summary);
  });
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
  const Case cases[] = {{"quit and a target", 1, 0, 1, true},
                        {"quit alone", 1, 0, 0, false},
                        {"quit and noquit", 1, 1, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerRunOptions& run = RunOptions();
    run.quit = c.quit;
    run.noquit = c.noquit;
    run.command_line_run = c.command_line_run;
    run.autostart = 1;
    run.noquestion = 1;
    Run([&](CScannerDlg& dialog, HWND hwnd) {
      if (!PumpUntil([&] { return Ended(hwnd); }, c.closes ? 20000 : 1000)) {
        // A second scan by hand never closes it.
        ASSERT_FALSE(dialog.Scanning());
        Command(hwnd, 1001);
        ASSERT_TRUE(PumpUntil([&] { return !dialog.Scanning(); }));
        PumpUntil([] { return false; }, 100);
        EXPECT_FALSE(Ended(hwnd));
      }
    });
    EXPECT_EQ(!forced_, c.closes);
  }
}

TEST_F(ScannerWindowTest, ClosingDuringAScanAsks130AndYesStopsWaitsAndCloses) {
  Many(400);
  TargetData();
  g_answers.push_back({130, Press(IDNO)});
  g_answers.push_back({130, Press(IDYES)});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    Command(hwnd, 1001);
    Command(hwnd, 1001);  // paused, so that it is still scanning when asked
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(Ended(hwnd));  // No
    EXPECT_TRUE(dialog.Scanning());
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
    Click(dialog.setup_page().m_hWnd, 1018);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  EXPECT_TRUE(g_shown.empty());
  // A named profile: 426; Cancel keeps the window, No closes it.
  ASSERT_EQ(CreateProfileKeys(u"Мой"), 1);
  CurrentScanProfile& current = CurrentProfile();
  CopyString(current.name, u"Мой", kProfileNameCapacity);
  ASSERT_EQ(SaveScanProfile(u"Мой", &current.record), 1);
  g_answers.push_back({426, Press(IDCANCEL)});
  g_answers.push_back({426, Press(IDNO)});
  Run([](CScannerDlg& dialog, HWND hwnd) {
    dialog.sheet().SetActivePage(&dialog.setup_page());
    Click(dialog.setup_page().m_hWnd, 1018);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(Ended(hwnd));
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return Ended(hwnd); }, 2000));
  });
  EXPECT_EQ(g_shown, (std::vector<int>{426, 426}));
}

// ---- The prompt ------------------------------------------------------------------

constexpr std::uint32_t kAllActions = 0x2 | 0x8 | 0x10 | 0x100 | 0x10000 | 0x400000;

struct PromptSeen {
  bool clean = false, rename = false, remove = false, replace = false, quarantine = false, submit = false;
  std::u16string text;
};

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
  const Case cases[] = {{"a file", 0, false, true, 0},
                        {"an archive", 2, false, false, 0},
                        {"a member of an archive, not cleanable", 0, true, true, 3456},
                        {"a mailbox", 6, false, false, 0},
                        {"memory", 7, false, false, 3455}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRecord object{};
    object.kind = c.kind;
    object.allowed_actions = c.extra_text == 3456 ? kAllActions & ~0x2u : kAllActions;
    object.parent = c.inside ? 0x1000 : 0;
    PromptSeen seen;
    g_answers.push_back({kVirusFoundDialog, [&](HWND dialog) {
                           seen = Look(dialog);
                           Click(dialog, IDCANCEL);
                         }});
    CVirusFoundDlg prompt(&object);
    prompt.DoModal();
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
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) {
                         Click(dialog, 1035);
                         Click(dialog, 1069);
                         Click(dialog, 1030);
                       }});
  CVirusFoundDlg clean(&object);
  clean.DoModal();
  EXPECT_EQ(clean.answer(), 0x2u | 0x10000u | 0x2400000u);
  // Without the send bit the submission box is off and adds nothing.
  object.allowed_actions = kAllActions & ~0x400000u;
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) {
                         EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, 1069)));
                         Click(dialog, 1028);
                       }});
  CVirusFoundDlg remove(&object);
  remove.DoModal();
  EXPECT_EQ(remove.answer(), 0x10u);
  // Exit stops the scan whatever `break` says, leaving the object alone.
  CurrentProfile().record.break_ = 0;
  ResetPauseStop();
  g_answers.push_back({kVirusFoundDialog, [](HWND dialog) { Click(dialog, 1032); }});
  CVirusFoundDlg exit(&object);
  exit.DoModal();
  EXPECT_EQ(exit.answer(), 1u);
  EXPECT_EQ(session_.stop, 1u);
  ResetPauseStop();
}

TEST_F(ScannerWindowTest, AnAnswerForAllObjectsOfTheKindActsOnLaterOnesWithoutAPrompt) {
  for (const char* name : {"a.com", "b.com", "c.com"}) Make(name, ORVEX_SAMPLE_EICAR);
  TargetData();
  // Clean, and ask when that fails: the test file cannot be cleaned.
  ScanTargetSettings& files = CurrentProfile().record.settings.targets[kTargetFile];
  files.action = 2;
  files.uncl_action = 4;
  int prompts = 0;
  for (int i = 0; i < 3; ++i)
    g_answers.push_back({kVirusFoundDialog, [&prompts](HWND dialog) {
                           ++prompts;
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
  EXPECT_EQ(CurrentProfile().record.settings.targets[kTargetFile].uncl_action, 16u);
  EXPECT_EQ(session_.settings.targets[kTargetFile].uncl_action, 16u);
  for (const char* name : {"a.com", "b.com", "c.com"}) EXPECT_FALSE(fs::exists(data_ + "/" + name)) << name;
  g_answers.clear();
}

}  // namespace
}  // namespace orvex
