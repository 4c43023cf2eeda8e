/*
 * Shows record logs as virtual lists: the list control holds only a row count and asks for each
 * cell through LVN_GETDISPINFOW. A request runs from OnNotify through CellText or RowImage to
 * Keep, which reads the row's record once and lets the derived panel take it apart. OnRefresh
 * opens the log on first use, compares its header and sets a new count when the file has changed.
 * Deleting and clearing change nothing here directly; they send a request over the kernel link,
 * and the list catches up at a later refresh.
 */
#include "console/log_panels.h"

#include <algorithm>

#include "common/kernel_link.h"
#include "common/registry_access.h"
#include "common/result_records.h"
#include "common/settings_lock.h"
#include "console/alert_dialogs.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/panel_lists.h"
#include "console/skin_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kCopyButtonId = 1006;
constexpr UINT kClearLog = 32771;
constexpr UINT kDetails = 32772;
constexpr UINT kCopySelected = 32779;
constexpr UINT kCopyAll = 32780;
constexpr UINT kDeleteSelected = 32783;
constexpr std::uint32_t kThreatForm = 0x80004;
constexpr int kUserChars = 256;

// Passed to DeleteSelectedLogRecords as a plain function, which is why the log travels as a void
// pointer. It turns an index position into the sequence number and offset by which the delete
// request names a record.
bool LookupEntry(void* log, std::uint32_t position, std::uint32_t* sequence, std::uint32_t* offset) {
  return GetIndexEntry(static_cast<RecordLog*>(log), position, offset, nullptr, sequence) != 0;
}

// The context is the KernelLink that DeleteSelected passes along with this function; any other
// pointer would be misread by the cast.
int DeleteThroughLink(void* link, DWORD kind, DWORD count, const std::uint32_t* sequences,
                      const std::uint32_t* offsets) {
  return static_cast<KernelLink*>(link)->DeleteLogRecords(kind, count, sequences, offsets);
}

CModulePanel* ModulePanel(std::uint32_t module_id) {
  CMainWnd* main = MainWindow();
  return main ? main->FindPanel(module_id) : nullptr;
}

// Empty when there is no main window or the module has no panel, for instance for a record of a
// module that is no longer installed.
std::u16string ModuleName(std::uint32_t module_id) {
  CModulePanel* panel = ModulePanel(module_id);
  return panel ? panel->DisplayName() : std::u16string();
}

}  // namespace

CRecordLogPanel::CRecordLogPanel(UINT dialog, const char16_t* file, std::uint32_t kind, std::uint32_t record_type,
                                 std::vector<Column> columns, UINT menu, DWORD skinned_style, DWORD plain_style)
    : CPanelBase(dialog),
      file_(file),
      kind_(kind),
      record_type_(record_type),
      columns_(std::move(columns)),
      menu_(menu),
      skinned_style_(skinned_style),
      plain_style_(plain_style) {}

// The window goes before the log is closed: while the list exists it can still ask for rows, and
// those are read through log_.
CRecordLogPanel::~CRecordLogPanel() {
  if (m_hWnd) DestroyWindow();
  CloseRecordLog(log_);
}

BOOL CRecordLogPanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT);
  // The column's place in the vector becomes its subitem number, which CellText and KeptText
  // switch on. Reordering the vector therefore needs the same change there.
  for (std::size_t i = 0; i < columns_.size(); ++i)
    list_.InsertColumn(static_cast<int>(i), ConsoleString(columns_[i].heading), win::LVCFMT_LEFT, columns_[i].width);
  list_.SetStyle(plain_style_);
  // The log may already be open when the window is created; otherwise Open sets the count later.
  if (log_) SetCount(false);
  return TRUE;
}

void CRecordLogPanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  if (m_hWnd) ApplyListLook(*this, list_, skinned, skinned_style_, 0);
}

void CRecordLogPanel::Open() {
  // Set before anything can fail, so OnRefresh makes one attempt and does not search for the file
  // again at each refresh.
  opened_ = true;
  CloseRecordLog(log_);
  log_ = nullptr;
  WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return;
  std::u16string path = install;
  // The stored folder may or may not end in a backslash; the path is built correctly from either
  // form.
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  log_ = OpenRecordLog((path + u"logs\\" + file_).c_str(), RECORD_LOG_INDEX);
  if (log_ && m_hWnd) SetCount(false);
}

void CRecordLogPanel::SetCount(bool rewritten) {
  // The kept row is dropped because row numbers shift with the count: row 0 is position 2 in a log
  // of three records and position 3 once a fourth is added.
  kept_row_ = -1;
  DWORD flags = win::LVSICF_NOSCROLL;
  if (!rewritten) flags |= win::LVSICF_NOINVALIDATEALL;
  list_.SetItemCountEx(static_cast<int>(GetIndexedRecordCount(log_)), flags);
}

void CRecordLogPanel::OnRefresh(win::WPARAM on_show) {
  // The main window sends 1 to the panel on show and 0 to all panels in its periodic round, so a
  // log is not opened or checked while its panel is out of sight.
  if (!on_show) return;
  if (!opened_) Open();
  if (!log_ || !m_hWnd) return;
  // The lock spans the header check and the reading of the new count, so both describe the same
  // state of the file.
  LockRecordLog(log_);
  RecordLogHeader scratch;
  std::uint32_t rewritten = 0;
  const bool changed = CheckRecordLogChanged(log_, &rewritten, &scratch) != 0;
  if (changed) SetCount(rewritten != 0);
  UnlockRecordLog(log_);
  // With the newest record on top one added record moves all the others down, so the whole list is
  // redrawn. The end index is simply larger than any row number.
  if (changed) list_.RedrawItems(0, 0x7FFFFFFF);
}

bool CRecordLogPanel::ReadRow(int row, LogRecord* record) {
  // The list's own count is used and not the log's, because the row number came from the list.
  // With 5 rows, row 1 is index position 3. A record of another type is refused here, so the
  // derived panels see only their own.
  const int rows = list_.GetItemCount();
  if (!log_ || row < 0 || row >= rows) return false;
  return ReadLogRecord(log_, PositionOfRow(static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(row)), record) &&
         record->type == record_type_;
}

// Holds one row's texts while the list asks for its cells one after another, so a row of eight
// columns costs one read. The row number is stored before the read, which means a failed read is
// remembered too and not repeated for each cell.
bool CRecordLogPanel::Keep(int row) {
  if (row == kept_row_) return kept_valid_;
  kept_row_ = row;
  kept_valid_ = false;
  LogRecord record;
  if (!ReadRow(row, &record)) return false;
  time_ = record.time;
  module_name_ = ModuleName(record.module_id);
  KeepRecord(record);
  kept_valid_ = true;
  return true;
}

std::u16string CRecordLogPanel::CellText(int row, int column) {
  if (!Keep(row)) return {};
  if (column == 0) {
    char16_t text[128];
    FormatFileTime(time_, text, 128);
    return text;
  }
  if (column == 1) return module_name_;
  return KeptText(column);
}

int CRecordLogPanel::RowImage(int row) { return Keep(row) ? KeptImage() : 0; }

BOOL CRecordLogPanel::OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) {
  const auto* header = reinterpret_cast<const win::NMHDR*>(lparam);
  if (header && header->idFrom == kListId && header->code == win::NM_DBLCLK) {
    OnDoubleClick();
    *result = 0;
    return TRUE;
  }
  if (header && header->idFrom == kListId && header->code == win::LVN_GETDISPINFOW) {
    auto* info = reinterpret_cast<win::NMLVDISPINFOW*>(lparam);
    if (info->item.mask & win::LVIF_IMAGE) info->item.iImage = RowImage(info->item.iItem);
    if ((info->item.mask & win::LVIF_TEXT) && info->item.pszText && info->item.cchTextMax > 0) {
      const std::u16string text = CellText(info->item.iItem, info->item.iSubItem);
      // One character is kept back for the terminator: with cchTextMax 260 at most 259 are copied.
      const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(info->item.cchTextMax) - 1);
      std::copy_n(text.begin(), n, info->item.pszText);
      info->item.pszText[n] = 0;
    }
    *result = 0;
    return TRUE;
  }
  return CPanelBase::OnNotify(wparam, lparam, result);
}

void CRecordLogPanel::ContextMenu(win::LPARAM lparam) {
  // Reset first, so a menu opened away from any row leaves -1, which ReadRow turns down. The value
  // has to outlive the menu, as kDetails reaches OnCommand as a separate command.
  menu_row_ = -1;
  ShowListMenu(this, list_, lparam, menu_, [this](afx::CMenu* menu, int item) {
    // The menu's commands act on the row under the point it opened at.
    menu_row_ = item;
    PrepareMenu(menu, item >= 0);
  });
}

LRESULT CRecordLogPanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // Only the list's own context menu is taken; other controls of the panel keep the base class's
  // handling.
  if (message == win::WM_CONTEXTMENU && static_cast<HWND>(wparam) == list_.m_hWnd) {
    ContextMenu(lparam);
    return 0;
  }
  return CPanelBase::WindowProc(message, wparam, lparam);
}

KernelLink* CRecordLogPanel::Link() {
  if (link_) return link_;
  CMainWnd* main = MainWindow();
  return main ? &main->link() : nullptr;
}

// True means that the service accepted the request, not that the list is already empty: that shows
// at a later refresh. The first word of the request, 8, equals the size of its two 32-bit words.
bool CRecordLogPanel::ClearLog() {
  if (!AskClear()) return false;
  KernelLink* link = Link();
  if (!link) return false;
  const std::uint32_t request[2] = {8, kind_};
  return link->KernelRequest(KERNEL_CLEAR_LOG, request, sizeof(request), nullptr, 0) == 0;
}

void CRecordLogPanel::DeleteSelected() {
  KernelLink* link = Link();
  // The cheap checks come first, so the user is asked to unlock the settings only when there is a
  // link and something is selected.
  if (!link || list_.GetSelectedCount() == 0 || !UnlockSettings()) return;
  if (MessageBoxFromStrings(m_hWnd, 462, 463, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  DeleteSelectedLogRecords(kind_, log_, LookupEntry, list_, DeleteThroughLink, link);
}

BOOL CRecordLogPanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  switch (win::LOWORD(static_cast<DWORD>(wparam))) {
    case kCopyButtonId:
    case kCopySelected:
      CopyListToClipboard(list_, true, false);
      return TRUE;
    case kCopyAll:
      CopyListToClipboard(list_, false, false);
      return TRUE;
    case kDeleteSelected:
      DeleteSelected();
      return TRUE;
    case kClearLog:
      ClearLog();
      return TRUE;
    case kDetails:
      ShowDetails(menu_row_);
      return TRUE;
    default:
      return CPanelBase::OnCommand(wparam, lparam);
  }
}

// ---- Threats -------------------------------------------------------------------

CVirusLogPanel::CVirusLogPanel()
    : CRecordLogPanel(198, u"virlog.dat", kThreatLog, kThreatRecordType,
                      {{110, 120}, {112, 80}, {325, 80}, {326, 200}, {327, 150}, {328, 80}, {518, 80}, {329, 150}}, 208,
                      7, 0) {}

void CVirusLogPanel::KeepRecord(const LogRecord& record) {
  // Cleared before anything can fail; otherwise a record that cannot be taken apart would show the
  // texts of the row kept before it.
  for (auto& text : texts_) text.clear();
  std::vector<ResultItem> items;
  // A block whose offsets reach outside the record gives an empty row.
  if (!ThreatItems(record.data, &items)) return;
  // The sizes given in ResultTextOut must match these buffers. They are vectors, not arrays, which
  // keeps over 9 KB off the stack for each row read.
  std::vector<char16_t> type(64), object(2048), infection(512), action(1024), error(1024);
  ResultTextOut out{{type.data(), 64}, {object.data(), 2048}, {infection.data(), 512}, {action.data(), 1024},
                    {error.data(), 1024}};
  FormatResultItem(0, items.data(), static_cast<int>(items.size()), nullptr, kThreatForm, &out);
  texts_[0] = type.data();
  texts_[1] = object.data();
  texts_[2] = infection.data();
  texts_[3] = action.data();
  texts_[5] = error.data();
  char16_t user[kUserChars] = {};
  // items[0] exists because ThreatItems reports false for an empty list. The user name is not a
  // text of its own but a USER field inside the first item's object.
  if (items[0].object) ScanRecordField(items[0].object, u"USER", user, kUserChars, nullptr);
  texts_[4] = user;
}

std::u16string CVirusLogPanel::KeptText(int column) const {
  // Maps list columns to texts_: columns 0 and 1 are the time and module name the base class
  // supplies, so column 2 takes texts_[0] and column 6 takes texts_[4], the user.
  static constexpr int kOrder[8] = {-1, -1, 0, 1, 2, 3, 4, 5};
  return column >= 2 && column < 8 ? texts_[kOrder[column]] : std::u16string();
}

void CVirusLogPanel::PrepareMenu(afx::CMenu* menu, bool on_item) {
  if (!on_item) menu->EnableMenuItem(kDetails, win::MF_GRAYED);
  if (list().GetSelectedCount() == 0) menu->EnableMenuItem(kCopySelected, win::MF_GRAYED);
}

// Takes the first selected row. With none selected GetNextItem gives -1, and ShowDetails then does
// nothing.
void CVirusLogPanel::OnDoubleClick() { ShowDetails(list().GetNextItem(-1, win::LVNI_SELECTED)); }

bool CVirusLogPanel::ShowDetails(int row) {
  LogRecord record;
  // The record is read afresh and not taken from the kept texts: those hold one formatted item,
  // while the details window needs all items. They point into the record's data, so `record` must
  // live until Show returns.
  if (!ReadRow(row, &record)) return false;
  std::vector<ResultItem> items;
  if (!ThreatItems(record.data, &items) || items.empty()) return false;
  CModulePanel* module = ModulePanel(record.module_id);
  CAlertDetailsDlg details;
  details.Show(skinned(), items.data(), static_cast<int>(items.size()), module ? module->GetModuleInfo() : nullptr, 0);
  return true;
}

bool CVirusLogPanel::AskClear() {
  if (!UnlockSettings()) return false;
  return MessageBoxFromStrings(m_hWnd, 438, 463, win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES;
}

// ---- Events --------------------------------------------------------------------

CEventLogPanel::CEventLogPanel()
    : CRecordLogPanel(134, u"warnlog.dat", kEventLog, kEventRecordType, {{110, 130}, {112, 80}, {111, 500}, {518, 80}},
                      221, 3, 0) {}

BOOL CEventLogPanel::OnInitDialog() {
  CRecordLogPanel::OnInitDialog();
  images_ = win::ImageList_Create(16, 16, win::ILC_COLOR16 | win::ILC_MASK, 2, 3);
  // The order fixes the indices that EventImage returns: 23009 becomes 0, 23008 becomes 1 for
  // errors and 23011 becomes 2 for warnings. The image list keeps its own copy, so each icon is
  // destroyed at once.
  for (const UINT id : {23009u, 23008u, 23011u}) {
    win::HICON icon = win::LoadIconSized(0, win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)), 16, 16);
    win::ImageList_AddIcon(images_, icon);
    if (icon) win::DestroyIcon(icon);
  }
  list().SendMessage(win::LVM_SETIMAGELIST, win::LVSIL_SMALL, static_cast<win::LPARAM>(images_));
  return TRUE;
}

void CEventLogPanel::KeepRecord(const LogRecord& record) { row_ = ParseEventRecord(record.data); }

std::u16string CEventLogPanel::KeptText(int column) const {
  return column == 2 ? row_.text : column == 3 ? row_.user : std::u16string();
}

bool CEventLogPanel::AskClear() {
  // The question comes before the unlocking here, the reverse of the threat log, so a user who
  // answers No is not asked to unlock anything.
  if (MessageBoxFromStrings(m_hWnd, 437, 486, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return false;
  return UnlockSettings() != 0;
}

}  // namespace orvex::console
