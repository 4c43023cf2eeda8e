/*
 * Holds the helpers the console's windows share: the single-instance mark, strings and raw
 * resources taken from the module chain, icons, clipboard and log-list work, and small dialog
 * services. LoadResourceCopy and ConsoleString are the base that the icon, message box and picker
 * functions build on. Most helpers keep nothing between calls; the exceptions are the instance
 * mapping, held from CheckSingleInstance until CloseSingleInstance, and the mouse-tracking
 * function, looked up once. Two controls follow, a tree with tips for its items and a label that
 * scales its text to its own height.
 */
#include "console/gui_utilities.h"

#include <cstdio>
#include <cstring>

#include "common/resource_chain.h"
#include "common/strings.h"
#include "platform/global_memory.h"
#include "platform/messages.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_dialogs.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/imagelist.h"
#include "platform/named_objects.h"
#include "platform/resources.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

// Handle and view stay open on purpose: the named mapping exists only while something holds it,
// and its existence is what tells a second instance about this one.
win::HANDLE g_instance_mapping = 0;
void* g_instance_view = nullptr;

}  // namespace

// Can be called repeatedly, since both globals are zeroed after their release.
void CloseSingleInstance() {
  if (g_instance_view) win::UnmapViewOfFile(g_instance_view);
  if (g_instance_mapping) win::CloseHandle(g_instance_mapping);
  g_instance_view = nullptr;
  g_instance_mapping = 0;
}

// Answers 0 when no other instance was found, also if the mark could not be created; the other
// instance's window when its mark is readable; and -1 when a mapping exists but cannot be mapped
// or does not begin with the expected bytes.
HWND CheckSingleInstance(HWND window) {
  // An own mark from an earlier call must go first, or the open below would find it and report
  // this process as the other instance.
  CloseSingleInstance();
  if (win::HANDLE existing = win::OpenFileMappingW(win::FILE_MAP_READ, FALSE, kInstanceMappingName)) {
    const void* view = win::MapViewOfFile(existing, win::FILE_MAP_READ, 0, 0, kInstanceMappingSize);
    HWND answer = static_cast<HWND>(-1);
    if (view) {
      if (std::memcmp(view, kInstanceMappingName, kInstanceMagicBytes) == 0) {
        std::uint32_t handle;
        // The block holds the marker bytes and, straight after them, the window handle in 32 bits.
        // The write further down must keep the same layout.
        std::memcpy(&handle, static_cast<const std::uint8_t*>(view) + kInstanceMagicBytes, 4);
        answer = static_cast<HWND>(handle);
      }
      win::UnmapViewOfFile(view);
    }
    win::CloseHandle(existing);
    return answer;
  }
  win::HANDLE mapping = win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                                kInstanceMappingSize, kInstanceMappingName);
  if (!mapping) return 0;
  void* view = win::MapViewOfFile(mapping, win::FILE_MAP_ALL_ACCESS, 0, 0, kInstanceMappingSize);
  if (!view) {
    win::CloseHandle(mapping);
    return 0;
  }
  auto* bytes = static_cast<std::uint8_t*>(view);
  std::memcpy(bytes, kInstanceMappingName, kInstanceMagicBytes);
  // Window handles carry only 32 significant bits, so the cast loses nothing and 32-bit and 64-bit
  // processes can read the same block.
  const std::uint32_t handle = static_cast<std::uint32_t>(window);
  std::memcpy(bytes + kInstanceMagicBytes, &handle, 4);
  g_instance_mapping = mapping;
  g_instance_view = view;
  return 0;
}

std::u16string ConsoleString(int id) {
  win::WCHAR buffer[1024];
  // Makes the answer an empty string when the load writes nothing. Longer texts are limited by the
  // 1024-character buffer.
  buffer[0] = 0;
  LoadModuleString(id, buffer, 1024);
  return buffer;
}

int DisplayColorDepth() {
  win::HDC dc = win::GetDC(0);
  if (!dc) return 0;
  // Planes times bits per pixel gives the depth, for example 1 * 32 = 32. A result of 0 means that
  // no screen context was available.
  const int depth = win::GetDeviceCaps(dc, win::PLANES) * win::GetDeviceCaps(dc, win::BITSPIXEL);
  win::ReleaseDC(0, dc);
  return depth;
}

void CentreOnDesktop(HWND window) {
  win::RECT own{};
  win::GetWindowRect(window, &own);
  const LONG width = own.right - own.left, height = own.bottom - own.top;
  const LONG desktop_width = win::GetSystemMetrics(win::SM_CXSCREEN);
  const LONG desktop_height = win::GetSystemMetrics(win::SM_CYSCREEN);
  // On a 1920-pixel screen a window 400 wide lands at (1920 - 400) / 2 = 760. The metrics are
  // those of the primary screen, and a window larger than it gets a negative origin. The size is
  // unchanged and no repaint is asked for.
  win::MoveWindow(window, (desktop_width - width) / 2, (desktop_height - height) / 2, width, height, win::FALSE);
}

bool SkinnedLookPossible() { return win::TopLevelPlacementPossible() != 0; }

// Returns a copy that the caller owns, or an empty vector when any step of the lookup fails. Only
// the low 16 bits of the id take part.
std::vector<std::uint8_t> LoadResourceCopy(UINT id, const char16_t* type) {
  const win::LPCWSTR name = win::MAKEINTRESOURCEW(static_cast<win::WORD>(id));
  win::HMODULE module = FindResourceModule(name, type);
  if (!module) return {};
  win::HRSRC resource = win::FindResourceW(module, name, type);
  win::HGLOBAL loaded = resource ? win::LoadResource(module, resource) : 0;
  const void* bytes = loaded ? win::LockResource(loaded) : nullptr;
  if (!bytes) return {};
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  return std::vector<std::uint8_t>(first, first + win::SizeofResource(module, resource));
}

int MessageBoxFromStrings(HWND owner, int text_id, int caption_id, UINT style) {
  const std::u16string text = ConsoleString(text_id);
  const std::u16string caption = ConsoleString(caption_id);
  return win::MessageBoxW(owner, text.c_str(), caption.c_str(), style);
}

win::BOOL SetTrayIcon(HWND window, DWORD operation, UINT callback_message, UINT icon_id, win::HICON icon,
                      const char16_t* tip) {
  win::NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = icon_id;
  // All three parts are flagged on each call, so a modify operation replaces the message, the icon
  // and the tip together; a null tip therefore sets an empty one.
  data.uFlags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
  data.uCallbackMessage = callback_message;
  data.hIcon = icon;
  if (tip) {
    // At most 127 characters are copied, which leaves the last of the 128 zeroed as terminator.
    // The copy counts bytes, hence the factor of 2.
    const std::size_t length = std::min<std::size_t>(std::char_traits<char16_t>::length(tip), 127);
    std::memcpy(data.szTip, tip, length * 2);
  }
  return win::Shell_NotifyIconW(operation, &data);
}

}  // namespace orvex::console

namespace orvex::console {

namespace {

#pragma pack(push, 1)
// One directory entry of a group icon resource as stored. Without the packing the compiler would
// pad it to 16 bytes and each entry after the first would be read from the wrong place.
struct GroupIconEntry {
  std::uint8_t width;
  std::uint8_t height;
  std::uint8_t colours;
  std::uint8_t reserved;
  std::uint16_t planes;
  std::uint16_t bit_count;
  std::uint32_t bytes;
  std::uint16_t id;
};
#pragma pack(pop)
static_assert(sizeof(GroupIconEntry) == 14);

constexpr int kCellChars = 1024;
constexpr DWORD kExRightAligned = 0x00001000;

}  // namespace

// Picks the image that matches size and depth exactly; without one the first entry is used and
// scaled by the final call to the requested size. Returns 0 when the group or its image cannot be
// loaded.
win::HICON LoadIconAtDepth(UINT group_id, int width, int height, int bit_count) {
  const win::LPCWSTR name = win::MAKEINTRESOURCEW(static_cast<win::WORD>(group_id));
  const std::vector<std::uint8_t> group = LoadResourceCopy(group_id, win::RT_GROUP_ICON);
  if (group.size() < 6) return 0;
  // The stored count is capped by the bytes present: a 34-byte group holds (34 - 6) / 14 = 2
  // entries, whatever its header says.
  const std::size_t count = std::min<std::size_t>(group[4] | group[5] << 8, (group.size() - 6) / sizeof(GroupIconEntry));
  if (count == 0) return 0;
  GroupIconEntry picked;
  std::memcpy(&picked, group.data() + 6, sizeof(picked));
  for (std::size_t i = 0; i < count; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + 6 + i * sizeof(entry), sizeof(entry));
    // A side of 256 does not fit into the byte and is stored as 0.
    const int w = entry.width ? entry.width : 256, h = entry.height ? entry.height : 256;
    if (w == width && h == height && entry.bit_count == bit_count) {
      picked = entry;
      break;
    }
  }
  // The image comes from the module that holds the group.
  const win::HMODULE module = FindResourceModule(name, win::RT_GROUP_ICON);
  const win::LPCWSTR image_name = win::MAKEINTRESOURCEW(picked.id);
  win::HRSRC resource = module ? win::FindResourceW(module, image_name, win::RT_ICON) : 0;
  win::HGLOBAL loaded = resource ? win::LoadResource(module, resource) : 0;
  const auto* bits = static_cast<const win::BYTE*>(loaded ? win::LockResource(loaded) : nullptr);
  if (!bits) return 0;
  return win::CreateIconFromResourceEx(bits, win::SizeofResource(module, resource), TRUE, 0x00030000, width, height,
                                       0);
}

// Builds tab-separated lines ending in CR LF, the column titles first unless no_header is set. The
// column count comes from the header control.
void CopyListToClipboard(afx::CListCtrl& list, bool selected_only, bool no_header) {
  std::u16string text;
  const int columns = list.GetHeaderCtrl() ? list.GetHeaderCtrl()->GetItemCount() : 0;
  if (!no_header) {
    for (int column = 0; column < columns; ++column) {
      char16_t title[kCellChars] = {};
      win::LVCOLUMNW info{};
      info.mask = win::LVCF_TEXT;
      info.pszText = title;
      info.cchTextMax = kCellChars;
      list.GetColumn(column, &info);
      if (column) text += u"\t";
      text += title;
    }
    text += u"\r\n";
  }
  const int rows = list.GetItemCount();
  for (int row = 0; row < rows; ++row) {
    if (selected_only && !(list.GetItemState(row, win::LVIS_SELECTED) & win::LVIS_SELECTED)) continue;
    for (int column = 0; column < columns; ++column) {
      std::u16string cell = list.GetItemText(row, column);
      // Keeps cells to 1023 characters, the same limit the title buffer sets for the headings.
      if (cell.size() >= kCellChars) cell.resize(kCellChars - 1);
      if (column) text += u"\t";
      text += cell;
    }
    text += u"\r\n";
  }
  PutTextOnClipboard(list.m_hWnd, text);
}

void PutTextOnClipboard(HWND owner, const std::u16string& text) {
  // The extra byte is for the terminator, which CF_TEXT needs to mark its end.
  const int bytes = GetAnsiLength(text.c_str()) + 1;
  // SetClipboardData requires movable memory; the block belongs to this function until that call
  // succeeds, so the failure paths free it.
  win::HANDLE memory = win::GlobalAlloc(win::GMEM_MOVEABLE, static_cast<win::SIZE_T>(bytes));
  if (!memory) return;
  if (char* narrow = static_cast<char*>(win::GlobalLock(memory))) {
    WideToAnsi(text.c_str(), narrow, bytes);
    win::GlobalUnlock(memory);
  }
  if (!win::OpenClipboard(owner)) {
    win::GlobalFree(memory);
    return;
  }
  win::EmptyClipboard();
  // Once taken, the block is the clipboard's.
  if (!win::SetClipboardData(win::CF_TEXT, memory)) win::GlobalFree(memory);
  win::CloseClipboard();
}

// Returns the position of the terminator, so a caller can append there; when the conversion fails
// that is the start of an emptied buffer. The time is shown in local time.
char16_t* FormatFileTime(const win::FILETIME& time, char16_t* buffer, int capacity) {
  if (!buffer || capacity <= 0) return buffer;
  buffer[0] = 0;
  win::FILETIME local{};
  win::SYSTEMTIME parts{};
  if (!win::FileTimeToLocalFileTime(&time, &local) || !win::FileTimeToSystemTime(&local, &parts)) return buffer;
  char date[32], clock[32];
  std::snprintf(date, sizeof(date), "%02u.%02u.%04u", parts.wDay, parts.wMonth, parts.wYear);
  std::snprintf(clock, sizeof(clock), "%02u:%02u:%02u", parts.wHour, parts.wMinute, parts.wSecond);
  const std::u16string date_text = win::WideFromUtf8(date);
  // The date alone when the time does not fit after it.
  if (static_cast<int>(date_text.size()) >= capacity - 1) {
    CopyString(buffer, date_text.c_str(), capacity);
    return buffer + std::char_traits<char16_t>::length(buffer);
  }
  const std::u16string whole = date_text + u" " + win::WideFromUtf8(clock);
  CopyString(buffer, whole.c_str(), capacity);
  return buffer + std::char_traits<char16_t>::length(buffer);
}

// Collects the selected rows first and deletes them in one call, so the log does not change while
// row numbers are still being turned into record indexes. The two arrays run in parallel, one pair
// per record.
void DeleteSelectedLogRecords(DWORD log_kind, void* log, LogIndexLookup lookup, afx::CListCtrl& list,
                              DeleteLogRecordsFn delete_records, void* context) {
  const int rows = list.GetItemCount();
  std::vector<std::uint32_t> sequences, offsets;
  for (int row = list.GetNextItem(-1, win::LVNI_SELECTED); row >= 0; row = list.GetNextItem(row, win::LVNI_SELECTED)) {
    std::uint32_t sequence = 0, offset = 0;
    // The list shows the newest record first.
    if (lookup && lookup(log, static_cast<std::uint32_t>(rows - 1 - row), &sequence, &offset)) {
      sequences.push_back(sequence);
      offsets.push_back(offset);
    }
    // Clearing the selection does not disturb the loop, because the next search starts after this
    // row.
    list.SetItemState(row, 0, win::LVIS_SELECTED);
  }
  if (!sequences.empty() && delete_records)
    delete_records(context, log_kind, static_cast<DWORD>(sequences.size()), sequences.data(), offsets.data());
}

win::BOOL TrackMouseEventCompat(win::TRACKMOUSEEVENT* request) {
  using TrackFn = win::BOOL (*)(win::TRACKMOUSEEVENT*);
  // Resolved once, on the first call. The library reference is kept, since the function pointer is
  // used for the rest of the run.
  static const TrackFn track = [] {
    if (win::HMODULE user = win::LoadLibraryW(u"user32.dll"))
      if (auto f = win::GetProcAddress(user, "TrackMouseEvent")) return reinterpret_cast<TrackFn>(f);
    if (win::HMODULE controls = win::LoadLibraryW(u"comctl32.dll"))
      if (auto f = win::GetProcAddress(controls, "_TrackMouseEvent")) return reinterpret_cast<TrackFn>(f);
    return TrackFn{nullptr};
  }();
  return track ? track(request) : 0;
}

void CSkinTree::PreSubclassWindow() {
  afx::CTreeCtrl::PreSubclassWindow();
  // The callback text makes the tip control ask for its text each time, which OnNotify answers for
  // the item under the mouse.
  if (tips_.Create(this)) tips_.AddTool(this, win::LPSTR_TEXTCALLBACKW);
}

BOOL CSkinTree::OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) {
  auto* header = reinterpret_cast<win::NMHDR*>(lparam);
  if (header && header->code == win::TTN_GETDISPINFOW && header->hwndFrom == tips_.m_hWnd) {
    const DWORD position = win::GetMessagePos();
    // The position packs x in the low word and y in the high one. The short casts keep the sign
    // for screens left of or above the primary one: 0xFFF6 is -10.
    win::POINT point{static_cast<short>(position & 0xFFFF), static_cast<short>(position >> 16)};
    win::ScreenToClient(m_hWnd, &point);
    UINT flags = 0;
    // The parent supplies the text: it gets the item's data and the tip's own notification
    // structure. Off an item nothing is sent.
    if (win::HTREEITEM item = HitTest(point, &flags); item && (flags & win::TVHT_ONITEM))
      GetParent()->SendMessage(win::WM_USER + 100, GetItemData(item), lparam);
    *result = 0;
    return TRUE;
  }
  return afx::CTreeCtrl::OnNotify(wparam, lparam, result);
}

LRESULT CSkinTree::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (tips_.m_hWnd && message >= win::WM_MOUSEFIRST && message <= win::WM_MOUSELAST) {
    // The tip control learns of mouse movement over the tree through this relay; the tree still
    // handles the message itself afterwards.
    win::MSG msg{m_hWnd, message, wparam, lparam, 0, {}};
    tips_.SendMessage(win::TTM_RELAYEVENT, 0, reinterpret_cast<win::LPARAM>(&msg));
  }
  return afx::CTreeCtrl::WindowProc(message, wparam, lparam);
}

LRESULT CPaintLabel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message != win::WM_PAINT) return afx::CStatic::WindowProc(message, wparam, lparam);
  win::PAINTSTRUCT paint{};
  win::HDC dc = win::BeginPaint(m_hWnd, &paint);
  win::RECT client{};
  GetClientRect(&client);
  // Lets the parent choose the background and set colours in this context, as for a standard
  // label. The brush stays the parent's and is not deleted here.
  const auto brush = static_cast<win::HBRUSH>(
      GetParent()->SendMessage(win::WM_CTLCOLORSTATIC, static_cast<win::WPARAM>(dc), static_cast<win::LPARAM>(m_hWnd)));
  if (brush) win::FillRect(dc, &client, brush);
  win::LOGFONTW own{};
  if (win::HFONT font = GetFont()) win::GetObjectW(font, sizeof(own), &own);
  win::LOGFONTW logfont{};
  // The font height follows the control's height, so resizing the label resizes its text.
  logfont.lfHeight = client.bottom - client.top;
  logfont.lfWeight = static_cast<LONG>(weight);
  logfont.lfCharSet = own.lfCharSet;
  logfont.lfQuality = kAntialiasedQuality;
  logfont.lfPitchAndFamily = kSwissFamily;
  // Arial lacks Japanese glyphs, so a Shift-JIS label keeps the face of its own font.
  if (own.lfCharSet == kShiftJisCharset)
    std::memcpy(logfont.lfFaceName, own.lfFaceName, sizeof(logfont.lfFaceName));
  else
    std::memcpy(logfont.lfFaceName, u"Arial", sizeof(u"Arial"));
  win::HFONT font = win::CreateFontIndirectW(&logfont);
  win::HGDIOBJ old = win::SelectObject(dc, font);
  win::SetBkMode(dc, win::TRANSPARENT);
  const DWORD style = GetStyle();
  UINT format = win::DT_VCENTER | win::DT_SINGLELINE | win::DT_NOPREFIX;
  if ((style & 0x3) == win::SS_RIGHT || (GetExStyle() & kExRightAligned))
    format |= win::DT_RIGHT;
  else if ((style & 0x3) == win::SS_CENTER)
    format |= win::DT_CENTER;
  const std::u16string text = GetWindowText();
  win::DrawTextW(dc, text.c_str(), -1, &client, format);
  // A font must not be deleted while it is selected, so the old one goes back first.
  win::SelectObject(dc, old);
  win::DeleteObject(font);
  win::EndPaint(m_hWnd, &paint);
  return 0;
}

void EnableDlgControl(const afx::CWnd& dialog, int id, bool enable) {
  // An id the dialog does not have is skipped, so one list can serve dialogs that lack some of its
  // controls.
  if (HWND control = win::GetDlgItem(dialog.m_hWnd, id)) win::EnableWindow(control, enable ? TRUE : FALSE);
}

void EnableDlgControls(const afx::CWnd& dialog, std::span<const int> ids, bool enable) {
  for (int id : ids) EnableDlgControl(dialog, id, enable);
}

// Changes *folder only when the user confirms.
bool PickFolder(afx::CWnd* owner, int title_id, std::u16string* folder) {
  afx::CFolderPickerDialog picker(nullptr, win::BIF_RETURNONLYFSDIRS, owner);
  picker.m_strTitle = ConsoleString(title_id).c_str();
  if (picker.DoModal() != win::IDOK) return false;
  *folder = picker.GetPathName().GetString();
  return true;
}

// Starts from the path already in the edit box, cut to 259 characters, and writes the chosen one
// back; on cancel the box keeps its text.
bool PickFileInto(afx::CWnd& dialog, int edit, const char16_t* default_ext, DWORD flags, int filter_id,
                  DWORD filter_index) {
  constexpr std::size_t kPathChars = 260;
  const std::u16string current = dialog.GetDlgItemText(edit).substr(0, kPathChars - 1);
  const std::u16string filter = ConsoleString(filter_id);
  afx::CFileDialog chooser(TRUE, default_ext, current.c_str(), flags, filter.c_str(), &dialog);
  // Must be set before DoModal; the index counts from 1.
  chooser.m_ofn.nFilterIndex = filter_index;
  if (chooser.DoModal() != win::IDOK) return false;
  dialog.SetDlgItemText(edit, chooser.GetPathName().GetString());
  return true;
}

}  // namespace orvex::console
