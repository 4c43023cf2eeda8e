// The scan-log panel: one row per on-demand scan log of logs\orvex, from
// the scan-log catalogue, read again when the folder's change notification
// fires; and the view of one log's records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/ui/list_controls.h"
#include "console/panels.h"
#include "console/record_log_reader.h"

namespace orvex::console {

class CScanLogPanel : public CPanelBase {
 public:
  CScanLogPanel();
  ~CScanLogPanel() override;

  BOOL OnInitDialog() override;
  void OnRefresh(win::WPARAM on_show) override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  BOOL OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  // Reads the catalogue again and, when it changed, shows it.
  void FillScanLogList(bool always = false);
  // Deletes the selected logs, asking again for each that cannot go.
  void DeleteScanLogs();
  void ShowScanLogDetails(int row);
  CColorListCtrl& list() { return list_; }
  const ScanLogCatalogue& catalogue() const { return catalogue_; }
  bool watching() const { return notification_ != win::INVALID_HANDLE_VALUE; }

 private:
  void Watch();
  void ContextMenu(win::LPARAM point);

  CColorListCtrl list_;
  std::recursive_mutex lock_;
  ScanLogCatalogue catalogue_;
  std::u16string folder_;
  win::HANDLE notification_ = win::INVALID_HANDLE_VALUE;
  bool first_fill_ = true;
  DWORD last_fill_ = 0;
  int hit_row_ = -1;
};

// The view of one scan log: its start, one line per reported object and
// the log's text lines, in file order.
class CScanLogView : public CSkinDlg {
 public:
  CScanLogView(RecordLog* log, bool skinned);
  BOOL OnInitDialog() override;
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  CColorListCtrl& list() { return list_; }
  // Every row's text with CR LF, in the system code page, into a new file.
  bool ExportListToText(const std::u16string& path);

 private:
  void Fill();
  RecordLog* log_;
  bool skinned_;
  CColorListCtrl list_;
  CSkinButton back_;  // the skinned look's only
};

// Opens the log and shows the view modally; nothing when it cannot open.
bool ShowScanLog(const std::u16string& path, bool skinned, afx::CWnd* parent);

}  // namespace orvex::console
