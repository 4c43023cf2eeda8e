// A small RAR extractor for version files and component packages: the
// archive format of RAR 1.5 to 2.x, stored members, the 1.5 and 2.0
// compression methods (2.0 with its audio mode), solid archives, CRC-32
// checks, and the 1.3, 1.5 and 2.0 ciphers with the empty password. One
// archive, one member at a time. The older 1.4 format is not opened.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex::fetch {

constexpr int kRarNoMoreMembers = 1;
constexpr int kRarBadData = 3;        // CRC or size mismatch, or a declared size over the limit
constexpr int kRarWriteFailed = 4;
constexpr int kRarNoMemory = 5;
constexpr int kRarNotArchive = 20;
constexpr int kRarReadFailed = 21;
constexpr int kRarDamaged = 22;       // damaged header or short read
constexpr int kRarNeedsVolume = 23;
constexpr int kRarHeaderTooSmall = 24;

// Members that declare more unpacked bytes than this are refused before
// any decoding, unless the module key's `MaxUnpackSize` says otherwise.
constexpr std::uint64_t kDefaultRarMemberLimit = 256ull << 20;
// The limit the module key sets, or the default.
std::uint64_t RarMemberLimit();

struct RarReader;

// The archive signature is searched in the first 4096 bytes of `file`
// (which the caller keeps open and closes). 0 and *reader; 5; 20.
int RarOpen(win::HANDLE file, std::uint64_t member_limit, RarReader** reader);
// The next member's header: 0 with the name in the system code page (a
// directory ends with '\'), or an error above.
int RarNextMember(RarReader* reader, char* name, int capacity);
// The current member's bytes into `output` (none: decoded and checked
// only). 0 or an error.
int RarExtractMember(RarReader* reader, win::HANDLE output);
void RarClose(RarReader* reader);

// The current member: unpacked size and whether it is a directory.
std::uint32_t RarMemberSize(const RarReader* reader);
bool RarMemberIsDirectory(const RarReader* reader);

}  // namespace orvex::fetch
