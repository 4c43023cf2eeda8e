// The control centre's link: the shared area with the module slots, the
// requests of 'CcUi' and the messages back to the control centre.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <shared_mutex>

#include "outside/kernel/kernel_service.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace orvex::kernel {

namespace {

// Both endpoints get this value: the server that takes requests and the sender that
// ControlCentreHello makes.
constexpr DWORD kAckTimeout = 1000;
constexpr DWORD kMessageInlineCapacity = 1024;

// Module commands a peer may tunnel through request 5. Those that hand the
// module an address (MOD_INIT's callback) or a handle of this process (the
// settings key of GET and SET_SETTINGS), and those that end a module, are
// the service's alone.
bool PeerMayCall(DWORD command) {
  // The refused commands are named although the default would turn most other numbers away too, so
  // they stay closed whatever the ranges below become. A command neither listed nor in a range is
  // refused: 0x1FFFF passes, 0x20000 falls into the gap, 0x30000 passes again.
  switch (command) {
    case MOD_INIT:
    case MOD_REQUEST_STOP:
    case MOD_UNINIT:
    case MOD_GET_SETTINGS:
    case MOD_SET_SETTINGS:
      return false;
    case 4:
    case 8:
    case 12:
    case 15:
    case 19:
    case 21:
    case 36:
    case 44:
      return true;
    default:
      return (command >= 0x10000 && command <= 0x1FFFF) || (command >= 0x30000 && command <= 0x3FFFF);
  }
}

}  // namespace

// Makes the receiving endpoint, then clears the shared area and writes a fresh head under the
// shared lock, so that a reader taking the lock sees no slots or counters of an earlier run. The
// instance counter mixes the process id into the time because the time counts whole seconds and
// two quick starts could share one.
bool KernelService::OpenLink() {
  FixObjectNamePrefix();
  server_ = TransportCreate(kKernelEndpointId, kControlCentreEndpointId, kSharedAreaSize, 0,
                            &KernelService::OnRequest, kAckTimeout,
                            TRANSPORT_RECEIVER | TRANSPORT_PUBLISH);
  if (!server_) {
    Journal("the control centre's endpoint cannot be made (error %u)", win::GetLastError());
    return false;
  }
  DWORD size = 0;
  std::uint8_t* area = TransportSharedArea(server_, &size);
  if (!area || size < kSharedAreaSize) return false;
  TransportLockShared(server_);
  std::memset(area, 0, size);
  KernelSharedArea head{};
  // A new value for every start, so that a control centre says hello again.
  head.instance_counter = static_cast<DWORD>(std::time(nullptr)) ^ win::GetCurrentProcessId();
  EncodeLinkRecord(head, area);
  TransportUnlockShared(server_);
  return true;
}

// ChangeSlot and BumpSharedCounter test server_ for null and then do nothing, so the result of the
// close has to go back into the field.
void KernelService::CloseLinkServer() { server_ = TransportClose(server_); }

// The exclusive lock waits for calls running in SendToControlCentre, which hold it shared; the
// endpoint is therefore not closed under them. With the process id cleared, a later hello from the
// same process makes a new endpoint.
void KernelService::CloseLink() {
  std::unique_lock<std::shared_mutex> hold(control_centre_lock_);
  control_centre_ = TransportClose(control_centre_);
  control_centre_pid_ = 0;
}

// Appends the module as the next slot. Without an area, or with kMaxModules slots taken,
// module.slot keeps the value it had. slot_lock_ guards slot_count_ and description_end_ between
// the service's threads; the transport's lock guards the area's bytes.
void KernelService::AssignSlot(LoadedModule& module) {
  std::lock_guard<std::mutex> hold(slot_lock_);
  DWORD size = 0;
  std::uint8_t* area = TransportSharedArea(server_, &size);
  if (!area || slot_count_ >= kMaxModules) return;
  module.slot = static_cast<int>(slot_count_);
  ModuleSlot slot{};
  slot.module_id = module.id;
  // Room for the status block the module's MOD_INIT announced.
  if (module.status_block_size &&
      module.status_block_size <= kSharedAreaSize - description_end_) {
    // The blocks lie one after another, and the end is rounded up to a multiple of 4: a block of
    // 10 bytes moves it by 12, one of 12 bytes by 12. The slot keeps the true length, 10, because
    // WriteDescription compares against it.
    slot.description_offset = description_end_;
    slot.description_length = module.status_block_size;
    description_end_ += (module.status_block_size + 3) & ~3u;
  } else if (module.status_block_size) {
    // The module still gets its slot, state and text; only the block is left out.
    Journal("module %s: no room for its %u-byte status block", win::Utf8FromWide(module.key).c_str(),
            module.status_block_size);
  }
  TransportLockShared(server_);
  // slot_count_ is still the index of the new slot here. The slot is written before the head
  // counts it, and both happen under one lock: the first module fills slot 0, then the head says
  // 1.
  EncodeLinkRecord(slot, area + ModuleSlotOffset(slot_count_));
  ++slot_count_;
  // The head is read back and changed, not built anew, so that the instance counter and the other
  // counters survive.
  KernelSharedArea head = DecodeLinkRecord<KernelSharedArea>(area);
  head.slot_count = slot_count_;
  EncodeLinkRecord(head, area);
  TransportUnlockShared(server_);
}

namespace {

// Changes one slot and tells readers through the counters.
template <typename Change>
void ChangeSlot(TransportEndpoint* server, std::mutex& lock, int index, Change change) {
  // The lock covers the whole read, change and write; two threads changing the same slot would
  // otherwise lose one change. With no server, no area or a negative index, change is not called
  // at all.
  std::lock_guard<std::mutex> hold(lock);
  DWORD size = 0;
  std::uint8_t* area = server ? TransportSharedArea(server, &size) : nullptr;
  if (!area || index < 0) return;
  TransportLockShared(server);
  std::uint8_t* at = area + ModuleSlotOffset(static_cast<DWORD>(index));
  ModuleSlot slot = DecodeLinkRecord<ModuleSlot>(at);
  // The area is passed along because a module's status block lies outside its slot.
  change(slot, area);
  ++slot.change_counter;
  EncodeLinkRecord(slot, at);
  KernelSharedArea head = DecodeLinkRecord<KernelSharedArea>(area);
  // This counter stands for the whole area, change_counter for the one slot, so a reader can
  // notice a change here first and then look for the slot.
  ++head.status_counter;
  EncodeLinkRecord(head, area);
  TransportUnlockShared(server);
}

}  // namespace

void KernelService::WriteSlotState(LoadedModule& module, DWORD state) {
  ChangeSlot(server_, slot_lock_, module.slot, [state](ModuleSlot& slot, std::uint8_t*) { slot.state = state; });
}

void KernelService::WriteSlotText(LoadedModule& module, const std::u16string& text) {
  ChangeSlot(server_, slot_lock_, module.slot, [&text](ModuleSlot& slot, std::uint8_t*) {
    // Clearing the field first wipes the rest of a longer old text and supplies the terminator;
    // the copy stops one character short of kModuleStatusTextChars for that reason.
    std::fill(std::begin(slot.status_text), std::end(slot.status_text), 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), kModuleStatusTextChars - 1),
                slot.status_text);
  });
}

// Copies the module's status block to the place AssignSlot reserved. The result is false when the
// slot could not be reached or the length differs from the reserved one.
bool KernelService::WriteDescription(LoadedModule& module, const void* block, DWORD length) {
  bool written = false;
  ChangeSlot(server_, slot_lock_, module.slot, [&](ModuleSlot& slot, std::uint8_t* area) {
    // The length must match exactly, since a longer block would run into the next module's. A
    // length of 0 against a slot without a block counts as written, and the block pointer is not
    // touched then.
    if (slot.description_length != length) return;
    if (length) std::memcpy(area + slot.description_offset, block, length);
    // The status value tells readers that the description changed.
    ++slot.status_value;
    written = true;
  });
  return written;
}

// ---- Requests ----------------------------------------------------------------------

DWORD KernelService::OnRequest(DWORD code, DWORD process_id, DWORD thread_id, const void* data,
                               DWORD length, void* reply, DWORD reply_capacity) {
  KernelService& service = Instance();
  // One line per request, so that what the control centre asked is seen.
  Journal("request %u from process %u, %u bytes", code, process_id, length);
  switch (code) {
    case KERNEL_HELLO: {
      // Only the size of the data is checked. The sender is known by the process id the transport
      // reports, not by anything in the data.
      if (!data || length < 12 || !reply || reply_capacity < 4) return kStatusBadArgument;
      service.ControlCentreHello(process_id);
      std::uint32_t accepted = 1;
      std::memcpy(reply, &accepted, sizeof(accepted));
      return kStatusOk;
    }
    case KERNEL_GOODBYE:
      service.ControlCentreGoodbye(process_id);
      return kStatusOk;
    case KERNEL_MODULE_REQUEST:
      return service.ModuleRequest(process_id, thread_id, data, length, reply, reply_capacity);
    case KERNEL_MODULE_INFO:
      return service.ModuleInformation(data, length, reply, reply_capacity);
    case KERNEL_RUN_TASK_NOW:
      return service.RunTaskNow(data, length);
    case KERNEL_TASKS_CHANGED:
      service.TasksChanged();
      return kStatusOk;
    default:
      // Codes not handled here go on to ControlRequest, which answers kStatusNotHandled for those
      // it does not know either.
      return service.ControlRequest(code, process_id, data, length, reply, reply_capacity);
  }
}

// Two results travel back: the return value tells whether the request was well formed, the reply
// header carries the status of the command itself. A command that fails in the module therefore
// still returns kStatusOk here.
DWORD KernelService::ModuleRequest(DWORD process_id, DWORD thread_id, const void* data, DWORD length,
                                   void* reply, DWORD reply_capacity) {
  if (!data || length < kModuleHeaderSize || !reply || reply_capacity < kModuleHeaderSize)
    return kStatusBadArgument;
  ModuleRequestHeader request = DecodeLinkRecord<ModuleRequestHeader>(data);
  // length is known to hold the header by now, so the subtraction cannot wrap. With 10 bytes
  // behind the header, a data_length of 10 passes and 11 is refused.
  if (request.header_size != kModuleHeaderSize || request.data_length > length - kModuleHeaderSize)
    return kStatusBadArgument;
  const auto* input = static_cast<const std::uint8_t*>(data) + kModuleHeaderSize;
  auto* output = static_cast<std::uint8_t*>(reply) + kModuleHeaderSize;
  // Goes in as the room behind the reply header and comes out as the bytes written, or as the
  // bytes needed when the room was too small.
  DWORD out_length = reply_capacity - kModuleHeaderSize;
  DWORD value = 0;
  DWORD status = kStatusNotHandled;
  Journal("module request 0x%08X command 0x%X, %u bytes", request.module_id, request.command, request.data_length);
  if (request.module_id == kControlCentreModuleId) {
    if (request.command == CCPL_VERSION) {
      EngineInfo info{};
      if (out_length < sizeof(VersionBlock)) {
        status = kStatusBufferTooSmall;
        out_length = sizeof(VersionBlock);
      } else {
        VersionBlock block{};
        // When the engine's information cannot be read, the block goes out with its initial values
        // and the status is still kStatusOk.
        if (ReadEngineInfo(&info)) {
          block.build = info.version;
          block.database_date = info.word1;
          block.outdated_date = info.word2;
          std::copy(std::begin(info.version_text), std::end(info.version_text), block.version);
        }
        EncodeLinkRecord(block, output);
        out_length = sizeof(block);
        status = kStatusOk;
      }
    } else {
      status = OwnModuleCommand(request.command, request.data_length ? input : nullptr, request.data_length,
                                out_length ? output : nullptr, &out_length);
    }
  } else if (LoadedModule* module = FindRunning(request.module_id)) {
    if (PeerMayCall(request.command)) {
      // Empty input and empty room are passed as null pointers. With 100 bytes of room and a
      // module that needs 300, kStatusBufferTooSmall goes back with 300; under another status the
      // length is capped at 100.
      status = Call(*module, request.command, request.data_length ? input : nullptr,
                    request.data_length, out_length ? output : nullptr, &out_length, &value,
                    process_id, thread_id);
      // A module that says "too small" tells the size it needs.
      if (status != kStatusBufferTooSmall)
        out_length = std::min(out_length, reply_capacity - kModuleHeaderSize);
    } else {
      // The status stays kStatusNotHandled, as set at the start, so the peer sees a refused
      // command like an unknown one.
      Journal("module %s: command 0x%X from process %u refused", win::Utf8FromWide(module->key).c_str(),
              request.command, process_id);
      out_length = 0;
    }
  } else {
    status = kStatusBadArgument;
    out_length = 0;
  }
  // Written last, because value, status and length are known only now; the output already lies
  // behind it.
  EncodeLinkRecord(ModuleReplyHeader{kModuleHeaderSize, value, status, out_length}, reply);
  return kStatusOk;
}

// The second word of the data names the module. Unlike ModuleRequest, the reply has no header: the
// module's bytes start at once and its status is the return value.
DWORD KernelService::ModuleInformation(const void* data, DWORD length, void* reply,
                                       DWORD reply_capacity) {
  if (!data || length < 8) return kStatusBadArgument;
  std::uint32_t words[2];
  std::memcpy(words, data, sizeof(words));
  LoadedModule* module = FindRunning(words[1]);
  if (!module) return kStatusBadArgument;
  DWORD out_length = reply_capacity;
  return Call(*module, MOD_GET_INFO, nullptr, 0, reply_capacity ? reply : nullptr, &out_length,
              nullptr);
}

// ---- Messages to the control centre ------------------------------------------------------

void KernelService::ControlCentreHello(DWORD process_id) {
  if (!process_id) return;
  {
    // A repeated hello from the same process ends here under the shared lock, without waiting for
    // calls in progress.
    std::shared_lock<std::shared_mutex> hold(control_centre_lock_);
    if (control_centre_ && control_centre_pid_ == process_id) return;
  }
  std::unique_lock<std::shared_mutex> hold(control_centre_lock_);
  control_centre_ = TransportClose(control_centre_);
  control_centre_ = TransportCreate(kKernelSenderEndpointId, process_id, 0, kMessageInlineCapacity,
                                    nullptr, kAckTimeout, TRANSPORT_SENDER);
  // Without an endpoint the id stays 0, so the next hello from this process tries again instead of
  // being taken for a repeat.
  control_centre_pid_ = control_centre_ ? process_id : 0;
  // Released before the announcement: SendToControlCentre takes this lock shared, and a thread
  // must not do that while it holds the lock exclusively.
  hold.unlock();
  // Files that waited while no control centre was there.
  AnnounceWaitingSamples();
}

void KernelService::ControlCentreGoodbye(DWORD process_id) {
  std::unique_lock<std::shared_mutex> hold(control_centre_lock_);
  // A late goodbye must not close a successor's endpoint: if process 100 was replaced by 200, the
  // goodbye of 100 changes nothing.
  if (process_id != control_centre_pid_) return;
  control_centre_ = TransportClose(control_centre_);
  control_centre_pid_ = 0;
}

DWORD KernelService::SendToControlCentre(DWORD code, const void* data, DWORD length, void* reply,
                                         DWORD reply_capacity) {
  // Shared: several modules may wait for the control centre at once.
  std::shared_lock<std::shared_mutex> hold(control_centre_lock_);
  // With no control centre the caller gets its failure at once. Otherwise the lock is held for the
  // whole call, so a hello, a goodbye or CloseLink waits until it ends.
  if (!control_centre_) return kStatusFailed;
  return TransportCall(control_centre_, code, data, length, reply, reply_capacity);
}

}  // namespace orvex::kernel
