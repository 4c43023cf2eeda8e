// The settings lock on the non-visual side: the check value of a password,
// the per-process unlock flag and UnlockSettings, which every command that
// changes settings calls first. The password itself is never kept, only its
// CRC-16 (see common_settings.h for where it is stored).
//
// Asking the user belongs to the UI layer: it installs a prompt with
// SetSettingsLockPrompt. Without one, locked settings cannot be unlocked.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

// The password converted to the system code page is checked over at most
// this many bytes.
inline constexpr int kSettingsPasswordMaxBytes = 1000;
// A typed password with its terminator, in characters.
inline constexpr int kSettingsPasswordCapacity = 1024;

// CRC-16 (start value 0) of the password in the system code page, without
// terminator, over at most kSettingsPasswordMaxBytes bytes.
std::uint16_t SettingsLockCheck(const WCHAR* password);

// 1 when the password's check value equals the expected one (a u16 held in
// 32 bits, as LockPassword holds it).
int SettingsPasswordMatches(const WCHAR* password, std::uint32_t expected);

// Asks for the password of locked settings. The prompt may check the text
// itself (the lock dialog lets the user retry) and returns 1 with the text
// typed in `password` (capacity in characters) when the user confirmed, 0
// when the user cancelled.
using SettingsLockPrompt = int (*)(std::uint32_t expected, WCHAR* password, int capacity);

// Installs the prompt (null removes it); returns the previous one.
SettingsLockPrompt SetSettingsLockPrompt(SettingsLockPrompt prompt);

// 1 when the settings may be changed: already unlocked in this process, or
// not locked, or the prompt returned a password whose check value matches
// (which sets the unlock flag). 0 otherwise, and always 0 when locked and no
// prompt is installed.
int UnlockSettings();

// Clears the unlock flag (the control centre does so when its main window
// is hidden).
void RelockSettings();

// Clears the unlock flag at start-up.
void InitSettingsLock();

// 1 while this process holds the settings unlocked.
int SettingsUnlocked();

}  // namespace orvex
