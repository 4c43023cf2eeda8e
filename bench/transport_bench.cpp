// Round trips between two processes: the transport (request and reply of
// the same size) against a Unix-domain socket ping-pong of the same sizes,
// in the same run, with the ratio of the two. Then the cost of a named
// event's create, open and close, against the same steps over a file of
// its own per object (a tmpfs file made, sized, mapped and linked under the
// name; unlinked, unmapped and closed), as named objects were once kept.
//
//   transport_bench [iterations] [round-trips]
//
// "round-trips" measures the round trips only (for a profiler).
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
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

// Context switches, voluntary and not, of every thread of a process so far.
long SwitchesOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return 0;
  long total = 0;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    FILE* status = std::fopen((tasks + "/" + entry->d_name + "/status").c_str(), "r");
    if (!status) continue;
    char line[128];
    long count = 0;
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &count) == 1)
        total += count;
    std::fclose(status);
  }
  closedir(folder);
  return total;
}

// Medians of `rounds` timings of `iterations` calls each, in microseconds.
template <class F>
double MedianMicros(int rounds, int iterations, F&& once) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) once(i);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


// Median of five rounds, after a warm-up.
double TransportRoundTrip(TransportEndpoint* client, DWORD size, int iterations) {
  std::vector<char> request(size, 'r');
  std::vector<char> reply(size);
  auto once = [&](int) {
    if (TransportCall(client, kEcho, request.data(), size, reply.data(), size) != 0) {
      std::fprintf(stderr, "transport call failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < 20; ++i) once(i);
  return MedianMicros(5, std::max(iterations / 5, 1), once);
}

double SocketRoundTrip(int fd, std::uint32_t size, int iterations) {
  std::vector<char> message(4 + size, 's');
  std::memcpy(message.data(), &size, 4);
  std::vector<char> reply(size);
  auto once = [&](int) {
    if (!WriteAll(fd, message.data(), message.size()) || !ReadAll(fd, reply.data(), size)) {
      std::fprintf(stderr, "socket round trip failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < 20; ++i) once(i);
  return MedianMicros(5, std::max(iterations / 5, 1), once);
}

void NamedEventCycle(int i) {
  std::u16string name = u"Global\\BenchEvent" + win::WideFromUtf8(std::to_string(i % 64));
  win::HANDLE made = win::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  win::HANDLE opened = win::OpenEventW(win::SYNCHRONIZE, FALSE, name.c_str());
  if (!made || !opened) {
    std::fprintf(stderr, "named event failed\n");
    std::exit(1);
  }
  win::CloseHandle(opened);
  win::CloseHandle(made);
}

// The same cycle over a file per object: made whole unnamed, linked under
// its name; a second open in the process shares the first mapping; the
// last close removes the name.
void FileEventCycle(const std::string& folder, int i) {
  const std::string path = folder + "/event" + std::to_string(i % 64);
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0 || ftruncate(fd, 4096) != 0) std::exit(1);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (page == MAP_FAILED) std::exit(1);
  std::memset(page, 0, 2400);
  static_cast<std::uint32_t*>(page)[0] = 0x4F42584Fu;
  if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) std::exit(1);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) std::exit(1);
  unlink(path.c_str());
  munmap(page, 4096);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--transport") == 0) return RunTransportReceiver(argv[2]);
  if (argc > 2 && std::strcmp(argv[1], "--socket") == 0) return RunSocketEcho(argv[2]);
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const bool round_trips_only = argc > 2 && std::strcmp(argv[2], "round-trips") == 0;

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

  // Switches per round trip, both processes together: what a round trip
  // costs beyond the work on either side.
  const pid_t self = getpid();
  const double calls = 20 + 5 * std::max(iterations / 5, 1);
  std::printf("%-10s %14s %14s %8s %20s\n", "size", "transport us", "socket us", "ratio", "switches (t / s)");
  for (std::uint32_t size : {64u, 65536u}) {
    long before = SwitchesOf(self) + SwitchesOf(receiver);
    double t = TransportRoundTrip(client, size, iterations);
    long between = SwitchesOf(self) + SwitchesOf(receiver);
    long socket_before = SwitchesOf(self) + SwitchesOf(echo);
    double s = SocketRoundTrip(fd, size, iterations);
    long after = SwitchesOf(self) + SwitchesOf(echo);
    std::printf("%-10u %14.2f %14.2f %8.2f %11.1f / %5.1f\n", size, t, s, t / s, (between - before) / calls,
                (after - socket_before) / calls);
  }

  // Named events: create, open and close, in a process that holds other
  // objects of the scope (as every process of the suite does) and in one
  // that holds none (it then joins and leaves the region each time).
  const std::string files = root + "/objects";
  const int cycles = iterations * 2;
  double file_cycle = 0;
  if (!round_trips_only) {
    mkdir(files.c_str(), 0700);
    file_cycle = MedianMicros(5, cycles, [&](int i) { FileEventCycle(files, i); });
    double held_cycle = MedianMicros(5, cycles, NamedEventCycle);
    std::printf("\n%-34s %10s %12s %8s\n", "create+open+close of a named event", "region us", "per-file us",
                "ratio");
    std::printf("%-34s %10.2f %12.2f %8.2f\n", "  other objects held", held_cycle, file_cycle,
                held_cycle / file_cycle);
  }

  TransportCall(client, kQuit, nullptr, 0, nullptr, 0);
  TransportClose(client);
  std::uint32_t zero = 0;
  WriteAll(fd, reinterpret_cast<char*>(&zero), 4);
  close(fd);
  close(listener);
  waitpid(receiver, nullptr, 0);
  waitpid(echo, nullptr, 0);
  win::CloseHandle(ready);
  if (!round_trips_only) {
    double alone_cycle = MedianMicros(5, cycles, NamedEventCycle);
    std::printf("%-34s %10.2f %12.2f %8.2f\n", "  no other object held", alone_cycle, file_cycle,
                alone_cycle / file_cycle);
  }
  unlink(socket_path.c_str());
  std::string command = "rm -rf '" + root + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
