// The results list of the scanner: every line the scanner tells the user
// about a run (session header, date and targets of each scan, one line per
// result item, the summary and its notes), the report file written from it,
// the "crash.log" trace and the language self-test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace orvex {

struct ScanSession;
using win::WCHAR;

// Line kinds (low byte of a line's data word).
enum LineKind : std::uint32_t {
  kLinePlain = 0,
  kLineClean = 1,
  kLineInfected = 2,
  kLineUnused = 3,
  kLineError = 4,
  kLineActionDone = 5,
  kLineActionFailed = 6,
  kLineNote = 7,
};
constexpr int kLineNameShift = 23;  // bits 23-31: length of the file name of an infected line

// Message kinds of LogEntry.
enum LogKind : int {
  kLogScanBegins = 1,
  kLogTargets = 2,
  kLogScanComplete = 3,
  kLogScanStopped = 4,
  kLogSessionHeader = 5,
  kLogErrorText = 8,
  kLogFolderWrong = 9,
  kLogNothing = 10,
  kLogSpinner = 13,
  kLogCurrentFolder = 14,
  kLogProgress = 18,
  kLogClean = 1001,
  kLogInfected = 1002,
  kLogActionDone = 1003,
  kLogActionFailed = 1004,
  kLogError = 1005,
  kLogNotScannedInside = 1006,
};

struct ResultsLine {
  std::u16string text;
  std::uint32_t data;  // LineKind in the low byte
};

// Colour of a line kind as 0x00BBGGRR.
std::uint32_t LineColour(std::uint32_t kind);

// --- The list (shared by the worker and the controller). ---
int ResultsLineCount();
ResultsLine ResultsLineAt(int index);
std::vector<ResultsLine> ResultsLines();
void ClearResultsLines();

// Appends; with `send` also to the report channel. The line's number.
int AddLogLine(const WCHAR* text, std::uint32_t data, int send);
void UpdateLogLine(int line, const WCHAR* text, std::uint32_t data);

// The one entry point for lines, controls and progress (kinds above).
int LogEntry(int kind, int line, const WCHAR* text, std::uintptr_t extra);
void LogNotes();

// The spinner texts (string 240 split at commas) and the run state the
// log keeps.
void SetSpinnerTexts(const std::vector<std::u16string>& texts);
void ResetLogRunState();

// A template filled with numbers and texts: each section "<" TAG ... ">"
// named in `tags` loses its brackets and tag and gets its value at its
// printf conversion (%d, %02d, %04d or %s). Sections not named stay as
// they are.
struct TemplateValue {
  const WCHAR* tag;   // "DAY"
  long number;
  const WCHAR* text;  // used for %s; null: the number
};
std::u16string FillValueTemplate(const std::u16string& text, const TemplateValue* values, int count);
std::u16string FormatStringValues(int string_id, const TemplateValue* values, int count);
std::u16string LoadScannerString(int id);

// --- Report file. ---
// One line of the report in the system code page, wrapped at `width`
// bytes (0x7FFFFFFF: never) with the break marks; appended with "\r\n"
// after each output line. An empty line writes nothing.
void AppendWrappedLine(std::string* out, const std::string& line, int width);
// The whole list into a new temporary file; false when none was made.
// `progress` hears (0, lines) first, then (n, lines) after the n-th line.
using ReportProgress = std::function<void(int done, int total)>;
bool WriteReportText(const std::vector<ResultsLine>& lines, int wrap, std::u16string* temp_name,
                     const ReportProgress& progress = {});
// Appends (keeping the newest old text within `limit` bytes) or rewrites.
bool StoreReportFile(const WCHAR* temp_name, const WCHAR* report_name, int rewrite,
                     std::uint64_t limit);
// From the current profile: `logfile`, `logfile_n`, `logfile_w`,
// `logfile_s`, `logfile_m`. Relative names land in the program's folder.
void WriteReportFile(const ReportProgress& progress = {});

// --- Trace. ---
void TraceEnter(const WCHAR* path);
void TraceLeave(const WCHAR* path);
// The trace line's text without its time stamp (for tests).
std::string TraceLine(const char* verb, const WCHAR* path, const win::SYSTEMTIME& utc);

// --- Session header and self-test. ---
void WriteSessionHeader();
void RunSelfTest(ScanSession* session);

}  // namespace orvex
