// Small routines that several control-centre windows share: the single
// instance, strings, resources and icons from the resource-module chain,
// the display's colour depth, message boxes from string ids and the tray
// call.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/shellapi.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

using win::BOOL;
using win::FALSE;
using win::LONG;
using win::LRESULT;
using win::TRUE;
using win::UINT_PTR;

using win::DWORD;
using win::HWND;
using win::UINT;

// The mapping that marks the running instance of the login session, and
// the event by which a second start asks the first to come forward.
inline constexpr char16_t kInstanceMappingName[] = u"ORVEXCCUI_PRESENT";
inline constexpr char16_t kInstanceRaiseEventName[] = u"ORVEXCCUI_RAISE";
inline constexpr DWORD kInstanceMappingSize = 4096;
inline constexpr DWORD kInstanceMagicBytes = 15;

// The other instance's window handle, -1 when another instance exists but
// its mapping cannot be read, 0 when this is the first (the mapping, made
// now with this window's handle, stays open). A second call first closes
// this process's mapping.
HWND CheckSingleInstance(HWND window);
// Closes this process's mapping (at the end of the first instance).
void CloseSingleInstance();

// A string of the resource-module chain, empty when missing.
std::u16string ConsoleString(int id);
// Bits per pixel of the display.
int DisplayColorDepth();
// A copy of a resource of the chain; empty when no module holds it.
std::vector<std::uint8_t> LoadResourceCopy(UINT id, const char16_t* type);
int MessageBoxFromStrings(HWND owner, int text_id, int caption_id, UINT style);
// The tray call with the message, icon and tip: operation 0 adds, 1
// modifies, 2 deletes; the tip cut to 127 characters.
win::BOOL SetTrayIcon(HWND window, DWORD operation, UINT callback_message, UINT icon_id, win::HICON icon,
                      const char16_t* tip);

}  // namespace orvex::console
