// A message box that answers itself with a default answer after a time-out
// and counts the last five seconds down in its caption.
#pragma once

#include "platform/ui/dialogs.h"

namespace orvex::console {

using win::HWND;
using win::UINT;

// The MB_DEFBUTTON bits that make `default_answer` the default button of
// the style's button set; 0 when the style names one already.
UINT DefaultButtonStyle(UINT style, int default_answer);

// Without a time-out a plain box. Otherwise the box runs for a call made on
// a thread of its own while this thread dispatches its messages; after the
// time-out (at least 6 seconds) an MB_OK box is closed, any other is
// answered with `default_answer` as if its button was pressed.
int TimedMessageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT style, int default_answer,
                    int timeout_seconds, const char16_t* countdown_format);

}  // namespace orvex::console
