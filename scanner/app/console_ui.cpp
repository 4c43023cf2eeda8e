// The scanner without a display: result lines on standard output, message
// boxes and the progress line on standard error (redrawn in place on a
// terminal), every question answered by its default.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/threads.h"
#include "scanner/app/command_line.h"
#include "scanner/app/scan_controller.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

constexpr win::DWORD kInterruptPoll = 100;

// Counted by the signal handler (lock-free, so safe there).
std::atomic<int> g_interrupts{0};

class ConsoleUi : public ScannerUi {
 public:
  ConsoleUi()
      : progress_(isatty(STDERR_FILENO) != 0),
        bell_(progress_ ? stderr : isatty(STDOUT_FILENO) ? stdout : nullptr) {
    ended_ = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  }
  ~ConsoleUi() override {
    ClearProgress();
    if (ended_) win::CloseHandle(ended_);
  }

  void SetControlText(int control, const win::WCHAR* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (control == kControlCurrentFolder) folder_ = text;
    else if (control == kControlCurrentObject) object_ = text;
    else return;
    DrawProgress();
  }
  void SetProgress(int percent) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (percent < 0) {
      percent_ = -1;
      ClearProgressLocked();
      return;
    }
    if (percent == percent_) return;
    percent_ = percent;
    DrawProgress();
  }
  void LineAdded(int index) override { Print(index); }
  void LineChanged(int index) override { Print(index); }
  int ShowMessage(const win::WCHAR* text, const win::WCHAR* caption, win::UINT, int default_answer) override {
    std::lock_guard<std::mutex> hold(lock_);
    ClearProgressLocked();
    std::u16string line = caption && *caption ? std::u16string(caption) + u": " : std::u16string();
    line += text ? text : u"";
    const std::string bytes = win::LinuxBytesFromWide(line) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    return default_answer;
  }
  std::uint32_t PromptObject(ObjectRecord*) override { return 0; }
  // The terminal's bell; without a terminal nobody would hear it, and a
  // bell character would only end up in a file.
  void Beep(win::UINT) override {
    if (!bell_) return;
    std::lock_guard<std::mutex> hold(lock_);
    std::fputc('\a', bell_);
    std::fflush(bell_);
  }
  void EnableMainButtons(int) override {}
  void ScanEnded(int ok) override {
    ok_ = ok;
    win::SetEvent(ended_);
  }

  // Waits for the worker's end; 1 when it ran out of targets. A Ctrl-C
  // stops the scan as the stop button would (when `break` allows it).
  int WaitForEnd(ScanController* controller) {
    bool stopping = false;
    while (win::WaitForSingleObject(ended_, kInterruptPoll) != win::WAIT_OBJECT_0) {
      if (g_interrupts == 0 || CurrentProfile().record.break_ == 0) continue;
      if (!stopping) StopScan();
      stopping = true;
      // Asked again at every turn: a cancel reaches only a call the worker
      // is in already.
      controller->InterruptWorker();
    }
    win::ResetEvent(ended_);
    return ok_;
  }
  void ClearProgress() {
    std::lock_guard<std::mutex> hold(lock_);
    ClearProgressLocked();
  }

 private:
  void Print(int index) {
    const ResultsLine line = ResultsLineAt(index);
    std::lock_guard<std::mutex> hold(lock_);
    ClearProgressLocked();
    const std::string bytes = win::LinuxBytesFromWide(line.text) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
  void ClearProgressLocked() {
    if (progress_ && drawn_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      drawn_ = false;
    }
  }
  void DrawProgress() {
    if (!progress_ || percent_ < 0) return;
    std::string text = "[" + std::to_string(percent_) + "%] ";
    std::string where = win::LinuxBytesFromWide(object_.empty() ? folder_ : object_);
    // One terminal line: the tail of the name is what tells where the scan is.
    constexpr std::size_t kWidth = 70;
    if (where.size() > kWidth) where = "..." + where.substr(where.size() - kWidth);
    text += where;
    std::fputs("\r\033[K", stderr);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  std::mutex lock_;
  const bool progress_;
  std::FILE* const bell_;
  bool drawn_ = false;
  int percent_ = -1;
  std::u16string folder_;
  std::u16string object_;
  win::HANDLE ended_ = 0;
  volatile int ok_ = 1;
};

// The first Ctrl-C asks the scan to stop; a second ends the program at once.
void OnInterrupt(int) {
  if (g_interrupts.fetch_add(1) == 0) return;
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}

}  // namespace

void RunConsoleScanner() {
  ConsoleUi ui;
  SetScannerUi(&ui);
  {
    ScanController controller(&ui);
    if (controller.Open()) {
      controller.BeginSession();
      ScannerRunOptions& run = RunOptions();
      // No one can press the scan button here: a profile or drive option of
      // the command line starts the scan as a target path does.
      if (run.autostart || run.command_line_run) {
        const int clean = run.clean_run || CurrentProfile().record.clean_mode;
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = OnInterrupt;
        g_interrupts = 0;
        sigaction(SIGINT, &action, &previous);
        if (controller.StartScan(clean)) {
          const int ok = ui.WaitForEnd(&controller);
          ui.ClearProgress();
          controller.EndScan(ok ? 0 : 1);
          PromptReboot();
        }
        sigaction(SIGINT, &previous, nullptr);
      }
      controller.Close();
    }
  }
  // The window's end: the report file from the whole list.
  WriteReportFile();
  SetScannerUi(nullptr);
}

}  // namespace orvex
