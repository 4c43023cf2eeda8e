// The kernel service's SMTP client against the recording server on
// 127.0.0.1: server texts, the dialogue, dot-stuffing and hostile replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "outside/kernel/smtp_client.h"
#include "tests/support/smtp_peer.h"

namespace orvex::kernel {
namespace {

// Gives the rules by example. Without a port the result is 25, and a written port must be all
// digits from 1 to 65535, so 0, 65536 and "25x" fail. Brackets set an IPv6 host apart from its
// port, while a bare "::1" has several colons and is taken whole as the host.
TEST(SmtpClient, ServerTextsGiveTheHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"mail.example", true, "mail.example", 25},
      {"mail.example:587", true, "mail.example", 587},
      {"10.0.0.1:2525", true, "10.0.0.1", 2525},
      {"[::1]:26", true, "::1", 26},
      {"[::1]", true, "::1", 25},
      {"::1", true, "::1", 25},
      {"mail.example:", false, "", 0},
      {"mail.example:0", false, "", 0},
      {"mail.example:65536", false, "", 0},
      {"mail.example:25x", false, "", 0},
      {":25", false, "", 0},
      {"", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]x", false, "", 0},
      {"mail\r\n.example", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    EXPECT_EQ(SplitSmtpServer(c.text, &host, &port), c.ok) << c.text;
    // The host and port are compared just for accepted texts, so these rows promise nothing about
    // what a refused text leaves in them.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// Leaves content empty, so a test that checks the delivered text sets its own. Two recipients make
// a full dialogue repeat RCPT TO.
SmtpMessage MessageTo(std::uint16_t port) {
  SmtpMessage message;
  message.host = "127.0.0.1";
  message.port = port;
  message.sender = "from@test";
  message.recipients = {"one@test", "two@test"};
  return message;
}

// In SMTP a line holding a single dot ends the message, so the client has to double a leading dot
// and the receiver takes one off again. Sent undoubled, "." would cut this message short and
// "..two" would arrive as ".two". The last line has no line end, and the client must add one
// before the closing dot.
TEST(SmtpClient, LinesBeginningWithADotArriveWhole) {
  orvex::testing::SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  SmtpMessage message = MessageTo(peer.port());
  message.content = "Subject: dots\r\n\r\n.\r\n..two\r\nlast line without its end";
  std::string failure;
  ASSERT_TRUE(SendSmtpMessage(message, 5000, nullptr, &failure)) << failure;
  // The peer may record the session a little after the send has returned, so this polls up to 100
  // times, 20 ms apart, about 2 seconds. The assertion keeps Sessions()[0] below from reading an
  // empty list.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100 && peer.Sessions().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !peer.Sessions().empty();
  }());
  const orvex::testing::SmtpSession session = peer.Sessions()[0];
  EXPECT_TRUE(session.delivered);
  EXPECT_EQ(session.message, "Subject: dots\r\n\r\n.\r\n..two\r\nlast line without its end\r\n");
  EXPECT_EQ(session.recipients, (std::vector<std::string>{"one@test", "two@test"}));
  EXPECT_FALSE(session.authenticated);
  ASSERT_FALSE(session.commands.empty());
  // A finished dialogue closes with QUIT, not by just dropping the connection.
  EXPECT_EQ(session.commands.back(), "QUIT");
}

// The reason names the step and, where the server gave a proper reply, its code. A line that
// doesn't parse as a reply is reported as no answer at all.
TEST(SmtpClient, RefusalsAndHostileServersEndTheDialogueWithAReason) {
  struct Case {
    const char* name;
    std::string greeting;
    bool refuse_recipients;
    const char* reason;
  };
  const Case cases[] = {
      {"refused greeting", "554 go away\r\n", false, "сервер отказал (приветствие, 554)"},
      {"not a reply", "hello\r\n", false, "нет ответа сервера (приветствие)"},
      {"endless continuation", [] {
         // A hyphen after the code announces another line, so these 200 lines never complete a
         // reply. The client must give up on them by itself instead of reading on for a last line.
         std::string lines;
         for (int i = 0; i < 200; ++i) lines += "220-more\r\n";
         return lines;
       }(),
       false, "нет ответа сервера (приветствие)"},
      {"recipient refused", "220 ok\r\n", true, "сервер отказал (RCPT TO, 550)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::testing::SmtpPeer peer;
    ASSERT_TRUE(peer.ok());
    peer.SetGreeting(c.greeting);
    if (c.refuse_recipients) peer.RefuseRecipients();
    SmtpMessage message = MessageTo(peer.port());
    message.content = "Subject: x\r\n\r\nbody\r\n";
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendSmtpMessage(message, 5000, nullptr, &failure));
    EXPECT_EQ(failure, c.reason);
    // The send may take 5 seconds, so ending within 3 shows that the server's bytes stopped it and
    // not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

TEST(SmtpClient, ALineBreakInAnAddressIsRefusedBeforeConnecting) {
  orvex::testing::SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  // The explicit length 8 keeps the zero byte and the "x" after it. Built from the bare literal,
  // the string would stop at the zero and become the valid address "a@test".
  const std::string addresses[] = {"a@test\r\nRCPT TO:<b@test>", "a@test\n", std::string("a@test\0x", 8)};
  for (const std::string& address : addresses) {
    SmtpMessage message = MessageTo(peer.port());
    message.recipients = {address};
    std::string failure;
    EXPECT_FALSE(SendSmtpMessage(message, 5000, nullptr, &failure));
  }
  SmtpMessage message = MessageTo(peer.port());
  // The sender goes into a command line just as recipients do, so a line break there could smuggle
  // in a second command, here DATA.
  message.sender = "from@test\r\nDATA";
  std::string failure;
  EXPECT_FALSE(SendSmtpMessage(message, 5000, nullptr, &failure));
  EXPECT_EQ(failure, "адрес содержит перевод строки");
  // Covers all four attempts above, the three recipients and the sender: the check comes before
  // any socket is opened to the peer.
  EXPECT_EQ(peer.Connections(), 0u);
}

// The send itself may wait 60 seconds and the flag is set after 300 ms, so finishing within 5
// seconds can only come from the cancel. A cancelled wait is reported with the same text as a
// missing greeting.
TEST(SmtpClient, ACancelEndsTheWaitForASilentServer) {
  orvex::testing::SmtpPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.SetGreeting("");
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  std::string failure;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendSmtpMessage(MessageTo(peer.port()), 60000, &cancel, &failure));
  // The thread writes to cancel, a local, and destroying a joinable std::thread ends the process,
  // so it is joined before the checks.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(failure, "нет ответа сервера (приветствие)");
}

}  // namespace
}  // namespace orvex::kernel
