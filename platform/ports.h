// Ports of the native interface: a server creates a named connection port,
// listens for a client's connection, accepts and completes it, and then
// receives requests and replies to them on the communication port; a
// client connects and sends requests that wait for their reply.
//
// A port is a SOCK_SEQPACKET socket in the root's "run/ports" folder,
// named after the port's name (without regard to case), so ports are kept
// apart per installation. Only the installation's user and group connect
// (SO_PEERCRED); the client id a server sees is the peer's real process id.
// A message is one record: the 24-byte head and its data, at most the
// port's maximum message length. When the other end goes, every wait on
// the port fails with STATUS_PORT_DISCONNECTED.
#pragma once

#include "platform/ntapi.h"
#include "platform/wintypes.h"

namespace win {

constexpr NTSTATUS STATUS_PORT_MESSAGE_TOO_LONG = static_cast<NTSTATUS>(0xC000002Fu);
constexpr NTSTATUS STATUS_PORT_DISCONNECTED = static_cast<NTSTATUS>(0xC0000037u);
constexpr NTSTATUS STATUS_PORT_CONNECTION_REFUSED = static_cast<NTSTATUS>(0xC0000041u);
constexpr NTSTATUS STATUS_INVALID_PORT_HANDLE = static_cast<NTSTATUS>(0xC0000042u);
constexpr NTSTATUS STATUS_REPLY_MESSAGE_MISMATCH = static_cast<NTSTATUS>(0xC000021Fu);

constexpr USHORT LPC_REQUEST = 1;
constexpr USHORT LPC_REPLY = 2;
constexpr USHORT LPC_DATAGRAM = 3;
constexpr USHORT LPC_PORT_CLOSED = 5;
constexpr USHORT LPC_CLIENT_DIED = 6;
constexpr USHORT LPC_CONNECTION_REQUEST = 10;

// The head of every port message, as the 32-bit system lays it out: the
// client id is two u32 words.
struct PORT_MESSAGE {
  USHORT DataLength;      // bytes of data after the head
  USHORT TotalLength;     // head and data
  USHORT Type;            // LPC_*; the high bit is a flag
  USHORT DataInfoOffset;
  ULONG UniqueProcess;    // client id: process
  ULONG UniqueThread;     // client id: thread
  ULONG MessageId;
  ULONG ClientViewSize;
};
static_assert(sizeof(PORT_MESSAGE) == 24);

// Largest message any port carries (head included).
constexpr ULONG kMaxPortMessage = 0x148;

// `attributes->ObjectName` names the port ("\Device\FgrdPort"). Messages
// longer than `max_message_length` (head included) are refused.
// STATUS_OBJECT_NAME_COLLISION when another process serves the name.
NTSTATUS NtCreatePort(HANDLE* port, OBJECT_ATTRIBUTES* attributes, ULONG max_connection_info_length,
                      ULONG max_message_length, ULONG max_pool_usage);
// Waits for a client: `connection_request` gets type
// LPC_CONNECTION_REQUEST, the client id, a message id and the client's
// connection data (at most the data room the caller's TotalLength leaves).
NTSTATUS NtListenPort(HANDLE port, PORT_MESSAGE* connection_request);
// Accepts (a communication port in *port, its context kept for
// NtReplyWaitReceivePort) or refuses the client named by the request's
// message id; the request's data goes back to the client as its connection
// data once the connection is completed. Views are not supported (null).
NTSTATUS NtAcceptConnectPort(HANDLE* port, void* port_context, PORT_MESSAGE* connection_request, BOOLEAN accept,
                             void* server_view, void* client_view);
// Lets the client's connect return.
NTSTATUS NtCompleteConnectPort(HANDLE port);
// Sends `reply` (when given) and waits for the next request on the
// communication port (the handle of NtAcceptConnectPort). Several threads may wait on one port; each message
// goes to one of them.
NTSTATUS NtReplyWaitReceivePort(HANDLE port, void** port_context, PORT_MESSAGE* reply, PORT_MESSAGE* receive);
NTSTATUS NtReplyPort(HANDLE port, PORT_MESSAGE* reply);
// Impersonates the process that sent `message` on this port.
NTSTATUS NtImpersonateClientOfPort(HANDLE port, PORT_MESSAGE* message);

// The client's end. `connection_info` goes to the server and comes back
// with the server's connection data (at most *length bytes); *length is
// set to what came back.
NTSTATUS NtConnectPort(HANDLE* port, UNICODE_STRING* port_name, void* security_qos, void* client_view,
                       void* server_view, ULONG* max_message_length, void* connection_info,
                       ULONG* connection_info_length);
// Sends a request (its type becomes LPC_REQUEST, its message id and client
// id are set) and waits for the reply to it.
NTSTATUS NtRequestWaitReplyPort(HANDLE port, PORT_MESSAGE* request, PORT_MESSAGE* reply);

// --- Our own API ---

// The process that serves a client's port (0 for another handle).
DWORD PortServerProcessId(HANDLE port);

}  // namespace win
