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
