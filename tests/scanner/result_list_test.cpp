/*
 * Feeds made-up scan objects to a result list and compares the text records and flag words it
 * builds. A test creates ObjectRecords linked by parent, sets what is to be reported and calls
 * ReportObject. That adds an item, or updates the one the record's result_index already names, and
 * adds placeholders for containers not yet listed. Item texts are fields such as %OK=A joined in
 * one string and stored in the list's own string heap. FinishResultList runs after the last
 * report; the tests of infected counts and container actions read their results after it. The
 * tests at the end check the helpers that build fields, letters and infection texts.
 */
#include "scanner/engine/result_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/result_records.h"
#include "platform/text.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

// A null text becomes "<null>", so a field that was never set can be told from an empty one and a
// failing comparison can still be printed.
std::string Utf8(const char16_t* text) { return text == nullptr ? "<null>" : win::Utf8FromWide(text); }

// A session, its result list, and records in guest memory that vanish with it.
class ResultListTest : public ::testing::Test {
 protected:
  // The session is zeroed memory with no constructor run, which is why TearDown uses free and not
  // delete. The token has to exist before the first record is made, because Object() copies it
  // into each one.
  void SetUp() override {
    session_ = static_cast<ScanSession*>(std::calloc(1, sizeof(ScanSession)));
    token_ = SessionToken(session_);
    session_->result_text_mode = 2;
    list_ = std::make_unique<ResultList>();
    InitResultList(list_.get());
  }
  // Records and texts are separate blocks, so both lists have to be gone through. The token is
  // forgotten before the session is freed, otherwise it would still lead to released memory.
  void TearDown() override {
    for (GuestAddress a : texts_) FreeGuestBlock(a);
    for (ObjectRecord* r : records_) FreeObjectRecord(r);
    FreeResultList(list_.get());
    ForgetSessionToken(session_);
    std::free(session_);
  }

  // Copies the text into guest memory and remembers the block for TearDown. The address can also
  // be passed as a report value, as the rename test does.
  GuestAddress Text(const char16_t* text) {
    GuestAddress a = NewGuestText(text);
    texts_.push_back(a);
    return a;
  }

  // Builds a record that hasn't been reported yet, marked by result_index -1. display_name and
  // path share one text block, which is freed once through texts_. Parents are stored as guest
  // addresses; they stay valid because records are kept until TearDown.
  ObjectRecord* Object(const char16_t* name, ObjectRecord* parent = nullptr, std::int32_t kind = kKindFile) {
    ObjectRecord* r = NewObjectRecord();
    records_.push_back(r);
    r->session = token_;
    r->result_index = -1;
    r->display_name = r->path = Text(name);
    r->kind = kind;
    r->actions = kActionNone;
    r->parent = GuestAddressOf(parent);
    r->depth = parent != nullptr ? parent->depth + 1 : 0;
    return r;
  }

  // Returns the item's index in the list. A record can be reported more than once: the type, code
  // and value are overwritten and the same item is updated.
  int Report(ObjectRecord* r, std::uint32_t type, std::uint32_t code = 0, std::uint32_t value = 0) {
    r->report_type = type;
    r->report_code = code;
    r->report_value = value;
    return ReportObject(list_.get(), r);
  }

  // The infection text and the state bit must be in the record before the report, because
  // ReportObject reads them from there.
  int Detect(ObjectRecord* r, const char16_t* infection) {
    r->infection = Text(infection);
    r->state |= kStateDetection;
    return Report(r, kReportDetection);
  }

  // Looks the item up afresh on each call. A growing list moves its items to other memory, so a
  // reference shouldn't be kept across a report.
  const ResultItem& Item(int index) { return list_->items[index]; }
  std::string Status(int index) { return Utf8(Item(index).status); }
  std::string ObjectText(int index) { return Utf8(Item(index).object); }
  std::string Infection(int index) { return Utf8(Item(index).infection); }

  ScanSession* session_ = nullptr;
  std::uint32_t token_ = 0;
  std::unique_ptr<ResultList> list_;
  std::vector<ObjectRecord*> records_;
  std::vector<GuestAddress> texts_;
};

// The base case: the index is written back into the record, a root object has parent -1, and its
// target number is carried into the item. RACTION=N comes from the kActionNone that Object() sets.
TEST_F(ResultListTest, CleanRootFileGivesOneItemWithNameKindAndActions) {
  ObjectRecord* file = Object(u"C:\\dir\\a.exe");
  file->target_number = 3;
  EXPECT_EQ(Report(file, kReportClean), 0);
  ASSERT_EQ(list_->count, 1u);
  EXPECT_EQ(file->result_index, 0);
  EXPECT_EQ(ObjectText(0), R"(%NAME="C:\\dir\\a.exe"%ITYPE=FILE%RACTION=N)");
  EXPECT_EQ(Status(0), "%OK=A");
  EXPECT_EQ(Item(0).parent, -1);
  EXPECT_EQ(Item(0).words[kItemTarget], 3u);
  EXPECT_EQ(Item(0).words[kItemFlags], kItemKindWritten);
}

TEST_F(ResultListTest, QuotesPercentAndBackslashAreEscapedInNames) {
  // Three characters of the record syntax itself: unescaped, the quote would end the value early
  // and the percent sign would look like a new field.
  ObjectRecord* file = Object(u"a\"b%c");
  Report(file, kReportClean);
  EXPECT_EQ(ObjectText(0), R"(%NAME="a\"b\%c"%ITYPE=FILE%RACTION=N)");
}

// A name too long for the record keeps its end behind "...", escaped as
// ever, and the fields after it still fit; one that fits is whole.
TEST_F(ResultListTest, ANameTooLongForTheRecordKeepsItsEnd) {
  // Each round adds 8 characters, so the folder stops at 506 and the name has 519. Escaping adds
  // more, since both the backslash and the percent sign in a part are doubled up with a backslash.
  std::u16string folder = u"C:";
  while (folder.size() < 500) folder += u"\\folder%";
  const std::u16string name = folder + u"\\the_file.com";
  ObjectRecord* file = Object(name.c_str());
  Report(file, kReportClean);
  const std::string text = ObjectText(0);
  EXPECT_LE(text.size(), static_cast<std::size_t>(kObjectTextChars));
  // rfind with position 0 is a test for the beginning. Together with the next check it shows that
  // the cut is made at the front and that the name's end and the later fields are complete.
  EXPECT_EQ(text.rfind(R"(%NAME="...)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(\\folder\%\\the_file.com"%ITYPE=FILE%RACTION=N)"), std::string::npos) << text;
  // Reading the record back must undo the escaping, so the tail is compared with single
  // backslashes and a bare percent sign.
  WCHAR shown[kObjectTextChars + 1];
  EXPECT_EQ(ClassifyObject(Item(0).object, shown, kObjectTextChars + 1), kClassFile);
  const std::u16string shown_text = shown, tail = u"\\folder%\\the_file.com";
  // The sizes are unsigned: without this check a short text would make the subtraction below wrap
  // round.
  ASSERT_GT(shown_text.size(), tail.size());
  EXPECT_EQ(shown_text.substr(shown_text.size() - tail.size()), tail);
}

// The name already is a record, so it is neither escaped nor wrapped in %NAME, and no ITYPE or
// RACTION field is added.
TEST_F(ResultListTest, AReadyRecordAsDisplayNameIsTakenUnchanged) {
  ObjectRecord* mail = Object(u"%HOST=\"x\"%SUBJ=\"hi\"", nullptr, kKindUnknown);
  Report(mail, kReportClean);
  EXPECT_EQ(ObjectText(0), "%HOST=\"x\"%SUBJ=\"hi\"");
}

// Just the innermost file is reported, yet the whole chain has to appear. Containers are added
// before their contents, so a parent's index is lower than its child's.
TEST_F(ResultListTest, DeepInfectionMarksEveryContainerAndASecondOneMakesMult) {
  ObjectRecord* archive = Object(u"C:\\a.zip", nullptr, kKindArchive);
  ObjectRecord* inner = Object(u"b.zip", archive, kKindArchive);
  ObjectRecord* innermost = Object(u"c.zip", inner, kKindArchive);
  ObjectRecord* entry = Object(u"d.exe", innermost);
  const int index = Detect(entry, u"@INFECT=inf@TYPE=Virus@NAME=One");
  // Placeholders were made for the three containers, outermost first.
  ASSERT_EQ(list_->count, 4u);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(archive->result_index, 0);
  EXPECT_EQ(inner->result_index, 1);
  EXPECT_EQ(innermost->result_index, 2);
  EXPECT_EQ(Item(1).parent, 0);
  EXPECT_EQ(Item(2).parent, 1);
  EXPECT_EQ(Item(3).parent, 2);
  // The containers take over the infection text of the first find. Their own status stays %OK=A
  // with an empty INFECTED field behind it, while the file itself has no OK field.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Infection(i), "@INFECT=inf@TYPE=Virus@NAME=One") << i;
    EXPECT_EQ(Status(i), "%OK=A%INFECTED=") << i;
    EXPECT_TRUE(Item(i).words[kItemFlags] & kItemContainsInfected) << i;
  }
  EXPECT_EQ(Status(3), "%INFECTED=");
  EXPECT_TRUE(Item(3).words[kItemFlags] & kItemInfected);

  // The containers are listed by now, so this adds one item, index 4. Its infection differs from
  // the first, so the containers can no longer name one and change to "mult"; the entry keeps its
  // own text.
  ObjectRecord* other = Object(u"e.exe", innermost);
  Detect(other, u"@INFECT=inf@TYPE=Virus@NAME=Two");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Infection(i), "@INFECT=mult") << i;
  EXPECT_EQ(Infection(4), "@INFECT=inf@TYPE=Virus@NAME=Two");
  // Status records were not given a second INFECTED field.
  EXPECT_EQ(Status(0), "%OK=A%INFECTED=");
}

// Error codes count from 1: code 3 is C, and value 1 adds E and B, giving CEB. Value 101 has no
// letter, so CE is left. Code 1 prints its value as a number, A17. Action results count from 0:
// code 2 with delete and value 2 gives C, D, E, C. Code 8 adds EA even for value 0, while code 3
// adds no E part.
TEST_F(ResultListTest, ErrorAndActionCodesAsStatusFields) {
  struct Case {
    std::uint32_t type, code, value, actions;
    const char* status;
  } cases[] = {
      {kReportError, 1, 17, 1, "%ERROR=A17"},
      {kReportError, 3, 1, 1, "%ERROR=CEB"},
      {kReportError, 3, 101, 1, "%ERROR=CE"},
      {kReportError, 7, 52, 1, "%ERROR=GEP"},
      {kReportError, 4, 0, 1, "%ERROR=D"},
      {kReportError, 5, 0, 1, "%ERROR=E"},
      {kReportActionDone, 0, 0, kActionQuarantine, "%ACTION=AQ"},
      {kReportActionDone, 0, 0, kActionDelete | kActionQuarantine, "%ACTION=AD"},
      {kReportActionResult, 0, 0, kActionClean, "%ACTION=AC"},
      {kReportActionResult, 2, 2, kActionDelete, "%ACTION=CDEC"},
      {kReportActionResult, 3, 0, kActionRename | kActionDelete, "%ACTION=DRD"},
      {kReportActionResult, 8, 0, kActionQuarantine, "%ACTION=IQEA"},
      {kReportActionResult, 20, 0, kActionNone, "%ACTION=UN"},
      {kReportPseudoEntry, 0, 0, 1, "%OK=B"},
  };
  // A new root object for each case, so its status has no fields from earlier reports. Actions are
  // set before the report because their letters go into the field.
  for (const Case& c : cases) {
    ObjectRecord* r = Object(u"x");
    r->actions = c.actions;
    const int index = Report(r, c.type, c.code, c.value);
    ASSERT_GE(index, 0);
    EXPECT_EQ(Status(index), c.status) << c.type << "/" << c.code;
    if (c.type == kReportError) EXPECT_TRUE(Item(index).words[kItemFlags] & kItemErrorReported);
  }
}

// For a rename the report value is the guest address of the new name, which is escaped like any
// other. The second report extends the same item. The text keeps %INFECTED= as a trace of the
// find, but the infected flags are cleared.
TEST_F(ResultListTest, ARenameRecordsTheNewNameAndTheItemNoLongerCountsAsInfected) {
  ObjectRecord* file = Object(u"C:\\v.exe");
  Detect(file, u"@INFECT=inf@NAME=V");
  file->actions = kActionRename;
  Report(file, kReportActionResult, 0, Text(u"C:\\v.vir"));
  EXPECT_EQ(list_->count, 1u);
  EXPECT_EQ(Status(0), R"(%INFECTED=%ACTION=AR%NEWNAME="C:\\v.vir")");
  EXPECT_EQ(Item(0).words[kItemFlags] & (kItemInfected | kItemContainsInfected), 0u);
  EXPECT_TRUE(Item(0).words[kItemFlags] & kItemActed);
}

// Code 1 adds the field and code 2 cuts it off, leaving the status exactly as it was before.
TEST_F(ResultListTest, TemporaryCopyFieldIsCutAgain) {
  ObjectRecord* file = Object(u"f");
  Report(file, kReportClean);
  Report(file, kReportTempCopy, 1);
  EXPECT_EQ(Status(0), "%OK=A%TMP=");
  Report(file, kReportTempCopy, 2);
  EXPECT_EQ(Status(0), "%OK=A");
}

// When the archive can't be updated, what was done to its entries didn't reach it. The result
// letter A of an entry turns into H and the action letter stays, so AC becomes HC. The entries
// must be reported before the archive for this to show.
TEST_F(ResultListTest, ParentUpdateFailureMarksEntriesWithH) {
  ObjectRecord* archive = Object(u"a.zip", nullptr, kKindArchive);
  ObjectRecord* entry = Object(u"b.exe", archive);
  ObjectRecord* nested = Object(u"c.zip", entry, kKindArchive);
  ObjectRecord* deep = Object(u"d.exe", nested);
  entry->actions = kActionClean;
  Report(entry, kReportActionResult, 0);
  deep->actions = kActionDelete;
  Report(deep, kReportActionResult, 0);
  archive->actions = kActionClean;
  Report(archive, kReportActionResult, 5);  // archive update failed: entries below
  EXPECT_EQ(Status(archive->result_index), "%OK=A%ACTION=FC");
  EXPECT_EQ(Status(entry->result_index), "%ACTION=HC");
  // The nested archive was added as a placeholder and had no action of its own, so it gets H with
  // no action letter. The file inside it is marked too: the change goes down through further
  // levels.
  EXPECT_EQ(Status(nested->result_index), "%OK=A%ACTION=H");
  EXPECT_EQ(Status(deep->result_index), "%ACTION=HD");
}

// Neither entry was acted on directly. ADA reads as result A, action D, and the A that stands for
// kActionOnContainer, meaning the delete was done to the archive around them.
TEST_F(ResultListTest, EntriesOfADeletedArchiveGetADA) {
  ObjectRecord* archive = Object(u"C:\\a.zip", nullptr, kKindArchive);
  ObjectRecord* one = Object(u"one.exe", archive);
  ObjectRecord* two = Object(u"two.exe", archive);
  Detect(one, u"@INFECT=inf@NAME=X");
  Detect(two, u"@INFECT=inf@NAME=X");
  archive->actions = kActionDelete;
  Report(archive, kReportActionResult, 0);
  FinishResultList(list_.get());
  EXPECT_EQ(Status(one->result_index), "%INFECTED=%ACTION=ADA");
  EXPECT_EQ(Status(two->result_index), "%INFECTED=%ACTION=ADA");
  EXPECT_EQ(Item(one->result_index).words[kItemActionBits], kActionDelete | kActionOnContainer);
  EXPECT_EQ(Item(archive->result_index).words[kItemActionBits], kActionDelete);
  // Both finds went with the archive, so none is left to count.
  EXPECT_EQ(Item(archive->result_index).words[kItemInfectedCount], 0u);
}

// The archive itself is never reported: its item is the placeholder made for the first entry. K
// says that its infected entries were dealt with, and an entry without an infection doesn't stand
// in the way. As with a rename, the flags are cleared while %INFECTED= stays in the text.
TEST_F(ResultListTest, ContainerWhoseEntriesWereAllCleanedGetsK) {
  ObjectRecord* archive = Object(u"C:\\a.zip", nullptr, kKindArchive);
  ObjectRecord* one = Object(u"one.exe", archive);
  ObjectRecord* clean = Object(u"two.txt", archive);
  Detect(one, u"@INFECT=inf@NAME=X");
  one->actions = kActionClean;
  Report(one, kReportActionResult, 0);
  Report(clean, kReportClean);
  FinishResultList(list_.get());
  const int a = archive->result_index;
  EXPECT_EQ(Status(a), "%OK=A%INFECTED=%ACTION=AK");
  EXPECT_EQ(Item(a).words[kItemActionBits], kActionAllDealtWith);
  EXPECT_EQ(Item(a).words[kItemFlags] & (kItemInfected | kItemContainsInfected), 0u);
  EXPECT_EQ(Item(one->result_index).words[kItemActionBits], kActionClean);
}

// An archive's count includes the archives inside it: x and y give 2 for the inner one, and z
// makes 3 for the outer.
TEST_F(ResultListTest, InfectedCountsAddUpTheTree) {
  ObjectRecord* archive = Object(u"a.zip", nullptr, kKindArchive);
  ObjectRecord* inner = Object(u"b.zip", archive, kKindArchive);
  Detect(Object(u"x", inner), u"@NAME=A");
  Detect(Object(u"y", inner), u"@NAME=B");
  Detect(Object(u"z", archive), u"@NAME=C");
  FinishResultList(list_.get());
  EXPECT_EQ(Item(archive->result_index).words[kItemInfectedCount], 3u);
  EXPECT_EQ(Item(inner->result_index).words[kItemInfectedCount], 2u);
}

// Adds enough items and text to outgrow the storage built into the list. The names vary in length
// from item to item, so a string that ended up at a wrong offset after a move would be noticed.
TEST_F(ResultListTest, ManyItemsAndLongTextsMoveToTheHeapIntact) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 300; ++i) {
    std::u16string name = u"C:\\folder\\";
    for (int k = 0; k < i % 40; ++k) name += u'a' + (k % 26);
    name += u".exe";
    names.push_back(name);
    ObjectRecord* r = Object(names.back().c_str());
    // Root objects need no placeholders, so the index must equal the loop counter, and the check
    // loop below relies on that.
    ASSERT_EQ(Report(r, kReportClean), i);
    if (i % 7 == 0) Report(r, kReportError, 5);  // grows an existing string
  }
  EXPECT_EQ(list_->count, 300u);
  // Shows that both the items and the string heap really left their built-in storage; otherwise
  // the rest would prove nothing about moving.
  EXPECT_NE(list_->items, list_->inline_items);
  EXPECT_NE(list_->heap_start, list_->inline_heap);
  for (int i = 0; i < 300; ++i) {
    std::u16string expected_name = names[i];
    std::string escaped;
    // Backslashes are the one character in these names that needs escaping, so the expected text
    // can be built this simply.
    for (char c : Utf8(expected_name.c_str())) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    EXPECT_EQ(ObjectText(i), "%NAME=\"" + escaped + "\"%ITYPE=FILE%RACTION=N") << i;
    EXPECT_EQ(Status(i), i % 7 == 0 ? "%OK=A%ERROR=E" : "%OK=A") << i;
  }
}

// Strings lie one after another in the heap, so only the last one can grow where it stands. An
// empty text takes no room of its own and is given as the start of the heap.
TEST_F(ResultListTest, StringHeapReplaceAndAppendRules) {
  ResultList& l = *list_;
  const char16_t* a = AddListString(&l, u"first");
  const char16_t* b = AddListString(&l, u"second");
  EXPECT_EQ(AddListString(&l, u""), l.heap_start);
  // The last string is rewritten where it stands.
  const char16_t* b2 = ReplaceListString(&l, b, u"a much longer second");
  EXPECT_EQ(b2, b);
  // A shorter text overwrites an earlier string in place.
  EXPECT_EQ(ReplaceListString(&l, a, u"1st"), a);
  EXPECT_EQ(Utf8(a), "1st");
  // Appending to an earlier string copies it to the end first.
  const char16_t* a2 = AppendListString(&l, a, u"+tail");
  // Growing in place would have run into the second string, which is why its text is checked again
  // after the append.
  EXPECT_NE(a2, a);
  EXPECT_EQ(Utf8(a2), "1st+tail");
  EXPECT_EQ(Utf8(b2), "a much longer second");
  EXPECT_EQ(l.last_string, a2);
}

// The result is 1 when the field doesn't fit, and the record must then be just "x" again, with no
// half-written field. An empty key adds nothing and counts as success. With NAME, ab and quotes
// the record has 11 characters plus the null, which is exactly the capacity of 12.
TEST(ScanRecordAppendFieldTest, FitsOrLeavesNothing) {
  struct Case {
    const char16_t* key;
    const char16_t* value;
    bool quote;
    int capacity;
    int result;
    const char* record;
  } cases[] = {
      {u"OK", u"A", false, 64, 0, "x%OK=A"},
      {u"NAME", u"a\\b", true, 64, 0, R"(x%NAME="a\\b")"},
      {u"", u"A", false, 64, 0, "x"},
      {u"OK", u"A", false, 7, 1, "x"},              // key and four more do not fit
      {u"NAME", u"abcdef", true, 12, 1, "x"},       // the value does not fit: removed again
      {u"NAME", u"ab", true, 12, 0, "x%NAME=\"ab\""},  // exactly fills the record
  };
  for (const Case& c : cases) {
    char16_t record[64] = u"x";
    EXPECT_EQ(ScanRecordAppendField(c.key, c.value, record, c.capacity, c.quote), c.result) << c.record;
    EXPECT_EQ(Utf8(record), c.record);
  }
}

// With all 32 bits set, the 14 that have a letter come out in a fixed order and the others are
// dropped. Reading the letters back gives 0x3D0F1F, which has exactly those 14 bits. The array has
// room for the letters and the terminating null.
TEST(ActionLettersTest, BitOrderRoundTrip) {
  char16_t letters[16];
  ActionLettersFromBits(0xFFFFFFFFu, letters);
  EXPECT_EQ(Utf8(letters), "NCPRD1234QXWAK");
  EXPECT_EQ(ActionBitsFromLetters(letters), 0x3D0F1Fu);
  ActionLettersFromBits(kActionDelete | kActionOnContainer, letters);
  EXPECT_EQ(Utf8(letters), "DA");
}

// 0 to 49 count up from A, and 50 to 100 start again at N, so 52 is P. The ranges overlap, as 15
// gives P too, so a letter can't be turned back into its code. Above 100 there is no letter and
// the result is 0. Kind numbers outside the table, negative ones included, give UNK.
TEST(ResultCodeLetterTest, Ranges) {
  EXPECT_EQ(ResultCodeLetter(0), u'A');
  EXPECT_EQ(ResultCodeLetter(2), u'C');
  EXPECT_EQ(ResultCodeLetter(49), u'A' + 49);
  EXPECT_EQ(ResultCodeLetter(50), u'N');
  EXPECT_EQ(ResultCodeLetter(52), u'P');
  EXPECT_EQ(ResultCodeLetter(100), u'N' + 50);
  EXPECT_EQ(ResultCodeLetter(101), 0);
  EXPECT_EQ(Utf8(ObjectKindName(4)), "RTP");
  EXPECT_EQ(Utf8(ObjectKindName(8)), "UNK");
  EXPECT_EQ(Utf8(ObjectKindName(-1)), "UNK");
}

// A name with a leading @ carries its type up to the first dot: "@Trojan.Agent.X" splits into
// Trojan and Agent.X. Without a dot the @ is dropped and the type stays Virus. Flag 0x1 wins over
// the others, so the last case has no HEUR field despite 0x18. The unk case leaves out NAME. The
// separate name output keeps the engine's text unchanged, @ included.
TEST_F(ResultListTest, InfectionTextFromTheEngineResult) {
  struct Case {
    const char* name;
    const char* second;
    std::uint8_t flags;
    std::uint32_t level;
    std::uint32_t state;
    const char* text;
  } cases[] = {
      {"EICAR-Test-File", "", 0x1, 0, 0, "@INFECT=inf@TYPE=Virus@NAME=EICAR-Test-File@CLN=BAA"},
      {"@Trojan.Agent.X", "", 0x1, 0, 0, "@INFECT=inf@TYPE=Trojan@NAME=Agent.X@CLN=BAA"},
      {"@Adware", "", 0x2, 0, 0, "@INFECT=mod@TYPE=Virus@NAME=Adware@CLN=BAA"},
      {"Susp", "Heur.Gen", 0x4 | 0x8, 3, 0, "@INFECT=susp@TYPE=Virus@HEUR=Heur.Gen@NAME=Susp@CLN=CAB"},
      {"Susp", "", 0x4, 2, 0, "@INFECT=susp@TYPE=Virus@NAME=Susp@CLN=BAA"},
      {"Unknown", "Heur.X", 0x10, 1, kStateGradedAdvice, "@INFECT=unk@TYPE=Virus@HEUR=Heur.X@CLN=AAA"},
      {"Both", "Heur.Y", 0x1 | 0x18, 0, 0, "@INFECT=inf@TYPE=Virus@NAME=Both@CLN=BAA"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that no name or flag from the case before is left in the engine
    // result.
    std::memset(&session_->latest, 0, sizeof session_->latest);
    std::strncpy(session_->latest.name, c.name, kEngineNameSize);
    std::strncpy(session_->latest.second_name, c.second, kEngineNameSize);
    session_->latest.flags = c.flags;
    ObjectRecord* r = Object(u"x");
    r->level = c.level;
    r->state = c.state;
    char16_t text[kInfectionTextChars + 1];
    char16_t name[kEngineNameSize];
    FormatInfectionText(session_, r, text, kInfectionTextChars + 1, name);
    EXPECT_EQ(Utf8(text), c.text) << c.name;
    EXPECT_EQ(Utf8(name), c.name);
  }
}

TEST_F(ResultListTest, ResultCallbackIsToldUnlessHidden) {
  // Static because the callback is a lambda without captures and couldn't reach a local vector. It
  // outlives the test, so it is emptied first in case the test is repeated in one process.
  static std::vector<int> told;
  told.clear();
  session_->result_callback = [](ScanSession*, std::int32_t index) { told.push_back(index); };
  ObjectRecord* shown = Object(u"a");
  Report(shown, kReportClean);
  ObjectRecord* hidden = Object(u"b.zip", nullptr, kKindArchive);
  // The option hides the item but doesn't suppress it: it is added at index 1 with the hidden
  // flag. The callback isn't called for it, and current_object still points to the last object
  // shown.
  hidden->options |= kObjectWasContainer;
  Report(hidden, kReportClean);
  EXPECT_EQ(told, std::vector<int>{0});
  EXPECT_TRUE(Item(1).words[kItemFlags] & kItemHidden);
  EXPECT_EQ(session_->current_object, shown);
}

}  // namespace
}  // namespace orvex
