// The mail client's side of the monitor: the registration of the client
// extension in the mail client's extension list, the client's cache of
// that list, and the removal of the product's old mail-API message
// service.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace orvex::mgrd {

using win::WCHAR;

inline constexpr const WCHAR* kExtensionsKey = u"SOFTWARE\\Microsoft\\Exchange\\Client\\Extensions";
inline constexpr const WCHAR* kExtensionValue = u"Orvex Mgrd";
inline constexpr const WCHAR* kSetupExtensionValue = u"Outlook Setup Extension";
inline constexpr const WCHAR* kSetupExtensionText = u"4.0;Outxxx.dll;7;000000000000000;0000000000;OutXXX";
// The class of the mail client's hidden top-level window while it runs.
inline constexpr const WCHAR* kMailClientWindowClass = u"rctrl_renwnd32";
inline constexpr const WCHAR* kExtensionFile = u"Mgrd.dll";
inline constexpr const WCHAR* kOldServiceName = u"ORX Mail Scanner";

// The registration text of the extension file (its short path).
std::u16string ExtensionRegistrationText(const std::u16string& short_path);

bool IsClientExtensionRegistered();
// True when both values were written.
bool RegisterClientExtension(const WCHAR* extension_path, bool* client_running);
// True when not registered, or when the value was deleted and the set-up
// value written.
bool UnregisterClientExtension(bool* client_running);
// Deletes "extend.dat" in the Windows folder and in the calling user's
// local application data.
void ClearExtensionCache();
// True when the default profile's message services were examined; the
// product's old service and its "mapisvc.inf" entries are then gone.
bool RemoveOldMailService();

}  // namespace orvex::mgrd
