/*
 * Delivers one mail by walking a fixed SMTP dialogue over TCP: greeting, EHLO or HELO, optional
 * login, sender, recipients, data, QUIT. SendSmtpMessage rejects unusable addresses before it
 * connects, then drives one Connection, which owns the non-blocking socket and the bytes received
 * but not yet consumed. Commands and replies alternate strictly; only the message content goes out
 * without a reply of its own, because the server answers after the closing dot. Sending and
 * receiving share one poll loop that watches the deadline and the cancel flag. Except for EHLO,
 * which has a fallback, the first failed step before QUIT ends the delivery with its reason in
 * *failure.
 */
#include "outside/kernel/smtp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "common/codecs.h"

namespace orvex::kernel {

namespace {

// RFC 5321 allows reply lines of 512 bytes; a server that sends longer
// lines or endless continuation lines is not waited for.
constexpr std::size_t kReplyLineLimit = 1000;
constexpr int kReplyLineCount = 100;
constexpr int kCancelSliceMs = 200;

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  Connection(int step_ms, const std::atomic<bool>* cancel) : step_ms_(step_ms), cancel_(cancel) {}
  // The descriptor stays -1 until Open succeeds, so a connection that was never made closes
  // nothing, and every early return of the sender still releases the socket.
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries the resolved addresses in order and keeps the first that connects. Each attempt gets its
  // own step_ms, so a host with three silent addresses can take three times that. The socket stays
  // non-blocking afterwards, which Send and ReadLine rely on for their deadlines.
  bool Open(const std::string& host, std::uint16_t port, std::string* failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
      *failure = "сервер не найден";
      return false;
    }
    *failure = "нет соединения с сервером";
    for (addrinfo* at = found; at && fd_ < 0; at = at->ai_next) {
      const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
      if (fd < 0) continue;
      bool connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
      // A non-blocking connect normally reports EINPROGRESS. Writability then only says that the
      // attempt has ended; SO_ERROR tells whether it ended in a connection.
      if (!connected && errno == EINPROGRESS) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = Wait(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(step_ms_)) &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      if (connected) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    freeaddrinfo(found);
    return fd_ >= 0;
  }

  // The deadline is fixed once for all the bytes, so a server that drains the socket slowly cannot
  // extend it piece by piece.
  bool Send(std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(step_ms_);
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
      // which by default ends the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }

  // One reply: its code (the last line's), or 0 when the server broke off,
  // went silent or sent something that is not a reply.
  int Reply() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(step_ms_);
    // The deadline covers the whole reply, not each line. "250-SIZE" announces more lines, while
    // "250 OK" or a bare "250" ends the reply and supplies the code: 2 * 100 + 5 * 10 + 0.
    for (int lines = 0; lines < kReplyLineCount; ++lines) {
      std::string line;
      if (!ReadLine(deadline, &line)) return 0;
      if (line.size() < 3 || line[0] < '2' || line[0] > '5' || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
      if (line.size() > 3 && line[3] == '-') continue;
      if (line.size() > 3 && line[3] != ' ') return 0;
      return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
    return 0;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool WaitFor(short events, Clock::time_point deadline) { return Wait(fd_, events, deadline); }

  // In slices, so that a cancel is seen soon.
  bool Wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      if (cancel_ && cancel_->load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      // With 950 ms left the poll sleeps at most 200, with 50 left at most 50. A slice that runs
      // out returns 0 and the loop checks the flag and the clock again.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kCancelSliceMs)));
      // Hang-up and error count as ready, so that the caller's next socket call finds the actual
      // cause.
      if (ready == 1) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // A line without its CR LF; false past the limit, the deadline or the end.
  bool ReadLine(Clock::time_point deadline, std::string* line) {
    for (;;) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        // A complete line needs the check too: up to 1000 bytes may be waiting when a chunk of 512
        // brings the line feed.
        if (end > kReplyLineLimit) return false;
        line->assign(buffered_, 0, end);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // Bytes behind the line feed stay buffered, as one recv can bring several lines of a
        // reply.
        buffered_.erase(0, end + 1);
        return true;
      }
      if (buffered_.size() > kReplyLineLimit) return false;
      char chunk[512];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffered_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
      if (!WaitFor(POLLIN, deadline)) return false;
    }
  }

  int step_ms_;
  const std::atomic<bool>* cancel_;
  int fd_ = -1;
  std::string buffered_;
};

// The name the client greets with: the host's, reduced to what a domain
// may hold.
std::string GreetingName() {
  // Zero-filled and offered one byte short, so the name is terminated even if gethostname cuts it
  // off.
  char name[256] = {};
  std::string out;
  if (gethostname(name, sizeof name - 1) == 0)
    for (const char* c = name; *c; ++c)
      if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' || *c == '-')
        out += *c;
  return out.empty() ? "localhost" : out;
}

// Lines that begin with a dot get a second one, so none ends the data.
std::string DotStuffed(std::string_view content) {
  std::string out;
  out.reserve(content.size() + 16);
  // Starts true because a dot at the very beginning of the content needs doubling as well: ".\r\n"
  // becomes "..\r\n".
  bool line_start = true;
  for (const char c : content) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  // The closing dot counts only on a line of its own, so an unfinished last line is ended here.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

}  // namespace

// The length 3 is given explicitly; built from the literal alone, the view would stop before the
// NUL and not search for it.
bool IsSingleLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

bool SplitSmtpServer(std::string_view server, std::string* host, std::uint16_t* port) {
  std::string_view name = server;
  std::string_view digits;
  // "[::1]:587" gives the name "::1" and the digits "587"; "[::1]" alone keeps the default port.
  // Anything but a colon behind the bracket is refused.
  if (!server.empty() && server.front() == '[') {
    const std::size_t close = server.find(']');
    if (close == server.npos) return false;
    name = server.substr(1, close - 1);
    const std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      digits = rest.substr(1);
      if (digits.empty()) return false;
    }
  } else if (const std::size_t colon = server.find(':'); colon != server.npos) {
    // A bare IPv6 address has several colons and no port.
    if (server.find(':', colon + 1) == server.npos) {
      name = server.substr(0, colon);
      digits = server.substr(colon + 1);
      if (digits.empty()) return false;
    }
  }
  std::uint32_t value = kSmtpDefaultPort;
  if (!digits.empty()) {
    // Five digits reach at most 99999, so the sum cannot overflow and the range check below sees
    // the true value.
    if (digits.size() > 5) return false;
    value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  if (name.empty() || value == 0 || value > 65535 || !IsSingleLine(name)) return false;
  // The outputs are written only after every check, so a false return leaves the caller's values
  // untouched.
  host->assign(name);
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool SendSmtpMessage(const SmtpMessage& message, int step_ms, const std::atomic<bool>* cancel, std::string* failure) {
  if (message.recipients.empty()) {
    *failure = "не указаны получатели";
    return false;
  }
  // Sender and recipients are pasted into command lines, where a line break would start another
  // command. User and password are not checked because they travel as Base64.
  bool single = IsSingleLine(message.sender) && IsSingleLine(message.host);
  for (const std::string& to : message.recipients) single = single && IsSingleLine(to);
  if (!single) {
    *failure = "адрес содержит перевод строки";
    return false;
  }
  Connection server(step_ms, cancel);
  if (!server.Open(message.host, message.port, failure)) return false;
  // A step: the command (none for the greeting) and the codes that let
  // the dialogue go on.
  const auto step = [&](const std::string& command, int low, int high, const char* what) {
    // The greeting passes an empty command, since in SMTP the server speaks first.
    if (!command.empty() && !server.Send(command + "\r\n")) {
      *failure = std::string("соединение прервано (") + what + ")";
      return false;
    }
    const int code = server.Reply();
    if (code >= low && code <= high) return true;
    *failure = code ? std::string("сервер отказал (") + what + ", " + std::to_string(code) + ")"
                    : std::string("нет ответа сервера (") + what + ")";
    return false;
  };
  if (!step("", 220, 220, "приветствие")) return false;
  const std::string name = GreetingName();
  if (!step("EHLO " + name, 250, 250, "EHLO") && !step("HELO " + name, 250, 250, "HELO")) return false;
  // 334 asks for the next item and 235 accepts the login. The label stays "AUTH" throughout, so no
  // credential gets into the failure text.
  if (!message.user.empty() && (!step("AUTH LOGIN", 334, 334, "AUTH") || !step(Base64Text(message.user), 334, 334, "AUTH") ||
                                !step(Base64Text(message.password), 235, 235, "AUTH")))
    return false;
  if (!step("MAIL FROM:<" + message.sender + ">", 250, 250, "MAIL FROM")) return false;
  // 251 also accepts: the server will forward the mail. One refused recipient ends the delivery
  // for all of them, before any content is sent.
  for (const std::string& to : message.recipients)
    if (!step("RCPT TO:<" + to + ">", 250, 251, "RCPT TO")) return false;
  if (!step("DATA", 354, 354, "DATA")) return false;
  // The content gets no reply until the dot, so it goes through Send directly instead of a step.
  if (!server.Send(DotStuffed(message.content)) || !step(".", 250, 250, "DATA")) return false;
  // The message is taken; how the server says goodbye does not matter.
  server.Send("QUIT\r\n");
  server.Reply();
  return true;
}

}  // namespace orvex::kernel
