// A scan profile of the on-demand scan module whose targets are folders,
// for tests that start scans through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/strings.h"
#include "platform/paths.h"
#include "scanner/app/scan_profile.h"

namespace orvex::testing {

// The profile `name` with those folders as its targets, in that order, and
// no boot or memory targets; `sendmail` 2 sends each finding as a sample.
// False when it cannot be stored.
inline bool SaveFolderProfile(const char16_t* name, const std::vector<std::string>& folders,
                              std::uint32_t sendmail = 0) {
  if (CreateProfileKeys(name) != 1) return false;
  auto record = std::make_unique<ScanProfileRecord>();
  SetScanProfileDefaults(record.get());
  ClearProfileTargets(record.get());
  for (const std::string& folder : folders) {
    ProfileTarget& target = record->targets[record->target_count++];
    const std::u16string path = win::LinuxToWindowsPath(folder) + u"\\";
    CopyString(target.path, path.c_str(), kTargetPathChars);
    target.flags = kTargetFolder | kTargetSelected;
  }
  record->settings.targets[kTargetBoot].enable = 0;
  record->settings.targets[kTargetMem].enable = 0;
  record->logfile = 0;
  record->sendmail = sendmail;
  return SaveScanProfile(name, record.get()) == 1;
}

}  // namespace orvex::testing
