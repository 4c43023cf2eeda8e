#include "plugins/ngrd_ui/download_popup.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/handles.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/timeapi.h"

namespace orvex::ngrd {

namespace {

struct UnitRow {
  std::uint64_t limit;
  win::UINT string_id;
  std::uint64_t divisor;
  std::uint64_t multiplier;
};

constexpr UnitRow kSizeUnits[] = {
    {2048, 14, 1, 10},                     // "%u б"
    {2097152, 15, 1024, 10},               // "%u.%01u Кб"
    {UINT64_MAX, 62, 1048576, 10},         // "%u.%01u Мб"
};
constexpr UnitRow kTimeUnits[] = {
    {60, 63, 1, 60},                       // "%u сек."
    {3600, 69, 60, 60},                    // "%u:%02u мин."
    {86400, 64, 3600, 60},                 // "%u:%02u час(ов)"
    {UINT64_MAX, 65, 86400, 10},           // "%u.%01u дней"
};

template <std::size_t N>
afx::CString FormatUnits(std::uint64_t value, const UnitRow (&rows)[N]) {
  const UnitRow* row = &rows[N - 1];
  for (const UnitRow& candidate : rows)
    if (value <= candidate.limit) {
      row = &candidate;
      break;
    }
  // 64-bit throughout: value x multiplier passes 32 bits from 429 MB on.
  const auto whole = static_cast<std::uint32_t>(std::min<std::uint64_t>(value / row->divisor, UINT32_MAX));
  const auto part = static_cast<std::uint32_t>((value % row->divisor) * row->multiplier / row->divisor);
  afx::CString text;
  text.Format(row->string_id, whole, part);
  return text;
}

// A notice text into a record field: at most the notice's own field, with
// a terminator after it.
void CopyField(char16_t* to, const char16_t* from, std::size_t chars) {
  std::size_t length = 0;
  while (length < chars && from[length]) ++length;
  std::memcpy(to, from, length * sizeof(char16_t));
  to[length] = 0;
}

bool SameField(const char16_t* stored, const char16_t* from, std::size_t chars) {
  std::size_t i = 0;
  for (; i < chars && from[i]; ++i)
    if (stored[i] != from[i]) return false;
  return stored[i] == 0;
}

void SetDisplayName(DownloadRecord* record) {
  const char16_t* start = record->url;
  std::size_t length = std::char_traits<char16_t>::length(record->url);
  if (record->notice_flags & kNoticeNameFromPath) {
    const char16_t* end = record->url + length;
    const char16_t* slash = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(start), u'/').base();
    start = slash;
    const char16_t* query = std::find(start, end, u'?');
    length = static_cast<std::size_t>(query - start);
  }
  length = std::min<std::size_t>(length, kDisplayNameChars - 1);
  std::memcpy(record->name, start, length * sizeof(char16_t));
  record->name[length] = 0;
}

class Hold {
 public:
  explicit Hold(win::CRITICAL_SECTION* section) : section_(section) { win::EnterCriticalSection(section_); }
  ~Hold() { Leave(); }
  void Leave() {
    if (section_) win::LeaveCriticalSection(section_);
    section_ = nullptr;
  }

 private:
  win::CRITICAL_SECTION* section_;
};

}  // namespace

afx::CString FormatSize(std::uint64_t bytes) { return FormatUnits(bytes, kSizeUnits); }
afx::CString FormatTime(std::uint64_t seconds) { return FormatUnits(seconds, kTimeUnits); }

CDownloadPopup::CDownloadPopup() { win::InitializeCriticalSection(&lock_); }

CDownloadPopup::~CDownloadPopup() {
  for (win::HANDLE process : processes_)
    if (process != win::GetCurrentProcess()) win::CloseHandle(process);
  win::DeleteCriticalSection(&lock_);
}

void CDownloadPopup::PostRefresh(win::HWND window) {
  if (window) win::PostMessageW(window, kMessageRefresh, 0, 0);
}

void CDownloadPopup::RemoveLocked(std::size_t index) {
  const DownloadRecord& record = records_[index];
  if (window_)
    for (win::HWND control : record.controls)
      if (control) win::PostMessageW(window_, kMessageDestroyWindow, static_cast<win::WPARAM>(control), 0);
  if (window_ && record.dialog)
    win::PostMessageW(window_, kMessageDestroyWindow, static_cast<win::WPARAM>(record.dialog), 0);
  if (processes_[index] != win::GetCurrentProcess()) win::CloseHandle(processes_[index]);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  processes_.erase(processes_.begin() + static_cast<std::ptrdiff_t>(index));
  for (DownloadRecord& rest : records_) rest.changes |= kChangedPlace;
}

void CDownloadPopup::Update(const DownloadNotice& notice, DownloadReply* reply) {
  *reply = {sizeof(DownloadReply), -1, kCommandNone};
  Hold hold(&lock_);
  auto found = std::find_if(records_.begin(), records_.end(),
                            [&](const DownloadRecord& record) { return record.id == notice.id; });
  if (notice.downloaded == -1) {
    if (found == records_.end()) return;
    RemoveLocked(static_cast<std::size_t>(found - records_.begin()));
    hold.Leave();
    // The popup drops the row's tool-tip and shows the tray by what is left.
    PostRefresh(window_);
    reply->id = notice.id;
    return;
  }
  if (found == records_.end()) {
    if (notice.id != -1) return;
    const std::int32_t id = next_id_;
    next_id_ = next_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_id_ + 1;
    reply->id = id;
    DownloadRecord record{};
    record.id = id;
    record.total = notice.total;
    record.start_tick = notice.start_tick;
    record.actions = notice.actions;
    record.notice_flags = notice.flags;
    CopyField(record.application, notice.application, kNoticePathChars);
    std::size_t agent_length = 0;
    while (agent_length < kNoticeAgentChars && notice.user_agent[agent_length]) ++agent_length;
    const int widened = agent_length ? win::MultiByteToWideChar(win::CP_ACP, 0, notice.user_agent,
                                                                static_cast<int>(agent_length), record.user_agent,
                                                                kNoticeAgentChars)
                                     : 0;
    record.user_agent[std::clamp(widened, 0, kNoticeAgentChars)] = 0;
    record.changes = kChangedTexts | kChangedPlace | kChangedProgress | kChangedNew;
    win::HANDLE process = notice.process_id ? win::OpenProcess(win::SYNCHRONIZE, win::FALSE, notice.process_id) : 0;
    records_.push_back(record);
    processes_.push_back(process ? process : win::GetCurrentProcess());
    found = records_.end() - 1;
  } else {
    reply->id = found->id;
  }
  DownloadRecord& record = *found;
  if (notice.downloaded != record.downloaded) {
    record.downloaded = notice.downloaded;
    if (record.total != -1 && record.total < record.downloaded) record.total = record.downloaded;
    const std::uint32_t now = win::GetTickCount();
    if (record.start_tick < now) {
      const std::uint64_t elapsed = now - record.start_tick;
      const std::uint64_t downloaded = record.downloaded > 0 ? static_cast<std::uint64_t>(record.downloaded) : 0;
      record.speed = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(downloaded * 1000 / elapsed, std::numeric_limits<std::uint32_t>::max()));
      const std::int64_t left = record.total != -1 ? std::int64_t{record.total} - record.downloaded : 0;
      record.remaining = record.speed > 0 && left > 0 ? static_cast<std::uint32_t>(left / record.speed) : 0;
    }
    record.changes |= kChangedTexts | kChangedProgress;
  }
  if (!SameField(record.url, notice.url, kNoticePathChars)) {
    CopyField(record.url, notice.url, kNoticePathChars);
    SetDisplayName(&record);
    record.changes |= kChangedTexts;
  }
  reply->command = record.pending_command;
  record.pending_command = kCommandNone;
  if (record.changes) {
    PostRefresh(window_);
    PostRefresh(record.dialog);
  }
}

std::vector<DownloadRecord> CDownloadPopup::Records() {
  Hold hold(&lock_);
  return records_;
}

bool CDownloadPopup::CopyRecord(std::int32_t id, DownloadRecord* record) {
  Hold hold(&lock_);
  for (const DownloadRecord& each : records_)
    if (each.id == id) {
      *record = each;
      return true;
    }
  return false;
}

void CDownloadPopup::SetPendingCommand(std::int32_t id, std::uint32_t command) {
  Hold hold(&lock_);
  for (DownloadRecord& each : records_)
    if (each.id == id) each.pending_command = command;
}

void CDownloadPopup::PollProcesses() {
  std::vector<std::int32_t> ended;
  {
    Hold hold(&lock_);
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (processes_[i] != win::GetCurrentProcess() && win::WaitForSingleObject(processes_[i], 0) == win::WAIT_OBJECT_0)
        ended.push_back(records_[i].id);
  }
  for (std::int32_t id : ended) {
    DownloadNotice notice{};
    notice.size = sizeof(notice);
    notice.id = id;
    notice.downloaded = -1;
    DownloadReply reply;
    Update(notice, &reply);
  }
}

void CDownloadPopup::EndAll() {
  for (const DownloadRecord& record : Records()) {
    DownloadNotice notice{};
    notice.size = sizeof(notice);
    notice.id = record.id;
    notice.downloaded = -1;
    DownloadReply reply;
    Update(notice, &reply);
  }
}

}  // namespace orvex::ngrd
