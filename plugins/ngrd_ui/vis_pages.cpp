/*
 * Decides which wizard pages appear, where Back leads, and when the setup document is read and
 * written. CVisPP takes the sheet's notifications, switches to the group's module state and asks
 * its CVisPageGroup, which keeps the history, the user level and the page order. The first page
 * shown triggers the load; the last page triggers the save, whether it is left with Next or
 * refused.
 */
#include "plugins/ngrd_ui/vis_pages.h"

#include <algorithm>

#include "common/strings.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/setup_doc.h"

namespace orvex {

using namespace win;

// ---- CVisPP -----------------------------------------------------------------

CVisPP::CVisPP(UINT template_id, CVisPageGroup* group, int min_level)
    : afx::CPropertyPage(template_id), min_level(min_level), group_(group) {}

LRESULT CVisPP::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  ModuleStateScope scope(group_->module_state());
  return afx::CPropertyPage::WindowProc(message, wparam, lparam);
}

BOOL CVisPP::OnKillActive() {
  ModuleStateScope scope(group_->module_state());
  return afx::CPropertyPage::OnKillActive();
}

BOOL CVisPP::OnInitDialog() {
  afx::CPropertyPage::OnInitDialog();
  // The sheet's picture, at the page's top left corner.
  HWND sheet = win::GetParent(m_hWnd);
  // Without a parent window, or when the sheet answers 0, the page goes without a picture.
  auto bitmap = static_cast<HBITMAP>(sheet ? SendMessageW(sheet, WM_VIS_GET_BITMAP, 0, 0) : 0);
  if (bitmap) {
    BITMAP info{};
    GetObjectW(bitmap, sizeof info, &info);
    const RECT place{0, 0, info.bmWidth, info.bmHeight};
    if (picture_.Create(u"", WS_CHILD | WS_VISIBLE | SS_BITMAP, place, this, kVisPictureId)) picture_.SetBitmap(bitmap);
  }
  return TRUE;
}

BOOL CVisPP::OnSetActive() {
  ModuleStateScope scope(group_->module_state());
  // Must come before the refusal test, because loading the document can change the skip flags, the
  // levels and the values Refuses() looks at.
  if (group_->RecordShown(template_id()) == 0) group_->OnFirstPageShown();
  if (skip || min_level > group_->user_level() || Refuses()) {
    // A refused last page gets no Next click, so the save has to happen here.
    if (group_->IsLast(this)) group_->SaveToSetupDoc();
    return FALSE;
  }
  return afx::CPropertyPage::OnSetActive();
}

LRESULT CVisPP::OnWizardBack() {
  ModuleStateScope scope(group_->module_state());
  const UINT target = group_->BackTarget(template_id());
  HWND sheet = win::GetParent(m_hWnd);
  // With no recorded page before this one, Back falls to the base page's own handling.
  if (!target || !sheet) return afx::CPropertyPage::OnWizardBack();
  return SendMessageW(sheet, WM_VIS_MOVE_TO, 0, static_cast<LPARAM>(target));
}

LRESULT CVisPP::OnWizardNext() {
  ModuleStateScope scope(group_->module_state());
  if (group_->IsLast(this)) {
    // Brings this page's control values into its fields before they are saved.
    UpdateData(TRUE);
    group_->SaveToSetupDoc();
  }
  return afx::CPropertyPage::OnWizardNext();
}

// ---- CVisPageGroup ----------------------------------------------------------

CVisPageGroup::CVisPageGroup(const WCHAR* document) : module_state_(CurrentModuleState()) {
  if (document) CopyString(document_, document, 260);
}

CVisPageGroup::~CVisPageGroup() = default;

void CVisPageGroup::AddPage(CVisPP* page) {
  // Further pages are dropped silently once 16 are held.
  if (page_count_ < kVisMaxPages) pages_[page_count_++] = page;
}

VisPageList* CVisPageGroup::PageList() {
  // The list is a snapshot: a page added after the first request does not appear in it.
  if (!list_) {
    list_ = std::make_unique<VisPageList>();
    list_->owner = this;
    list_->count = static_cast<std::uint32_t>(page_count_);
    std::fill(std::begin(list_->pages), std::end(list_->pages), nullptr);
    std::copy(pages_, pages_ + page_count_, list_->pages);
  }
  return list_.get();
}

int CVisPageGroup::RecordShown(UINT id) {
  // With 10507, 10500 and 10508 recorded, showing 10500 again returns 1 and cuts the count to 2,
  // so Back from there leads to 10507.
  for (int i = 0; i < history_count_; ++i)
    if (history_[i] == id) {
      history_count_ = i + 1;
      return i;
    }
  if (history_count_ == kVisHistory) return kVisHistory;  // full: the move is not remembered
  history_[history_count_] = id;
  return history_count_++;
}

UINT CVisPageGroup::BackTarget(UINT id) const {
  if (history_count_ < 2 || history_[history_count_ - 1] != id) return 0;
  return history_[history_count_ - 2];
}

bool CVisPageGroup::IsLast(const CVisPP* page) const { return page_count_ > 0 && pages_[page_count_ - 1] == page; }

void CVisPageGroup::OnFirstPageShown() {
  // The level is read each time the first page is shown, with negative results raised to 0. The
  // document is read once, so going back to the first page keeps the user's answers.
  user_level_ = std::max(SetupDocUserLevel(document_), 0);
  if (loaded_) return;
  loaded_ = 1;
  LoadFromSetupDoc();
  // Pages whose windows do not exist yet are passed over; they pick up the loaded values when they
  // are created.
  for (int i = 0; i < page_count_; ++i)
    if (pages_[i]->m_hWnd) pages_[i]->Reload();
}

}  // namespace orvex
