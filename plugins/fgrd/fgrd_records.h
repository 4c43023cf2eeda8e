// What the file monitor and its driver exchange: the device-control codes
// and their buffers, the driver's event and statistics records, the port
// request, and the module's queue record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ports.h"
#include "platform/wintypes.h"

namespace orvex::fgrd {

using win::DWORD;
using win::WCHAR;

constexpr DWORD FGRD_IOCTL_FETCH_EVENT = 0x88770004;
constexpr DWORD FGRD_IOCTL_ACK_EVENT = 0x88770008;
constexpr DWORD FGRD_IOCTL_STATISTICS = 0x8877000C;
constexpr DWORD FGRD_IOCTL_APPLY_SETTINGS = 0x88770010;
constexpr DWORD FGRD_IOCTL_CHECK_FLOPPY = 0x88770014;
constexpr DWORD FGRD_IOCTL_UPDATE_NOTICE = 0x88770020;
constexpr DWORD FGRD_IOCTL_PREPARE_STOP = 0x88770024;
constexpr DWORD FGRD_IOCTL_WAIT = 0x88770028;
constexpr DWORD FGRD_IOCTL_DETACH = 0x8877002C;
constexpr DWORD FGRD_IOCTL_GET_NAME = 0x88770030;
constexpr DWORD FGRD_IOCTL_RELEASE = 0x88770034;

// Event kinds.
constexpr std::uint8_t kEventOpen = 0;
constexpr std::uint8_t kEventExecute = 1;
constexpr std::uint8_t kEventRename = 2;
constexpr std::uint8_t kEventCreate = 3;
constexpr std::uint8_t kEventFloppyBoot = 4;
constexpr std::uint8_t kEventCreateOther = 6;

// Report kinds of a queue record.
constexpr std::uint32_t kReportEvent = 1;
constexpr std::uint32_t kReportFloppyAtShutdown = 2;
constexpr std::uint32_t kReportCreated = 3;
constexpr std::uint32_t kReportCreatedOther = 4;

// Path flags.
constexpr std::uint8_t kPathNetwork = 1;
constexpr std::uint8_t kPathRedirectorPrefix = 2;

constexpr int kDevicePathChars = 500;
constexpr int kImagePathChars = 501;

#pragma pack(push, 1)
struct FgrdDriverEvent {
  std::uint8_t kind;
  std::uint8_t infected;  // in a floppy answer also: another answer follows
  WCHAR path[kDevicePathChars];  // kind 4: the first u32 is the drive number
  char infiltration[200];
  std::uint8_t cleaning_code;  // 17, 18, 19, 23 or other
  std::uint8_t finished_report;
  std::uint8_t finding_flags;
  std::uint32_t virus_type_flags;
  std::uint32_t process_id;
  std::uint64_t time;  // 100 ns units
  std::uint32_t passed_value;
  std::uint32_t volume_offset;  // characters
  std::uint8_t path_flags;
  std::uint32_t check_key_flags;
  WCHAR check_key[80];
};
#pragma pack(pop)
static_assert(sizeof(FgrdDriverEvent) == 1394);
static_assert(offsetof(FgrdDriverEvent, infiltration) == 1002);
static_assert(offsetof(FgrdDriverEvent, cleaning_code) == 1202);
static_assert(offsetof(FgrdDriverEvent, virus_type_flags) == 1205);
static_assert(offsetof(FgrdDriverEvent, time) == 1213);
static_assert(offsetof(FgrdDriverEvent, volume_offset) == 1225);
static_assert(offsetof(FgrdDriverEvent, path_flags) == 1229);
static_assert(offsetof(FgrdDriverEvent, check_key_flags) == 1230);
static_assert(offsetof(FgrdDriverEvent, check_key) == 1234);

// FGRD_IOCTL_FETCH_EVENT's answer.
#pragma pack(push, 1)
struct FgrdFetchReply {
  std::uint32_t key;  // 0: no event
  FgrdDriverEvent event;
};
#pragma pack(pop)
static_assert(sizeof(FgrdFetchReply) == 1398);

struct FgrdDriverStatistics {
  std::uint32_t scanned;
  std::uint32_t infected;
  std::uint32_t cleaned;
  char version[100];
  std::uint32_t changes;
  WCHAR last_path[kDevicePathChars];
};
static_assert(sizeof(FgrdDriverStatistics) == 1116);
static_assert(offsetof(FgrdDriverStatistics, changes) == 112);
static_assert(offsetof(FgrdDriverStatistics, last_path) == 116);

// FGRD_IOCTL_CHECK_FLOPPY's input: byte 0, the drive number, zeros.
#pragma pack(push, 1)
struct FgrdFloppyRequest {
  std::uint8_t zero;
  std::uint32_t drive;
  std::uint8_t rest[997];
};
#pragma pack(pop)
static_assert(sizeof(FgrdFloppyRequest) == 1002);

// FGRD_IOCTL_GET_NAME's answer.
constexpr std::size_t kNameBufferSize = 1025;

constexpr std::uint32_t kPortCommandScan = 1;
constexpr std::uint32_t kPortCommandStop = 2;
constexpr std::uint8_t kNameInline = 1;
constexpr std::uint8_t kNamePacked = 2;
constexpr std::size_t kPortMessageSize = 284;
constexpr std::size_t kPortNameOffset = 43;

#pragma pack(push, 1)
struct FgrdPortRequest {
  win::PORT_MESSAGE head;
  std::uint32_t command;  // the reply's verdict: 0 allow, 1 deny
  std::uint8_t name_flags;
  std::uint32_t process_id;
  std::uint8_t kind;
  std::uint32_t unused;
  std::uint16_t name_length;  // characters
  std::uint16_t volume_offset;
  std::uint8_t path_flags;
  std::uint8_t name[kPortMessageSize - kPortNameOffset];
};
#pragma pack(pop)
static_assert(sizeof(win::PORT_MESSAGE) == 24);
static_assert(sizeof(FgrdPortRequest) == kPortMessageSize);
static_assert(offsetof(FgrdPortRequest, command) == 24);
static_assert(offsetof(FgrdPortRequest, process_id) == 29);
static_assert(offsetof(FgrdPortRequest, kind) == 33);
static_assert(offsetof(FgrdPortRequest, name_length) == 38);
static_assert(offsetof(FgrdPortRequest, path_flags) == 42);
static_assert(offsetof(FgrdPortRequest, name) == kPortNameOffset);

// The queue record.
#pragma pack(push, 1)
struct FgrdEvent {
  std::uint32_t report_kind;
  FgrdDriverEvent event;
  WCHAR image_path[kImagePathChars];
  char name[84];  // the host's name for the check key
};
#pragma pack(pop)
static_assert(sizeof(FgrdEvent) == 2484);
static_assert(offsetof(FgrdEvent, image_path) == 1398);
static_assert(offsetof(FgrdEvent, name) == 2400);

// A port request's name decoded: at most `capacity` - 1 characters and a
// terminator into `out`. `length` characters are read from `bytes`, never
// past `room` bytes; packed when `packed` (a non-zero byte is that
// character, a zero byte is followed by the character as u16). Returns the
// characters written.
int DecodePortName(const std::uint8_t* bytes, std::size_t room, std::size_t length, bool packed, WCHAR* out,
                   int capacity);

}  // namespace orvex::fgrd
