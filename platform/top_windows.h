// Top-level windows as the other processes of the installation see them: a
// process that keeps a top-level window of a class publishes the class in
// the named-object space, and FindWindowW looks there. A class stays
// published while a handle of it is open; a process that dies withdraws it.
#pragma once

#include "platform/wintypes.h"

namespace win {

// The handle that keeps the class published (CloseHandle withdraws it); 0
// for an empty or over-long class name.
HANDLE PublishTopLevelWindowClass(LPCWSTR class_name);

// Nonzero when some process of the installation publishes a top-level
// window of the class. The value tells only that the window exists: it
// names no window of this process. A window name is not matched (only null
// is accepted; another gives 0 with ERROR_INVALID_PARAMETER).
HWND FindWindowW(LPCWSTR class_name, LPCWSTR window_name);

}  // namespace win
