// The store monitor's side of the mail server: where the server's store
// service is, which version it is, and the registry values that make the
// server load our scan library.
#pragma once

#include <string>

#include "plugins/sgrd/sgrd_settings.h"

namespace orvex::sgrd {

inline constexpr const WCHAR* kStoreServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
inline constexpr const WCHAR* kVirusScanKey = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
inline constexpr const WCHAR* kTransportScanKey = u"SOFTWARE\\Microsoft\\Exchange\\TransportAVAPI";
inline constexpr const WCHAR* kScanLibraryName = u"sgrd.dll";
constexpr DWORD kReloadCounterMax = 99;

struct ExchangeVersion {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD service_pack = 0;
};

// From the "ImagePath" of the store service: the file's version resource
// and the service pack that a "Comments" text of one of its languages
// names. False when there is no path, no file or no version resource.
bool DetectExchangeVersion(DWORD* major, DWORD* minor, DWORD* service_pack);
// The versions the monitor works with.
bool IsExchangeSupported(const ExchangeVersion& version);
// "2000", "2003" or "major.minor", then " SP<n>" with a service pack.
std::u16string ExchangeVersionText(const ExchangeVersion& version);

// Writes the library's registration from the settings and the engine's
// database version number; may change "Rescan Status" in the settings and
// saves them. Keys that do not open are skipped.
void RegisterScanLibrary(SgrdSettings* settings, DWORD database_version);
// The next "Reload=%d" number after the stored "Parameters" text.
DWORD NextReloadCounter(const WCHAR* parameters);

// The old numbered rule values of the current profile's "Rules" key in
// today's layout; stops at the first old value missing. The rules moved.
int MigrateRules();

}  // namespace orvex::sgrd
