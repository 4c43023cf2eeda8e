/*
 * Keeps the list of results lines, shows it through the user interface, forwards lines to the
 * report channel and writes the report file. Scan events come in through LogEntry, which turns
 * each kind into a line, a control text, a progress value or a closing summary. The begin entry
 * must come before the complete or stopped one, because the summary measures from the time it
 * stored. WriteReportFile takes a copy of the list, writes it to a temporary file and then merges
 * that into the report. The trace functions stand apart and append to a file of their own.
 */
#include "scanner/app/scan_log.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_ui.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

// Serves both as the fill level at which WriteReportText flushes and as the piece size of the copy
// loops, so files are copied in fixed memory however large they are.
constexpr std::size_t kReportBufferBytes = 256 * 1024;
constexpr int kWrapWidth = 60;
constexpr int kReportFailedId = 521;
constexpr char kBreakMark = '\xBB';  // the guillemet of the Cyrillic code page

// Guards g_lines alone and is not recursive. It is released before the user interface is told of a
// change, because a listener that reads the line back through ResultsLineAt would otherwise block
// on itself.
std::mutex g_lines_lock;
std::vector<ResultsLine> g_lines;

std::vector<std::u16string> g_spinner;
std::uint32_t g_spinner_calls = 0;
std::size_t g_spinner_next = 0;
// Both times are whole Unix seconds: the begin entry sets the start, Summary the end.
std::int64_t g_scan_start = 0;
std::int64_t g_scan_end = 0;
// Seconds-and-milliseconds clock of the last current-folder text.
std::int64_t g_folder_second = -1;
int g_folder_millis = 0;
// Whether this run scanned the memory: only then does a summary say how
// many infections were active in it.
bool g_memory_scanned = false;

std::int64_t UnixSeconds() {
  win::FILETIME now;
  win::GetSystemTimeAsFileTime(&now);
  return win::UnixNanosFromFileTime(now) / 1000000000;
}

ScannerUi* Ui() { return CurrentUi(); }

void SetControl(int control, const WCHAR* text) {
  if (ScannerUi* ui = Ui()) ui->SetControlText(control, text ? text : u"");
}

std::u16string Widen(const char* ascii) {
  std::u16string out;
  // The step through unsigned char stops sign extension: byte 0xBB becomes 0x00BB, not 0xFFBB.
  for (; *ascii; ++ascii) out += static_cast<WCHAR>(static_cast<unsigned char>(*ascii));
  return out;
}

// Appends or rewrites and returns the line's number.
int PutLine(int line, const WCHAR* text, std::uint32_t data) {
  // A line of -1 asks for a new row; other numbers rewrite that row in place. Nothing is sent to
  // the channel on either path.
  if (line == -1) return AddLogLine(text, data, 0);
  UpdateLogLine(line, text, data);
  return line;
}

// Writes the closing lines from the totals, then resets them for the next scan. The caller must
// have summed the totals first, as EndScan does.
void Summary(int status) {
  g_scan_end = UnixSeconds();
  // The clock may be set back during a scan, so a negative duration is shown as 0.
  const std::int64_t duration = std::max<std::int64_t>(0, g_scan_end - g_scan_start);
  const ScanTotals& totals = Totals();
  TemplateValue number{u"NUMBER", static_cast<long>(totals.total), nullptr};
  AddLogLine(FormatStringValues(380, &number, 1).c_str(), kLinePlain, 1);
  number.number = static_cast<long>(totals.infected);
  AddLogLine(FormatStringValues(381, &number, 1).c_str(), kLinePlain, 1);
  // The cleaned count is shown only when something was infected, and the active count needs a
  // memory scan as well.
  if (totals.infected != 0) {
    number.number = static_cast<long>(totals.cleaned);
    AddLogLine(FormatStringValues(384, &number, 1).c_str(), kLinePlain, 1);
    if (g_memory_scanned) {
      number.number = static_cast<long>(totals.active);
      AddLogLine(FormatStringValues(385, &number, 1).c_str(), kLinePlain, 1);
    }
  }
  const std::time_t end = static_cast<std::time_t>(g_scan_end);
  std::tm local{};
  localtime_r(&end, &local);
  // The first three are the local time of the end, the T_ values the duration split up. With 3725
  // seconds they are 1, 2 and 5. Hours do not wrap into days, so 90000 seconds give T_HOURS 25.
  const TemplateValue times[] = {
      {u"HOURS", local.tm_hour, nullptr},
      {u"MINUTES", local.tm_min, nullptr},
      {u"SECONDS", local.tm_sec, nullptr},
      {u"TOTAL_SECONDS", static_cast<long>(duration), nullptr},
      {u"T_HOURS", static_cast<long>(duration / 3600), nullptr},
      {u"T_MINUTES", static_cast<long>(duration / 60 % 60), nullptr},
      {u"T_SECONDS", static_cast<long>(duration % 60), nullptr},
  };
  AddLogLine(FormatStringValues(382, times, 7).c_str(), kLinePlain, 1);
  // Reads the notes from the totals, so it must come before ClearScanTotals.
  LogNotes();
  AddLogLine(u"", kLinePlain, 1);
  SetControl(kControlCurrentFolder, u"");
  SetControl(kControlCurrentObject, u"");
  SetControl(kControlPercentage, u"");
  // The final status goes out while the totals still hold this scan. After the goodbye they are
  // cleared, so the waiting status sent after the new hello reports a fresh start.
  ChannelStatistics(status);
  ChannelGoodbye();
  ClearScanTotals();
  ChannelHello();
  ChannelStatistics(kStatsWaiting);
}

}  // namespace

// Gives the colour with red in the lowest byte, so rgb(255, 0, 0) is 0x0000FF. The kind must come
// without the name length that LogEntry packs above it, or an infected line falls through to
// black.
std::uint32_t LineColour(std::uint32_t kind) {
  auto rgb = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | (g << 8) | (b << 16); };
  switch (kind) {
    case kLineInfected:
    case kLineUnused:
    case kLineActionFailed: return rgb(255, 0, 0);
    case kLineError: return rgb(0, 0, 255);
    case kLineActionDone: return rgb(128, 64, 0);
    case kLineNote: return rgb(0, 128, 128);
    default: return rgb(0, 0, 0);
  }
}

int ResultsLineCount() {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  return static_cast<int>(g_lines.size());
}

ResultsLine ResultsLineAt(int index) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  // An index may be out of date after ClearResultsLines, so one outside the list gives an empty
  // line. The result is a copy and stays valid once the lock is gone.
  if (index < 0 || static_cast<std::size_t>(index) >= g_lines.size()) return {};
  return g_lines[index];
}

std::vector<ResultsLine> ResultsLines() {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  // The copy is made under the lock, so the report writer can walk it while other threads add
  // lines.
  return g_lines;
}

void ClearResultsLines() {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.clear();
}

// Returns the new row's number, which UpdateLogLine accepts until the list is cleared. Null text
// is stored and sent as empty text.
int AddLogLine(const WCHAR* text, std::uint32_t data, int send) {
  int index;
  {
    std::lock_guard<std::mutex> hold(g_lines_lock);
    g_lines.push_back({text ? text : u"", data});
    // Taken under the same lock as the push, so two threads adding at once get different numbers.
    index = static_cast<int>(g_lines.size()) - 1;
  }
  if (ScannerUi* ui = Ui()) ui->LineAdded(index);
  if (send) ChannelLogLine(text ? text : u"");
  return index;
}

void UpdateLogLine(int line, const WCHAR* text, std::uint32_t data) {
  {
    std::lock_guard<std::mutex> hold(g_lines_lock);
    // A number left over from before a clear is ignored, and the user interface is not told.
    if (line < 0 || static_cast<std::size_t>(line) >= g_lines.size()) return;
    g_lines[line] = {text ? text : u"", data};
  }
  if (ScannerUi* ui = Ui()) ui->LineChanged(line);
}

void SetSpinnerTexts(const std::vector<std::u16string>& texts) { g_spinner = texts; }

void ResetLogRunState() {
  g_spinner_calls = 0;
  g_spinner_next = 0;
  // With -1 any real time counts as a later second, so the next folder text is shown at once.
  g_folder_second = -1;
  g_folder_millis = 0;
}

// The meaning of extra depends on the kind: a progress value for kLogProgress, a name length for
// kLogInfected. Kinds that add or rewrite no row of the caller's return line as it came in, so a
// caller can carry the number along.
int LogEntry(int kind, int line, const WCHAR* text, std::uintptr_t extra) {
  switch (kind) {
    case kLogScanBegins: {
      g_scan_start = UnixSeconds();
      win::SYSTEMTIME now;
      win::GetLocalTime(&now);
      const TemplateValue values[] = {
          {u"DAY", now.wDay, nullptr},     {u"MONTH", now.wMonth, nullptr},   {u"YEAR", now.wYear, nullptr},
          {u"HOURS", now.wHour, nullptr},  {u"MINUTES", now.wMinute, nullptr}, {u"SECONDS", now.wSecond, nullptr},
      };
      AddLogLine(FormatStringValues(378, values, 6).c_str(), kLinePlain, 1);
      return line;
    }
    case kLogTargets: {
      const TemplateValue path{u"PATH", 0, text ? text : u""};
      AddLogLine(FormatStringValues(379, &path, 1).c_str(), kLinePlain, 1);
      // The channel gets the bare target list in addition to the formatted line above.
      ChannelCommandLine(text ? text : u"");
      return line;
    }
    case kLogScanComplete:
      Summary(kStatsFinished);
      return line;
    case kLogScanStopped:
      // The stopped text stands above the same summary that a complete scan gets.
      AddLogLine(LoadScannerString(383).c_str(), kLinePlain, 1);
      Summary(kStatsStopped);
      return line;
    case kLogSessionHeader:
      WriteSessionHeader();
      return line;
    case kLogErrorText:
    case kLogError:
    case kLogNotScannedInside:
      return PutLine(line, text, kLineError);
    case kLogFolderWrong: {
      const TemplateValue path{u"PATH", 0, text ? text : u""};
      AddLogLine(FormatStringValues(391, &path, 1).c_str(), kLineError, 1);
      return line;
    }
    case kLogNothing:
      return line;
    case kLogSpinner:
      // Only one call in 32 changes the text, starting with the first. With four texts, calls 0,
      // 32, 64 and 96 show each in turn and call 128 begins again. An empty list still counts
      // calls but shows nothing.
      if (g_spinner_calls++ % 32 == 0 && !g_spinner.empty()) {
        SetControl(kControlPercentage, g_spinner[g_spinner_next % g_spinner.size()].c_str());
        ++g_spinner_next;
      }
      return line;
    case kLogCurrentFolder: {
      win::FILETIME now;
      win::GetSystemTimeAsFileTime(&now);
      const std::int64_t millis_total = win::UnixNanosFromFileTime(now) / 1000000;
      const std::int64_t second = millis_total / 1000;
      const int millis = static_cast<int>(millis_total % 1000);
      // Limits how often the folder text is redrawn. After a text at 5.200 s, one at 5.290 is
      // dropped and one at 5.301 is shown. A new second always passes, so after 5.950 a text at
      // 6.000 is shown.
      if (second > g_folder_second || millis > g_folder_millis + 100) {
        g_folder_second = second;
        g_folder_millis = millis;
        SetControl(kControlCurrentFolder, text);
      }
      return line;
    }
    case kLogProgress:
      if (ScannerUi* ui = Ui()) ui->SetProgress(static_cast<int>(extra));
      return line;
    case kLogClean:
      return PutLine(line, text, kLineClean);
    case kLogInfected: {
      // The length shares the data word with the line kind, so it is capped at 0x1FF (511), which
      // fits in nine bits.
      const std::uint32_t name_length = static_cast<std::uint32_t>(std::min<std::uintptr_t>(extra, 0x1FF));
      return PutLine(line, text, kLineInfected | (name_length << kLineNameShift));
    }
    case kLogActionDone:
      return PutLine(line, text, kLineActionDone);
    case kLogActionFailed:
      return PutLine(line, text, kLineActionFailed);
    default: {
      // An unknown kind becomes a visible error line with its number. The 12 characters of the
      // prefix and at most 11 for an int fit the buffer.
      char message[32];
      std::snprintf(message, sizeof(message), "Msg2LogApp: %d", kind);
      return PutLine(line, Widen(message).c_str(), kLineError);
    }
  }
}

// Adds the note heading and one line for each known bit set in the totals, in table order. Notes
// of 0x5 give strings 334 and 335. With no bits set, not even the blank line is written.
void LogNotes() {
  const std::uint32_t notes = Totals().notes;
  if (notes == 0) return;
  AddLogLine(u"", kLinePlain, 1);
  AddLogLine(LoadScannerString(340).c_str(), kLineNote, 1);
  struct Note {
    std::uint32_t bit;
    int id;
  };
  static constexpr Note kNotes[] = {{0x2, 333}, {0x1, 334}, {0x4, 335}, {0x8, 337},
                                    {0x10, 339}, {0x20, 347}, {0x40, 348}};
  for (const Note& note : kNotes)
    if (notes & note.bit) AddLogLine(LoadScannerString(note.id).c_str(), kLineNote, 1);
}

// --- Templates ---

std::u16string LoadScannerString(int id) {
  WCHAR text[1024];
  // A string that cannot be loaded becomes empty text, so the caller gets a blank line and not an
  // error.
  if (!LoadModuleString(id, text, 1024)) return std::u16string();
  return text;
}

// Replaces sections of the form <TAG text %d text> with their text, the conversion filled from the
// value of that tag. With NUMBER = 12, "<NUMBER%d files>" becomes "12 files". Text outside such
// sections is copied unchanged.
std::u16string FillValueTemplate(const std::u16string& text, const TemplateValue* values, int count) {
  std::u16string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(u'<', at);
    if (open == std::u16string::npos) {
      out.append(text, at, std::u16string::npos);
      break;
    }
    out.append(text, at, open - at);
    std::size_t tag_end = open + 1;
    // A tag is the run of capitals and underscores after the bracket. Its section must therefore
    // start with some other character, or the first letters would be read as part of the tag.
    while (tag_end < text.size() && ((text[tag_end] >= u'A' && text[tag_end] <= u'Z') || text[tag_end] == u'_'))
      ++tag_end;
    const std::size_t close = text.find(u'>', tag_end);
    const std::u16string tag = text.substr(open + 1, tag_end - open - 1);
    const TemplateValue* value = nullptr;
    // The search does not stop at a match, so if a tag is given twice the later value wins.
    for (int i = 0; i < count; ++i)
      if (tag == values[i].tag) value = &values[i];
    // Not a section: the bracket is copied as plain text and the search resumes right behind it,
    // so a real section further on is still found.
    if (!value || close == std::u16string::npos || tag.empty()) {
      out += u'<';
      at = open + 1;
      continue;
    }
    // The section's text with its one conversion filled.
    const std::u16string body = text.substr(tag_end, close - tag_end);
    const std::size_t percent = body.find(u'%');
    // A section without a conversion keeps its text and loses only the brackets and the tag.
    if (percent == std::u16string::npos) {
      out += body;
    } else {
      std::size_t conv = percent + 1;
      std::string conversion = "%";
      // Only digits are taken over from the template, and the code adds "ld" itself to match the
      // long value. Thus "%02d" becomes "%02ld" and 7 prints as 07, and no other conversion from
      // the string reaches snprintf.
      while (conv < body.size() && (body[conv] == u'0' || (body[conv] >= u'1' && body[conv] <= u'9'))) {
        conversion += static_cast<char>(body[conv]);
        ++conv;
      }
      const WCHAR letter = conv < body.size() ? body[conv] : 0;
      out.append(body, 0, percent);
      // For %s a value without text is written as its decimal number.
      if (letter == u's') {
        if (value->text) out += value->text;
        else out += Widen(std::to_string(value->number).c_str());
      } else {
        char number[48];
        conversion += "ld";
        std::snprintf(number, sizeof(number), conversion.c_str(), value->number);
        out += Widen(number);
      }
      if (conv < body.size()) out.append(body, conv + 1, std::u16string::npos);
    }
    at = close + 1;
  }
  return out;
}

std::u16string FormatStringValues(int string_id, const TemplateValue* values, int count) {
  return FillValueTemplate(LoadScannerString(string_id), values, count);
}

// --- Report file ---

void AppendWrappedLine(std::string* out, const std::string& line, int width) {
  // Positions are 64-bit because the caller passes INT_MAX as the width for no wrapping, and
  // adding p to it would overflow an int. The width counts the break marks but not the line end.
  // Empty input writes nothing at all.
  const std::int64_t length = static_cast<std::int64_t>(line.size());
  if (length == 0) return;
  std::int64_t p = 0;
  for (;;) {
    std::int64_t b = 0;
    if (p > 0) {
      out->push_back(kBreakMark);
      out->push_back(' ');
      b = 2;
    }
    // A continued piece has two bytes less room, taken by the mark and space in front of it.
    const std::int64_t n = std::min<std::int64_t>(length - p, width - b);
    const char* piece = line.data() + p;
    // More text follows, so two bytes at the end are kept for the space and mark. At width 60 the
    // search starts at index 57, so the first piece holds at most 58 bytes. The cut falls just
    // after a space, dot or backslash, which stays on the upper row.
    if (p + width - b < length) {
      std::int64_t cut = -1;
      for (std::int64_t i = n - 3; i >= b; --i) {
        if (piece[i] == ' ' || piece[i] == '.' || piece[i] == '\\') {
          cut = i + 1;
          break;
        }
      }
      // No break point was found, as in one long name: the piece is cut at full width. A line of
      // 100 such bytes at width 60 gives rows of 58 and 42.
      if (cut < 0) cut = n - 2;
      // Invariant: every piece makes progress, so the loop ends.
      if (cut < 1) cut = 1;
      out->append(piece, static_cast<std::size_t>(cut));
      out->push_back(' ');
      out->push_back(kBreakMark);
      out->append("\r\n");
      p += cut;
    } else {
      out->append(piece, static_cast<std::size_t>(n));
      out->append("\r\n");
      return;
    }
  }
}

namespace {

// Repeats until all bytes are written, since WriteFile may take fewer than asked and its count is
// only 32 bits wide. A write of 0 bytes counts as failure, or the loop would never end.
bool WriteAll(win::HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    const win::DWORD chunk = static_cast<win::DWORD>(std::min<std::size_t>(size, 1u << 30));
    win::DWORD written = 0;
    if (!win::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

std::uint64_t SizeOf(win::HANDLE file) {
  win::LARGE_INTEGER size{};
  if (!win::GetFileSizeEx(file, &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool Seek(win::HANDLE file, std::uint64_t at) {
  win::LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<std::int64_t>(at);
  return win::SetFilePointerEx(file, distance, nullptr, win::FILE_BEGIN) != 0;
}

// Moves the handle's file pointer, so a caller that also writes through this handle must seek
// again before writing.
bool ReadAt(win::HANDLE file, std::uint64_t at, char* buffer, win::DWORD size, win::DWORD* got) {
  if (!Seek(file, at)) return false;
  return win::ReadFile(file, buffer, size, got, nullptr) != 0;
}

}  // namespace

// Writes the lines to a new temporary file, which the caller has to delete. The name is handed out
// before the file is opened, so a failure further on still leaves the caller able to remove it.
bool WriteReportText(const std::vector<ResultsLine>& lines, int wrap, std::u16string* temp_name,
                     const ReportProgress& progress) {
  WCHAR folder[win::MAX_PATH + 1];
  WCHAR name[win::MAX_PATH + 1];
  if (!win::GetTempPathW(win::MAX_PATH + 1, folder)) return false;
  // With 0 as the number, the call picks an unused name and creates the file.
  if (!win::GetTempFileNameW(folder, u"ORX", 0, name)) return false;
  *temp_name = name;
  win::HANDLE file = win::CreateFileW(name, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                      win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  std::string buffer;
  buffer.reserve(kReportBufferBytes);
  std::string piece;
  bool ok = true;
  const int total = static_cast<int>(lines.size());
  if (progress) progress(0, total);
  int done = 0;
  for (const ResultsLine& line : lines) {
    ++done;
    if (progress) progress(done, total);
    // Blank rows of the list are left out of the report, though they count as progress.
    if (line.text.empty()) continue;
    piece.clear();
    AppendWrappedLine(&piece, win::AnsiBytesFromWide(line.text), wrap);
    // The buffer is flushed before it would overrun its reserve, so it exceeds that size only when
    // a single piece is larger.
    if (buffer.size() + piece.size() > kReportBufferBytes) {
      // After a failed write nothing more is written, but the loop runs on so that the progress
      // reaches its end.
      ok = ok && WriteAll(file, buffer.data(), buffer.size());
      buffer.clear();
    }
    buffer += piece;
  }
  // A blank line ends each report and separates it from the next one appended to the same file.
  buffer += "\r\n";
  ok = ok && WriteAll(file, buffer.data(), buffer.size());
  win::CloseHandle(file);
  return ok;
}

namespace {

// The new text written to a device or pipe as it comes: such a target can
// neither be cut nor keep old text.
bool SendReportText(const WCHAR* temp_name, const WCHAR* report_name) {
  win::HANDLE fresh = win::CreateFileW(temp_name, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                       win::OPEN_EXISTING, 0, 0);
  if (fresh == win::INVALID_HANDLE_VALUE) return false;
  // The target must exist already, since a device or pipe cannot be created here.
  win::HANDLE target = win::CreateFileW(report_name, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                        nullptr, win::OPEN_EXISTING, 0, 0);
  if (target == win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(fresh);
    return false;
  }
  std::vector<char> buffer(kReportBufferBytes);
  const std::uint64_t n = SizeOf(fresh);
  bool ok = true;
  for (std::uint64_t sent = 0; ok && sent < n;) {
    const win::DWORD want = static_cast<win::DWORD>(std::min<std::uint64_t>(n - sent, buffer.size()));
    win::DWORD got = 0;
    // A read of 0 bytes means the file ended earlier than its measured size. It counts as failure,
    // otherwise sent would stand still and the loop would not end. The target is written in
    // sequence, without seeking.
    ok = ReadAt(fresh, sent, buffer.data(), want, &got) && got > 0 && WriteAll(target, buffer.data(), got);
    sent += got;
  }
  win::CloseHandle(target);
  win::CloseHandle(fresh);
  return ok;
}

}  // namespace

bool StoreReportFile(const WCHAR* temp_name, const WCHAR* report_name, int rewrite, std::uint64_t limit) {
  // The failure value has all bits set, the device bit among them, so it must be ruled out first.
  // A report that does not exist yet would otherwise be taken for a device.
  const win::DWORD attributes = win::GetFileAttributesW(report_name);
  if (attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DEVICE))
    return SendReportText(temp_name, report_name);
  if (rewrite) return win::CopyFileW(temp_name, report_name, win::FALSE) != 0;
  win::HANDLE fresh = win::CreateFileW(temp_name, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                       win::OPEN_EXISTING, 0, 0);
  if (fresh == win::INVALID_HANDLE_VALUE) return false;
  const std::uint64_t n = SizeOf(fresh);
  // The limit is in bytes. A limit of 0 always ends here, so each run then replaces the report.
  if (n >= limit) {
    win::CloseHandle(fresh);
    // The new text alone, even above the limit.
    return win::CopyFileW(temp_name, report_name, win::FALSE) != 0;
  }
  // Creates a missing report with size 0, in which case nothing is kept and the new text starts at
  // the front. Share mode 0 keeps others from opening the file while its text is moved.
  win::HANDLE old = win::CreateFileW(report_name, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                     win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (old == win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(fresh);
    return false;
  }
  std::vector<char> buffer(kReportBufferBytes);
  const std::uint64_t o = SizeOf(old);
  // The new text is smaller than the limit here, so the subtraction cannot wrap. With a limit of
  // 1000, 300 new bytes and 900 old ones, 700 are kept: those from offset 200 on move to 0, and
  // the new text goes in at 700.
  const std::uint64_t keep = std::min<std::uint64_t>(o, limit - n);
  bool ok = true;
  // The newest old text moves to the start, piece by piece, front first:
  // the source always lies at or after the destination.
  for (std::uint64_t moved = 0; ok && moved < keep;) {
    const win::DWORD want = static_cast<win::DWORD>(std::min<std::uint64_t>(keep - moved, buffer.size()));
    win::DWORD got = 0;
    // Read and write share one handle, so the pointer is set back to the destination after each
    // read.
    ok = ReadAt(old, o - keep + moved, buffer.data(), want, &got) && got == want && Seek(old, moved) &&
         WriteAll(old, buffer.data(), got);
    moved += got;
  }
  for (std::uint64_t copied = 0; ok && copied < n;) {
    const win::DWORD want = static_cast<win::DWORD>(std::min<std::uint64_t>(n - copied, buffer.size()));
    win::DWORD got = 0;
    ok = ReadAt(fresh, copied, buffer.data(), want, &got) && got > 0 && Seek(old, keep + copied) &&
         WriteAll(old, buffer.data(), got);
    copied += got;
  }
  // Cuts off old text left behind the new end. With the numbers above but 1200 old bytes, the file
  // shrinks to 1000.
  ok = ok && Seek(old, keep + n) && win::SetEndOfFile(old);
  win::CloseHandle(old);
  win::CloseHandle(fresh);
  return ok;
}

namespace {

// On standard error whatever the questions do, and in the exit code.
void ReportFileFailed(const std::u16string& report, win::DWORD error) {
  const TemplateValue values[2] = {{u"FILE", 0, report.c_str()}, {u"ERRORNUMBER", static_cast<long>(error), nullptr}};
  const std::u16string line =
      LoadScannerString(kCaptionErrorId) + u": " + FormatStringValues(kReportFailedId, values, 2) + u"\n";
  // Written as UTF-8 straight to the stream, not added to the results list.
  const std::string bytes = win::Utf8FromWide(line);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
  SetExitState(kExitStopped);
}

}  // namespace

void WriteReportFile(const ReportProgress& progress) {
  const ScanProfileRecord& record = CurrentProfile().record;
  // A relative report name is therefore resolved against the program folder, not the folder the
  // run was started from.
  win::SetCurrentDirectoryW(Globals().program_folder);
  if (!record.logfile || record.logfile_n[0] == 0) return;
  std::u16string report = record.logfile_n;
  // A Linux path given on the command line names its file through the drive table.
  if (report[0] == u'/') {
    // If the path has no mapping it is used as given.
    const std::u16string mapped = win::LinuxToWindowsPath(win::LinuxBytesFromWide(report));
    if (!mapped.empty()) report = mapped;
  }
  std::u16string temp;
  // INT_MAX as the width switches wrapping off.
  const int width = record.logfile_w ? kWrapWidth : INT_MAX;
  // The temporary file is complete before the report is touched, so a failure while writing the
  // text leaves the old report as it was. The size setting counts units of 1024 bytes: 500 allows
  // 512000.
  const bool stored = WriteReportText(ResultsLines(), width, &temp, progress) &&
                      StoreReportFile(temp.c_str(), report.c_str(), record.logfile_s == 1,
                                      static_cast<std::uint64_t>(record.logfile_m) * 1024);
  // A report that was asked for and not written is a failure of the run,
  // not something to pass over in silence.
  const win::DWORD error = stored ? win::ERROR_SUCCESS : win::GetLastError();
  // The error code is read before this call because deleting the file may set another one. The
  // name is set even when the text was only partly written.
  if (!temp.empty()) win::DeleteFileW(temp.c_str());
  // Named as it was given.
  if (!stored) ReportFileFailed(record.logfile_n, error != win::ERROR_SUCCESS ? error : win::ERROR_GEN_FAILURE);
}

// --- Trace ---

std::string TraceLine(const char* verb, const WCHAR* path, const win::SYSTEMTIME& utc) {
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%02d/%02d/%04d %02d:%02d:%02d  ", utc.wMonth, utc.wDay, utc.wYear, utc.wHour,
                utc.wMinute, utc.wSecond);
  std::string name = win::AnsiBytesFromWide(path ? path : u"");
  // At most 1024 bytes of the name are kept, so one entry stays short.
  if (name.size() > 1024) name.resize(1024);
  return std::string(stamp) + verb + ": " + name + "\r\n";
}

namespace {

void Trace(const char* verb, const WCHAR* path) {
  WCHAR folder[win::MAX_PATH + 1];
  std::u16string file = u"crash.log";
  // Without a readable install folder the log goes to the current directory. The test for a first
  // character also makes the call to back() below valid.
  if (ReadInstallDir(folder, win::MAX_PATH + 1) && folder[0]) {
    file = folder;
    if (file.back() != u'\\') file += u'\\';
    file += u"crash.log";
  }
  win::SYSTEMTIME utc;
  win::GetSystemTime(&utc);
  const std::string line = TraceLine(verb, path, utc);
  // Opened and closed for every line, so that the last line survives a crash.
  win::HANDLE handle = win::CreateFileW(file.c_str(), win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr,
                                        win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  // Tracing fails silently: a log that cannot be opened must not disturb the scan.
  if (handle == win::INVALID_HANDLE_VALUE) return;
  win::LARGE_INTEGER zero{};
  // OPEN_ALWAYS leaves the pointer at the start, so without this move each entry would overwrite
  // the first.
  win::SetFilePointerEx(handle, zero, nullptr, win::FILE_END);
  WriteAll(handle, line.data(), line.size());
  win::CloseHandle(handle);
}

}  // namespace

void TraceEnter(const WCHAR* path) { Trace("ENTER", path); }
void TraceLeave(const WCHAR* path) { Trace("LEAVE", path); }

// --- Session header ---

void WriteSessionHeader() {
  // Writes the version and database lines, then runs the session's own checks: the program file,
  // memory and boot records. BeginSession reads the engine counters right after this returns.
  ScannerGlobals& g = Globals();
  ScanSession* session = ScannerSession();
  AddLogLine(LoadScannerString(191).c_str(), kLinePlain, 1);
  const TemplateValue version{u"VERSION", 0, g.version_text};
  AddLogLine(FormatStringValues(192, &version, 1).c_str(), kLinePlain, 1);
  if (RunOptions().echo[0]) {
    const std::u16string line = LoadScannerString(310) + RunOptions().echo;
    AddLogLine(line.c_str(), kLinePlain, 1);
  }
  if (g.database_age != 0) {
    AddLogLine(LoadScannerString(DatabaseAgeMessageId(g.database_age)).c_str(), kLineError, 1);
  }
  if (!g.archive_loaded) AddLogLine(LoadScannerString(351).c_str(), kLineError, 1);
  // Passes 0, the value StartScan uses for a run that does not clean. The settings must be in
  // place before the checks below read which targets are enabled.
  PrepareScanSettings(0);
  if (RunOptions().testlangversion) {
    SetResultForm(kResultFormScan);
    for (int i = 0; i < 6; ++i) AddLogLine(u"", kLineClean, 0);
    AddLogLine(u"Begin of test", kLineClean, 0);
    RunSelfTest(session);
    AddLogLine(u"End of test", kLineClean, 0);
    for (int i = 0; i < 6; ++i) AddLogLine(u"", kLineClean, 0);
  }
  if (g.engine_open) {
    SetResultForm(kResultFormScan);
    // The program file is checked even when the user's settings leave out files. The reference
    // changes the live setting, so the old value is put back straight after the scan.
    std::uint32_t& file_enable = session->settings.targets[kTargetFile].enable;
    const std::uint32_t saved = file_enable;
    file_enable = 1;
    // The program names this file itself, so no extension filter applies
    // (the program has no extension here); it is skipped as for a stream.
    ScanFileObject(session, g.program_path, 1, -1);
    file_enable = saved;
  }
  // The main buttons stay disabled during the memory and boot scans and are enabled again after
  // both, whichever branches are taken.
  if (ScannerUi* ui = Ui()) ui->EnableMainButtons(0);
  SetResultForm(kResultFormHeader);
  // A scan the engine host cannot do yet is reported as not performed,
  // as when its option is off: the log never claims a scan that did not
  // happen.
  g_memory_scanned = g.engine_open && session->settings.targets[kTargetMem].enable && MemoryScanInstalled();
  if (g_memory_scanned) {
    // The row is added first and its number passed to the memory scan.
    const int line = AddLogLine(LoadScannerString(341).c_str(), kLineClean, 0);
    ScanMemoryObject(session, line);
  } else {
    AddLogLine(LoadScannerString(342).c_str(), kLineError, 0);
  }
  if (g.engine_open && session->settings.targets[kTargetBoot].enable && BootScanInstalled()) {
    ScanBootRecords(session);
  } else {
    AddLogLine(LoadScannerString(343).c_str(), kLineError, 0);
  }
  if (ScannerUi* ui = Ui()) ui->EnableMainButtons(1);
  LogNotes();
  ChannelStatistics(kStatsWaiting);
  AddLogLine(u"", kLinePlain, 1);
  // The header's own scans may have moved the spinner and the folder clock, so the first real scan
  // starts with both fresh.
  ResetLogRunState();
}

}  // namespace orvex
