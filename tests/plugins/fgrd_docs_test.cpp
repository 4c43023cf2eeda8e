// The file monitor's settings in documents: the table rows, the exclusion
// text both ways and the scan block with its extension lists.
#include "plugins/fgrd/fgrd_docs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "platform/text.h"

namespace orvex::fgrd {
namespace {

// Owns one document for the length of a test: the constructor creates it and the destructor frees
// it. The pointers from doc() and data() are borrowed from it, so they must not be used after the
// Doc is gone, and a Doc must not be copied, since both copies would free the same document.
struct Doc {
  Doc() : comm(CommDocCreate(u"TEST", 0)) {}
  ~Doc() { CommDocFree(comm); }
  CommDoc* comm;
  XmlDoc* doc() { return comm->doc; }
  XmlNode* data() { return comm->data; }
};

std::unique_ptr<FgrdSettings> Defaults() {
  auto s = std::make_unique<FgrdSettings>();
  FgrdSettingsDefaults(s.get());
  return s;
}

// Reads a string node under the data node. A failed read comes back as the text <missing>, so a
// comparison fails with a readable message instead of the test stopping here.
std::u16string Text(Doc& d, const WCHAR* name) {
  std::vector<WCHAR> buffer(30000);
  std::uint32_t capacity = static_cast<std::uint32_t>(buffer.size());
  if (!NodeGetString(d.doc(), d.data(), name, buffer.data(), &capacity)) return u"<missing>";
  return buffer.data();
}

TEST(FgrdDocsTest, TableHoldsTheTwentyRowsInOrderWithTheRecordsDefaults) {
  const char16_t* names[] = {u"check_on_open", u"check_on_create", u"quarantine_on_create",
                             u"ah_quarantine_on_create", u"cache_enable", u"check_on_execute",
                             u"check_on_rename", u"media_floppies", u"media_local", u"media_network",
                             u"boot_on_access", u"boot_on_shutdown", u"sec_clean", u"sec_delete",
                             u"sec_rename", u"sec_exclude", u"sec_replace", u"manualstop_enabled",
                             u"autorun_dynamic", u"autoupd_notify"};
  int rows = 0;
  for (const SettingsTableEntry* row = kFgrdSettingsTable; row->type != SETTING_END; ++row, ++rows) {
    // Has to be fatal: names has twenty elements, so a longer table would index past its end on
    // the next line.
    ASSERT_LT(rows, 20);
    EXPECT_EQ(std::u16string(row->name), names[rows]);
    EXPECT_EQ(row->type, SETTING_DWORD);
    EXPECT_EQ(row->id, 0xFFFFFFFFu);
    EXPECT_EQ(row->groups, kAllGroups);
  }
  EXPECT_EQ(rows, 20);
  auto from_table = Defaults();
  // Overwrites everything behind the leading ScanSettings part, so a row that fails to write its
  // default leaves 0xEEEEEEEE in its field and differs from the record built by Defaults().
  std::memset(reinterpret_cast<std::uint8_t*>(from_table.get()) + sizeof(ScanSettings), 0xEE,
              sizeof(FgrdSettings) - sizeof(ScanSettings));
  SettingsDefaults(from_table.get(), kFgrdSettingsTable, kAllGroups);
  auto defaults = Defaults();
  for (const SettingsTableEntry* row = kFgrdSettingsTable; row->type != SETTING_END; ++row) {
    std::uint32_t a, b;
    std::memcpy(&a, reinterpret_cast<const std::uint8_t*>(from_table.get()) + row->offset, 4);
    std::memcpy(&b, reinterpret_cast<const std::uint8_t*>(defaults.get()) + row->offset, 4);
    EXPECT_EQ(a, b) << std::string(row->name, row->name + win::lstrlenW(row->name));
  }
}

TEST(FgrdDocsTest, RecordRoundTripsThroughTheDocumentKeepingBootSectorsAndTemporaryEntries) {
  auto s = Defaults();
  // Counts up from 2, giving the twenty rows the distinct values 2 to 21. Two rows that swapped
  // names or offsets would therefore show up, and the first row, check_on_open, must read back as
  // 2.
  std::uint32_t value = 2;
  for (const SettingsTableEntry* row = kFgrdSettingsTable; row->type != SETTING_END; ++row, ++value)
    std::memcpy(reinterpret_cast<std::uint8_t*>(s.get()) + row->offset, &value, 4);
  // These two fields have no row in the table, so the loop above doesn't reach them and they are
  // set by hand, to the opposite of what the record read back starts with.
  s->autorun_enabled = 1;
  s->enabled = 0;
  WCHAR boot[kExclusionPathChars];
  BootSectorExclusionText(0x12345678, boot);
  ASSERT_TRUE(AddExclusion(s.get(), boot, kExclusionBootSector, false, false));
  ASSERT_TRUE(AddExclusion(s.get(), u"C:\\Temp\\", kExclusionFolder, true, false));
  ASSERT_TRUE(AddExclusion(s.get(), u"C:\\x.exe", kExclusionFile, false, true));

  Doc d;
  ASSERT_TRUE(FgrdSettingsToDoc(d.doc(), d.data(), s.get()));
  // Each entry is written as |path|flags|, which is why two bars meet between neighbours. The
  // flags are F or D for file or folder, then S or - for subfolders. The boot sector entry was
  // added first but is left out, and the temporary mark on C:\x.exe has no place in the text.
  EXPECT_EQ(Text(d, u"exclusions"), u"|C:\\Temp\\|DS||C:\\x.exe|F-|");
  std::uint32_t word = 9;
  ASSERT_TRUE(NodeGetDword(d.doc(), d.data(), u"check_on_open", &word));
  EXPECT_EQ(word, 2u);

  // Over the record held: everything comes back, the boot sector and the
  // temporary byte included.
  auto back = std::make_unique<FgrdSettings>(*s);
  // Wipes the table fields but leaves the copied exclusions alone. The settings can then only come
  // from the document, while the boot sector and the temporary mark can only survive from the
  // record already held.
  for (const SettingsTableEntry* row = kFgrdSettingsTable; row->type != SETTING_END; ++row)
    std::memset(reinterpret_cast<std::uint8_t*>(back.get()) + row->offset, 0, 4);
  back->autorun_enabled = 0;
  back->enabled = 1;
  ASSERT_TRUE(FgrdSettingsFromDoc(d.doc(), d.data(), back.get(), 0));
  EXPECT_EQ(std::memcmp(back.get(), s.get(), sizeof(FgrdSettings)), 0);

  // With defaults first there is nothing to keep the boot sector from.
  auto fresh = Defaults();
  // Empties the list so the count of 2 below comes from the text alone. C:\x.exe lands at index 1
  // and is no longer temporary, because no held entry is there to supply the mark.
  fresh->exclusion_count = 0;
  ASSERT_TRUE(FgrdSettingsFromDoc(d.doc(), d.data(), fresh.get(), 1));
  ASSERT_EQ(fresh->exclusion_count, 2u);
  EXPECT_EQ(fresh->exclusions[1].temporary, 0);
  EXPECT_EQ(fresh->autorun_enabled, 1u);
  EXPECT_EQ(fresh->enabled, 0u);
}

struct TextCase {
  const char16_t* text;
  int ok;
  std::vector<std::u16string> paths;  // "F"/"D" and "S"/"-" before each path
};

TEST(FgrdDocsTest, ExclusionTextReadsEveryFormAndRefusesBrokenOnes) {
  // An empty text is valid and empties the list. A folder path gains a missing trailing backslash,
  // a file path loses one, and an entry of unknown type X is skipped without failing the rest.
  // Refused are a missing opening or closing bar, flags that aren't exactly two characters, and
  // anything left over after the last entry.
  const TextCase cases[] = {
      {u"", 1, {}},
      {u"|C:\\Temp\\|DS||C:\\x.exe|F-|", 1, {u"DSC:\\Temp\\", u"F-C:\\x.exe"}},
      {u"|C:\\Temp|D-|", 1, {u"D-C:\\Temp\\"}},
      {u"|C:\\dir\\|FS|", 1, {u"FSC:\\dir"}},
      {u"|C:\\odd|XS||C:\\a|F-|", 1, {u"F-C:\\a"}},
      {u"|C:\\a|F-", 0, {}},
      {u"|C:\\a|F", 0, {}},
      {u"|C:\\a", 0, {}},
      {u"|C:\\a|F-||C:\\b|DSx", 0, {}},
      {u"|C:\\a|F-|junk", 0, {}},
      {u"junk", 0, {}},
  };
  for (const TextCase& c : cases) {
    auto s = Defaults();
    // The held folder shows both outcomes: an accepted text replaces it, a refused one must leave
    // it in place. With |C:\a|F-||C:\b|DSx the first entry is good, yet it must not be stored
    // either.
    ASSERT_TRUE(AddExclusion(s.get(), u"C:\\held\\", kExclusionFolder, false, false));
    const int ok = ExclusionsFromText(c.text, s.get());
    const std::string label(c.text, c.text + win::lstrlenW(c.text));
    EXPECT_EQ(ok, c.ok) << label;
    if (!c.ok) {
      // A broken text leaves the list as it was.
      ASSERT_EQ(s->exclusion_count, 1u) << label;
      EXPECT_EQ(std::u16string(s->exclusions[0].path), u"C:\\held\\") << label;
      continue;
    }
    ASSERT_EQ(s->exclusion_count, c.paths.size()) << label;
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const FgrdExclusion& e = s->exclusions[i];
      std::u16string got = e.type == kExclusionFolder ? u"D" : u"F";
      got += e.subfolders ? u"S" : u"-";
      got += e.path;
      EXPECT_EQ(got, c.paths[i]) << label;
      EXPECT_EQ(e.temporary, 0) << label;
    }
  }
}

TEST(FgrdDocsTest, ExclusionTextKeepsBootSectorsAndAtMostFiftyEntries) {
  auto s = Defaults();
  WCHAR boot[kExclusionPathChars];
  BootSectorExclusionText(0xABCD0001, boot);
  // Placed ahead of the boot sector so that its removal is visible: the boot sector has to move
  // from index 1 to index 0.
  ASSERT_TRUE(AddExclusion(s.get(), u"C:\\gone\\", kExclusionFolder, false, true));
  ASSERT_TRUE(AddExclusion(s.get(), boot, kExclusionBootSector, false, true));
  std::u16string text;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    text += u"|C:\\f" + std::u16string(n.begin(), n.end()) + u"|F-|";
  }
  ASSERT_TRUE(ExclusionsFromText(text.c_str(), s.get()));
  // The kept boot sector takes one of the fifty places, so only f0 to f48 fit. The other eleven
  // entries are dropped and the call still succeeds.
  ASSERT_EQ(s->exclusion_count, 50u);
  EXPECT_EQ(s->exclusions[0].type, kExclusionBootSector);
  EXPECT_EQ(std::u16string(s->exclusions[0].path), boot);
  EXPECT_EQ(s->exclusions[0].temporary, 1);
  EXPECT_EQ(std::u16string(s->exclusions[1].path), u"C:\\f0");
  // The boot sector never shows in the text.
  EXPECT_EQ(ExclusionText(s.get()).find(u"|C:\\f0|F-|"), 0u);
}

TEST(FgrdDocsTest, ScannerRoundTripsAndExtensionsChangeOnlyTheListsNamed) {
  auto scan = std::make_unique<ScanSettings>();
  // Clears the whole record first, because the memcmp further down also compares bytes that no
  // default or test value sets.
  std::memset(scan.get(), 0, sizeof(ScanSettings));
  SettingsDefaults(scan.get(), kScanSettingsTable, kAllGroups);
  scan->adv_heur_enable = 1;
  scan->targets[kTargetRtp].enable = 1;
  scan->selfextract_size_limit = 77;
  SplitExtensionList(u"|COM|EXE|", scan->added.entries, &scan->added.count);
  SplitExtensionList(u"|TXT|", scan->excluded.entries, &scan->excluded.count);
  // A text of two bars yields one empty entry, not an empty list, so the removed count starts at
  // 1.
  SplitExtensionList(u"||", scan->removed.entries, &scan->removed.count);
  Doc d;
  ASSERT_TRUE(FgrdScannerToDoc(d.doc(), d.data(), scan.get()));
  EXPECT_EQ(Text(d, u"Extensions"), u"ADD:|COM|EXE|EXCLUDE:|TXT|REMOVE:||");
  // The size limit isn't written to the document, so the record read back has 0 there. It is set
  // to 77 by hand before the two records are compared as a whole.
  EXPECT_EQ(NodeFind(d.doc(), d.data(), u"selfextract_size_limit"), nullptr);

  auto back = std::make_unique<ScanSettings>();
  FgrdScannerFromDoc(d.doc(), d.data(), back.get(), 1);
  EXPECT_EQ(back->adv_heur_enable, 1u);
  EXPECT_EQ(back->targets[kTargetRtp].enable, 1u);
  EXPECT_EQ(back->selfextract_size_limit, 0u);
  back->selfextract_size_limit = 77;
  EXPECT_EQ(std::memcmp(back.get(), scan.get(), sizeof(ScanSettings)), 0);

  struct Case {
    const char16_t* text;
    std::uint32_t added, excluded, removed;
  };
  // The lists start with 2 added, 1 excluded and 1 removed. A keyword with nothing behind it
  // empties its list, as EXCLUDE: does in the first case, while a keyword that doesn't appear
  // leaves its list at the starting count. Text without any keyword changes nothing.
  const Case cases[] = {
      {u"ADD:|A|B|C|EXCLUDE:REMOVE:|X|", 3, 0, 1},
      {u"REMOVE:|X|Y|", 2, 1, 2},
      {u"EXCLUDE:|Q|R|S|T|", 2, 4, 1},
      {u"nothing", 2, 1, 1},
      {u"", 2, 1, 1},
  };
  for (const Case& c : cases) {
    // Each case starts from its own copy of scan, so counts don't carry over. The final 0 passed
    // to FgrdScannerFromDoc keeps the held values instead of loading defaults first.
    auto s = std::make_unique<ScanSettings>(*scan);
    Doc e;
    ASSERT_TRUE(NodeWrite(e.doc(), e.data(), u"Extensions", NODE_STRING, c.text, 0));
    FgrdScannerFromDoc(e.doc(), e.data(), s.get(), 0);
    const std::string label(c.text, c.text + win::lstrlenW(c.text));
    EXPECT_EQ(s->added.count, c.added) << label;
    EXPECT_EQ(s->excluded.count, c.excluded) << label;
    EXPECT_EQ(s->removed.count, c.removed) << label;
  }
}

}  // namespace
}  // namespace orvex::fgrd
