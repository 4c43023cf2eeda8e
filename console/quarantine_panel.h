// The quarantine panel: one row per valid entry of the quarantine folder's
// information files, newest first; every change (restore, delete, add,
// send for analysis) is a request 15 to the kernel service, after which
// the folder is read again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/ui/list_controls.h"
#include "console/panels.h"
#include "console/quarantine_list.h"

namespace orvex::console {

class KernelLink;

// Operation 1, asked again with overwrite when the target exists and the
// user says Yes. `ask` gets the reply's path and answers IDYES, IDNO or
// IDCANCEL; the final result (0 done, 6 left as it was, else failed) and
// the reply's target.
std::uint32_t SendQuarantineRestore(KernelLink& link, const QuarantineRestoreRequest& request,
                                    const std::function<int(const std::u16string& target)>& ask,
                                    std::u16string* target);

class CQuarantinePanel : public CPanelBase {
 public:
  CQuarantinePanel();
  ~CQuarantinePanel() override;

  BOOL OnInitDialog() override;
  void OnRefresh(win::WPARAM on_show) override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  // Reads the folder again and shows its rows.
  void Rescan();
  // The commands, for the selected rows.
  void RestoreSelected(const std::u16string& folder_target);
  void DeleteSelected();
  void SendSelected(const std::u16string& comment);
  bool AddFile(const std::u16string& path);
  CColorListCtrl& list() { return list_; }
  const QuarantineList& entries() const { return entries_; }
  void set_link(KernelLink* link) { link_ = link; }

 private:
  KernelLink* Link();
  bool FolderFits() const;
  std::vector<const QuarantineRow*> SelectedRows();
  void ShowRows();
  void ContextMenu(win::LPARAM point);
  void RestoreElsewhere();

  CColorListCtrl list_;
  QuarantineList entries_;
  KernelLink* link_ = nullptr;
};

}  // namespace orvex::console
