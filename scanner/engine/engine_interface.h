// The binary interface with the engine modules: the main engine's interface
// block, the entry-block header of the archive and sample-submission
// modules, the engine command numbers and the blocks those commands take.
// Byte-packed, little-endian; every pointer is a 32-bit guest address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/enginecpu/guest_space.h"

namespace orvex {

using enginecpu::GuestAddress;

constexpr std::uint32_t kHostCallbackCount = 13;

#pragma pack(push, 1)

// The main engine's interface block. It belongs to the engine; the host
// writes the object, settings, session and callback fields.
struct EngineInterface {
  std::uint8_t form;           // 0 object by path, 1 sector object
  GuestAddress path;           // UTF-16, engine path form
  GuestAddress extension;      // at most 10 8-bit characters and a zero byte
  std::uint8_t sector_kind;    // 0 master boot record, 1 boot sector
  std::uint8_t sector_zero;    // always 0
  GuestAddress sector_buffer;  // the engine's 512-byte buffer
  std::uint32_t drive;
  std::uint32_t cylinder;
  std::uint32_t head;
  std::uint32_t sector;
  std::uint32_t location[3];  // -1 each
  std::uint8_t unused43[8];
  std::uint8_t signatures;    // 51
  std::uint8_t heuristics;    // 52: 0 off, else sensitivity + 1
  std::uint8_t runtime_packers;  // 53
  std::uint32_t option_bits;  // 54
  std::uint8_t call_mode;     // 58: 1 scan, 2 clean
  std::uint8_t unused59[8];
  std::uint8_t result_byte2;  // 67
  std::uint8_t memory_infected;  // 68 (command 5)
  std::uint8_t result_flags;  // 69; bits 3-4 = a second name is given
  std::uint8_t unused70;
  GuestAddress name;          // 71, 8-bit
  GuestAddress second_name;   // 75, 8-bit
  std::uint32_t result_word;  // 79
  std::uint8_t unused83;
  std::uint8_t verdict_class;  // 84: high nibble 1 = graded, level in the low nibble
  std::uint8_t container;      // 85
  std::uint8_t unused86[21];
  std::uint16_t session_bound;  // 107
  std::uint8_t unused109[6];
  std::uint32_t session;       // 115: token passed back to every host callback
  std::uint8_t unused119[28];
  GuestAddress scan_entry;      // 147: (0) -> non-zero for a detection
  GuestAddress recovery_entry;  // 151: () after a fault
  GuestAddress command_entry;   // 155: (command, in, out) -> -1 on failure
  GuestAddress callbacks[kHostCallbackCount];  // 159-207
};

// Shared head of the archive and sample-submission modules' entry blocks.
struct EntryBlockHeader {
  std::uint16_t magic;
  std::uint16_t version;
  GuestAddress host_callback;  // written by the host: (command, argument block) -> result
  GuestAddress module_entry;   // (command, argument block) -> 1 when handled
  GuestAddress context;        // archive module: the object record of the call
};

// Command 1: the engine's default extensions, ended by a null name.
struct EngineDefaultExtension {
  GuestAddress name;  // 8-bit
  std::uint32_t groups;
};

// Command 5: a memory block to scan.
struct EngineMemoryBlock {
  GuestAddress address;
  std::uint32_t size;
  std::uint8_t zero;
};

// Command 6: container type of the object just scanned.
struct EngineContainerType {
  std::uint32_t type_bits;
  std::uint32_t second_word;
};

// Command 10: advanced heuristics on or off.
struct EngineAdvancedHeuristics {
  char tag[2];  // "NC"
  std::uint16_t one;
  std::uint32_t value;
};

// Command 18: the options push.
struct EngineOptions {
  std::uint32_t adware;
  std::uint32_t unsafe_applications;
  std::uint32_t self_extractors;
  std::uint32_t self_extractor_limit_on;
  std::uint32_t self_extractor_limit;
};

constexpr std::uint32_t kKindChainMax = 16;

// Command 20: the kind chain of the object about to be scanned.
struct EngineKindChain {
  std::uint32_t zero;
  GuestAddress display_name;  // UTF-16
  std::uint8_t one;
  std::uint8_t filler[3];
  std::uint32_t count;
  std::uint8_t kinds[kKindChainMax];  // the object's own first, then up the parents
  std::uint32_t last_one;
};

#pragma pack(pop)

static_assert(sizeof(EngineInterface) == 211);
static_assert(offsetof(EngineInterface, path) == 1);
static_assert(offsetof(EngineInterface, extension) == 5);
static_assert(offsetof(EngineInterface, sector_kind) == 9);
static_assert(offsetof(EngineInterface, sector_buffer) == 11);
static_assert(offsetof(EngineInterface, drive) == 15);
static_assert(offsetof(EngineInterface, cylinder) == 19);
static_assert(offsetof(EngineInterface, head) == 23);
static_assert(offsetof(EngineInterface, sector) == 27);
static_assert(offsetof(EngineInterface, location) == 31);
static_assert(offsetof(EngineInterface, signatures) == 51);
static_assert(offsetof(EngineInterface, heuristics) == 52);
static_assert(offsetof(EngineInterface, runtime_packers) == 53);
static_assert(offsetof(EngineInterface, option_bits) == 54);
static_assert(offsetof(EngineInterface, call_mode) == 58);
static_assert(offsetof(EngineInterface, result_byte2) == 67);
static_assert(offsetof(EngineInterface, memory_infected) == 68);
static_assert(offsetof(EngineInterface, result_flags) == 69);
static_assert(offsetof(EngineInterface, name) == 71);
static_assert(offsetof(EngineInterface, second_name) == 75);
static_assert(offsetof(EngineInterface, result_word) == 79);
static_assert(offsetof(EngineInterface, verdict_class) == 84);
static_assert(offsetof(EngineInterface, container) == 85);
static_assert(offsetof(EngineInterface, session_bound) == 107);
static_assert(offsetof(EngineInterface, session) == 115);
static_assert(offsetof(EngineInterface, scan_entry) == 147);
static_assert(offsetof(EngineInterface, recovery_entry) == 151);
static_assert(offsetof(EngineInterface, command_entry) == 155);
static_assert(offsetof(EngineInterface, callbacks) == 159);
static_assert(sizeof(EntryBlockHeader) == 16);
static_assert(sizeof(EngineDefaultExtension) == 8);
static_assert(sizeof(EngineMemoryBlock) == 9);
static_assert(sizeof(EngineContainerType) == 8);
static_assert(sizeof(EngineAdvancedHeuristics) == 8);
static_assert(sizeof(EngineOptions) == 20);
static_assert(sizeof(EngineKindChain) == 36);
static_assert(offsetof(EngineKindChain, count) == 12);
static_assert(offsetof(EngineKindChain, kinds) == 16);

// Object forms and call modes.
constexpr std::uint8_t kFormPath = 0;
constexpr std::uint8_t kFormSector = 1;
constexpr std::uint8_t kCallModeScan = 1;
constexpr std::uint8_t kCallModeClean = 2;

// Result flags with a second name; verdict class of a graded detection.
constexpr std::uint8_t kResultSecondName = 0x18;
constexpr std::uint8_t kVerdictGraded = 0x1;

// Entry-block magics and version.
constexpr std::uint16_t kArchiveMagic = 0x5241;  // "AR"
constexpr std::uint16_t kRelayMagic = 0x4348;
constexpr std::uint16_t kEntryBlockVersion = 1;

// Entry-block module entry commands.
constexpr std::uint32_t kEntryStart = 0;
constexpr std::uint32_t kEntryStop = 1;

// Engine commands.
constexpr std::uint32_t kCmdDefaultExtensions = 1;
constexpr std::uint32_t kCmdCapability = 4;
constexpr std::uint32_t kCmdScanMemory = 5;
constexpr std::uint32_t kCmdContainerType = 6;
constexpr std::uint32_t kCmdContainerName = 7;
constexpr std::uint32_t kCmdRegisterExtensionModule = 9;
constexpr std::uint32_t kCmdAdvancedHeuristics = 10;
constexpr std::uint32_t kCmdInitialise = 11;
constexpr std::uint32_t kCmdShutDown = 12;
constexpr std::uint32_t kCmdValidate = 15;
constexpr std::uint32_t kCmdSampleSize = 16;
constexpr std::uint32_t kCmdSampleData = 17;
constexpr std::uint32_t kCmdOptions = 18;
constexpr std::uint32_t kCmdKindChain = 20;

constexpr std::int32_t kCommandFailed = -1;

}  // namespace orvex
