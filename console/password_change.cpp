/*
 * Runs a modal dialog that replaces the caller's password string. The dialog keeps only a pointer
 * to that string, so the string must outlive it. OnOK checks the old password if asked to, then
 * compares the two new entries, and writes the string only when both steps pass. A failed check
 * shows a message and leaves the dialog open with the string unchanged.
 */
#include "console/password_change.h"

#include <algorithm>

#include "common/settings_lock.h"
#include "common/ui/settings_lock_dlg.h"
#include "console/gui_utilities.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kDialogId = 172;
constexpr int kOldEdit = 1093;
constexpr int kNewEdit = 1094;
constexpr int kConfirmEdit = 1104;
constexpr int kOldLabel = 1112;

// Overwrites the characters first, because clear alone only resets the length and leaves the text
// in the buffer.
void Wipe(std::u16string* text) {
  std::fill(text->begin(), text->end(), u'\0');
  text->clear();
}

}  // namespace

CPasswordChangeDlg::CPasswordChangeDlg(std::u16string* password, bool check_old, std::uint32_t stored_check,
                                       afx::CWnd* parent)
    : CDialog(kDialogId, parent), password_(password), check_old_(check_old), stored_check_(stored_check) {
  MapCommand(kNewEdit, win::EN_CHANGE, [this] { UpdateOkText(); });
  MapCommand(kConfirmEdit, win::EN_CHANGE, [this] { UpdateOkText(); });
}

win::BOOL CPasswordChangeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The old password fields are greyed out here, and OnOK skips them under the same flag.
  if (!check_old_) {
    win::EnableWindow(win::GetDlgItem(m_hWnd, kOldLabel), win::FALSE);
    win::EnableWindow(win::GetDlgItem(m_hWnd, kOldEdit), win::FALSE);
  }
  for (const int id : {kOldEdit, kNewEdit, kConfirmEdit}) {
    HWND edit = win::GetDlgItem(m_hWnd, id);
    // One less than the capacity leaves room for the terminator.
    win::SendMessageW(edit, win::EM_LIMITTEXT, kSettingsPasswordCapacity - 1, 0);
    UseBulletFont(edit);
  }
  UpdateOkText();
  return win::TRUE;
}

void CPasswordChangeDlg::UpdateOkText() {
  // Text in either field switches the OK button's caption; it goes back only when both are empty.
  const bool typed = win::GetWindowTextLengthW(win::GetDlgItem(m_hWnd, kNewEdit)) > 0 ||
                     win::GetWindowTextLengthW(win::GetDlgItem(m_hWnd, kConfirmEdit)) > 0;
  win::SetWindowTextW(win::GetDlgItem(m_hWnd, win::IDOK), ConsoleString(typed ? 503 : 502).c_str());
}

void CPasswordChangeDlg::OnOK() {
  const std::u16string caption = ConsoleString(319);
  if (check_old_) {
    std::u16string old = win::GetWindowTextString(win::GetDlgItem(m_hWnd, kOldEdit));
    // The stored form is the lock's CRC-16, checked as the lock checks it.
    const bool matches = stored_check_ == kNoStoredPasswordCheck ? old == *password_
                                                                 : SettingsPasswordMatches(old.c_str(), stored_check_) != 0;
    // Wiped before the result is tested, so both outcomes are covered.
    Wipe(&old);
    if (!matches) {
      win::MessageBoxW(m_hWnd, ConsoleString(303).c_str(), caption.c_str(), win::MB_OK | win::MB_ICONWARNING);
      return;
    }
  }
  std::u16string typed = win::GetWindowTextString(win::GetDlgItem(m_hWnd, kNewEdit));
  std::u16string confirmed = win::GetWindowTextString(win::GetDlgItem(m_hWnd, kConfirmEdit));
  // The comparison is exact, including case. Two empty fields are equal, so OK then hands back an
  // empty password.
  if (typed != confirmed) {
    Wipe(&typed);
    Wipe(&confirmed);
    win::MessageBoxW(m_hWnd, ConsoleString(302).c_str(), caption.c_str(), win::MB_OK | win::MB_ICONWARNING);
    return;
  }
  // The old characters are overwritten before the assignment, which might otherwise leave some of
  // them behind in memory.
  Wipe(password_);
  *password_ = typed;
  Wipe(&typed);
  Wipe(&confirmed);
  EndDialog(win::IDOK);
}

int RunPasswordChange(std::u16string* password, bool check_old, std::uint32_t stored_check) {
  CPasswordChangeDlg dialog(password, check_old, stored_check);
  return dialog.DoModal() == win::IDOK ? 1 : 0;
}

}  // namespace orvex::console
