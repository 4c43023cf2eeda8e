// A module's threat alert: the alert window with its actions, the details
// of every item, and the options that switch the module's alerts off for a
// while; and the notification-format dialog of the settings.
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <string>
#include <vector>

#include "common/result_records.h"
#include "common/string_blocks.h"
#include "common/ui/list_controls.h"
#include "console/gui_utilities.h"
#include "console/panels.h"
#include "console/skin_controls.h"

namespace orvex::console {

class CModulePanel;

// Action bits in button order; the same bits in the offered actions, the
// event flags and the answer.
constexpr std::uint32_t kAlertActions[7] = {0x2, 0x8, 0x10, 0x100, 0x200, 0x400, 0x800};
constexpr std::uint32_t kAlertMayClose = 0x1;
constexpr std::uint32_t kAlertQuarantine = 0x10000;
constexpr std::uint32_t kAlertSubmit = 0x400000;
constexpr std::uint32_t kAlertSubmitAnswer = 0x2400000;
constexpr std::uint32_t kAlertNoSuppression = 0x800;  // alert flags
constexpr std::uint32_t kAlertClosed = 1;

// Controls of dialog 197.
constexpr int kAlertFirstAction = 1002;  // to 1005
constexpr int kAlertDetails = 1031;
constexpr int kAlertClose = 1080;
constexpr int kAlertShowAgain = 1030;
constexpr int kAlertQuarantineBox = 1079;
constexpr int kAlertSubmitBox = 1081;
constexpr int kAlertSummary = 1135;
constexpr int kAlertComment = 1029;

class CAlertDlg : public CSkinDlg {
 public:
  explicit CAlertDlg(CModulePanel* panel);
  ~CAlertDlg() override;
  // Runs the window on the panel's thread and gives the answer.
  DWORD ShowAlert(const std::u16string& summary, const std::u16string& comment, const ResultItem* items, int count,
                  std::uint32_t event_flags, std::uint32_t offered, std::uint32_t check_flags, bool skinned,
                  std::uint32_t alert_flags);
  BOOL OnInitDialog() override;
  void OnOK() override { OnCancel(); }
  // Escape closes like Close only when closing without an action is allowed.
  void OnCancel() override;

  struct Slot {
    DWORD state;  // bit 0 hidden, bit 2 disabled
    std::uint32_t action;
  };
  const Slot& slot(int i) const { return slots_[i]; }
  CModulePanel* panel() const { return panel_; }
  // The answer of a finished run that ended with `result`.
  std::uint32_t Answer(std::intptr_t result) const;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  // The partner that draws check box 1079, 1030 or 1081 ticked.
  const CSkinButton* TickedPartner(int id) const;
  bool help_opened() const { return help_opened_; }

 private:
  void SkinActionButtons();
  void SkinCheckBoxes();
  void StartAnimation();
  void StoreChecks();
  void OnClose();
  void OnDisplayOptions();
  CModulePanel* panel_;
  std::u16string summary_, comment_;
  const ResultItem* items_ = nullptr;
  int count_ = 0;
  std::uint32_t event_flags_ = 0, check_flags_ = 0, alert_flags_ = 0;
  bool may_close_ = false, skinned_ = false;
  bool quarantine_ = false, submit_ = false;
  Slot slots_[4] = {};
  CLinkLabel summary_label_, link_label_;
  CPaintLabel caption_label_;
  CSkinButton ticked_[3];  // of 1079, 1030 and 1081
  win::HBRUSH info_brush_ = 0;
  bool help_opened_ = false;
};

class CAlertDetailsDlg : public CSkinDlg {
 public:
  CAlertDetailsDlg() : CSkinDlg(204) {}
  std::intptr_t Show(bool skinned, const ResultItem* items, int count, const ModuleInfoBlock* info,
                     DWORD column_flags);
  BOOL OnInitDialog() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  CColorListCtrl& list() { return list_; }
  CSkinButton* back_button() { return back_.m_hWnd ? &back_ : nullptr; }

 private:
  CSkinButton back_;
  bool help_opened_ = false;
  bool skinned_ = false;
  const ResultItem* items_ = nullptr;
  int count_ = 0;
  const ModuleInfoBlock* info_ = nullptr;
  DWORD column_flags_ = 0;
  CColorListCtrl list_;
};

// The minutes of the display options: the locale's thousands separator
// left out, clamped into 1 to 1440.
int ReadAlertMinutes(const std::u16string& text);

class CAlertDisplayDlg : public afx::CDialog {
 public:
  explicit CAlertDisplayDlg(CAlertDlg* alert);
  BOOL OnInitDialog() override;
  void OnOK() override;

  int choice = 0;  // 0 always show, 1 not for the minutes, 2 again after a restart
  int minutes = 10;
  std::uint32_t automatic_action = 2;

 private:
  void UpdateStates();
  void OnMinutesChanged();
  CAlertDlg* alert_;
  afx::CComboBox actions_;
  afx::CSpinButtonCtrl spin_;
  bool quarantine_possible_ = false;
  bool updating_ = false;
};

class CNotifyFormatDlg : public afx::CDialog {
 public:
  CNotifyFormatDlg() : afx::CDialog(186) {}
  BOOL OnInitDialog() override;
  void OnOK() override;

  std::u16string virus_format, other_format;
  int local_letters = 0, local_encoding = 0, third_option = 0;  // 1046, 1047, 1140
  int interval = 60;                                            // 1051, seconds
  bool mail_in_use = false, network_in_use = false;
  bool changed = false;

 private:
  void Show();
  void UpdateStates();
  void OnDefaults();
  bool showing_ = false;
};

}  // namespace orvex::console
