// The records of the link between the control centre and the kernel
// service: the service's shared data area with one slot per module, the
// version block, and the headers of module requests and their replies.
// All fields little-endian; texts UTF-16, zero-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/module_object.h"
#include "platform/wintypes.h"

namespace orvex {

// Endpoint ids of the link.
constexpr std::uint32_t kKernelEndpointId = ModuleId("CSrv");         // the service
constexpr std::uint32_t kControlCentreEndpointId = ModuleId("CcUi");  // its client
constexpr std::uint32_t kKernelSenderEndpointId = ModuleId("CcSs");   // the service's messages

// Transport requests of the control centre.
constexpr std::uint32_t KERNEL_HELLO = 1;
constexpr std::uint32_t KERNEL_GOODBYE = 2;
constexpr std::uint32_t KERNEL_MODULE_SETTINGS_CHANGED = 3;
constexpr std::uint32_t KERNEL_MODULE_REQUEST = 5;
constexpr std::uint32_t KERNEL_MODULE_MESSAGE = 6;
constexpr std::uint32_t KERNEL_SCAN_SETTING_LIMITS = 8;
constexpr std::uint32_t KERNEL_SETTINGS_CHANGED = 9;
constexpr std::uint32_t KERNEL_RUN_TASK_NOW = 11;
constexpr std::uint32_t KERNEL_TASKS_CHANGED = 12;
constexpr std::uint32_t KERNEL_CLEAR_LOG = 13;
constexpr std::uint32_t KERNEL_MODULE_INFO = 14;
constexpr std::uint32_t KERNEL_QUARANTINE = 15;
constexpr std::uint32_t KERNEL_TEST_NOTIFICATION = 16;
constexpr std::uint32_t KERNEL_DELETE_LOG_RECORDS = 17;
constexpr std::uint32_t KERNEL_COMPACT_LOGS = 18;
constexpr std::uint32_t KERNEL_NOTIFICATION_TEXT = 19;
constexpr std::uint32_t KERNEL_SUSPICIOUS_FILES = 23;

// Messages of the service to the control centre.
constexpr std::uint32_t KERNEL_MSG_MODULE_EVENT = 4;
constexpr std::uint32_t KERNEL_MSG_CALL = 5;
constexpr std::uint32_t KERNEL_MSG_MODULE_MESSAGE = 6;
constexpr std::uint32_t KERNEL_MSG_BOOT_INFECTIONS = 21;
constexpr std::uint32_t KERNEL_MSG_SAMPLES_WAITING = 22;

// Payload of the hello request: {0x10000, 1, 1}.
constexpr std::uint32_t kKernelHelloVersion = 0x10000;

// The start of the service's shared area; only the named fields are read.
struct KernelSharedArea {
  std::uint32_t reserved0;
  std::uint32_t reserved4;
  std::uint32_t instance_counter;      // 8: changed: say hello again
  std::uint32_t notification_counter;  // 12: changed: rebuild the tray icon
  std::uint32_t reserved16;
  std::uint32_t reserved20;
  std::uint32_t reserved24;
  std::uint32_t slot_count;        // 28
  std::uint32_t status_counter;    // 32: changed: refresh every panel
  std::uint32_t settings_counter;  // 36: changed: reload the parameters
  // ModuleSlot table follows at 40.
};
static_assert(sizeof(KernelSharedArea) == 40);
static_assert(offsetof(KernelSharedArea, instance_counter) == 8);
static_assert(offsetof(KernelSharedArea, notification_counter) == 12);
static_assert(offsetof(KernelSharedArea, slot_count) == 28);
static_assert(offsetof(KernelSharedArea, status_counter) == 32);
static_assert(offsetof(KernelSharedArea, settings_counter) == 36);

constexpr std::uint32_t kModuleStatusTextChars = 1024;

struct ModuleSlot {
  std::uint32_t module_id;
  std::uint32_t change_counter;
  std::uint32_t state;               // 3 keeps the module out of the tree, 0 hides its panel
  std::uint32_t description_length;  // bytes
  std::uint32_t description_offset;  // in the shared area
  std::uint32_t status_value;
  win::WCHAR status_text[kModuleStatusTextChars];
};
static_assert(sizeof(ModuleSlot) == 2072);
static_assert(offsetof(ModuleSlot, description_length) == 12);
static_assert(offsetof(ModuleSlot, description_offset) == 16);
static_assert(offsetof(ModuleSlot, status_value) == 20);
static_assert(offsetof(ModuleSlot, status_text) == 24);

constexpr std::uint32_t kModuleSlotTableOffset = sizeof(KernelSharedArea);
constexpr std::uint32_t ModuleSlotOffset(std::uint32_t index) {
  return kModuleSlotTableOffset + static_cast<std::uint32_t>(sizeof(ModuleSlot)) * index;
}

struct VersionBlock {
  std::uint32_t build;          // 0: no version known
  std::uint32_t database_date;  // year << 16 | month << 8 | day
  std::uint32_t outdated_date;  // same packing
  win::WCHAR version[64];
};
static_assert(sizeof(VersionBlock) == 140);
static_assert(offsetof(VersionBlock, version) == 12);

constexpr std::uint32_t kModuleHeaderSize = 16;

struct ModuleRequestHeader {
  std::uint32_t header_size;  // 16
  std::uint32_t module_id;
  std::uint32_t command;
  std::uint32_t data_length;
};
static_assert(sizeof(ModuleRequestHeader) == kModuleHeaderSize);

struct ModuleReplyHeader {
  std::uint32_t header_size;  // 16: the offset of the data
  std::uint32_t value;
  std::uint32_t status;
  std::uint32_t data_length;
};
static_assert(sizeof(ModuleReplyHeader) == kModuleHeaderSize);

// Module message: request 6 and kernel message 6.
constexpr std::uint32_t kModuleMessageChars = 1024;
struct ModuleMessageRequest {
  std::uint32_t text_offset;  // 20
  std::uint32_t module_id;
  std::uint32_t style;  // message-box style
  std::uint32_t default_answer;
  std::uint32_t flags;  // kMessage* below
  win::WCHAR text[kModuleMessageChars];
};
static_assert(sizeof(ModuleMessageRequest) == 2068);
static_assert(offsetof(ModuleMessageRequest, text) == 20);
constexpr std::uint32_t kModuleMessageHeaderSize = offsetof(ModuleMessageRequest, text);

// Flags of a module message.
constexpr std::uint32_t kMessageAlreadyShown = 0x01;
constexpr std::uint32_t kMessageDoNotPassOn = 0x02;
constexpr std::uint32_t kMessagePassOnAnyway = 0x04;
constexpr std::uint32_t kMessageNoTimeout = 0x40;
constexpr std::uint32_t kMessageBalloonEnough = 0x80;

// The descriptor behind the result block of kernel message 4; the block's
// first u32 (its total size) is the descriptor's offset.
struct ModuleEventDescriptor {
  std::uint32_t module_id;
  std::uint32_t item_index;
  std::uint32_t event_flags;
  std::uint32_t offered_actions;
  std::uint32_t check_flags;
  std::uint32_t alert_flags;
};
static_assert(sizeof(ModuleEventDescriptor) == 24);
// The least a message 4 holds.
constexpr std::uint32_t kModuleEventMinimum = 28;

// Request 23: suspicious files waiting to be sent for analysis.
constexpr std::uint32_t kSuspiciousList = 0;
constexpr std::uint32_t kSuspiciousApprove = 1;
constexpr std::uint32_t kSuspiciousStatistics = 2;
constexpr std::uint32_t kSuspiciousSendNow = 3;
constexpr std::uint32_t kSuspiciousListMaximum = 50;
constexpr std::uint32_t kSuspiciousApproveRoom = 100;
// Approval states, the record's last u32.
constexpr std::uint32_t kSampleWaiting = 1;  // not answered yet
constexpr std::uint32_t kSampleRefused = 2;
constexpr std::uint32_t kSampleApproved = 3;

// The service's own record of one file; only the approval state is ours.
struct SuspiciousFileRecord {
  std::uint8_t service_data[604];
  std::uint32_t approval_state;
};
static_assert(sizeof(SuspiciousFileRecord) == 608);
// What the control centre reads of the service's part: the file's path
// (UTF-16, at most 260 characters, at an odd byte) and a byte that, when
// set, shows the file unticked.
constexpr std::size_t kSuspiciousPathOffset = 81;
constexpr std::size_t kSuspiciousPathChars = 260;
constexpr std::size_t kSuspiciousUntickedOffset = 603;
static_assert(kSuspiciousPathOffset + kSuspiciousPathChars * 2 <= kSuspiciousUntickedOffset);
// {u32 count, records}: the list's reply, and the approval's payload after
// its sub-command.
constexpr std::uint32_t kSuspiciousListReplySize = 4 + kSuspiciousListMaximum * 608;
constexpr std::uint32_t kSuspiciousApproveSize = 8 + kSuspiciousApproveRoom * 608;
static_assert(kSuspiciousListReplySize == 30404);
static_assert(kSuspiciousApproveSize == 60808);

// Request 15: the quarantine. Every payload starts with {u32 operation,
// u32 length}; offsets count from the payload's start; texts are UTF-16
// with a terminator.
constexpr std::uint32_t kQuarantineDelete = 0;
constexpr std::uint32_t kQuarantineRestore = 1;
constexpr std::uint32_t kQuarantineAdd = 2;
constexpr std::uint32_t kQuarantineSendEntry = 3;
constexpr std::uint32_t kQuarantineSendFile = 4;
constexpr std::uint32_t kQuarantinePathChars = 260;
constexpr std::uint32_t kQuarantineInfoNameChars = 32;
// Answers of operation 1.
constexpr std::uint32_t kRestoreDone = 0;
constexpr std::uint32_t kRestoreRefused = 1;
constexpr std::uint32_t kRestoreTargetExists = 6;
// Answers of operation 4.
constexpr std::uint32_t kSampleQueued = 1;
constexpr std::uint32_t kSampleTooBig = 0xFFFFFFFFu;

struct QuarantineRequest {
  std::uint32_t operation;
  std::uint32_t length;
};
static_assert(sizeof(QuarantineRequest) == 8);

// Operation 0, then `count` pairs of identifier words at `identifiers_offset`.
struct QuarantineDeleteRequest {
  std::uint32_t operation;  // 0
  std::uint32_t header_size;  // 600
  char16_t folder[kQuarantinePathChars];
  char16_t info_file[kQuarantineInfoNameChars];
  std::uint32_t count;
  std::uint32_t identifiers_offset;  // 600
};
static_assert(sizeof(QuarantineDeleteRequest) == 600);
static_assert(offsetof(QuarantineDeleteRequest, info_file) == 528);
static_assert(offsetof(QuarantineDeleteRequest, count) == 592);

struct QuarantineRestoreRequest {
  std::uint32_t operation;  // 1
  std::uint32_t length;     // 1124
  char16_t folder[kQuarantinePathChars];
  char16_t info_file[kQuarantineInfoNameChars];
  std::uint32_t identifier[2];
  char16_t target[kQuarantinePathChars];  // empty: where the object came from
  std::uint32_t overwrite;
};
static_assert(sizeof(QuarantineRestoreRequest) == 1124);
static_assert(offsetof(QuarantineRestoreRequest, identifier) == 592);
static_assert(offsetof(QuarantineRestoreRequest, target) == 600);
static_assert(offsetof(QuarantineRestoreRequest, overwrite) == 1120);

struct QuarantineRestoreReply {
  std::uint32_t result;
  char16_t target[kQuarantinePathChars];
};
static_assert(sizeof(QuarantineRestoreReply) == 524);

// Operation 2 (path at path_offset, 16) and operation 4 (path at 16, the
// comment after it at comment_offset).
struct QuarantineFileRequest {
  std::uint32_t operation;
  std::uint32_t length;
  std::uint32_t path_offset;
  std::uint32_t comment_offset;  // operation 2: 0
};
static_assert(sizeof(QuarantineFileRequest) == 16);

// Operation 3, then the texts from 28: folder, comment, information file.
struct QuarantineSendRequest {
  std::uint32_t operation;  // 3
  std::uint32_t length;
  std::uint32_t folder_offset;
  std::uint32_t info_file_offset;
  std::uint32_t identifier[2];
  std::uint32_t comment_offset;
};
static_assert(sizeof(QuarantineSendRequest) == 28);

// Request 17: {20, log kind, n, offset of the sequence numbers (20), offset
// of the file offsets (20 + 4n)}, the sequence numbers, the offsets.
struct LogRecordsRequest {
  std::uint32_t header_size;  // 20
  std::uint32_t log_kind;     // kThreatLog or kEventLog
  std::uint32_t count;
  std::uint32_t sequences_offset;
  std::uint32_t offsets_offset;
};
static_assert(sizeof(LogRecordsRequest) == 20);
constexpr std::uint32_t kThreatLog = 1;
constexpr std::uint32_t kEventLog = 2;

// Request 8's reply: the limits of one module's scan settings.
struct ScanLimitsReply {
  std::uint32_t items_offset;  // items are read only when this is 24 or more
  std::uint32_t reserved;
  std::uint32_t item_count;
  std::uint32_t added_offset;  // extension texts; 0 = none
  std::uint32_t removed_offset;
  std::uint32_t excluded_offset;
};
static_assert(sizeof(ScanLimitsReply) == 24);
struct ScanLimitItem {
  std::uint32_t setting_id;
  std::uint32_t default_value;
  std::uint32_t allowed_value;
};
static_assert(sizeof(ScanLimitItem) == 12);
constexpr std::uint32_t kScanLimitsReplyCapacity = 4096;

// The control centre's own module and its commands.
constexpr std::uint32_t kControlCentreModuleId = ModuleId("CCPl");
constexpr std::uint32_t CCPL_VERSION = 8;
constexpr std::uint32_t CCPL_MESSAGE_DOCUMENT = 19;
constexpr std::uint32_t CCPL_SYSTEM_INFO = 20;
constexpr std::uint32_t CCPL_NOTICE_FORMAT = 21;
constexpr std::uint32_t MODULE_TASK_TYPE = 0x1000B;
constexpr std::uint32_t kNoticeVirus = 0;
constexpr std::uint32_t kNoticeError = 1;
constexpr std::uint32_t kMessageDocumentFirstTry = 4096;
constexpr std::uint32_t kSystemInfoCapacity = 4096;
constexpr std::uint32_t kNoticeFormatCapacity = 2048;

// Module command 0x1000B's reply: {u32, u32 flags, u32 offset of the name}
// and the name, in 556 bytes; a name offset of 554 or more is no name.
constexpr std::uint32_t kTaskTypeReplySize = 556;
constexpr std::uint32_t kTaskTypeNameLimit = 554;
struct TaskTypeReplyHead {
  std::uint32_t reserved;
  std::uint32_t flags;  // kSystemTaskType
  std::uint32_t name_offset;
};
static_assert(sizeof(TaskTypeReplyHead) == 12);
constexpr std::uint32_t kSystemTaskType = 0x4;

// One task type of a module, as the task wizard lists them.
constexpr std::uint32_t kTaskTypeNameChars = 256;
struct TaskTypeEntry {
  std::uint32_t module_id;
  std::uint32_t task_index;
  std::uint32_t flags;
  win::WCHAR name[kTaskTypeNameChars];
};
static_assert(sizeof(TaskTypeEntry) == 524);

// Byte images of the records: the one writer and the one reader of each.
// The records are plain little-endian u32 fields without padding (asserted
// above), which is the host's own layout, so a copy is the encoding.
template <typename Record>
void EncodeLinkRecord(const Record& record, void* bytes) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::memcpy(bytes, &record, sizeof(Record));
}
// A copy first: the peer may change the bytes while they are looked at.
template <typename Record>
Record DecodeLinkRecord(const void* bytes) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record record;
  std::memcpy(&record, bytes, sizeof(Record));
  return record;
}

}  // namespace orvex
