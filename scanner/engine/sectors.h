// Sector access for the boot-sector scan and the engine's host callbacks 7
// and 8: master boot records and boot sectors of hard disks
// ("\\.\PHYSICALDRIVE%d") and floppy volumes ("\\.\%c:") on the NT platform, the
// DOS helper "orx.ovl" with a request file on Windows 9x.
//
// Drive codes: 0x80 + n is hard disk n (BIOS number); 0x8000 + 'A' or 'B'
// names a floppy drive by letter. Positions are head, cylinder and sector
// (counted from 1), or a sector number when the caller asks for it. Only
// sector numbers below kSectorNumberLimit can be reached: the byte offset
// is a signed 32-bit file position.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

struct ScanSession;

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint32_t kFirstHardDisk = 0x80;
constexpr std::uint32_t kDriveLetterCode = 0x8000;
constexpr std::uint32_t kSectorNumberLimit = 0x400000;
constexpr int kSectorDone = 101;
constexpr int kSectorTries = 3;
constexpr int kMaxPhysicalDrives = 8;

// "A:" for 0x8000 codes, the number code - 127 for hard disks ("1" for the
// first); always terminated within `capacity` characters.
void DriveCodeText(std::uint32_t drive, win::WCHAR* text, int capacity);

// The sector number of a head, cylinder and sector position:
// sector + (head + cylinder * tracks per cylinder) * sectors per track - 1.
std::int64_t ChsToSectorNumber(std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                               std::uint32_t tracks_per_cylinder, std::uint32_t sectors_per_track);

// 1 when read (written). The session's last sector status := 0. A 0x8000
// code must name A or B; on NT it goes to the volume, on 9x it becomes the
// BIOS number letter - 'A'. `lba` selects `sector` as a sector number.
int ReadSectors(ScanSession* session, int lba, std::uint32_t drive, std::uint32_t head,
                std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count, void* buffer);
int WriteSectors(ScanSession* session, int lba, std::uint32_t drive, std::uint32_t head,
                 std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count, const void* buffer);

// Host callbacks 7 and 8 (head, cylinder, sector form): 0 when done, -1
// otherwise.
std::int32_t HostReadSectors(ScanSession* session, std::uint32_t drive, std::uint32_t head,
                             std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count,
                             void* buffer);
std::int32_t HostWriteSectors(ScanSession* session, std::uint32_t drive, std::uint32_t head,
                              std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count,
                              const void* buffer);

// One try each: 101 when done, else 0. The disk forms take a BIOS number
// (hard disks from 0x80 on NT); writing a disk is NT only.
int ReadDiskSectors(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                    std::uint32_t sector, std::uint32_t count, void* buffer);
int WriteDiskSectors(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                     std::uint32_t sector, std::uint32_t count, const void* buffer);
int ReadVolumeSectors(win::WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder,
                      std::uint32_t sector, std::uint32_t count, void* buffer);
int WriteVolumeSectors(win::WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder,
                       std::uint32_t sector, std::uint32_t count, const void* buffer);

// The same, tried up to kSectorTries times until one gives 101.
int ReadDiskSectorsRetrying(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                            std::uint32_t sector, std::uint32_t count, void* buffer);
int WriteDiskSectorsRetrying(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                             std::uint32_t sector, std::uint32_t count, const void* buffer);
int ReadVolumeSectorsRetrying(win::WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder,
                              std::uint32_t sector, std::uint32_t count, void* buffer);
int WriteVolumeSectorsRetrying(win::WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder,
                               std::uint32_t sector, std::uint32_t count, const void* buffer);

// Bit n set when hard disk n (0-7) is present; 1 on success.
int ListPhysicalDrives(std::uint32_t* mask);

// The present hard disks in order, as 0x80 + n.
struct DriveList {
  std::uint32_t mask;
  int next;
};
// 1 when the disks could be listed.
int OpenDriveList(DriveList* list);
// 1 and the next disk's BIOS number, or 0 when there are no more.
int NextPhysicalDrive(DriveList* list, std::uint32_t* bios);

// ---- The 9x DOS helper ---------------------------------------------------

// Request bytes of the helper's request file.
constexpr std::uint8_t kHelperListDisks = 0;
constexpr std::uint8_t kHelperReadSector = 1;
constexpr std::uint8_t kHelperFloppyRoot = 3;
constexpr std::uint8_t kHelperGeometry = 4;

#pragma pack(push, 1)
struct DosHelperRequest {
  char magic[2];                 // "RM"
  std::uint8_t request;
  std::uint8_t sector_and_cyl89; // sector in bits 0-5, cylinder bits 8-9 in bits 6-7
  std::uint8_t cylinder_low;     // cylinder bits 0-7
  std::uint8_t drive;            // BIOS number
  std::uint8_t head_and_cyl1011; // head, cylinder bits 10-11 in bits 6-7
};
#pragma pack(pop)
static_assert(sizeof(DosHelperRequest) == 7);

// Answer sizes.
constexpr std::uint32_t kHelperListAnswer = 8;
constexpr std::uint32_t kHelperReadAnswer = 523;
constexpr std::uint32_t kHelperRootAnswer = 11;
constexpr std::uint32_t kHelperGeometryAnswer = 11;

DosHelperRequest MakeDosHelperRequest(std::uint8_t request, std::uint32_t drive, std::uint32_t head,
                                      std::uint32_t cylinder, std::uint32_t sector);
// Writes the request to a new "ORX" temporary file, runs the helper with
// the file's short path and reads `answer_size` bytes of its answer; the
// file is deleted in every case. 1 when the whole answer was read.
int RunDosHelper(const DosHelperRequest& request, std::uint8_t* answer, std::uint32_t answer_size);
// The helper's full path: the program folder + "orx.ovl"; tests move it.
void SetDosHelperPathForTesting(const win::WCHAR* path);

}  // namespace orvex
