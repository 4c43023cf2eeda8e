// The kernel service's answers to the settings sheet's requests, through
// the control centre's link: settings read again (9), the test
// notification through a recording SMTP server (16), the logs compacted in
// place (18) and the queue of suspicious files on disk (23).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "console/kernel_link.h"
#include "console/record_log_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/record_log.h"
#include "tests/support/install_dir.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;
using orvex::testing::WriteFileBytes;

// ORVEX_BIN_DIR has to be a string literal set by the build, because it is joined to the file name
// by literal concatenation at compile time.
const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

// Compared with the flags word of the second event record a test notification leaves; a
// notification that went out without trouble is expected to carry 0 there.
constexpr std::uint32_t kEventError = 0x8;
constexpr std::uint32_t kEventWarning = 0x10;

// N is deduced from the array, so only real arrays fit, not pointers. The whole field is zeroed
// first, so nothing of a longer default stays behind the new text, and at most N - 1 characters
// are copied, which keeps a terminator: "abcde" put into a field of 4 becomes "abc" and a zero.
// The cut is silent.
template <std::size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  std::fill(std::begin(field), std::end(field), 0);
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field);
}

// What Events() decodes from one record of warnlog.dat: the type comes from the record itself, the
// flags and the text from its data block.
struct EventRecord {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::u16string text;
};

// Every test gets its own root, its own service process and one open link to it. The link is
// closed before the process is stopped, wherever either happens.
class SettingsServiceTest : public RootedTest {
 protected:
  // The order matters: the install directory is written under the root, and the service needs it
  // when it starts. A failed ASSERT in StartService() leaves only that function, but as it is the
  // last call here and a fatal failure in SetUp skips the test body, no test runs without a
  // service.
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    StartService();
  }
  // Also runs after a test that closed the link and stopped the service itself, so both Close()
  // and Stop() must bear a second call. The root goes last because the service's output, journal
  // and logs lie in it.
  void TearDown() override {
    link_.Close();
    service_.Stop(SIGKILL);
    RootedTest::TearDown();
  }
  // Process, then link, then greeting: each step needs the one before. Only the greeting's status
  // is checked; the accepted value is not looked at.
  void StartService() {
    ASSERT_TRUE(service_.Start(kService, Path("out.txt"), Path("journal.txt")));
    ASSERT_TRUE(link_.Open());
    std::uint32_t accepted = 0;
    ASSERT_EQ(link_.Hello(&accepted), 0u);
  }
  // Killed: nothing of the queue lives only in its memory.
  void RestartService() {
    link_.Close();
    service_.Stop(SIGKILL);
    // Removed before the new process starts, so output left by the killed one cannot be taken for
    // the new one's. The journal is not removed here.
    std::remove(Path("out.txt").c_str());
    StartService();
  }
  std::string Journal() const { return ReadFileBytes(Path("journal.txt")); }
  // An empty string sends a request with no data, and without a reply buffer the capacity is 0.
  // The return value is the service's status, 0 for success in these tests.
  DWORD Request(DWORD code, const std::string& data, void* reply = nullptr, DWORD capacity = 0) {
    return link_.KernelRequest(code, data.data(), static_cast<DWORD>(data.size()), reply, capacity);
  }

  // Reads the log straight from disk with the tests' own parser instead of asking the service, so
  // it works while the service runs, when polled by WaitUntil, and after it has stopped.
  std::vector<EventRecord> Events() const {
    std::vector<EventRecord> events;
    const orvex::testing::ReadLog log = orvex::testing::ParseRecordLog(ReadFileBytes(Path("logs/warnlog.dat")));
    for (const orvex::testing::ReadRecord& record : log.records) {
      EventRecord event;
      event.type = record.type;
      // The data block starts with two 32-bit words: the offset of the text within the block, then
      // the flags.
      const std::uint32_t text_at = orvex::testing::LogU32(record.data, 0);
      event.flags = orvex::testing::LogU32(record.data, 4);
      // The condition needs both bytes of a character inside the data, so an odd last byte is
      // ignored and an offset past the end gives an empty text.
      for (std::size_t at = text_at; at + 1 < record.data.size(); at += 2) {
        // The text is UTF-16, low byte first: 0x2D 0x04 becomes 0x042D. Without the casts to
        // unsigned char, a byte of 0x80 or more would be sign-extended where char is signed and
        // would spoil the other half.
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(record.data[at]) |
                                                 static_cast<unsigned char>(record.data[at + 1]) << 8);
        if (!c) break;
        event.text += c;
      }
      events.push_back(event);
    }
    return events;
  }

  orvex::testing::KernelServiceProcess service_;
  KernelLink link_{nullptr};
};

// ---- Request 9 --------------------------------------------------------------

using orvex::testing::SendFileRequest;

// Drives the queue as the control centre does: Queue() puts files in, List() shows the waiting
// ones, Answer() returns them with a decision, Approved() counts those approved and SendNow()
// moves them to the outbox. Names() looks at the folders on disk behind the service's back.
class SampleQueueTest : public SettingsServiceTest {
 protected:
  // The file written under the root, queued with operation 4: its answer.
  std::uint32_t Queue(const std::string& relative, const std::string& bytes, const std::u16string& comment = u"") {
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that has one.
    EXPECT_TRUE(WriteFileBytes(Path(relative), bytes));
    std::uint32_t answer = 0;
    EXPECT_EQ(Request(KERNEL_QUARANTINE, SendFileRequest(Windows(relative), comment), &answer, 4), 0u);
    return answer;
  }
  // The service reports paths in their Windows form, so expected paths go through the same
  // conversion before they are compared with PathOf().
  std::u16string Windows(const std::string& relative) const { return win::LinuxToWindowsPath(Path(relative)); }

  // Sub-command 0 with that maximum: {status, records}.
  std::pair<DWORD, std::vector<SuspiciousFileRecord>> List(std::uint32_t maximum = kSuspiciousListMaximum) {
    const std::uint32_t ask[2] = {kSuspiciousList, maximum};
    // Zero-filled, so the count read below is 0 if the service wrote nothing.
    std::vector<std::uint8_t> reply(kSuspiciousListReplySize);
    const DWORD status = link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, ask, sizeof(ask), reply.data(),
                                             static_cast<DWORD>(reply.size()));
    std::vector<SuspiciousFileRecord> records;
    std::uint32_t count = 0;
    std::memcpy(&count, reply.data(), 4);
    // The reply is a 32-bit count followed by records of 608 bytes: record 0 starts at byte 4,
    // record 2 at 4 + 1216 = 1220. A failed request yields no records, and a count above the
    // list's maximum is cut to it.
    for (std::uint32_t i = 0; status == 0 && i < count && i < kSuspiciousListMaximum; ++i)
      records.push_back(DecodeLinkRecord<SuspiciousFileRecord>(reply.data() + 4 + 608 * i));
    return {status, records};
  }
  // Sub-command 1 as the control centre sends it: always 60808 bytes.
  DWORD Answer(std::vector<SuspiciousFileRecord> records, std::uint32_t count_word) {
    // The size is 8 + 100 * 608 = 60808 whatever the number of answers; the unused room stays
    // zero.
    std::vector<std::uint8_t> payload(kSuspiciousApproveSize);
    // The count is the caller's, not records.size(), so a test can announce a number that does not
    // match what it sends.
    const std::uint32_t head[2] = {kSuspiciousApprove, count_word};
    std::memcpy(payload.data(), head, 8);
    for (std::size_t i = 0; i < records.size() && i < kSuspiciousApproveRoom; ++i)
      EncodeLinkRecord(records[i], payload.data() + 8 + 608 * i);
    return link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, payload.data(), kSuspiciousApproveSize, nullptr, 0);
  }
  double Approved() {
    const std::uint32_t ask = kSuspiciousStatistics;
    // No count of files can be -1, so a request that leaves the value unwritten is not mistaken
    // for an empty result. Counts this small are exact in a double, which makes comparing with ==
    // in the tests sound.
    double value = -1;
    EXPECT_EQ(link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, &ask, 4, &value, 8), 0u);
    return value;
  }
  DWORD SendNow() {
    const std::uint32_t ask = kSuspiciousSendNow;
    return link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, &ask, 4, nullptr, 0);
  }
  // The path takes bytes 81 to 600, that is 520 bytes or 260 UTF-16 units, and ends at the first
  // zero or at the end of the field. It starts at an odd offset, so the units are put together
  // byte by byte instead of being read through a char16_t pointer, which would be misaligned.
  static std::u16string PathOf(const SuspiciousFileRecord& record) {
    std::u16string path;
    for (std::size_t at = 81; at + 1 < 601; at += 2) {
      const char16_t c = static_cast<char16_t>(record.service_data[at] | record.service_data[at + 1] << 8);
      if (!c) break;
      path += c;
    }
    return path;
  }
  std::vector<std::u16string> ListedPaths(std::uint32_t maximum = kSuspiciousListMaximum) {
    std::vector<std::u16string> paths;
    // The status is dropped: a failed request looks like an empty list here. The loop's reference
    // to .second keeps the whole temporary pair alive until the loop ends.
    for (const SuspiciousFileRecord& record : List(maximum).second) paths.push_back(PathOf(record));
    return paths;
  }
  // The names in a folder under the root, sorted.
  std::vector<std::string> Names(const std::string& relative) const {
    std::vector<std::string> names;
    win::WIN32_FIND_DATAW found{};
    const std::u16string pattern = win::LinuxToWindowsPath(Path(relative)) + u"\\*";
    const win::HANDLE search = win::FindFirstFileW(pattern.c_str(), &found);
    // A folder that cannot be searched gives an empty list, not a failure.
    if (search == win::INVALID_HANDLE_VALUE) return names;
    do {
      // Folders are left out, so samples/outbox does not add to the count of files in samples, and
      // neither do the "." and ".." entries.
      if (!(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)) names.push_back(win::Utf8FromWide(found.cFileName));
    } while (win::FindNextFileW(search, &found));
    win::FindClose(search);
    // The search promises no order, while the tests compare whole lists and take the first name as
    // the oldest file's copy.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SampleQueueTest, SettingsChangedReadsBothRecordsAgainAndCountsUp) {
  DWORD before = 0, after = 0;
  ASSERT_TRUE(link_.ReadCounter(offsetof(KernelSharedArea, settings_counter), &before));
  // "Ask before sending", the default: a queued file waits.
  ASSERT_EQ(Queue("a.bin", "first"), kSampleQueued);
  EXPECT_EQ(List().second.size(), 1u);
  EXPECT_EQ(Approved(), 0.0);
  // "Send automatically" is seen only once the service read it again.
  KernelSettings kernel;
  // Start from the defaults so that the one changed field sits in an otherwise complete structure;
  // only the samples group is then saved.
  KernelSettingsDefaults(&kernel);
  kernel.SampleEnable = 2;
  // Saving changes the stored settings but tells the service nothing. b.bin, queued right after,
  // must therefore still wait, which makes the list 2 long.
  ASSERT_NE(SaveKernelSettings(&kernel, kKernelGroupSamples), 0);
  ASSERT_EQ(Queue("b.bin", "second"), kSampleQueued);
  EXPECT_EQ(List().second.size(), 2u);
  ASSERT_EQ(Request(KERNEL_SETTINGS_CHANGED, ""), 0u);
  ASSERT_TRUE(link_.ReadCounter(offsetof(KernelSharedArea, settings_counter), &after));
  EXPECT_EQ(after, before + 1);
  ASSERT_EQ(Queue("c.bin", "third"), kSampleQueued);
  // Still two: the new setting acts on files queued after it was read. c.bin went straight to
  // approved, while a.bin and b.bin keep waiting for an answer.
  EXPECT_EQ(List().second.size(), 2u);
  EXPECT_EQ(Approved(), 1.0);
}

// The hive is read while another connection holds it for writing: the
// settings are read again at once and the counter moves.
TEST_F(SampleQueueTest, SettingsChangedCountsUpWhileAnotherWriterHoldsTheHive) {
  DWORD before = 0, after = 0;
  ASSERT_TRUE(link_.ReadCounter(offsetof(KernelSharedArea, settings_counter), &before));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path("registry.db").c_str(), &db), SQLITE_OK);
  // The lock is held until the ROLLBACK below, after the request has been answered. A service that
  // needed this lock to read its settings could not get it by waiting.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Request(KERNEL_SETTINGS_CHANGED, ""), 0u);
  // Catches a request that succeeds only after sitting out a lock timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_TRUE(link_.ReadCounter(offsetof(KernelSharedArea, settings_counter), &after));
  EXPECT_EQ(after, before + 1);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// ---- Request 23 -------------------------------------------------------------

TEST_F(SampleQueueTest, TheQueueAnswersItsSubCommandsAndOutlastsTheService) {
  // The length is given because the text holds a zero byte, at which the plain constructor would
  // stop. The 23 bytes are the 22 written characters and the literal's own terminator. The zero
  // and the 0xA7 are telling under the scrambling: each turns into the other.
  const std::string bytes = std::string("MZ suspicious \0\xA7 bytes", 23);
  ASSERT_EQ(Queue("one.exe", bytes, u"посмотрите"), kSampleQueued);
  ASSERT_EQ(Queue("two.exe", "two"), kSampleQueued);
  ASSERT_EQ(Queue("three.exe", "three"), kSampleQueued);
  // The record: the path at byte 81, ticked (byte 603 is 0), waiting.
  const auto [status, listed] = List();
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(PathOf(listed[0]), Windows("one.exe"));
  EXPECT_EQ(listed[0].service_data[603], 0);
  EXPECT_EQ(listed[0].approval_state, kSampleWaiting);
  // The copy is scrambled, the comment kept beside it.
  const std::vector<std::string> queued = Names("samples");
  // Each queued file leaves two files, its copy and its record, and one.exe has a comment as well:
  // 3 * 2 + 1 = 7. After sorting, the first is the copy of one.exe.
  ASSERT_EQ(queued.size(), 7u) << ::testing::PrintToString(queued);
  std::string copy = ReadFileBytes(Path("samples/" + queued[0]));
  ASSERT_EQ(copy.size(), bytes.size());
  EXPECT_NE(copy, bytes);
  // XOR with the same byte undoes itself, so one pass restores the original. The copy has the
  // length of the original, with nothing added in front or behind.
  for (char& c : copy) c = static_cast<char>(c ^ 0xA7);
  EXPECT_EQ(copy, bytes);

  // One message of answers and the state expected after it. The steps run against the same queue,
  // so each starts from what the one before left.
  struct Step {
    const char* what;
    std::vector<std::pair<int, std::uint32_t>> answers;  // listed position, state
    std::uint32_t count_word;                            // as sent
    DWORD status;
    std::vector<std::string> waiting;  // listed afterwards
    double approved;
  };
  // The first step carries one valid approval but announces 101 records, and the whole message is
  // turned down: nothing is approved. An answer still marked waiting changes nothing. The third
  // step approves one.exe and drops two.exe; repeating it finds neither waiting, so the approved
  // count stays 1 instead of growing to 2.
  const Step steps[] = {
      {"over a hundred", {{0, kSampleApproved}}, 101, kStatusNotHandled, {"one.exe", "two.exe", "three.exe"}, 0},
      {"untouched", {{0, kSampleWaiting}}, 1, 0, {"one.exe", "two.exe", "three.exe"}, 0},
      {"one approved, two refused", {{0, kSampleApproved}, {1, kSampleRefused}}, 2, 0, {"three.exe"}, 1},
      {"the same again", {{0, kSampleApproved}, {1, kSampleRefused}}, 2, 0, {"three.exe"}, 1},
  };
  // Taken once, before the steps, so the last step can answer with records that have already left
  // the list, as a sheet opened earlier would.
  std::vector<SuspiciousFileRecord> shown = List().second;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<SuspiciousFileRecord> answers;
    for (const auto& [position, state] : step.answers) {
      // The listed record goes back whole, with only its state changed, because the service
      // accepts an answer only for a record whose bytes it recognises.
      SuspiciousFileRecord record = shown[static_cast<std::size_t>(position)];
      record.approval_state = state;
      answers.push_back(record);
    }
    EXPECT_EQ(Answer(answers, step.count_word), step.status);
    std::vector<std::u16string> expected;
    for (const std::string& name : step.waiting) expected.push_back(Windows(name));
    EXPECT_EQ(ListedPaths(), expected);
    EXPECT_EQ(Approved(), step.approved);
  }
  // The refused file is gone with its copy; the list's maximum holds.
  EXPECT_EQ(Names("samples").size(), 5u) << ::testing::PrintToString(Names("samples"));
  ASSERT_EQ(Queue("four.exe", "four"), kSampleQueued);
  EXPECT_EQ(ListedPaths(1), std::vector<std::u16string>{Windows("three.exe")});

  // The queue is on disk: a new service answers the same.
  RestartService();
  // three.exe was queued before the restart and still comes first, so the order is kept on disk
  // too.
  EXPECT_EQ(ListedPaths(), (std::vector<std::u16string>{Windows("three.exe"), Windows("four.exe")}));
  EXPECT_EQ(Approved(), 1.0);
  // Send now: the approved file goes to the outbox with its copy and comment.
  EXPECT_EQ(SendNow(), 0u);
  EXPECT_EQ(Approved(), 0.0);
  EXPECT_EQ(Names("samples/outbox"), (std::vector<std::string>{"00000001.dat", "00000001.rec", "00000001.txt"}));
  const std::string comment = ReadFileBytes(Path("samples/outbox/00000001.txt"));
  // The comment file is bare UTF-16 with no byte order mark and no terminator: the whole file must
  // equal the text, at two bytes per character.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(comment.data()), comment.size() / 2), u"посмотрите");
  const std::string record = ReadFileBytes(Path("samples/outbox/00000001.rec"));
  ASSERT_EQ(record.size(), 608u);
  // The .rec file is the 608-byte link record itself, and it carries the decision, not the waiting
  // state it had when listed.
  EXPECT_EQ(DecodeLinkRecord<SuspiciousFileRecord>(record.data()).approval_state, kSampleApproved);
  // three.exe and four.exe were never answered, so sending leaves them waiting.
  EXPECT_EQ(ListedPaths().size(), 2u);
}

TEST_F(SampleQueueTest, TheListHoldsAtMostFiftyAndTheOldestFirst) {
  // f0 to f50 make 51 files, one more than a list can hold, so f50 is the one that must be missing
  // below.
  for (int i = 0; i < 51; ++i) ASSERT_EQ(Queue("f" + std::to_string(i), "x"), kSampleQueued);
  // Asks for 100 to show that the service applies its own limit of 50 whatever the request says.
  const std::vector<std::u16string> listed = ListedPaths(100);
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), Windows("f0"));
  EXPECT_EQ(listed.back(), Windows("f49"));
  // A reply with room for two records gets two.
  const std::uint32_t ask[2] = {kSuspiciousList, 50};
  // 4 + 1216 + 100 = 1320 bytes: the spare 100 cannot hold a third record of 608, so the count
  // must be rounded down to whole records, even though 50 were asked for and are waiting.
  std::vector<std::uint8_t> reply(4 + 2 * 608 + 100);
  ASSERT_EQ(link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, ask, sizeof(ask), reply.data(), static_cast<DWORD>(reply.size())),
            0u);
  std::uint32_t count = 0;
  std::memcpy(&count, reply.data(), 4);
  EXPECT_EQ(count, 2u);
}

TEST_F(SampleQueueTest, ForgedOrShortAnswersChangeNothing) {
  ASSERT_EQ(Queue("one.exe", "one"), kSampleQueued);
  std::vector<SuspiciousFileRecord> shown = List().second;
  ASSERT_EQ(shown.size(), 1u);
  // Another record's bytes: not an answer for this file.
  SuspiciousFileRecord forged = shown[0];
  // Byte 100 lies inside the path, so this record names another file than the one queued.
  forged.service_data[100] ^= 1;
  forged.approval_state = kSampleRefused;
  // A record that matches nothing is passed over without an error: the status is 0, and only the
  // unchanged list shows that the refusal had no effect.
  EXPECT_EQ(Answer({forged}, 1), 0u);
  EXPECT_EQ(List().second.size(), 1u);
  // A count the payload does not hold.
  std::vector<std::uint8_t> payload(8 + 608);
  const std::uint32_t head[2] = {kSuspiciousApprove, 2};
  std::memcpy(payload.data(), head, 8);
  EXPECT_EQ(link_.KernelRequest(KERNEL_SUSPICIOUS_FILES, payload.data(), static_cast<DWORD>(payload.size()), nullptr, 0),
            kStatusBadArgument);
  EXPECT_EQ(List().second.size(), 1u);
  // The copy and the record of one.exe, still on disk.
  EXPECT_EQ(Names("samples").size(), 2u);
}

// ---- Request 16 -------------------------------------------------------------

struct NoticeCase {
  // Becomes part of the test's name, so it must be unique among the cases and made of letters,
  // digits and underscores.
  const char* name;
  bool smtp, popups;
  std::u16string user, password;
  // Each may hold several addresses separated by semicolons; both lists together make up the
  // recipients.
  std::u16string virus_to, error_to;
  bool refuse;
  bool endless_greeting;  // 100,000 bytes without a line end
  // What the peer saw and the two records said.
  std::size_t connections;
  bool delivered;
  // Parts of the texts, not whole ones, since the second record can contain the peer's port, which
  // differs from run to run.
  std::u16string first_has, second_has;
  std::uint32_t second_flags;
};

class TestNotificationTest : public SettingsServiceTest, public ::testing::WithParamInterface<NoticeCase> {};

// Follows one notification from the saved settings to its traces: the request is answered first,
// the outcome appears later in the log and at the peer. The first event record names the
// recipients, the second tells how the sending ended.
TEST_P(TestNotificationTest, OneMessageAndTwoEventRecords) {
  const NoticeCase& c = GetParam();
  orvex::testing::SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  if (c.refuse) peer.RefuseRecipients();
  if (c.endless_greeting) peer.SetGreeting(std::string(100000, 'x'));
  CommonSettings common;
  CommonSettingsDefaults(&common);
  common.Use_SMTP = c.smtp;
  common.Use_Winpopup = c.popups;
  // The peer's port is known only once it is running, so the address is built here and not in the
  // table of cases.
  Put(common.SMTP_Server, u"127.0.0.1:" + win::WideFromUtf8(std::to_string(peer.port())));
  Put(common.SMTP_Address_Sender, u"orvex@test");
  Put(common.SMTP_Address_Virus, c.virus_to);
  Put(common.SMTP_Address_Error, c.error_to);
  Put(common.SMTP_Username, c.user);
  Put(common.SMTP_Password, c.password);
  Put(common.Winpopup_Address, u"PC1");
  ASSERT_EQ(SaveCommonSettings(&common, kCommonGroupNotify), 1);
  // Without this the service would send with the settings it read earlier; it has to come between
  // the save and the test request.
  ASSERT_EQ(Request(KERNEL_SETTINGS_CHANGED, ""), 0u);
  ASSERT_EQ(Request(KERNEL_TEST_NOTIFICATION, ""), 0u);
  // Well within the service's 15 s for one reply.
  ASSERT_TRUE(WaitUntil([&] { return Events().size() >= 2; }, 10000)) << Journal();
  // The peer fills its list of sessions on its own, not in step with the service's log, so it is
  // waited for separately. With 0 expected connections this holds at once.
  ASSERT_TRUE(WaitUntil([&] { return peer.Sessions().size() >= c.connections; }, 5000));
  // Nothing more comes.
  usleep(200 * 1000);
  const std::vector<EventRecord> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, 2u);
  EXPECT_EQ(events[1].type, 2u);
  EXPECT_NE(events[0].text.find(c.first_has), std::u16string::npos) << win::Utf8FromWide(events[0].text);
  EXPECT_NE(events[1].text.find(c.second_has), std::u16string::npos) << win::Utf8FromWide(events[1].text);
  EXPECT_EQ(events[1].flags, c.second_flags);

  EXPECT_EQ(peer.Connections(), c.connections);
  const std::vector<orvex::testing::SmtpSession> sessions = peer.Sessions();
  ASSERT_EQ(sessions.size(), c.connections);
  if (!sessions.empty()) {
    const orvex::testing::SmtpSession& s = sessions[0];
    EXPECT_EQ(s.delivered, c.delivered);
    // The service must log in exactly when a user name is set, not merely when the server offers
    // it.
    EXPECT_EQ(s.authenticated, !c.user.empty());
    if (!c.user.empty()) {
      EXPECT_EQ(s.user, win::Utf8FromWide(c.user));
      EXPECT_EQ(s.password, win::Utf8FromWide(c.password));
    }
    // With the endless greeting the service gives up before it gets as far as naming a sender.
    if (!c.endless_greeting) EXPECT_EQ(s.sender, "orvex@test");
    if (c.delivered) {
      // In the Plain case admin@test stands in both lists and must still appear once, at its first
      // place, with the virus list ahead of the error list.
      EXPECT_EQ(s.recipients, (std::vector<std::string>{"admin@test", "errors@test"}));
      EXPECT_NE(s.message.find("Subject: =?UTF-8?B?"), std::string::npos) << s.message;
      EXPECT_NE(s.message.find("To: admin@test, errors@test\r\n"), std::string::npos) << s.message;
      // The first empty line ends the headers; the 4 added below skips its two line ends.
      const std::size_t body_at = s.message.find("\r\n\r\n");
      ASSERT_NE(body_at, std::string::npos);
      const std::string body = s.message.substr(body_at + 4);
      // Base64 text is never shorter than what it decodes to, so a buffer of the encoded size is
      // enough; it is cut to the real size afterwards.
      std::string text(body.size(), '\0');
      int size = 0;
      ASSERT_TRUE(Base64Decode(body.data(), static_cast<int>(body.size()), text.data(), static_cast<int>(text.size()), &size));
      text.resize(static_cast<std::size_t>(size));
      EXPECT_EQ(text.rfind("Это тестовое уведомление", 0), 0u) << text;
      // 19 is the length of the searched text: 9 characters of "Subject: " and 10 of the encoded
      // word's opening.
      const std::size_t subject_at = s.message.find("Subject: =?UTF-8?B?") + 19;
      // Base64 has no question mark, so the first "?=" is the end of the encoded word. The
      // subject's 39 bytes become 52 characters, 64 with the frame, which fits the 75 allowed for
      // one encoded word.
      const std::string subject = s.message.substr(subject_at, s.message.find("?=", subject_at) - subject_at);
      std::string decoded(subject.size(), '\0');
      ASSERT_TRUE(Base64Decode(subject.data(), static_cast<int>(subject.size()), decoded.data(),
                               static_cast<int>(decoded.size()), &size));
      decoded.resize(static_cast<std::size_t>(size));
      EXPECT_EQ(decoded, "Тестовое уведомление");
    }
  }
  // The password must not be written to the journal. Cases without one are skipped, because an
  // empty string is found in any text and the check would fail.
  if (!c.password.empty()) {
    EXPECT_EQ(Journal().find(win::Utf8FromWide(c.password)), std::string::npos);
  }
}

// The flags expected in the second record follow the worst outcome: undelivered pop-ups give a
// warning even when the mail arrived, and failed mail gives an error. The line break case expects
// 0 connections, since an address that could add a header line of its own is rejected before the
// server is contacted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestNotificationTest,
    ::testing::Values(
        NoticeCase{"Plain", true, false, u"", u"", u"admin@test", u"errors@test; admin@test", false, false, 1, true,
                   u"Получатели: электронная почта: admin@test, errors@test", u"Тестовое уведомление отправлено", 0},
        NoticeCase{"WithUser", true, false, u"mailer", u"пароль-42", u"admin@test", u"errors@test", false, false, 1, true,
                   u"admin@test, errors@test", u"отправлено, SMTP-сервер 127.0.0.1:", 0},
        NoticeCase{"PopupsToo", true, true, u"", u"", u"admin@test", u"errors@test", false, false, 1, true,
                   u"сетевые сообщения: PC1", u"сетевые сообщения не отправлены", kEventWarning},
        NoticeCase{"PopupsOnly", false, true, u"", u"", u"admin@test", u"errors@test", false, false, 0, false,
                   u"Получатели: сетевые сообщения: PC1", u"сетевые сообщения не отправлены", kEventWarning},
        NoticeCase{"RecipientRefused", true, false, u"", u"", u"admin@test", u"", true, false, 1, false, u"admin@test",
                   u"не отправлено", kEventError},
        // Read within bounds: no waiting for the end of an endless line.
        NoticeCase{"EndlessGreeting", true, false, u"", u"", u"admin@test", u"", false, true, 1, false, u"admin@test",
                   u"нет ответа сервера (приветствие)", kEventError},
        NoticeCase{"LineBreakInAnAddress", true, false, u"", u"", u"admin@test\r\nBcc: other@test", u"", false, false, 0,
                   false, u"admin@test", u"перевод строки", kEventError}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.name); });

// A server that never answers holds up neither the request nor the
// service's stop.
TEST_F(SettingsServiceTest, AStopEndsATestNotificationWaitingForItsServer) {
  orvex::testing::SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetGreeting("");
  CommonSettings common;
  CommonSettingsDefaults(&common);
  common.Use_SMTP = 1;
  Put(common.SMTP_Server, u"127.0.0.1:" + win::WideFromUtf8(std::to_string(peer.port())));
  Put(common.SMTP_Address_Sender, u"orvex@test");
  Put(common.SMTP_Address_Virus, u"admin@test");
  ASSERT_EQ(SaveCommonSettings(&common, kCommonGroupNotify), 1);
  ASSERT_EQ(Request(KERNEL_SETTINGS_CHANGED, ""), 0u);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(Request(KERNEL_TEST_NOTIFICATION, ""), 0u);
  // The answer must come while the sending is still in progress, so the request cannot be waiting
  // for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // Makes sure that the stop below hits a sending that is already waiting on the open connection
  // and not one that has yet to start.
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 1; }, 5000));
  // Only the record naming the recipients is there; the one with the outcome is written when the
  // sending ends.
  EXPECT_EQ(Events().size(), 1u);
  link_.Close();
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(service_.Stop(SIGTERM), 0) << Journal();
  // Shorter than the 15 s the service allows for one reply, so a stop that merely let that wait
  // run out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  const std::vector<EventRecord> events = Events();
  // The cut-off sending still has to report: its second record is written during the stop, before
  // the process ends.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].text.find(u"нет ответа сервера (приветствие)"), std::u16string::npos)
      << win::Utf8FromWide(events[1].text);
}

// ---- Request 18 -------------------------------------------------------------

class CompactionTest : public SettingsServiceTest {
 protected:
  // Five event records; the second and fourth marked deleted.
  void WriteLog(std::uint32_t* sequence) {
    // The result is ignored because the folder may already exist; if it is really missing, opening
    // the log fails below.
    win::CreateDirectoryW(win::LinuxToWindowsPath(Path("logs")).c_str(), nullptr);
    RecordLogFile* log = OpenRecordLogForWrite(LogPath().c_str(), RECORD_LOG_CREATE);
    ASSERT_NE(log, nullptr);
    std::uint32_t offset[5];
    for (int i = 0; i < 5; ++i) {
      // Every text is 8 characters long, which the size check on the compacted file relies on.
      const std::string data = "record " + std::to_string(i);
      sequence[i] = AppendRecord(log, 1, 2, data.data(), static_cast<std::uint32_t>(data.size()), nullptr, kNoSerial,
                                 &offset[i]);
    }
    // Marking takes both the sequence number and the offset returned by the append. It only sets a
    // mark: the record's bytes stay in the file until a compaction.
    ASSERT_EQ(MarkRecordDeleted(log, sequence[1], offset[1]), 1);
    ASSERT_EQ(MarkRecordDeleted(log, sequence[3], offset[3]), 1);
    CloseRecordLog(log);
  }
  std::u16string LogPath() const { return win::LinuxToWindowsPath(Path("logs/warnlog.dat")); }
};

// Shows that compaction rewrites the log in place. If a new file were put in its place, the reader
// would go on seeing the old one through its open handle; the unchanged inode and the reader's
// refreshed view rule that out.
TEST_F(CompactionTest, AReaderOpenedBeforeSeesTheCompactedLogThroughItsHandle) {
  std::uint32_t sequence[5];
  WriteLog(sequence);
  struct stat before_stat, after_stat;
  ASSERT_EQ(stat(Path("logs/warnlog.dat").c_str(), &before_stat), 0);
  RecordLog* reader = OpenRecordLog(LogPath().c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(reader, nullptr);
  // The index holds the live records only; the two marked ones are counted apart.
  EXPECT_EQ(GetIndexedRecordCount(reader), 3u);
  EXPECT_EQ(GetDeletedRecordCount(reader), 2u);
  win::FILETIME created{}, changed{}, rewritten{};
  GetRecordLogTimes(reader, &created, &changed, &rewritten);
  const std::string old_bytes = ReadFileBytes(Path("logs/warnlog.dat"));

  ASSERT_EQ(Request(KERNEL_COMPACT_LOGS, ""), 0u);
  // The same file, cut: the three kept records behind the header.
  ASSERT_EQ(stat(Path("logs/warnlog.dat").c_str(), &after_stat), 0);
  EXPECT_EQ(after_stat.st_ino, before_stat.st_ino);
  const orvex::testing::ReadLog log = orvex::testing::ParseRecordLog(ReadFileBytes(Path("logs/warnlog.dat")));
  ASSERT_TRUE(log.ok);
  EXPECT_EQ(log.deleted_count, 0u);
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(static_cast<std::uint64_t>(after_stat.st_size), log.end_of_data);
  // Each dropped record takes 40 bytes of record header and 8 of text, so the file shrinks by 96
  // bytes.
  EXPECT_EQ(old_bytes.size() - log.end_of_data, 2u * (40 + 8));

  std::uint32_t rewrite = 0;
  RecordLogHeader header{};
  // The reader's own index is still the old one here. The check only reports that the file was
  // rewritten; the refresh after it builds the index again, which takes the deleted count from 2
  // to 0.
  EXPECT_EQ(CheckRecordLogChanged(reader, &rewrite, &header), 1);
  EXPECT_NE(rewrite, 0u);
  EXPECT_EQ(RefreshRecordLog(reader), 1);
  EXPECT_EQ(GetIndexedRecordCount(reader), 3u);
  EXPECT_EQ(GetDeletedRecordCount(reader), 0u);
  win::FILETIME created2{}, changed2{}, rewritten2{};
  GetRecordLogTimes(reader, &created2, &changed2, &rewritten2);
  const auto later = [](const win::FILETIME& a, const win::FILETIME& b) {
    // A FILETIME is a 64-bit number in two halves, so they must be joined before comparing; the
    // low halves alone would go wrong when one wraps.
    return (std::uint64_t{a.dwHighDateTime} << 32 | a.dwLowDateTime) > (std::uint64_t{b.dwHighDateTime} << 32 | b.dwLowDateTime);
  };
  EXPECT_TRUE(later(changed2, changed));
  EXPECT_TRUE(later(rewritten2, rewritten));
  // Compaction moves records but does not number them again: the kept ones still have the sequence
  // numbers they were appended with.
  const std::uint32_t kept[3] = {sequence[0], sequence[2], sequence[4]};
  for (std::uint32_t i = 0; i < 3; ++i) {
    char data[32] = {};
    // The length goes in as the buffer's capacity and comes back as the record's size, so it is
    // set anew for each record.
    std::uint32_t length = sizeof data, type = 0;
    ASSERT_EQ(ReadRecordAt(reader, i, nullptr, &type, data, &length, nullptr, nullptr), 0u);
    // Positions close up while contents stay: entry 1 is now "record 2" and entry 2 is "record 4".
    EXPECT_EQ(std::string(data, length), "record " + std::to_string(i * 2));
    std::uint32_t index_sequence = 0;
    ASSERT_EQ(GetIndexEntry(reader, i, nullptr, nullptr, &index_sequence), 1);
    EXPECT_EQ(index_sequence, kept[i]);
  }
  CloseRecordLog(reader);
}

TEST_F(CompactionTest, RecordsMarkedDeletedGoEvenWhenTheCountWasLost) {
  std::uint32_t sequence[5];
  WriteLog(sequence);
  std::string bytes = ReadFileBytes(Path("logs/warnlog.dat"));
  // The header now claims that nothing is deleted while two records still carry their marks.
  // Compaction must go by the marks, or it would take the log for already compact.
  std::memset(bytes.data() + offsetof(RecordLogHeader, deleted_count), 0, 4);
  ASSERT_TRUE(WriteFileBytes(Path("logs/warnlog.dat"), bytes));
  ASSERT_EQ(Request(KERNEL_COMPACT_LOGS, ""), 0u);
  const orvex::testing::ReadLog log = orvex::testing::ParseRecordLog(ReadFileBytes(Path("logs/warnlog.dat")));
  ASSERT_TRUE(log.ok);
  ASSERT_EQ(log.records.size(), 3u);
  // Bit 0 of a record's flags is the deleted mark.
  for (const orvex::testing::ReadRecord& record : log.records) EXPECT_EQ(record.flags & 1, 0u);
  // Nothing left to drop: a second compaction leaves the times alone.
  ASSERT_EQ(Request(KERNEL_COMPACT_LOGS, ""), 0u);
  const orvex::testing::ReadLog again = orvex::testing::ParseRecordLog(ReadFileBytes(Path("logs/warnlog.dat")));
  // Equal times show that the second request did not rewrite the file, which would make open
  // readers rebuild their index for nothing.
  EXPECT_EQ(again.started, log.started);
  EXPECT_EQ(again.changed, log.changed);
}

}  // namespace
}  // namespace orvex::console
