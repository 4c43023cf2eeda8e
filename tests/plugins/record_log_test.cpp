/*
 * Writes record logs through the RecordLogFile functions and checks the bytes on disk with a
 * separate parser, so a mistake shared by writing and reading would not go unseen. The expected
 * numbers follow from the layout: a 52-byte file header, then records of 40 header bytes plus
 * their data, one directly behind the other. Sequence numbers and serials are separate counters
 * kept in the file header. The tests cover direct and cached appends, rewriting in place, damaged
 * and short headers, several threads, and compaction.
 */
#include "plugins/framework/record_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::ParseRecordLog;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadLog;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

constexpr std::uint32_t kOrxp = 0x4F525850;  // 'ORXP'

// Read parses the file as it is on disk at that moment, also while the log is open. Cached records
// therefore do not show up until something writes them out, which several tests rely on.
class RecordLogTest : public RootedTest {
 protected:
  std::string File() const { return Path("log.dat"); }
  std::u16string Windows() const { return win::LinuxToWindowsPath(File()); }
  ReadLog Read() const { return ParseRecordLog(ReadFileBytes(File())); }
};

// Lowest byte first, the order of the log's words: Le32(52) gives 34 00 00 00 in hex.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST_F(RecordLogTest, NewLogIsBareHeader) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  CloseRecordLog(log);
  const std::string bytes = ReadFileBytes(File());
  ASSERT_EQ(bytes.size(), 52u);
  const ReadLog read = ParseRecordLog(bytes);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.header_size, 52u);
  EXPECT_EQ(read.record_count, 0u);
  EXPECT_EQ(read.end_of_data, 52u);
  EXPECT_NE(read.created, 0u);
  // A new log has one moment for all three times. Later an append may move changed, and a
  // compaction moves started.
  EXPECT_EQ(read.changed, read.created);
  EXPECT_EQ(read.started, read.created);
  EXPECT_EQ(read.next_serial, 0u);
  EXPECT_EQ(read.deleted_count, 0u);
  EXPECT_EQ(read.extra, 0u);
  EXPECT_TRUE(read.records.empty());
}

TEST_F(RecordLogTest, DirectAppendWritesEveryRecordField) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  const std::string data(2048, 'x');
  // The low half comes first in a FILETIME, so this is 0x01D0000011223344 when read as one 64-bit
  // value.
  const win::FILETIME when{0x11223344u, 0x01D00000u};
  std::uint32_t offset = 0;
  // The return value is the record's sequence number, starting at 0, and offset receives where the
  // record begins in the file.
  EXPECT_EQ(AppendRecord(log, kOrxp, 4, data.data(), 2048, &when, kNoSerial, &offset), 0u);
  EXPECT_EQ(offset, 52u);
  // Written through: the file holds it before the close.
  ReadLog read = Read();
  ASSERT_TRUE(read.ok);
  // 52 + 40 + 2048: the file header, the record header and the data.
  EXPECT_EQ(read.end_of_data, 2140u);
  EXPECT_EQ(read.record_count, 1u);
  EXPECT_EQ(read.next_serial, 1u);
  EXPECT_GE(read.changed, read.created);
  ASSERT_EQ(read.records.size(), 1u);
  const auto& r = read.records[0];
  EXPECT_EQ(r.offset, 52u);
  EXPECT_EQ(r.total_length, 2088u);
  EXPECT_EQ(r.header_size, 40u);
  EXPECT_EQ(r.type, 4u);
  EXPECT_EQ(r.sequence, 0u);
  EXPECT_EQ(r.time, 0x01D0000011223344ull);
  EXPECT_EQ(r.module_id, kOrxp);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.serial, 0u);
  EXPECT_EQ(r.data, data);

  // A record that brings its serial moves the counter behind it.
  EXPECT_EQ(AppendRecord(log, kOrxp, 1, "ab", 2, nullptr, 100, &offset), 1u);
  EXPECT_EQ(offset, 2140u);
  EXPECT_EQ(AppendRecord(log, kOrxp, 3, nullptr, 0, nullptr, kNoSerial, nullptr), 2u);
  CloseRecordLog(log);
  read = Read();
  ASSERT_TRUE(read.ok);
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[1].serial, 100u);
  EXPECT_EQ(read.records[2].serial, 101u);
  EXPECT_EQ(read.records[2].data, "");
  EXPECT_NE(read.records[1].time, 0u);
  EXPECT_EQ(read.next_serial, 102u);
  EXPECT_EQ(read.end_of_data, ReadFileBytes(File()).size());

  // Opened again, the log goes on where it ended.
  log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  // Both the number and the offset come from the stored header: three records so far give 3, and
  // the end of data gives the place.
  EXPECT_EQ(AppendRecord(log, kOrxp, 3, "z", 1, nullptr, kNoSerial, &offset), 3u);
  EXPECT_EQ(offset, read.end_of_data);
  CloseRecordLog(log);
  EXPECT_EQ(Read().records.size(), 4u);
}

TEST_F(RecordLogTest, CachedAppendsReachTheFileAtFlushWithTheirOffsets) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE | RECORD_LOG_CACHE);
  ASSERT_NE(log, nullptr);
  std::uint32_t first = 0, second = 0;
  EXPECT_EQ(AppendRecord(log, kOrxp, 4, std::string(2048, '\0').data(), 2048, nullptr, kNoSerial, &first),
            0u);
  // Seven characters and the terminator, two bytes each, make 16.
  EXPECT_EQ(AppendRecord(log, kOrxp, 5, u"C:\\data", 16, nullptr, kNoSerial, &second), 1u);
  EXPECT_EQ(first, 52u);
  // The offset is already final while the record is only in the cache: 52 + 40 + 2048 = 2140,
  // although the file on disk still ends at 52.
  EXPECT_EQ(second, 2140u);
  EXPECT_EQ(ReadFileBytes(File()).size(), 52u);
  EXPECT_EQ(Read().record_count, 0u);
  ASSERT_EQ(FlushRecordLog(log, 0), 1);
  ReadLog read = Read();
  ASSERT_TRUE(read.ok);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[1].offset, second);
  EXPECT_EQ(read.records[1].data, std::string(reinterpret_cast<const char*>(u"C:\\data"), 16));

  // Larger than the whole cache: flushed behind the cached one, then direct.
  EXPECT_EQ(AppendRecord(log, kOrxp, 3, "a", 1, nullptr, kNoSerial, nullptr), 2u);
  // One byte more than the cache holds, before the record's own header is even counted.
  const std::string big(kRecordLogCacheSize + 1, 'B');
  std::uint32_t big_offset = 0;
  EXPECT_EQ(AppendRecord(log, kOrxp, 3, big.data(), static_cast<std::uint32_t>(big.size()), nullptr,
                         kNoSerial, &big_offset),
            3u);
  // Neither a flush nor a close came before this read, so both the small cached record and the big
  // one were written by the append itself, in order.
  read = Read();
  ASSERT_TRUE(read.ok);
  ASSERT_EQ(read.records.size(), 4u);
  EXPECT_EQ(read.records[3].offset, big_offset);
  EXPECT_EQ(read.records[3].data, big);
  CloseRecordLog(log);
}

TEST_F(RecordLogTest, RewriteReplacesTheStartOfOneRecordsData) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE | RECORD_LOG_CACHE);
  ASSERT_NE(log, nullptr);
  std::uint32_t offset = 0;
  ASSERT_EQ(AppendRecord(log, kOrxp, 4, "0123456789", 10, nullptr, kNoSerial, &offset), 0u);
  ASSERT_EQ(AppendRecord(log, kOrxp, 3, "next", 4, nullptr, kNoSerial, nullptr), 1u);
  // The rows run in order on one record, and each "after" builds on the row before: "abc" and then
  // "ZZ" over "0123456789" leave "ZZc3456789". A refused row leaves the data unchanged.
  const struct {
    std::uint32_t sequence;
    std::string data;
    int result;
    std::string after;
  } cases[] = {
      {0, "abc", 1, "abc3456789"},           // shorter: old bytes behind stay
      {kAnySequence, "ZZ", 1, "ZZc3456789"}, // any sequence accepted
      {1, "no", 0, "ZZc3456789"},            // another record's number
      {0, "01234567890", 0, "ZZc3456789"},   // longer than the record's data
      {0, "9876543210", 1, "9876543210"},    // exactly its length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteRecord(log, c.sequence, offset, c.data.data(),
                            static_cast<std::uint32_t>(c.data.size())),
              c.result)
        << c.data;
    const ReadLog read = Read();  // the cache was written out first
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(read.records[0].data, c.after);
    // The neighbour is checked every time, since a rewrite that ran past its record's data would
    // damage it first.
    EXPECT_EQ(read.records[1].data, "next");
  }
  // One byte further in there is no record header, so the call refuses even though the sequence
  // number is right.
  EXPECT_EQ(RewriteRecord(log, 0, offset + 1, "x", 1), 0);  // no record there
  EXPECT_EQ(RewriteRecord(nullptr, 0, offset, "x", 1), 0);
  CloseRecordLog(log);
}

TEST_F(RecordLogTest, DamagedLogStartsAnewOnlyWithCreate) {
  const std::string records_after_header = std::string(52, '\0');
  // The words are magic, header size, record count and end of data; 36 zero bytes fill them up to
  // 52. The first row is wrong in a single byte, 0x78 for 0x77. The next two have a good magic but
  // an end of data of 500 in a 52-byte file, or of 20 inside the header. The last has nothing but
  // the magic.
  const struct {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"wrong magic", std::string("\x78\xF3\x9B\xCF", 4) + Le32(52) + Le32(0) + Le32(52) +
                          std::string(36, '\0') + "old"},
      {"end of data past the file", Le32(0xCF9BF377u) + Le32(52) + Le32(1) + Le32(500) +
                                        std::string(36, '\0')},
      {"end of data inside the header", Le32(0xCF9BF377u) + Le32(52) + Le32(0) + Le32(20) +
                                            std::string(36, '\0')},
      {"four bytes", "\x77\xF3\x9B\xCF"},
  };
  for (const auto& d : damaged) {
    // Written again for each row, because the open with RECORD_LOG_CREATE below replaces the
    // damaged file with an empty log.
    ASSERT_TRUE(WriteFileBytes(File(), d.bytes));
    EXPECT_EQ(OpenRecordLogForWrite(Windows().c_str(), 0), nullptr) << d.what;
    // Without RECORD_LOG_CREATE the open must fail and also leave the file alone, so that its
    // content is not lost.
    EXPECT_EQ(ReadFileBytes(File()), d.bytes) << d.what;
    RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
    ASSERT_NE(log, nullptr) << d.what;
    CloseRecordLog(log);
    const ReadLog read = Read();
    EXPECT_TRUE(read.ok) << d.what;
    // Exactly one header: the old bytes are cut off, not just overwritten at the front.
    EXPECT_EQ(ReadFileBytes(File()).size(), 52u) << d.what;
    EXPECT_EQ(read.record_count, 0u) << d.what;
  }
}

TEST_F(RecordLogTest, ReadOnlyOpenRefusesAppends) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), 0);
  EXPECT_EQ(log, nullptr);  // not there and not created
  CloseRecordLog(OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE));
  log = OpenRecordLogForWrite(Windows().c_str(), 0);
  ASSERT_NE(log, nullptr);
  // Flags of 0 open an existing log without the right to append. kAppendFailed keeps the failure
  // apart from sequence number 0.
  EXPECT_EQ(AppendRecord(log, kOrxp, 1, "x", 1, nullptr, kNoSerial, nullptr), kAppendFailed);
  CloseRecordLog(log);
  EXPECT_EQ(ReadFileBytes(File()).size(), 52u);
  // Closing a null log must do nothing, so callers need not check a failed open first.
  CloseRecordLog(nullptr);
}

// A hand-made log with a 48-byte header: records begin at 48, the missing
// extra word reads as zero, and an append keeps the short header intact.
TEST_F(RecordLogTest, ShortHeaderFixtureKeepsItsRecords) {
  // The header is 16 + 24 + 8 = 48 bytes, and the one record is 40 + 1 = 41, so the data ends at
  // 89. The record's own words are magic, length, header size, type, sequence, 8 bytes of time,
  // module id, flags and serial.
  const std::string fixture = Le32(0xCF9BF377u) + Le32(48) + Le32(1) + Le32(48 + 41) +
                              std::string(24, '\x01') + Le32(7) + Le32(0) +   // times, serial 7
                              Le32(0x638BCFDBu) + Le32(41) + Le32(40) + Le32(3) + Le32(0) +
                              std::string(8, '\0') + Le32(kOrxp) + Le32(0) + Le32(6) + "!";
  ASSERT_EQ(fixture.size(), 89u);
  ASSERT_TRUE(WriteFileBytes(File(), fixture));
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(RecordLogCurrentHeader(log).extra, 0u);
  std::uint32_t offset = 0;
  EXPECT_EQ(AppendRecord(log, kOrxp, 3, "?", 1, nullptr, kNoSerial, &offset), 1u);
  EXPECT_EQ(offset, 89u);
  CloseRecordLog(log);
  const ReadLog read = Read();
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.header_size, 48u);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].offset, 48u);
  EXPECT_EQ(read.records[0].data, "!");
  // The header's next serial of 7 is used, not one more than the last record's serial of 6 worked
  // out anew.
  EXPECT_EQ(read.records[1].serial, 7u);
  EXPECT_EQ(read.records[1].data, "?");
}

TEST_F(RecordLogTest, AppendsFromSeveralThreadsKeepOneSequence) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE | RECORD_LOG_CACHE);
  ASSERT_NE(log, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([log] {
      const std::string data(700, 'q');
      for (int i = 0; i < 200; ++i)
        AppendRecord(log, kOrxp, 3, data.data(), 700, nullptr, kNoSerial, nullptr);
    });
  // All threads use the same log, so it may be closed only after the last one has ended.
  for (auto& t : threads) t.join();
  // There was no flush, so the close has to write what the cache still holds.
  CloseRecordLog(log);
  const ReadLog read = Read();
  ASSERT_TRUE(read.ok);
  ASSERT_EQ(read.records.size(), 800u);
  // The position in the file equals the sequence number, so taking a number and taking a place
  // must happen as one step. Otherwise two threads could store their records in swapped order.
  for (std::uint32_t i = 0; i < 800; ++i) EXPECT_EQ(read.records[i].sequence, i);
}

TEST_F(RecordLogTest, CompactingDropsDeletedRecordsAndStartsTheLogAnew) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE | RECORD_LOG_CACHE);
  ASSERT_NE(log, nullptr);
  std::uint32_t offsets[5];
  const std::string big(70000, 'b');  // larger than the piece the records move in
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Type, sequence and serial all equal i, so each survivor can be recognised by any of them
    // after the move. Record 3 alone is large, so a record has to be moved in several pieces.
    const std::string data = i == 3 ? big : std::string(1, static_cast<char>('0' + i));
    ASSERT_EQ(AppendRecord(log, kOrxp, i, data.data(), static_cast<std::uint32_t>(data.size()), nullptr,
                           kNoSerial, &offsets[i]),
              i);
  }
  // A record is named by its sequence number together with its offset. Marking leaves the record
  // in the file and raises the header's deleted count.
  ASSERT_EQ(MarkRecordDeleted(log, 0, offsets[0]), 1);
  ASSERT_EQ(MarkRecordDeleted(log, 2, offsets[2]), 1);
  const ReadLog before = Read();
  ASSERT_EQ(before.deleted_count, 2u);

  ASSERT_EQ(CompactRecordLog(log), 1);
  ReadLog read = Read();
  ASSERT_TRUE(read.ok);
  ASSERT_EQ(read.records.size(), 3u);
  const std::uint32_t kept[] = {1, 3, 4};
  // The survivors close up without gaps: 41 bytes at 52, 70040 at 93 and 41 at 70133, so the data
  // ends at 70174. Their numbers are not renewed.
  std::uint32_t at = 52;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.records[i].offset, at);
    EXPECT_EQ(read.records[i].sequence, kept[i]);
    EXPECT_EQ(read.records[i].serial, kept[i]);
    EXPECT_EQ(read.records[i].type, kept[i]);
    at += read.records[i].total_length;
  }
  EXPECT_EQ(read.records[1].data, big);
  EXPECT_EQ(read.records[2].data, "4");
  EXPECT_EQ(read.end_of_data, at);
  EXPECT_EQ(ReadFileBytes(File()).size(), at);
  EXPECT_EQ(read.deleted_count, 0u);
  EXPECT_EQ(read.record_count, 5u);  // the next record still gets 5
  EXPECT_EQ(read.created, before.created);
  // Compaction gives the log a new start time but keeps its creation time, so a reader holding old
  // offsets can tell that records have moved.
  EXPECT_GT(read.started, before.started);

  // Nothing deleted: the file stays as it is.
  ASSERT_EQ(CompactRecordLog(log), 1);
  EXPECT_EQ(Read().started, read.started);
  std::uint32_t offset = 0;
  EXPECT_EQ(AppendRecord(log, kOrxp, 9, "n", 1, nullptr, kNoSerial, &offset), 5u);
  EXPECT_EQ(offset, at);
  CloseRecordLog(log);
  EXPECT_EQ(Read().records.size(), 4u);
}

TEST_F(RecordLogTest, CompactingKeepsADamagedTailAsItIs) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  std::uint32_t offsets[3];
  for (std::uint32_t i = 0; i < 3; ++i)
    AppendRecord(log, kOrxp, 1, "abcd", 4, nullptr, kNoSerial, &offsets[i]);
  // Each record takes 44 bytes, so they begin at 52, 96 and 140; deleting the first makes room for
  // the other two to move up.
  ASSERT_EQ(MarkRecordDeleted(log, 0, offsets[0]), 1);
  CloseRecordLog(log);
  // The third record's magic is broken.
  std::string bytes = ReadFileBytes(File());
  // Changed on disk while the log is closed, so that the next open meets the damage.
  bytes[offsets[2]] ^= 0x55;
  WriteFileBytes(File(), bytes);

  log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(CompactRecordLog(log), 1);
  CloseRecordLog(log);
  const std::string after = ReadFileBytes(File());
  ASSERT_EQ(after.size(), bytes.size() - 44);
  // The second record moved to the front, the damaged one behind it whole.
  EXPECT_EQ(orvex::testing::LogU32(after, 52 + 16), 1u);
  // Everything from the broken record on is kept byte for byte, damage included, since without a
  // valid magic it cannot be read as a record.
  EXPECT_EQ(after.substr(52 + 44), bytes.substr(offsets[2]));
  // The header's end of data at byte 12 covers the damaged tail too, so later appends go behind it
  // and do not overwrite it.
  EXPECT_EQ(orvex::testing::LogU32(after, 12), after.size());
}

TEST_F(RecordLogTest, CompactingNeedsAWritableLog) {
  RecordLogFile* log = OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(log, nullptr);
  CloseRecordLog(log);
  log = OpenRecordLogForWrite(Windows().c_str(), 0);
  ASSERT_NE(log, nullptr);
  // 0 means refused, unlike the 1 that a writable log returns even when nothing is deleted.
  EXPECT_EQ(CompactRecordLog(log), 0);
  CloseRecordLog(log);
  EXPECT_EQ(CompactRecordLog(nullptr), 0);
}

}  // namespace
}  // namespace orvex
