/*
 * Remembers which image files stand for disks and answers control codes for handles opened on
 * them. RecordDiskImage stores a file's device and inode numbers with its geometry, and
 * DeviceIoControl finds the entry again by comparing those numbers with the handle's own file, so
 * it needs neither name nor path. The list is shared by the whole process and guarded by one
 * mutex.
 */
#include "platform/devices.h"

#include <atomic>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/served_devices.h"
#include "platform/text.h"

namespace win {
namespace {

struct DiskImage {
  std::u16string name;
  dev_t dev;
  ino_t ino;
  DISK_GEOMETRY geometry;
};

std::mutex g_mutex;
// Built on first use, so it is ready even for a call made during static initialisation. Callers
// hold g_mutex while they use the list.
std::vector<DiskImage>& Images() {
  static std::vector<DiskImage> images;
  return images;
}

DISK_GEOMETRY Floppy(MEDIA_TYPE type, LONG cylinders, DWORD heads, DWORD sectors) {
  DISK_GEOMETRY g{};
  g.Cylinders.QuadPart = cylinders;
  g.MediaType = type;
  g.TracksPerCylinder = heads;
  g.SectorsPerTrack = sectors;
  g.BytesPerSector = 512;
  return g;
}

}  // namespace

// Floppy sizes must match to the byte: 80 * 2 * 18 * 512 = 1474560.
DISK_GEOMETRY GeometryForImageSize(ULONGLONG size) {
  switch (size) {
    case 1474560: return Floppy(F3_1Pt44_512, 80, 2, 18);
    case 737280: return Floppy(F3_720_512, 80, 2, 9);
    case 1228800: return Floppy(F5_1Pt2_512, 80, 2, 15);
    default: break;
  }
  DISK_GEOMETRY g = Floppy(FixedMedia, 0, 255, 63);
  // A cylinder holds 255 * 63 * 512 = 8225280 bytes and a partial one is dropped: 10000000 bytes
  // give 1 cylinder, and an image smaller than one cylinder gives 0.
  g.Cylinders.QuadPart = static_cast<LONGLONG>(size / (255ull * 63ull * 512ull));
  return g;
}

BOOL RecordDiskImage(std::u16string_view device_name, const std::string& image_path,
                     const DISK_GEOMETRY& geometry) {
  if (device_name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DiskImage image{std::u16string(device_name), 0, 0, geometry};
  if (!image_path.empty()) {
    struct stat st;
    if (stat(image_path.c_str(), &st) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    // Only image files: a real disk is never opened from here.
    if (!S_ISREG(st.st_mode)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    image.dev = st.st_dev;
    image.ino = st.st_ino;
    if (image.geometry.BytesPerSector == 0)
      image.geometry = GeometryForImageSize(static_cast<ULONGLONG>(st.st_size));
  }
  // The file checks are done by now, so a rejected image leaves the earlier entry for its name in
  // place.
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& images = Images();
  for (auto it = images.begin(); it != images.end(); ++it) {
    // Names match without regard to case and the old entry goes before the new one is added, so a
    // name has at most one entry. With an empty path only the removal happens, and an unknown name
    // still succeeds.
    if (EqualIgnoreCase(it->name, device_name)) {
      images.erase(it);
      break;
    }
  }
  if (!image_path.empty()) images.push_back(image);
  return TRUE;
}

BOOL DefineDiskImage(std::u16string_view device_name, const std::string& image_path,
                     const DISK_GEOMETRY& geometry) {
  // Recording comes first, so an image that fails the checks never reaches the drive table.
  if (!RecordDiskImage(device_name, image_path, geometry)) return FALSE;
  return DefineDevicePath(device_name, image_path);
}

void ResetDiskImages() {
  std::vector<DiskImage> images;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The swap empties the shared list in one step and keeps the names for the calls made after
    // the lock is released.
    images.swap(Images());
  }
  // Outside the lock: the drive table takes these locks the other way round.
  for (const auto& image : images) DefineDevicePath(image.name, std::string());
}

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                     DWORD out_size, DWORD* bytes_returned, OVERLAPPED* overlapped) {
  if (overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (IsServedDeviceHandle(device))
    return ServedDeviceIoControl(device, io_control_code, in_buffer, in_size, out_buffer, out_size, bytes_returned);
  int fd = FileDescriptorOf(device);
  if (fd < 0) return FALSE;  // ERROR_INVALID_HANDLE already set
  // Other codes are refused before the file is looked up, so only these two reach the code below.
  if (io_control_code != IOCTL_DISK_GET_DRIVE_GEOMETRY && io_control_code != IOCTL_DISK_CHECK_VERIFY) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  DISK_GEOMETRY geometry{};
  bool found = false;
  // Only regular files are ever recorded, so other kinds skip the search. The geometry is copied
  // out under the lock, and when two names share one file the entry recorded first answers.
  if (S_ISREG(st.st_mode)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& image : Images()) {
      if (image.dev == st.st_dev && image.ino == st.st_ino) {
        geometry = image.geometry;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  // Answered before the output check, because this code returns no data and needs no buffer.
  if (io_control_code == IOCTL_DISK_CHECK_VERIFY) {
    // An image always holds its medium.
    if (bytes_returned) *bytes_returned = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!out_buffer || out_size < sizeof(DISK_GEOMETRY)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out_buffer, &geometry, sizeof(geometry));
  if (bytes_returned) *bytes_returned = sizeof(geometry);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

UINT SetErrorMode(UINT mode) {
  static std::atomic<UINT> current{0};
  // The exchange stores the new mode and returns the old one in a single step, so concurrent
  // callers each get the mode they replaced; the first call gets 0.
  return current.exchange(mode);
}

}  // namespace win
