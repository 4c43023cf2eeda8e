// Reads arbitrary bytes as a record log: opened with and without an index,
// every index position read (again with the size a too-small buffer
// reports), read in order with peeks, skips and reads, grown from its
// first half to the whole as a writer would, and listed in the scan-log
// catalogue. Nothing may read outside the data, loop or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "console/record_log_reader.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

using namespace orvex;

// Writes each input over one log file below a temporary root and drives the record reader over it
// in three ways: with an index, without one, and grown from half to whole while open. The setup
// function must run first, since it creates the log folder and stores the root as the install
// folder. ReadByPosition and ReadInOrder work on a log opened by the caller, who also closes it. A
// failed check aborts, which is how the fuzzer learns of a bad input.
std::string g_root;

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr);
  if (size) Check(std::fwrite(data, 1, size, file) == size);
  std::fclose(file);
}

void ReadByPosition(RecordLog* log) {
  const std::uint32_t count = GetIndexedRecordCount(log);
  // The bound is inclusive on purpose: position count, one past the last entry, is asked for too,
  // so an empty index still gets a read at 0.
  for (std::uint32_t i = 0; i <= count; ++i) {
    std::uint32_t offset = 0, type = 0, sequence = 0;
    const int present = GetIndexEntry(log, i, &offset, &type, &sequence);
    RecordLogRecordHeader header;
    if (present) ReadRecordHeader(log, offset, sequence, &header);
    char small[16];
    std::uint32_t length = sizeof(small);
    std::uint32_t status = ReadRecordAt(log, i, nullptr, nullptr, small, &length, nullptr, nullptr);
    // 122 is ERROR_INSUFFICIENT_BUFFER. The length then holds the needed size, which must exceed
    // the 16 bytes offered, and a second read of that size must confirm it.
    if (status == 122) {
      Check(length > sizeof(small));
      std::vector<char> big(length);
      std::uint32_t again = length;
      status = ReadRecordAt(log, i, nullptr, nullptr, big.data(), &again, nullptr, nullptr);
      if (status == 0) Check(again == length);
    }
    // After a retry length still holds the larger size, so success beyond 16 bytes is accepted
    // only where the index has an entry.
    if (status == 0) Check(length <= sizeof(small) || present);
  }
}

void ReadInOrder(RecordLog* log) {
  for (unsigned step = 0;; ++step) {
    std::uint32_t type = 0, length = 0;
    if (ReadNextRecord(log, 0, nullptr, &type, nullptr, &length, nullptr, nullptr) != 0) break;
    std::uint32_t status;
    if (step % 3 == 0) {
      status = SkipRecord(log);
    } else {
      // A length of 10 gives 10 bytes on one step and 10 / 2 + 1 = 6 on the next. The short read
      // reports 122, and the record is then skipped so that the loop moves on.
      std::vector<char> buffer(step % 3 == 1 ? length : length / 2 + 1);
      std::uint32_t capacity = static_cast<std::uint32_t>(buffer.size());
      status = ReadNextRecord(log, 0, nullptr, nullptr, buffer.data(), &capacity, nullptr, nullptr);
      if (status == 122) status = SkipRecord(log);
    }
    if (status != 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/orvex-fuzz-XXXXXX";
  Check(mkdtemp(folder) != nullptr);
  g_root = folder;
  setenv("ORVEX_ROOT", folder, 1);
  Check(std::system(("mkdir -p " + g_root + "/logs/orvex").c_str()) == 0);
  const std::u16string install = win::LinuxToWindowsPath(g_root) + u"\\";
  RegistryKey info;
  Check(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                             info.out(), nullptr) == 0);
  Check(WriteRegistryString(info.get(), kInstallDirValue, install.c_str()) == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = g_root + "/logs/orvex/ODL1.DAT";
  const std::u16string path = win::LinuxToWindowsPath(file);

  Write(file, data, size);
  if (RecordLog* log = OpenRecordLog(path.c_str(), RECORD_LOG_INDEX)) {
    ReadByPosition(log);
    ReadInOrder(log);
    CloseRecordLog(log);
  }
  if (RecordLog* log = OpenRecordLog(path.c_str(), 0)) {
    ReadInOrder(log);
    ScanLogInfo info{};
    info.records_seen = kStatisticsUnknown;
    // ReadInOrder has moved through the records, so the log is opened anew for the statistics to
    // start at its beginning.
    CloseRecordLog(log);
    log = OpenRecordLog(path.c_str(), 0);
    ReadScanStatistics(log, &info, SCAN_LOG_KEEP_DOCUMENT | SCAN_LOG_STATISTICS);
    FreeScanLogInfo(&info);
    CloseRecordLog(log);
  }

  // Grown: opened on the first half, refreshed on the whole.
  Write(file, data, size / 2);
  if (RecordLog* log = OpenRecordLog(path.c_str(), RECORD_LOG_INDEX)) {
    Write(file, data, size);
    RefreshRecordLog(log);
    ReadByPosition(log);
    CloseRecordLog(log);
  }

  ScanLogCatalogue catalogue;
  RefreshScanLogCatalogue(&catalogue, SCAN_LOG_KEEP_DOCUMENT | SCAN_LOG_STATISTICS);
  SortScanLogCatalogue(&catalogue);
  return 0;
}
