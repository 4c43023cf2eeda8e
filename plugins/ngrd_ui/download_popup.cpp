/*
 * Keeps a locked table of running downloads and shows it as a popup by the task bar, with a tray
 * icon, a row menu and detail dialogs. Update, on whichever thread a notice arrives, changes the
 * table, marks what changed and posts kMessageRefresh. The GUI thread answers in Refresh, where
 * RefreshRows turns the marks into controls, positions and texts and then clears them. The user's
 * choices go the other way: they wait in the record until the reply to its next notice. records_
 * and processes_ run in parallel, so an index must be added to and removed from both together.
 */
#include "plugins/ngrd_ui/download_popup.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/handles.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/modules.h"
#include "platform/show_window.h"
#include "platform/timeapi.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/menus.h"
#include "platform/ui/shellapi.h"

namespace orvex::ngrd {

namespace {

// One way to write a value: rows are tried in order and limit is inclusive. The first number is
// value / divisor; the second is the remainder in units of 1/multiplier, so 10 gives tenths and 60
// gives minutes or seconds.
struct UnitRow {
  std::uint64_t limit;
  win::UINT string_id;
  std::uint64_t divisor;
  std::uint64_t multiplier;
};

// 2048 is still written in bytes. 3000 takes the second row: 3000 / 1024 is 2, the remainder 952 x
// 10 / 1024 is 9, giving 2.9; digits are cut, not rounded.
constexpr UnitRow kSizeUnits[] = {
    {2048, 14, 1, 10},                     // "%u б"
    {2097152, 15, 1024, 10},               // "%u.%01u Кб"
    {UINT64_MAX, 62, 1048576, 10},         // "%u.%01u Мб"
};
// 60 stays in seconds, while 61 becomes 1:01. 3661 takes the hour row: 1 whole, and the remainder
// 61 x 60 / 3600 gives 1 minute, so again 1:01.
constexpr UnitRow kTimeUnits[] = {
    {60, 63, 1, 60},                       // "%u сек."
    {3600, 69, 60, 60},                    // "%u:%02u мин."
    {86400, 64, 3600, 60},                 // "%u:%02u час(ов)"
    {UINT64_MAX, 65, 86400, 10},           // "%u.%01u дней"
};

template <std::size_t N>
afx::CString FormatUnits(std::uint64_t value, const UnitRow (&rows)[N]) {
  // Both tables end with a UINT64_MAX limit, so the last row serves whatever the earlier ones
  // refuse.
  const UnitRow* row = &rows[N - 1];
  for (const UnitRow& candidate : rows)
    if (value <= candidate.limit) {
      row = &candidate;
      break;
    }
  // 64-bit throughout: value x multiplier passes 32 bits from 429 MB on.
  const auto whole = static_cast<std::uint32_t>(std::min<std::uint64_t>(value / row->divisor, UINT32_MAX));
  // The remainder is below the divisor, so this stays below the multiplier and never has to carry
  // into the whole number.
  const auto part = static_cast<std::uint32_t>((value % row->divisor) * row->multiplier / row->divisor);
  afx::CString text;
  // Both numbers are passed for each row; a format with a single placeholder leaves the second
  // unused.
  text.Format(row->string_id, whole, part);
  return text;
}

// A notice text into a record field: at most the notice's own field, with
// a terminator after it.
void CopyField(char16_t* to, const char16_t* from, std::size_t chars) {
  // The sender may fill its field without a terminator, so the scan is bounded by the field size.
  // The target must have room for chars + 1 characters.
  std::size_t length = 0;
  while (length < chars && from[length]) ++length;
  std::memcpy(to, from, length * sizeof(char16_t));
  to[length] = 0;
}

// Compares a terminated record text with a notice field that may lack a terminator. A shorter
// stored text fails at its own terminator, a longer one at the final check: stored "abc" against
// "ab" finds 'c' where the end should be.
bool SameField(const char16_t* stored, const char16_t* from, std::size_t chars) {
  std::size_t i = 0;
  for (; i < chars && from[i]; ++i)
    if (stored[i] != from[i]) return false;
  return stored[i] == 0;
}

// The name is the whole URL, or, with kNoticeNameFromPath, what follows the last slash up to a
// question mark: "a/b/file.zip?x=1" gives "file.zip". Update calls it after storing a new URL, so
// the name never lags behind.
void SetDisplayName(DownloadRecord* record) {
  const char16_t* start = record->url;
  std::size_t length = std::char_traits<char16_t>::length(record->url);
  if (record->notice_flags & kNoticeNameFromPath) {
    const char16_t* end = record->url + length;
    // base() of the reverse search points just past the last slash, or to the start of the text
    // when there is none.
    const char16_t* slash = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(start), u'/').base();
    start = slash;
    const char16_t* query = std::find(start, end, u'?');
    length = static_cast<std::size_t>(query - start);
  }
  // Leaves one place for the terminator, so at most 31 characters are kept.
  length = std::min<std::size_t>(length, kDisplayNameChars - 1);
  std::memcpy(record->name, start, length * sizeof(char16_t));
  record->name[length] = 0;
}

// Holds the section for a scope, or until Leave. Leave clears the pointer, so the destructor does
// not leave a second time.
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

// The module state current at construction is the one WindowProc later switches to for each
// message, so the object must be made while the plug-in's state is current.
CDownloadPopup::CDownloadPopup() : CNgrdDialog(IDD_DOWNLOAD_POPUP), module_state_(win::CurrentModuleState()) {
  win::InitializeCriticalSection(&lock_);
}

// The window goes first, because ClosePopup still needs the lock, the table and the tray icon. The
// loop over processes_ matters when no window was left to close, as EndAll has then not emptied
// the table.
CDownloadPopup::~CDownloadPopup() {
  if (m_hWnd) ClosePopup();
  for (win::HANDLE process : processes_)
    if (process != win::GetCurrentProcess()) win::CloseHandle(process);
  for (int i = 0; i < icon_count_; ++i) win::DestroyIcon(icons_[i]);
  if (bold_font_) win::DeleteObject(bold_font_);
  win::DeleteCriticalSection(&lock_);
}

// Posted, not sent: Update calls this while holding the lock, and a send from another thread would
// wait for a GUI thread that may itself be waiting for that lock. A null window is skipped, since
// posting to it would put the message in the caller's own queue.
void CDownloadPopup::PostRefresh(win::HWND window) {
  if (window) win::PostMessageW(window, kMessageRefresh, 0, 0);
}

void CDownloadPopup::RemoveLocked(std::size_t index) {
  const DownloadRecord& record = records_[index];
  // A window can be destroyed only by the thread that made it, and removal may run on a notice's
  // thread, so the handles travel to the popup as messages. Controls are still null if the row was
  // never drawn.
  if (window_)
    for (win::HWND control : record.controls)
      if (control) win::PostMessageW(window_, kMessageDestroyWindow, static_cast<win::WPARAM>(control), 0);
  if (window_ && record.dialog)
    win::PostMessageW(window_, kMessageDestroyWindow, static_cast<win::WPARAM>(record.dialog), 0);
  // GetCurrentProcess marks a record with no process to watch; only real handles are closed. This
  // and the posts above must come before the erase, which invalidates the record reference.
  if (processes_[index] != win::GetCurrentProcess()) win::CloseHandle(processes_[index]);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  processes_.erase(processes_.begin() + static_cast<std::ptrdiff_t>(index));
  // A row's position follows from its index, so the rows below the removed one move up.
  for (DownloadRecord& rest : records_) rest.changes |= kChangedPlace;
}

// A count of -1 ends the download, id -1 starts a new one, and a known id updates its record. The
// reply keeps id -1 when the notice matched nothing and started nothing.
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
    // A late notice for a download already removed, for example by PollProcesses, must not bring
    // it back as a new row.
    if (notice.id != -1) return;
    const std::int32_t id = next_id_;
    // After 2147483647 the ids start again at 1, which avoids signed overflow and keeps clear of
    // -1, the mark for an id not known yet.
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
    // The length is passed explicitly, so the field needs no terminator and the call writes none;
    // it is added below. A failed conversion returns 0 and leaves an empty text.
    const int widened = agent_length ? win::MultiByteToWideChar(win::CP_ACP, 0, notice.user_agent,
                                                                static_cast<int>(agent_length), record.user_agent,
                                                                kNoticeAgentChars)
                                     : 0;
    record.user_agent[std::clamp(widened, 0, kNoticeAgentChars)] = 0;
    record.changes = kChangedTexts | kChangedPlace | kChangedProgress | kChangedNew;
    // SYNCHRONIZE is all that waiting on the process takes. With no process id, or when opening
    // fails, the current-process pseudo-handle is stored instead and PollProcesses passes the
    // record over.
    win::HANDLE process = notice.process_id ? win::OpenProcess(win::SYNCHRONIZE, win::FALSE, notice.process_id) : 0;
    records_.push_back(record);
    processes_.push_back(process ? process : win::GetCurrentProcess());
    // push_back may move the records, so the iterator is taken afresh.
    found = records_.end() - 1;
  } else {
    reply->id = found->id;
  }
  DownloadRecord& record = *found;
  if (notice.downloaded != record.downloaded) {
    record.downloaded = notice.downloaded;
    // A total that proves too small grows with the count: 1200 received of 1000 makes the total
    // 1200, so the percentage does not pass 100.
    if (record.total != -1 && record.total < record.downloaded) record.total = record.downloaded;
    const std::uint32_t now = win::GetTickCount();
    // Elapsed time is above zero inside this branch, so the division is defined. Otherwise, as
    // when both ticks are equal, speed and remaining keep their earlier values.
    if (record.start_tick < now) {
      const std::uint64_t elapsed = now - record.start_tick;
      const std::uint64_t downloaded = record.downloaded > 0 ? static_cast<std::uint64_t>(record.downloaded) : 0;
      // 3,000,000 bytes in 2000 ms give 1,500,000 bytes per second; with a total of 9,000,000 the
      // 6,000,000 left take 4 seconds. The product needs 64 bits, as it passes 32 from about 4.3
      // MB on.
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
  // A choice is handed out once: after this reply the record is back to kCommandNone.
  reply->command = record.pending_command;
  record.pending_command = kCommandNone;
  // Marks stay until RefreshRows handles them, so a hidden popup gathers them and catches up when
  // it is shown again.
  if (record.changes) {
    PostRefresh(window_);
    PostRefresh(record.dialog);
  }
}

// Returns a copy, so callers can walk it without the lock while Update removes records from the
// real table.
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

// Allows one dialog per record. ShowDetails creates the window before calling this and must
// destroy it on false.
bool CDownloadPopup::RegisterDialog(std::int32_t id, win::HWND dialog) {
  Hold hold(&lock_);
  for (DownloadRecord& each : records_)
    if (each.id == id) {
      if (each.dialog) return false;
      each.dialog = dialog;
      return true;
    }
  return false;
}

// A later choice replaces one not yet handed out; an id that has gone is ignored.
void CDownloadPopup::SetPendingCommand(std::int32_t id, std::uint32_t command) {
  Hold hold(&lock_);
  for (DownloadRecord& each : records_)
    if (each.id == id) each.pending_command = command;
}

// Ids are gathered under the lock first and ended afterwards, because Update erases records and
// would shift the indices being walked.
void CDownloadPopup::PollProcesses() {
  std::vector<std::int32_t> ended;
  {
    Hold hold(&lock_);
    // A wait of 0 only asks whether the process has ended and does not block the GUI thread.
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (processes_[i] != win::GetCurrentProcess() && win::WaitForSingleObject(processes_[i], 0) == win::WAIT_OBJECT_0)
        ended.push_back(records_[i].id);
  }
  for (std::int32_t id : ended) {
    DownloadNotice notice{};
    notice.size = sizeof(notice);
    notice.id = id;
    // Update's ended branch reads nothing but this and the id, so the other fields can stay zero.
    notice.downloaded = -1;
    DownloadReply reply;
    Update(notice, &reply);
  }
}

// Walks a snapshot, since each Update removes a record from the table.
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

// ---- The window ------------------------------------------------------------------

namespace {

using SetLayeredFn = win::BOOL (*)(win::HWND, win::COLORREF, win::BYTE, win::DWORD);

// Looked up once: a system without layered windows leaves the popup opaque.
SetLayeredFn SetLayeredAlpha() {
  static const SetLayeredFn function = reinterpret_cast<SetLayeredFn>(
      win::GetProcAddress(win::GetModuleHandleW(u"user32.dll"), "SetLayeredWindowAttributes"));
  return function;
}

// The place in the dialog's client coordinates, which creating and moving child controls require.
// A missing control gives an empty rectangle.
win::RECT ChildPlace(win::HWND dialog, int id) {
  win::RECT rect{};
  const win::HWND child = win::GetDlgItem(dialog, id);
  if (!child) return rect;
  win::GetWindowRect(child, &rect);
  win::POINT corners[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
  win::ScreenToClient(dialog, &corners[0]);
  win::ScreenToClient(dialog, &corners[1]);
  return {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

win::RECT Shifted(win::RECT rect, int dy) {
  rect.top += dy;
  rect.bottom += dy;
  return rect;
}

// Setting a text repaints the control even when nothing differs, so equal texts are skipped. Texts
// beyond the 511 characters read back compare as different and are set again.
void SetTextIfChanged(win::HWND window, const afx::CString& text) {
  char16_t now[512] = {};
  win::GetWindowTextW(window, now, 512);
  if (text.Compare(now) != 0) win::SetWindowTextW(window, text.GetString());
}

}  // namespace

void CDownloadPopup::ClosePopup() {
  // The progress dialogs are the desktop's: the destruction EndAll posts
  // to the popup would die with it.
  for (const DownloadRecord& record : Records())
    if (record.dialog) win::DestroyWindow(record.dialog);
  EndAll();
  // The tray icon is identified by the popup's window, so it has to be removed while that window
  // exists.
  ShowTray(false);
  // Cleared before the window goes, so that notices from here on post nothing to it.
  window_ = 0;
  if (m_hWnd) DestroyWindow();
}

bool CDownloadPopup::CreatePopup(win::HWND parent) {
  if (m_hWnd) return true;
  if (!Create(IDD_DOWNLOAD_POPUP, afx::CWnd::FromHandle(parent))) return false;
  // Set only after creation, when OnInitDialog has measured the row, so no notice can ask for a
  // refresh earlier.
  window_ = m_hWnd;
  win::SetWindowPos(m_hWnd, 0, -100, -100, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
  return true;
}

win::BOOL CDownloadPopup::OnInitDialog() {
  CNgrdDialog::OnInitDialog();
  places_[0] = ChildPlace(m_hWnd, IDC_ROW_NAME);
  places_[1] = ChildPlace(m_hWnd, IDC_ROW_SECOND);
  places_[2] = ChildPlace(m_hWnd, IDC_ROW_BAR);
  win::RECT client{};
  win::GetClientRect(m_hWnd, &client);
  // The template holds one row; the gap below it belongs to every row.
  row_height_ = client.bottom - places_[0].top;
  // With the name at 30 in a client area 80 high, a row takes 50 and the bare part 30; RefreshRows
  // then makes three rows 3 x 50 + 30 = 180 high.
  bare_height_ = client.bottom - row_height_;
  // The template controls only give the places; RefreshRows makes separate controls for each
  // record.
  for (int id : {IDC_ROW_NAME, IDC_ROW_SECOND, IDC_ROW_BAR}) win::ShowWindow(win::GetDlgItem(m_hWnd, id), win::SW_HIDE);
  win::LOGFONTW font{};
  if (win::GetObjectW(GetFont(), sizeof(font), &font)) {
    font.lfWeight = win::FW_BOLD;
    // WM_SETFONT does not hand over the font, so it is kept in bold_font_ until the destructor,
    // after the window has gone.
    bold_font_ = win::CreateFontIndirectW(&font);
    win::SendDlgItemMessageW(m_hWnd, IDC_POPUP_TITLE, win::WM_SETFONT, bold_font_, 0);
  }
  tooltip_.Create(this);
  tooltip_.Activate(win::TRUE);
  tooltip_.SetMaxTipWidth(32767);
  tooltip_.SetDelayTime(win::TTDT_AUTOPOP, 60000);
  // SetAlpha only stores a number, so an opacity chosen before the window existed takes effect
  // here.
  ApplyAlpha();
  return win::TRUE;
}

// Icons that fail to load are skipped and leave no gap in the animation. Further calls append, up
// to kMaxTrayIcons in all. The tip is cut to 127 characters, leaving room for the terminator in
// the shell's 128.
void CDownloadPopup::SetIcons(win::HINSTANCE instance, const int* ids, const char16_t* title) {
  for (; *ids && icon_count_ < kMaxTrayIcons; ++ids) {
    const auto icon = static_cast<win::HICON>(
        win::LoadImageW(instance, win::MAKEINTRESOURCEW(static_cast<win::WORD>(*ids)), win::IMAGE_ICON, 16, 16, 0));
    if (icon) icons_[icon_count_++] = icon;
  }
  tray_tip_ = afx::CString(title).Left(127);
}

void CDownloadPopup::ApplyAlpha() {
  if (!m_hWnd) return;
  // Clamping comes before the cast because a byte would wrap: 256 would become 0 and make the
  // popup invisible.
  if (SetLayeredFn set = SetLayeredAlpha())
    set(m_hWnd, 0, static_cast<win::BYTE>(std::clamp(alpha_, 0, 255)), win::LWA_ALPHA);
}

void CDownloadPopup::ShowTray(bool show) {
  // Asking for the current state does nothing, so Refresh can call this each time without adding
  // the icon twice or restarting the timer.
  if (!m_hWnd || show == tray_shown_) return;
  win::NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = m_hWnd;
  if (show) {
    data.uFlags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
    data.uCallbackMessage = kMessageTray;
    animation_ = 0;
    data.hIcon = icon_count_ ? icons_[0] : 0;
    const int length = std::min(tray_tip_.GetLength(), 127);
    std::memcpy(data.szTip, tray_tip_.GetString(), static_cast<std::size_t>(length) * sizeof(char16_t));
    win::Shell_NotifyIconW(win::NIM_ADD, &data);
    ticks_ = 0;
    SetTimer(kAnimationTimer, kAnimationMs, nullptr);
  } else {
    KillTimer(kAnimationTimer);
    win::Shell_NotifyIconW(win::NIM_DELETE, &data);
  }
  tray_shown_ = show;
}

void CDownloadPopup::OnTimer() {
  if (icon_count_) {
    animation_ = (animation_ + 1) % icon_count_;
    win::NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = m_hWnd;
    data.uFlags = win::NIF_ICON;
    data.hIcon = icons_[animation_];
    win::Shell_NotifyIconW(win::NIM_MODIFY, &data);
  }
  // 50 frames of 100 ms make about 5 seconds between looks at the processes. The timer runs only
  // while the tray icon is shown.
  if (++ticks_ % kPollTicks == 0) PollProcesses();
}

void CDownloadPopup::OnTrayMouse(win::UINT mouse_message) {
  if (mouse_message != win::WM_LBUTTONDOWN && mouse_message != win::WM_RBUTTONDOWN) return;
  if (Records().empty()) return;
  // Undoes the hiding that a left click on the popup causes; Refresh then draws whatever changed
  // in the meantime.
  show_ = true;
  Refresh();
}

void CDownloadPopup::Refresh() {
  if (!m_hWnd) return;
  Hold hold(&lock_);
  const bool any = !records_.empty();
  hold.Leave();
  // The tray follows the table whether or not the popup is shown.
  ShowTray(any);
  if (show_) RefreshRows();
}

// Works through each record's marks in the order new, place, texts, progress, since the later
// steps need the controls the first one makes. The lock is held across the loop because the
// control handles are written into the records, which notices may add or remove.
void CDownloadPopup::RefreshRows() {
  Hold hold(&lock_);
  // Tool-tips of the rows that have gone.
  for (auto id = tools_.begin(); id != tools_.end();) {
    const bool kept = std::any_of(records_.begin(), records_.end(),
                                  [&](const DownloadRecord& record) { return record.id == *id; });
    if (kept) {
      ++id;
    } else {
      tooltip_.DelTool(this, static_cast<win::UINT_PTR>(*id));
      id = tools_.erase(id);
    }
  }
  // show_ is left as it was, so the popup returns by itself with the next download.
  if (records_.empty()) {
    hold.Leave();
    ShowWindow(win::SW_HIDE);
    return;
  }
  const win::WPARAM font = static_cast<win::WPARAM>(GetFont());
  for (std::size_t row = 0; row < records_.size(); ++row) {
    DownloadRecord& record = records_[row];
    const int dy = static_cast<int>(row) * row_height_;
    const win::UINT_PTR tool = static_cast<win::UINT_PTR>(record.id);
    if (record.changes & kChangedNew) {
      for (int i = 0; i < 3; ++i) {
        const win::RECT place = Shifted(places_[i], dy);
        // Handles are kept in the record, where RemoveLocked finds them. Static controls without
        // SS_NOTIFY let the mouse through, so clicks on the texts reach the popup.
        record.controls[i] = win::CreateWindowExW(
            0, i < 2 ? win::WC_STATIC : win::PROGRESS_CLASS, u"",
            win::WS_CHILD | win::WS_VISIBLE | (i < 2 ? win::SS_LEFTNOWORDWRAP | win::SS_NOPREFIX : win::PBS_SMOOTH),
            place.left, place.top, place.right - place.left, place.bottom - place.top, m_hWnd, 0,
            afx::AfxGetInstanceHandle(), nullptr);
        win::SendMessageW(record.controls[i], win::WM_SETFONT, font, 0);
      }
      if (record.total != -1) win::SendMessageW(record.controls[2], win::PBM_SETRANGE32, 0, record.total);
      afx::CString text;
      text.Format(u"*%d", record.id);
      win::RECT area = places_[0];
      area.bottom = places_[1].bottom;
      area = Shifted(area, dy);
      tooltip_.AddTool(this, text.GetString(), &area, tool);
      tools_.push_back(record.id);
    }
    if (record.changes & kChangedPlace) {
      for (int i = 0; i < 3; ++i) {
        const win::RECT place = Shifted(places_[i], dy);
        win::MoveWindow(record.controls[i], place.left, place.top, place.right - place.left,
                        place.bottom - place.top, win::TRUE);
      }
      win::RECT area = places_[0];
      area.bottom = places_[1].bottom;
      tooltip_.SetToolRect(this, tool, Shifted(area, dy));
    }
    if (record.changes & kChangedTexts) {
      const afx::CString done = FormatSize(static_cast<std::uint32_t>(std::max(record.downloaded, 0)));
      afx::CString first, second, tip, progress, speed, left;
      if (record.total != -1) {
        const afx::CString total = FormatSize(static_cast<std::uint32_t>(record.total));
        first.Format(66u, record.name, done, total);
        // The 64-bit product matters from about 21 MB on, where count x 100 passes a signed 32-bit
        // value. A total of 0 gives 0 percent instead of a division by zero.
        const std::uint32_t percent =
            record.total > 0 ? static_cast<std::uint32_t>(std::int64_t{record.downloaded} * 100 / record.total) : 0;
        progress.Format(88u, percent, done, total);
      } else {
        first.Format(67u, record.name, done);
        progress.Format(87u, done);
      }
      // The second line shows the time left when it is known, otherwise the speed, even a speed of
      // 0.
      if (record.remaining)
        second.Format(68u, FormatTime(record.remaining));
      else
        second.Format(70u, FormatSize(record.speed));
      // Unknown speed or time stays an empty string in the tip.
      if (record.speed) speed.Format(85u, FormatSize(record.speed));
      if (record.remaining) left.Format(86u, FormatTime(record.remaining));
      tip.Format(84u, record.name, progress, speed, left);
      SetTextIfChanged(record.controls[0], first);
      SetTextIfChanged(record.controls[1], second);
      tooltip_.UpdateTipText(tip.GetString(), this, tool);
    }
    if ((record.changes & kChangedProgress) && record.total != -1)
      win::SendMessageW(record.controls[2], win::PBM_SETPOS, static_cast<win::WPARAM>(record.downloaded), 0);
    // Cleared under the same lock that covered the reading, so a change from a notice cannot slip
    // in between and be lost.
    record.changes = 0;
  }
  const int height = static_cast<int>(records_.size()) * row_height_ + bare_height_;
  hold.Leave();
  win::RECT work{};
  win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &work, 0);
  win::RECT frame{};
  GetWindowRect(&frame);
  win::RECT client{};
  GetClientRect(&client);
  const int width = frame.right - frame.left;
  // Adds the frame to the wanted client height: 180 with a window 86 high around a client area of
  // 80 gives 186.
  const int outer = height + (frame.bottom - frame.top) - (client.bottom - client.top);
  // Sits 5 pixels inside the lower right corner of the work area, which excludes the task bar, and
  // does not take the focus.
  win::SetWindowPos(m_hWnd, win::HWND_TOPMOST, work.right - width - 5, work.bottom - outer - 5, width, outer,
               win::SWP_NOACTIVATE | win::SWP_SHOWWINDOW);
}

win::LRESULT CDownloadPopup::WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  win::ModuleStateScope scope(module_state_);
  switch (message) {
    case kMessageRefresh:
      Refresh();
      return 0;
    case kMessageTray:
      // The low word of lparam carries the mouse message that happened on the icon.
      OnTrayMouse(static_cast<win::UINT>(lparam & 0xFFFF));
      return 0;
    case win::WM_TIMER:
      if (wparam == kAnimationTimer) {
        OnTimer();
        return 0;
      }
      break;
    case kMessageDestroyWindow:
      win::DestroyWindow(static_cast<win::HWND>(wparam));
      return 0;
    case win::WM_RBUTTONUP: {
      win::POINT screen{win::GET_X_LPARAM(lparam), win::GET_Y_LPARAM(lparam)};
      win::ClientToScreen(m_hWnd, &screen);
      OnRowMenu(win::GET_Y_LPARAM(lparam), screen);
      break;
    }
    // A click puts the popup away until the tray icon is clicked; meanwhile Refresh only keeps the
    // tray up to date.
    case win::WM_LBUTTONDOWN:
      ShowWindow(win::SW_HIDE);
      show_ = false;
      break;
    default:
      break;
  }
  // The tools are rectangles of this window, so the tool-tip control follows the mouse through the
  // messages relayed here.
  if (message >= win::WM_MOUSEFIRST && message <= win::WM_MOUSELAST && message != win::WM_LBUTTONDBLCLK &&
      message != win::WM_RBUTTONDBLCLK && tooltip_.m_hWnd) {
    win::MSG relayed{m_hWnd, message, wparam, lparam, 0, {}};
    tooltip_.RelayEvent(&relayed);
  }
  return CNgrdDialog::WindowProc(message, wparam, lparam);
}

void CDownloadPopup::OnRowMenu(int client_y, win::POINT screen) {
  if (row_height_ <= 0 || client_y < places_[0].top) return;
  // With the first row at 30 and rows 50 high, y = 95 gives 65 / 50 = 1, the second row.
  const auto row = static_cast<std::size_t>((client_y - places_[0].top) / row_height_);
  {
    Hold hold(&lock_);
    if (row >= records_.size()) return;
    // A copy, because the menu's command arrives later, when the record may have moved or gone;
    // the handlers then go by its id.
    chosen_ = records_[row];
  }
  const win::HMENU menu = win::LoadMenuW(afx::AfxGetResourceHandle(), win::MAKEINTRESOURCEW(IDM_DOWNLOAD_ROW));
  if (!menu) return;
  const win::HMENU items = win::GetSubMenu(menu, 0);
  afx::CString details;
  details.Format(89u, chosen_.name);
  win::ModifyMenuW(items, ID_DOWNLOAD_DETAILS, win::MF_BYCOMMAND | win::MF_STRING, ID_DOWNLOAD_DETAILS,
                   details.GetString());
  win::SetMenuDefaultItem(items, ID_DOWNLOAD_DETAILS, win::FALSE);
  if (!(chosen_.actions & kActionPassive)) win::EnableMenuItem(items, ID_DOWNLOAD_PASSIVE, win::MF_BYCOMMAND | win::MF_GRAYED);
  if (!(chosen_.actions & kActionAbort)) win::EnableMenuItem(items, ID_DOWNLOAD_ABORT, win::MF_BYCOMMAND | win::MF_GRAYED);
  // The choice comes back as a WM_COMMAND to this window and is handled in OnCommand.
  win::TrackPopupMenu(items, 0, screen.x, screen.y, 0, m_hWnd, nullptr);
  win::DestroyMenu(menu);
}

win::BOOL CDownloadPopup::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  switch (win::LOWORD(static_cast<win::DWORD>(wparam))) {
    case ID_DOWNLOAD_DETAILS:
      ShowDetails();
      return win::TRUE;
    case ID_DOWNLOAD_PASSIVE:
      SetPendingCommand(chosen_.id, kCommandPassive);
      return win::TRUE;
    case ID_DOWNLOAD_ABORT:
      SetPendingCommand(chosen_.id, kCommandAbort);
      return win::TRUE;
    default:
      return CNgrdDialog::OnCommand(wparam, lparam);
  }
}

void CDownloadPopup::ShowDetails() {
  DownloadRecord record;
  // Reads the record again instead of trusting chosen_, whose dialog handle dates from when the
  // menu opened.
  if (!CopyRecord(chosen_.id, &record)) return;
  if (record.dialog) {
    win::ShowWindow(record.dialog, win::SW_SHOW);
    return;
  }
  auto* dialog = new CDownloadProgressDlg(this, record);
  if (!dialog->Create(IDD_DOWNLOAD_PROGRESS, nullptr)) {
    delete dialog;
    return;
  }
  dialog->ShowWindow(win::SW_SHOW);
  // The download may have ended while the dialog was being made. No record would then hold the
  // window or have it destroyed, so that is done here.
  if (!RegisterDialog(record.id, dialog->m_hWnd)) {
    dialog->DestroyWindow();  // deletes it
    return;
  }
  // OnInitDialog fills only the fixed fields, and notices post a refresh only on a change, so the
  // progress would otherwise stay blank until the next one.
  dialog->Refresh();
}

// ---- The progress dialog ----------------------------------------------------------

CDownloadProgressDlg::CDownloadProgressDlg(CDownloadPopup* popup, const DownloadRecord& record)
    : CNgrdDialog(IDD_DOWNLOAD_PROGRESS),
      id_(record.id),
      url_(record.url),
      application_(record.application),
      user_agent_(record.user_agent),
      total_(record.total),
      actions_(record.actions),
      popup_(popup) {}

// Sets what does not change during the download, from the copy taken at construction. An unknown
// total hides two controls and leaves the bar's range alone.
win::BOOL CDownloadProgressDlg::OnInitDialog() {
  CNgrdDialog::OnInitDialog();
  SetDlgItemText(1043, url_.GetString());
  SetDlgItemText(1049, application_.GetString());
  SetDlgItemText(1051, user_agent_.GetString());
  if (total_ == -1) {
    win::ShowWindow(win::GetDlgItem(m_hWnd, 1045), win::SW_HIDE);
    win::ShowWindow(win::GetDlgItem(m_hWnd, 1047), win::SW_HIDE);
  } else {
    win::SendDlgItemMessageW(m_hWnd, 1042, win::PBM_SETRANGE32, 0, total_);
  }
  if (user_agent_.IsEmpty()) win::ShowWindow(win::GetDlgItem(m_hWnd, 1050), win::SW_HIDE);
  win::EnableWindow(win::GetDlgItem(m_hWnd, 1041), (actions_ & kActionPassive) != 0);
  win::EnableWindow(win::GetDlgItem(m_hWnd, 1040), (actions_ & kActionAbort) != 0);
  return win::TRUE;
}

// Runs on the GUI thread with its own copy of the record. If the download has gone, the last texts
// stay until the posted destruction arrives.
void CDownloadProgressDlg::Refresh() {
  DownloadRecord record;
  if (!popup_->CopyRecord(id_, &record)) return;
  const afx::CString done = FormatSize(static_cast<std::uint32_t>(std::max(record.downloaded, 0)));
  afx::CString progress, title;
  if (record.total != -1) {
    const int percent = record.total > 0 ? static_cast<int>(std::int64_t{record.downloaded} * 100 / record.total) : 0;
    progress.Format(88u, static_cast<std::uint32_t>(percent), done, FormatSize(static_cast<std::uint32_t>(record.total)));
    title.Format(94u, percent, record.name);
    win::SendDlgItemMessageW(m_hWnd, 1042, win::PBM_SETPOS, static_cast<win::WPARAM>(record.downloaded), 0);
  } else {
    progress.Format(87u, done);
    title.Format(95u, done, record.name);
  }
  SetDlgItemText(1044, progress.GetString());
  SetWindowText(title.GetString());
  // An unknown speed or time, given as 0, leaves the previous text standing.
  if (record.speed) {
    afx::CString speed;
    speed.Format(92u, FormatSize(record.speed));
    SetDlgItemText(1046, speed.GetString());
  }
  if (record.remaining) {
    afx::CString left;
    left.Format(93u, FormatTime(record.remaining));
    SetDlgItemText(1048, left.GetString());
  }
}

win::LRESULT CDownloadProgressDlg::WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // Uses popup_ for each message, so the popup object must outlive its dialogs; ClosePopup
  // destroys the registered ones first.
  win::ModuleStateScope scope(popup_->module_state());
  if (message == kMessageRefresh) {
    Refresh();
    return 0;
  }
  return CNgrdDialog::WindowProc(message, wparam, lparam);
}

// The buttons only leave a choice in the record; the sender learns of it in the reply to its next
// notice.
win::BOOL CDownloadProgressDlg::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  switch (win::LOWORD(static_cast<win::DWORD>(wparam))) {
    case 1040:
      popup_->SetPendingCommand(id_, kCommandAbort);
      return win::TRUE;
    case 1041:
      popup_->SetPendingCommand(id_, kCommandPassive);
      return win::TRUE;
    default:
      return CNgrdDialog::OnCommand(wparam, lparam);
  }
}

}  // namespace orvex::ngrd
