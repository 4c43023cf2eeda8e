// The file monitor's records and detection paths in this process: sizes and
// round trips, port names, the detection texts, the queue merging, and the
// port finding's verdict, with a host that answers as the test says.
#include "plugins/fgrd/fgrd_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/string_blocks.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_records.h"
#include "plugins/framework/host_services.h"
#include "tests/support/test_root.h"

namespace orvex::fgrd {
namespace {

using orvex::testing::RootedTest;

// Copies the record as it lies in memory, so a test can index it by byte offset. Only plain
// records without pointers of their own make sense here.
template <class T>
std::vector<std::uint8_t> Bytes(const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  return std::vector<std::uint8_t>(p, p + sizeof(T));
}

// Compares bytes, not fields, so the records need no comparison operator and a field the test
// never set is covered too. T has to be trivially copyable for the memcpy.
template <class T>
void ExpectRoundTrip(const T& value) {
  const std::vector<std::uint8_t> bytes = Bytes(value);
  T back;
  std::memcpy(&back, bytes.data(), bytes.size());
  EXPECT_EQ(Bytes(back), bytes);
}

// Pins the layout of records that are passed on as raw bytes. A field inserted, resized or
// realigned changes a size or moves one of the marked bytes, even if the code still compiles.
TEST(FgrdRecordsTest, SizesAndFieldsReadBackAtTheirOffsets) {
  EXPECT_EQ(sizeof(FgrdDriverEvent), 1394u);
  EXPECT_EQ(sizeof(FgrdDriverStatistics), 1116u);
  EXPECT_EQ(sizeof(FgrdPortRequest), 284u);
  EXPECT_EQ(sizeof(FgrdEvent), 2484u);
  EXPECT_EQ(sizeof(FgrdFloppyRequest), 1002u);
  EXPECT_EQ(sizeof(FgrdFetchReply), 1398u);
  EXPECT_EQ(kNameBufferSize, 1025u);

  FgrdDriverEvent event{};
  event.kind = 3;
  event.path[0] = u'\\';
  event.virus_type_flags = 0x01020304;
  event.time = 0x1122334455667788ull;
  event.volume_offset = 23;
  event.path_flags = 2;
  event.check_key_flags = 0xC000;
  event.check_key[79] = u'k';
  // Numbers are stored low byte first: virus_type_flags 0x01020304 puts 04 at 1205 and 01 at 1208.
  // check_key starts at 1234 and its character 79 lies 79 * 2 = 158 bytes further, at 1392, which
  // is the last character of the 1394-byte record.
  const std::vector<std::uint8_t> bytes = Bytes(event);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[2], '\\');
  EXPECT_EQ(bytes[1205], 0x04);
  EXPECT_EQ(bytes[1208], 0x01);
  EXPECT_EQ(bytes[1213], 0x88);
  EXPECT_EQ(bytes[1225], 23);
  EXPECT_EQ(bytes[1229], 2);
  EXPECT_EQ(bytes[1231], 0xC0);
  EXPECT_EQ(bytes[1234 + 158], 'k');
  ExpectRoundTrip(event);

  FgrdPortRequest request{};
  request.command = 1;
  request.process_id = 0xAABBCCDD;
  request.kind = 6;
  request.name_length = 0x0102;
  request.volume_offset = 0x0304;
  request.path_flags = 1;
  request.name[0] = 'x';
  // Several fields start at odd or unaligned offsets, such as the low byte of process_id at 29, so
  // padding put between the fields would show at once.
  const std::vector<std::uint8_t> port = Bytes(request);
  EXPECT_EQ(port[24], 1);
  EXPECT_EQ(port[29], 0xDD);
  EXPECT_EQ(port[33], 6);
  EXPECT_EQ(port[38], 0x02);
  EXPECT_EQ(port[40], 0x04);
  EXPECT_EQ(port[42], 1);
  EXPECT_EQ(port[43], 'x');
  ExpectRoundTrip(request);

  FgrdDriverStatistics statistics{};
  statistics.changes = 7;
  statistics.last_path[0] = u'a';
  EXPECT_EQ(Bytes(statistics)[112], 7);
  // last_path starts at 116 and the record ends at 1116, which leaves 1000 bytes or 500 UTF-16
  // characters for the path.
  EXPECT_EQ(Bytes(statistics)[116], 'a');
  ExpectRoundTrip(statistics);

  FgrdEvent record{};
  record.report_kind = 4;
  record.image_path[0] = u'i';
  record.name[83] = 'n';
  EXPECT_EQ(Bytes(record)[1398], 'i');
  // name[83] is the last byte of the 2484-byte record, so this also shows that nothing follows the
  // name.
  EXPECT_EQ(Bytes(record)[2483], 'n');
  ExpectRoundTrip(record);

  FgrdFloppyRequest floppy{};
  floppy.drive = 1;
  EXPECT_EQ(Bytes(floppy)[1], 1);
  ExpectRoundTrip(floppy);
}

// In a packed name a byte from 1 to 255 is a character by itself, and a 0 announces a full
// character in the next two bytes, low byte first: 00 1F 04 is U+041F. The length counts
// characters, not bytes, so the first case reads 3 characters from 5 bytes.
TEST(FgrdRecordsTest, PortNamesDecodeWithinTheMessageAndTheBuffer) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t length;
    bool packed;
    int capacity;
    std::u16string name;
  };
  const Case cases[] = {
      {{'a', 0, 0x1F, 0x04, 'b'}, 3, true, 500, u"a\u041Fb"},
      // A packed character cut by the end of the room is not read.
      {{'a', 0, 0x1F}, 2, true, 500, u"a"},
      // A length past the room stops at the room.
      {{'a', 'b'}, 40, true, 500, u"ab"},
      {{'a', 0, 'b', 0}, 2, false, 500, u"ab"},
      {{'a', 0, 'b'}, 2, false, 500, u"a"},
      // The name buffer holds capacity - 1 characters.
      {{'a', 'b', 'c', 'd'}, 4, true, 3, u"ab"},
      {{}, 5, true, 500, u""},
  };
  for (const Case& c : cases) {
    // Eight extra characters filled with '#' lie behind the capacity. A decoder that writes past
    // its limit overwrites a mark and does no harm to other memory.
    std::vector<WCHAR> out(static_cast<std::size_t>(c.capacity) + 8, u'#');
    const int n = DecodePortName(c.bytes.data(), c.bytes.size(), c.length, c.packed, out.data(), c.capacity);
    EXPECT_EQ(std::u16string(out.data()), c.name);
    EXPECT_EQ(n, static_cast<int>(c.name.size()));
    EXPECT_EQ(out[static_cast<std::size_t>(c.capacity)], u'#');  // nothing written past it
  }
  // The largest name fits 499 characters and its terminator.
  std::vector<std::uint8_t> long_name(1024, 'z');
  std::vector<WCHAR> out(kDevicePathChars);
  // 1024 characters are offered and 499 come back. The terminator then takes the last place of the
  // buffer, index 499.
  EXPECT_EQ(DecodePortName(long_name.data(), long_name.size(), 1024, true, out.data(), kDevicePathChars), 499);
  EXPECT_EQ(out[499], 0);
}

// Two bits give two names joined by a dot, and no bits give an empty text, not an untouched
// buffer.
TEST(FgrdTextsTest, VirusKindsAndInfectionTexts) {
  WCHAR kinds[256];
  VirusKindText(0x0101, kinds, 256);
  EXPECT_EQ(std::u16string(kinds), u"SYS.BOOT");
  VirusKindText(0, kinds, 256);
  EXPECT_EQ(std::u16string(kinds), u"");
  VirusKindText(0x4000 | 0x80, kinds, 256);
  EXPECT_EQ(std::u16string(kinds), u"STEALTH.SCRIPT");

  struct Case {
    std::uint8_t flags;
    std::u16string name, type, text;
  };
  // A leading '@' makes the part before the first dot the TYPE: "@Worm.Foo.A" gives Worm and
  // Foo.A. Without a dot, as in "@Troj", the type stays Virus and the rest is the name. Flags 0x18
  // and 0 leave NAME out. HEUR appears when a type text is given, but stays empty for the flags 4
  // and 1 | 8.
  const Case cases[] = {
      {1, u"@Worm.Foo.A", u"", u"@INFECT=inf@TYPE=Worm@NAME=Foo.A"},
      {0x18, u"Foo", u"", u"@INFECT=unk@TYPE=Virus"},
      {0x18, u"Foo", u"SYS", u"@INFECT=unk@TYPE=Virus@HEUR=SYS"},
      {2 | 8, u"Bar", u"EXE", u"@INFECT=mod@TYPE=Virus@HEUR=EXE@NAME=Bar"},
      {4, u"@Troj", u"EXE", u"@INFECT=susp@TYPE=Virus@HEUR=@NAME=Troj"},
      {1 | 8, u"Baz", u"COM", u"@INFECT=inf@TYPE=Virus@HEUR=@NAME=Baz"},
      {0, u"Foo", u"", u"@TYPE=Virus"},
  };
  for (const Case& c : cases) {
    WCHAR text[512];
    InfectionInfoText(c.flags, c.name.c_str(), c.type.c_str(), text, 512);
    EXPECT_EQ(std::u16string(text), c.text) << win::Utf8FromWide(c.name);
  }
}

// A quote, a percent sign and a backslash each get a backslash in front, because the record uses
// them as marks itself. The last argument chooses whether the value stands in quotes.
TEST(FgrdTextsTest, RecordFieldsAreQuotedEscapedAndNeverCut) {
  WCHAR text[64] = u"%A=1";
  EXPECT_EQ(AppendRecordField(u"NAME", u"a\"b%c\\d", text, 64, true), 1);
  EXPECT_EQ(std::u16string(text), u"%A=1%NAME=\"a\\\"b\\%c\\\\d\"");
  EXPECT_EQ(AppendRecordField(u"ITYPE", u"FILE", text, 64, false), 1);
  EXPECT_EQ(std::u16string(text), u"%A=1%NAME=\"a\\\"b\\%c\\\\d\"%ITYPE=FILE");
  // A field without a key is refused.
  EXPECT_EQ(AppendRecordField(u"", u"x", text, 64, false), 0);

  // A field that would pass the capacity leaves the text as it was.
  struct Case {
    std::u16string value;
    int capacity;
    bool appended;
  };
  // "%K=" takes 3 characters, so a value of nine would need 3 + 9 + 1 = 13 places and is refused
  // at 12. For the empty value the key asks for 1 + 4 = 5 places: capacity 6 leaves 6 - 2 = 4,
  // capacity 7 leaves 5.
  const Case cases[] = {
      {u"abc", 12, true},   // "%K=abc" needs 7 and 2 spare: fits in 12
      {u"abcdefgh", 12, true},    // 11 characters and the terminator
      {u"abcdefghi", 12, false},
      {u"", 6, false},      // fewer than key length + 4 left before capacity - 2
      {u"", 7, true},
  };
  for (const Case& c : cases) {
    // The buffer is new for each case. If it is still empty afterwards, the refused field wrote
    // nothing, not even its "%K=".
    WCHAR small[32] = {};
    EXPECT_EQ(AppendRecordField(u"K", c.value.c_str(), small, c.capacity, false), c.appended ? 1 : 0)
        << c.capacity << " " << win::Utf8FromWide(c.value);
    EXPECT_EQ(std::u16string(small).empty(), !c.appended);
  }
}

// Builds an infected queue record. Only kEventCreate becomes kReportCreated; kEventCreateOther
// stays a plain kReportEvent. The copied path length is (size + 1) * 2 bytes, so the terminator
// goes along.
FgrdEvent Record(std::uint8_t kind, const std::u16string& path, std::uint64_t time, const char* name = "EICAR") {
  FgrdEvent record{};
  record.report_kind = kind == kEventCreate ? kReportCreated : kReportEvent;
  record.event.kind = kind;
  record.event.infected = 1;
  std::memcpy(record.event.path, path.c_str(), (path.size() + 1) * 2);
  std::strncpy(record.event.infiltration, name, 199);
  record.event.cleaning_code = 16;
  record.event.finding_flags = 0x18;
  record.event.time = time;
  return record;
}

TEST(FgrdQueueTest, MergingAndTheRemovalWalk) {
  // Event times count 10,000,000 units to the second.
  constexpr std::uint64_t kSecond = 10000000;
  struct Case {
    const char* what;
    std::uint8_t first, second;
    std::uint64_t apart;
    bool duplicate;
    std::uint8_t kind_after;
  };
  // The window for an open and a create ends somewhere above 0.25 s, which merges, and below 0.3
  // s, which does not. Two opens merge even an hour apart. Order matters for kEventCreateOther:
  // after an open it merges and turns the queued record into kEventCreate, but an open that
  // follows it is kept as an event of its own.
  const Case cases[] = {
      {"open then create at 0.25 s", kEventOpen, kEventCreate, kSecond / 4, true, kEventCreate},
      {"open then create at 0.3 s", kEventOpen, kEventCreate, kSecond * 3 / 10, false, kEventOpen},
      {"create then open at 0.25 s", kEventCreate, kEventOpen, kSecond / 4, true, kEventCreate},
      {"second create kind then open", kEventCreateOther, kEventOpen, 1, false, kEventCreateOther},
      {"open then second create kind", kEventOpen, kEventCreateOther, 1, true, kEventCreate},
      {"two opens an hour apart", kEventOpen, kEventOpen, 3600 * kSecond, true, kEventOpen},
      {"open then execute", kEventOpen, kEventExecute, 1, false, kEventOpen},
  };
  for (const Case& c : cases) {
    std::vector<FgrdEvent> queue{Record(c.first, u"\\Device\\HarddiskVolume1\\a.com", kSecond)};
    // Path and finding differ from the queued record in letter case only, so a merge here also
    // shows that both are compared without regard to case.
    const FgrdEvent fresh = Record(c.second, u"\\DEVICE\\harddiskvolume1\\A.COM", kSecond + c.apart, "eicar");
    // This is more than a question: on a merge the call may change the kind of the queued record,
    // which the next line checks.
    EXPECT_EQ(IsDuplicateEvent(queue, fresh), c.duplicate) << c.what;
    EXPECT_EQ(queue[0].event.kind, c.kind_after) << c.what;
  }
  // Another finding or another file is never merged; a floppy never.
  std::vector<FgrdEvent> queue{Record(kEventOpen, u"\\x\\a.com", 0)};
  EXPECT_FALSE(IsDuplicateEvent(queue, Record(kEventOpen, u"\\x\\a.com", 0, "Other")));
  EXPECT_FALSE(IsDuplicateEvent(queue, Record(kEventOpen, u"\\x\\b.com", 0)));
  EXPECT_FALSE(IsDuplicateEvent(queue, Record(kEventFloppyBoot, u"\\x\\a.com", 0)));

  // After a report of an open: later opens and executions of the path go,
  // until a create of the path; other paths stay.
  std::vector<FgrdEvent> rest{Record(kEventOpen, u"\\x\\a", 0), Record(kEventOpen, u"\\x\\b", 0),
                              Record(kEventExecute, u"\\X\\A", 0), Record(kEventCreate, u"\\x\\a", 0),
                              Record(kEventOpen, u"\\x\\a", 0)};
  // The first open of \x\a and the execution of \X\A are removed. The create ends the walk for
  // that path, so the open behind it survives, and three of five records remain in their old
  // order.
  RemoveReportedDuplicates(rest, Record(kEventOpen, u"\\x\\a", 0));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(std::u16string(rest[0].event.path), u"\\x\\b");
  EXPECT_EQ(rest[1].event.kind, kEventCreate);
  EXPECT_EQ(rest[2].event.kind, kEventOpen);
}

// An array grows by an eighth of its capacity, but by at least 4 and at most 1024: 80 gains 10,
// while 20000 would gain 2500 and gets 1024. Enough room already changes nothing, and a need
// beyond the step, 100 from 0, is met exactly.
TEST(FgrdQueueTest, ArraysGrowByAnEighthBetweenFourAndTwoThousand) {
  EXPECT_EQ(GrownCapacity(0, 1), 4u);
  EXPECT_EQ(GrownCapacity(4, 5), 8u);
  EXPECT_EQ(GrownCapacity(80, 81), 90u);
  EXPECT_EQ(GrownCapacity(20000, 20001), 21024u);
  EXPECT_EQ(GrownCapacity(10, 10), 10u);
  EXPECT_EQ(GrownCapacity(0, 100), 100u);
}

// ---- With a host in this process -------------------------------------------------

struct HostLog {
  // Holds the code of each call, so an empty list proves that the host was not called at all.
  std::vector<DWORD> codes;
  std::uint32_t scan_flags = 0;  // the flags a scan answers
  // Copies of the requests. The pointers in them may be stale once the call has returned, which is
  // why the names are copied separately.
  std::vector<ScanObjectRequest> scans;
  std::vector<std::u16string> names;  // the object names of the scans
};
HostLog g_host;

// Stands in for the host through a plain function pointer, so its answers and log have to live in
// g_host. Codes other than a scan are only logged and answered with success. A scan gets the same
// flags in the request's own field and in the result word, and no result block.
DWORD ORVEX_STDCALL TestHost(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD, void*, DWORD*,
                             DWORD* result) {
  g_host.codes.push_back(code);
  if (code == HOST_SCAN_OBJECT) {
    ScanObjectRequest request;
    std::memcpy(&request, in, sizeof(request));
    g_host.scans.push_back(request);
    g_host.names.push_back(request.object_name ? request.object_name : u"");
    if (request.result_flags) *request.result_flags = g_host.scan_flags;
    if (request.result_block) *request.result_block = nullptr;
    if (result) *result = g_host.scan_flags;
  }
  return 0;
}

class FgrdDetectionTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Fgrd() is one state for the whole process. Log, settings and counters are put back here so
    // that no test starts with what an earlier one left.
    g_host = HostLog{};
    SetHostCallback(ModuleId("FGRD"), &TestHost);
    FgrdSettingsDefaults(&Fgrd().settings);
    Fgrd().own_infected = 0;
    Fgrd().own_cleaned = 0;
  }
  void TearDown() override {
    SetHostCallback(0, nullptr);
    // Done here and not only in the test, because a failed ASSERT leaves the test body before its
    // own reset.
    win::ResetEmulatedPlatformForTesting();
    RootedTest::TearDown();
  }
  static ScanRequest Request(std::uint8_t kind) {
    ScanRequest request;
    request.kind = kind;
    request.process_id = 1;
    CopyString(request.name, u"\\Device\\HarddiskVolume1\\nothere.com", kDevicePathChars);
    return request;
  }
};

TEST_F(FgrdDetectionTest, APortFindingCountsAndDeniesUnlessCleaned) {
  // No prompt bit: nothing is queued, only counted.
  Fgrd().settings.scan.targets[kTargetFile].action = 0;
  struct Case {
    std::uint32_t flags;
    bool deny;
    std::uint32_t infected, cleaned;
  };
  // 0x2000 and even 0x1 alone count as an infection and deny the access. 0x3000 counts as infected
  // and cleaned, and the access is allowed. 0 touches neither counter.
  const Case cases[] = {
      {0x3000, false, 1, 1},
      {0x2000, true, 1, 0},
      {0, false, 0, 0},
      {0x1, true, 1, 0},
  };
  for (const Case& c : cases) {
    Fgrd().own_infected = 0;
    Fgrd().own_cleaned = 0;
    g_host.scan_flags = c.flags;
    // Starts as the opposite of the expected verdict, so the scan has to write it in both
    // directions; a verdict left alone fails the case.
    bool deny = !c.deny;
    EXPECT_EQ(ScanFileRequest(Request(kEventOpen), &deny), c.flags) << c.flags;
    EXPECT_EQ(deny, c.deny) << c.flags;
    EXPECT_EQ(Fgrd().own_infected.load(), c.infected) << c.flags;
    EXPECT_EQ(Fgrd().own_cleaned.load(), c.cleaned) << c.flags;
  }
}

TEST_F(FgrdDetectionTest, ScanRequestsCarryTheOptionOfTheirKind) {
  struct Case {
    std::uint8_t kind;
    std::uint32_t action, quarantine, ah_quarantine;
    std::uint32_t option, param_a, param_b;
  };
  // With action 4 an open gets option 0 although both quarantine settings are on. A create gets
  // 0x10010 when quarantine is set, and kEventCreateOther when ah_quarantine is set; the setting
  // of the other kind has no effect. Action 2 gives option 2 in both cases that use it.
  const Case cases[] = {
      {kEventOpen, 4, 1, 1, 0, 0x20, 0x813},
      {kEventOpen, 2, 1, 1, 2, 0x24, 0x13},
      {kEventCreate, 4, 1, 0, 0x10010, 0x24, 0x13},
      {kEventCreate, 4, 0, 1, 0, 0x20, 0x813},
      {kEventCreateOther, 4, 0, 1, 0x10010, 0x24, 0x13},
      {kEventCreateOther, 2, 1, 0, 2, 0x24, 0x13},
  };
  for (const Case& c : cases) {
    // A new log for each case makes scans[0] the request of this case. The reference r below
    // points into it and ends with the next reset.
    g_host = HostLog{};
    Fgrd().settings.scan.targets[kTargetFile].action = c.action;
    Fgrd().settings.quarantine_on_create = c.quarantine;
    Fgrd().settings.ah_quarantine_on_create = c.ah_quarantine;
    bool deny = false;
    ScanFileRequest(Request(c.kind), &deny);
    ASSERT_EQ(g_host.scans.size(), 1u);
    const ScanObjectRequest& r = g_host.scans[0];
    EXPECT_EQ(g_host.names[0], u"?K?\\Device\\HarddiskVolume1\\nothere.com");
    EXPECT_EQ(r.kind_a, 0x1001Au);
    EXPECT_EQ(r.word16, 0xFFFFFFFFu);
    EXPECT_EQ(r.options, c.option) << int(c.kind) << " " << c.action;
    EXPECT_EQ(r.param_a, c.param_a);
    EXPECT_EQ(r.param_b, c.param_b);
  }
}

TEST_F(FgrdDetectionTest, SystemRestoreStoreIsDroppedOnlyOnFivePointOne) {
  std::filesystem::create_directories(Path("System Volume Information/_restore{1}"));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("System Volume Information/_restore{1}/A0001.exe"), "x"));
  // The path as "\??\<root>\System Volume Information\...", the volume part
  // ending where the root does.
  const std::u16string volume = u"\\??\\" + win::LinuxToWindowsPath(root());
  const std::u16string path = volume + u"\\System Volume Information\\_restore{1}\\A0001.exe";
  FgrdDriverEvent event{};
  std::memcpy(event.path, path.c_str(), (path.size() + 1) * 2);
  event.volume_offset = static_cast<std::uint32_t>(volume.size());
  win::EmulatedPlatform windows2000;
  windows2000.major = 5;
  windows2000.minor = 0;
  win::SetEmulatedPlatformForTesting(windows2000);
  // The cases that must refuse come first: a true answer also deletes the file, and the last check
  // needs it to have been there until then.
  EXPECT_FALSE(SystemRestoreDrops(event));
  win::ResetEmulatedPlatformForTesting();
  // One character further the rest starts with "System" without its backslash, and the store is no
  // longer recognised.
  event.volume_offset += 1;  // another prefix
  EXPECT_FALSE(SystemRestoreDrops(event));
  event.volume_offset -= 1;
  EXPECT_TRUE(SystemRestoreDrops(event));
  EXPECT_FALSE(std::filesystem::exists(Path("System Volume Information/_restore{1}/A0001.exe")));
}
TEST_F(FgrdDetectionTest, AGoneFileOfAnOpenIsNotReported) {
  // gone.com is never created. The call still answers 1, and the empty log shows that the host got
  // neither a scan nor a report.
  const FgrdEvent gone = Record(kEventOpen, u"\\??\\" + win::LinuxToWindowsPath(Path("gone.com")), 0);
  EXPECT_EQ(ReportEvent(kReportEvent, gone.event, nullptr, nullptr), 1);
  EXPECT_TRUE(g_host.codes.empty());
}

// Repeats the escaping of AppendRecordField for the expected texts: C:\a.com becomes C:\\a.com.
std::u16string Quoted(const std::u16string& value) {
  std::u16string quoted;
  for (char16_t ch : value) {
    if (ch == u'\\' || ch == u'"' || ch == u'%') quoted += u'\\';
    quoted += ch;
  }
  return quoted;
}

TEST_F(FgrdDetectionTest, DetectionTextsOfFilesAndBootSectors) {
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("a.com"), "x"));
  const std::u16string dos = win::LinuxToWindowsPath(Path("a.com"));
  WCHAR device[260] = {};
  ASSERT_NE(win::QueryDosDeviceW(dos.substr(0, 2).c_str(), device, 260), 0u);
  // The drive letter and its colon are two characters. Replacing them with the device name turns
  // the DOS path into the NT path an event carries.
  const std::u16string nt = device + dos.substr(2);
  struct Case {
    std::uint8_t kind;
    std::uint32_t report_kind;
    bool exists;
    const WCHAR* image;
    std::uint8_t cleaning;
    std::u16string display, type, message, infection_tail, status_tail;
    bool cleanable;
    std::uint32_t flags;
  };
  const std::u16string created =
      u"Событие во вновь созданном файле. Файл помещен на карантин. Вы можете закрыть это окно.";
  // In these cases only the file that exists and was opened is cleanable. The executed file is
  // passed as gone, which adds the sentence about its removal. The created file has its own
  // message with both actions, AQ and AD, and result flags 0, where the others give 0x80.
  const Case cases[] = {
      {kEventOpen, kReportEvent, true, nullptr, 23, dos, u"FILE", u"Событие при попытке обращения к файлу.",
       u"@CLN=AAA", u"%INFECTED=", true, 0x80},
      {kEventExecute, kReportEvent, false, u"C:\\bin\\sh", 17, dos, u"FILE",
       u"Событие произошло при попытке доступа к файлу приложением: C:\\bin\\sh. Файл был удален.", u"@CLN=CAA",
       u"%INFECTED=", false, 0x80},
      {kEventCreate, kReportCreated, true, nullptr, 16, dos, u"FILE", created, u"@CLN=BAA",
       u"%INFECTED=%ACTION=AQ%ACTION=AD", false, 0},
      {kEventFloppyBoot, kReportEvent, true, nullptr, 18, u"?BOOT:B:", u"BOOT",
       u"Вирус обнаружен при попытке обращения к дискете.", u"@CLN=CAC", u"%INFECTED=", false, 0x80},
      {kEventFloppyBoot, kReportFloppyAtShutdown, true, nullptr, 19, u"?BOOT:B:", u"BOOT",
       u"Вирус обнаружен на дискете при выключении системы. УДАЛИТЕ ДИСКЕТУ ИЗ ДИСКОВОДА !!!", u"@CLN=CAC",
       u"%INFECTED=", false, 0x80},
  };
  for (const Case& c : cases) {
    FgrdEvent record = Record(c.kind, nt, 0, "@Worm.Foo");
    record.event.finding_flags = 1;
    record.event.cleaning_code = c.cleaning;
    // A floppy event has no file name: the first four bytes of its path field hold the drive
    // number. 1 becomes "?BOOT:B:", so 0 is drive A.
    if (c.kind == kEventFloppyBoot) {
      const std::uint32_t drive = 1;
      std::memcpy(record.event.path, &drive, 4);
    }
    DetectionTexts texts{};
    FormatDetection(record.event, c.exists, c.image, &texts, c.report_kind);
    EXPECT_EQ(std::u16string(texts.display), c.display);
    EXPECT_EQ(std::u16string(texts.object), u"%NAME=\"" + Quoted(c.display) + u"\"%ITYPE=" + c.type);
    EXPECT_EQ(std::u16string(texts.infection), u"@INFECT=inf@TYPE=Worm@NAME=Foo" + c.infection_tail);
    EXPECT_EQ(std::u16string(texts.status), u"%UINFO=\"" + Quoted(c.message) + u"\"" + c.status_tail)
        << win::Utf8FromWide(texts.status);
    EXPECT_EQ(texts.cleanable, c.cleanable);
    EXPECT_EQ(texts.result_flags, c.flags);
  }
  // A check key goes into the status record and its flags into the result.
  FgrdEvent keyed = Record(kEventOpen, u"\\??\\" + dos, 0);
  keyed.event.check_key_flags = 0xC000;
  // Six bytes are the two characters of "K1" and the terminator.
  std::memcpy(keyed.event.check_key, u"K1", 6);
  keyed.event.finished_report = 1;
  DetectionTexts texts{};
  FormatDetection(keyed.event, true, nullptr, &texts, kReportEvent);
  EXPECT_NE(std::u16string(texts.status).find(u"%INFECTED=%ACTION=AC%CHKEY=K1"), std::u16string::npos);
  EXPECT_TRUE(texts.finished_report);
  EXPECT_EQ(texts.result_flags, 0xC000u);
}

}  // namespace
}  // namespace orvex::fgrd
