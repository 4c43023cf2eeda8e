/*
 * Scans the boot sectors of hard disks and floppies and rewrites the boot sector of an infected
 * floppy. For a scan, one object record is renamed and positioned for the sector, the sector is
 * put into the engine's own buffer in guest memory, and ScanObject runs on the record; the buffer
 * must be filled before that call. ScanMbr goes on from each disk's first sector to its active
 * partition. The rewrite puts a small built-in boot program behind the disk's parameter fields and
 * then clears stray data from the end of the root directory.
 */
#include "scanner/engine/boot_scan.h"

#include <array>
#include <cstring>
#include <string>

#include "common/system_helpers.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/errors.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/sectors.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::WCHAR;

constexpr std::uint32_t kSectorObjectOptions = 0x28;
constexpr std::uint32_t kSubKindMbr = 0;
constexpr std::uint32_t kSubKindFloppy = 1;
constexpr std::uint32_t kSubKindActiveBoot = 2;
constexpr std::uint32_t kRootEntrySize = 32;
// With 512-byte sectors this is 512 / 32 = 16 entries.
constexpr std::uint32_t kRootEntriesPerSector = kSectorSize / kRootEntrySize;

// A small real-mode boot program, loaded at 0:7C00 and entered at `start`
// (its offset in the sector): prints its message through the video BIOS,
// waits for a key and asks the BIOS to boot from the next device.
std::array<std::uint8_t, kBootProgramSize> BuildBootProgram(std::uint32_t start, const char* message) {
  std::array<std::uint8_t, kBootProgramSize> program{};
  // The array begins at kBootProgramOffset of the sector, so offsets in the sector are reduced by
  // it.
  const std::uint32_t code = start - kBootProgramOffset;
  constexpr std::uint32_t kMessageAt = 35;  // after the code below
  // The address the program sees at run time: with start at 62 it is 7C00h + 62 + 35 = 7C61h.
  const std::uint32_t message_address = 0x7C00 + start + kMessageAt;
  const std::uint8_t body[kMessageAt] = {
      0xFA,                    // cli
      0x31, 0xC0,              // xor ax, ax
      0x8E, 0xD8,              // mov ds, ax
      0x8E, 0xD0,              // mov ss, ax
      0xBC, 0x00, 0x7C,        // mov sp, 7C00h
      0xFB,                    // sti
      0xFC,                    // cld
      0xBE, static_cast<std::uint8_t>(message_address & 0xFF),
      static_cast<std::uint8_t>(message_address >> 8),  // mov si, message
      0xAC,                    // next: lodsb
      0x08, 0xC0,              // or al, al
      0x74, 0x09,              // jz wait
      0xB4, 0x0E,              // mov ah, 0Eh
      0xBB, 0x07, 0x00,        // mov bx, 7
      0xCD, 0x10,              // int 10h
      0xEB, 0xF2,              // jmp next
      0x30, 0xE4,              // wait: xor ah, ah
      0xCD, 0x16,              // int 16h (a key)
      0xCD, 0x19,              // int 19h (boot the next device)
  };
  std::memcpy(program.data() + code, body, sizeof(body));
  // The terminating zero is copied too, because the print loop stops on it. The message has to end
  // before the two signature bytes.
  const std::size_t length = std::strlen(message) + 1;
  std::memcpy(program.data() + code + kMessageAt, message, length);
  // The array runs to the end of the sector, so these become its last two bytes, without which a
  // BIOS does not take the sector as bootable.
  program[kBootProgramSize - 2] = 0x55;
  program[kBootProgramSize - 1] = 0xAA;
  return program;
}

// Both programs are built on first use and stay for the life of the process, so the pointers
// CleanBootProgram gives out remain valid. The second starts two bytes later, to match the longer
// jump in RewriteFloppyBoot.
const std::array<std::uint8_t, kBootProgramSize>& Program(int which) {
  static const std::array<std::uint8_t, kBootProgramSize> kPlain =
      BuildBootProgram(kBootProgramOffset, "\r\nThis is not a system disk.\r\nRemove it and press any key.\r\n");
  static const std::array<std::uint8_t, kBootProgramSize> kWinboot = BuildBootProgram(
      kBootProgramOffset + 2, "\r\nThe boot program of this disk was cleaned; it starts no system.\r\n"
                              "Remove the disk and press any key.\r\n");
  return which == 0 ? kPlain : kWinboot;
}

// The engine publishes the buffer's guest address in its interface block. Null, and so no sector
// scan, when the engine is not loaded or gives no buffer.
std::uint8_t* EngineSectorBuffer(ScanSession* session) {
  if (!session || !session->engine_loaded) return nullptr;
  EngineInterface* block = InterfaceOf(&session->engine);
  if (!block || block->sector_buffer == 0) return nullptr;
  return static_cast<std::uint8_t*>(enginecpu::GuestSpace::Instance().HostPointer(block->sector_buffer, kSectorSize));
}

// The record's display name becomes `prefix` + `text`; false when the
// guest space is exhausted.
bool SetDisplayName(ObjectRecord* object, const char16_t* prefix, const WCHAR* text) {
  const std::u16string name = std::u16string(prefix) + text;
  // The new text is allocated before the old one is freed, so a failure leaves the record with its
  // former name.
  const GuestAddress address = NewGuestText(name.c_str());
  if (!address) return false;
  FreeGuestBlock(object->display_name);
  object->display_name = address;
  return true;
}

void SetPosition(ObjectRecord* object, std::uint32_t sub_kind, std::uint32_t drive, std::int32_t head,
                 std::int32_t cylinder, std::int32_t sector) {
  object->sector_kind = sub_kind;
  object->drive = drive;
  object->head = head;
  object->cylinder = cylinder;
  object->sector = sector;
  object->location[0] = object->location[1] = object->location[2] = -1;
}

// Ready for the next object on the same record.
void ClearForNewObject(ObjectRecord* object) {
  // No result line belongs to the object yet.
  object->result_index = -1;
  object->state = 0;
  object->counted = 0;
  object->zeroed572[0] = object->zeroed572[1] = 0;
}

void ReportUnreadable(ScanSession* session, ObjectRecord* object) {
  // The status comes from the last sector access of the session, so this must follow the failed
  // read directly.
  ReportObjectAs(object, kReportError, kReportSectorUnreadable, session->last_sector_status);
}

void ScanActiveBoot(ScanSession* session, ObjectRecord* object, std::uint32_t drive, const WCHAR* drive_text,
                    const PartitionEntry& entry, std::uint8_t* engine_sector) {
  EngineInterface* block = InterfaceOf(&session->engine);
  // The setting lives in the engine's shared block; it is put back at the end whether or not the
  // sector could be read, so the change covers this one scan only.
  const std::uint8_t saved_heuristics = block->heuristics;
  if (!KeepsHeuristics(entry.type)) block->heuristics = 0;
  ClearForNewObject(object);
  if (SetDisplayName(object, u"?ACTBOOT:", drive_text)) {
    SetPosition(object, kSubKindActiveBoot, drive, -1, -1, -1);
    // Read straight into the engine's buffer, over the disk's first sector. The partition's own
    // start sector gives the place, so head and cylinder are 0.
    if (ReadSectors(session, 1, drive, 0, 0, entry.first_sector, 1, engine_sector)) {
      ScanObject(object, kScannerModuleId);
    } else {
      ReportUnreadable(session, object);
    }
  }
  block->heuristics = saved_heuristics;
}

}  // namespace

// The listed codes are the FAT partition types and 5, the extended partition. With another type,
// such as 7, ScanActiveBoot turns heuristics off.
bool KeepsHeuristics(std::uint8_t partition_type) {
  switch (partition_type) {
    case 1: case 4: case 5: case 6: case 11: case 12: return true;
    default: return false;
  }
}

const std::uint8_t* CleanBootProgram(int which) { return Program(which).data(); }

void ScanMbr(ScanSession* session, ObjectRecord* object) {
  if (!session || !object || !session->settings.targets[kTargetBoot].enable) return;
  std::uint8_t* engine_sector = EngineSectorBuffer(session);
  if (!engine_sector) return;
  DriveList list;
  if (!OpenDriveList(&list)) {
    ReportObjectAs(object, kReportError, kReportDisksUnlisted, 0);
    return;
  }
  std::uint32_t drive = 0;
  while (NextPhysicalDrive(&list, &drive)) {
    WCHAR text[16];
    DriveCodeText(drive, text, 16);
    // Each disk's record is a new object: no disk's result lands on the
    // line of the one before.
    ClearForNewObject(object);
    // Without guest memory the next disk would fail as well, so the whole scan ends.
    if (!SetDisplayName(object, u"?MBR:", text)) return;
    object->options |= kSectorObjectOptions;
    SetPosition(object, kSubKindMbr, drive, 0, 0, 1);
    // A copy of the host's own: the partition table is still needed after the scan, when the
    // engine's buffer may have changed.
    std::uint8_t record[kSectorSize];
    if (!ReadSectors(session, 0, drive, 0, 0, 1, 1, record)) {
      // A removable disk without its medium is no error.
      if (win::GetLastError() != win::ERROR_NOT_READY) ReportUnreadable(session, object);
      continue;
    }
    std::memcpy(engine_sector, record, kSectorSize);
    ScanObject(object, kScannerModuleId);
    for (int i = 0; i < kPartitionEntries; ++i) {
      PartitionEntry entry;
      // Copied out because the table need not be aligned for the struct.
      std::memcpy(&entry, record + kPartitionTableOffset + i * sizeof(PartitionEntry), sizeof(entry));
      if (entry.boot_flag != kActivePartition) continue;
      ScanActiveBoot(session, object, drive, text, entry, engine_sector);
      // Only the first active entry is scanned, even if the table marks more.
      break;
    }
  }
}

// Gives 1 once the sector has been scanned, whatever the scan found, and 0 when there was nothing
// to scan or it could not be read. Text after the colon is ignored, so "a:\x" means drive A.
int ScanBootSector(ScanSession* session, ObjectRecord* object, const WCHAR* drive_text) {
  if (!session || !object || !drive_text || !session->settings.targets[kTargetBoot].enable) return 0;
  WCHAR letter = drive_text[0];
  if (letter == u'a' || letter == u'b') letter = static_cast<WCHAR>(letter - u'a' + u'A');
  if ((letter != u'A' && letter != u'B') || drive_text[1] != u':') return 0;
  std::uint8_t* engine_sector = EngineSectorBuffer(session);
  if (!engine_sector) return 0;
  const WCHAR text[3] = {letter, u':', 0};
  if (!SetDisplayName(object, u"?BOOT:", text)) return 0;
  object->options |= kSectorObjectOptions;
  // The drive code is a base plus the upper-case letter; CleanFloppyBoot subtracts both again to
  // get 0 for A and 1 for B.
  const std::uint32_t drive = kDriveLetterCode + letter;
  SetPosition(object, kSubKindFloppy, drive, 0, 0, 1);
  if (!ReadSectors(session, 0, drive, 0, 0, 1, 1, engine_sector)) {
    ReportUnreadable(session, object);
    return 0;
  }
  ScanObject(object, kScannerModuleId);
  return 1;
}

int CleanFloppyBoot(ScanSession*, std::uint32_t drive) {
  if (!IsWindowsNT() || (drive != kDriveLetterCode + u'A' && drive != kDriveLetterCode + u'B')) return 0;
  return RewriteFloppyBoot(static_cast<int>(drive - kDriveLetterCode - u'A'));
}

// Replaces the boot program first and tidies the root directory afterwards, so a failure in the
// second half leaves the new boot sector on the disk.
int RewriteFloppyBoot(int floppy) {
  if (!IsWindowsNT() || floppy < 0 || floppy > 1) return 0;
  const WCHAR letter = static_cast<WCHAR>(u'A' + floppy);
  std::array<std::uint8_t, kFloppyBufferSize> buffer{};
  std::uint8_t* sector = buffer.data();
  int result = ReadVolumeSectorsRetrying(letter, 1, 0, 0, 0, 1, sector);
  if (result != kSectorDone) return result;
  // Without the extended boot signature the fields after the BPB are not
  // the volume's own.
  if (sector[38] != 0x29) std::memset(sector + 30, 0, 32);
  std::uint16_t word62 = 0;
  std::memcpy(&word62, sector + 62, sizeof(word62));
  // Either mark is enough to choose the variant whose code starts two bytes later.
  const bool winboot = word62 == 0x7DF1 || std::memcmp(sector + 497, "WINBOOT", 7) == 0;
  sector[0] = 0xEB;
  // The jump counts from offset 2: 3Ch leads to 62 and 3Eh to 64. These must agree with the start
  // offsets given to BuildBootProgram.
  sector[1] = winboot ? 0x3E : 0x3C;
  sector[2] = 0x90;
  // The bytes between the jump and the program, which describe the disk's layout, are kept.
  std::memcpy(sector + kBootProgramOffset, CleanBootProgram(winboot ? 1 : 0), kBootProgramSize);
  result = WriteVolumeSectorsRetrying(letter, 1, 0, 0, 0, 1, sector);
  if (result != kSectorDone) return result;

  std::uint32_t entries = 0, first = 0;
  result = FloppyRootInfo(floppy, &entries, &first);
  if (result != kSectorDone) return result;
  // The root is read into the buffer in one go, so this limit and kFloppyBufferSize have to fit
  // each other.
  if (entries > kMaxRootEntriesCleared) return 1;
  // A root of 224 entries takes 224 / 16 = 14 sectors.
  const std::uint32_t sectors = entries / kRootEntriesPerSector;
  if (sectors == 0) return kSectorDone;
  result = ReadVolumeSectorsRetrying(letter, 1, 0, 0, first, sectors, buffer.data());
  if (result != kSectorDone) return result;
  const std::uint32_t bytes = sectors * kSectorSize;
  for (std::uint32_t at = 0; at < bytes; at += kRootEntrySize) {
    // In a FAT directory a first byte of 0 marks the end; entries behind it are not in use.
    if (buffer[at] != 0) continue;
    bool tail = false;
    // Looks for data behind the end mark. If the mark is at byte 96 and something is stored at
    // 160, bytes 96 to the end are cleared and the root is written back.
    for (std::uint32_t i = at + 1; i < bytes && !tail; ++i) tail = buffer[i] != 0;
    // Nothing behind the mark, so the disk is not written again.
    if (!tail) break;
    std::memset(buffer.data() + at, 0, bytes - at);
    result = WriteVolumeSectorsRetrying(letter, 1, 0, 0, first, sectors, buffer.data());
    if (result != kSectorDone) return result;
    break;
  }
  return kSectorDone;
}

int FloppyRootInfo(int floppy, std::uint32_t* entries, std::uint32_t* first_sector) {
  if (floppy < 0 || floppy > 1 || !entries || !first_sector) return 0;
  std::uint8_t answer[kHelperRootAnswer] = {};
  // The answer holds both numbers low byte first: E0h, 00h at 7 and 8 make 224 entries. The
  // outputs are set only when the helper succeeds.
  if (!RunDosHelper(MakeDosHelperRequest(kHelperFloppyRoot, static_cast<std::uint32_t>(floppy), 0, 0, 0), answer,
                    sizeof(answer)))
    return 0;
  *entries = static_cast<std::uint32_t>(answer[7] | (answer[8] << 8));
  *first_sector = static_cast<std::uint32_t>(answer[9] | (answer[10] << 8));
  return kSectorDone;
}

}  // namespace orvex
