/*
 * Keeps icons and image lists as plain 32-bit pixel arrays behind handles and paints them through
 * Qt. Bitmaps, icon resources and raw pixels are all reduced to pixels whose alpha is 0 or 255 on
 * the way in, so drawing needs no separate mask. Two handle tables own the objects; callers get
 * shared pointers, so an object being used outlives the removal of its handle. Each list has its
 * own mutex, and drawing copies an image out under it and paints after releasing it. The helpers
 * in win::ui give controls the same pixels, singly or composed into one item picture.
 */
#include "platform/ui/imagelist.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <new>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/resource_chain.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/ui/paint_internal.h"

namespace win {

namespace {

struct Icon {
  ui::IconPixels pixels;
};

// The mutex guards `images` and `overlays`. The size is set before the list gets its handle and
// does not change afterwards, which is why ImageList_GetIconSize reads it without locking.
struct ImageList {
  std::mutex mutex;
  int cx = 0, cy = 0;
  UINT flags = 0;
  // Rows run from the top down without padding, so pixel (x, y) is at y * cx + x; 0 is
  // transparent.
  std::vector<std::vector<std::uint32_t>> images;  // cx*cy 0xAARRGGBB each
  // Indexed by overlay number; slot 0 stays unused because 0 in the draw flags means no overlay.
  // -1 is unset.
  int overlays[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

HandleTable<Icon>& Icons() {
  // This range ends below the one Lists() uses, so the two kinds of handle do not share values.
  // The table is never destroyed and stays usable during exit.
  static auto* table = new HandleTable<Icon>(0x000C0000u, 0x000FFFFCu);
  return *table;
}
HandleTable<ImageList>& Lists() {
  static auto* table = new HandleTable<ImageList>(0x00100000u, 0x0013FFFCu);
  return *table;
}

QImage ToImage(const ui::IconPixels& p) {
  // ARGB32 holds each pixel as a 0xAARRGGBB word, the layout of IconPixels, so rows can be copied
  // as they are.
  QImage image(p.cx, p.cy, QImage::Format_ARGB32);
  for (int y = 0; y < p.cy; ++y)
    std::memcpy(image.scanLine(y), p.argb.data() + static_cast<std::size_t>(y) * p.cx, p.cx * 4u);
  return image;
}

// Draws pixels on a DC of the layer: the image, or with `mask_only` its
// mask (black where the image shows).
bool DrawPixels(HDC dc, int x, int y, int cx, int cy, const ui::IconPixels& p, bool mask_only) {
  QPainter* painter = ui::PainterOf(dc);
  if (!painter || p.cx <= 0 || p.cy <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  QImage image = ToImage(p);
  if (mask_only) {
    // The mask has no alpha: its white pixels overwrite what is on the DC, while the normal image
    // leaves transparent places alone.
    QImage mask(p.cx, p.cy, QImage::Format_RGB32);
    for (int j = 0; j < p.cy; ++j)
      for (int i = 0; i < p.cx; ++i) mask.setPixel(i, j, qAlpha(image.pixel(i, j)) ? 0xFF000000u : 0xFFFFFFFFu);
    image = mask;
  }
  // Width and height fall back to the image's own separately; any other size is scaled by
  // drawImage.
  if (cx <= 0) cx = p.cx;
  if (cy <= 0) cy = p.cy;
  painter->drawImage(QRect(x, y, cx, cy), image);
  return true;
}

std::shared_ptr<GdiObject> BitmapOf(HBITMAP bitmap) {
  // The shared pointer keeps the bitmap object alive while its pixels are read, and a handle of
  // another GDI type counts as no bitmap.
  auto object = GdiObjectFromHandle(bitmap);
  return object && object->type == OBJ_BITMAP ? object : nullptr;
}

HICON AddIcon(ui::IconPixels pixels) {
  auto icon = std::make_shared<Icon>();
  icon->pixels = std::move(pixels);
  HICON handle = Icons().Add(icon);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

// Appends the bitmap's images; `transparent` says which pixel (x, y) is.
template <class Transparent>
int AddImages(HIMAGELIST handle, HBITMAP bitmap, Transparent transparent) {
  // The callback gets coordinates in the whole bitmap, not in the single image, and the colour
  // without its top byte. This lets ImageList_Add look up its mask and ImageList_AddMasked compare
  // colours through the same loop.
  auto list = Lists().Get(handle);
  auto object = BitmapOf(bitmap);
  if (!list || !object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  std::lock_guard<std::mutex> lock(list->mutex);
  // Columns that do not fill a whole image are dropped: a bitmap 70 wide in a list of width 16
  // gives 4 images and leaves 6 columns. One narrower than an image adds nothing.
  const int count = object->width / list->cx;
  if (count <= 0) return -1;
  const int first = static_cast<int>(list->images.size());
  for (int n = 0; n < count; ++n) {
    // Starts transparent, so rows below the end of a shorter bitmap stay that way; rows beyond cy
    // are ignored.
    std::vector<std::uint32_t> image(static_cast<std::size_t>(list->cx) * list->cy, 0);
    for (int y = 0; y < list->cy && y < object->height; ++y)
      for (int x = 0; x < list->cx; ++x) {
        const int sx = n * list->cx + x;
        const std::uint32_t pixel = object->pixels[static_cast<std::size_t>(y) * object->width + sx] & 0x00FFFFFFu;
        // COLORREF is 0x00BBGGRR, the bitmap 0x00RRGGBB.
        image[static_cast<std::size_t>(y) * list->cx + x] = transparent(sx, y, pixel) ? 0 : (0xFF000000u | pixel);
      }
    list->images.push_back(std::move(image));
  }
  return first;
}

// One image of an icon resource: a DIB whose height counts the XOR image
// and the AND mask below it.
bool ParseIconDib(const BYTE* data, DWORD size, ui::IconPixels* out) {
  // Every offset computed below is checked against `size` before pixels are read. `out` is written
  // only after these checks have passed.
  if (size < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER header;
  // Copied because resource bytes need not be aligned for the structure.
  std::memcpy(&header, data, sizeof(header));
  // A 32 by 32 icon has a biHeight of 64.
  const int width = header.biWidth, height = header.biHeight / 2;
  const int bits = header.biBitCount;
  // The limit of 1024 also keeps the size arithmetic below small.
  if (header.biSize < sizeof(header) || header.biSize > size || width <= 0 || width > 1024 || height <= 0 ||
      height > 1024 || header.biCompression != BI_RGB)
    return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  // A zero biClrUsed stands for the full palette of the depth, such as 16 entries for 4 bits.
  const std::size_t colors = bits <= 8 ? (header.biClrUsed ? header.biClrUsed : (1u << bits)) : 0;
  if (colors > 256) return false;
  const std::size_t table = header.biSize;
  const std::size_t pixels_at = table + colors * 4;
  // Rows are padded to 4 bytes. A width of 20 at 4 bits is 80 bits, rounded up to 12 bytes; the
  // mask row takes 20 bits, rounded up to 4 bytes.
  const std::size_t xor_stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  const std::size_t and_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  const std::size_t and_at = pixels_at + xor_stride * height;
  // The mask may be absent or cut short, in which case it is not used; the colour rows must be
  // there in full.
  const bool has_mask = and_at + and_stride * height <= size;
  if (and_at > size) return false;
  out->cx = width;
  out->cy = height;
  out->argb.assign(static_cast<std::size_t>(width) * height, 0);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    const BYTE* row = data + pixels_at + xor_stride * (height - 1 - y);  // bottom-up
    for (int x = 0; x < width; ++x) {
      std::uint32_t argb = 0;
      if (bits == 32) {
        // The bytes are stored blue, green, red, alpha. A single nonzero alpha in the image makes
        // alpha, not the mask, decide about transparency below.
        argb = row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16) | (static_cast<std::uint32_t>(row[x * 4 + 3]) << 24);
        if (argb >> 24) any_alpha = true;
      } else if (bits == 24) {
        argb = row[x * 3] | (row[x * 3 + 1] << 8) | (row[x * 3 + 2] << 16);
      } else {
        const int per_byte = 8 / bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 reads byte 1 with a shift
        // of 8 - 4 * 2 = 0, the low half; x = 2 shifts by 4 and gets the high half.
        const int index = (row[x / per_byte] >> (8 - bits * (x % per_byte + 1))) & ((1 << bits) - 1);
        // An index past the palette keeps colour 0, which is black unless the mask clears it.
        if (static_cast<std::size_t>(index) < colors) {
          const BYTE* quad = data + table + index * 4;
          argb = quad[0] | (quad[1] << 8) | (quad[2] << 16);
        }
      }
      out->argb[static_cast<std::size_t>(y) * width + x] = argb;
    }
  }
  // A second pass, because any_alpha is known only once all pixels have been read.
  for (int y = 0; y < height; ++y) {
    const BYTE* row = has_mask ? data + and_at + and_stride * (height - 1 - y) : nullptr;
    for (int x = 0; x < width; ++x) {
      std::uint32_t& argb = out->argb[static_cast<std::size_t>(y) * width + x];
      if (any_alpha) {
        // Partial alpha is rounded to the two values IconPixels allows: 127 becomes transparent,
        // 128 opaque.
        argb = (argb >> 24) >= 128 ? (argb | 0xFF000000u) : 0;
        continue;
      }
      // A set mask bit is transparent, highest bit first: x = 10 is bit 5 of byte 1. Without a
      // mask every pixel is opaque.
      const bool clear = row && ((row[x / 8] >> (7 - x % 8)) & 1);
      argb = clear ? 0 : (argb | 0xFF000000u);
    }
  }
  return true;
}

#pragma pack(push, 2)
// An entry of the icon group as it lies in the resource. Packing to 2 bytes keeps it at 14;
// natural alignment would pad it to 16 and every entry after the first would be read from the
// wrong place.
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)
static_assert(sizeof(GroupIconEntry) == 14);

// The bytes belong to the module and are not freed by callers. `size` is written only when the
// resource is found.
const BYTE* ResourceBytes(HINSTANCE module, LPCWSTR name, LPCWSTR type, DWORD* size) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(module, found);
  *size = SizeofResource(module, found);
  return static_cast<const BYTE*>(LockResource(loaded));
}

}  // namespace

HICON CreateIconFromPixels(int cx, int cy, const std::uint32_t* argb) {
  if (cx <= 0 || cy <= 0 || !argb) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ui::IconPixels pixels;
  pixels.cx = cx;
  pixels.cy = cy;
  pixels.argb.assign(argb, argb + static_cast<std::size_t>(cx) * cy);
  // Any nonzero alpha becomes opaque here, unlike the threshold of 128 for resources: 0x40FF0000
  // turns into 0xFFFF0000, while 0x00FF0000 turns into 0.
  for (auto& p : pixels.argb) p = (p >> 24) ? (p | 0xFF000000u) : 0;
  return AddIcon(std::move(pixels));
}

HICON CreateIconIndirect(const ICONINFO* info) {
  auto color = info ? BitmapOf(info->hbmColor) : nullptr;
  auto mask = info && info->hbmMask ? BitmapOf(info->hbmMask) : nullptr;
  // Equal sizes are required because the loop below uses one index for both pixel arrays.
  if (!color || (info->hbmMask && (!mask || mask->width != color->width || mask->height != color->height))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ui::IconPixels pixels;
  pixels.cx = color->width;
  pixels.cy = color->height;
  pixels.argb.resize(color->pixels.size());
  for (std::size_t i = 0; i < color->pixels.size(); ++i) {
    // Any mask colour other than black counts as transparent; without a mask the whole icon is
    // opaque.
    const bool clear = mask && (mask->pixels[i] & 0x00FFFFFFu) != 0;
    pixels.argb[i] = clear ? 0 : (0xFF000000u | (color->pixels[i] & 0x00FFFFFFu));
  }
  return AddIcon(std::move(pixels));
}

BOOL DestroyIcon(HICON icon) {
  // Only the table's reference goes; a draw that already holds the icon finishes with its pixels.
  if (!Icons().Remove(icon)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL GetIconSize(HICON icon, int* cx, int* cy) {
  // Either pointer may be null. A bad handle gives FALSE without setting the last error.
  auto found = Icons().Get(icon);
  if (!found) return FALSE;
  if (cx) *cx = found->pixels.cx;
  if (cy) *cy = found->pixels.cy;
  return TRUE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT flags) {
  auto found = Icons().Get(icon);
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Flags with neither bit draw the image. Only DI_MASK on its own draws the mask; DI_IMAGE alone
  // gives the same as DI_NORMAL.
  if ((flags & DI_NORMAL) == 0) flags = DI_NORMAL;
  return DrawPixels(dc, x, y, cx, cy, found->pixels, (flags & DI_NORMAL) == DI_MASK) ? TRUE : FALSE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) { return DrawIconEx(dc, x, y, icon, 0, 0, 0, 0, DI_NORMAL); }

namespace {

// A yellow triangle with a black mark, drawn once per size.
HICON SystemWarningIcon(int cx, int cy) {
  // Held through the drawing as well, so two threads asking for the same new size get one handle
  // instead of two.
  static std::mutex lock;
  static std::vector<std::pair<std::pair<int, int>, HICON>> made;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [size, icon] : made)
    if (size == std::pair{cx, cy}) return icon;
  QImage image(cx, cy, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    // The painter must end with this block, before the image's pixels are read.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF corners[] = {{cx / 2.0, 1.0}, {cx - 1.0, cy - 1.0}, {1.0, cy - 1.0}};
    painter.setPen(QPen(QColor(0, 0, 0), 1));
    painter.setBrush(QColor(255, 204, 0));
    painter.drawPolygon(corners, 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0));
    // At 32 by 32 the bar starts at x = 14 and is 4 wide, and the dot below it is centred at (16,
    // 25.6).
    painter.drawRect(QRectF(cx / 2.0 - cx / 16.0, cy * 0.35, cx / 8.0, cy * 0.33));
    painter.drawEllipse(QPointF(cx / 2.0, cy * 0.8), cx / 14.0, cy / 14.0);
  }
  std::vector<std::uint32_t> argb(static_cast<std::size_t>(cx) * cy);
  for (int y = 0; y < cy; ++y)
    std::memcpy(argb.data() + static_cast<std::size_t>(y) * cx, image.constScanLine(y), cx * sizeof(std::uint32_t));
  // Smoothed edge pixels have partial alpha and become fully opaque in this call.
  HICON icon = CreateIconFromPixels(cx, cy, argb.data());
  // A failure is not remembered, so the next request tries again.
  if (icon) made.push_back({{cx, cy}, icon});
  return icon;
}

}  // namespace

HICON LoadIconSized(HINSTANCE module, LPCWSTR name, int cx, int cy) {
  if (cx <= 0) cx = 32;
  if (cy <= 0) cy = 32;
  // The program's own icons may be overridden by the resource modules.
  if (!module)
    if (HMODULE found = orvex::FindResourceModule(name, RT_GROUP_ICON)) module = found;
  // Reached with a null module only when the resource chain has no icon of that name, so a
  // resource module can replace the warning icon. The comparison is of pointer values, as the name
  // is a number made into a pointer.
  if (!module && name == IDI_WARNING) return SystemWarningIcon(cx, cy);
  DWORD size = 0;
  const BYTE* group = ResourceBytes(module, name, RT_GROUP_ICON, &size);
  // The group starts with a 6-byte header whose entry count is at offset 4.
  if (!group || size < 6) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  WORD count = 0;
  std::memcpy(&count, group + 4, 2);
  int best = -1, best_score = 0;
  GroupIconEntry best_entry{};
  // Stops at the end of the resource even when the count promises more entries.
  for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(GroupIconEntry) <= size; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group + 6 + i * sizeof(GroupIconEntry), sizeof(entry));
    // A byte cannot hold 256, so 0 stands for it.
    const int w = entry.width ? entry.width : 256, h = entry.height ? entry.height : 256;
    // The nearest size, then the most colours.
    const int score = (std::abs(w - cx) + std::abs(h - cy)) * 64 - std::min<int>(entry.bit_count, 32);
    if (best < 0 || score < best_score) {
      best = i;
      best_score = score;
      best_entry = entry;
    }
  }
  if (best < 0) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // `size` now takes the length of the image instead of the group's.
  const BYTE* dib = ResourceBytes(module, MAKEINTRESOURCEW(best_entry.id), RT_ICON, &size);
  ui::IconPixels pixels;
  if (!dib || !ParseIconDib(dib, size, &pixels)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  // The icon keeps the size of the chosen entry; it is not scaled to cx by cy.
  return AddIcon(std::move(pixels));
}

HICON CreateIconFromResourceEx(const BYTE* bits, DWORD size, BOOL icon, DWORD version, int cx, int cy, UINT) {
  ui::IconPixels image;
  if (!bits || !icon || version != 0x00030000 || cx < 0 || cy < 0 || cx > 1024 || cy > 1024 ||
      !ParseIconDib(bits, size, &image)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A zero on one side means that side already fits, so only a real difference in size is
  // resampled.
  if ((cx == 0 || cx == image.cx) && (cy == 0 || cy == image.cy)) return AddIcon(std::move(image));
  // Another size takes each pixel from the nearest one of the image.
  ui::IconPixels sized;
  sized.cx = cx ? cx : image.cx;
  sized.cy = cy ? cy : image.cy;
  // Integer division picks the source: going from 32 to 16 wide, x = 5 reads column 10. The result
  // stays below the source's width and height, as x and y stay below the target's.
  sized.argb.resize(static_cast<std::size_t>(sized.cx) * sized.cy);
  for (int y = 0; y < sized.cy; ++y)
    for (int x = 0; x < sized.cx; ++x)
      sized.argb[static_cast<std::size_t>(y) * sized.cx + x] =
          image.argb[static_cast<std::size_t>(y * image.cy / sized.cy) * image.cx + x * image.cx / sized.cx];
  return AddIcon(std::move(sized));
}

HICON LoadIconW(HINSTANCE module, LPCWSTR name) { return LoadIconSized(module, name, 32, 32); }

namespace {
HANDLE LoadIconImage(HINSTANCE module, LPCWSTR name, int cx, int cy) { return LoadIconSized(module, name, cx, cy); }
// Linked in with any control that shows icons, so LoadImageW knows them,
// and comctl32's ImageList_SetImageCount these lists.
const bool g_icon_loader_set = [] {
  // Initialising the constant is what runs these registrations at start-up; its value is not read
  // here, but removing it would drop both handlers.
  SetIconImageLoader(&LoadIconImage);
  SetImageCountHandler(&ImageList_SetImageCount);
  return true;
}();
}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int) {
  // Positive sizes are relied on later: AddImages divides by cx.
  if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096 || initial < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto list = std::make_shared<ImageList>();
  list->cx = cx;
  list->cy = cy;
  list->flags = flags;
  // `initial` is only a hint for the reservation, capped at 256 so a huge value does not claim
  // memory; the list starts empty and grows as needed.
  list->images.reserve(static_cast<std::size_t>(std::min(initial, 256)));
  HIMAGELIST handle = Lists().Add(list);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL ImageList_Destroy(HIMAGELIST list) { return Lists().Remove(list) ? TRUE : FALSE; }

int ImageList_GetImageCount(HIMAGELIST handle) {
  auto list = Lists().Get(handle);
  if (!list) return 0;
  std::lock_guard<std::mutex> lock(list->mutex);
  return static_cast<int>(list->images.size());
}

BOOL ImageList_GetIconSize(HIMAGELIST handle, int* cx, int* cy) {
  auto list = Lists().Get(handle);
  if (!list) return FALSE;
  if (cx) *cx = list->cx;
  if (cy) *cy = list->cy;
  return TRUE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
  auto mask_object = mask ? BitmapOf(mask) : nullptr;
  // A mask handle that is not a bitmap fails the call before anything is added.
  if (mask && !mask_object) return -1;
  return AddImages(list, image, [&](int x, int y, std::uint32_t) {
    // Places the mask does not cover are opaque, so a mask smaller than the bitmap is accepted.
    if (!mask_object || x >= mask_object->width || y >= mask_object->height) return false;
    return (mask_object->pixels[static_cast<std::size_t>(y) * mask_object->width + x] & 0x00FFFFFFu) != 0;
  });
}

int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask_color) {
  // COLORREF has red in the low byte and the bitmap has it in the third, so pure red 0x000000FF
  // becomes 0x00FF0000 for the comparison.
  const std::uint32_t rgb = (GetRValue(mask_color) << 16) | (GetGValue(mask_color) << 8) | GetBValue(mask_color);
  return AddImages(list, image, [&](int, int, std::uint32_t pixel) { return pixel == rgb; });
}

int ImageList_ReplaceIcon(HIMAGELIST handle, int index, HICON icon) {
  auto list = Lists().Get(handle);
  auto found = Icons().Get(icon);
  if (!list || !found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  std::lock_guard<std::mutex> lock(list->mutex);
  // Only -1, which appends, and existing indexes are accepted; the index equal to the count is
  // refused.
  if (index < -1 || index >= static_cast<int>(list->images.size())) return -1;
  // The icon is scaled to the list's size.
  QImage scaled = ToImage(found->pixels).scaled(list->cx, list->cy);
  std::vector<std::uint32_t> image(static_cast<std::size_t>(list->cx) * list->cy);
  for (int y = 0; y < list->cy; ++y)
    for (int x = 0; x < list->cx; ++x) {
      QRgb p = scaled.pixel(x, y);
      // Alpha is brought back to 0 or 255, the values the list's images hold.
      image[static_cast<std::size_t>(y) * list->cx + x] = qAlpha(p) >= 128 ? (p | 0xFF000000u) : 0;
    }
  if (index == -1) {
    list->images.push_back(std::move(image));
    return static_cast<int>(list->images.size()) - 1;
  }
  list->images[index] = std::move(image);
  return index;
}

BOOL ImageList_Remove(HIMAGELIST handle, int index) {
  auto list = Lists().Get(handle);
  if (!list) return FALSE;
  std::lock_guard<std::mutex> lock(list->mutex);
  if (index == -1) {
    list->images.clear();
    return TRUE;
  }
  if (index < 0 || index >= static_cast<int>(list->images.size())) return FALSE;
  // Images after the removed one move down by one index.
  list->images.erase(list->images.begin() + index);
  return TRUE;
}

BOOL ImageList_SetImageCount(HIMAGELIST handle, UINT count) {
  auto list = Lists().Get(handle);
  if (!list) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Counts and indexes are handed out as int elsewhere, so a larger count could not be expressed.
  if (count > static_cast<UINT>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(list->mutex);
  // Memory exhaustion is turned into an error return instead of an exception; the list then keeps
  // its old images.
  try {
    list->images.resize(count, std::vector<std::uint32_t>(static_cast<std::size_t>(list->cx) * list->cy, 0));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // After shrinking to 3 images, an overlay that used image 3 or higher is unset, so it cannot
  // pick up an image added later at that index.
  for (int& overlay : list->overlays)
    if (overlay >= static_cast<int>(count)) overlay = -1;
  return TRUE;
}

BOOL ImageList_SetOverlayImage(HIMAGELIST handle, int image, int overlay) {
  auto list = Lists().Get(handle);
  if (!list || overlay < 1 || overlay > 15) return FALSE;
  std::lock_guard<std::mutex> lock(list->mutex);
  // An image of -1 is allowed and unsets the overlay.
  if (image < -1 || image >= static_cast<int>(list->images.size())) return FALSE;
  list->overlays[overlay] = image;
  return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT flags) {
  ui::IconPixels pixels;
  // Works on a copy, so the list's lock is not held while Qt paints.
  if (!ui::ImageListPixels(list, index, &pixels)) return FALSE;
  const bool mask = (flags & ILD_MASK) != 0;
  if (!DrawPixels(dc, x, y, 0, 0, pixels, mask)) return FALSE;
  // Bits 8 to 11 carry the overlay number: 0x0200 means overlay 2.
  const int overlay = static_cast<int>((flags & ILD_OVERLAYMASK) >> 8);
  if (overlay) {
    ui::IconPixels top;
    // An unset overlay comes back as -1, which ImageListPixels refuses, so nothing is drawn on top
    // and the call still succeeds.
    if (ui::ImageListPixels(list, ui::OverlayImage(list, overlay), &top)) DrawPixels(dc, x, y, 0, 0, top, mask);
  }
  return TRUE;
}

int ImageList_GetOverlayIndex(HIMAGELIST list, int overlay) { return ui::OverlayImage(list, overlay); }

HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT) {
  // The icon gets its own copy of the pixels, so later changes to the list do not reach it.
  ui::IconPixels pixels;
  if (!ui::ImageListPixels(list, index, &pixels)) return 0;
  return AddIcon(std::move(pixels));
}

}  // namespace win

namespace win::ui {

bool ImageListPixels(HIMAGELIST handle, int index, IconPixels* out) {
  auto list = Lists().Get(handle);
  if (!list) return false;
  // The copy is made under the lock, so the caller can use it while other threads change the list.
  std::lock_guard<std::mutex> lock(list->mutex);
  if (index < 0 || index >= static_cast<int>(list->images.size())) return false;
  out->cx = list->cx;
  out->cy = list->cy;
  out->argb = list->images[index];
  return true;
}

bool IconPixelsOf(HICON icon, IconPixels* out) {
  auto found = Icons().Get(icon);
  if (!found) return false;
  *out = found->pixels;
  return true;
}

int OverlayImage(HIMAGELIST handle, int overlay) {
  auto list = Lists().Get(handle);
  // Bad handles and numbers outside 1 to 15 answer like an unset overlay, so the result can go
  // straight to ImageListPixels.
  if (!list || overlay < 1 || overlay > 15) return -1;
  std::lock_guard<std::mutex> lock(list->mutex);
  return list->overlays[overlay];
}

}  // namespace win::ui

#include "platform/ui/imagelist_internal.h"

namespace win::ui {

QImage ComposeItemImage(HIMAGELIST state_list, int state_index, HIMAGELIST list, int image, int overlay) {
  IconPixels state, main, top;
  // A negative state index means the item has no state image.
  const bool has_state = state_index >= 0 && ImageListPixels(state_list, state_index, &state);
  int list_cx = 0, list_cy = 0;
  const bool has_list = list && ImageList_GetIconSize(list, &list_cx, &list_cy);
  const bool has_main = has_list && ImageListPixels(list, image, &main);
  const bool has_top = has_list && overlay > 0 && ImageListPixels(list, OverlayImage(list, overlay), &top);
  // With neither part to show, the result is a null image.
  if (!has_state && !has_list) return {};
  // The state image stands to the left of the list's image. A 16 by 16 state beside a 32 by 32
  // list gives a picture of 48 by 32, with the state at (0, 8) and the image at (16, 0).
  const int width = (has_state ? state.cx : 0) + (has_list ? list_cx : 0);
  const int height = std::max(has_state ? state.cy : 0, has_list ? list_cy : 0);
  QImage picture(width, height, QImage::Format_ARGB32);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  int x = 0;
  if (has_state) {
    painter.drawImage(0, (height - state.cy) / 2, ToImage(state));
    x = state.cx;
  }
  // The list keeps its place when an item has no image, so labels line up.
  if (has_main) painter.drawImage(x, (height - main.cy) / 2, ToImage(main));
  // Painted last and at the same place as the main image, so it lies on top of it.
  if (has_top) painter.drawImage(x, (height - top.cy) / 2, ToImage(top));
  return picture;
}

QImage IconImage(HICON icon) {
  IconPixels pixels;
  // A handle that is not an icon gives a null image.
  if (!IconPixelsOf(icon, &pixels)) return {};
  return ToImage(pixels);
}

}  // namespace win::ui
