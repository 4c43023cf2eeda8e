// The quarantine folder: the configured QuarantineDirectory, else the
// installation's own folder. The scanner writes there, the kernel service
// changes it and the control centre lists it, all through this one answer.
#pragma once

#include "platform/wintypes.h"

namespace orvex {

inline constexpr const win::WCHAR* kQuarantineKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Common";
inline constexpr const win::WCHAR* kQuarantineValue = u"QuarantineDirectory";
constexpr int kQuarantineFolderChars = 418;
// The folder of the installation root that serves when none is configured.
inline constexpr const char* kInstallationQuarantine = "infected";

// 1 and the folder with a trailing "\": the value when it is set, else the
// installation's own folder (kInstallationQuarantine in its root); 0 when
// neither can be had.
int GetQuarantineFolder(win::WCHAR* folder, int capacity);

}  // namespace orvex
