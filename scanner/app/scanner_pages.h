// The main dialog's five pages over the current profile record: what to
// scan, the results list, the actions per object kind, the scan settings
// and report file, and the profiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/afx.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/afx_menu.h"
#include "common/scan_settings.h"
#include "common/ui/list_controls.h"

namespace orvex {

constexpr int kTargetsPage = 103;
constexpr int kLogPage = 104;
constexpr int kSetupPage = 105;
constexpr int kActPage = 205;
constexpr int kConfigPage = 206;
constexpr int kLogMenu = 164;
constexpr win::UINT kWmApp = 0x8000;
// Posted to the profiles page when the program is (de)activated.
constexpr win::UINT kWmActivationChanged = kWmApp + 6;

class CScannerDlg;

// A page that shows the current record when it becomes active and writes
// its controls back when it is left.
class CScannerPage : public afx::CPropertyPage {
 public:
  CScannerPage(win::UINT id, CScannerDlg* owner);
  virtual void LoadFromRecord() = 0;
  virtual void SaveToRecord() = 0;
  win::BOOL OnSetActive() override;
  win::BOOL OnKillActive() override;
  win::BOOL OnInitDialog() override;
  // Locked profile: every control but the ones named stays disabled.
  void ApplyLock(std::initializer_list<int> keep = {});

 protected:
  CScannerDlg* owner_;
  win::HFONT font_ = 0;
  bool loaded_ = false;
};

enum TargetKind : std::uint32_t { kEntryFile = 0, kEntryFolder = 1, kEntryMailStore = 2 };

struct TargetEntry {
  std::u16string text;
  std::uint32_t kind;
  int store_index;
  std::uint32_t value;
};

class CTargetsPage : public CScannerPage {
 public:
  explicit CTargetsPage(CScannerDlg* owner);
  ~CTargetsPage() override;
  win::BOOL OnInitDialog() override;
  void LoadFromRecord() override;
  void SaveToRecord() override;

  void AddTarget(const std::u16string& text, std::uint32_t kind, int store_index, std::uint32_t value, bool checked);
  // 1 when the path is a target that exists (trailing backslashes removed).
  int AddTargetPath(const std::u16string& path);
  // The checked drives ("C:\"), then the checked folders and files; the
  // checked mail stores' indexes.
  void CollectTargets(std::vector<std::u16string>* targets, std::vector<int>* stores);

  afx::CListCtrl drives;
  afx::CListCtrl targets;
  std::vector<TargetEntry> entries;

 private:
  void FillDrives();
  void FollowDriveChecks();
  void CheckDrivesOfType(win::UINT type, bool check);
  void OnRemove();
  void ToggleClickedRow(afx::CListCtrl* list, win::NMHDR* header);
  bool following_ = false;
  win::HIMAGELIST drive_images_ = 0;
  win::HIMAGELIST target_images_ = 0;
};

class CLogPage : public CScannerPage {
 public:
  explicit CLogPage(CScannerDlg* owner);
  win::BOOL OnInitDialog() override;
  void LoadFromRecord() override;
  void SaveToRecord() override;
  // The list follows the results list (new and rewritten lines).
  void SyncLines(const std::vector<int>& changed);
  void Clear();
  // Menu 164 on the line (or -1): what is enabled.
  bool CanCleanLine(int line) const;
  void CleanLine(int line);
  void ShowLine(int line);

  // Each line's text is drawn in its kind's colour.
  CColorListCtrl list;

 private:
  void OnContextMenu(win::POINT screen);
  void DrawLine(win::NMLVCUSTOMDRAW* draw);
  int shown_ = 0;
};

class CActPage : public CScannerPage {
 public:
  explicit CActPage(CScannerDlg* owner);
  win::BOOL OnInitDialog() override;
  void LoadFromRecord() override;
  void SaveToRecord() override;
  void LoadKind(int kind);
  void StoreKind(int kind);
  void UpdateHint();
  int ShownKind() const { return shown_kind_; }
  // The kinds the combo lists, in order.
  std::vector<int> ListedKinds() const;

 private:
  void FillKinds();
  void FollowInfectedChoice();
  int shown_kind_ = -1;
};

class CSetupPage : public CScannerPage {
 public:
  explicit CSetupPage(CScannerDlg* owner);
  win::BOOL OnInitDialog() override;
  void LoadFromRecord() override;
  void SaveToRecord() override;
  void FollowChecks();

 private:
  void OnSignatures();
  void OnHeuristics();
  void OnExtensions();
};

class CConfigPage : public CScannerPage {
 public:
  explicit CConfigPage(CScannerDlg* owner);
  win::BOOL OnInitDialog() override;
  void LoadFromRecord() override;
  void SaveToRecord() override;
  void Refresh();
  void FillProfiles();
  void OnSelectProfile();

 private:
  void OnPassword();
  void OnUnlock();
  void OnShext();
  void OnCcSlot();
  void OnDefaults();
  void OnProfiles();
  int CheckedSlot() const;
  // Load the chosen profile, leaving the command-line profile.
  void LoadChosen(const std::u16string& name);
  int slot_ = 3;
  std::u16string slot3_name_;
  bool command_line_entry_ = false;
};

}  // namespace orvex
