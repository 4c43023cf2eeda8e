/*
 * Checks how the effective extension list is worked out from a table of engine defaults, the scan
 * settings and the added, removed and excluded lists. The helpers turn plain string vectors into
 * the fixed-size records the model takes and turn results back into vectors, so a test compares
 * whole lists, order included. Results that the model allocates are released by the test that
 * asked for them. The editing tests run several calls on the same two lists, so their steps depend
 * on the order in which they stand.
 */
#include "common/extension_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvex {
namespace {

using Texts = std::vector<std::u16string>;

struct Default {
  // Bytes beyond the twelfth are not copied into the record.
  const char* extension;  // CP1251
  // A bit mask, so one default can belong to several groups: 6 puts it in both group 2 and group
  // 4.
  std::uint32_t groups;
};

// Owns the engine-side records of a table.
struct Table {
  // The table points into the vector of this same object, so it is usable only while that object
  // lives and its records are not resized.
  explicit Table(const std::vector<Default>& defaults) {
    for (const Default& d : defaults) {
      DefaultExtensionEntry e;
      // Zeroing first gives a short extension its terminator and padding; one of twelve bytes
      // fills the copy limit and ends without a terminator.
      std::memset(&e, 0, sizeof(e));
      std::memcpy(e.extension, d.extension, std::min<std::size_t>(12, std::strlen(d.extension)));
      e.groups = d.groups;
      records.push_back(e);
    }
    // Set after the loop, because push_back may move the records and leave an earlier pointer
    // dangling.
    table.count = static_cast<std::uint32_t>(records.size());
    table.entries = records.empty() ? nullptr : records.data();
  }
  std::vector<DefaultExtensionEntry> records;
  DefaultExtensionTable table{};
};

// Items go in exactly as given, with no case change or duplicate check, which lets a test feed
// "Exe" next to "COM" and "com". Nothing checks bounds here: each item must fit the text field
// with room for a terminator, which comes from the zeroed memory.
ExtensionList MakeList(const Texts& items) {
  ExtensionList list;
  std::memset(&list, 0, sizeof(list));
  for (const auto& item : items) {
    std::memcpy(list.entries[list.count].text, item.data(), item.size() * 2);
    ++list.count;
  }
  return list;
}

// Each text is read up to its terminator. With a count of 0 the pointer is not touched, so it may
// be null.
Texts Entries(const ExtensionEntry* entries, std::uint32_t count) {
  Texts out;
  for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(entries[i].text);
  return out;
}
Texts Entries(const ExtensionList& list) { return Entries(list.entries, list.count); }

ScanSettings Settings(bool archives, bool mailboxes) {
  ScanSettings s;
  std::memset(&s, 0, sizeof(s));
  s.targets[kTargetArch].enable = archives ? 1 : 0;
  s.targets[kTargetMbx].enable = mailboxes ? 1 : 0;
  return s;
}

// One default per group: group 1 counts whatever the settings are, group 2 needs archives and
// group 4 needs mailboxes.
const std::vector<Default> kEngine = {{"EXE", 1}, {"ZIP", 2}, {"DBX", 4}};

// Each row gives the inputs and the exact list expected. With both switches off only group 1
// survives, so kEngine gives EXE; archives add ZIP. An added "com" comes out as COM, and a second
// spelling of it is dropped. A star among the added items sets the all-files result and makes the
// output the excluded list, upper-cased and without duplicates but unsorted: tmp, "", Tmp gives
// TMP, "".
TEST(ExtensionModel, EffectiveList) {
  struct Case {
    const char* what;
    std::vector<Default> defaults;
    bool archives, mailboxes;
    Texts added, removed, excluded;
    Texts expected;
    int all_files;
  };
  const Case cases[] = {
      {"archives on", kEngine, true, false, {}, {}, {}, {u"EXE", u"ZIP"}, 0},
      {"mailboxes on", kEngine, false, true, {}, {}, {}, {u"DBX", u"EXE"}, 0},
      {"both off", kEngine, false, false, {}, {}, {}, {u"EXE"}, 0},
      {"both on", {{"EXE", 1}, {"EML", 6}}, true, true, {}, {}, {}, {u"EML", u"EXE"}, 0},
      {"removed ignoring case", kEngine, true, false, {}, {u"exe"}, {}, {u"ZIP"}, 0},
      {"added, upper case, no duplicates", kEngine, false, false,
       {u"com", u"Exe", u"COM"}, {}, {}, {u"COM", u"EXE"}, 0},
      {"removed then added again", kEngine, false, false, {u"exe"}, {u"EXE"}, {},
       {u"EXE"}, 0},
      {"sorted ignoring case", {{"zip", 1}, {"Exe", 1}, {"com", 1}, {"b", 1}}, false, false,
       {u"a"}, {}, {}, {u"A", u"B", u"COM", u"EXE", u"ZIP"}, 0},
      {"files without extension first", kEngine, false, false, {u""}, {}, {}, {u"", u"EXE"}, 0},
      {"duplicate defaults", {{"exe", 1}, {"EXE", 2}}, true, false, {}, {}, {}, {u"EXE"}, 0},
      {"all files: excluded list instead", kEngine, true, false, {u"*", u"doc"}, {},
       {u"tmp", u"", u"Tmp"}, {u"TMP", u""}, 1},
      {"all files, nothing excluded", kEngine, false, false, {u"*"}, {}, {}, {}, 1},
      {"no defaults", {}, false, false, {u"txt"}, {}, {}, {u"TXT"}, 0},
      {"nothing at all", {}, false, false, {}, {}, {}, {}, 0},
      {"system code page", {{"\xE4\xEE\xEA", 1}}, false, false, {}, {}, {}, {u"ДОК"}, 0},
      {"twelve bytes without terminator", {{"ABCDEFGHIJKL", 1}}, false, false, {}, {}, {},
       {u"ABCDEFGHIJ"}, 0},
  };
  for (const Case& c : cases) {
    Table table(c.defaults);
    ScanSettings settings = Settings(c.archives, c.mailboxes);
    ExtensionList added = MakeList(c.added), removed = MakeList(c.removed),
                  excluded = MakeList(c.excluded);
    ExtensionEntry* out = nullptr;
    // Start values that no case expects, so an output the call fails to write shows up, even where
    // the right answer is an empty list or 0.
    std::uint32_t count = 99;
    int all_files = -1;
    ASSERT_EQ(BuildExtensionList(&table.table, &settings, &out, &count, added.entries,
                                 added.count, removed.entries, removed.count, excluded.entries,
                                 excluded.count, &all_files),
              1)
        << c.what;
    EXPECT_EQ(Entries(out, count), c.expected) << c.what;
    EXPECT_EQ(all_files, c.all_files) << c.what;
    FreeExtensionEntries(out);
  }
}

// Passing null for the all-files output turns the star into an ordinary entry, and the excluded
// TMP has no effect on the result.
TEST(ExtensionModel, WithoutFlagTheStarStaysInTheList) {
  Table table(kEngine);
  ScanSettings settings = Settings(false, false);
  ExtensionList added = MakeList({u"*"}), excluded = MakeList({u"TMP"});
  ExtensionEntry* out = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(BuildExtensionList(&table.table, &settings, &out, &count, added.entries, added.count,
                               nullptr, 0, excluded.entries, excluded.count, nullptr),
            1);
  EXPECT_EQ(Entries(out, count), (Texts{u"*", u"EXE"}));
  FreeExtensionEntries(out);
}

TEST(ExtensionModel, EditingTheLists) {
  Table table(kEngine);
  ExtensionList added = MakeList({}), removed = MakeList({});

  // EXE is a default, so dropping it has to be recorded in the removed list; there is no added
  // entry to erase.
  RemoveExtensionFromLists(&table.table, u"EXE", &added, &removed, 300);
  EXPECT_EQ(Entries(removed), Texts{u"EXE"});
  EXPECT_EQ(added.count, 0u);

  // The match ignores case: "exe" cancels the recorded "EXE".
  AddExtensionToLists(&table.table, u"exe", &added, &removed, 300);
  EXPECT_EQ(removed.count, 0u);
  EXPECT_EQ(added.count, 0u);  // a group-1 default needs no entry

  AddExtensionToLists(&table.table, u"ZIP", &added, &removed, 300);  // default of group 2 only
  AddExtensionToLists(&table.table, u"doc", &added, &removed, 300);
  // Already present as "doc", so nothing is added and the first spelling stays.
  AddExtensionToLists(&table.table, u"DOC", &added, &removed, 300);
  EXPECT_EQ(Entries(added), (Texts{u"ZIP", u"doc"}));

  // Erasing the added "doc" is enough here, since no default would bring it back. For "zip" below,
  // the added entry goes and a removed entry is also written, because the table would supply ZIP
  // once archives are on.
  RemoveExtensionFromLists(&table.table, u"DOC", &added, &removed, 300);  // not a default
  RemoveExtensionFromLists(&table.table, u"zip", &added, &removed, 300);
  EXPECT_EQ(added.count, 0u);
  EXPECT_EQ(Entries(removed), Texts{u"zip"});

  // Archives are on, so ZIP would be listed; its absence shows that the removed entry wins over
  // the default.
  ScanSettings settings = Settings(true, false);
  ExtensionEntry* out = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(BuildExtensionList(&table.table, &settings, &out, &count, added.entries, added.count,
                               removed.entries, removed.count, nullptr, 0, nullptr),
            1);
  EXPECT_EQ(Entries(out, count), Texts{u"EXE"});
  FreeExtensionEntries(out);
}

TEST(ExtensionModel, ListsStopAtTheirMaximum) {
  Table table(kEngine);
  ExtensionList added = MakeList({}), removed = MakeList({});
  // 310 different names with a passed maximum of 1000 still stop at 300, so the list's own
  // capacity also limits them. N0 to N299 are kept and the last ten are dropped.
  for (int i = 0; i < 310; ++i) {
    std::string s = "N" + std::to_string(i);
    AddExtensionToLists(&table.table, std::u16string(s.begin(), s.end()).c_str(), &added,
                        &removed, 1000);
  }
  EXPECT_EQ(added.count, 300u);
  EXPECT_EQ(std::u16string(added.entries[299].text), u"N299");

  // Three slots but a maximum of 2, so a refused append cannot be explained by the array's end. A
  // return of 0 covers both a duplicate ("a") and a full list ("C"); the 13-letter name is
  // accepted but cut to ten letters.
  ExtensionEntry small[3];
  std::uint32_t count = 0;
  EXPECT_EQ(AppendExtension(small, &count, u"A", 2), 1);
  EXPECT_EQ(AppendExtension(small, &count, u"a", 2), 0);
  EXPECT_EQ(AppendExtension(small, &count, u"ABCDEFGHIJKLM", 2), 1);
  EXPECT_EQ(AppendExtension(small, &count, u"C", 2), 0);
  EXPECT_EQ(Entries(small, count), (Texts{u"A", u"ABCDEFGHIJ"}));
}

// Entries after a dropped one move down and keep their order, and the empty text is matched like
// any other. A miss returns 0 and changes nothing. The new "d" lands right after "C" with its case
// kept.
TEST(ExtensionModel, DropClosesTheGap) {
  ExtensionList list = MakeList({u"A", u"B", u"C", u""});
  EXPECT_EQ(RemoveExtensionEntry(u"b", list.entries, &list.count), 1);
  EXPECT_EQ(Entries(list), (Texts{u"A", u"C", u""}));
  EXPECT_EQ(DropExtension(list.entries, &list.count, u""), 1);
  EXPECT_EQ(DropExtension(list.entries, &list.count, u"X"), 0);
  EXPECT_EQ(Entries(list), (Texts{u"A", u"C"}));
  EXPECT_EQ(AddExtensionEntry(u"d", list.entries, &list.count, 300), 1);
  EXPECT_EQ(Entries(list), (Texts{u"A", u"C", u"d"}));
}

TEST(ExtensionModel, DefaultTableWalk) {
  Table table({{"EXE", 1}, {"ZIP", 2}, {"DBX", 4}, {"EML", 6}});
  EXPECT_EQ(CountDefaultExtensions(&table.table, 1), 1u);
  EXPECT_EQ(CountDefaultExtensions(&table.table, 2), 2u);
  // A default counts once if it shares at least one bit with the mask: 6 matches ZIP, DBX and EML,
  // though EML has both bits.
  EXPECT_EQ(CountDefaultExtensions(&table.table, 6), 3u);
  EXPECT_EQ(CountDefaultExtensions(nullptr, 6), 0u);
  EXPECT_EQ(DefaultExtensionTableHas(&table.table, u"zip", 2), 1);
  EXPECT_EQ(DefaultExtensionTableHas(&table.table, u"zip", 1), 0);
  // Whole texts are compared, so a prefix of ZIP is no match even with every group allowed.
  EXPECT_EQ(DefaultExtensionTableHas(&table.table, u"ZI", kAllGroups), 0);

  Texts walked;
  // The caller holds the walk's position; it must start at 0 and be passed back unchanged. The
  // text buffer is reused on each step, so the loop copies it.
  std::uint32_t index = 0;
  WCHAR text[kExtensionChars];
  while (NextDefaultExtension(&table.table, 4, &index, text)) walked.emplace_back(text);
  EXPECT_EQ(walked, (Texts{u"DBX", u"EML"}));

  ExtensionEntry entries[4];
  std::uint32_t count = 0;
  // Lower-case "eml" keeps EML out. The others arrive in table order, as sorting is a separate
  // step.
  ExtensionList removed = MakeList({u"eml"});
  AddDefaultExtensions(&table.table, kAllGroups, entries, &count, removed.entries,
                       removed.count);
  EXPECT_EQ(Entries(entries, count), (Texts{u"EXE", u"ZIP", u"DBX"}));

  ExtensionEntry copy[4];
  std::uint32_t copied = 0;
  CopyExtensionEntries(count, entries, &copied, copy);
  EXPECT_EQ(Entries(copy, copied), Entries(entries, count));
}

TEST(ExtensionModel, SortIgnoresCase) {
  // "A" and "a" are equal when case is ignored, and the expected result keeps them in input order.
  // The shorter "a" goes before "ab".
  ExtensionList list = MakeList({u"b", u"A", u"", u"*", u"ab", u"Б", u"a"});
  SortExtensionEntries(list.entries, list.count);
  EXPECT_EQ(Entries(list), (Texts{u"", u"*", u"A", u"a", u"ab", u"b", u"Б"}));
}

struct Seen {
  Texts entries;
};
// Copies the text at once, so the check does not rely on the pointer after the callback returns.
void Collect(void* context, const WCHAR* extension) {
  static_cast<Seen*>(context)->entries.emplace_back(extension);
}

// Three calls share one filter, so each starts from what the previous one left in it.
TEST(ExtensionModel, EnumAndHandOver) {
  Table table(kEngine);
  ScanSettings settings = Settings(true, false);
  ExtensionList added = MakeList({u"", u"doc"});
  Seen seen;
  int no_extension = -1, all_files = -1;
  ExtensionFilter filter{AllocateExtensionEntries(1), 1, 0};  // an old filter to free
  ASSERT_EQ(EnumExtensionList(&table.table, &settings, added.entries, added.count, nullptr, 0,
                              nullptr, 0, Collect, &seen, &no_extension, &all_files, 0, &filter),
            1);
  // The empty extension is reported through no_extension and not through the callback, so there
  // are three callbacks but four filter entries.
  EXPECT_EQ(seen.entries, (Texts{u"DOC", u"EXE", u"ZIP"}));
  EXPECT_EQ(no_extension, 1);
  EXPECT_EQ(all_files, 0);
  EXPECT_EQ(Entries(filter.entries, filter.count), (Texts{u"", u"DOC", u"EXE", u"ZIP"}));
  EXPECT_EQ(filter.all_files, 0u);

  // All files: the filter holds the excluded list.
  ExtensionList star = MakeList({u"*"}), excluded = MakeList({u"log"});
  // Cleared for the third call below; the second one passes no callback and collects nothing.
  seen.entries.clear();
  ASSERT_EQ(EnumExtensionList(&table.table, &settings, star.entries, star.count, nullptr, 0,
                              excluded.entries, excluded.count, nullptr, nullptr, &no_extension,
                              &all_files, 0, &filter),
            1);
  EXPECT_EQ(no_extension, 0);
  EXPECT_EQ(all_files, 1);
  EXPECT_EQ(Entries(filter.entries, filter.count), Texts{u"LOG"});
  EXPECT_EQ(filter.all_files, 1u);

  // Free flag: the filter keeps what it had.
  ASSERT_EQ(EnumExtensionList(&table.table, &settings, nullptr, 0, nullptr, 0, nullptr, 0,
                              Collect, &seen, &no_extension, nullptr, 1, &filter),
            1);
  EXPECT_EQ(seen.entries, (Texts{u"EXE", u"ZIP"}));
  EXPECT_EQ(Entries(filter.entries, filter.count), Texts{u"LOG"});
  // Releases the entries and resets the pointer and count.
  FreeExtensionFilter(&filter);
  EXPECT_EQ(filter.entries, nullptr);
  EXPECT_EQ(filter.count, 0u);
}

}  // namespace
}  // namespace orvex
