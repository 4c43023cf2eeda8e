/*
 * Keeps a newest-first list of the entries found in a folder's quarantine info files, and builds
 * the byte requests that act on them. QuarantineList::Refresh loads files through
 * ReadQuarantineInfoFile; each row then holds a pointer to its file and the entry's byte offset in
 * it. Rows must therefore be removed before the file they point to. The requests with variable
 * length start with a fixed header followed by texts or identifiers, and positions in them count
 * from the start of the buffer.
 */
#include "console/quarantine_list.h"

#include <algorithm>
#include <cstring>

#include "common/result_messages.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/timeapi.h"

namespace orvex::console {

namespace {

constexpr std::uint32_t kHeader = sizeof(QuarantineEntry);
constexpr std::size_t kPathChars = 1023;
constexpr std::size_t kReasonChars = 511;
constexpr char16_t kUserText[] = u"@USERTEXT=";

std::u16string Decimal(std::uint32_t value) { return win::WideFromUtf8(std::to_string(value)); }

// Folds only a to z, so other letters must match exactly. A text shorter than the prefix does not
// match.
bool StartsWithIgnoringCase(const std::u16string& text, const char16_t* prefix) {
  for (std::size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size()) return false;
    char16_t a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

template <class Record>
void Append(std::vector<std::uint8_t>* bytes, const Record& record) {
  const std::size_t at = bytes->size();
  // The data pointer is taken after the resize, which may move the buffer.
  bytes->resize(at + sizeof(record));
  EncodeLinkRecord(record, bytes->data() + at);
}

// Adds the UTF-16 bytes with their terminator: "ab" takes (2 + 1) * 2 = 6 bytes, and an empty text
// still takes 2.
void AppendText(std::vector<std::uint8_t>* bytes, const std::u16string& text) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(text.c_str());
  bytes->insert(bytes->end(), raw, raw + (text.size() + 1) * 2);
}

// Overwrites four bytes that must already exist; it does not grow the buffer. Copying bytes avoids
// any need for alignment at that position.
void SetWord(std::vector<std::uint8_t>* bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes->data() + at, &value, 4);
}

// The offset must leave a whole header in the file's bytes, as nothing is checked here. The two
// halves join into one number, so high 1 and low 0 give 4294967296.
std::uint64_t QuarantineTime(const QuarantineInfoFile& file, std::uint32_t offset) {
  QuarantineEntry header;
  std::memcpy(&header, file.bytes.data() + offset, kHeader);
  return (std::uint64_t{header.time_high} << 32) | header.time_low;
}

}  // namespace

// Entries the walk marks invalid get no row, so they cannot be picked for a request either.
std::vector<std::uint32_t> ListedQuarantineEntries(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> offsets;
  for (const QuarantineEntryView& entry : WalkQuarantineEntries(bytes, nullptr))
    if (entry.valid) offsets.push_back(entry.offset);
  return offsets;
}

QuarantineRowTexts RowTexts(const QuarantineEntryView& view) {
  QuarantineRowTexts texts;
  texts.path = view.path.substr(0, kPathChars);
  texts.size = Decimal(view.header.size);
  texts.count = Decimal(view.header.count);
  if (view.header.reason_kind == kReasonInfectionValue) {
    if (StartsWithIgnoringCase(view.reason, kUserText)) {
      // Skips the ten characters of the prefix: "@usertext=note" shows as "note".
      texts.reason = view.reason.substr(10, kReasonChars);
    } else {
      char16_t threat[512] = {};
      const std::u16string value = view.reason.substr(0, kReasonChars);
      // A value that cannot be formatted as an infection is shown as it was stored, cut to the
      // same limit.
      if (FormatInfection(2, value.c_str(), nullptr, threat, 512, nullptr, 0))
        texts.reason = threat;
      else
        texts.reason = value;
    }
  } else {
    texts.reason = view.reason.substr(0, kReasonChars);
  }
  return texts;
}

bool ReadQuarantineInfoFile(const std::u16string& folder, const std::u16string& name, QuarantineInfoFile* file) {
  const std::u16string path = folder + name;
  const win::HANDLE handle =
      win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  if (handle == win::INVALID_HANDLE_VALUE) return false;
  win::DWORD high = 0;
  const win::DWORD size = win::GetFileSize(handle, &high);
  // A file of 4 GiB or more has a nonzero high part and is refused along with those above the
  // limit, before any memory is reserved for it.
  bool ok = size != win::INVALID_FILE_SIZE && high == 0 && size <= kQuarantineInfoLimit;
  if (ok) {
    win::GetFileTime(handle, nullptr, nullptr, &file->write_time);
    file->bytes.resize(size);
    win::DWORD got = 0;
    // An empty file counts as read and simply yields no rows. A read that returns fewer bytes than
    // the size fails.
    ok = size == 0 || (win::ReadFile(handle, file->bytes.data(), size, &got, nullptr) && got == size);
  }
  win::CloseHandle(handle);
  // After a failure no partial content remains, though the name is still set.
  if (!ok) file->bytes.clear();
  file->name = name;
  return ok;
}

void QuarantineList::AddRows(QuarantineInfoFile* file) {
  for (const std::uint32_t offset : ListedQuarantineEntries(file->bytes)) rows_.push_back({file, offset});
}

// Works by mark and sweep: all known files are unmarked, those found in the folder are marked, and
// the rest go at the end. Returns true when rows were added or removed, not merely when a file was
// read again without listing anything.
bool QuarantineList::Refresh(const std::u16string& folder) {
  bool changed = false;
  if (folder != folder_) {
    // Dropping an old list that had no rows is not a visible change.
    changed = !rows_.empty();
    rows_.clear();
    files_.clear();
    folder_ = folder;
  }
  for (auto& file : files_) file->seen = false;
  if (!folder_.empty()) {
    win::WIN32_FIND_DATAW found;
    // The folder is joined directly to the pattern, so it must end with a separator. If the search
    // finds nothing, no file is marked and the list empties below.
    const win::HANDLE find = win::FindFirstFileW((folder_ + u"*.OQI").c_str(), &found);
    if (find != win::INVALID_HANDLE_VALUE) {
      do {
        if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string name = found.cFileName;
        // A name a request cannot carry whole is not listed.
        if (name.size() > kQuarantineInfoNameMax) continue;
        auto known = std::find_if(files_.begin(), files_.end(),
                                  [&](const auto& f) { return win::lstrcmpiW(f->name.c_str(), name.c_str()) == 0; });
        if (known != files_.end()) {
          (*known)->seen = true;
          // An unchanged write time means the bytes in memory are still used and the file is not
          // read again.
          if (win::CompareFileTime(&(*known)->write_time, &found.ftLastWriteTime) == 0) continue;
          QuarantineInfoFile* old = known->get();
          const std::size_t before = rows_.size();
          // Rows of the outdated file go before the file itself, since erasing it frees what they
          // point to.
          rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const QuarantineRow& r) { return r.file == old; }),
                      rows_.end());
          changed = changed || rows_.size() != before;
          files_.erase(known);
        }
        auto file = std::make_unique<QuarantineInfoFile>();
        // A file that cannot be read is not kept, so the next refresh tries it again.
        if (!ReadQuarantineInfoFile(folder_, name, file.get())) continue;
        file->seen = true;
        const std::size_t before = rows_.size();
        AddRows(file.get());
        changed = changed || rows_.size() != before;
        // Moving the unique_ptr leaves the object at its address, so the row pointers made just
        // above stay good.
        files_.push_back(std::move(file));
      } while (win::FindNextFileW(find, &found));
      win::FindClose(find);
    }
  }
  const std::size_t before = rows_.size();
  // Again rows before files, because the test reads the mark through the row's file pointer.
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const QuarantineRow& r) { return !r.file->seen; }),
              rows_.end());
  changed = changed || rows_.size() != before;
  files_.erase(std::remove_if(files_.begin(), files_.end(), [](const auto& f) { return !f->seen; }), files_.end());
  if (changed) Sort();
  return changed;
}

// Newest first; the stable sort keeps entries with equal times in their existing order.
void QuarantineList::Sort() {
  std::stable_sort(rows_.begin(), rows_.end(), [](const QuarantineRow& a, const QuarantineRow& b) {
    return QuarantineTime(*a.file, a.offset) > QuarantineTime(*b.file, b.offset);
  });
}

std::vector<std::uint8_t> DeleteRequest(const std::u16string& folder, const std::u16string& info_file,
                                        const std::vector<std::uint32_t>& identifiers) {
  QuarantineDeleteRequest head{};
  head.operation = kQuarantineDelete;
  head.header_size = sizeof(head);
  PutField(head.folder, folder);
  PutField(head.info_file, info_file);
  // Identifiers come as pairs of words, and an unpaired last word is left out: five words give a
  // count of 2 and four words written.
  head.count = static_cast<std::uint32_t>(identifiers.size() / 2);
  head.identifiers_offset = sizeof(head);
  std::vector<std::uint8_t> bytes;
  Append(&bytes, head);
  for (std::size_t i = 0; i < 2 * head.count; ++i) {
    bytes.resize(bytes.size() + 4);
    SetWord(&bytes, bytes.size() - 4, identifiers[i]);
  }
  return bytes;
}

// The identifier must point to two words. This request has a fixed size, so its length is known at
// once.
QuarantineRestoreRequest RestoreRequest(const std::u16string& folder, const std::u16string& info_file,
                                        const std::uint32_t identifier[2], const std::u16string& target,
                                        std::uint32_t overwrite) {
  QuarantineRestoreRequest request{};
  request.operation = kQuarantineRestore;
  request.length = sizeof(request);
  PutField(request.folder, folder);
  PutField(request.info_file, info_file);
  request.identifier[0] = identifier[0];
  request.identifier[1] = identifier[1];
  PutField(request.target, target);
  request.overwrite = overwrite;
  return request;
}

std::vector<std::uint8_t> AddRequest(const std::u16string& path) {
  // The text offset is 16, directly behind the four header words, or 0 for an empty path. The text
  // is appended in both cases, so an empty path still adds a terminator.
  QuarantineFileRequest head{kQuarantineAdd, 0, path.empty() ? 0u : 16u, 0};
  std::vector<std::uint8_t> bytes;
  Append(&bytes, head);
  AppendText(&bytes, path.substr(0, kQuarantinePathChars));
  // The total length is filled in last, when it is known. A four-character path gives 16 + (4 + 1)
  // * 2 = 26.
  SetWord(&bytes, 4, static_cast<std::uint32_t>(bytes.size()));
  return bytes;
}

// The zeroed header gives each absent text an offset of 0. For a present one the offset must be
// set before the text is appended, because the buffer's current size is where that text will
// start.
std::vector<std::uint8_t> SendEntryRequest(const std::u16string& folder, const std::u16string& info_file,
                                           const std::uint32_t identifier[2], const std::u16string& comment) {
  QuarantineSendRequest head{};
  head.operation = kQuarantineSendEntry;
  head.identifier[0] = identifier[0];
  head.identifier[1] = identifier[1];
  std::vector<std::uint8_t> bytes;
  Append(&bytes, head);
  // Only the folder is cut to a limit here; the comment and the file name go in whole.
  const std::u16string shown = folder.substr(0, 1023);
  if (!shown.empty()) {
    SetWord(&bytes, offsetof(QuarantineSendRequest, folder_offset), static_cast<std::uint32_t>(bytes.size()));
    AppendText(&bytes, shown);
  }
  if (!comment.empty()) {
    SetWord(&bytes, offsetof(QuarantineSendRequest, comment_offset), static_cast<std::uint32_t>(bytes.size()));
    AppendText(&bytes, comment);
  }
  if (!info_file.empty()) {
    SetWord(&bytes, offsetof(QuarantineSendRequest, info_file_offset), static_cast<std::uint32_t>(bytes.size()));
    AppendText(&bytes, info_file);
  }
  SetWord(&bytes, 4, static_cast<std::uint32_t>(bytes.size()));
  return bytes;
}

// Same layout with offsets in words at 8 and 12. A four-character path and a one-character comment
// give offsets 16 and 26 and a total length of 30.
std::vector<std::uint8_t> SendFileRequest(const std::u16string& path, const std::u16string& comment) {
  QuarantineFileRequest head{kQuarantineSendFile, 0, 0, 0};
  std::vector<std::uint8_t> bytes;
  Append(&bytes, head);
  const std::u16string shown = path.substr(0, 1023);
  if (!shown.empty()) {
    SetWord(&bytes, 8, static_cast<std::uint32_t>(bytes.size()));
    AppendText(&bytes, shown);
  }
  if (!comment.empty()) {
    SetWord(&bytes, 12, static_cast<std::uint32_t>(bytes.size()));
    AppendText(&bytes, comment);
  }
  SetWord(&bytes, 4, static_cast<std::uint32_t>(bytes.size()));
  return bytes;
}

// Builds one request per info file, since DeleteRequest names a single file. Files follow their
// first appearance: rows from A, B, A give a request for A with two entries, then one for B.
std::vector<std::vector<std::uint8_t>> DeleteRequests(const std::u16string& folder,
                                                      const std::vector<const QuarantineRow*>& rows) {
  std::vector<const QuarantineInfoFile*> order;
  for (const QuarantineRow* row : rows)
    if (std::find(order.begin(), order.end(), row->file) == order.end()) order.push_back(row->file);
  std::vector<std::vector<std::uint8_t>> requests;
  for (const QuarantineInfoFile* file : order) {
    // The file's entries in file order.
    std::vector<std::uint32_t> offsets;
    for (const QuarantineRow* row : rows)
      if (row->file == file) offsets.push_back(row->offset);
    // The list is ordered by time, so the offsets need sorting to follow the file.
    std::sort(offsets.begin(), offsets.end());
    std::vector<std::uint32_t> identifiers;
    for (const std::uint32_t offset : offsets) {
      QuarantineEntry header;
      std::memcpy(&header, file->bytes.data() + offset, kHeader);
      // Two words are pushed per entry, the pair that DeleteRequest counts as one.
      identifiers.push_back(header.identifier);
      identifiers.push_back(header.zero80);
    }
    requests.push_back(DeleteRequest(folder, file->name, identifiers));
  }
  return requests;
}

}  // namespace orvex::console
