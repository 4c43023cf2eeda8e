// The downloads the traffic component holds back for checking: the notice
// it sends for each, the answer it gets back, the table of running
// downloads, and the popup that shows them near the task bar.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/module_state.h"
#include "platform/show_window.h"

#include "platform/threads.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/winuser.h"
#include "plugins/ngrd_ui/settings_dialog.h"

namespace orvex::ngrd {

constexpr int kNoticePathChars = 260;
constexpr int kNoticeAgentChars = 64;
constexpr int kDisplayNameChars = 32;

// One report about a held download, as the traffic component sends it.
struct DownloadNotice {
  std::uint32_t size;
  char16_t url[kNoticePathChars];
  std::int32_t downloaded;  // -1: the download has ended
  std::int32_t total;       // -1: not known
  std::uint32_t start_tick;
  std::int32_t id;  // -1: not known yet
  std::uint32_t process_id;
  std::uint32_t flags;    // kNoticeNameFromPath
  std::uint32_t actions;  // kActionPassive | kActionAbort
  char16_t application[kNoticePathChars];
  char user_agent[kNoticeAgentChars];
};
static_assert(sizeof(DownloadNotice) == 1136);
static_assert(offsetof(DownloadNotice, size) == 0);
static_assert(offsetof(DownloadNotice, url) == 4);
static_assert(offsetof(DownloadNotice, downloaded) == 524);
static_assert(offsetof(DownloadNotice, total) == 528);
static_assert(offsetof(DownloadNotice, start_tick) == 532);
static_assert(offsetof(DownloadNotice, id) == 536);
static_assert(offsetof(DownloadNotice, process_id) == 540);
static_assert(offsetof(DownloadNotice, flags) == 544);
static_assert(offsetof(DownloadNotice, actions) == 548);
static_assert(offsetof(DownloadNotice, application) == 552);
static_assert(offsetof(DownloadNotice, user_agent) == 1072);

// The answer written into the sender's output.
struct DownloadReply {
  std::uint32_t size;
  std::int32_t id;
  std::uint32_t command;  // kCommandNone, kCommandPassive, kCommandAbort
};
static_assert(sizeof(DownloadReply) == 12);
static_assert(offsetof(DownloadReply, size) == 0);
static_assert(offsetof(DownloadReply, id) == 4);
static_assert(offsetof(DownloadReply, command) == 8);

constexpr std::uint32_t kNoticeNameFromPath = 1;
constexpr std::uint32_t kActionPassive = 1;
constexpr std::uint32_t kActionAbort = 2;
constexpr std::uint32_t kCommandNone = 0;
constexpr std::uint32_t kCommandPassive = 1;
constexpr std::uint32_t kCommandAbort = 2;

// What changed in a record since the popup last showed it.
constexpr std::uint32_t kChangedTexts = 1;
constexpr std::uint32_t kChangedPlace = 2;
constexpr std::uint32_t kChangedProgress = 4;
constexpr std::uint32_t kChangedNew = 8;

// The popup's messages.
constexpr win::UINT kMessageRefresh = win::WM_USER + 20;
constexpr win::UINT kMessageDestroyWindow = win::WM_USER + 21;
constexpr win::UINT kMessageTray = win::WM_USER + 22;

// One running download. The texts keep a whole notice field and its
// terminator, so a field the sender filled to the end is kept whole.
struct DownloadRecord {
  char16_t name[kDisplayNameChars];
  std::int32_t total;
  std::int32_t downloaded;
  std::uint32_t start_tick;
  std::int32_t id;
  // The row's name-and-size text, second text and progress bar: made by
  // the popup on its first refresh of the row.
  win::HWND controls[3];
  std::uint32_t changes;
  std::uint32_t actions;
  std::uint32_t pending_command;
  std::uint32_t notice_flags;
  char16_t url[kNoticePathChars + 1];
  char16_t application[kNoticePathChars + 1];
  char16_t user_agent[kNoticeAgentChars + 1];
  std::uint32_t speed;      // bytes per second, 0 unknown
  std::uint32_t remaining;  // seconds, 0 unknown
  win::HWND dialog;         // the record's progress dialog, when open
};

// Size and time texts: the first row whose limit is at least the value.
// The arithmetic is 64-bit, so sizes of any length are written right.
afx::CString FormatSize(std::uint64_t bytes);
afx::CString FormatTime(std::uint64_t seconds);

constexpr int IDD_DOWNLOAD_POPUP = 130;
constexpr int IDC_POPUP_TITLE = 1016;
// The template row: name-and-size text, second text, progress bar.
constexpr int IDC_ROW_NAME = 1005;
constexpr int IDC_ROW_SECOND = 1006;
constexpr int IDC_ROW_BAR = 1007;
constexpr int IDM_DOWNLOAD_ROW = 1010;
constexpr win::UINT ID_DOWNLOAD_DETAILS = 32771;
constexpr win::UINT ID_DOWNLOAD_PASSIVE = 32772;
constexpr win::UINT ID_DOWNLOAD_ABORT = 32773;
constexpr int IDD_DOWNLOAD_PROGRESS = 1014;
constexpr int kMaxTrayIcons = 20;
constexpr int kDefaultAlpha = 210;

// The popup (a child of the module's hidden window) and the table behind
// it. The table's methods may be called on any thread; the rest on the
// GUI thread.
class CDownloadPopup;

// One download in detail: a modeless window of the desktop that its
// record keeps until the download ends; "Закрыть" only hides it.
class CDownloadProgressDlg : public CNgrdDialog {
 public:
  CDownloadProgressDlg(CDownloadPopup* popup, const DownloadRecord& record);
  win::BOOL OnInitDialog() override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  win::BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  void OnCancel() override { ShowWindow(win::SW_HIDE); }
  // The window deletes its object once destroyed.
  void PostNcDestroy() override { delete this; }
  void Refresh();
  std::int32_t id() const { return id_; }

 private:
  std::int32_t id_;
  afx::CString url_, application_, user_agent_;
  std::int32_t total_;
  std::uint32_t actions_;
  CDownloadPopup* popup_;
};

class CDownloadPopup : public CNgrdDialog {
 public:
  // Made in the plug-in's module state.
  CDownloadPopup();
  ~CDownloadPopup() override;
  CDownloadPopup(const CDownloadPopup&) = delete;
  CDownloadPopup& operator=(const CDownloadPopup&) = delete;
  win::ModuleState* module_state() const { return module_state_; }

  // A notice from the traffic component, on whichever thread it came:
  // only the table changes here, the windows follow through posted
  // messages.
  void Update(const DownloadNotice& notice, DownloadReply* reply);

  // The popup window under `parent`, moved out of sight until it has rows.
  bool CreatePopup(win::HWND parent);
  // The tray animation: icons `ids` (ended by 0) of `instance`, and the
  // tray tip.
  void SetIcons(win::HINSTANCE instance, const int* ids, const char16_t* title);
  void SetShow(bool show) { show_ = show; }
  bool show() const { return show_; }
  void SetAlpha(int alpha) { alpha_ = alpha; }
  int alpha() const { return alpha_; }
  // The opacity onto the window, where the system has layered windows.
  void ApplyAlpha();
  // The refresh that WM_USER+20 asks for.
  void Refresh();
  int tray_icon_count() const { return icon_count_; }
  bool tray_shown() const { return tray_shown_; }
  int animation_index() const { return animation_; }
  const afx::CString& tray_tip() const { return tray_tip_; }
  afx::CToolTipCtrl& tooltip() { return tooltip_; }
  win::HWND window() const { return window_; }

  win::BOOL OnInitDialog() override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  win::BOOL OnCommand(win::WPARAM wparam, win::LPARAM lparam) override;
  // The row menu at client point `y` (and screen point x, y for the menu).
  void OnRowMenu(int client_y, win::POINT screen);
  // The record chosen by the last row menu.
  const DownloadRecord& chosen() const { return chosen_; }
  // Details of the chosen download: its dialog, made on the first call.
  void ShowDetails();

  // The table as it stands, and one record by id (false when gone).
  std::vector<DownloadRecord> Records();
  // Registers a download's dialog in its record: false (and nothing
  // changes) when the record has gone or already has one.
  bool RegisterDialog(std::int32_t id, win::HWND dialog);
  bool CopyRecord(std::int32_t id, DownloadRecord* record);
  // The user's choice for a download, handed out with the next answer.
  void SetPendingCommand(std::int32_t id, std::uint32_t command);
  // Ends the downloads whose processes have ended, as their ended notice
  // would.
  void PollProcesses();
  // Ends every download (the popup closes).
  void EndAll();
  // Ends every download and destroys the window.
  void ClosePopup();

  // The id the next new download gets.
  void SetNextId(std::int32_t id) { next_id_ = id; }

 private:
  // Under the lock: takes record `index` out, posts the destruction of its
  // windows and closes its process handle.
  void RemoveLocked(std::size_t index);
  // The tray icon and its timer while there are downloads.
  void ShowTray(bool show);
  void OnTimer();
  void OnTrayMouse(win::UINT mouse_message);
  void RefreshRows();
  void PostRefresh(win::HWND window);

  win::CRITICAL_SECTION lock_;
  // The plug-in's module state, in which every message of the popup and its
  // dialogs is handled: they come through the host's loop, and the menu and
  // texts are the plug-in's resources.
  win::ModuleState* module_state_;
  std::vector<DownloadRecord> records_;
  std::vector<win::HANDLE> processes_;
  std::int32_t next_id_ = 1;
  // Taken once the window exists; the notices read it on their threads.
  std::atomic<win::HWND> window_{0};

  bool show_ = true;
  int alpha_ = kDefaultAlpha;
  // The template row: where the first row's controls sit, and the heights.
  win::RECT places_[3] = {};
  int row_height_ = 0;
  int bare_height_ = 0;
  win::HFONT bold_font_ = 0;
  afx::CToolTipCtrl tooltip_;
  // The ids that have a tool-tip now.
  std::vector<std::int32_t> tools_;
  win::HICON icons_[kMaxTrayIcons] = {};
  int icon_count_ = 0;
  afx::CString tray_tip_;
  DownloadRecord chosen_{};
  bool tray_shown_ = false;
  int animation_ = 0;
  std::uint32_t ticks_ = 0;
};

constexpr win::UINT_PTR kAnimationTimer = 890;
constexpr win::UINT kAnimationMs = 100;
// Every this many frames the downloads' processes are looked at.
constexpr std::uint32_t kPollTicks = 50;

}  // namespace orvex::ngrd
