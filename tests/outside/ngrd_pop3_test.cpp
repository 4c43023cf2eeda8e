// The checking POP3 relay between a client of the test's and a small
// recording POP3 server, on loopback sockets.
#include "outside/ngrd/pop3_relay.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/engines/samples.h"
#include "tests/support/loopback.h"
#include "tests/support/mail_text.h"
#include "tests/support/pop3_server.h"
#include "tests/support/test_root.h"

namespace orvex::ngrd {
namespace {

using testing::ConnectLoopback;

// Two body lines begin with a dot to exercise POP3 dot-stuffing: ".dotted line" travels as
// "..dotted line" and "..two dots" as "...two dots", and both must come out as written here.
const std::string kClean =
    "From: bob@example.org\r\nSubject: Hello\r\n\r\nline one\r\n.dotted line\r\n..two dots\r\nlast\r\n";

// The sample is present just as base64, so a search of the message's raw bytes does not find it.
// The scan hook reports a threat when the relay hands it the decoded attachment.
std::string Infected() {
  return "From: eve@example.org\r\nSubject: Invoice\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
         "--XYZ\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
         "--XYZ\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         testing::Base64Lines(ORVEX_SAMPLE_EICAR) + "\r\n--XYZ--\r\n";
}
// Enough to recognise the attachment in a delivered message: 40 base64 characters stand for its
// first 30 bytes.
std::string EicarBase64() { return testing::Base64Lines(ORVEX_SAMPLE_EICAR).substr(0, 40); }

// The client side of a session, one line or one multi-line answer at a time.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(ConnectLoopback(port)) {}
  ~Client() { ::close(fd_); }
  // Reads byte by byte so that nothing behind the newline is taken and the next call starts at the
  // next line. If the stream ends, the result lacks its "\n", or is empty when nothing came.
  std::string Line() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // Returns the status line alone. After a multi-line answer Body() has to follow, or its lines
  // would be taken for the answers to later commands.
  std::string Ask(const std::string& command) {
    Send(command + "\r\n");
    return Line();
  }
  void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // The rest of a multi-line answer, unstuffed, without the final ".".
  std::string Body() {
    std::string body;
    // A blank line of the message is "\r\n" and so not empty; an empty string means the stream
    // ended. The end mark is tested before unstuffing, so a message line "." that arrives as
    // "..\r\n" does not end the body.
    for (std::string line = Line(); !line.empty() && line != ".\r\n"; line = Line())
      body += line[0] == '.' ? line.substr(1) : line;
    return body;
  }
  // Blocks until something happens; an orderly close gives true, a further byte or a socket error
  // gives false.
  bool Ended() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
};

// Puts the relay between Client and the recording server. A test sets treatment_ and limits_
// before Start(), which hands them to the relay.
class NgrdPop3Test : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    limits_.temp_folder = root();
    limits_.io_timeout_ms = 5000;
    limits_.server_ports = {server_.port()};
  }
  void TearDown() override {
    // The relay has to go first. It is declared ahead of lock_, released_ and the lists its scan
    // hook uses, so by member order they would be destroyed while it still existed.
    relay_.reset();
    EXPECT_EQ(HeldFiles(), 0);
    RootedTest::TearDown();
  }
  void Start() {
    Pop3Hooks hooks;
    hooks.scan = [this](const std::string& path, const std::string& mailbox) {
      std::unique_lock<std::mutex> hold(lock_);
      scanned_.push_back(testing::ReadFileBytes(path));
      mailboxes_.push_back(mailbox);
      // Waiting gives up lock_, so the test can clear hold_scan_ meanwhile. The bytes are recorded
      // before the wait.
      released_.wait(hold, [this] { return !hold_scan_; });
      // As an engine that does not look into mail: the bytes themselves.
      const bool threat = scanned_.back().find(ORVEX_SAMPLE_EICAR) != std::string::npos;
      return threat ? ProxyVerdict{true, "EICAR-Test-File"} : ProxyVerdict{};
    };
    relay_ = std::make_unique<Pop3Relay>(std::move(hooks), treatment_, limits_);
    // Port 0 lets the system choose a free port, so port() is asked for after this.
    ASSERT_TRUE(relay_->Start(0));
  }
  // A session logged in as alice through the relay.
  std::unique_ptr<Client> LogIn() {
    // The greeting has to be read first, or each later answer would be one behind.
    auto client = std::make_unique<Client>(relay_->port());
    EXPECT_EQ(client->Line().rfind("+OK", 0), 0u);
    EXPECT_EQ(client->Ask("USER alice@example.org@127.0.0.1:" + std::to_string(server_.port())), "+OK\r\n");
    EXPECT_EQ(client->Ask("PASS secret"), "+OK\r\n");
    return client;
  }
  // Message `n` through the relay.
  std::string Retr(Client& client, int n) {
    const std::string status = client.Ask("RETR " + std::to_string(n));
    EXPECT_EQ(status.rfind("+OK", 0), 0u) << status;
    return client.Body();
  }
  int HeldFiles() { return testing::CountEntriesStartingWith(root(), "ngrd-held-"); }

  // Messages are numbered from 1: number 1 is the clean one, number 2 the infected one.
  testing::Pop3Server server_{{kClean, Infected()}};
  Pop3Treatment treatment_;
  Pop3Limits limits_;
  std::unique_ptr<Pop3Relay> relay_;
  std::mutex lock_;
  std::condition_variable released_;
  bool hold_scan_ = false;
  std::vector<std::string> scanned_, mailboxes_;
};

TEST_F(NgrdPop3Test, RelaysTheDialogueAndLogsInAsTheNameBeforeTheServer) {
  server_.OfferCapabilities({"STLS", "UIDL"});
  Start();
  auto client = std::make_unique<Client>(relay_->port());
  EXPECT_EQ(client->Line().rfind("+OK", 0), 0u);
  EXPECT_EQ(client->Ask("STAT").rfind("-ERR", 0), 0u);
  EXPECT_EQ(client->Ask("CAPA"), "+OK\r\n");
  // Before the login there is no server to ask, so the relay answers from itself; the CAPA after
  // the login brings the server's list.
  EXPECT_EQ(client->Body(), "USER\r\n");
  EXPECT_EQ(client->Ask("USER alice").rfind("-ERR", 0), 0u);
  EXPECT_EQ(client->Ask("USER alice@example.org@127.0.0.1:" + std::to_string(server_.port())), "+OK\r\n");
  EXPECT_EQ(client->Ask("PASS secret"), "+OK\r\n");
  EXPECT_EQ(client->Ask("CAPA"), "+OK\r\n");
  EXPECT_EQ(client->Body(), "USER\r\nUIDL\r\n") << "STLS is not offered through the relay";
  EXPECT_EQ(client->Ask("STLS").rfind("-ERR", 0), 0u);
  EXPECT_EQ(client->Ask("LIST"), "+OK\r\n");
  EXPECT_EQ(client->Body(), "1 " + std::to_string(kClean.size()) + "\r\n2 " + std::to_string(Infected().size()) + "\r\n");
  EXPECT_EQ(client->Ask("DELE 9"), "-ERR no such message\r\n");
  EXPECT_EQ(client->Ask("QUIT"), "+OK bye\r\n");
  EXPECT_TRUE(client->Ended());
  client.reset();
  // What reached the server: STAT, the first CAPA, the bare "USER alice" and STLS are missing
  // because the relay answered them, and the login name has lost its server part.
  EXPECT_EQ(server_.commands(), (std::vector<std::string>{"USER alice@example.org", "PASS secret", "CAPA", "LIST",
                                                          "DELE 9", "QUIT"}));
}

TEST_F(NgrdPop3Test, OnlyThePop3PortsOfTheSettingsAreOpened) {
  // The recording server listens on another port, so a well-formed name pointing at it must be
  // refused.
  limits_.server_ports = {110};
  Start();
  Client client(relay_->port());
  client.Line();
  EXPECT_EQ(client.Ask("USER alice@127.0.0.1:" + std::to_string(server_.port())).rfind("-ERR", 0), 0u);
  // This name and the next use the allowed port, so they are refused for their form: a space in
  // the host, then an empty mailbox.
  EXPECT_EQ(client.Ask("USER alice@bad host:110").rfind("-ERR", 0), 0u);
  EXPECT_EQ(client.Ask("USER @127.0.0.1:110").rfind("-ERR", 0), 0u);
  // The relay's own answer; the server would have said "+OK bye".
  EXPECT_EQ(client.Ask("QUIT"), "+OK\r\n");
  EXPECT_EQ(server_.sessions(), 0);
}

// What each treatment makes of a clean and an infected message.
TEST_F(NgrdPop3Test, MessagesAreMarkedAndThreatsReplacedAsTheSettingsSay) {
  // A write_type of 2 marks both messages, 1 the infected one, 0 neither. Replacing does not
  // depend on it: the third row still replaces the threat without a mark. With write off, even the
  // infected message passes unchanged.
  struct Case {
    const char* what;
    bool write;
    std::uint32_t write_type;
    bool modify_subject;
    bool clean_marked, infected_marked, infected_replaced, subject_marked;
  } const cases[] = {
      {"all marked", true, 2, true, true, true, true, true},
      {"infected marked", true, 1, true, false, true, true, true},
      {"none marked, subject kept", true, 0, false, false, false, true, false},
      {"unchanged", false, 2, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    treatment_.write = c.write;
    treatment_.write_type = c.write_type;
    treatment_.modify_subject = c.modify_subject;
    // The settings are handed over when the relay is made, so each row needs a new one.
    Start();
    auto client = LogIn();
    const std::string clean = Retr(*client, 1);
    const std::string infected = Retr(*client, 2);
    EXPECT_EQ(client->Ask("QUIT"), "+OK bye\r\n");
    if (c.clean_marked) {
      EXPECT_EQ(clean, "From: bob@example.org\r\nSubject: Hello\r\nX-NGRD-Check: clean\r\n\r\n"
                       "line one\r\n.dotted line\r\n..two dots\r\nlast\r\n");
    } else {
      EXPECT_EQ(clean, kClean);
    }
    if (!c.infected_replaced) {
      EXPECT_EQ(infected, Infected());
    } else {
      EXPECT_EQ(infected.find(EicarBase64()), std::string::npos);
      // The whole multipart body gives way to a plain text notice, not just the infected part,
      // while headers such as From stay.
      EXPECT_EQ(infected.find("multipart"), std::string::npos);
      EXPECT_NE(infected.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(infected.find("EICAR-Test-File."), std::string::npos) << infected;
      EXPECT_NE(infected.find("From: eve@example.org\r\n"), std::string::npos);
    }
    // Compared as two booleans, so the row checks both the presence and the absence of the mark.
    EXPECT_EQ(infected.find("Subject: [virus EICAR-Test-File] Invoice\r\n") != std::string::npos, c.subject_marked)
        << infected;
    EXPECT_EQ(infected.find("X-NGRD-Check: infected (EICAR-Test-File)\r\n") != std::string::npos, c.infected_marked)
        << infected;
    relay_.reset();
  }
  // Each message was held unstuffed and scanned, and the attachment on its
  // own, in every case.
  ASSERT_EQ(scanned_.size(), 12u);
  EXPECT_EQ(scanned_[0], kClean);
  EXPECT_EQ(scanned_[1], Infected());
  EXPECT_EQ(scanned_[2], ORVEX_SAMPLE_EICAR);
  EXPECT_EQ(mailboxes_[0], "alice@example.org@127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(NgrdPop3Test, TheEarlyStatusGoesOutBeforeTheMessageIsChecked) {
  treatment_.early_status = true;
  Start();
  auto client = LogIn();
  {
    std::lock_guard<std::mutex> hold(lock_);
    hold_scan_ = true;
  }
  // The hook is blocked here, so getting a status at all proves that it did not wait for the
  // verdict.
  EXPECT_EQ(client->Ask("RETR 1").rfind("+OK", 0), 0u) << "the status while the scan waits";
  {
    std::lock_guard<std::mutex> hold(lock_);
    hold_scan_ = false;
  }
  released_.notify_all();
  EXPECT_NE(client->Body().find("X-NGRD-Check: clean"), std::string::npos);
}

TEST_F(NgrdPop3Test, AMessageTooLargeToCheckIsNotDeliveredAndTheSessionGoesOn) {
  // Message 2 is longer than 64 bytes, so it is refused before a scan.
  limits_.message_bytes = 64;
  Start();
  auto client = LogIn();
  EXPECT_EQ(client->Ask("RETR 2").rfind("-ERR", 0), 0u);
  // The session must be in step again: no remainder of the refused message may turn up as this
  // answer.
  EXPECT_EQ(client->Ask("NOOP"), "+OK\r\n");
  EXPECT_TRUE(scanned_.empty());
}

TEST_F(NgrdPop3Test, StopEndsOpenSessions) {
  Start();
  auto client = LogIn();
  const auto start = std::chrono::steady_clock::now();
  relay_.reset();
  // The time-out is also 5 seconds, so a stop that waited for the idle session to run out would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(client->Ended());
}

}  // namespace
}  // namespace orvex::ngrd
