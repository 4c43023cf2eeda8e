// What the scan controller, the worker and the results list need of a user
// interface. The main dialog implements it over its windows; the console run
// implements it over the terminal. Without one installed, every call does
// nothing and every question takes its default answer.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

struct ObjectRecord;

// Controls of the main dialog that the worker and the log write to.
constexpr int kControlCurrentFolder = 1032;
constexpr int kControlPercentage = 1034;
constexpr int kControlCurrentObject = 1042;
constexpr int kControlProgressBar = 1056;

class ScannerUi {
 public:
  virtual ~ScannerUi() = default;
  // Text of a control (1032, 1034, 1042); an empty text clears it.
  virtual void SetControlText(int control, const win::WCHAR* text) = 0;
  // The progress bar and the title percentage (0-100).
  virtual void SetProgress(int percent) = 0;
  // A line of the results list was appended or rewritten (ResultsLine).
  virtual void LineAdded(int index) = 0;
  virtual void LineChanged(int index) = 0;
  // A message box that is really shown (noquestion is handled before).
  virtual int ShowMessage(const win::WCHAR* text, const win::WCHAR* caption, win::UINT style,
                          int default_answer) = 0;
  // The prompt for an infected object (the worker waits for it): the
  // action word chosen.
  virtual std::uint32_t PromptObject(ObjectRecord* object) = 0;
  virtual void Beep(win::UINT type) = 0;
  // The scan, pause and stop buttons and the page tabs.
  virtual void EnableMainButtons(int on) = 0;
  // Posted by the worker when a scan ends: ok 1 ran out of targets, 0 stopped.
  virtual void ScanEnded(int ok) = 0;
};

// The UI in use; null when none.
ScannerUi* CurrentUi();
void SetScannerUi(ScannerUi* ui);

}  // namespace orvex
