// The scanner program's start-up and exit: the process-wide values that
// start-up sets, the message box every question goes through, the
// periodic-run check, the engine session, and InitInstance/ExitInstance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result_messages.h"
#include "platform/wintypes.h"
#include "scanner/app/scan_profile.h"

namespace orvex {

struct ScanSession;
class CRelayClient;
using win::WCHAR;

// Message-box styles and answers (the Win32 values).
constexpr win::UINT kMbOk = 0x0;
constexpr win::UINT kMbYesNoCancel = 0x3;
constexpr win::UINT kMbYesNo = 0x4;
constexpr win::UINT kMbRetryCancel = 0x5;
constexpr win::UINT kMbIconError = 0x10;
constexpr win::UINT kMbIconExclamation = 0x30;
constexpr win::UINT kMbIconAsterisk = 0x40;
constexpr win::UINT kMbSystemModal = 0x1000;
constexpr win::UINT kMbTaskModal = 0x2000;
constexpr win::UINT kMbSetForeground = 0x10000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdRetry = 4;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// String ids of the captions.
constexpr int kCaptionErrorId = 144;
constexpr int kCaptionWarningId = 145;
constexpr int kTitleId = 146;
// ScannerMessageBox flag bit 0: also a notice to the scan module.
constexpr win::UINT kMessageNotice = 0x1;

enum ScannerPlatform : int { kPlatformOther = 0, kPlatformWin9x = 1, kPlatformNt = 2 };

struct ScannerGlobals {
  WCHAR program_path[260];
  WCHAR program_folder[290];  // with a trailing backslash
  int platform;
  WCHAR caption_error[128];
  WCHAR caption_warning[128];
  WCHAR title[128];
  int display_colours;
  int special_edition;
  win::UINT old_error_mode;
  // The engine.
  int engine_open;
  std::uint32_t engine_build;
  std::uint32_t engine_date;
  std::uint32_t engine_valid_until;
  WCHAR version_text[192];
  int database_age;  // DatabaseAgeCheck result, 0 none
  int archive_loaded;
  int extension_loaded;
  int relay_loaded;
  ProfileNameArray profile_names;
};
ScannerGlobals& Globals();
// The one engine session.
ScanSession* ScannerSession();
// The scanner's texts for the result formatter.
const ActionTextBlock* ScannerActionTexts();

// Every question of the scanner. Under `noquestion` the default answer,
// nothing shown; otherwise the installed UI, and without one standard error.
int ScannerMessageBox(win::HWND owner, const WCHAR* text, const WCHAR* caption, win::UINT style,
                      int default_answer, win::UINT flags);
int ScannerMessageById(win::HWND owner, int text_id, int caption_id, win::UINT style, int default_answer,
                       win::UINT flags);
int ScannerMessageWithCaptionId(win::HWND owner, const WCHAR* text, int caption_id, win::UINT style,
                                int default_answer, win::UINT flags);

// When work waits for the restart: asks whether to restart now (No by
// default, so a run that asks nobody never restarts); yes restarts, no
// forgets that work waits. Nothing waits: nothing is shown.
void PromptReboot();

// Periodic runs: "orvex_last" (day << 24 | month << 16 | year).
int CheckScanPeriod();
void ReadLastScanDate(int* day, int* month, int* year);
void WriteLastScanDate(int day, int month, int year);
// Whether the date of the last run plus `period` days has passed (local
// midnight); the current time is given as seconds since 1970.
int ScanPeriodDue(int day, int month, int year, std::uint32_t period, std::int64_t now);

int ReadSampleEnable();
int EnablePrivilege(const WCHAR* name);
// The application's relay client answers submission mode 1 for the object
// (0 also when it cannot ask).
int QuerySubmitModeOne(const WCHAR* name);
// The application's relay client (the sample service through the report
// channel).
CRelayClient& ScannerRelayClient();

// What start-up does after the checks: the main window or the console run.
using MainWindowRunner = void (*)();

// Start-up in its order; always returns 0 (FALSE), so that ExitInstance
// follows. `command_line` as GetCommandLineW gives it.
int InitInstance(const WCHAR* command_line, MainWindowRunner run_main_window);
// Releases everything; the process exit code.
std::uint32_t ExitInstance();

}  // namespace orvex
