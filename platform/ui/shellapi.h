// The notification area: Shell_NotifyIconW with its icons, tips and
// balloons.
//
// Icons live in a table of the layer keyed by window and id and, where the
// desktop has a system tray, also in it. Balloons are a small popup of our
// own (no activation), so they work without a system tray. Mouse events on
// an icon and balloon events reach the icon's window as its callback
// message, posted: wParam the id and lParam the event (version 0 and 3);
// with NOTIFYICON_VERSION_4, LOWORD(lParam) the event, HIWORD(lParam) the
// id and wParam the screen point. Calls may come from any thread; the work
// is done on the GUI thread.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace win {

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;
constexpr DWORD NIM_SETFOCUS = 0x00000003;
constexpr DWORD NIM_SETVERSION = 0x00000004;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;
constexpr UINT NIF_STATE = 0x00000008;
constexpr UINT NIF_INFO = 0x00000010;

constexpr DWORD NIS_HIDDEN = 0x00000001;
constexpr DWORD NIS_SHAREDICON = 0x00000002;

constexpr DWORD NIIF_NONE = 0x00000000;
constexpr DWORD NIIF_INFO = 0x00000001;
constexpr DWORD NIIF_WARNING = 0x00000002;
constexpr DWORD NIIF_ERROR = 0x00000003;
constexpr DWORD NIIF_USER = 0x00000004;
constexpr DWORD NIIF_ICON_MASK = 0x0000000F;
constexpr DWORD NIIF_NOSOUND = 0x00000010;

constexpr UINT NOTIFYICON_VERSION = 3;
constexpr UINT NOTIFYICON_VERSION_4 = 4;

constexpr UINT NIN_SELECT = WM_USER + 0;
constexpr UINT NIN_KEYSELECT = WM_USER + 1;
constexpr UINT NIN_BALLOONSHOW = WM_USER + 2;
constexpr UINT NIN_BALLOONHIDE = WM_USER + 3;
constexpr UINT NIN_BALLOONTIMEOUT = WM_USER + 4;
constexpr UINT NIN_BALLOONUSERCLICK = WM_USER + 5;

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
};
static_assert(sizeof(NOTIFYICONDATAW) == 936);

// The sizes a caller may give in cbSize: the first form (a 64-character tip,
// no state or balloon), this one, and the later ones that add fields after
// dwInfoFlags (read as this one).
constexpr DWORD NOTIFYICONDATAW_V1_SIZE = 152;
constexpr DWORD NOTIFYICONDATAW_V2_SIZE = 936;
constexpr DWORD NOTIFYICONDATAW_V3_SIZE = 952;
constexpr DWORD NOTIFYICONDATAW_V4_SIZE = 956;

// TRUE when done. NIM_ADD of an icon that exists, the other commands on one
// that does not, and an unknown cbSize fail. Texts are cut to their buffers.
// NIF_INFO with a text shows a balloon (10 to 30 seconds), replacing the
// icon's balloon; with an empty text it removes it.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

}  // namespace win

namespace win::ui::testing {

struct TrayIconInfo {
  HWND hwnd = 0;
  UINT id = 0;
  UINT callback_message = 0;
  HICON icon = 0;
  std::u16string tip;
  DWORD state = 0;
  UINT version = 0;
  bool in_system_tray = false;  // also shown in the desktop's tray
};

struct BalloonInfo {
  std::u16string title;
  std::u16string text;
  DWORD flags = 0;       // NIIF_*
  UINT timeout_ms = 0;   // after clamping
  bool popup_visible = false;
  bool popup_takes_focus = true;
};

// The icons in the order they were added.
std::vector<TrayIconInfo> TrayIcons();
// The mouse on an icon: `mouse_message` (WM_LBUTTONDOWN...) as the icon's
// callback, with what the icon's version adds after it. False: no such icon.
bool ClickTrayIcon(HWND hwnd, UINT id, UINT mouse_message);
// The balloon on screen for an icon; false when there is none.
bool CurrentBalloon(HWND hwnd, UINT id, BalloonInfo* info);
// The user clicks it / its time runs out. False when there is no balloon.
bool ClickBalloon(HWND hwnd, UINT id);
bool ExpireBalloon(HWND hwnd, UINT id);
// Removes every icon without notifications (between tests).
void RemoveAllTrayIcons();

}  // namespace win::ui::testing
