// The set-up program's wizard: its own first and last pages around the
// pages each UI plug-in lends through connectVis. It writes what it knows
// of the system into the setup document first; the plug-ins' pages read
// and write their parts of the same document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/module_object.h"
#include "platform/ui/afx.h"
#include "plugins/ngrd_ui/vis_pages.h"

namespace orvex::setup {

constexpr int IDD_WIZARD_WELCOME = 20100;
constexpr int IDD_WIZARD_READY = 20101;

struct WizardOptions {
  int level = 1;        // the user level the pages compare with
  bool server = false;  // a server system
  bool ws2 = true;      // the socket layer the internet monitor needs
};

// The options after "wizard"; false on an unknown or malformed one.
bool ParseWizardOptions(int argc, char** argv, int first, WizardOptions* options);
// PACKAGE\USERINFO's ULEVEL and the internet monitor's `Is_ws2` and
// `Nt_server` into the document; false when it cannot be written.
bool WriteWizardFacts(const std::u16string& document, const WizardOptions& options);

// The sheet: it answers the pages with its picture and with the move to a
// page of theirs.
class CSetupSheet : public afx::CPropertySheet {
 public:
  CSetupSheet();
  ~CSetupSheet() override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  win::HBITMAP bitmap() const { return bitmap_; }

 private:
  win::HBITMAP bitmap_ = 0;
};

class CWizardEndPage : public afx::CPropertyPage {
 public:
  explicit CWizardEndPage(win::UINT template_id) : afx::CPropertyPage(template_id) {}
  win::BOOL OnSetActive() override;
  win::BOOL OnKillActive() override;
};

// The exports of a UI plug-in that lends pages.
using ConnectVisFn = VisPageList*(ORVEX_STDCALL*)(const WCHAR* document);
using DisconnectVisFn = void(ORVEX_STDCALL*)(VisPageList* list);

class CSetupWizard {
 public:
  // The pages of every UI plug-in in `ui_plugins` that offers them.
  CSetupWizard(const std::u16string& document, const std::vector<std::u16string>& ui_plugins);
  ~CSetupWizard();
  CSetupWizard(const CSetupWizard&) = delete;
  CSetupWizard& operator=(const CSetupWizard&) = delete;

  // afx::ID_WIZFINISH when the user finished, IDCANCEL otherwise.
  std::intptr_t DoModal() { return sheet.DoModal(); }

  CSetupSheet sheet;
  CWizardEndPage welcome{IDD_WIZARD_WELCOME};
  CWizardEndPage ready{IDD_WIZARD_READY};

 private:
  struct Lender {
    win::HMODULE library;
    VisPageList* list;
    DisconnectVisFn disconnect;
  };
  std::vector<Lender> lenders_;
};

}  // namespace orvex::setup
