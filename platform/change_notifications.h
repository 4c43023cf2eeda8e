// Folder change notifications over inotify. A handle is a waitable object
// that becomes signalled when an event its filter names happens in the
// folder (or below it, for a subtree watch), and also when the kernel's
// event queue overflowed, since changes may then have been missed.
// FindNextChangeNotification drains what came so far and re-arms it.
#pragma once

#include "platform/wintypes.h"

namespace win {

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x040;
constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;

// INVALID_HANDLE_VALUE with the last error set when the folder is missing
// (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND), is not a folder
// (ERROR_DIRECTORY) or the filter is empty (ERROR_INVALID_PARAMETER).
HANDLE FindFirstChangeNotificationW(LPCWSTR lpPathName, BOOL bWatchSubtree, DWORD dwNotifyFilter);
BOOL FindNextChangeNotification(HANDLE hChangeHandle);
BOOL FindCloseChangeNotification(HANDLE hChangeHandle);

}  // namespace win
