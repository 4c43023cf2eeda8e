// Whether Qt's application object can be made: Qt aborts the process when
// it finds no display, so a program that can also run in the terminal asks
// first. Looks only at the environment and the display's socket; Qt itself
// is not touched.
#pragma once

#include <string>

namespace win {

enum class DisplayProbe {
  kNone,       // nothing names a display
  kAvailable,  // QT_QPA_PLATFORM names a platform, or the display's socket answers
  kFailed,     // WAYLAND_DISPLAY or DISPLAY names a display that does not answer
};

// `detail` (may be null) gets the display that failed, for a message.
DisplayProbe ProbeDisplay(std::string* detail);

}  // namespace win
