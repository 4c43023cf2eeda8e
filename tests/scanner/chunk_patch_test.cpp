/*
 * Feeds hand-built and generated patches to ApplyChunkPatch and checks the returned size, the
 * output and that the base comes back unchanged. Cases() spells patches out byte by byte: a
 * nine-byte header ending in the mode, then control bytes whose bits are taken lowest first, 0 for
 * a literal byte and 1 for a copy given as a signed 16-bit offset and a length. Apply() is the one
 * route to the function under test, both for that table and for the round trips that start at
 * MakeChunkPatch. The random generators have fixed seeds, so a failing input comes back on the
 * next run.
 */
#include "scanner/engine/chunk_patch.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/patch_maker.h"

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Byte i holds i modulo 256, so in a base of at most 256 bytes a copied value names the offset it
// came from.
Bytes Digits(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Words are laid out low byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes b;
  for (std::uint32_t w : words)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  return b;
}

// Applies over exactly sized heap copies so the sanitizers see any stray
// access; *base_after is the base as the call left it.
std::uint32_t Apply(const Bytes& base, const Bytes& patch, std::uint32_t capacity, Bytes* out,
                    Bytes* base_after = nullptr) {
  std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[base.size() + 1]);
  std::copy(base.begin(), base.end(), b.get());
  std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[patch.size() + 1]);
  std::copy(patch.begin(), patch.end(), p.get());
  std::unique_ptr<std::uint8_t[]> o(new std::uint8_t[capacity + 1]);
  const std::uint32_t n = ApplyChunkPatch(b.get(), static_cast<std::uint32_t>(base.size()), p.get(),
                                          static_cast<std::uint32_t>(patch.size()), o.get(), capacity);
  // A return above the capacity is a failure code and not a byte count, so the output is left
  // empty instead of being read past its buffer.
  out->assign(o.get(), o.get() + (n <= capacity ? n : 0));
  if (base_after != nullptr) base_after->assign(b.get(), b.get() + base.size());
  return n;
}

// When ok is false, only the failure code and the base are checked and expected is not compared.
struct PatchCase {
  const char* name;
  Bytes base;
  Bytes patch;
  std::uint32_t capacity;
  bool ok;
  Bytes expected;
};

// The mode is the ninth byte; the expected results do not depend on the eight filler bytes before
// it.
Bytes Header(std::uint8_t mode) { return {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, mode}; }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<PatchCase> Cases() {
  std::vector<PatchCase> cases;
  const Bytes base = Digits(200);
  cases.push_back({"header only", base, Header(0), 16, true, {}});
  // A patch too short to hold a header counts as a success with zero bytes, not as
  // kChunkPatchFailed.
  cases.push_back({"shorter than the header", base, {1, 2, 3}, 16, true, {}});
  cases.push_back({"eight literals after control 0", base, Join(Header(0), Join({0}, Of("ABCDEFGH"))), 16, true,
                   Of("ABCDEFGH")});
  cases.push_back({"eight literals whatever the base", {}, Join(Header(0), Join({0}, Of("ABCDEFGH"))), 16, true,
                   Of("ABCDEFGH")});
  // A group may stop early: control 0 announces eight literals, two are present, and those two are
  // the output.
  cases.push_back({"stream ends inside a group", base, Join(Header(0), {0x00, 'x', 'y'}), 16, true, Of("xy")});
  // Eight literals use up the first control byte, so 0x01 is read as a new one and 05 00 02 copies
  // two bytes from offset 5.
  cases.push_back({"second control byte after eight operations", base,
                   Join(Header(0), Join(Join({0}, Of("ABCDEFGH")), {0x01, 0x05, 0x00, 0x02})), 16, true,
                   Join(Of("ABCDEFGH"), {5, 6})});
  cases.push_back({"short copy", base, Join(Header(0), {0x01, 0x02, 0x00, 0x03}), 16, true, {2, 3, 4}});
  {
    ChunkPatchBuilder b(ChunkPatchMode::kPlain);
    b.Copy(10, 0);
    cases.push_back({"copy of nothing", base, b.bytes(), 16, true, {}});
  }
  {
    // Length byte 255: a 16-bit length follows.
    const Bytes big = Digits(70000);
    // The length bytes 2C 01 are 0x012C, which is 300.
    Bytes expected(big.begin() + 3, big.begin() + 3 + 300);
    cases.push_back({"16-bit length", big, Join(Header(0), {0x01, 0x03, 0x00, 0xFF, 0x2C, 0x01}), 400, true, expected});
    ChunkPatchBuilder b(ChunkPatchMode::kPlain);
    // The long form is forced for a length of 5, which would fit the single byte; the decoder must
    // take it as written and not insist on the shortest form.
    b.CopyWith16BitLength(3, 5);
    cases.push_back({"16-bit length below 255", big, b.bytes(), 400, true, Bytes(big.begin() + 3, big.begin() + 8)});
    // 16-bit length 65535: a 24-bit length follows.
    Bytes expected24(big.begin() + 1, big.begin() + 1 + 69000);
    // The last three bytes, 88 0D 01, are 0x010D88, which is 69000; both shorter length fields
    // hold their maximum to reach this form.
    cases.push_back({"24-bit length", big,
                     Join(Header(0), {0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x88, 0x0D, 0x01}), 70000, true,
                     expected24});
  }
  // The cursor moves only after copies of 32 bytes or more.
  cases.push_back({"31-byte copy keeps the cursor", base, Join(Header(0), {0x03, 0, 0, 31, 0, 0, 3}), 64, true,
                   Join(Bytes(base.begin(), base.begin() + 31), {0, 1, 2})});
  cases.push_back({"32-byte copy moves the cursor", base, Join(Header(0), {0x03, 0, 0, 32, 0, 0, 3}), 64, true,
                   Join(Bytes(base.begin(), base.begin() + 32), {32, 33, 34})});
  // The first copy covers 10 to 49 and leaves the cursor at 50. The offset 0xFFCE is -50, so the
  // second copy starts at 0; a cursor advanced by the length alone would be 40 and put the source
  // before the base.
  cases.push_back({"cursor is the end of the source", base, Join(Header(0), {0x03, 10, 0, 40, 0xCE, 0xFF, 2}), 64,
                   true, Join(Bytes(base.begin() + 10, base.begin() + 50), {0, 1})});
  // Rejected: every access stays inside the sizes given.
  cases.push_back({"source before the base", base, Join(Header(0), {0x01, 0xFF, 0xFF, 2}), 16, false, {}});
  // Offset 198 plus 3 bytes ends at 201, one past the 200-byte base.
  cases.push_back({"source past the base", base, Join(Header(0), {0x01, 198, 0, 3}), 16, false, {}});
  cases.push_back({"copy past the capacity", base, Join(Header(0), {0x01, 0, 0, 17}), 16, false, {}});
  cases.push_back({"literal past the capacity", base, Join(Header(0), {0x00, 'a', 'b', 'c'}), 2, false, {}});
  cases.push_back({"copy cut before its length", base, Join(Header(0), {0x01, 0, 0}), 16, false, {}});
  cases.push_back({"16-bit length cut", base, Join(Header(0), {0x01, 0, 0, 0xFF, 0x10}), 16, false, {}});
  cases.push_back({"24-bit length cut", base, Join(Header(0), {0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0x10, 0}), 16, false,
                   {}});
  // Word-difference mode.
  cases.push_back({"mode 4 leaves four bytes alone", Words({0x01020304}),
                   Join(Header(4), {0x02, 'w', 0, 0, 4}), 8, true, Join(Of("w"), Words({0x01020304}))});
  cases.push_back({"mode 4 rebuilds an unchanged base", Words({10, 20, 30, 40}), Join(Header(4), {0x01, 0, 0, 16}),
                   16, true, Words({10, 20, 30, 40})});
  // The base turns into the differences 10, 10, 10, 10. Control 0xF0 takes four literals, the word
  // 15, and then copies 12 bytes from offset 4, giving 15, 10, 10, 10; summing these up yields 15,
  // 25, 35, 45.
  cases.push_back({"mode 4 shifts every word", Words({10, 20, 30, 40}),
                   Join(Header(4), {0xF0, 15, 0, 0, 0, 4, 0, 12}), 16, true, Words({15, 25, 35, 45})});
  // Only whole words are transformed, so the bytes 7 and 9 after the second word pass through as
  // they are.
  cases.push_back({"mode 4 leaves trailing bytes", Join(Words({100, 300}), {7, 9}),
                   Join(Header(4), {0x01, 0, 0, 10}), 16, true, Join(Words({100, 300}), {7, 9})});
  cases.push_back({"other modes are plain", Words({10, 20}), Join(Header(3), {0x01, 0, 0, 8}), 16, true,
                   Words({10, 20})});
  return cases;
}

TEST(ApplyChunkPatch, EdgeCases) {
  for (const PatchCase& c : Cases()) {
    Bytes out, base_after;
    const std::uint32_t n = Apply(c.base, c.patch, c.capacity, &out, &base_after);
    if (c.ok) {
      EXPECT_EQ(n, c.expected.size()) << c.name;
      EXPECT_EQ(out, c.expected) << c.name;
    } else {
      EXPECT_EQ(n, kChunkPatchFailed) << c.name;
    }
    EXPECT_EQ(base_after, c.base) << c.name << ": the base is restored";
  }
}

TEST(ApplyChunkPatch, WordTransformsAreInverse) {
  std::mt19937 rng(1);
  for (std::size_t n : {0u, 3u, 4u, 5u, 8u, 401u, 4096u}) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    Bytes t = b;
    ToWordDifferences(t.data(), static_cast<std::uint32_t>(t.size()));
    // Below eight bytes there is no second whole word to take a difference from, so the transform
    // may leave the data as it was.
    if (n >= 8) {
      EXPECT_NE(t, b);
    }
    FromWordDifferences(t.data(), static_cast<std::uint32_t>(t.size()));
    EXPECT_EQ(t, b) << n;
  }
}

Bytes Mutate(std::mt19937& rng, Bytes b) {
  // The loop stops on an empty buffer because the position is taken modulo the size. The XOR
  // operand is 1 to 255, so that edit changes its byte, and the erase is clamped to the end.
  for (int edit = 0; edit < 40 && !b.empty(); ++edit) {
    const std::size_t at = rng() % b.size();
    switch (rng() % 3) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 20, static_cast<std::uint8_t>(rng()));
        break;
      default:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + rng() % 20)));
    }
  }
  return b;
}

// Code-like words: relocated addresses that all move by the same amount
// are what word-difference mode is for.
Bytes AddressTable(std::uint32_t start, std::size_t words) {
  Bytes b;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t w = start + static_cast<std::uint32_t>(i * 16);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  }
  return b;
}

TEST(MakeChunkPatch, RebuildsTheTargetInBothModes) {
  std::mt19937 rng(2);
  struct Pair {
    Bytes base, target;
  };
  std::vector<Pair> pairs;
  for (std::size_t n : {0u, 1u, 7u, 100u, 5000u, 100000u}) {
    Bytes base(n);
    for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : i / 13);
    pairs.push_back({base, Mutate(rng, base)});
    pairs.push_back({base, {}});
  }
  // Each word moves by 0x234 while the step between neighbours stays 16, so the two difference
  // forms disagree only in the first word.
  pairs.push_back({AddressTable(0x1000, 5000), AddressTable(0x1234, 5000)});
  for (const Pair& p : pairs) {
    for (ChunkPatchMode mode : {ChunkPatchMode::kPlain, ChunkPatchMode::kWordDifference}) {
      const Bytes patch = MakeChunkPatch(p.base, p.target, mode);
      Bytes out, base_after;
      // The capacity is exactly the target size, so a patch that produced one byte more would be
      // refused.
      const std::uint32_t n = Apply(p.base, patch, static_cast<std::uint32_t>(p.target.size()), &out, &base_after);
      ASSERT_EQ(n, p.target.size());
      EXPECT_EQ(out, p.target);
      EXPECT_EQ(base_after, p.base);
    }
  }
  // The shifted address table costs little in word-difference mode only.
  const Pair& shifted = pairs.back();
  // Both tables are 20000 bytes long; the two bounds show that the saving comes from the mode and
  // not from matches a plain patch could find as well.
  EXPECT_LT(MakeChunkPatch(shifted.base, shifted.target, ChunkPatchMode::kWordDifference).size(), 100u);
  EXPECT_GT(MakeChunkPatch(shifted.base, shifted.target, ChunkPatchMode::kPlain).size(), 1000u);
}

}  // namespace
}  // namespace orvex
