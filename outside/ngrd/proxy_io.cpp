/*
 * Implements the socket side of the relays: complete sends, checks of lengths and host names,
 * timed connections, and the loopback listener with its threads. AcceptLoop gives each client a
 * Connection and a thread; that thread closes the sockets and sets `done`, while the acceptor or
 * Stop joins it and frees the Connection. lock_ guards the list and the closing of sockets, so
 * Stop never shuts down a descriptor number that has already been closed and reused.
 */
#include "outside/ngrd/proxy_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cctype>
#include <chrono>

namespace orvex::ngrd::io {

std::uint32_t NowMs() {
  // The steady clock ignores changes of the system time. The value wraps after 2^32 ms, about 49.7
  // days, so compare times by unsigned difference.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool SendAll(int fd, const char* data, std::size_t length) {
  while (length) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

bool ParseLength(const std::string& text, std::uint64_t* value) {
  // Eighteen digits stay below 10^18 and fit 64 bits, so the sum cannot overflow. On failure
  // *value is left untouched.
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

bool ParseAuthority(const std::string& authority, Target* target) {
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // Brackets keep the colons of a v6 address apart from the port: "[::1]:110" gives host "::1" and
  // port "110".
  if (host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    target->host = host.substr(1, close - 1);
    host = host.substr(close + 1);
    if (!host.empty()) {
      if (host[0] != ':') return false;
      target->port = host.substr(1);
    }
  } else {
    const std::size_t colon = host.rfind(':');
    target->host = host.substr(0, colon);
    if (colon != std::string::npos) target->port = host.substr(colon + 1);
  }
  std::uint64_t port = 0;
  // A trailing colon leaves an empty port, which ParseLength refuses. The target may already be
  // partly filled when this returns false.
  if (target->host.empty() || !ParseLength(target->port, &port) || port == 0 || port > 65535) return false;
  for (char c : target->host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  return true;
}

int ConnectTo(const Target& target, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    // Non-blocking, so that poll can bound the connect; the time-out applies to each address
    // tried.
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) continue;
    bool connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
      // failure.
      connected = ::poll(&wait, 1, timeout_ms) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // Back to blocking mode, because SendAll would take a full send buffer (EAGAIN) for a lost
    // peer.
    if (connected) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

bool LoopbackListener::Start(std::uint16_t port) {
  Stop();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  // Read back from the socket, since port 0 lets the system choose.
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  // Must be cleared before the thread starts, or AcceptLoop would leave at once after an earlier
  // Stop.
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackListener::Stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown wakes the blocked accept. Joining first means no connection can be added after
  // the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<Connection*> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all.swap(connections_);
    for (Connection* connection : all) {
      ::shutdown(connection->client, SHUT_RDWR);
      const int origin = connection->origin.load();
      if (origin >= 0) ::shutdown(origin, SHUT_RDWR);
    }
  }
  // Joined without lock_, which each ending thread still needs to close its sockets.
  for (Connection* connection : all) {
    connection->thread.join();
    delete connection;
  }
}

void LoopbackListener::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      // Keeps a lasting error, such as running out of descriptors, from spinning the loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Finished connections give back their threads here.
    for (auto at = connections_.begin(); at != connections_.end();) {
      // `done` is set under lock_ as the thread's last step, so joining while holding the lock
      // cannot deadlock.
      if ((*at)->done) {
        (*at)->thread.join();
        delete *at;
        at = connections_.erase(at);
      } else {
        ++at;
      }
    }
    auto* connection = new Connection;
    connection->client = client;
    connections_.push_back(connection);
    // lock_ is still held here, so the new thread cannot report `done` before its handle is
    // stored.
    connection->thread = std::thread([this, connection] {
      serve_(connection);
      std::lock_guard<std::mutex> hold(lock_);
      const int origin = connection->origin.exchange(-1);
      if (origin >= 0) ::close(origin);
      ::close(connection->client);
      connection->client = -1;
      connection->done = true;
    });
  }
}

bool LoopbackListener::SetOrigin(Connection* connection, int origin) {
  // Under the lock, either Stop finds this socket and shuts it down, or the caller learns here
  // that the listener is stopping.
  std::lock_guard<std::mutex> hold(lock_);
  connection->origin = origin;
  return !stopping_;
}

}  // namespace orvex::ngrd::io
