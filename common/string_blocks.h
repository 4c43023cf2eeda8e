// Blocks that carry many UTF-16 strings in one contiguous allocation, so
// that they can cross a process (a transport reply, a plug-in call, a log
// record) and be read at the receiving address after one fix-up pass.
//
// Wherever such a block can leave the process, a string is kept as a 32-bit
// offset, never as an address: ModuleInfoBlock slots are offsets from the
// block's start (plus its `base`), ResultBlock string fields offsets from
// the start of its string area. Every fix-up checks each offset against the
// block's length and refuses the block when one points past its end.
// Blocks are allocated with std::malloc; the caller frees them with
// std::free.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result_records.h"
#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

constexpr int kModuleInfoSlots = 160;  // 0-79 short texts, 80-159 sentence forms
constexpr std::uint32_t kModuleInfoHeaderSize = 648;

// A slot value of 0 means no text; any other value v names the text at byte
// offset v - base from the block's start. A block at rest has base 0.
struct ModuleInfoBlock {
  std::uint32_t size;  // header bytes that are valid; slots beyond are absent
  std::uint32_t base;
  std::uint32_t text[kModuleInfoSlots];
  // The strings follow, beginning with one empty string.
};
static_assert(sizeof(ModuleInfoBlock) == kModuleInfoHeaderSize);

// Brings the slots to base 0, adding (0 - base) rounded down to an even
// number to every non-null valid slot. False, with the block unchanged, when
// `length` (the block's bytes) cannot hold the header or a slot would name
// a text that is odd, outside the block or not terminated within it.
bool RebaseModuleInfo(ModuleInfoBlock* block, std::uint32_t length);

// A compact copy: a full header (size 648, base 0), one empty string, then
// the texts of every valid, non-null slot of the source; slots that are null
// or beyond the source's size name the empty string. `copy_length` (may be
// null) receives the copy's bytes. Null when memory runs out or the source
// fails the checks of RebaseModuleInfo.
ModuleInfoBlock* CopyModuleInfo(const ModuleInfoBlock* block, std::uint32_t length,
                                std::uint32_t* copy_length);

// A new block (size 648, base 0) holding texts[0..count-1] in slots
// 0..count-1 (a null text leaves its slot null). Null when memory runs out
// or count is beyond 160.
ModuleInfoBlock* BuildModuleInfo(const WCHAR* const* texts, int count, std::uint32_t* length);

// The text of a slot of a block whose offsets have been checked
// (RebaseModuleInfo, CopyModuleInfo, BuildModuleInfo); null for a null or
// absent slot.
const WCHAR* ModuleInfoText(const ModuleInfoBlock* block, int slot);

// ResultItem (common/result_records.h) is the in-process form: its three
// text pointers widen to 64 bits on a 64-bit host. The packed form below
// keeps them as 32-bit offsets.
static_assert(sizeof(ResultItem) == (sizeof(void*) == 8 ? 48 : 32));

// An item inside a ResultBlock: offsets in bytes from the string area.
struct PackedResultItem {
  std::uint32_t object;
  std::uint32_t infection;
  std::uint32_t status;
  std::int32_t parent;
  std::uint32_t words[4];
};
static_assert(sizeof(PackedResultItem) == 32);

constexpr std::uint32_t kResultStoreOffsets = 1;
constexpr std::uint32_t kResultCollectStrings = 2;
constexpr std::uint32_t kResultItemsHoldOffsets = 4;
constexpr std::uint32_t kResultBlockPacked = 0x10000;

struct ResultBlock {
  std::uint32_t total_size;      // header, items and strings, in bytes
  std::uint32_t flags;           // packing flags 1, 2, 4 and 0x10000
  std::uint32_t count;
  std::uint32_t items_offset;    // 28
  std::uint32_t item_size;       // 32
  std::uint32_t strings_length;  // in characters
  std::uint32_t strings_offset;  // 28 + 32 x count
  // PackedResultItem items[count], then the string area (an empty string
  // first).
};
static_assert(sizeof(ResultBlock) == 28);

// Packs the items and their strings into a new heap block with `spare`
// bytes after its total size. Flags: 2 collects the strings from the items
// (forced without a string area); 4 says the items' string fields hold byte
// offsets into `strings` (cast to pointers) instead of addresses. Without 2,
// `strings` (strings_length characters) is copied whole and the fields must
// point into it. The stored fields are always offsets, so the stored flags
// always carry 1. Null when memory runs out, when the strings do not fit the
// given length, or when a field points outside the given area.
ResultBlock* PackResultBlock(const ResultItem* items, std::uint32_t count, const WCHAR* strings,
                             std::uint32_t strings_length, std::uint32_t spare,
                             std::uint32_t flags);

// The items of a received block (`length` bytes) with their texts as
// addresses inside the block, which must stay alive while they are used.
// False, with `items` empty, when the header, an item or a string offset
// reaches past the block's total size or `length`, or a text is not
// terminated inside the string area.
bool RebaseResultBlock(const ResultBlock* block, std::uint32_t length,
                       std::vector<ResultItem>* items);

}  // namespace orvex
