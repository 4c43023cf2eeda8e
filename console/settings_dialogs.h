// Puts the scanner-settings, submission and run-application dialogs and
// the former POP3 filter's clean-up into the hooks the windows call.
#pragma once

namespace orvex::console {

void InstallSettingsDialogs();

}  // namespace orvex::console
