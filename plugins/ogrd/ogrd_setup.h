// The office-document monitor's set-up steps behind exeProc.
#pragma once

#include "plugins/framework/setup_doc.h"

namespace orvex::ogrd {

constexpr DWORD kSetupResultNotHandled = 110;
constexpr DWORD kSetupResultRegistration = 121;
constexpr DWORD kSetupResultNoInstallPath = 122;

DWORD OgrdSetupAction(DWORD action, SetupDoc* doc);

}  // namespace orvex::ogrd
