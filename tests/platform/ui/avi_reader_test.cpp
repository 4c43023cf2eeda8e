/*
 * Feeds AVI files built in memory to the reader and checks the headers it reports, the pixels it
 * decodes and the status it gives for files it must refuse. Most tests describe a clip in an
 * AviSpec, let WriteAvi turn it into bytes, open those, seek to a frame and compare the pixels,
 * top row first. A seek needs a successful open, and the pixels belong to the last frame sought.
 * Run-length frames build on the picture before them, so those tests also check that the order of
 * seeks does not change the result.
 */
#include "platform/ui/avi_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include <string>
#include <vector>

#include "tests/platform/ui/avi_writer.h"

namespace {

using namespace win::ui;
using orvex::testing::AviSpec;
using orvex::testing::Bytes;
using orvex::testing::DibRows;
using orvex::testing::PutU32;
using orvex::testing::RiffChunk;
using orvex::testing::RiffList;
using orvex::testing::WriteAvi;

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
// The reader gives opaque pixels, so black is 0xFF000000 and not 0.
constexpr std::uint32_t Px(std::uint32_t rgb) { return 0xFF000000u | rgb; }

// Many callers pass a temporary string and seek afterwards, when it is gone. The reader therefore
// has to keep its own copy of the bytes.
AviStatus OpenBytes(AviReader* reader, const std::string& bytes) { return reader->Open(bytes.data(), bytes.size()); }

std::vector<std::uint32_t> Pixels(std::initializer_list<std::uint32_t> rgb) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t c : rgb) out.push_back(Px(c));
  return out;
}

// The valid clip that other tests start from and change. DibRows takes the rows top first and
// gives them in file order, bottom row first and padded to four bytes, so each row of three pixels
// takes four.
AviSpec EightBit() {
  AviSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.bits = 8;
  spec.palette = {0x000000, kRed, kGreen, kBlue, kWhite};
  spec.micro_seconds = 40000;
  spec.frames = {DibRows({Bytes({1, 2, 3}), Bytes({4, 0, 1})}), DibRows({Bytes({3, 3, 3}), Bytes({2, 2, 2})})};
  return spec;
}

TEST(AviReader, ReadsUncompressedEightBitFramesWithTheirPaletteTopRowFirst) {
  AviSpec spec = EightBit();
  std::string file = WriteAvi(spec);
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, file), AviStatus::kOk);
  EXPECT_EQ(reader.width(), 3);
  EXPECT_EQ(reader.height(), 2);
  EXPECT_EQ(reader.frame_count(), 2);
  EXPECT_EQ(reader.micro_seconds_per_frame(), 40000u);
  EXPECT_EQ(reader.palette_size(), 5);
  EXPECT_EQ(reader.main_header().dwTotalFrames, 2u);
  EXPECT_EQ(reader.stream_header().fccType, MakeFourCC('v', 'i', 'd', 's'));
  EXPECT_EQ(reader.format().biBitCount, 8);
  // Opening decodes nothing: until the first seek no frame is current.
  EXPECT_EQ(reader.current_frame(), -1);
  ASSERT_EQ(reader.SeekFrame(0), AviStatus::kOk);
  // The pixels are palette entries 1 2 3 over 4 0 1, in the order the rows were given to DibRows.
  EXPECT_EQ(reader.pixels(), Pixels({kRed, kGreen, kBlue, kWhite, 0, kRed}));
  ASSERT_EQ(reader.SeekFrame(1), AviStatus::kOk);
  EXPECT_EQ(reader.current_frame(), 1);
  EXPECT_EQ(reader.pixels(), Pixels({kBlue, kBlue, kBlue, kGreen, kGreen, kGreen}));
  // Two frames make 0 and 1 the valid numbers.
  EXPECT_EQ(reader.SeekFrame(2), AviStatus::kFrameOutOfRange);
  EXPECT_EQ(reader.SeekFrame(-1), AviStatus::kFrameOutOfRange);
}

TEST(AviReader, ReadsEachUncompressedDepth) {
  struct Case {
    const char* name;
    int bits;
    int height;
    std::vector<std::uint32_t> palette;
    std::string frame;
    std::vector<std::uint32_t> expected;  // top-down
  };
  // Every case holds three pixels by two rows. Below 8 bits the leftmost pixel is in the highest
  // bits: 0xA0 starts with the bits 1 0 1, so white, black, white, and 0x12 is entry 1, then entry
  // 2. 16-bit pixels have their low byte first, so 0x00 0x7C is 0x7C00. In 24 and 32 bits the
  // order is blue, green, red. The top-down case bypasses DibRows, as its rows must not be
  // reversed, and writes the three pad bytes of each row by hand.
  const std::vector<Case> cases = {
      {"1 bit", 1, 2, {0x000000, kWhite}, DibRows({Bytes({0xA0}), Bytes({0x40})}), Pixels({kWhite, 0, kWhite, 0, kWhite, 0})},
      {"4 bits", 4, 2, {0x000000, kRed, kGreen}, DibRows({Bytes({0x12, 0x00}), Bytes({0x21, 0x10})}),
       Pixels({kRed, kGreen, 0, kGreen, kRed, kRed})},
      // 5-5-5: red 0x7C00, green 0x03E0, blue 0x001F.
      {"16 bits", 16, 2, {}, DibRows({Bytes({0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}), Bytes({0xFF, 0x7F, 0, 0, 0x00, 0x7C})}),
       Pixels({kRed, kGreen, kBlue, kWhite, 0, kRed})},
      // 9 bytes a row, padded to 12.
      {"24 bits", 24, 2, {}, DibRows({Bytes({0, 0, 255, 0, 255, 0, 255, 0, 0}), Bytes({255, 255, 255, 0, 0, 0, 0, 0, 255})}),
       Pixels({kRed, kGreen, kBlue, kWhite, 0, kRed})},
      {"32 bits", 32, 2, {}, DibRows({Bytes({0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0}),
                                      Bytes({255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0})}),
       Pixels({kRed, kGreen, kBlue, kWhite, 0, kRed})},
      // A negative height: rows already top-down.
      {"24 bits top-down", 24, -2,
       {}, Bytes({0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0}),
       Pixels({kRed, kGreen, kBlue, kWhite, 0, kRed})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AviSpec spec;
    spec.width = 3;
    spec.height = c.height;
    spec.bits = c.bits;
    spec.palette = c.palette;
    spec.frames = {c.frame};
    AviReader reader;
    ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
    ASSERT_EQ(reader.SeekFrame(0), AviStatus::kOk);
    // The top-down case expects the same picture as the bottom-up one, so the sign of the height
    // must affect only the row order.
    EXPECT_EQ(reader.pixels(), c.expected);
  }
}

// RLE8, 4x3, palette 0..4. Frame 0 uses a run, an odd absolute run with its
// pad byte, end of line and end of bitmap; frame 1 moves with a delta and
// changes one pixel, leaving the rest of frame 0.
AviSpec RunLengthClip() {
  AviSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.bits = 8;
  spec.compression = BI_RLE8;
  spec.palette = {0x000000, kRed, kGreen, kBlue, kWhite};
  spec.frame_kind = "dc";
  // These frames are plain Bytes, not DibRows: run-length rows end with an escape and have no
  // fixed length to pad. A nonzero first byte is a run of that many pixels; after a zero, the next
  // byte selects the escape, or from 3 up the length of an absolute run.
  spec.frames = {
      Bytes({4, 1,               // bottom row: four red
             0, 0,               // end of line
             0, 3, 2, 3, 4, 0,   // absolute 2 3 4 (pad byte), x = 3
             1, 1,               // one red
             0, 0,               // end of line
             2, 2, 2, 3,         // green green blue blue
             0, 1}),             // end of bitmap
      Bytes({0, 2, 1, 1,         // delta: x 1, y 1 (middle row)
             2, 4,               // two white
             0, 1}),
      Bytes({}),                 // a dropped frame: the picture stays
  };
  return spec;
}

TEST(AviReader, AppliesRunLengthFramesWithEveryEscapeOntoThePreviousFrame) {
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, WriteAvi(RunLengthClip())), AviStatus::kOk);
  EXPECT_EQ(reader.frame_count(), 3);
  ASSERT_EQ(reader.SeekFrame(0), AviStatus::kOk);
  const auto first = Pixels({kGreen, kGreen, kBlue, kBlue, kGreen, kBlue, kWhite, kRed, kRed, kRed, kRed, kRed});
  EXPECT_EQ(reader.pixels(), first);
  ASSERT_EQ(reader.SeekFrame(1), AviStatus::kOk);
  // The delta leads from the bottom left to x 1 of the middle row, and the run paints x 1 and 2.
  // Blue becomes white at x 1, and x 2 was white already, so one pixel differs from the first
  // picture.
  const auto second = Pixels({kGreen, kGreen, kBlue, kBlue, kGreen, kWhite, kWhite, kRed, kRed, kRed, kRed, kRed});
  EXPECT_EQ(reader.pixels(), second);
  ASSERT_EQ(reader.SeekFrame(2), AviStatus::kOk);
  // The empty frame succeeds and changes nothing, so the picture of frame 1 stays.
  EXPECT_EQ(reader.pixels(), second);
  // Going back decodes again from the first frame.
  ASSERT_EQ(reader.SeekFrame(0), AviStatus::kOk);
  EXPECT_EQ(reader.pixels(), first);
  // A jump from 0 to 2 passes over frame 1, whose change still has to be applied on the way.
  ASSERT_EQ(reader.SeekFrame(2), AviStatus::kOk);
  EXPECT_EQ(reader.pixels(), second);
}

TEST(AviReader, AppliesRunLengthFourBitFrames) {
  AviSpec spec;
  spec.width = 3;
  spec.height = 1;
  spec.bits = 4;
  spec.compression = BI_RLE4;
  spec.palette = {0x000000, kRed, kGreen, kBlue};
  // A 4-bit run alternates the two halves of its byte: three pixels of 0x12 are 1 2 1. The
  // absolute run takes 3 2 1 from two bytes and ignores the last half; two bytes are already even,
  // so no pad byte follows.
  spec.frames = {Bytes({3, 0x12, 0, 1}), Bytes({0, 3, 0x32, 0x10, 0, 1})};  // run r g r; absolute b g r
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
  ASSERT_EQ(reader.SeekFrame(0), AviStatus::kOk);
  EXPECT_EQ(reader.pixels(), Pixels({kRed, kGreen, kRed}));
  ASSERT_EQ(reader.SeekFrame(1), AviStatus::kOk);
  EXPECT_EQ(reader.pixels(), Pixels({kBlue, kGreen, kRed}));
}

TEST(AviReader, FindsFramesInRecordListsAfterOddSizedChunks) {
  AviSpec spec = EightBit();
  spec.rec_lists = true;
  // Three bytes of junk need a pad byte after them, as RIFF chunks start at even offsets. A reader
  // that steps by the bare size would lose its place and miss the frames.
  spec.junk = "odd";
  spec.index = false;
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
  EXPECT_EQ(reader.frame_count(), 2);
  ASSERT_EQ(reader.SeekFrame(1), AviStatus::kOk);
  EXPECT_EQ(reader.pixels(), Pixels({kBlue, kBlue, kBlue, kGreen, kGreen, kGreen}));
}

TEST(AviReader, TheFrameRateFallsBackToTheStreamRate) {
  AviSpec spec = EightBit();
  spec.micro_seconds = 0;  // avih and the stream's scale both 0
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
  // With no rate in either header the reader still has to give a usable time: a tenth of a second
  // a frame.
  EXPECT_EQ(reader.micro_seconds_per_frame(), 100000u);
}

TEST(AviReader, RefusesWhatTheControlDoesNotPlay) {
  struct Case {
    const char* name;
    AviSpec spec;
    AviStatus expected;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh valid clip, so the status expected comes from what its lambda
  // changes and not from an earlier case.
  auto add = [&](const char* name, AviStatus expected, auto change) {
    AviSpec spec = EightBit();
    change(spec);
    cases.push_back({name, spec, expected});
  };
  add("sound", AviStatus::kHasAudio, [](AviSpec& s) { s.audio = true; });
  add("two video streams", AviStatus::kSeveralVideo, [](AviSpec& s) { s.video_streams = 2; });
  add("no video", AviStatus::kNoVideo, [](AviSpec& s) { s.video_streams = 0; });
  add("another codec", AviStatus::kUnsupportedFormat,
      [](AviSpec& s) { s.compression = MakeFourCC('c', 'v', 'i', 'd'); s.bits = 24; });
  add("bit fields", AviStatus::kUnsupportedFormat, [](AviSpec& s) { s.compression = 3; s.bits = 16; });
  add("RLE8 at 4 bits", AviStatus::kUnsupportedFormat, [](AviSpec& s) { s.compression = BI_RLE8; s.bits = 4; });
  add("RLE top-down", AviStatus::kUnsupportedFormat, [](AviSpec& s) { s.compression = BI_RLE8; s.height = -2; });
  add("2 bits", AviStatus::kUnsupportedFormat, [](AviSpec& s) { s.bits = 2; });
  add("no frames", AviStatus::kNoFrames, [](AviSpec& s) { s.frames.clear(); });
  // 8 bits can index 256 entries, so 257 is the first size too many; at 4 bits, in the next case,
  // it is 17.
  add("palette of 257", AviStatus::kBadPalette, [](AviSpec& s) { s.palette.assign(257, 0); });
  add("more colours than 4 bits hold", AviStatus::kBadPalette, [](AviSpec& s) { s.bits = 4; s.palette.assign(17, 0); });
  // The header claims 200 colours while the format chunk holds five. Trusting the count would read
  // the palette from whatever follows the chunk.
  add("colour count beyond strf", AviStatus::kBadPalette, [](AviSpec& s) { s.clr_used = 200; });
  // The product is close to 2 to the power of 62, so a 32-bit area would wrap to a small number
  // and pass the limit.
  add("area overflow", AviStatus::kTooLarge, [](AviSpec& s) { s.width = 0x7FFFFFFF; s.height = 0x7FFFFFFF; });
  // 4097 x 4096 is 16781312, which is 4096 pixels above 16777216.
  add("above 16M pixels", AviStatus::kTooLarge, [](AviSpec& s) { s.width = 4097; s.height = 4096; });
  add("no width", AviStatus::kBadHeader, [](AviSpec& s) { s.width = 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AviReader reader;
    // gtest evaluates the streamed text only when the comparison fails, so the second open costs
    // nothing in a passing run.
    EXPECT_EQ(OpenBytes(&reader, WriteAvi(c.spec)), c.expected) << AviStatusText(OpenBytes(&reader, WriteAvi(c.spec)));
    EXPECT_FALSE(reader.is_open());
    // A refused file leaves the reader closed, and a seek says so instead of reporting a frame out
    // of range.
    EXPECT_EQ(reader.SeekFrame(0), AviStatus::kNotOpen);
  }
}

TEST(AviReader, HandMadeHeadersThatLieAreRefused) {
  // 'RIFF' size 4, 'AVI ', then a LIST claiming 0x1000 bytes of 8 present.
  std::string past_end = Bytes({'R', 'I', 'F', 'F', 20, 0, 0, 0, 'A', 'V', 'I', ' ',
                                'L', 'I', 'S', 'T', 0, 0x10, 0, 0, 'h', 'd', 'r', 'l', 0, 0, 0, 0});
  // 'avih' of 20 bytes, short of its 56.
  std::string avih = RiffChunk("avih", std::string(20, '\0'));
  // The helpers write the outer sizes to fit, so the short avih is the only thing wrong here.
  std::string short_avih = RiffChunk("RIFF", "AVI " + RiffList("hdrl", avih));
  // A stream list with its header but no format.
  std::string strh(56, '\0');
  // The stream type is the first field of the header. Marked as video, the stream cannot be
  // refused for having none, which leaves the absent format as the reason.
  strh.replace(0, 4, "vids");
  std::string no_format = RiffChunk(
      "RIFF", "AVI " + RiffList("hdrl", RiffChunk("avih", std::string(56, '\0')) + RiffList("strl", RiffChunk("strh", strh))));
  struct Case {
    const char* name;
    std::string bytes;
    AviStatus expected;
  };
  // The two signature cases get one half right each: RIFX carries the AVI form type, and the WAVE
  // file has the right container. In the truncated case the outer size of 20 fits the bytes behind
  // it, and only the inner list claims too much.
  const std::vector<Case> cases = {
      {"empty", "", AviStatus::kNotAvi},
      {"not RIFF", Bytes({'R', 'I', 'F', 'X', 4, 0, 0, 0, 'A', 'V', 'I', ' '}), AviStatus::kNotAvi},
      {"a WAVE file", Bytes({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}), AviStatus::kNotAvi},
      {"chunk size past the end", past_end, AviStatus::kTruncated},
      {"short avih", short_avih, AviStatus::kBadHeader},
      {"no strf", no_format, AviStatus::kBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AviReader reader;
    EXPECT_EQ(OpenBytes(&reader, c.bytes), c.expected);
  }
}

TEST(AviReader, ACutFileGivesItsCompleteFramesOrARefusal) {
  AviSpec spec = EightBit();
  spec.frames.push_back(spec.frames[0]);
  spec.index = false;
  // Without an index the frames end the file, so cutting from the end hits the last frame first.
  // Its payload is 8 bytes, two rows of four, and a cut of 3 leaves 5.
  const std::string whole = WriteAvi(spec);
  // Cut inside the third frame's payload.
  std::string cut = whole.substr(0, whole.size() - 3);
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, cut), AviStatus::kOk);
  EXPECT_EQ(reader.frame_count(), 2);
  // Every shorter prefix either opens with fewer frames or is refused.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    AviReader prefix;
    // A vector of exactly this size has no terminator behind it as a string has, so a memory
    // checker can notice a read of even one byte too many. For size 0 the pointer may be null.
    std::vector<char> exact(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    AviStatus status = prefix.Open(exact.data(), exact.size());
    if (status == AviStatus::kOk) {
      // Every prefix lacks at least the last byte of the third frame, so two is the most it can
      // hold. The frames it does count have to decode without an error.
      EXPECT_LE(prefix.frame_count(), 2) << size;
      for (int i = 0; i < prefix.frame_count(); ++i) EXPECT_EQ(prefix.SeekFrame(i), AviStatus::kOk) << size;
    }
  }
}

TEST(AviReader, RunLengthDataNeverLeavesTheFrame) {
  struct Case {
    const char* name;
    std::string frame;
  };
  // Rows are four pixels wide. Runs of 3 and 2, or 2 and 3, would reach 5; the long absolute run
  // claims 9 pixels with 2 bytes present; the delta goes to x 9. Two ends of line lead to row 2 of
  // a frame that has rows 0 and 1, and the last delta has one of its two bytes.
  const std::vector<Case> cases = {
      {"run past the row", Bytes({3, 1, 2, 2, 0, 1})},
      {"absolute run past the row", Bytes({2, 1, 0, 3, 1, 1, 1, 0, 0, 1})},
      {"absolute run past the data", Bytes({0, 9, 1, 1})},
      {"delta past the frame", Bytes({0, 2, 9, 0, 1, 1})},
      {"rows past the top", Bytes({0, 0, 0, 0, 1, 3})},
      {"delta cut short", Bytes({0, 2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AviSpec spec;
    spec.width = 4;
    spec.height = 2;
    spec.compression = BI_RLE8;
    spec.palette = {0x000000, kRed, kGreen, kBlue};
    spec.frames = {c.frame};
    AviReader reader;
    ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
    EXPECT_EQ(reader.SeekFrame(0), AviStatus::kBadFrame);
    // A damaged frame still becomes the current one, and the picture keeps its full 4 x 2 = 8
    // pixels, so a caller can go on showing it.
    EXPECT_EQ(reader.current_frame(), 0);
    EXPECT_EQ(reader.pixels().size(), 8u);
  }
  // The run that does not fit is not drawn in part either.
  AviSpec spec;
  spec.width = 4;
  spec.height = 2;
  spec.compression = BI_RLE8;
  spec.palette = {0x000000, kRed, kGreen};
  spec.frames = {Bytes({3, 1, 2, 2, 0, 1})};
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
  reader.SeekFrame(0);
  // The first run lies in the bottom row, which comes last in the top-down list. The run of 2 has
  // room for one pixel at x 3, and that pixel stays black.
  EXPECT_EQ(reader.pixels(), Pixels({0, 0, 0, 0, kRed, kRed, kRed, 0}));
}

TEST(AviReader, AShortUncompressedFrameKeepsTheRowsItHas) {
  AviSpec spec = EightBit();
  // Three pixels and a pad byte make one row of 4 bytes, where the two rows of the frame need 8.
  spec.frames = {Bytes({1, 1, 1, 0})};  // the bottom row only
  AviReader reader;
  ASSERT_EQ(OpenBytes(&reader, WriteAvi(spec)), AviStatus::kOk);
  EXPECT_EQ(reader.SeekFrame(0), AviStatus::kBadFrame);
  // Rows are stored bottom first, so the row that is present is the lower one, and the absent top
  // row stays black.
  EXPECT_EQ(reader.pixels(), Pixels({0, 0, 0, kRed, kRed, kRed}));
}

TEST(AviReader, HeaderRecordsKeepTheirSizes) {
  // The records are read in place from the file: write one, read it back.
  std::string bytes;
  // Word i holds i in all four of its bytes, so each value tells which field it landed in and
  // reads the same in either byte order. Fourteen words of 4 bytes fill the 56 bytes of the
  // header.
  for (std::uint32_t i = 1; i <= 14; ++i) PutU32(&bytes, i * 0x01010101u);
  MainAVIHeader header{};
  std::memcpy(&header, bytes.data(), sizeof(header));
  EXPECT_EQ(header.dwMicroSecPerFrame, 0x01010101u);
  // The factor is the field's place in the record, counted from 1: dwTotalFrames is the fifth
  // word, dwWidth the ninth.
  EXPECT_EQ(header.dwTotalFrames, 5 * 0x01010101u);
  EXPECT_EQ(header.dwWidth, 9 * 0x01010101u);
  EXPECT_EQ(header.dwHeight, 10 * 0x01010101u);
  // Padding or a widened field would shift everything behind it, and these sizes and offsets would
  // show it. The rectangle at 48 leaves 8 bytes up to 56, so its four sides have 16 bits each.
  EXPECT_EQ(sizeof(AVIStreamHeader), 56u);
  EXPECT_EQ(offsetof(AVIStreamHeader, dwLength), 32u);
  EXPECT_EQ(offsetof(AVIStreamHeader, rcFrame), 48u);
}

}  // namespace
