/*
 * Moves raw sectors between a caller's buffer and a disk or volume, and finds out which physical
 * drives are present. Requests enter through the read and write functions, SectorTransfer resolves
 * the drive code, and the retrying wrappers repeat a single attempt until it succeeds or the tries
 * run out. On NT one attempt is one positioned transfer on an opened device. On other Windows
 * versions reads go sector by sector through a helper program that takes its request and leaves
 * its answer in the same temporary file, and writes fail. The lower layers report kSectorDone,
 * SectorTransfer turns that into 1 or 0, and the Host functions into 0 or -1.
 */
#include "scanner/engine/sectors.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/system_helpers.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/threads.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

using win::DWORD;
using win::HANDLE;
using win::WCHAR;

// Empty means that HelperPath derives the path from the running executable.
std::u16string g_helper_path;

// Starts the program and waits for it to end; 1 when it ran.
int RunHelperProcess(const std::u16string& program, std::u16string command) {
  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  win::PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so the string is taken by value and passed as
  // a modifiable buffer.
  if (!win::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr,
                           &startup, &process))
    return 0;
  // The wait has no time limit, so the caller stays blocked until the helper ends.
  DWORD wait = win::WaitForSingleObject(process.hProcess, win::INFINITE);
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
  // The helper's exit code is not looked at; whether it did its work shows only in the answer that
  // RunDosHelper reads back.
  return wait == win::WAIT_OBJECT_0 ? 1 : 0;
}

// The longest 64-bit value takes 20 characters with its sign, so 24 leave room for the terminator.
// The digits are plain ASCII and widen one by one to UTF-16.
std::u16string Decimal(long long value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lld", value);
  return std::u16string(text, text + std::strlen(text));
}

// Owns a device handle.
struct Device {
  HANDLE handle = win::INVALID_HANDLE_VALUE;
  ~Device() {
    if (handle != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle);
  }
};

// One transfer on an NT disk or volume device. The byte offset is a signed
// 32-bit file position, so only the first 2 GiB are reachable; anything
// beyond fails before a sector is touched.
int TransferDevice(const std::u16string& device_name, bool write, int lba, std::uint32_t head,
                   std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count, void* buffer) {
  // A null buffer is accepted only together with a count of zero.
  if (!buffer && count != 0) return 0;
  Device device;
  DWORD access = write ? (win::GENERIC_READ | win::GENERIC_WRITE) : win::GENERIC_READ;
  // Unbuffered access works only with offsets and lengths in whole device sectors and a buffer
  // aligned as the device requires.
  device.handle = win::CreateFileW(device_name.c_str(), access, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                   win::FILE_FLAG_NO_BUFFERING, 0);
  if (device.handle == win::INVALID_HANDLE_VALUE) return 0;
  win::DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  // The geometry is queried for linear requests as well, so a device that does not answer this
  // fails in both addressing forms.
  if (!win::DeviceIoControl(device.handle, win::IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                            sizeof(geometry), &returned, nullptr))
    return 0;
  // With lba set, sector is already the zero-based number and head and cylinder are ignored;
  // otherwise the device's own geometry converts the address.
  std::int64_t number = lba ? static_cast<std::int64_t>(sector)
                            : ChsToSectorNumber(head, cylinder, sector, geometry.TracksPerCylinder,
                                                geometry.SectorsPerTrack);
  // A negative number comes from a sector of 0 on the first track: head 0, cylinder 0, sector 0
  // gives -1, because sectors count from 1 in that form.
  if (number < 0 || number >= kSectorNumberLimit) return 0;
  // ReadFile and WriteFile take a 32-bit length, so the size is computed in 64 bits and refused
  // when too large, not cut.
  std::uint64_t bytes = static_cast<std::uint64_t>(count) * kSectorSize;
  if (bytes > 0xFFFFFFFFull) return 0;
  win::LONG offset = static_cast<win::LONG>(number * kSectorSize);
  // The returned value alone does not prove a failure, so the last error decides.
  if (win::SetFilePointer(device.handle, offset, nullptr, win::FILE_BEGIN) == win::INVALID_SET_FILE_POINTER &&
      win::GetLastError() != win::ERROR_SUCCESS)
    return 0;
  DWORD done = 0;
  BOOL ok = write ? win::WriteFile(device.handle, buffer, static_cast<DWORD>(bytes), &done, nullptr)
                  : win::ReadFile(device.handle, buffer, static_cast<DWORD>(bytes), &done, nullptr);
  // A short transfer counts as a failure even when the call itself succeeded.
  return ok && done == bytes ? kSectorDone : 0;
}

std::u16string PhysicalDriveName(std::uint32_t index) { return u"\\\\.\\PHYSICALDRIVE" + Decimal(index); }

// Without a trailing backslash the name opens the volume itself and not its root directory; 'c'
// becomes \\.\C:.
std::u16string VolumeName(WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - u'a' + u'A');
  return std::u16string(u"\\\\.\\") + letter + u":";
}

// ---- 9x: the DOS helper --------------------------------------------------

struct HelperGeometry {
  std::uint32_t sectors_per_track;
  std::uint32_t heads;  // highest head number + 1
};

// The low six bits of byte 7 are the sectors per track, and byte 10 is the highest head number, so
// 254 there means 255 heads. Zero sectors per track is refused because HelperReadSectors divides
// by it.
int HelperGeometryOf(std::uint32_t bios, HelperGeometry* geometry) {
  std::uint8_t answer[kHelperGeometryAnswer] = {};
  if (!RunDosHelper(MakeDosHelperRequest(kHelperGeometry, bios, 0, 0, 0), answer, sizeof(answer))) return 0;
  geometry->sectors_per_track = answer[7] & 0x3F;
  geometry->heads = static_cast<std::uint32_t>(answer[10]) + 1;
  return geometry->sectors_per_track != 0 ? 1 : 0;
}

int HelperReadOne(std::uint32_t bios, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                  std::uint8_t* out) {
  std::uint8_t answer[kHelperReadAnswer] = {};
  if (!RunDosHelper(MakeDosHelperRequest(kHelperReadSector, bios, head, cylinder, sector), answer,
                    sizeof(answer)))
    return 0;
  // A set lowest bit in byte 7 marks a failed read. The sector's data starts at byte 11, and out
  // is touched only after this check.
  if (answer[7] & 0x1) return 0;
  std::memcpy(out, answer + 11, kSectorSize);
  return 1;
}

// Runs the helper once for each sector, plus once for the geometry when lba is set. When a later
// sector fails the result is 0, though the sectors before it are already in the buffer.
int HelperReadSectors(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                      std::uint32_t sector, std::uint32_t count, void* buffer) {
  if (!buffer && count != 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  HelperGeometry geometry{};
  if (lba && !HelperGeometryOf(bios, &geometry)) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // In head/cylinder/sector form only the sector number advances, so a run has to stay within
    // one track.
    std::uint32_t h = head, c = cylinder, s = sector + i;
    if (lba) {
      // With 63 sectors per track and 255 heads a cylinder holds 16065 sectors. Number 16128 is
      // then cylinder 1 with a rest of 63, which gives head 1, sector 1.
      std::uint64_t number = static_cast<std::uint64_t>(sector) + i;
      std::uint64_t per_cylinder = static_cast<std::uint64_t>(geometry.sectors_per_track) * geometry.heads;
      std::uint64_t cyl = number / per_cylinder;
      // Cylinders 0 to 1023 are accepted; the check comes before the value is narrowed to 32 bits.
      if (cyl >= 1024) return 0;
      std::uint64_t rest = number % per_cylinder;
      c = static_cast<std::uint32_t>(cyl);
      h = static_cast<std::uint32_t>(rest / geometry.sectors_per_track);
      s = static_cast<std::uint32_t>(rest % geometry.sectors_per_track) + 1;
    }
    if (!HelperReadOne(bios, h, c, s, out + static_cast<std::size_t>(i) * kSectorSize)) return 0;
  }
  return kSectorDone;
}

// Calls attempt up to kSectorTries times and stops at the first kSectorDone. Every other result is
// tried again, including requests refused for their arguments, and the last result is returned.
template <class F>
int Retrying(F&& attempt) {
  int result = 0;
  for (int i = 0; i < kSectorTries && result != kSectorDone; ++i) result = attempt();
  return result;
}

// Resolves a drive code and runs the transfer; 1 when done.
int SectorTransfer(ScanSession* session, bool write, int lba, std::uint32_t drive, std::uint32_t head,
                   std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count, void* buffer) {
  // The session is optional; its status from an earlier transfer is cleared before the drive code
  // is checked.
  if (session) session->last_sector_status = 0;
  int result;
  // A code with this flag carries a drive letter, and only A and B are accepted. Any other code is
  // passed on as a BIOS drive number.
  if (drive & kDriveLetterCode) {
    std::uint32_t letter = drive - kDriveLetterCode;
    if (letter != u'A' && letter != u'B') return 0;
    if (IsWindowsNT()) {
      result = write ? WriteVolumeSectorsRetrying(static_cast<WCHAR>(letter), lba, head, cylinder, sector, count,
                                                  buffer)
                     : ReadVolumeSectorsRetrying(static_cast<WCHAR>(letter), lba, head, cylinder, sector, count,
                                                 buffer);
    } else {
      // Without NT the letters map to BIOS numbers: A is 0 and B is 1.
      std::uint32_t bios = letter - u'A';
      result = write ? WriteDiskSectorsRetrying(bios, lba, head, cylinder, sector, count, buffer)
                     : ReadDiskSectorsRetrying(bios, lba, head, cylinder, sector, count, buffer);
    }
  } else {
    result = write ? WriteDiskSectorsRetrying(drive, lba, head, cylinder, sector, count, buffer)
                   : ReadDiskSectorsRetrying(drive, lba, head, cylinder, sector, count, buffer);
  }
  return result == kSectorDone ? 1 : 0;
}

}  // namespace

// Writes a letter code as "A:" and a BIOS number as a count from 1, so 128 becomes "1". Text that
// does not fit is cut to capacity - 1 characters and still terminated.
void DriveCodeText(std::uint32_t drive, WCHAR* text, int capacity) {
  if (!text || capacity <= 0) return;
  std::u16string value;
  if (drive & kDriveLetterCode) {
    value.push_back(static_cast<WCHAR>(drive - kDriveLetterCode));
    value.push_back(u':');
  } else {
    value = Decimal(static_cast<long long>(drive) - 127);
  }
  std::size_t n = value.size() < static_cast<std::size_t>(capacity - 1) ? value.size()
                                                                          : static_cast<std::size_t>(capacity - 1);
  // The string's copy function adds no terminator, so the next line has to.
  value.copy(text, n);
  text[n] = u'\0';
}

// Heads and cylinders count from 0 and sectors from 1, hence the final subtraction. With 255
// tracks per cylinder and 63 sectors per track, cylinder 2, head 3, sector 4 gives 4 + (3 + 510) *
// 63 - 1 = 32322. The sum is signed so that callers can detect a result below zero.
std::int64_t ChsToSectorNumber(std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                               std::uint32_t tracks_per_cylinder, std::uint32_t sectors_per_track) {
  return static_cast<std::int64_t>(sector) +
         (static_cast<std::int64_t>(head) + static_cast<std::int64_t>(cylinder) * tracks_per_cylinder) *
             sectors_per_track -
         1;
}

int ReadSectors(ScanSession* session, int lba, std::uint32_t drive, std::uint32_t head, std::uint32_t cylinder,
                std::uint32_t sector, std::uint32_t count, void* buffer) {
  return SectorTransfer(session, false, lba, drive, head, cylinder, sector, count, buffer);
}

// The cast only fits the buffer to the shared transfer function, which does not change it when
// writing.
int WriteSectors(ScanSession* session, int lba, std::uint32_t drive, std::uint32_t head, std::uint32_t cylinder,
                 std::uint32_t sector, std::uint32_t count, const void* buffer) {
  return SectorTransfer(session, true, lba, drive, head, cylinder, sector, count, const_cast<void*>(buffer));
}

// Results are reversed compared with ReadSectors: 0 is success and -1 failure. The address is
// always in head/cylinder/sector form.
std::int32_t HostReadSectors(ScanSession* session, std::uint32_t drive, std::uint32_t head, std::uint32_t cylinder,
                             std::uint32_t sector, std::uint32_t count, void* buffer) {
  return ReadSectors(session, 0, drive, head, cylinder, sector, count, buffer) ? 0 : -1;
}

std::int32_t HostWriteSectors(ScanSession* session, std::uint32_t drive, std::uint32_t head,
                              std::uint32_t cylinder, std::uint32_t sector, std::uint32_t count,
                              const void* buffer) {
  return WriteSectors(session, 0, drive, head, cylinder, sector, count, buffer) ? 0 : -1;
}

int ReadDiskSectors(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                    std::uint32_t count, void* buffer) {
  if (!IsWindowsNT()) return HelperReadSectors(bios, lba, head, cylinder, sector, count, buffer);
  // On NT, numbers below the first hard disk have no physical drive name here; SectorTransfer
  // reaches floppies by volume letter instead.
  if (bios < kFirstHardDisk) return 0;
  return TransferDevice(PhysicalDriveName(bios - kFirstHardDisk), false, lba, head, cylinder, sector, count,
                        buffer);
}

int WriteDiskSectors(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                     std::uint32_t count, const void* buffer) {
  // The helper path offers no write, so writing to a disk fails at once without NT.
  if (!IsWindowsNT() || bios < kFirstHardDisk) return 0;
  return TransferDevice(PhysicalDriveName(bios - kFirstHardDisk), true, lba, head, cylinder, sector, count,
                        const_cast<void*>(buffer));
}

// Sector numbers count from the start of the volume, not of the disk that holds it.
int ReadVolumeSectors(WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                      std::uint32_t count, void* buffer) {
  return TransferDevice(VolumeName(letter), false, lba, head, cylinder, sector, count, buffer);
}

int WriteVolumeSectors(WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                       std::uint32_t count, const void* buffer) {
  return TransferDevice(VolumeName(letter), true, lba, head, cylinder, sector, count, const_cast<void*>(buffer));
}

// Each attempt starts again at the first sector, and on NT opens the device anew. After a final
// failure the buffer may hold part of the data.
int ReadDiskSectorsRetrying(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                            std::uint32_t sector, std::uint32_t count, void* buffer) {
  return Retrying([&] { return ReadDiskSectors(bios, lba, head, cylinder, sector, count, buffer); });
}

int WriteDiskSectorsRetrying(std::uint32_t bios, int lba, std::uint32_t head, std::uint32_t cylinder,
                             std::uint32_t sector, std::uint32_t count, const void* buffer) {
  return Retrying([&] { return WriteDiskSectors(bios, lba, head, cylinder, sector, count, buffer); });
}

int ReadVolumeSectorsRetrying(WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder,
                              std::uint32_t sector, std::uint32_t count, void* buffer) {
  return Retrying([&] { return ReadVolumeSectors(letter, lba, head, cylinder, sector, count, buffer); });
}

// A repeated attempt writes the whole range again, including sectors that an earlier one had
// already written.
int WriteVolumeSectorsRetrying(WCHAR letter, int lba, std::uint32_t head, std::uint32_t cylinder,
                               std::uint32_t sector, std::uint32_t count, const void* buffer) {
  return Retrying([&] { return WriteVolumeSectors(letter, lba, head, cylinder, sector, count, buffer); });
}

// Sets bit n of the mask for physical drive n. On NT the result is 1 even when no drive is found;
// without NT it is 0 when the helper fails, and the mask is then empty.
int ListPhysicalDrives(std::uint32_t* mask) {
  if (!mask) return 0;
  *mask = 0;
  if (!IsWindowsNT()) {
    std::uint8_t answer[kHelperListAnswer] = {};
    // The helper answers with a single byte, so at most eight drives can be listed this way.
    if (!RunDosHelper(MakeDosHelperRequest(kHelperListDisks, 0, 0, 0, 0), answer, sizeof(answer))) return 0;
    *mask = answer[7];
    return 1;
  }
  for (int n = 0; n < kMaxPhysicalDrives; ++n) {
    // No access asked: only whether the device is there.
    HANDLE handle = win::CreateFileW(PhysicalDriveName(static_cast<std::uint32_t>(n)).c_str(), 0,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING, 0,
                                     0);
    // Drive numbers may have gaps, so a missing one does not end the search.
    if (handle == win::INVALID_HANDLE_VALUE) continue;
    win::CloseHandle(handle);
    *mask |= 1u << n;
  }
  return 1;
}

// Has to run before NextPhysicalDrive. If the listing fails, the mask is already zero and the list
// yields no drives.
int OpenDriveList(DriveList* list) {
  if (!list) return 0;
  list->next = 0;
  return ListPhysicalDrives(&list->mask);
}

// Each call resumes after the drive returned last. A mask of 5 gives kFirstHardDisk, then
// kFirstHardDisk + 2, then 0 with *bios left unchanged.
int NextPhysicalDrive(DriveList* list, std::uint32_t* bios) {
  if (!list || !bios) return 0;
  while (list->next < kMaxPhysicalDrives) {
    int n = list->next++;
    if (list->mask & (1u << n)) {
      *bios = kFirstHardDisk + static_cast<std::uint32_t>(n);
      return 1;
    }
  }
  return 0;
}

// Packs the address into the request's byte fields; bits that do not fit are masked off without an
// error.
DosHelperRequest MakeDosHelperRequest(std::uint8_t request, std::uint32_t drive, std::uint32_t head,
                                      std::uint32_t cylinder, std::uint32_t sector) {
  DosHelperRequest r{};
  r.magic[0] = 'R';
  r.magic[1] = 'M';
  r.request = request;
  // Cylinder bits 8 and 9 share this byte with the six sector bits. Cylinder 300 (0x12C) with
  // sector 5 gives 0x45 here and 0x2C in the low byte.
  r.sector_and_cyl89 = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  r.cylinder_low = static_cast<std::uint8_t>(cylinder & 0xFF);
  r.drive = static_cast<std::uint8_t>(drive);
  // Cylinder bits 10 and 11 go above the head bits; they stay zero for cylinders below 1024.
  r.head_and_cyl1011 = static_cast<std::uint8_t>((head & 0x3F) | ((cylinder >> 4) & 0xC0));
  return r;
}

namespace {

// A path that was set explicitly wins; otherwise the helper is expected in the folder of the
// running executable. When the module name cannot be read or is cut short, only the bare file name
// remains.
std::u16string HelperPath() {
  if (!g_helper_path.empty()) return g_helper_path;
  WCHAR module[win::MAX_PATH] = {};
  DWORD n = win::GetModuleFileNameW(0, module, win::MAX_PATH);
  std::u16string path(module, n < win::MAX_PATH ? n : 0);
  std::size_t slash = path.rfind(u'\\');
  path = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
  return path + u"orx.ovl";
}

// Runs the helper with the request file's short path and waits for it.
int StartHelper(const std::u16string& argument) {
  // The program path is quoted because it may contain spaces; the argument is not, which is one
  // reason RunDosHelper passes a short path.
  std::u16string command = u"\"" + HelperPath() + u"\" " + argument;
  return RunHelperProcess(HelperPath(), command);
}

}  // namespace

// Writes the request to a temporary file, runs the helper on it and reads the answer from the same
// file. The result is 1 only when answer_size bytes could be read; after a failure the answer
// buffer may be partly filled.
int RunDosHelper(const DosHelperRequest& request, std::uint8_t* answer, std::uint32_t answer_size) {
  WCHAR folder[win::MAX_PATH] = {};
  WCHAR name[win::MAX_PATH] = {};
  if (!win::GetTempPathW(win::MAX_PATH, folder)) return 0;
  // This call already creates the file, so every path from here on has to reach the deletion at
  // the end.
  if (!win::GetTempFileNameW(folder, u"ORX", 0, name)) return 0;
  int result = 0;
  HANDLE file = win::CreateFileW(name, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, 0, 0);
  if (file != win::INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    BOOL ok = win::WriteFile(file, &request, sizeof(request), &written, nullptr) && written == sizeof(request);
    // The file was opened without sharing, so it must be closed before the helper can open it.
    win::CloseHandle(file);
    WCHAR short_name[win::MAX_PATH] = {};
    DWORD n = ok ? win::GetShortPathNameW(name, short_name, win::MAX_PATH) : 0;
    // A length of MAX_PATH or more means the short path did not fit and the buffer is not usable.
    if (n > 0 && n < win::MAX_PATH && StartHelper(short_name)) {
      file = win::CreateFileW(name, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
      if (file != win::INVALID_HANDLE_VALUE) {
        DWORD got = 0;
        // A file shorter than the expected answer is a failure; of a longer one only the first
        // answer_size bytes are taken.
        if (win::ReadFile(file, answer, answer_size, &got, nullptr) && got == answer_size) result = 1;
        win::CloseHandle(file);
      }
    }
  }
  // The request file goes in every case.
  win::DeleteFileW(name);
  return result;
}

// HelperPath looks at this value on every start, so a change takes effect with the next request.
// Null or an empty string brings back the derived path.
void SetDosHelperPathForTesting(const WCHAR* path) { g_helper_path = path ? path : u""; }

}  // namespace orvex
