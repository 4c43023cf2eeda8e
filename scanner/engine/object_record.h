// The record of one object on its way through the pipeline: a file, a
// stream, a boot sector, a memory block, a container entry, a mail message.
// It lives in guest memory, since the archive module is handed its address;
// its pointer fields are guest addresses (texts UTF-16 unless marked 8-bit).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/enginecpu/guest_space.h"

namespace orvex {

using enginecpu::GuestAddress;

// Object kinds.
constexpr std::int32_t kKindUnknown = -1;
constexpr std::int32_t kKindFile = 0;
constexpr std::int32_t kKindBoot = 1;
constexpr std::int32_t kKindArchive = 2;
constexpr std::int32_t kKindSelfExtractor = 3;
constexpr std::int32_t kKindRuntimePacker = 4;
constexpr std::int32_t kKindMime = 5;
constexpr std::int32_t kKindMailbox = 6;
constexpr std::int32_t kKindMemory = 7;

// Options.
constexpr std::uint32_t kObjectOwnContainer = 0x1;
constexpr std::uint32_t kObjectKeepActions = 0x4;
constexpr std::uint32_t kObjectExtensionGiven = 0x8;
constexpr std::uint32_t kObjectMarkDeleted = 0x10;
constexpr std::uint32_t kObjectSkipFilter = 0x20;
constexpr std::uint32_t kObjectEngineCleanAnyway = 0x40;
constexpr std::uint32_t kObjectWasContainer = 0x80;
constexpr std::uint32_t kObjectInheritActions = 0x100;
constexpr std::uint32_t kObjectActInside = 0x200;
constexpr std::uint32_t kObjectActInsideIfFlags = 0x400;
constexpr std::uint32_t kObjectMailMessage = 0x1000;
constexpr std::uint32_t kObjectKeepSample = 0x8000;
constexpr std::uint32_t kObjectNoSample = 0x10000;
constexpr std::uint32_t kObjectClientToken = 0x20000;

// State.
constexpr std::uint32_t kStateInfected = 0x1;
constexpr std::uint32_t kStateContainsInfected = 0x2;
constexpr std::uint32_t kStateIncomplete = 0x8;
constexpr std::uint32_t kStateKeepTempCopy = 0x10;
constexpr std::uint32_t kStateRebuildArchive = 0x20;
constexpr std::uint32_t kStateGraded = 0x40;
constexpr std::uint32_t kStateGradedAdvice = 0x80;
constexpr std::uint32_t kStateAskUser = 0x100;
constexpr std::uint32_t kStateEngineFault = 0x200;
constexpr std::uint32_t kStateQuarantined = 0x400;
constexpr std::uint32_t kStateDeletedInArchive = 0x1000;
constexpr std::uint32_t kStateDetection = 0x2001;  // set together on every detection
constexpr std::uint32_t kStateSampleSent = 0x4000;
constexpr std::uint32_t kStateNoMoreSubmission = 0x8000;

constexpr std::uint32_t kObjectExtensionChars = 10;
constexpr std::uint32_t kObjectEngineTextSize = 200;

#pragma pack(push, 1)
struct ObjectRecord {
  std::uint32_t session;  // token of the ScanSession (SessionFromToken)
  std::uint32_t report_type;
  std::uint32_t report_code;
  std::int32_t result_index;
  GuestAddress display_name;
  GuestAddress path;
  GuestAddress saved_path;
  GuestAddress infection;
  std::uint32_t report_value;
  std::uint8_t unused36[4];
  std::uint32_t level;
  GuestAddress parent;
  std::uint32_t archive_handle;
  GuestAddress temp_files;
  std::uint32_t allowed_actions;
  std::uint8_t unused60[4];
  std::int32_t kind;
  std::uint32_t actions;
  GuestAddress container_name;
  GuestAddress container_type_text;
  char16_t extension[11];
  std::uint8_t unused102[2];
  std::uint32_t options;
  std::uint32_t depth;
  std::uint32_t state;
  std::uint32_t counted;
  std::uint32_t sector_kind;
  std::uint32_t drive;
  std::int32_t head;
  std::int32_t cylinder;
  std::int32_t sector;
  std::int32_t location[3];
  std::uint32_t memory_flag;
  std::uint32_t memory_address;
  std::uint32_t memory_size;
  std::uint32_t container_bits;
  std::uint32_t container_word;
  char packer_name[kObjectEngineTextSize];
  char container_type_name[kObjectEngineTextSize];
  std::uint32_t zeroed572[2];
  std::uint32_t target_number;  // target number + 1
  std::uint32_t item_word;
  GuestAddress mail_text;
  GuestAddress parent_mail_text;
  GuestAddress sample;
  std::uint32_t sample_size;
  GuestAddress sample_key;
};
#pragma pack(pop)
static_assert(sizeof(ObjectRecord) == 608);
static_assert(offsetof(ObjectRecord, kind) == 64);
static_assert(offsetof(ObjectRecord, extension) == 80);
static_assert(offsetof(ObjectRecord, options) == 104);
static_assert(offsetof(ObjectRecord, memory_flag) == 152);
static_assert(offsetof(ObjectRecord, packer_name) == 172);
static_assert(offsetof(ObjectRecord, container_type_name) == 372);
static_assert(offsetof(ObjectRecord, target_number) == 580);
static_assert(offsetof(ObjectRecord, sample_key) == 604);

struct ScanSession;

// The 32-bit value that stands for a session wherever a record or the engine
// holds it (ObjectRecord::session, interface field 115). Assigned on first
// use and kept in ScanSession::engine_token; ForgetSessionToken when the
// session ends.
std::uint32_t SessionToken(ScanSession* session);
ScanSession* SessionFromToken(std::uint32_t token);
void ForgetSessionToken(ScanSession* session);

// Records and texts in guest memory. NewObjectRecord gives a zeroed record
// (null when the space is exhausted).
ObjectRecord* NewObjectRecord();
void FreeObjectRecord(ObjectRecord* record);
GuestAddress GuestAddressOf(const void* host);
ObjectRecord* ObjectAt(GuestAddress address);
// The UTF-16 text at `address`, or null when the address is 0 or the text is
// not terminated inside the guest space.
const char16_t* GuestText(GuestAddress address);
// The same for 8-bit texts.
const char* GuestAnsiText(GuestAddress address);
// A guest copy of a text (0 when memory runs out); FreeGuestBlock releases it.
GuestAddress NewGuestText(const char16_t* text);
void FreeGuestBlock(GuestAddress address);

}  // namespace orvex
