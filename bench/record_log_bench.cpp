// Indexing a threat log of 1,000,000 records beside one plain read of the
// same file through the same layer, and the cost of refreshing a log that
// did not change (one header read). Run: record_log_bench
//   --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/record_log_reader.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/framework/record_log.h"

namespace {

using namespace orvex;

constexpr std::uint32_t kRecords = 1000000;

// Writes the log in its constructor and removes the file, then the folder, in its destructor. The
// three benchmarks share one instance through Log().
struct BenchLog {
  std::string folder;
  std::string file;
  std::u16string path;
  std::uint64_t size = 0;

  BenchLog() {
    char made[] = "/tmp/orvex-bench-log-XXXXXX";
    if (!mkdtemp(made)) std::abort();
    folder = made;
    file = folder + "/virlog.dat";
    path = win::LinuxToWindowsPath(file);
    RecordLogFile* log = OpenRecordLogForWrite(path.c_str(), RECORD_LOG_CREATE | RECORD_LOG_CACHE);
    if (!log) std::abort();
    // About the size of a short threat record's block.
    std::string data(120, 'x');
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      // The first byte follows the low byte of the counter, so neighbouring records differ and the
      // contents repeat every 256 records.
      data[0] = static_cast<char>(i);
      AppendRecord(log, 0x4F525850, 1, data.data(), static_cast<std::uint32_t>(data.size()), nullptr, kNoSerial,
                   nullptr);
    }
    CloseRecordLog(log);
    // Each record takes 40 bytes beside its data, and the file 52 more once: (40 + 120) *
    // 1,000,000 + 52 = 160,000,052. BM_PlainRead checks its total against this, so a change of the
    // record layout must be followed here.
    size = (40 + data.size()) * std::uint64_t{kRecords} + 52;
  }
  ~BenchLog() {
    unlink(file.c_str());
    rmdir(folder.c_str());
  }
};

BenchLog& Log() {
  // Built on first use, which falls before the timed loop of whichever benchmark runs first, and
  // destroyed at exit.
  static BenchLog log;
  return log;
}

void BM_PlainRead(benchmark::State& state) {
  BenchLog& log = Log();
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    const win::HANDLE file = win::CreateFileW(log.path.c_str(), win::GENERIC_READ,
                                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                              win::OPEN_EXISTING, 0, 0);
    std::uint64_t total = 0;
    win::DWORD got = 0;
    // A successful read of zero bytes marks the end of the file, so both the result and the count
    // are tested.
    while (win::ReadFile(file, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got, nullptr) && got)
      total += got;
    win::CloseHandle(file);
    if (total != log.size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_IndexLog(benchmark::State& state) {
  BenchLog& log = Log();
  for (auto _ : state) {
    // A new reader for each iteration means no index is carried over from the one before.
    // Comparing the count makes sure that the time covers the whole log.
    RecordLog* reader = OpenRecordLog(log.path.c_str(), RECORD_LOG_INDEX);
    if (!reader || GetIndexedRecordCount(reader) != kRecords) state.SkipWithError("index incomplete");
    CloseRecordLog(reader);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size));
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_IndexLog)->Unit(benchmark::kMillisecond);

void BM_UnchangedRefresh(benchmark::State& state) {
  BenchLog& log = Log();
  // Opened once outside the loop, so the loop times only repeated count calls on a file that
  // nobody is writing to.
  RecordLog* reader = OpenRecordLog(log.path.c_str(), RECORD_LOG_INDEX);
  // DoNotOptimize keeps the compiler from discarding the unused count.
  for (auto _ : state) benchmark::DoNotOptimize(GetIndexedRecordCount(reader));
  CloseRecordLog(reader);
}
BENCHMARK(BM_UnchangedRefresh);

}  // namespace

BENCHMARK_MAIN();
