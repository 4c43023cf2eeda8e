// The contract between an office application and its anti-virus
// components: every class of the Office anti-virus category is created
// before a document opens and asked to scan it. Scan answers S_OK for a
// clean document, S_FALSE for one it cleaned and E_FAIL for an infected
// one, which the application then refuses.
#pragma once

#include <cstdint>

#include "platform/shell.h"

namespace orvex::office {

using win::HRESULT;

// The interface id; the category id is one below it.
inline constexpr win::GUID IID_IOfficeAntiVirus = {
    0x56FFCC31, 0xD398, 0x11D0, {0xB2, 0xAE, 0x00, 0xA0, 0xC9, 0x08, 0xFA, 0x49}};
inline constexpr win::GUID CATID_MSOfficeAntiVirus = {
    0x56FFCC30, 0xD398, 0x11D0, {0xB2, 0xAE, 0x00, 0xA0, 0xC9, 0x08, 0xFA, 0x49}};

// Bits of MSOAVINFO::flags.
constexpr std::uint32_t kAvPath = 0x1;          // the document is named by its path
constexpr std::uint32_t kAvReadOnly = 0x2;
constexpr std::uint32_t kAvInstalled = 0x4;
constexpr std::uint32_t kAvHttpDownload = 0x8;

struct MSOAVINFO {
  std::uint32_t cbsize;  // sizeof(MSOAVINFO)
  std::uint32_t flags;
  win::HWND hwnd;
  const char16_t* path;         // the document (kAvPath)
  const char16_t* host_name;    // the application's name
  const char16_t* origin_url;   // where it came from; may be null
};

class IOfficeAntiVirus : public win::IUnknown {
 public:
  virtual HRESULT Scan(MSOAVINFO* info) = 0;
};

}  // namespace orvex::office
