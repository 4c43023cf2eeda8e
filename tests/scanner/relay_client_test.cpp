// The relay client against a peer on the real transport that records each
// RELAY_REQUEST and answers with the reply the test scripted: the request
// bytes of every sub-command, replies that point past their end, and the
// client without a transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/scan_channel.h"
#include "common/transport.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/relay_client.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"
#include "tests/support/byte_words.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::WideBytes;
using testing::WordAt;
using testing::Words;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// ---- The peer: args record file, reply file, file-copy record, ready file.
// Each request goes to the record as {u32 length, bytes}; the reply is the
// reply file's bytes (cut to the capacity). A submission's file, named by
// its path, is copied to the file-copy record while the request is served.
std::string g_record, g_reply, g_files;

DWORD Serve(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  // Only relay requests are recorded, so other traffic on the channel does not disturb the count
  // that LastRequest checks.
  if (code != RELAY_REQUEST) return 0;
  std::string request(static_cast<const char*>(data), length);
  if (FILE* f = std::fopen(g_record.c_str(), "ab")) {
    std::fwrite(&length, 4, 1, f);
    std::fwrite(data, 1, length, f);
    std::fclose(f);
  }
  // The word at byte 4 is the sub-command, 2 for a submission, and the word at byte 36 is the
  // offset of the path, 0 when there is none.
  if (WordAt(request, 4) == 2 && WordAt(request, 36) != 0) {
    std::u16string path;
    for (std::size_t at = WordAt(request, 36); at + 2 <= request.size(); at += 2) {
      char16_t c;
      // The path follows the key text without padding and may start at an odd offset, so its
      // characters are copied out and not read in place.
      std::memcpy(&c, request.data() + at, 2);
      if (c == 0) break;
      path.push_back(c);
    }
    // The prefix marks a scrambled file and is not part of its name on disk.
    if (path.rfind(u"?c?", 0) == 0) path.erase(0, 3);
    // Has to happen before the reply: the client deletes its temporary file once the call is over.
    testing::WriteFileBytes(g_files, ReadFileBytes(win::WindowsToLinuxPath(path)));
  }
  const std::string answer = ReadFileBytes(g_reply);
  std::memcpy(reply, answer.data(), answer.size() < capacity ? answer.size() : capacity);
  return 0;
}

// Runs in its own process. The ready file is written only after the endpoint exists, so the test
// does not try to connect too early.
ORVEX_TEST_CHILD(scripted_relay_peer) {
  g_record = args.at(0);
  g_reply = args.at(1);
  g_files = args.at(2);
  TransportEndpoint* endpoint = TransportCreate(kScanModuleId, kScanClientId, 0, 0, Serve, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  testing::WriteFileBytes(args.at(3), "ready");
  // The parent's id changes when the test process ends, so a peer left behind notices it within
  // about a tenth of a second, closes its endpoint and exits.
  const pid_t parent = getppid();
  while (getppid() == parent) usleep(100000);
  TransportClose(endpoint);
  return 0;
}

// Connects a client to a scripted peer process through the real transport. Each test writes a
// reply, calls the client and compares the recorded request bytes.
class RelayClientTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Path("temp"));
    peer_ = testing::StartChild("scripted_relay_peer",
                                {Path("requests.bin"), Path("reply.bin"), Path("file.bin"), Path("ready")});
    ASSERT_GT(peer_, 0);
    // Waits for the peer's ready file before opening the sending side, because the receiving
    // endpoint must be there first.
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(Path("ready")); }, 10000));
    endpoint_ = TransportCreate(kScanClientId, kScanModuleId, 0, kScanChannelInline, nullptr, kScanChannelAckTimeout,
                                TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
    ASSERT_NE(endpoint_, nullptr);
    client_.SetTransport(endpoint_);
  }
  void TearDown() override {
    // The client holds the endpoint's pointer and outlives this method, so it is detached before
    // the endpoint is closed.
    client_.SetTransport(nullptr);
    if (endpoint_) TransportClose(endpoint_);
    testing::ChildGuard guard(peer_);
    for (GuestAddress a : guest_) GuestSpace::Instance().Release(a);
    RootedTest::TearDown();
  }
  // The peer reads this file anew for each request, so one reply serves all calls until the next
  // one is written.
  void Reply(const std::string& bytes) { ASSERT_TRUE(WriteFileBytes(Path("reply.bin"), bytes)); }
  // The requests recorded since the last call.
  std::vector<std::string> Requests() {
    // The peer closes the record before it answers, so a request is complete here once the
    // client's call has returned. Removing the file makes the next call start from nothing.
    const std::string all = ReadFileBytes(Path("requests.bin"));
    fs::remove(Path("requests.bin"));
    std::vector<std::string> requests;
    for (std::size_t at = 0; at + 4 <= all.size();) {
      const std::uint32_t n = WordAt(all, at);
      requests.push_back(all.substr(at + 4, n));
      at += 4 + n;
    }
    return requests;
  }
  // Also checks that the client sent exactly one request since the last look, so a missing or
  // repeated one fails the test.
  std::string LastRequest() {
    std::vector<std::string> r = Requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? std::string() : r.back();
  }
  GuestAddress Guest(const std::string& bytes) {
    // The extra byte keeps the allocation above zero for an empty string. TearDown releases the
    // block, so the address stays good for the whole test.
    const GuestAddress a = GuestSpace::Instance().Allocate(static_cast<std::uint32_t>(bytes.size() + 1),
                                                           GuestProtection::kReadWrite);
    std::memcpy(GuestSpace::Instance().HostPointer(a, 1), bytes.data(), bytes.size());
    guest_.push_back(a);
    return a;
  }

  pid_t peer_ = -1;
  TransportEndpoint* endpoint_ = nullptr;
  CRelayClient client_;
  std::vector<GuestAddress> guest_;
};

// Each request starts with its own total length and the sub-command number, and texts are given by
// their offset from the start of the request.
TEST_F(RelayClientTest, EachSubCommandSendsItsRecord) {
  Reply(Words({20, 2, 0, 0, 0}));
  EXPECT_EQ(client_.QuerySubmitMode(nullptr), 2u);
  EXPECT_EQ(LastRequest(), Words({12, 1, 0}));
  EXPECT_EQ(client_.QuerySubmitMode(u""), 2u);
  EXPECT_EQ(LastRequest(), Words({12, 1, 0}));
  EXPECT_EQ(client_.QuerySubmitMode(u"C:\\a"), 2u);
  // Four characters and a terminator take 10 bytes after the 12 of the header, which gives 22. A
  // null or empty path sends offset 0 and no text.
  EXPECT_EQ(LastRequest(), Words({22, 1, 12}) + WideBytes(u"C:\\a"));

  Reply(Words({8, 0}));
  EXPECT_EQ(client_.QueryKey("abc", 0, 0), 0u);
  // The key starts at 16 and its length of 3 leaves out the terminator, although that byte is
  // sent: 16 + 3 + 1 = 20.
  EXPECT_EQ(LastRequest(), Words({20, 3, 16, 3}) + "abc" + '\0');
  EXPECT_EQ(client_.NotifySample(5, 0), 0u);
  EXPECT_EQ(LastRequest(), Words({16, 4, 5, 0}));
  EXPECT_EQ(client_.DiscardSample(6, 0), 0u);
  EXPECT_EQ(LastRequest(), Words({16, 5, 6, 0}));
  const std::uint32_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(client_.SetSampleState(7, five, 0), 0u);
  EXPECT_EQ(LastRequest(), Words({32, 8, 7, 1, 2, 3, 4, 5}));

  Reply(Words({12, 1, 77}));
  std::uint32_t handle = 0;
  EXPECT_EQ(client_.FindSampleByKey("k", 0, &handle, 0), 1u);
  EXPECT_EQ(handle, 77u);
  EXPECT_EQ(LastRequest(), Words({18, 6, 16, 1}) + "k" + '\0');
  // With a result of 0 the handle in the reply is not taken over: the caller keeps 77 and does not
  // see 78.
  Reply(Words({12, 0, 78}));
  EXPECT_EQ(client_.FindSampleByKey("k", 0, &handle, 0), 0u);
  EXPECT_EQ(handle, 77u);
  // Drops the request just recorded, so that the next LastRequest finds a single one.
  Requests();

  // A status: the caller's capacity is asked for, cut to 80; none without
  // a text area.
  std::string status = Words({125, 0, 44, 3, 10, 11, 12, 13, 14, 15, 16}) + "KEY";
  // The 44 header bytes, the 80 of the text area and one more make 125; resize fills the rest with
  // zeros.
  status.resize(125);
  Reply(status);
  char text[200];
  // The length goes in as the capacity of the text area and comes back as the length of the text
  // without its terminator.
  std::uint32_t length = 200, v[7] = {};
  std::uint32_t* cells[7] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]};
  EXPECT_EQ(client_.GetSampleStatus(9, text, &length, cells, 0), 0u);
  EXPECT_EQ(LastRequest(), Words({16, 7, 9, 80}));
  EXPECT_STREQ(text, "KEY");
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(v[0], 10u);
  EXPECT_EQ(v[6], 16u);
  EXPECT_EQ(client_.GetSampleStatus(9, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(LastRequest(), Words({16, 7, 9, 0}));

  // The word 12 is the offset of the value's record {tag, length, data offset}, whose data lies at
  // 24. The total of 35 is 24 plus the capacity of 10 plus one.
  Reply(Words({35, 0, 12, 0x4002, 4, 24}) + Words({4242}));
  std::uint32_t value = 0;
  // The buffer's length has two roles: going in it is the capacity that is sent to the peer,
  // coming out it is the number of bytes received.
  SampleValueBuffer buffer{0, 10, &value};
  EXPECT_EQ(client_.GetSampleValue(9, 2, &buffer, 0), 0u);
  EXPECT_EQ(LastRequest(), Words({20, 9, 9, 2, 10}));
  EXPECT_EQ(buffer.tag, 0x4002u);
  EXPECT_EQ(buffer.length, 4u);
  EXPECT_EQ(value, 4242u);
}

TEST_F(RelayClientTest, ASubmissionCarriesTextPathItemsAndTheAttachmentNameAlone) {
  Reply(Words({20, 0, 31, 32, 33}));
  // Of this display text only the value of %ATTACH may leave: the container's name and the size
  // are dropped, and the item's length shrinks to that of att.txt.
  const std::u16string display = u"box.mbx%ATTACH=\"att.txt\"%SIZE=3";
  SampleItem items[2] = {
      {0x89001, static_cast<std::uint32_t>(display.size() * 2), Guest(WideBytes(display, false))},
      {0x84002, 4, Guest(Words({0x55}))},
  };
  std::uint32_t out1 = 0, out3 = 0;
  // The second output is null, and the other two must still receive their own words, 31 and 33.
  EXPECT_EQ(client_.SubmitObject("thekey", 0, 7, 8, 9, items, 2, u"C:\\x", &out1, nullptr, &out3, 0), 0u);
  EXPECT_EQ(out1, 31u);
  EXPECT_EQ(out3, 33u);
  const std::string r = LastRequest();
  const std::string name = WideBytes(u"att.txt", false);
  // The parts follow each other without padding: the key at 40, the path at 47, the two 12-byte
  // items at 57 and their values at 81. With 14 bytes of name and a 4-byte value the request is 99
  // long.
  const std::uint32_t path_at = 40 + 7, items_at = path_at + 10, values_at = items_at + 24;
  const std::string expected = Words({values_at + static_cast<std::uint32_t>(name.size()) + 4, 2, 40, 6, 7, 8, 9,
                                      items_at, 2, path_at}) +
                               "thekey" + '\0' + WideBytes(u"C:\\x") +
                               Words({0x89001, static_cast<std::uint32_t>(name.size()), values_at}) +
                               Words({0x84002, 4, values_at + static_cast<std::uint32_t>(name.size())}) + name +
                               Words({0x55});
  EXPECT_EQ(r, expected);

  // Items that do not fit end the list; the request stays within 2,088.
  const std::string big(1500, 'v');
  // The first item brings the request to 40 + 12 + 1500 = 1552 bytes; the second would need
  // another 1512 and pass the limit.
  SampleItem many[2] = {{0x8010, 1500, Guest(big)}, {0x8011, 1500, Guest(big)}};
  EXPECT_EQ(client_.SubmitObject("", 0, 0, 0, 0, many, 2, nullptr, nullptr, nullptr, nullptr, 0), 0u);
  const std::string cut = LastRequest();
  EXPECT_EQ(WordAt(cut, 8), 0u);
  // The count tells how many items were really sent, not how many the caller passed.
  EXPECT_EQ(WordAt(cut, 32), 1u);
  EXPECT_EQ(WordAt(cut, 36), 0u);
  EXPECT_EQ(cut.size(), 40u + 12 + 1500);
  EXPECT_EQ(WordAt(cut, 0), cut.size());
}

TEST_F(RelayClientTest, SubmitBufferSendsAScrambledFileAndLeavesTheCallersBuffer) {
  // The scrambling is done for the file only, so the caller must find the same bytes in the buffer
  // after the call.
  Reply(Words({20, 0, 1, 0, 0}));
  std::string data = "the caller's bytes";
  const std::string before = data;
  EXPECT_EQ(client_.SubmitBuffer("k", 0, 0, 0, 0, nullptr, 0, data.data(), static_cast<std::uint32_t>(data.size()),
                                 nullptr, nullptr, nullptr, 0),
            0u);
  EXPECT_EQ(data, before);
  const std::string r = LastRequest();
  ASSERT_NE(WordAt(r, 36), 0u);
  EXPECT_EQ(r.substr(WordAt(r, 36), 6), WideBytes(u"?c?", false));
  // This is the peer's copy, taken while the request was served; the client's own file is already
  // gone by now.
  std::string on_disk = ReadFileBytes(Path("file.bin"));
  for (char& c : on_disk) c = static_cast<char>(c ^ kTempXorByte);
  EXPECT_EQ(on_disk, before);
  EXPECT_TRUE(fs::is_empty(Path("temp"))) << "the temporary file is deleted";
  // Without data no path is sent.
  EXPECT_EQ(client_.SubmitBuffer("k", 0, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(WordAt(LastRequest(), 36), 0u);
}

TEST_F(RelayClientTest, AnObjectOfTheSessionGoesThroughAScrambledCopy) {
  Reply(Words({20, 0, 1, 0, 0}));
  ASSERT_TRUE(WriteFileBytes(Path("object.bin"), "object bytes"));
  auto session = std::make_unique<ScanSession>();
  // Cleared before InitSessionState, so fields that it does not set are zero.
  std::memset(static_cast<void*>(session.get()), 0, sizeof(ScanSession));
  InitSessionState(session.get());
  const std::u16string path = u"?X?" + win::LinuxToWindowsPath(Path("object.bin"));
  // The token in the last argument names the session, which lets the client open the object behind
  // its "?X?" path and send a scrambled copy.
  EXPECT_EQ(client_.SubmitObject("k", 0, 0, 0, 0, nullptr, 0, path.c_str(), nullptr, nullptr, nullptr,
                                 SessionToken(session.get())),
            0u);
  const std::string r = LastRequest();
  EXPECT_EQ(r.substr(WordAt(r, 36), 6), WideBytes(u"?c?", false));
  std::string on_disk = ReadFileBytes(Path("file.bin"));
  for (char& c : on_disk) c = static_cast<char>(c ^ kTempXorByte);
  EXPECT_EQ(on_disk, "object bytes");
  EXPECT_TRUE(fs::is_empty(Path("temp")));
  // Without a context the path goes as it is.
  EXPECT_EQ(client_.SubmitObject("k", 0, 0, 0, 0, nullptr, 0, path.c_str(), nullptr, nullptr, nullptr, 0), 0u);
  const std::string plain = LastRequest();
  // Without a session the client does not open the object, and the prefix is sent along with the
  // path.
  EXPECT_EQ(plain.substr(WordAt(plain, 36), path.size() * 2), WideBytes(path, false));
  ClearSession(session.get());
}

TEST_F(RelayClientTest, TextsAndValuesOutsideTheReplyAreEmpty) {
  // The text would run from 120 to 170 in a reply of 125 bytes. The filler "z" would show up in
  // the result if any of it were copied.
  std::string status = Words({125, 0, 120, 50, 1, 2, 3});
  status.resize(125, 'z');
  Reply(status);
  char text[80] = "old";
  std::uint32_t length = 80;
  EXPECT_EQ(client_.GetSampleStatus(1, text, &length, nullptr, 0), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(length, 0u);

  std::uint8_t area[16];
  struct Case {
    std::string reply;
    std::uint32_t tag, length;
  };
  // In the last case the length plus the offset 24 would wrap to 8 in 32 bits, so a plain check of
  // the sum would not notice it. The expected length is the capacity of 16, all of which the reply
  // holds.
  const Case cases[] = {
      {Words({41, 0, 900}), 0, 0},                          // the record past the end
      {Words({41, 0, 12, 0x8001, 10, 4000}), 0x8001, 0},    // the data past the end
      {Words({41, 0, 12, 0x8001, 0xFFFFFFF0u, 24}) + "abcdefghijklmnop", 0x8001, 16},  // length cut to capacity
  };
  for (const Case& c : cases) {
    Reply(c.reply);
    std::memset(area, 0x55, sizeof(area));
    SampleValueBuffer buffer{0, 16, area};
    EXPECT_EQ(client_.GetSampleValue(1, 1, &buffer, 0), 0u);
    // The tag is delivered even when the data is refused, as in the second case; it stays 0 when
    // the record itself lies outside the reply.
    EXPECT_EQ(buffer.tag, c.tag);
    EXPECT_EQ(buffer.length, c.length);
  }
}

TEST_F(RelayClientTest, ATextValueEndsWithItsTerminatorInsideTheCapacity) {
  struct Case {
    std::uint32_t tag;
    std::string data;
    std::uint32_t capacity;
    std::string kept;  // the area's bytes up to the capacity
  };
  // A text gives up room for its terminator: four bytes hold "abc" and a zero, six bytes hold two
  // wide characters and a wide zero. A shorter text leaves the rest of the area as it was.
  const Case cases[] = {
      {0x8001, "abcdefghij", 4, std::string("abc") + '\0'},
      {0x9001, WideBytes(u"abcd", false), 6, WideBytes(u"ab")},
      {0x8001, "ab", 8, std::string("ab") + '\0' + std::string(5, 'U')},
      {0x4001, "wxyz", 4, "wxyz"},  // not a text: no terminator
  };
  for (const Case& c : cases) {
    Reply(Words({c.capacity + 25, 0, 12, c.tag, static_cast<std::uint32_t>(c.data.size()), 24}) + c.data);
    char area[16];
    std::memset(area, 'U', sizeof(area));
    SampleValueBuffer buffer{0, c.capacity, area};
    EXPECT_EQ(client_.GetSampleText(1, 1, &buffer, 0), 0u);
    EXPECT_EQ(std::string(area, c.capacity), c.kept) << c.data;
    // Nothing may be written past the capacity, so the filler behind it must be intact.
    EXPECT_EQ(std::string(area + c.capacity, sizeof(area) - c.capacity), std::string(16 - c.capacity, 'U'));
  }
}

// Without a transport the calls fail at once. The failure value depends on the call: the mode and
// the key search answer 0, the others 1, and the handle keeps its old value of 5.
TEST(RelayClientAlone, WithoutATransportNothingIsSent) {
  CRelayClient client;
  std::uint32_t handle = 5;
  EXPECT_EQ(client.QuerySubmitMode(u"C:\\a"), 0u);
  EXPECT_EQ(client.FindSampleByKey("k", 0, &handle, 0), 0u);
  EXPECT_EQ(handle, 5u);
  EXPECT_EQ(client.QueryKey("k", 0, 0), 1u);
  EXPECT_EQ(client.NotifySample(1, 0), 1u);
  EXPECT_EQ(client.DiscardSample(1, 0), 1u);
  EXPECT_EQ(client.SubmitObject("k", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 1u);
  EXPECT_EQ(client.GetSampleStatus(1, nullptr, nullptr, nullptr, 0), 1u);
  SampleValueBuffer buffer{0, 0, nullptr};
  EXPECT_EQ(client.GetSampleValue(1, 1, &buffer, 0), 1u);
}

// The capacity includes the terminator, so 4 leaves room for three characters and 1 gives an empty
// text. With zero or a negative capacity nothing is written and the old text stays.
TEST(CopyAnsiStringTest, CopiesWithinTheCapacity) {
  struct Case {
    const char* source;
    int capacity;
    const char* result;
  };
  const Case cases[] = {{"abcdef", 4, "abc"}, {"ab", 4, "ab"}, {"abc", 4, "abc"}, {"abcd", 4, "abc"},
                        {"abc", 0, "keep"}, {"abc", -1, "keep"}, {"x", 1, ""}};
  for (const Case& c : cases) {
    char out[8] = "keep";
    CopyAnsiString(out, c.source, c.capacity);
    EXPECT_STREQ(out, c.result) << c.source << " " << c.capacity;
  }
}

}  // namespace
}  // namespace orvex
