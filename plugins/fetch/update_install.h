// Installing what a run fetched: archive members out of packages, engine
// types (a base package and its chain of pieces compiled into one
// engine-module file) and program components through the set-up program
// with the settings document written for it.
#pragma once

#include <string>

#include "plugins/fetch/version_file.h"

namespace orvex::fetch {

// InstallResult.
enum InstallResult : DWORD {
  kInstallDone = 0,
  kInstallUnreadable = 1,
  kInstallDamaged = 2,
  kInstallNotWritten = 3,
  kInstallWrongType = 4,
  kInstallWrong = 5,
  kInstallNotReplaced = 6,
  kInstallRegistryFailed = 7,
  kInstallOtherPlatform = 8,
  kInstallWrongLanguage = 9,
  kInstallSetupNotStarted = 10,
  kInstallSignature = 11,
  kInstallNoMemory = 12,
  kInstallNoBase = 13,
  kInstallSetupFailed = 14,
};
int InstallResultStringId(DWORD result);

// The fetch module's temporary folder: the root's temp folder, made and
// kept to its owner (0700). False when there is none.
bool FetchTempFolder(WCHAR* folder, int capacity);
// A new empty temporary file there with the prefix; false when none.
bool FetchTempFile(const WCHAR* prefix, WCHAR* path, int capacity);

// A member (`member` null: the first) of a RAR archive into `target`; with
// `copy_when_not_rar`, a file not starting with "Rar!" is copied whole.
bool ExtractPackageMember(const WCHAR* archive, const WCHAR* target, const WCHAR* member, bool copy_when_not_rar);

// Engine type `type`: the base item (level 0) and its pieces of levels 1
// to 9 compiled into one file that replaces InstallDir + the header's
// `filename`, whose build is then recorded under `buildregname`.
DWORD InstallEngine(const Items& items, bool skip_signature, const WCHAR* type);
// Every installed engine type not up to date; the last result not 0.
DWORD InstallEngines(const Items& items, bool skip_signature, const Installed& installed);

// The set-up program with the settings document for the component items
// present and newer than installed (and the engines when asked). The
// component packages and the one the program comes from must verify as
// signed now, else 11 before anything is written or started.
DWORD RunComponentSetup(const Items& items, bool include_engines, DWORD* exit_code);

// The settings document's text, in the system code page, CR LF ended.
std::string SetupSettingsDocument(const Items& items, bool include_engines, const WCHAR* install_dir,
                                  const WCHAR* platform);

}  // namespace orvex::fetch
