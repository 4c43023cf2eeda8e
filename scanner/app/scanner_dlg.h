// The scanner's main window: a resizable dialog with the five pages in a
// property sheet, the banner, the version text and four buttons, over the
// same scan controller as the console run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/afx.h"
#include "scanner/app/scan_controller.h"
#include "scanner/app/scanner_dialogs.h"
#include "scanner/app/scanner_pages.h"
#include "scanner/app/scanner_ui.h"

namespace orvex {

constexpr int kMainDialog = 102;
constexpr win::UINT kWmScanStopped = kWmApp + 1;
constexpr win::UINT kWmScanComplete = kWmApp + 2;
constexpr win::UINT kWmRebootAndClose = kWmApp + 3;
constexpr win::UINT kWmAutoStart = kWmApp + 4;
constexpr win::UINT kWmObjectPrompt = kWmApp + 5;
// Ours: the worker's control texts, progress and list lines reach the GUI
// thread through these.
constexpr win::UINT kWmWorkerState = kWmApp + 7;
constexpr win::UINT kWmEnableButtons = kWmApp + 8;
constexpr win::UINT kIdHelp = 57670;
constexpr win::UINT kAboutCommand = 16;

class CScannerDlg;

// The worker's side of the window: what it tells is kept under a lock and
// posted; the prompt is sent and waited for.
class WindowUi : public ScannerUi {
 public:
  explicit WindowUi(CScannerDlg* dialog) : dialog_(dialog) {}
  void SetControlText(int control, const win::WCHAR* text) override;
  void SetProgress(int percent) override;
  void LineAdded(int index) override;
  void LineChanged(int index) override;
  int ShowMessage(const win::WCHAR* text, const win::WCHAR* caption, win::UINT style, int default_answer) override;
  std::uint32_t PromptObject(ObjectRecord* object) override;
  void Beep(win::UINT type) override;
  void EnableMainButtons(int on) override;
  void ScanEnded(int ok) override;

  struct State {
    std::vector<std::pair<int, std::u16string>> texts;
    int percent = -2;  // -2: unchanged
    std::vector<int> changed;
  };
  State Take();

 private:
  void Post();
  CScannerDlg* dialog_;
  std::mutex lock_;
  State state_;
  bool posted_ = false;
};

class CScannerDlg : public afx::CDialog {
 public:
  explicit CScannerDlg(afx::CWnd* parent = nullptr);
  ~CScannerDlg() override;

  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override;
  std::intptr_t DoModal() override;

  int StartScan(int clean);
  void EndScan(int stopped);
  int CanClose();
  void ApplyPagesToRecord();
  void LoadPagesFromRecord();
  std::u16string BuildWindowTitle() const;
  bool Scanning() const { return running_; }
  bool Paused() const { return paused_; }

  void OnScanButton();
  void OnCleanButton();
  void OnAutoStart();
  std::uint32_t OnObjectPrompt(ObjectRecord* object);

  afx::CPropertySheet& sheet() { return sheet_; }
  CTargetsPage& targets_page() { return targets_; }
  CLogPage& log_page() { return log_; }
  CActPage& act_page() { return act_; }
  CSetupPage& setup_page() { return setup_; }
  CConfigPage& config_page() { return config_; }
  CBannerCtrl& banner() { return banner_; }
  WindowUi& ui() { return ui_; }
  ScanController& controller() { return controller_; }

 private:
  void FitSheetToScaledPages(win::HWND tab);
  void Layout();
  void OnTimer(win::UINT_PTR id) override;
  void ApplyWorkerState();
  void SubmitCandidates(std::vector<SuspiciousFileEntry>& candidates);
  void Close();
  std::u16string RunTitle() const;
  void Help(win::DWORD context);

  WindowUi ui_;
  ScanController controller_;
  afx::CPropertySheet sheet_;
  CTargetsPage targets_;
  CLogPage log_;
  CActPage act_;
  CSetupPage setup_;
  CConfigPage config_;
  CBannerCtrl banner_;
  std::u16string texts_[10];
  bool running_ = false;
  bool paused_ = false;
  bool clean_ = false;
  bool title_shows_percent_ = false;
  int percent_ = -1;
  win::HICON icon_ = 0;
  win::HFONT font_ = 0;
  win::HWND foreground_before_ = 0;
  // Distances kept by the layout.
  win::RECT sheet_margin_{};
  int ButtonWidth(int i) const { return button_width_[i]; }
  int button_right_[4] = {};
  int button_width_[4] = {};
  int button_height_ = 0;
  int button_gap_ = 0;
  int button_bottom_ = 0;
  int version_left_ = 0, version_bottom_ = 0, version_right_ = 0;
  win::SIZE minimum_{};
};

// The main window's run (start-up's step 23 when a display is there).
void RunWindowScanner();

}  // namespace orvex
