/*
 * Stores files in a quarantine folder as scrambled data files and records, in a companion info
 * file, the names each content was found under and why. A content's CRC gives the file name stem,
 * and a slot character before the extension separates different contents sharing that stem. Both
 * storing routines first compute CRC and size, then ask FindQuarantineSlot whether the same bytes
 * are already present, and write data only for a new slot. The info entry comes last, and if it
 * fails a data file written by the same call is deleted again. One routine works by path through
 * the host layer, the other on an open handle.
 */
#include "scanner/engine/quarantine.h"

#include <bit>
#include <functional>
#include <vector>
#include <cstring>
#include <string>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "common/result_messages.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/timeapi.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"

namespace orvex {
namespace {

using win::WCHAR;

static_assert(std::endian::native == std::endian::little, "the entry is written as it lies in memory");

constexpr std::uint32_t kReadBlock = 128 * 1024;
constexpr std::uint32_t kReadBlockFallback = 1024;
// Smallest length an entry can have, and the offset at which its name starts. Entries go to disk
// as raw structure bytes, so changing QuarantineEntry changes the file format.
constexpr std::uint32_t kEntryHeader = sizeof(QuarantineEntry);
constexpr WCHAR kTempPrefix[] = u"?c?";

std::size_t Length(const WCHAR* text) {
  std::size_t n = 0;
  while (text != nullptr && text[n] != 0) ++n;
  return n;
}

// Truncates to capacity - 1 characters and terminates: "abcdef" into capacity 4 gives "abc". A
// null text gives an empty string, which callers use for absent fields.
void CopyBounded(const WCHAR* text, WCHAR* out, int capacity) {
  if (out == nullptr || capacity <= 0) return;
  int n = 0;
  for (; text != nullptr && text[n] != 0 && n + 1 < capacity; ++n) out[n] = text[n];
  out[n] = 0;
}

// Maps "A".."Z" to 0..25 and "0".."9" to 26..35; lower-case letters and anything else give -1.
int SlotOf(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'0' && c <= u'9') return 26 + (c - u'0');
  return -1;
}

// Whether the stored data file holds exactly the bytes of `path`.
bool SameContent(ScanSession* session, const std::u16string& data_file, const WCHAR* path) {
  // The bytes read under this prefixed name are compared directly with the original's, so the
  // check relies on the host layer undoing the scrambling for such names.
  const std::u16string scrambled = std::u16string(kTempPrefix) + data_file;
  const HostFile stored = HostOpenReadOnly(session, scrambled.c_str());
  if (stored == kHostFileInvalid) return false;
  const HostFile file = HostOpenReadOnly(session, path);
  bool same = false;
  if (file != kHostFileInvalid) {
    std::uint32_t remaining = HostFileSize(session, file);
    // Unequal sizes settle the question without reading. Two empty files skip the loop and count
    // as the same.
    same = remaining != win::INVALID_FILE_SIZE && remaining == HostFileSize(session, stored);
    static thread_local unsigned char a[16 * 1024], b[16 * 1024];
    while (same && remaining > 0) {
      const std::uint32_t n = remaining < sizeof(a) ? remaining : static_cast<std::uint32_t>(sizeof(a));
      // A short or failed read on either side counts as different, so an unreadable stored copy is
      // not taken for this content. 40000 bytes are compared as 16384, 16384 and 7232.
      same = HostRead(session, file, a, n) == static_cast<std::int32_t>(n) &&
             HostRead(session, stored, b, n) == static_cast<std::int32_t>(n) && std::memcmp(a, b, n) == 0;
      remaining -= n;
    }
    HostCloseFile(session, file);
  }
  HostCloseFile(session, stored);
  return same;
}

// Replaces the last character, so "X.OQF" becomes "X.OQI". The slot character stays in the name,
// which gives each data file its own info file.
std::u16string InfoFileOf(const WCHAR* data_file) {
  std::u16string name(data_file);
  if (!name.empty()) name.back() = u'I';
  return name;
}

// Whether the entry in `bytes` (its whole length) names `name` exactly.
bool EntryNames(const unsigned char* bytes, std::uint32_t length, const QuarantineEntry& header,
                const WCHAR* name) {
  if (header.name_offset < kEntryHeader || length < header.name_offset) return false;
  const std::size_t chars = Length(name);
  // The end includes the terminator, so the loop below may read it without leaving the entry.
  const std::uint64_t end = header.name_offset + (chars + 1) * sizeof(WCHAR);
  if (end > length) return false;
  // Running up to and including the terminator keeps a name from matching a longer one that merely
  // begins with it. The copy by memcpy allows for a name offset that is not aligned.
  for (std::size_t i = 0; i <= chars; ++i) {
    WCHAR c;
    std::memcpy(&c, bytes + header.name_offset + i * sizeof(WCHAR), sizeof(c));
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

// Needs room for 8 characters. Six groups of 5 bits, lowest first, and the top 2 bits use up all
// 32, so different CRCs give different index sequences: 0x21 yields 1, 1, 0, 0, 0, 0, 0, and
// 0xC0000000 ends in 3.
void QuarantineNameFromCrc(std::uint32_t crc, WCHAR* text) {
  for (int i = 0; i < 6; ++i) text[i] = static_cast<WCHAR>(kQuarantineAlphabet[(crc >> (5 * i)) & 0x1F]);
  text[6] = static_cast<WCHAR>(kQuarantineAlphabet[crc >> 30]);
  text[7] = 0;
}

// Returns 0 on success and 1 on failure; the outputs are written only on success, so callers must
// test the result before using them.
int FileCrcAndSize(ScanSession* session, const WCHAR* path, std::uint32_t* crc, std::uint32_t* size) {
  if (path == nullptr || crc == nullptr || size == nullptr) return 1;
  std::uint32_t block = kReadBlock;
  void* buffer = HostAlloc(session, block);
  // When the large block cannot be had, the file is read in small pieces instead; the CRC is
  // carried from piece to piece, so the block size does not affect it.
  if (buffer == nullptr) {
    block = kReadBlockFallback;
    buffer = HostAlloc(session, block);
    if (buffer == nullptr) return 1;
  }
  const HostFile file = HostOpenReadOnly(session, path);
  if (file == kHostFileInvalid) {
    HostFree(session, buffer);
    return 1;
  }
  std::uint32_t total = 0;
  std::uint32_t value = 0;
  bool ok = true;
  for (;;) {
    const std::int32_t got = HostRead(session, file, buffer, block);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    value = Crc32Update(buffer, static_cast<std::size_t>(got), value);
    total += static_cast<std::uint32_t>(got);
  }
  HostCloseFile(session, file);
  HostFree(session, buffer);
  if (!ok) return 1;
  *crc = value;
  *size = total;
  return 0;
}

// Fills both texts and returns whether the reason is an infection value (true) or formatted text
// (false), which AppendQuarantineInfo turns into the entry's reason kind. The buffers must hold
// kQuarantineNameChars and kQuarantineReasonChars.
bool DescribeQuarantineObject(ObjectRecord* object, WCHAR* name, WCHAR* reason) {
  name[0] = 0;
  reason[0] = 0;
  ScanSession* session = SessionFromToken(object->session);
  // The callback's context is a ResultList only when the callback is ReportObject, so the cast
  // depends on this comparison.
  const ResultList* list = session != nullptr && session->report_callback == ReportObject
                               ? static_cast<const ResultList*>(session->report_context)
                               : nullptr;
  // An object that was never reported has index -1, and the upper bound keeps a stale index from
  // reading past the list.
  const bool has_item = list != nullptr && object->result_index >= 0 &&
                        static_cast<std::uint32_t>(object->result_index) < list->count;
  const WCHAR* first_value = list != nullptr && list->count > 0 ? list->items[0].infection : nullptr;

  int status = 0;
  WCHAR text[kQuarantineNameChars];
  WCHAR infection[kQuarantineReasonChars];
  text[0] = infection[0] = 0;
  if (has_item) {
    ResultTextOut out{};
    out.object = {text, kQuarantineNameChars};
    out.infection = {infection, kQuarantineReasonChars};
    status = FormatResultItem(object->result_index, list->items, static_cast<int>(list->count), nullptr, kFormRow,
                              &out);
  }
  // A nonzero status implies has_item, hence a list and a session, so the session can be used here
  // without another check.
  if (status != 0) {
    const bool native = text[0] == u'?' && text[1] == u'K' && text[2] == u'?';
    // The three prefix characters are skipped before conversion. If the conversion fails, the text
    // is stored whole, prefix included.
    if (!native || !DevicePathToDosPathAs(text + 3, name, kQuarantineNameChars, session->client_process_id)) {
      CopyBounded(text, name, kQuarantineNameChars);
    }
    if (infection[0] != 0) {
      CopyBounded(infection, reason, kQuarantineReasonChars);
      return false;
    }
    CopyBounded(first_value, reason, kQuarantineReasonChars);
    return reason[0] != 0;
  }
  if (has_item) {
    const WCHAR* record = list->items[object->result_index].object;
    // Reached when formatting gave nothing: the name is taken from the raw record, the attachment
    // field first and the name field only if that one is absent.
    if (record != nullptr && ScanRecordField(record, kKeyAttach, name, kQuarantineNameChars, nullptr) == nullptr) {
      ScanRecordField(record, kKeyName, name, kQuarantineNameChars, nullptr);
    }
  }
  // Without an item of its own the object's display name names it.
  if (name[0] == 0) CopyBounded(GuestText(object->display_name), name, kQuarantineNameChars);
  CopyBounded(first_value, reason, kQuarantineReasonChars);
  return true;
}

int AppendQuarantineInfo(ObjectRecord* object, const WCHAR* data_file, std::uint32_t crc, std::uint32_t size) {
  if (object == nullptr || data_file == nullptr) return 1;
  WCHAR name[kQuarantineNameChars];
  WCHAR reason[kQuarantineReasonChars];
  const bool is_value = DescribeQuarantineObject(object, name, reason);
  // The entry is marked as lying inside a container when the object has a parent or carries the
  // mark-deleted option.
  const std::uint32_t flags =
      object->parent != 0 || (object->options & kObjectMarkDeleted) != 0 ? kQuarantineInsideContainer : 0;
  return AppendQuarantineEntry(SessionFromToken(object->session), data_file, crc, size, name, reason,
                               is_value ? kReasonInfectionValue : kReasonPlainText, flags);
}

// Returns 0 once the name is on record. A name already listed only has its count raised; its first
// reason, time and flags stay. Otherwise a new entry goes to the end of the file.
int AppendQuarantineEntry(ScanSession* session, const WCHAR* data_file, std::uint32_t crc, std::uint32_t size,
                          const WCHAR* name, const WCHAR* reason, std::uint32_t kind, std::uint32_t flags) {
  if (data_file == nullptr || name == nullptr || reason == nullptr) return 1;
  const std::u16string info = InfoFileOf(data_file);
  // Opened without sharing for the whole update: no other scanner's entry
  // can come in between.
  const HostFile file = HostOpenFile(session, info.c_str(), win::OPEN_ALWAYS);
  if (file == kHostFileInvalid) return 1;
  auto* buffer = static_cast<unsigned char*>(HostAlloc(session, kQuarantineMaxEntry));
  if (buffer == nullptr) {
    HostCloseFile(session, file);
    return 1;
  }

  int result = 1;
  std::uint32_t offset = 0;
  bool counted = false;
  HostSeek(session, file, 0, 0);
  for (;;) {
    QuarantineEntry header;
    // A short read ends the walk, both at the regular end of the file and on a fresh, empty one.
    if (HostRead(session, file, &header, kEntryHeader) != static_cast<std::int32_t>(kEntryHeader)) break;
    // A length that cannot hold its own header would never move the walk on.
    if (header.length > kQuarantineMaxEntry || header.length < kEntryHeader) break;
    std::memcpy(buffer, &header, kEntryHeader);
    // The length check above keeps this subtraction from wrapping and ensures the rest fits behind
    // the header in the buffer.
    const std::uint32_t rest = header.length - kEntryHeader;
    if (rest > 0 && HostRead(session, file, buffer + kEntryHeader, rest) != static_cast<std::int32_t>(rest)) break;
    if (EntryNames(buffer, header.length, header, name)) {
      header.count += 1;
      // Only the header is rewritten, at the entry's own start, so the length and all following
      // entries stay in place. If this write fails, control falls through to appending a new
      // entry.
      counted = HostWriteAt(session, file, &header, kEntryHeader, offset) == static_cast<std::int32_t>(kEntryHeader);
      result = counted ? 0 : 1;
      break;
    }
    offset += header.length;
  }
  const std::size_t name_bytes = (Length(name) + 1) * sizeof(WCHAR);
  const std::size_t reason_bytes = (Length(reason) + 1) * sizeof(WCHAR);
  // An entry over the limit is refused with result 1, because the walk above stops at any length
  // beyond kQuarantineMaxEntry.
  if (!counted && result != 0 && kEntryHeader + name_bytes + reason_bytes <= kQuarantineMaxEntry) {
    QuarantineEntry entry{};
    entry.magic = kQuarantineMagic;
    entry.length = static_cast<std::uint32_t>(kEntryHeader + name_bytes + reason_bytes);
    entry.reason_kind = kind;
    entry.flags = flags;
    entry.name_offset = kEntryHeader;
    // Name and reason follow the header directly, each with its terminator. Name "a.b" and reason
    // "X" take 8 and 4 bytes, so the reason starts at header + 8 and the length is header + 12.
    entry.reason_offset = static_cast<std::uint32_t>(kEntryHeader + name_bytes);
    entry.count = 1;
    entry.crc = crc;
    entry.size = size;
    win::FILETIME now{};
    win::GetSystemTimeAsFileTime(&now);
    entry.time_low = now.dwLowDateTime;
    entry.time_high = now.dwHighDateTime;
    // The CRC covers the name without its terminator and is seeded with the tick count, so the
    // same name can get different identifiers at different times.
    entry.identifier = Crc32Update(name, name_bytes - sizeof(WCHAR), win::GetTickCount());
    std::memcpy(buffer, &entry, kEntryHeader);
    std::memcpy(buffer + kEntryHeader, name, name_bytes);
    std::memcpy(buffer + entry.reason_offset, reason, reason_bytes);
    // The walk leaves the position after its last read, so the file must be moved to its end
    // before the new entry is written.
    const std::uint32_t end = HostSeek(session, file, 0, 2);
    result = end != win::INVALID_SET_FILE_POINTER &&
                     HostWrite(session, file, buffer, entry.length) == static_cast<std::int32_t>(entry.length)
                 ? 0
                 : 1;
  }
  HostFree(session, buffer);
  HostCloseFile(session, file);
  return result;
}

// Creates each missing level from the root down and returns 1, or 0 for an empty path or a
// failure. "C:\a\b" starts at index 3 and handles "C:\a", then "C:\a\b"; a bare "C:\" is trimmed
// to "C:" and the loop does not run.
int CreateDirectoryPath(const WCHAR* path) {
  if (path == nullptr || path[0] == 0) return 0;
  std::u16string text(path);
  while (text.size() > 1 && (text.back() == u'\\' || text.back() == u'/')) text.pop_back();
  // Components after the root: "C:\", "\\server\share\" or a leading "\".
  std::size_t start = 0;
  if (text.size() >= 2 && text[1] == u':') {
    start = 3;
  } else if (text.rfind(u"\\\\", 0) == 0) {
    // Server and share cannot be created as directories, so the walk starts behind the share: for
    // "\\s\sh\d" at index 7, the "d".
    std::size_t server = text.find(u'\\', 2);
    start = server == std::u16string::npos ? text.size() : text.find(u'\\', server + 1);
    if (start == std::u16string::npos) start = text.size();
    ++start;
  } else if (!text.empty() && text[0] == u'\\') {
    start = 1;
  }
  for (std::size_t i = start; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != u'\\' && text[i] != u'/') continue;
    const std::u16string part = text.substr(0, i);
    if (part.empty()) continue;
    const win::DWORD attributes = win::GetFileAttributesW(part.c_str());
    if (attributes != win::INVALID_FILE_ATTRIBUTES) {
      // A plain file in place of a directory ends the attempt, since nothing can be created
      // beneath it.
      if ((attributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0) return 0;
      continue;
    }
    // A directory that another process created since the attribute query counts as success.
    if (!win::CreateDirectoryW(part.c_str(), nullptr) && win::GetLastError() != win::ERROR_ALREADY_EXISTS) return 0;
  }
  return 1;
}

// Returns 1 with the stored file's path when the content is already there, 0 with an unused path,
// or -1 when every slot is taken. The folder is joined without a separator, so it must end in one.
// The caller's `same` decides equality in its own way of reading.
int FindQuarantineSlot(const WCHAR* folder, std::uint32_t crc, std::uint32_t size,
                       const std::function<bool(const std::u16string& data_file)>& same, std::u16string* data_file) {
  WCHAR stem[8];
  QuarantineNameFromCrc(crc, stem);
  const std::u16string base = std::u16string(folder) + stem;
  bool used[kQuarantineSlots] = {};
  win::WIN32_FIND_DATAW found{};
  const std::u16string mask = base + u"*.OQF";
  const win::HANDLE find = win::FindFirstFileW(mask.c_str(), &found);
  if (find != win::INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      const std::u16string file_name(found.cFileName);
      const std::size_t dot = file_name.rfind(u'.');
      if (dot == std::u16string::npos || dot == 0) continue;
      const int slot = SlotOf(file_name[dot - 1]);
      if (slot < 0) continue;
      // Marked before the comparison, so a file with other content still blocks its slot for the
      // search below.
      used[slot] = true;
      // Equal CRCs and sizes alone do not make the same file: the bytes decide.
      const std::u16string stored = std::u16string(folder) + file_name;
      if (found.nFileSizeHigh == 0 && found.nFileSizeLow == size && same(stored)) {
        win::FindClose(find);
        *data_file = stored;
        return 1;
      }
    } while (win::FindNextFileW(find, &found));
    win::FindClose(find);
  }
  // Takes the lowest free slot, so gaps are filled: with slots 0 and 2 in use, 1 is chosen. A
  // missing folder simply leaves all slots free.
  int slot = 0;
  while (slot < kQuarantineSlots && used[slot]) ++slot;
  if (slot == kQuarantineSlots) return -1;
  *data_file = base + static_cast<WCHAR>(kQuarantineAlphabet[slot]) + u".OQF";
  return 0;
}

int QuarantineFile(ObjectRecord* object, const WCHAR* folder) {
  if (object == nullptr || folder == nullptr || folder[0] == 0) return 0;
  ScanSession* session = SessionFromToken(object->session);
  const WCHAR* path = GuestText(object->path);
  std::uint32_t crc = 0, size = 0;
  if (path == nullptr || FileCrcAndSize(session, path, &crc, &size) != 0) return 0;
  std::u16string data_file;
  const int slot = FindQuarantineSlot(
      folder, crc, size, [&](const std::u16string& stored) { return SameContent(session, stored, path); }, &data_file);
  if (slot < 0) return kFileFailed;
  // The data is already stored, so only the entry is added. On failure the data file stays, as
  // earlier entries may refer to it.
  if (slot == 1) return AppendQuarantineInfo(object, data_file.c_str(), crc, size) == 0 ? kFileDone : kFileFailed;
  const std::u16string target = std::u16string(kTempPrefix) + data_file;
  if (CopyFileThroughHost(session, path, target.c_str(), 0) != kFileDone) {
    // The folder is created only after a first copy has failed, and the copy is then tried once
    // more.
    if (CreateDirectoryPath(folder) == 0) return kFileFailed;
    if (CopyFileThroughHost(session, path, target.c_str(), 0) != kFileDone) return kFileFailed;
  }
  if (AppendQuarantineInfo(object, data_file.c_str(), crc, size) != 0) {
    // Without an info entry the new data file would have no recorded origin, so it is removed. The
    // plain name is used here, without the prefix.
    DeleteFilePlain(data_file.c_str());
    return kFileFailed;
  }
  return kFileDone;
}

namespace {

// Reads the whole of an open file from its start in pieces; false on a
// read error.
bool ForEachPiece(win::HANDLE file, const std::function<bool(const unsigned char*, std::uint32_t)>& piece) {
  // Rewinding first lets one handle be passed over repeatedly, as QuarantineOpenFile does for CRC,
  // comparison and copy. It moves the caller's file position.
  win::SetFilePointer(file, 0, nullptr, win::FILE_BEGIN);
  // Shared by all calls on a thread, so a piece callback must not call ForEachPiece itself: the
  // inner pass would overwrite the bytes still in use.
  static thread_local unsigned char buffer[64 * 1024];
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) return false;
    if (got == 0) return true;
    if (!piece(buffer, got)) return false;
  }
}

}  // namespace

int QuarantineOpenFile(win::HANDLE source, const WCHAR* name, const WCHAR* folder, const WCHAR* reason,
                       std::uint32_t kind) {
  if (source == win::INVALID_HANDLE_VALUE || name == nullptr || folder == nullptr || folder[0] == 0) return 0;
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  if (!ForEachPiece(source, [&](const unsigned char* bytes, std::uint32_t n) {
        crc = Crc32Update(bytes, n, crc);
        total += n;
        // Entries hold a 32-bit size, so reading stops with a failure as soon as the total exceeds
        // 0xFFFFFFFF.
        return total <= 0xFFFFFFFFu;
      }))
    return kFileFailed;
  const auto size = static_cast<std::uint32_t>(total);
  // A stored file holds the same bytes when unscrambling it gives them.
  const auto same = [&](const std::u16string& stored) {
    const win::HANDLE file = win::CreateFileW(stored.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                              win::OPEN_EXISTING, 0, 0);
    if (file == win::INVALID_HANDLE_VALUE) return false;
    std::vector<unsigned char> other;
    // The stored file is collected completely before the source is read, since both passes use the
    // same buffer. Collecting stops once it grows beyond the expected size.
    bool equal = ForEachPiece(file, [&](const unsigned char* bytes, std::uint32_t n) {
      other.insert(other.end(), bytes, bytes + n);
      return other.size() <= size;
    });
    win::CloseHandle(file);
    if (!equal || other.size() != size) return false;
    std::size_t at = 0;
    equal = ForEachPiece(source, [&](const unsigned char* bytes, std::uint32_t n) {
      for (std::uint32_t i = 0; i < n; ++i)
        if ((other[at + i] ^ kTempXorByte) != bytes[i]) return false;
      at += n;
      return true;
    });
    // The count rejects a source that yields fewer bytes on this pass than when its size was
    // taken.
    return equal && at == size;
  };
  std::u16string data_file;
  const int slot = FindQuarantineSlot(folder, crc, size, same, &data_file);
  if (slot < 0) return kFileFailed;
  if (slot == 0) {
    if (CreateDirectoryPath(folder) == 0) return kFileFailed;
    // CREATE_NEW fails if the name was taken since the slot search, so an existing data file is
    // not overwritten.
    const win::HANDLE out = win::CreateFileW(data_file.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                                             win::FILE_ATTRIBUTE_NORMAL, 0);
    if (out == win::INVALID_HANDLE_VALUE) return kFileFailed;
    std::vector<unsigned char> scrambled;
    const bool written = ForEachPiece(source, [&](const unsigned char* bytes, std::uint32_t n) {
      // Scrambling is done on a copy because the piece is handed over as constant bytes.
      scrambled.assign(bytes, bytes + n);
      for (unsigned char& b : scrambled) b ^= kTempXorByte;
      win::DWORD put = 0;
      return win::WriteFile(out, scrambled.data(), n, &put, nullptr) && put == n;
    });
    win::CloseHandle(out);
    if (!written) {
      win::DeleteFileW(data_file.c_str());
      return kFileFailed;
    }
  }
  if (AppendQuarantineEntry(nullptr, data_file.c_str(), crc, size, name, reason, kind, 0) != 0) {
    // Only a file created by this call is deleted; with slot 1 the data was there before.
    if (slot == 0) win::DeleteFileW(data_file.c_str());
    return kFileFailed;
  }
  return kFileDone;
}

}  // namespace orvex
