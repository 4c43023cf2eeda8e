/*
 * Runs the control centre's main window: a tree of panels, a tray icon with balloons, and the
 * connection to the kernel service. The constructor maps the messages, and OnInitDialog then
 * checks for an earlier instance, greets the service, builds the tree, applies the look and goes
 * to the tray. From then on a timer drives RefreshStatus, which compares the service's counters
 * with the last seen values and reads anew what changed. Panels live in panels_, whose positions
 * the tree items carry. Calls from other threads use module_panel_map_ under names_lock_, and the
 * balloon state is guarded by lock_.
 */
#include "console/main_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/codecs.h"
#include "common/gif_decoder.h"
#include "common/module_object.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "console/gui_utilities.h"
#include "console/host_callback.h"
#include "console/info_panel.h"
#include "console/params_panel.h"
#include "console/log_panels.h"
#include "console/quarantine_panel.h"
#include "console/scheduler_panel.h"
#include "console/task_wizard.h"
#include "console/scan_log_panel.h"
#include "console/timed_message_box.h"
#include "platform/messages.h"
#include "platform/modules.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/timeapi.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/shellapi.h"

namespace orvex::console {

using win::LPARAM;
using win::LRESULT;
using win::WPARAM;

namespace {

// Messages the window layer does not name.
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUERYOPEN = 0x0013;
constexpr UINT WM_ICONERASEBKGND = 0x0027;
constexpr UINT WM_QUERYDRAGICON = 0x0037;
constexpr UINT WM_DISPLAYCHANGE = 0x007E;
constexpr UINT WM_SETICON = 0x0080;

// The narrow form of a tooltip's text request.
constexpr UINT TTN_GETDISPINFOA = static_cast<UINT>(-520);
// WM_TREE_TIP casts the control's request to this type, so the fields must keep the order and
// sizes of the control's own narrow structure.
struct NMTTDISPINFOA {
  win::NMHDR hdr;
  char* lpszText;
  char szText[80];
  win::HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};

constexpr UINT kTreeId = 1002;
constexpr UINT kExitId = 1001;
constexpr UINT kMinimiseId = 1003;
constexpr UINT kMaximiseId = 1005;
constexpr UINT kHelpId = 1007;
constexpr UINT kCloseId = 2000;
constexpr UINT kPanelFocusCommand = 32778;
// Ours: starts the boot balloon's timer on the window's thread.
constexpr UINT WM_START_BOOT_TIMER = win::WM_APP + 1;

// With 10000 ms between attempts, 24 tries mean 23 pauses: Handshake waits up to 230 seconds for a
// service that is still starting.
constexpr DWORD kHelloTries = 24;
constexpr DWORD kHelloPause = 10000;
constexpr DWORD kSplashMinimum = 5000;
constexpr DWORD kRefreshSpacing = 250;
constexpr std::uint32_t kFullCycle = 100;
constexpr UINT kShownRefresh = 500;
constexpr UINT kHiddenRefresh = 5000;
constexpr UINT kBootBalloonRepeat = 900000;
constexpr std::size_t kVersionChars = 64;
constexpr std::size_t kTipChars = 127;
// The same packing as shell_version_: major version in the high word, minor in the low one, so
// versions compare as plain numbers.
constexpr DWORD kShell50 = 5 << 16;
constexpr DWORD kShell60 = 6 << 16;

// Tree images, by index in the list.
constexpr int kOpenGroupImage = 3;
constexpr int kClosedGroupImage = 4;
constexpr int kLogImage = 5;
constexpr int kSchedulerImage = 6;
constexpr int kQuarantineImage = 7;
constexpr int kInformationImage = 8;
constexpr UINT kInfoPanelId = 154;
constexpr int kParametersImage = 9;
// The position in this array is the image index used by the constants above: kOpenGroupImage, 3,
// is icon 23000 and kParametersImage, 9, is icon 23007. An icon put in the middle would shift the
// ones after it.
constexpr UINT kTreeIcons[] = {23002, 23001, 23003, 23000, 23012, 23004, 23005, 23006, 23010, 23007};

constexpr char16_t kModulesKey[] = u"SOFTWARE\\Trelane\\ORX\\CurrentVersion\\Modules";
constexpr char16_t kHelpFile[] = u"orvexcon.chm";

CMainWnd* g_main_window = nullptr;

std::u16string Format(int id, const std::u16string& value) {
  afx::CString text;
  text.Format(ConsoleString(id).c_str(), value);
  return text.GetString();
}

void CutInto(char16_t* buffer, std::size_t capacity, const char16_t* text) {
  // A null text is stored as an empty one, so callers may leave out a title.
  CopyString(buffer, text ? text : u"", static_cast<int>(capacity));
}

bool SameBalloon(const BalloonRecord& a, const BalloonRecord& b) {
  // Tells whether a balloon is already waiting. The timeout is left out on purpose of the
  // comparison: the same message with another duration is still a duplicate. Case is ignored in
  // both texts.
  return win::lstrcmpiW(a.text, b.text) == 0 && win::lstrcmpiW(a.title, b.title) == 0 && a.style == b.style &&
         a.kind == b.kind;
}

DWORD BalloonIcon(DWORD style) {
  switch (style & win::MB_ICONMASK) {
    case win::MB_ICONINFORMATION:
      return win::NIIF_INFO;
    case win::MB_ICONWARNING:
    case win::MB_ICONQUESTION:
      // Balloons have no question icon, so a question is shown as a warning.
      return win::NIIF_WARNING;
    case win::MB_ICONERROR:
      return win::NIIF_ERROR;
    default:
      return win::NIIF_NONE;
  }
}

// The panels of the fixed tree entries.
std::unique_ptr<CPanelBase> MakeFixedPanel(UINT dialog) {
  switch (dialog) {
    case kInfoPanelId:
      return std::make_unique<CInfoPanel>();
    case 155:
      return std::make_unique<CParamsPanel>();
    case 134:
      return std::make_unique<CEventLogPanel>();
    case 198:
      return std::make_unique<CVirusLogPanel>();
    case 228:
      return std::make_unique<CQuarantinePanel>();
    case 207:
      return std::make_unique<CSchedulerPanel>();
    case 229:
      return std::make_unique<CScanLogPanel>();
    default:
      return std::make_unique<CPanelBase>(dialog);
  }
}

}  // namespace

ConsoleDialogs& Dialogs() {
  static ConsoleDialogs dialogs;
  return dialogs;
}

// Null before the window is constructed and again after it is destroyed, so callers have to check.
CMainWnd* MainWindow() { return g_main_window; }

namespace {

// The main window's skin buttons; an id with four images has no picture of
// its own for the disabled state.
constexpr std::uint32_t G(std::uint32_t id) { return kGifImage | id; }
constexpr SkinButtonEntry kMainButtons[] = {
    {2, 0, 0, {G(20110), G(20111), G(20112), 0, G(20113)}},
    {1001, 0, 481, {G(20100), G(20101), G(20102), 0, G(20103)}},
    {1007, 0, 0, {G(20120), G(20121), G(20122), 0, G(20123)}},
    {1003, 0, 0, {G(20010), G(20011), G(20012), G(20013), G(20014)}},
    {1005, 0, 0, {G(20020), G(20021), G(20022), G(20023), G(20024)}},
    {2000, 0, 0, {G(20030), G(20031), G(20032), G(20033), G(20034)}},
    {0, 0, 0, {}},
};

// LoadSkinBitmaps' order: the layout's slots top-left, top-right,
// bottom-left, bottom-right, top, bottom, left, right.
constexpr std::uint32_t kFrameBitmapIds[8] = {20000, 20002, 20005, 20007, 20001, 20006, 20003, 20004};

}  // namespace

CMainWnd::CMainWnd() : CDockDlg(102) {
  // Set at the very start, so code called during construction already finds the window through
  // MainWindow.
  g_main_window = this;
  dock_anchor_id_ = kTreeId;
  taskbar_created_ = win::RegisterWindowMessageW(u"TaskbarCreated");
  first_relay_ = win::RegisterWindowMessageW(u"FirstRelayMsg");
  DllVersion shell{};
  // For example, version 6.0 becomes 0x60000. If the version cannot be read, the field keeps its
  // initial value.
  if (GetDllVersion(u"shell32.dll", &shell)) shell_version_ = shell.major << 16 | (shell.minor & 0xFFFF);
  InitResultTexts();
  app_icon_ = win::LoadIconW(0, win::MAKEINTRESOURCEW(1));
  kernel_name_ = ConsoleString(319);
  skinned_caption_ = ConsoleString(505);
  const std::vector<std::uint8_t> buttons = LoadResourceCopy(25000, u"BUTTONS");
  buttons_ = ParseLayoutTable(buttons.data(), buttons.size());
  // Comes last because MapMessages maps the two registered messages by their numbers, which must
  // be known by then.
  MapMessages();
}

CMainWnd::~CMainWnd() {
  // The order matters. The watcher thread posts to this window, so it ends first. The link is
  // closed before the panels go, as calls from the service look panels up by module id.
  StopRaiseWatcher();
  link_.Close();
  for (PanelRecord& record : panels_)
    if (record.kind != kFixedPanel) record.panel = nullptr;
  module_panels_.clear();
  FreeResultTexts();
  buttons_.clear();
  FreeSkinBitmaps();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    boot_list_.clear();
    has_boot_list_ = false;
  }
  fixed_panels_.clear();
  // The image list goes after the module panels, which were handed it when their plug-ins were
  // bound.
  if (images_) win::ImageList_Destroy(images_);
  if (app_icon_) win::DestroyIcon(app_icon_);
  CloseSingleInstance();
  if (g_main_window == this) g_main_window = nullptr;
}

void CMainWnd::DoDataExchange(afx::CDataExchange* dx) {
  CDockDlg::DoDataExchange(dx);
  // Data exchange can run more than once, but the tree may be subclassed only once.
  if (!tree_.m_hWnd) tree_.SubclassDlgItem(kTreeId, this);
}

void CMainWnd::WinHelp(DWORD data, UINT command) {
  // Only the context command, 1, is served. The low 16 bits are the help context, and other
  // commands are ignored.
  if (command == 1) ShowHelp(data & 0xFFFF, kHelpFile, 0);
}

// ---- The message map ---------------------------------------------------------------------

void CMainWnd::MapMessages() {
  MapMessage(win::WM_PAINT, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // A minimised window has no dialog content to paint, so it draws its icon in the middle: with
    // a client width of 36 and a 32-pixel icon the left edge is (36 - 32 + 1) / 2 = 2.
    if (GetStyle() & win::WS_MINIMIZE) {
      win::PAINTSTRUCT paint{};
      win::HDC dc = win::BeginPaint(m_hWnd, &paint);
      SendMessage(WM_ICONERASEBKGND, static_cast<WPARAM>(dc), 0);
      win::RECT client{};
      GetClientRect(&client);
      const int cx = win::GetSystemMetrics(win::SM_CXICON), cy = win::GetSystemMetrics(win::SM_CYICON);
      win::DrawIcon(dc, (client.right - cx + 1) / 2, (client.bottom - cy + 1) / 2, app_icon_);
      win::EndPaint(m_hWnd, &paint);
      return 0;
    }
    return DefWindowProc(win::WM_PAINT, wparam, lparam);
  });
  MapMessage(WM_QUERYDRAGICON, [this](WPARAM, LPARAM) -> LRESULT { return static_cast<LRESULT>(app_icon_); });
  MapCommand(kMinimiseId, win::BN_CLICKED, [this] { ShowWindow(win::SW_MINIMIZE); });
  MapCommand(kExitId, win::BN_CLICKED, [this] {
    // Ending the program takes two steps: the settings must be unlocked and the question answered
    // with Yes. This is the only button that ends the dialog.
    if (!UnlockSettings()) return;
    if (MessageBoxFromStrings(m_hWnd, 439, 440, win::MB_YESNO | win::MB_ICONWARNING) == win::IDYES)
      EndDialog(win::IDCANCEL);
  });
  // Closing means going to the tray. Minimising before hiding leaves WS_MINIMIZE set, which
  // ShowWindowFromTray later reads to restore the window instead of merely showing it. The panel
  // is put away as well, so nothing stays docked to a hidden window.
  auto hide = [this] {
    ShowPanel(nullptr);
    ShowWindow(win::SW_MINIMIZE);
    ShowWindow(win::SW_HIDE);
  };
  // Escape in a dialog arrives as IDCANCEL. Mapping it here keeps the key from ending the program.
  MapCommand(win::IDCANCEL, win::BN_CLICKED, hide);
  MapCommand(kCloseId, win::BN_CLICKED, hide);
  MapNotify(kTreeId, win::TVN_SELCHANGEDW, [this](win::NMHDR*, LRESULT*) { ShowSelectedPanel(); });
  MapNotify(kTreeId, win::NM_CUSTOMDRAW,
            [this](win::NMHDR* header, LRESULT* result) { *result = OnTreeCustomDraw(header); });
  // A new colour depth can rule the skin out or make it possible again, so the stored setting is
  // applied anew; SetGraphicMode decides whether it can be met.
  MapMessage(WM_DISPLAYCHANGE, [this](WPARAM, LPARAM) -> LRESULT {
    CommonSettings settings{};
    LoadCommonSettings(&settings, 1);
    SetGraphicMode(settings.GraphicMode != 0);
    return 0;
  });
  MapMessage(win::WM_SHOWWINDOW, [this](WPARAM shown, LPARAM lparam) -> LRESULT {
    if (!startup_finished_ && shown) {
      // Nothing shows before the tree is built.
      win::PostMessageW(m_hWnd, win::WM_SHOWWINDOW, 0, 0);
      return DefWindowProc(win::WM_SHOWWINDOW, shown, lparam);
    }
    OnShowWindow(shown != 0);
    return DefWindowProc(win::WM_SHOWWINDOW, shown, lparam);
  });
  MapMessage(WM_TRAY_CALLBACK, [this](WPARAM, LPARAM event) -> LRESULT {
    OnTrayCallback(event);
    return 0;
  });
  MapCommand(kHelpId, win::BN_CLICKED, [this] { WinHelp(102, 1); });
  MapMessage(win::WM_HELP, [this](WPARAM, LPARAM) -> LRESULT {
    WinHelp(102, 1);
    return TRUE;
  });
  MapCommand(kPanelFocusCommand, 0, [this] {
    // Switches between the two windows: from the main window the focus goes to the panel on show,
    // and from anywhere else the main window comes forward.
    if (win::GetActiveWindow() == m_hWnd) {
      if (shown_panel()) shown_panel()->SetFocus();
    } else {
      win::SetForegroundWindow(m_hWnd);
    }
  });
  MapMessage(WM_QUERYENDSESSION, [this](WPARAM, LPARAM lparam) -> LRESULT {
    LRESULT answer = TRUE;
    const std::uint32_t argument = static_cast<std::uint32_t>(lparam);
    for (PanelRecord& record : panels_) {
      if (record.kind != kModuleInTree) continue;
      // Starts as consent, so a plug-in that does not fill in a result does not block the end of
      // the session. One that answers kStatusOk with 0 does, but the loop goes on so that the
      // others are asked too.
      DWORD result = 1, length = 0;
      auto* panel = static_cast<CModulePanel*>(record.panel);
      if (panel->CallPluginIoctl(UI_QUERY_CLOSE, &argument, 4, nullptr, &length, &result) == kStatusOk && !result)
        answer = FALSE;
    }
    return answer;
  });
  // Not reachable from other programs: the window handle of another
  // process means nothing here, and ending at once would skip the lock.
  MapMessage(WM_END_AT_ONCE, [this](WPARAM, LPARAM) -> LRESULT {
    EndDialog(win::IDCANCEL);
    return 0;
  });
  MapCommand(kMaximiseId, win::BN_CLICKED, [this] {
    ShowWindow((GetStyle() & win::WS_MAXIMIZE) ? win::SW_RESTORE : win::SW_SHOWMAXIMIZED);
  });
  MapMessage(WM_MODULE_STATE, [this](WPARAM flags, LPARAM module) -> LRESULT {
    // The message carries the module's id and not a pointer, so a late message for an unknown
    // module is simply ignored.
    if (CModulePanel* panel = FindPanel(static_cast<DWORD>(module))) UpdateModuleState(panel, static_cast<DWORD>(flags));
    return 0;
  });
  MapMessage(WM_ADD_TASK, [this](WPARAM skip, LPARAM record) -> LRESULT {
    // The scheduler panel is found by its type, so its place among the fixed panels does not
    // matter. The record comes as a pointer and must stay valid until the call returns.
    for (const std::unique_ptr<CPanelBase>& panel : fixed_panels_)
      if (auto* scheduler = dynamic_cast<CSchedulerPanel*>(panel.get()))
        return scheduler->AddScheduledTask(reinterpret_cast<const SchedulerTask*>(record), static_cast<int>(skip));
    return 0;
  });
  MapNotify(kTreeId, win::TVN_ITEMEXPANDEDW, [this](win::NMHDR* header, LRESULT*) {
    auto* info = reinterpret_cast<win::NMTREEVIEWW*>(header);
    const bool expanded = (tree_.GetItemState(info->itemNew.hItem, win::TVIS_EXPANDED) & win::TVIS_EXPANDED) != 0;
    const int image = expanded ? kOpenGroupImage : kClosedGroupImage;
    tree_.SetItemImage(info->itemNew.hItem, image, image);
  });
  MapNotify(kTreeId, win::NM_CLICK, [this](win::NMHDR*, LRESULT* result) {
    const DWORD position = win::GetMessagePos();
    // The cast to short keeps the sign: on a monitor left of the primary one the x coordinate is
    // negative and would otherwise become a large positive number.
    win::POINT point{static_cast<short>(position & 0xFFFF), static_cast<short>(position >> 16)};
    win::ScreenToClient(tree_.m_hWnd, &point);
    UINT flags = 0;
    win::HTREEITEM item = tree_.HitTest(point, &flags);
    // Only a click on the icon of an item with children toggles it; clicks on the text go on to
    // the normal selection.
    if (!item || !(flags & win::TVHT_ONITEMICON) || !tree_.ItemHasChildren(item)) return;
    tree_.Expand(item, win::TVE_TOGGLE);
    const bool expanded = (tree_.GetItemState(item, win::TVIS_EXPANDED) & win::TVIS_EXPANDED) != 0;
    const int image = expanded ? kOpenGroupImage : kClosedGroupImage;
    // Set here as well, so the picture is right without relying on the control to report an
    // expansion made by code. The result 1 below then stops the control's own handling of the
    // click.
    tree_.SetItemImage(item, image, image);
    *result = 1;
  });
  MapMessage(WM_START_BOOT_TIMER, [this](WPARAM, LPARAM) -> LRESULT {
    // 900000 ms: the boot balloon comes back every 15 minutes until its list has been taken.
    SetTimer(kBootTimer, kBootBalloonRepeat);
    return 0;
  });
  MapMessage(WM_TO_TRAY, [this](WPARAM, LPARAM) -> LRESULT {
    ShowWindow(win::SW_MINIMIZE);
    ShowWindow(win::SW_HIDE);
    return 0;
  });
  MapMessage(WM_QUERYOPEN, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // The status is read before the window opens, so that it does not appear with old contents,
    // and the timer changes to the faster rate.
    RefreshStatus(1);
    SetTimer(kRefreshTimer, kShownRefresh);
    UpdateTrayIcon(0);
    return DefWindowProc(WM_QUERYOPEN, wparam, lparam);
  });
  // RegisterWindowMessageW gives 0 on failure, and 0 must not be mapped. The message itself
  // arrives when the shell has restarted and lost its tray icons, so the icon is added again.
  if (taskbar_created_)
    MapMessage(taskbar_created_, [this](WPARAM, LPARAM) -> LRESULT {
      UpdateTrayIcon(0);
      return 0;
    });
  if (first_relay_)
    MapMessage(first_relay_, [this](WPARAM, LPARAM) -> LRESULT {
      if (Dialogs().first_relay) Dialogs().first_relay(m_hWnd);
      return 0;
    });
  MapMessage(WM_TREE_TIP, [this](WPARAM index, LPARAM request) -> LRESULT {
    // The index is the item's position in panels_. Groups carry -1, which is far above the size as
    // an unsigned number, so they fall out here along with the fixed panels.
    if (index >= panels_.size() || panels_[index].kind != kModuleInTree || !request) return 0;
    const std::u16string name = static_cast<CModulePanel*>(panels_[index].panel)->DisplayName();
    auto* header = reinterpret_cast<win::NMHDR*>(request);
    // The tooltip may ask in narrow or wide form. Both answers are written to the request's own
    // szText, so no buffer has to outlive this call.
    if (header->code == TTN_GETDISPINFOA) {
      auto* info = reinterpret_cast<NMTTDISPINFOA*>(request);
      WideToAnsi(name.c_str(), info->szText, static_cast<int>(sizeof(info->szText)));
      info->lpszText = info->szText;
    } else {
      auto* info = reinterpret_cast<win::NMTTDISPINFOW*>(request);
      CopyString(info->szText, name.c_str(), 80);
      info->lpszText = info->szText;
    }
    return 0;
  });
  MapMessage(win::WM_DESTROY, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // Done while the window handle is still valid, because the shell identifies the icon by window
    // and number.
    SetTrayIcon(m_hWnd, win::NIM_DELETE, WM_TRAY_CALLBACK, 0, 0, nullptr);
    StopRaiseWatcher();
    return DefWindowProc(win::WM_DESTROY, wparam, lparam);
  });
  MapMessage(win::WM_TIMER, [this](WPARAM id, LPARAM lparam) -> LRESULT {
    if (id == kRefreshTimer) {
      RefreshStatus(0);
    } else if (id == kBootTimer) {
      // QueueBalloon takes the same lock again, which works because the mutex is recursive.
      // Holding it here keeps the list from being taken between the test and the balloon.
      std::lock_guard<std::recursive_mutex> hold(lock_);
      if (has_boot_list_)
        QueueBalloon(ConsoleString(532).c_str(), ConsoleString(534).c_str(), win::MB_ICONWARNING, 30000,
                     kBalloonBootInfections);
    } else {
      return DefWindowProc(win::WM_TIMER, id, lparam);
    }
    return 0;
  });
}

// ---- Start-up -------------------------------------------------------------------------

BOOL CMainWnd::OnInitDialog() {
  CDockDlg::OnInitDialog();
  InitSettingsLock();
  tree_.ShowScrollBar(win::SB_VERT, FALSE);

  // Must come before the service is greeted or a tray icon is made, so that a second start leaves
  // no trace. The value -1 ends this start without raising the other window.
  const HWND other = CheckSingleInstance(m_hWnd);
  if (other) {
    // Window handles are the process's own: the first instance is asked
    // through the raise event instead, which its watcher turns into a click
    // of its tray icon.
    if (other != static_cast<HWND>(-1)) {
      if (win::HANDLE raise = win::OpenEventW(win::EVENT_MODIFY_STATE, FALSE, kInstanceRaiseEventName)) {
        win::SetEvent(raise);
        win::CloseHandle(raise);
      }
    }
    EndDialog(win::IDCANCEL);
    return TRUE;
  }
  StartRaiseWatcher();

  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupMessages, 1);
  CentreOnDesktop();
  PlaceBySkin();

  HWND splash = 0;
  if (!common.DontShowSplash && Dialogs().create_splash) splash = Dialogs().create_splash(m_hWnd);
  const DWORD splash_start = win::GetTickCount();
  // Used on both the failing and the normal way out. Clearing the handle makes a second call do
  // nothing.
  auto end_splash = [&] {
    if (splash) win::DestroyWindow(splash);
    splash = 0;
  };

  // Placed by the skin's sizes when it has them; else it stays centred.
  SendMessage(WM_SETICON, 1, static_cast<LPARAM>(app_icon_));
  SendMessage(WM_SETICON, 0, static_cast<LPARAM>(app_icon_));

  // Nothing below works without the service, so a failed greeting ends the program. The splash is
  // removed here because the normal end of start-up is not reached.
  if (!link_.Open() || !Handshake()) {
    win::MessageBoxW(m_hWnd, ConsoleString(403).c_str(), nullptr, win::MB_ICONWARNING);
    end_splash();
    EndDialog(win::IDCANCEL);
    return TRUE;
  }
  // Taken before the panels are built: a change made by the service while the tree is being filled
  // then differs from these values and is picked up by the first refresh.
  link_.ReadCounter(offsetof(KernelSharedArea, notification_counter), &last_notification_);
  link_.ReadCounter(offsetof(KernelSharedArea, instance_counter), &last_instance_);
  link_.ReadCounter(offsetof(KernelSharedArea, status_counter), &last_status_);
  last_slot_count_ = link_.SlotCount();

  FetchNoticeFormatDefaults();

  const VersionBlock version = link_.ReadVersion();
  if (splash && version.build && Dialogs().set_splash_version) {
    std::u16string text(version.version, std::min(kVersionChars, std::u16string(version.version).size()));
    // Drops an addition in brackets: a text such as "5.0 (x)" is shown as "5.0". The build number
    // has a line of its own.
    const std::size_t cut = text.find(u" (");
    if (cut != std::u16string::npos) text.resize(cut);
    afx::CString build;
    build.Format(ConsoleString(476).c_str(), version.build);
    Dialogs().set_splash_version(splash, Format(475, text), build.GetString());
  }
  if (version.build) {
    const int age = DatabaseAgeCheck(version.database_date, version.outdated_date);
    const int message = DatabaseAgeMessageId(age);
    // Only these two results of the age check bring up a warning; it closes by itself after the
    // configured time, so an unattended start goes on.
    if (age == 1 || age == 2) {
      TimedMessageBox(m_hWnd, ConsoleString(message).c_str(), ConsoleString(440).c_str(), win::MB_ICONWARNING,
                      win::IDOK, static_cast<int>(kernel.MessageBoxTimeout), ConsoleString(482).c_str());
    }
  }

  BuildPanelTree();
  silent_mode_ = common.SilentMode != 0;
  // Must follow BuildPanelTree, as it hands the look to the panels that exist. Module panels shown
  // later get theirs in UpdateModuleState, which checks startup_finished_ for that.
  SetGraphicMode(common.GraphicMode != 0);
  startup_finished_ = true;

  if (splash) {
    // The splash stays for at least 5 seconds: if start-up took 3200 ms, another 1800 ms are
    // waited, with messages still handled.
    const DWORD spent = win::GetTickCount() - splash_start;
    if (spent < kSplashMinimum) SleepWithMessages(kSplashMinimum - spent);
  }
  UpdateTrayIcon(0);
  // Posted and not called, so the window goes to the tray only after the dialog has finished its
  // own start.
  PostMessage(WM_TO_TRAY);
  if (first_relay_)
    PostMessage(first_relay_);
  else if (Dialogs().first_relay)
    Dialogs().first_relay(m_hWnd);
  end_splash();
  return TRUE;
}

// The main window has no owner: it is centred on the desktop.
void CMainWnd::CentreOnDesktop() { console::CentreOnDesktop(m_hWnd); }

// The graphic mode is not set yet at start-up, so the skin places the
// window: the main window and its docked panel side by side centred on
// the desktop, by the sizes of their layouts. Without either layout the
// window stays centred; its size does not change.
void CMainWnd::PlaceBySkin() {
  SkinLayoutRecord main_layout, panel_layout;
  if (!LoadSkinLayout(kMainLayoutId, &main_layout) || !LoadSkinLayout(kDockedLayoutId, &panel_layout)) return;
  win::RECT own{};
  GetWindowRect(&own);
  const LONG desktop_width = win::GetSystemMetrics(win::SM_CXSCREEN);
  const LONG desktop_height = win::GetSystemMetrics(win::SM_CYSCREEN);
  // The difference is taken from the present position and added to it again below, so the result
  // does not depend on where the window stood. On a desktop 1024 wide with layouts of 500 and 300
  // the left edge lands at (1024 - 300 - 500) / 2 = 112.
  const LONG dx = (desktop_width - panel_layout.head.width - main_layout.head.width) / 2 - own.left;
  const LONG dy = (desktop_height - main_layout.head.height) / 2 - own.top;
  MoveWindow(own.left + dx, own.top + dy, own.right - own.left, own.bottom - own.top, FALSE);
}

bool CMainWnd::Handshake() {
  // Repeats only when the program is told to wait for the service. An answer ends the loop even if
  // it is a refusal; only a failed call is tried again. The pause comes before the second and
  // later attempts, so a running service costs no delay.
  const DWORD tries = wait_service_ ? kHelloTries : 1;
  for (DWORD attempt = 0; attempt < tries; ++attempt) {
    if (attempt) SleepWithMessages(kHelloPause);
    std::uint32_t accepted = 0;
    if (link_.Hello(&accepted) == 0) {
      if (accepted) link_.Regained();
      return accepted != 0;
    }
  }
  return false;
}

void CMainWnd::FetchNoticeFormatDefaults() {
  const std::u16string virus = link_.NoticeFormat(kNoticeVirus);
  const std::u16string error = link_.NoticeFormat(kNoticeError);
  SetNoticeFormatDefaults(virus.c_str(), error.c_str());
}

void CMainWnd::BuildPanelTree() {
  int cx = 18, cy = 18;
  // One icon is loaded just to learn its size, which then holds for the whole list; 18 by 18 is
  // used when it does not load.
  if (win::HICON probe = win::LoadIconW(0, win::MAKEINTRESOURCEW(23002))) {
    win::GetIconSize(probe, &cx, &cy);
    win::DestroyIcon(probe);
  }
  const bool few_colours = DisplayColorDepth() < 16;
  images_ = win::ImageList_Create(cx, cy, (few_colours ? win::ILC_COLOR4 : win::ILC_COLOR16) | win::ILC_MASK, 10, 10);
  for (UINT id : kTreeIcons) {
    win::HICON icon = few_colours ? LoadIconAtDepth(id, cx, cy, 4)
                                  : win::LoadIconSized(0, win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)), cx, cy);
    win::ImageList_AddIcon(images_, icon);
    if (icon) win::DestroyIcon(icon);
  }
  tree_.SetImageList(images_, win::TVSIL_NORMAL);

  struct Group {
    int text;
    bool expanded;
  } const groups[4] = {{102, true}, {103, true}, {104, false}, {105, false}};
  for (int i = 0; i < 4; ++i) {
    const int image = groups[i].expanded ? kOpenGroupImage : kClosedGroupImage;
    const std::u16string text = ConsoleString(groups[i].text);
    win::TVINSERTSTRUCTW insert{};
    insert.hParent = win::TVI_ROOT;
    insert.hInsertAfter = win::TVI_LAST;
    insert.item.mask = win::TVIF_TEXT | win::TVIF_IMAGE | win::TVIF_SELECTEDIMAGE | win::TVIF_CHILDREN | win::TVIF_PARAM;
    insert.item.pszText = const_cast<char16_t*>(text.c_str());
    insert.item.iImage = insert.item.iSelectedImage = image;
    insert.item.cChildren = 1;
    // Marks a group: ShowSelectedPanel sees a negative index and shows no panel.
    insert.item.lParam = -1;
    groups_[i] = tree_.InsertItem(&insert);
  }

  // The first two entries must remain the event log and the threat log, because LogWastePercent
  // takes fixed_panels_[0] and [1] for them. The last number is the index in `groups`.
  struct Fixed {
    UINT dialog;
    int text;
    int image;
    int group;
  } const fixed[] = {{134, 106, kLogImage, 2},          {198, 330, kLogImage, 2},         {229, 444, kLogImage, 2},
                     {228, 442, kQuarantineImage, 3},   {207, 407, kSchedulerImage, 3},  {154, 113, kInformationImage, 3},
                     {155, 124, kParametersImage, 3}};
  for (const Fixed& f : fixed) {
    std::unique_ptr<CPanelBase> panel = MakeFixedPanel(f.dialog);
    if (auto* scheduler = dynamic_cast<CSchedulerPanel*>(panel.get()))
      scheduler->set_wizard([this](SchedulerTask* task) { return RunTaskWizard(*this, task); });
    panel->CreatePanel(this);
    // The tree item stores this position, so it is taken before the record is appended. Records
    // must never be removed or reordered, or the items would point to other panels.
    const std::size_t index = panels_.size();
    const std::u16string text = ConsoleString(f.text);
    win::HTREEITEM item = tree_.InsertItem(win::TVIF_TEXT | win::TVIF_IMAGE | win::TVIF_SELECTEDIMAGE | win::TVIF_PARAM,
                                           text.c_str(), f.image, f.image, 0, 0, static_cast<LPARAM>(index),
                                           groups_[f.group], win::TVI_LAST);
    // The record keeps a plain pointer. It stays valid when the owner is moved into fixed_panels_
    // on the next line, since the object itself does not move.
    panels_.push_back({kFixedPanel, item, 0, panel.get()});
    fixed_panels_.push_back(std::move(panel));
  }
  tree_.Expand(groups_[0], win::TVE_EXPAND);
  tree_.Expand(groups_[1], win::TVE_EXPAND);
  EnumModules(false);
}

// Makes a panel for each module found in the registry. The first run also adds the control
// centre's own; a later one skips ids that already have a panel, so it only adds and never
// removes.
void CMainWnd::EnumModules(bool again) {
  if (!again) AddModulePanel(kControlCentreModuleId, nullptr, u"", 0);
  RegistryKey modules;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kModulesKey, 0, win::KEY_READ, modules.out()) != 0) return;
  for (DWORD index = 0;; ++index) {
    char16_t name[261];
    // Reset on each pass, because the call replaces the buffer's size with the length of the name.
    DWORD name_length = 261;
    if (win::RegEnumKeyExW(modules.get(), index, name, &name_length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    RegistryKey key;
    if (win::RegOpenKeyExW(modules.get(), name, 0, win::KEY_READ, key.out()) != 0) continue;
    DWORD id = 0, group = 0;
    // A key without an ID cannot be matched to a module and is passed over. A missing group stays
    // 0, which GroupTreeItem puts under the first group.
    if (!ReadRegistryDword(key.get(), u"ID", &id)) continue;
    ReadRegistryDword(key.get(), u"Group", &group);
    if (again && FindPanel(id)) continue;
    char16_t ui_file[261] = {};
    const bool has_ui = ReadRegistryString(key.get(), u"StandardUI", ui_file, 261) && ui_file[0];
    // A plug-in that cannot be bound does not cost the module its panel: it is made a second time
    // without one.
    if (!has_ui || !AddModulePanel(id, ui_file, name, group)) AddModulePanel(id, nullptr, name, group);
  }
}

void CMainWnd::ReEnumerateModules() { EnumModules(true); }

// Gives 0 only when the plug-in cannot be bound, which tells EnumModules to try without it. A
// panel window that cannot be created gives 1, so that case is not tried again there.
int CMainWnd::AddModulePanel(DWORD module_id, const char16_t* ui_file, const std::u16string& key_name, DWORD group) {
  auto panel = std::make_unique<CModulePanel>(module_id, key_name, group);
  const bool own = module_id == kControlCentreModuleId;
  if (panel->BindUiPlugin(ui_file, own ? &own_task_type_ : nullptr, images_) != 0) return 0;
  if (!panel->CreatePanel(this)) return 1;
  CModulePanel* made = panel.get();
  // The panel joins the list outside the tree. UpdateModuleState below looks it up there and
  // inserts the tree item if the module's state calls for one.
  panels_.push_back({kModuleOutOfTree, 0, 0, made});
  module_panels_.push_back(std::move(panel));
  {
    // From here on other threads can find the panel, so it is published only once its window
    // exists.
    std::lock_guard<std::mutex> hold(names_lock_);
    module_names_[module_id] = made->DisplayName();
    module_panel_map_[module_id] = made;
  }
  // The plug-in is told its windows before its status is first read.
  const std::uint32_t windows[2] = {made->m_hWnd, m_hWnd};
  DWORD length = 0;
  made->CallPluginIoctl(UI_SET_WINDOWS, windows, sizeof(windows), nullptr, &length, nullptr);
  made->RefreshModuleStatus();
  UpdateModuleState(made, 1);
  return 1;
}

// Reads the locked map and not panels_, which has no lock and belongs to the window's thread. The
// lock covers only the search, not the use of the panel.
CModulePanel* CMainWnd::FindPanelAnyThread(DWORD module_id) {
  std::lock_guard<std::mutex> hold(names_lock_);
  auto found = module_panel_map_.find(module_id);
  return found == module_panel_map_.end() ? nullptr : found->second;
}

DWORD CMainWnd::RelayCall(DWORD module_id, DWORD code, const void* data, DWORD length, void* reply,
                          DWORD* reply_length, DWORD* value) {
  // Interface and private codes go to the module's plug-in in this process; the rest are handled
  // as host calls on the module's behalf.
  if (IsUiCode(code) || IsPrivateCode(code)) {
    CModulePanel* panel = FindPanelAnyThread(module_id);
    if (!panel) return kStatusBadArgument;
    return panel->CallPluginIoctl(code, data, length, reply, reply_length, value);
  }
  return HostCall(HostCallOrigin::kRelayed, module_id, 0, code, data, length, reply, reply_length, value);
}

bool CMainWnd::HasModulePanel(DWORD module_id) {
  std::lock_guard<std::mutex> hold(names_lock_);
  return module_names_.count(module_id) != 0;
}

// For the window's thread; other threads use FindPanelAnyThread.
CModulePanel* CMainWnd::FindPanel(DWORD module_id) {
  PanelRecord* record = FindPanelRecord(module_id);
  return record ? static_cast<CModulePanel*>(record->panel) : nullptr;
}

PanelRecord* CMainWnd::FindPanelRecord(DWORD module_id) {
  for (PanelRecord& record : panels_)
    if ((record.kind == kModuleInTree || record.kind == kModuleOutOfTree) &&
        static_cast<CModulePanel*>(record.panel)->module_id() == module_id)
      return &record;
  return nullptr;
}

// Brings a module's tree entry in line with its state. State 3 takes the entry out, state 0 keeps
// an existing entry but shows no page for it, and other states put a missing entry in. Bit 1 of
// the flags asks for this part; the panel itself is updated in either case.
void CMainWnd::UpdateModuleState(CModulePanel* panel, DWORD flags) {
  if (!panel) return;
  if (flags & 1) {
    const DWORD state = panel->ReadState(link_);
    const int image = panel->StateImage();
    std::size_t index = 0;
    for (; index < panels_.size() && panels_[index].panel != panel; ++index) {
    }
    if (index < panels_.size()) {
      PanelRecord& record = panels_[index];
      if (record.kind == kModuleInTree) {
        if (state == 3) {
          // The page is put away before its item is deleted, so no panel stays docked without an
          // entry in the tree.
          if (shown_panel() == panel) ShowPanel(nullptr);
          tree_.DeleteItem(record.item);
          record.item = 0;
          record.kind = kModuleOutOfTree;
        } else {
          tree_.SetItemImage(record.item, image, image);
        }
      } else if (record.kind == kModuleOutOfTree && state != 0 && state != 3 && !record.item) {
        // During start-up this is left to SetGraphicMode, which runs over all panels at the end. A
        // module that appears later would otherwise keep the plain look.
        if (startup_finished_) panel->SetGraphicMode(graphic_mode_ == 1, nullptr);
        InsertModuleTreeItem(record, index);
      }
      record.module_state = state;
      if (state == 0 && shown_panel() == panel) ShowPanel(nullptr);
    }
  }
  panel->UpdateModulePanel(flags);
}

win::HTREEITEM CMainWnd::GroupTreeItem(DWORD group) {
  if (group == 1) return groups_[1];
  if (group != 2) return groups_[0];
  // The group for plug-ins is made when the first one needs it, so the tree shows no empty group.
  // It is inserted right behind the first group.
  if (!plugins_group_) {
    const std::u16string text = ConsoleString(131);
    win::TVINSERTSTRUCTW insert{};
    insert.hParent = win::TVI_ROOT;
    insert.hInsertAfter = groups_[0];
    insert.item.mask = win::TVIF_TEXT | win::TVIF_IMAGE | win::TVIF_SELECTEDIMAGE | win::TVIF_CHILDREN | win::TVIF_PARAM;
    insert.item.pszText = const_cast<char16_t*>(text.c_str());
    insert.item.iImage = insert.item.iSelectedImage = kOpenGroupImage;
    insert.item.cChildren = 1;
    insert.item.lParam = -1;
    plugins_group_ = tree_.InsertItem(&insert);
  }
  return plugins_group_;
}

void CMainWnd::InsertModuleTreeItem(PanelRecord& record, std::size_t index) {
  // The kind changes together with the item: FindPanelRecord accepts both module kinds, but the
  // end-of-session question, the tooltips and ShowSelectedPanel look only at modules in the tree.
  record.kind = kModuleInTree;
  auto* panel = static_cast<CModulePanel*>(record.panel);
  const win::HTREEITEM parent = GroupTreeItem(panel->group());
  const std::u16string name = panel->DisplayName();
  const int image = panel->StateImage();
  record.item = tree_.InsertItem(win::TVIF_TEXT | win::TVIF_IMAGE | win::TVIF_SELECTEDIMAGE | win::TVIF_PARAM,
                                 name.c_str(), image, image, 0, 0, static_cast<LPARAM>(index), parent, win::TVI_LAST);
  tree_.Expand(parent, win::TVE_EXPAND);
}

void CMainWnd::ShowSelectedPanel() {
  const win::HTREEITEM item = tree_.GetSelectedItem();
  const auto index = item ? static_cast<std::intptr_t>(tree_.GetItemData(item)) : -1;
  // Covers no selection, the groups with their -1, and a position outside the list.
  if (index < 0 || static_cast<std::size_t>(index) >= panels_.size()) {
    ShowPanel(nullptr);
    return;
  }
  const PanelRecord& record = panels_[index];
  if (record.kind == kFixedPanel || (record.kind == kModuleInTree && record.module_state != 0))
    ShowPanel(record.panel);
  else
    ShowPanel(nullptr);
}

bool CMainWnd::SetGraphicMode(bool skinned) {
  // The skin needs at least 16 bits of colour; with less the request is treated as one for the
  // plain look and does not fail.
  if (skinned && (DisplayColorDepth() < 16 || !SkinnedLookPossible())) skinned = false;
  const int mode = skinned ? 1 : 0;
  if (mode == graphic_mode_) return true;
  bool in_force = false;
  // Either the whole skin takes effect or none of it: if a bitmap or the layout is missing,
  // in_force stays false and the plain branch below runs.
  if (skinned && LoadSkinBitmaps()) {
    SetCaptionText(1, skinned_caption_);
    in_force = ApplySkinLayout(kMainLayoutId);
    if (!in_force) FreeSkinBitmaps();
  }
  // These three buttons belong to the skin's drawn frame, so they are hidden in the plain look.
  for (UINT id : {kMinimiseId, kMaximiseId, kCloseId})
    if (CWnd* button = GetDlgItem(static_cast<int>(id))) button->ShowWindow(in_force ? win::SW_SHOW : win::SW_HIDE);
  if (in_force) {
    SkinDialogButtons(true, kMainButtons);
    tree_.SetBkColor(SkinColour(kSkinBackground) & 0xFFFFFF);
    tree_.SetTextColor(SkinColour(kSkinText) & 0xFFFFFF);
  } else {
    SkinDialogButtons(false, kMainButtons);
    RemoveSkinLayout(kSkinAllFeatures);
    ApplySkinLayoutResource(kPlainLayoutId, kSkinAllFeatures);
    tree_.SetBkColor(win::GetSysColor(win::COLOR_WINDOW));
    tree_.SetTextColor(win::GetSysColor(win::COLOR_WINDOWTEXT));
  }
  for (PanelRecord& record : panels_)
    record.panel->SetGraphicMode(in_force, record.kind == kFixedPanel ? skin_bitmaps() : nullptr);
  DockPanel();
  // Freed only now: when leaving the skinned look, the window and its panels use these bitmaps
  // until they have been switched over above.
  if (!in_force) FreeSkinBitmaps();
  // Records the look that was reached and not the one requested. After a failed skin the mode is
  // 0, so the next request for the skin is tried again.
  graphic_mode_ = in_force ? 1 : 0;
  Invalidate();
  return true;
}

bool CMainWnd::LoadSkinBitmaps() {
  FreeSkinBitmaps();
  for (int i = 0; i < 8; ++i) {
    skin_bitmaps_[i] = LoadResourceImage(kGifImage | kFrameBitmapIds[i], win::LR_CREATEDIBSECTION);
    if (!skin_bitmaps_[i]) {
      // The frame needs all eight pictures, so the ones already loaded are given back when one is
      // missing.
      FreeSkinBitmaps();
      return false;
    }
  }
  return true;
}

void CMainWnd::FreeSkinBitmaps() {
  for (win::HBITMAP& bitmap : skin_bitmaps_) {
    if (bitmap) win::DeleteObject(bitmap);
    // Cleared, so the function can be called again without deleting a bitmap twice.
    bitmap = 0;
  }
}

// Only while the skin gives colours: the skin's selected or normal pair
// for each item.
LRESULT CMainWnd::OnTreeCustomDraw(win::NMHDR* header) {
  if (!(GetSkinFlags() & kSkinColours)) return win::CDRF_DODEFAULT;
  auto* draw = reinterpret_cast<win::NMTVCUSTOMDRAW*>(header);
  // The control sends the item stage only if it is asked for at the start of the painting.
  if (draw->nmcd.dwDrawStage == win::CDDS_PREPAINT) return win::CDRF_NOTIFYITEMDRAW;
  if (draw->nmcd.dwDrawStage == win::CDDS_ITEMPREPAINT) {
    const bool selected = (draw->nmcd.uItemState & win::CDIS_SELECTED) != 0;
    draw->clrText = SkinColour(selected ? 3 : kSkinText) & 0xFFFFFF;
    draw->clrTextBk = SkinColour(selected ? 2 : kSkinBackground) & 0xFFFFFF;
    return win::CDRF_NEWFONT;
  }
  return win::CDRF_DODEFAULT;
}

// ---- Refresh -----------------------------------------------------------------------

void CMainWnd::RefreshStatus(int force) {
  // Keeps unforced refreshes at least 250 ms apart. The unsigned subtraction stays right when the
  // tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32.
  if (!force && win::GetTickCount() - last_refresh_ < kRefreshSpacing) return;
  // The messages sent below can lead back here, for example through a dialog's message loop; the
  // inner call then leaves the work to the outer one.
  if (refreshing_) return;
  refreshing_ = true;
  bool forced = force != 0;
  DWORD value = 0;
  if (link_.ReadCounter(offsetof(KernelSharedArea, notification_counter), &value) && value != last_notification_) {
    UpdateTrayIcon(1);
    last_notification_ = value;
  }
  if (link_.ReadCounter(offsetof(KernelSharedArea, status_counter), &value) && value != last_status_) {
    last_status_ = value;
    forced = true;
  }
  if (link_.ReadCounter(offsetof(KernelSharedArea, instance_counter), &value) && value != last_instance_) {
    // The service started again: hello, and everything read anew.
    last_instance_ = value;
    std::uint32_t accepted = 0;
    if (link_.Hello(&accepted) == 0 && accepted) {
      link_.Regained();
      forced = true;
      // No real slot count is expected to equal this, so the comparison further down finds a
      // difference and the modules are listed again.
      last_slot_count_ = ~0u;
      // A new service counts its slots' changes anew.
      for (auto& panel : module_panels_) panel->ForgetSlot();
    } else {
      link_.ReportLost();
    }
  }
  // A hidden window stops here, but the counters above have been checked, so the tray icon and a
  // restarted service are still followed.
  if (!IsWindowVisible() && !forced) {
    refreshing_ = false;
    return;
  }
  // The old value is compared, so after a reset the calls see 0 to 100 and the one that sees 101,
  // the 102nd, does the full round. At one call every 500 ms that is about 51 seconds.
  if (refresh_cycle_++ > kFullCycle || forced) {
    refresh_cycle_ = 0;
    for (PanelRecord& record : panels_) record.panel->SendMessage(WM_PANEL_REFRESH, 0, 0);
    const DWORD slots = link_.SlotCount();
    // Modules are searched for only when the number of slots has changed, which spares the
    // registry in an ordinary round.
    if (slots != last_slot_count_) {
      ReEnumerateModules();
      last_slot_count_ = slots;
    }
  }
  if (shown_panel()) shown_panel()->SendMessage(WM_PANEL_REFRESH, 1, 0);
  last_refresh_ = win::GetTickCount();
  refreshing_ = false;
}

void CMainWnd::OnShowWindow(bool shown) {
  if (shown) {
    RefreshStatus(1);
    SetTimer(kRefreshTimer, kShownRefresh);
    UpdateTrayIcon(0);
  } else {
    // Nobody is watching a hidden window, so the timer drops from 500 to 5000 ms. The settings are
    // locked again, so whoever opens the window next has to unlock them.
    SetTimer(kRefreshTimer, kHiddenRefresh);
    RelockSettings();
  }
}

// ---- Tray and balloons ----------------------------------------------------------------

void CMainWnd::UpdateTrayIcon(int modify) {
  std::u16string tip = ConsoleString(483);
  const VersionBlock version = link_.ReadVersion();
  const std::u16string text(version.version, std::min(kVersionChars, std::u16string(version.version).size()));
  if (!text.empty()) tip += Format(553, text);
  const std::u16string notification = link_.NotificationText();
  UINT icon_id = 337;
  if (!notification.empty()) {
    tip += ConsoleString(521) + notification;
    icon_id = 434;
  }
  // The tray's tip field holds 128 characters with the terminator. The notification stands last,
  // so it is the part that gets cut.
  if (tip.size() > kTipChars) tip.resize(kTipChars);
  win::HICON icon = win::LoadIconSized(0, win::MAKEINTRESOURCEW(static_cast<win::WORD>(icon_id)), 16, 16);
  // The icon may not be there yet (added later by the shell's restart).
  if (!SetTrayIcon(m_hWnd, modify ? win::NIM_MODIFY : win::NIM_ADD, WM_TRAY_CALLBACK, 0, icon, tip.c_str()) && !modify)
    SetTrayIcon(m_hWnd, win::NIM_MODIFY, WM_TRAY_CALLBACK, 0, icon, tip.c_str());
  if (icon) win::DestroyIcon(icon);
}

// The balloon hangs on the existing tray icon, number 0, and therefore modifies it; without the
// icon the call fails. Only a balloon the shell accepted is recorded in balloon_kind_, which
// callers read as one being on the screen.
bool CMainWnd::ShowBalloon(const BalloonRecord& record) {
  win::NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = m_hWnd;
  data.uID = 0;
  data.uFlags = win::NIF_INFO;
  CutInto(data.szInfo, 256, record.text);
  CutInto(data.szInfoTitle, 64, record.title);
  data.uTimeout = record.timeout;
  data.dwInfoFlags = BalloonIcon(record.style);
  if (!win::Shell_NotifyIconW(win::NIM_MODIFY, &data)) return false;
  balloon_kind_ = static_cast<int>(record.kind);
  return true;
}

// Gives 1 when the balloon is shown or waiting, and 0 when the caller must find another way to
// tell the user. Callable from any thread, as the queue and balloon_kind_ are used under lock_.
int CMainWnd::QueueBalloon(const char16_t* text, const char16_t* title, DWORD style, DWORD timeout, DWORD kind) {
  // The shell reports a click on a balloon only from version 6.0 on, and all kinds but the plain
  // one depend on that click.
  if (shell_version_ < kShell50 || (kind != kBalloonPlain && shell_version_ < kShell60)) return 0;
  BalloonRecord record{};
  CutInto(record.text, 256, text);
  CutInto(record.title, 256, title);
  record.style = style;
  record.timeout = timeout;
  record.kind = kind;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto queued = [&] {
    return std::any_of(balloons_.begin(), balloons_.end(), [&](const BalloonRecord& b) { return SameBalloon(b, record); });
  };
  // One balloon at a time: while one is on the screen, a new one joins the queue unless an equal
  // one is waiting there. ShowTrayBalloonAfterEvent shows it later.
  if (balloon_kind_ >= 0) {
    if (!queued()) balloons_.push_back(record);
    return 1;
  }
  if (!balloons_.empty()) {
    // Older ones first: this one waits its turn.
    const bool added = !queued();
    if (added) balloons_.push_back(record);
    // Example: A waits and B arrives, so the queue is A, B. A is taken out and shown, and B stays.
    // If the shell refuses A, it goes back to the front and B is removed from the end, leaving A
    // alone as before.
    BalloonRecord oldest = balloons_.front();
    balloons_.pop_front();
    if (ShowBalloon(oldest)) return 1;
    // Nothing is lost when the shell refuses: the oldest goes back, the
    // new one out again, and the caller falls back to its own window.
    balloons_.push_front(oldest);
    if (added) balloons_.pop_back();
    return 0;
  }
  return ShowBalloon(record) ? 1 : 0;
}

void CMainWnd::ShowTrayBalloonAfterEvent() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The balloon before this one is finished, so the state is cleared even if no other follows. A
  // refused balloon goes back to the front and keeps its turn.
  balloon_kind_ = -1;
  if (balloons_.empty()) return;
  BalloonRecord oldest = balloons_.front();
  balloons_.pop_front();
  if (!ShowBalloon(oldest)) balloons_.push_front(oldest);
}

void CMainWnd::ShowWindowFromTray() {
  // The hiding code minimises first, so a window coming back from the tray normally needs
  // SW_RESTORE.
  if (GetStyle() & win::WS_MINIMIZE)
    ShowWindow(win::SW_RESTORE);
  else
    ShowWindow(win::SW_SHOW);
  if (shown_panel()) shown_panel()->ShowWindow(win::SW_SHOW);
  win::SetForegroundWindow(m_hWnd);
}

void CMainWnd::OnTrayCallback(LPARAM event) {
  switch (static_cast<UINT>(event)) {
    // Also reached by the raise watcher, which posts a left click when a second instance has set
    // the event.
    case win::WM_LBUTTONDOWN:
    case win::WM_RBUTTONDOWN:
      ShowWindowFromTray();
      return;
    case win::NIN_BALLOONHIDE:
    case win::NIN_BALLOONTIMEOUT:
      break;
    case win::NIN_BALLOONUSERCLICK: {
      int kind = -1;
      {
        // The kind is copied under the lock and the dialogs run without it; otherwise threads that
        // want to queue a balloon would wait until the user closes the dialog.
        std::lock_guard<std::recursive_mutex> hold(lock_);
        kind = balloon_kind_;
      }
      if (kind == static_cast<int>(kBalloonSamples)) {
        ShowSampleApproval();
      } else if (kind == static_cast<int>(kBalloonBootInfections)) {
        std::vector<std::uint8_t> list;
        bool stored = false;
        {
          std::lock_guard<std::recursive_mutex> hold(lock_);
          // List and flag are taken together, so the same findings are not shown twice, and the
          // repeat timer has nothing left to announce.
          list.swap(boot_list_);
          stored = has_boot_list_;
          has_boot_list_ = false;
        }
        KillTimer(kBootTimer);
        if (stored && Dialogs().show_boot_infections)
          Dialogs().show_boot_infections(m_hWnd, list.data(), static_cast<DWORD>(list.size()));
      }
      break;
    }
    default:
      return;
  }
  // Comes after the dialog. Until then balloon_kind_ still counts as occupied, so balloons that
  // arrive meanwhile wait in the queue.
  ShowTrayBalloonAfterEvent();
}

int CMainWnd::balloon_on_screen() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return balloon_kind_;
}

std::size_t CMainWnd::queued_balloons() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return balloons_.size();
}

bool CMainWnd::has_boot_list() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return has_boot_list_;
}

void CMainWnd::OnBootInfections(const void* data, DWORD length) {
  // Held from queuing the balloon until the list is stored, so a quick click cannot find the
  // balloon without its list. QueueBalloon locks again inside, which the recursive mutex allows.
  std::unique_lock<std::recursive_mutex> hold(lock_);
  if (QueueBalloon(ConsoleString(532).c_str(), ConsoleString(534).c_str(), win::MB_ICONWARNING, 30000,
                   kBalloonBootInfections)) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    boot_list_.assign(bytes, bytes + length);
    has_boot_list_ = true;
    hold.unlock();
    // Timers belong to the window's thread; this may be a transport's.
    PostMessage(WM_START_BOOT_TIMER);
    return;
  }
  hold.unlock();
  // No balloon was possible, so the findings are shown directly. The lock has been released, as
  // the dialog may stay open for long.
  if (Dialogs().show_boot_infections) Dialogs().show_boot_infections(m_hWnd, data, length);
}

// ---- The service's messages ------------------------------------------------------------

DWORD CMainWnd::ShowModuleEvent(const std::uint8_t* block, DWORD length, const ModuleEventDescriptor& descriptor,
                                std::uint32_t* answer) {
  // Searched through the locked map, since service messages may arrive on a thread other than the
  // window's.
  CModulePanel* panel = FindPanelAnyThread(descriptor.module_id);
  if (!panel) return 9;
  return panel->ShowModuleEvent(block, length, descriptor, answer);
}

// Shows a module's message and, unless told otherwise, passes it on to the service. The result is
// the user's choice, or default_answer when nothing was asked: the message was shown before,
// silent mode held it back, or a balloon was enough.
DWORD CMainWnd::ShowModuleMessage(DWORD module_id, const char16_t* text, DWORD style, DWORD default_answer,
                                  DWORD sender, DWORD flags) {
  (void)sender;
  DWORD answer = default_answer;
  // The low four bits of the style are the set of buttons. Silent mode drops messages with a lone
  // OK button, where they are 0, but still shows real questions: MB_YESNO is 4.
  if (!(flags & kMessageAlreadyShown) && (!silent_mode_ || (style & 0xF) != 0)) {
    std::u16string name;
    {
      // The name comes from the locked map and not from the panel, so this part works on any
      // thread. An unknown module leaves it empty.
      std::lock_guard<std::mutex> hold(names_lock_);
      auto found = module_names_.find(module_id);
      if (found != module_names_.end()) name = found->second;
    }
    const std::u16string title = Format(523, name);
    int timeout = 0;
    std::u16string countdown;
    if (!(flags & kMessageNoTimeout)) {
      KernelSettings kernel{};
      LoadKernelSettings(&kernel, kKernelGroupMessages, 1);
      timeout = static_cast<int>(kernel.MessageBoxTimeout);
      countdown = ConsoleString(482);
    }
    // A balloon cannot return an answer, so it is used only where the sender says it suffices; if
    // it cannot be shown, the message box takes its place.
    if (!(flags & kMessageBalloonEnough) ||
        !QueueBalloon(text, title.c_str(), style, 10000, kBalloonPlain)) {
      answer = static_cast<DWORD>(TimedMessageBox(m_hWnd, text, title.c_str(), style | win::MB_SETFOREGROUND,
                                                  static_cast<int>(default_answer), timeout,
                                                  countdown.empty() ? nullptr : countdown.c_str()));
    }
  }
  // kMessagePassOnAnyway outweighs kMessageDoNotPassOn.
  if (!(flags & kMessageDoNotPassOn) || (flags & kMessagePassOnAnyway)) {
    ModuleMessageRequest request{kModuleMessageHeaderSize, module_id, style, default_answer,
                                 flags | kMessageAlreadyShown, {}};
    CopyString(request.text, text, kModuleMessageChars);
    link_.KernelRequest(KERNEL_MODULE_MESSAGE, &request, sizeof(request), nullptr, 0);
  }
  return answer;
}

DWORD CMainWnd::OnSamplesWaiting() {
  bool open = false;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    open = approval_open_;
  }
  // The approval is already open, so no second one is announced.
  if (open) return 1;
  if (QueueBalloon(ConsoleString(373).c_str(), ConsoleString(372).c_str(), win::MB_ICONINFORMATION, 10000,
                   kBalloonSamples))
    return 1;
  if (balloon_on_screen() < 0) {
    // No balloon: the approval runs at once, on the GUI thread.
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      // Set as if a balloon were on the screen, because the posted click below acts on this kind.
      // It also makes other balloons wait until the approval has ended.
      balloon_kind_ = static_cast<int>(kBalloonSamples);
    }
    PostMessage(WM_TRAY_CALLBACK, 0, win::NIN_BALLOONUSERCLICK);
  }
  return 0;
}

void CMainWnd::ShowSampleApproval() {
  std::vector<SuspiciousFileRecord> records;
  if (!link_.ListSuspiciousFiles(&records) || records.empty()) return;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Lets OnSamplesWaiting see that the dialog is open. The lock is not held during the dialog
    // itself.
    approval_open_ = true;
  }
  // Without an installed dialog the answer is a cancel, and nothing is approved.
  const int answer = Dialogs().approve_samples ? Dialogs().approve_samples(m_hWnd, &records) : win::IDCANCEL;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    approval_open_ = false;
  }
  if (answer != 1 && answer != 3) return;
  link_.ApproveSuspiciousFiles(records);
  // Answer 3 approves like 1 and also changes the stored setting. The service is told afterwards,
  // so that it reads the new value and not the old one.
  if (answer == 3) {
    KernelSettings kernel{};
    LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
    kernel.SampleEnable = 2;
    SaveKernelSettings(&kernel, kKernelGroupSamples);
    link_.KernelRequest(KERNEL_SETTINGS_CHANGED, nullptr, 0, nullptr, 0);
  }
}

// Gives the share of deleted records in both logs together, and 1 when it could be worked out. In
// the other cases the text stays "?" and the result is 0.
int CMainWnd::LogWastePercent(std::u16string* text) {
  *text = u"?";
  // The event log and the threat log are the first two fixed panels.
  if (fixed_panels_.size() < 2) return 0;
  DWORD all = 0, deleted = 0;
  for (int i = 0; i < 2; ++i) {
    // Sent with 1, as to a panel on show, because that is what opens the log the first time;
    // without it the counts would be missing until the user had visited the panel.
    fixed_panels_[i]->SendMessage(WM_PANEL_REFRESH, 1, 0);
    DWORD panel_all = 0, panel_deleted = 0;
    if (!fixed_panels_[i]->RecordCounts(&panel_all, &panel_deleted)) return 0;
    all += panel_all;
    deleted += panel_deleted;
  }
  // For example, 50 deleted of 200 gives 25. The product is taken in 64 bits, as 32 would overflow
  // from about 43 million records, and empty logs count as 0 instead of dividing by zero.
  const std::uint64_t percent = all ? std::uint64_t{deleted} * 100 / all : 0;
  if (percent > 100) return 0;
  afx::CString formatted;
  formatted.Format(u"%u%%", static_cast<unsigned>(percent));
  *text = formatted.GetString();
  return 1;
}

void CMainWnd::OnLinkLost() {
  // From any thread: the balloon is shown through the tray's own queue.
  const std::u16string text = ConsoleString(403);
  const std::u16string title = ConsoleString(483);
  QueueBalloon(text.c_str(), title.c_str(), win::MB_ICONWARNING, 10000, kBalloonPlain);
}

// ---- Help -------------------------------------------------------------------------------

HWND CMainWnd::ShowHelp(DWORD context, const char16_t* file, HWND owner) {
  const std::u16string folder = win::LinuxToWindowsPath(win::ProgramFolder());
  const std::u16string path = folder + u"\\" + (file ? file : u"");
  // Help windows of another file are closed first, with half a second for them to go. Paths are
  // compared without regard to case, and the first call has nothing to close.
  if (!last_help_file_.empty() && win::lstrcmpiW(last_help_file_.c_str(), path.c_str()) != 0) {
    win::HtmlHelpW(0, nullptr, win::HH_CLOSE_ALL, 0);
    SleepWithMessages(500);
  }
  last_help_file_ = path;
  return win::HtmlHelpW(owner, path.c_str(), win::HH_HELP_CONTEXT, context);
}

// ---- The second start -------------------------------------------------------------------

void CMainWnd::StartRaiseWatcher() {
  raise_event_ = win::CreateEventW(nullptr, FALSE, FALSE, kInstanceRaiseEventName);
  // Manual reset, so the stop signal stays set until the thread has seen it. The raise event above
  // resets itself, so one signal causes one click.
  stop_watch_ = win::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!raise_event_ || !stop_watch_) return;
  const HWND window = m_hWnd;
  // The thread gets copies of the handles and does not touch the object, whose fields the window's
  // thread may change.
  const win::HANDLE raise = raise_event_, stop = stop_watch_;
  raise_watcher_ = std::thread([window, raise, stop] {
    // The stop event is first because the wait reports the lowest signalled index: when both are
    // set, the thread ends. An error also leaves the loop, as only the second index continues it.
    const win::HANDLE waits[2] = {stop, raise};
    while (win::WaitForMultipleObjects(2, waits, FALSE, win::INFINITE) == win::WAIT_OBJECT_0 + 1)
      win::PostMessageW(window, WM_TRAY_CALLBACK, 0, win::WM_LBUTTONDOWN);
  });
}

// Runs from WM_DESTROY and again from the destructor. The cleared handles and the joinable test
// make the second call do nothing. The thread is joined before the handles are closed, since it is
// still waiting on them.
void CMainWnd::StopRaiseWatcher() {
  if (stop_watch_) win::SetEvent(stop_watch_);
  if (raise_watcher_.joinable()) raise_watcher_.join();
  if (raise_event_) win::CloseHandle(raise_event_);
  if (stop_watch_) win::CloseHandle(stop_watch_);
  raise_event_ = stop_watch_ = 0;
}

}  // namespace orvex::console
