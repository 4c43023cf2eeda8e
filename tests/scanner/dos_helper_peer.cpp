// A stand-in for the 9x DOS helper in the sector tests: answers requests 0,
// 1, 3 and 4 in the request file from an image file, with the geometry and
// disk mask given in the environment, and appends every request to a log.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Base 0 lets the variable be decimal, `0x` hex or octal with a leading zero. Only an unset
// variable gives the fallback: one that is set but holds no number gives 0.
std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string request_path = win::WindowsToLinuxPath(win::WideFromUtf8(argv[1]));
  std::string request;
  {
    std::ifstream in(request_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    request = bytes.str();
  }
  // A request is seven bytes: "RM", the request number in byte 2 and four parameter bytes. Any
  // other size or start ends the helper before the log is touched.
  if (request.size() != 7 || request[0] != 'R' || request[1] != 'M') return 3;
  if (const char* log = std::getenv("ORX_PEER_LOG")) {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out.write(request.data(), 7);
  }
  std::uint32_t spt = EnvNumber("ORX_PEER_SPT", 4);
  std::uint32_t heads = EnvNumber("ORX_PEER_HEADS", 2);
  auto byte = [&](int i) { return static_cast<std::uint8_t>(request[static_cast<std::size_t>(i)]); };
  std::string answer = request;
  switch (byte(2)) {
    case 0:
      answer.resize(8);
      answer[7] = static_cast<char>(EnvNumber("ORX_PEER_MASK", 1));
      break;
    case 1: {
      answer.resize(523, '\0');
      std::uint32_t sector = byte(3) & 0x3F;
      // Bits 8-9 come from the top of byte 3 and bits 10-11 from the top of byte 6. With byte 3 =
      // 0x41, byte 4 = 0x02 and byte 6 = 0 this is cylinder 0x102, sector 1.
      std::uint32_t cylinder = byte(4) | ((byte(3) & 0xC0u) << 2) | ((byte(6) & 0xC0u) << 4);
      std::uint32_t head = byte(6) & 0x3F;
      std::uint32_t bios = byte(5);
      const char* image = std::getenv(bios >= 0x80 ? "ORX_PEER_IMAGE" : "ORX_PEER_FLOPPY");
      std::ifstream in(image ? image : "", std::ios::binary);
      // With the default 4 sectors and 2 heads, cylinder 1, head 1, sector 1 is (1 * 2 + 1) * 4 +
      // 1 - 1 = 12, byte 6144 of the image. Sector 0 would wrap, so the range check decides before
      // the number is used.
      std::uint64_t number = (static_cast<std::uint64_t>(cylinder) * heads + head) * spt + sector - 1;
      bool ok = sector >= 1 && sector <= spt && head < heads && in;
      if (ok) {
        in.seekg(static_cast<std::streamoff>(number * 512));
        ok = static_cast<bool>(in.read(&answer[11], 512));
      }
      answer[7] = ok ? 0 : 1;
      break;
    }
    case 3:
      answer.resize(11, '\0');
      answer[7] = static_cast<char>(224);
      answer[8] = 0;
      answer[9] = 19;
      answer[10] = 0;
      break;
    case 4:
      answer.resize(11, '\0');
      answer[7] = static_cast<char>(spt & 0x3F);
      answer[10] = static_cast<char>(heads - 1);
      break;
    default: return 4;
  }
  // The answer replaces the request in the same file and still begins with its seven bytes;
  // results start at byte 7.
  std::ofstream out(request_path, std::ios::binary | std::ios::trunc);
  out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  return out ? 0 : 5;
}
