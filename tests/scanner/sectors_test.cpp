/*
 * Checks sector reads and writes against disk images whose sectors carry their own number, so the
 * bytes that come back tell which sector was really fetched. The base fixture resets the drive
 * table, the emulated platform and the system helpers around each test, and a test then defines
 * images under its own root before it reads or writes. Expected numbers come from the geometry
 * rule (cylinder * heads + head) * sectors per track + sector - 1. The derived fixture switches to
 * Windows 9x, where requests go through the DOS helper and the images are named in an environment
 * variable instead of being defined by calls.
 */
#include "scanner/engine/sectors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/system_helpers.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "scanner/engine/session.h"
#include "tests/scanner/ninety_five.h"
#include "tests/support/test_root.h"

namespace {

using namespace orvex;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// Every sector of a test image starts with its own number (32-bit, little
// endian) and is filled with its low byte after that.
std::string SectorBytes(std::uint32_t number) {
  // Number 0x1234 gives a sector full of 0x34 that begins 34 12 00 00. Sector 0 comes out as zeros
  // throughout, which is also how a hole in a sparse image reads, so a match on sector 0 proves
  // less than a match on another one.
  std::string bytes(kSectorSize, static_cast<char>(number & 0xFF));
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return bytes;
}

std::string NumberedImage(std::uint32_t sectors) {
  std::string image;
  for (std::uint32_t n = 0; n < sectors; ++n) image += SectorBytes(n);
  return image;
}

// Reverses SectorBytes. The top byte is widened to unsigned before the shift, because a byte
// promotes to signed int and 0x80 << 24 does not fit there.
std::uint32_t NumberIn(const std::uint8_t* sector) {
  return sector[0] | (sector[1] << 8) | (sector[2] << 16) | (static_cast<std::uint32_t>(sector[3]) << 24);
}

// The order is heads, sectors per track, cylinders, and the product is the size of the disk:
// Geometry(2, 4, 8) describes 2 * 4 * 8 = 64 sectors.
win::DISK_GEOMETRY Geometry(win::DWORD heads, win::DWORD sectors_per_track, win::LONGLONG cylinders) {
  win::DISK_GEOMETRY g{};
  g.Cylinders.QuadPart = cylinders;
  g.MediaType = win::FixedMedia;
  g.TracksPerCylinder = heads;
  g.SectorsPerTrack = sectors_per_track;
  g.BytesPerSector = 512;
  return g;
}

using orvex::testing::SwitchToNinetyFive;

// State set through free functions outlives a test object, so it is reset both before and after
// each test. Before, so that a test does not depend on what ran earlier; after, so that the images
// and the helper path of this test do not reach the next one.
class SectorsTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    win::ResetDriveTable();
    win::ResetEmulatedPlatformForTesting();
    ResetSystemHelpersForTesting();
    session_ = std::make_unique<ScanSession>();
  }
  void TearDown() override {
    win::ResetDiskImages();
    win::ResetDriveTable();
    win::ResetEmulatedPlatformForTesting();
    ResetSystemHelpersForTesting();
    SetDosHelperPathForTesting(nullptr);
    RootedTest::TearDown();
  }
  // A hard disk of 2 heads and 4 sectors per track, 8 cylinders.
  void DefineSmallDisk(int index = 0) {
    // The index picks both the file and the device: 2 makes disk2.img and PHYSICALDRIVE2, which
    // callers address as 0x82. A failed ASSERT in here returns from this helper and not from the
    // test that called it.
    std::string name = "disk" + std::to_string(index) + ".img";
    ASSERT_TRUE(WriteFileBytes(Path(name), NumberedImage(64)));
    ASSERT_TRUE(win::DefineDiskImage(u"PHYSICALDRIVE" + win::WideFromUtf8(std::to_string(index)), Path(name),
                                     Geometry(2, 4, 8)));
  }
  std::unique_ptr<ScanSession> session_;
};

TEST_F(SectorsTest, DriveCodeTexts) {
  struct Case {
    std::uint32_t code;
    int capacity;
    std::u16string text;
  };
  // Hard disks count from 1 in the text: 0x8A - 0x80 + 1 = 11. A letter code is 0x8000 plus the
  // letter, so 0x8041 is A. The capacity includes the terminator: with 2 the colon is cut off, and
  // with 1 nothing but the terminator fits.
  const Case cases[] = {
      {0x80, 8, u"1"}, {0x81, 8, u"2"}, {0x8A, 8, u"11"}, {0x8041, 8, u"A:"},
      {0x8042, 8, u"B:"}, {0x8041, 2, u"A"}, {0x80, 1, u""},
  };
  for (const auto& c : cases) {
    win::WCHAR text[8];
    // With '#' in the buffer, an untouched buffer cannot pass for the empty text expected in the
    // last row.
    std::fill(std::begin(text), std::end(text), u'#');
    DriveCodeText(c.code, text, c.capacity);
    EXPECT_EQ(std::u16string(text), c.text) << c.code;
  }
}

TEST_F(SectorsTest, ReadsByHeadCylinderSectorAndByNumber) {
  DefineSmallDisk();
  struct Case {
    int lba;
    std::uint32_t head, cylinder, sector, count;
    std::uint32_t first;  // the sector number expected first
  };
  // With lba 0 the sector counts from 1: head 1, cylinder 2, sector 3 is (2 * 2 + 1) * 4 + 3 - 1 =
  // 22. With lba 1 the sector is the plain number from 0, and head and cylinder have no effect, as
  // the row with 9 and 9 shows. The row with count 3 starts on the last sector of a track and runs
  // on into the next: 3, 4, 5.
  const Case cases[] = {
      {0, 0, 0, 1, 1, 0},  {0, 0, 0, 4, 1, 3},  {0, 1, 0, 1, 1, 4},  {0, 0, 1, 1, 1, 8},
      {0, 1, 2, 3, 1, 22}, {1, 0, 0, 17, 1, 17}, {1, 9, 9, 0, 1, 0}, {0, 0, 0, 4, 3, 3},
      {1, 0, 0, 63, 1, 63},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buffer(c.count * kSectorSize, 0xEE);
    // A leftover status of 99 shows that a successful read sets the field to 0 itself.
    session_->last_sector_status = 99;
    ASSERT_EQ(ReadSectors(session_.get(), c.lba, 0x80, c.head, c.cylinder, c.sector, c.count, buffer.data()), 1)
        << c.head << "/" << c.cylinder << "/" << c.sector;
    EXPECT_EQ(session_->last_sector_status, 0u);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      std::string expected = SectorBytes(c.first + i);
      EXPECT_EQ(std::memcmp(buffer.data() + i * kSectorSize, expected.data(), kSectorSize), 0)
          << "sector " << c.first + i;
    }
  }
}

TEST_F(SectorsTest, FailedReadsLeaveTheBuffer) {
  DefineSmallDisk();
  struct Case {
    int lba;
    std::uint32_t drive, head, cylinder, sector, count;
  };
  const Case cases[] = {
      {1, 0x80, 0, 0, 64, 1},   // past the image's end
      {1, 0x80, 0, 0, 63, 2},   // partly past it
      {0, 0x80, 0, 0, 0, 1},    // sector 0 in the CHS form
      {0, 0x81, 0, 0, 1, 1},    // no such disk
      {0, 0x00, 0, 0, 1, 1},    // below the hard disks on NT
      {0, 0x8043, 0, 0, 1, 1},  // only A and B by letter
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buffer(c.count * kSectorSize, 0xEE);
    EXPECT_EQ(ReadSectors(session_.get(), c.lba, c.drive, c.head, c.cylinder, c.sector, c.count, buffer.data()), 0)
        << c.drive << " " << c.sector;
    // HostReadSectors reports success as 0, while ReadSectors reports it as 1. The rows with lba 1
    // are turned into sector 1 of head 0 and cylinder 0, which exists, so the first two rows must
    // succeed here and the other four must still fail.
    EXPECT_EQ(HostReadSectors(session_.get(), c.drive, c.head, c.cylinder, c.lba ? 1 : c.sector, c.count,
                              buffer.data()) == 0,
              c.lba == 1 && c.drive == 0x80)
        << c.drive;
  }
  // The host reads above succeed in two rows and fill their buffers, so the check for an untouched
  // buffer needs a fresh one and a call that fails.
  std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
  EXPECT_EQ(ReadSectors(session_.get(), 1, 0x80, 0, 0, 64, 1, buffer.data()), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(kSectorSize, 0xEE));
}

TEST_F(SectorsTest, WritesOneSectorInPlace) {
  DefineSmallDisk();
  std::string fresh(kSectorSize, 'W');
  ASSERT_EQ(WriteSectors(session_.get(), 1, 0x80, 0, 0, 5, 1, fresh.data()), 1);
  std::string chs(kSectorSize, 'H');
  // Head 1, cylinder 1, sector 2: 2 + (1 + 1 * 2) * 4 - 1 = 13.
  ASSERT_EQ(HostWriteSectors(session_.get(), 0x80, 1, 1, 2, 1, chs.data()), 0);
  // The whole image is compared, not just the two written sectors, so a write that lands in the
  // wrong place or changes the file's length shows up.
  std::string image = ReadFileBytes(Path("disk0.img"));
  ASSERT_EQ(image.size(), 64u * kSectorSize);
  for (std::uint32_t n = 0; n < 64; ++n) {
    std::string expected = n == 5 ? fresh : n == 13 ? chs : SectorBytes(n);
    EXPECT_EQ(image.substr(n * kSectorSize, kSectorSize), expected) << n;
  }
}

TEST_F(SectorsTest, NumbersFromTheLimitOnFailWithoutTouchingASector) {
  // A sparse image just past 2 GiB.
  const std::uint64_t sectors = kSectorNumberLimit + 2;
  {
    std::ofstream out(Path("big.img"), std::ios::binary);
    out.write(SectorBytes(0).data(), kSectorSize);
  }
  // Growing the file leaves zeros behind sector 0 without writing them. With limit + 2 sectors the
  // numbers up to limit + 1 exist in the image, so a refusal comes from the limit and not from the
  // image's end.
  std::filesystem::resize_file(Path("big.img"), sectors * kSectorSize);
  // The last number allowed and the first one refused both get real contents. The first proves
  // that reading works right up to the limit; the second is compared again after the refused
  // writes.
  for (std::uint32_t n : {kSectorNumberLimit - 1, kSectorNumberLimit}) {
    std::fstream io(Path("big.img"), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(std::uint64_t{n} * kSectorSize));
    io.write(SectorBytes(n).data(), kSectorSize);
  }
  ASSERT_TRUE(win::DefineDiskImage(u"PHYSICALDRIVE0", Path("big.img"), Geometry(255, 63, 261)));

  std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
  ASSERT_EQ(ReadSectors(session_.get(), 1, 0x80, 0, 0, kSectorNumberLimit - 1, 1, buffer.data()), 1);
  EXPECT_EQ(NumberIn(buffer.data()), kSectorNumberLimit - 1);

  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(ReadSectors(session_.get(), 1, 0x80, 0, 0, kSectorNumberLimit, 1, buffer.data()), 0);
  // The largest 32-bit number: adding the count of 1 to it wraps to 0, so a limit check on the
  // 32-bit sum would let it through.
  EXPECT_EQ(ReadSectors(session_.get(), 1, 0x80, 0, 0, 0xFFFFFFFFu, 1, buffer.data()), 0);
  // Cylinder 262 of 255 x 63 is sector 4,209,030: beyond the limit too.
  EXPECT_EQ(ReadSectors(session_.get(), 0, 0x80, 0, 262, 1, 1, buffer.data()), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(kSectorSize, 0xEE));

  std::string fresh(kSectorSize, 'W');
  EXPECT_EQ(WriteSectors(session_.get(), 1, 0x80, 0, 0, kSectorNumberLimit, 1, fresh.data()), 0);
  EXPECT_EQ(WriteDiskSectors(0x80, 1, 0, 0, kSectorNumberLimit + 1, 1, fresh.data()), 0);
  std::ifstream in(Path("big.img"), std::ios::binary);
  std::string sector(kSectorSize, '\0');
  // Sector limit + 1 was not written when the image was made, so it must still hold the zeros from
  // resize_file, while the other two must still hold their numbered contents.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{kSectorNumberLimit}, std::uint64_t{kSectorNumberLimit} + 1}) {
    in.seekg(static_cast<std::streamoff>(n * kSectorSize));
    in.read(sector.data(), kSectorSize);
    EXPECT_EQ(sector, n == kSectorNumberLimit + 1 ? std::string(kSectorSize, '\0') : SectorBytes(static_cast<std::uint32_t>(n)))
        << n;
  }
}

TEST_F(SectorsTest, FloppiesByLetterReadTheVolume) {
  // 2880 sectors are 80 cylinders of 2 heads and 18 sectors per track. No geometry is given for
  // these images, unlike for the hard disks.
  ASSERT_TRUE(WriteFileBytes(Path("a.img"), NumberedImage(2880)));
  ASSERT_TRUE(WriteFileBytes(Path("b.img"), NumberedImage(2880)));
  ASSERT_TRUE(win::DefineDiskImage(u"A:", Path("a.img")));
  ASSERT_TRUE(win::DefineDiskImage(u"B:", Path("b.img")));
  // A device for C: exists, but C: is never read by letter.
  ASSERT_TRUE(win::DefineDiskImage(u"C:", Path("b.img")));
  std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
  ASSERT_EQ(ReadSectors(session_.get(), 0, kDriveLetterCode + 'A', 0, 0, 1, 1, buffer.data()), 1);
  EXPECT_EQ(NumberIn(buffer.data()), 0u);
  // Head 1, cylinder 0, sector 1 of 2 x 18: sector 18.
  ASSERT_EQ(ReadSectors(session_.get(), 0, kDriveLetterCode + 'B', 1, 0, 1, 1, buffer.data()), 1);
  EXPECT_EQ(NumberIn(buffer.data()), 18u);
  // The volume call accepts a lower-case letter, whereas a drive code built from 'a' is refused
  // further down.
  ASSERT_EQ(ReadVolumeSectors(u'a', 1, 0, 0, 100, 1, buffer.data()), kSectorDone);
  EXPECT_EQ(NumberIn(buffer.data()), 100u);
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(ReadSectors(session_.get(), 0, kDriveLetterCode + 'C', 0, 0, 1, 1, buffer.data()), 0);
  EXPECT_EQ(ReadSectors(session_.get(), 0, kDriveLetterCode + 'a', 0, 0, 1, 1, buffer.data()), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(kSectorSize, 0xEE));
  std::string fresh(kSectorSize, 'F');
  ASSERT_EQ(WriteSectors(session_.get(), 1, kDriveLetterCode + 'A', 0, 0, 0, 1, fresh.data()), 1);
  EXPECT_EQ(ReadFileBytes(Path("a.img")).substr(0, kSectorSize), fresh);
  EXPECT_EQ(WriteSectors(session_.get(), 1, kDriveLetterCode + 'C', 0, 0, 0, 1, fresh.data()), 0);
  // C: was defined on the same file as B:, so a write that got through to C: would change the
  // first sector of b.img.
  EXPECT_EQ(ReadFileBytes(Path("b.img")).substr(0, kSectorSize), SectorBytes(0));
}

TEST_F(SectorsTest, ListsThePresentDisksInOrder) {
  DefineSmallDisk(0);
  DefineSmallDisk(2);
  DefineSmallDisk(7);
  std::uint32_t mask = 0;
  ASSERT_EQ(ListPhysicalDrives(&mask), 1);
  // Bit n of the mask stands for disk n: 1 + 4 + 128 = 0x85 for disks 0, 2 and 7. The iteration
  // below yields the same disks as 0x80 + n in rising order and returns 0 when none is left.
  EXPECT_EQ(mask, 0x85u);
  DriveList list{};
  ASSERT_EQ(OpenDriveList(&list), 1);
  std::vector<std::uint32_t> disks;
  std::uint32_t bios = 0;
  while (NextPhysicalDrive(&list, &bios)) disks.push_back(bios);
  EXPECT_EQ(disks, (std::vector<std::uint32_t>{0x80, 0x82, 0x87}));
}

TEST_F(SectorsTest, RequestBytes) {
  struct Case {
    std::uint8_t request;
    std::uint32_t drive, head, cylinder, sector;
    std::uint8_t bytes[7];
  };
  // The cylinder is spread over three bytes. Its low eight bits have a byte of their own, bits 8
  // and 9 sit above the six sector bits, and bits 10 and 11 sit above the head. For cylinder
  // 0xFAB, sector 63, head 1 that gives 0xC0 + 0x3F = 0xFF, then 0xAB, then 0xC0 + 1 = 0xC1.
  const Case cases[] = {
      {1, 0x80, 5, 0x3AB, 9, {'R', 'M', 1, 0xC9, 0xAB, 0x80, 0x05}},
      {1, 0x81, 1, 0xFAB, 63, {'R', 'M', 1, 0xFF, 0xAB, 0x81, 0xC1}},
      {4, 0x00, 0, 0, 0, {'R', 'M', 4, 0x00, 0x00, 0x00, 0x00}},
      {1, 0x80, 0, 0x400, 1, {'R', 'M', 1, 0x01, 0x00, 0x80, 0x40}},
  };
  for (const auto& c : cases) {
    DosHelperRequest r = MakeDosHelperRequest(c.request, c.drive, c.head, c.cylinder, c.sector);
    EXPECT_EQ(std::memcmp(&r, c.bytes, 7), 0) << c.cylinder;
  }
}

// ---- Windows 9x, through the DOS helper ------------------------------------

// The helper orx.ovl answers from the images of the drive table, which it
// reads from the environment: hard disks of 255 heads and 63 sectors a
// track, the floppy by its size (2 heads, 18 sectors a track).
class NinetyFiveSectorsTest : public SectorsTest {
 protected:
  // These must agree with the geometry the helper reports, since the expected numbers are worked
  // out from them. One cylinder is 255 * 63 = 16,065 sectors.
  static constexpr std::uint32_t kHeads = 255, kTrack = 63;
  void SetUp() override {
    // The base setup resets the emulated platform, so the switch to Windows 9x has to follow it or
    // it would be undone.
    SectorsTest::SetUp();
    SwitchToNinetyFive();
    ASSERT_TRUE(WriteFileBytes(Path("fd.img"), NumberedImage(2880)));
    std::filesystem::create_directories(Path("temp"));
    SetDosHelperPathForTesting(win::LinuxToWindowsPath(ORVEX_DOS_HELPER).c_str());
  }
  void TearDown() override {
    // Environment variables last as long as the process. This one goes before the base teardown
    // resets the drive table, the same order of variable first and table second as in UseImages.
    unsetenv("ORVEX_DRIVES");
    SectorsTest::TearDown();
  }
  // A sparse hard-disk image of `sectors` sectors with only `numbered`
  // ones written; disks 0 and 2, so the helper's mask is 5.
  void UseImages(std::uint64_t sectors, const std::vector<std::uint32_t>& numbered) {
    for (const char* name : {"hd0.img", "hd2.img"}) {
      // Opening a stream for both reading and writing does not create a missing file, so the file
      // is made empty here first.
      std::ofstream(Path(name), std::ios::binary | std::ios::trunc).close();
      std::fstream image(Path(name), std::ios::binary | std::ios::in | std::ios::out);
      for (std::uint32_t n : numbered) {
        // The cast comes before the multiplication so that the offset is worked out in 64 bits.
        // Sector 16,450,560, used by the cylinder test, starts well past 4 GiB.
        image.seekp(static_cast<std::streamoff>(n) * kSectorSize);
        image << SectorBytes(n);
      }
      image.close();
      // Sizing comes last: it fills the rest with zeros and would also cut off a numbered sector
      // at or beyond `sectors`.
      std::filesystem::resize_file(Path(name), sectors * kSectorSize);
    }
    const std::string drives = "\\\\.\\PHYSICALDRIVE0=" + Path("hd0.img") + ";\\\\.\\PHYSICALDRIVE2=" +
                               Path("hd2.img") + ";\\\\.\\A:=" + Path("fd.img");
    setenv("ORVEX_DRIVES", drives.c_str(), 1);
    win::ResetDriveTable();
  }
  // Cylinder comes first here, but the read calls take head, cylinder, sector. Number(2, 1, 3) =
  // (2 * 255 + 1) * 63 + 3 - 1 = 32,195.
  static std::uint32_t Number(std::uint32_t cylinder, std::uint32_t head, std::uint32_t sector) {
    return (cylinder * kHeads + head) * kTrack + sector - 1;
  }
  // Checked after helper calls, failed ones included, to show that nothing is left behind in the
  // folder. is_empty throws when the folder does not exist, which is why the setup creates it.
  bool TempFolderEmpty() { return std::filesystem::is_empty(Path("temp")); }
};

TEST_F(NinetyFiveSectorsTest, ReadsThroughTheHelper) {
  UseImages(3 * kHeads * kTrack, {Number(2, 1, 3)});
  std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
  ASSERT_EQ(ReadSectors(session_.get(), 0, 0x80, 1, 2, 3, 1, buffer.data()), 1);
  EXPECT_EQ(NumberIn(buffer.data()), Number(2, 1, 3));
  // A floppy by letter is BIOS disk letter - 'A': head 1, sector 5 of
  // cylinder 3 is sector (3 * 2 + 1) * 18 + 4.
  ASSERT_EQ(ReadSectors(session_.get(), 0, kDriveLetterCode + 'A', 1, 3, 5, 1, buffer.data()), 1);
  EXPECT_EQ(NumberIn(buffer.data()), 130u);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(NinetyFiveSectorsTest, ReadByNumberUsesTheHelpersGeometry) {
  UseImages(2 * kHeads * kTrack, {62, 63, 64, kHeads * kTrack});
  // 62, 63: the last sector of head 0, the first of head 1; then cylinder 1.
  std::vector<std::uint8_t> buffer(2 * kSectorSize, 0xEE);
  ASSERT_EQ(ReadDiskSectors(0x80, 1, 0, 0, 62, 2, buffer.data()), kSectorDone);
  EXPECT_EQ(NumberIn(buffer.data()), 62u);
  EXPECT_EQ(NumberIn(buffer.data() + kSectorSize), 63u);
  ASSERT_EQ(ReadDiskSectors(0x80, 1, 0, 0, kHeads * kTrack, 1, buffer.data()), kSectorDone);
  EXPECT_EQ(NumberIn(buffer.data()), kHeads * kTrack);
  // The floppy's own geometry.
  ASSERT_EQ(ReadDiskSectors(0, 1, 0, 0, 2879, 1, buffer.data()), kSectorDone);
  // 2879 = (79 * 2 + 1) * 18 + 18 - 1, the last sector of cylinder 79. The hard-disk geometry
  // would put this number elsewhere.
  EXPECT_EQ(NumberIn(buffer.data()), 2879u);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(NinetyFiveSectorsTest, CylindersFrom1024AreOutOfReach) {
  const std::uint32_t first_out = Number(1024, 0, 1);
  // The image is one sector longer than first_out and holds that sector's number, so the refusal
  // is due to cylinder 1024 and not to the end of the image. The sector before it, cylinder 1023,
  // head 254, sector 63, can still be read.
  UseImages(first_out + 1, {63, first_out});
  std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
  EXPECT_EQ(ReadDiskSectors(0x80, 1, 0, 0, first_out, 1, buffer.data()), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(kSectorSize, 0xEE));
  EXPECT_EQ(ReadDiskSectors(0x80, 1, 0, 0, first_out - 1, 1, buffer.data()), kSectorDone);
  EXPECT_EQ(NumberIn(buffer.data()), 0u);  // never written: zeros
  EXPECT_EQ(ReadDiskSectors(0x80, 1, 0, 0, 63, 1, buffer.data()), kSectorDone);
  EXPECT_EQ(NumberIn(buffer.data()), 63u);
}

TEST_F(NinetyFiveSectorsTest, ListsDisksAndRefusesWrites) {
  UseImages(kHeads * kTrack, {0, 1});
  const std::string before = ReadFileBytes(Path("hd0.img"));
  std::uint32_t mask = 0;
  ASSERT_EQ(ListPhysicalDrives(&mask), 1);
  EXPECT_EQ(mask, 5u);
  std::string fresh(kSectorSize, 'W');
  EXPECT_EQ(WriteDiskSectors(0x80, 1, 0, 0, 1, 1, fresh.data()), 0);
  EXPECT_EQ(WriteSectors(session_.get(), 1, 0x80, 0, 0, 1, 1, fresh.data()), 0);
  // Both write calls report failure, and comparing the complete image shows that they changed
  // nothing before doing so.
  EXPECT_EQ(ReadFileBytes(Path("hd0.img")), before);
}

TEST_F(NinetyFiveSectorsTest, ErrorAnswersAndAMissingHelperFail) {
  UseImages(kHeads * kTrack, {0, 1});
  std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
  EXPECT_EQ(ReadDiskSectors(0x80, 0, 0, 0, kTrack + 1, 1, buffer.data()), 0);  // past the track: error bit
  EXPECT_EQ(ReadDiskSectors(0x81, 0, 0, 0, 1, 1, buffer.data()), 0);           // no such disk
  SetDosHelperPathForTesting(win::LinuxToWindowsPath(Path("missing.ovl")).c_str());
  EXPECT_EQ(ReadDiskSectors(0x80, 0, 0, 0, 1, 1, buffer.data()), 0);
  std::uint32_t mask = 99;
  EXPECT_EQ(ListPhysicalDrives(&mask), 0);
  // One buffer serves the three failing reads, so a partial copy made by any of them would show
  // here.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(kSectorSize, 0xEE));
  EXPECT_TRUE(TempFolderEmpty());
}

}  // namespace
