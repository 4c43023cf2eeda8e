// The results list, the report file, the trace and the exit state.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scanner_app.h"
#include "scanner/engine/session.h"
#include "tests/scanner/scanner_state.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

std::string Utf8(const std::u16string& text) { return win::Utf8FromWide(text); }

// Gives a test its own root folder and a reset scanner state. The results list, the totals and the
// current profile are reached through free functions, so lines or totals left by an earlier test
// would otherwise show up in the next one.
class ScanLogTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    testing::ResetScannerProcessState();
    // SetUp runs before each test, but the static flag lets the module be pushed only once per
    // process, so the resource chain doesn't grow. The resource instance is set again every time.
    static bool pushed = false;
    if (!pushed) {
      PushResourceModule(win::GetModuleHandleW(nullptr));
      pushed = true;
    }
    SetResourceInstance(win::GetModuleHandleW(nullptr));
  }
  std::u16string Win(const std::string& linux_path) { return win::LinuxToWindowsPath(linux_path); }
};

// --- Wrapping ---

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Expects CR LF after every line, the last one included, and drops it: "a\r\n\r\n" gives "a" and
  // an empty string, so a trailing blank line stays visible to the caller.
  while (at < out.size()) {
    const std::size_t end = out.find("\r\n", at);
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(ReportWrapTest, LinesWrapAtSixtyBytesWithBreakMarks) {
  // Both marks are two bytes long and count towards the width. At width 60 a first piece has room
  // for 58 bytes of text and a middle piece for 56.
  const std::string mark_end = " \xBB", mark_start = "\xBB ";
  std::string spaced = std::string(40, 'a') + " " + std::string(59, 'b');
  struct Case {
    std::string line;
    int width;
    std::vector<std::string> expected;
  };
  // The 130 x's have no break point, so they split by size alone: 58 + 56 + 16. In the second case
  // the space is the last break point that fits and stays at the end of its line. At width 12 the
  // breaks come after a backslash, a full stop and a space: "file.exe" would just fill the 8 bytes
  // left between the marks, yet the line ends after "file.". Exactly 60 bytes need no break.
  const Case cases[] = {
      {std::string(130, 'x'),
       60,
       {std::string(58, 'x') + mark_end, mark_start + std::string(56, 'x') + mark_end, mark_start + std::string(16, 'x')}},
      {spaced,
       60,
       {std::string(40, 'a') + " " + mark_end, mark_start + std::string(56, 'b') + mark_end,
        mark_start + std::string(3, 'b')}},
      {"short line", 60, {"short line"}},
      {std::string(60, 'y'), 60, {std::string(60, 'y')}},
      {std::string(130, 'x'), 0x7FFFFFFF, {std::string(130, 'x')}},
      {"C:\\folder\\file.exe - found", 12, {"C:\\folder\\" + mark_end, mark_start + "file." + mark_end,
                                            mark_start + "exe - " + mark_end, mark_start + "found"}},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendWrappedLine(&out, c.line, c.width);
    const std::vector<std::string> lines = OutputLines(out);
    EXPECT_EQ(lines, c.expected) << c.line;
    for (const std::string& line : lines) EXPECT_LE(line.size(), static_cast<std::size_t>(c.width)) << c.line;
  }
  std::string out;
  // Empty input adds nothing to the output, not even a line end.
  AppendWrappedLine(&out, "", 60);
  EXPECT_TRUE(out.empty());
}

TEST_F(ScanLogTest, ReportTextSkipsBlankLinesAndEndsWithOneMoreLineEnd) {
  std::vector<ResultsLine> lines = {{u"Лог", 0}, {u"", 0}, {u"two", 1}};
  std::u16string temp;
  // The wait dialog's bar: the count first, then every line, blank ones too.
  std::vector<std::pair<int, int>> heard;
  // The function picks the temporary file and hands back its Windows path, which must be converted
  // before the file can be read here. The caller has to delete the file.
  ASSERT_TRUE(WriteReportText(lines, 60, &temp, [&](int done, int total) { heard.emplace_back(done, total); }));
  const std::string bytes = ReadFileBytes(win::WindowsToLinuxPath(temp));
  // The blank middle line is left out, and one extra CR LF closes the text.
  EXPECT_EQ(bytes, "\xCB\xEE\xE3\r\ntwo\r\n\r\n");  // CP1251
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  win::DeleteFileW(temp.c_str());
}

TEST_F(ScanLogTest, AppendKeepsTheNewestOldTextWithinTheLimit) {
  std::string old_text;
  for (int i = 0; old_text.size() < 90 * 1024; ++i) old_text += "old line " + std::to_string(i) + "\r\n";
  old_text.resize(90 * 1024);
  const std::string fresh(40 * 1024, 'N');
  struct Case {
    const char* name;
    int rewrite;
    std::uint64_t limit;
    std::string expected;
  };
  // The limit covers old and new text together: 102400 - 40960 leaves 61440 bytes for the end of
  // the old report. The cut is made by bytes, so the kept part may begin inside a line. New text
  // is never shortened: with a limit of 30 KB all 40 KB are stored and the old text goes.
  const Case cases[] = {
      {"append", 0, 100 * 1024, old_text.substr(old_text.size() - 61440) + fresh},
      {"too large", 0, 30 * 1024, fresh},
      {"rewrite", 1, 100 * 1024, fresh},
      {"nothing old", 0, 100 * 1024, fresh},
  };
  for (const Case& c : cases) {
    const std::string report = Path("report.log"), temp = Path("new.tmp");
    // Clears what the previous case stored. Without it the "nothing old" case would find an old
    // report after all.
    std::remove(report.c_str());
    if (std::string(c.name) != "nothing old") {
      ASSERT_TRUE(WriteFileBytes(report, old_text));
    }
    ASSERT_TRUE(WriteFileBytes(temp, fresh));
    ASSERT_TRUE(StoreReportFile(Win(temp).c_str(), Win(report).c_str(), c.rewrite, c.limit)) << c.name;
    const std::string stored = ReadFileBytes(report);
    EXPECT_EQ(stored.size(), c.expected.size()) << c.name;
    // Compared as a bool, so a mismatch doesn't print some 100 KB of text; the size check above
    // gives the useful number.
    EXPECT_TRUE(stored == c.expected) << c.name;
  }
}

TEST_F(ScanLogTest, ReportFileFollowsTheProfile) {
  // WriteReportFile takes no arguments, so the test steers it through the record of the current
  // profile, which is shared by the whole process.
  ScanProfileRecord& record = CurrentProfile().record;
  SetScanProfileDefaults(&record);
  const std::u16string name = Win(Path("scan.log"));
  // The copy below brings no terminator; the zeros written here end the name.
  std::fill(std::begin(record.logfile_n), std::end(record.logfile_n), 0);
  std::copy(name.begin(), name.end(), record.logfile_n);
  record.logfile = 1;
  record.logfile_s = 1;
  record.logfile_w = 1;
  AddLogLine(std::u16string(70, u'z').c_str(), kLinePlain, 0);
  WriteReportFile();
  // The 70 characters split into 58 and 12 because of the two-byte marks, and the closing blank
  // line follows.
  EXPECT_EQ(ReadFileBytes(Path("scan.log")),
            std::string(58, 'z') + " \xBB\r\n\xBB " + std::string(12, 'z') + "\r\n\r\n");
  // With logfile at 0 the new line must not reach the report written before.
  record.logfile = 0;
  AddLogLine(u"more", kLinePlain, 0);
  WriteReportFile();
  EXPECT_EQ(ReadFileBytes(Path("scan.log")).find("more"), std::string::npos);
}

// --- LogEntry ---

TEST_F(ScanLogTest, LogEntryKindsMakeTheirLines) {
  struct Case {
    int kind;
    const char16_t* text;
    std::uintptr_t extra;
    std::string line;
    std::uint32_t data;
  };
  // The low byte of a line's data is its kind, and for an infected line the extra value sits from
  // bit 23 up, so 8 is stored as 0x04000000. A kind the function doesn't know, such as 77, becomes
  // an error line showing its number. The folder and target kinds wrap the given text in a
  // sentence of their own.
  const Case cases[] = {
      {77, nullptr, 0, "Msg2LogApp: 77", kLineError},
      {kLogErrorText, u"text", 0, "text", kLineError},
      {kLogError, u"error", 0, "error", kLineError},
      {kLogClean, u"clean", 0, "clean", kLineClean},
      {kLogInfected, u"C:\\a.exe - virus", 8, "C:\\a.exe - virus", kLineInfected | (8u << 23)},
      {kLogActionDone, u"done", 0, "done", kLineActionDone},
      {kLogActionFailed, u"failed", 0, "failed", kLineActionFailed},
      {kLogFolderWrong, u"C:\\nowhere\\", 0, "Путь к папке C:\\nowhere\\ неправильный.", kLineError},
      {kLogTargets, u"C:\\a\\; C:\\b", 0, "Сканируемые объекты: C:\\a\\; C:\\b", kLinePlain},
  };
  for (const Case& c : cases) {
    ClearResultsLines();
    // An index of -1 asks for a new line instead of a rewrite.
    LogEntry(c.kind, -1, c.text, c.extra);
    ASSERT_EQ(ResultsLineCount(), 1) << c.kind;
    EXPECT_EQ(Utf8(ResultsLineAt(0).text), c.line) << c.kind;
    EXPECT_EQ(ResultsLineAt(0).data, c.data) << c.kind;
  }
  // These two kinds add no line to the list.
  ClearResultsLines();
  LogEntry(kLogNothing, -1, u"x", 0);
  LogEntry(kLogProgress, -1, nullptr, 50);
  EXPECT_EQ(ResultsLineCount(), 0);
}

TEST_F(ScanLogTest, ResultKindsRewriteTheLineTheyAreGiven) {
  const int first = LogEntry(kLogInfected, -1, u"C:\\a.exe - virus", 8);
  const int second = LogEntry(kLogClean, -1, u"C:\\b.exe", 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Passing the index from the first call replaces text and data in place, so the count stays at
  // 2. The data is replaced as a whole: the 8 stored in the upper bits is gone afterwards.
  EXPECT_EQ(LogEntry(kLogActionDone, first, u"C:\\a.exe - virus - cleaned", 0), first);
  EXPECT_EQ(ResultsLineCount(), 2);
  EXPECT_EQ(Utf8(ResultsLineAt(0).text), "C:\\a.exe - virus - cleaned");
  EXPECT_EQ(ResultsLineAt(0).data, kLineActionDone);
  // Line-producing framing kinds give back the number they were given.
  EXPECT_EQ(LogEntry(kLogFolderWrong, 7, u"C:\\x\\", 0), 7);
  // The 7 didn't select a line to rewrite; a third line was appended.
  EXPECT_EQ(ResultsLineCount(), 3);
}

TEST_F(ScanLogTest, SummaryWritesCleanedAndActiveOnlyAfterFindings) {
  struct Case {
    ScanTotals totals;
    bool cleaned_lines;
    std::vector<std::string> notes;
  };
  // The last total is a set of note bits, where bit n gives note n + 1: 0x1, 0x2 and 0x40 are bits
  // 0, 1 and 6 and bring up notes 1, 2 and 7. Without a bit set, the notes heading is missing too.
  const Case cases[] = {
      {{0, 12, 0, 0, 0}, false, {}},
      {{3, 12, 3, 0, 0}, true, {}},
      {{2, 5, 1, 0, 0x1 | 0x2 | 0x40},
       true,
       {"Примечания:", "[1] - файл удален, так как содержал только вирус.",
        "[2] - файл используется, лечение будет завершено после перезагрузки.",
        "[7] - вероятно, новый вирус, отправьте файл на анализ."}},
  };
  for (const Case& c : cases) {
    ClearResultsLines();
    Totals() = c.totals;
    LogEntry(kLogScanComplete, -1, nullptr, 0);
    std::vector<std::string> texts;
    for (const ResultsLine& line : ResultsLines()) texts.push_back(Utf8(line.text));
    EXPECT_EQ(texts[0], "Проверено объектов: " + std::to_string(c.totals.total));
    EXPECT_EQ(texts[1], "Инфицировано объектов: " + std::to_string(c.totals.infected));
    bool has_cleaned = false;
    for (const std::string& t : texts) has_cleaned |= t.rfind("Вылечено объектов:", 0) == 0;
    EXPECT_EQ(has_cleaned, c.cleaned_lines);
    std::vector<std::string> notes;
    // The heading carries the note kind as well, which is why it is the first expected entry.
    for (const ResultsLine& line : ResultsLines())
      if ((line.data & 0xFF) == kLineNote) notes.push_back(Utf8(line.text));
    EXPECT_EQ(notes, c.notes);
    EXPECT_TRUE(texts.back().empty());
    // The counters start again at zero for the next scan.
    EXPECT_EQ(Totals().infected, 0u);
  }
  ClearResultsLines();
  LogEntry(kLogScanStopped, -1, nullptr, 0);
  EXPECT_EQ(Utf8(ResultsLineAt(0).text), "сканирование прервано пользователем!");
}

TEST(LineColourTest, KindsHaveTheirColours) {
  // The position in the array is the line kind.
  const std::uint32_t expected[] = {0, 0, 0x0000FF, 0x0000FF, 0xFF0000, 0x004080, 0x0000FF, 0x808000, 0};
  for (std::uint32_t kind = 0; kind < 9; ++kind) EXPECT_EQ(LineColour(kind), expected[kind]) << kind;
}

TEST_F(ScanLogTest, TemplatesTakeNumbersAndTexts) {
  const TemplateValue date[] = {{u"DAY", 5, nullptr},    {u"MONTH", 3, nullptr},  {u"YEAR", 2026, nullptr},
                                {u"HOURS", 7, nullptr},  {u"MINUTES", 8, nullptr}, {u"SECONDS", 9, nullptr}};
  // The template decides the padding, not the caller: day 5 comes out as "05" here, while error
  // number 5 below stays "5". A value with a null text is used as a number.
  EXPECT_EQ(Utf8(FormatStringValues(378, date, 6)), "Дата: 05.03.2026  Время: 07:08:09");
  const TemplateValue denied[] = {{u"DIRECTORY", 0, u"C:\\x\\"}, {u"ERRORNUMBER", 5, nullptr}};
  EXPECT_EQ(Utf8(FormatStringValues(390, denied, 2)), "Доступ к папке C:\\x\\ запрещен - ошибка 5");
  // Placeholders without a matching value stay in the text unchanged.
  EXPECT_EQ(Utf8(FillValueTemplate(u"<A%s> and <B%d> <C>", nullptr, 0)), "<A%s> and <B%d> <C>");
}

TEST(TraceTest, LinesCarryTheUtcTimeAndThePath) {
  win::SYSTEMTIME utc{};
  utc.wYear = 2026;
  utc.wMonth = 3;
  utc.wDay = 5;
  utc.wHour = 7;
  utc.wMinute = 8;
  utc.wSecond = 9;
  // The date is written month first, and the path is converted to CP1251, one byte for each
  // Cyrillic letter.
  EXPECT_EQ(TraceLine("ENTER", u"C:\\файл.exe", utc), "03/05/2026 07:08:09  ENTER: C:\\\xF4\xE0\xE9\xEB.exe\r\n");
  EXPECT_EQ(TraceLine("LEAVE", u"[MBR]", utc), "03/05/2026 07:08:09  LEAVE: [MBR]\r\n");
  const std::u16string long_path(3000, u'p');
  // 21 bytes are the date, the time and the spaces (10 + 1 + 8 + 2), 7 are "ENTER: " and 2 the
  // line end. The path itself is cut from 3000 to 1024 bytes.
  EXPECT_EQ(TraceLine("ENTER", long_path.c_str(), utc).size(), 21 + 7 + 1024 + 2u);
}

TEST_F(ScanLogTest, TraceAppendsToCrashLogInTheInstallFolder) {
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
  // The trace finds its folder through this registry value, so pointing it at the test root makes
  // crash.log appear there.
  WriteRegistryString(key, kInstallDirValue, Win(root()).c_str());
  win::RegCloseKey(key);
  TraceEnter(u"C:\\one");
  TraceLeave(u"C:\\one");
  const std::string log = ReadFileBytes(Path("crash.log"));
  EXPECT_NE(log.find("  ENTER: C:\\one\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  LEAVE: C:\\one\r\n"), std::string::npos) << log;
  EXPECT_LT(log.find("ENTER"), log.find("LEAVE"));
}

TEST_F(ScanLogTest, SelfTestShowsEveryKindOfResult) {
  // The result texts are loaded before the run and released at the end of the test.
  InitResultTexts();
  static ScanSession session{};
  RunSelfTest(&session);
  std::vector<std::string> texts;
  for (const ResultsLine& line : ResultsLines()) texts.push_back(Utf8(line.text));
  const char* headings[] = {"Boot test",        "Boot test - errors", "Boot test - actions", "Mem test",
                            "Boot test errors", "File test",          "File test errors",    "Action test",
                            "Action test errors", "Archive test",     "Archive error test",  "Archive action test"};
  std::size_t at = 0;
  for (const char* heading : headings) {
    // Whole lines are compared, so "Boot test" can't match "Boot test - errors". Starting from the
    // previous hit also proves the order of the sections.
    auto found = std::find(texts.begin() + at, texts.end(), heading);
    ASSERT_NE(found, texts.end()) << heading;
    at = found - texts.begin();
  }
  // Counts lines that contain the text, not occurrences within a line.
  auto count = [&](const std::string& part) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  EXPECT_GT(count("Win32/XXX.A"), 20);
  EXPECT_GE(count("Win32/YYY.A"), 1);
  EXPECT_EQ(count("C:\\testfile.exe"), 2 + 5 + 8 + 22);  // one line per object
  EXPECT_GT(texts.size(), 100u);
  // The session outlives the run, so no report context may stay attached to it.
  EXPECT_EQ(session.report_context, nullptr);
  FreeResultTexts();
}

// --- Exit state ---

TEST(ExitStateTest, EventsAndTotalsGiveTheExitCode) {
  struct Step {
    std::uint32_t infected, cleaned, event;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t expected;
  };
  // The first event after a reset only arms the state: even 5 infected objects with event 5 give
  // 0. After that, infected objects left over give 1 and a fully cleaned scan gives 2. Event 5
  // turns either of these into 6, also when the totals are back at zero. An earlier 1 is not
  // replaced by 7, whereas 129 wins over a cleaned scan.
  const Case cases[] = {
      {"never armed", {}, 128},
      {"armed, nothing found", {{0, 0, 0}}, 0},
      {"three found, three cleaned", {{0, 0, 0}, {3, 3, 0}}, 2},
      {"three found, two cleaned", {{0, 0, 0}, {3, 2, 0}}, 1},
      {"stopped clean", {{0, 0, 0}, {0, 0, 5}}, 5},
      {"stopped after a finding", {{0, 0, 0}, {1, 0, 5}}, 6},
      {"6 stays", {{0, 0, 0}, {1, 0, 5}, {0, 0, 0}}, 6},
      {"5 stays after a clean scan", {{0, 0, 0}, {0, 0, 5}, {0, 0, 0}}, 5},
      {"5 then a finding", {{0, 0, 0}, {0, 0, 5}, {1, 0, 0}}, 6},
      {"not due", {{0, 0, 0}, {0, 0, 7}}, 7},
      {"invalid argument", {{0, 0, 0}, {0, 0, 129}}, 129},
      {"start-up failed", {{0, 0, 0}, {0, 0, 128}}, 128},
      {"infected left, then 7", {{0, 0, 0}, {2, 0, 0}, {0, 0, 7}}, 1},
      {"infected left, then 5", {{0, 0, 0}, {2, 0, 0}, {0, 0, 5}}, 6},
      {"all cleaned, then 129", {{0, 0, 0}, {1, 1, 129}}, 129},
      {"all cleaned, then stopped", {{0, 0, 0}, {1, 1, 0}, {0, 0, 5}}, 6},
      {"the first event only arms", {{5, 0, 5}}, 0},
  };
  for (const Case& c : cases) {
    ResetExitState();
    for (const Step& s : c.steps) {
      // The totals must be in place before the event, because SetExitState receives only the event
      // and looks at the totals itself.
      Totals() = ScanTotals{s.infected, 0, s.cleaned, 0, 0};
      SetExitState(s.event);
    }
    EXPECT_EQ(GetExitCode(), c.expected) << c.name;
  }
  // These tests run without the fixture, so they put the shared totals and exit state back
  // themselves.
  ClearScanTotals();
  ResetExitState();
}

// --- Periodic runs ---

TEST(ScanPeriodTest, DueFromMidnightAfterThePeriod) {
  const std::time_t now = std::time(nullptr);
  auto date_of = [&](int days_back, int* d, int* m, int* y) {
    std::tm t{};
    localtime_r(&now, &t);
    // The day may become zero or negative; mktime turns it into a proper date in an earlier month.
    // Noon keeps a clock change from shifting the date.
    t.tm_mday -= days_back;
    t.tm_hour = 12;
    std::mktime(&t);
    *d = t.tm_mday;
    *m = t.tm_mon + 1;
    *y = t.tm_year + 1900;
  };
  struct Case {
    int days_back;
    std::uint32_t period;
    int due;
  };
  // Calendar days count, not hours: a scan from yesterday is due under a one-day period at
  // whatever time the test runs. A period of 0 is due even on the same day.
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {6, 7, 0}, {8, 7, 1}, {0, 0, 1}, {30, 1, 1}};
  for (const Case& c : cases) {
    int d, m, y;
    date_of(c.days_back, &d, &m, &y);
    EXPECT_EQ(ScanPeriodDue(d, m, y, c.period, now), c.due) << c.days_back << " " << c.period;
  }
  // A date of all zeros, which is what reading a missing date yields, counts as due.
  EXPECT_EQ(ScanPeriodDue(0, 0, 0, 1, now), 1);
}

TEST_F(ScanLogTest, LastScanDateIsPackedInTheRegistry) {
  // Starting from -1 shows that the read really writes zeros when nothing is stored.
  int d = -1, m = -1, y = -1;
  ReadLastScanDate(&d, &m, &y);
  EXPECT_EQ(d + m + y, 0);
  WriteLastScanDate(19, 12, 2026);
  ReadLastScanDate(&d, &m, &y);
  EXPECT_EQ(d, 19);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(y, 2026);
  win::HKEY key = 0;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\CurrentVersion", 0, win::KEY_READ,
                               &key),
            0);
  win::DWORD packed = 0;
  EXPECT_EQ(ReadRegistryDword(key, u"orvex_last", &packed), 1);
  // Day in the top byte, month in the next, year in the low 16 bits: 19.12.2026 is stored as
  // 0x130C07EA.
  EXPECT_EQ(packed, (19u << 24) | (12u << 16) | 2026u);
  win::RegCloseKey(key);
}

}  // namespace
}  // namespace orvex
