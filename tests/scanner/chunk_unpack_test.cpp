/*
 * Checks InflateRaw against zlib as the reference, then UnpackChunk, which picks between a plain
 * copy and raw deflate. Deflate() makes the streams, Ours() and ZlibInflate() decode the same
 * bytes with the same capacity, and the tests compare acceptance and, where both accept, the
 * output. Inputs range from compressor output at many settings to hand-written bit patterns, cut
 * streams, flipped bits and random bytes. Fixed seeds keep the generated data repeatable for a
 * given build.
 */
#include "scanner/engine/chunk_unpack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The negative window size asks zlib for raw deflate, without the zlib header and checksum, which
// is the form InflateRaw reads. The buffer is sized from deflateBound, so one Z_FINISH call has
// room to complete and Z_STREAM_END is the only expected result.
Bytes Deflate(const Bytes& data, int level, int strategy, int window_bits = 15, int mem_level = 8) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -window_bits, mem_level, strategy), Z_OK);
  Bytes out(deflateBound(&zs, data.size()) + 16);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// zlib's answer: true and the bytes when the stream ends within `capacity`.
bool ZlibInflate(const Bytes& stream, std::size_t capacity, Bytes* out) {
  z_stream zs{};
  // A 15-bit window also decodes streams that were made with a smaller one, so one setting serves
  // the tests that vary window_bits.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  out->assign(capacity + 1, 0);  // never a null output pointer, even for no room
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(capacity);
  // With Z_FINISH, a cut stream and a lack of room both give something other than Z_STREAM_END, so
  // the caller sees false for either. Bytes after the end of the stream do not matter.
  const int rc = inflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Our decoder over exactly sized heap copies, so the sanitizers see any
// step outside the input or the output.
InflateStatus Ours(const Bytes& stream, std::size_t capacity, Bytes* out) {
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[stream.size()]);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!stream.empty()) std::memcpy(in.get(), stream.data(), stream.size());
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  std::size_t produced = 0;
  const InflateStatus status = InflateRaw(in.get(), stream.size(), buffer.get(), capacity, &produced);
  // The output is taken whatever the status, so a failed decode still shows how much it had
  // written.
  out->assign(buffer.get(), buffer.get() + produced);
  return status;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes Text(std::mt19937& rng, std::size_t n) {
  static const char* const kWords[] = {"the ",    "engine ", "module ", "chunk ",   "scanner ", "file ",
                                       "update ", "\r\n",    "build ",  "version ", "a ",       "of "};
  std::string s;
  while (s.size() < n) s += kWords[rng() % 12];
  // The last word usually overshoots and is cut, so the result is exactly n bytes.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Binary with structure: little-endian counters, runs and copies from far back.
Bytes Structured(std::mt19937& rng, std::size_t n) {
  Bytes b;
  b.reserve(n);
  std::uint32_t counter = rng();
  // A round may add nothing, for example a far copy while there are 100 bytes or fewer, so the
  // loop runs on size and not on a number of rounds. The final resize trims the overshoot.
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0:
        for (int i = 0; i < 64; ++i, counter += 4)
          for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(counter >> (8 * k)));
        break;
      case 1:
        b.insert(b.end(), rng() % 300, static_cast<std::uint8_t>(rng()));
        break;
      case 2:
        if (b.size() > 100) {
          const std::size_t from = rng() % b.size();
          // The length is limited to what already exists after the start, so the copy never reads
          // bytes that it is adding itself.
          const std::size_t len = std::min<std::size_t>(rng() % 1000, b.size() - from);
          for (std::size_t i = 0; i < len; ++i) b.push_back(b[from + i]);
        }
        break;
      default: {
        const Bytes r = RandomBytes(rng, rng() % 200);
        b.insert(b.end(), r.begin(), r.end());
      }
    }
  }
  b.resize(n);
  return b;
}

std::vector<Bytes> Corpus() {
  std::mt19937 rng(12345);
  std::vector<Bytes> corpus;
  corpus.push_back({});
  corpus.push_back({'A'});
  // 258 is the longest match deflate can express. The 100000 zeros after it outlast the 32 KB
  // window, so matches have to be chained.
  corpus.push_back(Bytes(258, 'x'));
  corpus.push_back(Bytes(100000, 0));
  // The largest size is above 65535, the limit of one stored block, so level 0 has to split it
  // into at least three blocks.
  for (std::size_t n : {7u, 300u, 5000u, 40000u, 140000u}) {
    corpus.push_back(RandomBytes(rng, n));
    corpus.push_back(Text(rng, n));
    corpus.push_back(Structured(rng, n));
  }
  return corpus;
}

TEST(InflateRaw, AgreesWithZlibAtEveryLevelAndStrategy) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  int cases = 0;
  for (const Bytes& data : Corpus()) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : strategies) {
        const Bytes stream = Deflate(data, level, strategy);
        Bytes ours;
        // The capacity equals the data size, so a decoder that needs spare room behind the last
        // byte fails here.
        ASSERT_EQ(Ours(stream, data.size(), &ours), InflateStatus::kOk)
            << "size " << data.size() << " level " << level << " strategy " << strategy;
        ASSERT_EQ(ours, data);
        Bytes theirs;
        ASSERT_TRUE(ZlibInflate(stream, data.size(), &theirs));
        ++cases;
      }
    }
  }
  // Nineteen inputs, ten levels and five strategies make 950 cases; the bound notices if a loop
  // stops covering its range.
  EXPECT_GT(cases, 800);
}

TEST(InflateRaw, AgreesWithZlibForSmallWindowsAndMemory) {
  std::mt19937 rng(7);
  const Bytes data = Structured(rng, 70000);
  for (int window_bits = 9; window_bits <= 15; ++window_bits) {
    for (int mem_level : {1, 9}) {
      const Bytes stream = Deflate(data, 6, Z_DEFAULT_STRATEGY, window_bits, mem_level);
      Bytes ours;
      ASSERT_EQ(Ours(stream, data.size(), &ours), InflateStatus::kOk) << window_bits;
      EXPECT_EQ(ours, data);
    }
  }
}

TEST(InflateRaw, ReportsConsumedInputAndIgnoresTrailingBytes) {
  std::mt19937 rng(3);
  const Bytes data = Text(rng, 10000);
  Bytes stream = Deflate(data, 9, Z_DEFAULT_STRATEGY);
  const std::size_t length = stream.size();
  // The twelve extra bytes are more than a 64-bit read takes in, so a decoder that loads ahead has
  // to give back what it did not use for consumed to equal the stream length.
  stream.insert(stream.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Bytes out(data.size());
  std::size_t produced = 0, consumed = 0;
  ASSERT_EQ(InflateRaw(stream.data(), stream.size(), out.data(), out.size(), &produced, &consumed),
            InflateStatus::kOk);
  EXPECT_EQ(produced, data.size());
  EXPECT_EQ(consumed, length);
  EXPECT_EQ(out, data);
}

TEST(InflateRaw, RejectsOutputThatDoesNotFit) {
  std::mt19937 rng(4);
  for (const Bytes& data : {Text(rng, 5000), Bytes(5000, 'z'), RandomBytes(rng, 5000)}) {
    for (int level : {0, 1, 9}) {
      const Bytes stream = Deflate(data, level, Z_DEFAULT_STRATEGY);
      Bytes ours;
      // One byte short is the tightest overflow. The three levels cover stored blocks as well as
      // compressed ones, and the run of 'z' makes the limit fall inside a match.
      EXPECT_EQ(Ours(stream, data.size() - 1, &ours), InflateStatus::kOutputOverflow) << level;
      EXPECT_LE(ours.size(), data.size() - 1);
      EXPECT_EQ(Ours(stream, 0, &ours), InflateStatus::kOutputOverflow);
    }
  }
}

// The output text is compared only for kOk rows; the other rows are judged by their status.
struct HandMadeCase {
  const char* name;
  Bytes stream;
  InflateStatus status;
  std::string output;
};

TEST(InflateRaw, HandMadeStreams) {
  // Bits are read from the low end of each byte. In 0x4B the first bit marks the final block and
  // the next two give type 1, fixed codes; the remaining five bits and the low three of 0x04 form
  // 10010001, the code for 'a', and seven zero bits end the block. In the run, 0000001 is length 3
  // and five zero bits are distance 1, so the match reads bytes it has just written. In 0xF5 the
  // count field is 30, and 257 + 30 gives 287 codes.
  const std::vector<HandMadeCase> cases = {
      {"one final stored block", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'}, InflateStatus::kOk, "hello"},
      {"empty stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, InflateStatus::kOk, ""},
      {"stored then final stored", {0x00, 0x01, 0x00, 0xFE, 0xFF, 'a', 0x01, 0x01, 0x00, 0xFE, 0xFF, 'b'},
       InflateStatus::kOk, "ab"},
      {"stored length and complement disagree", {0x01, 0x05, 0x00, 0xFB, 0xFF, 'h', 'e', 'l', 'l', 'o'},
       InflateStatus::kBadStoredLength, ""},
      {"stored block longer than the input", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e'}, InflateStatus::kTruncated, ""},
      {"stored header cut", {0x01, 0x05, 0x00}, InflateStatus::kTruncated, ""},
      {"non-final block and nothing after it", {0x00, 0x01, 0x00, 0xFE, 0xFF, 'a'}, InflateStatus::kTruncated, "a"},
      {"block type 3", {0x07}, InflateStatus::kBadBlockType, ""},
      {"empty input", {}, InflateStatus::kTruncated, ""},
      // Fixed block: literal 'a' then end of block.
      {"fixed literal", {0x4B, 0x04, 0x00}, InflateStatus::kOk, "a"},
      // Fixed block: 'a', then length 3 at distance 1, then end of block.
      {"fixed run", {0x4B, 0x04, 0x02, 0x00}, InflateStatus::kOk, "aaaa"},
      // Fixed block whose first code is a match: nothing to copy from.
      {"distance before the start", {0x03, 0x02, 0x00}, InflateStatus::kBadDistance, ""},
      // Fixed block with literal/length code 286.
      {"fixed code 286", {0x1B, 0x03}, InflateStatus::kBadSymbol, ""},
      // Dynamic header with 287 literal/length codes.
      {"too many literal codes", {0xF5, 0x00, 0x00, 0x00}, InflateStatus::kBadCodeLengths, ""},
  };
  for (const auto& c : cases) {
    Bytes ours;
    EXPECT_EQ(Ours(c.stream, 64, &ours), c.status) << c.name;
    if (c.status == InflateStatus::kOk) {
      EXPECT_EQ(std::string(ours.begin(), ours.end()), c.output) << c.name;
    }
    Bytes theirs;
    // zlib must agree on acceptance, which also guards the hand-made bytes against a mistake in
    // the table.
    EXPECT_EQ(ZlibInflate(c.stream, 64, &theirs), c.status == InflateStatus::kOk) << c.name;
  }
}

TEST(InflateRaw, RejectsEveryTruncation) {
  std::mt19937 rng(5);
  Bytes data = Text(rng, 3000);
  const Bytes binary = Structured(rng, 3000);
  data.insert(data.end(), binary.begin(), binary.end());
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    for (int level : {0, 1, 6, 9}) {
      const Bytes stream = Deflate(data, level, strategy);
      // Deflate pads only to the next byte, so the last byte still holds part of the end code, or
      // the last stored byte at level 0. Dropping even one byte therefore has to be noticed.
      for (std::size_t n = 0; n < stream.size(); ++n) {
        const Bytes cut(stream.begin(), stream.begin() + n);
        Bytes ours;
        EXPECT_NE(Ours(cut, data.size(), &ours), InflateStatus::kOk) << "cut at " << n;
        Bytes theirs;
        EXPECT_FALSE(ZlibInflate(cut, data.size(), &theirs));
      }
    }
  }
}

// Damaged streams: wherever zlib decodes within the capacity we decode the
// same bytes, and wherever it refuses we refuse.
TEST(InflateRaw, DamagedStreamsAgreeWithZlib) {
  std::mt19937 rng(6);
  std::vector<Bytes> streams;
  for (const Bytes& data : {Text(rng, 4000), Structured(rng, 4000), RandomBytes(rng, 600)})
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY})
      streams.push_back(Deflate(data, 6, strategy));
  int accepted = 0;
  // Nine streams are used in turn, each copied fresh, so damage does not build up over the rounds.
  // The capacity varies from 4000 to 5999, which lets streams that grow through damage hit the
  // limit at different points.
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = streams[round % streams.size()];
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    const std::size_t capacity = 4000 + rng() % 2000;
    Bytes ours, theirs;
    const bool zlib_ok = ZlibInflate(damaged, capacity, &theirs);
    const InflateStatus status = Ours(damaged, capacity, &ours);
    ASSERT_EQ(status == InflateStatus::kOk, zlib_ok) << "round " << round << " status " << static_cast<int>(status);
    if (zlib_ok) {
      ASSERT_EQ(ours, theirs);
      ++accepted;
    }
  }
  // Without at least one accepted stream, the byte comparison above would never have run.
  EXPECT_GT(accepted, 0);
}

TEST(InflateRaw, RandomInputAgreesWithZlib) {
  std::mt19937 rng(8);
  for (int round = 0; round < 20000; ++round) {
    // Short random input mostly exercises block headers and code tables, where a decoder must
    // refuse the same malformed descriptions as zlib.
    const Bytes input = RandomBytes(rng, 1 + rng() % 64);
    Bytes ours, theirs;
    const bool zlib_ok = ZlibInflate(input, 512, &theirs);
    ASSERT_EQ(Ours(input, 512, &ours) == InflateStatus::kOk, zlib_ok) << round;
    if (zlib_ok) {
      ASSERT_EQ(ours, theirs);
    }
  }
}

TEST(UnpackChunk, StoredMethodCopiesTheBytes) {
  const Bytes stored = {1, 2, 3, 4, 5};
  Bytes out(5, 0);
  // The result is the number of bytes written, and 0 reports failure.
  EXPECT_EQ(UnpackChunk(stored.data(), 5, kChunkMethodStored, out.data(), 5), 5u);
  EXPECT_EQ(out, stored);
  // More stored bytes than room: refused, nothing written.
  Bytes small(4, 0);
  EXPECT_EQ(UnpackChunk(stored.data(), 5, kChunkMethodStored, small.data(), 4), 0u);
  EXPECT_EQ(small, Bytes(4, 0));
}

TEST(UnpackChunk, AnyOtherMethodIsDeflate) {
  std::mt19937 rng(9);
  const Bytes data = Text(rng, 20000);
  const Bytes stream = Deflate(data, 9, Z_DEFAULT_STRATEGY);
  // The method byte is not checked against a list: these four values decode the same stream to the
  // same bytes.
  for (std::uint8_t method : {1, 2, 8, 255}) {
    Bytes out(data.size());
    EXPECT_EQ(UnpackChunk(stream.data(), static_cast<std::uint32_t>(stream.size()), method, out.data(),
                          static_cast<std::uint32_t>(out.size())),
              data.size());
    EXPECT_EQ(out, data);
  }
  Bytes out(data.size());
  // With its last byte missing the stream is incomplete, and the result is 0 and not the part that
  // could be decoded.
  EXPECT_EQ(UnpackChunk(stream.data(), static_cast<std::uint32_t>(stream.size() - 1), 1, out.data(),
                        static_cast<std::uint32_t>(out.size())),
            0u);
}

}  // namespace
}  // namespace orvex
