// The control centre's main window: the start-up sequence, the tree of
// panels, the status refresh, the tray icon and its balloon queue, and the
// end of the program. It lives hidden in the tray until the user opens it.
#pragma once

#include "console/win_names.h"
#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common_settings.h"
#include "console/dialog_hooks.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/module_panel.h"
#include "console/panels.h"
#include "console/task_types.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/imagelist.h"

namespace orvex::console {


struct PanelRecord {
  DWORD kind;  // kFixedPanel, kModuleInTree, kModuleOutOfTree
  win::HTREEITEM item;
  DWORD module_state;
  CPanelBase* panel;
};
constexpr DWORD kFixedPanel = 2;
constexpr DWORD kModuleInTree = 3;
constexpr DWORD kModuleOutOfTree = 4;

struct BalloonRecord {
  char16_t text[256];
  char16_t title[256];
  DWORD style;
  DWORD timeout;
  DWORD kind;  // kBalloonPlain, kBalloonSamples, kBalloonBootInfections
};
constexpr DWORD kBalloonPlain = 0;
constexpr DWORD kBalloonSamples = 1;
constexpr DWORD kBalloonBootInfections = 2;

// Timers: four-character codes.
constexpr UINT_PTR kRefreshTimer = 0x74666572;  // 'tfer'
constexpr UINT_PTR kBootTimer = 0x74637373;     // 'tcss'

class CMainWnd : public CDockDlg, public KernelLinkHost {
 public:
  CMainWnd();
  ~CMainWnd() override;

  // The hidden modal run.
  std::intptr_t DoModal() override { return DoModalHidden(); }
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void DoDataExchange(afx::CDataExchange* dx) override;
  void WinHelp(DWORD data, UINT command);
  void SetWaitService(bool wait) { wait_service_ = wait; }

  // ---- For the other windows --------------------------------------------
  KernelLink& link() { return link_; }
  // The shared caption and button texts of the skin ("BUTTONS" 25000).
  const std::vector<LayoutEntry>& layout_table() const { return buttons_; }
  DWORD KernelRequest(DWORD code, const void* data, DWORD length, void* reply, DWORD capacity) {
    return link_.KernelRequest(code, data, length, reply, capacity);
  }
  DWORD ModuleRequest(DWORD module_id, DWORD command, const void* data, DWORD length, void* reply,
                      DWORD* reply_length, DWORD* value) {
    return link_.ModuleRequest(module_id, command, data, length, reply, reply_length, value);
  }
  CModulePanel* FindPanel(DWORD module_id);
  // The same from any thread: panels live until the window ends.
  CModulePanel* FindPanelAnyThread(DWORD module_id);
  win::HIMAGELIST tree_images() const { return images_; }
  PanelRecord* FindPanelRecord(DWORD module_id);
  void UpdateModuleState(CModulePanel* panel, DWORD flags);
  int QueueBalloon(const char16_t* text, const char16_t* title, DWORD style, DWORD timeout, DWORD kind);
  HWND ShowHelp(DWORD context, const char16_t* file, HWND owner);
  void UpdateTrayIcon(int modify);
  void RefreshStatus(int force);
  bool SetGraphicMode(bool skinned);
  void set_silent_mode(bool silent) { silent_mode_ = silent; }
  // The eight frame bitmaps the fixed panels share (GIF 20000-20007); false
  // when one does not load, with none kept.
  bool LoadSkinBitmaps();
  void FreeSkinBitmaps();
  const win::HBITMAP* skin_bitmaps() const { return skin_bitmaps_[0] ? skin_bitmaps_ : nullptr; }
  void ReEnumerateModules();
  int ListTaskTypes(std::vector<TaskTypeEntry>* list) { return orvex::console::ListTaskTypes(*this, list); }
  int DeleteLogRecords(DWORD kind, DWORD count, const std::uint32_t* sequences, const std::uint32_t* offsets) {
    return link_.DeleteLogRecords(kind, count, sequences, offsets);
  }
  void ShowSampleApproval();
  // The share of deleted records in the threat and event logs as "n%"
  // (1), or "?" and 0 when a log panel cannot tell.
  int LogWastePercent(std::u16string* text);
  void OnBootInfections(const void* data, DWORD length) override;

  const std::vector<PanelRecord>& panels() const { return panels_; }
  afx::CTreeCtrl& tree() { return tree_; }
  bool startup_finished() const { return startup_finished_; }
  int graphic_mode() const { return graphic_mode_; }
  DWORD shell_version() const { return shell_version_; }
  // The balloon kind on screen (-1 none) and the queue's length.
  int balloon_on_screen();
  std::size_t queued_balloons();
  std::uint32_t refresh_cycle() const { return refresh_cycle_; }
  bool has_boot_list();

  // ---- KernelLinkHost --------------------------------------------------------
  bool StartupFinished() override { return startup_finished_; }
  bool HasModulePanel(DWORD module_id) override;
  DWORD ShowModuleEvent(const std::uint8_t* block, DWORD length, const ModuleEventDescriptor& descriptor,
                        std::uint32_t* answer) override;
  DWORD ShowModuleMessage(DWORD module_id, const char16_t* text, DWORD style, DWORD default_answer, DWORD sender,
                          DWORD flags) override;
  DWORD OnSamplesWaiting() override;
  void OnLinkLost() override;
  DWORD RelayCall(DWORD module_id, DWORD code, const void* data, DWORD length, void* reply, DWORD* reply_length,
                  DWORD* value) override;

 private:
  bool Handshake();
  void CentreOnDesktop();
  void PlaceBySkin();
  LRESULT OnTreeCustomDraw(win::NMHDR* header);
  void FetchNoticeFormatDefaults();
  void BuildPanelTree();
  void EnumModules(bool again);
  int AddModulePanel(DWORD module_id, const char16_t* ui_file, const std::u16string& key_name, DWORD group);
  void InsertModuleTreeItem(PanelRecord& record, std::size_t index);
  win::HTREEITEM GroupTreeItem(DWORD group);
  void ShowSelectedPanel();
  bool ShowBalloon(const BalloonRecord& record);
  void OnTrayCallback(win::LPARAM event);
  void ShowTrayBalloonAfterEvent();
  void ShowWindowFromTray();
  void OnShowWindow(bool shown);
  void StartRaiseWatcher();
  void StopRaiseWatcher();
  void MapMessages();

  KernelLink link_{this};
  CSkinTree tree_;
  win::HIMAGELIST images_ = 0;
  win::HTREEITEM groups_[4] = {};
  win::HTREEITEM plugins_group_ = 0;
  std::vector<std::unique_ptr<CPanelBase>> fixed_panels_;
  std::vector<std::unique_ptr<CModulePanel>> module_panels_;
  std::vector<PanelRecord> panels_;
  // The modules with a panel and their names, for the service's messages
  // on the transport's threads (the panel array is the GUI thread's).
  std::mutex names_lock_;
  std::map<DWORD, std::u16string> module_names_;
  std::map<DWORD, CModulePanel*> module_panel_map_;
  CConsoleTaskType own_task_type_;

  DWORD last_instance_ = 0;
  DWORD last_notification_ = 0;
  DWORD last_status_ = 0;
  DWORD last_slot_count_ = 0;
  bool silent_mode_ = false;
  int graphic_mode_ = 2;
  std::atomic<bool> startup_finished_{false};
  bool wait_service_ = false;
  bool refreshing_ = false;
  DWORD last_refresh_ = 0;
  std::uint32_t refresh_cycle_ = 0;
  win::HICON app_icon_ = 0;
  std::u16string kernel_name_;
  std::u16string skinned_caption_;
  std::vector<LayoutEntry> buttons_;  // the shared "BUTTONS" table
  win::HBITMAP skin_bitmaps_[8] = {};
  DWORD shell_version_ = 0;
  UINT taskbar_created_ = 0;
  UINT first_relay_ = 0;

  // The balloon state; the lock is recursive: a boot-infections message
  // queues its balloon while holding it.
  std::recursive_mutex lock_;
  int balloon_kind_ = -1;
  std::deque<BalloonRecord> balloons_;
  bool approval_open_ = false;
  std::vector<std::uint8_t> boot_list_;
  bool has_boot_list_ = false;
  std::u16string last_help_file_;

  // The second start's request to come forward.
  win::HANDLE raise_event_ = 0;
  win::HANDLE stop_watch_ = 0;
  std::thread raise_watcher_;
};

// The one main window of the process; null until made.
CMainWnd* MainWindow();

}  // namespace orvex::console
