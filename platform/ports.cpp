/*
 * Carries NT-style ports over AF_UNIX sequenced-packet sockets, whose record boundaries let one
 * send be one message. A server creates a named port, listens for a request, accepts or refuses
 * it, completes the connection and then receives and replies on the new handle. The client's
 * connect call blocks until the completion or refusal arrives. Between listening and accepting,
 * the client's socket waits in the connection port's pending map; accepting moves it into a
 * communication port. After this handshake, records are a PORT_MESSAGE head followed by data,
 * within the maximum the server announced.
 */
#include "platform/ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/packet_calls.h"
#include "platform/peer_credentials.h"
#include "platform/processes.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace win {
namespace {

constexpr std::size_t kHead = sizeof(PORT_MESSAGE);
constexpr std::size_t kIdOffset = offsetof(PORT_MESSAGE, MessageId);
// The head is copied as raw bytes between processes, so its layout is also the record format.
static_assert(kIdOffset == 16);
// A client that connects and says nothing is dropped after this.
constexpr int kConnectRecordWaitMs = 5000;

// Connect record, client to server: u32 thread id, u32 length, data.
// Answer, server to client: u32 status, u32 maximum message, data.
constexpr std::size_t kConnectHead = 8;

// Copying avoids any alignment demand on the buffer. Host byte order is enough, since both ends
// run on the same machine.
void PutU32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
std::uint32_t GetU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Turns a port name into a socket file under the "ports" run folder. Upper-casing makes names that
// differ only in case meet at one file: "\Foo\bar" becomes "!FOO!BAR". Length counts bytes, so an
// odd value cannot be whole UTF-16 units. Only a server (`serving`) creates the folders.
bool PortAddress(const UNICODE_STRING* name, sockaddr_un* address, bool serving) {
  if (!name || !name->Buffer || name->Length == 0 || name->Length % 2) return false;
  std::u16string text(name->Buffer, name->Length / 2);
  std::string file;
  for (char16_t c : ToUpper(text)) {
    if (c == u'\\') {
      file += '!';
    } else if (c < 0x20 || c == u'/') {
      // A slash would make the name reach into another folder, since the rest is used as a single
      // file name.
      return false;
    } else {
      file += Utf8FromWide(std::u16string(1, c));
    }
  }
  std::string path = RunFolder("ports", serving) + "/" + file;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // Equality is refused too: one byte must remain for the terminating zero, which the cleared
  // structure supplies. Callers later use sun_path as a C string.
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

bool SendRecord(int fd, const void* data, std::size_t size) {
  // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that could end the
  // process.
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A message as it came: head consistent with the record and within the
// port's maximum.
bool WellFormed(const std::uint8_t* record, std::size_t size, ULONG max_message) {
  // `size` may be the real length of a record cut to fit its buffer, so both bounds are tested
  // before anything is read. With 10 data bytes, DataLength must be 10 and TotalLength kHead + 10.
  if (size < kHead || size > max_message) return false;
  PORT_MESSAGE head;
  std::memcpy(&head, record, kHead);
  return head.TotalLength == size && head.DataLength + kHead == size;
}

// The server's named end. It owns the listening socket, its file and the sockets of clients not
// yet accepted or refused.
class ConnectionPort : public KernelObject {
 public:
  ConnectionPort(int fd, std::string path, ULONG max_message)
      : fd(fd), path(std::move(path)), max_message(max_message) {}
  ~ConnectionPort() override {
    unlink(path.c_str());
    close(fd);
    // A client still blocked in NtConnectPort sees the connection end and reports it as refused.
    for (auto& [id, client] : pending) close(client.fd);
  }
  // Wakes a listener: its wait fails.
  DWORD OnClose() override {
    // The descriptor is closed only by the destructor. A thread inside NtListenPort holds a shared
    // pointer, so the number cannot be reused while it still waits on it.
    shutdown(fd, SHUT_RDWR);
    return ERROR_SUCCESS;
  }

  struct PendingClient {
    int fd;
    PeerIdentity peer;
  };

  const int fd;
  const std::string path;
  const ULONG max_message;
  // Guards `pending` and `next_id`, which listening and accepting threads share.
  std::mutex mutex;
  std::map<ULONG, PendingClient> pending;  // by message id, until accepted
  // Ids are counted per port, so two ports can both have a request 1; accepting therefore compares
  // the client's process id as well.
  ULONG next_id = 1;
};

// The server's end of one accepted connection, owning its socket. `peer` is what the kernel
// reported when the client was accepted from the socket queue, and `answer` waits here until
// NtCompleteConnectPort sends it.
class CommunicationPort : public KernelObject {
 public:
  CommunicationPort(int fd, PeerIdentity peer, ULONG max_message, void* context)
      : fd(fd), peer(peer), max_message(max_message), context(context) {}
  ~CommunicationPort() override { close(fd); }
  DWORD OnClose() override {
    shutdown(fd, SHUT_RDWR);
    return ERROR_SUCCESS;
  }

  const int fd;
  const PeerIdentity peer;
  const ULONG max_message;
  void* const context;
  // Guards `completed`, so that two threads cannot both send the connection answer.
  std::mutex mutex;
  std::vector<std::uint8_t> answer;  // connection data for the client
  bool completed = false;
};

// The client's end. The connected socket is handed to `caller`, through which requests and the
// close go; `server` is the process id read from the socket while connecting.
class ClientPort : public KernelObject {
 public:
  ClientPort(int fd, ULONG max_message, pid_t server) : caller(fd, kIdOffset, max_message), max_message(max_message), server(server) {}
  DWORD OnClose() override {
    caller.Close();
    return ERROR_SUCCESS;
  }
  PacketCaller caller;
  const ULONG max_message;
  const pid_t server;
};

// Blocks until a well-formed message arrives, dropping malformed ones without an answer. `receive`
// must have room for the port's maximum message, as its size is not passed in.
NTSTATUS ReceiveOn(const std::shared_ptr<CommunicationPort>& port, PORT_MESSAGE* receive) {
  std::vector<std::uint8_t> record(port->max_message);
  for (;;) {
    // MSG_TRUNC reports the full length of an overlong record, so WellFormed rejects it rather
    // than accepting its first part.
    ssize_t got = recv(port->fd, record.data(), record.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return STATUS_PORT_DISCONNECTED;
    if (!WellFormed(record.data(), static_cast<std::size_t>(got), port->max_message)) continue;
    std::memcpy(receive, record.data(), static_cast<std::size_t>(got));
    // The sender's process as the system knows it, not as it says.
    receive->UniqueProcess = static_cast<ULONG>(port->peer.pid);
    receive->Type = LPC_REQUEST;
    return STATUS_SUCCESS;
  }
}

std::shared_ptr<CommunicationPort> CommunicationPortOf(HANDLE handle) {
  return std::dynamic_pointer_cast<CommunicationPort>(KernelHandles().Get(handle));
}

// Fills in the total length and type itself. MessageId goes out as the server left it, so a reply
// should be built on the head of the request it answers.
NTSTATUS SendReply(const std::shared_ptr<CommunicationPort>& port, PORT_MESSAGE* reply) {
  std::size_t size = kHead + reply->DataLength;
  if (size > port->max_message) return STATUS_PORT_MESSAGE_TOO_LONG;
  reply->TotalLength = static_cast<USHORT>(size);
  reply->Type = LPC_REPLY;
  return SendRecord(port->fd, reply, size) ? STATUS_SUCCESS : STATUS_PORT_DISCONNECTED;
}

}  // namespace

NTSTATUS NtCreatePort(HANDLE* port, OBJECT_ATTRIBUTES* attributes, ULONG, ULONG max_message_length, ULONG) {
  if (!port || !attributes) return STATUS_INVALID_PARAMETER;
  if (max_message_length > kMaxPortMessage) return STATUS_INVALID_PARAMETER;
  // A maximum too small for even the head, zero included, selects the largest one. This also keeps
  // every later `max_message - kHead` from wrapping below zero.
  ULONG max_message = max_message_length < kHead ? kMaxPortMessage : max_message_length;
  sockaddr_un address;
  if (!PortAddress(attributes->ObjectName, &address, true)) return STATUS_OBJECT_NAME_INVALID;
  // A socket file outlives its server, so its presence alone does not show that the name is taken.
  // A successful connect does; otherwise the leftover file is removed, because bind fails on an
  // existing path. A live listener reads end of stream from this probe and drops it.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    close(probe);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if (probe >= 0) close(probe);
  unlink(address.sun_path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return STATUS_NO_MEMORY;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return STATUS_ACCESS_DENIED;
  }
  struct stat root_stat;
  // Connecting needs write permission on the socket file, so the installation's group must own it
  // for mode 0660 to admit its members. A failed chown is tolerated and leaves the group as it
  // was.
  if (stat(InstallRoot().c_str(), &root_stat) == 0)
    (void)!chown(address.sun_path, static_cast<uid_t>(-1), root_stat.st_gid);
  chmod(address.sun_path, 0660);
  *port = AddKernelHandle(std::make_shared<ConnectionPort>(fd, address.sun_path, max_message));
  return *port ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// Returns the next valid connection request, skipping clients that fail a check.
// `connection_request` must have room for the port's maximum message. The client stays blocked
// until the request is refused or its connection completed.
NTSTATUS NtListenPort(HANDLE port, PORT_MESSAGE* connection_request) {
  auto listener = std::dynamic_pointer_cast<ConnectionPort>(KernelHandles().Get(port));
  if (!listener) return STATUS_INVALID_PORT_HANDLE;
  if (!connection_request) return STATUS_INVALID_PARAMETER;
  std::vector<std::uint8_t> record(kConnectHead + listener->max_message);
  for (;;) {
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return STATUS_PORT_DISCONNECTED;
    }
    PeerIdentity peer;
    pollfd entry{fd, POLLIN, 0};
    ssize_t got = -1;
    // If any of these steps fails, `got` stays -1 and the test below drops the client. Clients are
    // handled one at a time, so the wait is bounded to keep a silent one from holding up the rest.
    if (ReadPeerIdentity(fd, &peer) && PeerIsInstallationUser(peer) && poll(&entry, 1, kConnectRecordWaitMs) == 1)
      got = recv(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_TRUNC);
    // The size tests come first so that the length field is read only from bytes that arrived. A
    // 20-byte record must announce 12 bytes of data.
    if (got < static_cast<ssize_t>(kConnectHead) || static_cast<std::size_t>(got) > record.size() ||
        GetU32(record.data() + 4) != static_cast<std::size_t>(got) - kConnectHead) {
      close(fd);
      continue;
    }
    ULONG length = GetU32(record.data() + 4);
    // The connect record's head is smaller than a PORT_MESSAGE, so data that fitted the record may
    // not fit the message; the excess is cut off.
    if (length > listener->max_message - kHead) length = static_cast<ULONG>(listener->max_message - kHead);
    PORT_MESSAGE head{};
    head.DataLength = static_cast<USHORT>(length);
    head.TotalLength = static_cast<USHORT>(kHead + length);
    head.Type = LPC_CONNECTION_REQUEST;
    // The process id comes from the kernel, while the thread id below is the client's own
    // statement.
    head.UniqueProcess = static_cast<ULONG>(peer.pid);
    head.UniqueThread = GetU32(record.data());
    {
      // From here the map owns the socket. The entry must exist before the caller sees the id,
      // since NtAcceptConnectPort looks it up.
      std::lock_guard<std::mutex> lock(listener->mutex);
      head.MessageId = listener->next_id++;
      listener->pending[head.MessageId] = {fd, peer};
    }
    std::memcpy(connection_request, &head, kHead);
    std::memcpy(reinterpret_cast<std::uint8_t*>(connection_request) + kHead, record.data() + kConnectHead, length);
    return STATUS_SUCCESS;
  }
}

// Finds the waiting client among this process's connection ports and settles it. On acceptance the
// data in `connection_request` becomes the answer, but nothing is sent until
// NtCompleteConnectPort, which lets the server prepare before the client continues.
NTSTATUS NtAcceptConnectPort(HANDLE* port, void* port_context, PORT_MESSAGE* connection_request, BOOLEAN accept,
                             void*, void*) {
  if (!connection_request) return STATUS_INVALID_PARAMETER;
  ConnectionPort::PendingClient client{-1, {}};
  std::shared_ptr<ConnectionPort> owner;
  // The request names its connection port only by its message id.
  KernelHandles().ForEach([&](std::uint32_t, const std::shared_ptr<KernelObject>& object) {
    auto listener = std::dynamic_pointer_cast<ConnectionPort>(object);
    if (!listener || owner) return;
    // Lookup and removal happen under one lock, so only one thread can take a given request.
    std::lock_guard<std::mutex> lock(listener->mutex);
    auto found = listener->pending.find(connection_request->MessageId);
    if (found == listener->pending.end() ||
        found->second.peer.pid != static_cast<pid_t>(connection_request->UniqueProcess))
      return;
    client = found->second;
    listener->pending.erase(found);
    owner = listener;
  });
  if (!owner) return STATUS_REPLY_MESSAGE_MISMATCH;
  if (!accept) {
    std::uint8_t refusal[kConnectHead];
    // NtConnectPort returns this failure status to its caller unchanged; the zero maximum is never
    // used.
    PutU32(refusal, static_cast<std::uint32_t>(STATUS_PORT_CONNECTION_REFUSED));
    PutU32(refusal + 4, 0);
    SendRecord(client.fd, refusal, sizeof(refusal));
    close(client.fd);
    if (port) *port = 0;
    return STATUS_SUCCESS;
  }
  if (!port) {
    // The request has already left the pending map, so nothing else would close this socket.
    close(client.fd);
    return STATUS_INVALID_PARAMETER;
  }
  // The new object now owns the socket and closes it when the last reference goes, also if no
  // handle can be made.
  auto connection = std::make_shared<CommunicationPort>(client.fd, client.peer, owner->max_message, port_context);
  std::size_t length = connection_request->DataLength;
  if (length > owner->max_message - kHead) length = owner->max_message - kHead;
  const auto* data = reinterpret_cast<const std::uint8_t*>(connection_request) + kHead;
  connection->answer.assign(data, data + length);
  *port = AddKernelHandle(connection);
  return *port ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// Sends the stored answer that releases the client from NtConnectPort. It works once per
// connection; a second call is refused.
NTSTATUS NtCompleteConnectPort(HANDLE port) {
  auto connection = CommunicationPortOf(port);
  if (!connection) return STATUS_INVALID_PORT_HANDLE;
  std::lock_guard<std::mutex> lock(connection->mutex);
  if (connection->completed) return STATUS_INVALID_PARAMETER;
  std::vector<std::uint8_t> record(kConnectHead + connection->answer.size());
  PutU32(record.data(), static_cast<std::uint32_t>(STATUS_SUCCESS));
  PutU32(record.data() + 4, connection->max_message);
  if (!connection->answer.empty()) std::memcpy(record.data() + kConnectHead, connection->answer.data(), connection->answer.size());
  // Set before the send, so a failed send is not tried again.
  connection->completed = true;
  return SendRecord(connection->fd, record.data(), record.size()) ? STATUS_SUCCESS : STATUS_PORT_DISCONNECTED;
}

NTSTATUS NtReplyWaitReceivePort(HANDLE port, void** port_context, PORT_MESSAGE* reply, PORT_MESSAGE* receive) {
  auto connection = CommunicationPortOf(port);
  if (!connection) return STATUS_INVALID_PORT_HANDLE;
  // The reply is sent before the wait begins, so `reply` and `receive` may be the same buffer. If
  // it fails, the call returns without waiting.
  if (reply) {
    NTSTATUS status = SendReply(connection, reply);
    if (!NT_SUCCESS(status)) return status;
  }
  if (!receive) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = ReceiveOn(connection, receive);
  // Gives back the pointer passed to NtAcceptConnectPort, by which the server can recognise the
  // connection.
  if (NT_SUCCESS(status) && port_context) *port_context = connection->context;
  return status;
}

NTSTATUS NtReplyPort(HANDLE port, PORT_MESSAGE* reply) {
  auto connection = CommunicationPortOf(port);
  if (!connection) return STATUS_INVALID_PORT_HANDLE;
  if (!reply) return STATUS_INVALID_PARAMETER;
  return SendReply(connection, reply);
}

NTSTATUS NtImpersonateClientOfPort(HANDLE port, PORT_MESSAGE* message) {
  auto connection = CommunicationPortOf(port);
  if (!connection) return STATUS_INVALID_PORT_HANDLE;
  // ReceiveOn stamped the kernel's process id on the message, so one from another connection's
  // process does not match.
  if (!message || message->UniqueProcess != static_cast<ULONG>(connection->peer.pid))
    return STATUS_REPLY_MESSAGE_MISMATCH;
  // The identity is taken from the client's process token, so the client must still be running.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, message->UniqueProcess);
  if (!process) return STATUS_PORT_DISCONNECTED;
  HANDLE token = 0;
  BOOL ok = OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token);
  CloseHandle(process);
  if (!ok) return STATUS_ACCESS_DENIED;
  ok = ImpersonateLoggedOnUser(token);
  CloseHandle(token);
  return ok ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Connects, sends the connect record and blocks until the server answers. `connection_info_length`
// is both the size of the data sent and the room for the data returned.
NTSTATUS NtConnectPort(HANDLE* port, UNICODE_STRING* port_name, void*, void*, void*, ULONG* max_message_length,
                       void* connection_info, ULONG* connection_info_length) {
  if (!port) return STATUS_INVALID_PARAMETER;
  *port = 0;
  sockaddr_un address;
  if (!PortAddress(port_name, &address, false)) return STATUS_OBJECT_NAME_INVALID;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return STATUS_NO_MEMORY;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    close(fd);
    // A missing file and a leftover one with no listener both count as a name not found.
    return error == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  PeerIdentity server;
  // The client checks the server too, before sending it any data.
  if (!ReadPeerIdentity(fd, &server) || !PeerIsInstallationUser(server)) {
    close(fd);
    return STATUS_ACCESS_DENIED;
  }
  ULONG length = connection_info && connection_info_length ? *connection_info_length : 0;
  if (length > kMaxPortMessage - kHead) {
    close(fd);
    return STATUS_PORT_MESSAGE_TOO_LONG;
  }
  std::vector<std::uint8_t> record(kConnectHead + length);
  PutU32(record.data(), GetCurrentThreadId());
  PutU32(record.data() + 4, length);
  if (length) std::memcpy(record.data() + kConnectHead, connection_info, length);
  if (!SendRecord(fd, record.data(), record.size())) {
    close(fd);
    return STATUS_PORT_DISCONNECTED;
  }
  std::vector<std::uint8_t> answer(kConnectHead + kMaxPortMessage);
  ssize_t got;
  do got = recv(fd, answer.data(), answer.size(), MSG_TRUNC);
  while (got < 0 && errno == EINTR);
  if (got < static_cast<ssize_t>(kConnectHead) || static_cast<std::size_t>(got) > answer.size()) {
    close(fd);
    // End of stream means the server closed the socket without an answer, which counts as a
    // refusal.
    return got == 0 ? STATUS_PORT_CONNECTION_REFUSED : STATUS_PORT_DISCONNECTED;
  }
  auto status = static_cast<NTSTATUS>(GetU32(answer.data()));
  ULONG max_message = GetU32(answer.data() + 4);
  // The announced maximum is checked because later requests are measured against it. A refusal
  // carries a maximum of 0, but its own status is what gets returned.
  if (!NT_SUCCESS(status) || max_message < kHead || max_message > kMaxPortMessage) {
    close(fd);
    return NT_SUCCESS(status) ? STATUS_PORT_DISCONNECTED : status;
  }
  std::size_t back = static_cast<std::size_t>(got) - kConnectHead;
  if (connection_info_length) {
    if (back > length && !connection_info) back = 0;
    // Data beyond the caller's room is dropped: 40 bytes returned into a 16-byte buffer yield 16,
    // and the length reports 16.
    if (back > *connection_info_length) back = *connection_info_length;
    if (back) std::memcpy(connection_info, answer.data() + kConnectHead, back);
    *connection_info_length = static_cast<ULONG>(back);
  }
  if (max_message_length) *max_message_length = max_message;
  *port = AddKernelHandle(std::make_shared<ClientPort>(fd, max_message, server.pid));
  return *port ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// Sends one request and blocks for its reply. The head's total length, type, ids and sender are
// filled in here, overwriting the caller's values.
NTSTATUS NtRequestWaitReplyPort(HANDLE port, PORT_MESSAGE* request, PORT_MESSAGE* reply) {
  auto client = std::dynamic_pointer_cast<ClientPort>(KernelHandles().Get(port));
  if (!client) return STATUS_INVALID_PORT_HANDLE;
  if (!request || !reply) return STATUS_INVALID_PARAMETER;
  std::size_t size = kHead + request->DataLength;
  if (size > client->max_message) return STATUS_PORT_MESSAGE_TOO_LONG;
  request->TotalLength = static_cast<USHORT>(size);
  request->Type = LPC_REQUEST;
  request->MessageId = client->caller.NextId();
  request->UniqueProcess = static_cast<ULONG>(getpid());
  request->UniqueThread = GetCurrentThreadId();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(request);
  // The request is copied before the reply is written, so both pointers may name the same buffer.
  std::vector<std::uint8_t> record(bytes, bytes + size);
  std::vector<std::uint8_t> answer;
  for (;;) {
    if (client->caller.Call(record, &answer) != PacketCaller::Result::kReplied) return STATUS_PORT_DISCONNECTED;
    if (WellFormed(answer.data(), answer.size(), client->max_message)) break;
    return STATUS_PORT_DISCONNECTED;  // a server that answers nonsense is as good as gone
  }
  // `reply` must have room for the connection's maximum message, the limit WellFormed has just
  // enforced.
  std::memcpy(reply, answer.data(), answer.size());
  return STATUS_SUCCESS;
}

// Answers with the id read at connect time, without asking whether that process still runs; 0
// means the handle is not a client port.
DWORD PortServerProcessId(HANDLE port) {
  auto client = std::dynamic_pointer_cast<ClientPort>(KernelHandles().Get(port));
  return client ? static_cast<DWORD>(client->server) : 0;
}

}  // namespace win
