// The extension editor's dialogs. CExtensionEditorDlg (4000) edits the
// user's added, removed and excluded lists over the default table and shows
// the effective list; CAddExtensionDlg (4008) asks for one new extension of
// at most 10 characters.
#pragma once

#include <string>

#include "common/extension_model.h"
#include "common/scan_settings.h"
#include "common/ui/list_controls.h"
#include "platform/ui/afx.h"

namespace orvex {

constexpr unsigned kAddExtensionDialogId = 4008;
constexpr int kAddExtensionEdit = 4007;
constexpr int kMaxExtensionChars = 10;

class CAddExtensionDlg : public afx::CDialog {
 public:
  explicit CAddExtensionDlg(afx::CWnd* parent = nullptr);

  win::BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;

  // The text typed, as typed (the editor upper-cases it).
  std::u16string m_extension;

 private:
  void UpdateOkButton();
};

constexpr unsigned kExtensionEditorDialogId = 4000;
constexpr int kExtensionEditorList = 4001;
constexpr int kExtensionEditorAdd = 4002;
constexpr int kExtensionEditorDelete = 4003;
constexpr int kExtensionEditorDefault = 4004;
constexpr int kExtensionEditorAllFiles = 4005;
constexpr int kExtensionEditorNoExtension = 4006;
constexpr int kExtensionEditorLabel = 4007;
// Strings of the editor.
constexpr int kExtensionDefaultQuestionString = 4009;
constexpr int kExtensionDefaultCaptionString = 4010;
constexpr int kExtensionMaximumString = 4011;
constexpr int kExtensionErrorCaptionString = 4012;
constexpr int kExtensionScannedLabelString = 4015;
constexpr int kExtensionExcludedLabelString = 4016;
constexpr int kExtensionNotByExtensionString = 4017;
constexpr int kExtensionByExtensionString = 4018;

class CExtensionEditorDlg : public afx::CDialog {
 public:
  explicit CExtensionEditorDlg(afx::CWnd* parent = nullptr);

  // Set both before DoModal; OK writes the three lists back into *settings.
  void SetSettings(ScanSettings* settings) { m_settings = settings; }
  void SetDefaultTable(const DefaultExtensionTable* table) { m_table = table; }

  win::BOOL OnInitDialog() override;
  void OnOK() override;

  CCheckListCtrl m_list;
  int m_allFiles = 0;
  int m_noExtension = 0;
  ScanSettings* m_settings = nullptr;
  const DefaultExtensionTable* m_table = nullptr;
  ExtensionList m_added{};
  ExtensionList m_removed{};
  ExtensionList m_excluded{};

 private:
  void Refresh();
  void RebuildItems();
  void OnAdd();
  void OnDelete();
  void OnDefault();
  void OnAllFiles();
  void OnNoExtension();
  void SelectText(const std::u16string& text);
};

}  // namespace orvex
