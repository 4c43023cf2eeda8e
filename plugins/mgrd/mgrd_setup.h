// The e-mail client monitor's set-up steps behind exeProc.
#pragma once

#include "plugins/framework/setup_doc.h"

namespace orvex::mgrd {

constexpr DWORD kSetupResultNotHandled = 110;
constexpr DWORD kSetupResultExtension = 501;       // no install path, or the extension not registered
constexpr DWORD kSetupResultNoInstallPath = 502;
constexpr DWORD kSetupResultRegistration = 503;    // the module not registered
constexpr DWORD kSetupResultUnregistration = 504;  // the extension not unregistered
constexpr DWORD kSetupResultRestart = 3010;        // the mail client ran at a registration change

// The document is saved by exeProc once the step returns.
DWORD MgrdSetupAction(DWORD action, SetupDoc* doc);

}  // namespace orvex::mgrd
