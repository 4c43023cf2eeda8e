// A module's threat alerts: events sent by the scripted service (message 4)
// reach the module's panel, the alert window runs on the GUI thread and its
// answer goes back; the suppression of alerts, the details and the options.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/string_blocks.h"
#include "console/alert_dialogs.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"
#include "tests/console/console_test_support.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

// What the alert window showed.
struct AlertSeen {
  // Index i in these arrays stands for the control kAlertFirstAction + i, so index 0 is the
  // leftmost id and the one pressed by default.
  bool shown[4] = {}, enabled[4] = {};
  std::u16string captions[4];
  bool details_enabled = false, show_again_shown = false;
  bool quarantine_enabled = false, quarantine_checked = false;
};

// OnDialog keeps this held while it runs the test's callbacks, and those may send commands or pump
// messages on the same thread. It is recursive so that a nested OnDialog call there can take it
// again instead of blocking on itself.
std::recursive_mutex g_lock;
// One entry for each alert shown, in order of appearance. Tests read it through Alerts() and use
// its size to prove that a window did or did not open.
std::vector<AlertSeen> g_alerts;
std::vector<std::u16string> g_boxes;
// What each alert does when shown (commands posted in order), and the
// answers of message boxes in order (IDYES when none is left).
std::deque<std::vector<int>> g_alert_actions;
std::deque<int> g_box_answers;
// The alert shown last. Callbacks of dialogs opened on top of it post their next command here. It
// is not reset when the alert closes, only in SetUp, so use it only while that alert is still
// open.
HWND g_alert = 0;
// Runs on the GUI thread for each dialog other than alerts and boxes.
std::function<void(HWND)> g_other_dialog;
// Runs on the GUI thread when an alert shows, before its commands.
std::function<void(HWND)> g_on_alert;

bool Has(HWND dialog, int id) { return win::GetDlgItem(dialog, id) != 0; }
// Reads the control's own style bit. IsWindowVisible would also depend on the parents, and so
// would report a shown control as hidden while its dialog is not yet on screen.
bool Visible(HWND control) { return (win::GetWindowLongW(control, win::GWL_STYLE) & win::WS_VISIBLE) != 0; }

// The hook for every dialog shown, which plays the user. It tells dialogs apart by their controls:
// kAlertSummary means an alert, a control 0xFFFF means a message box, and the rest goes to
// g_other_dialog. Answers are posted, not sent, so they are handled by a message loop after this
// hook has returned.
void OnDialog(HWND dialog) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (Has(dialog, kAlertSummary)) {
    AlertSeen seen;
    for (int i = 0; i < 4; ++i) {
      HWND button = win::GetDlgItem(dialog, kAlertFirstAction + i);
      seen.shown[i] = Visible(button);
      seen.enabled[i] = win::IsWindowEnabled(button);
      // Holds 63 characters and the terminating null; a longer caption would be cut and compare
      // unequal.
      char16_t text[64] = {};
      win::GetWindowTextW(button, text, 64);
      seen.captions[i] = text;
    }
    seen.details_enabled = win::IsWindowEnabled(win::GetDlgItem(dialog, kAlertDetails));
    seen.show_again_shown = Visible(win::GetDlgItem(dialog, kAlertShowAgain));
    seen.quarantine_enabled = win::IsWindowEnabled(win::GetDlgItem(dialog, kAlertQuarantineBox));
    seen.quarantine_checked = win::SendMessageW(win::GetDlgItem(dialog, kAlertQuarantineBox), win::BM_GETCHECK, 0, 0) ==
                              win::BST_CHECKED;
    // The state is recorded before the callback and the commands run, so it shows the alert as it
    // opened. g_alert is set before the callback too, which lets the callback and any dialog it
    // leads to reach this window.
    g_alerts.push_back(seen);
    g_alert = dialog;
    if (g_on_alert) g_on_alert(dialog);
    // With nothing queued the first action button is pressed, so an unplanned alert still ends and
    // the test cannot hang on it. The front list is copied, which is why it may be popped before
    // the loop uses it.
    std::vector<int> actions = g_alert_actions.empty() ? std::vector<int>{kAlertFirstAction} : g_alert_actions.front();
    if (!g_alert_actions.empty()) g_alert_actions.pop_front();
    // The queue keeps the order: {IDCANCEL, 1002} tries escape first and presses the first action
    // after it.
    for (int id : actions) win::PostMessageW(dialog, win::WM_COMMAND, static_cast<win::WPARAM>(id), 0);
    return;
  }
  // 0xFFFF is the id of the text label in a standard message box. A dialog of another kind that
  // carried a control with this id would be answered here and would not reach g_other_dialog.
  if (HWND label = win::GetDlgItem(dialog, 0xFFFF)) {
    char16_t text[1024] = {};
    win::GetWindowTextW(label, text, 1024);
    g_boxes.emplace_back(text);
    const int answer = g_box_answers.empty() ? win::IDYES : g_box_answers.front();
    if (!g_box_answers.empty()) g_box_answers.pop_front();
    win::PostMessageW(dialog, win::WM_COMMAND, static_cast<win::WPARAM>(answer), 0);
    // A refused close: the alert is closed again, and asked again.
    if (answer == win::IDNO && g_alert) win::PostMessageW(g_alert, win::WM_COMMAND, kAlertClose, 0);
    return;
  }
  if (g_other_dialog) g_other_dialog(dialog);
}

// One item of an event and the whole message 4.
std::string EventMessage(int items, std::uint32_t index, std::uint32_t event_flags, std::uint32_t offered,
                         std::uint32_t check_flags, std::uint32_t alert_flags) {
  // The block holds `items` equal entries, and index then names the one the event is about.
  // Nothing here ties index to items, which lets a test name an entry that does not exist.
  std::vector<ResultItem> list;
  for (int i = 0; i < items; ++i)
    list.push_back(ResultItem{u"%NAME=C:\\found.com", u"EICAR", u"%INFECTED=1", -1, {}});
  // The packed block is a plain heap allocation that the caller must free, so its total_size bytes
  // are copied into the string first.
  ResultBlock* block = PackResultBlock(list.data(), static_cast<std::uint32_t>(list.size()), nullptr, 0, 0, 2);
  std::string message(reinterpret_cast<const char*>(block), block->total_size);
  std::free(block);
  // Six 32-bit words follow the block directly, 24 bytes in all. Their order is part of the
  // message: module, index, event flags, offered actions, check flags, alert flags.
  message += Words({kScriptModule, index, event_flags, offered, check_flags, alert_flags});
  return message;
}

// Runs a real main window against a scripted service in a child process. The test's own thread is
// the GUI thread, so no alert can appear unless the test pumps messages or waits inside a request
// of the window.
class AlertTest : public RootedTest {
 protected:
  // The order matters: the dialog hook is in place before any window exists, the service runs
  // before the window makes its first request, and the panel is looked up only after a status
  // refresh has been pumped through.
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(PrepareWindowRoot(this->root()));
    {
      // These globals outlive a test, so leftover actions or callbacks of the previous test, which
      // may refer to its locals, must go first.
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      g_alerts.clear();
      g_boxes.clear();
      g_alert_actions.clear();
      g_box_answers.clear();
      g_alert = 0;
      g_other_dialog = nullptr;
      g_on_alert = nullptr;
    }
    win::SetDialogShownHook(&OnDialog);
    RegistryKey key;
    ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Trelane\\ORX\\CurrentVersion\\Modules\\Script",
                                   0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
              0);
    // WriteRegistryDword reports success with 1, while the registry call above reports it with 0.
    ASSERT_EQ(WriteRegistryDword(key.get(), u"ID", kScriptModule), 1);
    // The child is this same test program, started again through /proc/self/exe with arguments
    // that make it act as the service.
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram("/proc/self/exe", {"--orvex-child", "scripted_service"}, Path("out.txt"),
                                     Path("journal.txt")),
        Path("out.txt")));
    if (Skinned()) {
      // The skin before the window, which reads the skin's texts once.
      const HMODULE look = LoadLookModule(ORVEX_BIN_DIR "/orvexlook.dll");
      ASSERT_NE(look, 0u);
      PushResourceModule(look);
    }
    window_ = std::make_unique<CMainWnd>();
    ASSERT_TRUE(window_->Create(102, nullptr));
    win::PumpPendingMessages();
    // Three 32-bit words, hence the length 12 in the request. The slot is set in the service
    // first; the refresh and the pump after it bring it to the window, and FindPanel then has a
    // panel to return.
    const std::string slot = Words({1, kScriptModule, 1});
    ASSERT_EQ(window_->KernelRequest(kSetSlot, slot.data(), 12, nullptr, 0), 0u);
    window_->RefreshStatus(1);
    win::PumpPendingMessages();
    panel_ = window_->FindPanel(kScriptModule);
    ASSERT_NE(panel_, nullptr);
    // A fixed start makes the time sums exact: a suppression of 600 seconds ends at 1000600. Time
    // moves only when a test changes now_.
    now_ = 1000000;
    // The lambda captures the fixture, so TearDown has to install another clock before this object
    // is gone.
    CModulePanel::Clock() = [this] { return now_.load(); };
  }
  // Asked in SetUp and not in the constructor, where an override in a derived fixture would not
  // yet take effect.
  virtual bool Skinned() const { return false; }
  // The help recorder and the clock are replaced first. The recorder captures vectors of the test
  // body that no longer exist here, and destroying the window must not call into them. The window
  // then goes while the service still runs.
  void TearDown() override {
    win::SetHtmlHelpRecorder(nullptr);
    CModulePanel::Clock() = [] { return static_cast<std::uint32_t>(std::time(nullptr)); };
    if (window_) {
      // TearDown also runs after a failed assertion in SetUp, so the window object may be missing,
      // or exist without a created window.
      if (window_->m_hWnd) window_->DestroyWindow();
      window_.reset();
    }
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    RootedTest::TearDown();
  }

  // The service sends message 4; {transport status, answer}. From a side
  // thread while this one pumps, as the window does when it waits for no
  // request of its own.
  std::pair<DWORD, std::uint32_t> Event(const std::string& message) {
    std::atomic<bool> done{false};
    // Starts at values that no test expects, so a reply that was not written cannot pass for
    // status 0 with answer 0.
    std::uint32_t reply[2] = {0xFFFF, 0xFFFF};
    // The request blocks until the alert is answered, and the alert needs this thread's message
    // loop. Sending from here would test a different path, the one where the window waits in its
    // own request.
    std::thread sender([&] {
      window_->KernelRequest(kSendMessageBase + KERNEL_MSG_MODULE_EVENT, message.data(),
                             static_cast<DWORD>(message.size()), reply, sizeof(reply));
      done = true;
    });
    // Pumping inside the condition is what lets the alert open, receive its posted commands and
    // close.
    WaitUntil([&] {
      win::PumpPendingMessages();
      return done.load();
    }, 20000);
    // The sender writes to locals of this function through references, so it must have ended
    // before they are read or go out of scope.
    sender.join();
    return {reply[0], reply[1]};
  }
  // Returns a copy taken under the lock, so callers can examine it without holding the lock.
  std::vector<AlertSeen> Alerts() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_alerts;
  }
  // One call queues the commands for one alert. Lists that are not used stay queued for later
  // alerts of the same test.
  void Act(std::vector<int> actions) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_alert_actions.push_back(std::move(actions));
  }
  // Unlike Act, each number here answers a separate message box.
  void Boxes(std::vector<int> answers) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    for (int a : answers) g_box_answers.push_back(a);
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
  // Borrowed from the window and not deleted here; it must not be used once window_ is gone.
  CModulePanel* panel_ = nullptr;
  std::atomic<std::uint32_t> now_{0};
};

// Offered bits become buttons from the lowest up: 0x31A is 0x2, 0x8, 0x10, 0x100 and 0x200, so
// 1002 to 1005 take the first four, 0x200 gets no button, and 1005 answers 0x100. Bit 0x1 gets no
// button either; it permits closing without a question.
TEST_F(AlertTest, TheEventChoosesButtonsBoxesAndTheAnswer) {
  struct Case {
    const char* name;
    int items;
    // A button is shown for a bit in offered and enabled when event_flags has it too: offered 0xA
    // with event 0x2 shows two buttons, the second disabled. Bit 0x10000 means quarantine: in
    // event_flags it enables the box, in check_flags it ticks it. Bit 0x800 in alert_flags hides
    // the box for not showing alerts again.
    std::uint32_t event_flags, offered, check_flags, alert_flags;
    std::vector<int> actions;
    std::vector<int> boxes;
    // The chosen action's bit, joined with 0x10000 when the quarantine box is ticked: 0x2 gives
    // 0x10002, and closing, which answers 0x1, gives 0x10001.
    std::uint32_t answer;
    bool shown[4], enabled[4];
    // In these cases details is true just where the event carries two items.
    bool details, show_again, quarantine_enabled, quarantine_checked;
    // How many message boxes must appear. Closing without bit 0x1 asks; after No, OnDialog closes
    // the alert again, so No and then Yes make two questions.
    std::size_t questions;
  } cases[] = {
      {"five offered, four buttons", 2, 0x31A, 0x31A, 0, 0, {1005}, {}, 0x100,
       {true, true, true, true}, {true, true, true, true}, true, true, false, false, 0},
      {"offered but not enabled", 2, 0x2, 0xA, 0, 0, {1002}, {}, 0x2,
       {true, true, false, false}, {true, false, true, true}, true, true, false, false, 0},
      {"ticked quarantine kept", 1, 0x2, 0x2, 0x10000, 0, {1002}, {}, 0x10002,
       {true, false, false, false}, {true, true, true, true}, false, true, false, true, 0},
      {"quarantine possible", 1, 0x10002, 0x2, 0, 0, {1002}, {}, 0x2,
       {true, false, false, false}, {true, true, true, true}, false, true, true, false, 0},
      {"no suppression", 1, 0x2, 0x2, 0, 0x800, {1002}, {}, 0x2,
       {true, false, false, false}, {true, true, true, true}, false, false, false, false, 0},
      {"close asks; no keeps, yes closes", 1, 0x2, 0x2, 0x10000, 0, {kAlertClose}, {win::IDNO, win::IDYES}, 0x10001,
       {true, false, false, false}, {true, true, true, true}, false, true, false, true, 2},
      {"close allowed asks nothing", 1, 0x2, 0x3, 0, 0, {kAlertClose}, {}, 0x1,
       {true, false, false, false}, {true, true, true, true}, false, true, false, false, 0},
      {"escape ignored", 1, 0x8, 0x8, 0, 0, {win::IDCANCEL, 1002}, {}, 0x8,
       {true, false, false, false}, {true, true, true, true}, false, true, false, false, 0},
      {"escape closes when allowed", 1, 0x8, 0x9, 0, 0, {win::IDCANCEL}, {}, 0x1,
       {true, false, false, false}, {true, true, true, true}, false, true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case counts its own windows, so the records of the case before are dropped; the alert
      // is checked at index 0.
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      g_alerts.clear();
      g_boxes.clear();
    }
    Act(c.actions);
    Boxes(c.boxes);
    const auto reply = Event(EventMessage(c.items, 0, c.event_flags, c.offered, c.check_flags, c.alert_flags));
    EXPECT_EQ(reply.first, 0u);
    EXPECT_EQ(reply.second, c.answer);
    const auto alerts = Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(alerts[0].shown[i], c.shown[i]) << i;
      // A hidden button's enabled state is not compared, so the table's values for hidden buttons
      // carry no meaning.
      if (c.shown[i]) EXPECT_EQ(alerts[0].enabled[i], c.enabled[i]) << i;
    }
    EXPECT_EQ(alerts[0].details_enabled, c.details);
    EXPECT_EQ(alerts[0].show_again_shown, c.show_again);
    EXPECT_EQ(alerts[0].quarantine_enabled, c.quarantine_enabled);
    EXPECT_EQ(alerts[0].quarantine_checked, c.quarantine_checked);
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    EXPECT_EQ(g_boxes.size(), c.questions);
  }
  // The standard actions' captions.
  Act({1002});
  // 0x1A is 0x2, 0x8 and 0x10, one button each in that order. The last case's alert is still
  // recorded, which is why back() is read and not the first entry.
  Event(EventMessage(1, 0, 0x1A, 0x1A, 0, 0));
  const auto alerts = Alerts();
  EXPECT_EQ(alerts.back().captions[0], u"Лечить");
  EXPECT_EQ(alerts.back().captions[1], u"Переименовать");
  EXPECT_EQ(alerts.back().captions[2], u"Удалить");
}

TEST_F(AlertTest, BadEventsShowNothing) {
  // An item past the count: answer 0; a block that does not read: 7.
  EXPECT_EQ(Event(EventMessage(1, 1, 0x2, 0x2, 0, 0)), (std::pair<DWORD, std::uint32_t>{0, 0}));
  // A valid message is built and then the word at byte 8 is set to 50, although the block carries
  // one item. The claimed count no longer fits the data, so the block is refused as a whole.
  std::string broken = EventMessage(1, 0, 0x2, 0x2, 0, 0);
  std::uint32_t count = 50;
  std::memcpy(broken.data() + 8, &count, 4);
  EXPECT_EQ(Event(broken).first, kStatusNotHandled);
  // Covers both events above: neither the bad index nor the bad block may open a window.
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(AlertTest, SuppressedAlertsAreAnsweredAtOnceUntilTheirTime) {
  // Takes the end time and the stored answer. The reply is that answer cut to the event's actions,
  // with 0x1000000 added for an answer given without a window: 0x1A & 0x10008 is 0x8, so 0x1000008
  // comes back.
  panel_->SetSuppression(now_ + 600, 0x10008);
  EXPECT_EQ(Event(EventMessage(1, 0, 0x1A, 0x1A, 0, 0)).second, (0x1Au & 0x10008u) | 0x1000000u);
  EXPECT_TRUE(Alerts().empty());
  // An alert that cannot be suppressed shows all the same.
  Act({1002});
  EXPECT_EQ(Event(EventMessage(1, 0, 0x2, 0x2, 0, 0x800)).second, 0x2u);
  // One second past the end time of 600, so the next alert shows again.
  now_ += 601;
  Act({1002});
  EXPECT_EQ(Event(EventMessage(1, 0, 0x2, 0x2, 0, 0)).second, 0x2u);
  // Start at 1 so that the zeros below must come from the call. They show that an expired
  // suppression is cleared, not merely passed over.
  std::uint32_t until = 1, answer = 1;
  panel_->SuppressionPair(&until, &answer);
  EXPECT_EQ(until, 0u);
  EXPECT_EQ(answer, 0u);
  // Until the restart.
  panel_->SetSuppression(kSuppressUntilRestart, 0x2);
  // No amount of elapsed time ends this kind. Of the event's 0x12 only the stored 0x2 is left,
  // which gives 0x1000002.
  now_ += 100000000;
  EXPECT_EQ(Event(EventMessage(1, 0, 0x12, 0x12, 0, 0)).second, 0x1000002u);
}

TEST_F(AlertTest, TheDisplayOptionsSwitchAlertsOffAndKeepTheAction) {
  // The options dialog: the second choice, ten minutes, the action of the
  // alert's first button, OK; then the alert is answered.
  g_other_dialog = [](HWND dialog) {
    // The hook passes on other kinds of dialogs as well; only the options dialog has control 1055.
    if (!win::GetDlgItem(dialog, 1055)) return;
    // BM_SETCHECK neither clears the other radio button nor notifies the dialog. So the old choice
    // is unticked by hand, and a WM_COMMAND is sent to run the handler of a click.
    win::SendMessageW(win::GetDlgItem(dialog, 1058), win::BM_SETCHECK, win::BST_UNCHECKED, 0);
    win::SendMessageW(win::GetDlgItem(dialog, 1060), win::BM_SETCHECK, win::BST_CHECKED, 0);
    win::SendMessageW(dialog, win::WM_COMMAND, 1060, 0);
    // Nothing chosen yet: OK stays disabled.
    EXPECT_FALSE(win::IsWindowEnabled(win::GetDlgItem(dialog, win::IDOK)));
    // CB_SETCURSEL sends no notification either, so CBN_SELCHANGE is sent by hand; it is what
    // enables OK. The index counts from 0, so this is the third entry.
    win::SendMessageW(win::GetDlgItem(dialog, 1055), win::CB_SETCURSEL, 2, 0);
    win::SendMessageW(dialog, win::WM_COMMAND, win::MAKEWPARAM(1055, win::CBN_SELCHANGE), 0);
    EXPECT_TRUE(win::IsWindowEnabled(win::GetDlgItem(dialog, win::IDOK)));
    // Posted, so the dialog closes after this callback has returned; the checks above use
    // SendMessageW because they need the effect at once.
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
  };
  // The first command opens the options dialog over the alert, the second presses the alert's
  // first action, here 0x8.
  Act({kAlertShowAgain, 1002});
  EXPECT_EQ(Event(EventMessage(1, 0, 0x8, 0x8, 0, 0)).second, 0x8u);
  std::uint32_t until = 0, answer = 0;
  panel_->SuppressionPair(&until, &answer);
  // Ten minutes are 600 seconds, counted from the test's clock: 1000000 + 600.
  EXPECT_EQ(until, now_ + 600);
  EXPECT_EQ(answer, 0x8u);
  // The action is also kept in the module's profile, so it is read back from there and not from
  // the panel.
  RegistryKey key(ProfileOpen(u"Script", nullptr, 0, u"Scanner", 0));
  DWORD stored = 0;
  ASSERT_TRUE(ReadRegistryDword(key.get(), u"LastSelectedAutoAction", &stored));
  EXPECT_EQ(stored, 0x8u);
  // The next event is answered without a window.
  EXPECT_EQ(Event(EventMessage(1, 0, 0x8, 0x8, 0, 0)).second, 0x1000008u);
  // Still the one alert of the first event; the second was answered from the suppression.
  EXPECT_EQ(Alerts().size(), 1u);
}

TEST_F(AlertTest, MinutesReadWithoutTheThousandsSeparatorAndClamped) {
  struct Case {
    std::u16string text;
    int minutes;
  } cases[] = {{u"10", 10}, {u"0", 1}, {u"", 1}, {u"2\u00A0000", 1440}, {u"1\u00A0000", 1000}, {u"99999999999", 1440}};
  for (const Case& c : cases) EXPECT_EQ(ReadAlertMinutes(c.text), c.minutes) << win::Utf8FromWide(c.text);
}

// Either event may reach the window first, so both alerts get the same command. The answers still
// differ, 0x2 and 0x8, because each button takes its action from its own event; swapped replies
// would be seen.
TEST_F(AlertTest, TwoEventsAtOnceEachGetTheirOwnAnswer) {
  Act({1002});
  Act({1002});
  std::atomic<int> done{0};
  std::uint32_t replies[2][2] = {};
  std::vector<std::thread> senders;
  const std::string first = EventMessage(1, 0, 0x2, 0x2, 0, 0), second = EventMessage(1, 0, 0x8, 0x8, 0, 0);
  senders.emplace_back([&] {
    window_->KernelRequest(kSendMessageBase + 4, first.data(), static_cast<DWORD>(first.size()), replies[0], 8);
    ++done;
  });
  senders.emplace_back([&] {
    window_->KernelRequest(kSendMessageBase + 4, second.data(), static_cast<DWORD>(second.size()), replies[1], 8);
    ++done;
  });
  EXPECT_TRUE(WaitUntil([&] {
    win::PumpPendingMessages();
    return done.load() == 2;
  }, 20000));
  // Both threads write into replies and refer to the strings above, so they are joined before the
  // results are read.
  for (auto& s : senders) s.join();
  EXPECT_EQ(replies[0][1], 0x2u);
  EXPECT_EQ(replies[1][1], 0x8u);
  EXPECT_EQ(Alerts().size(), 2u);
}

// Nothing pumps in this test and there is no second thread. The call returns only if the request,
// while it waits, also runs the alert that its own message caused.
TEST_F(AlertTest, AnEventWhileTheGuiThreadWaitsInARequestDoesNotDeadlock) {
  Act({1002});
  const std::string message = EventMessage(1, 0, 0x2, 0x2, 0, 0);
  std::uint32_t reply[2] = {};
  // On this, the GUI thread: the window's own request waits for the alert.
  EXPECT_EQ(window_->KernelRequest(kSendMessageBase + 4, message.data(), static_cast<DWORD>(message.size()), reply,
                                   sizeof(reply)),
            0u);
  EXPECT_EQ(reply[0], 0u);
  EXPECT_EQ(reply[1], 0x2u);
}

TEST_F(AlertTest, DetailsColourTheirRowsByResult) {
  std::vector<ResultItem> items = {
      {u"%NAME=C:\\a.com", u"EICAR", u"%INFECTED=1", -1, {}},
      {u"%NAME=C:\\b.com", u"", u"%OK=1", -1, {}},
  };
  std::vector<std::pair<std::u16string, DWORD>> rows;
  // Opened directly, without an alert, so the rows are read and the dialog closed from here.
  // Captures by reference are fine, as Show returns before the locals end.
  g_other_dialog = [&](HWND dialog) {
    HWND list = win::GetDlgItem(dialog, 1005);
    if (!list) return;
    const int count = static_cast<int>(win::SendMessageW(list, win::LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      afx::CListCtrl* control = static_cast<afx::CListCtrl*>(afx::CWnd::FromHandle(list));
      // The row's item data carries its colour. The low three bytes of 0x640000FF are pure red in
      // COLORREF order, for the infected item; the item marked OK keeps 0.
      rows.emplace_back(control->GetItemText(i, 0), static_cast<DWORD>(control->GetItemData(i)));
    }
    win::PostMessageW(dialog, win::WM_COMMAND, 1001, 0);
  };
  CAlertDetailsDlg details;
  EXPECT_EQ(details.Show(false, items.data(), 2, nullptr, 0), win::IDOK);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, 0x640000FFu);
  EXPECT_EQ(rows[1].second, 0u);
}

TEST_F(AlertTest, NotificationDefaultsComeFromTheOwnModule) {
  // Command 1021 is sent, so the defaults are in the fields before the posted OK reads them and
  // ends the dialog.
  g_other_dialog = [](HWND dialog) {
    if (!win::GetDlgItem(dialog, 1141)) return;
    win::SendMessageW(dialog, win::WM_COMMAND, 1021, 0);
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
  };
  CNotifyFormatDlg dialog;
  // Each value set here differs from the default, so the checks after OK can tell that 1021
  // replaced it: 5 becomes 60, and 1 becomes 0.
  dialog.virus_format = u"старый";
  dialog.interval = 5;
  dialog.local_letters = 1;
  dialog.mail_in_use = true;
  ASSERT_EQ(dialog.DoModal(), win::IDOK);
  EXPECT_TRUE(dialog.changed);
  EXPECT_EQ(dialog.interval, 60);
  EXPECT_EQ(dialog.local_letters, 0);
  EXPECT_NE(dialog.virus_format, u"старый");
}

TEST_F(AlertTest, TheServiceEndingWhileAnAlertIsOpenLeavesTheWindowWorking) {
  // Runs on the GUI thread before the alert's commands are posted, so the service is already gone
  // when the action is pressed and there is nobody to take the answer.
  g_on_alert = [this](HWND) { service_.Kill(); };
  Act({1002});
  const std::string message = EventMessage(1, 0, 0x2, 0x2, 0, 0);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // The reply is not checked, since its receiver has ended. What counts is that the blocked
    // request returns and done is set within the time limit.
    std::uint32_t reply[2] = {};
    window_->KernelRequest(kSendMessageBase + 4, message.data(), static_cast<DWORD>(message.size()), reply, 8);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] {
    win::PumpPendingMessages();
    return done.load();
  }, 20000));
  sender.join();
  EXPECT_EQ(Alerts().size(), 1u);
  // Requests fail with 12; the panel keeps the module's last slot.
  DWORD length = 0;
  EXPECT_EQ(window_->ModuleRequest(kScriptModule, 4, nullptr, 0, nullptr, &length, nullptr), kStatusTransportFailed);
  // A refresh that cannot reach the service must not remove the panel or reset its state, which is
  // still 1 from SetUp.
  window_->RefreshStatus(1);
  win::PumpPendingMessages();
  EXPECT_EQ(panel_->state(), 1u);
  EXPECT_NE(window_->FindPanel(kScriptModule), nullptr);
}

// Each dialog drawn to a picture, its controls found.
TEST_F(AlertTest, TheDialogsDrawWithTheirControls) {
  std::vector<std::string> drawn;
  // A name is added only if the picture was written, so the list compared at the end proves both
  // the drawing and the order in which the dialogs opened.
  auto draw = [&](HWND dialog, const char* name, std::initializer_list<int> controls) {
    for (int id : controls) EXPECT_NE(win::GetDlgItem(dialog, id), 0u) << name << " " << id;
    const std::string path = orvex::testing::PrivatePath(std::string(name) + ".png");
    if (win::RenderWindowToPng(dialog, path.c_str())) drawn.push_back(name);
  };
  g_on_alert = [&](HWND dialog) {
    draw(dialog, "alert_197", {1018, 1135, 1134, 1028, 1029, 1079, 1030, 1081, 1002, 1003, 1004, 1005, 1031, 1080, 1007});
  };
  // Each dialog starts the next: closing the details posts kAlertShowAgain to the alert, which
  // opens the options; cancelling those posts 1002, which ends the alert. Without these posts the
  // alert would stay open, as Act queues only kAlertDetails.
  g_other_dialog = [&](HWND dialog) {
    if (win::GetDlgItem(dialog, 1055)) {
      draw(dialog, "display_options_236", {1009, 1058, 1060, 1061, 1102, 1103, 1104, 1100, 1055, 1079});
      win::PostMessageW(dialog, win::WM_COMMAND, win::IDCANCEL, 0);
      win::PostMessageW(g_alert, win::WM_COMMAND, 1002, 0);
    } else if (win::GetDlgItem(dialog, 1141)) {
      draw(dialog, "notify_format_186", {1141, 1143, 1046, 1047, 1140, 1051, 1021});
      win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
    } else if (win::GetDlgItem(dialog, 1005)) {
      draw(dialog, "details_204", {1005, 1001, 1007});
      win::PostMessageW(dialog, win::WM_COMMAND, 1001, 0);
      win::PostMessageW(g_alert, win::WM_COMMAND, kAlertShowAgain, 0);
    }
  };
  Act({kAlertDetails});
  EXPECT_EQ(Event(EventMessage(2, 0, 0x1A, 0x1A, 0, 0)).second, 0x2u);
  CNotifyFormatDlg format;
  // Opened after the alert has ended; the callback draws it and posts OK, so this call returns by
  // itself.
  format.DoModal();
  const HWND panel = panel_->m_hWnd;
  for (int id : {1002, 1003, 1004, 1005, 1006, 1009, 1016, 1028, 1106, 1007, 1001, 1137, 1138})
    EXPECT_NE(win::GetDlgItem(panel, id), 0u) << id;
  window_->ShowWindow(win::SW_SHOW);
  window_->ShowPanel(panel_);
  win::PumpPendingMessages();
  if (win::RenderWindowToPng(panel, orvex::testing::PrivatePath("module_panel_131.png").c_str()))
    drawn.push_back("module_panel_131");
  EXPECT_EQ(drawn, (std::vector<std::string>{"alert_197", "details_204", "display_options_236", "notify_format_186",
                                             "module_panel_131"}));
}

TEST_F(AlertTest, ASkinnedModulePanelTakesTheSkinsOneSharedBackground) {
  // LoadLibraryW is given a Windows path, so the build directory gets a drive letter and its
  // slashes are turned round.
  std::u16string path = u"C:" + win::WideFromUtf8(ORVEX_BIN_DIR "/orvexlook.dll");
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  const HMODULE look = win::LoadLibraryW(path.c_str());
  ASSERT_NE(look, 0u);
  PushResourceModule(look);
  // Here the skin arrives after the window was created, and the panel is switched to it and back
  // while it lives.
  panel_->SetGraphicMode(true, nullptr);
  EXPECT_TRUE(panel_->skinned());
  EXPECT_TRUE(panel_->GetSkinFlags() & kSkinBitmaps);  // the shared picture was taken
  EXPECT_FALSE(panel_->GetSkinFlags() & kSkinNinePart);
  // In the skinned look the plain name label is hidden; the last check shows that switching back
  // makes it visible again.
  EXPECT_FALSE(win::GetWindowLongW(win::GetDlgItem(panel_->m_hWnd, kPanelName), win::GWL_STYLE) & win::WS_VISIBLE);
  window_->ShowWindow(win::SW_SHOW);
  window_->ShowPanel(panel_);
  win::PumpPendingMessages();
  EXPECT_TRUE(win::RenderWindowToPng(panel_->m_hWnd, orvex::testing::PrivatePath("module_panel_131_skinned.png").c_str()));
  panel_->SetGraphicMode(false, nullptr);
  EXPECT_FALSE(panel_->skinned());
  EXPECT_TRUE(win::GetWindowLongW(win::GetDlgItem(panel_->m_hWnd, kPanelName), win::GWL_STYLE) & win::WS_VISIBLE);
}

}  // namespace
}  // namespace orvex::console

namespace orvex::console {
namespace {

using namespace orvex::console::testing;
using orvex::testing::WaitUntil;

// Differs from its base in one point: SetUp loads the skin before it creates the window, which
// reads the skin's texts only once.
class SkinnedAlertTest : public AlertTest {
 protected:
  bool Skinned() const override { return true; }
};

// The button type is a number in the low style bits, not a set of flags, so the bits are masked
// out and compared as a whole.
DWORD ButtonType(HWND dialog, int id) {
  return static_cast<DWORD>(win::GetWindowLongW(win::GetDlgItem(dialog, id), win::GWL_STYLE)) & win::BS_TYPEMASK;
}

// What the skinned alert showed, read on the GUI thread while it runs.
struct SkinnedSeen {
  bool alert_skinned = false;
  std::vector<int> skin_buttons;            // of the ids asked
  win::SIZE action_size{}, box_size{};
  // The defaults here and below are values the checks refuse: -1 for the stored tick and the
  // frame, and text and skin colours that differ. A callback that did not run cannot pass.
  int stored_show_again = -1;
  bool ticked_partner = false;
  bool animation_shown = false, playing = false;
  int frame = -1;
  bool label_on_animation = false;
  win::COLORREF link_text = 0, link_back = 0, skin_text = 1, skin_back = 1;
  bool link_brush = false;
  std::u16string first_tip;
  std::vector<int> details_buttons;
  bool details_back = false, details_skinned = false;
};

TEST_F(SkinnedAlertTest, TheSkinnedAlertAndItsDetailsDrawFromTheSkin) {
  panel_->SetGraphicMode(true, nullptr);
  ASSERT_TRUE(panel_->skinned());
  SkinnedSeen seen;
  std::vector<win::HtmlHelpCall> help;
  win::SetHtmlHelpRecorder([&](const win::HtmlHelpCall& call) { help.push_back(call); });
  g_on_alert = [&](HWND dialog) {
    // FromHandlePermanent gives the object that was created for the window, so the cast can
    // succeed. FromHandle may return a temporary wrapper of a base type.
    auto* alert = dynamic_cast<CAlertDlg*>(afx::CWnd::FromHandlePermanent(dialog));
    ASSERT_NE(alert, nullptr);
    seen.alert_skinned = (alert->GetSkinFlags() & kSkinBitmaps) != 0;
    // An id counts only if it has a skin button object and its window is owner-drawn; one without
    // the other would not be drawn from the skin.
    for (int id : {1002, 1003, 1004, 1005, 1079, 1030, 1081, 1007, 1080, 1031, 2000, 1006})
      if (alert->SkinButton(static_cast<UINT>(id)) && ButtonType(dialog, id) == static_cast<DWORD>(win::BS_OWNERDRAW))
        seen.skin_buttons.push_back(id);
    if (CSkinButton* action = alert->SkinButton(1002)) {
      seen.action_size = action->state_size();
      afx::CString tip;
      alert->tooltips().GetText(tip, action);
      seen.first_tip = tip.GetString();
    }
    if (CSkinButton* box = alert->SkinButton(kAlertShowAgain)) {
      seen.box_size = box->state_size();
      seen.stored_show_again = box->stored_check();
    }
    seen.ticked_partner = alert->TickedPartner(kAlertShowAgain) && alert->TickedPartner(kAlertShowAgain)->strip();
    const HWND animation = win::GetDlgItem(dialog, 1018);
    seen.animation_shown = Visible(animation);
    seen.playing = win::Animate_IsPlaying(animation);
    seen.frame = win::AnimateCurrentFrame(animation);
    seen.label_on_animation = alert->CaptionLabel(1) && win::GetParent(alert->CaptionLabel(1)->m_hWnd) == animation;
    // The dialog sets its link colours on whatever device context comes with WM_CTLCOLORSTATIC and
    // returns a brush. Sending the message with a memory context lets the colours be read back;
    // that must happen before DeleteDC.
    win::HDC dc = win::CreateCompatibleDC(0);
    seen.link_brush = win::SendMessageW(dialog, win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc),
                                        static_cast<win::LPARAM>(win::GetDlgItem(dialog, 1134))) != 0;
    seen.link_text = win::GetTextColor(dc);
    seen.link_back = win::GetBkColor(dc);
    // The top byte is masked off because the context returns plain 24-bit colours.
    seen.skin_text = alert->SkinColour(5) & 0xFFFFFF;
    seen.skin_back = alert->SkinColour(4) & 0xFFFFFF;
    win::DeleteDC(dc);
    win::PumpPendingMessages();
    win::RenderWindowToPng(dialog, orvex::testing::PrivatePath("alert_197_skinned.png").c_str());
    // Help, then the details, then the first action.
    win::SendMessageW(dialog, win::WM_COMMAND, 1007, 0);
  };
  g_other_dialog = [&](HWND dialog) {
    if (!win::GetDlgItem(dialog, 1005)) return;
    auto* details = dynamic_cast<CAlertDetailsDlg*>(afx::CWnd::FromHandlePermanent(dialog));
    if (!details) return;
    seen.details_skinned = (details->GetSkinFlags() & kSkinBitmaps) != 0;
    // The back button, made by the window, where the skin puts it.
    seen.details_back = details->back_button() && win::GetDlgItem(dialog, 2000) == details->back_button()->m_hWnd &&
                        Visible(details->back_button()->m_hWnd);
    // Being present and visible is not enough: the button's left edge must also lie in the right
    // half of the dialog, so the flag is set anew from the position.
    if (seen.details_back) {
      win::RECT back{}, window{};
      win::GetWindowRect(details->back_button()->m_hWnd, &back);
      win::GetWindowRect(dialog, &window);
      seen.details_back = back.left > window.left + (window.right - window.left) / 2;
    }
    for (int id : {1007, 1001})
      if (details->SkinButton(static_cast<UINT>(id))) seen.details_buttons.push_back(id);
    win::PumpPendingMessages();
    win::RenderWindowToPng(dialog, orvex::testing::PrivatePath("details_204_skinned.png").c_str());
    win::PostMessageW(dialog, win::WM_COMMAND, 1001, 0);
    // The details were the only command queued for the alert, so its first action has to be posted
    // from here to end it.
    win::PostMessageW(g_alert, win::WM_COMMAND, 1002, 0);
  };
  // Only the details are queued. Of the event's bits, the offered 0x11A gives 0x2, 0x8, 0x10 and
  // 0x100, which fills all four buttons.
  Act({kAlertDetails});
  // Four actions, the last the module's own 0x100.
  EXPECT_EQ(Event(EventMessage(2, 0, 0x1031A, 0x11A, 0, 0)).second, 0x2u);
  EXPECT_TRUE(seen.alert_skinned);
  // All twelve ids asked, in the order asked; a missing one means a control left in the plain
  // look.
  EXPECT_EQ(seen.skin_buttons, (std::vector<int>{1002, 1003, 1004, 1005, 1079, 1030, 1081, 1007, 1080, 1031, 2000, 1006}));
  EXPECT_EQ(seen.action_size.cx, 96);
  EXPECT_EQ(seen.action_size.cy, 32);
  EXPECT_EQ(seen.first_tip, ConsoleString(366));  // the long text of cleaning
  EXPECT_EQ(seen.box_size.cx, 220);  // the box and the strip its text is written on
  EXPECT_EQ(seen.stored_show_again, 1);
  EXPECT_TRUE(seen.ticked_partner);
  EXPECT_TRUE(seen.animation_shown);
  EXPECT_TRUE(seen.playing);
  EXPECT_GE(seen.frame, 0);
  EXPECT_TRUE(seen.label_on_animation);
  EXPECT_TRUE(seen.link_brush);
  EXPECT_EQ(seen.link_text, seen.skin_text);
  EXPECT_EQ(seen.link_back, seen.skin_back);
  EXPECT_TRUE(seen.details_skinned);
  EXPECT_TRUE(seen.details_back);
  EXPECT_EQ(seen.details_buttons, (std::vector<int>{1007, 1001}));
  // Help was opened: the alert's end closes every help window.
  ASSERT_FALSE(help.empty());
  // The first call is the one for the alert's help, the last the closing at its end; calls in
  // between are not restricted.
  EXPECT_EQ(help.front().command, win::HH_HELP_CONTEXT);
  EXPECT_EQ(help.back().command, win::HH_CLOSE_ALL);
}

// Closing all help windows would also hit help opened elsewhere, so an alert does it only if its
// own help command was used.
TEST_F(AlertTest, AnAlertWhoseHelpWasNotOpenedClosesNoHelp) {
  std::vector<win::HtmlHelpCall> help;
  win::SetHtmlHelpRecorder([&](const win::HtmlHelpCall& call) { help.push_back(call); });
  Act({1002});
  EXPECT_EQ(Event(EventMessage(1, 0, 0x2, 0x2, 0, 0)).second, 0x2u);
  EXPECT_TRUE(help.empty());
  // Opened: closed at the end, in the plain look as well.
  g_on_alert = [](HWND dialog) { win::SendMessageW(dialog, win::WM_COMMAND, 1007, 0); };
  Act({1002});
  EXPECT_EQ(Event(EventMessage(1, 0, 0x2, 0x2, 0, 0)).second, 0x2u);
  // Exactly two calls, as the first alert added none; the size is asserted first because both
  // entries are then read by index.
  ASSERT_EQ(help.size(), 2u);
  EXPECT_EQ(help[0].command, win::HH_HELP_CONTEXT);
  EXPECT_EQ(help[1].command, win::HH_CLOSE_ALL);
}

}  // namespace
}  // namespace orvex::console
