/*
 * Tests the code that moves a packed record to and from the registry and XML under the control of
 * a table. Each row of kTable ties one field of Sample to a type, a value name, a default, an id
 * and a group mask, and the calls work only on rows whose group meets the mask they are given.
 * Most tests start from Filled, change some fields, and compare what comes back. Keys from OpenKey
 * have to be closed by the caller.
 */
#include "common/settings_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/registry_access.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::RootedTest;

#pragma pack(push, 1)
// Packed, so the fields add up to exactly 66 bytes with no padding, which also lets whole records
// be compared with memcmp.
struct Sample {
  std::uint32_t level;
  // Room for seven characters and the terminator, which the default "Профиль" fills exactly.
  char16_t name[8];
  char16_t secret[16];
  std::uint32_t flags;   // only in group 2
  std::uint32_t unknown; // a row of an unknown type
  std::uint8_t blob[6];
};
#pragma pack(pop)
static_assert(sizeof(Sample) == 4 + 16 + 32 + 4 + 4 + 6);

constexpr std::uint8_t kBlobDefault[6] = {1, 2, 3, 4, 5, 6};

// In the helper calls the last two numbers are the id and the group. Tests rely on the row order
// as well as on the ids, so new rows belong just before the end row, which closes the table
// because no count is passed.
const SettingsTableEntry kTable[] = {
    SettingDword(offsetof(Sample, level), u"Level", 3, 10, 1),
    SettingText(SETTING_STRING, offsetof(Sample, name), sizeof(Sample::name), u"Name", u"Профиль", 11, 1),
    SettingText(SETTING_BINARY, offsetof(Sample, blob), sizeof(Sample::blob), u"Blob", kBlobDefault, 12, 1),
    SettingText(SETTING_SCRAMBLED, offsetof(Sample, secret), sizeof(Sample::secret), u"Secret", nullptr, 13, 1),
    SettingDword(offsetof(Sample, flags), u"Flags", 0x55, 14, 2),
    SettingsTableEntry{99, offsetof(Sample, unknown), 4, u"Unknown", {}, 15, 1},
    SettingsTableEnd(),
};

const char16_t* kKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Test";

win::HKEY OpenKey() {
  win::HKEY key = 0;
  EXPECT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kKey, &key, win::KEY_ALL_ACCESS), 0);
  return key;
}

// The 0xEE fill marks what the defaults leave alone: an untouched 32-bit field reads 0xEEEEEEEE.
Sample Filled() {
  Sample s;
  std::memset(&s, 0xEE, sizeof(s));
  SettingsDefaults(&s, kTable, kAllGroups);
  return s;
}

class SettingsTableTest : public RootedTest {};

TEST_F(SettingsTableTest, DefaultsFillEverySelectedRow) {
  Sample s = Filled();
  EXPECT_EQ(s.level, 3u);
  EXPECT_EQ(std::u16string(s.name), u"Профиль");
  EXPECT_EQ(std::memcmp(s.blob, kBlobDefault, 6), 0);
  // A text row with a null default becomes an empty string instead of keeping the fill.
  EXPECT_EQ(s.secret[0], 0);
  EXPECT_EQ(s.flags, 0x55u);
  EXPECT_EQ(s.unknown, 0xEEEEEEEEu);  // unknown types are skipped

  Sample only_two;
  std::memset(&only_two, 0xEE, sizeof(only_two));
  // Mask 2 meets only the Flags row, so the rows of group 1 keep their fill.
  SettingsDefaults(&only_two, kTable, 2);
  EXPECT_EQ(only_two.flags, 0x55u);
  EXPECT_EQ(only_two.level, 0xEEEEEEEEu);
}

// The record can be any memory the offsets fit, here a bare array at offset 0. With no default to
// copy, the bytes are set to zero.
TEST_F(SettingsTableTest, BinaryRowWithoutDefaultIsZeroed) {
  const SettingsTableEntry table[] = {
      SettingText(SETTING_BINARY, 0, 6, u"Blob", nullptr), SettingsTableEnd()};
  std::uint8_t blob[6];
  std::memset(blob, 0xAA, 6);
  SettingsDefaults(blob, table, kAllGroups);
  for (auto b : blob) EXPECT_EQ(b, 0);
}

// Ends with 10 if loading fails and 11 if a field differs. The expected values must match those
// set in SavedRecordLoadsInAnotherProcess.
ORVEX_TEST_CHILD(load_sample) {
  win::HKEY key = OpenKey();
  Sample s = Filled();
  int ok = SettingsLoad(key, &s, kTable, kAllGroups);
  win::RegCloseKey(key);
  if (!ok) return 10;
  if (s.level != 77 || std::u16string(s.name) != u"Ёлка" || s.blob[5] != 9 ||
      std::u16string(s.secret) != u"пароль" || s.flags != 0x1234)
    return 11;
  return 0;
}

// Loading in a second process proves that the record comes from the registry, and that the
// scrambled row can be read back outside the process that wrote it.
TEST_F(SettingsTableTest, SavedRecordLoadsInAnotherProcess) {
  Sample s = Filled();
  s.level = 77;
  // The byte counts include the terminator: four letters take 10 bytes, and the six of the secret
  // 14.
  std::memcpy(s.name, u"Ёлка", 10);
  s.blob[5] = 9;
  std::memcpy(s.secret, u"пароль", 14);
  s.flags = 0x1234;
  win::HKEY key = OpenKey();
  EXPECT_EQ(SettingsSave(key, &s, kTable, kAllGroups), 1);
  // The scrambled row is not stored in the clear.
  char16_t plain[16];
  EXPECT_EQ(ReadRegistryString(key, u"Secret", plain, 16), 0);
  win::RegCloseKey(key);
  EXPECT_EQ(orvex::testing::RunChild("load_sample"), 0);
}

TEST_F(SettingsTableTest, MissingOrMistypedValuesKeepTheirDefaults) {
  win::HKEY key = OpenKey();
  WriteRegistryString(key, u"Level", u"not a dword");
  WriteRegistryString(key, u"Name", u"12345678");  // one character too long
  WriteRegistryDword(key, u"Flags", 9);
  Sample s = Filled();
  // A bad row turns the result to 0 but does not stop the walk, so Flags, which comes after the
  // bad rows, is still read.
  EXPECT_EQ(SettingsLoad(key, &s, kTable, kAllGroups), 0);
  EXPECT_EQ(s.level, 3u);
  EXPECT_EQ(std::u16string(s.name), u"Профиль");
  EXPECT_EQ(s.flags, 9u);  // the others were still read
  win::RegCloseKey(key);
}

// 0x100 shares no bit with groups 1 and 2. Having nothing to do counts as success, so all four
// calls return 1.
TEST_F(SettingsTableTest, MaskMeetingNoRowTouchesNothing) {
  win::HKEY key = OpenKey();
  Sample s = Filled();
  Sample before = s;
  EXPECT_EQ(SettingsLoad(key, &s, kTable, 0x100), 1);
  EXPECT_EQ(SettingsSave(key, &s, kTable, 0x100), 1);
  EXPECT_EQ(std::memcmp(&s, &before, sizeof(s)), 0);
  DWORD values = 0;
  EXPECT_EQ(win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                  nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(values, 0u);
  XmlDoc* doc = XmlDocCreate();
  XmlNode* root = XmlDocCreateRoot(doc, u"ROOT");
  EXPECT_EQ(SettingsToXml(doc, root, &s, kTable, 0x100), 1);
  EXPECT_EQ(SettingsFromXml(doc, root, &s, kTable, 0x100), 1);
  EXPECT_EQ(NodeFind(doc, root, u"Level"), nullptr);
  XmlDocFree(doc);
  win::RegCloseKey(key);
}

TEST_F(SettingsTableTest, DocumentRoundTripFieldForField) {
  Sample s = Filled();
  s.level = 0xDEADBEEF;
  std::memcpy(s.name, u"Тест", 10);
  // The leading zero byte would cut the blob short if it were handled as text.
  std::memcpy(s.blob, "\x00\xff\x10\x20\x30\x40", 6);
  std::memcpy(s.secret, u"тайна", 12);
  s.flags = 1;
  XmlDoc* doc = XmlDocCreate();
  XmlNode* root = XmlDocCreateRoot(doc, u"ROOT");
  ASSERT_EQ(SettingsToXml(doc, root, &s, kTable, kAllGroups), 1);
  EXPECT_EQ(NodeGetType(doc, NodeFind(doc, root, u"Secret")), NODE_PASS);
  // The defaults differ from s in every field compared below, so a match must come from the
  // document.
  Sample back = Filled();
  ASSERT_EQ(SettingsFromXml(doc, root, &back, kTable, kAllGroups), 1);
  EXPECT_EQ(back.level, s.level);
  EXPECT_EQ(std::u16string(back.name), u"Тест");
  EXPECT_EQ(std::memcmp(back.blob, s.blob, 6), 0);
  EXPECT_EQ(std::u16string(back.secret), u"тайна");
  EXPECT_EQ(back.flags, 1u);
  XmlDocFree(doc);
}

TEST_F(SettingsTableTest, DocumentValueOfAnotherTypeOrTooLongIsRefused) {
  XmlDoc* doc = XmlDocCreate();
  XmlNode* root = XmlDocCreateRoot(doc, u"ROOT");
  // Text is not converted for a number row: "5" is refused and the level stays 3.
  ASSERT_EQ(NodeWrite(doc, root, u"Level", NODE_STRING, u"5", 4), 1);
  ASSERT_EQ(NodeWrite(doc, root, u"Name", NODE_STRING, u"12345678", 18), 1);  // 8 > 7 characters
  std::uint32_t flags = 0x77;
  ASSERT_EQ(NodeWrite(doc, root, u"Flags", NODE_DWORD, &flags, 4), 1);
  Sample s = Filled();
  EXPECT_EQ(SettingsFromXml(doc, root, &s, kTable, kAllGroups), 0);
  EXPECT_EQ(s.level, 3u);
  EXPECT_EQ(std::u16string(s.name), u"Профиль");
  EXPECT_EQ(s.flags, 0x77u);
  XmlDocFree(doc);
}

// Eight x characters leave no room for a terminator, so the save keeps seven, which fit the field
// again when read back.
TEST_F(SettingsTableTest, UnterminatedFieldIsSavedCutNotOverread) {
  Sample s = Filled();
  for (auto& c : s.name) c = u'x';  // no terminator; the secret follows
  win::HKEY key = OpenKey();
  EXPECT_EQ(SettingsSave(key, &s, kTable, 1), 1);
  char16_t back[8];
  ASSERT_EQ(ReadRegistryString(key, u"Name", back, 8), 1);
  EXPECT_EQ(std::u16string(back), u"xxxxxxx");
  win::RegCloseKey(key);
}

// One call serves both directions: the first pointer pair reads a value and the second writes one.
// For a read, size goes in as the room in bytes and comes back as the bytes used.
TEST_F(SettingsTableTest, ValueById) {
  win::HKEY key = OpenKey();
  std::uint32_t v = 42;
  EXPECT_EQ(SettingsValueById(key, 10, nullptr, nullptr, &v, 4, kTable, kAllGroups), 1);
  std::uint32_t out = 0, size = 4;
  EXPECT_EQ(SettingsValueById(key, 10, &out, &size, nullptr, 0, kTable, kAllGroups), 1);
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(size, 4u);
  // Three bytes cannot hold the four of a number, so the read is refused.
  size = 3;
  EXPECT_EQ(SettingsValueById(key, 10, &out, &size, nullptr, 0, kTable, kAllGroups), 0);

  EXPECT_EQ(SettingsValueById(key, 11, nullptr, nullptr, u"Имя", 8, kTable, kAllGroups), 1);
  char16_t text[8];
  size = sizeof(text);
  EXPECT_EQ(SettingsValueById(key, 11, text, &size, nullptr, 0, kTable, kAllGroups), 1);
  EXPECT_EQ(std::u16string(text), u"Имя");
  // Three letters and the terminator take 8 bytes, so size drops from 16 to 8.
  EXPECT_EQ(size, 8u);

  // Binary and scrambled rows, unknown ids and rows outside the mask: 0.
  size = 16;
  std::uint8_t bytes[16];
  EXPECT_EQ(SettingsValueById(key, 12, bytes, &size, nullptr, 0, kTable, kAllGroups), 0);
  EXPECT_EQ(SettingsValueById(key, 13, nullptr, nullptr, u"x", 4, kTable, kAllGroups), 0);
  out = 7;
  size = 4;
  // Both directions are requested at once here and in the next call. The row is turned down before
  // either happens, so out stays 7 and no Flags value appears in the registry.
  EXPECT_EQ(SettingsValueById(key, 999, &out, &size, &v, 4, kTable, kAllGroups), 0);
  EXPECT_EQ(SettingsValueById(key, 14, &out, &size, &v, 4, kTable, 1), 0);
  EXPECT_EQ(out, 7u);
  DWORD flags;
  EXPECT_EQ(ReadRegistryDword(key, u"Flags", &flags), 0);
  EXPECT_EQ(SettingsFindById(kTable, 999), nullptr);
  // The result points at the row in the table itself, not at a copy.
  EXPECT_EQ(SettingsFindById(kTable, 13), &kTable[3]);
  win::RegCloseKey(key);
}

}  // namespace
}  // namespace orvex
