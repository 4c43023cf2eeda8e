// The extension editor's dialogs. CAddExtensionDlg (4008) asks for one new
// extension of at most 10 characters.
#pragma once

#include <string>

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

}  // namespace orvex
