// A static text that looks and acts like a link: blue, underlined, with the
// hand cursor over it. Its clicks reach the parent as STN_CLICKED.
#pragma once

#include "console/win_names.h"
#include "platform/ui/afx_controls.h"

namespace orvex::console {

constexpr win::COLORREF kHyperLinkColour = 0xEE0000;  // RGB(0, 0, 238)

class CHyperLink : public afx::CStatic {
 public:
  CHyperLink();
  ~CHyperLink() override;

  void PreSubclassWindow() override;
  BOOL OnChildNotify(UINT message, win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  win::HFONT link_font() const { return font_; }

 private:
  win::HFONT font_ = 0;
};

}  // namespace orvex::console
