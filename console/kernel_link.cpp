/*
 * Carries requests from the control centre to the kernel service and answers the messages the
 * service sends back. Requests pass through KernelRequest on the client channel; those for a
 * module are first wrapped in a header pair by ModuleRequest, and the typed calls build on these
 * two. Status counters, module slots and descriptions are read directly from the service's shared
 * area. Incoming messages reach a static callback that has no context, so it finds the open link
 * through a process-wide pointer, checks the message and passes it to the host. Open must succeed
 * before requests can work, and Close ends both directions.
 */
#include "console/kernel_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/module_object.h"
#include "common/settings_table.h"
#include "common/ui/ui_module.h"
#include "console/startup_list.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace orvex::console {

namespace {

// The one open link of the process, for the messages' callback.
std::atomic<KernelLink*> g_open_link{nullptr};

// Copies byte by byte because message and reply data need not be aligned for a 32-bit read. The
// caller must have made sure that four bytes are there.
std::uint32_t Word(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// A text of at most `bytes` bytes, cut at its terminator or its buffer.
std::u16string TextOf(const std::uint8_t* data, DWORD bytes) {
  // An odd last byte is dropped: 7 bytes give room for 3 characters.
  std::u16string text(bytes / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  // Without a terminator find gives npos, the largest size, so the minimum keeps the whole text.
  text.resize(std::min(text.size(), text.find(u'\0')));
  return text;
}

}  // namespace

KernelLink::KernelLink(KernelLinkHost* host) : host_(host) {}

KernelLink::~KernelLink() { Close(); }

bool KernelLink::Open() {
  KernelLink* expected = nullptr;
  // Claimed before the server channel exists, because a message may arrive as soon as it does and
  // the callback finds the link only here. A second Open fails here while any link is open, this
  // one included.
  if (!g_open_link.compare_exchange_strong(expected, this)) return false;
  FixObjectNamePrefix();
  server_ = TransportCreate(win::GetCurrentProcessId(), kKernelSenderEndpointId, 0, kLinkInlineCapacity,
                            &KernelLink::OnKernelMessage, kLinkAckTimeout, TRANSPORT_RECEIVER);
  if (server_) {
    client_ = TransportCreate(kControlCentreEndpointId, kKernelEndpointId, 0, kLinkInlineCapacity, nullptr,
                              kLinkAckTimeout, TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS | TRANSPORT_READ_SHARED);
    if (client_) TransportSetOption(client_, kTransportOptionPump, 1);
  }
  // The client channel is not tried when the server channel failed, so this one test covers both
  // failures. The claim is given back so that a later Open can try again.
  if (!client_) {
    server_ = TransportClose(server_);
    g_open_link = nullptr;
    return false;
  }
  return true;
}

void KernelLink::Close() {
  if (client_) {
    // Sent with TransportCall rather than KernelRequest, so a service that is already gone does
    // not make closing report a lost link to the host.
    TransportCall(client_, KERNEL_GOODBYE, nullptr, 0, nullptr, 0);
    client_ = TransportClose(client_);
  }
  // Messages still running finish before the channel is gone.
  server_ = TransportClose(server_);
  KernelLink* self = this;
  // Clears the pointer only if it names this link. A link whose Open was refused also comes
  // through here from its destructor and must not unregister the one that is open.
  g_open_link.compare_exchange_strong(self, nullptr);
}

void KernelLink::NoteTransportStatus(DWORD status) {
  if (status == kTransportNotConnected) ReportLost();
}

void KernelLink::ReportLost() {
  // The exchange lets exactly one caller through even when several threads notice the loss at
  // once. Later losses stay silent until Regained() resets the flag.
  if (lost_.exchange(true)) return;
  std::fprintf(stderr, "orvexcon: the link to the kernel service is lost; the service's modules do not answer\n");
  std::fflush(stderr);
  if (host_) host_->OnLinkLost();
}

// A successful answer does not clear the lost state; the caller does that with Regained() once it
// is content with the accepted value.
DWORD KernelLink::Hello(std::uint32_t* accepted) {
  const std::uint32_t hello[3] = {kKernelHelloVersion, 1, 1};
  std::uint32_t reply = 0;
  const DWORD status = KernelRequest(KERNEL_HELLO, hello, sizeof(hello), &reply, sizeof(reply));
  if (accepted) *accepted = status == 0 ? reply : 0;
  return status;
}

DWORD KernelLink::KernelRequest(DWORD code, const void* data, DWORD length, void* reply, DWORD capacity) {
  // A link that was not opened gives the same status as a vanished peer but is not reported as
  // lost, since NoteTransportStatus is skipped.
  if (!client_) return kTransportNotConnected;
  const DWORD status = TransportCall(client_, code, data, length, reply, capacity);
  NoteTransportStatus(status);
  return status;
}

// Sends header and data as one block and splits the answer the same way. Returns before the reply
// header is accepted leave *value and *reply_length as they were, so callers must look at the
// status before they use either.
DWORD KernelLink::ModuleRequest(DWORD module_id, DWORD command, const void* data, DWORD length, void* reply,
                                DWORD* reply_length, DWORD* value) {
  const DWORD capacity = reply_length ? *reply_length : 0;
  // The sums are made in 64 bits because a DWORD would wrap: a length of 0xFFFFFFF8 plus the
  // 16-byte header would become 8, and the copy below would run far past the buffer.
  if (std::uint64_t{length} + kModuleHeaderSize > 0xFFFFFFFFull ||
      std::uint64_t{capacity} + kModuleHeaderSize > 0xFFFFFFFFull)
    return kStatusOutOfMemory;
  std::unique_ptr<std::uint8_t[]> request(new (std::nothrow) std::uint8_t[kModuleHeaderSize + length]);
  // Zeroed, unlike the request, which is written in full below: bytes the service leaves alone
  // then read as zero instead of old heap contents.
  std::unique_ptr<std::uint8_t[]> answer(new (std::nothrow) std::uint8_t[kModuleHeaderSize + capacity]());
  if (!request || !answer) return kStatusOutOfMemory;
  EncodeLinkRecord(ModuleRequestHeader{kModuleHeaderSize, module_id, command, length}, request.get());
  if (length) std::memcpy(request.get() + kModuleHeaderSize, data, length);
  // The reply header goes out with the caller's room in its data length, the field that comes back
  // as the length the module gave.
  EncodeLinkRecord(ModuleReplyHeader{kModuleHeaderSize, 0, 0, capacity}, answer.get());
  // Every failure of the carrying request becomes one status here, so the status returned at the
  // end is the module's own. KernelRequest has already noted a missing peer.
  if (KernelRequest(KERNEL_MODULE_REQUEST, request.get(), kModuleHeaderSize + length, answer.get(),
                    kModuleHeaderSize + capacity) != 0)
    return kStatusTransportFailed;
  const ModuleReplyHeader header = DecodeLinkRecord<ModuleReplyHeader>(answer.get());
  // The data sits at the header's size: any other size would move it.
  if (header.header_size != kModuleHeaderSize) return kStatusTransportFailed;
  if (value) *value = header.value;
  // Passed on unclamped so that a caller can learn the size it needs; MessageDocument retries with
  // it. Anyone using it to index the reply must first limit it to the capacity, as OwnModuleText
  // does.
  if (reply_length) *reply_length = header.data_length;
  // Copied whatever the module's status is, so `reply` may hold data even when the call returns a
  // failure.
  if (reply && capacity) std::memcpy(reply, answer.get() + kModuleHeaderSize, std::min(capacity, header.data_length));
  return header.status;
}

// ---- Answers made of requests -----------------------------------------------

VersionBlock KernelLink::ReadVersion() {
  // The zeroed block is what a caller gets when the request fails or the answer is shorter than
  // the record.
  VersionBlock block{};
  std::uint8_t bytes[sizeof(VersionBlock)] = {};
  DWORD length = sizeof(bytes);
  if (ModuleRequest(kControlCentreModuleId, CCPL_VERSION, nullptr, 0, bytes, &length, nullptr) != 0 ||
      length < sizeof(VersionBlock))
    return block;
  block = DecodeLinkRecord<VersionBlock>(bytes);
  // The text comes from the service and may fill its array, so its last character is overwritten
  // to end it.
  block.version[std::size(block.version) - 1] = 0;
  return block;
}

std::u16string KernelLink::OwnModuleText(DWORD command, const void* input, DWORD input_length, DWORD capacity) {
  std::vector<std::uint8_t> bytes(capacity);
  DWORD length = capacity;
  if (ModuleRequest(kControlCentreModuleId, command, input, input_length, bytes.data(), &length, nullptr) != 0)
    return {};
  // The module may name more bytes than the buffer holds; the smaller of the two keeps TextOf
  // inside it.
  return TextOf(bytes.data(), std::min(length, capacity));
}

std::u16string KernelLink::NoticeFormat(DWORD kind) {
  return OwnModuleText(CCPL_NOTICE_FORMAT, &kind, sizeof(kind), kNoticeFormatCapacity);
}

std::u16string KernelLink::SystemInformation() {
  return OwnModuleText(CCPL_SYSTEM_INFO, nullptr, 0, kSystemInfoCapacity);
}

// Writes *reply only on success. The first try uses a fixed room; if the module answers that it
// needs 6000 bytes, the second try has exactly 6000, and a further refusal ends in false.
bool KernelLink::MessageDocument(const std::string& text, std::string* reply) {
  DWORD capacity = kMessageDocumentFirstTry;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string bytes(capacity, '\0');
    DWORD length = capacity;
    const DWORD status = ModuleRequest(kControlCentreModuleId, CCPL_MESSAGE_DOCUMENT, text.c_str(),
                                       static_cast<DWORD>(text.size() + 1), bytes.data(), &length, nullptr);
    if (status == 0) {
      bytes.resize(std::min(length, capacity));
      *reply = std::move(bytes);
      return true;
    }
    // A named size that is not larger than the room just tried could not help, and one past the
    // limit is refused before anything is allocated.
    if (status != kStatusBufferTooSmall || length <= capacity || length > kLinkGrowthLimit) return false;
    capacity = length;
  }
  return false;
}

std::u16string KernelLink::NotificationText() {
  // The sizes run 20, 40, 80 and so on to 655360, as the next doubling would pass the 1 MB limit.
  // The reply carries no length, so the text ends at its terminator or at the end of the zeroed
  // buffer.
  for (DWORD size = kNotificationFirstSize; size <= kLinkGrowthLimit; size *= 2) {
    std::vector<std::uint8_t> bytes(size);
    const DWORD status = KernelRequest(KERNEL_NOTIFICATION_TEXT, nullptr, 0, bytes.data(), size);
    if (status == 0) return TextOf(bytes.data(), size);
    if (status != kStatusNotHandled) return {};
  }
  return {};
}

// On success the block has the size of the buffer that sufficed, not of the data: what the service
// did not fill is zero. On failure it is empty.
bool KernelLink::ModuleInformation(DWORD module_id, std::vector<std::uint8_t>* block) {
  const std::uint32_t payload[2] = {8, module_id};
  // Grows in equal steps up to and including the limit, 256 tries at most. Any failure other than
  // the one that asks for more room ends the loop.
  for (DWORD size = 4096; size <= kLinkGrowthLimit; size += 4096) {
    block->assign(size, 0);
    const DWORD status = KernelRequest(KERNEL_MODULE_INFO, payload, sizeof(payload), block->data(), size);
    if (status == 0) return true;
    if (status != kStatusNotHandled) break;
  }
  block->clear();
  return false;
}

int KernelLink::NotifyModuleProfileChanged(DWORD module_id) {
  const std::uint32_t payload[2] = {8, module_id};
  return KernelRequest(KERNEL_MODULE_SETTINGS_CHANGED, payload, sizeof(payload), nullptr, 0) == 0 ? 1 : 0;
}

int KernelLink::DeleteLogRecords(DWORD log_kind, DWORD count, const std::uint32_t* sequences,
                                 const std::uint32_t* offsets) {
  // Bounds the payload to the growth limit, which also keeps 8 * count from wrapping in the next
  // line.
  if (count > (kLinkGrowthLimit - sizeof(LogRecordsRequest)) / 8) return 0;
  const DWORD size = static_cast<DWORD>(sizeof(LogRecordsRequest)) + 8 * count;
  std::vector<std::uint8_t> payload(size);
  // The two arrays follow the header one after the other, four bytes an entry. For 3 records the
  // sequences start right after the header, the offsets 12 bytes later, and the payload ends 24
  // bytes after the header.
  EncodeLinkRecord(LogRecordsRequest{sizeof(LogRecordsRequest), log_kind, count, sizeof(LogRecordsRequest),
                                     static_cast<std::uint32_t>(sizeof(LogRecordsRequest) + 4 * count)},
                   payload.data());
  // With no records the arrays are not touched, so both pointers may be null then.
  if (count) {
    std::memcpy(payload.data() + sizeof(LogRecordsRequest), sequences, 4 * count);
    std::memcpy(payload.data() + sizeof(LogRecordsRequest) + 4 * count, offsets, 4 * count);
  }
  return KernelRequest(KERNEL_DELETE_LOG_RECORDS, payload.data(), size, nullptr, 0) == 0 ? 1 : 0;
}

bool KernelLink::ListSuspiciousFiles(std::vector<SuspiciousFileRecord>* records) {
  records->clear();
  const std::uint32_t payload[2] = {kSuspiciousList, kSuspiciousListMaximum};
  std::vector<std::uint8_t> reply(kSuspiciousListReplySize);
  if (KernelRequest(KERNEL_SUSPICIOUS_FILES, payload, sizeof(payload), reply.data(),
                    static_cast<DWORD>(reply.size())) != 0)
    return false;
  // The service's count is clamped before it drives the loop. This keeps the reads inside the
  // reply as long as kSuspiciousListReplySize has room for the count word and
  // kSuspiciousListMaximum records; change the two together.
  const DWORD count = std::min(Word(reply.data()), kSuspiciousListMaximum);
  for (DWORD i = 0; i < count; ++i)
    records->push_back(DecodeLinkRecord<SuspiciousFileRecord>(reply.data() + 4 + sizeof(SuspiciousFileRecord) * i));
  return true;
}

bool KernelLink::ApproveSuspiciousFiles(const std::vector<SuspiciousFileRecord>& records) {
  std::vector<std::uint8_t> payload(kSuspiciousApproveSize);
  // Records beyond the room are left out, and the result then speaks only for those sent.
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(records.size(), kSuspiciousApproveRoom));
  const std::uint32_t head[2] = {kSuspiciousApprove, count};
  std::memcpy(payload.data(), head, sizeof(head));
  for (DWORD i = 0; i < count; ++i) EncodeLinkRecord(records[i], payload.data() + 8 + sizeof(SuspiciousFileRecord) * i);
  // The whole fixed-size payload is sent whatever the count is; the unused tail is zero.
  return KernelRequest(KERNEL_SUSPICIOUS_FILES, payload.data(), kSuspiciousApproveSize, nullptr, 0) == 0;
}

// A successful reply has the full capacity, zero where nothing was written, so its size does not
// tell how much the service gave.
std::vector<std::uint8_t> KernelLink::ScanSettingLimitsReply(DWORD module_id) {
  const std::uint32_t payload[2] = {8, module_id};
  std::vector<std::uint8_t> reply(kScanLimitsReplyCapacity);
  if (KernelRequest(KERNEL_SCAN_SETTING_LIMITS, payload, sizeof(payload), reply.data(),
                    static_cast<DWORD>(reply.size())) != 0)
    reply.clear();
  return reply;
}

// ---- The shared area -----------------------------------------------------------

bool KernelLink::ReadCounter(DWORD offset, DWORD* value) {
  if (!client_) return false;
  // Any failed read counts as a loss here, not just a missing peer. The slot reads below fail
  // without reporting.
  if (TransportReadSharedDword(client_, offset, value) != 0) {
    ReportLost();
    return false;
  }
  return true;
}

DWORD KernelLink::SlotCount() {
  DWORD count = 0;
  if (!ReadCounter(offsetof(KernelSharedArea, slot_count), &count)) return 0;
  // Connected now, so the size of the service's area is known.
  const DWORD area = client_->peer_shared_size;
  // An area that ends before the slot table gives 0 instead of a wrapped difference, and a partial
  // slot at the end is not counted.
  const DWORD room = area > kModuleSlotTableOffset ? (area - kModuleSlotTableOffset) / sizeof(ModuleSlot) : 0;
  return std::min(count, room);
}

bool KernelLink::ReadSlot(DWORD index, ModuleSlot* slot) {
  if (!client_ || index >= SlotCount()) return false;
  if (TransportReadShared(client_, ModuleSlotOffset(index), slot, sizeof(ModuleSlot)) != 0) return false;
  // The status text may fill its array, so it is ended here before a caller reads it as a string.
  slot->status_text[kModuleStatusTextChars - 1] = 0;
  return true;
}

int KernelLink::FindModuleSlot(DWORD module_id) {
  const DWORD count = SlotCount();
  for (DWORD i = 0; i < count; ++i) {
    DWORD id = 0;
    // The module id is read at the slot's very start, so it must stay the first field of
    // ModuleSlot. A failed read ends the search and looks the same to the caller as a module that
    // is not there.
    if (TransportReadSharedDword(client_, ModuleSlotOffset(i), &id) != 0) return -1;
    if (id == module_id) return static_cast<int>(i);
  }
  return -1;
}

DWORD KernelLink::ReadModuleDescription(DWORD module_id, int* cached_slot, void* buffer, DWORD capacity) {
  if (!client_ || !buffer) return 0;
  DWORD id = 0;
  // The cached slot is a hint: its id is read again each time, because the slot may since belong
  // to another module. A mismatch or failed read costs a full search, whose result, even -1,
  // replaces the hint.
  if (*cached_slot < 0 || TransportReadSharedDword(client_, ModuleSlotOffset(*cached_slot), &id) != 0 ||
      id != module_id)
    *cached_slot = FindModuleSlot(module_id);
  if (*cached_slot < 0) return 0;
  const DWORD base = ModuleSlotOffset(static_cast<DWORD>(*cached_slot));
  DWORD length = 0, offset = 0;
  if (TransportReadSharedDword(client_, base + offsetof(ModuleSlot, description_length), &length) != 0 ||
      TransportReadSharedDword(client_, base + offsetof(ModuleSlot, description_offset), &offset) != 0)
    return 0;
  // A description longer than the buffer is cut, and the returned count does not show it.
  const DWORD copied = std::min(length, capacity);
  // Out of the area: refused by the transport.
  if (TransportReadShared(client_, offset, buffer, copied) != 0) return 0;
  return copied;
}

// ---- The service's messages ---------------------------------------------------------

DWORD KernelLink::OnKernelMessage(DWORD code, DWORD process_id, DWORD, const void* data, DWORD length,
                                  void* reply, DWORD capacity) {
  // Null before a link is opened and after Close has cleared it; a message is then refused rather
  // than run on a link that is gone.
  KernelLink* link = g_open_link.load();
  if (!link) return kStatusTransportFailed;
  // A null pointer is passed on with length 0, so the length and capacity checks of each message
  // also cover missing data or a missing reply buffer.
  return link->HandleKernelMessage(code, process_id, static_cast<const std::uint8_t*>(data), data ? length : 0,
                                   static_cast<std::uint8_t*>(reply), reply ? capacity : 0);
}

DWORD KernelLink::HandleKernelMessage(DWORD code, DWORD process_id, const std::uint8_t* data, DWORD length,
                                      std::uint8_t* reply, DWORD capacity) {
  if (!host_ || !host_->StartupFinished()) return kStatusTransportFailed;
  switch (code) {
    case KERNEL_MSG_MODULE_EVENT: {
      if (length < kModuleEventMinimum || capacity < 4) return kStatusNotHandled;
      const DWORD at = Word(data);
      // Added in 64 bits: an offset such as 0xFFFFFFFC would wrap in 32 bits, pass the test and
      // make the decode read outside the message.
      if (std::uint64_t{at} + sizeof(ModuleEventDescriptor) > length) return kStatusNotHandled;
      const auto descriptor = DecodeLinkRecord<ModuleEventDescriptor>(data + at);
      if (!host_->HasModulePanel(descriptor.module_id)) return 9;
      std::uint32_t answer = 0;
      const DWORD status = host_->ShowModuleEvent(data, length, descriptor, &answer);
      if (status != kStatusOk) return status;
      // The room for this was checked before the alert was shown, so an answer is not asked for
      // and then lost.
      std::memcpy(reply, &answer, 4);
      return kStatusOk;
    }
    case KERNEL_MSG_CALL: {
      if (length < kModuleHeaderSize || capacity < kModuleHeaderSize) return kStatusNotHandled;
      const auto request = DecodeLinkRecord<ModuleRequestHeader>(data);
      // The test above ensures the length covers the header, so the subtraction cannot wrap. The
      // stated data must fit in what is left.
      if (request.header_size != kModuleHeaderSize || request.data_length > length - kModuleHeaderSize)
        return kStatusNotHandled;
      // UI codes go to the module's panel, host codes to the host callback.
      const DWORD command = request.command;
      const bool ui_code = IsUiCode(command) || IsPrivateCode(command);
      DWORD reply_length = capacity - kModuleHeaderSize, value = 0;
      // This status stands for commands above 0xFFFE that are not UI codes; they reach no one and
      // are answered without data.
      DWORD status = kStatusNotHandled;
      if (ui_code && !host_->HasModulePanel(request.module_id))
        status = kStatusBadArgument;
      else if (ui_code || command <= 0xFFFE)
        status = host_->RelayCall(request.module_id, command, request.data_length ? data + kModuleHeaderSize : nullptr,
                                  request.data_length, reply + kModuleHeaderSize, &reply_length, &value);
      else
        reply_length = 0;
      // Data given never claims more than its room; a status 5 names the size needed.
      if (status == kStatusOk) reply_length = std::min<DWORD>(reply_length, capacity - kModuleHeaderSize);
      // The outcome of the call travels in the header, while the message itself succeeds once a
      // header is written. ModuleRequest reads replies in the same two layers.
      EncodeLinkRecord(ModuleReplyHeader{kModuleHeaderSize, value, status, reply_length}, reply);
      return kStatusOk;
    }
    case KERNEL_MSG_MODULE_MESSAGE: {
      if (length < kModuleMessageHeaderSize || capacity < 4) return kStatusNotHandled;
      const DWORD at = Word(data);
      // The text must start inside the message and on an even offset.
      if (at >= length || (at & 1)) return kStatusNotHandled;
      // The text must end inside the message.
      std::u16string text;
      bool ended = false;
      // Stops before a lone last byte: with the text at 20 and a length of 25, the characters at
      // 20 and 22 are read and byte 24 is not.
      for (DWORD i = at; i + 1 < length; i += 2) {
        char16_t c;
        std::memcpy(&c, data + i, 2);
        if (!c) {
          ended = true;
          break;
        }
        text.push_back(c);
      }
      if (!ended) return kStatusNotHandled;
      const std::uint32_t answer = host_->ShowModuleMessage(Word(data + 4), text.c_str(), Word(data + 8),
                                                            Word(data + 12), process_id, Word(data + 16));
      std::memcpy(reply, &answer, 4);
      return kStatusOk;
    }
    case KERNEL_MSG_BOOT_INFECTIONS: {
      // A list that does not read is refused before anything is shown.
      StartupInfections list;
      // The parsed list is used only as a check; the host receives the raw bytes and has to parse
      // them itself.
      if (!ParseStartupInfections(data, length, &list)) return kStatusNotHandled;
      host_->OnBootInfections(data, length);
      return kStatusOk;
    }
    case KERNEL_MSG_SAMPLES_WAITING: {
      // Checked before the host is called, so the user is not told anything when the answer could
      // not be returned.
      if (capacity < 4) return kStatusNotHandled;
      const std::uint32_t answer = host_->OnSamplesWaiting();
      std::memcpy(reply, &answer, 4);
      return kStatusOk;
    }
    default:
      return 3;
  }
}

void GetScanSettingLimits(KernelLink& link, DWORD module_id, ScanSettings* defaults, ScanSettings* allowed) {
  *defaults = kBuiltinScanDefaults;
  *allowed = kBuiltinScanAllowed;
  const std::vector<std::uint8_t> reply = link.ScanSettingLimitsReply(module_id);
  // A failed request gives an empty reply and ends here too, leaving the built-in values in both
  // records.
  if (reply.size() < sizeof(ScanLimitsReply)) return;
  const auto head = DecodeLinkRecord<ScanLimitsReply>(reply.data());
  if (head.items_offset >= sizeof(ScanLimitsReply)) {
    // Counts the whole items between their offset and the reply's end, 0 when the offset lies past
    // it, so a large item_count cannot lead the loop outside.
    const std::size_t room = head.items_offset < reply.size() ? (reply.size() - head.items_offset) / sizeof(ScanLimitItem) : 0;
    const std::size_t count = std::min<std::size_t>(head.item_count, room);
    for (std::size_t i = 0; i < count; ++i) {
      const auto item = DecodeLinkRecord<ScanLimitItem>(reply.data() + head.items_offset + i * sizeof(ScanLimitItem));
      // Target rows are named by index << 20 | kind << 16.
      if (item.setting_id >= 0x10000 && (item.setting_id >> 20) >= kScanTargetCount) continue;
      const SettingsTableEntry* row = SettingsFindById(kScanSettingsTable, item.setting_id);
      // The copies below write four bytes at the row's offset, so rows of another type or reaching
      // past the record are skipped.
      if (!row || row->type != SETTING_DWORD || row->offset + 4 > sizeof(ScanSettings)) continue;
      // One offset serves both records because they are the same type.
      std::memcpy(reinterpret_cast<std::uint8_t*>(defaults) + row->offset, &item.default_value, 4);
      std::memcpy(reinterpret_cast<std::uint8_t*>(allowed) + row->offset, &item.allowed_value, 4);
    }
  }
  const std::uint32_t offsets[3] = {head.added_offset, head.removed_offset, head.excluded_offset};
  // The extension lists go into the defaults only; those in `allowed` keep their built-in
  // contents.
  ExtensionList* lists[3] = {&defaults->added, &defaults->removed, &defaults->excluded};
  for (int i = 0; i < 3; ++i) {
    // A zero offset, or one past the reply, leaves that list at its built-in value without
    // affecting the other two.
    if (!offsets[i] || offsets[i] >= reply.size()) continue;
    // A copy of at most 3600 characters, cut at its terminator or the reply's end.
    win::WCHAR text[3601] = {};
    // Halved because the offset counts bytes: 10 bytes before the reply's end give 5 characters.
    const std::size_t chars = std::min<std::size_t>((reply.size() - offsets[i]) / 2, 3600);
    std::memcpy(text, reply.data() + offsets[i], chars * 2);
    text[3600] = 0;
    SplitExtensionList(text, lists[i]->entries, &lists[i]->count);
  }
}

}  // namespace orvex::console
