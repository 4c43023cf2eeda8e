// The skin's resource formats: what the writers make reads back, and the
// readers stay inside the resource.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/resource_chain.h"
#include "console/gui_utilities.h"
#include "console/panels.h"
#include "console/skin_formats.h"
#include "platform/modules.h"
#include "tests/console/console_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

// Checks the binary forms of skin layouts and layout tables by writing records, reading them back
// and comparing bytes, then by cutting or altering the bytes to see where the readers stop. Lookup
// is tested on tables built in memory, where x serves as a mark to tell which record was found.
// The last tests read resources built into the test program, so they need the console UI fixture,
// while the others work on plain memory.
LayoutEntry Entry(std::int32_t dialog, std::int32_t control, std::int32_t key, std::int32_t x,
                  const char16_t* face = u"Arial") {
  LayoutEntry entry{};
  entry.dialog_id = dialog;
  entry.control_id = control;
  entry.key = key;
  entry.x = x;
  // The terminator is not copied; it comes from the zeroed entry. The name must therefore fit the
  // field, and one of full length is left without a terminator.
  std::memcpy(entry.face_name, face, std::char_traits<char16_t>::length(face) * sizeof(char16_t));
  return entry;
}

SkinLayoutRecord SampleLayout() {
  SkinLayoutRecord layout;
  layout.head.flags = kSkinBitmaps | kSkinNinePart | kSkinColours | kSkinControlTable;
  // The colours differ from slot to slot, 0x101010 for 1 and 0x202020 for 2, so a slot written to
  // the wrong place would show in the comparison.
  for (int i = 0; i < kSkinColourCount; ++i) layout.head.colours[i] = 0x101010u * static_cast<std::uint32_t>(i);
  layout.head.min_width = 100;
  layout.head.min_height = 80;
  layout.head.max_width = -1;
  layout.head.max_height = -1;
  layout.head.width = 640;
  layout.head.height = 480;
  layout.head.border_width = 4;
  layout.head.caption_height = 22;
  for (std::uint32_t i = 0; i < 8; ++i) layout.head.bitmaps[i] = kGifImage | (20000 + i);
  layout.controls.push_back({1005, 10, 20, 30, 40, kAnchorRoundRect, 6, 8});
  layout.controls.push_back({2000, -30, 4, 26, 18, 2 | kAnchorKeepSize, 0, 0});
  return layout;
}

TEST(SkinFormatsTest, ALayoutReadsBackAsWritten) {
  const SkinLayoutRecord written = SampleLayout();
  const std::vector<std::uint8_t> bytes = WriteSkinLayout(written);
  // The fixed part is 96 bytes of head fields and a 4-byte control count, followed by 32 bytes for
  // each control: 100 + 64 = 164 here.
  ASSERT_EQ(bytes.size(), 100u + 2 * 32u);
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 96, 4);
  EXPECT_EQ(count, 2u);
  std::int32_t border = 0;
  std::memcpy(&border, bytes.data() + 56, 4);
  EXPECT_EQ(border, 4);
  SkinLayoutRecord read;
  ASSERT_TRUE(ParseSkinLayout(bytes.data(), bytes.size(), &read));
  // The comparison stops before the count at offset 96, since the sample never fills that field in
  // its own head.
  EXPECT_EQ(std::memcmp(&read.head, &written.head, 96), 0);
  ASSERT_EQ(read.controls.size(), 2u);
  EXPECT_EQ(std::memcmp(read.controls.data(), written.controls.data(), 64), 0);
}

// The count is checked against the size given, not against the data itself. Three controls need
// 196 bytes and 164 are there. A count of 0x08000000 times 32 is 2 to the power 32, which is 0 in
// 32-bit arithmetic and would wrongly seem to fit.
TEST(SkinFormatsTest, ALayoutIsRefusedWhenItsControlsRunPastTheResource) {
  std::vector<std::uint8_t> bytes = WriteSkinLayout(SampleLayout());
  SkinLayoutRecord read;
  struct Case {
    std::uint32_t count;
    std::size_t size;
    bool taken;
  } const cases[] = {
      {2, bytes.size(), true},     {3, bytes.size(), false},  {2, bytes.size() - 1, false},
      {0, 100, true},              {1, 100, false},           {0xFFFFFFFFu, bytes.size(), false},
      {0x08000000u, bytes.size(), false},  // a count whose byte size wraps 32 bits
      {0, 99, false},
  };
  for (const Case& c : cases) {
    std::memcpy(bytes.data() + 96, &c.count, 4);
    EXPECT_EQ(ParseSkinLayout(bytes.data(), c.size, &read), c.taken) << c.count << " in " << c.size;
  }
}

// The writer adds an ending record after the three entries, hence four times 112 bytes. A dialog
// or control id of -1 is an ordinary wildcard and does not end the table.
TEST(SkinFormatsTest, ATableReadsBackUpToItsEndingRecord) {
  const std::vector<LayoutEntry> written = {Entry(102, 0x10000, 0, 5), Entry(-1, 1001, 1, 6), Entry(102, -1, 2, 7)};
  const std::vector<std::uint8_t> bytes = WriteLayoutTable(written);
  ASSERT_EQ(bytes.size(), 4 * 112u);
  std::vector<LayoutEntry> read = ParseLayoutTable(bytes.data(), bytes.size());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(std::memcmp(read.data(), written.data(), 3 * 112), 0);
  // A record after the ending one is not part of the table.
  std::vector<std::uint8_t> longer = bytes;
  const std::vector<std::uint8_t> more = WriteLayoutTable({Entry(5, 5, 5, 5)});
  longer.insert(longer.end(), more.begin(), more.end());
  EXPECT_EQ(ParseLayoutTable(longer.data(), longer.size()).size(), 3u);
  // Without the ending record the table ends with the resource; half a
  // record is not read.
  EXPECT_EQ(ParseLayoutTable(bytes.data(), 3 * 112 + 56).size(), 3u);
  EXPECT_EQ(ParseLayoutTable(bytes.data(), 111).size(), 0u);
}

// In a record, -1 matches any dialog or control, but the key must be equal. {102, 1005, 0} fits
// the records marked 1, 2 and 4, and the last wins. {102, 1001, 2} finds nothing, as no record has
// key 2.
TEST(SkinFormatsTest, TheExactRecordWinsElseTheLastWildcardMatch) {
  const std::vector<LayoutEntry> table = {
      Entry(-1, -1, 0, 1),   Entry(102, -1, 0, 2), Entry(102, 1001, 0, 3),
      Entry(-1, 1005, 0, 4), Entry(-1, -1, 1, 5), Entry(103, 1001, 0, 6),
  };
  struct Case {
    std::int32_t dialog, control, key;
    std::int32_t found_x;  // 0 none
  } const cases[] = {
      {102, 1001, 0, 3},  // exact, before later wildcard matches
      {102, 1005, 0, 4},  // last of three wildcard matches
      {102, 1007, 0, 2},  {104, 1007, 0, 1}, {104, 1005, 0, 4},
      {102, 1001, 1, 5},  {102, 1001, 2, 0}, {103, 1001, 0, 6},
  };
  for (const Case& c : cases) {
    const LayoutEntry* entry = FindLayoutEntry(table, c.dialog, c.control, c.key);
    if (!c.found_x)
      EXPECT_EQ(entry, nullptr) << c.dialog << "/" << c.control << "/" << c.key;
    else
      ASSERT_NE(entry, nullptr) << c.dialog << "/" << c.control << "/" << c.key;
    // EXPECT_EQ does not stop the test, so an entry found where none was expected still gets here
    // and has its mark reported.
    if (entry) EXPECT_EQ(entry->x, c.found_x) << c.dialog << "/" << c.control << "/" << c.key;
  }
  EXPECT_EQ(FindLayoutEntry({}, 102, 1001, 0), nullptr);
}

TEST(SkinFormatsTest, AFaceNameEndsAtItsTerminatorOrAt32Characters) {
  EXPECT_EQ(LayoutFaceName(Entry(1, 1, 0, 0, u"Tahoma")), u"Tahoma");
  LayoutEntry full{};
  // All 32 characters are filled and none is zero, so the length has to come from the field's size
  // and not from a terminator.
  for (std::size_t i = 0; i < kFaceNameChars; ++i) full.face_name[i] = u'a' + static_cast<char16_t>(i % 26);
  EXPECT_EQ(LayoutFaceName(full).size(), 32u);
}

using SkinResourcesTest = testing::ConsoleUiTest;

// Loads through the dialog's own entry point, so the size checked is that of the resource itself.
// A resource that is missing gives false, just like a malformed one.
TEST_F(SkinResourcesTest, LayoutResourcesAreReadWithinTheirSize) {
  SkinLayoutRecord layout;
  ASSERT_TRUE(CSkinDlg::LoadSkinLayout(101, &layout));
  EXPECT_EQ(layout.head.flags, kSkinControlTable);
  ASSERT_EQ(layout.controls.size(), 1u);
  EXPECT_EQ(layout.controls[0].control_id, 1005u);
  EXPECT_EQ(layout.controls[0].height, 40);
  EXPECT_FALSE(CSkinDlg::LoadSkinLayout(102, &layout));  // two records claimed, one there
  EXPECT_FALSE(CSkinDlg::LoadSkinLayout(103, &layout));  // shorter than the head
  EXPECT_FALSE(CSkinDlg::LoadSkinLayout(104, &layout));  // missing
}

TEST_F(SkinResourcesTest, TheButtonsTableEndsWithItsResource) {
  const std::vector<std::uint8_t> bytes = LoadResourceCopy(25000, u"BUTTONS");
  const std::vector<LayoutEntry> table = ParseLayoutTable(bytes.data(), bytes.size());
  ASSERT_EQ(table.size(), 1u);
  const LayoutEntry* caption = FindLayoutEntry(table, 102, kLayoutCaptionKind, 0);
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->flags, kEntryBold);
  EXPECT_EQ(caption->font_height, 18);
  // 26 capitals and 6 small letters make exactly 32 characters, so the name fills its field in a
  // real resource too.
  EXPECT_EQ(LayoutFaceName(*caption), u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
}

}  // namespace
}  // namespace orvex::console
