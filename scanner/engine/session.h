// One loaded main engine and everything the scanner keeps for scanning
// through it. The record is plain data: ClearSession zeroes it whole.
#pragma once

#include <cstdint>

#include "common/extension_model.h"
#include "common/scan_settings.h"
#include "scanner/engine/host_handles.h"
#include "scanner/engine/module_loader.h"

namespace orvex {

struct ObjectRecord;
struct ArchiveModule;  // the archive module's record, with its own loaded flag
struct RelayModule;    // the sample-submission module's record

// Outcome flags the pipeline ORs in while it scans.
constexpr std::uint32_t kOutcomeNotReadable = 0x08;
constexpr std::uint32_t kOutcomeEngineFault = 0x20;
constexpr std::uint32_t kOutcomeEngineFlag = 0x40;

// Last-open statuses.
constexpr std::uint32_t kOpenStatusOther = 0;
constexpr std::uint32_t kOpenStatusSharing = 1;
constexpr std::uint32_t kOpenStatusDeniedReadOnly = 2;
constexpr std::uint32_t kOpenStatusDeniedReadWrite = 4;
constexpr std::uint32_t kOpenStatusOpened = 101;

// Stream-check word.
constexpr std::uint32_t kStreamCheckAsk = 0x1;
constexpr std::uint32_t kStreamCheckFound = 0x2;

constexpr std::uint32_t kEngineNameSize = 200;

// Returns the index of the result item it made for the report.
using ReportCallback = int (*)(void* context, ObjectRecord* object);
using UiCallback = std::uint32_t (*)(void* context, std::uint32_t command, ObjectRecord* object,
                                     std::uintptr_t argument);
using EntryHook = void (*)(void* context, ObjectRecord* object);
struct ScanSession;
// Told about every result item of an object (the session holds its context).
using ResultLineCallback = void (*)(ScanSession* session, std::int32_t item_index);

struct EngineResult {
  std::uint8_t flags;      // interface field 69
  std::uint8_t byte2;      // field 67
  std::uint8_t container;  // field 85
  std::uint32_t word;      // field 79
  char name[kEngineNameSize];
  char second_name[kEngineNameSize];
};

struct ScanSession {
  EngineModule engine;
  ArchiveModule* archive;
  RelayModule* relay;

  // Engine lock. The scanner attaches no instance pool.
  void* instance_pool;
  std::uint32_t pool_slot;
  std::uint32_t lock_depth;
  std::uint32_t archive_lock_depth;
  SharedModule* shared_archive;
  std::uint32_t engine_loaded;

  std::uint32_t outcome_flags;
  ReportCallback report_callback;
  void* report_context;
  std::uint32_t acting;
  ScanSettings settings;
  std::uint32_t counters[4];  // detections, scanned, two counted by the actions

  UiCallback ui_callback;
  EntryHook entry_hook;
  void* ui_context;
  std::uint32_t stop;

  std::uint32_t last_open_read_only;
  std::uint32_t last_open_read_write;
  std::uint32_t last_open;
  std::uint32_t last_sector_status;
  HandleBlock first_block;
  std::uint32_t next_handle_id;  // engine ids of host handles
  std::uint32_t stream_check;

  ExtensionFilter filter;
  const ExtensionFilter* shared_filter;  // copied instead of building one; none in the scanner

  ResultLineCallback result_callback;
  void* result_context;
  std::uint32_t ui_flags;
  ObjectRecord* current_object;
  std::uint32_t result_text_mode;
  EngineResult latest;

  std::uint32_t client_process_id;
  std::uint32_t client_thread_id;

  std::uint32_t engine_token;  // the 32-bit value the engine passes back to the host callbacks
};

}  // namespace orvex
