/*
 * Ends a dialog once the configured message time-out has passed. OnInitDialog arms a timer for the
 * silent part of the wait, then OnTimer re-arms it every second, retitling until countdown_ is
 * zero.
 */
#include "console/timed_dialog.h"

#include "common/common_settings.h"
#include "console/gui_utilities.h"
#include "platform/ui/afx_string.h"

namespace orvex::console {

namespace {

constexpr UINT kTickMilliseconds = 1000;

}  // namespace

CTimedDialog::CTimedDialog(UINT dialog_id, UINT title_format, afx::CWnd* parent)
    : CDialog(dialog_id, parent), title_format_(title_format) {}

BOOL CTimedDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Saved now because OnTimer overwrites the window text.
  title_ = GetWindowText();
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupMessages, 1);
  DWORD timeout = kernel.MessageBoxTimeout;
  if (timeout != 0 && title_format_ != 0) {
    if (timeout < static_cast<DWORD>(countdown_)) timeout = static_cast<DWORD>(countdown_);
    // A time-out of 30 gives a first tick at 25 s, titles 5 to 1, and the end at 30 s.
    SetTimer(kTimedDialogTimer, (timeout - static_cast<DWORD>(countdown_)) * kTickMilliseconds);
  }
  win::SetForegroundWindow(m_hWnd);
  SetFocus();
  return TRUE;
}

void CTimedDialog::OnTimer(UINT_PTR id) {
  if (id != kTimedDialogTimer) {
    CDialog::OnTimer(id);
    return;
  }
  if (countdown_ == 0) {
    KillTimer(kTimedDialogTimer);
    EndDialog(end_code_);
    return;
  }
  afx::CString title;
  title.Format(ConsoleString(static_cast<int>(title_format_)).c_str(), title_, countdown_);
  SetWindowText(title.GetString());
  --countdown_;
  // Reusing the id replaces the long first interval with one second.
  SetTimer(kTimedDialogTimer, kTickMilliseconds);
}

}  // namespace orvex::console
