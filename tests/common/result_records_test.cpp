/*
 * Exercises the parser of result records, texts made of %KEY=value fields whose values are either
 * bare or in double quotes with backslash escapes. Most tests pass literal records to
 * ScanRecordField, which looks up one field by key, or to ResultFieldNext, which walks a record
 * through a cursor the caller keeps between calls, and compare the unescaped value with an
 * expected one. The rest cover the bounded copy helpers, lookups in code tables, sub-fields
 * introduced by @, and the classification of an object by its NAME. Where truncation matters,
 * output goes to a Guarded buffer, so an overrun shows as a changed guard character.
 */
#include "common/result_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex {
namespace {

// Nonzero, so that even a lone terminator written one place too far changes a guard.
constexpr char16_t kGuard = 0xBEEF;

// A buffer with guard characters past the capacity, so that any write past
// it shows.
struct Guarded {
  // Parentheses pick the count-and-fill constructor; braces would ask for a two-element list.
  // Writes of up to eight characters past the capacity still land inside the vector, where
  // GuardIntact sees them.
  explicit Guarded(int capacity) : capacity(capacity), chars(capacity + 8, kGuard) {}
  char16_t* data() { return chars.data(); }
  // Reads up to the first zero. Construction stores none, so the code under test must have
  // terminated the buffer before this is called.
  std::u16string Text() const { return std::u16string(chars.data()); }
  bool GuardIntact() const {
    // The capacity itself is the first guard index: with a capacity of 5, indexes 0 to 4 may be
    // written and 5 may not.
    for (std::size_t i = capacity; i < chars.size(); ++i) {
      if (chars[i] != kGuard) return false;
    }
    return true;
  }
  int capacity;
  std::vector<char16_t> chars;
};

// Drops the returned position, so a missing field and a present but empty one both come back as an
// empty string. Tests that must tell them apart call ScanRecordField themselves.
std::u16string Field(const char16_t* record, const char16_t* key, int capacity = 1024) {
  Guarded out(capacity);
  const char16_t* end = nullptr;
  ScanRecordField(record, key, out.data(), capacity, &end);
  EXPECT_TRUE(out.GuardIntact());
  return out.Text();
}

TEST(ResultRecords, QuotedNameWithBlankAndEscapesThenItype) {
  // The literal doubles its backslashes once more for C++. The record itself holds two backslashes
  // for each one in the path and a backslash before each inner quote.
  const char16_t* record = u"%NAME=\"C:\\\\My Files\\\\a \\\"b\\\".exe\"%ITYPE=FILE";
  EXPECT_EQ(Field(record, kKeyName), u"C:\\My Files\\a \"b\".exe");
  // Reaching ITYPE means stepping over the whole quoted name; taking an escaped quote for the
  // closing one would lose the boundary.
  EXPECT_EQ(Field(record, kKeyItype), u"FILE");
  EXPECT_EQ(ItypeTextId(u"FILE"), 3856);
}

TEST(ResultRecords, UnquotedValueStopsAtBlankPercentQuoteOrControl) {
  EXPECT_EQ(Field(u"%ACTION=AC X", kKeyAction), u"AC");
  EXPECT_EQ(Field(u"%ACTION=AC%ERROR=B", kKeyAction), u"AC");
  EXPECT_EQ(Field(u"%ACTION=AC\"x\"", kKeyAction), u"AC");
  EXPECT_EQ(Field(u"%ACTION=AC\tX", kKeyAction), u"AC");
  // An escaped percent sign stays in an unquoted value.
  EXPECT_EQ(Field(u"%UINFO=50\\%off%OK=A", kKeyUinfo), u"50%off");
  // The escaped percent sign must not count as a boundary either when the scan passes over UINFO
  // on its way to OK.
  EXPECT_EQ(Field(u"%UINFO=50\\%off%OK=A", kKeyOk), u"A");
}

TEST(ResultRecords, ScanRecordFieldCutsAtCapacityAndReportsEnd) {
  const char16_t* record = u"%NAME=\"0123456789\"%ITYPE=FILE";
  // The capacity includes the terminator, so 4 leaves room for three digits.
  EXPECT_EQ(Field(record, kKeyName, 4), u"012");
  const char16_t* end = nullptr;
  char16_t value[16];
  const char16_t* at = ScanRecordField(record, kKeyName, value, 16, &end);
  ASSERT_NE(at, nullptr);
  // "%NAME=" takes six characters, so the position is that of the opening quote, not of the first
  // digit. Two quotes and ten digits then bring the end to 6 + 12 = 18.
  EXPECT_EQ(at, record + 6);
  EXPECT_EQ(end, record + 18);  // past the closing quote
  EXPECT_EQ(std::u16string(end), u"%ITYPE=FILE");
  // Missing: null and an emptied destination.
  value[0] = u'x';
  EXPECT_EQ(ScanRecordField(record, kKeyError, value, 16, nullptr), nullptr);
  EXPECT_EQ(value[0], 0);
  // Without a destination only the position is found.
  EXPECT_EQ(ScanRecordField(record, kKeyItype, nullptr, 0, nullptr), record + 25);
}

TEST(ResultRecords, FieldWalkSkipsOtherKeys) {
  // RACTION ends in ACTION. Matching only the tail of a key would report CDQ first; the walk
  // compares whole keys and passes over this one.
  const char16_t* status = u"%RACTION=CDQ%ACTION=AD";
  const char16_t* cursor = status;
  char16_t value[32];
  EXPECT_EQ(ResultFieldNext(&cursor, value, 32), kFieldAction);
  EXPECT_EQ(std::u16string(value), u"AD");
  EXPECT_EQ(ResultFieldNext(&cursor, value, 32), kFieldEnd);
}

TEST(ResultRecords, FieldWalkReadsEveryKnownKeyInOrder) {
  // TMP has no step below: its key is passed over together with its quoted blank. ACTION occurs
  // twice and is reported twice, whereas ScanRecordField returns the first field of a repeated
  // key.
  const char16_t* status =
      u"%INFECTED=%OK=B%TMP=\"x y\"%ERROR=CEB%ACTION=AQ%ACTION=AD%UINFO=\"a b\"";
  const char16_t* cursor = status;
  char16_t value[32];
  struct Step {
    int code;
    const char16_t* value;
  } steps[] = {{kFieldInfected, u""}, {kFieldOk, u"B"},      {kFieldError, u"CEB"},
               {kFieldAction, u"AQ"}, {kFieldAction, u"AD"}, {kFieldUinfo, u"a b"},
               {kFieldEnd, u""}};
  for (const auto& s : steps) {
    EXPECT_EQ(ResultFieldNext(&cursor, value, 32), s.code);
    // The final step expects an empty value, so reaching the end must clear the buffer, which
    // still holds "a b" from UINFO.
    EXPECT_EQ(std::u16string(value), s.value);
  }
  // A key of more than 32 characters ends the walk.
  std::u16string long_key = u"%" + std::u16string(33, u'K') + u"=1%OK=A";
  cursor = long_key.c_str();
  EXPECT_EQ(ResultFieldNext(&cursor, value, 32), kFieldEnd);
  // At exactly 32 characters the key is merely unknown: it is skipped and the walk goes on to OK.
  std::u16string max_key = u"%" + std::u16string(32, u'K') + u"=1%OK=A";
  cursor = max_key.c_str();
  EXPECT_EQ(ResultFieldNext(&cursor, value, 32), kFieldOk);
}

// A quoted value that holds field text (a file name, a subject) cannot forge
// another field: fields are only recognised at field boundaries.
TEST(ResultRecords, FieldTextInsideAValueForgesNothing) {
  const char16_t* object =
      u"%NAME=\"C:\\\\evil%INFECTED=%ITYPE=BOOT%ERROR=A6.exe\"%ITYPE=FILE";
  EXPECT_EQ(Field(object, kKeyName), u"C:\\evil%INFECTED=%ITYPE=BOOT%ERROR=A6.exe");
  // BOOT comes earlier in the text but lies inside the quoted name, so the ITYPE at a real
  // boundary is the one found.
  EXPECT_EQ(Field(object, kKeyItype), u"FILE");
  EXPECT_EQ(ScanRecordField(object, kKeyInfected, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(ScanRecordField(object, kKeyError, nullptr, 0, nullptr), nullptr);
  // The writer's escaped form of a percent sign reads the same way.
  const char16_t* escaped = u"%NAME=\"C:\\\\evil\\%INFECTED=.exe\"%ITYPE=FILE";
  EXPECT_EQ(Field(escaped, kKeyName), u"C:\\evil%INFECTED=.exe");
  EXPECT_EQ(ScanRecordField(escaped, kKeyInfected, nullptr, 0, nullptr), nullptr);

  const char16_t* status = u"%UINFO=\"x%ERROR=A6%ACTION=AD\"%OK=A";
  const char16_t* cursor = status;
  char16_t value[64];
  EXPECT_EQ(ResultFieldNext(&cursor, value, 64), kFieldUinfo);
  EXPECT_EQ(std::u16string(value), u"x%ERROR=A6%ACTION=AD");
  EXPECT_EQ(ResultFieldNext(&cursor, value, 64), kFieldOk);
  EXPECT_EQ(ResultFieldNext(&cursor, value, 64), kFieldEnd);
}

TEST(ResultRecords, MalformedRecords) {
  // An empty value with found set means the field exists with nothing in it. The last two rows
  // bracket a limit on key length: the longer run of A's is not found although the record holds
  // it, the shorter one is.
  struct Case {
    const char16_t* record;
    const char16_t* key;
    bool found;
    const char16_t* value;
  } cases[] = {
      {u"", kKeyName, false, u""},
      {u"NAME=x", kKeyName, false, u""},               // no "%"
      {u"%=x%NAME=y", kKeyName, false, u""},           // empty key ends the walk
      {u"%NAME", kKeyName, false, u""},                // no "="
      {u"%NAME=\"open", kKeyName, true, u"open"},      // quote never closed
      {u"%NAME=a\\", kKeyName, true, u"a"},            // backslash at the end
      {u"%NAME=\"a\\", kKeyName, true, u"a"},
      {u"%name=x", kKeyName, false, u""},              // keys are case-sensitive
      {u"%A=1 %NAME=x", kKeyName, false, u""},         // junk is no field boundary
      {u" %NAME=x", kKeyName, false, u""},
      {u"%NAME=x%%ITYPE=FILE", kKeyItype, false, u""},  // "%%" is no field
      {u"%NAME=%ITYPE=FILE", kKeyItype, true, u"FILE"},  // empty value
      {u"%NAME=\"\"%ITYPE=FILE", kKeyName, true, u""},
      {u"%NAME=x%ITYPE=FILE%ITYPE=BOOT", kKeyItype, true, u"FILE"},  // first wins
      {u"%NAME=x", u"", false, u""},
      {u"%AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=1", u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, u""},
      {u"%AAAAAAAAAAAAAAAAAAAAAAAAAAAAA=1", u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true, u"1"},
  };
  for (const auto& c : cases) {
    // Narrows each character for the failure message, which loses nothing because these records
    // are plain ASCII.
    SCOPED_TRACE(std::string(c.record, c.record + std::char_traits<char16_t>::length(c.record)));
    // Starts with a nonzero character, so a failed lookup that left the buffer alone would show as
    // "#" instead of the empty text.
    char16_t value[64] = {u'#'};
    bool found = ScanRecordField(c.record, c.key, value, 64, nullptr) != nullptr;
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(std::u16string(value), c.value);
  }
  EXPECT_EQ(ScanRecordField(nullptr, kKeyName, nullptr, 0, nullptr), nullptr);
  // A cursor holding null counts as a finished walk, even with no value buffer.
  const char16_t* cursor = nullptr;
  EXPECT_EQ(ResultFieldNext(&cursor, nullptr, 0), kFieldEnd);
}

TEST(ResultRecords, BoundedCopies) {
  {
    Guarded out(5);
    // Capacity 5 keeps four characters. The escaped quote counts as one, since the limit applies
    // to the unescaped text: a, b, quote, c.
    UnquoteValue(u"\"ab\\\"cdef\"tail", out.data(), 5);
    EXPECT_EQ(out.Text(), u"ab\"c");
    EXPECT_TRUE(out.GuardIntact());
    Guarded whole(32);
    UnquoteValue(u"\"a\\\\b\"tail", whole.data(), 32);
    EXPECT_EQ(whole.Text(), u"a\\b");
    // Without an opening quote escapes are still resolved, and the first unescaped quote ends the
    // text.
    UnquoteValue(u"plain\\\"x\"", whole.data(), 32);
    EXPECT_EQ(whole.Text(), u"plain\"x");
  }
  {
    Guarded out(4);
    CopyUntil(out.data(), u"UPX~1.2", u'~', 4);
    EXPECT_EQ(out.Text(), u"UPX");
    // Here the capacity ends the copy before any stop character is met; above, "UPX" and its
    // terminator filled the four places exactly.
    CopyUntil(out.data(), u"ABCDEFG", u'~', 4);
    EXPECT_EQ(out.Text(), u"ABC");
    AppendUntil(out.data(), u"XYZ", u'@', 4);  // full already
    EXPECT_EQ(out.Text(), u"ABC");
    CopyUntil(out.data(), u"A@B", u'@', 4);
    // One character is already there and one place is kept for the terminator, so only B and C of
    // the new text fit.
    AppendUntil(out.data(), u"BCDE@F", u'@', 4);
    EXPECT_EQ(out.Text(), u"ABC");
    EXPECT_TRUE(out.GuardIntact());
  }
  {
    char16_t buffer[8];
    // The text grows backwards from a terminator in the last place. Three characters move the
    // start from 7 to 4 and four more move it to 0, after which a further piece has no room and
    // gives null.
    char16_t* end = buffer + 7;
    *end = 0;
    char16_t* start = PrependBounded(end, u"def", buffer);
    ASSERT_EQ(start, buffer + 4);
    start = PrependBounded(start, u"abcd", buffer);
    ASSERT_EQ(start, buffer);
    EXPECT_EQ(std::u16string(start), u"abcddef");
    EXPECT_EQ(PrependBounded(start, u"x", buffer), nullptr);
  }
}

TEST(ResultRecords, NewFileName) {
  char16_t name[64];
  GetNewFileName(u"%ACTION=AR%NEWNAME=\"C:\\\\a b.vir\"", name, 64);
  EXPECT_EQ(std::u16string(name), u"C:\\a b.vir");
  // Without a NEWNAME field the caller gets a fixed fallback text, so the buffer holds a usable
  // string either way.
  GetNewFileName(u"%ACTION=AR", name, 64);
  EXPECT_EQ(std::u16string(name), u"invalid_filename");
  Guarded small(8);
  // The fallback obeys the capacity too: seven characters and the terminator fit, which cuts it
  // after "invalid".
  GetNewFileName(u"%ACTION=AR", small.data(), 8);
  EXPECT_EQ(small.Text(), u"invalid");
  EXPECT_TRUE(small.GuardIntact());
}

TEST(ResultRecords, LookupCode) {
  // A trailing * matches by prefix, so "C*" takes both C123 and a bare C. Other entries must equal
  // the whole code, which ends at %, @ or the end of the text: "A2%X" is A2, but A201 is not A20.
  // The null code closes the table, and no match gives -1.
  const CodeEntry table[] = {{u"C*", 1}, {u"EC", 2}, {u"A2", 3}, {u"A20", 4}, {nullptr, 0}};
  struct Case {
    const char16_t* code;
    int value;
  } cases[] = {{u"C123", 1}, {u"C", 1},    {u"EC", 2},   {u"ECA", -1}, {u"E", -1},
               {u"ec", -1},  {u"A2", 3},   {u"A20", 4},  {u"A2%X", 3}, {u"A20@", 4},
               {u"A201", -1}, {u"", -1},   {u"D", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(LookupCode(c.code, table), c.value);
  }
  EXPECT_EQ(CodeLength(u"abc%def"), 3);
  EXPECT_EQ(CodeLength(u"ab@c"), 2);
  EXPECT_EQ(CodeLength(u"abc"), 3);
}

TEST(ResultRecords, InfectionSubFields) {
  const char16_t* infection = u"@INFECT=inf@NAME=Net-Worm.Foo@TYPE=Worm";
  char16_t value[64];
  EXPECT_TRUE(GetInfectionField(infection, kSubName, value, 64));
  EXPECT_EQ(std::u16string(value), u"Net-Worm.Foo");
  EXPECT_TRUE(GetInfectionField(infection, kSubType, value, 64));
  EXPECT_EQ(std::u16string(value), u"Worm");
  const CodeEntry types[] = {{u"Virus", 6}, {u"Worm", 10}, {nullptr, 0}};
  EXPECT_EQ(LookupCode(FindInfectionField(infection, kSubType), types), 10);
  // The position found points into the record, where "inf" is followed by "@NAME", so the match
  // depends on @ ending a code. Zero is a hit here, since a miss is -1. The temporary table lives
  // until the full expression ends, long enough for the lookup.
  EXPECT_EQ(LookupCode(FindInfectionField(infection, kSubInfect),
                       std::data({CodeEntry{u"inf", 0}, CodeEntry{nullptr, 0}})),
            0);
  // A missing sub-field also empties the buffer, which still held "Worm".
  EXPECT_FALSE(GetInfectionField(infection, kSubHeur, value, 64));
  EXPECT_EQ(std::u16string(value), u"");
  EXPECT_EQ(FindInfectionField(infection, kSubCln), nullptr);
}

TEST(ResultRecords, ObjectClasses) {
  // After a drive-like prefix such as ?MBR:, matched in either case, the text behind the colon
  // becomes the name. An attack takes its name from SRCIP, and ?.MME counts as mail only if a mail
  // field such as SUBJ has text. NAME must come first: the record that starts with ITYPE yields
  // "invalid_name".
  struct Case {
    const char16_t* object;
    int object_class;
    const char16_t* name;
  } cases[] = {
      {u"%NAME=\"?mbr:C\"", kClassMbr, u"C"},
      {u"%NAME=\"?MBR:0\"%ITYPE=BOOT", kClassMbr, u"0"},
      {u"%NAME=\"?Boot:D\"", kClassBoot, u"D"},
      {u"%NAME=\"?ACTBOOT:1\"", kClassActiveBoot, u"1"},
      {u"%NAME=\"?MBRBOOT:\"", kClassBootAndMbr, u""},
      {u"%NAME=\"?MEM\"", kClassMemory, u""},
      {u"%NAME=\"C:\\\\a.exe\"", kClassFile, u"C:\\a.exe"},
      {u"%NAME=\"?.MME\"%SUBJ=\"Hi\"", kClassMail, u"?.MME"},
      {u"%NAME=\"?.MME\"", kClassNone, u"?.MME"},  // all six mail fields empty
      {u"%NAME=\"?THISCOMPUTER\"", kClassThisComputer, u"?THISCOMPUTER"},
      {u"%NAME=\"?PWATTACK\"%SRCIP=10.0.0.5", kClassAttack, u"10.0.0.5"},
      {u"%NAME=\"?OTHER\"", kClassNone, u"?OTHER"},
      {u"%ITYPE=FILE%NAME=\"a\"", kClassNone, u"invalid_name"},
      {u"", kClassNone, u"invalid_name"},
  };
  for (const auto& c : cases) {
    char16_t name[64];
    EXPECT_EQ(ClassifyObject(c.object, name, 64), c.object_class);
    EXPECT_EQ(std::u16string(name), c.name);
  }
  Guarded small(3);
  // The class does not suffer from the cut: the name keeps two characters, yet the object is still
  // a file.
  EXPECT_EQ(ClassifyObject(u"%NAME=\"C:\\\\abcdef\"", small.data(), 3), kClassFile);
  EXPECT_EQ(small.Text(), u"C:");
  EXPECT_TRUE(small.GuardIntact());
  EXPECT_TRUE(IsPackerLevel(u"%NAME=\":.RTP\""));
  // Quoted or bare, the whole value must be ":.RTP"; one more letter, as in the next line, is no
  // match.
  EXPECT_TRUE(IsPackerLevel(u"%NAME=:.RTP%ITYPE=RTP"));
  EXPECT_FALSE(IsPackerLevel(u"%NAME=\":.RTPX\""));
  EXPECT_FALSE(IsPackerLevel(u"%NAME=\"a\""));
}

TEST(ResultRecords, ItypeCodes) {
  // The ids are not one run: they go from 3856 to 3864 and resume at 3937, so they cannot be
  // computed from a position. Lower case and longer codes are rejected.
  struct Case {
    const char16_t* code;
    int id;
  } cases[] = {{u"FILE", 3856}, {u"BOOT", 3857}, {u"ARCH", 3858}, {u"SFX", 3859},
               {u"RTP", 3860},  {u"MIME", 3861}, {u"MBX", 3862},  {u"MEM", 3863},
               {u"UNK", 3864},  {u"COMP", 3937}, {u"ATTACK", 3938}, {u"file", -1},
               {u"FILES", -1}};
  for (const auto& c : cases) EXPECT_EQ(ItypeTextId(c.code), c.id);
}

}  // namespace
}  // namespace orvex
