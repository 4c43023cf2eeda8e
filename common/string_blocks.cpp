/*
 * Moves sets of UTF-16 texts into single heap blocks and reads them back with every text reference
 * held as a 32-bit byte offset. Module info blocks keep offsets from the block's start, shifted by
 * a base; result blocks keep offsets from a string area behind the items. The reading side checks
 * lengths first, then each offset through TextLengthAt, and only then writes a slot or hands out
 * addresses. The building side adds up sizes in 64 bits, refuses totals above 32 bits, allocates
 * once and fills the texts in order. No state is kept between calls.
 */
#include "common/string_blocks.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace orvex {
namespace {

constexpr std::uint32_t kModuleInfoFixed = 8;  // size and base
constexpr std::uint32_t kResultHeader = sizeof(ResultBlock);
constexpr std::uint32_t kPackedItem = sizeof(PackedResultItem);
// Zero bytes kept behind the spare room; total_size counts neither of them.
constexpr std::size_t kPackMargin = 8;

// Slots that the header's size covers.
int ValidSlots(const ModuleInfoBlock* block) {
  // A size beyond the full header is cut to 648, so the slot count never exceeds 160. A size of 20
  // gives (20 - 8) / 4 = 3 slots; a partly covered slot does not count.
  std::uint32_t size = block->size < kModuleInfoHeaderSize ? block->size : kModuleInfoHeaderSize;
  if (size < kModuleInfoFixed) return 0;
  return static_cast<int>((size - kModuleInfoFixed) / sizeof(std::uint32_t));
}

// What rebasing adds: (0 - base), rounded down to an even number.
std::uint32_t RebaseDelta(std::uint32_t base) {
  // Rounding goes downward, not toward zero: base 5 gives -5, which becomes -6, so a slot holding
  // 1006 names offset 1000. The cast wraps the negative value, and the later 32-bit addition wraps
  // it back.
  std::int64_t delta = -static_cast<std::int64_t>(base);
  return static_cast<std::uint32_t>(delta & ~static_cast<std::int64_t>(1));
}

// Characters of the terminated text at `offset` bytes into [data, data +
// length); -1 when the offset is odd, outside, or no terminator follows.
std::int64_t TextLengthAt(const unsigned char* data, std::uint64_t length, std::uint64_t offset) {
  if (offset % 2 != 0 || offset >= length) return -1;
  // p never passes length, so the unsigned subtraction cannot wrap. A single byte left at the end
  // cannot hold a terminator and ends the search.
  for (std::uint64_t p = offset; length - p >= 2; p += 2) {
    WCHAR c;
    std::memcpy(&c, data + p, sizeof c);
    if (c == 0) return static_cast<std::int64_t>((p - offset) / 2);
  }
  return -1;
}

// The offsets the valid, non-null slots take after rebasing; false when one
// is unusable.
bool CheckedSlotOffsets(const ModuleInfoBlock* block, std::uint32_t length,
                        std::uint32_t offsets[kModuleInfoSlots]) {
  // The size and base fields must lie inside the block before ValidSlots and RebaseDelta read
  // them.
  if (length < kModuleInfoFixed) return false;
  int valid = ValidSlots(block);
  if (kModuleInfoFixed + valid * sizeof(std::uint32_t) > length) return false;
  std::uint32_t delta = RebaseDelta(block->base);
  const auto* bytes = reinterpret_cast<const unsigned char*>(block);
  for (int i = 0; i < kModuleInfoSlots; ++i) {
    // An offset of 0 tells the callers that the slot has no text.
    offsets[i] = 0;
    if (i >= valid || block->text[i] == 0) continue;
    std::uint32_t offset = block->text[i] + delta;
    if (TextLengthAt(bytes, length, offset) < 0) return false;
    offsets[i] = offset;
  }
  return true;
}

std::size_t TextLength(const WCHAR* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

}  // namespace

bool RebaseModuleInfo(ModuleInfoBlock* block, std::uint32_t length) {
  if (!block) return false;
  // All offsets are worked out and checked before the first write, which is what leaves a refused
  // block unchanged. A block with base 0 is still checked, though nothing in it needs changing.
  std::uint32_t offsets[kModuleInfoSlots];
  if (!CheckedSlotOffsets(block, length, offsets)) return false;
  if (block->base == 0) return true;
  int valid = ValidSlots(block);
  for (int i = 0; i < valid; ++i)
    if (block->text[i] != 0) block->text[i] = offsets[i];
  block->base = 0;
  return true;
}

ModuleInfoBlock* CopyModuleInfo(const ModuleInfoBlock* block, std::uint32_t length,
                                std::uint32_t* copy_length) {
  if (!block) return nullptr;
  std::uint32_t offsets[kModuleInfoSlots];
  if (!CheckedSlotOffsets(block, length, offsets)) return nullptr;
  const auto* source = reinterpret_cast<const unsigned char*>(block);
  // Sized exactly, so the copy never needs shrinking.
  std::uint64_t total = kModuleInfoHeaderSize + sizeof(WCHAR);
  // The + 1 turns the -1 to n result into a count with terminator. With a single text of two
  // characters the total is 650 + 6 = 656. Two slots that name the same text get a copy each.
  for (int i = 0; i < kModuleInfoSlots; ++i)
    if (offsets[i]) total += (TextLengthAt(source, length, offsets[i]) + 1) * sizeof(WCHAR);
  // The offsets and the reported length are 32 bits wide, so a larger total could not be
  // described.
  if (total > UINT32_MAX) return nullptr;
  auto* copy = static_cast<ModuleInfoBlock*>(std::malloc(total));
  if (!copy) return nullptr;
  auto* bytes = reinterpret_cast<unsigned char*>(copy);
  copy->size = kModuleInfoHeaderSize;
  copy->base = 0;
  // malloc leaves the memory unset, so the shared empty string at offset 648 has to be written.
  // The first real text follows it at 650.
  std::memset(bytes + kModuleInfoHeaderSize, 0, sizeof(WCHAR));
  std::uint32_t at = kModuleInfoHeaderSize + sizeof(WCHAR);
  for (int i = 0; i < kModuleInfoSlots; ++i) {
    if (!offsets[i]) {
      copy->text[i] = kModuleInfoHeaderSize;
      continue;
    }
    std::size_t n = (TextLengthAt(source, length, offsets[i]) + 1) * sizeof(WCHAR);
    // The checked offset already includes the rebasing, so the source may have any base and is not
    // modified.
    std::memcpy(bytes + at, source + offsets[i], n);
    copy->text[i] = at;
    at += static_cast<std::uint32_t>(n);
  }
  if (copy_length) *copy_length = static_cast<std::uint32_t>(total);
  return copy;
}

ModuleInfoBlock* BuildModuleInfo(const WCHAR* const* texts, int count, std::uint32_t* length) {
  if (count < 0 || count > kModuleInfoSlots || (count > 0 && !texts)) return nullptr;
  std::uint64_t total = kModuleInfoHeaderSize + sizeof(WCHAR);
  for (int i = 0; i < count; ++i)
    if (texts[i]) total += (TextLength(texts[i]) + 1) * sizeof(WCHAR);
  if (total > UINT32_MAX) return nullptr;
  // The zeroed memory supplies both the null slots and the empty string at offset 648, so only
  // slots with a text are written below.
  auto* block = static_cast<ModuleInfoBlock*>(std::calloc(1, total));
  if (!block) return nullptr;
  auto* bytes = reinterpret_cast<unsigned char*>(block);
  block->size = kModuleInfoHeaderSize;
  block->base = 0;
  std::uint32_t at = kModuleInfoHeaderSize + sizeof(WCHAR);
  for (int i = 0; i < count; ++i) {
    if (!texts[i]) continue;
    std::size_t n = (TextLength(texts[i]) + 1) * sizeof(WCHAR);
    std::memcpy(bytes + at, texts[i], n);
    block->text[i] = at;
    at += static_cast<std::uint32_t>(n);
  }
  if (length) *length = static_cast<std::uint32_t>(total);
  return block;
}

const WCHAR* ModuleInfoText(const ModuleInfoBlock* block, int slot) {
  if (!block || slot < 0 || slot >= ValidSlots(block) || block->text[slot] == 0) return nullptr;
  // Applying the delta here lets a checked block be read without first being brought to base 0.
  // The offset itself is not checked again.
  std::uint32_t offset = block->text[slot] + RebaseDelta(block->base);
  return reinterpret_cast<const WCHAR*>(reinterpret_cast<const unsigned char*>(block) + offset);
}

ResultBlock* PackResultBlock(const ResultItem* items, std::uint32_t count, const WCHAR* strings,
                             std::uint32_t strings_length, std::uint32_t spare,
                             std::uint32_t flags) {
  if (count > 0 && !items) return nullptr;
  const bool have_area = strings != nullptr;
  // With no area to copy, the texts can only come from the items' own pointers.
  if (!have_area) flags |= kResultCollectStrings;
  const bool collect = (flags & kResultCollectStrings) != 0;
  const bool fields_are_offsets = (flags & kResultItemsHoldOffsets) != 0;
  // Without flag 4 the fields may still be null; with it they need an area.
  if (fields_are_offsets && !have_area) return nullptr;
  const std::uint64_t area_bytes = have_area ? std::uint64_t{strings_length} * sizeof(WCHAR) : 0;

  // The text a field names in the caller's items, or null for none; false
  // when it names something outside the given area.
  auto source_text = [&](const WCHAR* field, const WCHAR** text, std::uint64_t* offset) {
    *text = nullptr;
    if (fields_are_offsets) {
      // The field is a number in pointer form here and must not be dereferenced. Zero is an
      // ordinary offset, not a missing text.
      auto off = reinterpret_cast<std::uintptr_t>(field);
      if (TextLengthAt(reinterpret_cast<const unsigned char*>(strings), area_bytes, off) < 0)
        return false;
      *offset = off;
      *text = strings + off / sizeof(WCHAR);
      return true;
    }
    // A null field keeps the caller's offset of 0, the start of the area.
    if (!field) return true;
    *text = field;
    // Only a whole-area copy needs the text to lie inside the area, since its position there
    // becomes the stored offset. When collecting, the pointer may lead anywhere, because the text
    // itself is copied.
    if (have_area && !collect) {
      auto p = reinterpret_cast<std::uintptr_t>(field);
      auto start = reinterpret_cast<std::uintptr_t>(strings);
      if (p < start || p - start >= area_bytes) return false;
      *offset = p - start;
      if (TextLengthAt(reinterpret_cast<const unsigned char*>(strings), area_bytes, *offset) < 0)
        return false;
    }
    return true;
  };

  // In characters. With a caller's area this is also the ceiling for collected texts; without one
  // it is measured: one for the leading empty string plus each non-empty text with its terminator,
  // so a lone "ab" needs 1 + 3 = 4.
  std::uint64_t area_length = strings_length;
  if (!have_area) {
    area_length = 1;
    for (std::uint32_t i = 0; i < count; ++i)
      for (const WCHAR* field : {items[i].object, items[i].infection, items[i].status}) {
        std::size_t n = TextLength(field);
        if (n) area_length += n + 1;
      }
  }
  if (collect && area_length == 0) return nullptr;  // no room even for the empty string
  // Two items give 28 + 2 x 32 = 92. The 64-bit arithmetic keeps a huge count from wrapping before
  // the limit check below.
  const std::uint64_t strings_offset = kResultHeader + std::uint64_t{kPackedItem} * count;
  const std::uint64_t allocation =
      strings_offset + area_length * sizeof(WCHAR) + spare + kPackMargin;
  // Passing this check also guarantees that each 32-bit size and offset stored below fits.
  if (allocation > UINT32_MAX) return nullptr;
  auto* block = static_cast<ResultBlock*>(std::calloc(1, allocation));
  if (!block) return nullptr;
  auto* bytes = reinterpret_cast<unsigned char*>(block);
  block->flags = (flags & 7u) | kResultStoreOffsets | kResultBlockPacked;
  block->count = count;
  block->items_offset = kResultHeader;
  block->item_size = kPackedItem;
  block->strings_offset = static_cast<std::uint32_t>(strings_offset);
  auto* area = reinterpret_cast<WCHAR*>(bytes + strings_offset);

  std::uint64_t used = 0;  // characters of the area in use
  if (collect) {
    area[0] = 0;
    used = 1;
  } else {
    std::memcpy(area, strings, area_bytes);
    used = strings_length;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    PackedResultItem packed{};
    packed.parent = items[i].parent;
    std::memcpy(packed.words, items[i].words, sizeof packed.words);
    const WCHAR* fields[3] = {items[i].object, items[i].infection, items[i].status};
    std::uint32_t* outs[3] = {&packed.object, &packed.infection, &packed.status};
    for (int f = 0; f < 3; ++f) {
      const WCHAR* text;
      std::uint64_t offset = 0;
      if (!source_text(fields[f], &text, &offset)) {
        std::free(block);
        return nullptr;
      }
      // The area was copied unchanged, so a position in the caller's area is also the position in
      // the block.
      if (!collect) {
        *outs[f] = static_cast<std::uint32_t>(offset);
        continue;
      }
      std::size_t n = TextLength(text);
      if (n == 0) {
        *outs[f] = 0;  // the area's empty string
        continue;
      }
      // used starts at 1 and never exceeds area_length, so the subtraction cannot wrap. This can
      // fail only with a caller's area, as a measured one fits exactly.
      if (area_length - used < n + 1) {
        std::free(block);
        return nullptr;
      }
      std::memcpy(area + used, text, (n + 1) * sizeof(WCHAR));
      *outs[f] = static_cast<std::uint32_t>(used * sizeof(WCHAR));
      // used counts characters while stored offsets count bytes: after the empty string the first
      // text lands at byte 2, and if it is "ab" the next one lands at (1 + 3) x 2 = 8.
      used += n + 1;
    }
    std::memcpy(bytes + kResultHeader + std::uint64_t{kPackedItem} * i, &packed, sizeof packed);
  }
  block->strings_length = static_cast<std::uint32_t>(used);
  block->total_size = static_cast<std::uint32_t>(strings_offset + used * sizeof(WCHAR));
  // Collecting may fill less than the caller's strings_length; 40 characters used of 100 give back
  // 120 bytes. If realloc fails, the larger block is still valid and is returned.
  std::size_t final_size = std::size_t{block->total_size} + spare + kPackMargin;
  if (final_size < allocation) {
    if (void* smaller = std::realloc(block, final_size)) block = static_cast<ResultBlock*>(smaller);
  }
  return block;
}

bool RebaseResultBlock(const ResultBlock* block, std::uint32_t length,
                       std::vector<ResultItem>* items) {
  // Cleared first, so each early return leaves the caller with no items.
  items->clear();
  if (!block || length < kResultHeader) return false;
  const std::uint64_t total = block->total_size;
  if (total < kResultHeader || total > length) return false;
  if (block->item_size != kPackedItem) return false;
  // The product is taken in 64 bits, so a forged or damaged count cannot wrap around and pass.
  // This check also bounds the reserve below.
  if (block->items_offset < kResultHeader ||
      block->items_offset + std::uint64_t{kPackedItem} * block->count > total)
    return false;
  const std::uint64_t area_bytes = std::uint64_t{block->strings_length} * sizeof(WCHAR);
  if (block->strings_offset + area_bytes > total) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(block);
  const unsigned char* area = bytes + block->strings_offset;
  // Items gather in a local list and reach the caller only when every text has passed.
  std::vector<ResultItem> out;
  out.reserve(block->count);
  for (std::uint32_t i = 0; i < block->count; ++i) {
    PackedResultItem packed;
    // Copied out rather than read in place, since items_offset need not be aligned for the
    // structure.
    std::memcpy(&packed, bytes + block->items_offset + std::uint64_t{kPackedItem} * i,
                sizeof packed);
    ResultItem item{};
    const std::uint32_t offsets[3] = {packed.object, packed.infection, packed.status};
    const WCHAR** fields[3] = {&item.object, &item.infection, &item.status};
    for (int f = 0; f < 3; ++f) {
      // Offset 0 is checked like the others, so an empty string area refuses any block that has
      // items.
      if (TextLengthAt(area, area_bytes, offsets[f]) < 0) return false;
      *fields[f] = reinterpret_cast<const WCHAR*>(area + offsets[f]);
    }
    item.parent = packed.parent;
    std::memcpy(item.words, packed.words, sizeof item.words);
    out.push_back(item);
  }
  *items = std::move(out);
  return true;
}

}  // namespace orvex
