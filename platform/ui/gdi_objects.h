// GDI objects without a screen: bitmaps (32-bit pixels, 0x00RRGGBB), solid
// and null brushes, fonts (a LOGFONT) and pens, each behind a 32-bit handle.
// The device contexts of the UI layer draw with them; code that only makes
// or reads bitmaps (the GIF decoder, DIB rows) needs no display at all.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wintypes.h"

namespace win {

using HDC = std::uint32_t;
using HGDIOBJ = std::uint32_t;
using HBRUSH = std::uint32_t;
using HFONT = std::uint32_t;
using HPEN = std::uint32_t;
using HRGN = std::uint32_t;
using COLORREF = DWORD;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }
constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

// GetObjectW of a DIB section with room for it. In-process only: the
// pointer in BITMAP is 64 bits wide, handles are 32.
struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};
static_assert(sizeof(BITMAP) == (sizeof(void*) == 8 ? 32 : 24));
static_assert(sizeof(DIBSECTION) == (sizeof(void*) == 8 ? 96 : 84));

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_BITFIELDS = 3;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD CBM_INIT = 4;

constexpr LONG LF_FACESIZE = 32;
struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTW) == 92);

constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_BOLD = 700;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr BYTE RUSSIAN_CHARSET = 204;

struct LOGBRUSH {
  UINT lbStyle;
  COLORREF lbColor;
  std::uintptr_t lbHatch;
};

constexpr UINT BS_SOLID = 0;
constexpr UINT BS_NULL = 1;
constexpr UINT BS_HOLLOW = BS_NULL;
constexpr UINT BS_PATTERN = 3;

constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_NULL = 5;

constexpr int OBJ_PEN = 1;
constexpr int OBJ_BRUSH = 2;
constexpr int OBJ_DC = 3;
constexpr int OBJ_FONT = 6;
constexpr int OBJ_BITMAP = 7;
constexpr int OBJ_REGION = 8;

constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;
constexpr int DEFAULT_GUI_FONT = 17;

// The caller-visible side of a DIB section. A 32-bit top-down section is
// its own bitmap (`bits` points into the object's pixels); any other
// format keeps its rows here and the pixels as a 32-bit working copy:
// the rows lead while no DC holds the section, the pixels while one does.
struct DibSection {
  BITMAPINFOHEADER header{};  // as created; biSizeImage filled in
  std::vector<RGBQUAD> palette;
  std::vector<BYTE> store;  // the rows, unless they alias the pixels
  BYTE* bits = nullptr;
  std::size_t stride = 0;
  bool aliases_pixels = false;
  int selected = 0;  // DCs holding the section
};

// What a handle stands for; the UI layer reads these to draw.
struct GdiObject {
  int type = 0;  // OBJ_*
  bool stock = false;
  // Bitmap: top-down rows of 0x00RRGGBB.
  LONG width = 0;
  LONG height = 0;
  std::vector<std::uint32_t> pixels;
  // Brush and pen.
  UINT brush_style = BS_SOLID;
  int pen_style = PS_SOLID;
  int pen_width = 1;
  COLORREF color = 0;
  // Font.
  LOGFONTW font{};
  // DIB section (bitmaps made by CreateDIBSection only).
  std::shared_ptr<DibSection> dib;
  // Region: a QRegion, which only the UI layer makes and reads.
  std::shared_ptr<void> region;
  // Pattern brush (BS_PATTERN): the pattern's pixels sit in `pixels`.
};

// Ours, for the UI layer: the two sides of a non-aliasing DIB section.
void DibBitsToPixels(GdiObject& bitmap);
void DibPixelsToBits(GdiObject& bitmap);
// Ours: adds an object made by the UI layer (regions); 0 when full.
HGDIOBJ AddGdiObject(std::shared_ptr<GdiObject> object);

std::shared_ptr<GdiObject> GdiObjectFromHandle(HGDIOBJ object);

// Ours: a bitmap from top-down 0x00RRGGBB pixels (null pixels: black).
// 0 when the size is not positive or memory runs out.
HBITMAP CreateBitmapFromPixels(LONG width, LONG height, const std::uint32_t* pixels);

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// Device-dependent bitmaps are 32-bit here whatever the DC; with CBM_INIT
// the bits are read as `info` describes them (1, 4, 8, 24 or 32 bits,
// BI_RGB, bottom-up or, with a negative height, top-down).
HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage);
// Rows `start`..`start+lines` counted from the bottom for a bottom-up
// format, as Windows counts them; 24 and 32 bits. Returns the lines
// copied, 0 on failure. Null bits with GetDIBits fill in the header.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage);
int SetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, const void* bits,
              const BITMAPINFO* info, UINT usage);

// A section of `info`'s format (1, 4, 8, 24 or 32 bits, BI_RGB, top-down
// with a negative height) whose rows the caller reads and writes at
// *bits. Sections are made in process memory: `section` must be 0.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset);

HBRUSH CreateSolidBrush(COLORREF color);
// The brush keeps its own copy of the bitmap's pixels.
HBRUSH CreatePatternBrush(HBITMAP bitmap);
HPEN CreatePen(int style, int width, COLORREF color);
HFONT CreateFontIndirectW(const LOGFONTW* font);
HGDIOBJ GetStockObject(int which);
// Stock objects are never deleted (TRUE, as on Windows).
BOOL DeleteObject(HGDIOBJ object);
int GetObjectW(HGDIOBJ object, int size, void* buffer);
DWORD GetObjectType(HGDIOBJ object);

// Bitmap resources (RT_BITMAP: a packed DIB without the file header).
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT IMAGE_CURSOR = 2;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;
constexpr UINT LR_SHARED = 0x8000;
// Parses a packed DIB (header, colour table, bits); 0 when malformed.
HBITMAP CreateBitmapFromPackedDib(const BYTE* dib, SIZE_T size);
HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name);
// IMAGE_BITMAP, and IMAGE_ICON once the UI layer has set its icon loader;
// other types fail with 0.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
// Ours: icons live in the UI layer, which hands LoadImageW its loader.
using IconImageLoader = HANDLE (*)(HINSTANCE module, LPCWSTR name, int cx, int cy);
void SetIconImageLoader(IconImageLoader loader);

}  // namespace win
