// Small routines that several control-centre windows share: the single
// instance, strings, resources and icons from the resource-module chain,
// the display's colour depth, message boxes from string ids and the tray
// call.
#pragma once

#include "console/win_names.h"
#include <span>
#include <string>
#include <vector>

#include "platform/timeapi.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/shellapi.h"
#include "platform/ui/winuser.h"

namespace orvex::console {


// Font values the layer does not name.
constexpr win::BYTE kAntialiasedQuality = 4;
constexpr win::BYTE kSwissFamily = 0x20;
constexpr win::BYTE kShiftJisCharset = 128;

// The mapping that marks the running instance of the login session, and
// the event by which a second start asks the first to come forward.
inline constexpr char16_t kInstanceMappingName[] = u"ORVEXCCUI_PRESENT";
inline constexpr char16_t kInstanceRaiseEventName[] = u"ORVEXCCUI_RAISE";
inline constexpr DWORD kInstanceMappingSize = 4096;
inline constexpr DWORD kInstanceMagicBytes = 15;

// The other instance's window handle, -1 when another instance exists but
// its mapping cannot be read, 0 when this is the first (the mapping, made
// now with this window's handle, stays open). A second call first closes
// this process's mapping.
HWND CheckSingleInstance(HWND window);
// Closes this process's mapping (at the end of the first instance).
void CloseSingleInstance();

// A string of the resource-module chain, empty when missing.
std::u16string ConsoleString(int id);
// Bits per pixel of the display.
int DisplayColorDepth();
// Moves a window, its size kept, to the middle of the screen.
void CentreOnDesktop(HWND window);
// The skinned look draws its own frames and places its panel windows: it
// needs a windowing system that lets a program do so (X11, not Wayland).
bool SkinnedLookPossible();
// A copy of a resource of the chain; empty when no module holds it.
std::vector<std::uint8_t> LoadResourceCopy(UINT id, const char16_t* type);
int MessageBoxFromStrings(HWND owner, int text_id, int caption_id, UINT style);

// Enables or disables the dialog's control `id`; nothing when it has none.
void EnableDlgControl(const afx::CWnd& dialog, int id, bool enable);
// The same for each of `ids`.
void EnableDlgControls(const afx::CWnd& dialog, std::span<const int> ids, bool enable);

// The file-system folder the user picks in the chooser titled with string
// `title_id`, into `folder`; false when cancelled.
bool PickFolder(afx::CWnd* owner, int title_id, std::u16string* folder);
// The open-file chooser (filter string `filter_id`, its `filter_index`-th
// entry shown first) starts at the path in the dialog's edit `edit`, cut to
// a path's length; the chosen path goes into the edit. False when cancelled.
bool PickFileInto(afx::CWnd& dialog, int edit, const char16_t* default_ext, DWORD flags, int filter_id,
                  DWORD filter_index = 1);
// The tray call with the message, icon and tip: operation 0 adds, 1
// modifies, 2 deletes; the tip cut to 127 characters.
win::BOOL SetTrayIcon(HWND window, DWORD operation, UINT callback_message, UINT icon_id, win::HICON icon,
                      const char16_t* tip);

// The icon of a group of the chain: the first image of exactly that size
// and bit count, else the group's first image, made at the size asked.
win::HICON LoadIconAtDepth(UINT group_id, int width, int height, int bit_count);

// The list's text, tab between columns and CRLF after each line, headers
// first unless left out, in the system code page as CF_TEXT.
void CopyListToClipboard(afx::CListCtrl& list, bool selected_only, bool no_header);
// The text in the system code page as CF_TEXT, the clipboard emptied first;
// nothing when the clipboard cannot be opened.
void PutTextOnClipboard(HWND owner, const std::u16string& text);

// Local date (dd.MM.yyyy, the product's Russian short date), a space and the
// 24-hour time, each only as far as the buffer holds; the end of the text.
char16_t* FormatFileTime(const win::FILETIME& time, char16_t* buffer, int capacity);

// A log's entry for a record position: its sequence number and file offset.
using LogIndexLookup = bool (*)(void* log, std::uint32_t position, std::uint32_t* sequence, std::uint32_t* offset);
// For each selected row (the newest record first) its record's entry is
// collected and the row deselected; request 17 deletes them. Rows without
// an entry are skipped. `delete_records` is the main window's request.
using DeleteLogRecordsFn = int (*)(void* context, DWORD kind, DWORD count, const std::uint32_t* sequences,
                                   const std::uint32_t* offsets);
void DeleteSelectedLogRecords(DWORD log_kind, void* log, LogIndexLookup lookup, afx::CListCtrl& list,
                              DeleteLogRecordsFn delete_records, void* context);

// TrackMouseEvent from user32, else _TrackMouseEvent from comctl32, bound on
// the first call; 0 when neither exists.
win::BOOL TrackMouseEventCompat(win::TRACKMOUSEEVENT* request);

// The main window's tree: every item's tooltip text is asked of the parent
// with WM_USER+100 (the item's data, the request).
class CSkinTree : public afx::CTreeCtrl {
 public:
  void PreSubclassWindow() override;
  BOOL OnNotify(win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

 private:
  afx::CToolTipCtrl tips_;
};

// A label whose text fills its height.
class CPaintLabel : public afx::CStatic {
 public:
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  DWORD weight = 400;
};

}  // namespace orvex::console
