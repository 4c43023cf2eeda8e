// WinSock 1.1 over loopback: connects, waits, errors, closes from another
// thread, and name lookups through the root's hosts file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/winsock.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;
using Clock = std::chrono::steady_clock;

// Gives each test a started WinSock and turns the system resolver off, so that name lookups rest
// on the root's hosts file. TearDown undoes this in reverse order, with the base class set up
// first and torn down last.
class WinsockTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    WSADATA data;
    // The low byte is the major version and the high byte the minor, so 0x0101 asks for 1.1.
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    SetSystemResolverForTesting(false);
  }
  void TearDown() override {
    SetSystemResolverForTesting(true);
    WSACleanup();
    RootedTest::TearDown();
  }

  // A listening socket on 127.0.0.1 and its port.
  SOCKET Listen(u_short* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    // The port is still zero here, which lets the system pick a free one; getsockname then reads
    // it back. Tests therefore never compete for a fixed port number.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(s, 4), 0);
    int length = sizeof(address);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    *port = ntohs(address.sin_port);
    return s;
  }

  static sockaddr_in Loopback(u_short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    return address;
  }

  // A connected pair: the client and the server's accepted socket.
  void Pair(SOCKET* client, SOCKET* server) {
    u_short port = 0;
    SOCKET listener = Listen(&port);
    *client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(port);
    // One thread can do both ends: the system completes the handshake through the listener's
    // backlog, so this blocking connect returns before accept is called.
    ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    *server = accept(listener, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET);
    // The accepted socket is independent of the listener and stays connected after this.
    closesocket(listener);
  }
};

// A plain TEST, because the fixture would call WSAStartup first. The made-up handle 0x100 shows
// that the missing startup is reported ahead of a bad handle.
TEST(WinsockStartTest, CallsBeforeStartupFailNotInitialised) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(closesocket(0x100), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinsockTest, SendAndReceiveOverLoopback) {
  SOCKET client, server;
  Pair(&client, &server);
  // Handles must fit in 32 bits even where SOCKET is a wider type.
  EXPECT_LE(client, 0xFFFFFFFFu);
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  // Zero-filled because recv adds no terminator: five bytes arrive and the sixth is already the
  // zero that the string comparison needs.
  char buffer[16] = {};
  EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 5);
  EXPECT_STREQ(buffer, "hello");
  // Ends just the server's sending direction; the client sees that as a recv of 0, not as an
  // error.
  EXPECT_EQ(shutdown(server, SD_SEND), 0);
  EXPECT_EQ(recv(client, buffer, sizeof(buffer), 0), 0);  // the peer's end
  closesocket(client);
  closesocket(server);
}

// A non-blocking connect to the port, then select for writability and
// failure (5 s); the socket and select's answer.
SOCKET ConnectAndSelect(u_short port, win::fd_set* writable, win::fd_set* failed, int* ready) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  win::u_long on = 1;
  EXPECT_EQ(ioctlsocket(s, win::FIONBIO, &on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  // A loopback connect may finish at once, so success is accepted too; the error is checked only
  // when the call did not complete.
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  // select rewrites both sets in place, leaving the sockets that are ready, and the caller
  // inspects them afterwards. They must be filled again before another select.
  FdZero(writable);
  FdZero(failed);
  FdSet(s, writable);
  FdSet(s, failed);
  win::timeval wait{5, 0};
  *ready = select(0, nullptr, writable, failed, &wait);
  return s;
}

TEST_F(WinsockTest, NonBlockingConnectShowsWritableThenConnected) {
  u_short port = 0;
  SOCKET listener = Listen(&port);
  win::fd_set writable, failed;
  int ready = 0;
  SOCKET s = ConnectAndSelect(port, &writable, &failed, &ready);
  // The socket was put in two sets but counts once, since just one of them reports it.
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(FdIsSet(s, &writable));
  EXPECT_FALSE(FdIsSet(s, &failed));
  // Non-blocking reads with nothing there answer WSAEWOULDBLOCK.
  char byte;
  // The connection is up but nothing was sent, so the mode set before the connect still governs
  // the socket.
  EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  closesocket(s);
  closesocket(listener);
}

TEST_F(WinsockTest, RefusedNonBlockingConnectShowsAsException) {
  u_short port = 0;
  SOCKET listener = Listen(&port);
  closesocket(listener);  // nobody listens there now
  win::fd_set writable, failed;
  int ready = 0;
  SOCKET s = ConnectAndSelect(port, &writable, &failed, &ready);
  // WinSock reports a failed connect through the exception set and not as writable, unlike POSIX
  // select, where the socket would turn up in the write set.
  EXPECT_EQ(ready, 1);
  EXPECT_FALSE(FdIsSet(s, &writable));
  EXPECT_TRUE(FdIsSet(s, &failed));
  closesocket(s);
}

TEST_F(WinsockTest, BlockingConnectRefusedGivesConnRefused) {
  u_short port = 0;
  // Listening and closing again yields a port number that was free a moment ago, so the connect is
  // refused instead of reaching some other service.
  SOCKET listener = Listen(&port);
  closesocket(listener);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(port);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(s);
}

TEST_F(WinsockTest, SelectTimesOut) {
  SOCKET client, server;
  Pair(&client, &server);
  win::fd_set readable;
  FdZero(&readable);
  FdSet(client, &readable);
  // 200000 microseconds are 200 ms. The check below accepts 150 ms, which leaves slack for a timer
  // that fires slightly early.
  win::timeval wait{0, 200000};
  auto start = Clock::now();
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &wait), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  // A timeout also empties the set, so a caller that loops has to add its sockets again.
  EXPECT_EQ(readable.fd_count, 0u);
  closesocket(client);
  closesocket(server);
}

// Another thread's closesocket ends the wait at once and the handle is gone.
TEST_F(WinsockTest, CloseFromAnotherThreadEndsBlockedSelect) {
  SOCKET client, server;
  Pair(&client, &server);
  auto waiting = std::async(std::launch::async, [&] {
    win::fd_set readable;
    FdZero(&readable);
    FdSet(client, &readable);
    // Far longer than the five seconds the test waits, so a timely return can't be the timeout.
    win::timeval wait{60, 0};
    int r = select(0, &readable, nullptr, nullptr, &wait);
    // The last error belongs to the calling thread, so it has to be fetched here and handed back
    // with the result.
    return std::make_pair(r, WSAGetLastError());
  });
  // Gives the other thread time to enter select, so that the close meets a wait already in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  EXPECT_EQ(closesocket(client), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  auto [r, error] = waiting.get();
  EXPECT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINTR);
  EXPECT_EQ(closesocket(client), SOCKET_ERROR);  // no double close
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  closesocket(server);
}

TEST_F(WinsockTest, CloseFromAnotherThreadEndsBlockedRecv) {
  SOCKET client, server;
  Pair(&client, &server);
  auto waiting = std::async(std::launch::async, [&] {
    char buffer[8];
    // The server sends nothing and stays open, so the close from the other thread is what ends
    // this call.
    int r = recv(client, buffer, sizeof(buffer), 0);
    return std::make_pair(r, WSAGetLastError());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closesocket(client), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [r, error] = waiting.get();
  EXPECT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINTR);
  // A new socket never takes the closed handle, and the closed one stays
  // unknown even while the new one is open.
  SOCKET fresh = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(fresh, client);
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  closesocket(fresh);
  closesocket(server);
}

TEST_F(WinsockTest, InetAddrTakesOnlyDottedQuads) {
  EXPECT_EQ(inet_addr("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(inet_addr("10.1.2.3"), htonl(0x0A010203));
  // Stricter than the classic inet_addr, which also takes short forms such as 1.2.3. Here exactly
  // four parts of at most 255 are needed, with nothing after them.
  for (const char* bad : {"", "host", "1.2.3", "1.2.3.256", "1.2.3.4:80"}) EXPECT_EQ(inet_addr(bad), INADDR_NONE) << bad;
}

TEST_F(WinsockTest, NamesComeFromTheRootsHostsFile) {
  std::filesystem::create_directories(Path("windows/system32/drivers/etc"));
  ASSERT_TRUE(WriteFileBytes(Path("windows/system32/drivers/etc/hosts"),
                             "# test hosts\n127.0.0.1  localhost\n127.0.0.7 Update.Example.Test mirror  # two names\n"));
  // The file spells this name with capitals, so the match must ignore case. Its address differs
  // from localhost's, which shows that the right line was found.
  hostent* entry = gethostbyname("update.example.test");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  std::uint32_t address;
  // The entry holds four raw bytes in network order, the same form inet_addr returns, so the two
  // compare directly.
  std::memcpy(&address, entry->h_addr_list[0], 4);
  EXPECT_EQ(address, inet_addr("127.0.0.7"));
  EXPECT_EQ(entry->h_addr_list[1], nullptr);
  // The second name on the same line is an alias that resolves as well, again whatever its case.
  ASSERT_NE(gethostbyname("MIRROR"), nullptr);
  EXPECT_EQ(gethostbyname("unknown.example.test"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

}  // namespace
