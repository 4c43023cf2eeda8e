#include "platform/restart.h"

#include <mutex>

#include "platform/caller_rights.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace win {
namespace {

constexpr std::u16string_view kNtPrefix = u"\\??\\";

std::mutex g_restart_mutex;
std::vector<RestartRequest>& Requests() {
  static std::vector<RestartRequest> requests;
  return requests;
}

bool IsNinetyFive() { return CurrentEmulatedPlatform().platform_id != VER_PLATFORM_WIN32_NT; }

// The list as stored: pairs of strings, the whole list ending with an
// extra terminator. An empty target is a deletion.
DWORD ReadPendingList(std::vector<std::u16string>* strings) {
  strings->clear();
  HKEY key = 0;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  DWORD type = 0, size = 0;
  status = RegQueryValueExW(key, kPendingRenameValue, nullptr, &type, nullptr, &size);
  std::u16string data;
  if (status == ERROR_SUCCESS && type == REG_MULTI_SZ && size >= sizeof(WCHAR)) {
    data.resize(size / sizeof(WCHAR));
    status = RegQueryValueExW(key, kPendingRenameValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                              &size);
    data.resize(size / sizeof(WCHAR));
  }
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find(u'\0', pos);
    if (end == std::u16string::npos) end = data.size();
    std::u16string source = data.substr(pos, end - pos);
    if (source.empty()) break;  // the list's final terminator
    pos = end + 1;
    std::u16string target;
    if (pos <= data.size()) {
      end = data.find(u'\0', pos);
      if (end == std::u16string::npos) end = data.size();
      target = data.substr(pos, end - pos);
      pos = end + 1;
    }
    strings->push_back(std::move(source));
    strings->push_back(std::move(target));
  }
  return ERROR_SUCCESS;
}

DWORD WritePendingList(const std::vector<std::u16string>& strings) {
  HKEY key = 0;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  if (strings.empty()) {
    status = RegDeleteValueW(key, kPendingRenameValue);
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  } else {
    std::u16string data;
    for (const auto& s : strings) {
      data += s;
      data.push_back(u'\0');
    }
    data.push_back(u'\0');
    status = RegSetValueExW(key, kPendingRenameValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size() * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

std::u16string StripNtPrefix(std::u16string_view text) {
  if (text.substr(0, kNtPrefix.size()) == kNtPrefix) text.remove_prefix(kNtPrefix.size());
  return std::u16string(text);
}

// One process at a time edits the list.
std::mutex g_list_mutex;

}  // namespace

DWORD ScheduleFileOperationAtRestart(LPCWSTR source, LPCWSTR target, DWORD flags) {
  if (!source || !*source) return ERROR_INVALID_PARAMETER;
  if (flags & MOVEFILE_COPY_ALLOWED) return ERROR_INVALID_PARAMETER;
  if (IsNinetyFive()) return ERROR_CALL_NOT_IMPLEMENTED;
  // The list lives under HKLM, which only administrators may change.
  if (!CallerIsAdmin()) return ERROR_ACCESS_DENIED;
  std::u16string full_source, full_target;
  DWORD status = NormalizeWindowsPath(source, &full_source);
  if (status != ERROR_SUCCESS) return status;
  std::u16string stored_target;
  if (target && *target) {
    status = NormalizeWindowsPath(target, &full_target);
    if (status != ERROR_SUCCESS) return status;
    if (flags & MOVEFILE_REPLACE_EXISTING) stored_target = u"!";
    stored_target += kNtPrefix;
    stored_target += full_target;
  }
  std::lock_guard<std::mutex> lock(g_list_mutex);
  std::vector<std::u16string> strings;
  status = ReadPendingList(&strings);
  if (status != ERROR_SUCCESS) return status;
  strings.push_back(std::u16string(kNtPrefix) + full_source);
  strings.push_back(stored_target);
  return WritePendingList(strings);
}

std::vector<PendingFileOperation> PendingFileOperations() {
  std::vector<PendingFileOperation> list;
  std::vector<std::u16string> strings;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  if (ReadPendingList(&strings) != ERROR_SUCCESS) return list;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    PendingFileOperation op;
    op.source = StripNtPrefix(strings[i]);
    std::u16string_view target = strings[i + 1];
    if (!target.empty() && target.front() == u'!') {
      op.replace = true;
      target.remove_prefix(1);
    }
    op.target = StripNtPrefix(target);
    list.push_back(std::move(op));
  }
  return list;
}

int CarryOutPendingFileOperations() {
  std::vector<PendingFileOperation> list = PendingFileOperations();
  if (list.empty()) return 0;
  {
    // Taken before the work, as the system does.
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (WritePendingList({}) != ERROR_SUCCESS) return 0;
  }
  int done = 0;
  std::vector<std::u16string> still_in_use;
  for (const auto& op : list) {
    BOOL ok;
    if (op.target.empty()) {
      DWORD attributes = GetFileAttributesW(op.source.c_str());
      ok = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? RemoveDirectoryW(op.source.c_str())
               : DeleteFileW(op.source.c_str());
    } else {
      // Without the replace flag an existing target stays: nothing is lost.
      ok = MoveFileExW(op.source.c_str(), op.target.c_str(), op.replace ? MOVEFILE_REPLACE_EXISTING : 0);
    }
    if (ok) {
      ++done;
    } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
      // Without a real restart another process may still hold the file:
      // the entry waits for the next start-up.
      still_in_use.push_back(std::u16string(kNtPrefix) + op.source);
      still_in_use.push_back(op.target.empty() ? std::u16string()
                                               : (op.replace ? u"!" : u"") + std::u16string(kNtPrefix) + op.target);
    }
  }
  if (!still_in_use.empty()) {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    std::vector<std::u16string> added;
    if (ReadPendingList(&added) == ERROR_SUCCESS) {
      still_in_use.insert(still_in_use.end(), added.begin(), added.end());
      WritePendingList(still_in_use);
    }
  }
  return done;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  UINT kind = flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF);
  if (kind != 0 && !IsNinetyFive()) {
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &luid) || !IsPrivilegeEnabled(luid)) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
  }
  std::lock_guard<std::mutex> lock(g_restart_mutex);
  Requests().push_back({flags, reason});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::vector<RestartRequest> RecordedRestartRequests() {
  std::lock_guard<std::mutex> lock(g_restart_mutex);
  return Requests();
}

void ClearRecordedRestartRequests() {
  std::lock_guard<std::mutex> lock(g_restart_mutex);
  Requests().clear();
}

}  // namespace win
