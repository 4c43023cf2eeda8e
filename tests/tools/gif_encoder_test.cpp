/*
 * Checks the GIF encoder by round trip, by colour reduction and by refusal. Picture makes
 * repeatable indexed images, EncodeGif turns them into bytes, and the pixels decoded by the
 * project's own reader and by Qt are each compared with what Colours computes from the palette.
 * Comparing colours rather than indexes keeps the checks independent of how a reader numbers its
 * entries. The other tests give IndexPicture more colours than a palette holds and EncodeGif
 * inconsistent pictures.
 */
#include "tools/gif_encoder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <vector>

#include "common/gif_decoder.h"

namespace {

using orvex::tools::EncodeGif;
using orvex::tools::IndexedPicture;
using orvex::tools::IndexPicture;

// A picture of `colours` colours whose indexes follow a fixed
// pseudo-random walk, so that long and short runs both occur.
IndexedPicture Picture(int width, int height, int colours, std::uint32_t seed) {
  IndexedPicture picture;
  picture.width = width;
  picture.height = height;
  // The multiplier is odd, so up to 256 entries stay distinct modulo 2^24 and a wrong index shows
  // as a wrong colour: entry 0 is 0x102030, entry 1 is 0x112335.
  for (int i = 0; i < colours; ++i)
    picture.palette.push_back(static_cast<std::uint32_t>(i * 0x010305 + 0x102030) & 0xFFFFFF);
  std::uint32_t state = seed;
  for (int i = 0; i < width * height; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same picture on every run.
    state = state * 1103515245u + 12345u;
    // Mostly repeats of the last index, now and then a jump.
    const bool jump = picture.indexes.empty() || (state >> 16) % 4 == 0;
    picture.indexes.push_back(jump ? static_cast<std::uint8_t>((state >> 8) % colours) : picture.indexes.back());
  }
  return picture;
}

// Looks indexes up unchecked, so each must lie inside the palette.
std::vector<std::uint32_t> Colours(const IndexedPicture& picture) {
  std::vector<std::uint32_t> pixels;
  for (std::uint8_t index : picture.indexes) pixels.push_back(picture.palette[index]);
  return pixels;
}

TEST(GifEncoderTest, PicturesComeBackExactlyThroughBothReaders) {
  struct Case {
    int width, height, colours;
  } const cases[] = {
      {1, 1, 1}, {3, 5, 2}, {7, 3, 3}, {16, 16, 256}, {33, 17, 5},
      // Large enough that the string table fills and is cleared many times.
      {300, 200, 256}, {512, 64, 2},
  };
  for (const Case& c : cases) {
    const IndexedPicture picture = Picture(c.width, c.height, c.colours, static_cast<std::uint32_t>(c.width));
    const std::vector<std::uint8_t> gif = EncodeGif(picture);
    ASSERT_FALSE(gif.empty()) << c.width << "x" << c.height;
    orvex::GifPixels ours;
    ASSERT_TRUE(orvex::DecodeGifPixels(gif.data(), gif.size(), &ours)) << c.width << "x" << c.height;
    EXPECT_EQ(ours.width, c.width);
    EXPECT_EQ(ours.height, c.height);
    EXPECT_EQ(ours.pixels, Colours(picture)) << c.width << "x" << c.height;
    // An outside reader as a second opinion.
    QImage image = QImage::fromData(QByteArray(reinterpret_cast<const char*>(gif.data()), static_cast<int>(gif.size())),
                                    "GIF");
    ASSERT_FALSE(image.isNull()) << c.width << "x" << c.height;
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    std::vector<std::uint32_t> theirs;
    // QImage::pixel returns alpha in the top byte; the mask drops it to match Colours.
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) theirs.push_back(image.pixel(x, y) & 0xFFFFFF);
    EXPECT_EQ(theirs, Colours(picture)) << c.width << "x" << c.height;
  }
}

TEST(GifEncoderTest, ManyColoursKeepTheMostFrequentAndMapTheRestToTheNearest) {
  // 255 colours three times each, grey twice, and 40 other greys once.
  std::vector<std::uint32_t> pixels;
  for (int i = 0; i < 255; ++i)
    for (int k = 0; k < 3; ++k) pixels.push_back(static_cast<std::uint32_t>(i) << 16 | 0x0000FF);
  pixels.push_back(0x808080);
  pixels.push_back(0x808080);
  // Only the blue byte grows, to 0xA8 at most, so the squared distance to 0x808080 is at most
  // 1600, while the 255 frequent colours differ by 128 in green alone, which is 16384 squared.
  for (int i = 1; i <= 40; ++i) pixels.push_back(0x808080 + static_cast<std::uint32_t>(i));
  const IndexedPicture picture = IndexPicture(static_cast<int>(pixels.size()), 1, pixels);
  ASSERT_EQ(picture.palette.size(), 256u);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint32_t got = picture.palette[picture.indexes[i]];
    // The first 767 pixels have the 256 colours that win a palette place.
    if (i < 255 * 3 + 2) EXPECT_EQ(got, pixels[i]) << i;
    else EXPECT_EQ(got, 0x808080u) << i;
  }
  // Few colours stay exact.
  const IndexedPicture few = IndexPicture(2, 1, {0x123456, 0xABCDEF});
  EXPECT_EQ(Colours(few), (std::vector<std::uint32_t>{0x123456, 0xABCDEF}));
}

// Each picture starts out valid and has one field spoiled before it is encoded.
TEST(GifEncoderTest, PicturesThatDoNotFitAreRefused) {
  IndexedPicture bad_index = Picture(4, 4, 2, 1);
  // The palette has two entries, so 2 is the first index outside it.
  bad_index.indexes[5] = 2;
  IndexedPicture short_indexes = Picture(4, 4, 2, 1);
  short_indexes.indexes.pop_back();
  IndexedPicture no_width = Picture(4, 4, 2, 1);
  no_width.width = 0;
  IndexedPicture no_palette = Picture(4, 4, 2, 1);
  no_palette.palette.clear();
  for (const IndexedPicture* picture : {&bad_index, &short_indexes, &no_width, &no_palette})
    EXPECT_TRUE(EncodeGif(*picture).empty());
}

}  // namespace
