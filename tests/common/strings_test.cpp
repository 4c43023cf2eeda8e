/*
 * Checks the bounded UTF-16 string helpers and the system code page conversions, mostly by
 * sweeping the destination capacity from below zero to past the exact fit. Such a sweep fills a
 * buffer with guard values, makes the call, compares the text with the prefix that should fit,
 * then looks for writes beyond it. Capacities count the terminator, so a capacity of n leaves room
 * for n - 1 characters. Single cases cover what a sweep can't show well, such as exact fits,
 * unterminated input, unmapped characters and null arguments.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvex {
namespace {

// Must not be zero and must not occur in the test texts: Text() would stop on a zero guard, and a
// written character equal to the guard would pass as untouched.
constexpr char16_t kGuard = 0xBEEF;
constexpr char kGuardByte = '\x5A';
constexpr int kSlack = 8;  // guard characters past the largest capacity

// A buffer larger than any capacity used on it, filled with guard values, so
// that every write past the capacity shows.
struct GuardedWide {
  // Negative capacities count as zero here, so a capacity of -2 still gives 8 guard characters
  // that a wrong write would hit.
  explicit GuardedWide(int capacity) : chars(std::max(capacity, 0) + kSlack, kGuard) {}
  char16_t* data() { return chars.data(); }
  // The text up to its terminator, which must lie inside the buffer.
  std::u16string Text() const {
    // The search ends at the buffer's end. Without a terminator the expectation fails but the test
    // goes on, and the whole buffer is returned as text.
    auto end = std::find(chars.begin(), chars.end(), u'\0');
    EXPECT_NE(end, chars.end()) << "not terminated";
    return std::u16string(chars.begin(), end);
  }
  // True when nothing at or after `from` was written.
  bool UntouchedFrom(int from) const {
    // The clamp matters because a negative `from` would turn into a huge unsigned index, skip the
    // loop and report an untouched buffer.
    for (std::size_t i = std::max(from, 0); i < chars.size(); ++i) {
      if (chars[i] != kGuard) return false;
    }
    return true;
  }
  std::vector<char16_t> chars;
};

// What a copy into `capacity` characters should hold: "hello" with 3 gives "he". The capacity must
// be at least 1, since 0 would wrap to the largest size and return the whole string; the callers
// deal with smaller capacities first.
std::u16string Prefix(const std::u16string& s, int capacity) {
  return s.substr(0, std::min<std::size_t>(s.size(), capacity - 1));
}

const std::u16string kSources[] = {u"", u"a", u"hello", u"Привет, мир", u"C:\\Program Files\\"};

// ---- CopyString / CopyStringTo ----

TEST(CopyString, EveryCapacityTruncatesAndTerminates) {
  for (const auto& source : kSources) {
    const int length = static_cast<int>(source.size());
    // For "hello" this runs from -2 to 8: nothing may be written up to 0, only a terminator at 1,
    // the text is cut up to 5, fits exactly at 6 and has room to spare at 7 and 8.
    for (int capacity = -2; capacity <= length + 3; ++capacity) {
      GuardedWide buffer(capacity);
      // The destination comes back even when the capacity is zero or negative and nothing is
      // copied.
      EXPECT_EQ(CopyString(buffer.data(), source.c_str(), capacity), buffer.data());
      if (capacity <= 0) {
        EXPECT_TRUE(buffer.UntouchedFrom(0)) << "capacity " << capacity;
        continue;
      }
      const std::u16string expected = Prefix(source, capacity);
      EXPECT_EQ(buffer.Text(), expected) << "capacity " << capacity;
      // Nothing after the terminator, so nothing past the capacity.
      EXPECT_TRUE(buffer.UntouchedFrom(static_cast<int>(expected.size()) + 1));
    }
  }
}

TEST(CopyString, ExactFitAndOneOver) {
  char16_t buffer[6];
  CopyString(buffer, u"abcde", 6);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // Six characters need seven places, so the last one gives way to the terminator.
  CopyString(buffer, u"abcdef", 6);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
}

// Unlike CopyString, the source comes first, a capacity below 1 returns null, and the last
// position of the capacity is zeroed as well as the one after the text.
TEST(CopyStringTo, EveryCapacityTerminatesAtTheLastPosition) {
  for (const auto& source : kSources) {
    const int length = static_cast<int>(source.size());
    for (int capacity = -2; capacity <= length + 3; ++capacity) {
      GuardedWide buffer(capacity);
      char16_t* result = CopyStringTo(source.c_str(), buffer.data(), capacity);
      if (capacity < 1) {
        EXPECT_EQ(result, nullptr);
        EXPECT_TRUE(buffer.UntouchedFrom(0)) << "capacity " << capacity;
        continue;
      }
      EXPECT_EQ(result, buffer.data());
      const std::u16string expected = Prefix(source, capacity);
      EXPECT_EQ(buffer.Text(), expected) << "capacity " << capacity;
      EXPECT_EQ(buffer.chars[capacity - 1], 0) << "capacity " << capacity;
      // Between the two terminators the guards must survive. "hello" with capacity 8 has its text
      // at 0 to 4, zeros at 5 and 7, and a guard at 6. When the text is cut, both terminators are
      // the same position and the loop has nothing to check.
      for (int i = static_cast<int>(expected.size()) + 1; i < capacity - 1; ++i) {
        EXPECT_EQ(buffer.chars[i], kGuard);
      }
      EXPECT_TRUE(buffer.UntouchedFrom(capacity));
    }
  }
}

TEST(CopyStringTo, CapacityZeroAndOne) {
  char16_t buffer[2] = {u'x', u'y'};
  EXPECT_EQ(CopyStringTo(u"abc", buffer, 0), nullptr);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(CopyStringTo(u"abc", buffer, 1), buffer);
  EXPECT_EQ(buffer[0], 0);
  // A capacity of 1 holds just the terminator, so the second character must stay.
  EXPECT_EQ(buffer[1], u'y');
}

// ---- AppendString ----

TEST(AppendString, EveryCapacity) {
  const std::u16string heads[] = {u"", u"ab", u"abcd", u"Путь"};
  const std::u16string tails[] = {u"", u"x", u"xyz12", u"\\файл"};
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      const int joined = static_cast<int>(head.size() + tail.size());
      for (int capacity = -1; capacity <= joined + 3; ++capacity) {
        // The head is put in whole even when the tested capacity is smaller than it, so the buffer
        // has to be sized for both.
        GuardedWide buffer(static_cast<int>(head.size()) + 1 + std::max(capacity, 0));
        std::copy(head.begin(), head.end(), buffer.chars.begin());
        buffer.chars[head.size()] = 0;
        const auto before = buffer.chars;
        EXPECT_EQ(AppendString(buffer.data(), tail.c_str(), capacity), buffer.data());
        // The capacity is that of the whole destination, not the room left. "abcd" with capacity 5
        // is already full, so the buffer must stay identical; with capacity 2 the longer head must
        // not be cut either.
        if (capacity <= 0 || static_cast<int>(head.size()) >= capacity - 1) {
          EXPECT_EQ(buffer.chars, before) << "capacity " << capacity;
          continue;
        }
        // "ab" and "xyz12" with capacity 5 give "abxy": four characters of the joined text and the
        // terminator.
        const std::u16string expected = Prefix(head + tail, capacity);
        EXPECT_EQ(buffer.Text(), expected) << "capacity " << capacity;
        EXPECT_TRUE(buffer.UntouchedFrom(static_cast<int>(expected.size()) + 1));
        EXPECT_LE(static_cast<int>(expected.size()), capacity - 1);
      }
    }
  }
}

TEST(AppendString, FullBufferIsLeftAlone) {
  char16_t buffer[4] = {u'a', u'b', u'c', 0};
  AppendString(buffer, u"d", 4);
  EXPECT_EQ(std::u16string(buffer), u"abc");
}

TEST(AppendString, UnterminatedDestinationIsNotReadPastTheCapacity) {
  // Exactly sized, so a read past the end is caught by the sanitizer.
  std::vector<char16_t> buffer(5, u'z');
  // No terminator lies within the capacity, so the search for the end has to stop there, and the
  // call must neither append nor terminate.
  AppendString(buffer.data(), u"tail", 5);
  EXPECT_EQ(buffer, std::vector<char16_t>(5, u'z'));
}

// ---- CopyUntilChar ----

TEST(CopyUntilChar, EveryCapacityReturnsTheDelimiter) {
  struct Case {
    std::u16string source;
    char16_t delimiter;
    std::u16string field;
  };
  const Case cases[] = {
      {u"alpha;beta", u';', u"alpha"},
      {u";rest", u';', u""},
      {u"no delimiter", u';', u"no delimiter"},
      {u"", u';', u""},
      {u"Ключ=Значение", u'=', u"Ключ"},
      {u"a|b|c", u'|', u"a"},
  };
  for (const auto& c : cases) {
    const int field = static_cast<int>(c.field.size());
    for (int capacity = -1; capacity <= field + 3; ++capacity) {
      GuardedWide buffer(capacity);
      const char16_t* end = CopyUntilChar(buffer.data(), c.source.c_str(), c.delimiter, capacity);
      // The returned position depends on the source alone. Even with a capacity of -1 it is the
      // delimiter, or the terminator when there is none, so a caller can go on to the next field
      // after a cut copy.
      EXPECT_EQ(end, c.source.c_str() + field) << "capacity " << capacity;
      EXPECT_TRUE(*end == c.delimiter || *end == 0);
      if (capacity <= 0) {
        EXPECT_TRUE(buffer.UntouchedFrom(0));
        continue;
      }
      const std::u16string expected = Prefix(c.field, capacity);
      EXPECT_EQ(buffer.Text(), expected) << "capacity " << capacity;
      EXPECT_TRUE(buffer.UntouchedFrom(static_cast<int>(expected.size()) + 1));
    }
  }
}

TEST(CopyUntilChar, CutShortStillPointsAtTheDelimiter) {
  const char16_t source[] = u"longfield,next";
  char16_t buffer[4];
  const char16_t* end = CopyUntilChar(buffer, source, u',', 4);
  // "longfield" has nine characters, so the comma is at index 9 although just three characters
  // were copied.
  EXPECT_EQ(end, source + 9);
  EXPECT_EQ(std::u16string(buffer), u"lon");
}

TEST(CopyUntilChar, NonConstSourceGivesNonConstPosition) {
  char16_t source[] = u"k=v";
  char16_t buffer[8];
  // The declared type is part of the test: a const result would not compile here.
  char16_t* end = CopyUntilChar(buffer, source, u'=', 8);
  EXPECT_EQ(end, source + 1);
}

// ---- AddTrailingBackslash / ReplaceChar ----

TEST(AddTrailingBackslash, Cases) {
  struct Case {
    std::u16string path;
    int capacity;
    std::u16string result;
  };
  const Case cases[] = {
      {u"", 10, u""},
      {u"C:\\", 10, u"C:\\"},
      {u"C:", 10, u"C:\\"},
      {u"C:\\Program Files", 40, u"C:\\Program Files\\"},
      {u"C:\\Папка", 40, u"C:\\Папка\\"},
      {u"abc", 4, u"abc"},   // full: no room for the backslash
      {u"abc", 5, u"abc\\"},  // exactly room
      {u"abc", 0, u"abc"},
  };
  for (const auto& c : cases) {
    // Room for the path, a backslash and a terminator is added to the capacity, because the case
    // with capacity 0 still starts from a full path.
    GuardedWide buffer(static_cast<int>(c.path.size()) + 2 + c.capacity);
    std::copy(c.path.begin(), c.path.end(), buffer.chars.begin());
    buffer.chars[c.path.size()] = 0;
    AddTrailingBackslash(buffer.data(), c.capacity);
    EXPECT_EQ(buffer.Text(), c.result);
    // Writes inside the capacity are allowed, so the check starts at the capacity or just after
    // the result, whichever is later.
    EXPECT_TRUE(buffer.UntouchedFrom(std::max(static_cast<int>(c.result.size()) + 1, c.capacity)));
  }
}

TEST(ReplaceChar, ReplacesEveryOccurrence) {
  struct Case {
    std::u16string text;
    char16_t from, to;
    std::u16string result;
  };
  const Case cases[] = {
      {u"C:/a/b/", u'/', u'\\', u"C:\\a\\b\\"},
      {u"none", u'/', u'\\', u"none"},
      {u"", u'/', u'\\', u""},
      {u"ааа", u'а', u'б', u"ббб"},
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    // No length is passed: the terminator that data() provides ends the scan.
    ReplaceChar(text.data(), c.from, c.to);
    EXPECT_EQ(text, c.result);
  }
}

// ---- System code page ----

// "Привет" in CP1251.
const char kAnsiHello[] = "\xCF\xF0\xE8\xE2\xE5\xF2";
// Each letter is one byte in the code page, so both forms have six units and are cut at the same
// letter for the same capacity.
const std::u16string kWideHello = u"Привет";

TEST(AnsiToWide, EveryCapacity) {
  for (int capacity = -1; capacity <= 9; ++capacity) {
    GuardedWide buffer(capacity);
    AnsiToWide(kAnsiHello, buffer.data(), capacity);
    if (capacity <= 0) {
      EXPECT_TRUE(buffer.UntouchedFrom(0));
      continue;
    }
    EXPECT_EQ(buffer.Text(), Prefix(kWideHello, capacity)) << "capacity " << capacity;
    // Looser than the CopyString check: positions between the terminator and the capacity may be
    // written.
    EXPECT_TRUE(buffer.UntouchedFrom(capacity)) << "capacity " << capacity;
  }
}

TEST(WideToAnsi, EveryCapacityInBytes) {
  const std::string ansi = kAnsiHello;
  for (int capacity = -1; capacity <= 9; ++capacity) {
    std::vector<char> buffer(std::max(capacity, 0) + kSlack, kGuardByte);
    WideToAnsi(kWideHello.c_str(), buffer.data(), capacity);
    if (capacity <= 0) {
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kGuardByte),
                static_cast<long>(buffer.size()));
      continue;
    }
    // With capacity 4 three bytes remain; from 7 on all six fit.
    EXPECT_EQ(std::string(buffer.data()), ansi.substr(0, std::min<int>(6, capacity - 1)))
        << "capacity " << capacity;
    for (std::size_t i = capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuardByte);
  }
}

TEST(WideToAnsi, UnmappedCharactersBecomeQuestionMarks) {
  char buffer[16];
  WideToAnsi(u"a\u4E2Db€", buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "a?b\x88");
}

TEST(AnsiConversions, RoundTripTheCyrillicRange) {
  std::u16string wide;
  for (char16_t c = u'А'; c <= u'я'; ++c) wide.push_back(c);
  // These three lie outside the contiguous run from А to я, so the loop above misses them.
  wide += u"Ёё№";
  std::vector<char> ansi(GetAnsiLength(wide.c_str()));
  // Stops the test if the length is off, since the conversions below rely on one byte per
  // character: 67 characters and a terminator.
  ASSERT_EQ(ansi.size(), wide.size() + 1);
  WideToAnsi(wide.c_str(), ansi.data(), static_cast<int>(ansi.size()));
  std::vector<char16_t> back(wide.size() + 1);
  AnsiToWide(ansi.data(), back.data(), static_cast<int>(back.size()));
  EXPECT_EQ(std::u16string(back.data()), wide);
}

TEST(GetAnsiLength, CountsBytesWithTheTerminator) {
  struct Case {
    std::u16string text;
    int length;
  };
  // An unmapped character counts as the one byte of its replacement: "a", "?" and the terminator
  // make 3.
  const Case cases[] = {{u"", 1}, {u"abc", 4}, {u"Привет", 7}, {u"a\u4E2D", 3}};
  for (const auto& c : cases) EXPECT_EQ(GetAnsiLength(c.text.c_str()), c.length);
}

// ---- Null arguments never crash ----

TEST(Strings, NullArguments) {
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(CopyString(nullptr, u"abc", 4), nullptr);
  CopyString(buffer, nullptr, 4);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(CopyStringTo(u"abc", nullptr, 4), nullptr);
  EXPECT_EQ(AppendString(nullptr, u"abc", 4), nullptr);
  // A bare nullptr would not say whether the source is const, so the cast picks the form. The
  // result must still point at a zero, so that callers can read it without a null check.
  const char16_t* end = CopyUntilChar(buffer, static_cast<const char16_t*>(nullptr), u';', 4);
  EXPECT_NE(end, nullptr);
  EXPECT_EQ(*end, 0);
  AddTrailingBackslash(nullptr, 4);
  ReplaceChar(nullptr, u'a', u'b');
  // The earlier calls left a zero here, which would hide a conversion that writes nothing.
  buffer[0] = u'x';
  AnsiToWide(nullptr, buffer, 4);
  EXPECT_EQ(buffer[0], 0);
  char ansi[4] = {'x', 'x', 'x', 'x'};
  WideToAnsi(nullptr, ansi, 4);
  EXPECT_EQ(ansi[0], 0);
  EXPECT_EQ(GetAnsiLength(nullptr), 1);
}

}  // namespace
}  // namespace orvex
