// The early-warning system's windows: the three pages of its sub-sheet
// (suspicious files, statistics, sending), the exclusion mask dialog, the
// settings sheet's page, and the first run's greeting and set-up.
#pragma once

#include "console/win_names.h"
#include <string>
#include <vector>

#include "common/common_settings.h"
#include "console/hyperlink.h"
#include "platform/ui/afx.h"
#include "platform/ui/afx_controls.h"

namespace orvex::console {

class KernelLink;
struct SettingsSheetEdit;

// The file masks of `SampleExclude`, split at '|'; an empty text gives none.
std::vector<std::u16string> SplitExclusions(const std::u16string& text);
// The masks joined with '|', none leading or trailing.
std::u16string JoinExclusions(const std::vector<std::u16string>& masks);

// Suspicious files: whether and when they are sent, the masks never sent
// and the contact address.
class CRelayPPSample : public afx::CPropertyPage {
 public:
  CRelayPPSample();
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  BOOL OnApply() override;

  // The enabled states from the controls as they are.
  void UpdateControls();
  void AddMask();
  void EditMask();
  void RemoveMasks();
  afx::CListCtrl& list() { return list_; }

  int send_mode = 0;  // `SampleEnable`: 0 never, 1 ask first, 2 automatically
  std::u16string mail;
  int timing = 0;  // `SampleSendType`
  std::u16string exclude;

 private:
  afx::CListCtrl list_;
};

// Anonymous statistics: whether and when.
class CRelayPPStatistic : public afx::CPropertyPage {
 public:
  CRelayPPStatistic();
  void DoDataExchange(afx::CDataExchange* dx) override;

  int statistics = 0;  // `StatisticsEnabled`
  int timing = 1;      // `StatisticSendType`
};

// Sending: the log flag and the button that sends what is approved now,
// enabled while the service reports something to send.
class CRelayPPSend : public afx::CPropertyPage {
 public:
  static constexpr UINT_PTR kRefreshTimer = 1;
  static constexpr UINT kRefreshMs = 60000;
  static constexpr UINT_PTR kSentTimer = 2;
  static constexpr UINT kSentMs = 500;

  CRelayPPSend();
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  void OnTimer(UINT_PTR id) override;
  void OnDestroy() override;

  void UpdateControls();
  void SendNow();
  // The main window's link unless one is given.
  void set_link(KernelLink* link) { link_ = link; }
  bool sending() const { return sending_; }

  int log = 0;             // `SampleLog`
  double statistics = 0;  // the service's figure (request 23, 2)

 private:
  KernelLink* Link() const;
  KernelLink* link_ = nullptr;
  bool sending_ = false;
  bool send_failed_ = false;
};

// One file mask: typed, or taken from a chosen folder or file.
class CExcludeDlg : public afx::CDialog {
 public:
  explicit CExcludeDlg(const std::u16string& mask, afx::CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  void ChooseFolder();
  void ChooseFile();
  std::u16string mask;

 private:
  void UpdateOk();
};

// What the settings page and the set-up dialog share: the three pages, the
// switch 1062 with its rules, the sub-sheet behind 1182, the warning 1189
// and the link 383.
class RelaySwitch {
 public:
  // The owner's handlers of 1062, 1182 and 383 are set here.
  explicit RelaySwitch(afx::CWnd* owner);
  void Init();
  // 1062 clicked.
  void OnSwitch();
  // 1182: the sub-sheet; a Cancel leaves the pages' values as they were.
  void RunMore();
  // 1182's state and the warning, redrawn only when it changed.
  void ShowState();
  // Whether a colour message's control is the warning.
  bool IsWarning(win::LPARAM control) const;
  bool switched_on() const;
  bool statistics_on() const { return statistic.statistics != 0; }
  bool samples_on() const { return sample.send_mode != 0; }
  const std::u16string& warning() const { return warning_; }

  CRelayPPSample sample;
  CRelayPPStatistic statistic;
  CRelayPPSend send;

 private:
  afx::CWnd* owner_;
  CHyperLink link_;
  std::u16string warning_;
};

// The settings sheet's early-warning page. It reads the sheet's values when
// it opens and gives them back when the sheet is OK'd.
class CPropRelay : public afx::CPropertyPage {
 public:
  explicit CPropRelay(SettingsSheetEdit* edit);
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  BOOL OnApply() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  RelaySwitch& relay() { return relay_; }

 private:
  SettingsSheetEdit* edit_;
  int enabled_ = 0;
  RelaySwitch relay_{this};
};

// The first run's set-up, on white.
class CRelayDlg : public afx::CDialog {
 public:
  explicit CRelayDlg(afx::CWnd* parent = nullptr);
  ~CRelayDlg() override;
  BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  RelaySwitch& relay() { return relay_; }
  int enabled = 1;

 private:
  RelaySwitch relay_{this};
  win::HBRUSH white_ = 0;
};

// The greeting after an installation or upgrade, on white.
class CRelayIntroDlg : public afx::CDialog {
 public:
  explicit CRelayIntroDlg(afx::CWnd* parent = nullptr);
  ~CRelayIntroDlg() override;
  BOOL OnInitDialog() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

 private:
  win::HBRUSH white_ = 0;
};

// The main window's "FirstRelayMsg": once, for an administrator of an
// installation that is not managed, the greeting and the set-up; the
// early-warning values are then stored and the set-up never offered again.
void OnFirstRelayMsg(HWND owner);
// Puts OnFirstRelayMsg where the main window looks for it.
void InstallRelayDialogs();

}  // namespace orvex::console
