// Request 15: the control centre's changes to the quarantine. The request
// names a folder, an information file and a target; none of them is taken
// on trust. The folder must be the configured quarantine folder and the
// file a plain "*.OQI" name in it; a restore goes only to an absolute drive
// path, after the stored data matched its entry, and what the service
// writes or reads outside the quarantine it does with the sender's rights.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/kernel_link.h"
#include "outside/kernel/kernel_service.h"
#include "outside/samples/relay_protocol.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ntapi.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/quarantine.h"
#include "scanner/engine/temp_files.h"

namespace orvex::kernel {

namespace {

// Exactly 10,000,000 bytes still pass and one more is refused. ReadWhole loads the file into
// memory in one piece, so this also bounds that buffer.
constexpr std::uint32_t kInfoFileLimit = 10000000;
constexpr std::uint32_t kSamplePathChars = 1023;
// Goes before the sender's account name in the reason stored with an added file. When SenderName
// finds no account, the marker is stored alone.
constexpr char16_t kUserTextMarker[] = u"@USERTEXT=";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Folds only a to z, so any other letter must match exactly: "Ä" and "ä" differ. For the folder
// and ".OQI" tests this can only refuse more, not accept more.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A text of at most `chars` characters with its terminator inside the
// field; false when it has none.
bool FieldText(const char16_t* field, std::size_t chars, std::u16string* text) {
  // The search stops at the end of the field, so a field filled to its last character without a
  // zero is refused and `text` stays as it was. The longest text accepted is therefore `chars` -
  // 1.
  const char16_t* end = std::find(field, field + chars, u'\0');
  if (end == field + chars) return false;
  text->assign(field, end);
  return true;
}

// A text at `offset` of the payload, terminated inside it and at most
// `chars` characters long; an offset of 0 is the empty text.
bool PayloadText(const void* data, DWORD length, std::uint32_t offset, std::size_t chars, std::u16string* text) {
  text->clear();
  // An absent text counts as success, so a caller that needs one must test for empty itself,
  // directly or through IsPlainDrivePath, IsQuarantineFolder or IsInfoFileName.
  if (offset == 0) return true;
  if (offset % 2 != 0 || offset >= length) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Both bytes of a character must lie inside the payload. With length 21 and offset 16 the
  // characters at 16 and 18 are read; the one at 20 would end at 22, so the loop stops and the
  // text is refused as unterminated.
  for (std::uint32_t at = offset; at + 2 <= length; at += 2) {
    char16_t c;
    std::memcpy(&c, bytes + at, 2);
    if (c == 0) return true;
    // Tested after the terminator and before the append, so a text of exactly `chars` characters
    // passes when a zero follows it. After a refusal `text` holds the part read so far and must
    // not be used.
    if (text->size() == chars) return false;
    text->push_back(c);
  }
  return false;
}

// An absolute drive path ("X:\..."), at most 259 characters, of plain names
// only: no "." or ".." (nor names Windows would cut to them), no stream,
// no device name, no wildcard.
bool IsPlainDrivePath(std::u16string_view path) {
  // The shortest path accepted is like "C:\a"; the bare root "C:\" names no file and fails here.
  if (path.size() < 4 || path.size() > win::MAX_PATH - 1) return false;
  const char16_t drive = path[0];
  if (!((drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z')) || path[1] != u':' ||
      !IsSeparator(path[2]))
    return false;
  static constexpr std::u16string_view kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  std::size_t start = 3;
  // `<=` rather than `<` gives a trailing separator one more round with an empty name. "C:\a\" has
  // 5 characters: the name at 3 ends at 4, start becomes 5, and the empty name there is refused.
  // For "C:\a" start becomes 5 with size 4 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::u16string_view name = path.substr(start, end - start);
    // The last character alone settles "." and "..", and also "a." or "a ", which Windows would
    // shorten to "a". An empty name comes from doubled or trailing separators.
    if (name.empty() || name.back() == u'.' || name.back() == u' ') return false;
    for (const char16_t c : name)
      if (c < 32 || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|')
        return false;
    // Windows reserves device names with an extension too, so only the part before the first dot
    // is compared: "nul.txt" gives "nul". Without a dot, find returns npos and the whole name is
    // the stem.
    const std::u16string_view stem = name.substr(0, name.find(u'.'));
    for (const auto device : kDevices)
      if (EqualsIgnoringCase(stem, device)) return false;
    // Covers COM1 to COM9 and LPT1 to LPT9. "COM10" has a stem of five characters and stays an
    // ordinary name.
    if (stem.size() == 4 && (EqualsIgnoringCase(stem.substr(0, 3), u"COM") || EqualsIgnoringCase(stem.substr(0, 3), u"LPT")) &&
        stem[3] >= u'1' && stem[3] <= u'9')
      return false;
    start = end + 1;
  }
  return true;
}

// The configured quarantine folder, when the request names it (any case, a
// trailing backslash or not); a folder too long for the field is refused.
bool IsQuarantineFolder(const std::u16string& named, std::u16string* folder) {
  WCHAR configured[kQuarantineFolderChars];
  if (!GetQuarantineFolder(configured, kQuarantineFolderChars)) return false;
  std::u16string mine = configured;
  // The comparison works on a copy with its backslash added, and on success the caller gets the
  // configured spelling. File paths are then built from the service's own setting, not from the
  // sender's text.
  std::u16string given = named;
  if (given.empty() || given.size() > win::MAX_PATH - 1) return false;
  if (given.back() != u'\\') given += u'\\';
  if (!EqualsIgnoringCase(given, mine)) return false;
  *folder = mine;
  return true;
}

// A plain "*.OQI" name: no folder, no stream, no wildcard.
bool IsInfoFileName(const std::u16string& name) {
  // Five characters is one before ".OQI". This test also keeps `size() - 4` in the next one from
  // wrapping on a short name.
  if (name.size() < 5 || name.size() > kQuarantineInfoNameChars - 1) return false;
  if (!EqualsIgnoringCase(std::u16string_view(name).substr(name.size() - 4), u".OQI")) return false;
  // With separators refused, folder + name cannot leave the quarantine folder: "..\x.OQI" fails on
  // its backslash.
  for (const char16_t c : name)
    if (c < 32 || IsSeparator(c) || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|')
      return false;
  return name.size() > 4;
}

// Only the last letter changes and it keeps its case: "12.OQI" gives "12.OQF" and "12.oqi" gives
// "12.oqf". The text must not be empty, which IsInfoFileName has ensured for the callers.
std::u16string DataFileOf(const std::u16string& info) {
  std::u16string data = info;
  data.back() = data.back() == u'i' ? u'f' : u'F';
  return data;
}

// The whole of an information file; false when it cannot be read or is
// over the limit.
bool ReadWhole(win::HANDLE file, std::vector<std::uint8_t>* bytes) {
  win::DWORD high = 0;
  const win::DWORD size = win::GetFileSize(file, &high);
  // The limit is checked before the buffer is sized. A nonzero `high` means 4 GiB or more, where
  // the low half alone could look small.
  if (size == win::INVALID_FILE_SIZE || high != 0 || size > kInfoFileLimit) return false;
  bytes->resize(size);
  win::SetFilePointer(file, 0, nullptr, win::FILE_BEGIN);
  win::DWORD got = 0;
  // An empty file is a success with no bytes and needs no read; a read shorter than the size
  // fails.
  return size == 0 || (win::ReadFile(file, bytes->data(), size, &got, nullptr) && got == size);
}

// The sender's token on this thread while the object lives.
class AsSender {
 public:
  // Any failing step leaves `ok_` false and the thread with the rights it had. Callers must
  // therefore ask ok() before they touch a file for the sender.
  explicit AsSender(DWORD process_id) {
    const win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE, process_id);
    if (!process) return;
    win::HANDLE token = 0;
    if (win::OpenProcessToken(process, win::TOKEN_QUERY | win::TOKEN_IMPERSONATE | win::TOKEN_DUPLICATE, &token)) {
      ok_ = win::ImpersonateLoggedOnUser(token) != win::FALSE;
      win::CloseHandle(token);
    }
    win::CloseHandle(process);
  }
  ~AsSender() {
    // RevertToSelf drops the thread's impersonation altogether and does not return to an earlier
    // one, so these objects do not nest: the end of an inner one also ends the outer one's effect.
    if (ok_) win::RevertToSelf();
  }
  AsSender(const AsSender&) = delete;
  AsSender& operator=(const AsSender&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

std::u16string NamePart(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The stored data unscrambled matches the entry's size and CRC-32.
bool DataMatches(win::HANDLE data, const QuarantineEntry& entry) {
  win::DWORD high = 0;
  // The cheap size test comes first and spares reading data that cannot match.
  if (win::GetFileSize(data, &high) != entry.size || high != 0) return false;
  win::SetFilePointer(data, 0, nullptr, win::FILE_BEGIN);
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint32_t crc = 0, total = 0;
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(data, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got, nullptr)) return false;
    if (got == 0) break;
    for (win::DWORD i = 0; i < got; ++i) buffer[i] ^= kTempXorByte;
    // The CRC is taken over the unscrambled bytes and carried from one 64 KiB block to the next.
    // Updating it before the XOR would make every comparison wrong unless the XOR byte were zero.
    crc = Crc32Update(buffer.data(), got, crc);
    total += got;
  }
  return total == entry.size && crc == entry.crc;
}

// Unscrambles the data into a new file beside `target` and puts it in the
// target's place: over an existing one (a link there included, which is
// replaced, never followed) only with `overwrite`. Runs with the sender's
// rights. A status of operation 1.
std::uint32_t PlaceRestoredFile(win::HANDLE data, const std::u16string& target, bool overwrite) {
  // `target` must have passed IsPlainDrivePath, so a separator exists. Keeping the new file in the
  // same folder lets the later rename swap it in as one step, without another copy.
  const std::size_t slash = target.find_last_of(u"\\/");
  std::mt19937 random(std::random_device{}());
  std::u16string temp;
  win::HANDLE out = win::INVALID_HANDLE_VALUE;
  // CREATE_NEW fails on a name that exists, so a file or link already there is not opened; another
  // random name is tried instead. Other failures, such as missing rights, use up the eight
  // attempts as well.
  for (int attempt = 0; attempt < 8 && out == win::INVALID_HANDLE_VALUE; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof(name), ".oqr%08x.tmp", static_cast<unsigned>(random()));
    temp = target.substr(0, slash + 1) + win::WideFromUtf8(name);
    out = win::CreateFileW(temp.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0);
  }
  if (out == win::INVALID_HANDLE_VALUE) return kRestoreRefused;
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool written = true;
  // DataMatches leaves the position at the end of the data. Without this the first read would
  // return nothing and an empty file would be restored.
  win::SetFilePointer(data, 0, nullptr, win::FILE_BEGIN);
  for (;;) {
    win::DWORD got = 0, put = 0;
    if (!win::ReadFile(data, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got, nullptr)) {
      written = false;
      break;
    }
    if (got == 0) break;
    for (win::DWORD i = 0; i < got; ++i) buffer[i] ^= kTempXorByte;
    // A short write counts as a failure, so a partly written file does not reach the target.
    if (!win::WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) {
      written = false;
      break;
    }
  }
  // CloseHandle stands first so that it runs even after a failed copy; with the operands swapped,
  // && would skip it and leave the handle open.
  written = win::CloseHandle(out) && written;
  const std::string temp_path = win::WindowsToLinuxPath(temp);
  const std::string target_path = win::WindowsToLinuxPath(target);
  win::ClientFileIds ids;
  // Until Enter succeeds neither renameat2 nor unlink below is reached; the temporary file is then
  // removed through DeleteFileW.
  if (!ids.Enter() || temp_path.empty() || target_path.empty()) {
    win::DeleteFileW(temp.c_str());
    return kRestoreRefused;
  }
  std::uint32_t result = kRestoreRefused;
  if (written) {
    // RENAME_NOREPLACE makes the test for an existing target and the rename one step, so a file
    // that appears at the last moment is not lost. A separate check beforehand would leave a gap.
    const int renamed =
        renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target_path.c_str(), overwrite ? 0 : RENAME_NOREPLACE);
    // errno is read at once, before unlink can change it. Only EEXIST is told apart, so that the
    // control centre can learn that the target exists; other errors become a refusal.
    result = renamed == 0 ? kRestoreDone : errno == EEXIST ? kRestoreTargetExists : kRestoreRefused;
  }
  if (result != kRestoreDone) unlink(temp_path.c_str());
  return result;
}

// Clearing the whole field first removes the rest of a longer earlier text, because restore calls
// this again as the target is worked out. The last character stays zero, so a long target is cut
// but terminated.
void PutTarget(QuarantineRestoreReply* reply, const std::u16string& target) {
  std::memset(reply->target, 0, sizeof(reply->target));
  std::copy_n(target.begin(), std::min<std::size_t>(target.size(), kQuarantinePathChars - 1), reply->target);
}

// Takes the owner of the process's /proc folder as the sender. The result is empty when the
// process has ended, the user id has no account, or the account's data does not fit the buffer.
std::u16string SenderName(DWORD process_id) {
  struct stat st;
  const std::string proc = "/proc/" + std::to_string(process_id);
  if (stat(proc.c_str(), &st) != 0) return {};
  passwd entry;
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(st.st_uid, &entry, buffer, sizeof(buffer), &found) != 0 || !found) return {};
  return win::WideFromUtf8(found->pw_name);
}

DWORD Reply32(void* reply, DWORD capacity, std::uint32_t value) {
  if (!reply || capacity < 4) return kStatusBadArgument;
  std::memcpy(reply, &value, 4);
  return kStatusOk;
}

}  // namespace

// Checks the common head, narrows `length` to what the request claims, then branches by operation.
// Failures are told in different ways: delete and send entry mostly use the link status, restore
// puts a result in its reply, and add and send file answer with a 0 value.
DWORD KernelService::QuarantineRequest(DWORD process_id, const void* data, DWORD length, void* reply,
                                       DWORD reply_capacity) {
  if (!data || length < sizeof(QuarantineFileRequest)) return kStatusBadArgument;
  const auto head = DecodeLinkRecord<orvex::QuarantineRequest>(data);
  // The second word is the total length, but for deletions the header's.
  if (head.length > length) return kStatusBadArgument;
  // Later offset checks then use the claimed length. With 4096 bytes received and 700 claimed, a
  // text at offset 800 is refused although it lies in the buffer.
  if (head.operation != kQuarantineDelete) length = head.length;
  switch (head.operation) {
    case kQuarantineDelete: {
      if (length < sizeof(QuarantineDeleteRequest)) return kStatusBadArgument;
      const auto request = DecodeLinkRecord<QuarantineDeleteRequest>(data);
      std::u16string named, file, folder;
      // Computed in 64 bits because the count comes from the request: 0x20000000 identifiers take
      // 0x100000000 bytes, which would wrap to 0 in 32 bits and pass the length check.
      const std::uint64_t ids_end = std::uint64_t{request.identifiers_offset} + 8ull * request.count;
      if (request.header_size != sizeof(request) || ids_end > length || request.identifiers_offset < sizeof(request) ||
          !FieldText(request.folder, kQuarantinePathChars, &named) ||
          !FieldText(request.info_file, kQuarantineInfoNameChars, &file) || !IsQuarantineFolder(named, &folder) ||
          !IsInfoFileName(file))
        return kStatusBadArgument;
      // Two words per identifier. The check above keeps the count below 2^29, so the doubling
      // cannot wrap.
      std::vector<std::uint32_t> ids(2 * request.count);
      if (!ids.empty())
        std::memcpy(ids.data(), static_cast<const std::uint8_t*>(data) + request.identifiers_offset, 8ull * request.count);
      const std::u16string info = folder + file;
      // Without sharing: no scanner appends while the file is rewritten.
      const win::HANDLE handle = win::CreateFileW(info.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                                  win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
      if (handle == win::INVALID_HANDLE_VALUE) return kStatusFailed;
      std::vector<std::uint8_t> bytes;
      std::uint32_t removed = 0;
      bool ok = ReadWhole(handle, &bytes);
      bool empty = false;
      if (ok) {
        // WalkQuarantineEntries sets this to the offset where its reading stopped; the bytes from
        // there on are carried over unread.
        std::uint32_t tail = 0;
        std::vector<std::uint8_t> kept;
        for (const QuarantineEntryView& entry : WalkQuarantineEntries(bytes, &tail)) {
          // Both words of the identifier must match. Unlike restore and send entry, this does not
          // ask for `valid`, so an entry without it can still be deleted.
          bool named_here = false;
          for (std::uint32_t i = 0; i < request.count; ++i)
            named_here = named_here || (ids[2 * i] == entry.header.identifier && ids[2 * i + 1] == entry.header.zero80);
          if (named_here) {
            ++removed;
            continue;
          }
          kept.insert(kept.end(), bytes.begin() + entry.offset, bytes.begin() + entry.offset + entry.header.length);
        }
        // What the walk could not read stays as it was.
        kept.insert(kept.end(), bytes.begin() + tail, bytes.end());
        // Also true for an information file that had no bytes to begin with, which is then removed
        // along with its data file.
        empty = kept.empty();
        if (removed) {
          // The kept bytes are written from the start and SetEndOfFile cuts at the position the
          // write leaves. Of entries with 100, 120 and 80 bytes, deleting the second writes 180
          // and cuts the file from 300 to 180. With nothing kept, the position is still 0 and the
          // file becomes empty.
          win::DWORD put = 0;
          win::SetFilePointer(handle, 0, nullptr, win::FILE_BEGIN);
          ok = (kept.empty() || (win::WriteFile(handle, kept.data(), static_cast<win::DWORD>(kept.size()), &put,
                                                nullptr) &&
                                 put == kept.size())) &&
               win::SetEndOfFile(handle);
        }
      }
      // Closed before the deletion below, which the unshared handle would otherwise block.
      win::CloseHandle(handle);
      if (ok && empty) {
        win::DeleteFileW(info.c_str());
        win::DeleteFileW(DataFileOf(info).c_str());
      }
      Journal("quarantine %s: %u entries deleted", win::Utf8FromWide(file).c_str(), removed);
      // The count is optional: this result is ignored, so a missing or short reply buffer does not
      // turn a finished deletion into a failure.
      Reply32(reply, reply_capacity, removed);
      return ok ? kStatusOk : kStatusFailed;
    }
    case kQuarantineRestore: {
      if (length < sizeof(QuarantineRestoreRequest) || !reply || reply_capacity < sizeof(QuarantineRestoreReply))
        return kStatusBadArgument;
      const auto request = DecodeLinkRecord<QuarantineRestoreRequest>(data);
      QuarantineRestoreReply answer{};
      answer.result = kRestoreRefused;
      // Refusals from here on still return kStatusOk, with the reason in the reply. `answer` is
      // captured by reference, so the target last stored by PutTarget goes out with it.
      const auto finish = [&](std::uint32_t result) {
        answer.result = result;
        EncodeLinkRecord(answer, reply);
        return kStatusOk;
      };
      std::u16string named, file, folder, target;
      if (!FieldText(request.folder, kQuarantinePathChars, &named) ||
          !FieldText(request.info_file, kQuarantineInfoNameChars, &file) ||
          !FieldText(request.target, kQuarantinePathChars, &target) || !IsQuarantineFolder(named, &folder) ||
          !IsInfoFileName(file))
        return finish(kRestoreRefused);
      PutTarget(&answer, target);
      const std::u16string info = folder + file;
      std::vector<std::uint8_t> bytes;
      const win::HANDLE handle = win::CreateFileW(info.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                                  win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
      if (handle == win::INVALID_HANDLE_VALUE) return finish(kRestoreRefused);
      const bool read = ReadWhole(handle, &bytes);
      win::CloseHandle(handle);
      if (!read) return finish(kRestoreRefused);
      std::uint32_t tail = 0;
      const std::vector<QuarantineEntryView> entries = WalkQuarantineEntries(bytes, &tail);
      const auto entry = std::find_if(entries.begin(), entries.end(), [&](const QuarantineEntryView& e) {
        return e.valid && e.header.identifier == request.identifier[0] && e.header.zero80 == request.identifier[1];
      });
      if (entry == entries.end()) return finish(kRestoreRefused);
      // An object taken from inside a container has no place of its own.
      if (target.empty() && entry->header.flags != 0) return finish(kRestoreRefused);
      if (target.empty()) target = entry->path;
      PutTarget(&answer, target);
      // The path from the entry gets the same test as one from the request, since it too is only
      // data read from a file.
      if (!IsPlainDrivePath(target)) return finish(kRestoreRefused);
      AsSender sender(process_id);
      if (!sender.ok()) return finish(kRestoreRefused);
      // Into a folder: under the object's own name.
      const win::DWORD attributes = win::GetFileAttributesW(target.c_str());
      // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included. Without the first
      // test a target that does not exist yet would be taken for a folder.
      if (attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
        if (!IsSeparator(target.back())) target += u'\\';
        target += NamePart(entry->path);
        PutTarget(&answer, target);
        // Tested again because the added name can push the path past 259 characters or be one that
        // is not allowed.
        if (!IsPlainDrivePath(target)) return finish(kRestoreRefused);
      }
      // The data is the service's own: read as the service.
      win::RevertToSelf();
      const win::HANDLE stored = win::CreateFileW(DataFileOf(info).c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                                  nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
      // Takes the sender's rights again for writing the target; the handle opened just before as
      // the service stays usable for reading.
      AsSender again(process_id);
      if (stored == win::INVALID_HANDLE_VALUE) return finish(kRestoreRefused);
      std::uint32_t result = kRestoreRefused;
      // The data is checked in full before PlaceRestoredFile creates anything, so data that does
      // not match leaves nothing in the target folder.
      if (again.ok() && DataMatches(stored, entry->header))
        result = PlaceRestoredFile(stored, target, request.overwrite == 1);
      win::CloseHandle(stored);
      Journal("quarantine %s: restore to %s: %u", win::Utf8FromWide(file).c_str(), win::Utf8FromWide(target).c_str(),
              result);
      return finish(result);
    }
    case kQuarantineAdd: {
      const auto request = DecodeLinkRecord<QuarantineFileRequest>(data);
      std::u16string path;
      WCHAR folder[kQuarantineFolderChars];
      if (!PayloadText(data, length, request.path_offset, win::MAX_PATH, &path) || path.empty() ||
          !IsPlainDrivePath(path) || !GetQuarantineFolder(folder, kQuarantineFolderChars))
        return Reply32(reply, reply_capacity, 0);
      // Declared outside the block so the handle outlives the impersonation: the source is opened
      // as the sender, then QuarantineOpenFile runs with the service's rights.
      win::HANDLE source = win::INVALID_HANDLE_VALUE;
      {
        AsSender sender(process_id);
        if (sender.ok())
          source = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                    win::FILE_ATTRIBUTE_NORMAL, 0);
      }
      if (source == win::INVALID_HANDLE_VALUE) return Reply32(reply, reply_capacity, 0);
      const std::u16string reason = std::u16string(kUserTextMarker) + SenderName(process_id);
      const int done = QuarantineOpenFile(source, path.c_str(), folder, reason.c_str(), kReasonInfectionValue);
      win::CloseHandle(source);
      Journal("quarantine: %s added: %d", win::Utf8FromWide(path).c_str(), done);
      return Reply32(reply, reply_capacity, done == kFileDone ? 1 : 0);
    }
    case kQuarantineSendEntry: {
      if (length < sizeof(QuarantineSendRequest)) return kStatusBadArgument;
      const auto request = DecodeLinkRecord<QuarantineSendRequest>(data);
      std::u16string named, file, comment, folder;
      // An offset of 0 passes here for all three texts, but an empty folder or file name fails the
      // checks that follow. Only the comment may really be left out.
      if (!PayloadText(data, length, request.folder_offset, kSamplePathChars, &named) ||
          !PayloadText(data, length, request.info_file_offset, kQuarantineInfoNameChars - 1, &file) ||
          !PayloadText(data, length, request.comment_offset, 0xFFFF, &comment) || !IsQuarantineFolder(named, &folder) ||
          !IsInfoFileName(file))
        return kStatusBadArgument;
      std::vector<std::uint8_t> bytes;
      const std::u16string info = folder + file;
      const win::HANDLE handle = win::CreateFileW(info.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                                  win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
      if (handle == win::INVALID_HANDLE_VALUE) return kStatusFailed;
      const bool read = ReadWhole(handle, &bytes);
      win::CloseHandle(handle);
      std::uint32_t tail = 0;
      // A failed read becomes an empty list, so it ends in the same kStatusFailed as an identifier
      // that is not found.
      const std::vector<QuarantineEntryView> entries =
          read ? WalkQuarantineEntries(bytes, &tail) : std::vector<QuarantineEntryView>{};
      const auto found = std::find_if(entries.begin(), entries.end(), [&](const QuarantineEntryView& e) {
        return e.valid && e.header.identifier == request.identifier[0] && e.header.zero80 == request.identifier[1];
      });
      if (found == entries.end()) return kStatusFailed;
      // The stored data goes, scrambled as it lies, under the object's name.
      const win::HANDLE stored = win::CreateFileW(DataFileOf(info).c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                                  nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
      if (stored == win::INVALID_HANDLE_VALUE) return kStatusFailed;
      // `true` tells QueueSample that the bytes are scrambled already; a second XOR would turn
      // them back into the plain object. The path is only recorded with the sample, not opened.
      const DWORD queued = QueueSample(stored, found->path, true, comment);
      win::CloseHandle(stored);
      return Reply32(reply, reply_capacity, queued);
    }
    case kQuarantineSendFile: {
      const auto request = DecodeLinkRecord<QuarantineFileRequest>(data);
      std::u16string path, comment;
      if (!PayloadText(data, length, request.path_offset, kSamplePathChars, &path) ||
          !PayloadText(data, length, request.comment_offset, 0xFFFF, &comment) || path.empty() ||
          !IsPlainDrivePath(path))
        return Reply32(reply, reply_capacity, 0);
      win::HANDLE file = win::INVALID_HANDLE_VALUE;
      {
        // Opened with the sender's rights; the copy is written with ours.
        AsSender sender(process_id);
        if (sender.ok())
          file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                  win::FILE_ATTRIBUTE_NORMAL, 0);
      }
      if (file == win::INVALID_HANDLE_VALUE) return Reply32(reply, reply_capacity, 0);
      // `false` makes QueueSample scramble the bytes while copying, since this file is read in the
      // clear from its own place.
      const DWORD queued = QueueSample(file, path, false, comment);
      win::CloseHandle(file);
      return Reply32(reply, reply_capacity, queued);
    }
    default:
      return kStatusBadArgument;
  }
}

}  // namespace orvex::kernel
