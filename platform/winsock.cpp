/*
 * Each handle is a number in one mutex-guarded table and names a shared Socket that holds a Linux
 * descriptor and an eventfd. A call looks its handle up with Find, works on that shared reference
 * outside the lock, and leaves failures as WSA numbers in the thread's last error. Blocking mode
 * is imitated: the call tries the non-blocking system call, waits in WaitFor if it would block,
 * then carries on. closesocket and the last WSACleanup take sockets out of the table, set closed
 * and then signal the eventfd, which ends those waits. WSAStartup must succeed before sockets or
 * host lookups work.
 */
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/ini_files.h"
#include "platform/paths.h"

namespace win {

namespace {

// One open socket. The descriptors close with the last reference, so a
// call that is still running when another thread closes the handle keeps
// using its own, shut-down descriptor.
struct Socket {
  int fd = -1;
  int wake = -1;  // eventfd, readable once the handle was closed
  // Goes from false to true once and never back. It is set before the eventfd is written, so a
  // thread woken by the eventfd finds it true.
  std::atomic<bool> closed{false};
  // The mode the program sees. The descriptor itself is non-blocking in either mode; this flag
  // only decides whether a call waits or reports WSAEWOULDBLOCK.
  std::atomic<bool> nonblocking{false};
  // Set by a connect left in progress in non-blocking mode, cleared when select reports the socket
  // writable. It stays set after a failed connect, so later selects keep reporting the failure as
  // an exception.
  std::atomic<bool> connecting{false};
  // Holds an errno value, not a WSA number; select only compares it with zero.
  std::atomic<int> connect_error{0};  // kept: SO_ERROR reads only once
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

// The mutex guards every other member. It is held for short table work only, not across a wait or
// a name lookup.
struct SocketTable {
  std::mutex mutex;
  std::map<SOCKET, std::shared_ptr<Socket>> sockets;
  SOCKET next = 0x100;
  // WSAStartup calls not yet matched by WSACleanup; at 0 the socket calls fail with
  // WSANOTINITIALISED.
  int startups = 0;
  bool resolver = true;
};

SocketTable& Table() {
  // Allocated once and never freed, so code that still runs while the process exits, after static
  // destructors, finds a live table.
  static auto* table = new SocketTable;
  return *table;
}

int Fail(int error) {
  WSASetLastError(error);
  return SOCKET_ERROR;
}

// EAGAIN and EINPROGRESS both become WSAEWOULDBLOCK, the number Windows programs expect from a
// non-blocking connect as well as from send or recv. An errno without a case of its own comes out
// as WSAEINVAL.
int WsaErrorFromErrno(int error) {
  switch (error) {
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAECONNRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ENETUNREACH: return WSAENETUNREACH;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EFAULT: return WSAEFAULT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EINTR: return WSAEINTR;
    default: return WSAEINVAL;
  }
}

// The socket behind a handle, or null with the error set.
std::shared_ptr<Socket> Find(SOCKET handle, int* error) {
  SocketTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Tested before the handle, so without a startup even a bad handle reports WSANOTINITIALISED and
  // not WSAENOTSOCK.
  if (table.startups == 0) {
    *error = WSANOTINITIALISED;
    return nullptr;
  }
  auto it = table.sockets.find(handle);
  if (it == table.sockets.end()) {
    *error = WSAENOTSOCK;
    return nullptr;
  }
  // The copied reference keeps the descriptors open after the lock is released, even if another
  // thread closes the handle next.
  return it->second;
}

bool Started() {
  SocketTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.startups > 0;
}

// Waits until `events` show on the socket or it is closed; -1 waits
// without limit. 1 ready, 0 timed out, -1 closed (WSAEINTR set).
int WaitFor(const Socket& s, short events, int timeout_ms) {
  pollfd fds[2] = {{s.fd, events, 0}, {s.wake, POLLIN, 0}};
  for (;;) {
    // A close that came before this wait is caught here without entering poll.
    if (s.closed.load()) return WSASetLastError(WSAEINTR), -1;
    int n = ::poll(fds, 2, timeout_ms);
    // A signal restarts the wait with the same timeout_ms; the calls in this file pass -1, so no
    // limit is stretched.
    if (n < 0 && errno == EINTR) continue;
    // Closing is tested before readiness, because the shutdown done by closesocket also makes the
    // socket itself look ready.
    if (s.closed.load() || (n > 0 && fds[1].revents)) return WSASetLastError(WSAEINTR), -1;
    // Ready includes error and hang-up events, which poll reports unasked; the caller learns the
    // actual error from its next system call.
    return n > 0 ? 1 : 0;
  }
}

// Reading SO_ERROR also clears it: after a refused connect the first call returns ECONNREFUSED and
// a second one 0. A caller that needs the value again must keep it.
int PendingError(const Socket& s) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Converts the Windows address layout to the Linux one. Port and address are already in network
// order on both sides and are copied unchanged. False for a null name, fewer than 16 bytes or a
// family other than AF_INET.
bool ToNative(const sockaddr* name, int length, ::sockaddr_in* native) {
  if (!name || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  sockaddr_in in;
  // Copied out instead of cast, so the caller's buffer needs no particular alignment.
  std::memcpy(&in, name, sizeof(in));
  if (in.sin_family != AF_INET) return false;
  std::memset(native, 0, sizeof(*native));
  native->sin_family = AF_INET;
  native->sin_port = in.sin_port;
  native->sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

// The reverse of ToNative. It writes nothing when the buffer is null or too short, which lets
// accept pass on a null address from a caller that does not want the peer.
void FromNative(const ::sockaddr_in& native, sockaddr* name, int* length) {
  if (!name || !length || *length < static_cast<int>(sizeof(sockaddr_in))) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = native.sin_port;
  in.sin_addr.s_addr = native.sin_addr.s_addr;
  std::memcpy(name, &in, sizeof(in));
  *length = sizeof(in);
}

SOCKET Adopt(int fd) {
  auto s = std::make_shared<Socket>();
  s->fd = fd;
  s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake < 0) return WSASetLastError(WSAEMFILE), INVALID_SOCKET;
  SocketTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  SOCKET handle;
  // Handles run 0x100, 0x104, 0x108 and so on, and start over at 0x100 once next reaches
  // 0x7FFFFFF0, so none equals INVALID_SOCKET. After such a restart the loop steps over numbers
  // still in use.
  do {
    handle = table.next;
    table.next += 4;
    if (table.next >= 0x7FFFFFF0u) table.next = 0x100;
  } while (table.sockets.count(handle));
  table.sockets[handle] = std::move(s);
  return handle;
}

// ---- Name lookups --------------------------------------------------------

struct HostAnswer {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::uint32_t> addresses;
  std::vector<char*> alias_pointers;
  std::vector<char*> address_pointers;
  hostent entry{};
};

// One per thread, because gethostbyname hands out pointers into it that must survive lookups made
// by other threads.
thread_local HostAnswer t_answer;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HostsFilePath() {
  WCHAR folder[260];
  UINT n = GetWindowsDirectoryW(folder, 260);
  // A length of 260 or more means the path did not fit in the buffer, so it counts as a failure
  // like 0 does.
  if (n == 0 || n >= 260) return "";
  return WindowsToLinuxPath(std::u16string(folder, n) + u"\\system32\\drivers\\etc\\hosts");
}

// The addresses the hosts file gives the name, in the file's order.
bool LookInHostsFile(const std::string& name, HostAnswer* answer) {
  std::string path = HostsFilePath();
  if (path.empty()) return false;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::size_t hash = line.find('#');
    // Cuts the comment off, so names after '#' cannot match. A carriage return before the line end
    // is whitespace to the stream and does not stick to the last name.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string address, host;
    if (!(words >> address)) continue;
    in_addr_t value = ::inet_addr(address.c_str());
    if (value == INADDR_NONE && address != "255.255.255.255") continue;
    while (words >> host)
      if (EqualNoCase(host, name)) {
        answer->addresses.push_back(value);
        // A line adds its address once even if it repeats the name; further lines with the same
        // name add more addresses.
        break;
      }
  }
  // An unreadable file gives no lines and so ends here as not found.
  return !answer->addresses.empty();
}

bool AskResolver(const std::string& name, HostAnswer* answer) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list each address once for every type; the search
  // below drops the repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    auto* in = reinterpret_cast<::sockaddr_in*>(a->ai_addr);
    std::uint32_t value = in->sin_addr.s_addr;
    if (std::find(answer->addresses.begin(), answer->addresses.end(), value) == answer->addresses.end())
      answer->addresses.push_back(value);
  }
  ::freeaddrinfo(list);
  return !answer->addresses.empty();
}

}  // namespace

void FdSet(SOCKET socket, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == socket) return;
  // A full set of 64 ignores the new handle without any sign, as FD_SET does on Windows.
  if (set->fd_count < kFdSetSize) set->fd_array[set->fd_count++] = socket;
}

void FdClr(SOCKET socket, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == socket) {
      // Closes the gap and keeps the order: removing 8 from {4, 8, 12} moves one handle down and
      // leaves {4, 12}.
      std::memmove(&set->fd_array[i], &set->fd_array[i + 1], (set->fd_count - i - 1) * sizeof(SOCKET));
      --set->fd_count;
      return;
    }
}

bool FdIsSet(SOCKET socket, const fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == socket) return true;
  return false;
}

int WSAStartup(WORD version_requested, WSADATA* data) {
  // The major version is the low byte, the minor one the high byte: 0x0201 asks for version 1.2.
  BYTE major = version_requested & 0xFF, minor = static_cast<BYTE>(version_requested >> 8);
  if (!data) return WSAEFAULT;
  if (major < 1) return WSAVERNOTSUPPORTED;
  std::memset(data, 0, sizeof(*data));
  // Anything above 2.2 is answered with 2.2, so 2.3 gets 2.2 while 1.1 gets 1.1 back.
  WORD given = (major > 2 || (major == 2 && minor > 2)) ? MakeWord(2, 2) : version_requested;
  data->wVersion = given;
  data->wHighVersion = MakeWord(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = 0x7FFF;
  data->iMaxUdpDg = 65467;
  SocketTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  ++table.startups;
  return 0;
}

int WSACleanup() {
  SocketTable& table = Table();
  // Holds the references past the lock, so the wake-ups, and any descriptors closed with a last
  // reference, come after the mutex is released.
  std::vector<std::shared_ptr<Socket>> closing;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.startups == 0) return Fail(WSANOTINITIALISED);
    // Startups nest: after two WSAStartup calls the first clean-up returns here and leaves all
    // sockets open.
    if (--table.startups > 0) return 0;
    // The last clean-up closes what is left open.
    for (auto& [handle, s] : table.sockets) closing.push_back(s);
    table.sockets.clear();
  }
  for (auto& s : closing) {
    // The same order as in closesocket: mark, wake, then shut down.
    s->closed.store(true);
    std::uint64_t one = 1;
    (void)!::write(s->wake, &one, sizeof(one));
    ::shutdown(s->fd, SHUT_RDWR);
  }
  return 0;
}

// The socket error and the Win32 last error are one value, so any later call that sets the last
// error replaces it.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return WSASetLastError(WSANOTINITIALISED), INVALID_SOCKET;
  if (af != AF_INET) return WSASetLastError(WSAEAFNOSUPPORT), INVALID_SOCKET;
  if (type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP))
    return WSASetLastError(WSAEINVAL), INVALID_SOCKET;
  // Non-blocking from the start, since a thread blocked inside the kernel on this descriptor could
  // not watch the eventfd as well.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return WSASetLastError(WsaErrorFromErrno(errno)), INVALID_SOCKET;
  SOCKET handle = Adopt(fd);
  if (handle == INVALID_SOCKET) ::close(fd);
  return handle;
}

int closesocket(SOCKET handle) {
  std::shared_ptr<Socket> s;
  {
    SocketTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.startups == 0) return Fail(WSANOTINITIALISED);
    auto it = table.sockets.find(handle);
    if (it == table.sockets.end()) return Fail(WSAENOTSOCK);
    // Moved out before the erase, so the Socket outlives its table entry and can be woken outside
    // the lock.
    s = std::move(it->second);
    table.sockets.erase(it);
  }
  // Wake every call still waiting on it; the descriptor goes with the last
  // of them.
  s->closed.store(true);
  // The eventfd is written but never read, so this one write keeps it readable for every thread
  // waiting on the socket, not just the first to wake.
  std::uint64_t one = 1;
  (void)!::write(s->wake, &one, sizeof(one));
  ::shutdown(s->fd, SHUT_RDWR);
  return 0;
}

int ioctlsocket(SOCKET handle, long command, u_long* argument) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  if (!argument) return Fail(WSAEFAULT);
  if (command == WSA_FIONBIO) {
    // Only the flag changes. A call already waiting in WaitFor keeps waiting; the mode is looked
    // at again when its system call next would block.
    s->nonblocking.store(*argument != 0);
    return 0;
  }
  if (command == WSA_FIONREAD) {
    int pending = 0;
    if (::ioctl(s->fd, FIONREAD, &pending) != 0) return Fail(WsaErrorFromErrno(errno));
    *argument = static_cast<u_long>(pending);
    return 0;
  }
  return Fail(WSAEINVAL);
}

int connect(SOCKET handle, const sockaddr* name, int name_length) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  ::sockaddr_in native;
  if (!ToNative(name, name_length, &native)) return Fail(name ? WSAEAFNOSUPPORT : WSAEFAULT);
  if (::connect(s->fd, reinterpret_cast<::sockaddr*>(&native), sizeof(native)) == 0) return 0;
  if (errno != EINPROGRESS) return Fail(WsaErrorFromErrno(errno));
  if (s->nonblocking.load()) {
    // Tells select that writability now means the end of this connect, which may have failed.
    s->connecting.store(true);
    return Fail(WSAEWOULDBLOCK);
  }
  if (WaitFor(*s, POLLOUT, -1) < 0) return SOCKET_ERROR;
  // Writable only says that the connect has ended. SO_ERROR tells how: 0 is success, while
  // ECONNREFUSED, for example, becomes WSAECONNREFUSED.
  int pending = PendingError(*s);
  return pending ? Fail(WsaErrorFromErrno(pending)) : 0;
}

int bind(SOCKET handle, const sockaddr* name, int name_length) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  ::sockaddr_in native;
  if (!ToNative(name, name_length, &native)) return Fail(WSAEFAULT);
  int on = 1;
  ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(s->fd, reinterpret_cast<::sockaddr*>(&native), sizeof(native)) != 0)
    return Fail(WsaErrorFromErrno(errno));
  return 0;
}

int listen(SOCKET handle, int backlog) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  if (::listen(s->fd, backlog) != 0) return Fail(WsaErrorFromErrno(errno));
  return 0;
}

SOCKET accept(SOCKET handle, sockaddr* address, int* address_length) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return WSASetLastError(error), INVALID_SOCKET;
  for (;;) {
    ::sockaddr_in native{};
    socklen_t length = sizeof(native);
    int fd = ::accept4(s->fd, reinterpret_cast<::sockaddr*>(&native), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      FromNative(native, address, address_length);
      SOCKET accepted = Adopt(fd);
      if (accepted == INVALID_SOCKET) ::close(fd);
      return accepted;
    }
    // Only EAGAIN in blocking mode goes on to wait. The loop then calls accept4 again, because
    // another thread may have taken the connection between the wake-up and the call.
    if (errno != EAGAIN || s->nonblocking.load())
      return WSASetLastError(WsaErrorFromErrno(errno)), INVALID_SOCKET;
    if (WaitFor(*s, POLLIN, -1) < 0) return INVALID_SOCKET;
  }
}

int getsockname(SOCKET handle, sockaddr* name, int* name_length) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  // Checked here because FromNative would leave a short buffer untouched without reporting it.
  if (!name || !name_length || *name_length < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEFAULT);
  ::sockaddr_in native{};
  socklen_t length = sizeof(native);
  if (::getsockname(s->fd, reinterpret_cast<::sockaddr*>(&native), &length) != 0)
    return Fail(WsaErrorFromErrno(errno));
  FromNative(native, name, name_length);
  return 0;
}

int select(int, fd_set* read_set, fd_set* write_set, fd_set* except_set, const timeval* timeout) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  struct Entry {
    SOCKET handle;
    // Held for the whole call, so a descriptor in the poll list cannot be closed and its number
    // reused during the wait.
    std::shared_ptr<Socket> socket;
    int set;  // 0 read, 1 write, 2 except
  };
  std::vector<Entry> entries;
  fd_set* sets[3] = {read_set, write_set, except_set};
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // The second bound keeps a count above 64 from reading past the array.
    for (u_int i = 0; i < sets[k]->fd_count && i < kFdSetSize; ++i) {
      int error = 0;
      auto s = Find(sets[k]->fd_array[i], &error);
      // One bad handle fails the whole call, with the caller's sets still unchanged.
      if (!s) return Fail(error);
      entries.push_back({sets[k]->fd_array[i], std::move(s), k});
    }
  }
  // With no sockets at all the call fails at once, so it cannot serve as a plain sleep.
  if (entries.empty()) return Fail(WSAEINVAL);
  std::vector<pollfd> fds;
  for (const Entry& e : entries) {
    // An exception normally means urgent data, POLLPRI. While a connect is in progress it means
    // failure, which poll shows only once the connect has ended, hence POLLOUT.
    short events = e.set == 0 ? POLLIN : e.set == 1 ? POLLOUT : (e.socket->connecting.load() ? POLLOUT : POLLPRI);
    // Each entry takes two slots: entry i has its socket at 2 * i and its eventfd at 2 * i + 1.
    // The loops below rely on this.
    fds.push_back({e.socket->fd, events, 0});
    fds.push_back({e.socket->wake, POLLIN, 0});
  }
  int timeout_ms = -1;
  if (timeout) {
    // Microseconds round up to whole milliseconds: 1 second and 1500 microseconds give 1000 + 2 =
    // 1002. The 64-bit type keeps the product from overflowing.
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, 0x7FFFFFFF));
  }
  // The loop may call poll several times; each wait is worked out from this fixed point, so
  // signals and discarded events do not lengthen the total.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms >= 0)
      wait = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(WsaErrorFromErrno(errno));
    // Looked at before readiness, since the shutdown of a closed socket would otherwise count as
    // an ordinary event.
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].socket->closed.load() || fds[2 * i + 1].revents) return Fail(WSAEINTR);
    // Which entries are ready, by Windows' rules for a connect in progress.
    std::vector<bool> ready(entries.size(), false);
    int count = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      short revents = fds[2 * i].revents;
      if (!revents) continue;
      Socket& s = *entries[i].socket;
      bool failed_connect = false;
      if (s.connecting.load() && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        // Several entries, and later selects, may ask about the same failed connect. The first to
        // see it stores the error, because SO_ERROR is empty from then on.
        if (s.connect_error.load() == 0) s.connect_error.store(PendingError(s));
        failed_connect = s.connect_error.load() != 0;
      }
      switch (entries[i].set) {
        // The failure is kept out of the read and write sets, though poll reports it there too. A
        // refused connect in both the write and the except set gives a count of 1, from the except
        // set alone.
        case 0: ready[i] = (revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !failed_connect; break;
        case 1: ready[i] = (revents & (POLLOUT | POLLERR | POLLHUP)) && !failed_connect; break;
        case 2: ready[i] = s.connecting.load() ? failed_connect : (revents & POLLPRI) != 0; break;
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (ready[i]) {
        ++count;
        // Done after all entries are judged, so entries that share a socket see the same state.
        // From here on its except entries mean urgent data again.
        if (entries[i].set == 1) entries[i].socket->connecting.store(false);
      }
    // Once the deadline has passed, events that count for nothing no longer restart the wait; the
    // call ends with 0.
    bool expired = timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline;
    if (count == 0 && n > 0 && !expired) {
      // Events that count for nothing here (a failed connect asked for
      // writability alone): stop watching those, wait on for the rest.
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (fds[2 * i].revents) fds[2 * i].fd = -1;
      continue;
    }
    // The sets are rewritten only now, with every handle already copied into entries. A timeout
    // thus leaves them all empty.
    for (int k = 0; k < 3; ++k)
      if (sets[k]) FdZero(sets[k]);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (ready[i]) FdSet(entries[i].handle, sets[entries[i].set]);
    // Counts entries, not sockets: one that is both readable and writable adds 2.
    return count;
  }
}

int send(SOCKET handle, const char* buffer, int length, int) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  if (length < 0 || (!buffer && length)) return Fail(WSAEFAULT);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE, reported as WSAECONNRESET;
    // otherwise SIGPIPE could end the process. The result may be less than length.
    ssize_t n = ::send(s->fd, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EAGAIN || s->nonblocking.load()) return Fail(WsaErrorFromErrno(errno));
    if (WaitFor(*s, POLLOUT, -1) < 0) return SOCKET_ERROR;
  }
}

int recv(SOCKET handle, char* buffer, int length, int) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  if (length < 0 || (!buffer && length)) return Fail(WSAEFAULT);
  for (;;) {
    // The handle may have been closed after Find. Testing first keeps data still queued in the
    // kernel from being returned for it.
    if (s->closed.load()) return Fail(WSAEINTR);
    ssize_t n = ::recv(s->fd, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    if (n >= 0) {
      // A read on a handle closed meanwhile sees the shutdown, not the
      // peer's end.
      if (n == 0 && s->closed.load()) return Fail(WSAEINTR);
      return static_cast<int>(n);
    }
    if (errno != EAGAIN || s->nonblocking.load()) return Fail(WsaErrorFromErrno(errno));
    if (WaitFor(*s, POLLIN, -1) < 0) return SOCKET_ERROR;
  }
}

int shutdown(SOCKET handle, int how) {
  int error = 0;
  auto s = Find(handle, &error);
  if (!s) return Fail(error);
  // The accepted values 0, 1 and 2 are the same as Linux's SHUT_RD, SHUT_WR and SHUT_RDWR, so how
  // is passed on unchanged.
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  if (::shutdown(s->fd, how) != 0) return Fail(WsaErrorFromErrno(errno));
  return 0;
}

u_long inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  ::in_addr value;
  // Only the full dotted form of four decimal parts.
  int dots = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '.') ++dots;
    else if (*p < '0' || *p > '9') return INADDR_NONE;
  }
  if (dots != 3 || ::inet_pton(AF_INET, text, &value) != 1) return INADDR_NONE;
  return value.s_addr;
}

hostent* gethostbyname(const char* name) {
  if (!Started()) return WSASetLastError(WSANOTINITIALISED), nullptr;
  if (!name || !*name) return WSASetLastError(WSAHOST_NOT_FOUND), nullptr;
  // Built locally, so a failed lookup leaves the thread's previous answer intact.
  HostAnswer answer;
  answer.name = name;
  // A dotted address is its own answer and needs neither the hosts file nor the resolver.
  u_long dotted = inet_addr(name);
  bool found = dotted != INADDR_NONE;
  if (found) answer.addresses.push_back(dotted);
  if (!found) found = LookInHostsFile(name, &answer);
  if (!found) {
    bool resolver;
    {
      SocketTable& table = Table();
      std::lock_guard<std::mutex> lock(table.mutex);
      // Copied under the lock and used after it, so a slow query does not hold up other threads'
      // socket calls.
      resolver = table.resolver;
    }
    found = resolver && AskResolver(name, &answer);
  }
  if (!found) return WSASetLastError(WSAHOST_NOT_FOUND), nullptr;
  t_answer = std::move(answer);
  // The pointers are set only after the move: a short name is stored inside the string object
  // itself, so a pointer taken earlier would refer to the local answer.
  HostAnswer& a = t_answer;
  a.alias_pointers.assign(1, nullptr);
  a.address_pointers.clear();
  // Each entry points at the four bytes of a value inside addresses, in network order. The vector
  // must not change after this, as growing it could move those values.
  for (std::uint32_t& value : a.addresses) a.address_pointers.push_back(reinterpret_cast<char*>(&value));
  // The null ends the list, as callers of h_addr_list expect; alias_pointers holds nothing but
  // such a null.
  a.address_pointers.push_back(nullptr);
  a.entry.h_name = a.name.data();
  a.entry.h_aliases = a.alias_pointers.data();
  a.entry.h_addrtype = AF_INET;
  a.entry.h_length = 4;
  a.entry.h_addr_list = a.address_pointers.data();
  return &a.entry;
}

void SetSystemResolverForTesting(bool on) {
  SocketTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Read afresh by each lookup that gets past the hosts file, so the change applies from the next
  // one on, in every thread.
  table.resolver = on;
}

}  // namespace win
