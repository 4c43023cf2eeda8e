// The floppy boot-sector rewrite and the boot programs, on real image files
// with the DOS helper stand-in orx.ovl answering from the same images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "outside/engines/samples.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/boot_scan.h"
#include "scanner/engine/sectors.h"
#include "tests/scanner/disk_images.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using testing::FloppyImage;
using testing::kSector;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Fixture for tests that reach image files under device names. The helper path, the environment
// variable and the drive table all belong to the process and not to a test, so TearDown has to
// undo each of them.
class BootScanTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    SetDosHelperPathForTesting(win::LinuxToWindowsPath(ORVEX_DOS_HELPER).c_str());
  }
  void TearDown() override {
    SetDosHelperPathForTesting(nullptr);
    // The variable goes before the drive table is reset, so a table built afterwards cannot pick
    // up the images of this test.
    unsetenv("ORVEX_DRIVES");
    win::ResetDiskImages();
    win::ResetDriveTable();
    RootedTest::TearDown();
  }
  // The same devices here and in the helper, which reads the environment;
  // after the images are written, as only existing files are devices.
  void UseDrives(const std::string& drives) {
    // The final 1 overwrites an earlier value, so a loop can point the same drive at a new image
    // on each pass.
    setenv("ORVEX_DRIVES", drives.c_str(), 1);
    win::ResetDriveTable();
  }
};

TEST_F(BootScanTest, TheBootProgramsAreCleanAndEndWithTheBootSignature) {
  static_assert(sizeof(PartitionEntry) == 16);
  for (int which = 0; which < 2; ++which) {
    const std::uint8_t* program = CleanBootProgram(which);
    EXPECT_EQ(program[kBootProgramSize - 2], 0x55);
    EXPECT_EQ(program[kBootProgramSize - 1], 0xAA);
    // The length is given explicitly because machine code may contain zero bytes, which would end
    // a plain C string early.
    const std::string text(reinterpret_cast<const char*>(program), kBootProgramSize);
    EXPECT_NE(text.find("\xCD\x16\xCD\x19"), std::string::npos);  // a key, then the next device
  }
  // The second is entered two bytes later, where its jump (0xEB 0x3E) lands.
  EXPECT_EQ(CleanBootProgram(0)[0], 0xFA);
  EXPECT_EQ(CleanBootProgram(1)[2], 0xFA);
  for (int type : {1, 4, 5, 6, 11, 12}) EXPECT_TRUE(KeepsHeuristics(static_cast<std::uint8_t>(type)));
  // The sum 0x0B + 1 + 1 is 13, the first type after the accepted 11 and 12.
  for (int type : {0, 7, 0x0B + 1 + 1, 0x83, 0xEE}) EXPECT_FALSE(KeepsHeuristics(static_cast<std::uint8_t>(type)));
}

// With 0x29 in byte 38, bytes 3 to 61 survive the rewrite. Without it only bytes 3 to 29 do, and
// 30 to 61 become zero. The boot program follows at 62 in both cases.
TEST_F(BootScanTest, RewriteFloppyBootKeepsTheBpbAndClearsTheRootDirectoryTail) {
  struct Case {
    bool winboot;
    std::uint16_t root_entries;
    bool extended;  // byte 38 is 0x29
    unsigned char jump;
    int result;
    bool root_cleared;
  };
  // A short jump counts from the byte after its two-byte instruction: 0x3C leads to 2 + 60 = 62,
  // the start of the program, and 0x3E to 64, two bytes into the second one. Root entries take 32
  // bytes, so 224 of them fill 14 sectors and 336 fill 21.
  const Case cases[] = {
      {false, 224, true, 0x3C, 101, true},
      {true, 224, true, 0x3E, 101, true},
      {false, 224, false, 0x3C, 101, true},
      {false, 336, true, 0x3C, 1, false},  // over 320 entries: the root is left alone
  };
  const std::string floppy = Path("a.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.winboot) + " " + std::to_string(c.root_entries) + " " + std::to_string(c.extended));
    std::string image = FloppyImage(ORVEX_MARK_BOOT, c.winboot, c.root_entries);
    if (!c.extended) image[38] = 0;
    ASSERT_TRUE(WriteFileBytes(floppy, image));
    UseDrives("\\\\.\\A:=" + floppy);
    std::uint32_t entries = 0, first = 0;
    ASSERT_EQ(FloppyRootInfo(0, &entries, &first), kSectorDone);
    EXPECT_EQ(entries, c.root_entries);
    // Matches the usual 1.44 MB layout: one boot sector and two FATs of nine sectors come first, 1
    // + 2 * 9 = 19.
    EXPECT_EQ(first, 19u);

    EXPECT_EQ(CleanFloppyBoot(nullptr, kDriveLetterCode + 'A'), c.result);
    const std::string after = ReadFileBytes(floppy);
    ASSERT_EQ(after.size(), image.size());
    EXPECT_EQ(static_cast<unsigned char>(after[0]), 0xEB);
    EXPECT_EQ(static_cast<unsigned char>(after[1]), c.jump);
    EXPECT_EQ(static_cast<unsigned char>(after[2]), 0x90);
    if (c.extended) {
      EXPECT_EQ(after.substr(3, 59), image.substr(3, 59));
    } else {
      EXPECT_EQ(after.substr(3, 27), image.substr(3, 27));
      EXPECT_EQ(after.substr(30, 32), std::string(32, '\0'));
    }
    EXPECT_EQ(after.substr(62, kBootProgramSize),
              std::string(reinterpret_cast<const char*>(CleanBootProgram(c.winboot ? 1 : 0)), kBootProgramSize));
    const std::size_t root = 19 * kSector;
    // Covers sectors 1 to 18 and the first 32-byte root entry, which has to survive even when the
    // rest of the root is cleared.
    EXPECT_EQ(after.substr(kSector, root + 32 - kSector), image.substr(kSector, root + 32 - kSector));
    // Compares two truth values, so the 336-entry case passes only if the image had something
    // other than zeros in this range to begin with.
    EXPECT_EQ(after.substr(root + 32, 14 * kSector - 32) == std::string(14 * kSector - 32, '\0'), c.root_cleared);
    EXPECT_EQ(after.substr(33 * kSector), image.substr(33 * kSector));
  }
}

TEST_F(BootScanTest, CleanFloppyBootTouchesNothingButAFloppy) {
  const std::string floppy = Path("a.img"), disk = Path("disk.img"), c_volume = Path("c.img");
  const std::string image = FloppyImage(ORVEX_MARK_BOOT, false, 224);
  ASSERT_TRUE(WriteFileBytes(floppy, image));
  ASSERT_TRUE(WriteFileBytes(disk, image));
  ASSERT_TRUE(WriteFileBytes(c_volume, image));
  UseDrives("\\\\.\\A:=" + floppy + ";\\\\.\\PHYSICALDRIVE0=" + disk + ";\\\\.\\C:=" + c_volume);
  // Each image is a valid floppy, so only the drive number can cause the refusal. Bare indexes and
  // a lower-case letter do not count as drive A either.
  for (std::uint32_t drive : {kDriveLetterCode + 'C', kFirstHardDisk, 0u, 1u, kDriveLetterCode + 'a'}) {
    EXPECT_EQ(CleanFloppyBoot(nullptr, drive), 0) << drive;
  }
  EXPECT_EQ(ReadFileBytes(floppy), image);
  EXPECT_EQ(ReadFileBytes(disk), image);
  EXPECT_EQ(ReadFileBytes(c_volume), image);
  // B: has no image: the read fails and nothing is written.
  EXPECT_EQ(RewriteFloppyBoot(1), 0);
  // Index 2 is refused although C: has a readable floppy image behind it.
  EXPECT_EQ(RewriteFloppyBoot(2), 0);
  EXPECT_EQ(ReadFileBytes(floppy), image);
}

}  // namespace
}  // namespace orvex
