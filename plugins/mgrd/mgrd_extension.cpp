/*
 * Adds the client extension to the mail client's extension list in the registry, takes it out
 * again, and removes an old message service through the mail API. Registering and unregistering
 * both report whether the client's window was found, change the list and then delete the cached
 * copies of it. Registering needs the short form of the extension's path first and stops when
 * there is none. The mail-API part does not depend on the list: it loads the library, binds its
 * functions, goes through the default profile's services and frees the library.
 */
#include "plugins/mgrd/mgrd_extension.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ini_files.h"
#include "platform/mapi.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/top_windows.h"

namespace orvex::mgrd {
namespace {

// Holds the longest text made here: 4 characters, a short path of at most 259, 17 more and the
// terminator make 281.
constexpr int kRegistrationChars = 290;
constexpr int kShortPathChars = 260;
// MAPI_USE_DEFAULT picks the default profile, and MAPI_NEW_SESSION keeps this logon apart from a
// session that is already open.
constexpr win::ULONG kLogonFlags = win::MAPI_EXTENDED | win::MAPI_USE_DEFAULT | win::MAPI_NEW_SESSION |
                                   win::MAPI_NO_MAIL;

bool ClientRunning() { return win::FindWindowW(kMailClientWindowClass, nullptr) != 0; }

bool WriteSetupExtension(HKEY key) { return WriteRegistryString(key, kSetupExtensionValue, kSetupExtensionText) != 0; }

// Restores the current folder when it ends.
class CurrentFolderKeeper {
 public:
  CurrentFolderKeeper() {
    std::vector<WCHAR> folder(win::MAX_PATH + 1, 0);
    if (win::GetCurrentDirectoryW(win::MAX_PATH, folder.data())) folder_ = folder.data();
  }
  ~CurrentFolderKeeper() {
    if (!folder_.empty()) win::SetCurrentDirectoryW(folder_.c_str());
  }

 private:
  std::u16string folder_;
};

struct MailApi {
  win::MAPIINITIALIZE initialize;
  win::MAPILOGONEX logon;
  win::MAPIUNINITIALIZE uninitialize;
  win::ULRELEASE release;
  win::HRQUERYALLROWS query_all_rows;
  win::FREEPROWS free_rows;
};

// All six functions are required, because DeleteOldServices calls them without a check. The names
// with @4 and @24 carry the 32-bit stdcall suffix, the byte count of the arguments.
bool BindMailApi(win::HMODULE library, MailApi* api) {
  api->initialize = reinterpret_cast<win::MAPIINITIALIZE>(win::GetProcAddress(library, "MAPIInitialize"));
  api->logon = reinterpret_cast<win::MAPILOGONEX>(win::GetProcAddress(library, "MAPILogonEx"));
  api->uninitialize = reinterpret_cast<win::MAPIUNINITIALIZE>(win::GetProcAddress(library, "MAPIUninitialize"));
  api->release = reinterpret_cast<win::ULRELEASE>(win::GetProcAddress(library, "UlRelease@4"));
  api->query_all_rows = reinterpret_cast<win::HRQUERYALLROWS>(win::GetProcAddress(library, "HrQueryAllRows@24"));
  api->free_rows = reinterpret_cast<win::FREEPROWS>(win::GetProcAddress(library, "FreeProws@4"));
  return api->initialize && api->logon && api->uninitialize && api->release && api->query_all_rows && api->free_rows;
}

// Deletes every service of the old name; true when the table was read.
bool DeleteOldServices(const MailApi& api) {
  if (api.initialize(nullptr) != win::S_OK) return false;
  bool read = false;
  win::IMAPISession* session = nullptr;
  if (api.logon(0, nullptr, nullptr, kLogonFlags, &session) == win::S_OK && session) {
    win::IMsgServiceAdmin* admin = nullptr;
    if (session->AdminServices(0, &admin) == win::S_OK && admin) {
      win::IMAPITable* table = nullptr;
      if (admin->GetMsgServiceTable(0, &table) == win::S_OK && table) {
        // The column order fixes the places in each row: lpProps[0] is the name, lpProps[1] the
        // service's identifier.
        static const win::SizedSPropTagArray<2> kColumns{2, {win::PR_DISPLAY_NAME, win::PR_SERVICE_UID}};
        win::SRowSet* rows = nullptr;
        if (api.query_all_rows(table, reinterpret_cast<const win::SPropTagArray*>(&kColumns), nullptr, nullptr, 0,
                               &rows) == win::S_OK &&
            rows) {
          // Set once the rows are there, so a profile without the old service also counts as read.
          read = true;
          const std::string old_name = win::AnsiFromWide(kOldServiceName);
          for (win::ULONG i = 0; i < rows->cRows; ++i) {
            const win::SRow& row = rows->aRow[i];
            if (row.cValues < 2) continue;
            const win::SPropValue& name = row.lpProps[0];
            const win::SPropValue& uid = row.lpProps[1];
            // MAPI puts an error type into the tag of a column it could not supply, and then Value
            // holds no name or identifier.
            if (name.ulPropTag != win::PR_DISPLAY_NAME || uid.ulPropTag != win::PR_SERVICE_UID) continue;
            if (!name.Value.lpszA || old_name != name.Value.lpszA) continue;
            // DeleteMsgService reads a whole MAPIUID of 16 bytes, so a value of another size is
            // passed over.
            if (uid.Value.bin.cb != sizeof(win::MAPIUID)) continue;
            admin->DeleteMsgService(reinterpret_cast<const win::MAPIUID*>(uid.Value.bin.lpb));
          }
          api.free_rows(rows);
        }
        api.release(table);
      }
      api.release(admin);
    }
    session->Logoff(0, 0, 0);
    api.release(session);
  }
  api.uninitialize();
  return read;
}

void RemoveServiceFileEntries() {
  WCHAR folder[win::MAX_PATH] = {};
  if (!win::GetSystemDirectoryW(folder, win::MAX_PATH)) return;
  const std::u16string file = std::u16string(folder) + u"\\mapisvc.inf";
  // With section, key and value all null the call flushes the system's cached copy of the file; it
  // is made before the edits and again after them.
  win::WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str());
  // A null value deletes one key; a null key, as in the next two calls, deletes the whole section.
  win::WritePrivateProfileStringW(u"Services", kOldServiceName, nullptr, file.c_str());
  win::WritePrivateProfileStringW(kOldServiceName, nullptr, nullptr, file.c_str());
  win::WritePrivateProfileStringW(u"OMS", nullptr, nullptr, file.c_str());
  win::WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str());
}

// The short path of the extension as the mail client names it: the folder's
// short path and the name given, when the file that name loads is there.
bool ShortExtensionPath(const WCHAR* extension_path, std::u16string* short_path) {
  if (!extension_path) return false;
  const std::string loaded = win::ModuleLinuxPath(extension_path);
  if (loaded.empty() || access(loaded.c_str(), R_OK) != 0) return false;
  const std::u16string path = extension_path;
  // For C:\Program Files\Orvex\Mgrd.dll the folder part may shorten to C:\PROGRA~1\Orvex, and
  // \Mgrd.dll is added back with its backslash, unshortened.
  const std::size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  WCHAR folder[kShortPathChars] = {};
  const win::DWORD length = win::GetShortPathNameW(path.substr(0, slash).c_str(), folder, kShortPathChars);
  if (length == 0 || length >= kShortPathChars) return false;
  *short_path = std::u16string(folder) + path.substr(slash);
  // *short_path is already filled when this gives false, so use it only after true.
  return short_path->size() < kShortPathChars;
}

}  // namespace

std::u16string ExtensionRegistrationText(const std::u16string& short_path) {
  return u"4.0;" + short_path + u";1;11010111111000";
}

bool IsClientExtensionRegistered() {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kExtensionsKey, 0, win::KEY_READ, key.out()) != win::ERROR_SUCCESS)
    return false;
  WCHAR text[kRegistrationChars] = {};
  // Only asks whether the value can be read; the path inside it is not compared with the present
  // one.
  return ReadRegistryString(key.get(), kExtensionValue, text, kRegistrationChars) != 0;
}

bool RegisterClientExtension(const WCHAR* extension_path, bool* client_running) {
  if (client_running) *client_running = ClientRunning();
  std::u16string short_path;
  if (!ShortExtensionPath(extension_path, &short_path)) return false;
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kExtensionsKey, key.out(), win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    return false;
  // The set-up value is written only after the extension value succeeded. The cache is cleared
  // even when the second write fails, as the list has changed by then.
  const bool written = WriteRegistryString(key.get(), kExtensionValue, ExtensionRegistrationText(short_path).c_str()) &&
                       WriteSetupExtension(key.get());
  ClearExtensionCache();
  return written;
}

bool UnregisterClientExtension(bool* client_running) {
  if (client_running) *client_running = ClientRunning();
  // Nothing registered counts as success, so a repeated call gives true again; the cache is
  // cleared even then.
  bool done = true;
  if (IsClientExtensionRegistered()) {
    RegistryKey key;
    done = win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kExtensionsKey, 0, win::KEY_ALL_ACCESS, key.out()) ==
               win::ERROR_SUCCESS &&
           win::RegDeleteValueW(key.get(), kExtensionValue) == win::ERROR_SUCCESS && WriteSetupExtension(key.get());
  }
  ClearExtensionCache();
  return done;
}

void ClearExtensionCache() {
  WCHAR folder[win::MAX_PATH] = {};
  if (win::GetWindowsDirectoryW(folder, win::MAX_PATH))
    win::DeleteFileW((std::u16string(folder) + u"\\extend.dat").c_str());
  if (win::SHGetSpecialFolderPathW(0, folder, win::CSIDL_LOCAL_APPDATA, win::FALSE))
    win::DeleteFileW((std::u16string(folder) + u"\\Microsoft\\Outlook\\extend.dat").c_str());
}

bool RemoveOldMailService() {
  // Declared first, so it is destroyed last, after the library is freed, and undoes a folder
  // change made while loading or using it.
  CurrentFolderKeeper folder;
  win::HMODULE library = win::LoadLibraryW(u"MAPI32.DLL");
  if (!library) return false;
  MailApi api;
  bool read = false;
  try {
    read = BindMailApi(library, &api) && DeleteOldServices(api);
    // The file entries stay when the profile could not be examined, since a service of the old
    // name may still be in it.
    if (read) RemoveServiceFileEntries();
  } catch (...) {
    read = false;
  }
  win::FreeLibrary(library);
  return read;
}

}  // namespace orvex::mgrd
