// The settings lock's dialog (3435): asks for the password of locked
// settings, compares its check value, and lets the user retry or give up.
// InstallSettingsLockPrompt makes UnlockSettings ask through it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/afx.h"

namespace orvex {

using win::BOOL;
using win::WCHAR;

constexpr unsigned kSettingsLockDialogId = 3435;
constexpr int kSettingsLockPasswordEdit = 1107;
constexpr int kWrongPasswordStringId = 4019;

// The font for the bullets (U+25CF) of password edits: Tahoma at the size
// of `base`, made once for the process.
win::HFONT PasswordBulletFont(win::HFONT base);
// A password edit that masks with those bullets shows them in that font;
// other edits stay as they are.
void UseBulletFont(win::HWND edit);

class CSettingsLockDlg : public afx::CDialog {
 public:
  explicit CSettingsLockDlg(std::uint32_t expected, afx::CWnd* parent = nullptr);

  BOOL OnInitDialog() override;
  void OnOK() override;

  // The u16 check value, held in a 32-bit word as LockPassword holds it.
  std::uint32_t m_expected;
  std::u16string m_password;

 private:
  void UpdateOkButton();
};

// The prompt UnlockSettings calls: 1 with the accepted password in
// `password`, 0 when the user cancelled.
int ShowSettingsLockPrompt(std::uint32_t expected, WCHAR* password, int capacity);
void InstallSettingsLockPrompt();

}  // namespace orvex
