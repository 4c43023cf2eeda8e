// The pages of the product-wide settings sheet, the sheet itself and the
// user name and password prompt UI plug-ins ask for.
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <string>

#include "common/common_settings.h"
#include "console/params_panel.h"
#include "console/timed_dialog.h"
#include "platform/ui/afx.h"

namespace orvex::console {

class KernelLink;

class CPropGeneral : public afx::CPropertyPage {
 public:
  CPropGeneral();
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  int graphic_mode = 0;
  int silent_mode = 0;
  int dont_show_splash = 0;
  int show_system_tasks = 0;
  DWORD lock_settings = 0;
  DWORD lock_password = kNoLockPassword;

 private:
  void ShowLockState();
  void ChangePassword();
};

class CPropSmtp : public afx::CPropertyPage {
 public:
  explicit CPropSmtp(const CommonSettings* settings);
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  // The notification values into `to`, each text cut to its field.
  void TakeBack(CommonSettings* to) const;

  // Set once the page was shown: only then are its values taken back.
  bool opened = false;
  // Something the notifications depend on changed: offer a test message.
  bool test_message = false;

 private:
  void UpdateStates();
  void EditFormat();

  const CommonSettings* settings_;
  int use_smtp_ = 0;
  int use_winpopup_ = 0;
  std::u16string server_, sender_, virus_to_, error_to_, user_, password_, winpopup_to_;
  std::u16string virus_format_, error_format_;
  DWORD smtp_flags_ = 0;
  DWORD winpopup_timeout_ = 0;
  bool showing_ = true;
};

class CPropLogs : public afx::CPropertyPage {
 public:
  explicit CPropLogs(KernelLink* link);
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;

  int auto_delete_logs = 1;
  int logs_lifetime = 30;
  int auto_delete_scan_logs = 1;
  int scan_logs_lifetime = 30;
  int auto_optimize_logs = 1;
  int optimize_percent = 25;

 private:
  void UpdateStates();
  void ShowWaste();
  void Clamp(int id, int minimum, int maximum);
  void CompactNow();

  KernelLink* link_;
  bool initialised_ = false;
};

class CPropAdv : public afx::CPropertyPage {
 public:
  CPropAdv();
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;

  int auto_close = 1;
  int timeout = 30;
  std::u16string message_account;
  std::u16string quarantine_folder;

 private:
  void UpdateStates();
  void ClampTimeout();
  void ChooseFolder();
  bool clamping_ = false;
};

class CPropHub : public afx::CPropertyPage {
 public:
  CPropHub();
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;

  int enabled = 0;
  std::u16string server;
  UINT port = 0;
  UINT interval = 0;

 private:
  void UpdateStates();
};

// The user name and password prompt (149): closes itself with Cancel after
// the message time-out.
class CPasswordPromptDlg : public CTimedDialog {
 public:
  explicit CPasswordPromptDlg(afx::CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void OnOK() override;

  std::u16string prompt;
  std::u16string user;
  std::u16string password;
};

// The settings sheet on the loaded values: IDOK with `edit` holding what
// the pages hold, IDCANCEL with it untouched.
int RunSettingsSheetDialog(HWND owner, SettingsSheetEdit* edit);

// Makes the parameters panel's set-up button, the UI plug-ins' credential
// requests and the settings lock use the dialogs of this program.
void InstallSettingsSheet();

}  // namespace orvex::console
