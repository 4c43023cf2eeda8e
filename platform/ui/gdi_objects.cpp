/*
 * Keeps bitmaps, brushes, pens and fonts as shared GdiObject records in one handle table, and
 * implements the GDI calls that create, read, convert and delete them. A creator fills a record
 * and passes it to AddObject for a handle; later calls look the record up again by that handle.
 * Bitmap pixels are held top row first as 0x00RRGGBB words whatever the source depth, with
 * ReadDibRows converting inwards and DibPixelsToBits converting back out. A DIB section may also
 * own rows in its own format. While it is not selected those rows win, so code that changes the
 * pixels must write them back before the next lookup overwrites them.
 */
#include "platform/ui/gdi_objects.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/resources.h"

namespace win {

namespace {

// Larger bitmaps are refused as if memory had run out: the layer's images
// are icons, logos and skin parts.
constexpr std::uint64_t kMaxBitmapPixels = 16u * 1024 * 1024;

// The table is allocated once and never destroyed, so handles still resolve while other static
// objects are being torn down at exit.
HandleTable<GdiObject>& Objects() {
  static auto* table = new HandleTable<GdiObject>(0x00080000u);
  return *table;
}

// Builds a fresh record on each call; GetStockObject does the caching. An index without a case
// yields nullptr, which the caller turns into a zero handle.
std::shared_ptr<GdiObject> MakeStock(int which) {
  auto object = std::make_shared<GdiObject>();
  object->stock = true;
  switch (which) {
    case WHITE_BRUSH: object->type = OBJ_BRUSH; object->color = RGB(255, 255, 255); break;
    case LTGRAY_BRUSH: object->type = OBJ_BRUSH; object->color = RGB(192, 192, 192); break;
    case GRAY_BRUSH: object->type = OBJ_BRUSH; object->color = RGB(128, 128, 128); break;
    case DKGRAY_BRUSH: object->type = OBJ_BRUSH; object->color = RGB(64, 64, 64); break;
    case BLACK_BRUSH: object->type = OBJ_BRUSH; object->color = 0; break;
    case NULL_BRUSH: object->type = OBJ_BRUSH; object->brush_style = BS_NULL; break;
    case WHITE_PEN: object->type = OBJ_PEN; object->color = RGB(255, 255, 255); break;
    case BLACK_PEN: object->type = OBJ_PEN; object->color = 0; break;
    case NULL_PEN: object->type = OBJ_PEN; object->pen_style = PS_NULL; break;
    case DEFAULT_GUI_FONT: {
      object->type = OBJ_FONT;
      // A negative height asks for a character height of 11 units rather than a cell height, as
      // LOGFONT defines it.
      object->font.lfHeight = -11;
      object->font.lfWeight = FW_NORMAL;
      object->font.lfCharSet = DEFAULT_CHARSET;
      const char16_t face[] = u"MS Shell Dlg";
      // sizeof(face) counts the closing zero, so the copied name is terminated.
      std::memcpy(object->font.lfFaceName, face, sizeof(face));
      break;
    }
    default: return nullptr;
  }
  return object;
}

// Gives the bitmap zeroed, hence black, pixels. Width and height are set only after the allocation
// succeeds, so they describe a buffer that exists. Running out of memory becomes a false return
// rather than an exception.
bool AllocatePixels(GdiObject* object, LONG width, LONG height) {
  if (width <= 0 || height <= 0) return false;
  // Multiplied in 64 bits so that the cap sees the true count: 65536 x 65536 would wrap to 0 in 32
  // bits. A 4096 x 4096 bitmap is exactly at the limit and passes.
  std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (count > kMaxBitmapPixels) return false;
  try {
    object->pixels.assign(static_cast<std::size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  object->width = width;
  object->height = height;
  return true;
}

// Takes over the caller's reference. A zero handle means the table did not take the object, and
// the last error is set here so that creators need not do it.
HGDIOBJ AddObject(std::shared_ptr<GdiObject> object) {
  HGDIOBJ handle = Objects().Add(std::move(object));
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

// Goes through GdiObjectFromHandle, not the bare table, so a section's pixels are brought up to
// date before the caller uses them.
std::shared_ptr<GdiObject> BitmapObject(HBITMAP bitmap) {
  auto object = GdiObjectFromHandle(bitmap);
  if (!object || object->type != OBJ_BITMAP) return nullptr;
  return object;
}

// Packs 0x00RRGGBB, the pixel format. This is the reverse byte order of a COLORREF: pure red is
// 0xFF0000 here but 0x0000FF from the RGB macro, so the two must not be mixed.
std::uint32_t Rgb(BYTE r, BYTE g, BYTE b) {
  return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | b;
}

// Reads DIB rows (1, 4, 8, 24, 32 bits, BI_RGB) into a bitmap's pixels;
// `bits_size` bounds every read.
bool ReadDibRows(const BITMAPINFOHEADER& header, const RGBQUAD* palette, DWORD palette_count,
                 const BYTE* bits, std::uint64_t bits_size, UINT first_line, UINT lines,
                 GdiObject* bitmap) {
  const int depth = header.biBitCount;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return false;
  if (header.biCompression != BI_RGB) return false;
  if (header.biWidth != bitmap->width) return false;
  const bool top_down = header.biHeight < 0;
  // Rows are padded to a multiple of 4 bytes. Five pixels at 24 bits need 120 bits: (120 + 31) /
  // 32 = 4 words, so 16 bytes with one of padding.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(header.biWidth) * depth + 31) / 32) * 4;
  for (UINT i = 0; i < lines; ++i) {
    UINT line = first_line + i;  // counted as the DIB stores it
    if (line >= static_cast<UINT>(bitmap->height)) break;
    if ((i + 1) * stride > bits_size) return false;
    const BYTE* row = bits + i * stride;
    LONG y = top_down ? static_cast<LONG>(line) : bitmap->height - 1 - static_cast<LONG>(line);
    std::uint32_t* out = bitmap->pixels.data() + static_cast<std::size_t>(y) * bitmap->width;
    for (LONG x = 0; x < bitmap->width; ++x) {
      if (depth >= 24) {
        const BYTE* p = row + x * (depth / 8);
        out[x] = Rgb(p[2], p[1], p[0]);
        continue;
      }
      DWORD index;
      if (depth == 8) index = row[x];
      else if (depth == 4) index = (row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF;
      else index = (row[x / 8] >> (7 - x % 8)) & 1;
      // An index past the end of the palette gives black instead of reading beyond the table.
      out[x] = index < palette_count
                   ? Rgb(palette[index].rgbRed, palette[index].rgbGreen, palette[index].rgbBlue)
                   : 0;
    }
  }
  return true;
}

std::uint64_t DibStride(LONG width, int depth) {
  return ((static_cast<std::uint64_t>(width) * depth + 31) / 32) * 4;
}

}  // namespace

// For an unselected section with its own rows, each lookup converts the whole image. DeleteObject,
// GetObjectType and GetObjectW need no pixels and therefore ask the table directly.
std::shared_ptr<GdiObject> GdiObjectFromHandle(HGDIOBJ handle) {
  auto object = Objects().Get(handle);
  // Outside a DC a section's rows lead: whoever reads the bitmap sees what
  // the caller last wrote there.
  if (object && object->dib && !object->dib->aliases_pixels && object->dib->selected == 0)
    DibBitsToPixels(*object);
  return object;
}

HGDIOBJ AddGdiObject(std::shared_ptr<GdiObject> object) { return AddObject(std::move(object)); }

// Refreshes the pixels from the section's rows. The result of ReadDibRows is not checked because
// CreateDIBSection has already validated the header and sized the store for the full height.
void DibBitsToPixels(GdiObject& bitmap) {
  DibSection* dib = bitmap.dib.get();
  if (!dib || dib->aliases_pixels) return;
  ReadDibRows(dib->header, dib->palette.data(), static_cast<DWORD>(dib->palette.size()), dib->bits,
              dib->store.size(), 0, static_cast<UINT>(bitmap.height), &bitmap);
}

// Writes the whole image back into the section's rows, matching colours to the palette at 8 bits
// and below. It does nothing for plain bitmaps or for sections whose rows are the pixels
// themselves.
void DibPixelsToBits(GdiObject& bitmap) {
  DibSection* dib = bitmap.dib.get();
  if (!dib || dib->aliases_pixels) return;
  const int depth = dib->header.biBitCount;
  const bool top_down = dib->header.biHeight < 0;
  // Palette look-ups repeat for the same few colours.
  std::uint32_t last_color = 0xFFFFFFFFu;
  BYTE last_index = 0;
  auto nearest = [&](std::uint32_t color) -> BYTE {
    if (color == last_color) return last_index;
    int best = 0;
    long best_distance = -1;
    for (std::size_t i = 0; i < dib->palette.size(); ++i) {
      const RGBQUAD& q = dib->palette[i];
      long dr = static_cast<long>((color >> 16) & 0xFF) - q.rgbRed;
      long dg = static_cast<long>((color >> 8) & 0xFF) - q.rgbGreen;
      long db = static_cast<long>(color & 0xFF) - q.rgbBlue;
      long distance = dr * dr + dg * dg + db * db;
      // Strictly less, so the lowest index wins a tie; -1 marks that nothing has been compared
      // yet. With a black and white palette, 0x808080 is 3 * 128 * 128 = 49152 from black and 3 *
      // 127 * 127 = 48387 from white, so it becomes index 1.
      if (best_distance < 0 || distance < best_distance) {
        best_distance = distance;
        best = static_cast<int>(i);
      }
      if (distance == 0) break;
    }
    last_color = color;
    last_index = static_cast<BYTE>(best);
    return last_index;
  };
  for (LONG line = 0; line < bitmap.height; ++line) {
    LONG y = top_down ? line : bitmap.height - 1 - line;
    const std::uint32_t* in = bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.width;
    BYTE* row = dib->bits + static_cast<std::size_t>(line) * dib->stride;
    // Below 8 bits several pixels share a byte and are ORed in, so old bits must be cleared first
    // or they would mix with the new indices.
    if (depth < 8) std::memset(row, 0, dib->stride);
    for (LONG x = 0; x < bitmap.width; ++x) {
      const std::uint32_t c = in[x];
      if (depth >= 24) {
        BYTE* p = row + x * (depth / 8);
        p[0] = static_cast<BYTE>(c);
        p[1] = static_cast<BYTE>(c >> 8);
        p[2] = static_cast<BYTE>(c >> 16);
        if (depth == 32) p[3] = 0;
      } else if (depth == 8) {
        row[x] = nearest(c);
      } else if (depth == 4) {
        row[x / 2] |= static_cast<BYTE>((nearest(c) & 0xF) << ((x % 2) ? 0 : 4));
      } else {
        // The leftmost pixel is the top bit: x = 10 goes to byte 1, shifted left by 7 - 2 = 5.
        row[x / 8] |= static_cast<BYTE>((nearest(c) & 1) << (7 - x % 8));
      }
    }
  }
}

// Creates a bitmap whose rows the caller can write directly through `*bits`. That memory belongs
// to the object, so the pointer is good only while the object lives.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
  // Cleared first, so every failure path leaves the caller with a null pointer.
  if (bits) *bits = nullptr;
  if (section) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (!info || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const BITMAPINFOHEADER& header = info->bmiHeader;
  const int depth = header.biBitCount;
  // INT32_MIN is refused because negating it below to get the height would overflow.
  if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biWidth <= 0 || header.biHeight == 0 ||
      header.biHeight == INT32_MIN || header.biPlanes != 1 || header.biCompression != BI_RGB ||
      (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const LONG height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_BITMAP;
  if (!AllocatePixels(object.get(), header.biWidth, height)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto dib = std::make_shared<DibSection>();
  dib->header = header;
  // Only the basic header is copied, so the size is reset in case the caller passed a longer
  // variant.
  dib->header.biSize = sizeof(BITMAPINFOHEADER);
  dib->stride = static_cast<std::size_t>(DibStride(header.biWidth, depth));
  // The cast loses nothing: a row takes at most 4 bytes per pixel even with padding, and
  // AllocatePixels has capped the count, so the total stays within 64 MiB.
  dib->header.biSizeImage = static_cast<DWORD>(dib->stride * static_cast<std::size_t>(height));
  if (depth <= 8) {
    const DWORD most = 1u << depth;
    // A zero biClrUsed means a full table, and larger values are cut to what the depth can index:
    // 4 bits allow at most 16 entries.
    DWORD count = header.biClrUsed ? std::min(header.biClrUsed, most) : most;
    dib->header.biClrUsed = count;
    // The caller vouches for the colour table its header announces.
    dib->palette.assign(info->bmiColors, info->bmiColors + count);
  } else {
    dib->header.biClrUsed = 0;
  }
  if (depth == 32 && header.biHeight < 0) {
    // Top-down BGRA rows are exactly the pixels' own layout.
    dib->aliases_pixels = true;
    // The caller's pointer now refers to the vector's own buffer, so `pixels` must not be resized
    // or replaced while the section exists. The same holds for `store` in the other branch.
    dib->bits = reinterpret_cast<BYTE*>(object->pixels.data());
  } else {
    try {
      dib->store.assign(dib->header.biSizeImage, 0);
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    dib->bits = dib->store.data();
  }
  object->dib = dib;
  // The store is all zeros, so this paints the pixels with palette entry 0. It has to follow the
  // assignment of `object->dib`, which it reads.
  if (depth <= 8) DibBitsToPixels(*object);  // index 0 is not necessarily black
  HBITMAP handle = AddObject(std::move(object));
  // `object` has been moved away by now, but the local `dib` still holds the section. The pointer
  // is published only if a handle exists; otherwise its memory is about to go.
  if (handle && bits) *bits = dib->bits;
  return handle;
}

// `pixels`, when given, must hold width * height words, top row first; their high bytes are
// dropped. A null pointer leaves the bitmap black.
HBITMAP CreateBitmapFromPixels(LONG width, LONG height, const std::uint32_t* pixels) {
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_BITMAP;
  if (!AllocatePixels(object.get(), width, height)) {
    SetLastError(width <= 0 || height <= 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (pixels) {
    for (std::size_t i = 0; i < object->pixels.size(); ++i) object->pixels[i] = pixels[i] & 0x00FFFFFFu;
  }
  return AddObject(std::move(object));
}

// The DC is ignored, since bitmaps here use one pixel format whatever the device.
HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  return CreateBitmapFromPixels(width, height, nullptr);
}

// The size comes from `header`, while the layout of the source rows comes from `info`; SetDIBits
// fails if the widths differ. Without CBM_INIT the bitmap is returned black and `bits` is not
// looked at.
HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage) {
  if (!header || header->biWidth <= 0 || header->biHeight == 0 || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LONG height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
  HBITMAP bitmap = CreateBitmapFromPixels(header->biWidth, height, nullptr);
  if (!bitmap || !(init & CBM_INIT)) return bitmap;
  if (!bits || !info) {
    DeleteObject(bitmap);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!SetDIBits(0, bitmap, 0, static_cast<UINT>(height), bits, info, usage)) {
    // The handle is already in the table, so it must be removed here or the bitmap would stay
    // there with nobody knowing its handle.
    DeleteObject(bitmap);
    return 0;
  }
  return bitmap;
}

namespace {
// Counts the colour entries that follow a header. Zero biClrUsed means the full table, 16 entries
// at 4 bits, but a nonzero value is returned uncapped, so CreateBitmapFromPackedDib limits it
// before reading.
DWORD PaletteCount(const BITMAPINFOHEADER& header) {
  if (header.biBitCount > 8) return 0;
  return header.biClrUsed ? header.biClrUsed : (1u << header.biBitCount);
}
}  // namespace

// Replaces `lines` rows starting at DIB line `start` and returns how many were copied. The count
// is clipped to the bitmap: with height 10, start 8 and 5 lines, 2 are copied, and in a bottom-up
// DIB they are y = 1 and y = 0.
int SetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, const void* bits, const BITMAPINFO* info,
              UINT usage) {
  auto object = BitmapObject(bitmap);
  if (!object || !bits || !info || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const BITMAPINFOHEADER& header = info->bmiHeader;
  if (header.biWidth != object->width || header.biBitCount == 0) return 0;
  const std::uint64_t stride = ((static_cast<std::uint64_t>(header.biWidth) * header.biBitCount + 31) / 32) * 4;
  if (start >= static_cast<UINT>(object->height)) return 0;
  UINT count = std::min<UINT>(lines, static_cast<UINT>(object->height) - start);
  // The caller vouches for `lines` rows at `bits`, as on Windows.
  if (!ReadDibRows(header, info->bmiColors, PaletteCount(header), static_cast<const BYTE*>(bits),
                   stride * count, start, count, object.get()))
    return 0;
  // This rewrites every row of a section, not just the new ones. Rows the caller wrote directly
  // survive because BitmapObject read them into the pixels above, if the section was unselected.
  DibPixelsToBits(*object);
  return static_cast<int>(count);
}

// Copies rows out as 24 or 32 bits; other depths return 0. With null `bits` it only fills in the
// header, describing the image as bottom-up 32-bit, and returns the height.
int GetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage) {
  auto object = BitmapObject(bitmap);
  if (!object || !info || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFOHEADER& header = info->bmiHeader;
  if (!bits) {
    header.biWidth = object->width;
    header.biHeight = object->height;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(object->width * 4 * object->height);
    return object->height;
  }
  if (header.biWidth != object->width || (header.biBitCount != 24 && header.biBitCount != 32) ||
      header.biCompression != BI_RGB)
    return 0;
  const bool top_down = header.biHeight < 0;
  const int bytes = header.biBitCount / 8;
  const std::size_t stride = ((static_cast<std::size_t>(object->width) * header.biBitCount + 31) / 32) * 4;
  if (start >= static_cast<UINT>(object->height)) return 0;
  // `start` is known to be below the height here, so the unsigned subtraction cannot wrap.
  UINT count = std::min<UINT>(lines, static_cast<UINT>(object->height) - start);
  BYTE* out = static_cast<BYTE*>(bits);
  for (UINT i = 0; i < count; ++i) {
    UINT line = start + i;
    LONG y = top_down ? static_cast<LONG>(line) : object->height - 1 - static_cast<LONG>(line);
    const std::uint32_t* row = object->pixels.data() + static_cast<std::size_t>(y) * object->width;
    BYTE* dest = out + i * stride;
    // Clears what the loop does not write: the fourth byte of 32-bit pixels and the row padding.
    // Three pixels at 24 bits fill 9 of 12 bytes.
    std::memset(dest, 0, stride);
    for (LONG x = 0; x < object->width; ++x) {
      dest[x * bytes + 0] = static_cast<BYTE>(row[x]);
      dest[x * bytes + 1] = static_cast<BYTE>(row[x] >> 8);
      dest[x * bytes + 2] = static_cast<BYTE>(row[x] >> 16);
    }
  }
  return static_cast<int>(count);
}

// The colour stays in COLORREF order, unlike bitmap pixels, with the high byte removed.
HBRUSH CreateSolidBrush(COLORREF color) {
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_BRUSH;
  object->color = color & 0x00FFFFFFu;
  return AddObject(std::move(object));
}

HBRUSH CreatePatternBrush(HBITMAP bitmap) {
  auto source = BitmapObject(bitmap);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_BRUSH;
  object->brush_style = BS_PATTERN;
  object->width = source->width;
  object->height = source->height;
  // The brush takes its own copy, so the bitmap can be changed or deleted afterwards without
  // affecting it.
  object->pixels = source->pixels;
  for (auto& pixel : object->pixels) pixel &= 0x00FFFFFFu;
  return AddObject(std::move(object));
}

HPEN CreatePen(int style, int width, COLORREF color) {
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_PEN;
  object->pen_style = style;
  // Zero and negative widths become 1, so a stored pen is at least one unit wide.
  object->pen_width = width < 1 ? 1 : width;
  object->color = color & 0x00FFFFFFu;
  return AddObject(std::move(object));
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (!font) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto object = std::make_shared<GdiObject>();
  object->type = OBJ_FONT;
  object->font = *font;
  // The caller's name may fill the whole array, so the last character is forced to zero to keep
  // the stored name terminated.
  object->font.lfFaceName[LF_FACESIZE - 1] = 0;
  return AddObject(std::move(object));
}

// Creates each stock object on first use and returns the same handle from then on. The lock keeps
// two threads from creating one twice. A failed attempt leaves the slot at zero, so the next call
// tries again.
HGDIOBJ GetStockObject(int which) {
  static std::mutex mutex;
  static HGDIOBJ stock[DEFAULT_GUI_FONT + 1] = {};
  if (which < 0 || which > DEFAULT_GUI_FONT) return 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (!stock[which]) {
    auto object = MakeStock(which);
    if (!object) return 0;
    stock[which] = AddObject(std::move(object));
  }
  return stock[which];
}

// Removal drops the table's reference; code that still holds a shared pointer keeps the object
// alive until it lets go. Stock objects report success but stay in the table, because
// GetStockObject goes on handing out their cached handles.
BOOL DeleteObject(HGDIOBJ handle) {
  auto object = Objects().Get(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->stock) return TRUE;
  Objects().Remove(handle);
  return TRUE;
}

DWORD GetObjectType(HGDIOBJ handle) {
  auto object = Objects().Get(handle);
  return object ? static_cast<DWORD>(object->type) : 0;
}

// A null buffer asks for the size needed. For a section that is the DIBSECTION size, yet a caller
// with room only for a BITMAP still gets that part, including the pointer to the rows.
int GetObjectW(HGDIOBJ handle, int size, void* buffer) {
  auto object = Objects().Get(handle);
  if (!object) return 0;
  switch (object->type) {
    case OBJ_BITMAP: {
      if (const DibSection* dib = object->dib.get()) {
        BITMAP bm{0, object->width, object->height, static_cast<LONG>(dib->stride), 1,
                  dib->header.biBitCount, dib->bits};
        if (!buffer) return sizeof(DIBSECTION);
        if (size >= static_cast<int>(sizeof(DIBSECTION))) {
          DIBSECTION ds{};
          ds.dsBm = bm;
          ds.dsBmih = dib->header;
          std::memcpy(buffer, &ds, sizeof(ds));
          return sizeof(DIBSECTION);
        }
        if (size < static_cast<int>(sizeof(BITMAP))) return 0;
        std::memcpy(buffer, &bm, sizeof(bm));
        return sizeof(BITMAP);
      }
      if (!buffer) return sizeof(BITMAP);
      if (size < static_cast<int>(sizeof(BITMAP))) return 0;
      // Plain bitmaps are reported as 32-bit with a null bits pointer, as their pixels are not
      // exposed to the caller.
      BITMAP info{0, object->width, object->height, object->width * 4, 1, 32, nullptr};
      std::memcpy(buffer, &info, sizeof(info));
      return sizeof(BITMAP);
    }
    case OBJ_FONT: {
      if (!buffer) return sizeof(LOGFONTW);
      int n = std::min<int>(size, sizeof(LOGFONTW));
      std::memcpy(buffer, &object->font, n);
      return n;
    }
    case OBJ_BRUSH: {
      if (!buffer) return sizeof(LOGBRUSH);
      if (size < static_cast<int>(sizeof(LOGBRUSH))) return 0;
      LOGBRUSH info{object->brush_style, object->color, 0};
      std::memcpy(buffer, &info, sizeof(info));
      return sizeof(LOGBRUSH);
    }
    default: return 0;
  }
}

// Parses a header, palette and rows lying back to back in `size` bytes. Each offset is checked
// before it is used, and 0 is returned for anything that does not fit.
HBITMAP CreateBitmapFromPackedDib(const BYTE* dib, SIZE_T size) {
  BITMAPINFOHEADER header;
  if (!dib || size < sizeof(header)) return 0;
  // Copied out rather than cast, because the bytes need not be aligned for the structure.
  std::memcpy(&header, dib, sizeof(header));
  if (header.biSize < sizeof(header) || header.biSize > size || header.biWidth <= 0 ||
      header.biHeight == 0 || header.biHeight == INT32_MIN || header.biPlanes != 1)
    return 0;
  DWORD palette_count = PaletteCount(header);
  if (palette_count > 256) return 0;
  std::uint64_t palette_offset = header.biSize;
  std::uint64_t bits_offset = palette_offset + 4ull * palette_count;
  // For 8 bits with a 40-byte header and zero biClrUsed, the rows start at 40 + 4 * 256 = 1064.
  // This check covers the palette copy below and also keeps `size - bits_offset` from wrapping.
  if (bits_offset > size) return 0;
  std::vector<RGBQUAD> palette(palette_count);
  if (palette_count) std::memcpy(palette.data(), dib + palette_offset, 4ull * palette_count);
  LONG height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  HBITMAP bitmap = CreateBitmapFromPixels(header.biWidth, height, nullptr);
  if (!bitmap) return 0;
  auto object = BitmapObject(bitmap);
  if (!ReadDibRows(header, palette.data(), palette_count, dib + bits_offset, size - bits_offset, 0,
                   static_cast<UINT>(height), object.get())) {
    // Data that ends before the last row fails the whole load, so a half-filled bitmap is not
    // returned.
    DeleteObject(bitmap);
    return 0;
  }
  return bitmap;
}

HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name) {
  HRSRC resource = FindResourceW(module, name, RT_BITMAP);
  if (!resource) return 0;
  HGLOBAL loaded = LoadResource(module, resource);
  const BYTE* data = static_cast<const BYTE*>(LockResource(loaded));
  // A bitmap resource holds a packed DIB with no file header. The resource size bounds the
  // parsing, and null data is refused by the callee.
  return CreateBitmapFromPackedDib(data, SizeofResource(module, resource));
}

namespace {
// Atomic, so the loader can be installed on one thread while another is loading an image.
std::atomic<IconImageLoader> g_icon_loader{nullptr};
}  // namespace

void SetIconImageLoader(IconImageLoader loader) { g_icon_loader.store(loader); }

// Icons go to the installed loader; with none set they end in ERROR_NOT_SUPPORTED like other
// types. Bitmaps ignore `cx` and `cy` and come back at their stored size.
HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type == IMAGE_ICON)
    if (IconImageLoader loader = g_icon_loader.load()) return loader(module, name, cx, cy);
  if (type != IMAGE_BITMAP) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  return LoadBitmapW(module, name);
}

}  // namespace win
