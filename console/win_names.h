// The layer's Windows names the control centre's headers use unqualified.
#pragma once

#include "platform/wintypes.h"

namespace orvex::console {

using win::BOOL;
using win::DWORD;
using win::FALSE;
using win::HWND;
using win::LONG;
using win::LRESULT;
using win::TRUE;
using win::UINT;
using win::UINT_PTR;

}  // namespace orvex::console
