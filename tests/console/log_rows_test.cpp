/*
 * Checks how raw log bytes become rows and items, and in which order the rows are shown. Small
 * helpers build records as strings, the parsers get them as byte vectors, and an offset or size
 * that leaves the data must give an empty text or a refusal. The file test writes a log through
 * one handle while a second handle reads it back by row.
 */
#include "console/log_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "plugins/framework/record_log.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Text(const std::u16string& t, bool terminated = true) {
  return std::string(reinterpret_cast<const char*>(t.c_str()), (t.size() + (terminated ? 1 : 0)) * 2);
}

TEST(LogRows, EventRecordOffsetsAreCheckedAndTextsCutAtTheDataEnd) {
  struct Case {
    const char* what;
    std::string data;
    std::u16string text, user;
    std::uint32_t flags;
  };
  // The three words are text offset, flags and user offset. In the first case the text fills bytes
  // 12 to 17, two letters and a terminator, so the user starts at 12 + 6 = 18. With a text offset
  // of 8 the third word is already text and must not be read as an offset.
  const Case cases[] = {
      {"as written", Le32(12) + Le32(8) + Le32(12 + 6) + Text(u"ab") + Text(u"me"), u"ab", u"me", 8},
      {"text offset 8: no user word", Le32(8) + Le32(0) + Text(u"ab"), u"ab", u"", 0},
      {"text past the end", Le32(400) + Le32(0) + Le32(12) + Text(u"ab"), u"", u"ab", 0},
      {"text without terminator", Le32(12) + Le32(0) + Le32(100) + Text(u"abc", false), u"abc", u"", 0},
      {"user at the last two bytes", Le32(12) + Le32(0) + Le32(14) + Text(u"a"), u"a", u"", 0},
      {"too short", Le32(12), u"", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EventRow row = ParseEventRecord(Bytes(c.data));
    EXPECT_EQ(row.text, c.text);
    EXPECT_EQ(row.user, c.user);
    EXPECT_EQ(row.flags, c.flags);
  }
  EXPECT_EQ(EventImage(0), 0);
  EXPECT_EQ(EventImage(0x10), 2);
  EXPECT_EQ(EventImage(0x08), 1);
  // When both bits are set, 0x08 wins over 0x10.
  EXPECT_EQ(EventImage(0x18), 1);
}

TEST(LogRows, AThreatBlockThatReachesOutsideGivesNoItems) {
  ResultItem item{};
  item.object = u"C:\\x";
  item.infection = u"EICAR";
  ResultBlock* block = PackResultBlock(&item, 1, nullptr, 0, 0, 2);
  ASSERT_NE(block, nullptr);
  std::vector<std::uint8_t> data(reinterpret_cast<std::uint8_t*>(block),
                                 reinterpret_cast<std::uint8_t*>(block) + block->total_size);
  std::free(block);
  std::vector<ResultItem> items;
  ASSERT_TRUE(ThreatItems(data, &items));
  EXPECT_EQ(std::u16string(items[0].infection), u"EICAR");
  // The block's own total_size now claims four bytes more than there are, so the block is refused
  // as a whole.
  data.resize(data.size() - 4);
  EXPECT_FALSE(ThreatItems(data, &items));
  EXPECT_FALSE(ThreatItems({1, 2, 3}, &items));
}

class LogRowsFileTest : public orvex::testing::RootedTest {};

TEST_F(LogRowsFileTest, RowsShowTheNewestFirstAndLargeRecordsAreReadWhole) {
  const std::u16string path = win::LinuxToWindowsPath(Path("warnlog.dat"));
  RecordLogFile* writer = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE);
  ASSERT_NE(writer, nullptr);
  const std::string big(5000, 'b');
  AppendRecord(writer, 1, 2, "old", 3, nullptr, kNoSerial, nullptr);
  AppendRecord(writer, 1, 2, big.data(), static_cast<std::uint32_t>(big.size()), nullptr, kNoSerial, nullptr);
  RecordLog* log = OpenRecordLog(path.c_str(), RECORD_LOG_INDEX);
  ASSERT_NE(log, nullptr);
  const std::uint32_t rows = GetIndexedRecordCount(log);
  LogRecord record;
  ASSERT_TRUE(ReadLogRecord(log, PositionOfRow(rows, 0), &record));
  EXPECT_EQ(record.data.size(), big.size());
  ASSERT_TRUE(ReadLogRecord(log, PositionOfRow(rows, 1), &record));
  EXPECT_EQ(std::string(record.data.begin(), record.data.end()), "old");
  // Two records take positions 0 and 1, so 2 is the first one outside.
  EXPECT_FALSE(ReadLogRecord(log, 2, &record));
  // The 9 shows that the count is really written. A null log also sets the total to zero.
  win::DWORD all = 0, deleted = 9;
  EXPECT_EQ(GetLogCounts(log, &all, &deleted), 1);
  EXPECT_EQ(all, 2u);
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(GetLogCounts(nullptr, &all, &deleted), 0);
  EXPECT_EQ(all, 0u);
  CloseRecordLog(log);
  CloseRecordLog(writer);
}

}  // namespace
}  // namespace orvex::console
