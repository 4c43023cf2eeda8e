// What a scan target path names, as the command line and the folder walk
// classify it.
#pragma once

#include "platform/wintypes.h"

namespace orvex {

enum TargetClass : int {
  kTargetUnknown = 0,       // invalid or not found
  kTargetIsFolder = 1,      // an existing folder
  kTargetIsFile = 2,        // an existing file
  kTargetIsDriveRoot = 3,   // "C:" or "C:\"
  kTargetIsShareRoot = 4,   // "\\server\share"
  kTargetIsPattern = 5,     // a wildcard pattern in an existing folder or without one
  kTargetIsSharePattern = 6,  // a wildcard pattern in a share root
};

// Classifies a Windows path (at most 259 characters are looked at).
int ClassifyTarget(const win::WCHAR* path);

}  // namespace orvex
