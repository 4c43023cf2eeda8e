/*
 * Runs single files through ScanTarget on a small test engine and compares the result items, the
 * record state and the session counters with exact values. The fixture makes a zeroed session and
 * an empty list. A test then calls Open, changes settings if it needs to, calls
 * ApplySessionSettings, and scans with ScanFile, which builds a root record and returns the items
 * that scan added. Records and list live until TearDown, so later checks can go back to earlier
 * files. The last three tests need no engine: they check extension patterns, mail part names and
 * container names on plain strings.
 */
#include "scanner/engine/pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/result_messages.h"
#include "outside/engines/samples.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/scanner/engine_file_session.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// A null text becomes "<null>", so a missing text shows up as a failed comparison instead of a
// read through a null pointer.
std::string Utf8(const char16_t* text) { return text == nullptr ? "<null>" : win::Utf8FromWide(text); }

// "C:\a\b" as a quoted NAME value: backslashes escaped.
std::string Quoted(const std::u16string& path) {
  // C:\a%b comes out as "C:\\a\%b" with its quotes. Going byte by byte is fine in UTF-8, because
  // the bytes of a multibyte character are all 0x80 or above and cannot equal one of the three
  // escaped characters.
  std::string out = "\"";
  for (char c : win::Utf8FromWide(path)) {
    if (c == '\\' || c == '"' || c == '%') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A session on one of our engines, a result list, and files of the test's
// root scanned one by one as the scan drivers do.
class PipelineTest : public testing::RootedTest {
 protected:
  // The session comes zeroed from calloc, so a field that Open does not set starts at 0; TearDown
  // has to release it with std::free to match.
  void SetUp() override {
    RootedTest::SetUp();
    session_ = static_cast<ScanSession*>(std::calloc(1, sizeof(ScanSession)));
    InitResultList(&list_);
  }
  // Each record is released with its path block, then the list, and the session memory goes last
  // because CloseEngineSession and ClearSession still work on it.
  void TearDown() override {
    for (ObjectRecord* r : records_) {
      FreeGuestBlock(r->path);
      FreeObjectRecord(r);
    }
    FreeResultList(&list_);
    CloseEngineSession(session_);
    ClearSession(session_);
    std::free(session_);
    RootedTest::TearDown();
  }

  // Installs the named engine variant under the test's root and opens the session on it. The
  // defaults are written here, so a test changes settings after this call and before
  // ApplySessionSettings. A failed ASSERT leaves only this helper, not the test that called it.
  void Open(const std::string& variant, bool log_all = true) {
    const std::u16string folder = testing::InstallTestEngine(Path("engine"), variant);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(OpenEngineSession(session_, folder.c_str(), 0), 0);
    DefaultScanSettings(&session_->settings, nullptr, 0, 0);
    session_->settings.log_all = log_all ? 1 : 0;
    session_->result_text_mode = 2;
  }

  // A root record as the scan drivers build it, for a file written now
  // (no bytes: the file is not made).
  ObjectRecord* Root(const std::string& name, const std::string* bytes) {
    // With null bytes nothing is written, which gives a missing file or leaves one the test made
    // itself.
    const std::string file = Path(name);
    if (bytes != nullptr) EXPECT_TRUE(testing::WriteFileBytes(file, *bytes));
    ObjectRecord* r = NewObjectRecord();
    // Stored before it is filled in, so TearDown releases the record whatever happens later in the
    // test.
    records_.push_back(r);
    r->session = SessionToken(session_);
    // List positions start at 0, so -1 cannot be taken for an item.
    r->result_index = -1;
    r->kind = kKindUnknown;
    r->options = kObjectActInsideIfFlags;
    // Both names share one guest block; TearDown therefore frees path alone, and freeing
    // display_name too would release the block twice.
    r->path = r->display_name = NewGuestText(win::LinuxToWindowsPath(file).c_str());
    r->allowed_actions = 0xFFFFFFFFu;
    r->target_number = 1;
    return r;
  }

  // Scans one file as its own target; the items it made.
  std::vector<ResultItem> ScanFile(const std::string& name, const std::string* bytes) {
    // The list grows over the whole test, so the count before the scan marks where this file's
    // items begin. An item's parent still counts from the start of the list, not of the returned
    // vector.
    ObjectRecord* r = Root(name, bytes);
    const std::uint32_t first = list_.count;
    ScanTarget(r, &list_, kScannerModuleId);
    return std::vector<ResultItem>(list_.items + first, list_.items + list_.count);
  }

  std::u16string WindowsPath(const std::string& name) { return win::LinuxToWindowsPath(Path(name)); }

  ScanSession* session_ = nullptr;
  ResultList list_{};
  std::vector<ObjectRecord*> records_;
};

// Four files cover the clean, detected, cleanable and unreadable outcomes, and a fifth has an
// extension outside the scanned ones. Each of the four must give one item with exactly these
// texts.
TEST_F(PipelineTest, AFolderOfFilesGivesTheExactRecords) {
  Open("orvex.000");
  ASSERT_EQ(ApplySessionSettings(session_), 1);
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  const std::string cleanable = std::string("MZ header ") + ORVEX_MARK_CLEANABLE + " tail";
  const std::string clean = "nothing to see here";
  const std::string excluded = ORVEX_SAMPLE_EICAR;  // never looked at: its extension is not scanned

  struct Case {
    const char* name;
    const std::string* bytes;
    const char* infection;
    const char* status;
    const char* itype;
  } cases[] = {
      {"clean.com", &clean, "", "%OK=A", "FILE"},
      {"eicar.com", &eicar, "@INFECT=inf@TYPE=Virus@NAME=EICAR-Test-File@CLN=BAA", "%INFECTED=", "FILE"},
      {"sample.exe", &cleanable, "@INFECT=inf@TYPE=Virus@NAME=Orvex-Test.Cleanable@CLN=AAA", "%INFECTED=", "FILE"},
      {"missing.com", nullptr, "", "%ERROR=CEA", nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<ResultItem> items = ScanFile(c.name, c.bytes);
    ASSERT_EQ(items.size(), 1u) << c.name;
    std::string object = "%NAME=" + Quoted(WindowsPath(c.name));
    // The missing file has neither %ITYPE nor %RACTION: its object text ends after the name.
    if (c.itype != nullptr) {
      char16_t letters[16];
      // ScanFile adds one record per call, so the last one belongs to the file just scanned. The
      // expected action letters come from its own action bits, which ties the item's text to the
      // record.
      const ObjectRecord* r = records_.back();
      ActionLettersFromBits(r->actions, letters);
      object += std::string("%ITYPE=") + c.itype + "%RACTION=" + Utf8(letters);
    }
    EXPECT_EQ(Utf8(items[0].object), object) << c.name;
    EXPECT_EQ(Utf8(items[0].infection), c.infection) << c.name;
    EXPECT_EQ(Utf8(items[0].status), c.status) << c.name;
    EXPECT_EQ(items[0].parent, -1);
  }
  // No item appears although log_all is set and the content would be detected, so the extension is
  // judged before the content.
  EXPECT_TRUE(ScanFile("readme.txt", &excluded).empty());
  // The two detections are eicar.com and sample.exe; clean.com makes the third scanned object,
  // while missing.com and readme.txt add nothing.
  EXPECT_EQ(session_->counters[0], 2u);  // detections
  EXPECT_EQ(session_->counters[1], 3u);  // scanned: an unreadable object is not counted
  EXPECT_EQ(session_->outcome_flags, kOutcomeNotReadable);
  // The cleanable sample is a graded detection with the cleaning advice.
  const ObjectRecord* sample = records_[2];
  // Records stand in scan order, so index 2 is sample.exe. The mask picks three bits and all of
  // them must be set.
  EXPECT_EQ(sample->state & (kStateGraded | kStateGradedAdvice | kStateDetection),
            kStateGraded | kStateGradedAdvice | kStateDetection);
  EXPECT_EQ(sample->level, 2u);
}

TEST_F(PipelineTest, WithoutLogAllOnlyFindingsAndErrorsAreReported) {
  Open("orvex.000", false);
  ApplySessionSettings(session_);
  const std::string clean = "plain";
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  EXPECT_TRUE(ScanFile("clean.com", &clean).empty());
  EXPECT_EQ(ScanFile("eicar.com", &eicar).size(), 1u);
  EXPECT_EQ(ScanFile("gone.com", nullptr).size(), 1u);
  EXPECT_EQ(session_->counters[1], 2u);
}

// The letters CE stand for the failed read, and a further letter follows for the open status when
// it has one: CEB for status 1 here, CEA for the missing file in the first test.
TEST_F(PipelineTest, ReadErrorsCarryTheOpenStatus) {
  Open("orvex.000");
  ApplySessionSettings(session_);
  const std::string marker = std::string("x") + ORVEX_MARK_UNREADABLE;
  // The engine opened the file (status 101, which has no letter) but could
  // not read it.
  EXPECT_EQ(Utf8(ScanFile("marked.com", &marker).at(0).status), "%ERROR=CE");

  // A file held without sharing: the engine's open fails with a sharing
  // violation, status 1 (letter B).
  const std::string locked = "locked";
  // The test writes this file itself and passes null to ScanFile later, so that Root does not
  // write to it while the handle is held.
  ASSERT_TRUE(testing::WriteFileBytes(Path("locked.com"), locked));
  const std::u16string path = WindowsPath("locked.com");
  // The share mode is 0, which refuses other opens. The handle must stay open until the scan has
  // returned, or the engine would read the file normally.
  const win::HANDLE hold = win::CreateFileW(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(hold, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(Utf8(ScanFile("locked.com", nullptr).at(0).status), "%ERROR=CEB");
  win::CloseHandle(hold);
  EXPECT_EQ(session_->outcome_flags & kOutcomeNotReadable, kOutcomeNotReadable);
}

// The second file holds the EICAR sample, yet the detection counter stays 0 and both files report
// the same error. The second file still gets its own item, so the fault on the first does not end
// the session.
TEST_F(PipelineTest, AFaultingEngineMarksEachObjectAndTheScanGoesOn) {
  Open("orvex-fault.000");
  ApplySessionSettings(session_);
  const std::string a = "first";
  const std::string b = ORVEX_SAMPLE_EICAR;
  for (const char* name : {"a.com", "b.com"}) {
    const std::vector<ResultItem> items = ScanFile(name, name[0] == 'a' ? &a : &b);
    ASSERT_EQ(items.size(), 1u) << name;
    EXPECT_EQ(Utf8(items[0].status), "%ERROR=E") << name;
    // The fault is checked on the record and on the item's flag word, since the two are kept
    // separately.
    EXPECT_TRUE(records_.back()->state & kStateEngineFault);
    EXPECT_TRUE(items[0].words[kItemFlags] & kItemErrorReported);
  }
  // Compared as a whole, not masked: a faulting engine must not also set the flag for unreadable
  // objects.
  EXPECT_EQ(session_->outcome_flags, kOutcomeEngineFault);
  EXPECT_EQ(session_->counters[0], 0u);
}

// A container of a kind that is switched off gives two items, the container itself and one entry
// standing for its contents, marked %OK=B where the container has %OK=A.
TEST_F(PipelineTest, ContainerKindsThatAreNotScannedGetAPseudoEntry) {
  Open("orvex.000");
  // Both targets are switched off before ApplySessionSettings, the order that Open's defaults
  // require.
  session_->settings.targets[kTargetArch].enable = 0;
  session_->settings.targets[kTargetRtp].enable = 0;
  ApplySessionSettings(session_);
  struct Case {
    const char* name;
    std::string bytes;
    const char* type_text;
    const char* entry_name;
    const char* itype;
  } cases[] = {
      {"box.com", std::string(ORVEX_MAGIC_ARCHIVE) + "entries", "%ARCH_TYPE=\"#oar\"", "", "ARCH"},
      {"packed.exe", std::string(ORVEX_MAGIC_PACKED) + "data", "%ARCH_TYPE=\"#rtp\"%PACKER_NAME=\"OrvexPack\"",
       ":.RTP", "RTP"},
  };
  for (const Case& c : cases) {
    const std::vector<ResultItem> items = ScanFile(c.name, &c.bytes);
    ASSERT_EQ(items.size(), 2u) << c.name;
    const ObjectRecord* container = records_.back();
    char16_t letters[16];
    ActionLettersFromBits(container->actions, letters);
    EXPECT_EQ(Utf8(items[0].object), "%NAME=" + Quoted(WindowsPath(c.name)) + c.type_text + "%ITYPE=" + c.itype +
                                         "%RACTION=" + Utf8(letters))
        << c.name;
    EXPECT_EQ(Utf8(items[0].status), "%OK=A") << c.name;
    EXPECT_EQ(Utf8(items[1].object), std::string("%NAME=\"") + c.entry_name + "\"%ITYPE=" + c.itype + "%RACTION=")
        << c.name;
    EXPECT_EQ(Utf8(items[1].status), "%OK=B") << c.name;
    // The parent is a position in the whole list. After the first file the count is 2 and the
    // parent 0; after the second the count is 4 and the parent 2.
    EXPECT_EQ(items[1].parent, static_cast<std::int32_t>(list_.count) - 2);
    EXPECT_TRUE(container->options & kObjectWasContainer);
  }
}

// Here the archive target is enabled, so no pseudo entry is made, and the container leaves no item
// even with log_all on. The record still shows that it was recognized as an archive, with no
// action and no infection state.
TEST_F(PipelineTest, AContainerWithoutTheArchiveModuleIsNotOpened) {
  Open("orvex.000");
  session_->settings.targets[kTargetArch].enable = 1;
  ApplySessionSettings(session_);
  const std::string box = std::string(ORVEX_MAGIC_ARCHIVE) + "entries";
  EXPECT_TRUE(ScanFile("box.com", &box).empty());
  const ObjectRecord* container = records_.back();
  EXPECT_EQ(container->kind, kKindArchive);
  EXPECT_EQ(container->actions, kActionNone);
  EXPECT_EQ(container->state & (kStateInfected | kStateContainsInfected), 0u);
}

TEST_F(PipelineTest, ContainersDeeperThanTheLimitAreNotEntered) {
  Open("orvex.000");
  session_->settings.targets[kTargetArch].enable = 1;
  ApplySessionSettings(session_);
  const std::string box = std::string(ORVEX_MAGIC_ARCHIVE) + "entries";
  ObjectRecord* r = Root("deep.com", &box);
  // ScanFile would scan at once, so this test builds the record with Root, sets the depth one
  // above the limit and calls ScanTarget itself.
  r->depth = kMaxContainerDepth + 1;
  ScanTarget(r, &list_, kScannerModuleId);
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(Utf8(list_.items[0].status), "%ERROR=D");
  // The record is marked incomplete, so the contents left out do not pass for scanned ones.
  EXPECT_TRUE(r->state & kStateIncomplete);
}

// The items read as the scanner's lines through the result texts (the
// common string table is embedded in this test program).
TEST_F(PipelineTest, ItemsReadAsResultLines) {
  Open("orvex.000");
  ApplySessionSettings(session_);
  // The texts are loaded for this test alone and freed at its end.
  ASSERT_NE(InitResultTexts(), nullptr);
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  const std::string clean = "plain";
  ScanFile("eicar.com", &eicar);
  ScanFile("clean.com", &clean);
  ScanFile("gone.com", nullptr);
  // The index is a position in list_, which follows the order of the three scans above: eicar,
  // clean, gone.
  struct Case {
    int index;
    int status;
    const char16_t* infection;
  } cases[] = {
      {0, kResultInfected, u"EICAR-Test-File"},
      {1, kResultNothingFound, nullptr},
      {2, kResultError, nullptr},
  };
  for (const Case& c : cases) {
    char16_t type[64], object[2048], infection[512], action[1024], error[1024];
    // Each buffer is paired with its size in characters, so these numbers have to change together
    // with the array sizes above.
    ResultTextOut out{{type, 64}, {object, 2048}, {infection, 512}, {action, 1024}, {error, 1024}};
    EXPECT_EQ(FormatResultItem(c.index, list_.items, static_cast<int>(list_.count), EmptyActionTexts(), kFormLine,
                               &out),
              c.status)
        << c.index;
    if (c.infection != nullptr) {
      EXPECT_NE(std::u16string(infection).find(c.infection), std::u16string::npos) << Utf8(infection);
    }
    EXPECT_NE(std::u16string(object).find(u".com"), std::u16string::npos) << Utf8(object);
  }
  FreeResultTexts();
}

// A "?" needs exactly one character, so EX does not fit EX?, while "*" takes any rest. Case is
// ignored, an empty pattern fits only an empty extension, and EXEC does not fit EXE.
TEST(ExtensionMatchTest, PatternsAndFilterModes) {
  struct Case {
    const char16_t* extension;
    const char16_t* pattern;
    bool match;
  } cases[] = {
      {u"EXE", u"EX?", true}, {u"EX", u"EX?", false}, {u"E", u"E*", true},   {u"EXE", u"E*", true},
      {u"exe", u"EXE", true}, {u"", u"", true},       {u"COM", u"", false},  {u"ANY", u"*", true},
      {u"EXE", u"EXEC", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchExtensionPattern(c.extension, c.pattern), c.match)
        << Utf8(c.extension) << " ~ " << Utf8(c.pattern);
  }
  // The extension starts after the last dot of the file name: a dot in a folder name does not
  // count, and a trailing dot gives an empty text.
  EXPECT_EQ(Utf8(FindExtension(u"C:\\dir.x\\name")), "");
  EXPECT_EQ(Utf8(FindExtension(u"C:\\dir\\name.tar.gz")), "gz");
  EXPECT_EQ(Utf8(FindExtension(u"C:\\dir\\name.")), "");

  auto session = static_cast<ScanSession*>(std::calloc(1, sizeof(ScanSession)));
  ExtensionEntry entries[2] = {{u"EXE"}, {u"D?C"}};
  // The filter points at the local array, so the session is given back with free alone.
  session->filter.entries = entries;
  session->filter.count = 2;
  EXPECT_FALSE(IsExtensionFiltered(session, u"exe"));
  EXPECT_FALSE(IsExtensionFiltered(session, u"DOC"));
  EXPECT_TRUE(IsExtensionFiltered(session, u"TXT"));
  session->filter.all_files = 1;  // the list is now the excluded one
  EXPECT_TRUE(IsExtensionFiltered(session, u"exe"));
  EXPECT_FALSE(IsExtensionFiltered(session, u"TXT"));
  // The return value has the opposite sense to IsExtensionFiltered: 1 lets the file through and 0
  // drops it. DOC is dropped because it fits D?C in what is now the excluded list.
  EXPECT_EQ(LocateAndFilterExtension(session, u"a.txt"), 1);
  EXPECT_EQ(LocateAndFilterExtension(session, u"a.doc"), 0);
  std::free(session);
}

// The name must be "part", exactly three digits and a known extension, in any case. The result
// also tells the extensions apart, 1 for txt and 3 for htm.
TEST(MailBodyPartTest, Names) {
  EXPECT_EQ(IsMailBodyPart("part001.txt"), 1);
  EXPECT_EQ(IsMailBodyPart("PART123.HTM"), 3);
  EXPECT_EQ(IsMailBodyPart("part01.txt"), 0);
  EXPECT_EQ(IsMailBodyPart("part0001.txt"), 0);
  EXPECT_EQ(IsMailBodyPart("part001.doc"), 0);
  EXPECT_EQ(IsMailBodyPart("parx001.txt"), 0);
}

// The letter after "#" selects the form, and the type field is put in lower case: "#A:ZIP:Some
// Archive" becomes "#zip:Some Archive". The R form carries no type field and gets the fixed "rtp".
// A name without a known prefix gives an empty text.
TEST(DecorateContainerNameTest, Forms) {
  struct Case {
    const char* engine;
    const char* decorated;
  } cases[] = {
      {"#A:ZIP:Some Archive", "#zip:Some Archive"},
      {"#M:MIME:Mail", "#mime:Mail"},
      {"#S:OSFX:Self", "#osfx:Self"},
      {"#R:OrvexPack", "#rtp:OrvexPack"},
      {"MBX", ""},
      {"#X:odd", ""},
      {"#", ""},
  };
  for (const Case& c : cases) {
    char16_t text[kDecoratedNameChars];
    DecorateContainerName(c.engine, text, kDecoratedNameChars);
    EXPECT_EQ(Utf8(text), c.decorated) << c.engine;
  }
}

}  // namespace
}  // namespace orvex
