// What the quarantine panel knows of the quarantine, without windows: the
// information files ("*.OQI") of the quarantine folder read whole, their
// entries walked with every length and offset checked, the texts of each
// entry's row, and the payloads of request 15 that ask the kernel service
// for every change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "platform/wintypes.h"
#include "scanner/engine/quarantine.h"

namespace orvex::console {

// Information files above this size are not read.
inline constexpr std::uint32_t kQuarantineInfoLimit = 10000000;
// Longer names cannot be named in a request.
inline constexpr std::size_t kQuarantineInfoNameMax = 31;

struct QuarantineInfoFile {
  std::u16string name;
  bool seen = false;
  win::FILETIME write_time{};
  std::vector<std::uint8_t> bytes;
};

// One listed entry: its file and where it starts in the file's bytes.
struct QuarantineRow {
  QuarantineInfoFile* file;
  std::uint32_t offset;
};

// The offsets of the entries worth a row, in file order: whole entries
// whose path and reason are valid (common/quarantine_entries.h).
std::vector<std::uint32_t> ListedQuarantineEntries(const std::vector<std::uint8_t>& bytes);

// Column texts 1-4 of a row (the date, column 0, is the panel's): path (at
// most 1023 characters), size, reason, count. A kind-512 reason that starts
// with "@USERTEXT=" (any case) shows what follows; another kind-512 text
// is turned into its threat text; other kinds show the text (at most 511).
struct QuarantineRowTexts {
  std::u16string path, size, reason, count;
};
QuarantineRowTexts RowTexts(const QuarantineEntryView& view);

// Reads one file whole; false (nothing kept) when it cannot be opened or
// read or is over the limit.
bool ReadQuarantineInfoFile(const std::u16string& folder, const std::u16string& name, QuarantineInfoFile* file);

// The list: files and rows, rescanned from the folder.
class QuarantineList {
 public:
  // Returns true when a row came or went. `folder` has its trailing
  // backslash; an empty folder empties the list.
  bool Refresh(const std::u16string& folder);
  const std::vector<QuarantineRow>& rows() const { return rows_; }
  const std::vector<std::unique_ptr<QuarantineInfoFile>>& files() const { return files_; }
  const std::u16string& folder() const { return folder_; }
  // Newest quarantine time first.
  void Sort();

 private:
  void AddRows(QuarantineInfoFile* file);
  std::u16string folder_;
  std::vector<std::unique_ptr<QuarantineInfoFile>> files_;
  std::vector<QuarantineRow> rows_;
};

// The payloads of request 15.
std::vector<std::uint8_t> DeleteRequest(const std::u16string& folder, const std::u16string& info_file,
                                        const std::vector<std::uint32_t>& identifiers);
QuarantineRestoreRequest RestoreRequest(const std::u16string& folder, const std::u16string& info_file,
                                        const std::uint32_t identifier[2], const std::u16string& target,
                                        std::uint32_t overwrite);
std::vector<std::uint8_t> AddRequest(const std::u16string& path);
std::vector<std::uint8_t> SendEntryRequest(const std::u16string& folder, const std::u16string& info_file,
                                           const std::uint32_t identifier[2], const std::u16string& comment);
std::vector<std::uint8_t> SendFileRequest(const std::u16string& path, const std::u16string& comment);

// The rows to delete grouped into one request per information file, in
// the order the files first appear among the rows.
std::vector<std::vector<std::uint8_t>> DeleteRequests(const std::u16string& folder,
                                                      const std::vector<const QuarantineRow*>& rows);

}  // namespace orvex::console
