#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

class DevicesTest : public RootedTest {
 protected:
  // The images name files under the test root, so both tables are dropped before the base
  // fixture's own teardown runs.
  void TearDown() override {
    ResetDiskImages();
    ResetDriveTable();
    RootedTest::TearDown();
  }
};

TEST_F(DevicesTest, GeometryRecordLayout) {
  // Callers read this record as raw bytes, so its layout is fixed: an 8-byte cylinder count, then
  // the 4-byte fields at 8, 12, 16 and 20, 24 bytes in all.
  static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8);
  static_assert(offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12);
  static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);
  struct Case {
    ULONGLONG size;
    MEDIA_TYPE type;
    LONGLONG cylinders;
    DWORD heads, sectors;
  };
  // A floppy is known by its exact size: 80 * 2 * 18 * 512 = 1474560. The last row is ten
  // cylinders of 255 * 63 sectors plus one spare sector, and the spare sector must not count as an
  // eleventh cylinder.
  const Case cases[] = {
      {1474560, F3_1Pt44_512, 80, 2, 18},
      {737280, F3_720_512, 80, 2, 9},
      {1228800, F5_1Pt2_512, 80, 2, 15},
      {255ull * 63 * 512 * 10 + 512, FixedMedia, 10, 255, 63},
  };
  for (const auto& c : cases) {
    DISK_GEOMETRY g = GeometryForImageSize(c.size);
    EXPECT_EQ(g.MediaType, c.type) << c.size;
    EXPECT_EQ(g.Cylinders.QuadPart, c.cylinders) << c.size;
    EXPECT_EQ(g.TracksPerCylinder, c.heads) << c.size;
    EXPECT_EQ(g.SectorsPerTrack, c.sectors) << c.size;
    EXPECT_EQ(g.BytesPerSector, 512u);
  }
}

TEST_F(DevicesTest, ImageOpensAsTheDeviceAndAnswersItsGeometry) {
  // Four sectors fill the 1 * 2 * 2 geometry below. The X is the first byte of the second sector,
  // so reading it shows that the seek took effect.
  std::string image(4 * 512, '\0');
  image[512] = 'X';
  ASSERT_TRUE(WriteFileBytes(Path("disk.img"), image));
  DISK_GEOMETRY given{};
  given.MediaType = FixedMedia;
  given.Cylinders.QuadPart = 1;
  given.TracksPerCylinder = 2;
  given.SectorsPerTrack = 2;
  given.BytesPerSector = 512;
  ASSERT_TRUE(DefineDiskImage(u"PHYSICALDRIVE0", Path("disk.img"), given));
  // Registered in capitals and opened in mixed case: device names match without regard to case.
  HANDLE h = CreateFileW(u"\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DISK_GEOMETRY g{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned, nullptr));
  EXPECT_EQ(returned, sizeof(g));
  // These values differ from the 255 heads and 63 sectors expected of a large fixed image, so they
  // can only come from the geometry passed in.
  EXPECT_EQ(g.SectorsPerTrack, 2u);
  EXPECT_EQ(g.TracksPerCylinder, 2u);
  char sector[512];
  DWORD got = 0;
  ASSERT_NE(SetFilePointer(h, 512, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(ReadFile(h, sector, 512, &got, nullptr));
  EXPECT_EQ(sector[0], 'X');
  EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, &g, sizeof(g), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // Eight bytes cannot hold the 24-byte record, so the request fails instead of filling in part of
  // it.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(h);
}

TEST_F(DevicesTest, OnlyImageFilesAreDevices) {
  // /dev/null exists but is a character device, not a regular file, so existing is not enough to
  // be accepted.
  EXPECT_FALSE(DefineDiskImage(u"PHYSICALDRIVE1", "/dev/null"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DefineDiskImage(u"PHYSICALDRIVE1", Path("missing.img")));
  HANDLE h = CreateFileW(u"\\\\.\\PHYSICALDRIVE1", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  // A plain file answers no geometry.
  ASSERT_TRUE(WriteFileBytes(Path("plain.bin"), std::string(1024, 'p')));
  h = CreateFileW(LinuxToWindowsPath(Path("plain.bin")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, 0, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DISK_GEOMETRY g{};
  DWORD returned = 0;
  // The handle itself is valid; the request fails just as an unknown control code does.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);
  // Removing the image removes the device.
  ASSERT_TRUE(WriteFileBytes(Path("f.img"), std::string(1474560, '\0')));
  // With no geometry passed, the size of 1474560 bytes alone makes this a 1.44 MB floppy.
  ASSERT_TRUE(DefineDiskImage(u"A:", Path("f.img")));
  h = CreateFileW(u"\\\\.\\a:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned, nullptr));
  EXPECT_EQ(g.MediaType, F3_1Pt44_512);
  CloseHandle(h);
  ASSERT_TRUE(DefineDiskImage(u"A:", ""));
  h = CreateFileW(u"\\\\.\\A:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  // A floppy drive without its medium.
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

// Device entries of ORVEX_DRIVES: image files only; A: and B: removable.
TEST_F(DevicesTest, TheEnvironmentMapsDevicesOntoImageFilesOnly) {
  ASSERT_TRUE(WriteFileBytes(Path("disk.img"), std::string(8 * 512, 'd')));
  ASSERT_TRUE(WriteFileBytes(Path("b.img"), std::string(737280, 'b')));
  const std::string entries = "A=" + Path("") + ";\\\\.\\PHYSICALDRIVE0=" + Path("disk.img") +
                              ";\\\\.\\PHYSICALDRIVE1=/dev/zero;\\\\.\\PHYSICALDRIVE2=" + Path("missing.img") +
                              ";\\\\.\\b:=" + Path("b.img");
  setenv("ORVEX_DRIVES", entries.c_str(), 1);
  // The variable must be set before this call and may go right after it, because the table is
  // filled here and not at the first lookup.
  ResetDriveTable();
  unsetenv("ORVEX_DRIVES");
  // The A= entry maps the drive letter and is not a device entry, so A: counts as removable while
  // \\.\A: below still reports no medium.
  EXPECT_EQ(GetDriveTypeW(u"A:\\"), DRIVE_REMOVABLE);
  struct Case {
    const char16_t* device;
    DWORD error;           // ERROR_SUCCESS: opens
    MEDIA_TYPE media;
  };
  const Case cases[] = {
      {u"\\\\.\\PHYSICALDRIVE0", ERROR_SUCCESS, FixedMedia},
      {u"\\\\.\\B:", ERROR_SUCCESS, F3_720_512},
      {u"\\\\.\\PHYSICALDRIVE1", ERROR_FILE_NOT_FOUND, Unknown},
      {u"\\\\.\\PHYSICALDRIVE2", ERROR_FILE_NOT_FOUND, Unknown},
      {u"\\\\.\\A:", ERROR_NOT_READY, Unknown},
      {u"\\\\.\\C:", ERROR_FILE_NOT_FOUND, Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8FromWide(c.device));
    HANDLE h = CreateFileW(c.device, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY g{};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned, nullptr));
    EXPECT_EQ(g.MediaType, c.media);
    char first = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, &first, 1, &got, nullptr));
    // Each image is filled with its own letter, so the first byte tells which file is behind the
    // handle.
    EXPECT_EQ(first, c.media == FixedMedia ? 'd' : 'b');
    CloseHandle(h);
  }
}

}  // namespace
