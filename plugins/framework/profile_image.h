// The profile-store image in setup documents: a module's profiles as
// SUBNODEs "Config%03d" of DATA, each with its STRING PROFILE_NAME and one
// SUBNODE per record subkey ("Settings", "Scanner"), and the STRING
// PROFILE_CURRENTPROFILE. What goes between a subkey and its SUBNODE is the
// module's: a callback converts one part each way.
#pragma once

#include "common/xml_tree.h"
#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

// Which parts take part, and how.
constexpr DWORD kImageSettingsPart = 0x1;
constexpr DWORD kImageScannerPart = 0x2;
constexpr DWORD kImageAllProfiles = 0x10000;
constexpr DWORD kImageKeepCurrentProfile = 0x80000;  // export: a current name in the document stays
constexpr DWORD kImageLeaveCurrentProfile = 0x40000; // import: the stored current profile stays

// Kinds the callback is called with: import and export of each part.
constexpr DWORD kImageImportSettings = 0;
constexpr DWORD kImageExportSettings = 1;
constexpr DWORD kImageImportScanner = 2;
constexpr DWORD kImageExportScanner = 3;

// (profile name, the part's open key, document, the part's SUBNODE, kind,
// the caller's value): true when the part was converted.
using ProfileImageCallback = bool (*)(const WCHAR* name, HKEY key, XmlDoc* doc, XmlNode* element,
                                      DWORD kind, void* user);

// With kImageAllProfiles every profile of the module (its list of 2048
// characters) as "Config%03d" by list position, then PROFILE_CURRENTPROFILE
// (kept when kImageKeepCurrentProfile is set and the document has one);
// else only the named profile, as "Config000". 1 when every profile was
// exported.
int ExportProfilesToDoc(const WCHAR* module, const WCHAR* profile, DWORD flags, XmlDoc* doc,
                        XmlNode* data, ProfileImageCallback callback, void* user);
// One profile into SUBNODE "Config%03d" of `parent` (found or made). 1 when
// the asked parts succeeded.
int ExportProfileToDoc(const WCHAR* module, const WCHAR* name, DWORD flags, XmlDoc* doc,
                       XmlNode* parent, int number, ProfileImageCallback callback, void* user);

// ImportProfileFromDoc for 0, 1, ... up to the first missing SUBNODE; then,
// unless kImageLeaveCurrentProfile, the document's PROFILE_CURRENTPROFILE
// becomes current. 0 when any profile failed, else 1.
int ImportProfilesFromDoc(const WCHAR* module, DWORD flags, XmlDoc* doc, XmlNode* data,
                          ProfileImageCallback callback, void* user);
// 0 done; 1 the Settings part failed or its SUBNODE is missing; 2 there is
// no SUBNODE "Config%03d". Profiles are made when missing; one without
// PROFILE_NAME is the current profile.
int ImportProfileFromDoc(const WCHAR* module, DWORD flags, XmlDoc* doc, XmlNode* parent, int number,
                         ProfileImageCallback callback, void* user);

}  // namespace orvex
