// Round trips between two processes: the transport (request and reply of
// the same size) against a Unix-domain socket ping-pong of the same sizes,
// in the same run, with the ratio of the two.
//
//   transport_bench [iterations]
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/transport.h"
#include "platform/named_objects.h"
#include "platform/text.h"

extern char** environ;

namespace {

using namespace orvex;
using win::FALSE;
using win::TRUE;

constexpr DWORD kBenchServer = 0x42534E56;  // 'BSNV'
constexpr DWORD kBenchClient = 0x42434C54;  // 'BCLT'
constexpr DWORD kEcho = 1;
constexpr DWORD kQuit = 2;

win::HANDLE g_quit = 0;

DWORD Echo(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  if (code == kQuit) {
    win::SetEvent(g_quit);
    return 0;
  }
  std::memcpy(reply, data, length < capacity ? length : capacity);
  return 0;
}

int RunTransportReceiver(const char* ready_name) {
  g_quit = win::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TransportEndpoint* endpoint =
      TransportCreate(kBenchServer, kBenchClient, 0, 0, Echo, 5000, TRANSPORT_RECEIVER);
  if (!endpoint) return 1;
  win::HANDLE ready = win::OpenEventW(win::EVENT_MODIFY_STATE, FALSE, win::WideFromUtf8(ready_name).c_str());
  if (!ready) return 2;
  win::SetEvent(ready);
  win::WaitForSingleObject(g_quit, win::INFINITE);
  TransportClose(endpoint);
  return 0;
}

bool ReadAll(int fd, char* p, std::size_t n) {
  while (n) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

int RunSocketEcho(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    std::uint32_t size = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&size), 4) || size == 0 || size > buffer.size()) break;
    if (!ReadAll(fd, buffer.data(), size) || !WriteAll(fd, buffer.data(), size)) break;
  }
  close(fd);
  return 0;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static char self[] = "/proc/self/exe";
  argv.push_back(self);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

using Clock = std::chrono::steady_clock;

double TransportRoundTrip(TransportEndpoint* client, DWORD size, int iterations) {
  std::vector<char> request(size, 'r');
  std::vector<char> reply(size);
  for (int i = 0; i < 20; ++i) TransportCall(client, kEcho, request.data(), size, reply.data(), size);
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (TransportCall(client, kEcho, request.data(), size, reply.data(), size) != 0) {
      std::fprintf(stderr, "transport call failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

double SocketRoundTrip(int fd, std::uint32_t size, int iterations) {
  std::vector<char> message(4 + size, 's');
  std::memcpy(message.data(), &size, 4);
  std::vector<char> reply(size);
  auto once = [&] {
    if (!WriteAll(fd, message.data(), message.size()) || !ReadAll(fd, reply.data(), size)) {
      std::fprintf(stderr, "socket round trip failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < 20; ++i) once();
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) once();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--transport") == 0) return RunTransportReceiver(argv[2]);
  if (argc > 2 && std::strcmp(argv[1], "--socket") == 0) return RunSocketEcho(argv[2]);
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;

  // A root of our own, so that the objects meet no installation's.
  char root_template[] = "/tmp/transport-bench-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  setenv("ORVEX_ROOT", root_template, 1);
  const std::string root = root_template;

  const std::u16string ready_name = u"Global\\TransportBenchReady";
  win::HANDLE ready = win::CreateEventW(nullptr, FALSE, FALSE, ready_name.c_str());
  pid_t receiver = Spawn({"--transport", win::Utf8FromWide(ready_name)});
  if (receiver < 0 || win::WaitForSingleObject(ready, 20000) != win::WAIT_OBJECT_0) {
    std::fprintf(stderr, "the receiving process did not start\n");
    return 1;
  }
  TransportEndpoint* client = TransportCreate(kBenchClient, kBenchServer, 0, 1024, nullptr, 5000,
                                              TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS);

  const std::string socket_path = root + "/echo.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0)
    return 1;
  pid_t echo = Spawn({"--socket", socket_path});
  int fd = accept(listener, nullptr, nullptr);
  if (!client || fd < 0) return 1;

  std::printf("%-10s %14s %14s %8s\n", "size", "transport us", "socket us", "ratio");
  for (std::uint32_t size : {64u, 65536u}) {
    double t = TransportRoundTrip(client, size, iterations);
    double s = SocketRoundTrip(fd, size, iterations);
    std::printf("%-10u %14.2f %14.2f %8.2f\n", size, t, s, t / s);
  }

  TransportCall(client, kQuit, nullptr, 0, nullptr, 0);
  TransportClose(client);
  std::uint32_t zero = 0;
  WriteAll(fd, reinterpret_cast<char*>(&zero), 4);
  close(fd);
  close(listener);
  waitpid(receiver, nullptr, 0);
  waitpid(echo, nullptr, 0);
  unlink(socket_path.c_str());
  std::string command = "rm -rf '" + root + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
