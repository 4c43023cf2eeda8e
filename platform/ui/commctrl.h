// The common controls beyond the standard ones: their classes, messages
// and notifications, with the Win32 values.
#pragma once

#include "platform/ui/controls.h"

namespace win {

inline constexpr char16_t WC_TABCONTROL[] = u"SysTabControl32";

// WM_NOTIFY codes are negative numbers kept in the UINT code field.
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);

constexpr UINT TCM_GETITEMCOUNT = 0x1304;
constexpr UINT TCM_DELETEITEM = 0x1308;
constexpr UINT TCM_DELETEALLITEMS = 0x1309;
constexpr UINT TCM_GETCURSEL = 0x130B;
constexpr UINT TCM_SETCURSEL = 0x130C;
constexpr UINT TCM_ADJUSTRECT = 0x1328;
constexpr UINT TCM_GETITEMW = 0x133C;
constexpr UINT TCM_SETITEMW = 0x133D;
constexpr UINT TCM_INSERTITEMW = 0x133E;

constexpr UINT TCIF_TEXT = 0x0001;
constexpr UINT TCIF_IMAGE = 0x0002;
constexpr UINT TCIF_PARAM = 0x0008;

struct TCITEMW {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};

}  // namespace win
