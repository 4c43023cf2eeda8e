/*
 * Checks two kinds of text block that one side builds and another reads at a different address.
 * Because of the move, texts are found by offsets: a module info block counts them in bytes from
 * its own start, a result block in bytes from the start of its string area. The tests build a
 * block, copy its bytes with Moved, rebase the copy and read the texts there. Other tests damage a
 * block and expect a refusal that leaves the block unchanged or the output list empty.
 */
#include "common/string_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvex;

// The blocks are released with free, so a plain unique_ptr, which uses delete, would not match.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Heap = std::unique_ptr<T, Freer>;

// Copies the four bytes, so the place need not be aligned. The result is in the machine's byte
// order; on a little-endian machine its low half is the first UTF-16 character there.
std::uint32_t Word(const void* block, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + at, 4);
  return v;
}

// The block's bytes moved to a buffer elsewhere, as a receiver gets them.
std::vector<unsigned char> Moved(const void* block, std::size_t length) {
  std::vector<unsigned char> copy(length);
  std::memcpy(copy.data(), block, length);
  return copy;
}

TEST(ModuleInfoBlock, LayoutAndReadBack) {
  static_assert(offsetof(ModuleInfoBlock, size) == 0);
  static_assert(offsetof(ModuleInfoBlock, base) == 4);
  static_assert(offsetof(ModuleInfoBlock, text) == 8);
  // Slots 3 to 79 are null as well, since missing initializers are zero.
  const WCHAR* texts[81] = {u"ORVEX", nullptr, u"Сканер"};
  texts[80] = u"Антивирусная программа ORVEX";
  std::uint32_t length = 0;
  Heap<ModuleInfoBlock> block(BuildModuleInfo(texts, 81, &length));
  ASSERT_TRUE(block);
  // Eight bytes of header and 160 slots of four bytes give 8 + 640 = 648. Slot 80 is therefore at
  // 8 + 4 * 80 = 328.
  EXPECT_EQ(Word(block.get(), 0), 648u);
  EXPECT_EQ(Word(block.get(), 4), 0u);
  EXPECT_EQ(Word(block.get(), 8 + 4), 0u);  // slot 1: no text
  std::uint32_t slot0 = Word(block.get(), 8);
  std::uint32_t slot80 = Word(block.get(), 328);
  // The empty string sits at 648 itself, so the first text has to come after it.
  EXPECT_GT(slot0, 648u);
  EXPECT_LT(slot80, length);
  EXPECT_EQ(Word(block.get(), 648) & 0xFFFF, 0u);  // the leading empty string

  auto moved = Moved(block.get(), length);
  auto* received = reinterpret_cast<ModuleInfoBlock*>(moved.data());
  ASSERT_TRUE(RebaseModuleInfo(received, length));
  EXPECT_EQ(std::u16string(ModuleInfoText(received, 0)), u"ORVEX");
  EXPECT_EQ(ModuleInfoText(received, 1), nullptr);
  EXPECT_EQ(std::u16string(ModuleInfoText(received, 2)), u"Сканер");
  EXPECT_EQ(std::u16string(ModuleInfoText(received, 80)), u"Антивирусная программа ORVEX");
}

TEST(ModuleInfoBlock, RebaseFromAnotherBase) {
  const WCHAR* texts[] = {u"FGRD", u"Файловый монитор"};
  std::uint32_t length = 0;
  Heap<ModuleInfoBlock> block(BuildModuleInfo(texts, 2, &length));
  ASSERT_TRUE(block);
  // As a writer that kept addresses valid at 0x00A01000 would send it.
  const std::uint32_t writer_base = 0x00A01000;
  block->base = writer_base;
  // A slot holds base plus offset. Rebasing takes the base off and sets it to 0, so slot 0 goes
  // back to offset0. A null slot has to be skipped, because 0 - 0x00A01000 would wrap round to a
  // large false offset.
  block->text[0] += writer_base;
  block->text[1] += writer_base;
  std::uint32_t offset0 = block->text[0] - writer_base;
  auto moved = Moved(block.get(), length);
  auto* received = reinterpret_cast<ModuleInfoBlock*>(moved.data());
  ASSERT_TRUE(RebaseModuleInfo(received, length));
  EXPECT_EQ(received->base, 0u);
  EXPECT_EQ(received->text[0], offset0);
  EXPECT_EQ(std::u16string(ModuleInfoText(received, 1)), u"Файловый монитор");
  EXPECT_EQ(received->text[2], 0u);  // null slots stay null
}

TEST(ModuleInfoBlock, RebaseAtItsBaseChangesNothing) {
  const WCHAR* texts[] = {u"ORVEX"};
  std::uint32_t length = 0;
  Heap<ModuleInfoBlock> block(BuildModuleInfo(texts, 1, &length));
  ASSERT_TRUE(block);
  auto before = Moved(block.get(), length);
  // The base is 0 already, so nothing is taken off and the block must stay the same to the byte.
  ASSERT_TRUE(RebaseModuleInfo(block.get(), length));
  EXPECT_EQ(std::memcmp(before.data(), block.get(), length), 0);
}

TEST(ModuleInfoBlock, RefusesOffsetsOutsideTheBlock) {
  const WCHAR* texts[] = {u"ORVEX", u"Сканер"};
  std::uint32_t length = 0;
  Heap<ModuleInfoBlock> block(BuildModuleInfo(texts, 2, &length));
  ASSERT_TRUE(block);
  // A zero value or length means that the block's own is kept. The loop fills in the row "past the
  // end" with the block's length, the first offset outside it. 649 lies inside the block but would
  // split a two-byte character.
  struct Case {
    const char* what;
    int slot;
    std::uint32_t value;
    std::uint32_t length;
  } cases[] = {
      {"past the end", 1, 0, 0},
      {"far past the end", 1, 0xFFFFFF00u, 0},
      {"odd", 0, 649, 0},
      {"not terminated before the end", 1, 0, 2},
      {"block shorter than its header", 0, 0, 100},
  };
  for (const Case& c : cases) {
    auto bytes = Moved(block.get(), length);
    auto* b = reinterpret_cast<ModuleInfoBlock*>(bytes.data());
    std::uint32_t use_length = length;
    if (c.value) b->text[c.slot] = c.value;
    if (std::string(c.what) == "past the end") b->text[c.slot] = length;
    if (c.length == 2) use_length = length - 2;  // cut off the last terminator
    if (c.length == 100) use_length = 100;
    // A refusal partway through the slots must not leave the block half changed, so all bytes are
    // compared.
    auto untouched = bytes;
    EXPECT_FALSE(RebaseModuleInfo(b, use_length)) << c.what;
    EXPECT_EQ(bytes, untouched) << c.what;
    EXPECT_EQ(CopyModuleInfo(b, use_length, nullptr), nullptr) << c.what;
  }
}

TEST(ModuleInfoBlock, CopyOfAShortHeaderKeepsOnlyItsSlots) {
  const WCHAR* texts[kModuleInfoSlots] = {};
  texts[0] = u"ORVEX";
  texts[79] = u"последний";
  texts[80] = u"не копируется";
  std::uint32_t length = 0;
  Heap<ModuleInfoBlock> block(BuildModuleInfo(texts, kModuleInfoSlots, &length));
  ASSERT_TRUE(block);
  // (328 - 8) / 4 = 80 slots, numbers 0 to 79, so slot 80 is now outside the header although its
  // text is still in the block.
  block->size = 328;
  // The copy comes to 648 + 2 + 12 + 20 = 682 bytes; the text of slot 80 takes no room in it.
  std::uint32_t copy_length = 0;
  Heap<ModuleInfoBlock> copy(CopyModuleInfo(block.get(), length, &copy_length));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size, 648u);
  EXPECT_EQ(copy->base, 0u);
  EXPECT_EQ(std::u16string(ModuleInfoText(copy.get(), 0)), u"ORVEX");
  EXPECT_EQ(std::u16string(ModuleInfoText(copy.get(), 79)), u"последний");
  // Slots that the short header lacks point to the shared empty string at 648, as do null slots
  // within it. In a block from BuildModuleInfo a null slot stays 0 and reads as null.
  for (int slot = 80; slot < kModuleInfoSlots; ++slot) {
    ASSERT_NE(ModuleInfoText(copy.get(), slot), nullptr);
    EXPECT_EQ(ModuleInfoText(copy.get(), slot)[0], 0) << slot;
    EXPECT_EQ(copy->text[slot], 648u);
  }
  EXPECT_EQ(copy->text[1], 648u);  // null slots too
  // Compact: the header, the empty string and the two texts.
  EXPECT_EQ(copy_length, 648u + 2 + 2 * (5 + 1) + 2 * (9 + 1));
  auto moved = Moved(copy.get(), copy_length);
  EXPECT_TRUE(RebaseModuleInfo(reinterpret_cast<ModuleInfoBlock*>(moved.data()), copy_length));
}

// The four words count up from the given one, 10 giving 10, 11, 12 and 13, so that swapped words
// show.
ResultItem Item(const WCHAR* object, const WCHAR* infection, const WCHAR* status, int parent,
                std::uint32_t word) {
  return ResultItem{object, infection, status, parent, {word, word + 1, word + 2, word + 3}};
}

TEST(ResultBlock, LayoutOfAPackedBlock) {
  // In memory an item starts with three native pointers. In the block each becomes a four-byte
  // offset, so a packed item has 12 + 4 + 16 = 32 bytes whatever the pointer size.
  static_assert(offsetof(ResultItem, parent) == 3 * sizeof(void*));
  ResultItem items[] = {Item(u"%NAME=\"a\"", u"@NAME=Eicar", u"%INFECTED=", -1, 10),
                        Item(u"%NAME=\"b\"", u"", u"%OK=A", 0, 20)};
  Heap<ResultBlock> block(PackResultBlock(items, 2, nullptr, 0, 0, kResultStoreOffsets | kResultCollectStrings));
  ASSERT_TRUE(block);
  EXPECT_EQ(Word(block.get(), 4), 0x10003u);
  EXPECT_EQ(Word(block.get(), 8), 2u);
  EXPECT_EQ(Word(block.get(), 12), 28u);
  EXPECT_EQ(Word(block.get(), 16), 32u);
  EXPECT_EQ(Word(block.get(), 24), 28u + 32 * 2);
  // One empty string, then each non-empty text with its terminator.
  std::uint32_t chars = 1 + 10 + 12 + 11 + 10 + 6;
  // The area's length is in characters, 50 here, while offsets and the total size are in bytes: 28
  // + 64 + 100 = 192.
  EXPECT_EQ(Word(block.get(), 20), chars);
  EXPECT_EQ(Word(block.get(), 0), 28u + 64 + 2 * chars);
  // Item 1: offsets, parent and the writer's words at their places.
  EXPECT_EQ(Word(block.get(), 28 + 32 + 4), 0u);  // empty infection: the empty string
  EXPECT_EQ(Word(block.get(), 28 + 32 + 12), 0u);  // parent 0
  // The -1 of item 0 is stored as a signed 32-bit number.
  EXPECT_EQ(Word(block.get(), 28 + 12), 0xFFFFFFFFu);
  EXPECT_EQ(Word(block.get(), 28 + 32 + 16), 20u);
  EXPECT_EQ(Word(block.get(), 28 + 32 + 28), 23u);
}

TEST(ResultBlock, PackedMovedAndRebasedReadsTheSameTexts) {
  ResultItem items[] = {Item(u"%NAME=\"C:\\архив.zip\"", u"", u"%OK=A", -1, 1),
                        Item(u"%NAME=\"вложение\"", u"@NAME=Eicar-Test-File", u"%INFECTED=", 0, 2)};
  // The 16 asks for spare room behind the block, which total_size does not count.
  Heap<ResultBlock> block(PackResultBlock(items, 2, nullptr, 0, 16, kResultStoreOffsets | kResultCollectStrings));
  ASSERT_TRUE(block);
  std::uint32_t length = block->total_size;
  // The spare bytes exist after the total size.
  std::memset(reinterpret_cast<unsigned char*>(block.get()) + length, 0xAB, 16);
  auto moved = Moved(block.get(), length);
  // Freed before the reading, so the texts can come from the moved bytes alone.
  block.reset();
  std::vector<ResultItem> out;
  // The items in out point into moved, which must outlive them.
  ASSERT_TRUE(RebaseResultBlock(reinterpret_cast<ResultBlock*>(moved.data()), length, &out));
  ASSERT_EQ(out.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::u16string(out[i].object), items[i].object);
    EXPECT_EQ(std::u16string(out[i].infection), items[i].infection);
    EXPECT_EQ(std::u16string(out[i].status), items[i].status);
    EXPECT_EQ(out[i].parent, items[i].parent);
    EXPECT_EQ(std::memcmp(out[i].words, items[i].words, sizeof out[i].words), 0);
    EXPECT_GE(reinterpret_cast<const unsigned char*>(out[i].object), moved.data());
    EXPECT_LT(reinterpret_cast<const unsigned char*>(out[i].object), moved.data() + length);
  }
}

TEST(ResultBlock, AllEmptyTextsShareTheEmptyString) {
  // Null and empty texts both end up at offset 0. The block reports kResultStoreOffsets even in
  // the round where the caller did not pass it.
  for (std::uint32_t flags : {kResultCollectStrings, kResultStoreOffsets | kResultCollectStrings}) {
    ResultItem items[] = {Item(u"", nullptr, u"", -1, 0), Item(nullptr, u"", nullptr, 0, 0)};
    Heap<ResultBlock> block(PackResultBlock(items, 2, nullptr, 0, 0, flags));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->strings_length, 1u);
    EXPECT_EQ(block->flags & kResultStoreOffsets, kResultStoreOffsets);
    for (std::size_t at = 28; at < 28 + 64; at += 32) {
      EXPECT_EQ(Word(block.get(), at), 0u);
      EXPECT_EQ(Word(block.get(), at + 4), 0u);
      EXPECT_EQ(Word(block.get(), at + 8), 0u);
    }
  }
}

TEST(ResultBlock, GivenStringAreas) {
  // An area as a received block has it: empty string, then texts.
  const WCHAR area[] = u"\0obj\0inf\0st";  // 12 characters with the final terminator
  const std::uint32_t area_length = 12;
  ResultItem by_address = Item(area + 1, area + 5, area + 9, -1, 7);
  // Byte offsets in the place of pointers: 2 is character 1, "obj", 10 is character 5, "inf", and
  // 0 is the leading empty string. They must not be followed as addresses, which is what
  // kResultItemsHoldOffsets tells the packer.
  ResultItem by_offset = Item(reinterpret_cast<const WCHAR*>(std::uintptr_t{2}),
                              reinterpret_cast<const WCHAR*>(std::uintptr_t{10}),
                              reinterpret_cast<const WCHAR*>(std::uintptr_t{0}), -1, 7);
  struct Case {
    const char* what;
    ResultItem item;
    std::uint32_t flags;
    const char16_t* status;
  } cases[] = {
      {"copied whole, addresses", by_address, 0, u"st"},
      {"copied whole, offsets", by_offset, kResultItemsHoldOffsets, u""},
      {"collected, offsets", by_offset, kResultItemsHoldOffsets | kResultCollectStrings, u""},
      {"collected, addresses", by_address, kResultCollectStrings, u"st"},
  };
  for (const Case& c : cases) {
    Heap<ResultBlock> block(PackResultBlock(&c.item, 1, area, area_length, 0, c.flags));
    ASSERT_TRUE(block) << c.what;
    std::vector<ResultItem> out;
    ASSERT_TRUE(RebaseResultBlock(block.get(), block->total_size, &out)) << c.what;
    EXPECT_EQ(std::u16string(out[0].object), u"obj") << c.what;
    EXPECT_EQ(std::u16string(out[0].infection), u"inf") << c.what;
    EXPECT_EQ(std::u16string(out[0].status), c.status) << c.what;
  }
}

TEST(ResultBlock, RefusesWhatDoesNotFit) {
  // An area of 5 characters, or 10 bytes. The three items that follow have an address outside it,
  // the offset 40, and a text that needs 22 characters with its terminator.
  const WCHAR area[] = u"\0obj";
  ResultItem outside = Item(u"elsewhere", nullptr, nullptr, -1, 0);
  EXPECT_EQ(PackResultBlock(&outside, 1, area, 5, 0, 0), nullptr);
  ResultItem past = Item(reinterpret_cast<const WCHAR*>(std::uintptr_t{40}), nullptr, nullptr, -1, 0);
  EXPECT_EQ(PackResultBlock(&past, 1, area, 5, 0, kResultItemsHoldOffsets), nullptr);
  ResultItem big = Item(u"слишком длинный текст", nullptr, nullptr, -1, 0);
  EXPECT_EQ(PackResultBlock(&big, 1, area, 5, 0, kResultCollectStrings), nullptr);
}

TEST(ResultBlock, RebaseRefusesOffsetsPastTheEnd) {
  ResultItem items[] = {Item(u"obj", u"inf", u"st", -1, 0)};
  Heap<ResultBlock> block(PackResultBlock(items, 1, nullptr, 0, 0, kResultStoreOffsets | kResultCollectStrings));
  ASSERT_TRUE(block);
  const std::uint32_t length = block->total_size;
  // The block has 1 + 4 + 4 + 3 = 12 characters and 28 + 32 + 24 = 84 bytes. Offset 24 is thus the
  // first byte behind the string area, and 3 falls in the middle of a character. A count of 1000
  // would need 32,000 bytes of items. The last row writes back the size already there and cuts the
  // received length to 20, less than the 28 bytes of the header.
  struct Case {
    const char* what;
    std::size_t at;  // the word to change
    std::uint32_t value;
    std::uint32_t length;
  } cases[] = {
      {"string offset past the area", 28 + 8, 1000, length},
      {"string offset at the very end", 28 + 8, 2 * block->strings_length, length},
      {"odd string offset", 28 + 4, 3, length},
      {"total size past the received bytes", 0, length + 4, length},
      {"count past the end", 8, 1000, length},
      {"string area past the end", 20, 1000, length},
      {"item size", 16, 16, length},
      {"shorter than a header", 0, length, 20},
  };
  for (const Case& c : cases) {
    auto bytes = Moved(block.get(), length);
    std::memcpy(bytes.data() + c.at, &c.value, 4);
    std::vector<ResultItem> out;
    EXPECT_FALSE(RebaseResultBlock(reinterpret_cast<ResultBlock*>(bytes.data()), c.length, &out))
        << c.what;
    // No items may be left over from a block that is refused partway.
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // The last text without its terminator.
  auto bytes = Moved(block.get(), length);
  auto* cut = reinterpret_cast<ResultBlock*>(bytes.data());
  // Both sizes shrink together, to 11 characters and 82 bytes, so they still agree and the missing
  // zero behind "st" is the one thing to refuse.
  cut->strings_length -= 1;
  cut->total_size -= 2;
  std::vector<ResultItem> out;
  EXPECT_FALSE(RebaseResultBlock(cut, cut->total_size, &out));
}

}  // namespace
