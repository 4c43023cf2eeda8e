// The dialogs that other windows of the program own: one function each,
// set when those windows exist; until then they answer Cancel or do
// nothing.
#pragma once

#include "console/win_names.h"
#include <functional>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

struct ConsoleDialogs {
  // The splash window (modeless); 0 for none.
  std::function<HWND(HWND owner)> create_splash;
  // The splash's two texts, or nothing.
  std::function<void(HWND splash, const std::u16string& version, const std::u16string& build)> set_splash_version;
  // The list of infected start-up files, with the list record.
  std::function<void(HWND owner, const void* list, DWORD length)> show_boot_infections;
  // The suspicious files' approval: 1 send, 3 send and stop asking, other
  // values cancel. The records' states are set by it.
  std::function<int(HWND owner, std::vector<SuspiciousFileRecord>* records)> approve_samples;
  // The first run's early-warning set-up.
  std::function<void(HWND owner)> first_relay;
  // The clean-up of the former stand-alone POP3 filter.
  std::function<void()> pop3_cleanup;
  // The run-application dialog on the three texts: IDOK when changed.
  std::function<int(HWND owner, std::u16string* file, std::u16string* folder, std::u16string* command_line)>
      run_application;
  // The start-up scan dialog on the two values; IDOK with its text.
  std::function<int(HWND owner, DWORD* priority, DWORD* level, std::u16string* description)> startup_scan;
};
ConsoleDialogs& Dialogs();

}  // namespace orvex::console
