// The skin's resource formats: a window's look (the "LAYOUT" resource, a
// SkinLayout head and its SkinControl records), the shared table of caption
// and button texts (the "BUTTONS" resource of LayoutEntry records) and a
// dialog class's list of skin buttons (SkinButtonEntry). Every reader is
// bounded by the resource's size; the writers make what the readers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::console {

// Feature flags of a layout.
constexpr std::uint32_t kSkinBitmaps = 0x001;
constexpr std::uint32_t kSkinNinePart = 0x002;
constexpr std::uint32_t kSkinColours = 0x004;
constexpr std::uint32_t kSkinSizeLimits = 0x008;
constexpr std::uint32_t kSkinControlTable = 0x010;
constexpr std::uint32_t kSkinResizable = 0x020;
constexpr std::uint32_t kSkinCaptionDrag = 0x040;
constexpr std::uint32_t kSkinDragAnywhere = 0x080;
constexpr std::uint32_t kSkinBorderSizes = 0x100;
constexpr std::uint32_t kSkinBitmapHandles = 0x200;
constexpr std::uint32_t kSkinAllFeatures = 0xFFFFFFFFu;

// Colour indexes of a layout.
constexpr int kSkinColourCount = 7;
constexpr int kSkinBackground = 0;
constexpr int kSkinText = 1;
constexpr int kSkinFrameColour = 6;
// Bit 30 of the background colour: transparent.
constexpr std::uint32_t kSkinTransparent = 0x40000000;

// Anchor flags of a control record.
constexpr std::uint32_t kAnchorLeftMask = 0x003;
constexpr std::uint32_t kAnchorTopMask = 0x00C;
constexpr std::uint32_t kAnchorRightMask = 0x030;
constexpr std::uint32_t kAnchorBottomMask = 0x0C0;
constexpr std::uint32_t kAnchorAlignRight = 0x100;
constexpr std::uint32_t kAnchorAlignBottom = 0x200;
constexpr std::uint32_t kAnchorKeepPlace = 0x10000;
constexpr std::uint32_t kAnchorKeepSize = 0x20000;
constexpr std::uint32_t kAnchorKeepBorder = 0x40000;
constexpr std::uint32_t kAnchorRoundRect = 0x80000;
constexpr std::uint32_t kAnchorHide = 0x100000;

struct SkinControl {
  std::uint32_t control_id;
  std::int32_t x;
  std::int32_t y;
  std::int32_t width;   // or the right offset
  std::int32_t height;  // or the bottom offset
  std::uint32_t anchor;
  std::int32_t ellipse_width;
  std::int32_t ellipse_height;
};
static_assert(sizeof(SkinControl) == 32);

// The head of a "LAYOUT" resource; `control_count` SkinControl records
// follow it.
struct SkinLayout {
  std::uint32_t flags;
  std::uint32_t colours[kSkinColourCount];  // below 0 (as i32): none
  std::int32_t min_width;
  std::int32_t min_height;
  std::int32_t max_width;
  std::int32_t max_height;
  std::int32_t width;   // -1 keep
  std::int32_t height;  // -1 keep
  std::int32_t border_width;
  std::int32_t caption_height;
  std::uint32_t bitmaps[8];  // ids, or handles with kSkinBitmapHandles
  std::uint32_t control_count;
};
static_assert(sizeof(SkinLayout) == 100);
static_assert(offsetof(SkinLayout, min_width) == 32 && offsetof(SkinLayout, width) == 48 &&
              offsetof(SkinLayout, border_width) == 56 && offsetof(SkinLayout, bitmaps) == 64 &&
              offsetof(SkinLayout, control_count) == 96);

// Bitmap slots of a layout.
enum SkinBitmapSlot {
  kTopLeft = 0,  // or the whole window's picture
  kTopRight,
  kBottomLeft,
  kBottomRight,
  kTopEdge,
  kBottomEdge,
  kLeftEdge,
  kRightEdge,
};

inline bool SkinColourIsNone(std::uint32_t colour) { return static_cast<std::int32_t>(colour) < 0; }

// A whole "LAYOUT" resource as the program holds it.
struct SkinLayoutRecord {
  SkinLayout head{};
  std::vector<SkinControl> controls;
};

// False (the window stays plain) for a resource shorter than the head or
// one whose control count runs past its end.
bool ParseSkinLayout(const std::uint8_t* data, std::size_t size, SkinLayoutRecord* layout);
// The resource bytes; the head's control count is the records'.
std::vector<std::uint8_t> WriteSkinLayout(const SkinLayoutRecord& layout);

// Kinds and keys of the shared table.
constexpr std::int32_t kLayoutAny = -1;
constexpr std::int32_t kLayoutCaptionKind = 0x10000;

// Flags of a LayoutEntry.
constexpr std::uint32_t kEntryTextOnImage = 0x1;
constexpr std::uint32_t kEntryTextOnParent = 0x2;
constexpr std::uint32_t kEntryTextInTooltip = 0x4;
constexpr std::uint32_t kEntryNoLabel = 0x8;
constexpr std::uint32_t kEntryCentreX = 0x100;
constexpr std::uint32_t kEntryCentreY = 0x200;
constexpr std::uint32_t kEntryRight = 0x400;
constexpr std::uint32_t kEntryBottom = 0x800;
constexpr std::uint32_t kEntryBaseline = 0x1000;
constexpr std::uint32_t kEntryBold = 0x10000;
constexpr std::uint32_t kEntryItalic = 0x20000;
constexpr std::uint32_t kEntryUnderline = 0x40000;
constexpr std::uint32_t kEntryStrikeOut = 0x80000;
constexpr std::uint32_t kEntryOutlineClip = 0x100000;

constexpr std::size_t kFaceNameChars = 32;

struct LayoutEntry {
  std::int32_t dialog_id;   // -1 any; 0 ends the table
  std::int32_t control_id;  // or kind; -1 any
  std::int32_t key;
  std::uint32_t flags;
  std::int32_t x;
  std::int32_t y;
  std::uint32_t text_colours[5];
  std::int32_t font_height;
  char16_t face_name[kFaceNameChars];  // not always terminated
};
static_assert(sizeof(LayoutEntry) == 112);
static_assert(offsetof(LayoutEntry, text_colours) == 24 && offsetof(LayoutEntry, font_height) == 44 &&
              offsetof(LayoutEntry, face_name) == 48);

// The records of a "BUTTONS" resource up to the one with dialog id 0 or the
// resource's end (a cut record at the end is not taken).
std::vector<LayoutEntry> ParseLayoutTable(const std::uint8_t* data, std::size_t size);
// The resource bytes, the ending record included.
std::vector<std::uint8_t> WriteLayoutTable(const std::vector<LayoutEntry>& entries);
// The first record that matches all three exactly, else the last whose key
// matches with the dialog id equal or -1 and the control id equal or -1;
// null when none.
const LayoutEntry* FindLayoutEntry(const std::vector<LayoutEntry>& table, std::int32_t dialog_id,
                                   std::int32_t control_id, std::int32_t key);
// The face name up to its terminator, at most 32 characters.
std::u16string LayoutFaceName(const LayoutEntry& entry);

// One skin button of a dialog class; a class's table ends with control id 0.
struct SkinButtonEntry {
  std::uint32_t control_id;
  std::uint32_t caption_id;  // 0: the control's own text without '&'
  std::uint32_t tooltip_id;  // 0: none
  std::uint32_t images[5];   // "GIF" ids with the top bit, 0 none
};
static_assert(sizeof(SkinButtonEntry) == 32);

// The top bit that marks a "GIF" resource id.
constexpr std::uint32_t kGifImage = 0x80000000u;

}  // namespace orvex::console
