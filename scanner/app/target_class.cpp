#include "scanner/app/target_class.h"

#include "common/strings.h"
#include "platform/files.h"
#include "platform/text.h"

namespace orvex {

namespace {

bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool HasWildcard(const WCHAR* text) {
  for (; *text; ++text)
    if (*text == u'*' || *text == u'?') return true;
  return false;
}

}  // namespace

int ClassifyTarget(const WCHAR* path) {
  WCHAR work[win::MAX_PATH];
  CopyString(work, path, win::MAX_PATH);
  int length = win::lstrlenW(work);

  bool pattern = false;
  int last_backslash = -1;
  for (int i = 0; i < length; ++i)
    if (work[i] == u'\\') last_backslash = i;
  if (last_backslash < 0) {
    if (HasWildcard(work)) return kTargetIsPattern;
  } else if (HasWildcard(work + last_backslash + 1)) {
    pattern = true;
    work[last_backslash + 1] = 0;
    length = last_backslash + 1;
  }
  if (length > 0 && work[length - 1] == u'\\') work[--length] = 0;

  win::WIN32_FIND_DATAW data;
  win::HANDLE find = win::FindFirstFileW(work, &data);
  if (find != win::INVALID_HANDLE_VALUE) {
    win::FindClose(find);
    if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY)
      return pattern ? kTargetIsPattern : kTargetIsFolder;
    return pattern ? kTargetUnknown : kTargetIsFile;
  }
  // Not found: a drive root or a share root, which FindFirstFileW does not
  // list.
  // A pattern in a drive root is a pattern in a folder, not the root itself:
  // "C:\*.exe" must not become the folder target "C:\*.exe\".
  if (length >= 2 && IsLetter(work[0]) && work[1] == u':' &&
      (length == 2 || (length == 3 && work[2] == u'\\')))
    return pattern ? kTargetIsPattern : kTargetIsDriveRoot;
  if (length >= 2 && work[0] == u'\\' && work[1] == u'\\') {
    int more = 0;
    for (int i = 2; i < length; ++i)
      if (work[i] == u'\\') ++more;
    if (more <= 1) return pattern ? kTargetIsSharePattern : kTargetIsShareRoot;
  }
  return kTargetUnknown;
}

}  // namespace orvex
