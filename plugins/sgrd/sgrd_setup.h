// The store monitor's set-up steps behind exeProc.
#pragma once

#include "plugins/framework/setup_doc.h"

namespace orvex::sgrd {

constexpr DWORD kSetupResultNotHandled = 110;
constexpr DWORD kSetupResultRegistration = 121;

// The document is saved by exeProc once the step returns.
DWORD SgrdSetupAction(DWORD action, SetupDoc* doc);

}  // namespace orvex::sgrd
