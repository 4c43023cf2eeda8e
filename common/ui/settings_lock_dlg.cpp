/*
 * Asks for a password on the GUI thread and reports success only when its check value matches. The
 * request travels as a record on the caller's stack to a modal dialog, whose OnOK keeps the dialog
 * open after a wrong entry until one matches or the user cancels. The accepted text stays in the
 * dialog object just long enough to be copied to the caller's buffer, then is overwritten.
 */
#include "common/ui/settings_lock_dlg.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/resource_chain.h"
#include "common/settings_lock.h"
#include "common/ui/ui_strings.h"

namespace orvex {

// The bullets of a password edit need a face that has them; one font for
// the process, made on first use, released at exit.
win::HFONT PasswordBulletFont(win::HFONT base) {
  // The first call fixes the size for the whole process; later calls get the same font whatever
  // base they pass.
  static std::once_flag once;
  static win::HFONT font = 0;
  std::call_once(once, [base] {
    win::LOGFONTW logfont{};
    if (!base || !win::GetObjectW(base, sizeof(logfont), &logfont)) {
      logfont.lfHeight = -11;
      logfont.lfWeight = win::FW_NORMAL;
    }
    const char16_t face[] = u"Tahoma";
    std::fill(std::begin(logfont.lfFaceName), std::end(logfont.lfFaceName), u'\0');
    std::copy(std::begin(face), std::end(face), logfont.lfFaceName);
    font = win::CreateFontIndirectW(&logfont);
    // The exit handler cannot capture anything, so it reaches the font through the static
    // variable.
    std::atexit([] {
      if (font) win::DeleteObject(font);
    });
  });
  return font;
}

void UseBulletFont(win::HWND edit) {
  if (!edit || win::SendMessageW(edit, win::EM_GETPASSWORDCHAR, 0, 0) != win::kDefaultPasswordChar) return;
  auto current = static_cast<win::HFONT>(win::SendMessageW(edit, win::WM_GETFONT, 0, 0));
  // The edit only borrows the shared font, so nobody may delete it when the edit goes away.
  if (win::HFONT bullets = PasswordBulletFont(current)) win::SendMessageW(edit, win::WM_SETFONT, bullets, win::TRUE);
}

CSettingsLockDlg::CSettingsLockDlg(std::uint32_t expected, afx::CWnd* parent)
    : CDialog(kSettingsLockDialogId, parent), m_expected(expected) {
  MapCommand(kSettingsLockPasswordEdit, win::EN_CHANGE, [this] { UpdateOkButton(); });
}

void CSettingsLockDlg::UpdateOkButton() {
  win::HWND ok = win::GetDlgItem(m_hWnd, win::IDOK);
  win::HWND edit = win::GetDlgItem(m_hWnd, kSettingsLockPasswordEdit);
  win::EnableWindow(ok, win::GetWindowTextLengthW(edit) > 0 ? win::TRUE : win::FALSE);
}

win::BOOL CSettingsLockDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  win::HWND edit = win::GetDlgItem(m_hWnd, kSettingsLockPasswordEdit);
  // One less than the capacity leaves room for the terminator.
  win::SendMessageW(edit, win::EM_LIMITTEXT, kSettingsPasswordCapacity - 1, 0);
  UpdateOkButton();
  UseBulletFont(edit);
  win::SetForegroundWindow(m_hWnd);
  return win::TRUE;
}

void CSettingsLockDlg::OnOK() {
  win::HWND edit = win::GetDlgItem(m_hWnd, kSettingsLockPasswordEdit);
  m_password = win::GetWindowTextString(edit);
  if (SettingsPasswordMatches(m_password.c_str(), m_expected)) {
    EndDialog(win::IDOK);
    return;
  }
  std::u16string caption = GetWindowText();
  std::u16string text = ChainString(kWrongPasswordStringId);
  int answer = win::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), win::MB_ICONEXCLAMATION | win::MB_RETRYCANCEL);
  // Overwritten before clear(), which resets the length without erasing the characters. Both retry
  // and cancel pass through here.
  std::fill(m_password.begin(), m_password.end(), u'\0');
  m_password.clear();
  if (answer == win::IDCANCEL) {
    EndDialog(win::IDCANCEL);
    return;
  }
  // Selects the whole wrong entry so that typing replaces it.
  win::SendMessageW(edit, win::EM_SETSEL, 0, -1);
  win::SetFocus(edit);
}

int ShowSettingsLockPrompt(std::uint32_t expected, WCHAR* password, int capacity) {
  if (!password || capacity <= 0) return 0;
  // A cancelled prompt thus leaves an empty string.
  password[0] = 0;
  struct Request {
    std::uint32_t expected;
    WCHAR* password;
    int capacity;
    int result;
  } request{expected, password, capacity, 0};
  // Dialogs live on the GUI thread, whichever thread asks.
  win::RunOnGuiThread(
      [](void* context) {
        auto* r = static_cast<Request*>(context);
        CSettingsLockDlg dialog(r->expected);
        if (dialog.DoModal() != win::IDOK) return;
        // Capacity 5 with an eight-character password copies four characters and the terminator.
        std::size_t n = std::min<std::size_t>(dialog.m_password.size(), static_cast<std::size_t>(r->capacity - 1));
        std::copy_n(dialog.m_password.data(), n, r->password);
        r->password[n] = 0;
        std::fill(dialog.m_password.begin(), dialog.m_password.end(), u'\0');
        r->result = 1;
      },
      &request);
  // The record lives on this stack, so the call above must not return before the dialog has
  // finished.
  return request.result;
}

void InstallSettingsLockPrompt() { SetSettingsLockPrompt(&ShowSettingsLockPrompt); }

}  // namespace orvex
