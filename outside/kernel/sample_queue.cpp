// The queue of suspicious files waiting to be sent for analysis. It lives
// in "samples\" of the installation, so it outlasts the service: per file
// its 608-byte record (<n>.rec), a scrambled copy (<n>.dat) and, when the
// sender gave one, the comment (<n>.txt, UTF-16). Nothing is cached: every
// request reads the folder. "Send now" moves the approved files to
// "samples\outbox\", where they stay: no peer takes them on from there.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "common/registry_access.h"
#include "common/transport.h"
#include "outside/kernel/kernel_service.h"
#include "outside/samples/relay_protocol.h"
#include "platform/files.h"
#include "platform/text.h"
#include "scanner/engine/temp_files.h"

namespace orvex::kernel {

namespace {

// The service's part of the record (the first 604 bytes). The control
// centre reads only the path at byte 81 and the byte at 603, and writes
// the approval state.
constexpr std::uint32_t kRecordMagic = 0x3151534F;  // "OSQ1"
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kNumberAt = 4;
constexpr std::size_t kKindAt = 8;  // 1 the file scrambled here, 2 data scrambled where it came from
constexpr std::size_t kSizeAt = 12;
constexpr std::size_t kQueuedAt = 20;  // seconds since 1970
constexpr std::size_t kPathAt = kSuspiciousPathOffset;
constexpr std::size_t kPathChars = kSuspiciousPathChars;  // with the terminator
constexpr std::size_t kUntickedAt = kSuspiciousUntickedOffset;
constexpr std::uint32_t kCopiedHere = 1;
constexpr std::uint32_t kScrambledBefore = 2;

// A control centre that refuses the message is asked again this often.
constexpr DWORD kAnnounceAttempts = 60;
constexpr DWORD kAnnouncePauseMs = 500;

struct Queued {
  std::uint32_t number;
  SuspiciousFileRecord record;
};

std::uint32_t Field32(const SuspiciousFileRecord& record, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, record.service_data + at, 4);
  return value;
}

void SetField(SuspiciousFileRecord* record, std::size_t at, const void* value, std::size_t size) {
  std::memcpy(record->service_data + at, value, size);
}

// "<install>samples\" (and its outbox, made when missing unless only
// looked at); empty when the installation folder is not known.
std::u16string SamplesFolder(bool make = true) {
  WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return {};
  const std::u16string folder = std::u16string(install) + u"samples\\";
  if (make) {
    win::CreateDirectoryW(folder.c_str(), nullptr);
    win::CreateDirectoryW((folder + u"outbox").c_str(), nullptr);
  }
  return folder;
}

std::u16string FileName(std::uint32_t number, const char16_t* extension) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", number);
  return win::WideFromUtf8(text) + extension;
}

// The number of a "<8 hex digits>.<ext>" name; false for any other name.
bool NumberOf(const char16_t* name, const char16_t* extension, std::uint32_t* number) {
  const std::u16string text(name);
  if (text.size() != 8 + std::char_traits<char16_t>::length(extension) || text.substr(8) != extension) return false;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char16_t c = text[i];
    const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  *number = value;
  return true;
}

template <class Visit>
void EachNumbered(const std::u16string& folder, const char16_t* extension, Visit&& visit) {
  win::WIN32_FIND_DATAW found{};
  const win::HANDLE search = win::FindFirstFileW((folder + u"*" + extension).c_str(), &found);
  if (search == win::INVALID_HANDLE_VALUE) return;
  do {
    std::uint32_t number = 0;
    if (!(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) && NumberOf(found.cFileName, extension, &number))
      visit(number);
  } while (win::FindNextFileW(search, &found));
  win::FindClose(search);
}

bool ReadRecord(const std::u16string& path, SuspiciousFileRecord* record) {
  const win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  std::uint8_t bytes[sizeof(SuspiciousFileRecord) + 1];
  DWORD got = 0;
  const bool read = win::ReadFile(file, bytes, sizeof bytes, &got, nullptr) && got == sizeof(SuspiciousFileRecord);
  win::CloseHandle(file);
  if (read) *record = DecodeLinkRecord<SuspiciousFileRecord>(bytes);
  return read;
}

// The waiting and approved files in the order they came; records that are
// not ours or name another number are skipped.
std::vector<Queued> ReadQueue(const std::u16string& folder) {
  std::vector<Queued> queue;
  EachNumbered(folder, u".rec", [&](std::uint32_t number) {
    Queued entry{number, {}};
    if (ReadRecord(folder + FileName(number, u".rec"), &entry.record) &&
        Field32(entry.record, kMagicAt) == kRecordMagic && Field32(entry.record, kNumberAt) == number)
      queue.push_back(entry);
  });
  std::sort(queue.begin(), queue.end(), [](const Queued& a, const Queued& b) { return a.number < b.number; });
  return queue;
}

bool WriteNewFile(const std::u16string& path, const void* data, DWORD length) {
  const win::HANDLE file =
      win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = win::WriteFile(file, data, length, &written, nullptr) && written == length;
  win::CloseHandle(file);
  return ok;
}

// The record goes in whole or not at all: written beside, then renamed.
bool StoreRecord(const std::u16string& folder, std::uint32_t number, const SuspiciousFileRecord& record) {
  std::uint8_t bytes[sizeof(SuspiciousFileRecord)];
  EncodeLinkRecord(record, bytes);
  const std::u16string fresh = folder + FileName(number, u".new");
  if (!WriteNewFile(fresh, bytes, sizeof bytes) ||
      !win::MoveFileExW(fresh.c_str(), (folder + FileName(number, u".rec")).c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    win::DeleteFileW(fresh.c_str());
    return false;
  }
  return true;
}

// The record first: without it the other files are no longer an entry.
void DropSample(const std::u16string& folder, std::uint32_t number) {
  for (const char16_t* extension : {u".rec", u".dat", u".txt"})
    win::DeleteFileW((folder + FileName(number, extension)).c_str());
}

// The record last: an entry is in the outbox once its record is.
bool MoveToOutbox(const std::u16string& folder, std::uint32_t number) {
  const std::u16string outbox = folder + u"outbox\\";
  for (const char16_t* extension : {u".dat", u".txt", u".rec"}) {
    const std::u16string from = folder + FileName(number, extension);
    if (win::GetFileAttributesW(from.c_str()) == win::INVALID_FILE_ATTRIBUTES && extension == std::u16string(u".txt"))
      continue;
    if (!win::MoveFileExW(from.c_str(), (outbox + FileName(number, extension)).c_str(), win::MOVEFILE_REPLACE_EXISTING))
      return false;
  }
  return true;
}

// One past the highest number in the queue and the outbox.
std::uint32_t NextNumber(const std::u16string& folder) {
  std::uint32_t highest = 0;
  for (const std::u16string& at : {folder, folder + u"outbox\\"})
    for (const char16_t* extension : {u".rec", u".dat"})
      EachNumbered(at, extension, [&](std::uint32_t number) { highest = std::max(highest, number); });
  return highest + 1;
}

// Copies the rest of `source` into the new file `target`, scrambled unless
// it is already; false on any short read or write.
bool CopySample(win::HANDLE source, const std::u16string& target, bool scrambled, std::uint64_t* copied) {
  const win::HANDLE file =
      win::CreateFileW(target.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  std::vector<std::uint8_t> chunk(64 * 1024);
  bool ok = true;
  *copied = 0;
  for (;;) {
    DWORD got = 0;
    if (!win::ReadFile(source, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    if (!scrambled) XorTempCopy(chunk.data(), chunk.data(), got);
    DWORD written = 0;
    ok = win::WriteFile(file, chunk.data(), got, &written, nullptr) && written == got;
    *copied += got;
    if (*copied > samples::kMaxSampleBytes) ok = false;
  }
  win::CloseHandle(file);
  return ok;
}

}  // namespace

DWORD KernelService::QueueSample(win::HANDLE source, const std::u16string& shown_path, bool scrambled,
                                 const std::u16string& comment) {
  win::DWORD high = 0;
  const win::DWORD low = win::GetFileSize(source, &high);
  if (low == win::INVALID_FILE_SIZE && high == 0) return 0;
  if ((std::uint64_t{high} << 32 | low) > samples::kMaxSampleBytes) return kSampleTooBig;
  // Sent without asking only when the user chose so.
  const std::uint32_t state = SampleEnableSetting() == 2 ? kSampleApproved : kSampleWaiting;
  std::lock_guard<std::mutex> hold(samples_lock_);
  const std::u16string folder = SamplesFolder();
  if (folder.empty()) return 0;
  const std::uint32_t number = NextNumber(folder);
  std::uint64_t size = 0;
  bool ok = CopySample(source, folder + FileName(number, u".dat"), scrambled, &size);
  if (ok && !comment.empty())
    ok = WriteNewFile(folder + FileName(number, u".txt"), comment.data(), static_cast<DWORD>(comment.size() * 2));
  SuspiciousFileRecord record{};
  const std::uint32_t kind = scrambled ? kScrambledBefore : kCopiedHere;
  const std::uint64_t queued = static_cast<std::uint64_t>(std::time(nullptr));
  SetField(&record, kMagicAt, &kRecordMagic, 4);
  SetField(&record, kNumberAt, &number, 4);
  SetField(&record, kKindAt, &kind, 4);
  SetField(&record, kSizeAt, &size, 8);
  SetField(&record, kQueuedAt, &queued, 8);
  SetField(&record, kPathAt, shown_path.data(), std::min(shown_path.size(), kPathChars - 1) * 2);
  record.service_data[kUntickedAt] = 0;
  record.approval_state = state;
  ok = ok && StoreRecord(folder, number, record);
  if (!ok) {
    DropSample(folder, number);
    Journal("sample not queued: %s", win::Utf8FromWide(shown_path).c_str());
    return 0;
  }
  Journal("sample %08X queued%s: %s (%zu characters of comment)", number, state == kSampleApproved ? " approved" : "",
          win::Utf8FromWide(shown_path).c_str(), comment.size());
  if (state == kSampleWaiting) AnnounceWaitingSamples();
  return kSampleQueued;
}

bool KernelService::SamplesWaiting() {
  std::lock_guard<std::mutex> hold(samples_lock_);
  // Asked at every hello: looking makes no folder.
  const std::u16string folder = SamplesFolder(false);
  if (folder.empty()) return false;
  const std::vector<Queued> queue = ReadQueue(folder);
  return std::any_of(queue.begin(), queue.end(),
                     [](const Queued& entry) { return entry.record.approval_state == kSampleWaiting; });
}

void KernelService::AnnounceWaitingSamples() {
  std::lock_guard<std::mutex> hold(announce_lock_);
  if (announce_stop_) return;
  if (announce_running_) {
    announce_again_ = true;
    return;
  }
  // A thread that ended is joined before the next one starts.
  if (announce_thread_.joinable()) announce_thread_.join();
  announce_running_ = true;
  announce_again_ = false;
  announce_thread_ = std::thread([this] {
    std::unique_lock<std::mutex> hold(announce_lock_);
    for (DWORD attempt = 0; attempt < kAnnounceAttempts && !announce_stop_; ++attempt) {
      announce_again_ = false;
      hold.unlock();
      bool connected = false;
      {
        std::shared_lock<std::shared_mutex> peer(control_centre_lock_);
        connected = control_centre_ != nullptr;
      }
      // Nothing to tell, or nobody to tell it: the next file or the next
      // control centre starts again.
      DWORD status = kTransportNotConnected;
      std::uint32_t answer = 0;
      if (connected && SamplesWaiting())
        status = SendToControlCentre(KERNEL_MSG_SAMPLES_WAITING, nullptr, 0, &answer, sizeof(answer));
      else
        connected = false;
      if (status == kTransportDone) Journal("suspicious files: the control centre was told (answer %u)", answer);
      hold.lock();
      if (!connected || status == kTransportNotConnected) break;
      if (status == kTransportDone) {
        if (!announce_again_) break;
        attempt = 0;  // a file that came meanwhile is told of too
        continue;
      }
      // Refused: a control centre still starting takes no messages yet.
      announce_wake_.wait_for(hold, std::chrono::milliseconds(kAnnouncePauseMs), [this] { return announce_stop_; });
    }
    announce_running_ = false;
  });
}

void KernelService::StopSampleAnnouncer() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(announce_lock_);
    announce_stop_ = true;
    thread = std::move(announce_thread_);
  }
  announce_wake_.notify_all();
  if (thread.joinable()) thread.join();
}

DWORD KernelService::SuspiciousFiles(const void* data, DWORD length, void* reply, DWORD reply_capacity) {
  if (!data || length < 4) return kStatusBadArgument;
  const auto* in = static_cast<const std::uint8_t*>(data);
  auto* out = static_cast<std::uint8_t*>(reply);
  const auto word = [&](DWORD index) {
    std::uint32_t value;
    std::memcpy(&value, in + 4 * index, 4);
    return value;
  };
  std::lock_guard<std::mutex> hold(samples_lock_);
  const std::u16string folder = SamplesFolder();
  if (folder.empty()) return kStatusFailed;
  switch (word(0)) {
    case kSuspiciousList: {
      if (length < 8 || !reply || reply_capacity < 4) return kStatusBadArgument;
      const DWORD room = std::min({word(1), kSuspiciousListMaximum,
                                   static_cast<DWORD>((reply_capacity - 4) / sizeof(SuspiciousFileRecord))});
      std::uint32_t count = 0;
      for (const Queued& entry : ReadQueue(folder)) {
        if (count == room) break;
        if (entry.record.approval_state != kSampleWaiting) continue;
        EncodeLinkRecord(entry.record, out + 4 + sizeof(SuspiciousFileRecord) * count);
        ++count;
      }
      std::memcpy(out, &count, 4);
      return kStatusOk;
    }
    case kSuspiciousApprove: {
      if (length < 8) return kStatusBadArgument;
      const DWORD count = word(1);
      if (count > kSuspiciousApproveRoom) return kStatusNotHandled;
      if (length < 8 + std::uint64_t{count} * sizeof(SuspiciousFileRecord)) return kStatusBadArgument;
      std::vector<Queued> queue = ReadQueue(folder);
      DWORD approved = 0, refused = 0;
      for (DWORD i = 0; i < count; ++i) {
        const auto answer = DecodeLinkRecord<SuspiciousFileRecord>(in + 8 + sizeof(SuspiciousFileRecord) * i);
        if (answer.approval_state != kSampleApproved && answer.approval_state != kSampleRefused) continue;
        // An answer counts only for a waiting file whose bytes it repeats.
        const auto kept = std::find_if(queue.begin(), queue.end(), [&](const Queued& entry) {
          return entry.record.approval_state == kSampleWaiting &&
                 std::memcmp(entry.record.service_data, answer.service_data, kUntickedAt) == 0;
        });
        if (kept == queue.end()) continue;
        kept->record.approval_state = answer.approval_state;  // answered once
        if (answer.approval_state == kSampleRefused) {
          DropSample(folder, kept->number);
          ++refused;
        } else {
          if (!StoreRecord(folder, kept->number, kept->record)) return kStatusFailed;
          ++approved;
        }
      }
      Journal("suspicious files: %u answered, %u approved, %u refused", count, approved, refused);
      return kStatusOk;
    }
    case kSuspiciousStatistics: {
      if (!reply || reply_capacity < 8) return kStatusBadArgument;
      double approved = 0;
      for (const Queued& entry : ReadQueue(folder)) approved += entry.record.approval_state == kSampleApproved;
      std::memcpy(reply, &approved, 8);
      return kStatusOk;
    }
    case kSuspiciousSendNow: {
      DWORD moved = 0;
      bool ok = true;
      for (const Queued& entry : ReadQueue(folder)) {
        if (entry.record.approval_state != kSampleApproved) continue;
        if (MoveToOutbox(folder, entry.number)) {
          ++moved;
        } else {
          ok = false;
        }
      }
      Journal("suspicious files: %u moved to the outbox", moved);
      return ok ? kStatusOk : kStatusFailed;
    }
    default:
      return kStatusBadArgument;
  }
}

}  // namespace orvex::kernel
