/*
 * Carries one framed request to a loopback service and brings back its reply, and stores the
 * service's port in a small text file. ExchangeWithService connects, sends the frame and reads the
 * reply through SendAll and ReceiveAll, which wait in WaitFor before each transfer. All of them
 * take the same absolute deadline from MonotonicMs, so time spent in one step is gone for the
 * next. No state is kept between calls.
 */
#include "outside/samples/relay_protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/root.h"

namespace orvex::samples {
namespace {

// True means only that poll reported something, which may be an error or a hang-up; the caller's
// next socket call finds out which. An interrupted poll starts again with the time that is left.
bool WaitFor(int fd, short events, std::int64_t deadline_ms) {
  for (;;) {
    const std::int64_t left = deadline_ms - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// The monotonic clock does not jump when the system time is set, so deadlines hold.
std::int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string SampleServicePortFile() { return win::InstallRoot() + "/samplesvc.port"; }

bool ReadServicePort(const std::string& file, std::uint16_t* port) {
  std::ifstream in(file);
  unsigned long value = 0;
  // Parsing into a wider type lets 70000 be refused instead of wrapping to 4464. On failure *port
  // is left alone.
  if (!(in >> value) || value == 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool WriteServicePort(const std::string& file, std::uint16_t port) {
  const std::string temp = file + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the new file in
    // place of the old one in one step.
    std::ofstream out(temp, std::ios::trunc);
    if (!(out << port << "\n")) return false;
  }
  return std::rename(temp.c_str(), file.c_str()) == 0;
}

bool SendAll(int fd, const void* data, std::uint32_t length, std::int64_t deadline_ms) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length != 0) {
    if (!WaitFor(fd, POLLOUT, deadline_ms)) return false;
    // MSG_DONTWAIT keeps the call from blocking past the deadline even on a blocking socket, and
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // A send may take only part of the bytes; the loop goes on with the rest.
    p += n;
    length -= static_cast<std::uint32_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* data, std::uint32_t length, std::int64_t deadline_ms) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (length != 0) {
    if (!WaitFor(fd, POLLIN, deadline_ms)) return false;
    const ssize_t n = recv(fd, p, length, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before all the bytes came. A length of 0 never gets here and
    // succeeds at once.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::uint32_t>(n);
  }
  return true;
}

bool ExchangeWithService(std::uint16_t port, const void* request, std::uint32_t length, void* reply,
                         std::uint32_t capacity, std::uint32_t* reply_length, int timeout_ms) {
  // The service drops frames beyond these limits without a reply, so they are refused before a
  // socket is opened.
  if (length > kMaxRequestBytes || capacity > kMaxReplyBytes) return false;
  const std::int64_t deadline = MonotonicMs() + timeout_ms;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket EINPROGRESS means the connection is still being made.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EINPROGRESS;
  if (ok) {
    // The connection is made once the socket is writable without an error.
    int error = 0;
    socklen_t size = sizeof(error);
    ok = WaitFor(fd, POLLOUT, deadline) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  std::uint32_t head[2] = {length, capacity};
  std::uint32_t got = 0;
  // The chain stops at the first failure. The announced length must pass the capacity test before
  // any reply byte is received, or the reply could overrun the caller's buffer.
  ok = ok && SendAll(fd, head, sizeof(head), deadline) && SendAll(fd, request, length, deadline) &&
       ReceiveAll(fd, &got, 4, deadline) && got <= capacity && ReceiveAll(fd, reply, got, deadline);
  close(fd);
  // On failure *reply_length is unchanged, though `reply` may already hold some bytes.
  if (ok) *reply_length = got;
  return ok;
}

}  // namespace orvex::samples
