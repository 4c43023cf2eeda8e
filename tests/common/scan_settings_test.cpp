/*
 * Checks the scan settings block from its bytes up to its stored form. Layout tests pin sizes and
 * offsets, default and merge tests check the table defaults, the built-in records and the masks of
 * allowed values, and text tests convert extension lists to and from their bar-separated form. The
 * registry tests then save a block under a key, load it into another one and compare the two row
 * by row through the settings table. Blocks are often filled with 0xEE first, so that a field the
 * code leaves untouched can be told from one it sets to zero.
 */
#include "common/scan_settings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/registry.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::RootedTest;

const char16_t* kScannerKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Profiles\\Config000\\Scanner";

// Sees only the first count entries, so whatever filler lies behind them does not affect a
// comparison. The count must not exceed the array.
std::vector<std::u16string> Entries(const ExtensionList& list) {
  std::vector<std::u16string> out;
  for (std::uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.entries[i].text);
  return out;
}

ExtensionList MakeList(const std::vector<std::u16string>& items) {
  ExtensionList list;
  // Zeroing supplies the terminators, since the copy below brings only the characters. An entry
  // has room for eleven characters, so an item may have at most ten.
  std::memset(&list, 0, sizeof(list));
  for (const auto& item : items) {
    std::memcpy(list.entries[list.count].text, item.data(), item.size() * 2);
    ++list.count;
  }
  return list;
}

std::u16string Join(const ExtensionList& list, int capacity = kExtensionListTextChars) {
  // Filled with "#" rather than zero, so the terminator has to come from JoinExtensionList.
  std::vector<WCHAR> buffer(capacity > 0 ? capacity : 1, u'#');
  JoinExtensionList(list.entries, list.count, buffer.data(), capacity);
  return std::u16string(buffer.data());
}

ExtensionList Split(const std::u16string& text) {
  ExtensionList list;
  // With 0xEE in the entries, the expected texts come out only if SplitExtensionList terminates
  // each entry itself. The count is then set to zero because the function appends to what the list
  // already holds.
  std::memset(&list, 0xEE, sizeof(list));
  list.count = 0;
  SplitExtensionList(text.c_str(), list.entries, &list.count);
  return list;
}

// Puts the word together from single bytes, so the result depends neither on the host's byte order
// nor on alignment. The top byte is widened to unsigned first, because shifting it as an int could
// reach the sign bit.
std::uint32_t ReadLe32(const void* record, std::size_t offset) {
  const auto* b = static_cast<const std::uint8_t*>(record) + offset;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

// --- layout -----------------------------------------------------------------

TEST(ScanSettingsLayout, SizesAndOffsets) {
  // The sum is 44 bytes of single words, 8 targets of 12 bytes, 3 lists of 6604 and 3 closing
  // words: 44 + 96 + 19812 + 12 = 19964.
  EXPECT_EQ(sizeof(ScanSettings), 19964u);
  // A 4-byte count and 300 entries of 11 two-byte characters: 4 + 300 * 22.
  EXPECT_EQ(sizeof(ExtensionList), 6604u);
  EXPECT_EQ(offsetof(ScanSettings, scan_app_unsafe), 20u);
  EXPECT_EQ(offsetof(ScanSettings, unsaved_option1), 24u);
  // The last word of the last target: 44 + 7 * 12 + 8 = 136, directly before the first list at
  // 140.
  EXPECT_EQ(offsetof(ScanSettings, targets[kTargetMem].uncl_action), 136u);
  EXPECT_EQ(offsetof(ScanSettings, added), 140u);
  // Two whole lists and the third one's count lie between the start of the lists and these
  // entries: 140 + 2 * 6604 + 4.
  EXPECT_EQ(offsetof(ScanSettings, excluded.entries), 13352u);
  EXPECT_EQ(offsetof(ScanSettings, selfextract_size_limit), 19960u);
}

// The block is embedded whole in stored records: each word lands at its
// documented byte, little-endian.
TEST(ScanSettingsLayout, BytesOfTheBlock) {
  ScanSettings s;
  std::memset(&s, 0, sizeof(s));
  s.heur_sensitivity = 0x01020304;
  s.targets[kTargetBoot].action = 0x10007;
  s.added.count = 2;
  s.added.entries[1].text[0] = u'Я';
  s.selfextract_size_limit = 0xA0B0C0D0;
  EXPECT_EQ(ReadLe32(&s, 8), 0x01020304u);
  // Skips the 44 bytes of single words, the 12 of the file target and the enable word of the boot
  // target.
  EXPECT_EQ(ReadLe32(&s, 44 + 12 + 4), 0x10007u);
  EXPECT_EQ(ReadLe32(&s, 140), 2u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&s);
  // The first list's entries start at 144, behind its count, and one entry takes 22 bytes, so this
  // is the first character of the second entry.
  EXPECT_EQ(bytes[144 + 22], 0x2F);  // U+042F, low byte first
  EXPECT_EQ(bytes[144 + 23], 0x04);
  EXPECT_EQ(ReadLe32(&s, 19960), 0xA0B0C0D0u);
}

TEST(ScanSettingsLayout, TargetRowsFollowTheirIdRule) {
  static const char16_t* kKinds[] = {u"file", u"boot", u"arch", u"sfx",
                                     u"rtp",  u"mime", u"mbx",  u"mem"};
  static const char16_t* kWords[] = {u"_enable", u"_action", u"_uncl_action"};
  int rows = 0;
  // The table carries no length; the row of type SETTING_END closes it and is not counted.
  for (const SettingsTableEntry* row = kScanSettingsTable; row->type != SETTING_END; ++row) ++rows;
  ASSERT_EQ(rows, 34);
  for (int t = 0; t < kScanTargetCount; ++t) {
    for (int k = 0; k < 3; ++k) {
      // Target rows start at index 10, three to a target in the order of kWords. The last is 10 +
      // 7 * 3 + 2 = 33, which fills the 34 rows, so a row inserted before them shifts this check.
      const SettingsTableEntry& row = kScanSettingsTable[10 + t * 3 + k];
      std::u16string name = std::u16string(u"target_") + kKinds[t] + kWords[k];
      EXPECT_EQ(std::u16string(row.name), name);
      // The field number in an id counts from 1, while k counts from 0.
      EXPECT_EQ(row.id, ScanTargetId(t, k + 1));
      EXPECT_EQ(row.offset, offsetof(ScanSettings, targets) + t * 12 + k * 4);
      EXPECT_EQ(row.groups, kScanGroupTargets);
      EXPECT_EQ(row.type, SETTING_DWORD);
    }
  }
  EXPECT_EQ(ScanTargetId(kTargetMem, 3), 7536640u);
  EXPECT_EQ(kScanListTable[0].size, 13204u);
  // The offset of the third list is twice the size of one, so the list texts lie back to back.
  EXPECT_EQ(kScanListTable[2].offset, 2u * 13204u);
}

// --- defaults ---------------------------------------------------------------

TEST(ScanSettingsDefaults, TableDefaults) {
  ScanSettings s;
  // Filler marks the words the table does not reach: the unsaved options must still hold it
  // afterwards.
  std::memset(&s, 0xEE, sizeof(s));
  SettingsDefaults(&s, kScanSettingsTable, kAllGroups);
  EXPECT_EQ(s.signatures_enable, 1u);
  EXPECT_EQ(s.heuristics_enable, 1u);
  EXPECT_EQ(s.heur_sensitivity, 1u);
  EXPECT_EQ(s.adv_heur_enable, 0u);
  EXPECT_EQ(s.scan_app_adware, 1u);
  EXPECT_EQ(s.scan_app_unsafe, 0u);
  EXPECT_EQ(s.log_all, 0u);
  EXPECT_EQ(s.unsaved_option1, 0xEEEEEEEEu);  // no row
  EXPECT_EQ(s.unsaved_option4, 0xEEEEEEEEu);
  EXPECT_EQ(s.disable_selfextract_detection, 0u);
  EXPECT_EQ(s.selfextract_size_limit, 0u);
  // These differ from the built-in record tested next: boot and memory are on here while sfx and
  // rtp are off, and there it is the other way round. The two sets of defaults must not be
  // swapped.
  const std::uint32_t enables[] = {1, 1, 0, 0, 0, 0, 0, 1};
  for (int t = 0; t < kScanTargetCount; ++t) {
    EXPECT_EQ(s.targets[t].enable, enables[t]) << t;
    EXPECT_EQ(s.targets[t].action, 4u);
    EXPECT_EQ(s.targets[t].uncl_action, 4u);
  }
}

TEST(ScanSettingsDefaults, BuiltinRecords) {
  ScanSettings s, allowed;
  std::memset(&s, 0xEE, sizeof(s));
  std::memset(&allowed, 0xEE, sizeof(allowed));
  // The last two arguments are an action and an uncleanable action to apply to the targets. Zero
  // asks for neither, so both words keep the built-in 4.
  DefaultScanSettings(&s, &allowed, 0, 0);
  const std::uint32_t words[11] = {1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 1};
  const std::uint32_t got[11] = {s.signatures_enable, s.heuristics_enable, s.heur_sensitivity,
                                 s.adv_heur_enable,   s.scan_app_adware,   s.scan_app_unsafe,
                                 s.unsaved_option1,   s.unsaved_option2,   s.unsaved_option3,
                                 s.log_all,           s.unsaved_option4};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], words[i]) << i;
  const std::uint32_t enables[] = {1, 0, 0, 1, 1, 0, 0, 0};
  for (int t = 0; t < kScanTargetCount; ++t) {
    EXPECT_EQ(s.targets[t].enable, enables[t]) << t;
    EXPECT_EQ(s.targets[t].action, 4u);
    EXPECT_EQ(s.targets[t].uncl_action, 4u);
  }
  EXPECT_EQ(s.added.count + s.removed.count + s.excluded.count, 0u);
  EXPECT_EQ(s.disable_selfextract_detection + s.enable_selfextract_size_limit +
                s.selfextract_size_limit, 0u);

  // The second record has the same type but another meaning: a single word says whether the
  // setting may be changed, and an action word is a mask of the permitted bits.
  EXPECT_EQ(allowed.log_all, 1u);
  EXPECT_EQ(allowed.unsaved_option1, 0u);
  EXPECT_EQ(allowed.unsaved_option4, 1u);
  EXPECT_EQ(allowed.targets[kTargetBoot].action, 0x10007u);
  EXPECT_EQ(allowed.targets[kTargetBoot].uncl_action, 0x10005u);
  EXPECT_EQ(allowed.targets[kTargetArch].enable, 1u);
  EXPECT_EQ(allowed.targets[kTargetMem].action, 0x10005u);
  EXPECT_EQ(allowed.targets[kTargetFile].uncl_action, 0x100FDu);
  // Compares the whole block, so the entries behind the zero counts must have been copied as well.
  EXPECT_EQ(std::memcmp(&allowed, &kBuiltinScanAllowed, sizeof(allowed)), 0);
}

TEST(ScanSettingsDefaults, ActionAppliedWhereAllowed) {
  ScanSettings s;
  // The record of allowed values is optional; with null the masks are still applied to the
  // requested action.
  DefaultScanSettings(&s, nullptr, 8, 0);
  // Rename (8) is outside the boot and memory masks.
  const std::uint32_t actions[] = {8, 4, 8, 8, 8, 8, 8, 4};
  for (int t = 0; t < kScanTargetCount; ++t) {
    EXPECT_EQ(s.targets[t].action, actions[t]) << t;
    EXPECT_EQ(s.targets[t].uncl_action, 4u) << t;
  }
  DefaultScanSettings(&s, nullptr, 0, 0x10010);  // quarantine + delete when uncleanable
  // Sharing a bit is not enough. 0x10010 has the 0x10000 bit in common with boot's mask 0x10005,
  // but 0x10 lies outside it, so boot stays at 4.
  const std::uint32_t uncl[] = {0x10010, 4, 0x10010, 0x10010, 0x10010, 0x10010, 0x10010, 4};
  for (int t = 0; t < kScanTargetCount; ++t) EXPECT_EQ(s.targets[t].uncl_action, uncl[t]) << t;
}

// --- merge ------------------------------------------------------------------

TEST(MergeScanSettings, ActionsAgainstAllowedMasks) {
  struct Case {
    int target;
    std::uint32_t action;
    std::uint32_t expected;
  };
  // An action survives only if it is nonzero and each of its bits is in the mask; otherwise the
  // default 4 replaces the whole word. For boot, 0xA against 0x10007 leaves 2, which is not 0xA,
  // so nothing of it is kept.
  const Case cases[] = {
      {kTargetFile, 0x2, 0x2},          // clean, allowed
      {kTargetFile, 0x10008, 0x10008},  // rename with a quarantine copy
      {kTargetFile, 0x10, 0x10},        // delete
      {kTargetFile, 0x100, 0x4},        // engine method 1: outside 0x100FF
      {kTargetFile, 0x0, 0x4},          // nothing chosen
      {kTargetBoot, 0x8, 0x4},          // shares no bit with 0x10007
      {kTargetBoot, 0x3, 0x3},
      {kTargetBoot, 0xA, 0x4},  // clean is allowed, rename is not: the whole word goes
      {kTargetMem, 0x6, 0x4},   // clean of memory is forbidden even beside "ask"
      {kTargetMem, 0x10001, 0x10001},
      {kTargetMem, 0x40004, 0x4},  // a bit no mask holds
  };
  for (const Case& c : cases) {
    ScanSettings s;
    // Starting from the defaults leaves the case's two words as the only ones that can be out of
    // line.
    CopyScanSettings(&s, &kBuiltinScanDefaults);
    s.targets[c.target].action = c.action;
    s.targets[c.target].uncl_action = c.action;
    MergeScanSettings(&s, &kBuiltinScanDefaults, &kBuiltinScanAllowed);
    EXPECT_EQ(s.targets[c.target].action, c.expected) << c.target << " " << c.action;
    // The uncleanable masks lack clean (2) everywhere.
    std::uint32_t uncl = (c.action & 2) ? 4 : c.expected;
    EXPECT_EQ(s.targets[c.target].uncl_action, uncl) << c.target << " " << c.action;
  }
}

TEST(MergeScanSettings, WordsFixedWhereAllowedIsZero) {
  ScanSettings s;
  std::memset(&s, 0, sizeof(s));
  s.signatures_enable = 0;
  s.adv_heur_enable = 1;
  s.unsaved_option1 = 7;  // allowed 0: back to 0
  s.unsaved_option3 = 9;
  s.log_all = 1;          // allowed 1: kept
  s.unsaved_option4 = 0;  // allowed 1: kept
  for (int t = 0; t < kScanTargetCount; ++t) {
    // Alternates 0 and 1 so that kept and reset values can be told apart. Rtp goes in as 0 against
    // a default of 1 and stays 0, while mime goes in as 1 and returns to its default 0.
    s.targets[t] = {t % 2 == 0 ? 0u : 1u, 1, 1};
  }
  MergeScanSettings(&s, &kBuiltinScanDefaults, &kBuiltinScanAllowed);
  EXPECT_EQ(s.signatures_enable, 0u);
  EXPECT_EQ(s.adv_heur_enable, 1u);
  EXPECT_EQ(s.unsaved_option1, 0u);
  EXPECT_EQ(s.unsaved_option3, 0u);
  EXPECT_EQ(s.log_all, 1u);
  EXPECT_EQ(s.unsaved_option4, 0u);
  // Allowed enables: only arch, sfx and rtp may change; the rest take the
  // built-in default (file 1, boot 0, mime 0, mbx 0, mem 0).
  const std::uint32_t enables[] = {1, 0, 0, 1, 0, 0, 0, 0};
  for (int t = 0; t < kScanTargetCount; ++t) {
    EXPECT_EQ(s.targets[t].enable, enables[t]) << t;
    EXPECT_EQ(s.targets[t].action, 1u);
  }
}

// --- list texts -------------------------------------------------------------

TEST(ExtensionListText, SplitAndJoin) {
  // Pieces are cut to ten characters and then dropped if an earlier entry equals them without
  // regard to case, the first spelling staying. That is why "abcdefghijXY" vanishes behind
  // "ABCDEFGHIJ". An empty piece between two bars is an entry of its own, but "|||" yields just
  // one since the second is a duplicate. A lone bar yields none.
  struct Case {
    std::u16string text;
    std::vector<std::u16string> entries;
    std::u16string joined;
  };
  const Case cases[] = {
      {u"|EXE|COM|", {u"EXE", u"COM"}, u"|EXE|COM|"},
      {u"|exe|COM|exe|", {u"exe", u"COM"}, u"|exe|COM|"},
      {u"|exe|COM|EXE|", {u"exe", u"COM"}, u"|exe|COM|"},
      {u"|HTM|HT|", {u"HTM", u"HT"}, u"|HTM|HT|"},
      {u"||", {u""}, u"||"},
      {u"|A||B|", {u"A", u"", u"B"}, u"|A||B|"},
      {u"|||", {u""}, u"||"},
      {u"|A|", {u"A"}, u"|A|"},
      {u"|A", {u"A"}, u"|A|"},
      {u"A|B", {u"A", u"B"}, u"|A|B|"},
      {u"|", {}, u""},
      {u"", {}, u""},
      {u"|ABCDEFGHIJKLMN|doc|", {u"ABCDEFGHIJ", u"doc"}, u"|ABCDEFGHIJ|doc|"},
      {u"|ABCDEFGHIJKLMN|abcdefghijXY|", {u"ABCDEFGHIJ"}, u"|ABCDEFGHIJ|"},
      {u"|док|ДОК|", {u"док"}, u"|док|"},
  };
  for (const Case& c : cases) {
    ExtensionList list = Split(c.text);
    EXPECT_EQ(Entries(list), c.entries) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(Join(list), c.joined);
    // Joined text is the settled form: splitting it again must give the same entries, even where
    // the input lacked outer bars or held duplicates.
    EXPECT_EQ(Entries(Split(Join(list))), c.entries);
  }
}

TEST(ExtensionListText, SplitAddsToWhatIsThere) {
  ExtensionList list = MakeList({u"EXE"});
  // "exe" equals the entry already present and is dropped, leaving the old spelling. ZIP is
  // appended and the count goes from 1 to 2.
  SplitExtensionList(u"|exe|ZIP|", list.entries, &list.count);
  EXPECT_EQ(Entries(list), (std::vector<std::u16string>{u"EXE", u"ZIP"}));
}

TEST(ExtensionListText, AtMostThreeHundredEntries) {
  std::u16string text = u"|";
  for (int i = 0; i < 400; ++i) {
    // The 400 names are distinct, so the missing ones were refused by the limit and not as
    // duplicates.
    std::string piece = "E" + std::to_string(i);
    text += std::u16string(piece.begin(), piece.end()) + u"|";
  }
  ExtensionList list = Split(text);
  ASSERT_EQ(list.count, 300u);
  EXPECT_EQ(std::u16string(list.entries[0].text), u"E0");
  EXPECT_EQ(std::u16string(list.entries[299].text), u"E299");

  // A full list already: nothing more is taken.
  SplitExtensionList(u"|NEW|", list.entries, &list.count);
  EXPECT_EQ(list.count, 300u);
}

TEST(ExtensionListText, LongestListFitsItsValue) {
  ExtensionList list;
  std::memset(&list, 0, sizeof(list));
  for (std::uint32_t i = 0; i < 300; ++i) {
    // The large base keeps the number at nine digits for each i, so that with the X each entry has
    // the full length.
    std::string s = "X" + std::to_string(100000000 + i);  // 10 characters
    std::u16string wide(s.begin(), s.end());
    ASSERT_EQ(wide.size(), 10u);
    // Copies 20 bytes, which leaves the eleventh character at the zero set above.
    std::memcpy(list.entries[i].text, wide.data(), 20);
  }
  list.count = 300;
  std::u16string text = Join(list);
  // One leading bar, then ten characters and a bar for each entry, 3301 in all. Join's default
  // buffer must hold that and a terminator, or the longest list would lose its tail on saving.
  EXPECT_EQ(text.size(), 1u + 300u * 11u);
  EXPECT_EQ(Entries(Split(text)), Entries(list));
}

TEST(ExtensionListText, JoinCutAtCapacity) {
  ExtensionList list = MakeList({u"ABC", u"DEF"});
  // Seven characters and the terminator fill the capacity, and the cut may fall in the middle of
  // an entry.
  EXPECT_EQ(Join(list, 8), u"|ABC|DE");
  EXPECT_EQ(Join(list, 1), u"");
  EXPECT_EQ(Join(MakeList({}), 8), u"");

  WCHAR untouched[2] = {u'#', 0};
  // With no capacity there is no room even for a terminator, so the buffer must stay as it was.
  JoinExtensionList(list.entries, list.count, untouched, 0);
  EXPECT_EQ(untouched[0], u'#');
}

TEST(ExtensionListText, Has) {
  ExtensionList list = MakeList({u"HTM", u"", u"Exe"});
  struct Case {
    const char16_t* extension;
    int length;
    int expected;
  };
  // The first length characters of the argument are compared with whole entries, ignoring case.
  // "HTML" at length 3 matches HTM and at 4 does not, and "HT" is no match for the longer HTM. A
  // length of zero or less stands for an empty extension, found here because the list holds an
  // empty entry.
  const Case cases[] = {
      {u"htm", 3, 1}, {u"HTML", 3, 1}, {u"HTML", 4, 0}, {u"HT", 2, 0}, {u"EXE", 3, 1},
      {u"x", 0, 1},   {u"x", -1, 1},   {u"com", 3, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtensionListHas(c.extension, c.length, list.entries, list.count), c.expected)
        << c.length;
  // With no empty entry in the list, the empty extension is not found.
  ExtensionList without_empty = MakeList({u"HTM"});
  EXPECT_EQ(ExtensionListHas(u"", 0, without_empty.entries, without_empty.count), 0);
}

// --- registry ---------------------------------------------------------------

class ScanSettingsRegistryTest : public RootedTest {
 protected:
  // The base class is set up before the key is opened and torn down after it is closed, so the
  // handle is used only while the base's registry setup is in place.
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kScannerKey, &key_, win::KEY_ALL_ACCESS), 0);
  }
  void TearDown() override {
    win::RegCloseKey(key_);
    RootedTest::TearDown();
  }
  bool HasValue(const char16_t* name) {
    // Passing null for type, data and size asks only whether the value exists; zero is the success
    // code.
    return win::RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) == 0;
  }
  std::u16string Text(const char16_t* name) {
    WCHAR buffer[kExtensionListTextChars];
    // The marker keeps an absent value apart from one stored as an empty text.
    if (!ReadRegistryString(key_, name, buffer, kExtensionListTextChars)) return u"<none>";
    return buffer;
  }
  win::HKEY key_ = 0;
};

// Makes a block that differs from the table defaults in many places. Action words carry the
// target's number, as in 0x10007 for memory, so a mix-up between targets shows. They need not fit
// the allowed masks, because neither saving nor loading applies those.
ScanSettings Changed() {
  ScanSettings s;
  // The unsaved options have no table row, so the defaults below would not set them.
  std::memset(&s, 0, sizeof(s));
  SettingsDefaults(&s, kScanSettingsTable, kAllGroups);
  s.signatures_enable = 0;
  s.heur_sensitivity = 3;
  s.adv_heur_enable = 1;
  s.scan_app_unsafe = 1;
  s.log_all = 1;
  for (int t = 0; t < kScanTargetCount; ++t) {
    s.targets[t].enable = (t + 1) % 2;
    s.targets[t].action = 0x10000u + t;
    s.targets[t].uncl_action = 0x20u + t;
  }
  // Covers the awkward entries too: an empty one, which must survive as two adjacent bars, and one
  // of full length.
  s.added = MakeList({u"DOC", u"", u"ABCDEFGHIJ"});
  s.removed = MakeList({u"ЕХЕ"});
  s.excluded = MakeList({u"TMP", u"*"});
  return s;
}

TEST_F(ScanSettingsRegistryTest, SaveAndLoadFieldForField) {
  ScanSettings saved = Changed();
  // These three fields must not survive the round trip. The first has no table row, and the other
  // two belong to the self-extractor group, which saving leaves out even when asked for all
  // groups.
  saved.unsaved_option1 = 5;
  saved.disable_selfextract_detection = 1;
  saved.selfextract_size_limit = 777;
  ASSERT_EQ(SaveScanSettings(key_, &saved, kAllGroups), 1);

  EXPECT_EQ(Text(u"scan_extensions_add"), u"|DOC||ABCDEFGHIJ|");
  EXPECT_EQ(Text(u"scan_extensions_remove"), u"|ЕХЕ|");
  EXPECT_EQ(Text(u"scan_extensions_exclude"), u"|TMP|*|");
  EXPECT_FALSE(HasValue(u"disable_selfextract_detection"));
  EXPECT_FALSE(HasValue(u"selfextract_size_limit"));
  DWORD action = 0;
  ASSERT_EQ(ReadRegistryDword(key_, u"target_mem_action", &action), 1);
  EXPECT_EQ(action, 0x10007u);

  ScanSettings loaded;
  std::memset(&loaded, 0xEE, sizeof(loaded));
  SettingsDefaults(&loaded, kScanSettingsTable, kAllGroups);
  // Loading does not touch this word, so it has to be cleared from the filler here; the later
  // check shows that the saved 5 did not come through.
  loaded.unsaved_option1 = 0;
  EXPECT_EQ(LoadScanSettings(key_, &loaded), 1);  // the self-extractor rows are not asked for

  // Follows the table instead of naming fields, so a row added later is compared without a change
  // here.
  for (const SettingsTableEntry* row = kScanSettingsTable; row->type != SETTING_END; ++row) {
    if (row->groups & kScanGroupSelfExtract) continue;
    EXPECT_EQ(ReadLe32(&loaded, row->offset), ReadLe32(&saved, row->offset))
        << std::string(row->name, row->name + std::char_traits<char16_t>::length(row->name));
  }
  EXPECT_EQ(Entries(loaded.added), Entries(saved.added));
  EXPECT_EQ(Entries(loaded.removed), Entries(saved.removed));
  EXPECT_EQ(Entries(loaded.excluded), Entries(saved.excluded));
  EXPECT_EQ(loaded.unsaved_option1, 0u);
  EXPECT_EQ(loaded.disable_selfextract_detection, 0u);
  EXPECT_EQ(loaded.selfextract_size_limit, 0u);
}

TEST_F(ScanSettingsRegistryTest, LoadSucceedsWhenEveryRowIsStored) {
  ScanSettings saved = Changed();
  ASSERT_EQ(SaveScanSettings(key_, &saved, kAllGroups), 1);
  // Written by hand, since saving skips this value. A load that took it up would return 1 in the
  // field instead of the default 0.
  ASSERT_EQ(WriteRegistryDword(key_, u"disable_selfextract_detection", 1), 1);
  ScanSettings loaded;
  std::memset(&loaded, 0, sizeof(loaded));
  SettingsDefaults(&loaded, kScanSettingsTable, kAllGroups);
  EXPECT_EQ(LoadScanSettings(key_, &loaded), 1);
  EXPECT_EQ(loaded.disable_selfextract_detection, 0u);  // never loaded here
  EXPECT_EQ(loaded.heur_sensitivity, 3u);
}

TEST_F(ScanSettingsRegistryTest, LoadFromEmptyKeyKeepsDefaults) {
  ScanSettings loaded, expected;
  std::memset(&loaded, 0, sizeof(loaded));
  SettingsDefaults(&loaded, kScanSettingsTable, kAllGroups);
  // Shows that words and lists differ when nothing is stored: words keep their previous content,
  // but a list is emptied, so OLD must be gone.
  loaded.added = MakeList({u"OLD"});
  CopyScanSettings(&expected, &loaded);
  expected.added.count = 0;
  // The result 0 reports rows that were not found, although the block is left filled in and
  // usable.
  EXPECT_EQ(LoadScanSettings(key_, &loaded), 0);
  EXPECT_EQ(loaded.added.count + loaded.removed.count + loaded.excluded.count, 0u);
  for (const SettingsTableEntry* row = kScanSettingsTable; row->type != SETTING_END; ++row)
    EXPECT_EQ(ReadLe32(&loaded, row->offset), ReadLe32(&expected, row->offset));
}

TEST_F(ScanSettingsRegistryTest, ListsOnlyWithGroupFour) {
  ScanSettings first = Changed();
  ASSERT_EQ(SaveScanSettings(key_, &first, kAllGroups), 1);
  ScanSettings second = Changed();
  second.added = MakeList({u"NEW"});
  second.log_all = 0;
  // Without the list group the stored texts stay from the first save, even though the block now
  // holds NEW; log_all, by contrast, is rewritten.
  ASSERT_EQ(SaveScanSettings(key_, &second, kScanGroupMethods | kScanGroupTargets), 1);
  EXPECT_EQ(Text(u"scan_extensions_add"), u"|DOC||ABCDEFGHIJ|");
  DWORD log_all = 1;
  ASSERT_EQ(ReadRegistryDword(key_, u"log_all", &log_all), 1);
  EXPECT_EQ(log_all, 0u);

  // Group 4 alone: the lists, and no table row (none is in group 4).
  second.heur_sensitivity = 9;
  ASSERT_EQ(SaveScanSettings(key_, &second, kScanGroupLists), 1);
  EXPECT_EQ(Text(u"scan_extensions_add"), u"|NEW|");
  DWORD sensitivity = 0;
  ASSERT_EQ(ReadRegistryDword(key_, u"heur_sensitivity", &sensitivity), 1);
  // The 9 was set only in memory. The stored word is still the 3 from the earlier saves.
  EXPECT_EQ(sensitivity, 3u);

  second.added.count = 0;
  ASSERT_EQ(SaveScanSettings(key_, &second, kAllGroups), 1);
  // An empty list is written as an empty text rather than left alone or removed, so the earlier
  // NEW does not come back on the next load.
  EXPECT_EQ(Text(u"scan_extensions_add"), u"");
}

// A damaged count is never read past the list's 300 entries.
TEST_F(ScanSettingsRegistryTest, SaveOfDamagedCountStopsAtTheList) {
  ScanSettings s = Changed();
  for (std::uint32_t i = 0; i < kExtensionListMax; ++i) {
    // Letter and second character together give 300 different names, from "A0" onward. Repeated
    // names would be dropped as duplicates on loading and spoil the count checked at the end.
    s.removed.entries[i].text[0] = u'A' + (i % 26);
    s.removed.entries[i].text[1] = u'0' + (i / 26);
    s.removed.entries[i].text[2] = 0;
  }
  s.removed.count = 5000;
  ASSERT_EQ(SaveScanSettings(key_, &s, kAllGroups), 1);
  ScanSettings loaded;
  std::memset(&loaded, 0, sizeof(loaded));
  LoadScanSettings(key_, &loaded);
  EXPECT_EQ(loaded.removed.count, 300u);
}

TEST_F(ScanSettingsRegistryTest, ValueById) {
  ScanSettings saved = Changed();
  ASSERT_EQ(SaveScanSettings(key_, &saved, kAllGroups), 1);
  // Puts a self-extractor value into the key, which saving would not do, before an id of that
  // group is refused below.
  ASSERT_EQ(WriteRegistryDword(key_, u"selfextract_size_limit", 5), 1);

  WCHAR text[64];
  // The size is in bytes and goes both ways: the room available on entry, the bytes used on
  // return.
  std::uint32_t size = sizeof(text);
  ASSERT_EQ(ScanSettingValue(key_, kScanIdExtensionsExclude, text, &size, nullptr, 0), 1);
  EXPECT_EQ(std::u16string(text), u"|TMP|*|");
  // Seven characters and the terminator, at two bytes each.
  EXPECT_EQ(size, 8u * 2u);

  const char16_t* replacement = u"|BAT|";
  // A replacement text turns the call into a write, with no read buffer needed. Its length is in
  // bytes and includes the terminator: (5 + 1) * 2 = 12.
  ASSERT_EQ(ScanSettingValue(key_, kScanIdExtensionsAdd, nullptr, nullptr, replacement, 12), 1);
  ScanSettings loaded;
  std::memset(&loaded, 0, sizeof(loaded));
  LoadScanSettings(key_, &loaded);
  EXPECT_EQ(Entries(loaded.added), (std::vector<std::u16string>{u"BAT"}));

  DWORD value = 0;
  size = 4;
  // Field 2 is the action word, because field numbers in an id start at 1. Mbx is target 6, hence
  // 0x10006.
  ASSERT_EQ(ScanSettingValue(key_, ScanTargetId(kTargetMbx, 2), &value, &size, nullptr, 0), 1);
  EXPECT_EQ(value, 0x10006u);
  // Set again before the next call, because the size is also an output.
  size = 4;
  EXPECT_EQ(ScanSettingValue(key_, 16386, &value, &size, nullptr, 0), 0);  // self-extractor
  // An id that belongs to no setting fails in the same way as the refused group above.
  EXPECT_EQ(ScanSettingValue(key_, 12345, &value, &size, nullptr, 0), 0);
}

}  // namespace
}  // namespace orvex
