// The parts every monitor's channel shares: long answers kept for their
// fetch, and the component's log events turned into host messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "common/resource_chain.h"
#include "platform/modules.h"
#include "plugins/framework/event_logger.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/pending_replies.h"
#include "tests/support/byte_words.h"

namespace orvex {
namespace {

using orvex::testing::Words;

// Lets a reply's raw bytes be compared with a plain literal: each char becomes one byte, with no
// terminator added.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PendingReplyStore, IdsRunFromOneAndSkipZeroAfterTheTop) {
  CPendingReplyStore store;
  EXPECT_EQ(store.Add("a", 1, 10), 1u);
  EXPECT_EQ(store.Add("b", 1, 10), 2u);
  EXPECT_EQ(store.Add("c", 1, 10), 3u);
  // The counter holds the last id given, so from 0xFFFFFFFE the next id is 0xFFFFFFFF. The one
  // after would wrap to 0, which Add returns for a refusal, so numbering goes on at 1.
  store.SetCounterForTesting(0xFFFFFFFEu);
  EXPECT_EQ(store.Add("d", 1, 10), 0xFFFFFFFFu);
  EXPECT_EQ(store.Add("e", 1, 10), 1u);
  EXPECT_EQ(store.Add("f", 1, 0), 0u);  // no owner: nobody could fetch it
}

TEST(PendingReplyStore, OnlyTheOwnerFindsAndRemovesAnEntry) {
  CPendingReplyStore store;
  const DWORD id = store.Add("text", 4, 100);
  std::vector<std::uint8_t> bytes;
  // The wrong owner and owner 0 try first. The owner's success afterwards shows that a refused
  // Find or Remove leaves the entry in place.
  EXPECT_FALSE(store.Find(id, 101, &bytes));
  EXPECT_FALSE(store.Remove(id, 101));
  EXPECT_FALSE(store.Find(id, 0, &bytes));
  ASSERT_TRUE(store.Find(id, 100, &bytes));
  EXPECT_EQ(bytes, Bytes("text"));
  EXPECT_TRUE(store.Remove(id, 100));
  EXPECT_FALSE(store.Find(id, 100, &bytes));
  EXPECT_EQ(store.size(), 0u);
}

TEST(PendingReplyStore, ConcurrentAddsGiveDistinctIdsAndOneTakeEach) {
  CPendingReplyStore store;
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  // The vector is sized before the threads start and does not grow, so each thread can write its
  // own slice without a lock: thread 2 fills elements 1000 to 1499.
  std::vector<DWORD> ids(8 * 500);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) ids[t * 500 + i] = store.Add("x", 1, 7);
    });
  for (auto& thread : threads) thread.join();
  threads.clear();
  std::vector<DWORD> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // On sorted ids, unique returns the end just when no two neighbours are equal. With 4000
  // distinct ids, a lowest of 1 and a highest of 4000, no number was skipped either.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(sorted.front(), 1u);
  EXPECT_EQ(sorted.back(), 4000u);
  // Every id fetched by two threads at once comes out once.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      std::vector<std::uint8_t> bytes;
      // Both threads walk the same ids in the same order to make them meet on an entry. Of 8000
      // calls to Take, 4000 must succeed; a separate find and remove could hand one entry to both
      // threads.
      for (DWORD id : ids)
        if (store.Take(id, 7, &bytes)) ++taken;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken, 4000);
}

TEST(PendingReplyStore, FetchAnswersWithinTheRealReplyArea) {
  struct Case {
    const char* name;
    std::string request;
    DWORD reply_capacity;
    DWORD asker;
    DWORD status;
    std::string reply;  // expected bytes of the reply area
  };
  // Twenty bytes of text behind the two reply words need 28 bytes. An area of 40 therefore keeps
  // 12 untouched bytes, and an area of 16 has room for 8 bytes of text.
  const std::string text(20, 'z');
  const Case cases[] = {
      {"whole", Words({0, 1}), 40, 55, kStatusOk, Words({40, 8}) + text + std::string(12, '\xEE')},
      {"cut to the area", Words({0, 1}), 16, 55, kStatusOk, Words({16, 8}) + text.substr(0, 8)},
      {"head only", Words({0, 1}), 8, 55, kStatusOk, Words({8, 8})},
      {"area below 8", Words({0, 1}), 7, 55, kStatusBadArgument, std::string(7, '\xEE')},
      {"request below 8", Words({0}), 40, 55, kStatusBadArgument, std::string(40, '\xEE')},
      {"unknown id", Words({0, 9}), 16, 55, kStatusOk, Words({16}) + std::string(12, '\xEE')},
      {"other process", Words({0, 1}), 16, 56, kStatusOk, Words({16}) + std::string(12, '\xEE')},
  };
  for (const Case& c : cases) {
    // A new store for each case makes the entry's id 1 again, which is the id the requests name.
    CPendingReplyStore store;
    ASSERT_EQ(store.Add(text.data(), static_cast<DWORD>(text.size()), 55), 1u);
    // The 0xEE filling shows which bytes the answer wrote: a refused request must leave the whole
    // area as it was, and an unknown id changes the first word alone.
    std::string reply(c.reply_capacity, '\xEE');
    EXPECT_EQ(AnswerPendingFetch(&store, c.asker, c.request.data(), static_cast<DWORD>(c.request.size()),
                                 reply.data(), c.reply_capacity),
              c.status)
        << c.name;
    EXPECT_EQ(reply, c.reply) << c.name;
    // The second word is 8, the offset of the text, when the entry was found. Such an entry is
    // gone from the store even if its text was cut; after any other answer it must still be there.
    const bool fetched = c.reply.size() >= 8 && c.reply.substr(4, 4) == Words({8});
    EXPECT_EQ(store.size(), fetched ? 0u : 1u) << c.name;
  }
}

// ---- Events -----------------------------------------------------------------------

struct Shown {
  std::u16string text;
  DWORD kind, style, assumed, pid;
};
// The host callback is a plain function with no context argument, so what it sees is collected
// here. SetUp empties it before each test.
std::vector<Shown> g_shown;

DWORD ORVEX_STDCALL RecordingHost(DWORD, DWORD pid, DWORD, DWORD code, const void* in, DWORD, void*, DWORD*,
                                  DWORD* result) {
  if (code != HOST_MESSAGE) return kStatusNotHandled;
  HostMessageBlock block;
  std::memcpy(&block, in, sizeof block);
  // The text goes into a string of its own, so the record stays readable after the sender's block
  // is gone.
  g_shown.push_back({block.text, block.kind, block.style, block.assumed_answer, pid});
  if (result) *result = block.assumed_answer;
  return kStatusOk;
}

class TestLogger : public CEventLogger {
 public:
  TestLogger() : CEventLogger(4242) {}
  const EventTableRow* EventTable() const override {
    // Each row ties an event id to the kind of its message and the number of its text. The end row
    // stops the search, and the table is static because the caller keeps a pointer to it.
    static const EventTableRow rows[] = {
        {35, 0xD, 700}, {25, 1, 701}, {45, 9, 702}, {7, 1, 703}, {8, 1, 704}, {kEventTableEnd, 0, 0}};
    return rows;
  }
};

class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_shown.clear();
    SetHostCallback(ModuleId("TEVL"), &RecordingHost);
    // The texts of the table's rows are looked up in the running test program itself.
    SetResourceInstance(win::GetModuleHandleW(nullptr));
  }
  void TearDown() override { SetHostCallback(0, nullptr); }

  // One record: head, then the text at `offset` (12 unless told).
  static std::string Record(DWORD id, const std::u16string& arguments, bool terminated = true, DWORD offset = 12) {
    std::string text(reinterpret_cast<const char*>(arguments.data()), arguments.size() * 2);
    if (terminated) text.append(2, '\0');
    // Padding moves the text away from the head: offset 13 adds one byte. The test against 12
    // keeps the unsigned subtraction from wrapping for smaller offsets.
    std::string padding(offset > 12 ? offset - 12 : 0, '\0');
    // The first word counts the whole record. For "ok" that is 12 bytes of head, 4 of text and 2
    // of terminator, so 18.
    return Words({static_cast<std::uint32_t>(12 + padding.size() + text.size()), id, offset}) + padding + text;
  }
  static DWORD Log(const std::string& records) {
    TestLogger logger;
    return logger.LogEvents(records.data(), static_cast<DWORD>(records.size()));
  }
};

TEST_F(EventLoggerTest, FillsConversionsInOrderAsPlainText) {
  struct Case {
    DWORD id;
    std::u16string arguments;
    std::u16string line;
    DWORD kind;
  } cases[] = {
      {35, u"C:\\mail\\a.eml", u"Просканирован файл 'C:\\mail\\a.eml', найден вирус.", 0xD},
      {25, u"3|*.exe|Удалить|все", u"3. правило - '*.exe', 'Удалить', 'все'.", 1},
      {45, u"12|0000beef", u"Смена расположения файла 12 (handle: 0000beef).", 9},
      // A peer's conversions are text, never a format.
      {35, u"%n%s%x|%d", u"Просканирован файл '%n%s%x', найден вирус.", 0xD},
      // Too few parts leave the rest empty; too many are ignored.
      {25, u"1", u"1. правило - '', '', ''.", 1},
      {45, u"1|2|3|4", u"Смена расположения файла 1 (handle: 2).", 9},
      {7, u"ignored", u"Без аргументов, 100%% готово.", 1},
      {8, u"x", u"Обрыв в конце %", 1},
  };
  // The arguments are one string split at '|', and each part fills the next conversion:
  // "12|0000beef" gives 12 and then 0000beef. A doubled percent sign and one at the end of the
  // text stay as written.
  for (const auto& c : cases) {
    g_shown.clear();
    EXPECT_EQ(Log(Record(c.id, c.arguments)), kStatusOk);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, c.line);
    EXPECT_EQ(g_shown[0].kind, c.kind);
    EXPECT_EQ(g_shown[0].style, 0u);
    EXPECT_EQ(g_shown[0].assumed, 1u);
    EXPECT_EQ(g_shown[0].pid, 4242u);
  }
}

TEST_F(EventLoggerTest, EventsOutsideTheTableGiveNothing) {
  // An id without a row is not damage, so the status stays kStatusOk and the host gets no message.
  EXPECT_EQ(Log(Record(3, u"a") + Record(4, u"b") + Record(5, u"c") + Record(999, u"d") + Record(0xFFFFFFFF, u"")),
            kStatusOk);
  EXPECT_TRUE(g_shown.empty());
}

TEST_F(EventLoggerTest, SeveralRecordsAtAnyAlignment) {
  // The first record takes 12 + 1 + 4 = 17 bytes, so its text starts at the odd byte 13 and the
  // second head at the odd byte 17. Words and characters must be read without assuming alignment.
  EXPECT_EQ(Log(Record(35, u"x", true, 13) + Record(25, u"1|a|b|c", true, 15)), kStatusOk);
  ASSERT_EQ(g_shown.size(), 2u);
  EXPECT_EQ(g_shown[0].text, u"Просканирован файл 'x', найден вирус.");
  EXPECT_EQ(g_shown[1].text, u"1. правило - 'a', 'b', 'c'.");
}

TEST_F(EventLoggerTest, DamagedRecordsStopWithAStatus) {
  const std::string good = Record(35, u"ok");
  std::string big_size = Record(35, u"x");
  // Byte 0 is the low byte of the size, so this 16-byte record now claims 100 bytes. Byte 8,
  // changed further down, is the low byte of the text's offset.
  big_size[0] = 100;
  std::string small_size = Words({8, 35, 12});
  std::string offset_past = Record(35, u"x");
  offset_past[8] = 60;
  std::string offset_in_head = Record(35, u"x");
  offset_in_head[8] = 4;
  struct Case {
    const char* name;
    std::string records;
  } cases[] = {
      {"size past the data", good + big_size},
      {"size below the head", good + small_size},
      {"short tail", good + std::string(11, '\x01')},
      {"offset past the record", good + offset_past},
      {"offset inside the head", good + offset_in_head},
      {"unterminated text", good + Record(35, u"no end", false)},
      {"zero size", good + Words({0, 35, 12})},
  };
  // The good record in front shows that the walk handles what it can before it stops. A size of
  // zero must count as damage, since it would never move the walk forward.
  for (const Case& c : cases) {
    g_shown.clear();
    EXPECT_EQ(Log(c.records), kStatusBadArgument) << c.name;
    EXPECT_EQ(g_shown.size(), 1u) << c.name;  // the good record before it
  }
  g_shown.clear();
  EXPECT_EQ(Log(""), kStatusOk);
  EXPECT_TRUE(g_shown.empty());
}

TEST_F(EventLoggerTest, LongLinesAreCut) {
  // The argument alone is longer than a line may be. The cut leaves kEventLineChars - 1
  // characters, with one place kept for the terminator.
  const std::u16string argument(3000, u'я');
  EXPECT_EQ(Log(Record(35, argument)), kStatusOk);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_EQ(g_shown[0].text.size(), static_cast<std::size_t>(kEventLineChars - 1));
}

}  // namespace
}  // namespace orvex
