/*
 * Runs the scanner's main window and ties the worker thread to it. WindowUi gathers what the
 * worker reports under a lock and posts one message; the dialog handles it on the GUI thread,
 * takes the whole batch and updates the log page, while an object prompt is sent and blocks the
 * worker until it is answered. Scan and clean buttons start, pause, resume or stop a run through
 * the controller, and the end of a run comes back as a posted message that leads to EndScan.
 * OnInitDialog measures the template once, and Layout reuses those distances at each resize.
 */
#include "scanner/app/scanner_dlg.h"

#include <algorithm>
#include <cstdio>

#include "common/system_helpers.h"
#include "common/ui/settings_lock_dlg.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/menus.h"
#include "platform/ui/system_menu.h"
#include "platform/ui/imagelist.h"
#include "scanner/app/command_line.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/relay_client.h"
#include "scanner/engine/result_list.h"

namespace orvex {

using namespace win;
using afx::CDialog;
using afx::CWnd;

namespace {

// Positions here match kTextIds one for one, and the constructor fills texts_ by the same index. A
// new entry must go at the same place in both lists, and the size of 10 must change in kTextIds,
// texts_ and the constructor's loop.
enum TextIndex { kScanText, kCleanText, kExitText, kHelpText, kStopText, kPauseText, kContinueText,
                 kScanningTitle, kCleaningTitle, kPausedTitle };
constexpr int kTextIds[10] = {183, 184, 185, 186, 187, 193, 194, 188, 195, 196};
constexpr UINT_PTR kTitleTimer = 1;
constexpr UINT kTitleTimerMs = 100;
constexpr int kStopQuestionId = 130;
constexpr int kStopCaptionId = 131;
constexpr int kProgramTitleId = 189;
constexpr int kVersionLabelId = 190;
constexpr int kAboutTextId = 101;
constexpr DWORD kAboutHelpContext = 1002;
constexpr int kSheetFrame = 1010;
constexpr int kVersionText = 1007;
constexpr int kTabControlId = 0x3020;
// Left to right: scan, clean, exit, help. Layout places them from the last index back to the
// first, so the order here is the order on screen.
constexpr int kButtons[4] = {1001, 3, 2, static_cast<int>(kIdHelp)};
constexpr UINT kWmShowQuietly = kWmApp + 9;
// Relay sub-command values for a candidate the user decided on.
constexpr std::uint32_t kSampleStateDecided = 8;

std::u16string Text(int id) { return LoadScannerString(id); }

}  // namespace

// ---- The worker's side ----------------------------------------------------------

void WindowUi::Post() {
  // Called with the lock held: one message carries everything since the last.
  if (posted_) return;
  // The flag is set only when the message was really queued. Without a window, or when posting
  // fails, the state stays stored and the next update tries again.
  if (dialog_->m_hWnd && PostMessageW(dialog_->m_hWnd, kWmWorkerState, 0, 0)) posted_ = true;
}

void WindowUi::SetControlText(int control, const WCHAR* text) {
  std::lock_guard<std::mutex> hold(lock_);
  // Texts are appended, not merged: two updates for one control are applied in order, so the later
  // one is what stays visible.
  state_.texts.emplace_back(control, text ? text : u"");
  Post();
}

void WindowUi::SetProgress(int percent) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the newest value is kept; steps that arrive before the GUI thread takes the state are
  // skipped.
  state_.percent = percent;
  Post();
}

void WindowUi::LineAdded(int index) {
  std::lock_guard<std::mutex> hold(lock_);
  (void)index;
  // The index is not stored because ApplyWorkerState calls SyncLines for each message, even with
  // an empty list of changed lines.
  Post();
}

void WindowUi::LineChanged(int index) {
  std::lock_guard<std::mutex> hold(lock_);
  state_.changed.push_back(index);
  Post();
}

WindowUi::State WindowUi::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  State taken = std::move(state_);
  // A fresh State sets percent back to -2, "unchanged". Clearing posted_ under the same lock means
  // that an update arriving after this point posts a new message instead of relying on the one
  // being handled.
  state_ = State{};
  posted_ = false;
  return taken;
}

int WindowUi::ShowMessage(const WCHAR* text, const WCHAR* caption, UINT style, int) {
  // The default answer is ignored here, since a user is there to choose.
  return MessageBoxW(dialog_->m_hWnd, text, caption, style);
}

std::uint32_t WindowUi::PromptObject(ObjectRecord* object) {
  if (!dialog_->m_hWnd) return kActionNone;
  // Sending rather than posting makes the worker wait for the answer, which also keeps the object
  // pointer valid while the GUI thread uses and changes it.
  return static_cast<std::uint32_t>(
      SendMessageW(dialog_->m_hWnd, kWmObjectPrompt, 0, reinterpret_cast<LPARAM>(object)));
}

void WindowUi::Beep(UINT type) { MessageBeep(type); }

void WindowUi::EnableMainButtons(int on) {
  if (dialog_->m_hWnd) PostMessageW(dialog_->m_hWnd, kWmEnableButtons, static_cast<WPARAM>(on), 0);
}

void WindowUi::ScanEnded(int ok) {
  // Posted, so the worker does not wait for EndScan to finish. Nonzero means the scan ran to its
  // end, zero that it was stopped.
  if (dialog_->m_hWnd) PostMessageW(dialog_->m_hWnd, ok ? kWmScanComplete : kWmScanStopped, 0, 0);
}

// ---- The dialog ---------------------------------------------------------------

CScannerDlg::CScannerDlg(CWnd* parent)
    : CDialog(kMainDialog, parent),
      ui_(this),
      controller_(&ui_),
      targets_(this),
      log_(this),
      act_(this),
      setup_(this),
      config_(this) {
  for (int i = 0; i < 10; ++i) texts_[i] = Text(kTextIds[i]);
  m_nIDHelp = kMainDialog;
  MapCommand(1001, BN_CLICKED, [this] { OnScanButton(); });
  MapCommand(3, BN_CLICKED, [this] { OnCleanButton(); });
  MapCommand(kIdHelp, BN_CLICKED, [this] { Help(0); });
  MapMessage(kWmScanStopped, [this](WPARAM, LPARAM) -> LRESULT {
    EndScan(1);
    return 0;
  });
  MapMessage(kWmScanComplete, [this](WPARAM, LPARAM) -> LRESULT {
    if (CurrentProfile().record.beep) MessageBeep(MB_ICONASTERISK);
    EndScan(0);
    return 0;
  });
  MapMessage(kWmRebootAndClose, [this](WPARAM, LPARAM) -> LRESULT {
    PromptReboot();
    EndDialog(1);
    return 0;
  });
  MapMessage(kWmAutoStart, [this](WPARAM, LPARAM) -> LRESULT {
    OnAutoStart();
    return 0;
  });
  MapMessage(kWmObjectPrompt, [this](WPARAM, LPARAM lparam) -> LRESULT {
    return static_cast<LRESULT>(OnObjectPrompt(reinterpret_cast<ObjectRecord*>(lparam)));
  });
  MapMessage(kWmWorkerState, [this](WPARAM, LPARAM) -> LRESULT {
    ApplyWorkerState();
    return 0;
  });
  MapMessage(kWmEnableButtons, [this](WPARAM wparam, LPARAM) -> LRESULT {
    for (int id : {1001, 3})
      if (CWnd* button = GetDlgItem(id)) button->EnableWindow(wparam ? TRUE : FALSE);
    return 0;
  });
  MapMessage(kWmShowQuietly, [this](WPARAM, LPARAM) -> LRESULT {
    win::ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
    return 0;
  });
  MapMessage(WM_SYSCOMMAND, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // Windows uses the low four bits of this parameter itself, so they are masked off. The About
    // command is 16 (0x10) and survives the mask; an identifier with any of those bits set would
    // never match.
    if ((wparam & 0xFFF0) == kAboutCommand) {
      Help(kAboutHelpContext);
      return 0;
    }
    return DefWindowProc(WM_SYSCOMMAND, wparam, lparam);
  });
  MapMessage(WM_SIZE, [this](WPARAM, LPARAM) -> LRESULT {
    Layout();
    return 0;
  });
  MapMessage(WM_GETMINMAXINFO, [this](WPARAM, LPARAM lparam) -> LRESULT {
    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
    // This message can arrive before OnInitDialog has computed the minimum, while it is still
    // zero; the system's own limits then stay.
    if (minimum_.cx > 0) {
      info->ptMinTrackSize.x = minimum_.cx;
      info->ptMinTrackSize.y = minimum_.cy;
    }
    return 0;
  });
  MapMessage(WM_QUERYDRAGICON, [this](WPARAM, LPARAM) -> LRESULT { return static_cast<LRESULT>(icon_); });
  MapMessage(WM_PAINT, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // Default painting applies unless the window is minimised and has an icon.
    if (!IsIconic(m_hWnd) || !icon_) return DefWindowProc(WM_PAINT, wparam, lparam);
    // Minimised: the icon in the middle of what is left of the window.
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(m_hWnd, &paint);
    if (dc) {
      RECT client{};
      GetClientRect(&client);
      // The added 1 rounds the margin up: a client width of 37 with a 32-pixel icon gives (37 - 32
      // + 1) / 2 = 3.
      const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
      const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
      DrawIcon(dc, x, y, icon_);
    }
    EndPaint(m_hWnd, &paint);
    return 0;
  });
  MapMessage(WM_ACTIVATEAPP, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (wparam && banner_.m_hWnd) banner_.Invalidate();
    if (config_.m_hWnd) config_.PostMessage(kWmActivationChanged, wparam, lparam);
    return 0;
  });
  MapMessage(WM_HELP, [this](WPARAM, LPARAM) -> LRESULT {
    Help(0);
    return TRUE;
  });
  MapMessage(WM_DESTROY, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // The timer stops first so no title update comes in while the report is written. The child
    // windows still exist at WM_DESTROY, so the report and the reboot question come before the
    // default handling.
    KillTimer(kTitleTimer);
    CWaitDlg wait;
    wait.Open(this);
    WriteReportFile([&wait](int done, int total) { wait.SetProgress(done, total); });
    wait.Close();
    PromptReboot();
    return DefWindowProc(WM_DESTROY, wparam, lparam);
  });
}

CScannerDlg::~CScannerDlg() {
  // Set only in the special edition, by ScaleForSpecialEdition; otherwise it is zero and there is
  // nothing to free.
  if (font_) DeleteObject(font_);
}

std::u16string CScannerDlg::BuildWindowTitle() const {
  std::u16string title = Text(kProgramTitleId);
  if (CurrentProfile().name[0]) title += u" - [" + std::u16string(CurrentProfile().name) + u"]";
  return title;
}

// Depends on clean_, so StartScan sets that flag before it asks for the title.
std::u16string CScannerDlg::RunTitle() const { return texts_[clean_ ? kCleaningTitle : kScanningTitle]; }

void CScannerDlg::Help(DWORD context) {
  // Zero means "whatever the user is looking at": the active page's help if this window is active,
  // the main dialog's otherwise. Other values are passed on unchanged.
  if (context == 0) {
    context = kMainDialog;
    if (GetActiveWindow() == m_hWnd)
      if (afx::CPropertyPage* page = sheet_.GetActivePage()) context = page->template_id();
  }
  OpenScannerHelp(m_hWnd, context);
}

std::intptr_t CScannerDlg::DoModal() {
  // A scheduled scan stays behind whatever the user is working in.
  if (RunOptions().scheduled) return DoModalHidden();
  return CDialog::DoModal();
}

// The pages grew by the special edition's scale when they were made, but
// the sheet placed them at their templates' size: the tab control, the
// pages and the sheet take the scaled size, below the taller tabs.
void CScannerDlg::FitSheetToScaledPages(HWND tab) {
  afx::CPropertyPage* first = sheet_.GetPage(0);
  if (!first || !first->m_hWnd) return;
  RECT page{};
  first->GetWindowRect(&page);
  // Scale of 1.6 in whole numbers: a page of 300 by 200 becomes 480 by 320.
  const LONG width = (page.right - page.left) * 16 / 10, height = (page.bottom - page.top) * 16 / 10;
  RECT place{};
  win::GetWindowRect(tab, &place);
  POINT at{place.left, place.top};
  ScreenToClient(sheet_.m_hWnd, &at);
  RECT area{0, 0, width, height};
  // With TRUE the tab control turns a page area into the outer size that holds it, tabs included;
  // the later call with FALSE goes the other way and tells where the pages start inside that size.
  SendMessageW(tab, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&area));
  const LONG tab_w = area.right - area.left, tab_h = area.bottom - area.top;
  win::MoveWindow(tab, at.x, at.y, tab_w, tab_h, FALSE);
  RECT inside{0, 0, tab_w, tab_h};
  SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&inside));
  for (int i = 0; i < sheet_.GetPageCount(); ++i)
    if (afx::CPropertyPage* each = sheet_.GetPage(i); each && each->m_hWnd)
      win::MoveWindow(each->m_hWnd, at.x + inside.left, at.y + inside.top, width, height, FALSE);
  // The tab's offset from the sheet's corner is counted twice, giving the same margin on the
  // opposite side.
  win::SetWindowPos(sheet_.m_hWnd, 0, 0, 0, tab_w + 2 * at.x, tab_h + 2 * at.y,
                    SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CScannerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const bool special = Globals().special_edition != 0;
  // Must come before the tab control is set up below, which measures and uses the font made here.
  if (special) ScaleForSpecialEdition(this, &font_);
  // 2. The system menu's About item.
  const std::u16string about = Text(kAboutTextId);
  if (!about.empty()) {
    // FALSE asks for this window's own copy of the system menu, so other windows are not affected.
    if (HMENU menu = GetSystemMenu(m_hWnd, FALSE)) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, kAboutCommand, about.c_str());
    }
  }
  icon_ = LoadIconW(afx::AfxGetResourceHandle(), MAKEINTRESOURCEW(kScannerIcon));
  SendMessage(WM_SETICON, ICON_BIG, static_cast<LPARAM>(icon_));
  SendMessage(WM_SETICON, ICON_SMALL, static_cast<LPARAM>(icon_));
  // 3.
  controller_.Open();
  // 4.
  SetWindowText(BuildWindowTitle());
  SetDlgItemText(kVersionText, Text(kVersionLabelId) + Globals().version_text);
  // 5. Every page is made once, the targets page shown last. The actions
  // page offers what the engine host allows.
  FillAllowedActions();
  sheet_.AddPage(&targets_);
  sheet_.AddPage(&log_);
  sheet_.AddPage(&act_);
  sheet_.AddPage(&setup_);
  sheet_.AddPage(&config_);
  sheet_.Create(this, WS_CHILD | WS_VISIBLE | WS_TABSTOP, WS_EX_CONTROLPARENT);
  // A page gets its window when it is first activated. Loading, saving and layout all skip pages
  // without one, so each is activated here, and counting down leaves page 0 in front.
  for (int i = sheet_.GetPageCount() - 1; i >= 0; --i) sheet_.SetActivePage(i);
  if (special) {
    // The tabs widen with the larger font.
    if (HWND tab = win::GetDlgItem(sheet_.m_hWnd, kTabControlId)) {
      SendMessageW(tab, WM_SETFONT, static_cast<WPARAM>(font_), TRUE);
      // Every tab as wide as the widest title in the larger font.
      HDC dc = GetDC(tab);
      HGDIOBJ old = SelectObject(dc, font_);
      SIZE widest{0, 0};
      const int count = static_cast<int>(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        WCHAR title[128] = {};
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = title;
        item.cchTextMax = 128;
        SendMessageW(tab, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
        SIZE size{};
        GetTextExtentPoint32W(dc, title, lstrlenW(title), &size);
        widest.cx = std::max(widest.cx, size.cx);
        widest.cy = std::max(widest.cy, size.cy);
      }
      SelectObject(dc, old);
      ReleaseDC(tab, dc);
      // Fixed width makes the control obey the size set next. A widest title of 80 by 20 pixels
      // gives tabs of 104 by 30.
      SetWindowLongW(tab, GWL_STYLE, GetWindowLongW(tab, GWL_STYLE) | TCS_FIXEDWIDTH);
      SendMessageW(tab, TCM_SETITEMSIZE, 0, MAKELPARAM(widest.cx + 24, widest.cy + 10));
      FitSheetToScaledPages(tab);
    }
  }
  // 6. The banner needs a display of 16 colours or more.
  RECT frame{};
  GetDlgItem(kSheetFrame)->GetWindowRect(&frame);
  POINT top_left{frame.left, frame.top};
  ScreenToClient(m_hWnd, &top_left);
  // A colour count of zero is accepted as well. Without a banner, banner_ has no window, and
  // Layout gives its space to the sheet.
  if (Globals().display_colours >= 16 || Globals().display_colours == 0) {
    RECT client{};
    GetClientRect(&client);
    const int height = client.bottom - client.top;
    banner_.Create(this, RECT{0, 0, height * kBannerWidth / kBannerHeight, height}, 0x7FFF);
  }
  // 7. Margins, size and texts.
  RECT sheet_rect{};
  sheet_.GetWindowRect(&sheet_rect);
  RECT client{};
  GetClientRect(&client);
  sheet_.MoveWindow(top_left.x, top_left.y, sheet_rect.right - sheet_rect.left, sheet_rect.bottom - sheet_rect.top);
  // The frame control in the template marks the sheet's top left corner. Its bottom margin is
  // filled in below, once the buttons have been measured.
  sheet_margin_ = RECT{top_left.x, top_left.y, 0, 0};
  RECT button{};
  for (int i = 0; i < 4; ++i) {
    GetDlgItem(kButtons[i])->GetWindowRect(&button);
    POINT at{button.left, button.top};
    ScreenToClient(m_hWnd, &at);
    // Distance from the client's right edge to the button's left edge, not its right one; the gap
    // and Layout calculations rely on this.
    button_right_[i] = client.right - at.x;
    button_width_[i] = button.right - button.left;
  }
  // After the loop the rectangle still holds the last button, help, so its height and top stand
  // for the whole row.
  button_height_ = button.bottom - button.top;
  // Left edges 180 and 95 pixels from the right, with the exit button 75 wide, leave a gap of 180
  // - 95 - 75 = 10. The gap is never less than 4.
  button_gap_ = std::max(button_right_[2] - button_right_[3] - button_width_[2], 4);
  // The help button's margin to the right edge, at most what the template gave.
  button_right_[3] = std::min(std::max(button_right_[3], button_width_[3] + 4), button_width_[3] + 12);
  POINT at{button.left, button.top};
  ScreenToClient(m_hWnd, &at);
  // Distance from the client's bottom up to the top of the buttons, leaving at most 12 pixels
  // below them.
  button_bottom_ = std::min<int>(client.bottom - at.y, button_height_ + 12);
  sheet_margin_.bottom = button_bottom_ + 7;
  RECT version{};
  GetDlgItem(kVersionText)->GetWindowRect(&version);
  POINT v{version.left, version.top};
  ScreenToClient(m_hWnd, &v);
  version_left_ = v.x;
  version_bottom_ = client.bottom - v.y;
  version_right_ = client.right - (v.x + version.right - version.left);
  // The window fits the sheet as it was made.
  RECT outer{};
  GetWindowRect(&outer);
  // Borders and caption: what the outer window has beyond its client area. It is added back below
  // because both the minimum and MoveWindow count the outer size.
  const int frame_w = (outer.right - outer.left) - client.right, frame_h = (outer.bottom - outer.top) - client.bottom;
  const int need_w = top_left.x + (sheet_rect.right - sheet_rect.left) + 7;
  const int need_h = top_left.y + (sheet_rect.bottom - sheet_rect.top) + sheet_margin_.bottom;
  // The larger of what the sheet needs and what the template gave. With a need of 618, a client
  // width of 504 and 16 of frame, the width is 634.
  minimum_ = SIZE{std::max<LONG>(need_w, client.right) + frame_w, std::max<LONG>(need_h, client.bottom) + frame_h};
  MoveWindow(outer.left, outer.top, minimum_.cx, minimum_.cy);
  SetDlgItemText(1001, texts_[kScanText]);
  SetDlgItemText(3, texts_[kCleanText]);
  SetDlgItemText(2, texts_[kExitText]);
  SetDlgItemText(kIdHelp, texts_[kHelpText]);
  // Called directly because MoveWindow brings a WM_SIZE only if the size really changed.
  Layout();
  // Posted, so an automatic run starts from the message loop after initialisation has returned,
  // not in the middle of it.
  PostMessage(kWmAutoStart);
  if (RunOptions().scheduled) PostMessage(kWmShowQuietly);
  return TRUE;
}

void CScannerDlg::Layout() {
  // WM_SIZE can arrive while the dialog is being created, before there is a sheet to place.
  if (!sheet_.m_hWnd) return;
  RECT client{};
  GetClientRect(&client);
  int left = sheet_margin_.left;
  if (banner_.m_hWnd) {
    const int height = client.bottom - client.top;
    // The banner fills the full height and keeps its proportions, so a taller window has a wider
    // banner and the sheet moves right to make room.
    const int width = height * kBannerWidth / kBannerHeight;
    banner_.MoveWindow(0, 0, width, height);
    left = std::max<int>(left, width + 7);
  }
  // The floor of 50 keeps the size positive when the banner and margins use up the client area.
  const int sheet_w = std::max<int>(client.right - left - 7, 50);
  const int sheet_h = std::max<int>(client.bottom - sheet_margin_.top - sheet_margin_.bottom, 50);
  sheet_.MoveWindow(left, sheet_margin_.top, sheet_w, sheet_h);
  if (HWND tab = win::GetDlgItem(sheet_.m_hWnd, kTabControlId)) {
    win::MoveWindow(tab, 0, 0, sheet_w, sheet_h, TRUE);
    RECT area{0, 0, sheet_w, sheet_h};
    SendMessageW(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    for (int i = 0; i < sheet_.GetPageCount(); ++i)
      if (afx::CPropertyPage* page = sheet_.GetPage(i); page && page->m_hWnd)
        page->MoveWindow(area.left, area.top, area.right - area.left, area.bottom - area.top);
  }
  // The buttons keep their sizes and gaps, right-aligned at the bottom.
  int x = client.right - button_right_[3] + ButtonWidth(3);
  for (int i = 3; i >= 0; --i) {
    CWnd* button = GetDlgItem(kButtons[i]);
    const int width = ButtonWidth(i);
    x -= width;
    button->MoveWindow(x, client.bottom - button_bottom_, width, button_height_);
    if (i > 0) x -= button_gap_;
  }
  CWnd* version = GetDlgItem(kVersionText);
  RECT r{};
  version->GetWindowRect(&r);
  // The version text is kept clear of the banner and ends one gap before the leftmost button,
  // where x stands after the loop.
  const int version_x = std::max(version_left_, left);
  version->MoveWindow(version_x, client.bottom - version_bottom_, std::max<int>(x - button_gap_ - version_x, 10),
                      r.bottom - r.top);
}

void CScannerDlg::ApplyPagesToRecord() {
  // The target array is emptied, its count kept: the targets page refills it.
  ScanProfileRecord& r = CurrentProfile().record;
  for (std::uint32_t i = 0; i < kMaxProfileTargets; ++i) r.targets[i] = ProfileTarget{};
  CScannerPage* pages[5] = {&targets_, &log_, &act_, &setup_, &config_};
  for (CScannerPage* page : pages)
    if (page->m_hWnd) page->SaveToRecord();
}

void CScannerDlg::LoadPagesFromRecord() {
  CScannerPage* pages[5] = {&targets_, &log_, &act_, &setup_, &config_};
  for (CScannerPage* page : pages)
    if (page->m_hWnd) page->LoadFromRecord();
}

void CScannerDlg::OnAutoStart() {
  sheet_.SetActivePage(&log_);
  controller_.BeginSession();
  log_.SyncLines({});
  sheet_.SetActivePage(&targets_);
  const ScannerRunOptions& run = RunOptions();
  if (run.autostart) {
    // Either the command line or the profile can ask for cleaning. No scan is running yet, so the
    // button handlers start one here instead of pausing or stopping.
    if (run.clean_run || CurrentProfile().record.clean_mode) OnCleanButton();
    else OnScanButton();
  }
}

void CScannerDlg::OnScanButton() {
  // One button, three roles: start when idle, continue when paused, otherwise pause. Its label
  // names what the next press will do, which is why pausing shows "continue" text.
  if (!controller_.Scanning()) {
    StartScan(0);
  } else if (paused_) {
    SetDlgItemText(1001, texts_[kPauseText]);
    SetWindowText(RunTitle());
    paused_ = false;
    ResumeScan();
  } else {
    SetDlgItemText(1001, texts_[kContinueText]);
    SetWindowText(texts_[kPausedTitle]);
    paused_ = true;
    PauseScan();
  }
}

void CScannerDlg::OnCleanButton() {
  if (!controller_.Scanning()) {
    StartScan(1);
  } else {
    StopScan();
    // Only a profile that permits breaking lets the stop interrupt the worker; the pause flag is
    // cleared with it.
    if (CurrentProfile().record.break_) {
      paused_ = false;
      controller_.InterruptWorker();
    }
  }
}

int CScannerDlg::StartScan(int clean) {
  // Whatever the pages show is what is scanned.
  if (afx::CPropertyPage* page = sheet_.GetActivePage())
    if (auto* own = dynamic_cast<CScannerPage*>(page)) own->SaveToRecord();
  std::vector<std::u16string> targets;
  std::vector<int> stores;
  targets_.CollectTargets(&targets, &stores);
  if (targets.empty() && stores.empty()) {
    ScannerMessageById(m_hWnd, 124, kCaptionErrorId, MB_OK | MB_ICONERROR, IDOK, 0);
    // An automatic run still ends.
    if (RunOptions().noquestion) EndScan(0);
    return 0;
  }
  // Set before RunTitle is called, which picks the scanning or cleaning title from it.
  clean_ = clean != 0;
  SetDlgItemText(1001, texts_[kPauseText]);
  SetDlgItemText(3, texts_[kStopText]);
  SetWindowText(RunTitle());
  sheet_.SetActivePage(&log_);
  // Keeps the user on the log page during the run; EndScan enables the tabs again.
  if (HWND tab = win::GetDlgItem(sheet_.m_hWnd, kTabControlId)) win::EnableWindow(tab, FALSE);
  paused_ = false;
  if (!controller_.StartScan(clean, std::move(targets), std::move(stores))) {
    if (HWND tab = win::GetDlgItem(sheet_.m_hWnd, kTabControlId)) win::EnableWindow(tab, TRUE);
    return 0;
  }
  log_.SyncLines({});
  SetTimer(kTitleTimer, kTitleTimerMs);
  // Set only after the controller has accepted the run. Close checks it to learn whether EndScan
  // is still due.
  running_ = true;
  return 1;
}

void CScannerDlg::EndScan(int stopped) {
  KillTimer(kTitleTimer);
  percent_ = -1;
  std::vector<SuspiciousFileEntry> candidates;
  controller_.EndScan(stopped, &candidates);
  // Takes what the worker queued last, so its final texts and lines are shown even if their own
  // message has not been handled yet.
  ApplyWorkerState();
  if (HWND tab = win::GetDlgItem(sheet_.m_hWnd, kTabControlId)) win::EnableWindow(tab, TRUE);
  SetDlgItemText(1001, texts_[kScanText]);
  SetDlgItemText(3, texts_[kCleanText]);
  for (int id : {1001, 3}) GetDlgItem(id)->EnableWindow(TRUE);
  SetWindowText(BuildWindowTitle());
  running_ = false;
  paused_ = false;
  log_.SyncLines({});
  // The window is back in its idle state before any dialog opens here, so messages handled
  // meanwhile do not find a run that seems to be active.
  if (!candidates.empty()) SubmitCandidates(candidates);
  PromptReboot();
  // A close asked for during the scan is carried out now, through the same checks as the exit
  // button.
  if (controller_.CloseRequested()) OnCancel();
}

void CScannerDlg::SubmitCandidates(std::vector<SuspiciousFileEntry>& candidates) {
  ChannelModalState(1);
  CSuspiciousFilesDlg dialog(&candidates, this);
  // An unattended run takes answer 2 without showing the dialog, so no sample state is changed.
  // Answers 1 and 3 both apply the choices, and 3 also makes the request at the end.
  const std::intptr_t answer = RunOptions().noquestion ? 2 : dialog.DoModal();
  ChannelModalState(0);
  if (answer == 1 || answer == 3) {
    CRelayClient& relay = ScannerRelayClient();
    for (const SuspiciousFileEntry& entry : candidates) {
      std::uint32_t handle = 0;
      if (!relay.FindSampleByKey(entry.chkey, 0, &handle, 0)) continue;
      std::uint32_t state = 0;
      // The third value is the sample's state, as the relay module reads it.
      std::uint32_t* values[kRelayStatusValues] = {nullptr, nullptr, &state};
      char text[256] = {};
      std::uint32_t length = sizeof(text);
      if (relay.GetSampleStatus(handle, text, &length, values, 0) != 0) continue;
      // Only samples still in state 1 are changed, and choice 1 leaves a sample as it is. Choice 2
      // records the decision and then discards the sample.
      if (state == 1 && entry.choice != 1) {
        const std::uint32_t set[5] = {kSampleStateDecided, entry.choice, 0, 0, 0};
        relay.SetSampleState(handle, set, 0);
        if (entry.choice == 2) relay.DiscardSample(handle, 0);
      }
    }
  }
  if (answer == 3) ChannelCcRequest(2);
  candidates.clear();
}

void CScannerDlg::ApplyWorkerState() {
  // Taken before the window check: this also clears the posted flag, without which no later update
  // would be posted.
  WindowUi::State state = ui_.Take();
  if (!log_.m_hWnd) return;
  for (const auto& [control, text] : state.texts) log_.SetDlgItemText(control, text);
  // -2 leaves the bar alone. Another negative value, such as -1, empties the bar and keeps the
  // percentage out of the minimised title.
  if (state.percent != -2) {
    percent_ = state.percent;
    SendDlgItemMessageW(log_.m_hWnd, kControlProgressBar, PBM_SETPOS, static_cast<WPARAM>(std::max(state.percent, 0)), 0);
  }
  log_.SyncLines(state.changed);
}

void CScannerDlg::OnTimer(UINT_PTR id) {
  if (id != kTitleTimer) return CDialog::OnTimer(id);
  // While minimised, the title carries the progress, as in "42% - " followed by the program's
  // name. The flag makes the normal title come back once after restoring, not on every tick.
  if (IsIconic(m_hWnd) && percent_ >= 0) {
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "%d%% - ", percent_);
    SetWindowText(WideFromLinuxBytes(prefix) + Text(kProgramTitleId));
    title_shows_percent_ = true;
  } else if (title_shows_percent_) {
    SetWindowText(paused_ ? texts_[kPausedTitle] : RunTitle());
    title_shows_percent_ = false;
  }
}

std::uint32_t CScannerDlg::OnObjectPrompt(ObjectRecord* object) {
  if (!object) return kActionNone;
  if (object->allowed_actions & kActionSubmit) {
    std::u16string name;
    const char16_t* display = object->display_name ? GuestText(object->display_name) : nullptr;
    if (display) name = display;
    if (name == u"?MEM" && object->saved_path) name = GuestText(object->saved_path);
    // Mode 0 withdraws submitting altogether, 1 offers it without preselecting it, and 2
    // preselects it. Other values leave the object's flags as they came. The worker's own object
    // is changed, not a copy.
    switch (ScannerRelayClient().QuerySubmitMode(name.c_str())) {
      case 0:
        object->allowed_actions &= ~kActionSubmit;
        object->actions &= ~kActionSubmit;
        break;
      case 1:
        object->actions &= ~kActionSubmit;
        break;
      case 2:
        object->actions |= kActionSubmit;
        break;
    }
  }
  CVirusFoundDlg prompt(object, this);
  prompt.DoModal();
  return prompt.answer();
}

int CScannerDlg::CanClose() {
  // The pages go into the record first, so the checksum below compares what is on screen with the
  // profile as recorded.
  ApplyPagesToRecord();
  CurrentScanProfile& current = CurrentProfile();
  if (!RunOptions().nocfg && ScanProfileCrc(&current.record) != current.crc &&
      lstrcmpiW(current.name, Text(kCommandLineProfileNameId).c_str()) != 0) {
    const TemplateValue value{u"CONFIG_NAME", 0, current.name};
    const std::u16string text = FormatStringValues(current.record.settings.adv_heur_enable ? 425 : 426, &value, 1);
    const int answer = ScannerMessageWithCaptionId(m_hWnd, text.c_str(), kTitleId,
                                                   MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO, 0);
    // Cancel keeps the window open, Yes saves, and No goes on with the changes unsaved.
    if (answer == IDCANCEL) return 0;
    if (answer == IDYES) SaveScanProfile(current.name, &current.record);
  }
  if (!controller_.Scanning()) return 1;
  if (ScannerMessageById(m_hWnd, kStopQuestionId, kStopCaptionId, MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL, IDYES,
                         0) != IDYES)
    return 0;
  // The scan may have ended while the question was open, as messages are still handled then; there
  // is nothing left to stop in that case.
  if (!controller_.Scanning()) return 1;
  // A profile that does not permit breaking keeps the window open even after a Yes.
  if (!CurrentProfile().record.break_) return 0;
  // Stop, release a paused worker, and let Close wait for it.
  ForceStopScan();
  return 1;
}

void CScannerDlg::OnCancel() {
  if (!CanClose()) return;
  Close();
}

void CScannerDlg::Close() {
  // The worker is told to quit and waited for (its prompts answered
  // meanwhile); the scan it was in ends as stopped.
  const bool was_running = controller_.Scanning();
  controller_.Close();
  // While the controller waits, a posted end message may already have run EndScan and cleared
  // running_; testing both flags avoids ending the run twice.
  if (was_running && running_) EndScan(1);
  EndDialog(IDCANCEL);
}

// ---- The run -----------------------------------------------------------------------

void RunWindowScanner() {
  afx::EnsureUiApplication();
  InstallSettingsLockPrompt();
  {
    // The inner scope sets the dialog's lifetime: the global pointer to its ui_ member is cleared
    // before the dialog is destroyed, so it never points at a dead object.
    CScannerDlg dialog;
    SetScannerUi(&dialog.ui());
    dialog.DoModal();
    SetScannerUi(nullptr);
  }
}

}  // namespace orvex
