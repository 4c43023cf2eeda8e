/*
 * Builds the windows of the program's start and hands them to the rest of the console as functions
 * in Dialogs(), so callers deal in window handles and plain values. The two modal dialogs take
 * their input through the constructor or a setter before DoModal, and their results are read from
 * the object afterwards. The splash is modeless instead: it lives on the heap, is found again
 * through its handle and deletes itself with its window. Its logo goes from file to signature
 * check to GIF decoder, and a failure on that way leaves the window without a picture.
 */
#include "console/startup_dialogs.h"

#include <cstring>

#include "common/gif_decoder.h"
#include "common/registry_access.h"
#include "common/scan_channel.h"
#include "common/signed_files.h"
#include "common/ui/ui_module.h"
#include "console/dialog_hooks.h"
#include "console/gui_utilities.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "platform/files.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr int kLogoPicture = 1174;
constexpr int kVersionLabel = 1110;
constexpr int kBuildLabel = 1111;
constexpr int kLevelCombo = 1144;
constexpr int kPriorityCombo = 1145;
constexpr int kInfectedEdit = 1180;
// A logo is a picture of a few kilobytes; anything far larger is not one.
constexpr win::DWORD kLogoFileLimit = 4u << 20;
// The on-demand scan module's plug-in code that cleans the listed files.
constexpr DWORD kCleanStartupFiles = 0x40000;

// An empty vector stands for every failure: no file, no size, too large, or a short read. The
// caller therefore needs a single empty() test.
std::vector<std::uint8_t> ReadLogoFile(const std::u16string& path) {
  std::vector<std::uint8_t> bytes;
  const win::HANDLE file =
      win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return bytes;
  win::DWORD high = 0;
  const win::DWORD size = win::GetFileSize(file, &high);
  // GetFileSize returns the low 32 bits, so a file of 4 GB plus 100 bytes would look like 100
  // bytes without the test of the high word. Checking before resize also bounds the allocation at
  // 4,194,304 bytes.
  if (size != win::INVALID_FILE_SIZE && high == 0 && size <= kLogoFileLimit) {
    bytes.resize(size);
    win::DWORD got = 0;
    // An empty file skips the read. A partial read is dropped whole, so no truncated data goes on
    // to the signature check.
    if (size && !(win::ReadFile(file, bytes.data(), size, &got, nullptr) && got == size)) bytes.clear();
  }
  win::CloseHandle(file);
  return bytes;
}

// The signed logo of the installation as a bitmap, or 0.
win::HBITMAP LoadSignedLogo(HWND window, int depth) {
  WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return 0;
  std::u16string path = install;
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  const std::vector<std::uint8_t> file = ReadLogoFile(path + AboutLogoFileName(depth));
  if (file.empty()) return 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payload_length = 0;
  // The decoder gets the payload that the check hands back, not the raw file, and gets nothing
  // unless the result is kSignedVerified.
  if (VerifySignedBlob(file.data(), file.size(), &payload, &payload_length) != kSignedVerified) return 0;
  win::HDC dc = win::GetDC(window);
  const win::HBITMAP logo = GifDecode(dc, payload, static_cast<std::uint32_t>(payload_length));
  if (dc) win::ReleaseDC(window, dc);
  // The caller owns the bitmap and must release it with DeleteObject.
  return logo;
}

}  // namespace

// ---- About and splash ----------------------------------------------------------------

const char16_t* AboutLogoFileName(int bits_per_pixel) {
  // OnInitDialog uses the same boundary of 16 for the background, so logo and background change
  // together: 8 bits gives logo16.dat, 24 bits gives logo256.dat.
  return bits_per_pixel < 16 ? u"logo16.dat" : u"logo256.dat";
}

CAboutDlg::~CAboutDlg() { FreeLogo(); }

// Setting the handle to 0 makes repeated calls harmless. That matters because WM_DESTROY and the
// destructor both come here for the same object.
void CAboutDlg::FreeLogo() {
  if (logo_) win::DeleteObject(logo_);
  logo_ = 0;
}

BOOL CAboutDlg::OnInitDialog() {
  CSkinDlg::OnInitDialog();
  SkinLayoutRecord layout;
  // Without a layout the window still opens, centred but with neither skin nor logo.
  if (!LoadSkinLayout(kAboutLayoutId, &layout)) {
    CentreOnDesktop(m_hWnd);
    return TRUE;
  }
  const int depth = DisplayColorDepth();
  FreeLogo();
  logo_ = LoadSignedLogo(m_hWnd, depth);
  if (logo_) {
    HWND picture = win::GetDlgItem(m_hWnd, kLogoPicture);
    // The picture control merely shows the bitmap; logo_ stays the owner, so it must live as long
    // as the window does.
    win::SendMessageW(picture, win::STM_SETIMAGE, win::IMAGE_BITMAP, static_cast<win::LPARAM>(logo_));
    win::ShowWindow(picture, win::SW_SHOW);
  }
  // The record is a local copy, so the change affects this window alone. It has to be made before
  // ApplySkinLayout reads the record.
  if (depth < 16) {
    layout.head.flags &= ~kSkinBitmapHandles;
    layout.head.bitmaps[kTopLeft] = kGifImage | kAboutFewColoursBackground;
  }
  ApplySkinLayout(layout, kSkinAllFeatures);
  CentreOnDesktop(m_hWnd);
  return TRUE;
}

LRESULT CAboutDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  const LRESULT result = CSkinDlg::WindowProc(message, wparam, lparam);
  // WM_DESTROY arrives however the window is closed, also when the splash is destroyed by its
  // handle. The base class handles the message first, while the bitmap still exists.
  if (message == win::WM_DESTROY) FreeLogo();
  return result;
}

void CAboutDlg::SetVersionTexts(const std::u16string& version, const std::u16string& build) {
  // One repaint for both lines.
  SendMessage(win::WM_SETREDRAW, win::FALSE);
  win::SetWindowTextW(win::GetDlgItem(m_hWnd, kVersionLabel), version.c_str());
  win::SetWindowTextW(win::GetDlgItem(m_hWnd, kBuildLabel), build.c_str());
  SendMessage(win::WM_SETREDRAW, win::TRUE);
  // Turning WM_SETREDRAW back on does not paint what changed meanwhile, so the whole window is
  // invalidated here.
  win::InvalidateRect(m_hWnd, nullptr, win::TRUE);
}

// This is the last call for the window, so the object may go here, and nothing may touch a member
// afterwards. The flag stays false unless SetDeleteOnDestroy was called, which an object on the
// stack must not do.
void CAboutDlg::PostNcDestroy() {
  if (delete_on_destroy_) delete this;
}

HWND CreateSplashWindow(HWND owner) {
  auto* splash = new CAboutDlg(afx::CWnd::FromHandle(owner));
  if (!splash->Create(kAboutDialogId, afx::CWnd::FromHandle(owner))) {
    delete splash;
    return 0;
  }
  // Set after Create has succeeded: if a failing Create tears down a half-made window,
  // PostNcDestroy leaves the object alone and the delete above stays the only one.
  splash->SetDeleteOnDestroy();
  splash->ShowWindow(win::SW_SHOW);
  // Paints at once instead of waiting for the message loop, which start-up work may hold up.
  splash->UpdateWindow();
  return splash->m_hWnd;
}

// ---- Start-up scan parameters -----------------------------------------------------------

const BootScanChoice kBootScanLevels[7] = {
    {0x800000D2, 541}, {0x800000DC, 542}, {0x8000000A, 543}, {0x80000014, 544},
    {0x8000001E, 545}, {0x80000028, 546}, {0x80000032, 547},
};
// The negative values are kept as DWORD, so -2 is compared and stored as 0xFFFFFFFE.
const BootScanChoice kBootScanPriorities[4] = {
    {0, 536}, {static_cast<DWORD>(-1), 537}, {static_cast<DWORD>(-2), 539}, {static_cast<DWORD>(-15), 540},
};

CBootScanDlg::CBootScanDlg(DWORD level, DWORD priority, afx::CWnd* parent)
    : CDialog(435, parent), level_(level), priority_(priority) {}

BOOL CBootScanDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The value travels as item data beside its text, and OnOK reads it back from there. The
  // selection is a table position, so the combo box must keep the order of insertion. A current
  // value that is not in the table selects the fallback: 4 and 2 are the positions of 0x8000001E
  // and -2, the default level and priority.
  auto fill = [this](int id, const auto& choices, DWORD current, int fallback) {
    HWND combo = win::GetDlgItem(m_hWnd, id);
    int selected = fallback;
    for (int i = 0; i < static_cast<int>(std::size(choices)); ++i) {
      const std::u16string text = ConsoleString(choices[i].string_id);
      const auto index = static_cast<win::WPARAM>(
          win::SendMessageW(combo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(text.c_str())));
      win::SendMessageW(combo, win::CB_SETITEMDATA, index, static_cast<win::LPARAM>(choices[i].value));
      if (choices[i].value == current) selected = i;
    }
    win::SendMessageW(combo, win::CB_SETCURSEL, static_cast<win::WPARAM>(selected), 0);
  };
  fill(kLevelCombo, kBootScanLevels, level_, 4);
  fill(kPriorityCombo, kBootScanPriorities, priority_, 2);
  return TRUE;
}

void CBootScanDlg::OnOK() {
  HWND levels = win::GetDlgItem(m_hWnd, kLevelCombo);
  HWND priorities = win::GetDlgItem(m_hWnd, kPriorityCombo);
  const auto level = win::SendMessageW(levels, win::CB_GETCURSEL, 0, 0);
  const auto priority = win::SendMessageW(priorities, win::CB_GETCURSEL, 0, 0);
  // CB_GETCURSEL gives -1 when nothing is selected; the value passed to the constructor then
  // stays.
  if (level >= 0) {
    level_ = static_cast<DWORD>(win::SendMessageW(levels, win::CB_GETITEMDATA, static_cast<win::WPARAM>(level), 0));
    level_text_ = win::GetWindowTextString(levels);
  }
  if (priority >= 0)
    priority_ =
        static_cast<DWORD>(win::SendMessageW(priorities, win::CB_GETITEMDATA, static_cast<win::WPARAM>(priority), 0));
  CDialog::OnOK();
}

// ---- Infected start-up files -------------------------------------------------------------

CStartupInfectedDlg::CStartupInfectedDlg(afx::CWnd* parent) : CDialog(442, parent) {}

bool CStartupInfectedDlg::SetStartupInfections(const void* block, DWORD size) {
  // Must run before DoModal, as OnInitDialog and OnOK use the result. A block that does not read
  // also empties infections_, so an earlier list does not survive it.
  has_list_ = ParseStartupInfections(block, size, &infections_);
  return has_list_;
}

BOOL CStartupInfectedDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  std::u16string text;
  for (const std::u16string& line : infections_.display) {
    // A multi-line edit control needs both characters for a line break. It goes before all lines
    // but the first, so the text has no blank last line.
    if (!text.empty()) text += u"\r\n";
    text += line;
  }
  win::SetWindowTextW(win::GetDlgItem(m_hWnd, kInfectedEdit), text.c_str());
  return TRUE;
}

LRESULT CStartupInfectedDlg::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  switch (message) {
    case win::WM_CTLCOLOREDIT:
    case win::WM_CTLCOLORSTATIC: {
      // A read-only or disabled edit control sends WM_CTLCOLORSTATIC, hence both messages. The
      // base class runs first to supply the brush, and the colour is set after it so that it
      // lasts.
      const LRESULT brush = CDialog::WindowProc(message, wparam, lparam);
      if (static_cast<HWND>(lparam) == win::GetDlgItem(m_hWnd, kInfectedEdit))
        win::SetTextColor(static_cast<win::HDC>(wparam), win::RGB(255, 0, 0));
      return brush;
    }
    case win::WM_WINDOWPOSCHANGING:
      // The list stays on screen until the user closes it.
      if (auto* position = reinterpret_cast<win::WINDOWPOS*>(lparam)) position->flags &= ~win::SWP_HIDEWINDOW;
      // Leaves the switch rather than returning, so the base class receives the position with the
      // flag already cleared.
      break;
    default:
      break;
  }
  return CDialog::WindowProc(message, wparam, lparam);
}

void CStartupInfectedDlg::OnOK() {
  DWORD result = 0;
  // Starts as a failure, so a missing scanner panel or an empty list ends in the warning without a
  // call being made.
  DWORD status = kStatusNotHandled;
  CMainWnd* main = MainWindow();
  CModulePanel* scanner = main ? main->FindPanelAnyThread(kScanModuleId) : nullptr;
  if (scanner && has_list_ && !infections_.payload.empty()) {
    DWORD length = 0;
    status = scanner->CallPluginIoctl(kCleanStartupFiles, infections_.payload.data(),
                                      static_cast<DWORD>(infections_.payload.size()), nullptr, &length, &result);
  }
  if (status != kStatusOk || result == 0)
    win::MessageBoxW(m_hWnd, ConsoleString(535).c_str(), ConsoleString(478).c_str(), win::MB_OK | win::MB_ICONWARNING);
  // The dialog closes after a failed cleaning too, once the warning has been confirmed.
  EndDialog(win::IDOK);
}

// ---- The start-up code's functions --------------------------------------------------------

void InstallStartupDialogs() {
  ConsoleDialogs& dialogs = Dialogs();
  dialogs.create_splash = [](HWND owner) { return CreateSplashWindow(owner); };
  dialogs.set_splash_version = [](HWND splash, const std::u16string& version, const std::u16string& build) {
    // FromHandlePermanent finds just windows with an attached object, and the cast rejects other
    // classes, so a handle whose splash is already gone is ignored.
    if (auto* about = dynamic_cast<CAboutDlg*>(afx::CWnd::FromHandlePermanent(splash)))
      about->SetVersionTexts(version, build);
  };
  dialogs.show_boot_infections = [](HWND owner, const void* list, DWORD length) {
    CStartupInfectedDlg dialog(afx::CWnd::FromHandle(owner));
    if (!dialog.SetStartupInfections(list, length)) return;
    dialog.DoModal();
  };
  dialogs.startup_scan = [](HWND owner, DWORD* priority, DWORD* level, std::u16string* description) {
    // The function takes priority before level, the dialog takes level before priority; both are
    // DWORD, so the compiler would not notice a swap.
    CBootScanDlg dialog(*level, *priority, afx::CWnd::FromHandle(owner));
    const int answer = static_cast<int>(dialog.DoModal());
    // Returning here leaves all three of the caller's values untouched on cancel.
    if (answer != win::IDOK) return answer;
    *level = dialog.level();
    *priority = dialog.priority();
    *description = dialog.level_text();
    return answer;
  };
}

}  // namespace orvex::console
