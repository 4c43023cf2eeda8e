/*
 * Runs both ends of a named port: a client connects and sends requests, and a server accepts,
 * receives and replies. The server side goes through create, listen, accept and complete while the
 * client sits in connect, so the two ends need separate threads or processes. The fixture wraps
 * that handshake, and the tests go on from there to message contents, several receivers on one
 * port, the loss of either end, and refused connections. The calls are reached through function
 * pointers looked up by name.
 */
#include "platform/ports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/handles.h"
#include "platform/modules.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;

constexpr ULONG kMaxMessage = 284;  // head and 260 data bytes

// A message buffer of the port's maximum, head first.
struct Message {
  PORT_MESSAGE head;
  std::uint8_t data[kMaxMessage - sizeof(PORT_MESSAGE)];
};
// The calls get only a pointer to head and reach the data behind it, so the struct must have no
// padding: a 24-byte head plus 260 data bytes is exactly 284.
static_assert(sizeof(Message) == kMaxMessage);
static_assert(offsetof(PORT_MESSAGE, Type) == 4);
static_assert(offsetof(PORT_MESSAGE, UniqueProcess) == 8);
static_assert(offsetof(PORT_MESSAGE, UniqueThread) == 12);
static_assert(offsetof(PORT_MESSAGE, MessageId) == 16);

// The calls as a module binds them, from the built-in "NTDLL.DLL".
struct PortCalls {
  decltype(&NtCreatePort) create;
  decltype(&NtListenPort) listen;
  decltype(&NtAcceptConnectPort) accept;
  decltype(&NtCompleteConnectPort) complete;
  decltype(&NtReplyWaitReceivePort) reply_wait_receive;
  decltype(&NtReplyPort) reply;
  decltype(&NtImpersonateClientOfPort) impersonate;
  decltype(&NtConnectPort) connect;
  decltype(&NtRequestWaitReplyPort) request;
};

// F is deduced from the target field, so the cast takes the signature declared in the header. A
// name that is not found leaves a null pointer, which SetUp checks for.
template <class F>
void Bind(HMODULE ntdll, const char* name, F* target) {
  *target = reinterpret_cast<F>(GetProcAddress(ntdll, name));
}

PortCalls BindCalls() {
  PortCalls calls{};
  HMODULE ntdll = GetModuleHandleW(u"NTDLL.DLL");
  // The module is loaded only if no handle to it exists yet. The two lookups spell the name in
  // different case.
  if (!ntdll) ntdll = LoadLibraryW(u"ntdll.dll");
  Bind(ntdll, "NtCreatePort", &calls.create);
  Bind(ntdll, "NtListenPort", &calls.listen);
  Bind(ntdll, "NtAcceptConnectPort", &calls.accept);
  Bind(ntdll, "NtCompleteConnectPort", &calls.complete);
  Bind(ntdll, "NtReplyWaitReceivePort", &calls.reply_wait_receive);
  // This call and the next are bound under their Zw names and stored beside the Nt ones, so both
  // prefixes must resolve.
  Bind(ntdll, "ZwReplyPort", &calls.reply);
  Bind(ntdll, "ZwImpersonateClientOfPort", &calls.impersonate);
  Bind(ntdll, "NtConnectPort", &calls.connect);
  Bind(ntdll, "NtRequestWaitReplyPort", &calls.request);
  return calls;
}

// The result points into text and copies nothing, so the characters must outlive it. The callers
// pass literals.
UNICODE_STRING Name(const char16_t* text) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, text);
  return name;
}

class PortsTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    calls_ = BindCalls();
    // A missing export stops the test here, before a null pointer could be called.
    ASSERT_TRUE(calls_.create && calls_.listen && calls_.accept && calls_.complete && calls_.reply_wait_receive &&
                calls_.reply && calls_.impersonate && calls_.connect && calls_.request);
  }

  // Creates the port and serves one connection: the accepted port, or 0.
  HANDLE CreatePort(HANDLE* listener) {
    UNICODE_STRING name = Name(u"\\Device\\FgrdPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, 0, nullptr);
    // The listener handle doubles as the success flag: any status other than STATUS_SUCCESS gives
    // 0.
    return calls_.create(listener, &attributes, 0, kMaxMessage, 9088) == STATUS_SUCCESS ? *listener : 0;
  }

  // Waits for a connection request, accepts it and completes it, returning 0 at the first step
  // that fails. The client must be connecting from another thread or process, because listen
  // blocks until a request arrives. client_pid is filled as soon as the request is read, even if a
  // later step fails.
  HANDLE AcceptOne(HANDLE listener, pid_t* client_pid = nullptr) {
    Message request{};
    if (calls_.listen(listener, &request.head) != STATUS_SUCCESS) return 0;
    EXPECT_EQ(request.head.Type & 0x7FFF, LPC_CONNECTION_REQUEST);
    if (client_pid) *client_pid = static_cast<pid_t>(request.head.UniqueProcess);
    // The data sent back with the acceptance reaches the client as its connection information. Its
    // 13 bytes are the 12 characters and the closing NUL.
    std::memcpy(request.data, "FGRD Service", 13);
    request.head.DataLength = 13;
    HANDLE connection = 0;
    // The request's own head is passed back so that its MessageId names the client being answered.
    // The value 0x1234 is the port context, which a later receive on this connection hands back.
    if (calls_.accept(&connection, reinterpret_cast<void*>(0x1234), &request.head, TRUE, nullptr, nullptr) !=
        STATUS_SUCCESS)
      return 0;
    if (calls_.complete(connection) != STATUS_SUCCESS) return 0;
    return connection;
  }

  NTSTATUS Connect(HANDLE* port, std::string* server_data = nullptr) {
    UNICODE_STRING name = Name(u"\\device\\fgrdport");  // names match without regard to case
    char info[64] = {};
    // The length goes in as the room in info, 64 bytes, and comes back as the number of bytes the
    // server sent, 13 when AcceptOne answers.
    ULONG length = sizeof(info);
    ULONG max_message = 0;
    NTSTATUS status = calls_.connect(port, &name, nullptr, nullptr, nullptr, &max_message, info, &length);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(max_message, kMaxMessage);
      if (server_data) server_data->assign(info, length);
    }
    return status;
  }

  // A port with one client connected to it.
  void ConnectPair(HANDLE* listener, HANDLE* client, HANDLE* connection) {
    // The port has to exist before the client thread starts, or its connect would end with
    // STATUS_OBJECT_NAME_NOT_FOUND. An ASSERT leaves only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(CreatePort(listener), 0u);
    auto connected = std::async(std::launch::async, [&] { return Connect(client); });
    *connection = AcceptOne(*listener);
    ASSERT_NE(*connection, 0u);
    ASSERT_EQ(connected.get(), STATUS_SUCCESS);
  }

  PortCalls calls_;
};

TEST_F(PortsTest, ConnectsAndCarriesRequestAndReply) {
  HANDLE listener = 0;
  ASSERT_NE(CreatePort(&listener), 0u);
  HANDLE client = 0;
  std::string server_data;
  auto connected = std::async(std::launch::async, [&] { return Connect(&client, &server_data); });
  pid_t client_pid = 0;
  HANDLE connection = AcceptOne(listener, &client_pid);
  ASSERT_NE(connection, 0u);
  ASSERT_EQ(connected.get(), STATUS_SUCCESS);
  EXPECT_EQ(client_pid, getpid());
  // The explicit length keeps the NUL in the expected string, since the server sent it as data.
  EXPECT_EQ(server_data, std::string("FGRD Service", 13));

  auto answered = std::async(std::launch::async, [&] {
    Message request{}, reply{};
    // The data is 19 bytes long because the command fills bytes 0 to 3 and "tail" fills bytes 15
    // to 18. Finding the tail on the other side shows that the whole length was carried.
    request.head.DataLength = 19;
    std::uint32_t command = 1;
    std::memcpy(request.data, &command, 4);
    std::memcpy(request.data + 15, "tail", 4);
    NTSTATUS status = calls_.request(client, &request.head, &reply.head);
    std::uint32_t verdict = 0;
    std::memcpy(&verdict, reply.data, 4);
    // The request's head started as zeros, so the request call itself has to fill in the id that
    // the reply is compared with.
    return status == STATUS_SUCCESS && (reply.head.Type & 0x7FFF) == LPC_REPLY && verdict == 1 &&
           reply.head.MessageId == request.head.MessageId;
  });
  Message received{};
  void* context = nullptr;
  // The null third argument means that there is no reply to send before waiting.
  ASSERT_EQ(calls_.reply_wait_receive(connection, &context, nullptr, &received.head), STATUS_SUCCESS);
  EXPECT_EQ(context, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(received.head.Type & 0x7FFF, LPC_REQUEST);
  EXPECT_EQ(received.head.DataLength, 19);
  EXPECT_EQ(received.head.TotalLength, 24 + 19);
  EXPECT_EQ(received.head.UniqueProcess, static_cast<ULONG>(getpid()));
  EXPECT_EQ(std::memcmp(received.data + 15, "tail", 4), 0);
  // The client is still waiting for its reply here. RevertToSelf then gives the thread its own
  // identity back for the rest of the test.
  EXPECT_EQ(calls_.impersonate(connection, &received.head), STATUS_SUCCESS);
  RevertToSelf();
  std::uint32_t verdict = 1;
  std::memcpy(received.data, &verdict, 4);
  // The received message is sent back with only its first four bytes changed, so its head still
  // carries the id of the waiting request.
  ASSERT_EQ(calls_.reply(connection, &received.head), STATUS_SUCCESS);
  EXPECT_TRUE(answered.get());

  // Past the maximum: refused before it is sent.
  Message big{}, reply{};
  // 284 - 24 + 1 is 261, one byte more than the data can hold. Nobody is receiving now, so the
  // call must return without waiting for an answer.
  big.head.DataLength = kMaxMessage - 24 + 1;
  EXPECT_EQ(calls_.request(client, &big.head, &reply.head), STATUS_PORT_MESSAGE_TOO_LONG);
  CloseHandle(client);
  CloseHandle(connection);
  CloseHandle(listener);
}

TEST_F(PortsTest, SeveralThreadsReceiveOnOnePort) {
  HANDLE listener = 0, client = 0, connection = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&listener, &client, &connection));
  // Two workers: each answers a request with its value plus 100, then a
  // command 2 ends it.
  auto worker = [&] {
    Message message{};
    // Null on the first round, when nothing is owed. Later it points at the answered message, so
    // one call sends that answer and then waits for the next request, reusing the same buffer for
    // both.
    PORT_MESSAGE* pending = nullptr;
    for (;;) {
      NTSTATUS status = calls_.reply_wait_receive(connection, nullptr, pending, &message.head);
      if (status != STATUS_SUCCESS) return status;
      std::uint32_t command;
      std::memcpy(&command, message.data, 4);
      if (command == 2) {
        command = 0;
        std::memcpy(message.data, &command, 4);
        // The last answer goes out through the plain reply call, because the combined call would
        // go on to wait for another request.
        return calls_.reply(connection, &message.head);
      }
      command += 100;
      std::memcpy(message.data, &command, 4);
      pending = &message.head;
    }
  };
  auto first = std::async(std::launch::async, worker);
  auto second = std::async(std::launch::async, worker);
  auto ask = [&](std::uint32_t value) {
    Message request{}, reply{};
    request.head.DataLength = 4;
    std::memcpy(request.data, &value, 4);
    if (calls_.request(client, &request.head, &reply.head) != STATUS_SUCCESS) return 0u;
    std::uint32_t answer;
    std::memcpy(&answer, reply.data, 4);
    return answer;
  };
  std::vector<std::future<std::uint32_t>> asks;
  // Twenty requests are in flight on one client handle. Each must get its own answer, 110 for 10
  // up to 129 for 29, so a reply given to the wrong caller shows up as a wrong number.
  for (std::uint32_t value = 10; value < 30; ++value)
    asks.push_back(std::async(std::launch::async, ask, value));
  for (std::uint32_t value = 10; value < 30; ++value) EXPECT_EQ(asks[value - 10].get(), value + 100);
  // One command 2 ends one worker, so it is sent twice. Without the second, one of the futures
  // below would never become ready.
  EXPECT_EQ(ask(2), 0u);
  EXPECT_EQ(ask(2), 0u);
  EXPECT_EQ(first.get(), STATUS_SUCCESS);
  EXPECT_EQ(second.get(), STATUS_SUCCESS);
  CloseHandle(client);
  CloseHandle(connection);
  CloseHandle(listener);
}

// Connects to the port and waits to be killed.
ORVEX_TEST_CHILD(port_client) {
  PortCalls calls = BindCalls();
  UNICODE_STRING name = Name(u"\\Device\\FgrdPort");
  HANDLE port = 0;
  if (calls.connect(&port, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != STATUS_SUCCESS) return 2;
  // The loop keeps the process, and so its connection, open even if a signal handler makes pause
  // return.
  for (;;) pause();
}

TEST_F(PortsTest, DeadClientFailsEveryWait) {
  HANDLE listener = 0;
  ASSERT_NE(CreatePort(&listener), 0u);
  pid_t child = orvex::testing::StartChild("port_client");
  ASSERT_GT(child, 0);
  orvex::testing::ChildGuard end_child(child);
  pid_t client_pid = 0;
  HANDLE connection = AcceptOne(listener, &client_pid);
  ASSERT_NE(connection, 0u);
  EXPECT_EQ(client_pid, child);
  auto wait = [&] {
    Message message{};
    return calls_.reply_wait_receive(connection, nullptr, nullptr, &message.head);
  };
  auto first = std::async(std::launch::async, wait);
  auto second = std::async(std::launch::async, wait);
  // Gives both threads time to enter their wait, so that the kill ends waits already under way.
  // The call to wait() further down covers one begun after the client is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(child, SIGKILL);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), STATUS_PORT_DISCONNECTED);
  EXPECT_EQ(second.get(), STATUS_PORT_DISCONNECTED);
  EXPECT_EQ(wait(), STATUS_PORT_DISCONNECTED);
  CloseHandle(connection);
  CloseHandle(listener);
}

TEST_F(PortsTest, ServerGoneFailsTheClientsRequest) {
  HANDLE listener = 0, client = 0, connection = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&listener, &client, &connection));
  auto asked = std::async(std::launch::async, [&] {
    Message request{}, reply{};
    request.head.DataLength = 4;
    return calls_.request(client, &request.head, &reply.head);
  });
  Message received{};
  // Receiving first makes sure that the request has reached the server and is unanswered when the
  // connection closes.
  ASSERT_EQ(calls_.reply_wait_receive(connection, nullptr, nullptr, &received.head), STATUS_SUCCESS);
  CloseHandle(connection);  // never answered
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(asked.get(), STATUS_PORT_DISCONNECTED);
  CloseHandle(client);
  CloseHandle(listener);
}

TEST_F(PortsTest, NamesAndRefusals) {
  HANDLE client = 0;
  EXPECT_EQ(Connect(&client), STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE listener = 0, second = 0;
  ASSERT_NE(CreatePort(&listener), 0u);
  EXPECT_EQ(CreatePort(&second), 0u);  // the name is taken
  auto connected = std::async(std::launch::async, [&] { return Connect(&client); });
  Message request{};
  ASSERT_EQ(calls_.listen(listener, &request.head), STATUS_SUCCESS);
  HANDLE refused = 0;
  // Refusing is itself a success for the server. Only the client sees the refusal, and no complete
  // call follows.
  EXPECT_EQ(calls_.accept(&refused, nullptr, &request.head, FALSE, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(connected.get(), STATUS_PORT_CONNECTION_REFUSED);
  // The altered id matches no waiting request, so accept has nobody to answer.
  request.head.MessageId += 1000;
  EXPECT_EQ(calls_.accept(&refused, nullptr, &request.head, TRUE, nullptr, nullptr), STATUS_REPLY_MESSAGE_MISMATCH);
  CloseHandle(listener);
  // Closing the listener frees the name, which brings back the result from the start of the test.
  EXPECT_EQ(Connect(&client), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
