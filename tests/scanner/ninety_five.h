// The scanner's tests of the Windows 9x branches: the layer answers as
// Windows 98 until ResetEmulatedPlatformForTesting.
#pragma once

#include "common/system_helpers.h"
#include "platform/system.h"

namespace orvex::testing {

inline void SwitchToNinetyFive() {
  win::EmulatedPlatform nine;
  nine.platform_id = win::VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  nine.minor = 10;
  win::SetEmulatedPlatformForTesting(nine);
  // The helpers keep what they found out about the system.
  ResetSystemHelpersForTesting();
}

}  // namespace orvex::testing
