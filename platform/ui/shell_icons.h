// SHGetFileInfoW's icons: a drive root, a folder or a file gets the
// matching standard icon of Qt's style (drive kinds by GetDriveTypeW).
#pragma once

#include "platform/ui/winuser.h"

namespace win {

constexpr UINT SHGFI_LARGEICON = 0x0;
constexpr UINT SHGFI_SMALLICON = 0x1;
constexpr UINT SHGFI_ICON = 0x100;

struct SHFILEINFOW {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[260];
  WCHAR szTypeName[80];
};

// With SHGFI_ICON: info->hIcon := a new icon (16 or 32 pixels), which the
// caller destroys; nonzero on success. Other requests answer 0.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);

}  // namespace win
