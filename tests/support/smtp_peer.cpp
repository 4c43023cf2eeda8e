/*
 * Plays the server side of SMTP on one background thread, which accepts connections and serves
 * them strictly one after another. Each connection is a line-by-line dialogue that fills a local
 * session record. The record joins the shared list under the mutex only when the dialogue ends,
 * and readers get a copy taken under the same mutex.
 */
#include "tests/support/smtp_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/loopback.h"

namespace orvex::testing {

namespace {

// Six bits enter per character and a byte leaves once eight are held: "QQ==" gives 16<<6|16 = 1040
// with 12 bits, and 1040>>4 = 65, "A". Padding or a foreign character ends decoding, and leftover
// bits are dropped.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t at = kAlphabet.find(c);
    if (c == '=' || at == std::string::npos) break;
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Inside the first <...> of the line.
std::string Bracketed(const std::string& line) {
  const std::size_t open = line.find('<');
  // Searching from the opening bracket skips an earlier '>'.
  const std::size_t close = line.find('>', open == std::string::npos ? 0 : open);
  return open == std::string::npos || close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
}

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // Bytes past the line end stay buffered for the next call, so several lines in one packet are
  // not lost. False means ten seconds without data, a closed connection or an error; an unfinished
  // line is not returned.
  bool Next(std::string* line) {
    for (;;) {
      const std::size_t end = buffered_.find("\r\n");
      if (end != std::string::npos) {
        line->assign(buffered_, 0, end);
        buffered_.erase(0, end + 2);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the test process.
  void Say(const std::string& reply) { ::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL); }

 private:
  int fd_;
  std::string buffered_;
};

}  // namespace

SmtpPeer::SmtpPeer() {
  listen_fd_ = ListenLoopback(&port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Run(); });
}

SmtpPeer::~SmtpPeer() {
  stop_ = true;
  // Joining before the close keeps the thread from polling a closed descriptor. A silent client
  // can delay this by the ten-second read timeout.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<SmtpSession> SmtpPeer::Sessions() {
  std::lock_guard<std::mutex> hold(lock_);
  return sessions_;
}

void SmtpPeer::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout lets an idle thread notice the stop flag.
    if (::poll(&p, 1, 50) != 1) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted on accept, so this can run ahead of the recorded sessions.
    ++connections_;
    Serve(fd);
    ::close(fd);
  }
}

void SmtpPeer::Serve(int fd) {
  SmtpSession session;
  Lines lines(fd);
  lines.Say(greeting_);
  enum { kCommand, kUser, kPassword } expecting = kCommand;
  std::string line;
  while (!stop_ && lines.Next(&line)) {
    // Credential lines are taken before the command log, so they never appear among the commands.
    // Any user and password are accepted.
    if (expecting == kUser) {
      session.user = DecodeBase64(line);
      expecting = kPassword;
      lines.Say("334 UGFzc3dvcmQ6\r\n");
      continue;
    }
    if (expecting == kPassword) {
      session.password = DecodeBase64(line);
      session.authenticated = true;
      expecting = kCommand;
      lines.Say("235 2.7.0 accepted\r\n");
      continue;
    }
    session.commands.push_back(line);
    if (StartsWith(line, "EHLO")) {
      lines.Say("250-peer.test\r\n250-SIZE 1000000\r\n250 AUTH LOGIN\r\n");
    } else if (StartsWith(line, "HELO")) {
      lines.Say("250 peer.test\r\n");
    } else if (line == "AUTH LOGIN") {
      expecting = kUser;
      lines.Say("334 VXNlcm5hbWU6\r\n");
    } else if (StartsWith(line, "MAIL FROM:")) {
      session.sender = Bracketed(line);
      lines.Say("250 2.1.0 ok\r\n");
    } else if (StartsWith(line, "RCPT TO:")) {
      if (refuse_recipients_) {
        lines.Say("550 5.1.1 no such user\r\n");
      } else {
        session.recipients.push_back(Bracketed(line));
        lines.Say("250 2.1.5 ok\r\n");
      }
    } else if (line == "DATA") {
      lines.Say("354 go on\r\n");
      std::string data_line;
      bool ended = false;
      while (lines.Next(&data_line)) {
        if (data_line == ".") {
          ended = true;
          break;
        }
        // The lone dot was tested first, so a leading dot here is stuffing: "..a" becomes ".a".
        session.message += (data_line.rfind('.', 0) == 0 ? data_line.substr(1) : data_line) + "\r\n";
      }
      // The partial message is kept, but the session stays undelivered.
      if (!ended) break;
      session.delivered = true;
      lines.Say("250 2.0.0 queued\r\n");
    } else if (line == "QUIT") {
      lines.Say("221 bye\r\n");
      break;
    } else {
      lines.Say("502 5.5.2 not known\r\n");
    }
  }
  // Runs before the caller closes the socket, so a client that sees the server's close finds its
  // session recorded.
  std::lock_guard<std::mutex> hold(lock_);
  sessions_.push_back(std::move(session));
}

}  // namespace orvex::testing
