// orvexsvc: the kernel service. Runs in the foreground ("ready" on standard
// output once every module has started) or under systemd (Type=notify).
// SIGTERM or SIGINT ends every module and the service: exit 0, or 1 when a
// module did not end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "outside/kernel/kernel_service.h"
#include "platform/stop_signals.h"

namespace {

// READY=1 to systemd's notification socket, when there is one.
void NotifyReady() {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (!socket_path || !*socket_path) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(socket_path);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socket_path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = 0;  // an abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static const char kReady[] = "READY=1";
  sendto(fd, kReady, sizeof(kReady) - 1, 0, reinterpret_cast<sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

}  // namespace

int main() {
  // Before any thread is made: only the wait below takes the signals.
  win::StopSignals stop_signals;

  auto& service = orvex::kernel::KernelService::Instance();
  if (!service.Start()) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  NotifyReady();

  const int signal_number = stop_signals.Wait();
  orvex::kernel::Journal("stopping on signal %d", signal_number);
  bool ended = service.Stop();
  std::fflush(stderr);
  // A module that did not end may still run: leave without the destructors.
  if (!ended) _exit(1);
  return 0;
}
