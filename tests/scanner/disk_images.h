// Disk and floppy images for the boot-record tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex::testing {

constexpr std::size_t kSector = 512;

// A disk image of `sectors` sectors: `mbr` at sector 0 with partition
// entry 0 as given, `boot` at the entry's first sector.
inline std::string DiskImage(std::size_t sectors, const std::string& mbr_text, std::uint8_t flag, std::uint8_t type,
                      std::uint32_t first, const std::string& boot_text) {
  std::string image(sectors * kSector, '\0');
  image.replace(16, mbr_text.size(), mbr_text);
  image[446] = static_cast<char>(flag);
  image[446 + 4] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) image[446 + 8 + i] = static_cast<char>((first >> (8 * i)) & 0xFF);
  image[510] = 0x55;
  image[511] = static_cast<char>(0xAA);
  if (static_cast<std::size_t>(first) < sectors) image.replace(first * kSector + 16, boot_text.size(), boot_text);
  return image;
}

// A 1.44 MB floppy: jump, OEM name and BPB (extended signature 0x29),
// `mark` in the boot program, "WINBOOT" at 497 when asked, a root
// directory of `root_entries` at sector 19 with one file, an end entry and
// a stale entry after it.
inline std::string FloppyImage(const std::string& mark, bool winboot, std::uint16_t root_entries) {
  std::string image(1474560, '\0');
  const unsigned char head[] = {0xEB, 0x3C, 0x90, 'M', 'Y', 'D', 'I', 'S', 'K', ' ', ' ', 0x00, 0x02, 0x01,
                                0x01, 0x00, 0x02, 0, 0, 0x40, 0x0B, 0xF0, 0x09, 0x00, 0x12, 0x00, 0x02, 0x00};
  image.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
  image[17] = static_cast<char>(root_entries & 0xFF);
  image[18] = static_cast<char>(root_entries >> 8);
  image[38] = 0x29;
  image.replace(43, 11, "VOLUMELABEL");
  image.replace(100, mark.size(), mark);
  if (winboot) image.replace(497, 7, "WINBOOT");
  image[510] = 0x55;
  image[511] = static_cast<char>(0xAA);
  const std::size_t root = 19 * kSector;
  image.replace(root, 11, "FILE    TXT");
  image.replace(root + 5 * 32, 11, "STALE   COM");  // after the end entry (entry 1)
  image.replace(33 * kSector, 5, "DATA!");
  return image;
}

}  // namespace orvex::testing
