// Our own skin library as the build made it: every resource the control
// centre looks up is there, and each reads back as the skin's tables say.
#include <gtest/gtest.h>

#include "platform/ui/avi_reader.h"

#include <QImage>
#include <QPainter>
#include <cstring>
#include <vector>

#include "common/gif_decoder.h"
#include "console/skin_formats.h"
#include "platform/modules.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "tools/gif_encoder.h"
#include "tools/skin_maker.h"

namespace {

using namespace orvex;
using namespace orvex::console;
using tools::OrvexLook;

// Loads the built skin library and compares its resources with the tables and drawing code they
// are made from. Resource fetches raw bytes by id and type, and the tests pass them to the same
// parsers and decoders that are used elsewhere for layouts, tables, pictures and the clip. One
// test checks that the listed ids are there and readable, one compares layouts and texts byte for
// byte, one redraws the pictures, and the last compares the sizes of the frame pieces.
HMODULE LoadLook() {
  std::u16string path = u"C:" + win::WideFromUtf8(ORVEX_BIN_DIR "/orvexlook.dll");
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  return win::LoadLibraryW(path.c_str());
}

// Returns a copy of the resource, or an empty vector when it is not there, so callers see a
// missing resource as data that does not parse. The id must fit in 16 bits. Locked resource memory
// belongs to the module and is not freed here.
std::vector<std::uint8_t> Resource(HMODULE module, std::uint32_t id, const char16_t* type) {
  win::HRSRC found = win::FindResourceW(module, win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)), type);
  if (!found) return {};
  const auto* data = static_cast<const std::uint8_t*>(win::LockResource(win::LoadResource(module, found)));
  return std::vector<std::uint8_t>(data, data + win::SizeofResource(module, found));
}

class SkinLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLook();
    ASSERT_NE(module_, 0u);
  }
  void TearDown() override {
    // TearDown also runs after the assertion in SetUp has failed, and then there is no module to
    // unload.
    if (module_) win::FreeLibrary(module_);
  }
  HMODULE module_ = 0;
};

// A resource that is missing and one that cannot be read fail in the same way here, with the id
// printed.
TEST_F(SkinLookTest, HoldsEveryResourceTheControlCentreLooksUp) {
  for (std::uint32_t id : {25100u, 25109u, 25200u, 25103u, 25203u, 25150u, 25151u, 25102u, 25202u}) {
    const std::vector<std::uint8_t> bytes = Resource(module_, id, u"LAYOUT");
    SkinLayoutRecord layout;
    EXPECT_TRUE(ParseSkinLayout(bytes.data(), bytes.size(), &layout)) << id;
  }
  EXPECT_FALSE(Resource(module_, 25000, u"BUTTONS").empty());
  // The ids are gathered first and decoded together at the end. The two-level loops add runs of
  // consecutive ids: a first of 20010 with five steps adds 20010 to 20014.
  std::vector<std::uint32_t> gifs;
  for (std::uint32_t id = 20000; id <= 20007; ++id) gifs.push_back(id);
  for (std::uint32_t first : {20010u, 20020u, 20030u})
    for (std::uint32_t k = 0; k < 5; ++k) gifs.push_back(first + k);
  for (std::uint32_t first : {20100u, 20110u, 20120u, 20130u, 20140u})
    for (std::uint32_t k = 0; k < 4; ++k) gifs.push_back(first + k);
  // The module panels' and the alerts' pictures.
  for (std::uint32_t id : {20400u, 21001u, 21002u}) gifs.push_back(id);
  for (std::uint32_t first : {20250u, 20300u, 20310u})
    for (std::uint32_t k = 0; k < 5; ++k) gifs.push_back(first + k);
  for (std::uint32_t first : {20260u, 20270u})
    for (std::uint32_t k = 0; k < 4; ++k) gifs.push_back(first + k);
  for (std::uint32_t id = 21010; id <= 21019; ++id) gifs.push_back(id);
  for (std::uint32_t first : {21100u, 21110u, 21120u, 21130u, 22100u, 22110u, 22120u, 22130u})
    for (std::uint32_t k = 0; k < 5; ++k) gifs.push_back(first + k);
  for (std::uint32_t first : {22010u, 22020u, 22030u})
    for (std::uint32_t k = 0; k < 6; ++k) gifs.push_back(first + k);
  for (std::uint32_t id = 23100; id <= 23209; ++id) gifs.push_back(id);
  // The alert's clip plays as the animation control reads it.
  const std::vector<std::uint8_t> clip = Resource(module_, 1000, u"AVI");
  win::ui::AviReader reader;
  ASSERT_EQ(reader.Open(clip.data(), clip.size()), win::ui::AviStatus::kOk);
  EXPECT_EQ(reader.frame_count(), 8);
  EXPECT_EQ(reader.width(), 320);
  EXPECT_EQ(reader.height(), 30);
  // Frames count from 0, so 7 is the last of the 8.
  EXPECT_EQ(reader.SeekFrame(7), win::ui::AviStatus::kOk);
  for (std::uint32_t id : gifs) {
    const std::vector<std::uint8_t> bytes = Resource(module_, id, u"GIF");
    GifPixels pixels;
    EXPECT_TRUE(DecodeGifPixels(bytes.data(), bytes.size(), &pixels)) << id;
  }
}

// The bytes are first compared with a new run of the writer, then parsed and compared field by
// field. A failure in the first check alone points at the library's contents, one in the second
// also at the reader.
TEST_F(SkinLookTest, LayoutsAndTextsReadBackAsTheTablesWroteThem) {
  for (const auto& def : OrvexLook().layouts) {
    const SkinLayoutRecord made = def.make();
    const std::vector<std::uint8_t> bytes = Resource(module_, def.id, u"LAYOUT");
    EXPECT_EQ(bytes, WriteSkinLayout(made)) << def.id;
    SkinLayoutRecord read;
    ASSERT_TRUE(ParseSkinLayout(bytes.data(), bytes.size(), &read)) << def.id;
    // The parsed head holds the number of controls, which the table's own head need not have set.
    // It is filled in on a copy, so that the whole structure can be compared.
    SkinLayout head = made.head;
    head.control_count = static_cast<std::uint32_t>(made.controls.size());
    EXPECT_EQ(std::memcmp(&read.head, &head, sizeof(SkinLayout)), 0) << def.id;
    ASSERT_EQ(read.controls.size(), made.controls.size()) << def.id;
    EXPECT_EQ(std::memcmp(read.controls.data(), made.controls.data(), made.controls.size() * sizeof(SkinControl)), 0)
        << def.id;
  }
  const std::vector<std::uint8_t> bytes = Resource(module_, OrvexLook().buttons_id, u"BUTTONS");
  const std::vector<LayoutEntry> read = ParseLayoutTable(bytes.data(), bytes.size());
  const std::vector<LayoutEntry> made = OrvexLook().buttons();
  ASSERT_EQ(read.size(), made.size());
  EXPECT_EQ(std::memcmp(read.data(), made.data(), made.size() * sizeof(LayoutEntry)), 0);
  // The main window shows its window text on the band, a panel its title.
  const LayoutEntry* main_text = FindLayoutEntry(read, 102, kLayoutCaptionKind, 0);
  ASSERT_NE(main_text, nullptr);
  EXPECT_EQ(main_text->flags & kEntryNoLabel, 0u);
  // Dialog 154 is found through a record whose dialog is kLayoutAny, which shows that the panel's
  // title comes from a wildcard and not from an entry of its own.
  const LayoutEntry* panel_title = FindLayoutEntry(read, 154, kLayoutCaptionKind, 1);
  ASSERT_NE(panel_title, nullptr);
  EXPECT_EQ(panel_title->dialog_id, kLayoutAny);
  EXPECT_EQ(LayoutFaceName(*panel_title), u"DejaVu Sans");
  for (std::int32_t control : {1001, 2, 1007}) EXPECT_NE(FindLayoutEntry(read, 102, control, 0), nullptr) << control;
}

// Paints each state again with the table's own function and expects the library's GIF to decode to
// the same pixels. The states of a set have consecutive ids, so state k is first_id + k.
TEST_F(SkinLookTest, EachPictureIsItsDrawingInItsPalette) {
  for (const auto& set : OrvexLook().pictures) {
    for (std::size_t k = 0; k < set.states.size(); ++k) {
      const std::uint32_t id = set.first_id + static_cast<std::uint32_t>(k);
      QImage image(set.width, set.height, QImage::Format_RGB32);
      // A new QImage has undefined contents, so pixels that the drawing does not touch need a
      // fixed colour to compare equal.
      image.fill(Qt::black);
      {
        // The painter lives in its own block, so that it has finished with the image before the
        // pixels are read.
        QPainter painter(&image);
        set.paint(painter, set.width, set.height, set.states[k]);
      }
      std::vector<std::uint32_t> drawn;
      for (int y = 0; y < set.height; ++y)
        for (int x = 0; x < set.width; ++x) drawn.push_back(image.pixel(x, y) & 0xFFFFFF);
      // A GIF holds palette indexes, so the drawing goes through the same reduction first.
      // Comparing with the raw drawing would fail wherever the palette had to change a colour.
      const tools::IndexedPicture indexed = tools::IndexPicture(set.width, set.height, drawn);
      std::vector<std::uint32_t> expected;
      for (std::uint8_t index : indexed.indexes) expected.push_back(indexed.palette[index]);
      const std::vector<std::uint8_t> bytes = Resource(module_, id, u"GIF");
      GifPixels pixels;
      ASSERT_TRUE(DecodeGifPixels(bytes.data(), bytes.size(), &pixels)) << id;
      EXPECT_EQ(pixels.width, set.width) << id;
      EXPECT_EQ(pixels.height, set.height) << id;
      EXPECT_EQ(pixels.pixels, expected) << id;
    }
  }
}

// The frame's pieces fit together: corners as high as their edges' rows.
TEST_F(SkinLookTest, TheFramePiecesMeet) {
  // Returns width and height in that order, so second below is a height and first a width.
  auto size = [&](std::uint32_t id) {
    const std::vector<std::uint8_t> bytes = Resource(module_, id, u"GIF");
    GifPixels pixels;
    DecodeGifPixels(bytes.data(), bytes.size(), &pixels);
    return std::pair<int, int>(pixels.width, pixels.height);
  };
  // Pieces 20000 to 20002 form one row and 20005 to 20007 another. Inside a row the heights must
  // agree, or the strip would have a step where two pieces meet.
  EXPECT_EQ(size(20000).second, size(20001).second);
  EXPECT_EQ(size(20002).second, size(20001).second);
  EXPECT_EQ(size(20005).second, size(20006).second);
  EXPECT_EQ(size(20007).second, size(20006).second);
  // 20003 and 20004 belong to no row of three, and it is their widths that must agree.
  EXPECT_EQ(size(20003).first, size(20004).first);
}

}  // namespace
