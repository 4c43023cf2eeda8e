/*
 * Decides whether a display can be reached before Qt is asked to open one. ProbeDisplay reads the
 * environment and tries Wayland first, then X11; both paths end in ConnectWithin on a fresh socket
 * that is closed again with nothing sent. No state is kept, so each call probes anew.
 */
#include "platform/ui/display_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win {

namespace {

constexpr int kConnectWaitMs = 2000;

const char* Variable(const char* name) {
  // A variable set to the empty string counts as unset, so callers only test for null.
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// A connect that gives up after kConnectWaitMs, so that a display on a
// host that does not answer cannot hold the start.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, address, length) == 0) return true;
  // Only EINPROGRESS leaves the connect running; other errors are final.
  if (errno != EINPROGRESS) return false;
  pollfd wait{fd, POLLOUT, 0};
  // Zero is a timeout and -1 an error; both count as no answer.
  if (poll(&wait, 1, kConnectWaitMs) != 1) return false;
  int error = 0;
  socklen_t size = sizeof(error);
  // A failed connect makes the socket writable too, so SO_ERROR has to tell the two apart.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// `abstract` puts the name in the abstract namespace (a leading zero byte).
bool UnixSocketAnswers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // One byte stays spare: with a 108-byte sun_path a path may have 107 bytes, an abstract name
  // 106.
  if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An abstract name runs to the given length, so counting the unused zero bytes would name
  // another socket.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool ok = ConnectWithin(fd, reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
  return ok;
}

bool TcpAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // Every address may use up the full wait, so a host with several can take longer than
  // kConnectWaitMs.
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    ok = ConnectWithin(fd, a->ai_addr, a->ai_addrlen);
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

bool WaylandAnswers(const std::string& name) {
  if (name[0] == '/') return UnixSocketAnswers(name, false);
  const char* runtime = Variable("XDG_RUNTIME_DIR");
  return runtime && UnixSocketAnswers(std::string(runtime) + "/" + name, false);
}

// "[host]:display[.screen]"; a local display is the X socket of its
// number, in the file system or the abstract namespace.
bool X11Answers(const std::string& name) {
  const std::size_t colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = name.substr(0, colon);
  const std::string rest = name.substr(colon + 1);
  char* end = nullptr;
  const long number = std::strtol(rest.c_str(), &end, 10);
  // TCP display n is port 6000 + n, so the bound keeps the port within 65535. strtol stops at the
  // screen part: "1.0" gives 1.
  if (end == rest.c_str() || number < 0 || number > 65535 - 6000) return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return UnixSocketAnswers(path, false) || UnixSocketAnswers(path, true);
  }
  // "host/unix:0" and the like are for the X library alone.
  if (host.find('/') != std::string::npos) return false;
  // getaddrinfo takes an IPv6 address without brackets: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return TcpAnswers(host, 6000 + static_cast<int>(number));
}

}  // namespace

DisplayProbe ProbeDisplay(std::string* detail) {
  if (Variable("QT_QPA_PLATFORM")) return DisplayProbe::kAvailable;
  const char* wayland = Variable("WAYLAND_DISPLAY");
  const char* x11 = Variable("DISPLAY");
  if (!wayland && !x11) return DisplayProbe::kNone;
  if (wayland && WaylandAnswers(wayland)) return DisplayProbe::kAvailable;
  if (x11 && X11Answers(x11)) return DisplayProbe::kAvailable;
  // With both variables set, the X11 name is the one reported.
  if (detail) *detail = x11 ? x11 : wayland;
  return DisplayProbe::kFailed;
}

}  // namespace win
