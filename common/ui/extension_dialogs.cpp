#include "common/ui/extension_dialogs.h"

namespace orvex {

CAddExtensionDlg::CAddExtensionDlg(afx::CWnd* parent) : CDialog(kAddExtensionDialogId, parent) {
  MapCommand(kAddExtensionEdit, win::EN_CHANGE, [this] { UpdateOkButton(); });
}

void CAddExtensionDlg::UpdateOkButton() {
  win::HWND edit = win::GetDlgItem(m_hWnd, kAddExtensionEdit);
  win::EnableWindow(win::GetDlgItem(m_hWnd, win::IDOK), win::GetWindowTextLengthW(edit) > 0 ? win::TRUE : win::FALSE);
}

win::BOOL CAddExtensionDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  UpdateOkButton();
  return win::TRUE;
}

void CAddExtensionDlg::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Text(dx, kAddExtensionEdit, m_extension);
  afx::DDV_MaxChars(dx, m_extension, kMaxExtensionChars);
}

}  // namespace orvex
