// Disk and volume devices over image files.
//
// "\\.\PHYSICALDRIVE%d" and "\\.\%c:" open through the drive table (see
// DefineDevicePath in paths.h); here they are backed by ordinary image
// files, never by a real block device. DeviceIoControl answers the geometry
// query for such a handle; reads and writes go through ReadFile, WriteFile
// and SetFilePointer as on Windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace win {

constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_CHECK_VERIFY = 0x00074800;

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

enum MEDIA_TYPE : LONG {
  Unknown = 0,
  F5_1Pt2_512 = 1,
  F3_1Pt44_512 = 2,
  F3_2Pt88_512 = 3,
  F3_20Pt8_512 = 4,
  F3_720_512 = 5,
  F5_360_512 = 6,
  RemovableMedia = 11,
  FixedMedia = 12,
};

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct OVERLAPPED;

// A served device's handle (served_devices.h): the server answers.
// IOCTL_DISK_GET_DRIVE_GEOMETRY on a device handle: the image's geometry;
// IOCTL_DISK_CHECK_VERIFY: success, an image never lacks its medium.
// Other codes: ERROR_INVALID_FUNCTION. A handle that is not a device image:
// ERROR_INVALID_FUNCTION; a short output: ERROR_INSUFFICIENT_BUFFER.
BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, DWORD* bytes_returned, OVERLAPPED* overlapped);

// The process's error mode, handed back as set: there are no critical-error
// boxes here to switch off. The previous mode.
UINT SetErrorMode(UINT mode);

// --- Our own API ---

// Maps a device name (u"PHYSICALDRIVE0", u"A:") to an image file, which
// must be a regular file (ERROR_INVALID_PARAMETER otherwise). The geometry
// is the one given, or, with BytesPerSector 0, the one the image's size
// suggests: the 1.44 MB, 720 KB and 1.2 MB floppy forms, else a fixed disk
// of 255 heads and 63 sectors per track. An empty path removes the device.
BOOL DefineDiskImage(std::u16string_view device_name, const std::string& image_path,
                     const DISK_GEOMETRY& geometry = DISK_GEOMETRY{});

// The same without the drive table entry: checks the image and records its
// geometry for DeviceIoControl. The drive table uses it for the device
// entries of ORVEX_DRIVES ("\\.\PHYSICALDRIVE0=/srv/disk.img").
BOOL RecordDiskImage(std::u16string_view device_name, const std::string& image_path,
                     const DISK_GEOMETRY& geometry = DISK_GEOMETRY{});

// The geometry a bare image of `size` bytes gets.
DISK_GEOMETRY GeometryForImageSize(ULONGLONG size);

// Forgets every disk image (tests); the drive table entries stay.
void ResetDiskImages();

}  // namespace win
