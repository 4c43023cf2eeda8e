// A stand-in for the DOS helper "orx.ovl" over the disk images of the drive
// table (ORVEX_DRIVES): answers requests 0 (hard disks present), 1 (one
// sector), 3 (a floppy's root directory) and 4 (geometry) in the request
// file named by its only argument. Exit code 0 when it answered.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Sector numbers and addresses below are multiples of this one size, and a device's own
// BytesPerSector is not consulted.
constexpr std::uint32_t kSector = 512;

// The device of a BIOS number: hard disks from 0x80, else floppy A: or B:.
std::u16string DeviceOf(std::uint32_t bios) {
  // 0x80 gives PHYSICALDRIVE0 and 0x81 gives PHYSICALDRIVE1; below 0x80 the number counts letters,
  // so 1 gives B:.
  if (bios >= 0x80) {
    const std::string n = std::to_string(bios - 0x80);
    return u"\\\\.\\PHYSICALDRIVE" + std::u16string(n.begin(), n.end());
  }
  return std::u16string(u"\\\\.\\") + static_cast<char16_t>(u'A' + bios) + u":";
}

// Opens a device read-only and holds its handle until destruction. Callers must see ok() return
// true before they use the geometry or call Read.
struct Image {
  win::HANDLE handle = win::INVALID_HANDLE_VALUE;
  win::DISK_GEOMETRY geometry{};
  explicit Image(std::uint32_t bios) {
    handle = win::CreateFileW(DeviceOf(bios).c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                              win::OPEN_EXISTING, 0, 0);
    win::DWORD returned = 0;
    if (handle != win::INVALID_HANDLE_VALUE &&
        !win::DeviceIoControl(handle, win::IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry),
                              &returned, nullptr)) {
      // A device without a readable geometry is treated like one that did not open, so ok() has
      // one handle value to test.
      win::CloseHandle(handle);
      handle = win::INVALID_HANDLE_VALUE;
    }
  }
  ~Image() {
    if (handle != win::INVALID_HANDLE_VALUE) win::CloseHandle(handle);
  }
  bool ok() const { return handle != win::INVALID_HANDLE_VALUE && geometry.SectorsPerTrack != 0; }
  bool Read(std::uint64_t number, std::uint8_t* out) const {
    // The byte offset is 64 bits wide and travels in two halves: sector 8388608 lies at
    // 4294967296, which is high 1 and low 0.
    win::LONG high = static_cast<win::LONG>((number * kSector) >> 32);
    // The failure value could also be the low half of a position, so the last error decides.
    if (win::SetFilePointer(handle, static_cast<win::LONG>(number * kSector), &high, win::FILE_BEGIN) ==
            win::INVALID_SET_FILE_POINTER &&
        win::GetLastError() != win::ERROR_SUCCESS)
      return false;
    win::DWORD got = 0;
    // A short read, as at the end of an image, counts as a failure.
    return win::ReadFile(handle, out, kSector, &got, nullptr) && got == kSector;
  }
};

std::uint16_t Word(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

}  // namespace

// Exit codes: 2 for a wrong argument count, 3 for an unreadable or malformed request, 4 for one
// that cannot be answered, 5 when the answer cannot be written.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string request_path = win::WindowsToLinuxPath(win::WideFromUtf8(argv[1]));
  // The request is read into the start of the answer, so its seven bytes are echoed and results
  // begin at byte 7.
  std::uint8_t answer[11 + kSector] = {};
  std::FILE* file = std::fopen(request_path.c_str(), "rb");
  if (!file) return 3;
  // Asking for eight bytes exposes a file longer than the seven a request must have.
  const std::size_t got = std::fread(answer, 1, 8, file);
  std::fclose(file);
  if (got != 7 || answer[0] != 'R' || answer[1] != 'M') return 3;
  const std::uint32_t bios = answer[5];
  std::size_t size = 0;
  switch (answer[2]) {
    case 0: {
      std::uint8_t mask = 0;
      // Bit n stands for drive 0x80 + n: with only drives 0x80 and 0x82 present the mask is 5.
      for (std::uint32_t n = 0; n < 8; ++n)
        if (Image(0x80 + n).ok()) mask = static_cast<std::uint8_t>(mask | (1u << n));
      answer[7] = mask;
      size = 8;
      break;
    }
    case 1: {
      const std::uint32_t sector = answer[3] & 0x3F;
      // Cylinder bits 8-9 come from the top of byte 3 and bits 10-11 from the top of byte 6. Bytes
      // 3, 4 and 6 of 0x41, 0x05 and 0x42 mean sector 1, cylinder 1285, head 2.
      const std::uint32_t cylinder = answer[4] | ((answer[3] & 0xC0u) << 2) | ((answer[6] & 0xC0u) << 4);
      const std::uint32_t head = answer[6] & 0x3F;
      const Image image(bios);
      const win::DISK_GEOMETRY& g = image.geometry;
      // Sectors count from 1, hence the lower bound and the final minus 1. With 16 heads and 63
      // sectors, cylinder 1, head 2, sector 3 is sector (16 + 2) * 63 + 2 = 1136 of the disk. The
      // cylinder has no check here; a position past the end fails in Read.
      const bool ok = image.ok() && sector >= 1 && sector <= g.SectorsPerTrack && head < g.TracksPerCylinder &&
                      image.Read((static_cast<std::uint64_t>(cylinder) * g.TracksPerCylinder + head) *
                                         g.SectorsPerTrack + sector - 1,
                                 answer + 11);
      // A failed read is still an answer: byte 7 tells it, the length stays the same and the exit
      // code is 0.
      answer[7] = ok ? 0 : 1;
      size = 11 + kSector;
      break;
    }
    case 3: {
      // The root directory from the floppy's BIOS parameter block.
      const Image image(bios);
      std::uint8_t boot[kSector];
      if (bios >= 2 || !image.ok() || !image.Read(0, boot)) return 4;
      const std::uint16_t entries = Word(boot + 17);
      // The root directory follows the reserved sectors and all copies of the FAT: 1 reserved
      // sector and 2 FATs of 9 sectors put it at sector 19.
      const std::uint32_t first = Word(boot + 14) + static_cast<std::uint32_t>(boot[16]) * Word(boot + 22);
      answer[7] = static_cast<std::uint8_t>(entries & 0xFF);
      answer[8] = static_cast<std::uint8_t>(entries >> 8);
      answer[9] = static_cast<std::uint8_t>(first & 0xFF);
      answer[10] = static_cast<std::uint8_t>((first >> 8) & 0xFF);
      size = 11;
      break;
    }
    case 4: {
      const Image image(bios);
      if (!image.ok()) return 4;
      answer[7] = static_cast<std::uint8_t>(image.geometry.SectorsPerTrack & 0x3F);
      // This is the highest head number, not the count: 16 heads give 15. Bytes 8 and 9 stay zero.
      answer[10] = static_cast<std::uint8_t>(image.geometry.TracksPerCylinder - 1);
      size = 11;
      break;
    }
    default: return 4;
  }
  // The answer replaces the request in the same file, opened only now so that a refused request
  // stays as it was.
  file = std::fopen(request_path.c_str(), "wb");
  if (!file) return 5;
  const bool written = std::fwrite(answer, 1, size, file) == size;
  // fclose comes first in the test so that it runs even after a short write, and its result
  // catches data that failed to flush.
  return std::fclose(file) == 0 && written ? 0 : 5;
}
