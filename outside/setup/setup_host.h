// The set-up program's host: the setup document it prepares, the plug-ins
// beside it, the builds an install records, and the calls of the kernel-
// side plug-ins' exeProc.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace orvex::setup {

using win::DWORD;
using win::WCHAR;

constexpr int kUsage = 2;
constexpr int kNoPlugin = 3;

// A path given on the command line: Windows form already, or Linux.
std::u16string WindowsPath(const std::string& path);
// The installation folder, ending in a backslash.
std::u16string InstallFolder();
// Writes PACKAGE\SETUP into the document, made when it is missing. An
// existing document that does not read is left alone: false.
bool PrepareDocument(const std::u16string& path, const std::u16string& install);
// The files beside the program whose names match `pattern` ("svc_*.so"),
// sorted.
std::vector<std::u16string> ProgramPlugins(const WCHAR* pattern);
// Info "Language" when none is set yet; InstalledComponents' engine build
// and the BASE component's Build from the engine file the folder holds.
// False when a value cannot be written.
bool SeedInstalledBuilds(const std::u16string& install);
// Each plug-in's exeProc with the action and the document, its result
// printed; the first result that is not 0.
int RunPlugins(DWORD action, const std::u16string& document, const std::vector<std::u16string>& plugins);

}  // namespace orvex::setup
