/*
 * Lists the scan logs of the installation's log folder and opens a chosen one in a modal view. A
 * change notification on the folder tells the panel, when it is refreshed, whether the catalogue
 * must be read again. Rows hold indices into that catalogue as item data, so list and catalogue
 * have to be rebuilt together, under one recursive lock. The view reads its log once, from start
 * to end, as it opens; copying and exporting then work from the rows alone.
 */
#include "console/scan_log_panel.h"

#include <algorithm>

#include "common/registry_access.h"
#include "common/result_messages.h"
#include "common/settings_lock.h"
#include "common/string_blocks.h"
#include "common/strings.h"
#include <cstring>
#include "console/gui_utilities.h"
#include "console/panel_lists.h"
#include "console/skin_controls.h"
#include "platform/change_notifications.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_dialogs.h"
#include "platform/ui/afx_menu.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kHideId = 1001;
constexpr UINT kBackId = 2000;
constexpr UINT kDetails = 32772;
constexpr UINT kDelete = 32774;
constexpr UINT kCopySelected = 32779;
constexpr UINT kCopyAll = 32780;
constexpr UINT kExport = 32784;
constexpr DWORD kSkinnedPanelStyle = 19;
constexpr DWORD kPlainPanelStyle = 17;
constexpr DWORD kSkinnedViewStyle = 7;
constexpr DWORD kPlainViewStyle = 5;
constexpr int kInfectedColumn = 3;
// A COLORREF keeps red in its lowest byte.
constexpr win::COLORREF kRed = 0x0000FF;
// The writer's flags word of an item, and its bit for items not shown.
constexpr int kItemFlagsWord = 1;
constexpr std::uint32_t kItemSkipped = 0x40000000;
constexpr std::uint32_t kViewForm = 0x100001;
constexpr std::uint32_t kInfectedColour = 0x640000FF;
constexpr std::uint32_t kFailedColour = 0x64FF4040;
constexpr std::size_t kExportChars = 507;
constexpr std::uint32_t kTextRecordType = 3;

std::u16string Decimal(std::uint32_t value) { return win::WideFromUtf8(std::to_string(value)); }

// The result ends in a backslash, so a log's name can be appended directly. Without an
// installation folder it is empty, and Watch then does nothing.
std::u16string ScanLogFolder() {
  WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return {};
  std::u16string folder = install;
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder + u"logs\\orvex\\";
}

}  // namespace

CScanLogPanel::CScanLogPanel() : CPanelBase(229) {}

CScanLogPanel::~CScanLogPanel() {
  // The window goes first, while the list and the other members that its messages may touch still
  // exist.
  if (m_hWnd) DestroyWindow();
  if (notification_ != win::INVALID_HANDLE_VALUE) win::FindCloseChangeNotification(notification_);
}

BOOL CScanLogPanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT);
  // Pairs of heading string and width. Their order fixes the column numbers that FillScanLogList
  // writes to, and kInfectedColumn is the index of the fourth pair.
  const int columns[6][2] = {{446, 120}, {456, 80}, {452, 30}, {453, 30}, {454, 30}, {459, 80}};
  for (int i = 0; i < 6; ++i) list_.InsertColumn(i, ConsoleString(columns[i][0]), win::LVCFMT_LEFT, columns[i][1]);
  list_.SetStyle(kPlainPanelStyle);
  folder_ = ScanLogFolder();
  Watch();
  return TRUE;
}

// A missing folder gives no handle: it is looked for again at each refresh,
// so that logs made after it appear.
void CScanLogPanel::Watch() {
  // Makes repeated calls harmless: a handle already held is kept, not replaced and leaked.
  if (notification_ != win::INVALID_HANDLE_VALUE || folder_.empty()) return;
  notification_ = win::FindFirstChangeNotificationW(
      folder_.c_str(), FALSE,
      win::FILE_NOTIFY_CHANGE_FILE_NAME | win::FILE_NOTIFY_CHANGE_SIZE | win::FILE_NOTIFY_CHANGE_LAST_WRITE);
}

void CScanLogPanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  if (m_hWnd) ApplyListLook(*this, list_, skinned, kSkinnedPanelStyle, kPlainPanelStyle);
}

// Works only when the panel is shown. The first time it fills the list unconditionally; later it
// fills only after the folder has appeared or has signalled a change.
void CScanLogPanel::OnRefresh(win::WPARAM on_show) {
  if (!on_show || !m_hWnd) return;
  if (first_fill_) {
    first_fill_ = false;
    FillScanLogList(true);
    return;
  }
  if (notification_ == win::INVALID_HANDLE_VALUE) {
    Watch();
    // Getting a handle now means the folder has come into being since the last attempt, so what it
    // already holds is read without waiting for a change.
    if (notification_ != win::INVALID_HANDLE_VALUE) FillScanLogList();
    return;
  }
  // A timeout of 0 merely polls the handle, so the window never waits here.
  if (win::WaitForSingleObject(notification_, 0) != win::WAIT_OBJECT_0) return;
  // Re-armed first: a change made while the list is filled fires again.
  win::FindNextChangeNotification(notification_);
  FillScanLogList();
}

// Rebuilds the rows from the catalogue. The lock is recursive because DeleteScanLogs calls this
// while already holding it.
void CScanLogPanel::FillScanLogList(bool always) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The refresh stands first in the condition so that it runs even when `always` is set; swapped,
  // a forced fill would show the old catalogue. When it returns false and nothing forces a fill,
  // the rows and their selection are left alone.
  if (!RefreshScanLogCatalogue(&catalogue_, SCAN_LOG_STATISTICS) && !always) return;
  list_.DeleteAllItems();
  // Sorting must come before the rows are made, since each row stores its entry's index.
  SortScanLogCatalogue(&catalogue_);
  const std::u16string unknown = ConsoleString(455);
  for (std::size_t i = 0; i < catalogue_.entries.size(); ++i) {
    const ScanLogInfo& info = catalogue_.entries[i].info;
    char16_t time[128];
    FormatFileTime(info.created, time, 128);
    const int item = list_.InsertItem(static_cast<int>(i), time, static_cast<win::LPARAM>(i));
    list_.SetItemText(item, 1, info.description);
    // TOTAL alone decides for all the figures: if it is kStatisticsUnknown, the three counts show
    // the "unknown" text and the status stays blank.
    const bool known = info.statistics.TOTAL != kStatisticsUnknown;
    list_.SetItemText(item, 2, known ? Decimal(info.statistics.TOTAL) : unknown);
    list_.SetItemText(item, 3, known ? Decimal(info.statistics.INFECTED) : unknown);
    list_.SetItemText(item, 4, known ? Decimal(info.statistics.CLEANED) : unknown);
    list_.SetItemText(item, 5, known ? std::u16string(info.statistics.STATUS) : std::u16string());
  }
  last_fill_ = win::GetTickCount();
}

BOOL CScanLogPanel::OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) {
  const auto* header = reinterpret_cast<const win::NMHDR*>(lparam);
  if (header && header->idFrom == kListId) {
    if (header->code == COLORLIST_PARENT_DRAW) {
      auto* draw = reinterpret_cast<win::NMLVCUSTOMDRAW*>(lparam);
      // The item data is the catalogue index. It is checked against the size below, so a row
      // without a matching entry is simply drawn in its usual colour.
      const auto index = static_cast<std::size_t>(draw->nmcd.lItemlParam);
      std::lock_guard<std::recursive_mutex> hold(lock_);
      // An unknown count is not zero either.
      if (draw->iSubItem == kInfectedColumn && index < catalogue_.entries.size() &&
          catalogue_.entries[index].info.statistics.INFECTED != 0)
        draw->clrText = kRed;
      *result = 0;
      return TRUE;
    }
    if (header->code == win::NM_DBLCLK) {
      // With nothing selected GetNextItem gives -1, which ShowScanLogDetails ignores.
      ShowScanLogDetails(list_.GetNextItem(-1, win::LVNI_SELECTED));
      *result = 0;
      return TRUE;
    }
  }
  return CPanelBase::OnNotify(wparam, lparam, result);
}

void CScanLogPanel::ShowScanLogDetails(int row) {
  if (row < 0) return;
  ScanLogEntry entry{};
  {
    // The entry is copied so that the lock is released before the modal view opens; otherwise it
    // would be held for as long as the user reads the log.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const auto index = static_cast<std::size_t>(list_.GetItemData(row));
    if (index >= catalogue_.entries.size()) return;
    entry = catalogue_.entries[index];
    // The copy is used after the lock is gone, so it does not keep the catalogue's document
    // pointer.
    entry.info.document = nullptr;
  }
  if (!entry.name[0]) return;
  afx::CWaitCursor wait;
  ShowScanLog(folder_ + entry.name, false, this);
}

void CScanLogPanel::DeleteScanLogs() {
  // The selection is tested first, so with no row selected UnlockSettings is not even called.
  if (list_.GetSelectedCount() == 0 || !UnlockSettings()) return;
  if (MessageBoxFromStrings(m_hWnd, 457, 486, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  // Taken only after the confirmation, then held until the list is refilled. No row is removed
  // inside the loop, which keeps the row numbers and catalogue indices valid from one selected
  // item to the next.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const std::u16string title = ConsoleString(483);
  for (int item = list_.GetNextItem(-1, win::LVNI_SELECTED); item >= 0;
       item = list_.GetNextItem(item, win::LVNI_SELECTED)) {
    const auto index = static_cast<std::size_t>(list_.GetItemData(item));
    if (index >= catalogue_.entries.size()) continue;
    const std::u16string name = catalogue_.entries[index].name;
    const std::u16string path = folder_ + name;
    // Retries the same file until it is deleted or the user cancels. Cancel gives up on this file
    // only; the outer loop goes on to the next selected one.
    while (!win::DeleteFileW(path.c_str())) {
      afx::CString question;
      question.Format(ConsoleString(458).c_str(), name.c_str());
      if (win::MessageBoxW(m_hWnd, question.GetString(), title.c_str(), win::MB_RETRYCANCEL | win::MB_ICONQUESTION) !=
          win::IDRETRY)
        break;
    }
  }
  FillScanLogList(true);
}

void CScanLogPanel::ContextMenu(win::LPARAM lparam) {
  // The row is remembered for the kDetails command, which reaches OnCommand separately. A negative
  // row means the menu was opened on no item, and kDetails is greyed.
  hit_row_ = ShowListMenu(this, list_, lparam, 223, [](afx::CMenu* menu, int item) {
    if (item < 0) menu->EnableMenuItem(kDetails, win::MF_GRAYED);
  });
}

LRESULT CScanLogPanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == win::WM_CONTEXTMENU && static_cast<HWND>(wparam) == list_.m_hWnd) {
    ContextMenu(lparam);
    return 0;
  }
  return CPanelBase::WindowProc(message, wparam, lparam);
}

BOOL CScanLogPanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  switch (win::LOWORD(static_cast<DWORD>(wparam))) {
    case kDetails:
      // Details applies to the row the menu was opened on, whereas deletion applies to the whole
      // selection.
      ShowScanLogDetails(hit_row_);
      return TRUE;
    case kDelete:
      DeleteScanLogs();
      return TRUE;
    default:
      return CPanelBase::OnCommand(wparam, lparam);
  }
}

// ---- The view --------------------------------------------------------------------

CScanLogView::CScanLogView(RecordLog* log, bool skinned) : CSkinDlg(230), log_(log), skinned_(skinned) {}

BOOL CScanLogView::OnInitDialog() {
  CSkinDlg::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT);
  // The skinned look needs its layout; without it the view stays plain.
  const bool skinned = skinned_ && HasLayout(25104);
  if (skinned) {
    CreateBackButton(this, &back_);
    ApplySkinLayout(25104);
  } else {
    ApplySkinLayout(25204);
  }
  // Takes the local `skinned`, not the member, so the list matches the layout that was really
  // applied.
  ApplyListLook(*this, list_, skinned, kSkinnedViewStyle, kPlainViewStyle);
  list_.InsertColumn(0, ConsoleString(445), win::LVCFMT_LEFT, 400);
  Fill();
  return TRUE;
}

void CScanLogView::Fill() {
  win::FILETIME created{};
  GetRecordLogTimes(log_, &created, nullptr, nullptr);
  // A creation time of zero counts as unknown, and the heading row is left out.
  if (created.dwLowDateTime || created.dwHighDateTime) {
    char16_t time[256];
    FormatFileTime(created, time, 256);
    afx::CString first;
    first.Format(ConsoleString(516).c_str(), time);
    list_.InsertItem(list_.GetItemCount(), first.GetString(), 0);
  }
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    std::uint32_t type = 0, length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t status = ReadNextRecord(log_, 0, nullptr, &type, buffer.data(), &length, nullptr, nullptr);
    // On this status `length` holds the size needed. A record of 3000 bytes is refused at 2048,
    // the buffer grows to 3000 and the same record is asked for again. The buffer keeps its new
    // size for the records that follow.
    if (status == win::ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(length);
      status = ReadNextRecord(log_, 0, nullptr, &type, buffer.data(), &length, nullptr, nullptr);
    }
    // Any other failure ends the reading just as the end of the log does; the rows gathered so far
    // stay.
    if (status != win::ERROR_SUCCESS) break;
    if (type == 1) {
      std::vector<ResultItem> items;
      // The length is checked before the bytes are treated as a block. A block that is too short
      // or cannot be rebased is skipped, and reading goes on with the next record.
      if (length < sizeof(ResultBlock) ||
          !RebaseResultBlock(reinterpret_cast<const ResultBlock*>(buffer.data()), length, &items))
        continue;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].words[kItemFlagsWord] & kItemSkipped) continue;
        std::vector<char16_t> object(2048);
        // `out` points into `object`, so the formatted text lands there, with the buffer's 2048
        // characters as its limit.
        ResultTextOut out{};
        out.object = {object.data(), 2048};
        const int status_code =
            FormatResultItem(static_cast<int>(i), items.data(), static_cast<int>(items.size()), nullptr, kViewForm, &out);
        // The formatter's status picks the row's colour, which is stored as item data; 0 stands
        // for no special colour, as in the text rows.
        const std::uint32_t colour = status_code == 1002                          ? kInfectedColour
                                     : status_code == 1004 || status_code == 1005 ? kFailedColour
                                                                                  : 0;
        list_.InsertItem(list_.GetItemCount(), object.data(), static_cast<win::LPARAM>(colour));
      }
    } else if (type == kTextRecordType) {
      std::u16string text;
      // The text need not end in a null, so the record's length bounds the loop too. A length of 7
      // gives at most three characters and the odd last byte is ignored.
      for (std::uint32_t at = 0; at + 2 <= length; at += 2) {
        char16_t c;
        std::memcpy(&c, buffer.data() + at, 2);
        if (!c) break;
        text.push_back(c);
      }
      list_.InsertItem(list_.GetItemCount(), text, 0);
    }
  }
  // Done once at the end, when the longest row is known.
  list_.SetColumnWidth(0, win::LVSCW_AUTOSIZE);
}

// Replaces an existing file. False means the file could not be created or a write failed; in the
// latter case the lines already written remain.
bool CScanLogView::ExportListToText(const std::u16string& path) {
  const win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                            nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (int i = 0; i < list_.GetItemCount() && ok; ++i) {
    // The cut keeps a line within the 512 bytes below: at one byte per character, 507 with the
    // line end and the null make 510.
    const std::u16string line = std::u16string(list_.GetItemText(i, 0)).substr(0, kExportChars) + u"\r\n";
    char bytes[512];
    WideToAnsi(line.c_str(), bytes, sizeof(bytes));
    win::DWORD put = 0;
    const int length = static_cast<int>(std::strlen(bytes));
    // A write that succeeds but stores fewer bytes than asked also counts as a failure and stops
    // the loop.
    ok = win::WriteFile(file, bytes, static_cast<win::DWORD>(length), &put, nullptr) &&
         put == static_cast<win::DWORD>(length);
  }
  win::CloseHandle(file);
  return ok;
}

LRESULT CScanLogView::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == win::WM_CONTEXTMENU && static_cast<HWND>(wparam) == list_.m_hWnd) {
    afx::CMenu menu;
    if (menu.LoadMenu(224))
      if (afx::CMenu* popup = menu.GetSubMenu(0))
        popup->TrackPopupMenu(win::TPM_RIGHTBUTTON, win::GET_X_LPARAM(lparam), win::GET_Y_LPARAM(lparam), this);
    return 0;
  }
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

BOOL CScanLogView::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  switch (win::LOWORD(static_cast<DWORD>(wparam))) {
    case kHideId:
      EndDialog(win::IDOK);
      return TRUE;
    case kBackId:
      EndDialog(win::IDCANCEL);
      return TRUE;
    // The first flag separates the two copy commands: true takes the selected rows, false takes
    // them all.
    case kCopySelected:
      CopyListToClipboard(list_, true, false);
      return TRUE;
    case kCopyAll:
      CopyListToClipboard(list_, false, false);
      return TRUE;
    case kExport: {
      afx::CFileDialog chooser(FALSE, u"txt", nullptr, win::OFN_HIDEREADONLY | win::OFN_OVERWRITEPROMPT,
                               u"*.txt|*.txt||", this);
      if (chooser.DoModal() == win::IDOK) ExportListToText(chooser.GetPathName().GetString());
      return TRUE;
    }
    default:
      return CSkinDlg::OnCommand(wparam, lparam);
  }
}

// Returns false only when the log cannot be opened; otherwise it returns once the view is closed.
// The view holds the log as a raw pointer, so the inner block destroys it before CloseRecordLog
// runs.
bool ShowScanLog(const std::u16string& path, bool skinned, afx::CWnd* parent) {
  RecordLog* log = OpenRecordLog(path.c_str(), 0);
  if (!log) return false;
  {
    CScanLogView view(log, skinned);
    view.m_pParentWnd = parent;
    view.DoModal();
  }
  CloseRecordLog(log);
  return true;
}

}  // namespace orvex::console
