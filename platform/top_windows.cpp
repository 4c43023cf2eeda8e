/*
 * Marks a window class as present by keeping open a mutex object named after it; the mutex is
 * never locked here, only its existence counts. Publisher and finder both build the name through
 * ClassObjectName, so they agree on it.
 */
#include "platform/top_windows.h"

#include <string>

#include "platform/errors.h"
#include "platform/named_objects.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace win {
namespace {

constexpr std::size_t kClassNameChars = 256;

std::u16string ClassObjectName(LPCWSTR class_name) {
  if (!class_name || !*class_name) return {};
  const std::u16string name(class_name);
  if (name.size() >= kClassNameChars) return {};
  return u"Local\\TopLevelWindowClass " + name;
}

}  // namespace

HANDLE PublishTopLevelWindowClass(LPCWSTR class_name) {
  const std::u16string name = ClassObjectName(class_name);
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CreateMutexW(nullptr, FALSE, name.c_str());
}

HWND FindWindowW(LPCWSTR class_name, LPCWSTR window_name) {
  const std::u16string name = ClassObjectName(class_name);
  if (name.empty() || window_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HANDLE found = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  if (!found) return 0;
  // Closed at once, since a handle kept here would keep the class published.
  CloseHandle(found);
  return 1;
}

}  // namespace win
