// The checking proxy against a small origin server on loopback sockets.
#include "outside/ngrd/http_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/engines/samples.h"
#include "tests/support/loopback.h"
#include "tests/support/test_root.h"

namespace orvex::ngrd {
namespace {

using namespace std::chrono_literals;

using testing::ConnectLoopback;
using testing::ListenLoopback;

// The system may take a long text in pieces, hence the loop. It gives up silently when the peer is
// gone, and MSG_NOSIGNAL keeps that from ending the test process by a signal.
void Send(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t sent = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += static_cast<std::size_t>(sent);
  }
}

// Returns when the peer closes or the read fails, so it suits answers after which the connection
// is closed.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[16384];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

// One answer per path, written raw; "/drip" sends its body slowly.
class Origin {
 public:
  Origin() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Origin() {
    // stop_ is set before the shutdown that wakes accept4, so the loop sees it and ends. The
    // socket is closed after the join, so its number cannot be reused while the thread still holds
    // it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The map has no lock and the serving thread reads it, so answers have to be set before the
  // first request is sent.
  void Serve(const std::string& path, const std::string& answer) { answers_[path] = answer; }
  int requests() const { return requests_; }
  bool drip_done() const { return drip_done_; }
  std::string last_head() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_head_;
  }

 private:
  // Serves one connection at a time; a second one waits in the listen queue until the first is
  // finished.
  void Loop() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head.push_back(c);
      // Counted for connections that ended before a whole head came too, so a count of 0 means
      // that no accepted connection has got this far.
      ++requests_;
      {
        std::lock_guard<std::mutex> hold(lock_);
        last_head_ = head;
      }
      // Takes what lies between the first two spaces: "GET /close HTTP/1.1" gives begin 4 and the
      // path "/close". A head without spaces is taken whole, finds no answer and gets the 404.
      const std::size_t begin = head.find(' ') + 1;
      const std::string path = head.substr(begin, head.find(' ', begin) - begin);
      if (path == "/drip") {
        // Cleared before the head goes out, so a client that has received bytes cannot see the
        // true left by an earlier download.
        drip_done_ = false;
        Send(client, "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n");
        // 40 pieces of 1000 bytes make up the 40000 promised, and the pauses stretch them over
        // about a second. Checking stop_ keeps the destructor from waiting for the rest.
        for (int i = 0; i < 40 && !stop_; ++i) {
          Send(client, std::string(1000, static_cast<char>('a' + i % 26)));
          std::this_thread::sleep_for(25ms);
        }
        drip_done_ = true;
      } else {
        const auto found = answers_.find(path);
        Send(client, found != answers_.end() ? found->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      ::shutdown(client, SHUT_WR);
      // Waits for the proxy to close its side. Closing with unread bytes would reset the
      // connection and could lose the end of the answer.
      ReadAll(client);
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> drip_done_{false};
  std::map<std::string, std::string> answers_;
  std::mutex lock_;
  std::string last_head_;
  std::thread thread_;
};

// A status of 0 means that no complete head came, which is how a test sees a connection closed
// without an answer.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// "HTTP/1.1 " is 9 characters, so the status starts at offset 9 and ends at 12, the least length
// accepted. The body stays as received: chunked framing is not decoded.
Answer Parse(const std::string& raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

// Puts the proxy between a raw socket client and Origin, with hooks that record what the proxy
// asks and answer as the members say. Those members and limits_ are set before StartProxy().
class NgrdProxyTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Held bodies go into the test's own root, where HeldFiles() can count what is left behind.
    limits_.temp_folder = root();
    limits_.io_timeout_ms = 5000;
  }
  void TearDown() override {
    // The proxy goes before the members its hooks use, several of which are declared after it. Its
    // end also closes connections on which Origin's thread may still be waiting in ReadAll.
    proxy_.reset();
    RootedTest::TearDown();
  }

  void StartProxy() {
    ProxyHooks hooks;
    hooks.classify = [this](const ProxyClient& client) {
      std::lock_guard<std::mutex> hold(lock_);
      clients_.push_back(client);
      // unchecked_port_ is 0 unless a test sets it, which matches no real server port, so mode_
      // then decides.
      return client.port == unchecked_port_ ? ProxyMode::kUnchecked : mode_;
    };
    // Looks at the bytes of the held file itself and notes their number, so a test can tell how
    // much of a body was scanned.
    hooks.scan = [this](const std::string& path, const std::string&, bool) {
      ++scans_;
      const std::string body = testing::ReadFileBytes(path);
      scanned_bytes_ = body.size();
      if (body.find(ORVEX_SAMPLE_EICAR) != std::string::npos) return ProxyVerdict{true, "EICAR-Test-File"};
      return ProxyVerdict{};
    };
    hooks.progress = [this](const ProxyProgress& progress) {
      std::lock_guard<std::mutex> hold(lock_);
      notices_.push_back(progress);
      // Answers with id 7 and command 0, which lets the download go on. The test's own command is
      // given once, at the first notice past 5000 bytes, so that it arrives in the middle of a
      // download.
      ProxyCommand command{7, 0};
      if (progress.downloaded > 5000 && !command_given_) {
        command.command = command_;
        command_given_ = true;
      }
      return command;
    };
    // May be called again within a test: the new proxy is made before the assignment destroys the
    // old one, and proxy_->port() then gives the new port.
    proxy_ = std::make_unique<HttpProxy>(std::move(hooks), limits_);
    ASSERT_TRUE(proxy_->Start(0));
  }

  // "/drip" through the proxy; *early when bytes came before the origin's end.
  Answer GetDrip(bool* early) {
    const int fd = ConnectLoopback(proxy_->port());
    Send(fd, "GET " + Url("/drip") + " HTTP/1.1\r\n\r\n");
    char first[64];
    // Blocks until the first bytes arrive; the origin's flag is looked at right afterwards, while
    // a slow body would still be on its way.
    const ssize_t got = ::recv(fd, first, sizeof first, 0);
    *early = got > 0 && !origin_.drip_done();
    // The bytes already taken are put back in front, so that Parse sees the whole answer. The max
    // turns a failed read's -1 into a length of 0.
    const Answer answer = Parse(std::string(first, static_cast<std::size_t>(std::max<ssize_t>(got, 0))) + ReadAll(fd));
    ::close(fd);
    return answer;
  }

  // The request line comes without its line end, while `more` must hold whole header lines with
  // theirs. The Proxy-Connection header is sent so that a test can see it removed.
  Answer Get(const std::string& request_line, const std::string& more = "") {
    const int fd = ConnectLoopback(proxy_->port());
    Send(fd, request_line + "\r\nHost: x\r\nProxy-Connection: keep-alive\r\n" + more + "\r\n");
    Answer answer = Parse(ReadAll(fd));
    ::close(fd);
    return answer;
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(origin_.port()) + path; }

  // Files the proxy left in the root.
  int HeldFiles() { return testing::CountEntriesStartingWith(root(), "ngrd-held-"); }

  Origin origin_;
  ProxyLimits limits_;
  std::unique_ptr<HttpProxy> proxy_;
  // Atomic because the hooks change these two while tests read them without lock_. The lists below
  // are written by the hooks under lock_.
  std::atomic<int> scans_{0};
  std::atomic<std::size_t> scanned_bytes_{0};
  std::mutex lock_;
  std::vector<ProxyProgress> notices_;
  std::uint32_t command_ = 0;
  std::uint16_t unchecked_port_ = 0;
  ProxyMode mode_ = ProxyMode::kHeld;
  std::vector<ProxyClient> clients_;
  bool command_given_ = false;
};

TEST_F(NgrdProxyTest, DeliversCleanBodiesOfEveryFraming) {
  const std::string body(100000, 'x');
  origin_.Serve("/length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nX-Kept: 1\r\n\r\n" + body);
  // Covers the odd corners of chunked coding: an extension behind the size, a size with leading
  // zeros (0006 is the six bytes of " world") and a trailer after the last chunk.
  origin_.Serve("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5;ext=1\r\nhello\r\n0006\r\n world\r\n0\r\nTrailer: t\r\n\r\n");
  origin_.Serve("/close", "HTTP/1.0 200 OK\r\n\r\nuntil the end");
  StartProxy();
  struct Case {
    const char* path;
    const char* version;
    std::string body;
  };
  const Case cases[] = {{"/length", "HTTP/1.1", body},
                        {"/chunked", "HTTP/1.1", "hello world"},
                        {"/close", "HTTP/1.0", "until the end"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const Answer answer = Get(std::string("GET ") + Url(test.path) + " " + test.version);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, test.body);
    // Whatever the origin's framing, a held body goes out with its real length; "hello world" gets
    // Content-Length: 11.
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(test.body.size())), std::string::npos);
    // Searched without its first letter, so that the header is found with a capital or a small
    // one.
    EXPECT_EQ(answer.head.find("ransfer-"), std::string::npos);
  }
  EXPECT_EQ(scans_, 3);
  EXPECT_EQ(HeldFiles(), 0);
  // The origin sees its own form of the request, without the proxy's headers.
  const std::string head = origin_.last_head();
  // The client sent an absolute URL and HTTP/1.0 for this last request; the origin gets the bare
  // path and HTTP/1.1.
  EXPECT_EQ(head.rfind("GET /close HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << head;
  EXPECT_EQ(head.find("roxy-"), std::string::npos) << head;
}

TEST_F(NgrdProxyTest, PassesUncheckedPortsAsTheyCome) {
  unchecked_port_ = origin_.port();
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  origin_.Serve("/eicar", std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                              std::to_string(ORVEX_SAMPLE_EICAR_LENGTH) + "\r\n\r\n" + ORVEX_SAMPLE_EICAR);
  origin_.Serve("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  StartProxy();
  Answer answer = Get("GET " + Url("/eicar") + " HTTP/1.1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, ORVEX_SAMPLE_EICAR);
  answer = Get("GET " + Url("/chunked") + " HTTP/1.1");
  // The chunk sizes are still in the body: unchecked answers keep the origin's framing instead of
  // being unpacked.
  EXPECT_EQ(answer.body, chunked);
  EXPECT_EQ(scans_, 0);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(HeldFiles(), 0);
}

TEST_F(NgrdProxyTest, KnowsTheClientProcessAndItsAgent) {
  origin_.Serve("/a", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  StartProxy();
  EXPECT_EQ(Get("GET " + Url("/a") + " HTTP/1.1", "User-Agent: Fetcher/2.0\r\n").status, 200);
  std::lock_guard<std::mutex> hold(lock_);
  ASSERT_EQ(clients_.size(), 1u);
  // The test is its own client, so the process found behind the connection must be this one.
  EXPECT_EQ(clients_[0].process_id, static_cast<std::uint32_t>(::getpid()));
  // readlink writes no final zero; the cleared buffer and the size less one provide it.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(clients_[0].program, self);
  EXPECT_EQ(clients_[0].user_agent, "Fetcher/2.0");
  EXPECT_EQ(clients_[0].host, "127.0.0.1");
  EXPECT_EQ(clients_[0].port, origin_.port());
}

TEST_F(NgrdProxyTest, PassiveClientsAreStreamedAndScannedAtTheEnd) {
  mode_ = ProxyMode::kPassive;
  origin_.Serve("/eicar", std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                              std::to_string(ORVEX_SAMPLE_EICAR_LENGTH) + "\r\n\r\n" + ORVEX_SAMPLE_EICAR);
  StartProxy();
  const Answer answer = Get("GET " + Url("/eicar") + " HTTP/1.1");
  EXPECT_EQ(answer.status, 200);
  // The threat does reach a passive client, because the scan comes after the streaming; the scan
  // count below shows that it was still looked at.
  EXPECT_EQ(answer.body, ORVEX_SAMPLE_EICAR);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(HeldFiles(), 0);
}

TEST_F(NgrdProxyTest, RefusesAThreatWithItsName) {
  origin_.Serve("/eicar", std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                              std::to_string(ORVEX_SAMPLE_EICAR_LENGTH) + "\r\n\r\n" + ORVEX_SAMPLE_EICAR);
  StartProxy();
  const Answer answer = Get("GET " + Url("/eicar") + " HTTP/1.1");
  EXPECT_EQ(answer.status, 403);
  EXPECT_NE(answer.body.find("EICAR-Test-File"), std::string::npos);
  // The refusal page names the threat but must not carry any of the refused body.
  EXPECT_EQ(answer.body.find("STANDARD-ANTIVIRUS"), std::string::npos);
  EXPECT_EQ(HeldFiles(), 0);
}

TEST_F(NgrdProxyTest, AnswersBadRequestsWithoutConnecting) {
  StartProxy();
  const std::string port = std::to_string(origin_.port());
  struct Case {
    std::string request;
    // 400 is for requests whose form is wrong: no absolute URL, another scheme, a user name, a
    // port out of range, another version, a space in the host. 403 is for a well-formed tunnel
    // request to a port that is not allowed.
    int status;
  } const cases[] = {
      {"GET /relative HTTP/1.1", 400},
      {"GET ftp://127.0.0.1:" + port + "/ HTTP/1.1", 400},
      {"GET http://user@127.0.0.1:" + port + "/ HTTP/1.1", 400},
      {"GET http://127.0.0.1:99999/ HTTP/1.1", 400},
      {"GET http://127.0.0.1:" + port + "/ HTTP/2.0", 400},
      {"GET http://bad host/ HTTP/1.1", 400},
      {"CONNECT 127.0.0.1:" + port + " HTTP/1.1", 403},  // not a tunnel port
      {"CONNECT 127.0.0.1 HTTP/1.1", 400},
      {"CONNECT user@127.0.0.1:443 HTTP/1.1", 400},
      {"CONNECT bad host:443 HTTP/1.1", 400},
      {"CONNECT 127.0.0.1:0 HTTP/1.1", 400},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.request);
    EXPECT_EQ(Get(test.request).status, test.status);
  }
  const int fd = ConnectLoopback(proxy_->port());
  // A single header of 70000 bytes makes the head longer than the proxy accepts.
  Send(fd, "GET " + Url("/") + " HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(Parse(ReadAll(fd)).status, 400);
  ::close(fd);
  EXPECT_EQ(origin_.requests(), 0);
}

TEST_F(NgrdProxyTest, FailedServersGet502) {
  // Four ways to fail: 3 of 10 promised bytes, no HTTP status line, a chunk size that is not
  // hexadecimal, and a huge length followed by 3 bytes. The body is held, so nothing has gone to
  // the client yet and a 502 can still be sent.
  origin_.Serve("/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  origin_.Serve("/garbage", "SMTP ready\r\n\r\n");
  origin_.Serve("/badchunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
  origin_.Serve("/huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc");
  StartProxy();
  for (const char* path : {"/short", "/garbage", "/badchunk", "/huge"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(std::string("GET ") + Url(path) + " HTTP/1.1").status, 502);
  }
  // A port nothing listens on.
  std::uint16_t closed = 0;
  ::close(ListenLoopback(&closed));
  // The port belonged to a listener that was closed at once, so the connection is refused.
  EXPECT_EQ(Get("GET http://127.0.0.1:" + std::to_string(closed) + "/ HTTP/1.1").status, 502);
  EXPECT_EQ(scans_, 0);
  EXPECT_EQ(HeldFiles(), 0);
}

TEST_F(NgrdProxyTest, BoundsTheHeldBody) {
  // The answer gives no length, so the proxy can notice the limit only while reading: 5000 bytes
  // against 1000.
  limits_.held_bytes = 1000;
  origin_.Serve("/big", "HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'b'));
  StartProxy();
  EXPECT_EQ(Get("GET " + Url("/big") + " HTTP/1.1").status, 502);
  EXPECT_EQ(HeldFiles(), 0);
}

// Past a size, or on the receiver's command 1: the held part first, then
// the rest as it comes, scanned at the end and reported only.
TEST_F(NgrdProxyTest, StreamedDownloadsArriveBeforeTheirEndAndAreScannedAtTheEnd) {
  struct Case {
    std::uint32_t command;
    std::uint64_t passive_bytes;
    std::uint64_t held_bytes;
    std::size_t scanned;  // bytes: the held part of a body longer than it
  } const cases[] = {{0, 10000, 1 << 20, 40000}, {0, 10000, 20000, 20000}, {1, 0, 1 << 20, 40000}};
  // Rows one and two switch to streaming by size, at 10000 bytes. In the second the held part ends
  // at 20000, so the scan sees half of the 40000. The third has no size set and switches on
  // command 1.
  for (const Case& test : cases) {
    // Gives each row its own number in a failure: 1048576, 20000 and 2048576.
    SCOPED_TRACE(test.command * 1000000 + test.held_bytes);
    limits_.passive_bytes = test.passive_bytes;
    limits_.held_bytes = test.held_bytes;
    command_ = test.command;
    // The hook sets this in each row, even when the command is 0; left set, it would keep command
    // 1 from being given in the third.
    command_given_ = false;
    scans_ = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      notices_.clear();
    }
    StartProxy();
    bool early = false;
    const Answer answer = GetDrip(&early);
    // Bytes came while the origin was still sending, which a fully held body could not do.
    EXPECT_TRUE(early);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 40000u);
    EXPECT_NE(answer.head.find("Content-Length: 40000"), std::string::npos);
    EXPECT_EQ(scans_, 1);
    EXPECT_EQ(scanned_bytes_, test.scanned);
    // The proxy is ended before the notices are read, so that the last one is in the list.
    proxy_.reset();
    std::lock_guard<std::mutex> hold(lock_);
    ASSERT_FALSE(notices_.empty());
    EXPECT_EQ(notices_.back().downloaded, -1);
  }
  EXPECT_EQ(HeldFiles(), 0);
}

TEST_F(NgrdProxyTest, ReportsProgressAndTheEnd) {
  StartProxy();
  const Answer answer = Get("GET " + Url("/drip") + " HTTP/1.1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), 40000u);
  std::lock_guard<std::mutex> hold(lock_);
  ASSERT_GE(notices_.size(), 3u);
  // The first notice has no id yet and says -1; the receiver's answer to it supplies the 7 that
  // later notices carry.
  EXPECT_EQ(notices_.front().id, -1);
  EXPECT_EQ(notices_.front().total, 40000);
  EXPECT_EQ(notices_.front().url, Url("/drip"));
  EXPECT_EQ(notices_.back().downloaded, -1);
  EXPECT_EQ(notices_.back().id, 7);  // the id the receiver gave
  // The last notice is left out, because its -1 marks the end and would break the rising order.
  for (std::size_t i = 1; i + 1 < notices_.size(); ++i) EXPECT_GE(notices_[i].downloaded, notices_[i - 1].downloaded);
}

TEST_F(NgrdProxyTest, AbortClosesBothSockets) {
  // Command 2 is given past 5000 of the 40000 bytes, while the body is still held, so the client
  // has received nothing and Parse leaves the status at 0.
  command_ = 2;
  StartProxy();
  const Answer answer = Get("GET " + Url("/drip") + " HTTP/1.1");
  EXPECT_EQ(answer.status, 0);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(scans_, 0);
  EXPECT_EQ(HeldFiles(), 0);
  // The receiver hears of the end, so that its row goes.
  std::lock_guard<std::mutex> hold(lock_);
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back().downloaded, -1);
}

// Tunnels, to a server of the test's that echoes what it gets until the
// client ends its sending.
class Echo {
 public:
  Echo() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted at the accept, before any byte is read, so 0 proves that the proxy did not even
        // connect.
        ++accepted_;
        char buffer[4096];
        // Echoes until the sender's end arrives and then closes, which is what carries a
        // half-closed tunnel's end back to the client.
        for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
          Send(client, std::string(buffer, static_cast<std::size_t>(got)));
        ::close(client);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads until `count` bytes came or the stream ended.
std::string ReadSome(int fd, std::size_t count) {
  std::string out;
  char buffer[16384];
  while (out.size() < count) {
    // Never asks for more than is still missing, so what follows stays in the socket for the next
    // read.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

TEST_F(NgrdProxyTest, TunnelsPassBothWaysUncheckedToAllowedPorts) {
  Echo echo;
  limits_.tunnel_ports = {echo.port()};
  StartProxy();
  const int fd = ConnectLoopback(proxy_->port());
  // Bytes right behind the head go through too.
  Send(fd, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  EXPECT_EQ(ReadSome(fd, established.size()), established);
  EXPECT_EQ(ReadSome(fd, 5), "early");
  const std::string big(300000, 'x');
  // Sending needs its own thread: the echo comes back while the 300000 bytes are still going out,
  // and with nobody reading it the buffers could fill in both directions and block everything.
  std::thread writer([&] { Send(fd, big + std::string(ORVEX_SAMPLE_EICAR)); });
  const std::string back = ReadSome(fd, big.size() + std::strlen(ORVEX_SAMPLE_EICAR));
  writer.join();
  EXPECT_EQ(back, big + std::string(ORVEX_SAMPLE_EICAR));
  // The client ends its sending: the server sees the end, closes, and the
  // client sees the end of the tunnel.
  ::shutdown(fd, SHUT_WR);
  // Empty because everything echoed was read above; returning at all shows that the end went
  // through the tunnel and back.
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
  EXPECT_EQ(echo.accepted(), 1);
  EXPECT_EQ(scans_, 0);
  EXPECT_TRUE(clients_.empty()) << "tunnels are not sorted";
}

TEST_F(NgrdProxyTest, TunnelsToOtherPortsOrDeadServersAreRefused) {
  Echo echo;
  std::uint16_t closed = 0;
  ::close(ListenLoopback(&closed));
  // The two refusals differ: the echo server is alive but its port is not allowed, giving 403,
  // while the allowed port has no listener, giving 502.
  limits_.tunnel_ports = {closed};
  StartProxy();
  EXPECT_EQ(Get("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1").status, 403);
  EXPECT_EQ(Get("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1").status, 502);
  EXPECT_EQ(echo.accepted(), 0);
  // With an empty list no port is allowed, not even 443.
  limits_.tunnel_ports.clear();
  StartProxy();
  EXPECT_EQ(Get("CONNECT 127.0.0.1:443 HTTP/1.1").status, 403);
}

TEST_F(NgrdProxyTest, AnIdleTunnelEndsAfterTheTimeOutAndStopEndsAnOpenOne) {
  Echo echo;
  limits_.tunnel_ports = {echo.port()};
  limits_.io_timeout_ms = 300;
  StartProxy();
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
  int fd = ConnectLoopback(proxy_->port());
  Send(fd, request);
  const auto start = std::chrono::steady_clock::now();
  // ReadAll returns when the proxy closes, so this waits for the 300 ms of silence to run out; the
  // tunnel itself had been set up with 200.
  EXPECT_EQ(Parse(ReadAll(fd)).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);

  // Now far longer than the 5 seconds allowed below, so the end must come from the stop and not
  // from the time-out.
  limits_.io_timeout_ms = 60000;
  StartProxy();
  fd = ConnectLoopback(proxy_->port());
  Send(fd, request + "ping");
  // 39 bytes of answer head and the 4 of "ping", whose return shows that the tunnel is open before
  // it is stopped.
  EXPECT_EQ(ReadSome(fd, 43), "HTTP/1.1 200 Connection established\r\n\r\nping");
  const auto stop = std::chrono::steady_clock::now();
  proxy_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
}

}  // namespace
}  // namespace orvex::ngrd
