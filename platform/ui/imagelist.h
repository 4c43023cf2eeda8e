// Icons and image lists: HICON handles over 32-bit pixels with a mask,
// image lists of equal-sized images with overlays, and drawing either on
// a DC of the UI layer. List views, tree views and icon statics draw
// their items' images from these.
#pragma once

#include "platform/modules.h"
#include "platform/ui/wingdi.h"

namespace win {

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;   // white: transparent; black: the colour shows
  HBITMAP hbmColor;  // 0x00RRGGBB pixels
};

// The colour bitmap is required; the mask, when given, is the colour
// bitmap's size. 0 with ERROR_INVALID_PARAMETER otherwise.
HICON CreateIconIndirect(const ICONINFO* info);
BOOL DestroyIcon(HICON icon);
// Ours: the icon's size, FALSE for a handle that is not an icon.
BOOL GetIconSize(HICON icon, int* cx, int* cy);
// Ours: an icon from 0xAARRGGBB pixels, alpha 0 transparent.
HICON CreateIconFromPixels(int cx, int cy, const std::uint32_t* argb);

constexpr UINT DI_MASK = 0x0001;
constexpr UINT DI_IMAGE = 0x0002;
constexpr UINT DI_NORMAL = 0x0003;
// Zero cx/cy draw the icon at its own size.
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker_free, UINT flags);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

// An icon of a RT_GROUP_ICON resource of the module (0: the first module
// of the resource chain that has it, else the program): the entry closest to cx by
// cy (0: 32 by 32), read from its RT_ICON (32-bit, 24-bit or 8/4/1-bit
// DIBs with their AND masks). 0 with ERROR_RESOURCE_NAME_NOT_FOUND.
HICON LoadIconSized(HINSTANCE module, LPCWSTR name, int cx, int cy);
// The system's warning icon (a null module): one shared handle per size,
// never destroyed by its users.
inline const LPCWSTR IDI_WARNING = MAKEINTRESOURCEW(32515);
HICON LoadIconW(HINSTANCE module, LPCWSTR name);
// An icon from the bytes of one RT_ICON resource (a DIB with its AND mask),
// made at cx by cy (0: the image's own width or height) from the nearest
// pixels. Icons of format version 0x00030000 only; the flags are ignored.
// 0 with ERROR_INVALID_PARAMETER.
HICON CreateIconFromResourceEx(const BYTE* bits, DWORD size, BOOL icon, DWORD version, int cx, int cy, UINT flags);
// LoadImageW(IMAGE_ICON) comes here once this file is linked in.

// ---- image lists ---------------------------------------------------------

constexpr UINT ILC_MASK = 0x0001;
constexpr UINT ILC_COLOR = 0x0000;
constexpr UINT ILC_COLOR4 = 0x0004;
constexpr UINT ILC_COLOR8 = 0x0008;
constexpr UINT ILC_COLOR16 = 0x0010;
constexpr UINT ILC_COLOR24 = 0x0018;
constexpr UINT ILC_COLOR32 = 0x0020;

constexpr UINT ILD_NORMAL = 0x0000;
constexpr UINT ILD_TRANSPARENT = 0x0001;
constexpr UINT ILD_MASK = 0x0010;
constexpr UINT ILD_OVERLAYMASK = 0x0F00;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
// Cuts the bitmap into images of the list's width; returns the first new
// index, -1 on failure. With a mask, its white pixels are transparent.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// As Add, with pixels of `mask_color` transparent.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask_color);
// index -1 appends; returns the index used, -1 on failure.
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }
BOOL ImageList_Remove(HIMAGELIST list, int index);  // -1: all
// Grows the list with blank (transparent) images or shrinks it by dropping
// the last ones; overlays of dropped images are unset. FALSE for a handle
// that is not an image list. Also the built-in comctl32's export.
BOOL ImageList_SetImageCount(HIMAGELIST list, UINT count);
// Overlay 1..15 draws image `image` on top (INDEXTOOVERLAYMASK in Draw).
BOOL ImageList_SetOverlayImage(HIMAGELIST list, int image, int overlay);
// Ours: the image overlay `overlay` draws, -1 when unset.
int ImageList_GetOverlayIndex(HIMAGELIST list, int overlay);
// The image, then the overlay INDEXTOOVERLAYMASK(n) in `flags` names.
// ILD_MASK draws the mask (black where the image shows, white elsewhere).
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT flags);
// A new icon of one image; the caller destroys it.
HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags);

// List views and tree views.
constexpr int LVSIL_NORMAL = 0;
constexpr int LVSIL_SMALL = 1;
constexpr int LVSIL_STATE = 2;
constexpr UINT LVM_GETIMAGELIST = 0x1002;
constexpr UINT LVM_SETIMAGELIST = 0x1003;
constexpr int TVSIL_NORMAL = 0;
constexpr int TVSIL_STATE = 2;
constexpr UINT TVM_GETIMAGELIST = 0x1100 + 8;
constexpr UINT TVM_SETIMAGELIST = 0x1100 + 9;

}  // namespace win

namespace win::ui {
struct IconPixels {
  int cx = 0, cy = 0;
  std::vector<std::uint32_t> argb;  // 0xAARRGGBB, alpha 0 or 255
};
// Inside the UI layer: an image of a list (false for none) and an icon's
// pixels, for controls that draw them with Qt.
bool ImageListPixels(HIMAGELIST list, int index, IconPixels* out);
bool IconPixelsOf(HICON icon, IconPixels* out);
int OverlayImage(HIMAGELIST list, int overlay);  // -1 when unset
}  // namespace win::ui
