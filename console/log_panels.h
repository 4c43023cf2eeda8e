// The threat and event log panels: virtual report lists over the threat
// log logs\virlog.dat and the event log logs\warnlog.dat, newest record on
// top, one record read per row and kept while the list asks for its cells.
// Deleting and clearing are requests to the kernel service, which rewrites
// the file; the lists follow when its header changes.
#pragma once

#include <string>
#include <vector>

#include "common/ui/list_controls.h"
#include "platform/ui/afx_menu.h"
#include "console/log_rows.h"
#include "console/panels.h"
#include "console/record_log_reader.h"

namespace orvex::console {

class KernelLink;

class CRecordLogPanel : public CPanelBase {
 public:
  ~CRecordLogPanel() override;

  BOOL OnInitDialog() override;
  void OnRefresh(win::WPARAM on_show) override;
  void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) override;
  bool RecordCounts(DWORD* all, DWORD* deleted) override { return GetLogCounts(log_, all, deleted) != 0; }
  BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  BOOL OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  CColorListCtrl& list() { return list_; }
  RecordLog* log() const { return log_; }
  // The texts of one cell of a row, as the list asks for them.
  std::u16string CellText(int row, int column);
  int RowImage(int row);
  // Request 13 for this log, after the questions; true when it was sent.
  bool ClearLog();
  void DeleteSelected();
  // The link requests use: the main window's unless one is given.
  void set_link(KernelLink* link) { link_ = link; }
  KernelLink* Link();

 protected:
  struct Column {
    int heading;
    int width;
  };
  CRecordLogPanel(UINT dialog, const char16_t* file, std::uint32_t kind, std::uint32_t record_type,
                  std::vector<Column> columns, UINT menu, DWORD skinned_style, DWORD plain_style);
  // Fills the kept texts from a record of the panel's type.
  virtual void KeepRecord(const LogRecord& record) = 0;
  virtual std::u16string KeptText(int column) const = 0;
  virtual int KeptImage() const { return 0; }
  // Greys what the menu cannot do for this point.
  virtual void PrepareMenu(afx::CMenu* menu, bool on_item) { (void)menu, (void)on_item; }
  virtual bool AskClear() = 0;
  // Row `row`'s record when it is of the panel's type.
  bool ReadRow(int row, LogRecord* record);
  // Details of a row (the threat log's); true when they were shown.
  virtual bool ShowDetails(int row) { return (void)row, false; }
  virtual void OnDoubleClick() {}

  std::u16string module_name_;
  win::FILETIME time_{};

 private:
  void Open();
  void SetCount(bool rewritten);
  bool Keep(int row);
  void ContextMenu(win::LPARAM point);

  const char16_t* file_;
  std::uint32_t kind_;
  std::uint32_t record_type_;
  std::vector<Column> columns_;
  UINT menu_;
  DWORD skinned_style_, plain_style_;
  CColorListCtrl list_;
  RecordLog* log_ = nullptr;
  bool opened_ = false;
  int kept_row_ = -1;
  bool kept_valid_ = false;
  int menu_row_ = -1;  // the row under the last context menu's point
  KernelLink* link_ = nullptr;
};

class CVirusLogPanel : public CRecordLogPanel {
 public:
  CVirusLogPanel();
  // The alert details window, modally, for all items of the row's record.
  bool ShowDetails(int row) override;

 protected:
  void OnDoubleClick() override;
  void KeepRecord(const LogRecord& record) override;
  std::u16string KeptText(int column) const override;
  void PrepareMenu(afx::CMenu* menu, bool on_item) override;
  bool AskClear() override;

 private:
  std::u16string texts_[6];  // object type, object, infection, action, user, information
};

class CEventLogPanel : public CRecordLogPanel {
 public:
  CEventLogPanel();
  BOOL OnInitDialog() override;

 protected:
  void KeepRecord(const LogRecord& record) override;
  std::u16string KeptText(int column) const override;
  int KeptImage() const override { return EventImage(row_.flags); }
  bool AskClear() override;

 private:
  EventRow row_;
  win::HIMAGELIST images_ = 0;
};

}  // namespace orvex::console
