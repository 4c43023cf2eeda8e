// The registration of the office-document monitor's COM server as an
// Office anti-virus component, and the versions of the word processor and
// the browser that decide whether the system is new enough for it.
#pragma once

#include "platform/wintypes.h"

namespace orvex::ogrd {

using win::WCHAR;

// True when every key up to "Ogrd.OrvexOgrd.1\CLSID" was written (the
// type library's keys do not count); the category is registered first.
bool RegisterOfficeScanner(const WCHAR* install_folder);
void UnregisterOfficeScanner();
bool IsOfficeScannerRegistered();
// The system's component-category manager can be created.
bool CanRegisterCategories();
bool SetOfficeCategory(bool on);
// "Word.Application.N" of "Word.Application\CurVer": N, else 0.
unsigned ReadWordVersion();
// The number before the first point of the browser's "Version", else 0.
unsigned ReadIeVersion();

}  // namespace orvex::ogrd
