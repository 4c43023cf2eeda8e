// The process environment as Windows programs see it.
#pragma once

#include "platform/wintypes.h"

namespace win {

// Replaces each %NAME% by the variable's value (names without regard to
// case, as on Windows; the exact spelling wins); a name that is not defined
// stays with its percent signs, as does a lone '%'. The characters needed
// with the terminator; the text is written only when it fits in `size`.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

}  // namespace win
