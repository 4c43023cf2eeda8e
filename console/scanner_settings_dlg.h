// A module's scanner settings (206): a child sheet with the scan-parameter
// page (105) and the action page (205) over one ScanSettings block, limited
// by the module's allowed-values record, with a button that puts the
// module's defaults back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/extension_model.h"
#include "common/scan_settings.h"
#include "platform/ui/afx.h"

namespace orvex::console {

struct ScanSettingsEdit;

// The scan-parameter page: methods, applications, three targets, the
// report's two words and the extension editor.
class CSSPage : public afx::CPropertyPage {
 public:
  CSSPage();
  // `edited` is written back by Store; `limits` says which values may be
  // changed (nonzero: yes); `table` null when the engine gave no list.
  void SetSettings(ScanSettings* edited, const ScanSettings* limits, const DefaultExtensionTable* table);

  win::BOOL OnInitDialog() override;
  win::BOOL OnApply() override;
  // The controls from the edited block again (enabled states, values,
  // lists and the methods rule).
  void ShowSettings();
  // The values and the three lists into the edited block.
  void Store();

 private:
  void MethodsRule(int unticked);
  void OnExtensions();

  ScanSettings* edited_ = nullptr;
  const ScanSettings* limits_ = nullptr;
  const DefaultExtensionTable* table_ = nullptr;
  // The page's copies of the three lists, edited by the extension editor.
  std::unique_ptr<ScanSettings> lists_;
};

// The action page: what a module does with a found threat and with one it
// cannot clean, per enabled scan target.
class CActPage : public afx::CPropertyPage {
 public:
  CActPage();
  void SetSettings(ScanSettings* edited, const ScanSettings* allowed) {
    edited_ = edited;
    allowed_ = allowed;
  }

  win::BOOL OnSetActive() override;
  win::BOOL OnKillActive() override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  // The targets of the edited block into the combo box, the target on
  // show selected and shown.
  void FillTargets();
  // The page's controls into target `index` of the edited block; nothing
  // without the window or while no target is enabled.
  void StoreTarget(int index);
  int shown_target() const { return shown_; }

 private:
  void ShowTarget(int index);
  void UpdateUncleanable();
  void ReadControls();
  bool AnyTargetEnabled() const;

  ScanSettings* edited_ = nullptr;
  const ScanSettings* allowed_ = nullptr;
  int action_ = -1;
  int uncleanable_ = -1;
  int quarantine_ = 0;
  int uncleanable_quarantine_ = 0;
  int shown_ = 0;
};

class CScannerSettingsDlg : public afx::CDialog {
 public:
  explicit CScannerSettingsDlg(afx::CWnd* parent = nullptr);

  // Copies both blocks; `table` is kept as given (null: no extension list).
  void SetSettings(const ScanSettings* settings, const ScanSettings* defaults, const ScanSettings* allowed,
                   const DefaultExtensionTable* table);
  // Name of cleaning method k (1-4); an empty name hides its two radios.
  void SetMethodName(int k, const std::u16string& name);
  void GetSettings(ScanSettings* out) const;

  win::BOOL OnInitDialog() override;
  void OnOK() override;

  CSSPage& scan_page() { return scan_page_; }
  CActPage& action_page() { return action_page_; }

 private:
  void OnDefaults();

  std::unique_ptr<ScanSettings> edited_;
  std::unique_ptr<ScanSettings> defaults_;
  std::unique_ptr<ScanSettings> allowed_;
  const DefaultExtensionTable* table_ = nullptr;
  std::u16string method_names_[4];
  // The pages outlive the sheet, whose window holds theirs.
  CSSPage scan_page_;
  CActPage action_page_;
  afx::CPropertySheet sheet_;
};

// Runs dialog 206 over a module panel's edit: IDOK with the edited block
// written back.
int RunScannerSettings(win::HWND owner, ScanSettingsEdit* edit);

}  // namespace orvex::console
