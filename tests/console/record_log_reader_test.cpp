/*
 * Exercises the record log reader, and the scan-log catalogue built on such logs, against real
 * files under a per-test root. Logs come from two sources: the real writer, for appends,
 * deletions, compaction and restarts seen by an open reader, and byte strings assembled by hand,
 * for short headers and false lengths the writer would not be asked to produce. The reader has two
 * independent ways through a log, by index position and by a sequential cursor, and the tests
 * check both. The catalogue tests reuse the same byte builders, then set creation times in the log
 * header and write times on the file, because listing, sorting and rereading depend on them.
 */
#include "console/record_log_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/timeapi.h"
#include "plugins/framework/record_log.h"
#include "tests/support/install_dir.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// Shifts the value out low byte first, so the bytes do not depend on the host's byte order: 400
// (0x190) becomes 90 01 00 00.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string Le64(std::uint64_t v) { return Le32(static_cast<std::uint32_t>(v)) + Le32(static_cast<std::uint32_t>(v >> 32)); }

// A hand-made record: the lengths as given, whatever the data is.
std::string Record(std::uint32_t sequence, std::uint32_t type, const std::string& data, std::uint32_t flags = 0,
                   std::uint32_t total = 0xFFFFFFFFu, std::uint32_t header = 40) {
  // 0xFFFFFFFF stands for "work out the true length", so that one value cannot itself be tested as
  // a false length; the damage table uses 0xFFFFFFF0 instead. The true length is the 40 fixed
  // bytes plus the data: "good" gives 44.
  if (total == 0xFFFFFFFFu) total = 40 + static_cast<std::uint32_t>(data.size());
  // The fixed part adds up to 40 bytes: five words, one 64-bit value, three words. The total
  // length therefore sits at offset 4, which a later test overwrites in place. The sequence is
  // written twice, at offsets 16 and 36.
  return Le32(kRecordMagic) + Le32(total) + Le32(header) + Le32(type) + Le32(sequence) + Le64(1000 + sequence) +
         Le32(0x4F525850) + Le32(flags) + Le32(sequence) + data;
}

// A hand-made log: header of `header_size` bytes, then the records.
std::string Log(const std::vector<std::string>& records, std::uint32_t header_size = 52,
                std::uint32_t end_extra = 0, std::uint32_t count = 0xFFFFFFFFu) {
  // The end-of-data word is derived from the real body plus `end_extra`, while the count can be
  // overridden separately. That lets a test make one of them lie and keep the other true.
  std::string body;
  for (const std::string& r : records) body += r;
  if (count == 0xFFFFFFFFu) count = static_cast<std::uint32_t>(records.size());
  std::string header = Le32(kRecordLogMagic) + Le32(header_size) + Le32(count) +
                       Le32(header_size + static_cast<std::uint32_t>(body.size()) + end_extra) + Le64(111) +
                       Le64(222) + Le64(333) + Le32(7) + Le32(5) + Le32(0xABCD);
  // Cuts the 52 bytes of header words to the size asked for, or pads them with zeros. At 48 bytes
  // the final word 0xABCD is gone; at 40 the words 7 and 5 are gone too. The records follow
  // directly after the shortened header.
  header.resize(header_size, '\0');
  return header + body;
}

// Fixture giving each test one log path under its own root, in both path forms: the Linux one for
// writing raw bytes and the Windows one for the log functions.
class RecordLogReaderTest : public RootedTest {
 protected:
  std::string File() const { return Path("log.dat"); }
  std::u16string Windows() const { return win::LinuxToWindowsPath(File()); }

  RecordLogFile* Writer() const { return OpenRecordLogForWrite(Windows().c_str(), RECORD_LOG_CREATE); }
  // Appends records of types 1.. with data "r<i>"; offsets kept.
  void Append(RecordLogFile* log, std::uint32_t n, std::vector<std::uint32_t>* offsets = nullptr) {
    // The data restarts at "r0" on every call, so a second call with n = 1 adds another "r0" after
    // the earlier records. The offsets are what MarkRecordDeleted needs besides the sequence
    // number.
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::string data = "r" + std::to_string(i);
      std::uint32_t offset = 0;
      AppendRecord(log, 7, 1, data.data(), static_cast<std::uint32_t>(data.size()), nullptr, kNoSerial, &offset);
      if (offsets) offsets->push_back(offset);
    }
  }
  // Returns "?" for any non-zero status, which cannot be mistaken for the "r<i>" data of the
  // tests. A record longer than 64 bytes would also come back as "?", since the buffer is then too
  // small.
  std::string DataAt(RecordLog* log, std::uint32_t position) {
    char buffer[64];
    std::uint32_t length = sizeof(buffer);
    if (ReadRecordAt(log, position, nullptr, nullptr, buffer, &length, nullptr, nullptr) != 0) return "?";
    return std::string(buffer, length);
  }
};

TEST_F(RecordLogReaderTest, ReadsWhatTheWriterWroteByPositionAndInOrder) {
  RecordLogFile* writer = Writer();
  ASSERT_NE(writer, nullptr);
  Append(writer, 3);
  RecordLog* log = OpenRecordLog(Windows().c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(log, nullptr);
  // The writer is still open here, so the reader has to see appended records without waiting for
  // the writer to close.
  EXPECT_EQ(GetIndexedRecordCount(log), 3u);
  EXPECT_EQ(DataAt(log, 0), "r0");
  EXPECT_EQ(DataAt(log, 2), "r2");
  std::uint32_t module = 0, type = 0, serial = 0, length = 64;
  win::FILETIME time{};
  char buffer[64];
  EXPECT_EQ(ReadRecordAt(log, 1, &module, &type, buffer, &length, &time, &serial), 0u);
  EXPECT_EQ(module, 7u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(serial, 1u);
  EXPECT_NE(time.dwHighDateTime, 0u);
  // Three records occupy positions 0 to 2, so position 3 is the first one past the end.
  EXPECT_EQ(ReadRecordAt(log, 3, nullptr, nullptr, buffer, &length, nullptr, nullptr), win::ERROR_HANDLE_EOF);
  // One byte is too little for "r0". The call fails but stores the needed size, 2, in `length`, so
  // a caller can retry with a larger buffer.
  length = 1;
  EXPECT_EQ(ReadRecordAt(log, 0, nullptr, nullptr, buffer, &length, nullptr, nullptr), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 2u);

  // An append is picked up by the next refresh; an unchanged log reads nothing more.
  Append(writer, 1);
  // The result is 0 although a record was added: a plain append extends the index without a
  // rebuild. The deletion test gets 1 from the same call when the index has to be built again.
  EXPECT_EQ(RefreshRecordLog(log), 0);
  EXPECT_EQ(GetIndexedRecordCount(log), 4u);
  EXPECT_EQ(DataAt(log, 3), "r0");
  std::uint32_t offset = 0, sequence = 0;
  ASSERT_EQ(GetIndexEntry(log, 3, &offset, &type, &sequence), 1);
  EXPECT_EQ(sequence, 3u);
  EXPECT_EQ(GetIndexEntry(log, 4, nullptr, nullptr, nullptr), 0);

  // The reads by position above have not moved the sequential cursor, so all four records are
  // still to come. `length` is reset on each pass because the call replaces the capacity with the
  // size of the data.
  for (int i = 0; i < 4; ++i) {
    length = sizeof(buffer);
    EXPECT_EQ(ReadNextRecord(log, 0, nullptr, nullptr, buffer, &length, nullptr, nullptr), 0u);
  }
  EXPECT_EQ(ReadNextRecord(log, 0, nullptr, nullptr, buffer, &length, nullptr, nullptr), win::ERROR_HANDLE_EOF);
  CloseRecordLog(log);
  CloseRecordLog(writer);
  // Closing null must be harmless. The cast is needed because CloseRecordLog takes both reader and
  // writer handles, and a bare nullptr would not choose between them.
  CloseRecordLog(static_cast<RecordLog*>(nullptr));
}

// The edge cases of the reading side, one test each.
TEST_F(RecordLogReaderTest, AShortHeaderReadsItsMissingWordsAsZero) {
  // 52 bytes hold every header word, 48 lose the extra word at offset 48, and 40 also lose the
  // deleted count at offset 44. The record must stay readable at each size, since it is found
  // through the stored header size.
  for (const std::uint32_t size : {52u, 48u, 40u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(WriteFileBytes(File(), Log({Record(0, 1, "a")}, size)));
    RecordLog* log = OpenRecordLog(Windows().c_str(), RECORD_LOG_INDEX);
    ASSERT_NE(log, nullptr);
    // Starts at 1 so that the check for 0 proves the call writes the output even when it reports
    // the word as absent.
    std::uint32_t extra = 1;
    EXPECT_EQ(GetRecordLogExtra(log, &extra), size > 48 ? 1 : 0);
    EXPECT_EQ(extra, size > 48 ? 0xABCDu : 0u);
    EXPECT_EQ(GetDeletedRecordCount(log), size > 44 ? 5u : 0u);
    EXPECT_EQ(DataAt(log, 0), "a");
    CloseRecordLog(log);
  }
}

TEST_F(RecordLogReaderTest, DeletedRecordsAreLeftOutOfTheIndexOnly) {
  RecordLogFile* writer = Writer();
  std::vector<std::uint32_t> offsets;
  Append(writer, 4, &offsets);
  // Takes both the sequence number and the file offset of the record; the offset is the one
  // AppendRecord gave back.
  ASSERT_EQ(MarkRecordDeleted(writer, 1, offsets[1]), 1);
  RecordLog* log = OpenRecordLog(Windows().c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(GetIndexedRecordCount(log), 3u);
  EXPECT_EQ(GetRecordCount(log), 4u);
  EXPECT_EQ(GetDeletedRecordCount(log), 1u);
  // Index positions close up over a deleted record: with "r1" gone, position 1 is "r2". The total
  // count still says 4.
  EXPECT_EQ(DataAt(log, 1), "r2");
  // The sequential walk does not filter, so it steps over four records, the deleted one included.
  std::uint32_t seen = 0;
  while (SkipRecord(log) == 0) ++seen;
  EXPECT_EQ(seen, 4u);

  // Deleting one more while the reader is open: the writer's new rewrite
  // time makes the reader build its index again.
  ASSERT_EQ(MarkRecordDeleted(writer, 3, offsets[3]), 1);
  RecordLogHeader scratch;
  std::uint32_t rewritten = 0;
  // This check only reports the change and leaves the reader as it was: the refresh below still
  // finds the rebuild to do and returns 1. Once that is done, the same check returns 0.
  EXPECT_EQ(CheckRecordLogChanged(log, &rewritten, &scratch), 1);
  EXPECT_EQ(rewritten, 1u);
  EXPECT_EQ(RefreshRecordLog(log), 1);
  EXPECT_EQ(GetIndexedRecordCount(log), 2u);
  EXPECT_EQ(CheckRecordLogChanged(log, &rewritten, &scratch), 0);
  CloseRecordLog(log);
  CloseRecordLog(writer);
}

TEST_F(RecordLogReaderTest, AClearedOrCompactedLogIsReadFromTheTopAgain) {
  RecordLogFile* writer = Writer();
  std::vector<std::uint32_t> offsets;
  Append(writer, 4, &offsets);
  RecordLog* log = OpenRecordLog(Windows().c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(GetIndexedRecordCount(log), 4u);
  MarkRecordDeleted(writer, 0, offsets[0]);
  ASSERT_EQ(CompactRecordLog(writer), 1);
  // There is no explicit refresh here: asking for the indexed count brings the open reader up to
  // date with the compacted file. The count comes before DataAt for that reason, as reading by
  // position does not refresh the header.
  EXPECT_EQ(GetIndexedRecordCount(log), 3u);
  EXPECT_EQ(DataAt(log, 0), "r1");

  // Restarting drops the three records left, and one append follows. The reader must end up with
  // one record, not the old three plus one.
  ASSERT_EQ(RestartRecordLog(writer), 1);
  Append(writer, 1);
  EXPECT_EQ(GetIndexedRecordCount(log), 1u);
  EXPECT_EQ(DataAt(log, 0), "r0");
  EXPECT_EQ(GetRecordCount(log), 1u);
  CloseRecordLog(log);
  CloseRecordLog(writer);
}

TEST_F(RecordLogReaderTest, ARecordThatMovedCostsOneRebuild) {
  // Three records indexed, then the file is rewritten behind the reader's
  // back without a new rewrite time: two records, other sequences.
  ASSERT_TRUE(WriteFileBytes(File(), Log({Record(0, 1, "a"), Record(1, 1, "b"), Record(2, 1, "c")})));
  RecordLog* log = OpenRecordLog(Windows().c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(GetIndexedRecordCount(log), 3u);
  // In both versions the second record starts at 52 + 41 = 93, so the stored offset still leads to
  // a valid record. Only its sequence, 2 instead of 1, shows that the index is stale. The header
  // keeps its times and its count of 3, giving no sign of the change.
  ASSERT_TRUE(WriteFileBytes(File(), Log({Record(0, 1, "x"), Record(2, 1, "yy")}, 52, 0, 3)));
  char buffer[8];
  std::uint32_t length = sizeof(buffer);
  // Position 1 held sequence 1; the rebuilt index finds sequence 2 there.
  EXPECT_EQ(ReadRecordAt(log, 1, nullptr, nullptr, buffer, &length, nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(buffer, length), "yy");
  // The header was not refreshed, so the rebuilt index covers what fits
  // the cached end of data; a position past it is 38.
  EXPECT_EQ(ReadRecordAt(log, 2, nullptr, nullptr, buffer, &length, nullptr, nullptr), win::ERROR_HANDLE_EOF);
  CloseRecordLog(log);
}

TEST_F(RecordLogReaderTest, PeekingTwiceGivesTheSameRecordAndStatusesFollowTheBuffer) {
  ASSERT_TRUE(WriteFileBytes(File(), Log({Record(0, 4, "abcdef"), Record(1, 5, "gh")})));
  RecordLog* log = OpenRecordLog(Windows().c_str(), 0);
  ASSERT_NE(log, nullptr);
  std::uint32_t type = 0, serial = 9, length = 0;
  // A null buffer makes this a peek: status 0, the size 6 in `length`, and the cursor stays put.
  // The next call repeats it with no length pointer at all.
  EXPECT_EQ(ReadNextRecord(log, 0, nullptr, &type, nullptr, &length, nullptr, &serial), 0u);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(length, 6u);
  type = 0;
  EXPECT_EQ(ReadNextRecord(log, 0, nullptr, &type, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(type, 4u);
  char buffer[8];
  // A failed read does not advance either. With room for 3 of 6 bytes the cursor stays on
  // "abcdef", so SkipRecord is what moves it on to "gh".
  length = 3;
  EXPECT_EQ(ReadNextRecord(log, 0, nullptr, nullptr, buffer, &length, nullptr, nullptr), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(SkipRecord(log), 0u);
  length = sizeof(buffer);
  EXPECT_EQ(ReadNextRecord(log, 0, nullptr, &type, buffer, &length, nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(buffer, length), "gh");
  // The successful read of "gh" did move the cursor, so nothing is left to skip.
  EXPECT_EQ(SkipRecord(log), win::ERROR_HANDLE_EOF);
  // Without an index there is no reading by position.
  EXPECT_EQ(ReadRecordAt(log, 0, nullptr, nullptr, buffer, &length, nullptr, nullptr), win::ERROR_NOT_READY);
  EXPECT_EQ(GetIndexedRecordCount(log), 0u);
  CloseRecordLog(log);
}

TEST_F(RecordLogReaderTest, MissingOrForeignFilesGiveNoLog) {
  EXPECT_EQ(OpenRecordLog(Windows().c_str(), 0), nullptr);
  // Sixty bytes are more than a full 52-byte header, so the refusal comes from the content and not
  // from a short file.
  ASSERT_TRUE(WriteFileBytes(File(), std::string(60, 'x')));
  EXPECT_EQ(OpenRecordLog(Windows().c_str(), 0), nullptr);
  ASSERT_TRUE(WriteFileBytes(File(), Log({})));
  EXPECT_EQ(OpenRecordLog(Windows().c_str(), 1), nullptr);  // the writer's flags are not the reader's
}

// Lengths that lie: each gives what the reader promises, and never a hang
// or a read outside the data.
TEST_F(RecordLogReaderTest, DamagedFiles) {
  const std::string good = Record(0, 1, "good");
  struct Case {
    const char* what;
    std::string bytes;
    // Whether opening with an index succeeds. Building the index walks the records at once, so
    // damage met on the way makes the open itself fail; `indexed` matters only when this is true.
    bool opens_with_index;
    std::uint32_t indexed;
    std::uint32_t sequential;  // status of the read that meets the damage
    std::uint32_t readable;    // records read in order before it
  };
  // A whole log here is 52 + 44 = 96 bytes. Cut to 30, it still has its magic and header size, so
  // it opens without an index and fails at the first read.
  std::string truncated = Log({good});
  truncated.resize(30);
  std::string header_only = Log({});
  header_only.resize(6);
  // The count and the end of data limit the walk separately. With -10 as the extra, the unsigned
  // sum wraps to 52 + 88 - 10 = 130, inside the second record, which spans 96 to 140. A count of 9
  // over one record gives an index of one, but the sequential read reports corruption where the
  // second should be. A count of 1 over three records ends both ways cleanly after the first.
  const Case cases[] = {
      {"truncated header", truncated, false, 0, win::ERROR_FILE_CORRUPT, 0},
      {"six bytes", header_only, false, 0, 0, 0},
      {"record length 0", Log({good, Record(1, 1, "x", 0, 0), good}), false, 0, win::ERROR_FILE_CORRUPT, 1},
      {"record length 39", Log({good, Record(1, 1, "x", 0, 39), good}), false, 0, win::ERROR_FILE_CORRUPT, 1},
      {"record length past the end", Log({good, Record(1, 1, "x", 0, 4000)}), false, 0, win::ERROR_FILE_CORRUPT, 1},
      {"record length 0xFFFFFFF0", Log({good, Record(1, 1, "x", 0, 0xFFFFFFF0u)}), false, 0, win::ERROR_FILE_CORRUPT,
       1},
      {"record header 39", Log({good, Record(1, 1, "x", 0, 41, 39)}), false, 0, win::ERROR_FILE_CORRUPT, 1},
      {"record header past its length", Log({good, Record(1, 1, "x", 0, 41, 60)}), false, 0,
       win::ERROR_FILE_CORRUPT, 1},
      {"end of data beyond the file", Log({good, Record(1, 1, "b")}, 52, 5000, 3), false, 0, win::ERROR_FILE_CORRUPT, 2},
      {"end of data inside a record", Log({good, good}, 52, static_cast<std::uint32_t>(-10), 2), false, 0,
       win::ERROR_FILE_CORRUPT, 1},
      {"header size past the data", Log({}, 52, 0, 3).replace(4, 4, Le32(400)), true, 0, win::ERROR_FILE_CORRUPT, 0},
      {"more records counted than there are", Log({good}, 52, 0, 9), true, 1, win::ERROR_FILE_CORRUPT, 1},
      {"fewer records counted than there are", Log({good, Record(1, 1, "b"), Record(2, 1, "c")}, 52, 0, 1), true, 1,
       win::ERROR_HANDLE_EOF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(File(), c.bytes));
    RecordLog* indexed = OpenRecordLog(Windows().c_str(), RECORD_LOG_INDEX);
    EXPECT_EQ(indexed != nullptr, c.opens_with_index);
    if (indexed) {
      EXPECT_EQ(GetIndexedRecordCount(indexed), c.indexed);
      for (std::uint32_t i = 0; i < c.indexed; ++i) {
        std::uint32_t length = 8;
        char buffer[8];
        EXPECT_EQ(ReadRecordAt(indexed, i, nullptr, nullptr, buffer, &length, nullptr, nullptr), 0u);
      }
      CloseRecordLog(indexed);
    }
    RecordLog* log = OpenRecordLog(Windows().c_str(), 0);
    // Below 8 bytes the magic and header size are not both there, and even an open without an
    // index is refused. The sequential columns of such a case go unused.
    if (c.bytes.size() < 8) {
      EXPECT_EQ(log, nullptr);
      continue;
    }
    // Without an index the open does not look at the records, so every remaining case opens and
    // its damage shows up only while reading.
    ASSERT_NE(log, nullptr);
    std::uint32_t read = 0, status = 0;
    // The bound turns a reader that stops advancing, for instance on a record length of 0, into a
    // failed count instead of an endless loop.
    for (int guard = 0; guard < 100; ++guard) {
      char buffer[16];
      std::uint32_t length = sizeof(buffer);
      status = ReadNextRecord(log, 0, nullptr, nullptr, buffer, &length, nullptr, nullptr);
      if (status != 0) break;
      ++read;
    }
    EXPECT_EQ(read, c.readable);
    EXPECT_EQ(status, c.sequential);
    CloseRecordLog(log);
  }
}

// ---- Scan-log catalogue ------------------------------------------------------

class ScanLogCatalogueTest : public RecordLogReaderTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the calls below need the root. mkdir creates one level
    // at a time, so "logs" has to precede "logs/ORVEX".
    RecordLogReaderTest::SetUp();
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    mkdir(Path("logs").c_str(), 0755);
    mkdir(Path("logs/ORVEX").c_str(), 0755);
  }
  std::string ScanLog(const std::string& name) const { return Path("logs/ORVEX/" + name); }

  static std::string Statistics(std::uint32_t total, std::uint32_t infected) {
    CommDoc* doc = CommDocCreate(u"ORVEXSCANSTATISTIC", 0);
    const std::uint32_t zero = 0;
    NodeWrite(doc->doc, doc->data, u"TOTAL", NODE_DWORD, &total, 4);
    NodeWrite(doc->doc, doc->data, u"INFECTED", NODE_DWORD, &infected, 4);
    NodeWrite(doc->doc, doc->data, u"CLEANED", NODE_DWORD, &zero, 4);
    NodeWrite(doc->doc, doc->data, u"ERRORS", NODE_DWORD, &zero, 4);
    NodeWrite(doc->doc, doc->data, u"ACTIONERRORS", NODE_DWORD, &zero, 4);
    // String sizes are in bytes and include the terminator: six characters plus the zero, two
    // bytes each, make 14.
    NodeWrite(doc->doc, doc->data, u"STATUS", NODE_STRING, u"Готово", 14);
    char text[2048];
    // Goes in as the capacity and comes back as the number of bytes written, which is the length
    // of the returned record data.
    std::uint32_t size = sizeof(text);
    CommDocWrite(doc, text, &size);
    CommDocFree(doc);
    return std::string(text, size);
  }
  static std::string Description(const std::u16string& text) {
    // The data is UTF-16 with its terminating zero: the seven characters of "C:\data" give 16
    // bytes.
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  }

  // A scan log with the records given (type, data), its header's creation
  // time `created`, and its file's write time `age_seconds` in the past.
  void WriteScanLog(const std::string& name, std::uint64_t created,
                    const std::vector<std::pair<std::uint32_t, std::string>>& records, int age_seconds = 60) {
    std::vector<std::string> made;
    for (std::size_t i = 0; i < records.size(); ++i)
      made.push_back(Record(static_cast<std::uint32_t>(i), records[i].first, records[i].second));
    std::string bytes = Log(made);
    // The first 64-bit time in the log header is the creation time. It follows four 32-bit words,
    // hence offset 16.
    bytes.replace(16, 8, Le64(created));
    ASSERT_TRUE(WriteFileBytes(ScanLog(name), bytes));
    // Has to follow the write, which would otherwise set the file's time to now.
    SetAge(name, age_seconds);
  }
  void SetAge(const std::string& name, int age_seconds) {
    const time_t when = time(nullptr) - age_seconds;
    utimbuf times{when, when};
    utime(ScanLog(name).c_str(), &times);
  }
  // Returns a pointer into the catalogue's own entries, so use it before the next refresh or sort.
  // An absent name gives null, which the callers below do not expect.
  const ScanLogEntry* Find(const ScanLogCatalogue& catalogue, const std::u16string& name) {
    for (const ScanLogEntry& e : catalogue.entries)
      if (name == e.name) return &e;
    return nullptr;
  }
};

TEST_F(ScanLogCatalogueTest, ListsSortsAndReadsStatisticsAndDescriptions) {
  WriteScanLog("ODL1.DAT", 100, {{5, Description(u"C:\\data")}, {4, Statistics(10, 2)}});
  WriteScanLog("ODL2.DAT", 300, {{1, "x"}, {4, Statistics(7, 0)}});
  WriteScanLog("ODL3.DAT", 200, {{1, "x"}, {2, "y"}});
  // Has the latest creation time, 400, and would sort first if it were listed; its long name keeps
  // it out. The directory below is left out as well, although its name fits the pattern.
  WriteScanLog("LONGERNAME12345.DAT", 400, {{4, Statistics(1, 1)}});
  ASSERT_EQ(mkdir(ScanLog("DIR.DAT").c_str(), 0755), 0);
  ScanLogCatalogue catalogue;
  EXPECT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS), 1);
  SortScanLogCatalogue(&catalogue);
  ASSERT_EQ(catalogue.entries.size(), 3u);
  // Newest creation time first: 300, 200, 100. The names alone would give another order.
  EXPECT_EQ(std::u16string(catalogue.entries[0].name), u"ODL2.DAT");
  EXPECT_EQ(std::u16string(catalogue.entries[1].name), u"ODL3.DAT");
  EXPECT_EQ(std::u16string(catalogue.entries[2].name), u"ODL1.DAT");
  const ScanLogInfo& first = catalogue.entries[2].info;
  EXPECT_EQ(first.statistics.TOTAL, 10u);
  EXPECT_EQ(first.statistics.INFECTED, 2u);
  EXPECT_EQ(std::u16string(first.statistics.STATUS), u"Готово");
  EXPECT_EQ(std::u16string(first.description), u"C:\\data");
  // The parsed document is kept only on request, and SCAN_LOG_KEEP_DOCUMENT was not passed here.
  EXPECT_EQ(first.document, nullptr);
  EXPECT_EQ(first.records_seen, 2u);
  EXPECT_EQ(first.extra_present, 1u);
  // Without statistics every counter is unknown.
  const ScanStatistics& none = catalogue.entries[1].info.statistics;
  for (std::uint32_t v : {none.TOTAL, none.INFECTED, none.CLEANED, none.ERRORS, none.ACTIONERRORS})
    EXPECT_EQ(v, kStatisticsUnknown);

  // Nothing changed: nothing is read again.
  EXPECT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS), 0);
  // A removed file leaves; the order of the rest stays.
  ASSERT_EQ(unlink(ScanLog("ODL3.DAT").c_str()), 0);
  EXPECT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS), 1);
  ASSERT_EQ(catalogue.entries.size(), 2u);
  EXPECT_EQ(std::u16string(catalogue.entries[0].name), u"ODL2.DAT");
}

TEST_F(ScanLogCatalogueTest, AFileWrittenInTheLastTenSecondsIsReadAgain) {
  // One file lies inside the ten-second window and the other outside it, so the same kind of
  // rewrite is noticed in the first and missed in the second.
  WriteScanLog("ODL1.DAT", 100, {{4, Statistics(1, 0)}}, 5);
  WriteScanLog("ODL2.DAT", 100, {{4, Statistics(2, 0)}}, 20);
  ScanLogCatalogue catalogue;
  ASSERT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS), 1);
  // Same write times as at the listing; the contents change under them.
  const auto rewrite = [&](const std::string& name, std::uint32_t total, int age) {
    WriteScanLog(name, 100, {{4, Statistics(total, 0)}}, age);
  };
  rewrite("ODL1.DAT", 11, 5);
  rewrite("ODL2.DAT", 22, 20);
  EXPECT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS), 1);
  EXPECT_EQ(Find(catalogue, u"ODL1.DAT")->info.statistics.TOTAL, 11u);
  // Still the old total: with an unchanged write time 20 seconds back, the entry is taken as
  // current and the file is not opened again.
  EXPECT_EQ(Find(catalogue, u"ODL2.DAT")->info.statistics.TOTAL, 2u);
  // A write time in the future does not count as recent.
  win::FILETIME past{};
  // The third argument replaces the current time. Measured from the zero time, both files were
  // written in the future, so neither is reread and the result is 0.
  EXPECT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS, &past), 0);
}

TEST_F(ScanLogCatalogueTest, OnlyTheFirstTwentyRecordsAreLookedAt) {
  std::vector<std::pair<std::uint32_t, std::string>> twenty(20, {1, "x"});
  // Copied before the last element is replaced, so `late` keeps twenty fillers and its statistics
  // come twenty-first, just past the limit. In `twenty` they are the twentieth record and still
  // count.
  auto late = twenty;
  twenty[19] = {4, Statistics(20, 0)};
  late.push_back({4, Statistics(21, 0)});
  WriteScanLog("ODL1.DAT", 1, twenty);
  WriteScanLog("ODL2.DAT", 2, late);
  ScanLogCatalogue catalogue;
  RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS);
  EXPECT_EQ(Find(catalogue, u"ODL1.DAT")->info.statistics.TOTAL, 20u);
  EXPECT_EQ(Find(catalogue, u"ODL2.DAT")->info.statistics.TOTAL, kStatisticsUnknown);
}

TEST_F(ScanLogCatalogueTest, OversizedRecordsAndDamagedLogsKeepTheDefaults) {
  const std::string big = Statistics(5, 5) + std::string(3000, ' ');
  // The good statistics come first so that the oversized record has something to wipe out. The
  // description of 70 characters is too long as well and leaves the field empty.
  WriteScanLog("ODL1.DAT", 1, {{4, Statistics(3, 0)}, {4, big}, {5, Description(std::u16string(70, u'd'))}});
  WriteScanLog("ODL2.DAT", 2, {{4, Statistics(4, 0)}, {5, Description(u"ok")}});
  // The second record's length lies: the walk ends there.
  std::string damaged = ReadFileBytes(ScanLog("ODL2.DAT"));
  // Offset of the second record: the 52-byte log header, the first record's 40 fixed bytes, then
  // its data. The length word lies 4 bytes further on.
  const std::uint32_t second = 52 + 40 + static_cast<std::uint32_t>(Statistics(4, 0).size());
  damaged.replace(second + 4, 4, Le32(0));
  ASSERT_TRUE(WriteFileBytes(ScanLog("ODL2.DAT"), damaged));
  ASSERT_TRUE(WriteFileBytes(ScanLog("ODL3.DAT"), "not a log"));
  ScanLogCatalogue catalogue;
  RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS | SCAN_LOG_KEEP_DOCUMENT);
  // The nine-byte file that is no log gets no entry, while the damaged log keeps its own.
  ASSERT_EQ(catalogue.entries.size(), 2u);
  const ScanLogInfo& one = Find(catalogue, u"ODL1.DAT")->info;
  // A statistics record over 2048 bytes drops what came before it.
  EXPECT_EQ(one.statistics.TOTAL, kStatisticsUnknown);
  EXPECT_EQ(one.document, nullptr);
  EXPECT_EQ(one.description[0], 0);
  const ScanLogInfo& two = Find(catalogue, u"ODL2.DAT")->info;
  // What was read before the damage is kept: the total and the document survive, but the
  // description "ok" behind the false length is not reached.
  EXPECT_EQ(two.statistics.TOTAL, 4u);
  EXPECT_NE(two.document, nullptr);
  EXPECT_EQ(two.description[0], 0);
}

TEST_F(ScanLogCatalogueTest, AMissingFolderEmptiesTheCatalogue) {
  WriteScanLog("ODL1.DAT", 1, {});
  ScanLogCatalogue catalogue;
  RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS);
  // A log without any records is still listed.
  ASSERT_EQ(catalogue.entries.size(), 1u);
  unlink(ScanLog("ODL1.DAT").c_str());
  // rmdir removes only an empty folder, so the log has to be unlinked first.
  rmdir(Path("logs/ORVEX").c_str());
  EXPECT_EQ(RefreshScanLogCatalogue(&catalogue, SCAN_LOG_STATISTICS), 1);
  EXPECT_TRUE(catalogue.entries.empty());
}

}  // namespace
}  // namespace orvex
