// The windows of the program's start and of its start-up scan: the About
// and splash window with the signed logo (260), the start-up scan task's
// parameters (435) and the list of infected start-up files (442).
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <string>
#include <vector>

#include "console/panels.h"
#include "console/startup_list.h"
#include "platform/ui/afx.h"

namespace orvex::console {

constexpr UINT kAboutDialogId = 260;
constexpr UINT kAboutLayoutId = 25001;
// The layout's background below 16 bits per pixel.
constexpr std::uint32_t kAboutFewColoursBackground = 20041;

// The logo's file name for a display depth.
const char16_t* AboutLogoFileName(int bits_per_pixel);

class CAboutDlg : public CSkinDlg {
 public:
  explicit CAboutDlg(afx::CWnd* parent = nullptr) : CSkinDlg(kAboutDialogId, parent) {}
  ~CAboutDlg() override;
  BOOL OnInitDialog() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  // The two version lines (1110, 1111).
  void SetVersionTexts(const std::u16string& version, const std::u16string& build);
  win::HBITMAP logo() const { return logo_; }
  // Deletes itself when its window goes (the splash is destroyed by handle).
  void SetDeleteOnDestroy() { delete_on_destroy_ = true; }

 protected:
  void PostNcDestroy() override;

 private:
  void FreeLogo();
  win::HBITMAP logo_ = 0;
  bool delete_on_destroy_ = false;
};

// The splash: a modeless About window shown over `owner`; 0 when it could
// not be made.
HWND CreateSplashWindow(HWND owner);

// The start-up scan's levels and priorities, in the combo boxes' order.
struct BootScanChoice {
  DWORD value;
  int string_id;
};
extern const BootScanChoice kBootScanLevels[7];
extern const BootScanChoice kBootScanPriorities[4];
constexpr DWORD kDefaultBootScanLevel = 0x8000001E;
constexpr DWORD kDefaultBootScanPriority = static_cast<DWORD>(-2);

class CBootScanDlg : public afx::CDialog {
 public:
  CBootScanDlg(DWORD level, DWORD priority, afx::CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void OnOK() override;
  DWORD level() const { return level_; }
  DWORD priority() const { return priority_; }
  const std::u16string& level_text() const { return level_text_; }

 private:
  DWORD level_;
  DWORD priority_;
  std::u16string level_text_;
};

class CStartupInfectedDlg : public afx::CDialog {
 public:
  explicit CStartupInfectedDlg(afx::CWnd* parent = nullptr);
  // False (and nothing kept) for a block that does not read.
  bool SetStartupInfections(const void* block, DWORD size);
  BOOL OnInitDialog() override;
  void OnOK() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  const StartupInfections& infections() const { return infections_; }

 private:
  StartupInfections infections_;
  bool has_list_ = false;
};

// Fills the start-up code's dialog functions with these windows.
void InstallStartupDialogs();

}  // namespace orvex::console
