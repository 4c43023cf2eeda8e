// Fuzzes the RAR reader on whole archives. The first input byte chooses:
// bit 0 puts the signature and a sound archive header in front of the rest
// (so the fuzzer reaches the member headers and the decoders), bit 1 makes
// that archive solid. Every member is walked and decoded without output;
// under AddressSanitizer nothing may read or write outside its buffers,
// and every result is one of the reader's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/rar_reader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Known(int result) {
  switch (result) {
    case 0: case 1: case 3: case 4: case 5: case 20: case 21: case 22: case 23: case 24:
      return true;
    default:
      return false;
  }
}

std::string Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/orvex-rar-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] & 1) {
    bytes = std::string("Rar!\x1A\x07\x00", 7);
    // Archive header with its CRC, the solid flag as asked.
    bytes += (data[0] & 2) ? std::string("\x00\x00\x73\x08\x00\x0D\x00\x00\x00\x00\x00\x00\x00", 13)
                           : std::string("\x00\x00\x73\x00\x00\x0D\x00\x00\x00\x00\x00\x00\x00", 13);
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = Folder() + "/input.rar";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);

  const std::u16string name = win::LinuxToWindowsPath(path);
  const win::HANDLE file = win::CreateFileW(name.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  Check(file != win::INVALID_HANDLE_VALUE);
  orvex::fetch::RarReader* reader = nullptr;
  // A small limit keeps each input quick; the decoders see the same paths.
  const int opened = orvex::fetch::RarOpen(file, 1u << 20, &reader);
  Check(Known(opened));
  if (opened == 0) {
    char member[1025];
    for (int i = 0; i < 64; ++i) {
      const int next = orvex::fetch::RarNextMember(reader, member, sizeof(member));
      Check(Known(next));
      if (next != 0) break;
      Check(Known(orvex::fetch::RarExtractMember(reader, win::INVALID_HANDLE_VALUE)));
    }
    orvex::fetch::RarClose(reader);
  }
  win::CloseHandle(file);
  return 0;
}
