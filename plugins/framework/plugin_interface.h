// What a kernel-side plug-in and the kernel service that loads it agree on:
// the two exports, the framework's control codes, the host codes of the
// host callback and the records that pass with them.
//
// The plug-in runs in the service's process, so the records here hold real
// pointers: on x86_64 each pointer widens to 8 bytes in its own place and
// the records are asserted for both widths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/module_object.h"
#include "common/result_records.h"
#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

// ---- Exports -----------------------------------------------------------------

// Ordinal 1, `OrvexIoctl`: module id, client process id, client thread id,
// control code, input, input length, output, output length, result word.
inline constexpr char kOrvexIoctlExport[] = "OrvexIoctl";
inline constexpr unsigned kOrvexIoctlOrdinal = 1;
// Ordinal 2, `exeProc`: set-up action, path of the setup document (UTF-16,
// at most 260 characters are used). 107 when the document cannot be opened
// for the module, else the module's set-up result.
inline constexpr char kExeProcExport[] = "exeProc";
inline constexpr unsigned kExeProcOrdinal = 2;
using ExeProcFn = DWORD(ORVEX_STDCALL*)(DWORD action, const WCHAR* setup_document);

// The host callback handed over with MOD_INIT has the entry's shape.
using ServiceHostCallback = OrvexIoctlFn;

// Set-up actions of `exeProc`.
constexpr DWORD SETUP_MIGRATE = 0;
constexpr DWORD SETUP_NONE = 1;
constexpr DWORD SETUP_GATHER = 2;
constexpr DWORD SETUP_INSTALL = 3;
constexpr DWORD SETUP_CLEANUP = 4;
constexpr DWORD SETUP_ROLLBACK = 5;
constexpr DWORD SETUP_UNINSTALL = 6;
constexpr DWORD kSetupNoDocument = 107;

// ---- Control codes ---------------------------------------------------------------

// Codes above 0xFFFF and below 0x1FFFF belong to the framework, codes above
// 0x2FFFF and below 0x3FFFF to the module; every other code answers 7.
constexpr DWORD MOD_QUERY = 0x10000;             // res = 1
constexpr DWORD MOD_INIT = 0x10001;              // in = the host callback itself, length sizeof it
constexpr DWORD MOD_REQUEST_STOP = 0x10002;
constexpr DWORD MOD_UNINIT = 0x10003;            // in: u32 time-out in ms
constexpr DWORD MOD_START = 0x10004;
constexpr DWORD MOD_REFRESH = 0x10005;           // in: u32 signature-database version
constexpr DWORD MOD_ENABLE = 0x10006;            // in: u32 enable, u32 second word
constexpr DWORD MOD_QUERY_OPTION = 0x10007;      // in: u32 query
constexpr DWORD MOD_GET_STATE = 0x10008;         // res = state
constexpr DWORD MOD_RUN_NOW = 0x10009;           // in: u32 panel button index
constexpr DWORD MOD_GET_INFO = 0x1000A;          // out: ModuleInfoBlock
constexpr DWORD MOD_GET_TEXT = 0x1000B;          // in: u32 kind; out: GetTextReply
constexpr DWORD MOD_RUN_TASK = 0x1000C;          // in: RunTaskInput, then the task document
constexpr DWORD MOD_REFRESH2 = 0x1000D;          // in: u32 flags
constexpr DWORD MOD_QUERY_SHUTDOWN = 0x1000E;    // in: u32; res
constexpr DWORD MOD_QUERY_VALUE = 0x1000F;       // in: QueryValueInput then the data; res
constexpr DWORD MOD_COMM_ITEM = 0x10010;         // in: message document; out: the answer; res
constexpr DWORD MOD_NOTIFY = 0x10011;            // in: u32
constexpr DWORD MOD_GET_SETTINGS = 0x10012;      // in: GetSettingsInput; out: settings document
constexpr DWORD MOD_SET_SETTINGS = 0x10013;      // in: SetSettingsInput, then the document
constexpr DWORD MOD_SETTINGS_CHANGED = 0x10014;
constexpr DWORD MOD_GET_INFO2 = 0x10015;         // out: ModuleInfoBlock of the plug-in file
constexpr DWORD MOD_EXPORT_SETTINGS = 0x10016;   // in: ExportSettingsInput; out: document
constexpr DWORD MOD_IMPORT_SETTINGS = 0x10017;   // in: ImportSettingsInput, then the document

constexpr bool IsFrameworkCode(DWORD code) { return code > 0xFFFF && code < 0x1FFFF; }
constexpr bool IsModuleCode(DWORD code) { return code > 0x2FFFF && code < 0x3FFFF; }

// The MOD_INIT reply: {8, size of the status block the module publishes
// with HOST_PUBLISH_STATUS}.
struct InitReply {
  std::uint32_t size;
  std::uint32_t status_block_size;
};
static_assert(sizeof(InitReply) == 8);

// The head of the MOD_GET_TEXT reply; the UTF-16 text follows at byte 12.
struct GetTextReply {
  std::uint32_t head_size;  // 12
  std::uint32_t value;      // set by the module
  std::uint32_t text_offset;  // 12
};
static_assert(sizeof(GetTextReply) == 12);
constexpr std::uint32_t kGetTextMinOutput = 14;  // the head and a terminator

// Input records. Offsets count from the start of the input.
struct RunTaskInput {
  std::uint32_t word0;  // not read
  std::uint32_t action;
  std::uint32_t word2;  // passed on
  std::uint32_t text_offset;
  std::uint32_t text_length;  // 0: no document
  std::uint32_t word5;  // passed on
};
static_assert(sizeof(RunTaskInput) == 24);

struct QueryValueInput {
  std::uint32_t word0;  // not read
  std::uint32_t offset_a;
  std::uint32_t offset_b;
  std::uint32_t word3;
  std::uint32_t word4;
};
static_assert(sizeof(QueryValueInput) == 20);

constexpr int kProfileNameChars = 64;

struct GetSettingsInput {
  std::uint32_t word0;         // not read
  std::uint32_t settings_key;  // the profile's "Settings" key, opened by the host (HKEY)
  WCHAR profile[kProfileNameChars];
};
static_assert(sizeof(GetSettingsInput) == 136);

struct SetSettingsInput {
  std::uint32_t word0;
  std::uint32_t settings_key;
  WCHAR profile[kProfileNameChars];
  std::uint32_t text_offset;
  std::uint32_t text_length;
};
static_assert(sizeof(SetSettingsInput) == 144);
static_assert(offsetof(SetSettingsInput, text_offset) == 34 * 4);

struct ExportSettingsInput {
  std::uint32_t word0;
  std::uint32_t flags;
};
static_assert(sizeof(ExportSettingsInput) == 8);

struct ImportSettingsInput {
  std::uint32_t word0;
  std::uint32_t flags;
  std::uint32_t text_offset;
  std::uint32_t text_length;
};
static_assert(sizeof(ImportSettingsInput) == 16);

// ---- Host codes ------------------------------------------------------------------

// Codes a plug-in sends through its ServiceHostCallback ("in", "out" and
// "res" as in the entry's shape).
constexpr DWORD HOST_STATE_CHANGED = 1;       // in {u32 1}
constexpr DWORD HOST_MESSAGE = 2;             // in HostMessageBlock; res = answer (6 yes)
constexpr DWORD HOST_REPORT_RESULTS = 3;      // in HostReportBlock; res
constexpr DWORD HOST_STATUS_TEXT = 4;         // in UTF-16 text with terminator, length in bytes
constexpr DWORD HOST_SCAN_OBJECT = 5;         // in ScanObjectRequest; res = scan result
constexpr DWORD HOST_RELEASE = 7;             // in {pointer}: a string list the host handed out
constexpr DWORD HOST_ENGINE_INFO = 8;         // out EngineInfo
constexpr DWORD HOST_COUNTERS = 12;           // out HostCounters
constexpr DWORD HOST_PUBLISH_STATUS = 13;     // in the status block (size from the MOD_INIT reply)
constexpr DWORD HOST_OPTION = 16;             // in HostOptionHead then data; out optional; res
constexpr DWORD HOST_MODULE_LIST = 23;        // out the caller's buffer; 5 when too small
constexpr DWORD HOST_OPEN_PROFILE_KEY = 25;   // in HostProfileKeyRequest; res = HKEY
constexpr DWORD HOST_BALLOON = 33;            // in HostBalloonRequest
constexpr DWORD HOST_STATISTICS = 42;         // in HostStatistics
constexpr DWORD HOST_RELAY = 43;              // in relay data; out the reply buffer
constexpr DWORD HOST_EVENT_RECORDS = 44;      // in {u32 count, HostRecordTag[count]} data; out HostEventReply
constexpr DWORD HOST_NAMED_RECORDS = 45;      // in HostNamedRecordsHead, HostRecordTag[count], data
constexpr DWORD HOST_NAMED_VALUE = 46;        // in HostNamedValueRequest; res
constexpr DWORD HOST_TO_CONTROL_CENTRE = 48;  // in HostControlCentreHead then data
constexpr DWORD HOST_MODAL_BEGIN = 49;
constexpr DWORD HOST_MODAL_END = 50;
constexpr DWORD HOST_UPDATE_DONE = 0xF000;    // in {u32 done-word}: an update run ended
// Bits of the update's done-word.
constexpr DWORD kUpdateEnginesInstalled = 0x1;
constexpr DWORD kUpdatePackageDownloaded = 0x4;

constexpr DWORD kAnswerYes = 6;

// Kinds of HOST_MESSAGE.
constexpr DWORD kMessageInformation = 1;
constexpr DWORD kMessageAskUser = 2;  // a box before the client session's user; answered
constexpr DWORD kMessageScannerNotice = 5;
constexpr DWORD kMessageWarning = 9;
constexpr DWORD kMessageError = 0xD;
constexpr DWORD kMessageScheduledScanEnd = 0x82;

// HOST_MESSAGE's input.
struct HostMessageBlock {
  const WCHAR* text;
  std::uint32_t style;  // message-box style flags
  std::uint32_t assumed_answer;
  std::uint32_t kind;
};
static_assert(sizeof(HostMessageBlock) == (sizeof(void*) == 8 ? 24 : 16));
static_assert(offsetof(HostMessageBlock, style) == sizeof(void*));

// HOST_REPORT_RESULTS' input.
struct HostReportBlock {
  const ResultItem* items;
  std::uint32_t count;
  std::uint32_t report_kind;  // 10 scan module, 14 store monitor
  std::uint32_t word3;
  std::uint32_t word4;
  std::uint32_t zero;
};
static_assert(sizeof(HostReportBlock) == (sizeof(void*) == 8 ? 32 : 24));

// HOST_SCAN_OBJECT's input; the host fills the words the out pointers name.
struct ScanObjectRequest {
  const WCHAR* object_name;
  const WCHAR* display_name;
  std::uint32_t kind_a;
  std::uint32_t kind_b;
  std::uint32_t word16;
  std::uint32_t options;
  std::uint32_t word24;
  std::uint32_t word28;
  std::uint32_t param_a;
  std::uint32_t param_b;
  std::uint32_t word40;
  void** result_block;          // receives a pointer to a ResultBlock
  void* context;                // the caller's context word
  std::uint32_t* result_flags;  // kScanFound, kScanCleaned, ...
  void** string_list;           // receives a host-owned string list (give back with HOST_RELEASE)
  void** string_list2;
  WCHAR* wide_text;             // a UTF-16 buffer the host fills
  char* narrow_text;            // an 8-bit buffer the host fills
  std::uint32_t word72;
  std::uint32_t word76;
  std::uint32_t word80;
};
static_assert(sizeof(ScanObjectRequest) == (sizeof(void*) == 8 ? 128 : 84));
static_assert(sizeof(void*) != 4 || offsetof(ScanObjectRequest, result_block) == 44);
static_assert(sizeof(void*) != 4 || offsetof(ScanObjectRequest, word72) == 72);

// Result flags of a ScanObjectRequest.
constexpr std::uint32_t kScanCanClean = 0x80;
constexpr std::uint32_t kScanCleaned = 0x1000;
constexpr std::uint32_t kScanFound = 0x2000;
constexpr std::uint32_t kScanCheckKey = 0x4000;
constexpr std::uint32_t kScanKeptFlags = 0xC000;
constexpr std::uint32_t kScanCountedFlags = 0x3003;

// HOST_ENGINE_INFO's answer.
struct EngineInfo {
  std::uint32_t version;  // signature-database version number
  std::uint32_t word1;
  std::uint32_t word2;
  WCHAR version_text[64];
};
static_assert(sizeof(EngineInfo) == 140);

// HOST_COUNTERS' answer.
struct HostCounters {
  std::uint32_t infected;
  std::uint32_t scanned;
  std::uint32_t cleaned;
  std::uint32_t word3;
};
static_assert(sizeof(HostCounters) == 16);

// HOST_OPTION's head; the data follows at byte 144 (below 513 bytes).
struct HostOptionHead {
  std::uint32_t size;  // 144
  std::uint32_t option_id;
  std::uint32_t data_offset;  // 144
  std::uint32_t data_length;
  WCHAR name[64];  // empty when none
};
static_assert(sizeof(HostOptionHead) == 144);
constexpr std::uint32_t kHostOptionMaxData = 512;

// HOST_OPEN_PROFILE_KEY's input.
struct HostProfileKeyRequest {
  std::uint32_t size;  // 140
  std::uint32_t word1;
  std::uint32_t word2;
  WCHAR name[64];
};
static_assert(sizeof(HostProfileKeyRequest) == 140);

// HOST_BALLOON's input.
struct HostBalloonRequest {
  std::uint32_t size;  // 268
  std::uint32_t kind;
  std::uint32_t display_ms;
  WCHAR text[128];
};
static_assert(sizeof(HostBalloonRequest) == 268);

// HOST_STATISTICS' input.
struct HostStatistics {
  std::uint32_t scanned;  // objects scanned since the last report
  std::uint32_t zero;
};
static_assert(sizeof(HostStatistics) == 8);

// One entry of the tag tables of HOST_EVENT_RECORDS and HOST_NAMED_RECORDS;
// the offset counts from the start of the input.
struct HostRecordTag {
  std::uint32_t tag;
  std::uint32_t length;
  std::uint32_t offset;
};
static_assert(sizeof(HostRecordTag) == 12);

struct HostEventReply {
  std::uint32_t words[3];
  char text[80];
};
static_assert(sizeof(HostEventReply) == 92);

struct HostNamedRecordsHead {
  char name[80];
  std::uint32_t count;
};
static_assert(sizeof(HostNamedRecordsHead) == 84);

#pragma pack(push, 1)
struct HostNamedValueRequest {
  char name[81];
  std::uint32_t value;
};
#pragma pack(pop)
static_assert(sizeof(HostNamedValueRequest) == 85);

// HOST_TO_CONTROL_CENTRE's head; the data follows.
struct HostControlCentreHead {
  std::uint32_t word0;  // 4
  std::uint32_t module_id;
  std::uint32_t command;
  std::uint32_t word3;  // 4
  std::uint32_t data_length;
};
static_assert(sizeof(HostControlCentreHead) == 20);

}  // namespace orvex
