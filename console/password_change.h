// The settings password change dialog (172): the old password checked
// against its stored CRC-16 or the current text, the new one typed twice.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/afx.h"

namespace orvex::console {

// Stands for "no stored check value": the old password is compared with
// the current text instead.
constexpr std::uint32_t kNoStoredPasswordCheck = 0xFFFFFFFFu;

class CPasswordChangeDlg : public afx::CDialog {
 public:
  CPasswordChangeDlg(std::u16string* password, bool check_old, std::uint32_t stored_check,
                     afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void UpdateOkText();
  std::u16string* password_;
  bool check_old_;
  std::uint32_t stored_check_;
};

// 1 when the dialog ended with OK; `password` (in: the current one) then
// holds the new password.
int RunPasswordChange(std::u16string* password, bool check_old, std::uint32_t stored_check);

}  // namespace orvex::console
