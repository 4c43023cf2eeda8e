// Network connections to the drive table's shares.
//
// A share is a `\\server\share` prefix the drive table maps to a folder
// (DefineUncShare, platform/paths.h); the administrator mounted it, so a
// connection checks no password: it records who connected, so that a
// second user name on a connected server meets
// ERROR_SESSION_CREDENTIAL_CONFLICT as on Windows. A name the table does
// not hold is ERROR_BAD_NETPATH. Tests can script the answers.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace win {

constexpr DWORD RESOURCETYPE_ANY = 0;
constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD CONNECT_UPDATE_PROFILE = 1;

constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
constexpr DWORD ERROR_NO_NETWORK = 1222;
constexpr DWORD ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
constexpr DWORD ERROR_EXTENDED_ERROR = 1208;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD ERROR_BAD_DEV_TYPE = 66;
constexpr DWORD ERROR_BAD_DEVICE = 1200;

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPWSTR lpLocalName;
  LPWSTR lpRemoteName;
  LPWSTR lpComment;
  LPWSTR lpProvider;
};

// Connects `lpRemoteName` ("\\server\share"); local names are not
// supported (ERROR_BAD_DEV_TYPE). A null user is the caller's own name.
DWORD WNetAddConnection2W(const NETRESOURCEW* resource, LPCWSTR password, LPCWSTR user, DWORD flags);
// Drops the connection to "\\server\share", or every connection to the
// server for "\\server"; ERROR_NOT_CONNECTED when there is none.
DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL force);
// The share behind a drive letter ("X:" or "X"): the drive table's share
// mapped to the same folder as a DRIVE_REMOTE letter, as "\\server\share".
// ERROR_NOT_CONNECTED for any other letter; ERROR_MORE_DATA with the size
// needed (characters, with the terminator) when the buffer is short.
DWORD WNetGetConnectionW(LPCWSTR local_name, LPWSTR remote_name, DWORD* length);
// The provider's error of this thread's last ERROR_EXTENDED_ERROR.
DWORD WNetGetLastErrorW(DWORD* error, LPWSTR error_text, DWORD error_size, LPWSTR provider_name, DWORD name_size);

// The answers the next WNetAddConnection2W calls give, first to last, in
// place of their own; ERROR_EXTENDED_ERROR sets the provider error below.
// An empty list ends the script; ResetWNetForTesting drops every
// connection as well.
void ScriptWNetAnswersForTesting(const std::vector<DWORD>& answers, DWORD provider_error = 0,
                                 const std::u16string& error_text = u"", const std::u16string& provider = u"");
// How many WNetAddConnection2W calls were made since the last reset.
int WNetAddCallsForTesting();
void ResetWNetForTesting();

}  // namespace win
