// What the office-document monitor and its COM server share: the server's
// class and type-library GUIDs, the Office anti-virus category, the names
// of its registration, and the channel between them.
#pragma once

#include <cstdint>

#include "platform/streams.h"
#include "platform/wintypes.h"

namespace orvex::ogrd {

using win::DWORD;
using win::GUID;
using win::WCHAR;

inline constexpr GUID kServerClass = {0x6B1F0F4E, 0x2C3A, 0x4D5E, {0x9A, 0x61, 0x0F, 0x0C, 0x5D, 0x0A, 0x7E, 0x11}};
inline constexpr GUID kServerTypeLibrary = {0x6B1F0F4F, 0x2C3A, 0x4D5E, {0x9A, 0x61, 0x0F, 0x0C, 0x5D, 0x0A, 0x7E, 0x11}};
inline constexpr GUID kOfficeAntiVirusCategory = {0x56FFCC30, 0xD398, 0x11D0, {0xB2, 0xAE, 0x00, 0xA0, 0xC9, 0x08, 0xFA, 0x49}};
inline constexpr const WCHAR* kServerClassKey = u"{6B1F0F4E-2C3A-4D5E-9A61-0F0C5D0A7E11}";
inline constexpr const WCHAR* kServerTypeLibraryKey = u"{6B1F0F4F-2C3A-4D5E-9A61-0F0C5D0A7E11}";
inline constexpr const WCHAR* kOfficeAntiVirusCategoryKey = u"{56FFCC30-D398-11D0-B2AE-00A0C908FA49}";
inline constexpr const WCHAR* kServerFile = u"Ogrd.dll";

constexpr DWORD OgrdMessageCode(DWORD number) { return 'O' + 256u * 'G' + 65536u * number; }
constexpr DWORD OGRD_MSG_SCAN = OgrdMessageCode(1);         // a document
constexpr DWORD OGRD_MSG_SCAN_MACROS = OgrdMessageCode(2);  // a document that holds macros
constexpr DWORD kOgrdChannelOwnId = 'O' << 24 | 'G' << 16 | 'R' << 8 | '1';
constexpr DWORD kOgrdChannelPeerId = 'O' << 24 | 'G' << 16 | 'R' << 8 | '2';

// The data of both scan messages; the offsets count from the start of the
// data and name UTF-16 texts that end inside it.
struct OgrdScanMessage {
  std::uint32_t word0;
  std::uint32_t value;           // the request's word 16
  std::uint32_t path_offset;     // the document
  std::uint32_t second_offset;   // the display name: the application's name
};
static_assert(sizeof(OgrdScanMessage) == 16);

struct OgrdScanReply {
  std::uint32_t size;  // 8
  std::uint32_t result;
};
static_assert(sizeof(OgrdScanReply) == 8);

}  // namespace orvex::ogrd
