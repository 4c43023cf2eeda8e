// The request/reply transport between processes of the suite, over named
// mutexes, self-clearing events and pagefile-backed mappings.
//
// An endpoint is one end of a channel between two endpoint ids (four-
// character codes or process ids). A sender writes a request (a code and a
// byte block) into its send mapping and waits for a reply block and a
// status; a receiver answers through a reply mapping made by the sender for
// that request. A publisher also offers a shared data area that the peer
// reads without a request.
//
// The thread that takes a request answers it itself: a hand-over to another
// thread would cost the round trip a wake-up on each request. While nobody
// listens for longer than kTransportTakeOverMs (a handler that takes long),
// a thread of the endpoint's work pool takes over listening, so a slow
// handler holds up the next request by that much at most.
//
// The objects are reachable only by the installation's user and group (the
// layer turns rights given to Everyone into group rights). A receiver trusts
// nothing its peer writes: every size and offset in a header is checked
// against the view it mapped, each view is mapped with exactly the size it
// is used for (a mapping that is smaller refuses the view), per-request
// objects are opened by name only, and the sender's process id is handed on
// only when that process is alive and runs as the user who owns the
// mapping its request was read from, a mapping only that user can write.
// Request data reaches the handler as a copy. A refused request is
// answered with status 1; a request is taken once (the receiver marks its
// reply header), however often the send event is set over its header.
//
// Users. Senders of one id may run as several users (two users' control
// centres and one service). A send mapping that others can write holds no
// request: each user's senders write theirs into that user's own send
// mapping ("...SendMapping" followed by the user's id in hex), and name
// the sending process in the shared one's header, which tells the
// receiver whose mapping to read. A non-root sender's request objects are
// its own user's alone (its receiver is root's service or runs as the
// same user), so no other user reads, answers or changes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/work_pool.h"
#include "platform/module_state.h"
#include "platform/threads.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::HANDLE;

// Endpoint flags.
constexpr DWORD TRANSPORT_SENDER = 0x01;
constexpr DWORD TRANSPORT_RECEIVER = 0x02;
constexpr DWORD TRANSPORT_FULL_ACCESS = 0x04;
constexpr DWORD TRANSPORT_PUBLISH = 0x10;
constexpr DWORD TRANSPORT_READ_SHARED = 0x20;
constexpr DWORD TRANSPORT_LARGE_MAP = 0x40;

// Send flags.
constexpr DWORD SEND_PUMP_MESSAGES = 1;
constexpr DWORD SEND_NO_REPLY = 2;

// The transport's own statuses; a request that was answered gives the
// receiver's status instead.
constexpr DWORD kTransportDone = 0;
constexpr DWORD kTransportNotConnected = 1;  // also: the peer is gone
constexpr DWORD kTransportNoResources = 5;
constexpr DWORD kTransportOutOfRange = 6;
constexpr DWORD kTransportException = 8;
constexpr DWORD kTransportNotTaken = 10;

// Connected-mask bits.
constexpr DWORD kConnectedSend = 0x01;
constexpr DWORD kConnectedReceive = 0x02;
constexpr DWORD kConnectedShared = 0x20;

// TransportSetOption: pump window messages in every wait of every send.
constexpr int kTransportOptionPump = 1;

// The reserve of a send mapping made with TRANSPORT_LARGE_MAP.
constexpr DWORD kTransportLargeMapSize = 1024 * 1024;
// The send mapping a receiver on a terminal server makes for its peer.
constexpr DWORD kTransportAdvanceMapSize = 4096;
constexpr DWORD kTransportIdleTimeout = 60000;
constexpr DWORD kTransportTakeOverMs = 2;
constexpr int kTransportTempAttempts = 33;

// The start of a send mapping. All fields little-endian.
struct TransportMapHeader {
  std::uint32_t reserved0;         // 0
  std::uint32_t process_id;        // 4: the sender; non-zero marks an initialised mapping
  std::uint32_t thread_id;         // 8
  std::uint32_t code;              // 12
  std::uint32_t shared_offset;     // 16: 60 + inline capacity
  std::uint32_t shared_size;       // 20
  std::uint32_t request_offset;    // 24: 60
  std::uint32_t inline_capacity;   // 28
  std::uint32_t request_id;        // 32: 0 inline, else the TempMapping holding the data
  std::uint32_t request_length;    // 36
  std::uint32_t reply_id;          // 40: of the TempEvent and TempMapping of the reply
  std::uint32_t reply_size;        // 44: reply capacity + 12
  std::uint32_t reserved48;        // 48: 0
  std::uint32_t request_mapping;   // 52: handle in the sender's process, 0 inline
  std::uint32_t reply_mapping;     // 56: handle in the sender's process
};
static_assert(sizeof(TransportMapHeader) == 60);
constexpr DWORD kMapHeaderSize = 60;

// The start of a reply mapping; the reply data follows.
struct TransportReplyHeader {
  std::uint32_t header_size;  // 12
  std::uint32_t capacity;
  std::uint32_t status;       // 1 as the sender writes it; the receiver stores its result
};
static_assert(sizeof(TransportReplyHeader) == 12);
constexpr DWORD kReplyHeaderSize = 12;

// Byte images of the headers: the one writer and the one reader of each.
void EncodeMapHeader(const TransportMapHeader& header, void* bytes);
TransportMapHeader DecodeMapHeader(const void* bytes);
void EncodeReplyHeader(const TransportReplyHeader& header, void* bytes);
TransportReplyHeader DecodeReplyHeader(const void* bytes);

// Bytes of a send mapping: header, inline area, shared area and one more.
constexpr std::uint64_t SendMappingSize(std::uint64_t inline_capacity, std::uint64_t shared_size) {
  return inline_capacity + shared_size + kMapHeaderSize + 1;
}

// (code, sender process id, sender thread id, request data, request length,
// reply buffer, reply capacity) -> status. The reply buffer is the reply
// mapping's data area; the sender copies back the whole capacity. Runs on
// the receiving thread that took the request; a C++ exception becomes
// status 8 for the sender.
using TransportCallback = DWORD (*)(DWORD code, DWORD process_id, DWORD thread_id, const void* data,
                                    DWORD length, void* reply, DWORD reply_capacity);

// Where a receiver reads the requests of one user (the endpoint's own
// bookkeeping): a view of that user's send mapping and who owns it.
struct TransportRequestView {
  HANDLE mapping = 0;  // 0: the peer's send mapping itself (peer_view)
  const std::uint8_t* view = nullptr;
  DWORD view_size = 0;
  DWORD inline_end = 0;  // the end of the inline area: the view's shared-area offset
  std::uint32_t owner = 0;
  bool private_view = false;  // only its owner (and root) can write it
};

struct TransportEndpoint {
  DWORD own_id;
  DWORD peer_id;
  DWORD flags;
  DWORD connected;        // kConnected* bits
  DWORD request_counter;  // from 1; never 0
  DWORD ack_timeout;      // ms
  win::CRITICAL_SECTION lock;
  DWORD pump;
  TransportCallback callback;
  HANDLE stop_event;
  HANDLE receive_thread;
  DWORD receive_thread_id;
  WorkPool* pool;
  HANDLE own_presence;
  HANDLE receive_lock;        // lock mutex of the receiving direction (peer to own)
  HANDLE receive_send_event;  // send and ack events of the receiving direction
  HANDLE receive_ack_event;
  HANDLE peer_mapping;        // the peer's send mapping, read-only
  const std::uint8_t* peer_view;
  DWORD shared_size;          // own with TRANSPORT_PUBLISH; the peer's once connected
  DWORD inline_capacity;      // own with TRANSPORT_SENDER
  HANDLE peer_presence;
  HANDLE send_lock;           // lock mutex of the sending direction (own to peer)
  HANDLE send_event;          // send and ack events of the sending direction
  HANDLE ack_event;
  HANDLE own_mapping;
  std::uint8_t* own_view;
  HANDLE advance_mapping;     // the peer's send mapping, made in advance

  // Our own bookkeeping: the bytes mapped of each view, which is what every
  // size the peer writes is checked against, and the peer's layout as read
  // when its mapping was opened.
  DWORD peer_view_size;
  DWORD peer_shared_offset;
  DWORD peer_shared_size;
  DWORD own_view_size;
  std::uint32_t peer_owner;  // the Linux user who owns the peer's send mapping
  bool peer_private;         // and whether only that user can write it
  // Senders whose send mapping others can write (one made with
  // TRANSPORT_FULL_ACCESS, or another user's) write their requests into
  // their user's own send mapping beside it, which only that user can
  // write; the send mapping's header then only names the sending process.
  HANDLE user_mapping;
  std::uint8_t* user_view;
  // Receivers: the requests of the user who owns the peer's send mapping
  // when only that user can write it, and those of each other user.
  TransportRequestView peer_requests;
  std::map<std::uint32_t, TransportRequestView> user_views;
  // A request the receiver took but had not acknowledged when the sender
  // gave up on it: the next send waits for that acknowledgement before it
  // writes the header again, so that a slow receiver never reads a header
  // changing under it. Used under the lock of the sending direction.
  std::atomic<bool> ack_pending;
  // Between TransportClose and a receive thread that outlived its wait:
  // whichever of the two comes second frees what the thread still uses and
  // the record.
  std::atomic<bool> receive_handoff;
  // The deliverable that made the endpoint: its callbacks run in its
  // module state (platform/module_state.h).
  win::ModuleState* module_state;

  // Receiving threads, under `lock`: how many wait for a request; since
  // when none does (`uncovered`); whether a pool thread stands by on the
  // take-over timer, and when that timer is due (0: not armed). The
  // receive thread always listens again after its request; pool threads
  // that took over go back to the pool once another thread listens.
  int takeover_timer;  // a timerfd, -1 before it is made
  DWORD listening;
  bool uncovered;
  std::int64_t uncovered_since;  // monotonic nanoseconds
  std::int64_t timer_due;
  bool standby;
  bool stopping;
};

// A received request, freed by the job that answers it.
struct TransportRequest {
  DWORD size;  // of the record, inline copy included
  TransportEndpoint* endpoint;
  DWORD process_id;
  DWORD thread_id;
  DWORD code;
  HANDLE request_mapping;
  HANDLE reply_mapping;
  HANDLE reply_event;
  const void* data;
  DWORD length;
  std::uint8_t* reply_view;
  DWORD reply_size;
  // Copied when the request was made, so that a job never reaches into the
  // endpoint, which may be closed while it runs.
  TransportCallback callback;
  win::ModuleState* module_state;
  // A copy of the request data follows, inline or mapped alike (`data`
  // points at it): the sender can still write both areas.
};

// Decides once per process whether object names carry "Global\".
void FixObjectNamePrefix();
// "Global\" or empty, as fixed.
const char16_t* TransportNamePrefix();
// The full name of a transport object: the prefix and the format (with up
// to three "%08X" ids), e.g. TransportObjectName("ORVEX%08XTo%08XSendEvent", s, r).
std::u16string TransportObjectName(const char* format, DWORD a, DWORD b, DWORD c = 0);

// The endpoint, or null with the last error 8 (no memory), 183 (an endpoint
// of this id for this peer is alive in another process) or 82 (any other
// failure).
TransportEndpoint* TransportCreate(DWORD own_id, DWORD peer_id, DWORD shared_size, DWORD inline_capacity,
                                   TransportCallback callback, DWORD ack_timeout, DWORD flags);
// A status: the receiver's when the request was answered, else 1, 5, 8, 10.
// 10 also when a receiver that still lives took the request but did not
// acknowledge it within two ack time-outs: the request is given up, and
// the next send first waits (one ack time-out) for that acknowledgement,
// answering 10 again while it does not come. 1 only when the peer is gone
// or cannot be reached.
DWORD TransportSend(TransportEndpoint* endpoint, DWORD code, const void* data, DWORD length, void* reply,
                    DWORD reply_capacity, DWORD send_flags);
DWORD TransportCall(TransportEndpoint* endpoint, DWORD code, const void* data, DWORD length, void* reply,
                    DWORD reply_capacity);
// Copies bytes of the peer's shared area: 0, 1 not connected, 6 out of range.
DWORD TransportReadShared(TransportEndpoint* endpoint, DWORD offset, void* buffer, DWORD length);
// One u32 of the peer's shared area, under the endpoint's own lock only.
DWORD TransportReadSharedDword(TransportEndpoint* endpoint, DWORD offset, DWORD* value);
// Option 1 sets the pump option and returns the previous value; another
// option -1; a null endpoint 0.
int TransportSetOption(TransportEndpoint* endpoint, int option, int value);
// Destroys the endpoint; returns null.
TransportEndpoint* TransportClose(TransportEndpoint* endpoint);

// Connects the peer's objects for the parts of `mask` the flags allow; true
// when they are all connected. For the layer's callers and tests.
bool TransportOpenPeer(TransportEndpoint* endpoint, DWORD mask);
void TransportClosePeer(TransportEndpoint* endpoint);

// The publisher's side of the shared area: its bytes in the own send
// mapping (null without TRANSPORT_PUBLISH) and the named lock that readers
// take, held while the area changes.
std::uint8_t* TransportSharedArea(TransportEndpoint* endpoint, DWORD* size);
bool TransportLockShared(TransportEndpoint* endpoint);
void TransportUnlockShared(TransportEndpoint* endpoint);

}  // namespace orvex
