/*
 * Exercises the checksum, Base64, scrambling and database-age functions of the codecs header
 * against published values, zlib and fixed tables. The Base64 tests mostly go through two helpers,
 * one that probes for the size before encoding and one that decodes into a buffer with guard bytes
 * behind it. CRC and scrambler calls keep no position of their own: the caller hands in the
 * previous value or the running offset, and the tests that cut a buffer in pieces hold them to
 * that. The age tests share one fake system clock, which must be set before each check and is
 * reset after each test.
 */
#include "common/codecs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/timeapi.h"

namespace orvex {
namespace {

// Keeps the low eight bits of each draw. The callers seed the generator with constants, so a
// failing length or round comes back with the same bytes on the next run.
std::vector<std::uint8_t> RandomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Encodes into a buffer that is exactly large enough and returns the text.
std::string Encode(const void* data, int length) {
  // A null pointer is refused even for no bytes; an empty vector gives one.
  if (!data) data = "";
  // The first call has no buffer and must fail, yet it leaves the required capacity in need. For
  // three bytes that is 6: four characters, the terminator and one spare byte.
  int need = 0;
  EXPECT_FALSE(Base64Encode(data, length, nullptr, 0, &need));
  // The filler makes the terminator check below meaningful, since a byte that was not written
  // would still be '#'.
  std::vector<char> out(need, '#');
  int size = 0;
  EXPECT_TRUE(Base64Encode(data, length, out.data(), need, &size));
  // On success the size counts text and terminator but not the spare byte, so it is one less than
  // the need: 5 for three bytes.
  EXPECT_EQ(size, need - 1);
  EXPECT_EQ(out[size - 1], 0);
  return std::string(out.data());
}

// Keeps the result flag apart from the bytes, because a decode can return false and still deliver
// bytes, as it does for foreign characters.
struct DecodeResult {
  bool ok;
  std::string bytes;
};

// Runs the decoder up to the text's terminator (length -1) and checks on every call that the
// reported size lies within the capacity. Tests that expect a refusal for lack of room cannot use
// it, as the size then holds the need, which is larger than the capacity.
DecodeResult Decode(const std::string& text, int capacity = 256) {
  // Sixteen guard bytes lie behind the capacity that the decoder is told about, so a small overrun
  // lands in owned memory and is seen.
  std::vector<char> out(capacity + 16, '#');
  int size = -1;
  bool ok = Base64Decode(text.c_str(), -1, out.data(), capacity, &size);
  EXPECT_GE(size, 0);
  EXPECT_LE(size, capacity);
  for (int i = capacity; i < capacity + 16; ++i) EXPECT_EQ(out[i], '#') << "written past capacity";
  // The checks above do not stop the function, so a size still at -1 is turned into 0 here. As a
  // string length it would convert to a huge unsigned number.
  return {ok, std::string(out.data(), size < 0 ? 0 : size)};
}

// ---- CRC-32 ----

TEST(Crc32, CheckValueOf123456789) {
  EXPECT_EQ(Crc32Update("123456789", 9, 0), 0xCBF43926u);
}

// With no bytes the previous value must come back unchanged, or a caller that feeds an empty piece
// in the middle of a stream would spoil the checksum.
TEST(Crc32, NoBytesReturnThePreviousValue) {
  EXPECT_EQ(Crc32Update("", 0, 0), 0u);
  EXPECT_EQ(Crc32Update("x", 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32, EqualsZlibOnRandomDataOfManyLengths) {
  std::mt19937 rng(1234);
  // Lengths just below, at and above small powers of two show errors in the bytes left over after
  // whole blocks, and 65537 goes one past 64 KB.
  for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 63u, 64u, 255u, 256u, 1000u, 4096u, 65537u}) {
    auto data = RandomBytes(rng, n);
    const auto expected = static_cast<std::uint32_t>(
        crc32(0, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(Crc32Update(data.data(), data.size(), 0), expected) << "length " << n;
  }
}

TEST(Crc32, PiecesGiveTheSameResult) {
  // The result of one call is the start value of the next, with no final step for the caller:
  // "12345" and then "6789" equal the nine digits at once.
  EXPECT_EQ(Crc32Update("6789", 4, Crc32Update("12345", 5, 0)), 0xCBF43926u);
  std::mt19937 rng(99);
  auto data = RandomBytes(rng, 3000);
  const std::uint32_t whole = Crc32Update(data.data(), data.size(), 0);
  // The cuts at 0 and 3000 leave one piece empty. At 3000 the second pointer is one past the end,
  // which is valid as long as nothing is read.
  for (std::size_t cut : {0u, 1u, 17u, 1500u, 2999u, 3000u}) {
    std::uint32_t crc = Crc32Update(data.data(), cut, 0);
    crc = Crc32Update(data.data() + cut, data.size() - cut, crc);
    EXPECT_EQ(crc, whole) << "cut at " << cut;
  }
}

// ---- CRC-16 ----

TEST(Crc16, XmodemCheckValueFromZero) {
  EXPECT_EQ(Crc16Update("123456789", 9, 0), 0x31C3);
}

TEST(Crc16, NoBytesReturnTheStartValue) {
  // The start value comes back as it is, so no inversion is applied on the way in or out that an
  // empty call would leave visible.
  for (std::uint16_t start : {0x0000, 0xFFFF, 0x1D0F, 0x8005}) {
    EXPECT_EQ(Crc16Update("abc", 0, start), start);
  }
}

TEST(Crc16, StartValueIsTheCallers) {
  // CRC-16/CCITT-FALSE: the same polynomial from 0xFFFF.
  EXPECT_EQ(Crc16Update("123456789", 9, 0xFFFF), 0x29B1);
  // Chaining works as for CRC-32: the value after "12345" is passed in as the start for "6789".
  EXPECT_EQ(Crc16Update("6789", 4, Crc16Update("12345", 5, 0)), 0x31C3);
}

// ---- Base64 encoding ----

TEST(Base64Encode, KnownVectors) {
  // The data is a std::string so that its length is explicit. The cases with zero bytes would
  // otherwise end at the first of them.
  struct Case {
    std::string data;
    const char* text;
  };
  // The cases cover all three tail lengths. The bytes FF FE FD split into the six-bit values 63,
  // 63, 59 and 61, which gives "//79" and reaches the last character of the alphabet.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"},
                        {std::string(1, '\0'), "AA=="},
                        {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.data.data(), static_cast<int>(c.data.size())), c.text);
  }
}

TEST(Base64Encode, EmptyInputGivesEmptyTextAndSizeOne) {
  char out[4] = {'#', '#', '#', '#'};
  int size = -1;
  EXPECT_TRUE(Base64Encode("", 0, out, sizeof out, &size));
  EXPECT_EQ(size, 1);
  EXPECT_EQ(out[0], 0);
}

TEST(Base64Encode, DemandsOneSpareByteAndReportsTheNeed) {
  std::vector<std::uint8_t> data(64, 0x5A);
  for (int n = 0; n <= 64; ++n) {
    // Four characters for each started group of three bytes, then terminator and spare byte. For n
    // = 4 that is 4 * 2 + 2 = 10, and a successful call then reports 9 for a text of 8 characters.
    const int need = 4 * ((n + 2) / 3) + 2;
    std::vector<char> out(need + 8, '#');
    int size = -1;
    // Text and terminator would fit, but the check wants one byte more.
    EXPECT_FALSE(Base64Encode(data.data(), n, out.data(), need - 1, &size)) << n;
    EXPECT_EQ(size, need) << n;
    EXPECT_EQ(out[0], '#') << "a refused encode writes nothing";
    // Reset so that the probe without a buffer has to report the need itself and cannot pass on
    // the value left by the refused call.
    size = -1;
    EXPECT_FALSE(Base64Encode(data.data(), n, nullptr, 0, &size));
    EXPECT_EQ(size, need);
    EXPECT_TRUE(Base64Encode(data.data(), n, out.data(), need, &size)) << n;
    EXPECT_EQ(size, need - 1);
    EXPECT_EQ(static_cast<int>(std::strlen(out.data())), need - 2);
    // This is the first byte behind the capacity passed in. The vector is eight bytes longer, so
    // reading it is valid.
    EXPECT_EQ(out[need], '#');
  }
}

TEST(Base64Encode, RefusesNullArguments) {
  char out[16];
  int size = 77;
  EXPECT_FALSE(Base64Encode(nullptr, 3, out, sizeof out, &size));
  EXPECT_FALSE(Base64Encode("abc", 3, out, sizeof out, nullptr));
  // A null buffer is a size probe only together with capacity 0. With a capacity of 16 it is an
  // invalid argument and no need is reported.
  EXPECT_FALSE(Base64Encode("abc", 3, nullptr, 16, &size));
  // Null arguments leave the size alone. The decoder differs here: it sets the size to 0 when the
  // text is null.
  EXPECT_EQ(size, 77);
  EXPECT_FALSE(Base64Encode("abc", -1, out, sizeof out, &size));
}

TEST(Base64, RoundTripsEveryLengthUpTo64) {
  std::mt19937 rng(7);
  for (int n = 0; n <= 64; ++n) {
    auto data = RandomBytes(rng, n);
    const std::string text = Encode(data.data(), n);
    EXPECT_EQ(text.size(), 4u * ((n + 2) / 3));
    std::vector<std::uint8_t> back(n + 3, 0xEE);
    int size = -1;
    EXPECT_TRUE(Base64Decode(text.c_str(), -1, back.data(), static_cast<int>(back.size()), &size));
    ASSERT_EQ(size, n);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << n;
  }
}

TEST(Base64, RoundTripsRandomData) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    const int n = static_cast<int>(rng() % 2000);
    auto data = RandomBytes(rng, n);
    const std::string text = Encode(data.data(), n);
    // One element more than needed keeps data() from being null when n is 0. The capacity passed
    // below is still exactly n.
    std::vector<std::uint8_t> back(n + 1);
    int size = -1;
    // The exact size is enough, thanks to the exact-need rule.
    EXPECT_TRUE(Base64Decode(text.c_str(), static_cast<int>(text.size()), back.data(), n, &size));
    ASSERT_EQ(size, n);
    back.resize(n);
    EXPECT_EQ(back, data);
  }
}

// ---- Base64 decoding ----

TEST(Base64Decode, TailAndPaddingRules) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  // Only the last one or two places of a group may hold "=". "QUI=" carries the values 16, 20 and
  // 8, which give the bytes 41 and 42 hex, and the two bits left over are dropped. Decoding that
  // ends early still counts as success, and the "*" after "QUI=" goes unnoticed because reading
  // has already stopped.
  const Case cases[] = {
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==", true, "A"},
      {"QUJDQUJD", true, "ABCABC"},
      // One "=" group ends the decoding; what follows is ignored.
      {"QUI=QUJD", true, "AB"},
      {"QQ==QUJD", true, "A"},
      {"QUI=*", true, "AB"},
      // An unpadded tail group is dropped.
      {"QUJDQQ", true, "ABC"},
      {"QUJDQUI", true, "ABC"},
      {"Q", true, ""},
      // Groups that fit none of the forms end the decoding.
      {"QUJDQ===QUJD", true, "ABC"},
      {"QUJD=QUJ", true, "ABC"},
      {"QUJDQ=QQ", true, "ABC"},
      {"====", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.bytes, c.bytes) << c.text;
  }
}

TEST(Base64Decode, WhiteSpaceIsIgnored) {
  // The white space also falls inside groups, so it has to be skipped before the characters are
  // gathered in fours.
  const char* texts[] = {"QUJD", "QU\r\nJD", "\r\nQUJD\r\n", " Q U J D ", "\tQUJ\nD", "QU\rJ D\t"};
  for (const char* t : texts) {
    auto r = Decode(t);
    EXPECT_TRUE(r.ok) << t;
    EXPECT_EQ(r.bytes, "ABC") << t;
  }
  auto r = Decode("QUJD\r\nQUJD\r\nQQ==\r\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "ABCABCA");
}

TEST(Base64Decode, ForeignCharactersGiveFalseWithTheOtherBytesDecoded) {
  // The last literal is split because a hex escape would otherwise take the following D as another
  // digit. In "QUJD*" the stray character comes after a full group without padding, so decoding is
  // still running and reports it.
  const char* texts[] = {"QU*JD", "*QUJD", "QUJD*", "Q-U.J!D", "QUJ\x80" "D"};
  for (const char* t : texts) {
    auto r = Decode(t);
    EXPECT_FALSE(r.ok) << t;
    EXPECT_EQ(r.bytes, "ABC") << t;
  }
}

// A refusal for lack of room must write nothing at all and leave the need in the size, so that the
// caller can allocate and call again.
TEST(Base64Decode, ShortBufferReportsTheExactNeed) {
  struct Case {
    const char* text;
    int capacity;
    bool ok;
    int size;  // bytes written, or the need when refused
  };
  // The needs match three quarters of the text length, rounded down, less the padding. "QUJDQUI="
  // gives 6 - 1 = 5. "QUJDQQ" gives 4 although only 3 bytes are written, so the need is an upper
  // bound for unpadded tails.
  const Case cases[] = {
      {"QUJD", 3, true, 3},
      {"QUJD", 2, false, 3},
      {"QUI=", 2, true, 2},
      {"QUI=", 1, false, 2},
      {"QQ==", 1, true, 1},
      {"QQ==", 0, false, 1},
      {"QUJDQQ==", 4, true, 4},
      {"QUJDQQ==", 3, false, 4},
      {"QUJDQUI=", 5, true, 5},
      {"QUJDQUI=", 4, false, 5},
      {"QUJDQUJD", 5, false, 6},
      // Unpadded tails: the need follows the text's length.
      {"QUJDQQ", 3, false, 4},
      {"QUJDQQ", 4, true, 3},
      // White space counts in the length.
      {"QUJD\r\n", 3, false, 4},
      {"", 0, true, 0},
  };
  for (const auto& c : cases) {
    std::vector<char> out(c.capacity + 8, '#');
    int size = -1;
    EXPECT_EQ(Base64Decode(c.text, -1, out.data(), c.capacity, &size), c.ok)
        << c.text << " into " << c.capacity;
    EXPECT_EQ(size, c.size) << c.text << " into " << c.capacity;
    // After a success only the bytes behind the capacity must be untouched; after a refusal the
    // whole buffer must be.
    for (int i = c.ok ? c.capacity : 0; i < c.capacity + 8; ++i) EXPECT_EQ(out[i], '#');
  }
}

TEST(Base64Decode, SizeProbeWithoutABuffer) {
  int size = -1;
  EXPECT_FALSE(Base64Decode("QUJDQUI=", -1, nullptr, 0, &size));
  EXPECT_EQ(size, 5);
}

TEST(Base64Decode, ExplicitLengthStopsEarly) {
  char out[8];
  int size = -1;
  EXPECT_TRUE(Base64Decode("QUJDQUJD", 4, out, sizeof out, &size));
  EXPECT_EQ(std::string(out, size), "ABC");
}

TEST(Base64Decode, RefusesNullArguments) {
  char out[8];
  int size = 5;
  EXPECT_FALSE(Base64Decode(nullptr, -1, out, sizeof out, &size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(Base64Decode("QUJD", -1, out, sizeof out, nullptr));
  EXPECT_FALSE(Base64Decode("QUJD", -1, nullptr, 8, &size));
  // -1 is the one negative length with a meaning, namely up to the terminator. -2 is refused.
  EXPECT_FALSE(Base64Decode("QUJD", -2, out, sizeof out, &size));
}

// ---- Scrambler ----

TEST(Scramble, IsItsOwnInverse) {
  std::mt19937 rng(5);
  // From kScramblePeriod - 1 the run crosses the end of the period after one byte, and from
  // 0xFFFFFFFF the position passes the 32-bit limit. Both passes must handle that in the same way.
  for (std::uint32_t start : {0u, 1u, 30u, 31u, 1000u, kScramblePeriod - 1, 0xFFFFFFFFu}) {
    auto data = RandomBytes(rng, 777);
    auto copy = data;
    EXPECT_EQ(ScrambleBuffer(copy.data(), start, copy.size()), copy.size());
    // A function that changed nothing would also pass the inverse check, so the first pass has to
    // alter the data.
    EXPECT_NE(copy, data);
    ScrambleBuffer(copy.data(), start, copy.size());
    EXPECT_EQ(copy, data) << "start " << start;
  }
}

TEST(Scramble, RepeatsAfterTheProductOfTheTableLengths) {
  static_assert(kScramblePeriod == 50265787u);
  // Equal input in both buffers means that a difference can come only from the start position.
  std::vector<std::uint8_t> a(500, 0), b(500, 0);
  ScrambleBuffer(a.data(), 0, a.size());
  ScrambleBuffer(b.data(), kScramblePeriod, b.size());
  EXPECT_EQ(a, b);
  std::vector<std::uint8_t> c(500, 0);
  ScrambleBuffer(c.data(), 1, c.size());
  EXPECT_NE(a, c);
}

TEST(Scramble, ContinuesAcrossCalls) {
  std::vector<std::uint8_t> whole(100, 0x33), pieces(100, 0x33);
  ScrambleBuffer(whole.data(), 0, whole.size());
  ScrambleBuffer(pieces.data(), 0, 37);
  // The second piece starts at offset 37, the number of bytes already done. Starting at 0 again
  // would give different bytes from there on.
  ScrambleBuffer(pieces.data() + 37, 37, 63);
  EXPECT_EQ(whole, pieces);
}

// Stored values depend on the key tables: these bytes must never change.
TEST(Scramble, PinnedVectors) {
  const char16_t text[] = u"Orvex secret 1!";
  std::uint8_t bytes[30];
  // The subtraction drops the two-byte terminator: 15 characters make 30 bytes. The expected bytes
  // assume little-endian UTF-16 in memory.
  static_assert(sizeof(text) - 2 == sizeof(bytes));
  std::memcpy(bytes, text, sizeof(bytes));
  ScrambleBuffer(bytes, 0, sizeof(bytes));
  const std::uint8_t expected[30] = {0xC6, 0x57, 0xAD, 0x4C, 0xA9, 0x05, 0xAC, 0x59, 0x98, 0xE2,
                                     0x34, 0x54, 0xE5, 0xBE, 0xE1, 0xD1, 0x19, 0x4F, 0x94, 0x40,
                                     0x17, 0x6A, 0x82, 0x58, 0xE4, 0x3D, 0xA1, 0xAA, 0x0F, 0xC2};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));

  std::uint8_t digits[10];
  std::memcpy(digits, "0123456789", 10);
  ScrambleBuffer(digits, 1000, sizeof(digits));
  const std::uint8_t expected_digits[10] = {0x72, 0x1A, 0x18, 0xFC, 0x5B,
                                            0xE1, 0xBB, 0xA1, 0xB9, 0xE2};
  EXPECT_EQ(0, std::memcmp(digits, expected_digits, sizeof(digits)));
}

TEST(Scramble, EmptyAndNull) {
  std::uint8_t b = 0x42;
  EXPECT_EQ(ScrambleBuffer(&b, 0, 0), 0u);
  EXPECT_EQ(b, 0x42);
  // The return value is the number of bytes processed, so a null buffer gives 0 whatever count was
  // asked for.
  EXPECT_EQ(ScrambleBuffer(nullptr, 0, 10), 0u);
}

// ---- Database age ----

class DatabaseAge : public ::testing::Test {
 protected:
  // The fake time is set for the whole process and would otherwise carry over into the tests that
  // run later.
  void TearDown() override { win::SetFakeSystemTimeForTesting(0); }

  static void SetToday(int year, int month, int day, int hour = 12, int minute = 0,
                       int second = 0) {
    win::SYSTEMTIME st{};
    st.wYear = static_cast<win::WORD>(year);
    st.wMonth = static_cast<win::WORD>(month);
    st.wDay = static_cast<win::WORD>(day);
    st.wHour = static_cast<win::WORD>(hour);
    st.wMinute = static_cast<win::WORD>(minute);
    st.wSecond = static_cast<win::WORD>(second);
    win::FILETIME ft{};
    // The conversion applies no time zone, so the fields are taken as UTC. A failed assertion
    // leaves only this function, and the calling test would go on with the earlier time.
    ASSERT_TRUE(win::SystemTimeToFileTime(&st, &ft));
    win::SetFakeSystemTimeForTesting(win::FileTimeToU64(ft));
  }
};

TEST_F(DatabaseAge, WindowEdges) {
  struct Case {
    int y, m, d;
    std::uint32_t start, end;
    int result;
  };
  // A packed date has the year above the month and the month above the day, so plain integer
  // comparison follows the calendar: 2023-12-31 is 0x07E70C1F, below 0x07E80101 for the next day.
  // The window includes its start and excludes its end.
  const std::uint32_t start = PackDate(2024, 3, 10);
  const std::uint32_t end = PackDate(2024, 6, 15);
  const Case cases[] = {
      {2024, 6, 15, start, end, kDatabaseOutOfDate},  // the end date itself
      {2024, 6, 14, start, end, kDatabaseAgeValid},   // the day before
      {2024, 6, 16, start, end, kDatabaseOutOfDate},
      {2025, 1, 1, start, end, kDatabaseOutOfDate},
      {2024, 3, 10, start, end, kDatabaseAgeValid},   // the start date itself
      {2024, 3, 9, start, end, kSystemDateWrong},
      {2023, 12, 31, start, end, kSystemDateWrong},
      // Year and month boundaries.
      {2023, 12, 31, PackDate(2023, 1, 1), PackDate(2024, 1, 1), kDatabaseAgeValid},
      {2024, 1, 1, PackDate(2023, 1, 1), PackDate(2024, 1, 1), kDatabaseOutOfDate},
      {2024, 2, 29, PackDate(2024, 1, 1), PackDate(2024, 3, 1), kDatabaseAgeValid},
      {2024, 3, 1, PackDate(2024, 1, 1), PackDate(2024, 3, 1), kDatabaseOutOfDate},
      {2024, 1, 31, PackDate(2024, 2, 1), PackDate(2024, 5, 1), kSystemDateWrong},
      {2023, 12, 31, PackDate(2024, 1, 1), PackDate(2024, 5, 1), kSystemDateWrong},
      {2024, 2, 1, PackDate(2024, 2, 1), PackDate(2024, 5, 1), kDatabaseAgeValid},
      // The end is checked first.
      {2024, 5, 1, PackDate(2024, 6, 1), PackDate(2024, 4, 1), kDatabaseOutOfDate},
  };
  for (const auto& c : cases) {
    SetToday(c.y, c.m, c.d);
    EXPECT_EQ(DatabaseAgeCheck(c.start, c.end), c.result) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST_F(DatabaseAge, UsesTheUtcDateNotTheLocalOne) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv. Afterwards the pointer
  // serves only to tell whether the variable was set.
  const std::string saved = old_tz ? old_tz : "";
  // Nine hours ahead of UTC: locally it is already the end date.
  setenv("TZ", "UTC-9", 1);
  tzset();
  // 20:00 UTC on 31 May is 05:00 on 1 June locally. A check by local date would report the
  // database as out of date here.
  SetToday(2024, 5, 31, 20, 0, 0);
  EXPECT_EQ(DatabaseAgeCheck(PackDate(2024, 1, 1), PackDate(2024, 6, 1)), kDatabaseAgeValid);
  SetToday(2024, 5, 31, 23, 59, 59);
  EXPECT_EQ(DatabaseAgeCheck(PackDate(2024, 1, 1), PackDate(2024, 6, 1)), kDatabaseAgeValid);
  SetToday(2024, 6, 1, 0, 0, 0);
  EXPECT_EQ(DatabaseAgeCheck(PackDate(2024, 1, 1), PackDate(2024, 6, 1)), kDatabaseOutOfDate);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DatabaseAgeMessage, Ids) {
  EXPECT_EQ(DatabaseAgeMessageId(kDatabaseOutOfDate), 4048);
  EXPECT_EQ(DatabaseAgeMessageId(kSystemDateWrong), 4049);
  // Values without a message give -1, and a message id passed in by mistake is not handed back.
  for (int other : {0, 3, -1, 4048}) EXPECT_EQ(DatabaseAgeMessageId(other), -1);
}

TEST(PackedDate, Layout) {
  // 2024 is 0x07E8 in the upper half, then one byte for month 6 and one for day 15 (0x0F).
  EXPECT_EQ(PackDate(2024, 6, 15), 0x07E8060Fu);
}

}  // namespace
}  // namespace orvex
