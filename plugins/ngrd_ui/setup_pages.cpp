/*
 * Moves the monitor's settings between the setup document and four wizard pages. CNgrdPageGroup
 * holds the pages as members; its base calls LoadFromSetupDoc when the first page is shown and
 * SaveToSetupDoc when the last one is left or refused. In between, the answers live in the pages'
 * public fields, which the dialog exchange, and on the mail page also the slider, keep up to date.
 * The mail and HTTP pages point at the first page and refuse to be shown while its box is
 * unticked.
 */
#include "plugins/ngrd_ui/setup_pages.h"

#include <memory>

#include "common/message_doc.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/ngrd_ui/list_dialogs.h"
#include "plugins/ngrd_ui/ngrd_module.h"
#include "plugins/ngrd_ui/ngrd_settings.h"
#include "plugins/ngrd_ui/settings_dialog.h"

namespace orvex::ngrd {

using namespace win;

// ---- CPP0 -------------------------------------------------------------------------

CPP0::CPP0(CVisPageGroup* group) : CVisPP(IDD_SETUP_HOOK, group, 1) {}

BOOL CPP0::OnInitDialog() {
  CVisPP::OnInitDialog();
  Reload();
  return TRUE;
}

void CPP0::DoDataExchange(afx::CDataExchange* dx) { afx::DDX_Check(dx, IDC_SETUP_HOOK, m_hook); }

void CPP0::Reload() {
  UpdateData(FALSE);
  SetDlgItemText(IDC_SETUP_INFO, m_info);
}

// ---- CPP1 -------------------------------------------------------------------------

CPP1::CPP1(CVisPageGroup* group, const CPP0* hook_page) : CVisPP(IDD_SETUP_POP3, group, 1), hook_page_(hook_page) {
  // A slider reports its moves to its parent window as WM_HSCROLL, so the page handles the message
  // and refreshes the choices while the user drags.
  MapMessage(WM_HSCROLL, [this](WPARAM, LPARAM) -> LRESULT {
    EnableChoices();
    return 0;
  });
}

BOOL CPP1::OnInitDialog() {
  CVisPP::OnInitDialog();
  SetDlgItemText(IDC_SETUP_EXPLANATION, NgrdString(53));
  // The slider must be attached and given its range before Reload, which sets its position and
  // reads it back.
  slider_.Attach(GetDlgItem(IDC_SETUP_SLIDER)->m_hWnd);
  slider_.SetRange(0, 2, TRUE);
  Reload();
  return TRUE;
}

BOOL CPP1::OnSetActive() {
  // The base call comes first because it may read the setup document, which fills the two flags
  // the slider position is worked out from.
  if (!CVisPP::OnSetActive()) return FALSE;
  slider_.SetPos(Pop3CompatPosition(m_write, m_wouldblock_fix));
  EnableChoices();
  return TRUE;
}

BOOL CPP1::OnKillActive() {
  if (!CVisPP::OnKillActive()) return FALSE;
  // The slider has no entry in DoDataExchange, so leaving the page is where its position is turned
  // back into the two flags that SaveToSetupDoc stores.
  ApplyPop3CompatPosition(slider_.GetPos(), &m_write, &m_wouldblock_fix);
  return TRUE;
}

void CPP1::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, IDC_SETUP_ENABLE, m_enable);
  afx::DDX_Radio(dx, IDC_SETUP_FIRST_CHOICE, m_write_type);
}

void CPP1::Reload() {
  UpdateData(FALSE);
  slider_.SetPos(Pop3CompatPosition(m_write, m_wouldblock_fix));
  EnableChoices();
}

void CPP1::EnableChoices() {
  // Position 0 greys the group and its three choices; positions 1 and 2 enable them.
  const bool writes = slider_.GetPos() > 0;
  for (int id : {IDC_SETUP_WRITE_GROUP, IDC_SETUP_FIRST_CHOICE, IDC_SETUP_SECOND_CHOICE, IDC_SETUP_THIRD_CHOICE})
    if (HWND item = win::GetDlgItem(m_hWnd, id)) win::EnableWindow(item, writes);
}

// ---- CPP3 and CPP2 ----------------------------------------------------------------

CPP3::CPP3(CVisPageGroup* group, const CPP0* hook_page) : CVisPP(IDD_SETUP_HTTP, group, 1), hook_page_(hook_page) {}

void CPP3::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Check(dx, IDC_SETUP_ENABLE, m_enable);
  afx::DDX_Radio(dx, IDC_SETUP_FIRST_CHOICE, m_block);
}

// Level 0 lets this page pass the level test for any user, since the group's level is never below
// 0. The other pages start at level 1, so a level 0 user does not see them.
CPP2::CPP2(CVisPageGroup* group) : CVisPP(IDD_SETUP_NO_WS2, group, 0) {}

BOOL CPP2::OnInitDialog() {
  CVisPP::OnInitDialog();
  if (HICON icon = LoadIconW(0, IDI_WARNING))
    SendDlgItemMessageW(m_hWnd, IDC_SETUP_WARNING_ICON, STM_SETICON, static_cast<WPARAM>(icon), 0);
  return TRUE;
}

// ---- CNgrdPageGroup ---------------------------------------------------------------

CNgrdPageGroup::CNgrdPageGroup(const WCHAR* document)
    : CVisPageGroup(document), page0(this), page1(this, &page0), page3(this, &page0), page2(this) {
  // The order matters: page2 is last, so the base saves the document there, even when page2 is
  // skipped and its turn merely passes.
  AddPage(&page0);
  AddPage(&page1);
  AddPage(&page3);
  AddPage(&page2);
}

void CNgrdPageGroup::LoadFromSetupDoc() {
  SetupDoc* doc = SetupDocOpen(document(), kNgrdModuleId, kXmlFindOrCreate);
  if (!doc) return;
  auto settings = std::make_unique<NgrdSettings>();
  NgrdSettingsFromXml(doc->doc, doc->settings, settings.get(), kAllGroups, true);
  std::uint32_t stored_hook = 0;
  // Looks for the Hook element itself, so that the server case below can tell a stored choice from
  // none.
  const bool has_hook = NodeGetDword(doc->doc, doc->settings, u"Hook", &stored_hook) != 0;
  page0.m_hook = settings->Hook ? 1 : 0;
  page1.m_enable = settings->pop3_enable ? 1 : 0;
  page1.m_write = settings->pop3_write ? 1 : 0;
  page1.m_wouldblock_fix = settings->pop3_wouldblock_fix ? 1 : 0;
  // A stored type above 2 has no button: 5 becomes -1, no choice is selected, and saving then
  // leaves the 5 in place unless the user picks one.
  page1.m_write_type = settings->pop3_write_type <= 2 ? static_cast<int>(settings->pop3_write_type) : -1;
  page3.m_enable = settings->http_enable ? 1 : 0;
  page3.m_block = settings->http_auto_block ? 1 : 0;
  // Either the notice is skipped or the three settings pages are, never both.
  if (settings->Is_ws2) {
    page2.skip = 1;
  } else {
    page0.skip = page1.skip = page3.skip = 1;
  }
  if (settings->Nt_server) {
    // Lowers the page's level so that the server advice is also shown to level 0 users.
    page0.min_level = 0;
    page0.m_info = NgrdString(kIdsServerAdvice);
    // The advice says the monitor is not selected by default on a server:
    // a document that has no choice yet starts unticked.
    if (!has_hook) page0.m_hook = 0;
  }
  // Closing writes the document back, with the elements it was given.
  SetupDocSave(document(), doc);
}

void CNgrdPageGroup::SaveToSetupDoc() {
  SetupDoc* doc = SetupDocOpen(document(), kNgrdModuleId, kXmlFindOrCreate);
  if (!doc) return;
  auto settings = std::make_unique<NgrdSettings>();
  // Reads the stored settings again before changing them, because all groups are written back
  // below and values that no page edits must survive.
  NgrdSettingsFromXml(doc->doc, doc->settings, settings.get(), kAllGroups, true);
  settings->Hook = page0.m_hook ? 1 : 0;
  settings->pop3_enable = page1.m_enable ? 1 : 0;
  settings->pop3_write = page1.m_write ? 1 : 0;
  settings->pop3_wouldblock_fix = page1.m_wouldblock_fix ? 1 : 0;
  // A negative value means that no button was selected, so the stored setting stays as it is.
  if (page1.m_write_type >= 0) settings->pop3_write_type = static_cast<std::uint32_t>(page1.m_write_type);
  settings->http_enable = page3.m_enable ? 1 : 0;
  if (page3.m_block >= 0) settings->http_auto_block = page3.m_block ? 1 : 0;
  NgrdSettingsToXml(doc->doc, doc->settings, settings.get(), kAllGroups);
  SetupDocSave(document(), doc);
}

}  // namespace orvex::ngrd
