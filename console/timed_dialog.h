// The base of dialogs that close themselves: after the product's message
// time-out the dialog ends with its end code, counting the last seconds
// down in its title.
#pragma once

#include "console/win_names.h"
#include <string>

#include "platform/ui/afx.h"

namespace orvex::console {

constexpr UINT_PTR kTimedDialogTimer = 23768;
// The seconds counted down in the title, and the shortest time-out.
constexpr int kTimedDialogCountdown = 5;

class CTimedDialog : public afx::CDialog {
 public:
  // `title_format` (a string id, 0 for none) is filled with the dialog's own
  // title and the seconds left; without one the dialog never closes itself.
  CTimedDialog(UINT dialog_id, UINT title_format, afx::CWnd* parent = nullptr);

  BOOL OnInitDialog() override;
  void OnTimer(UINT_PTR id) override;

 protected:
  int end_code_ = win::IDCANCEL;
  UINT title_format_ = 0;
  std::u16string title_;
  int countdown_ = kTimedDialogCountdown;
};

}  // namespace orvex::console
