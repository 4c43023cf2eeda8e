// Socket and file helpers that the internet monitor's relays share: whole
// sends, bounded buffered reads, the checked host and port of a target,
// connections to it, and the temporary file a held body waits in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvex::ngrd::io {

std::uint32_t NowMs();
std::string Lower(std::string text);
// False when the peer is gone.
bool SendAll(int fd, const char* data, std::size_t length);
bool SendAll(int fd, const std::string& text);
// A decimal length of at most 18 digits, nothing else.
bool ParseLength(const std::string& text, std::uint64_t* value);

struct Target {
  std::string host;
  std::string port = "80";
  std::string path;
};

// "host[:port]" or "[v6-address][:port]"; the port stays as it was when
// none is given. A user part, a bad port or an odd host character is refused.
bool ParseAuthority(const std::string& authority, Target* target);
// A connection to the target, waiting at most `timeout_ms`; -1 on failure.
int ConnectTo(const Target& target, int timeout_ms);

// Buffered reads from one socket, each bounded by its caller.
class Reader {
 public:
  Reader(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}

  // Up to `max` bytes: 0 at the end of the stream, -1 on an error or time-out.
  ssize_t Read(char* out, std::size_t max) {
    if (offset_ < buffer_.size()) {
      const std::size_t take = std::min(max, buffer_.size() - offset_);
      std::memcpy(out, buffer_.data() + offset_, take);
      offset_ += take;
      return static_cast<ssize_t>(take);
    }
    return Receive(out, max);
  }

  // What was read past the last head or line, handed over once.
  std::string TakeBuffered() {
    std::string rest = buffer_.substr(offset_);
    buffer_.clear();
    offset_ = 0;
    return rest;
  }

  // Through the next "\r\n\r\n" (or "\n\n"), no longer than `limit`.
  bool ReadHead(std::size_t limit, std::string* head) { return ReadUntil("\n\r\n", "\n\n", limit, head); }
  // Through the next "\n", no longer than `limit`.
  bool ReadLine(std::size_t limit, std::string* line) { return ReadUntil("\n", nullptr, limit, line); }

 private:
  ssize_t Receive(char* out, std::size_t max) {
    for (;;) {
      pollfd wait{fd_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, timeout_ms_);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      const ssize_t got = ::recv(fd_, out, max, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  bool ReadUntil(const char* mark, const char* other, std::size_t limit, std::string* out) {
    for (;;) {
      const std::string_view held(buffer_.data() + offset_, buffer_.size() - offset_);
      std::size_t end = held.find(mark);
      std::size_t mark_length = std::strlen(mark);
      if (other) {
        const std::size_t second = held.find(other);
        if (second != std::string_view::npos && (end == std::string_view::npos || second < end)) {
          end = second;
          mark_length = std::strlen(other);
        }
      }
      if (end != std::string_view::npos) {
        if (end + mark_length > limit) return false;
        out->assign(held.substr(0, end + mark_length));
        offset_ += end + mark_length;
        return true;
      }
      if (held.size() >= limit) return false;
      if (offset_) {
        buffer_.erase(0, offset_);
        offset_ = 0;
      }
      char chunk[16 * 1024];
      const ssize_t got = Receive(chunk, std::min(sizeof chunk, limit - buffer_.size()));
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int fd_;
  int timeout_ms_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

// The held body's file: removed however the download ends.
class HeldFile {
 public:
  // `suffix` ends the name (".eml": the scan takes it as a message).
  explicit HeldFile(const std::string& folder, const std::string& suffix = "") {
    path_ = folder + "/ngrd-held-XXXXXX" + suffix;
    fd_ = ::mkostemps(path_.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd_ < 0) path_.clear();
  }
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool Append(const char* data, std::size_t length) {
    while (length) {
      const ssize_t wrote = ::write(fd_, data, length);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      data += wrote;
      length -= static_cast<std::size_t>(wrote);
    }
    return true;
  }
  // Sends bytes [0, length) of the file to `socket`.
  bool SendTo(int socket, std::uint64_t length) {
    char chunk[64 * 1024];
    std::uint64_t at = 0;
    while (at < length) {
      const ssize_t got = ::pread(fd_, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, length - at)),
                                  static_cast<off_t>(at));
      if (got <= 0 || !SendAll(socket, chunk, static_cast<std::size_t>(got))) return false;
      at += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A listener on 127.0.0.1 that serves each connection on a thread of its
// own; Stop closes every connection (and the server socket it opened) and
// waits for their threads.
class LoopbackListener {
 public:
  struct Connection {
    int client = -1;
    std::atomic<int> origin{-1};
    std::thread thread;
    std::atomic<bool> done{false};
  };
  using ServeFn = std::function<void(Connection* connection)>;

  explicit LoopbackListener(ServeFn serve) : serve_(std::move(serve)) {}
  ~LoopbackListener() { Stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Listens on `port` (0 picks one); false when it cannot bind.
  bool Start(std::uint16_t port);
  void Stop();
  bool listening() const { return listen_fd_ >= 0; }
  bool stopping() const { return stopping_; }
  std::uint16_t port() const { return port_; }
  // The server socket of the connection, closed with it; false when the
  // listener is stopping (the connection then ends at once).
  bool SetOrigin(Connection* connection, int origin);

 private:
  void AcceptLoop();

  ServeFn serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::list<Connection*> connections_;
};

}  // namespace orvex::ngrd::io
