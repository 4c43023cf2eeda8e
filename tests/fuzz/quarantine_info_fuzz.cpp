// Reads arbitrary bytes as a quarantine information file: the walk of its
// entries and every listed entry's row texts. Every listed entry must lie
// inside the file with its texts terminated inside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "console/quarantine_list.h"
#include "platform/paths.h"

namespace {

using namespace orvex;
using namespace orvex::console;

std::string g_folder;

void CheckAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Check(condition) CheckAt((condition), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/orvex-fuzz-XXXXXX";
  Check(mkdtemp(folder) != nullptr);
  g_folder = folder;
  setenv("ORVEX_ROOT", folder, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  for (const std::uint32_t offset : ListedQuarantineEntries(bytes)) {
    QuarantineEntryView view;
    Check(ViewQuarantineEntry(bytes, offset, &view));
    Check(offset + view.header.length <= size);
    Check(view.header.name_offset + (view.path.size() + 1) * 2 <= view.header.length);
    const QuarantineRowTexts texts = RowTexts(view);
    Check(texts.path.size() <= 1023);
  }
  // Through the file and the list, as the panel reads it.
  FILE* file = std::fopen((g_folder + "/AAAAAAA.OQI").c_str(), "wb");
  Check(file != nullptr);
  if (size) Check(std::fwrite(data, 1, size, file) == size);
  std::fclose(file);
  QuarantineList list;
  list.Refresh(win::LinuxToWindowsPath(g_folder) + u"\\");
  std::vector<const QuarantineRow*> rows;
  for (const QuarantineRow& row : list.rows()) rows.push_back(&row);
  Check(rows.size() == ListedQuarantineEntries(bytes).size());
  DeleteRequests(list.folder(), rows);
  return 0;
}
