// The boot-record scan: the master boot record of every hard disk, the boot
// sector of each disk's first active partition and the boot sectors of the
// floppy drives A: and B:, and the rewrite of an infected floppy boot sector
// with a clean boot program.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;

#pragma pack(push, 1)
// One of the four entries of a master boot record's partition table.
struct PartitionEntry {
  std::uint8_t boot_flag;  // 0x80 active
  std::uint8_t first_chs[3];
  std::uint8_t type;
  std::uint8_t last_chs[3];
  std::uint32_t first_sector;  // LBA
  std::uint32_t sector_count;
};
#pragma pack(pop)
static_assert(sizeof(PartitionEntry) == 16);

constexpr std::uint32_t kPartitionTableOffset = 446;
constexpr int kPartitionEntries = 4;
constexpr std::uint8_t kActivePartition = 0x80;

// Sizes of the floppy rewrite.
constexpr std::uint32_t kBootProgramOffset = 62;
constexpr std::uint32_t kBootProgramSize = 450;
constexpr std::uint32_t kFloppyBufferSize = 10272;
constexpr std::uint32_t kMaxRootEntriesCleared = 320;

// Report codes of the sector objects (report type 3).
constexpr std::uint32_t kReportDisksUnlisted = 6;
constexpr std::uint32_t kReportSectorUnreadable = 7;

// The partition types whose boot sector is scanned with the session's
// heuristics; any other type is scanned with heuristics off.
bool KeepsHeuristics(std::uint8_t partition_type);

// Every master boot record and active boot sector, when the boot target is
// on: "?MBR:1", "?ACTBOOT:1", ...
void ScanMbr(ScanSession* session, ObjectRecord* object);
// The boot sector of drive A: or B: ("A:\", "b:"): "?BOOT:A:". 1 when it
// was scanned, else 0.
int ScanBootSector(ScanSession* session, ObjectRecord* object, const win::WCHAR* drive_text);

// A 0x8000 code of A or B on NT: RewriteFloppyBoot; anything else, or 9x: 0.
int CleanFloppyBoot(ScanSession* session, std::uint32_t drive);
// 101 when rewritten; the failing read's or write's result otherwise; 1
// when the boot sector was rewritten and the root directory left alone.
int RewriteFloppyBoot(int floppy);
// The DOS helper's answer to request 3: 101 when answered.
int FloppyRootInfo(int floppy, std::uint32_t* entries, std::uint32_t* first_sector);

// The two clean boot programs (offset 62 to the sector's end): the first
// for ordinary floppies, the second for those marked "WINBOOT".
const std::uint8_t* CleanBootProgram(int which);

}  // namespace orvex
