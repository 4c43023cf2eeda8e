// A scheduled scan made the way a user makes it: the real kernel service
// with the on-demand scan module installed in the test's root, the control
// centre's main window (offscreen) against it, the task wizard driven
// through its pages, the profile chosen in the scan module's own plug-in,
// and the scan log the scanner writes when the task comes due.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/scan_channel.h"
#include "common/scheduler_task.h"
#include "common/system_helpers.h"
#include "console/gui_utilities.h"
#include "console/main_window.h"
#include "console/scheduler_panel.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/afx.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/registry_probe.h"
#include "tests/support/scan_profiles.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;

constexpr const char16_t* kProfile = u"Проверка папки";

std::function<void(HWND)> g_sheet_script;
std::vector<std::u16string> g_profiles_listed;
std::vector<std::u16string> g_boxes;

HWND ActivePage(HWND sheet) {
  auto* window = dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(sheet));
  return window && window->GetActivePage() ? window->GetActivePage()->m_hWnd : 0;
}
UINT ActivePageId(HWND sheet) {
  auto* window = dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(sheet));
  return window && window->GetActivePage() ? window->GetActivePage()->template_id() : 0;
}
void Click(HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); }

// The wizard's sheet runs the script; the scan module's profile picker
// takes the test's profile; any other dialog is a box, kept and closed.
void Answer(HWND dialog) {
  if (HWND profiles = win::GetDlgItem(dialog, 1001); profiles && win::GetDlgItem(dialog, 1002)) {
    const auto count = win::SendMessageW(profiles, win::LB_GETCOUNT, 0, 0);
    g_profiles_listed.clear();
    int wanted = -1;
    for (win::WPARAM i = 0; i < static_cast<win::WPARAM>(count); ++i) {
      char16_t text[128] = {};
      win::SendMessageW(profiles, win::LB_GETTEXT, i, reinterpret_cast<win::LPARAM>(text));
      g_profiles_listed.push_back(text);
      if (g_profiles_listed.back() == kProfile) wanted = static_cast<int>(i);
    }
    win::SendMessageW(profiles, win::LB_SETCURSEL, static_cast<win::WPARAM>(wanted), 0);
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
    return;
  }
  if (g_sheet_script) {
    auto script = std::move(g_sheet_script);
    g_sheet_script = nullptr;
    script(dialog);
    return;
  }
  char16_t text[1024] = {};
  if (HWND label = win::GetDlgItem(dialog, 0xFFFF)) win::GetWindowTextW(label, text, 1024);
  g_boxes.push_back(text);
  win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
}

class ScheduledScanUiTest : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    setenv("TZ", "MSK-3", 1);
    tzset();
    ASSERT_TRUE(testing::PrepareWindowRoot(root()));
    orvex::testing::LinkInstallation(ORVEX_BIN_DIR, root());
    const orvex::testing::ProgramRun setup = orvex::testing::RunProgramAndRead(
        Path("orvexsetup"), {"install", Path("svc_orvex.so")}, Path("setup-out.txt"), Path("setup-err.txt"));
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    g_boxes.clear();
    g_profiles_listed.clear();
    win::SetDialogShownHook(&Answer);
  }
  void TearDown() override {
    if (window_) {
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    g_sheet_script = nullptr;
    unsetenv("TZ");
    tzset();
    RootedTest::TearDown();
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }

  CSchedulerPanel* Scheduler() {
    for (const PanelRecord& record : window_->panels())
      if (auto* panel = dynamic_cast<CSchedulerPanel*>(record.panel)) return panel;
    return nullptr;
  }
  // The scan logs' paths.
  std::vector<std::string> ScanLogs() const {
    std::vector<std::string> logs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Path("logs/ORVEX"), error))
      if (entry.path().filename().string().rfind("ODL", 0) == 0) logs.push_back(entry.path().string());
    return logs;
  }
  // True when a scan log names the EICAR finding in the file.
  static bool NamesEicar(const std::string& path) {
    const orvex::testing::ReadLog log = orvex::testing::ParseRecordLog(ReadFileBytes(path));
    for (const auto& r : log.records) {
      if (r.type != 1) continue;
      std::u16string texts(r.data.size() / 2, u'\0');
      std::memcpy(texts.data(), r.data.data(), texts.size() * 2);
      if (texts.find(u"eicar.com") != std::u16string::npos && texts.find(u"EICAR-Test-File") != std::u16string::npos)
        return true;
    }
    return false;
  }

  testing::ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
};

TEST_F(ScheduledScanUiTest, ATaskMadeInTheWizardScansAtItsTimeAndItsRunIsShown) {
  const std::string folder = Path("data");
  fs::create_directories(folder);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(folder + "/eicar.com", ORVEX_SAMPLE_EICAR));
  ASSERT_TRUE(orvex::testing::SaveFolderProfile(kProfile, {folder}));
  ASSERT_TRUE(service_.StartAndWait(
      orvex::testing::StartProgram(Path("orvexsvc"), {}, Path("out.txt"), Path("journal.txt")), Path("out.txt")));
  window_ = std::make_unique<CMainWnd>();
  ASSERT_TRUE(window_->Create(102, nullptr));
  win::PumpPendingMessages();
  CSchedulerPanel* panel = Scheduler();
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(window_->FindPanel(kScanModuleId), nullptr) << "the scan module's plug-in did not load";
  panel->SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel->list().GetItemCount(), 0);
  std::uint32_t stamp_before = 0;
  SchedulerReadTimestamp(&stamp_before);

  const std::uint32_t due = static_cast<std::uint32_t>(std::time(nullptr)) + 10;
  bool box_disabled = false, box_ticked = false;
  std::u16string type_text;
  g_sheet_script = [&](HWND sheet) {
    // The task type: the scan module's scanning.
    EXPECT_EQ(ActivePageId(sheet), 5208u);
    HWND page = ActivePage(sheet);
    HWND types = win::GetDlgItem(page, 5055);
    const auto count = win::SendMessageW(types, win::CB_GETCOUNT, 0, 0);
    int scan = -1;
    for (win::WPARAM i = 0; i < static_cast<win::WPARAM>(count); ++i) {
      char16_t text[300] = {};
      win::SendMessageW(types, win::CB_GETLBTEXT, i, reinterpret_cast<win::LPARAM>(text));
      const std::u16string name = text;
      if (name.size() > 15 && name.substr(name.size() - 15) == u" - сканирование") {
        scan = static_cast<int>(i);
        type_text = name;
      }
    }
    ASSERT_GE(scan, 0);
    win::SendMessageW(types, win::CB_SETCURSEL, static_cast<win::WPARAM>(scan), 0);
    win::SendMessageW(page, win::WM_COMMAND, win::MAKEWPARAM(5055, win::CBN_SELCHANGE),
                      static_cast<win::LPARAM>(types));
    Click(sheet, afx::ID_WIZNEXT);
    // The name and the kind: once.
    ASSERT_EQ(ActivePageId(sheet), 5200u);
    page = ActivePage(sheet);
    win::SetDlgItemTextW(page, 5015, u"t1");
    win::SendMessageW(page, win::WM_COMMAND, win::MAKEWPARAM(5015, win::EN_CHANGE),
                      static_cast<win::LPARAM>(win::GetDlgItem(page, 5015)));
    Click(page, 5058);
    Click(sheet, afx::ID_WIZNEXT);
    // Once, ten seconds from now on the local clock.
    ASSERT_EQ(ActivePageId(sheet), 5206u);
    page = ActivePage(sheet);
    const std::time_t at = due;
    std::tm local{};
    localtime_r(&at, &local);
    win::SYSTEMTIME when{};
    when.wYear = static_cast<win::WORD>(local.tm_year + 1900);
    when.wMonth = static_cast<win::WORD>(local.tm_mon + 1);
    when.wDay = static_cast<win::WORD>(local.tm_mday);
    when.wHour = static_cast<win::WORD>(local.tm_hour);
    when.wMinute = static_cast<win::WORD>(local.tm_min);
    when.wSecond = static_cast<win::WORD>(local.tm_sec);
    for (const int picker : {5070, 5061})
      win::SendDlgItemMessageW(page, picker, win::DTM_SETSYSTEMTIME, win::GDT_VALID, reinterpret_cast<win::LPARAM>(&when));
    Click(sheet, afx::ID_WIZNEXT);
    // A missed run: the first choice.
    ASSERT_EQ(ActivePageId(sheet), 5205u);
    page = ActivePage(sheet);
    Click(page, 5058);
    Click(sheet, afx::ID_WIZNEXT);
    // The summary: the scan needs its parameters, so the box is ticked
    // and cannot be unticked.
    ASSERT_EQ(ActivePageId(sheet), 5207u);
    page = ActivePage(sheet);
    HWND edit_box = win::GetDlgItem(page, 5075);
    box_disabled = !win::IsWindowEnabled(edit_box);
    box_ticked = win::IsDlgButtonChecked(page, 5075) == win::BST_CHECKED;
    Click(sheet, afx::ID_WIZFINISH);
  };
  panel->SendMessage(win::WM_COMMAND, 1054, 0);
  EXPECT_TRUE(g_boxes.empty()) << win::Utf8FromWide(g_boxes.empty() ? u"" : g_boxes[0]);
  EXPECT_TRUE(box_disabled);
  EXPECT_TRUE(box_ticked);
  EXPECT_NE(std::find(g_profiles_listed.begin(), g_profiles_listed.end(), kProfile), g_profiles_listed.end());

  // The stored task.
  panel->SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel->list().GetItemCount(), 1);
  const auto number = static_cast<std::uint32_t>(panel->list().GetItemData(0));
  const std::u16string key = std::u16string(kSchedulerKey) + u"\\" + win::WideFromUtf8(std::to_string(number));
  EXPECT_TRUE(orvex::testing::Exists(key));
  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  EXPECT_EQ(std::u16string(task.Name), u"t1");
  EXPECT_EQ(task.ModuleID, kScanModuleId);
  EXPECT_EQ(task.ActionCode, 0u);
  EXPECT_EQ(task.TriggerType, 0u);
  EXPECT_EQ(task.TriggerSettings, due);
  EXPECT_EQ(task.StartFailSettings, kTaskUnset);
  EXPECT_EQ(task.Enabled, 1u);
  ASSERT_NE(task.Params, nullptr);
  std::uint32_t module = 0, action = 0;
  XmlNode* data = nullptr;
  XmlDoc* doc = TaskDocParse(reinterpret_cast<const char*>(task.Params), static_cast<std::int32_t>(task.ParamsSize),
                             &module, &action, &data);
  ASSERT_NE(doc, nullptr);
  char16_t profile[64] = {};
  std::uint32_t capacity = 64;
  EXPECT_EQ(NodeGetString(doc, data, u"PROFILE", profile, &capacity), 1);
  EXPECT_EQ(std::u16string(profile), kProfile);
  XmlDocFree(doc);
  SchedulerTaskFreeParams(&task);
  std::uint32_t stamp_after = 0;
  SchedulerReadTimestamp(&stamp_after);
  EXPECT_NE(stamp_after, stamp_before);

  // It runs at its time: one new scan log with the finding.
  std::string log;
  const bool scanned = orvex::testing::WaitUntil(
      [&] {
        SleepWithMessages(50);
        for (const std::string& path : ScanLogs())
          if (NamesEicar(path)) log = path;
        return !log.empty();
      },
      30000);
  ASSERT_TRUE(scanned) << Journal();
  // One log stays: a scanner's log that received nothing goes with it.
  std::string names;
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        SleepWithMessages(50);
        names.clear();
        for (const std::string& path : ScanLogs()) names += path + "\n";
        return ScanLogs().size() == 1;
      },
      10000))
      << names;
  const std::uint32_t finished = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(SchedulerTaskLoadById(number, &task), 1);
  SchedulerTaskFreeParams(&task);
  EXPECT_GE(task.LastExec, due);
  EXPECT_LE(task.LastExec, finished);

  // The next refresh shows the run.
  panel->SendMessage(WM_PANEL_REFRESH, 1, 0);
  ASSERT_EQ(panel->list().GetItemCount(), 1);
  win::FILETIME last{};
  const std::uint64_t ticks = win::kFileTimeUnixEpoch + std::uint64_t{task.LastExec} * 10000000u;
  last.dwLowDateTime = static_cast<DWORD>(ticks);
  last.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  char16_t shown[64] = {};
  FormatFileTime(last, shown, 64);
  EXPECT_EQ(panel->list().GetItemText(0, 5), std::u16string(shown));
  EXPECT_FALSE(std::u16string(shown).empty());
}

}  // namespace
}  // namespace orvex::console
