#include "common/transport.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/resource_chain.h"
#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_objects.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using namespace win;
using testing::RunChild;
using testing::StartChild;
using testing::WaitChild;

constexpr DWORD kServerId = 0x53525652;  // 'SRVR'
constexpr DWORD kClientId = 0x434C4E54;  // 'CLNT'
constexpr DWORD kInline = 1024;
constexpr DWORD kLong = 20000;

// Request codes the receiving child answers.
constexpr DWORD kEcho = 1;      // reply: the request bytes; status: the length
constexpr DWORD kThrow = 2;     // the handler raises an exception
constexpr DWORD kHang = 3;      // signals "busy" and never returns
constexpr DWORD kIdentify = 4;  // reply: the sender's process id as the handler saw it
constexpr DWORD kCount = 5;     // counts itself
constexpr DWORD kGetCount = 6;  // reply: the count so far
constexpr DWORD kStall = 7;     // holds the endpoint's lock for the u32 ms of the request, after "busy"
constexpr DWORD kStop = 99;     // the child closes its endpoint and ends

std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}
DWORD FromHex(const std::string& text) { return static_cast<DWORD>(std::stoul(text, nullptr, 16)); }
std::u16string Wide(const std::string& text) { return WideFromUtf8(text); }

std::u16string Name(const char* format, DWORD a, DWORD b, DWORD c = 0) {
  return TransportObjectName(format, a, b, c);
}

// A child waits for its event, or ends with the test that started it.
void WaitWhileParentLives(HANDLE event) {
  const pid_t parent = getppid();
  while (WaitForSingleObject(event, 500) == WAIT_TIMEOUT)
    if (getppid() != parent) _exit(0);
}

// ---- The receiving child ------------------------------------------------------

HANDLE g_stop_event = 0;
HANDLE g_busy_event = 0;
std::atomic<DWORD> g_count{0};
TransportEndpoint* g_receiver = nullptr;

DWORD ChildHandler(DWORD code, DWORD process_id, DWORD, const void* data, DWORD length, void* reply,
                   DWORD capacity) {
  switch (code) {
    case kEcho:
      std::memcpy(reply, data, std::min(length, capacity));
      return length;
    case kThrow:
      throw std::runtime_error("handler failed");
    case kHang:
      SetEvent(g_busy_event);
      for (;;) Sleep(1000);
    case kIdentify:
      if (capacity >= 4) std::memcpy(reply, &process_id, 4);
      return 0;
    case kCount:
      ++g_count;
      return 0;
    case kGetCount:
      if (capacity >= 4) {
        DWORD count = g_count;
        std::memcpy(reply, &count, 4);
      }
      return 0;
    case kStall: {
      // The receive thread needs this lock to take the next request: a
      // receiver alive but slow to acknowledge.
      DWORD milliseconds = 0;
      if (length == 4) std::memcpy(&milliseconds, data, 4);
      EnterCriticalSection(&g_receiver->lock);
      SetEvent(g_busy_event);
      Sleep(milliseconds);
      LeaveCriticalSection(&g_receiver->lock);
      return 0;
    }
    case kStop:
      SetEvent(g_stop_event);
      return 0;
  }
  return 77;
}

// args: own id, peer id, ready event (set once the endpoint exists), busy
// event (set by the hanging handler), shared-area text (published when
// given).
ORVEX_TEST_CHILD(transport_receiver) {
  DWORD own = FromHex(args.at(0));
  DWORD peer = FromHex(args.at(1));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(2)).c_str());
  g_busy_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(3)).c_str());
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready || !g_busy_event) return 10;
  const std::string shared = args.size() > 4 ? args[4] : std::string();
  DWORD flags = TRANSPORT_RECEIVER | (shared.empty() ? 0 : TRANSPORT_PUBLISH);
  TransportEndpoint* endpoint =
      TransportCreate(own, peer, static_cast<DWORD>(shared.size()), 0, ChildHandler, 1000, flags);
  if (!endpoint) return static_cast<int>(GetLastError() == ERROR_ALREADY_EXISTS ? 183 : 11);
  g_receiver = endpoint;
  if (!shared.empty()) {
    DWORD size = 0;
    std::uint8_t* area = TransportSharedArea(endpoint, &size);
    if (!area || size != shared.size()) return 12;
    TransportLockShared(endpoint);
    std::memcpy(area, shared.data(), size);
    TransportUnlockShared(endpoint);
  }
  SetEvent(ready);
  WaitWhileParentLives(g_stop_event);
  TransportClose(endpoint);
  return 0;
}

// Makes the receiver's objects of the direction (args[1] to args[0]) with
// their exact names and never takes a request: a receiver alive but whose
// receive thread is stuck.
ORVEX_TEST_CHILD(transport_deaf_peer) {
  DWORD own = FromHex(args.at(0));
  DWORD peer = FromHex(args.at(1));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(2)).c_str());
  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(3)).c_str());
  HANDLE presence = CreateMutexW(nullptr, TRUE, Name("ORVEX%08XFor%08XPresent", own, peer).c_str());
  HANDLE lock = CreateMutexW(nullptr, FALSE, Name("ORVEX%08XTo%08XCommMutex", peer, own).c_str());
  HANDLE send = CreateEventW(nullptr, FALSE, FALSE, Name("ORVEX%08XTo%08XSendEvent", peer, own).c_str());
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, Name("ORVEX%08XTo%08XAckEvent", peer, own).c_str());
  if (!ready || !quit || !presence || !lock || !send || !ack) return 10;
  SetEvent(ready);
  if (args.size() > 4 && args[4] == "take") {
    // Takes every request from the send event and never acks it: a
    // receiver that cannot read what it took.
    const HANDLE waits[2] = {quit, send};
    while (WaitForMultipleObjects(2, waits, FALSE, 500) != WAIT_OBJECT_0) {
    }
    return 0;
  }
  WaitWhileParentLives(quit);
  return 0;
}

// A receiver whose receive thread gets stuck answering the first request
// it takes (a hanging handler, after the acknowledgement). Closes its
// endpoint when args[3] is set, sets args[4] once that returned, and lives
// on until args[5] is set.
ORVEX_TEST_CHILD(transport_stuck_receiver) {
  DWORD own = FromHex(args.at(0));
  DWORD peer = FromHex(args.at(1));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(2)).c_str());
  HANDLE close = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(3)).c_str());
  HANDLE closed = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(4)).c_str());
  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(5)).c_str());
  if (!ready || !close || !closed || !quit) return 10;
  TransportEndpoint* endpoint = TransportCreate(own, peer, 0, 0, ChildHandler, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  SetEvent(ready);
  WaitWhileParentLives(close);
  TransportClose(endpoint);
  SetEvent(closed);
  WaitWhileParentLives(quit);
  _exit(0);  // the stuck thread is never joined
}

// Echo request `i` of a sender child, of a size that varies with `i` and
// the process; true when the answer is the request.
bool EchoComesBack(TransportEndpoint* endpoint, int i) {
  const DWORD length = static_cast<DWORD>((i * 379 + getpid()) % (3 * kInline));
  std::vector<std::uint8_t> request(length), reply(length);
  for (DWORD k = 0; k < length; ++k) request[k] = static_cast<std::uint8_t>(k ^ i ^ getpid());
  return TransportCall(endpoint, kEcho, request.data(), length, reply.data(), length) == length && reply == request;
}

// Sends args[0] echo requests of varying sizes as a second sender of the
// client id; the number of wrong answers is the exit code.
ORVEX_TEST_CHILD(transport_sender) {
  TransportEndpoint* endpoint =
      TransportCreate(kClientId, kServerId, 0, kInline, nullptr, 5000, TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
  if (!endpoint) return 100;
  int wrong = 0;
  const int count = std::stoi(args.at(0));
  for (int i = 0; i < count; ++i)
    if (!EchoComesBack(endpoint, i)) ++wrong;
  TransportClose(endpoint);
  return wrong;
}

// As the user args[0], in the installation's group 65534: a sender of the
// client id. Sends args[1] rounds of an identify and an echo request and
// checks that the receiver saw this process and these bytes; with args[2],
// checks that it cannot open that user's own send mapping; with args[3]
// and args[4], makes both events, sets the first once done and ends when
// the second is set. The exit code is the number of wrong answers, above
// 100 a failure to start.
ORVEX_TEST_CHILD(transport_user_sender) {
  const auto user = static_cast<uid_t>(std::stoul(args.at(0)));
  const gid_t group = 65534;
  if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
    return 101;
  HANDLE done = 0, quit = 0;
  if (args.size() > 4) {
    done = CreateEventW(nullptr, TRUE, FALSE, Wide(args[3]).c_str());
    quit = CreateEventW(nullptr, TRUE, FALSE, Wide(args[4]).c_str());
    if (!done || !quit) return 103;
  }
  TransportEndpoint* endpoint =
      TransportCreate(kClientId, kServerId, 0, kInline, nullptr, 5000, TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);
  if (!endpoint) return 102;
  int wrong = 0;
  const int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i) {
    DWORD seen = 0;
    if (TransportCall(endpoint, kIdentify, nullptr, 0, &seen, sizeof seen) != 0 || seen != GetCurrentProcessId())
      ++wrong;
    if (!EchoComesBack(endpoint, i)) ++wrong;
  }
  if (args.size() > 2 && !args[2].empty()) {
    const auto other = static_cast<DWORD>(std::stoul(args[2]));
    if (HANDLE theirs = OpenFileMappingW(FILE_MAP_READ, FALSE,
                                         Name("ORVEX%08XTo%08XSendMapping%08X", kClientId, kServerId, other).c_str())) {
      ++wrong;
      CloseHandle(theirs);
    }
  }
  if (done) {
    SetEvent(done);
    WaitWhileParentLives(quit);
  }
  TransportClose(endpoint);
  return wrong;
}

// As the user args[0], in the installation's group 65534: a receiver of
// the server id that makes the event args[1] (which root may open) and
// sets it once it listens; ends at kStop or with its parent.
ORVEX_TEST_CHILD(transport_user_receiver) {
  const auto user = static_cast<uid_t>(std::stoul(args.at(0)));
  const gid_t group = 65534;
  if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
    return 101;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, Wide(args.at(1)).c_str());
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready) {
    std::fprintf(stderr, "transport_user_receiver: no ready event, error %u\n", GetLastError());
    return 104;
  }
  TransportEndpoint* endpoint = TransportCreate(kServerId, kClientId, 0, 0, ChildHandler, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) {
    std::fprintf(stderr, "transport_user_receiver: no receiver, error %u\n", GetLastError());
    return 102;
  }
  SetEvent(ready);
  WaitWhileParentLives(g_stop_event);
  TransportClose(endpoint);
  return 0;
}

class TransportTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ready_name_ = u"TransportReady" + Wide(std::to_string(getpid()));
    busy_name_ = u"TransportBusy" + Wide(std::to_string(getpid()));
    ready_ = CreateEventW(nullptr, FALSE, FALSE, ready_name_.c_str());
    busy_ = CreateEventW(nullptr, FALSE, FALSE, busy_name_.c_str());
    ASSERT_NE(ready_, 0u);
    ASSERT_NE(busy_, 0u);
  }
  void TearDown() override {
    if (client_) TransportClose(client_);
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      WaitChild(pid);
    }
    CloseHandle(ready_);
    CloseHandle(busy_);
    RootedTest::TearDown();
  }

  pid_t StartReceiver(const std::string& shared = {}) {
    std::vector<std::string> args = {Hex(kServerId), Hex(kClientId), Utf8FromWide(ready_name_),
                                     Utf8FromWide(busy_name_)};
    if (!shared.empty()) args.push_back(shared);
    pid_t pid = StartChild("transport_receiver", args);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
    children_.push_back(pid);
    return pid;
  }
  void StopReceiver(pid_t pid) {
    EXPECT_EQ(TransportCall(client_, kStop, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(WaitChild(pid), 0);
    children_.erase(std::find(children_.begin(), children_.end(), pid));
  }
  void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    WaitChild(pid);
    children_.erase(std::find(children_.begin(), children_.end(), pid));
  }
  TransportEndpoint* Client(DWORD ack_timeout = 5000, DWORD flags = TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS) {
    client_ = TransportCreate(kClientId, kServerId, 0, kInline, nullptr, ack_timeout, flags);
    EXPECT_NE(client_, nullptr);
    return client_;
  }

  std::u16string ready_name_, busy_name_;
  HANDLE ready_ = 0, busy_ = 0;
  TransportEndpoint* client_ = nullptr;
  std::vector<pid_t> children_;
};

// Tests that make objects without a second process.
class TransportRooted : public testing::RootedTest {};

// ---- Layouts ----------------------------------------------------------------

TEST(TransportLayout, MapHeaderFieldsSitAtTheirOffsets) {
  TransportMapHeader header{};
  header.process_id = 0x11111111;
  header.thread_id = 0x22222222;
  header.code = 0x33333333;
  header.shared_offset = 0x44444444;
  header.shared_size = 0x55555555;
  header.request_offset = 0x66666666;
  header.inline_capacity = 0x77777777;
  header.request_id = 0x88888888;
  header.request_length = 0x99999999;
  header.reply_id = 0xAAAAAAAA;
  header.reply_size = 0xBBBBBBBB;
  header.request_mapping = 0xCCCCCCCC;
  header.reply_mapping = 0x01020304;
  std::uint8_t bytes[60];
  std::memset(bytes, 0xEE, sizeof bytes);
  EncodeMapHeader(header, bytes);
  struct Case {
    int offset;
    std::uint32_t value;
  } cases[] = {{0, 0},           {4, 0x11111111},  {8, 0x22222222},  {12, 0x33333333}, {16, 0x44444444},
               {20, 0x55555555}, {24, 0x66666666}, {28, 0x77777777}, {32, 0x88888888}, {36, 0x99999999},
               {40, 0xAAAAAAAA}, {44, 0xBBBBBBBB}, {48, 0},          {52, 0xCCCCCCCC}, {56, 0x01020304}};
  for (const Case& c : cases) {
    std::uint32_t v = bytes[c.offset] | bytes[c.offset + 1] << 8 | bytes[c.offset + 2] << 16 |
                      static_cast<std::uint32_t>(bytes[c.offset + 3]) << 24;
    EXPECT_EQ(v, c.value) << "offset " << c.offset;
  }
  EXPECT_EQ(bytes[56], 0x04);  // little-endian
  TransportMapHeader back = DecodeMapHeader(bytes);
  EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);
}

TEST(TransportLayout, ReplyHeaderReadsBack) {
  const std::uint8_t fixture[12] = {12, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 1, 0, 0, 0};
  TransportReplyHeader header = DecodeReplyHeader(fixture);
  EXPECT_EQ(header.header_size, 12u);
  EXPECT_EQ(header.capacity, 65536u);
  EXPECT_EQ(header.status, 1u);
  std::uint8_t bytes[12];
  EncodeReplyHeader(header, bytes);
  EXPECT_EQ(std::memcmp(bytes, fixture, 12), 0);
}

TEST(TransportLayout, ObjectNamesCarryTheGlobalPrefixAndHexIds) {
  EXPECT_EQ(std::u16string(TransportNamePrefix()), u"Global\\");
  EXPECT_EQ(Name("ORVEX%08XTo%08XSendEvent", 0x4F525658, 0x4F525850),
            u"Global\\ORVEX4F525658To4F525850SendEvent");
  EXPECT_EQ(Name("ORVEX%08XTo%08XTempMapping%08X", 0x4F525658, 0x4F525850, 0x1F),
            u"Global\\ORVEX4F525658To4F525850TempMapping0000001F");
  EXPECT_EQ(Name("ORVEX%08XFor%08XPresent", 1, 0xABCDEF01), u"Global\\ORVEX00000001ForABCDEF01Present");
  EXPECT_EQ(SendMappingSize(1024, 0), 1085u);
}

// ---- Two processes ---------------------------------------------------------

TEST_F(TransportTest, RequestsAndRepliesOfAllSizesCrossProcesses) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  struct Case {
    DWORD length;
    DWORD reply_capacity;
    DWORD ids_used;  // 1: inline (reply objects only); 2: a request mapping too
  } cases[] = {{0, 4, 1},           {1, 1, 1},        {64, 64, 1},          {kInline, kInline, 1},
               {kInline + 1, 16, 2}, {65536, 65536, 2}, {1 << 20, 1 << 20, 2}, {100, 0, 1}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> request(c.length);
    for (DWORD i = 0; i < c.length; ++i) request[i] = static_cast<std::uint8_t>(i * 7 + c.length);
    std::vector<std::uint8_t> reply(c.reply_capacity + 1, 0xCD);
    DWORD before = client->request_counter;
    DWORD status = TransportCall(client, kEcho, request.data(), c.length, reply.data(), c.reply_capacity);
    EXPECT_EQ(status, c.length) << c.length;
    EXPECT_EQ(client->request_counter - before, c.ids_used) << c.length;
    DWORD echoed = std::min(c.length, c.reply_capacity);
    if (echoed) {
      EXPECT_EQ(std::memcmp(reply.data(), request.data(), echoed), 0) << c.length;
    }
    for (DWORD i = echoed; i < c.reply_capacity; ++i) ASSERT_EQ(reply[i], 0) << c.length;  // whole capacity copied
    EXPECT_EQ(reply[c.reply_capacity], 0xCD) << c.length;
  }
  StopReceiver(pid);
}

TEST_F(TransportTest, ConcurrentSendersOfThreadsAndProcessesAllGetTheirOwnReplies) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  std::vector<pid_t> senders;
  for (int i = 0; i < 2; ++i) senders.push_back(StartChild("transport_sender", {"60"}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        DWORD length = static_cast<DWORD>((i * 211 + t * 97) % (3 * kInline));
        std::vector<std::uint8_t> request(length), reply(length);
        for (DWORD k = 0; k < length; ++k) request[k] = static_cast<std::uint8_t>(k * 3 + t + i);
        if (TransportCall(client, kEcho, request.data(), length, reply.data(), length) != length || reply != request)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (pid_t sender : senders) EXPECT_EQ(WaitChild(sender), 0);
  StopReceiver(pid);
}

TEST_F(TransportTest, HandlerSeesTheSenderProcess) {
  pid_t pid = StartReceiver();
  DWORD seen = 0;
  EXPECT_EQ(TransportCall(Client(), kIdentify, nullptr, 0, &seen, 4), 0u);
  EXPECT_EQ(seen, GetCurrentProcessId());
  StopReceiver(pid);
}

TEST_F(TransportTest, ExceptionInTheHandlerGivesStatus8) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  EXPECT_EQ(TransportCall(client, kThrow, "x", 1, nullptr, 0), kTransportException);
  // The receiver lives on.
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), 3u);
  StopReceiver(pid);
}

TEST_F(TransportTest, HangingHandlersDoNotHoldUpTheNextRequest) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  std::vector<std::thread> hung;
  std::atomic<int> gone{0};
  // Each hanging handler keeps the thread that took its request: another
  // thread listens in its place, every time.
  for (int i = 0; i < 3; ++i) {
    hung.emplace_back([&] {
      if (TransportCall(client, kHang, nullptr, 0, nullptr, 0) == kTransportNotConnected) ++gone;
    });
    if (WaitForSingleObject(busy_, kLong) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "handler " << i << " did not start";
      break;
    }
    char reply[3] = {};
    EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, reply, 3), 3u);
    EXPECT_EQ(std::string(reply, 3), "abc");
  }
  Kill(pid);
  for (std::thread& thread : hung) thread.join();
  EXPECT_EQ(gone.load(), static_cast<int>(hung.size()));
}

TEST_F(TransportTest, ReceiverKilledMidRequestGivesPeerGone) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  std::atomic<DWORD> status{0xFFFF};
  std::thread sender([&] { status = TransportCall(client, kHang, nullptr, 0, nullptr, 0); });
  ASSERT_EQ(WaitForSingleObject(busy_, kLong), WAIT_OBJECT_0);
  Kill(pid);
  sender.join();
  EXPECT_EQ(status.load(), kTransportNotConnected);
  // Nobody there any more.
  EXPECT_EQ(TransportCall(client, kEcho, nullptr, 0, nullptr, 0), kTransportNotConnected);
  // A new receiver under the same ids is found again.
  pid = StartReceiver();
  EXPECT_EQ(TransportCall(client, kEcho, "ab", 2, nullptr, 0), 2u);
  StopReceiver(pid);
}

TEST_F(TransportTest, ClosedReceiverGivesNotConnected) {
  TransportEndpoint* client = Client();
  EXPECT_EQ(TransportCall(client, kEcho, nullptr, 0, nullptr, 0), kTransportNotConnected);
  pid_t pid = StartReceiver();
  EXPECT_EQ(TransportCall(client, kEcho, nullptr, 0, nullptr, 0), 0u);
  StopReceiver(pid);
  EXPECT_EQ(TransportCall(client, kEcho, nullptr, 0, nullptr, 0), kTransportNotConnected);
  // A receiver that starts again is found again.
  pid = StartReceiver();
  EXPECT_EQ(TransportCall(client, kEcho, "a", 1, nullptr, 0), 1u);
  StopReceiver(pid);
}

TEST_F(TransportTest, RequestNotTakenInTimeIsWithdrawnWith10) {
  std::u16string quit_name = u"TransportQuit" + Wide(std::to_string(getpid()));
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, quit_name.c_str());
  pid_t pid = StartChild("transport_deaf_peer",
                         {Hex(kServerId), Hex(kClientId), Utf8FromWide(ready_name_), Utf8FromWide(quit_name)});
  ASSERT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  TransportEndpoint* client = Client(300);
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), kTransportNotTaken);
  // No trace: the send event was taken back, the lock is free.
  HANDLE send = OpenEventW(SYNCHRONIZE, FALSE, Name("ORVEX%08XTo%08XSendEvent", kClientId, kServerId).c_str());
  ASSERT_NE(send, 0u);
  EXPECT_EQ(WaitForSingleObject(send, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, Name("ORVEX%08XTo%08XCommMutex", kClientId, kServerId).c_str());
  ASSERT_NE(lock, 0u);
  EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  ReleaseMutex(lock);
  CloseHandle(lock);
  CloseHandle(send);
  SetEvent(quit);
  EXPECT_EQ(WaitChild(pid), 0);
  CloseHandle(quit);
}

TEST_F(TransportTest, RequestTakenButNeverAckedByALiveReceiverIsNotTaken) {
  std::u16string quit_name = u"TransportQuit" + Wide(std::to_string(getpid()));
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, quit_name.c_str());
  pid_t pid = StartChild("transport_deaf_peer", {Hex(kServerId), Hex(kClientId), Utf8FromWide(ready_name_),
                                                 Utf8FromWide(quit_name), "take"});
  ASSERT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  TransportEndpoint* client = Client(300);
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), kTransportNotTaken);
  // Still owed its ack, the receiver gets no new request.
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), kTransportNotTaken);
  SetEvent(quit);
  EXPECT_EQ(WaitChild(pid), 0);
  // Once it has gone, that is what the sender hears.
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), kTransportNotConnected);
  CloseHandle(quit);
}

TEST_F(TransportTest, ASlowReceiverIsNotTakenForGoneAndAnswersTheNextRequest) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client(500);
  const DWORD stall = 2500;
  std::atomic<DWORD> stalled{0xFFFF};
  std::thread staller([&] { stalled = TransportCall(client, kStall, &stall, 4, nullptr, 0); });
  ASSERT_EQ(WaitForSingleObject(busy_, kLong), WAIT_OBJECT_0);
  // Taken by the receive thread, which cannot acknowledge it in time.
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), kTransportNotTaken);
  staller.join();
  EXPECT_EQ(stalled.load(), 0u);
  // The receiver catches up: the request given up on leaves no answer
  // behind, and the next one gets its own.
  char reply[3] = {};
  EXPECT_EQ(TransportCall(client, kEcho, "xyz", 3, reply, 3), 3u);
  EXPECT_EQ(std::string(reply, 3), "xyz");
  EXPECT_EQ(TransportCall(client, kEcho, "ab", 2, reply, 2), 2u);
  EXPECT_EQ(std::string(reply, 2), "ab");
  StopReceiver(pid);
}

TEST_F(TransportTest, ClosingWithAStuckReceiveThreadStillEndsThePresence) {
  const std::string tag = std::to_string(getpid());
  HANDLE close = CreateEventW(nullptr, TRUE, FALSE, Wide("TransportClose" + tag).c_str());
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, Wide("TransportClosed" + tag).c_str());
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, Wide("TransportQuit" + tag).c_str());
  pid_t pid = StartChild("transport_stuck_receiver", {Hex(kServerId), Hex(kClientId), Utf8FromWide(ready_name_),
                                                      "TransportClose" + tag, "TransportClosed" + tag,
                                                      "TransportQuit" + tag});
  ASSERT_GT(pid, 0);
  children_.push_back(pid);
  ASSERT_EQ(WaitForSingleObject(ready_, kLong), WAIT_OBJECT_0);
  TransportEndpoint* client = Client();
  // Acknowledged; the receive thread then sticks in the handler.
  EXPECT_EQ(TransportSend(client, kHang, nullptr, 0, nullptr, 0, SEND_NO_REPLY), 0u);
  SetEvent(close);
  ASSERT_EQ(WaitForSingleObject(closed, kLong), WAIT_OBJECT_0);
  // The process lives on, but its endpoint is gone for its peers.
  HANDLE presence = OpenMutexW(SYNCHRONIZE, FALSE, Name("ORVEX%08XFor%08XPresent", kServerId, kClientId).c_str());
  if (presence) {
    EXPECT_EQ(WaitForSingleObject(presence, 0), WAIT_OBJECT_0);
    ReleaseMutex(presence);
    CloseHandle(presence);
  }
  EXPECT_EQ(TransportCall(client, kEcho, "abc", 3, nullptr, 0), kTransportNotConnected);
  // A new receiver of the pair can start and answers.
  pid_t second = StartReceiver();
  EXPECT_EQ(TransportCall(client, kEcho, "ab", 2, nullptr, 0), 2u);
  StopReceiver(second);
  SetEvent(quit);
  CloseHandle(close);
  CloseHandle(closed);
  CloseHandle(quit);
}

TEST_F(TransportTest, SendWithoutReplyAndWithMessagePumpReachTheHandler) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  EXPECT_EQ(TransportSend(client, kCount, nullptr, 0, nullptr, 0, SEND_NO_REPLY), 0u);
  EXPECT_EQ(TransportSend(client, kCount, nullptr, 0, nullptr, 0, SEND_PUMP_MESSAGES), 0u);
  TransportSetOption(client, kTransportOptionPump, 1);
  EXPECT_EQ(TransportCall(client, kCount, nullptr, 0, nullptr, 0), 0u);
  DWORD count = 0;
  for (int i = 0; i < 1000 && count < 3; ++i) {
    ASSERT_EQ(TransportCall(client, kGetCount, nullptr, 0, &count, 4), 0u);
    if (count < 3) Sleep(10);
  }
  EXPECT_EQ(count, 3u);
  StopReceiver(pid);
}

TEST_F(TransportTest, SecondReceiverForThePairFailsWith183) {
  pid_t pid = StartReceiver();
  int second = RunChild("transport_receiver",
                        {Hex(kServerId), Hex(kClientId), Utf8FromWide(ready_name_), Utf8FromWide(busy_name_)});
  EXPECT_EQ(second, 183);
  Client();
  StopReceiver(pid);
}

TEST_F(TransportTest, SharedAreaIsReadWithinItsBounds) {
  const std::string text = "published-area-0123456789";
  pid_t pid = StartReceiver(text);
  TransportEndpoint* reader = Client(5000, TRANSPORT_SENDER | TRANSPORT_READ_SHARED);
  char buffer[64] = {};
  EXPECT_EQ(TransportReadShared(reader, 0, buffer, static_cast<DWORD>(text.size())), 0u);
  EXPECT_EQ(std::string(buffer, text.size()), text);
  EXPECT_EQ(TransportReadShared(reader, 10, buffer, static_cast<DWORD>(text.size()) - 10), 0u);
  EXPECT_EQ(TransportReadShared(reader, 10, buffer, static_cast<DWORD>(text.size()) - 9), kTransportOutOfRange);
  EXPECT_EQ(TransportReadShared(reader, 0xFFFFFFFF, buffer, 2), kTransportOutOfRange);
  DWORD value = 0;
  EXPECT_EQ(TransportReadSharedDword(reader, 0, &value), 0u);
  EXPECT_EQ(std::memcmp(&value, text.data(), 4), 0);
  EXPECT_EQ(TransportReadSharedDword(reader, static_cast<DWORD>(text.size()) - 3, &value), kTransportOutOfRange);
  StopReceiver(pid);
  EXPECT_EQ(TransportReadShared(reader, 0, buffer, 4), kTransportNotConnected);
}

TEST_F(TransportTest, ObjectsAreOpenOnlyToTheInstallationUserAndGroup) {
  pid_t pid = StartReceiver();
  TransportEndpoint* client = Client();
  ASSERT_EQ(TransportCall(client, kEcho, nullptr, 0, nullptr, 0), 0u);
  const std::u16string names[] = {
      Name("ORVEX%08XFor%08XPresent", kServerId, kClientId), Name("ORVEX%08XTo%08XCommMutex", kClientId, kServerId),
      Name("ORVEX%08XTo%08XSendEvent", kClientId, kServerId), Name("ORVEX%08XTo%08XAckEvent", kClientId, kServerId),
      Name("ORVEX%08XTo%08XSendMapping", kClientId, kServerId)};
  for (const auto& name : names) {
    struct stat st;
    std::string path = NamedObjectFilePath(name.c_str());
    ASSERT_EQ(stat(path.c_str(), &st), 0) << Utf8FromWide(name);
    EXPECT_EQ(st.st_mode & 0007, 0u) << Utf8FromWide(name);
  }
  StopReceiver(pid);
}

TEST_F(TransportTest, ASenderMadeAfreshForEachCallIsAnsweredEachTime) {
  // Same process, thread and request id each time: each is a new request.
  pid_t pid = StartReceiver();
  for (int i = 0; i < 5; ++i) {
    TransportEndpoint* sender = TransportCreate(kClientId, kServerId, 0, 0, nullptr, 5000, TRANSPORT_SENDER);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(TransportCall(sender, kEcho, "abc", 3, nullptr, 0), 3u) << i;
    TransportClose(sender);
  }
  Client();
  StopReceiver(pid);
}

TEST_F(TransportTest, SendersOfTwoUsersAndRootEachReachOneReceiverAsThemselves) {
  if (geteuid() != 0) GTEST_SKIP() << "other users are to be had only as root";
  // The installation's group is nobody's: its users are root and the two.
  // Processes started from here on make their objects in that group.
  ASSERT_EQ(chown(root().c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(root().c_str(), 02770), 0);
  pid_t receiver = StartReceiver();
  // Root's sender first, so that the send mapping is another user's for
  // both of the others.
  TransportEndpoint* client = Client();
  DWORD seen = 0;
  ASSERT_EQ(TransportCall(client, kIdentify, nullptr, 0, &seen, sizeof seen), 0u);
  EXPECT_EQ(seen, GetCurrentProcessId());

  const std::string tag = std::to_string(getpid());
  const std::u16string done_name = Wide("Global\\UserSenderDone" + tag);
  const std::u16string quit_name = Wide("Global\\UserSenderQuit" + tag);
  // The first user sends and stays while root sends too; the second sends
  // beside root, then finds the first user's requests closed to it.
  const pid_t first = StartChild("transport_user_sender",
                                 {"65533", "40", "", "Global\\UserSenderDone" + tag, "Global\\UserSenderQuit" + tag});
  ASSERT_GT(first, 0);
  children_.push_back(first);
  // The child makes the events (root opens any).
  HANDLE done = 0, quit = 0;
  for (int i = 0; i < 2000 && !(done && quit); ++i) {
    if (!done) done = OpenEventW(SYNCHRONIZE, FALSE, done_name.c_str());
    if (!quit) quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, quit_name.c_str());
    if (!(done && quit)) Sleep(10);
  }
  ASSERT_TRUE(done && quit);
  std::thread root_sender([&] {
    for (int i = 0; i < 40; ++i) {
      DWORD id = 0;
      EXPECT_EQ(TransportCall(client, kIdentify, nullptr, 0, &id, sizeof id), 0u);
      EXPECT_EQ(id, GetCurrentProcessId());
    }
  });
  EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(RunChild("transport_user_sender", {"65534", "40", std::to_string(65533)}), 0);
  root_sender.join();
  SetEvent(quit);
  EXPECT_EQ(WaitChild(first), 0);
  children_.erase(std::find(children_.begin(), children_.end(), first));
  CloseHandle(done);
  CloseHandle(quit);
  StopReceiver(receiver);
}

TEST_F(TransportTest, RootsSenderReachesAReceiverOfAnotherUserAsItself) {
  if (geteuid() != 0) GTEST_SKIP() << "other users are to be had only as root";
  ASSERT_EQ(chown(root().c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(root().c_str(), 02770), 0);
  const std::u16string ready_name = Wide("Global\\UserReceiverReady" + std::to_string(getpid()));
  const pid_t receiver = StartChild("transport_user_receiver", {"65534", Utf8FromWide(ready_name)});
  ASSERT_GT(receiver, 0);
  children_.push_back(receiver);
  HANDLE ready = 0;
  for (int i = 0; i < 2000 && !ready && kill(receiver, 0) == 0; ++i)
    if (!(ready = OpenEventW(SYNCHRONIZE, FALSE, ready_name.c_str()))) Sleep(10);
  if (!ready) {
    const int code = WaitChild(receiver);
    children_.clear();
    FAIL() << "the receiver ended with " << code;
  }
  ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
  CloseHandle(ready);
  // The receiver made the send mapping, which every user may write: root's
  // requests go through root's own, which that user may read. (Root's
  // sender is a process started after the change of group.)
  EXPECT_EQ(RunChild("transport_sender", {"20"}), 0);
  Kill(receiver);
}

// A receiver's callbacks run in the module state of the deliverable that
// made it (a plug-in's, say), not in the program's.
TEST_F(TransportRooted, CallbacksRunInTheModuleStateOfTheirMaker) {
  win::ModuleState plugin_state;
  std::atomic<TransportEndpoint*> receiver{nullptr};
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The receiver's maker stays alive while it serves, as a plug-in does.
  std::thread maker([&] {
    win::ModuleStateScope scope(&plugin_state);
    SetResourceInstance(0x1234);
    receiver = TransportCreate(
        0x700, 0x800, 0, 0,
        [](DWORD, DWORD, DWORD, const void*, DWORD, void* reply, DWORD) -> DWORD {
          const DWORD instance = GetResourceInstance();
          std::memcpy(reply, &instance, sizeof(instance));
          return 0;
        },
        1000, TRANSPORT_RECEIVER);
    SetEvent(made);
    WaitForSingleObject(done, INFINITE);
    TransportClose(receiver);
  });
  ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
  EXPECT_NE(receiver.load(), nullptr);
  TransportEndpoint* sender = TransportCreate(0x800, 0x700, 0, 64, nullptr, 5000, TRANSPORT_SENDER);
  EXPECT_NE(sender, nullptr);
  DWORD seen = 0;
  EXPECT_EQ(TransportCall(sender, 1, nullptr, 0, &seen, sizeof(seen)), 0u);
  EXPECT_EQ(seen, 0x1234u);
  EXPECT_EQ(GetResourceInstance(), 0u);  // the program's own is untouched
  TransportClose(sender);
  SetEvent(done);
  maker.join();
  CloseHandle(made);
  CloseHandle(done);
}

TEST_F(TransportRooted, PumpOptionReturnsThePreviousValue) {
  EXPECT_EQ(TransportSetOption(nullptr, kTransportOptionPump, 1), 0);
  TransportEndpoint* endpoint = TransportCreate(0x100, 0x200, 0, 16, nullptr, 100, TRANSPORT_SENDER);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(TransportSetOption(endpoint, kTransportOptionPump, 1), 0);
  EXPECT_EQ(TransportSetOption(endpoint, kTransportOptionPump, 0), 1);
  EXPECT_EQ(TransportSetOption(endpoint, 2, 1), -1);
  EXPECT_EQ(TransportClose(endpoint), nullptr);
}

TEST_F(TransportRooted, ReceiverWithoutCallbackFailsWith82) {
  EXPECT_EQ(TransportCreate(0x300, 0x400, 0, 0, nullptr, 100, TRANSPORT_RECEIVER), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_MAKE);
  // Nothing left behind: the pair can be made properly now.
  TransportEndpoint* endpoint = TransportCreate(
      0x300, 0x400, 0, 0, [](DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) -> DWORD { return 0; }, 100,
      TRANSPORT_RECEIVER);
  ASSERT_NE(endpoint, nullptr);
  TransportClose(endpoint);
}

TEST_F(TransportRooted, LargeMapReservesOneMegabyteAndWritesTheLayout) {
  TransportEndpoint* endpoint =
      TransportCreate(0x500, 0x600, 0, 4096, nullptr, 100, TRANSPORT_SENDER | TRANSPORT_LARGE_MAP);
  ASSERT_NE(endpoint, nullptr);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, Name("ORVEX%08XTo%08XSendMapping", 0x500, 0x600).c_str());
  ASSERT_NE(mapping, 0u);
  void* whole = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kTransportLargeMapSize);
  EXPECT_NE(whole, nullptr);
  TransportMapHeader header = DecodeMapHeader(whole);
  EXPECT_EQ(header.process_id, GetCurrentProcessId());
  EXPECT_EQ(header.request_offset, 60u);
  EXPECT_EQ(header.inline_capacity, 4096u);
  EXPECT_EQ(header.shared_offset, 4156u);
  EXPECT_EQ(header.shared_size, 0u);
  UnmapViewOfFile(whole);
  CloseHandle(mapping);
  TransportClose(endpoint);
  // More than the reserve is refused.
  EXPECT_EQ(TransportCreate(0x500, 0x600, 0, kTransportLargeMapSize, nullptr, 100,
                            TRANSPORT_SENDER | TRANSPORT_LARGE_MAP),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_MAKE);
}

// ---- A hostile sender -----------------------------------------------------

std::atomic<int> g_hostile_calls{0};
DWORD CountingHandler(DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) {
  ++g_hostile_calls;
  return 42;
}

// A sender made by hand, writing whatever header it likes: the send
// mapping, which every user of the installation may write (as a receiver
// makes it in advance), names the sending process; the request lies in the
// sender's user's own send mapping.
class HostileSenderTest : public testing::RootedTest {
 protected:
  static constexpr DWORD kHostile = 0x484F5354;  // 'HOST'
  static constexpr DWORD kVictim = 0x56494354;   // 'VICT'
  static constexpr DWORD kHostileInline = 16;

  void SetUp() override {
    RootedTest::SetUp();
    g_hostile_calls = 0;
    receiver_ = TransportCreate(kVictim, kHostile, 0, 0, CountingHandler, 1000, TRANSPORT_RECEIVER);
    ASSERT_NE(receiver_, nullptr);
    PSECURITY_DESCRIPTOR everyone = MakeSecurityDescriptor(FILE_MAP_ALL_ACCESS);
    SECURITY_ATTRIBUTES all{sizeof all, everyone, FALSE};
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &all, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(SendMappingSize(kHostileInline, 0)),
                                  Name("ORVEX%08XTo%08XSendMapping", kHostile, kVictim).c_str());
    FreeSecurityDescriptor(everyone);
    view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    user_mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(SendMappingSize(kHostileInline, 0)),
                                       Name("ORVEX%08XTo%08XSendMapping%08X", kHostile, kVictim, geteuid()).c_str());
    user_view_ = static_cast<std::uint8_t*>(MapViewOfFile(user_mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    send_ = OpenEventW(EVENT_MODIFY_STATE, FALSE, Name("ORVEX%08XTo%08XSendEvent", kHostile, kVictim).c_str());
    ack_ = OpenEventW(SYNCHRONIZE, FALSE, Name("ORVEX%08XTo%08XAckEvent", kHostile, kVictim).c_str());
    ASSERT_TRUE(mapping_ && view_ && user_view_ && send_ && ack_);
  }
  void TearDown() override {
    TransportClose(receiver_);
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
    if (user_view_) UnmapViewOfFile(user_view_);
    if (user_mapping_) CloseHandle(user_mapping_);
    CloseHandle(send_);
    CloseHandle(ack_);
    RootedTest::TearDown();
  }
  // Writes a request: the process in the send mapping, the header in ours.
  void Write(const TransportMapHeader& header) {
    EncodeMapHeader(GoodHeader(0), view_);
    EncodeMapHeader(header, user_view_);
  }

  // A well-formed request of `length` inline bytes and a reply of 16.
  TransportMapHeader GoodHeader(DWORD reply_id) const {
    TransportMapHeader h{};
    h.process_id = GetCurrentProcessId();
    h.thread_id = GetCurrentThreadId();
    h.code = 5;
    h.shared_offset = kMapHeaderSize + kHostileInline;
    h.request_offset = kMapHeaderSize;
    h.inline_capacity = kHostileInline;
    h.request_length = 8;
    h.reply_id = reply_id;
    h.reply_size = 16 + kReplyHeaderSize;
    return h;
  }

  TransportEndpoint* receiver_ = nullptr;
  HANDLE mapping_ = 0, user_mapping_ = 0, send_ = 0, ack_ = 0;
  std::uint8_t* view_ = nullptr;
  std::uint8_t* user_view_ = nullptr;
};

TEST_F(HostileSenderTest, SizesBeyondTheirMappingsAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(TransportMapHeader* header, TransportReplyHeader* reply, DWORD* request_mapping_size);
    bool answered;
  } cases[] = {
      {"well formed", [](TransportMapHeader*, TransportReplyHeader*, DWORD*) {}, true},
      {"inline length past the inline area",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD*) { h->request_length = kHostileInline + 1; }, false},
      {"inline length wrapping around",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD*) {
         h->request_offset = 0xFFFFFFF0;
         h->request_length = 0x20;
       },
       false},
      {"request offset inside the header",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD*) { h->request_offset = 8; }, false},
      {"reply size beyond the reply mapping",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD*) { h->reply_size = 1 << 20; }, false},
      {"reply size below its header",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD*) { h->reply_size = 4; }, false},
      {"reply capacity not matching the reply size",
       [](TransportMapHeader*, TransportReplyHeader* r, DWORD*) { r->capacity = 4096; }, false},
      {"request mapping smaller than the request",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD* size) {
         h->request_length = 8192;
         *size = 4096;
       },
       false},
      {"request mapping that fits",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD* size) {
         h->request_length = 8192;
         *size = 8192;
       },
       true},
      {"sender process that does not exist",
       [](TransportMapHeader* h, TransportReplyHeader*, DWORD*) { h->process_id = 0x7FFFFFF0; }, false},
  };
  DWORD id = 0x1000;
  for (const Case& c : cases) {
    const DWORD reply_id = ++id;
    const DWORD request_id = ++id;
    TransportMapHeader header = GoodHeader(reply_id);
    TransportReplyHeader reply_header{kReplyHeaderSize, 16, kTransportNotConnected};
    DWORD request_mapping_size = 0;
    c.spoil(&header, &reply_header, &request_mapping_size);
    HANDLE request_mapping = 0;
    if (request_mapping_size) {
      header.request_id = request_id;
      request_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, request_mapping_size,
                                           Name("ORVEX%08XTo%08XTempMapping%08X", kHostile, kVictim, request_id).c_str());
      ASSERT_NE(request_mapping, 0u);
    }
    HANDLE reply_event =
        CreateEventW(nullptr, FALSE, FALSE, Name("ORVEX%08XTo%08XTempEvent%08X", kHostile, kVictim, reply_id).c_str());
    HANDLE reply_mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16 + kReplyHeaderSize,
                           Name("ORVEX%08XTo%08XTempMapping%08X", kHostile, kVictim, reply_id).c_str());
    auto* reply_view = static_cast<std::uint8_t*>(MapViewOfFile(reply_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(reply_event && reply_view);
    EncodeReplyHeader(reply_header, reply_view);
    Write(header);
    const int calls = g_hostile_calls;
    SetEvent(send_);
    EXPECT_EQ(WaitForSingleObject(ack_, kLong), WAIT_OBJECT_0) << c.what;
    EXPECT_EQ(WaitForSingleObject(reply_event, kLong), WAIT_OBJECT_0) << c.what;
    EXPECT_EQ(DecodeReplyHeader(reply_view).status, c.answered ? 42u : kTransportNotConnected) << c.what;
    EXPECT_EQ(g_hostile_calls - calls, c.answered ? 1 : 0) << c.what;
    UnmapViewOfFile(reply_view);
    CloseHandle(reply_mapping);
    CloseHandle(reply_event);
    if (request_mapping) CloseHandle(request_mapping);
  }
}

TEST_F(HostileSenderTest, SendMappingLayoutBeyondItsSizeIsNotOpened) {
  TransportMapHeader header = GoodHeader(1);
  header.shared_size = 1 << 20;  // the mapping holds 77 bytes
  EncodeMapHeader(header, view_);
  EXPECT_FALSE(TransportOpenPeer(receiver_, kConnectedReceive));
  header.shared_size = 0;
  header.shared_offset = 4;  // not where the layout puts it
  EncodeMapHeader(header, view_);
  EXPECT_FALSE(TransportOpenPeer(receiver_, kConnectedReceive));
  EncodeMapHeader(GoodHeader(1), view_);
  EXPECT_TRUE(TransportOpenPeer(receiver_, kConnectedReceive));
  EXPECT_EQ(receiver_->peer_view_size, SendMappingSize(kHostileInline, 0));
}

// A reply's objects as a sender makes them, for the tests below.
struct ReplyObjects {
  HANDLE event = 0, mapping = 0;
  std::uint8_t* view = nullptr;
  ReplyObjects(DWORD sender, DWORD receiver, DWORD id) {
    event = CreateEventW(nullptr, FALSE, FALSE, Name("ORVEX%08XTo%08XTempEvent%08X", sender, receiver, id).c_str());
    mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16 + kReplyHeaderSize,
                                 Name("ORVEX%08XTo%08XTempMapping%08X", sender, receiver, id).c_str());
    view = static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view) EncodeReplyHeader(TransportReplyHeader{kReplyHeaderSize, 16, kTransportNotConnected}, view);
  }
  ~ReplyObjects() {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    if (event) CloseHandle(event);
  }
};

TEST_F(HostileSenderTest, ARequestIsTakenOnceHoweverOftenTheSendEventIsSet) {
  ReplyObjects reply(kHostile, kVictim, 0x2001);
  ASSERT_TRUE(reply.event && reply.view);
  Write(GoodHeader(0x2001));
  SetEvent(send_);
  ASSERT_EQ(WaitForSingleObject(ack_, kLong), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(reply.event, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(DecodeReplyHeader(reply.view).status, 42u);
  // Set again by anyone, over the same header: acknowledged, not run.
  SetEvent(send_);
  ASSERT_EQ(WaitForSingleObject(ack_, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(reply.event, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(g_hostile_calls, 1);
}

TEST_F(HostileSenderTest, ARequestInTheSendMappingEveryoneMayWriteIsNotTaken) {
  // Without a mapping of the sender's user, the request in the shared
  // mapping is all there is: anyone could have written it.
  UnmapViewOfFile(user_view_);
  CloseHandle(user_mapping_);
  user_view_ = nullptr;
  user_mapping_ = 0;
  ReplyObjects reply(kHostile, kVictim, 0x2002);
  ASSERT_TRUE(reply.event && reply.view);
  EncodeMapHeader(GoodHeader(0x2002), view_);
  SetEvent(send_);
  ASSERT_EQ(WaitForSingleObject(ack_, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(reply.event, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(g_hostile_calls, 0);
}

}  // namespace
}  // namespace orvex
