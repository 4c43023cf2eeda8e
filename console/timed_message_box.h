// A message box that answers itself with a default answer after a time-out
// and counts the last five seconds down in its caption.
#pragma once

#include "console/win_names.h"
#include "platform/ui/dialogs.h"

namespace orvex::console {

// The MB_DEFBUTTON bits that make `default_answer` the default button of
// the style's button set; 0 when the style names one already.
UINT DefaultButtonStyle(UINT style, int default_answer);

// Without a time-out a plain box. Otherwise, after the time-out (at least 6
// seconds, the last 5 counted down in the caption with the format) an MB_OK
// box is closed and any other answered with `default_answer` as if its
// button was pressed.
int TimedMessageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT style, int default_answer,
                    int timeout_seconds, const char16_t* countdown_format);

}  // namespace orvex::console
