// svc_sgrd loaded into this process with a host of the test's, and the
// scan library's end of the channel ('SGR2') played by the test over the
// real transport: what each message does, and that nothing a peer sends
// can crash the module.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "common/string_blocks.h"
#include "common/transport.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/sgrd/sgrd_channel.h"
#include "plugins/sgrd/sgrd_exchange.h"
#include "plugins/sgrd/sgrd_settings.h"
#include "tests/support/byte_words.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_probe.h"
#include "tests/support/service_module_test.h"
#include "tests/support/test_root.h"

namespace orvex::sgrd {
namespace {

using orvex::testing::Key;
using orvex::testing::RootedTest;
using orvex::testing::WriteText;
using orvex::testing::Words;
using orvex::testing::WideBytes;
using orvex::testing::WordAt;

// Exercises the module from both of its sides at once. The fixture loads it with TestHost as its
// host and then opens the peer end of its channel; the tests push messages through Send or
// operations through Call, and look at the reply, at the registry and at what TestHost noted in
// Host. Messages sent without a reply area are followed by WaitFor, because nothing comes back to
// show that the module has handled them.
constexpr DWORD kSgrdId = ModuleId("SGRD");

// 0 when the fetch of the id got nothing back, 1 when it got the text, 2
// when it could not ask.
int FetchFromChild(const std::vector<std::string>& args) {
  // The peer id comes first, so the child stands at the same end as the fixture's peer_, which the
  // test closes beforehand.
  TransportEndpoint* peer = TransportCreate(kSgrdChannelPeerId, kSgrdChannelOwnId, 0, 0, nullptr, 2000, TRANSPORT_SENDER);
  if (!peer) return 2;
  const std::string request = Words({0, static_cast<std::uint32_t>(std::stoul(args.at(0)))});
  std::string reply(256, '\0');
  const DWORD status = TransportSend(peer, SGRD_MSG_FETCH_TEXT, request.data(), 8, reply.data(), 256, 0);
  TransportClose(peer);
  // A failed send is kept apart from an empty answer, or the test would pass with a child that
  // never reached the module.
  if (status != 0) return 2;
  // The second reply word is the offset of the text: 8, just past the two head words, when there
  // is one, and 0 when the id gave nothing.
  return WordAt(reply, 4) == 8 ? 1 : 0;
}
// Registered while static objects are built, so the name is known before RunChild asks for it; the
// two strings have to match.
const orvex::testing::ChildRegistration kFetchChild("sgrd_fetch_from_child", &FetchFromChild);

struct Host {
  std::mutex lock;
  std::vector<DWORD> codes;
  std::vector<std::pair<std::u16string, DWORD>> messages;  // text, kind
  std::vector<DWORD> message_pids;
  std::vector<std::u16string> reported;  // object records of HOST_REPORT_RESULTS
  std::vector<DWORD> report_kinds, report_pids;
  std::vector<DWORD> statistics;
  std::vector<std::u16string> status_texts;
  std::vector<std::vector<std::uint8_t>> published;
  std::vector<std::uint8_t> relayed;
  DWORD database = 7;
};
// The callback is a plain function with no object of its own and reaches the fixture's record
// through this pointer. It must point to a live Host for as long as the module can call.
Host* g_host = nullptr;

DWORD ORVEX_STDCALL TestHost(DWORD, DWORD pid, DWORD, DWORD code, const void* in, DWORD in_length, void* out,
                             DWORD* out_length, DWORD* result) {
  Host& h = *g_host;
  // Held for the whole call, so that a waiting test sees a record together with its pid or kind.
  std::lock_guard<std::mutex> hold(h.lock);
  h.codes.push_back(code);
  switch (code) {
    case HOST_MESSAGE: {
      HostMessageBlock block;
      std::memcpy(&block, in, sizeof block);
      h.messages.push_back({block.text, block.kind});
      h.message_pids.push_back(pid);
      if (result) *result = block.assumed_answer;
      return 0;
    }
    case HOST_REPORT_RESULTS: {
      HostReportBlock block;
      std::memcpy(&block, in, sizeof block);
      // One entry per item: a report of three items adds three objects but one kind and one pid.
      for (DWORD i = 0; i < block.count; ++i) h.reported.push_back(block.items[i].object);
      h.report_kinds.push_back(block.report_kind);
      h.report_pids.push_back(pid);
      return 0;
    }
    case HOST_STATISTICS:
      h.statistics.push_back(InputWord(in, 0));
      return 0;
    case HOST_STATUS_TEXT:
      h.status_texts.push_back(static_cast<const WCHAR*>(in));
      return 0;
    case HOST_PUBLISH_STATUS:
      h.published.emplace_back(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + in_length);
      return 0;
    case HOST_ENGINE_INFO: {
      EngineInfo info{};
      info.version = h.database;
      const std::u16string text = u"7.0.1";
      // The length counts the terminator: five characters and the null make 12 bytes.
      std::memcpy(info.version_text, text.c_str(), (text.size() + 1) * 2);
      if (out && out_length && *out_length >= sizeof info) std::memcpy(out, &info, sizeof info);
      return 0;
    }
    case HOST_RELAY: {
      const auto* bytes = static_cast<const std::uint8_t*>(in);
      h.relayed.assign(bytes, bytes + in_length);
      return 0;
    }
    default:
      return 0;
  }
}

class SgrdChannelTest : public testing::ServiceModuleTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    host_ = std::make_unique<Host>();
    g_host = host_.get();
    InitReply reply;
    // A fatal failure inside a helper leaves only the helper; the wrapper makes it end SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(LoadModule(ORVEX_SGRD_PLUGIN, kSgrdId, &TestHost, &reply));
    EXPECT_EQ(reply.size, 8u);
    EXPECT_EQ(reply.status_block_size, 1072u);
    peer_ = TransportCreate(kSgrdChannelPeerId, kSgrdChannelOwnId, 0, 0, nullptr, 2000, TRANSPORT_SENDER);
    ASSERT_NE(peer_, nullptr);
  }
  // Runs after a failed SetUp too, hence the check of peer_. The module is unloaded before g_host
  // is cleared, since until then it can still call TestHost.
  void TearDown() override {
    if (peer_) TransportClose(peer_);
    UnloadModule();
    g_host = nullptr;
    RootedTest::TearDown();
  }
  // One message; the reply area's first word is its size, as the library
  // writes it.
  DWORD Send(DWORD number, const std::string& data, std::string* reply = nullptr, DWORD capacity = 0) {
    // Zero filled, so words the module leaves alone read as 0. An area under 4 bytes has no room
    // for the size word.
    std::string area(capacity, '\0');
    if (capacity >= 4) std::memcpy(area.data(), &capacity, 4);
    // From a thread of its own: the module's presence on the channel is
    // held by the thread that initialised it, this one, and a thread
    // never waits out a mutex it holds itself.
    DWORD status = 0xFFFFFFFF;
    std::thread sender([&] {
      // Numbers below 0x100 are turned into channel codes; anything larger goes out as it is. With
      // no capacity there is no area and the send asks for no reply.
      status = TransportSend(peer_, number < 0x100 ? SgrdMessageCode(number) : number, data.data(),
                             static_cast<DWORD>(data.size()), capacity ? area.data() : nullptr, capacity,
                             capacity ? 0 : SEND_NO_REPLY);
    });
    sender.join();
    if (reply) *reply = area;
    return status;
  }
  // A block of `count` items named "a.eml", "b.eml", ...
  static std::string Block(int count, const std::u16string& name_tail = u"") {
    // The names are complete before the items take c_str() pointers into them; growing the vector
    // afterwards could move the strings.
    std::vector<std::u16string> names;
    for (int i = 0; i < count; ++i) names.push_back(u"%NAME=" + std::u16string(1, u'a' + i) + name_tail + u".eml");
    std::vector<ResultItem> items;
    for (const auto& n : names) items.push_back({n.c_str(), u"@INFECT=EICAR-Test-File", u"%INFECTED=", -1, {}});
    ResultBlock* block = PackResultBlock(items.data(), count, nullptr, 0, 0, kResultCollectStrings);
    std::string bytes(reinterpret_cast<const char*>(block), block->total_size);
    std::free(block);
    return bytes;
  }
  // Reads an inline reply: word 8 is the length in bytes with the terminator, and the text starts
  // at 16. A length of 20 gives 20 / 2 - 1 = 9 characters. The length must be at least 2, because
  // the subtraction is unsigned.
  std::u16string ReplyText(const std::string& reply) const {
    const DWORD bytes = WordAt(reply, 8);
    std::u16string text(bytes / 2 - 1, u'\0');
    std::memcpy(text.data(), reply.data() + 16, text.size() * 2);
    return text;
  }
  // Polls up to 400 times, 10 ms apart, about four seconds in all. The predicate runs with the
  // host's lock held, so it must not take that lock itself; the lock is let go before the sleep so
  // that TestHost can get in.
  template <class F>
  bool WaitFor(F done) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> hold(host_->lock);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<Host> host_;
  TransportEndpoint* peer_ = nullptr;
};

// The reply's head is four words: area size, pending id, text length in bytes, text offset. Id 0
// with offset 16 means the text follows; a nonzero id with offset 0 means it has to be fetched
// with message 1.
TEST_F(SgrdChannelTest, ResultsThatFitComeBackInlineAndOneByteMoreIsPending) {
  // The joined text of one item, measured inline with a large area.
  std::string reply;
  ASSERT_EQ(Send(4, Block(1), &reply, 4096), 0u);
  EXPECT_EQ(WordAt(reply, 0), 4096u);
  EXPECT_EQ(WordAt(reply, 4), 0u);
  EXPECT_EQ(WordAt(reply, 12), 16u);
  const DWORD bytes = WordAt(reply, 8);
  const std::u16string text = ReplyText(reply);
  EXPECT_NE(text.find(u"a.eml"), std::u16string::npos);
  // The terminator counts as part of the text, so 16 + bytes is the smallest area that holds it
  // inline.
  EXPECT_EQ(bytes, (text.size() + 1) * 2);

  // Exactly fitting: inline.
  ASSERT_EQ(Send(4, Block(1), &reply, 16 + bytes), 0u);
  EXPECT_EQ(WordAt(reply, 4), 0u);
  EXPECT_EQ(WordAt(reply, 12), 16u);
  EXPECT_EQ(ReplyText(reply), text);

  // One byte short: a pending id, fetched once.
  ASSERT_EQ(Send(4, Block(1), &reply, 16 + bytes - 1), 0u);
  const DWORD id = WordAt(reply, 4);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(WordAt(reply, 8), bytes);
  EXPECT_EQ(WordAt(reply, 12), 0u);
  std::string fetched;
  // A fetched reply has a shorter head, size and offset, so 8 + bytes is exactly enough.
  ASSERT_EQ(Send(1, Words({0, id}), &fetched, 8 + bytes), 0u);
  EXPECT_EQ(WordAt(fetched, 0), 8 + bytes);
  EXPECT_EQ(WordAt(fetched, 4), 8u);
  EXPECT_EQ(std::memcmp(fetched.data() + 8, text.c_str(), bytes), 0);
  // The first fetch used the id up. Asking again is no error; it just finds nothing.
  ASSERT_EQ(Send(1, Words({0, id}), &fetched, 8 + bytes), 0u);
  EXPECT_EQ(WordAt(fetched, 4), 0u);  // gone

  // Message 4 reports nothing; message 3 reports every item, kind 14.
  EXPECT_TRUE(host_->reported.empty());
  ASSERT_EQ(Send(3, Block(3), &reply, 4096), 0u);
  const std::u16string three = ReplyText(reply);
  // Three items are joined by two line breaks, with none after the last.
  EXPECT_EQ(std::count(three.begin(), three.end(), u'\n'), 2);
  ASSERT_EQ(host_->reported.size(), 3u);
  EXPECT_EQ(host_->reported[1], u"%NAME=b.eml");
  EXPECT_EQ(host_->report_kinds[0], 14u);
  EXPECT_EQ(host_->report_pids[0], static_cast<DWORD>(getpid()));
  // Without a reply area: reported all the same.
  ASSERT_EQ(Send(3, Block(2)), 0u);
  EXPECT_TRUE(WaitFor([&] { return host_->reported.size() == 5; }));
}

// An area of 20 bytes leaves 4 after the head, one character and a terminator, so these texts go
// pending. The ids count up although the earlier ones have not been fetched.
TEST_F(SgrdChannelTest, PendingIdsCountUpAndAnotherProcessCannotFetchThem) {
  std::string reply;
  for (DWORD expected = 1; expected <= 3; ++expected) {
    ASSERT_EQ(Send(4, Block(2), &reply, 20), 0u);
    EXPECT_EQ(WordAt(reply, 4), expected);
  }
  // A fetch from a child process (another sender) finds nothing; the
  // channel's peer end is the child's meanwhile.
  peer_ = TransportClose(peer_);
  // Expects 0 and not 2: the child did reach the module and got nothing for an id that exists.
  EXPECT_EQ(orvex::testing::RunChild("sgrd_fetch_from_child", {"2"}), 0);
  peer_ = TransportCreate(kSgrdChannelPeerId, kSgrdChannelOwnId, 0, 0, nullptr, 2000, TRANSPORT_SENDER);
  ASSERT_NE(peer_, nullptr);
  std::string fetched;
  // The child's try did not use up id 2, and a new endpoint of this process still gets it, so the
  // text belongs to the sending process and not to one endpoint.
  ASSERT_EQ(Send(1, Words({0, 2}), &fetched, 4096), 0u);
  EXPECT_EQ(WordAt(fetched, 4), 8u);
}

TEST_F(SgrdChannelTest, CountersAddUpAndReachTheHost) {
  ASSERT_EQ(Send(2, Words({0, 10, 2, 1})), 0u);
  ASSERT_EQ(Send(2, Words({0, 5, 1, 0})), 0u);
  EXPECT_TRUE(WaitFor([&] { return host_->statistics.size() == 2; }));
  // The host gets each message's own first counter and not a running total: 10 + 5 = 15, where
  // totals would give 10 + 15 = 25. The sum does not depend on which arrived first.
  EXPECT_EQ(host_->statistics[0] + host_->statistics[1], 15u);
}

TEST_F(SgrdChannelTest, EventsBecomeHostMessagesByTheTable) {
  // Builds one event: size, id, offset of the arguments, then the arguments as wide text. The size
  // includes the 12-byte head, so records can be laid end to end.
  const auto record = [](DWORD id, const std::u16string& arguments) {
    const std::string text = WideBytes(arguments);
    return Words({static_cast<std::uint32_t>(12 + text.size()), id, 12}) + text;
  };
  ASSERT_EQ(Send(5, record(35, u"C:\\mail\\1.eml") + record(3, u"x") + record(4, u"x") + record(5, u"x") +
                        record(70, u"x") + record(16, u"10|20") + record(18, u"") + record(25, u"1|%n|%s%s|%x")),
            0u);
  // Eight records give four messages: 35, 16, 18 and 25 have one, while 3, 4, 5 and 70 are
  // accepted without any.
  ASSERT_TRUE(WaitFor([&] { return host_->messages.size() == 4; }));
  EXPECT_EQ(host_->messages[0].first, u"Просканирован файл 'C:\\mail\\1.eml', найден вирус.");
  EXPECT_EQ(host_->messages[0].second, 1u);
  EXPECT_EQ(host_->messages[1].first, u"Размер потока (10 байт) отличается от реального (20 байт).");
  EXPECT_EQ(host_->messages[1].second, 9u);
  EXPECT_EQ(host_->messages[2].first, u"Невозможно загрузить сканер.");
  EXPECT_EQ(host_->messages[2].second, 0xDu);
  // The arguments are split at '|' and placed in order. Their per cent signs must come out as
  // plain text; used as a format, they would make the module read arguments that were never
  // passed.
  EXPECT_EQ(host_->messages[3].first, u"1. правило - '%n', '%s%s', '%x'.");
  EXPECT_EQ(host_->messages[3].second, 1u);
  EXPECT_EQ(host_->message_pids[0], static_cast<DWORD>(getpid()));
}

TEST_F(SgrdChannelTest, DamagedDataGivesAStatusAndNothingCrashes) {
  std::string good = Block(1);
  std::string big = good;
  big[0] = static_cast<char>(0xFF);  // total size past the data
  std::string offset_past = good;
  const DWORD far = 0x100000;
  std::memcpy(offset_past.data() + 28, &far, 4);  // the item's object offset
  std::string unterminated = good;
  unterminated.back() = 'x';
  // Both bytes of the last UTF-16 unit change, so the closing null is gone while the sizes still
  // agree.
  unterminated[unterminated.size() - 2] = 'x';
  // Each case has a nonzero capacity, because the status is what is being tested and Send asks for
  // no reply without an area.
  struct Case {
    const char* name;
    DWORD number;
    std::string data;
    DWORD capacity;
  } cases[] = {
      {"block below its head", 4, Words({8, 0, 0}), 64},
      {"block size past the data", 4, big, 64},
      {"item offset past the strings", 3, offset_past, 64},
      {"unterminated string", 3, unterminated, 64},
      {"fetch below 8", 1, Words({0}), 64},
      {"fetch area below 8", 1, Words({0, 1}), 4},
      {"counters below 16", 2, Words({0, 1}), 16},
      {"event size past the data", 5, Words({400, 35, 12}), 16},
      {"event size below 12", 5, Words({4, 35, 12}), 16},
      {"event offset past the record", 5, Words({16, 35, 40, 0}), 16},
      {"event text unterminated", 5, Words({16, 35, 12, 0x00410041}), 16},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(Send(c.number, c.data, &reply, c.capacity), kStatusBadArgument) << c.name;
  }
  // Two of the block cases use message 3, which reports its items; a refused block must not reach
  // the host even in part.
  EXPECT_TRUE(host_->reported.empty());
  EXPECT_TRUE(host_->messages.empty());
  // The module still answers.
  std::string reply;
  EXPECT_EQ(Send(4, good, &reply, 4096), 0u);
  EXPECT_EQ(WordAt(reply, 12), 16u);
}

TEST_F(SgrdChannelTest, RelayRequestsGoToTheHost) {
  std::string reply;
  ASSERT_EQ(Send(RELAY_REQUEST, "sample bytes", &reply, 64), 0u);
  EXPECT_EQ(std::string(host_->relayed.begin(), host_->relayed.end()), "sample bytes");
}

// ---- The module's operations ----------------------------------------------------------

TEST_F(SgrdChannelTest, WithoutAStoreTheStateIs4AndTheTextSaysSo) {
  // No ImagePath has been written for the store, so version detection has nothing to read.
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  DWORD state = 0;
  Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
  EXPECT_EQ(state, 4u);
  ASSERT_FALSE(host_->status_texts.empty());
  EXPECT_EQ(host_->status_texts.back(), u"На этом компьютере MS Exchange\rServer не установлен.");
  ASSERT_FALSE(host_->published.empty());
  EXPECT_EQ(host_->published.back().size(), 1072u);
  // Still registered.
  EXPECT_EQ(orvex::testing::ReadText(kVirusScanKey, u"Parameters"), u"Reload=0");
}

TEST_F(SgrdChannelTest, ASupportedStoreShowsItsVersionAndTheCounts) {
  WriteText(kStoreServiceKey, u"ImagePath",
            win::LinuxToWindowsPath(std::string(ORVEX_STORE_FIXTURES) + "/store_6_5.so").c_str());
  // SetUp has already loaded the module, so a setting written now is made known with
  // MOD_SETTINGS_CHANGED before the start.
  orvex::testing::WriteDword(
      u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\SGRD\\Settings\\Config000\\Settings",
      u"Log Exchange Version", 1);
  Call(MOD_SETTINGS_CHANGED, nullptr, 0, nullptr, nullptr, nullptr);
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  // The version found goes to the event log.
  ASSERT_FALSE(host_->messages.empty());
  EXPECT_EQ(host_->messages[0].first, u"Обнаружен MS Exchange Server версии 2003 .");
  EXPECT_EQ(host_->messages[0].second, 1u);
  DWORD state = 0;
  Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
  EXPECT_EQ(state, 1u);
  // The counts are looked for in the latest status text with no further operation called, so the
  // message itself must renew the text.
  ASSERT_EQ(Send(2, Words({0, 12, 3, 1})), 0u);
  ASSERT_TRUE(WaitFor([&] { return !host_->statistics.empty(); }));
  const std::u16string text = host_->status_texts.back();
  // The escape \x1b ends at R, which is no hex digit. 7.0.1 is the version text TestHost gives for
  // the engine.
  for (const std::u16string part : {u"12", u"3", u"1", u"MS Exchange Server:\x1bR2003", u"\x1bR7.0.1"})
    EXPECT_NE(text.find(part), std::u16string::npos) << win::Utf8FromWide(part);
  SgrdStatusBlock status;
  std::memcpy(&status, host_->published.back().data(), sizeof status);
  EXPECT_EQ(status.exchange_major, 6u);
  EXPECT_EQ(status.exchange_minor, 5u);
  // Disabled: state 2, and the library told to reload.
  const DWORD off[2] = {0, 0};
  Call(MOD_ENABLE, off, 8, nullptr, nullptr, nullptr);
  Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
  EXPECT_EQ(state, 2u);
  // Disabling leaves the registration in place.
  EXPECT_EQ(orvex::testing::ReadText(kVirusScanKey, u"Vendor"), u"TRELANE");
}

TEST_F(SgrdChannelTest, AnUnsupportedStoreIsNamedInTheText) {
  WriteText(kStoreServiceKey, u"ImagePath",
            win::LinuxToWindowsPath(std::string(ORVEX_STORE_FIXTURES) + "/store_6_2.so").c_str());
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  DWORD state = 0;
  Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
  // The same state as with no store at all; the text tells the two apart.
  EXPECT_EQ(state, 4u);
  EXPECT_EQ(host_->status_texts.back(),
            u"На этом компьютере установлен MS Exchange\rServer версии 6.2 . SGRD поддерживает\rMS Exchange 5.5 SP3, "
            u"MS Exchange\rServer 2000 SP1 или MS Exchange 2003.");
}

TEST_F(SgrdChannelTest, RefreshAndSettingsChangesRenewTheRegistration) {
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  const DWORD version = 9;
  Call(MOD_REFRESH, &version, 4, nullptr, nullptr, nullptr);
  auto dword = [](const char16_t* name) {
    Key k;
    DWORD v = 0xDEAD;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kVirusScanKey, 0, win::KEY_READ, k.out()) == 0)
      ReadRegistryDword(k, name, &v);
    return v;
  };
  // The database version times 100: 9 becomes 900.
  EXPECT_EQ(dword(u"Version"), 900u);
  EXPECT_EQ(dword(u"ReloadNow"), 1u);
  Call(MOD_SETTINGS_CHANGED, nullptr, 0, nullptr, nullptr, nullptr);
  // The counter goes from 0 to 1 here and to 2 below, so another registering call in between would
  // shift both expected values.
  EXPECT_EQ(orvex::testing::ReadText(kVirusScanKey, u"Parameters"), u"Reload=1");
  const DWORD flags = 2;
  Call(MOD_REFRESH2, &flags, 4, nullptr, nullptr, nullptr);
  EXPECT_EQ(orvex::testing::ReadText(kVirusScanKey, u"Parameters"), u"Reload=2");
  // Query options 6 and 7.
  std::uint8_t out[16] = {};
  DWORD length = sizeof out, result = 0;
  const DWORD six = 6, seven = 7;
  EXPECT_EQ(Call(MOD_QUERY_OPTION, &six, 4, out, &length, &result), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(result, 1u);
  // The length is the room on the way in and the bytes written on the way out. The first query
  // left it at 4, too little for the 8 bytes of the second: three characters and a terminator.
  length = sizeof out;
  EXPECT_EQ(Call(MOD_QUERY_OPTION, &seven, 4, out, &length, &result), 0u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)), u"|*|");
}

}  // namespace
}  // namespace orvex::sgrd
