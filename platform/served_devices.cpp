/*
 * Carries device calls between processes as records over Unix sockets, with a server end and a
 * client end. Serve binds a socket named after the device and starts AcceptLoop, which checks who
 * connects, answers with a hello and gives an admitted connection its own ReadLoop thread. That
 * thread turns requests into DeviceCall objects for the handler, and Complete sends the reply from
 * whichever thread calls it. On the client's side OpenServedDevice connects and wraps the socket
 * in a handle, through which ServedDeviceIoControl sends a request and waits for its reply. Stop
 * wakes the acceptor and joins the threads.
 */
#include "platform/served_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/packet_calls.h"
#include "platform/peer_credentials.h"
#include "platform/root.h"
#include "platform/text.h"

namespace win {

// Wire records, all u32 in this machine's order (the socket never leaves
// it). Hello: the server's verdict on the opener. Request: id, code,
// output size, then the input. Reply: id, error, size, then the output.
constexpr std::size_t kHeadSize = 12;
// With 12 bytes of head and 64 KiB of data this is 65548 bytes.
constexpr std::size_t kMaxRecord = kHeadSize + kMaxDeviceTransfer;

// Shared by the reader thread, the server's list and the DeviceCall objects still held. The socket
// closes when the last of them lets go, so a late Complete cannot write to a descriptor number
// that was reused.
struct DeviceConnection {
  int fd = -1;
  std::uint64_t handle_id = 0;
  PeerIdentity peer;
  std::mutex send_mutex;
  std::atomic<bool> done{false};

  ~DeviceConnection() {
    if (fd >= 0) close(fd);
  }
  // One send is one whole record on a SOCK_SEQPACKET socket. MSG_NOSIGNAL turns a departed peer
  // into a false result instead of a SIGPIPE, which by default would end the process.
  bool Send(const void* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(send_mutex);
    return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
};

namespace {

void PutU32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
std::uint32_t GetU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

bool ValidDeviceName(std::u16string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c < 0x20) return false;
  return true;
}

// The socket's address; false when the root's path is too long for one.
bool DeviceAddress(std::u16string_view name, sockaddr_un* address, std::string* path, bool serving) {
  *path = RunFolder("devices", serving) + "/" + Utf8FromWide(ToUpper(name));
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // sun_path has 108 bytes on Linux, so a path of 107 still fits with its terminator, which the
  // zeroed address supplies.
  if (path->size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path->c_str(), path->size());
  return true;
}

int ConnectTo(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DeviceCall::DeviceCall(std::shared_ptr<DeviceConnection> connection, std::uint32_t id, DWORD code,
                       std::vector<std::uint8_t> input, DWORD output_size)
    : connection_(std::move(connection)), id_(id), code_(code), input_(std::move(input)), output_size_(output_size) {}

std::uint64_t DeviceCall::handle_id() const { return connection_->handle_id; }
pid_t DeviceCall::client_pid() const { return connection_->peer.pid; }

// The exchange lets one caller through when several threads complete the same call. With an output
// size of 16, 20 bytes of data become a bare 12-byte reply carrying ERROR_INSUFFICIENT_BUFFER and
// size 0.
void DeviceCall::Complete(DWORD error, const void* data, DWORD size) {
  if (completed_.exchange(true)) return;
  if (size > output_size_) {
    error = ERROR_INSUFFICIENT_BUFFER;
    size = 0;
  }
  std::vector<std::uint8_t> record(kHeadSize + size);
  PutU32(record.data(), id_);
  PutU32(record.data() + 4, error);
  PutU32(record.data() + 8, size);
  if (size) std::memcpy(record.data() + kHeadSize, data, size);
  connection_->Send(record.data(), record.size());
}

DWORD DeviceServer::Serve(std::u16string_view name, CallHandler on_call, CloseHandler on_close) {
  if (!ValidDeviceName(name)) return ERROR_INVALID_NAME;
  sockaddr_un address;
  if (!DeviceAddress(name, &address, &path_, true)) return ERROR_FILENAME_EXCED_RANGE;
  // A socket left by a server that died answers no connect and is replaced.
  int probe = ConnectTo(address);
  if (probe >= 0) {
    close(probe);
    return ERROR_ALREADY_EXISTS;
  }
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return ErrorFromErrno(errno);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd_, 64) != 0) {
    // errno is read first because close may change it.
    DWORD error = ErrorFromErrno(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return error;
  }
  struct stat root_stat;
  // The group becomes that of the root folder and the owner stays as it is (-1). With mode 0660
  // members of that group can then connect, which on Linux needs write permission on the socket.
  if (stat(InstallRoot().c_str(), &root_stat) == 0) (void)!chown(path_.c_str(), static_cast<uid_t>(-1), root_stat.st_gid);
  chmod(path_.c_str(), 0660);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // The handlers must be in place before the thread starts, since the readers call them without
  // taking mutex_.
  on_call_ = std::move(on_call);
  on_close_ = std::move(on_close);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return ERROR_SUCCESS;
}

void DeviceServer::AcceptLoop() {
  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so the wake stays visible until this loop sees it.
    if (entries[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_shared<DeviceConnection>();
    connection->fd = fd;
    connection->handle_id = next_handle_++;
    std::uint8_t hello[4];
    bool admitted = ReadPeerIdentity(fd, &connection->peer) && PeerIsInstallationUser(connection->peer);
    PutU32(hello, admitted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    // The hello goes out before the reader starts, so it is the first record the client receives.
    // For a refused peer the last reference to the connection ends here, and its destructor closes
    // the socket.
    if (!connection->Send(hello, sizeof(hello)) || !admitted) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // Readers of closed handles are joined here, so they never pile up.
    for (std::size_t i = 0; i < connections_.size();) {
      // connections_ and readers_ run in parallel, so both are erased at the same index. Joining
      // under mutex_ cannot deadlock: ReadLoop takes that mutex for the last time before it sets
      // `done`.
      if (connections_[i]->done) {
        readers_[i].join();
        readers_.erase(readers_.begin() + static_cast<long>(i));
        connections_.erase(connections_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    connections_.push_back(connection);
    readers_.emplace_back([this, connection] { ReadLoop(connection); });
  }
}

void DeviceServer::ReadLoop(std::shared_ptr<DeviceConnection> connection) {
  std::vector<std::uint8_t> record(kMaxRecord);
  for (;;) {
    // With MSG_TRUNC the result is the record's real length even if it was cut to fit, so an
    // oversized request shows as larger than the buffer and is dropped below without a reply.
    ssize_t got = recv(connection->fd, record.data(), record.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (static_cast<std::size_t>(got) < kHeadSize || static_cast<std::size_t>(got) > record.size()) continue;
    std::uint32_t id = GetU32(record.data());
    DWORD code = GetU32(record.data() + 4);
    DWORD output_size = GetU32(record.data() + 8);
    // The client's figure is capped so that a reply never grows past kMaxRecord.
    if (output_size > kMaxDeviceTransfer) output_size = kMaxDeviceTransfer;
    std::vector<std::uint8_t> input(record.begin() + kHeadSize, record.begin() + got);
    auto call = std::make_shared<DeviceCall>(connection, id, code, std::move(input), output_size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    on_call_(std::move(call));
  }
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
  }
  if (!stopping && on_close_) on_close_(connection->handle_id);
  // Set last: from here on AcceptLoop may join this thread and drop its entry.
  connection->done = true;
}

// Must not be called from a handler: handlers run on the reader threads, which are joined here. A
// second call returns at once, because listen_fd_ is -1 by then.
void DeviceServer::Stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  if (acceptor_.joinable()) acceptor_.join();
  // Our socket goes first, so that no opener reaches a server that stops.
  unlink(path_.c_str());
  close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::shared_ptr<DeviceConnection>> connections;
  std::vector<std::thread> readers;
  {
    // With the acceptor joined the lists can no longer grow. They are swapped out because a reader
    // takes mutex_ on its way out, and joining it under the lock would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
    readers.swap(readers_);
  }
  // The shutdown makes a blocked recv return 0, which ends ReadLoop; closing the descriptor is
  // left to the connection's destructor.
  for (auto& connection : connections) shutdown(connection->fd, SHUT_RDWR);
  for (auto& reader : readers) reader.join();
  close(wake_fd_);
  wake_fd_ = -1;
}

// --- The client's end ---

namespace {

class ServedDeviceObject : public KernelObject {
 public:
  explicit ServedDeviceObject(int fd) : caller_(fd, 0, kMaxRecord) {}

  DWORD OnClose() override {
    caller_.Close();
    return ERROR_SUCCESS;
  }

  BOOL Call(DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
            DWORD* bytes_returned) {
    std::vector<std::uint8_t> request(kHeadSize + in_size);
    PutU32(request.data(), caller_.NextId());
    PutU32(request.data() + 4, code);
    PutU32(request.data() + 8, out_size);
    if (in_size) std::memcpy(request.data() + kHeadSize, in_buffer, in_size);
    std::vector<std::uint8_t> reply;
    PacketCaller::Result result = caller_.Call(request, &reply);
    if (result != PacketCaller::Result::kReplied) {
      SetLastError(result == PacketCaller::Result::kClosed ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
    if (reply.size() < kHeadSize || GetU32(reply.data() + 8) != reply.size() - kHeadSize) {
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return FALSE;
    }
    DWORD error = GetU32(reply.data() + 4);
    DWORD size = static_cast<DWORD>(reply.size() - kHeadSize);
    if (size > out_size) size = out_size;  // a server never gets to write past the buffer
    if (size) std::memcpy(out_buffer, reply.data() + kHeadSize, size);
    // Filled in for an error reply too, since one may carry data; the count is what was copied,
    // after the cut to `out_size`.
    if (bytes_returned) *bytes_returned = size;
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
  }

 private:
  PacketCaller caller_;
};

}  // namespace

DWORD OpenServedDevice(std::u16string_view name, HANDLE* handle) {
  if (!ValidDeviceName(name)) return ERROR_FILE_NOT_FOUND;
  sockaddr_un address;
  std::string path;
  if (!DeviceAddress(name, &address, &path, false)) return ERROR_FILE_NOT_FOUND;
  int fd = ConnectTo(address);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  PeerIdentity server;
  if (!ReadPeerIdentity(fd, &server) || !PeerIsInstallationUser(server)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  std::uint8_t hello[4];
  ssize_t got;
  do got = recv(fd, hello, sizeof(hello), 0);
  while (got < 0 && errno == EINTR);
  if (got != sizeof(hello) || GetU32(hello) != ERROR_SUCCESS) {
    close(fd);
    // A server that went while we knocked is no server.
    return got == sizeof(hello) ? GetU32(hello) : ERROR_FILE_NOT_FOUND;
  }
  *handle = AddKernelHandle(std::make_shared<ServedDeviceObject>(fd));
  return *handle ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

bool IsServedDeviceHandle(HANDLE handle) {
  return std::dynamic_pointer_cast<ServedDeviceObject>(KernelHandles().Get(handle)) != nullptr;
}

BOOL ServedDeviceIoControl(HANDLE device, DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer,
                           DWORD out_size, DWORD* bytes_returned) {
  if (bytes_returned) *bytes_returned = 0;
  auto object = KernelHandleAs<ServedDeviceObject>(device);
  if (!object) return FALSE;
  // Checked before Call, which copies `in_size` bytes and relies on these limits. A null buffer is
  // accepted when its size is zero.
  if (in_size > kMaxDeviceTransfer || out_size > kMaxDeviceTransfer || (in_size && !in_buffer) ||
      (out_size && !out_buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Call(code, in_buffer, in_size, out_buffer, out_size, bytes_returned);
}

}  // namespace win
