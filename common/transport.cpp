#include "common/transport.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "common/system_helpers.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_objects.h"
#include "platform/processes.h"
#include "platform/system.h"

namespace orvex {

namespace {

using namespace win;

constexpr const char* kPresentName = "ORVEX%08XFor%08XPresent";
constexpr const char* kCommMutexName = "ORVEX%08XTo%08XCommMutex";
constexpr const char* kSendMappingName = "ORVEX%08XTo%08XSendMapping";
constexpr const char* kUserSendMappingName = "ORVEX%08XTo%08XSendMapping%08X";
constexpr const char* kSendEventName = "ORVEX%08XTo%08XSendEvent";
constexpr const char* kAckEventName = "ORVEX%08XTo%08XAckEvent";
constexpr const char* kTempEventName = "ORVEX%08XTo%08XTempEvent%08X";
constexpr const char* kTempMappingName = "ORVEX%08XTo%08XTempMapping%08X";

// Views and sizes beyond this are refused: sizes cross the process
// boundary as u32 and must stay clear of overflow in every sum below.
constexpr std::uint64_t kMaxMappingSize = 0x7FFF0000u;
// Users whose send mappings a receiver keeps open at most; more forgets
// them all, to be opened again when they send.
constexpr std::size_t kMaxUserViews = 64;

std::once_flag g_prefix_once;
const char16_t* g_prefix = u"";

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Descriptors are made once per access mask and kept for the process: every
// request makes objects, and the token queries behind a descriptor are not
// free.
const SECURITY_ATTRIBUTES* AttributesFor(DWORD everyone_access, bool* ok) {
  struct Entry {
    PSECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    bool ok;
  };
  static std::mutex lock;
  static auto* entries = new std::map<DWORD, Entry>;
  std::lock_guard<std::mutex> guard(lock);
  auto it = entries->find(everyone_access);
  if (it == entries->end()) {
    Entry entry{};
    entry.descriptor = MakeSecurityDescriptor(everyone_access);
    entry.ok = SecurityDescriptorOk(entry.descriptor != nullptr) != 0;
    entry.attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), entry.descriptor, FALSE};
    it = entries->emplace(everyone_access, entry).first;
  }
  *ok = it->second.ok;
  return it->second.descriptor ? &it->second.attributes : nullptr;
}

// The rights others get of a sender's request objects. A non-root
// sender's receiver is the service (root) or a process of its own user, so
// no other user needs them, and none may read, answer or change them; a
// root sender's receivers are users' processes, which get what the channel
// gives Everyone.
const SECURITY_ATTRIBUTES* RequestRights(DWORD everyone_access, bool* ok) {
  *ok = true;
  return geteuid() == 0 ? AttributesFor(everyone_access, ok) : nullptr;
}

// Whether only its owner (and root) can write a mapping's memory.
bool PrivateMapping(HANDLE mapping, uid_t* owner) {
  mode_t mode = 0;
  return GetNamedObjectOwner(mapping, owner, &mode) && (mode & 0022) == 0;
}

void CloseIf(HANDLE* handle) {
  if (*handle) CloseHandle(*handle);
  *handle = 0;
}

template <class T>
void UnmapIf(T** view) {
  if (*view) UnmapViewOfFile(*view);
  *view = nullptr;
}

DWORD WaitHandles(DWORD count, const HANDLE* handles, DWORD milliseconds, bool pump) {
  return pump ? WaitWithMessages(count, handles, FALSE, milliseconds)
              : WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

DWORD WaitOne(HANDLE handle, DWORD milliseconds, bool pump) {
  return WaitHandles(1, &handle, milliseconds, pump);
}

// Under the endpoint's lock.
DWORD NextRequestId(TransportEndpoint* endpoint) {
  DWORD id = endpoint->request_counter;
  endpoint->request_counter = id == 0xFFFFFFFFu ? 1 : id + 1;
  return id;
}

// Under the endpoint's lock: the peer's mapping and its view.
void ClosePeerMapping(TransportEndpoint* endpoint) {
  UnmapIf(&endpoint->peer_view);
  CloseIf(&endpoint->peer_mapping);
  endpoint->peer_view_size = 0;
  endpoint->peer_shared_offset = 0;
  endpoint->peer_shared_size = 0;
  endpoint->peer_private = false;
  endpoint->peer_requests = TransportRequestView{};
  endpoint->connected &= ~(kConnectedReceive | kConnectedShared);
}

void CloseUserView(TransportRequestView* view) {
  if (view->view) UnmapViewOfFile(view->view);
  CloseIf(&view->mapping);
  *view = TransportRequestView{};
}

// Under the endpoint's lock: the views of users' own send mappings.
void CloseUserViews(TransportEndpoint* endpoint) {
  for (auto& [user, view] : endpoint->user_views) CloseUserView(&view);
  endpoint->user_views.clear();
}

// Under the endpoint's lock: every object of the peer, without waiting.
void ClosePeerObjects(TransportEndpoint* endpoint) {
  endpoint->ack_pending = false;  // whatever the old peer took is gone with it
  CloseIf(&endpoint->peer_presence);
  CloseIf(&endpoint->send_lock);
  CloseIf(&endpoint->send_event);
  CloseIf(&endpoint->ack_event);
  ClosePeerMapping(endpoint);
  CloseUserViews(endpoint);
  endpoint->connected = 0;
}

// Maps a send mapping read-only with exactly the layout its header states;
// a mapping smaller than that refuses the view. The layout is kept as read
// now: later changes the peer makes to those fields are never used.
const std::uint8_t* MapSendLayout(HANDLE mapping, DWORD* size, TransportMapHeader* layout) {
  auto* head = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kMapHeaderSize));
  if (!head) return nullptr;
  TransportMapHeader header = DecodeMapHeader(head);
  UnmapViewOfFile(head);
  const std::uint64_t bytes = SendMappingSize(header.inline_capacity, header.shared_size);
  if (header.request_offset != kMapHeaderSize ||
      header.shared_offset != std::uint64_t{kMapHeaderSize} + header.inline_capacity || bytes > kMaxMappingSize)
    return nullptr;
  auto* view = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, bytes));
  if (view) {
    *size = static_cast<DWORD>(bytes);
    *layout = header;
  }
  return view;
}

// Under the endpoint's lock: opens the peer's send mapping read-only.
bool OpenPeerMapping(TransportEndpoint* endpoint) {
  std::u16string name = TransportObjectName(kSendMappingName, endpoint->peer_id, endpoint->own_id);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (!mapping) return false;
  uid_t owner = 0;
  DWORD size = 0;
  TransportMapHeader layout{};
  const std::uint8_t* view = nullptr;
  mode_t mode = 0;
  if (GetNamedObjectOwner(mapping, &owner, &mode)) view = MapSendLayout(mapping, &size, &layout);
  if (!view) {
    CloseHandle(mapping);
    return false;
  }
  endpoint->peer_mapping = mapping;
  endpoint->peer_view = view;
  endpoint->peer_view_size = size;
  endpoint->peer_shared_offset = layout.shared_offset;
  endpoint->peer_shared_size = layout.shared_size;
  endpoint->peer_owner = owner;
  endpoint->peer_private = (mode & 0022) == 0;
  endpoint->peer_requests = TransportRequestView{0, view, size, layout.shared_offset, owner, endpoint->peer_private};
  return true;
}

// Under the endpoint's lock: the view of `user`'s own send mapping, opened
// when first asked for; null when there is none that only that user can
// write.
TransportRequestView* UserRequestView(TransportEndpoint* endpoint, uid_t user) {
  if (auto it = endpoint->user_views.find(user); it != endpoint->user_views.end()) return &it->second;
  if (endpoint->user_views.size() >= kMaxUserViews) CloseUserViews(endpoint);
  HANDLE mapping = OpenFileMappingW(
      FILE_MAP_READ, FALSE, TransportObjectName(kUserSendMappingName, endpoint->peer_id, endpoint->own_id, user).c_str());
  if (!mapping) return nullptr;
  uid_t owner = 0;
  DWORD size = 0;
  TransportMapHeader layout{};
  const std::uint8_t* view = nullptr;
  if (PrivateMapping(mapping, &owner) && owner == user) view = MapSendLayout(mapping, &size, &layout);
  if (!view) {
    CloseHandle(mapping);
    return nullptr;
  }
  return &(endpoint->user_views[user] = TransportRequestView{mapping, view, size, layout.shared_offset, owner, true});
}

bool OpenPeerLocked(TransportEndpoint* endpoint, DWORD mask) {
  DWORD allowed = 0;
  if (endpoint->flags & TRANSPORT_SENDER) allowed |= kConnectedSend;
  if (endpoint->flags & TRANSPORT_RECEIVER) allowed |= kConnectedReceive;
  if (endpoint->flags & TRANSPORT_READ_SHARED) allowed |= kConnectedShared;
  mask &= allowed;
  if (!mask) return false;
  const DWORD own = endpoint->own_id;
  const DWORD peer = endpoint->peer_id;

  if (mask & (kConnectedSend | kConnectedShared)) {
    if (endpoint->peer_presence) {
      DWORD result = WaitForSingleObject(endpoint->peer_presence, 0);
      if (result == WAIT_OBJECT_0) {
        // Free: the peer has closed its endpoint.
        ReleaseMutex(endpoint->peer_presence);
        ClosePeerObjects(endpoint);
        return false;
      }
      if (result == WAIT_TIMEOUT) {
        if ((endpoint->connected & mask) == mask) return true;
      } else {
        // Abandoned: the peer died; a new one may have taken its place.
        if (result == WAIT_ABANDONED) ReleaseMutex(endpoint->peer_presence);
        ClosePeerObjects(endpoint);
      }
    }
    if (!endpoint->peer_presence) {
      HANDLE presence = OpenMutexW(SYNCHRONIZE, FALSE, TransportObjectName(kPresentName, peer, own).c_str());
      HANDLE lock = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, TransportObjectName(kCommMutexName, own, peer).c_str());
      DWORD result = presence && lock ? WaitForSingleObject(presence, 0) : WAIT_FAILED;
      if (result != WAIT_TIMEOUT) {
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(presence);
        CloseIf(&presence);
        CloseIf(&lock);
        return false;
      }
      endpoint->peer_presence = presence;
      endpoint->send_lock = lock;
    }
  }
  if ((mask & kConnectedSend) && !(endpoint->connected & kConnectedSend)) {
    HANDLE send = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                             TransportObjectName(kSendEventName, own, peer).c_str());
    HANDLE ack = OpenEventW(SYNCHRONIZE, FALSE, TransportObjectName(kAckEventName, own, peer).c_str());
    if (!send || !ack) {
      CloseIf(&send);
      CloseIf(&ack);
      return false;
    }
    endpoint->send_event = send;
    endpoint->ack_event = ack;
    endpoint->connected |= kConnectedSend;
  }
  if (mask & (kConnectedReceive | kConnectedShared)) {
    if (!endpoint->peer_view && !OpenPeerMapping(endpoint)) return false;
    endpoint->connected |= mask & (kConnectedReceive | kConnectedShared);
  }
  return true;
}

// Makes the per-request reply event and/or mapping under the next free id.
// A name that exists already (another process of the same sending id, or
// an id still in use) moves on to the next id. Mappings are always named:
// the receiver opens them by name only.
bool CreateTemp(TransportEndpoint* endpoint, bool with_event, DWORD mapping_size, DWORD everyone_access,
                DWORD* id, HANDLE* event, HANDLE* mapping) {
  bool event_ok = true;
  bool mapping_ok = true;
  const SECURITY_ATTRIBUTES* event_rights = with_event ? RequestRights(EVENT_MODIFY_STATE, &event_ok) : nullptr;
  const SECURITY_ATTRIBUTES* mapping_rights = mapping_size ? RequestRights(everyone_access, &mapping_ok) : nullptr;
  if (!event_ok || !mapping_ok) return false;
  for (int attempt = 0; attempt < kTransportTempAttempts; ++attempt) {
    EnterCriticalSection(&endpoint->lock);
    DWORD n = NextRequestId(endpoint);
    LeaveCriticalSection(&endpoint->lock);
    HANDLE made_event = 0;
    HANDLE made_mapping = 0;
    bool taken = false;
    if (with_event) {
      SetLastError(ERROR_SUCCESS);
      made_event = CreateEventW(event_rights, FALSE, FALSE,
                                TransportObjectName(kTempEventName, endpoint->own_id, endpoint->peer_id, n).c_str());
      taken = !made_event || GetLastError() == ERROR_ALREADY_EXISTS;
    }
    if (!taken && mapping_size) {
      SetLastError(ERROR_SUCCESS);
      made_mapping = CreateFileMappingW(
          INVALID_HANDLE_VALUE, mapping_rights, PAGE_READWRITE | SEC_COMMIT, 0, mapping_size,
          TransportObjectName(kTempMappingName, endpoint->own_id, endpoint->peer_id, n).c_str());
      taken = !made_mapping || GetLastError() == ERROR_ALREADY_EXISTS;
    }
    if (taken) {
      CloseIf(&made_event);
      CloseIf(&made_mapping);
      continue;
    }
    *id = n;
    if (event) *event = made_event;
    if (mapping) *mapping = made_mapping;
    return true;
  }
  return false;
}

void FreeRequest(TransportRequest* request) {
  UnmapIf(&request->reply_view);
  CloseIf(&request->request_mapping);
  CloseIf(&request->reply_mapping);
  CloseIf(&request->reply_event);
  std::free(request);
}

DWORD AnswerRequest(void* argument) {
  auto* request = static_cast<TransportRequest*>(argument);
  DWORD status;
  win::ModuleStateScope scope(request->module_state);
  try {
    status = request->callback(request->code, request->process_id, request->thread_id, request->data,
                               request->length, request->reply_view + kReplyHeaderSize,
                               request->reply_size - kReplyHeaderSize);
  } catch (...) {
    status = kTransportException;
  }
  Put32(request->reply_view + offsetof(TransportReplyHeader, status), status);
  SetEvent(request->reply_event);
  FreeRequest(request);
  return 0;
}

// Under the endpoint's lock, with the peer's mapping open: builds the
// request the peer's header describes. Null when the request is refused;
// the reply event is then set when it could be opened, so the sender reads
// the status 1 it wrote itself.
TransportRequest* TakeRequest(TransportEndpoint* endpoint) {
  DWORD named = DecodeMapHeader(endpoint->peer_view).process_id;
  if (!IsProcessAlive(named)) {
    // Our view may be of a mapping whose senders all ended while a new
    // sender made the name afresh: look again under the name.
    ClosePeerMapping(endpoint);
    if (!OpenPeerMapping(endpoint)) return nullptr;
    named = DecodeMapHeader(endpoint->peer_view).process_id;
  }
  // The request lies in the send mapping itself when only its owner can
  // write it and the process it names is that owner's; else in the own
  // send mapping of the named process's user. The name is only where to
  // look: what counts is the header found there, which only that user can
  // have written.
  uid_t user = 0;
  const bool named_user = ProcessUser(named, &user);
  TransportRequestView* source = &endpoint->peer_requests;
  if (named_user && !(endpoint->peer_private && user == endpoint->peer_owner)) {
    source = UserRequestView(endpoint, user);
    if (source && !IsProcessAlive(DecodeMapHeader(source->view).process_id)) {
      // Made afresh since, perhaps, as above.
      CloseUserView(source);
      endpoint->user_views.erase(user);
      source = UserRequestView(endpoint, user);
    }
    if (!source) return nullptr;
  }
  TransportMapHeader header = DecodeMapHeader(source->view);
  const bool alive = IsProcessAlive(header.process_id);
  const DWORD own = endpoint->own_id;
  const DWORD peer = endpoint->peer_id;
  HANDLE reply_event =
      OpenEventW(EVENT_MODIFY_STATE, FALSE, TransportObjectName(kTempEventName, peer, own, header.reply_id).c_str());
  if (!reply_event) return nullptr;

  HANDLE reply_mapping = 0;
  HANDLE request_mapping = 0;
  std::uint8_t* reply_view = nullptr;
  const void* request_view = nullptr;
  uid_t owner = 0;
  // The process named is the sender as a rule: its user is known already.
  const bool sender_is_owner = header.process_id == named && named_user
                                   ? user == source->owner
                                   : ProcessRunsAsUser(header.process_id, source->owner);
  bool ok = header.reply_size >= kReplyHeaderSize && header.reply_size <= kMaxMappingSize && alive &&
            source->private_view && sender_is_owner;
  if (ok) {
    reply_mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE,
                                     TransportObjectName(kTempMappingName, peer, own, header.reply_id).c_str());
    // The reply goes to the sender's user, not to a name another user made.
    if (reply_mapping && GetNamedObjectOwner(reply_mapping, &owner) && owner == source->owner)
      reply_view = static_cast<std::uint8_t*>(
          MapViewOfFile(reply_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, header.reply_size));
    ok = reply_view != nullptr;
  }
  if (ok) {
    TransportReplyHeader reply = DecodeReplyHeader(reply_view);
    ok = reply.header_size == kReplyHeaderSize && reply.capacity == header.reply_size - kReplyHeaderSize;
    if (ok && reply.status != kTransportNotConnected) {
      // Taken before: the send event was set again over the same header.
      // It is not run twice, and its sender waits for the first answer.
      UnmapIf(&reply_view);
      CloseIf(&reply_mapping);
      CloseHandle(reply_event);
      return nullptr;
    }
  }
  if (ok && header.request_id == 0) {
    // Inline: inside the inline area of the view we mapped.
    ok = header.request_offset >= kMapHeaderSize && header.request_offset <= source->inline_end &&
         header.request_length <= source->inline_end - header.request_offset;
  } else if (ok) {
    ok = header.request_length > 0 && header.request_length <= kMaxMappingSize;
    if (ok)
      request_mapping = OpenFileMappingW(
          FILE_MAP_READ, FALSE, TransportObjectName(kTempMappingName, peer, own, header.request_id).c_str());
    // Data only the sender's user can have written.
    if (request_mapping && PrivateMapping(request_mapping, &owner) && owner == source->owner)
      request_view = MapViewOfFile(request_mapping, FILE_MAP_READ, 0, 0, header.request_length);
    ok = request_view != nullptr;
  }
  // The data is copied, from the inline area or the request mapping alike:
  // the sender can still write both, and a handler must not see its input
  // change after checking it.
  const std::size_t copy_length = ok ? header.request_length : 0;
  TransportRequest* request = nullptr;
  if (ok) {
    request = static_cast<TransportRequest*>(std::malloc(sizeof(TransportRequest) + copy_length));
    ok = request != nullptr;
  }
  if (!ok) {
    SetEvent(reply_event);
    if (request_view) UnmapViewOfFile(request_view);
    UnmapIf(&reply_view);
    CloseIf(&request_mapping);
    CloseIf(&reply_mapping);
    CloseHandle(reply_event);
    return nullptr;
  }
  std::memset(request, 0, sizeof(TransportRequest));
  request->size = static_cast<DWORD>(sizeof(TransportRequest) + copy_length);
  request->endpoint = endpoint;
  request->process_id = header.process_id;
  request->thread_id = header.thread_id;
  request->code = header.code;
  request->reply_mapping = reply_mapping;
  request->reply_event = reply_event;
  request->length = header.request_length;
  request->reply_view = reply_view;
  request->reply_size = header.reply_size;
  request->callback = endpoint->callback;
  request->module_state = endpoint->module_state;
  auto* copy = reinterpret_cast<std::uint8_t*>(request + 1);
  if (request_view) {
    std::memcpy(copy, request_view, copy_length);
    UnmapViewOfFile(request_view);
    CloseHandle(request_mapping);
  } else {
    std::memcpy(copy, source->view + header.request_offset, copy_length);
  }
  request->data = copy;
  // Taken: a request whose handler never answers reads as failed.
  Put32(reply_view + offsetof(TransportReplyHeader, status), kTransportException);
  return request;
}

void FreeReceiveSide(TransportEndpoint* endpoint);

std::int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr std::int64_t kTakeOverNs = std::int64_t{kTransportTakeOverMs} * 1000000;
// A pool thread that took over listening and then hears nothing for this
// long while another thread listens goes back to the pool.
constexpr DWORD kHelperIdleMs = 100;

// Under the endpoint's lock: the take-over timer rings at `due`.
void ArmTakeOver(TransportEndpoint* endpoint, std::int64_t due) {
  itimerspec when{};
  when.it_value = timespec{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
  if (timerfd_settime(endpoint->takeover_timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0) endpoint->timer_due = due;
}

// Under the endpoint's lock: a thread takes a request (stops listening) or
// waits for one again. When the last listener stops, the timer is armed,
// unless it is due already: the standby then looks again and arms it for
// the rest of the time. So a steady stream of requests arms it about once
// per take-over time, not on every request.
void StopListening(TransportEndpoint* endpoint) {
  if (--endpoint->listening != 0) return;
  endpoint->uncovered = true;
  endpoint->uncovered_since = MonotonicNs();
  if (endpoint->timer_due == 0) ArmTakeOver(endpoint, endpoint->uncovered_since + kTakeOverNs);
}

void StartListening(TransportEndpoint* endpoint) {
  ++endpoint->listening;
  endpoint->uncovered = false;
}

enum class Role { kListen, kStandBy, kLeave };

// Takes requests and answers each on this thread until the endpoint stops.
// `helper`: a pool thread that took over, which goes back once another
// thread listens (or stands by, when none does).
Role Listen(TransportEndpoint* endpoint, bool helper) {
  // The stop event first: once the endpoint is closed, a request that is
  // waiting is no longer ours to take.
  const HANDLE handles[2] = {endpoint->stop_event, endpoint->receive_send_event};
  for (;;) {
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, helper ? kHelperIdleMs : INFINITE);
    if (result == WAIT_OBJECT_0) return Role::kLeave;
    if (result == WAIT_TIMEOUT) {
      EnterCriticalSection(&endpoint->lock);
      const bool others = endpoint->listening > 1;
      if (others) --endpoint->listening;
      LeaveCriticalSection(&endpoint->lock);
      if (others) return Role::kLeave;
      continue;
    }
    if (result != WAIT_OBJECT_0 + 1) {
      if (WaitForSingleObject(endpoint->stop_event, 0) == WAIT_OBJECT_0) return Role::kLeave;
      Sleep(1);
      continue;
    }
    EnterCriticalSection(&endpoint->lock);
    bool connected = OpenPeerLocked(endpoint, kConnectedReceive);
    TransportRequest* request = connected ? TakeRequest(endpoint) : nullptr;
    if (request) StopListening(endpoint);
    LeaveCriticalSection(&endpoint->lock);
    // A sender whose mapping does not open gets no ack; it bounds its wait.
    if (!connected) continue;
    SetEvent(endpoint->receive_ack_event);
    if (!request) continue;
    // Near the sender, which now waits for the reply.
    static thread_local ProcessorFollower follower;
    follower.Follow(request->process_id, request->thread_id);
    AnswerRequest(request);
    EnterCriticalSection(&endpoint->lock);
    Role next = Role::kListen;
    if (helper && endpoint->listening > 0) {
      next = Role::kLeave;
      if (!endpoint->standby && !endpoint->stopping) {
        endpoint->standby = true;
        next = Role::kStandBy;
      }
    } else {
      StartListening(endpoint);
    }
    LeaveCriticalSection(&endpoint->lock);
    if (next != Role::kListen) return next;
  }
}

DWORD StandByJob(void* argument);

// Waits on the take-over timer; when nobody has listened for the take-over
// time, starts listening itself and puts another pool thread on standby.
Role StandBy(TransportEndpoint* endpoint) {
  for (;;) {
    // A ring of the close may have gone to the standby before us.
    EnterCriticalSection(&endpoint->lock);
    const bool stopping = endpoint->stopping;
    if (stopping) endpoint->standby = false;
    LeaveCriticalSection(&endpoint->lock);
    if (stopping) return Role::kLeave;
    std::uint64_t rings = 0;
    if (read(endpoint->takeover_timer, &rings, sizeof rings) < 0 && errno != EINTR && errno != EAGAIN) {
      EnterCriticalSection(&endpoint->lock);
      endpoint->standby = false;
      LeaveCriticalSection(&endpoint->lock);
      return Role::kLeave;
    }
    EnterCriticalSection(&endpoint->lock);
    endpoint->timer_due = 0;
    if (endpoint->stopping) {
      endpoint->standby = false;
      LeaveCriticalSection(&endpoint->lock);
      return Role::kLeave;
    }
    if (endpoint->uncovered) {
      const std::int64_t due = endpoint->uncovered_since + kTakeOverNs;
      if (MonotonicNs() >= due) {
        StartListening(endpoint);
        LeaveCriticalSection(&endpoint->lock);
        if (!WorkPoolQueue(endpoint->pool, StandByJob, endpoint)) {
          // No thread to stand by: the next slow handler goes without.
          EnterCriticalSection(&endpoint->lock);
          endpoint->standby = false;
          LeaveCriticalSection(&endpoint->lock);
        }
        return Role::kListen;
      }
      ArmTakeOver(endpoint, due);
    }
    LeaveCriticalSection(&endpoint->lock);
  }
}

// A pool thread of the receiving side: stands by, listens when it takes
// over, and stands by again or leaves.
DWORD StandByJob(void* argument) {
  auto* endpoint = static_cast<TransportEndpoint*>(argument);
  Role role = Role::kStandBy;
  while (role != Role::kLeave) role = role == Role::kStandBy ? StandBy(endpoint) : Listen(endpoint, true);
  return 0;
}

DWORD ReceiveThread(void* argument) {
  auto* endpoint = static_cast<TransportEndpoint*>(argument);
  Listen(endpoint, false);
  // TransportClose gave up waiting for us: the rest is ours to free.
  if (endpoint->receive_handoff.exchange(true)) FreeReceiveSide(endpoint);
  return 0;
}

// A sender whose send mapping others can write: its user's own send
// mapping, which they cannot. It holds the header and the inline area.
DWORD CreateUserMapping(TransportEndpoint* endpoint) {
  bool ok = true;
  const SECURITY_ATTRIBUTES* rights = RequestRights(FILE_MAP_READ, &ok);
  if (!ok) return ERROR_CANNOT_MAKE;
  const uid_t me = geteuid();
  const std::uint64_t size = SendMappingSize(endpoint->inline_capacity, 0);
  if (size > kMaxMappingSize) return ERROR_CANNOT_MAKE;
  SetLastError(ERROR_SUCCESS);
  endpoint->user_mapping = CreateFileMappingW(
      INVALID_HANDLE_VALUE, rights, PAGE_READWRITE | SEC_COMMIT, 0, static_cast<DWORD>(size),
      TransportObjectName(kUserSendMappingName, endpoint->own_id, endpoint->peer_id, me).c_str());
  if (!endpoint->user_mapping) return ERROR_CANNOT_MAKE;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  // A name someone else made is not ours to write requests into.
  uid_t owner = 0;
  if (!PrivateMapping(endpoint->user_mapping, &owner) || owner != me) return ERROR_CANNOT_MAKE;
  endpoint->user_view = static_cast<std::uint8_t*>(
      MapViewOfFile(endpoint->user_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size)));
  if (!endpoint->user_view) return ERROR_CANNOT_MAKE;
  TransportMapHeader header = DecodeMapHeader(endpoint->user_view);
  if (existed && header.process_id != 0) {
    // Another sender of ours made it: the layout is the one we share.
    return header.request_offset == kMapHeaderSize && header.inline_capacity == endpoint->inline_capacity &&
                   header.shared_offset == kMapHeaderSize + endpoint->inline_capacity
               ? ERROR_SUCCESS
               : ERROR_CANNOT_MAKE;
  }
  std::memset(endpoint->user_view, 0, static_cast<std::size_t>(size));
  header = TransportMapHeader{};
  header.process_id = GetCurrentProcessId();
  header.shared_offset = endpoint->inline_capacity + kMapHeaderSize;
  header.request_offset = kMapHeaderSize;
  header.inline_capacity = endpoint->inline_capacity;
  EncodeMapHeader(header, endpoint->user_view);
  return ERROR_SUCCESS;
}

// Creation steps 2 to 4; a Win32 error for the last error, 0 on success.
DWORD CreateObjects(TransportEndpoint* endpoint, TransportCallback callback, bool* receive_lock_owned) {
  const DWORD own = endpoint->own_id;
  const DWORD peer = endpoint->peer_id;
  const DWORD flags = endpoint->flags;
  bool ok = true;

  if (flags & (TRANSPORT_PUBLISH | TRANSPORT_RECEIVER)) {
    const SECURITY_ATTRIBUTES* sync = AttributesFor(SYNCHRONIZE, &ok);
    if (!ok) return ERROR_CANNOT_MAKE;
    SetLastError(ERROR_SUCCESS);
    endpoint->own_presence = CreateMutexW(sync, TRUE, TransportObjectName(kPresentName, own, peer).c_str());
    if (!endpoint->own_presence) return ERROR_CANNOT_MAKE;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      DWORD result = WaitForSingleObject(endpoint->own_presence, 0);
      if (result == WAIT_TIMEOUT) return ERROR_ALREADY_EXISTS;
      if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return ERROR_CANNOT_MAKE;
    }
    const SECURITY_ATTRIBUTES* all = AttributesFor(MUTEX_ALL_ACCESS, &ok);
    if (!ok) return ERROR_CANNOT_MAKE;
    SetLastError(ERROR_SUCCESS);
    endpoint->receive_lock = CreateMutexW(all, TRUE, TransportObjectName(kCommMutexName, peer, own).c_str());
    if (!endpoint->receive_lock) return ERROR_CANNOT_MAKE;
    // An existing mutex is not ours to release.
    *receive_lock_owned = GetLastError() != ERROR_ALREADY_EXISTS;
  }

  if (flags & (TRANSPORT_SENDER | TRANSPORT_PUBLISH)) {
    std::uint64_t size = SendMappingSize(endpoint->inline_capacity, endpoint->shared_size);
    const bool large = (flags & TRANSPORT_LARGE_MAP) != 0;
    if (size > (large ? kTransportLargeMapSize : kMaxMappingSize)) return ERROR_CANNOT_MAKE;
    const DWORD reserve = large ? kTransportLargeMapSize : static_cast<DWORD>(size);
    // Everyone may write it with full access; readers of a shared area read
    // it; otherwise it carries this sender's requests alone.
    const SECURITY_ATTRIBUTES* rights =
        (flags & TRANSPORT_FULL_ACCESS) ? AttributesFor(FILE_MAP_ALL_ACCESS, &ok)
        : (flags & TRANSPORT_PUBLISH)   ? AttributesFor(FILE_MAP_READ, &ok)
                                        : RequestRights(FILE_MAP_READ, &ok);
    if (!ok) return ERROR_CANNOT_MAKE;
    SetLastError(ERROR_SUCCESS);
    endpoint->own_mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, rights, PAGE_READWRITE | (large ? SEC_RESERVE : SEC_COMMIT), 0,
                           reserve, TransportObjectName(kSendMappingName, own, peer).c_str());
    if (!endpoint->own_mapping) return ERROR_CANNOT_MAKE;
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    TransportMapHeader header{};
    if (existed) {
      auto* head = static_cast<std::uint8_t*>(
          MapViewOfFile(endpoint->own_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMapHeaderSize));
      if (!head) return ERROR_CANNOT_MAKE;
      header = DecodeMapHeader(head);
      UnmapViewOfFile(head);
    }
    const bool initialised = existed && header.process_id != 0;
    if (initialised) {
      // Another sender of this id made it: its layout holds, when it is one.
      if (header.request_offset != kMapHeaderSize ||
          header.shared_offset != std::uint64_t{kMapHeaderSize} + header.inline_capacity)
        return ERROR_CANNOT_MAKE;
      endpoint->inline_capacity = header.inline_capacity;
      endpoint->shared_size = header.shared_size;
      size = SendMappingSize(header.inline_capacity, header.shared_size);
      if (size > kMaxMappingSize) return ERROR_CANNOT_MAKE;
    }
    endpoint->own_view = static_cast<std::uint8_t*>(
        MapViewOfFile(endpoint->own_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size));
    if (!endpoint->own_view) return ERROR_CANNOT_MAKE;
    endpoint->own_view_size = static_cast<DWORD>(size);
    if (!initialised) {
      std::memset(endpoint->own_view, 0, size);
      header = TransportMapHeader{};
      header.process_id = GetCurrentProcessId();
      header.shared_offset = endpoint->inline_capacity + kMapHeaderSize;
      header.shared_size = endpoint->shared_size;
      header.request_offset = kMapHeaderSize;
      header.inline_capacity = endpoint->inline_capacity;
      EncodeMapHeader(header, endpoint->own_view);
    }
    uid_t owner = 0;
    if ((flags & TRANSPORT_SENDER) && !(PrivateMapping(endpoint->own_mapping, &owner) && owner == geteuid())) {
      const DWORD error = CreateUserMapping(endpoint);
      if (error != ERROR_SUCCESS) return error;
    }
  }

  if (flags & TRANSPORT_RECEIVER) {
    if (!callback) return ERROR_CANNOT_MAKE;
    endpoint->callback = callback;
    endpoint->module_state = win::CurrentModuleState();
    // Manual reset: every receiving thread sees it.
    endpoint->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!endpoint->stop_event) return ERROR_CANNOT_MAKE;
    endpoint->pool = WorkPoolCreate(kTransportIdleTimeout);
    if (!endpoint->pool) return ERROR_NOT_ENOUGH_MEMORY;
    endpoint->takeover_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (endpoint->takeover_timer < 0) return ERROR_CANNOT_MAKE;
    bool send_ok = true;
    bool ack_ok = true;
    const SECURITY_ATTRIBUTES* send_rights = AttributesFor(SYNCHRONIZE | EVENT_MODIFY_STATE, &send_ok);
    const SECURITY_ATTRIBUTES* ack_rights = AttributesFor(SYNCHRONIZE, &ack_ok);
    if (!send_ok || !ack_ok) return ERROR_CANNOT_MAKE;
    endpoint->receive_send_event =
        CreateEventW(send_rights, FALSE, FALSE, TransportObjectName(kSendEventName, peer, own).c_str());
    endpoint->receive_ack_event =
        CreateEventW(ack_rights, FALSE, FALSE, TransportObjectName(kAckEventName, peer, own).c_str());
    if (!endpoint->receive_send_event || !endpoint->receive_ack_event) return ERROR_CANNOT_MAKE;
    ResetEvent(endpoint->receive_send_event);
    ResetEvent(endpoint->receive_ack_event);
    endpoint->listening = 1;
    endpoint->receive_thread =
        CreateThread(nullptr, 0, ReceiveThread, endpoint, 0, &endpoint->receive_thread_id);
    if (!endpoint->receive_thread) return ERROR_CANNOT_MAKE;
    endpoint->standby = true;
    if (!WorkPoolQueue(endpoint->pool, StandByJob, endpoint)) {
      endpoint->standby = false;
      return ERROR_CANNOT_MAKE;
    }

    LUID privilege{};
    if (IsTerminalServer() && LookupPrivilegeValueW(nullptr, u"SeCreateGlobalPrivilege", &privilege)) {
      // A peer without the right to make global objects finds its send
      // mapping made for it.
      const SECURITY_ATTRIBUTES* all = AttributesFor(FILE_MAP_ALL_ACCESS, &ok);
      if (ok) {
        SetLastError(ERROR_SUCCESS);
        endpoint->advance_mapping =
            CreateFileMappingW(INVALID_HANDLE_VALUE, all, PAGE_READWRITE | SEC_COMMIT, 0, kTransportAdvanceMapSize,
                               TransportObjectName(kSendMappingName, peer, own).c_str());
        // A new mapping starts zeroed; an existing one is the peer's.
      }
    }
  }
  return ERROR_SUCCESS;
}

// What only the endpoint's own calls use, never the receive thread: the
// presence mutex among them, so that peers see the endpoint gone.
void ReleaseOwnObjects(TransportEndpoint* endpoint) {
  CloseIf(&endpoint->advance_mapping);
  if (endpoint->own_presence) ReleaseMutex(endpoint->own_presence);
  CloseIf(&endpoint->own_presence);
  if (endpoint->receive_lock) ReleaseMutex(endpoint->receive_lock);
  CloseIf(&endpoint->receive_lock);
  UnmapIf(&endpoint->own_view);
  CloseIf(&endpoint->own_mapping);
  UnmapIf(&endpoint->user_view);
  CloseIf(&endpoint->user_mapping);
}

// The rest, which the receive thread uses while it runs, and the record.
void FreeReceiveSide(TransportEndpoint* endpoint) {
  if (endpoint->pool) WorkPoolDestroy(endpoint->pool, 60000);
  endpoint->pool = nullptr;
  CloseIf(&endpoint->receive_send_event);
  CloseIf(&endpoint->receive_ack_event);
  CloseIf(&endpoint->stop_event);
  CloseIf(&endpoint->receive_thread);
  if (endpoint->takeover_timer >= 0) close(endpoint->takeover_timer);
  endpoint->takeover_timer = -1;
  ClosePeerObjects(endpoint);
  DeleteCriticalSection(&endpoint->lock);
  delete endpoint;
}

// Frees everything the endpoint holds; on creation failure or at close.
void DestroyEndpoint(TransportEndpoint* endpoint) {
  if (endpoint->takeover_timer >= 0) {
    // The standby wakes at once and leaves.
    EnterCriticalSection(&endpoint->lock);
    endpoint->stopping = true;
    ArmTakeOver(endpoint, 1);
    LeaveCriticalSection(&endpoint->lock);
  }
  if (endpoint->receive_thread) {
    SetEvent(endpoint->stop_event);
    if (WaitForSingleObject(endpoint->receive_thread, 10000) != WAIT_OBJECT_0) {
      RequestThreadStop(endpoint->receive_thread);
      // The endpoint is gone for its peers now, though the thread still
      // runs: it keeps what it uses, and the last of us frees that.
      ReleaseOwnObjects(endpoint);
      if (!endpoint->receive_handoff.exchange(true)) return;
    }
  }
  // Requests being answered are answered before the presence ends: their
  // senders get the reply, not a peer gone.
  if (endpoint->pool) WorkPoolDestroy(endpoint->pool, 60000);
  endpoint->pool = nullptr;
  ReleaseOwnObjects(endpoint);
  FreeReceiveSide(endpoint);
}

}  // namespace

void EncodeMapHeader(const TransportMapHeader& header, void* bytes) {
  auto* p = static_cast<std::uint8_t*>(bytes);
  const std::uint32_t fields[] = {header.reserved0,      header.process_id,      header.thread_id,
                                  header.code,           header.shared_offset,   header.shared_size,
                                  header.request_offset, header.inline_capacity, header.request_id,
                                  header.request_length, header.reply_id,        header.reply_size,
                                  header.reserved48,     header.request_mapping, header.reply_mapping};
  static_assert(sizeof(fields) == sizeof(TransportMapHeader));
  for (std::size_t i = 0; i < std::size(fields); ++i) Put32(p + 4 * i, fields[i]);
}

TransportMapHeader DecodeMapHeader(const void* bytes) {
  // One copy first: the peer may change the bytes while we look at them.
  std::uint8_t copy[kMapHeaderSize];
  std::memcpy(copy, bytes, sizeof copy);
  TransportMapHeader h;
  h.reserved0 = Get32(copy + 0);
  h.process_id = Get32(copy + 4);
  h.thread_id = Get32(copy + 8);
  h.code = Get32(copy + 12);
  h.shared_offset = Get32(copy + 16);
  h.shared_size = Get32(copy + 20);
  h.request_offset = Get32(copy + 24);
  h.inline_capacity = Get32(copy + 28);
  h.request_id = Get32(copy + 32);
  h.request_length = Get32(copy + 36);
  h.reply_id = Get32(copy + 40);
  h.reply_size = Get32(copy + 44);
  h.reserved48 = Get32(copy + 48);
  h.request_mapping = Get32(copy + 52);
  h.reply_mapping = Get32(copy + 56);
  return h;
}

void EncodeReplyHeader(const TransportReplyHeader& header, void* bytes) {
  auto* p = static_cast<std::uint8_t*>(bytes);
  Put32(p + 0, header.header_size);
  Put32(p + 4, header.capacity);
  Put32(p + 8, header.status);
}

TransportReplyHeader DecodeReplyHeader(const void* bytes) {
  std::uint8_t copy[kReplyHeaderSize];
  std::memcpy(copy, bytes, sizeof copy);
  return TransportReplyHeader{Get32(copy), Get32(copy + 4), Get32(copy + 8)};
}

void FixObjectNamePrefix() {
  std::call_once(g_prefix_once, [] {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    bool global = GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion >= 5;
    if (!global && IsTerminalServer()) global = true;
    g_prefix = global ? u"Global\\" : u"";
  });
}

const char16_t* TransportNamePrefix() {
  FixObjectNamePrefix();
  return g_prefix;
}

std::u16string TransportObjectName(const char* format, DWORD a, DWORD b, DWORD c) {
  char text[96];
  int n = std::snprintf(text, sizeof text, format, a, b, c);
  std::u16string name = TransportNamePrefix();
  for (int i = 0; i < n && i < static_cast<int>(sizeof text) - 1; ++i) name.push_back(static_cast<char16_t>(text[i]));
  return name;
}

TransportEndpoint* TransportCreate(DWORD own_id, DWORD peer_id, DWORD shared_size, DWORD inline_capacity,
                                   TransportCallback callback, DWORD ack_timeout, DWORD flags) {
  FixObjectNamePrefix();
  auto* endpoint = new (std::nothrow) TransportEndpoint{};
  if (!endpoint) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  InitializeCriticalSection(&endpoint->lock);
  endpoint->own_id = own_id;
  endpoint->peer_id = peer_id;
  endpoint->flags = flags;
  endpoint->request_counter = 1;
  endpoint->ack_timeout = ack_timeout;
  endpoint->takeover_timer = -1;
  if (flags & TRANSPORT_PUBLISH) endpoint->shared_size = shared_size;
  if (flags & TRANSPORT_SENDER) endpoint->inline_capacity = inline_capacity;
  bool receive_lock_owned = false;
  DWORD error = CreateObjects(endpoint, callback, &receive_lock_owned);
  if (error != ERROR_SUCCESS) {
    DestroyEndpoint(endpoint);
    SetLastError(error);
    return nullptr;
  }
  if (receive_lock_owned) ReleaseMutex(endpoint->receive_lock);
  return endpoint;
}

bool TransportOpenPeer(TransportEndpoint* endpoint, DWORD mask) {
  if (!endpoint) return false;
  EnterCriticalSection(&endpoint->lock);
  bool ok = OpenPeerLocked(endpoint, mask);
  LeaveCriticalSection(&endpoint->lock);
  return ok;
}

void TransportClosePeer(TransportEndpoint* endpoint) {
  if (!endpoint) return;
  // The lock of the sending direction is waited for outside the
  // endpoint's lock: a sender of this endpoint that holds it may need the
  // endpoint's lock to finish.
  EnterCriticalSection(&endpoint->lock);
  HANDLE lock = endpoint->send_lock ? DuplicateNamedObjectHandle(endpoint->send_lock) : 0;
  LeaveCriticalSection(&endpoint->lock);
  DWORD result = lock ? WaitForSingleObject(lock, INFINITE) : WAIT_FAILED;
  EnterCriticalSection(&endpoint->lock);
  ClosePeerObjects(endpoint);
  LeaveCriticalSection(&endpoint->lock);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(lock);
  CloseIf(&lock);
}

DWORD TransportSend(TransportEndpoint* endpoint, DWORD code, const void* data, DWORD length, void* reply,
                    DWORD reply_capacity, DWORD send_flags) {
  if (!endpoint || !(endpoint->flags & TRANSPORT_SENDER)) return kTransportNotConnected;
  if (length && !data) length = 0;
  // The handles of this send are our own copies, so that a reconnect by
  // another thread cannot close them under us.
  HANDLE lock = 0, send = 0, ack = 0, presence = 0;
  EnterCriticalSection(&endpoint->lock);
  bool connected = OpenPeerLocked(endpoint, kConnectedSend);
  if (connected) {
    lock = DuplicateNamedObjectHandle(endpoint->send_lock);
    send = DuplicateNamedObjectHandle(endpoint->send_event);
    ack = DuplicateNamedObjectHandle(endpoint->ack_event);
    presence = DuplicateNamedObjectHandle(endpoint->peer_presence);
  }
  LeaveCriticalSection(&endpoint->lock);
  auto close_copies = [&] {
    CloseIf(&lock);
    CloseIf(&send);
    CloseIf(&ack);
    CloseIf(&presence);
  };
  if (!connected) return kTransportNotConnected;
  if (!lock || !send || !ack || !presence) {
    close_copies();
    return kTransportNoResources;
  }
  const bool pump = endpoint->pump || (send_flags & SEND_PUMP_MESSAGES);

  DWORD result = WaitOne(lock, INFINITE, pump);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    EnterCriticalSection(&endpoint->lock);
    ClosePeerObjects(endpoint);
    LeaveCriticalSection(&endpoint->lock);
    close_copies();
    return kTransportNotConnected;
  }
  bool locked = true;

  DWORD status = kTransportNoResources;
  DWORD request_id = 0;
  HANDLE request_mapping = 0;
  void* request_view = nullptr;
  DWORD reply_id = 0;
  HANDLE reply_event = 0;
  HANDLE reply_mapping = 0;
  std::uint8_t* reply_view = nullptr;
  const std::uint64_t reply_size = std::uint64_t{reply_capacity} + kReplyHeaderSize;

  // Under the lock: whether the peer is still there, for a request it has
  // not acknowledged in time. Gone: its objects are closed and the send
  // fails as not connected; alive but slow: the request was not taken.
  auto not_acked = [&] {
    const DWORD alive = WaitForSingleObject(presence, 0);
    if (alive == WAIT_TIMEOUT) return kTransportNotTaken;
    if (alive == WAIT_OBJECT_0 || alive == WAIT_ABANDONED) ReleaseMutex(presence);
    EnterCriticalSection(&endpoint->lock);
    ClosePeerObjects(endpoint);
    LeaveCriticalSection(&endpoint->lock);
    return kTransportNotConnected;
  };

  do {
    // A receiver still busy with a request given up on may yet read the
    // header: it is not written again before that request is acknowledged.
    if (endpoint->ack_pending) {
      if (WaitOne(ack, endpoint->ack_timeout, pump) != WAIT_OBJECT_0) {
        status = not_acked();
        break;
      }
      endpoint->ack_pending = false;
    }
    // Step 2: the request data, inline when it fits.
    std::uint8_t* const request_area = endpoint->user_view ? endpoint->user_view : endpoint->own_view;
    if (length <= endpoint->inline_capacity) {
      if (length) std::memcpy(request_area + kMapHeaderSize, data, length);
    } else {
      if (!CreateTemp(endpoint, false, length, FILE_MAP_READ, &request_id, nullptr, &request_mapping)) break;
      request_view = MapViewOfFile(request_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, length);
      if (!request_view) break;
      std::memcpy(request_view, data, length);
    }
    // Step 3: the reply objects.
    if (reply_size > kMaxMappingSize) break;
    if (!CreateTemp(endpoint, true, static_cast<DWORD>(reply_size), FILE_MAP_ALL_ACCESS, &reply_id, &reply_event,
                    &reply_mapping))
      break;
    reply_view = static_cast<std::uint8_t*>(
        MapViewOfFile(reply_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(reply_size)));
    if (!reply_view) break;
    EncodeReplyHeader(TransportReplyHeader{kReplyHeaderSize, reply_capacity, kTransportNotConnected}, reply_view);

    // Step 4: the header; its layout fields stay as they are.
    TransportMapHeader header = DecodeMapHeader(request_area);
    header.process_id = GetCurrentProcessId();
    header.thread_id = GetCurrentThreadId();
    header.code = code;
    header.reply_id = reply_id;
    header.reply_size = static_cast<DWORD>(reply_size);
    header.request_id = request_id;
    header.request_length = length;
    header.request_mapping = request_mapping;
    header.reply_mapping = reply_mapping;
    header.shared_offset = endpoint->inline_capacity + kMapHeaderSize;
    header.shared_size = endpoint->user_view ? 0 : endpoint->shared_size;
    header.request_offset = kMapHeaderSize;
    header.inline_capacity = endpoint->inline_capacity;
    EncodeMapHeader(header, request_area);
    // The receiver learns from the send mapping whose mapping to read.
    if (endpoint->user_view)
      Put32(endpoint->own_view + offsetof(TransportMapHeader, process_id), header.process_id);

    // Steps 5 to 7: signal and wait for the ack.
    WaitForSingleObject(ack, 0);
    SetEvent(send);
    result = WaitOne(ack, endpoint->ack_timeout, pump);
    if (result != WAIT_OBJECT_0) {
      if (WaitForSingleObject(send, 0) == WAIT_OBJECT_0) {
        status = kTransportNotTaken;  // withdrawn before anyone saw it
        break;
      }
      // The receiver took it but has not acked: it is reading the request,
      // or could not read it at all. Give it one more ack time-out; a
      // receiver that is only slow still acknowledges it later.
      result = WaitOne(ack, endpoint->ack_timeout, pump);
      if (result != WAIT_OBJECT_0) {
        status = not_acked();
        if (status == kTransportNotTaken) endpoint->ack_pending = true;
        break;
      }
    }
    if (send_flags & SEND_NO_REPLY) {
      status = kTransportDone;
      break;
    }
    // Step 8: the reply, or the end of the peer.
    ReleaseMutex(lock);
    locked = false;
    const HANDLE waits[2] = {reply_event, presence};
    result = WaitHandles(2, waits, INFINITE, pump);
    if (result == WAIT_OBJECT_0) {
      if (reply && reply_capacity) std::memcpy(reply, reply_view + kReplyHeaderSize, reply_capacity);
      status = DecodeReplyHeader(reply_view).status;
    } else {
      if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1) ReleaseMutex(presence);
      EnterCriticalSection(&endpoint->lock);
      ClosePeerObjects(endpoint);
      LeaveCriticalSection(&endpoint->lock);
      status = kTransportNotConnected;
    }
  } while (false);

  // Step 9.
  if (request_view) UnmapViewOfFile(request_view);
  UnmapIf(&reply_view);
  CloseIf(&request_mapping);
  CloseIf(&reply_mapping);
  CloseIf(&reply_event);
  if (locked) {
    ResetEvent(send);
    // An ack still owed is left for the next send to wait for.
    if (!endpoint->ack_pending) WaitForSingleObject(ack, 0);
    ReleaseMutex(lock);
  }
  close_copies();
  return status;
}

DWORD TransportCall(TransportEndpoint* endpoint, DWORD code, const void* data, DWORD length, void* reply,
                    DWORD reply_capacity) {
  return TransportSend(endpoint, code, data, length, reply, reply_capacity, 0);
}

DWORD TransportReadShared(TransportEndpoint* endpoint, DWORD offset, void* buffer, DWORD length) {
  if (!endpoint) return kTransportNotConnected;
  EnterCriticalSection(&endpoint->lock);
  bool connected = OpenPeerLocked(endpoint, kConnectedShared);
  DWORD size = endpoint->peer_shared_size;
  HANDLE lock = connected ? DuplicateNamedObjectHandle(endpoint->send_lock) : 0;
  LeaveCriticalSection(&endpoint->lock);
  if (!connected || !lock) {
    CloseIf(&lock);
    return kTransportNotConnected;
  }
  if (std::uint64_t{offset} + length > size) {
    CloseHandle(lock);
    return kTransportOutOfRange;
  }
  DWORD result = WaitForSingleObject(lock, INFINITE);
  DWORD status = kTransportNotConnected;
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
    EnterCriticalSection(&endpoint->lock);
    if ((endpoint->connected & kConnectedShared) && endpoint->peer_shared_size == size) {
      if (length) std::memcpy(buffer, endpoint->peer_view + endpoint->peer_shared_offset + offset, length);
      status = kTransportDone;
    }
    LeaveCriticalSection(&endpoint->lock);
    ReleaseMutex(lock);
  }
  CloseHandle(lock);
  return status;
}

DWORD TransportReadSharedDword(TransportEndpoint* endpoint, DWORD offset, DWORD* value) {
  if (!endpoint) return kTransportNotConnected;
  EnterCriticalSection(&endpoint->lock);
  DWORD status = kTransportNotConnected;
  if (OpenPeerLocked(endpoint, kConnectedShared)) {
    if (std::uint64_t{offset} + 4 > endpoint->peer_shared_size) {
      status = kTransportOutOfRange;
    } else {
      *value = Get32(endpoint->peer_view + endpoint->peer_shared_offset + offset);
      status = kTransportDone;
    }
  }
  LeaveCriticalSection(&endpoint->lock);
  return status;
}

int TransportSetOption(TransportEndpoint* endpoint, int option, int value) {
  if (!endpoint) return 0;
  if (option != kTransportOptionPump) return -1;
  EnterCriticalSection(&endpoint->lock);
  int previous = static_cast<int>(endpoint->pump);
  endpoint->pump = static_cast<DWORD>(value);
  LeaveCriticalSection(&endpoint->lock);
  return previous;
}

TransportEndpoint* TransportClose(TransportEndpoint* endpoint) {
  if (!endpoint) return nullptr;
  TransportClosePeer(endpoint);
  DestroyEndpoint(endpoint);
  return nullptr;
}

std::uint8_t* TransportSharedArea(TransportEndpoint* endpoint, DWORD* size) {
  if (!endpoint || !(endpoint->flags & TRANSPORT_PUBLISH) || !endpoint->own_view) return nullptr;
  if (size) *size = endpoint->shared_size;
  return endpoint->own_view + kMapHeaderSize + endpoint->inline_capacity;
}

bool TransportLockShared(TransportEndpoint* endpoint) {
  if (!endpoint || !endpoint->receive_lock) return false;
  DWORD result = WaitForSingleObject(endpoint->receive_lock, INFINITE);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void TransportUnlockShared(TransportEndpoint* endpoint) {
  if (endpoint && endpoint->receive_lock) ReleaseMutex(endpoint->receive_lock);
}

}  // namespace orvex
