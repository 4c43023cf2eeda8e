// Set-up wizard pages that a plug-in lends to the set-up program: a page
// set over the setup document (read when its first page is shown, written
// when its last page is left), its list for the set-up program, and the
// page base that knows its set. The set-up program's sheet answers two
// messages: the picture to show on the pages, and the move to a page.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/module_state.h"
#include "platform/ui/afx.h"
#include "platform/ui/afx_controls.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::LRESULT;
using win::UINT;
using win::WCHAR;

// To the sheet: a bitmap handle for the pages, or 0 for none.
constexpr win::UINT WM_VIS_GET_BITMAP = win::WM_APP + 55;
// To the sheet, second parameter a page's dialog id: the answer a Back or
// Next move to that page returns to the sheet.
constexpr win::UINT WM_VIS_MOVE_TO = win::WM_APP + 54;
// The id of the picture control a page makes for the sheet's bitmap.
constexpr int kVisPictureId = 0xFFFF;
constexpr int kVisMaxPages = 16;
constexpr int kVisHistory = 16;

class CVisPageGroup;

// What connectVis hands out: the owning set, the pages in order, a null.
struct VisPageList {
  CVisPageGroup* owner;
  std::uint32_t count;
  afx::CPropertyPage* pages[kVisMaxPages + 1];
};

class CVisPP : public afx::CPropertyPage {
 public:
  CVisPP(UINT template_id, CVisPageGroup* group, int min_level);

  // Every message and every call from the sheet runs in the module state
  // of the deliverable that made the page set, whose resources it uses.
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  win::BOOL OnKillActive() override;
  win::BOOL OnInitDialog() override;
  // The page-shown steps: history, the first page's document load, and
  // the refusals (skip flag, user level, Refuses()).
  win::BOOL OnSetActive() override;
  LRESULT OnWizardBack() override;
  LRESULT OnWizardNext() override;
  // The page's controls from its values (after the document was read).
  virtual void Reload() { UpdateData(win::FALSE); }
  // A page's own reason not to be shown.
  virtual bool Refuses() const { return false; }

  DWORD skip = 0;
  int min_level;
  CVisPageGroup* group() const { return group_; }

 private:
  CVisPageGroup* group_;
  afx::CStatic picture_;
};

class CVisPageGroup {
 public:
  // Made in the module state that the pages are to run in.
  explicit CVisPageGroup(const WCHAR* document);
  virtual ~CVisPageGroup();
  CVisPageGroup(const CVisPageGroup&) = delete;
  CVisPageGroup& operator=(const CVisPageGroup&) = delete;

  virtual void SaveToSetupDoc() = 0;
  virtual void LoadFromSetupDoc() = 0;

  // Built on the first request; freed with the set.
  VisPageList* PageList();

  // Records the page's dialog id (the history is cut after an id that is
  // there already); its position.
  int RecordShown(UINT id);
  // The dialog id before `id` when `id` is the last recorded one; 0 for none.
  UINT BackTarget(UINT id) const;
  bool IsLast(const CVisPP* page) const;
  // The first page's steps: the user level again, and the document once.
  void OnFirstPageShown();

  int user_level() const { return user_level_; }
  bool loaded() const { return loaded_ != 0; }
  const WCHAR* document() const { return document_; }
  int history_count() const { return history_count_; }
  win::ModuleState* module_state() const { return module_state_; }

 protected:
  // Pages in the order offered; at most 16.
  void AddPage(CVisPP* page);

  int user_level_ = 0;

 private:
  CVisPP* pages_[kVisMaxPages + 1] = {};
  int page_count_ = 0;
  std::unique_ptr<VisPageList> list_;
  UINT history_[kVisHistory] = {};
  int history_count_ = 0;
  DWORD loaded_ = 0;
  WCHAR document_[260] = {};
  win::ModuleState* module_state_;
};

}  // namespace orvex
