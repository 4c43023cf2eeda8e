// What the control centre's window tests share: a test in its own root
// with the UI started and the test program's resources first on the
// resource-module chain, the clipboard's text, the steps that answer the
// modal windows and the reach into a dialog's controls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/resource_chain.h"
#include "console/kernel_link.h"
#include "platform/global_memory.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/ui/afx.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/install_dir.h"
#include "tests/support/test_root.h"
#include <unistd.h>
#include "common/common_settings.h"

namespace orvex::console::testing {

class ConsoleUiTest : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    ResetResourceChainForTesting();
    PushResourceModule(win::GetModuleHandleW(nullptr));
  }
};

// What a test of the main window does first in its root: the UI, named
// objects of a login session of its own, the program's resources first on
// the chain, InstallDir, and no splash window. False when InstallDir could
// not be written.
inline bool PrepareWindowRoot(const std::string& root) {
  orvex::testing::StartUi();
  setenv("ORVEX_SESSION", std::to_string(getpid()).c_str(), 1);
  ResetResourceChainForTesting();
  PushResourceModule(win::GetModuleHandleW(nullptr));
  if (!orvex::testing::WriteInstallDir(root)) return false;
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  common.DontShowSplash = 1;
  SaveCommonSettings(&common, 0xFFFFFFFF);
  return true;
}

// Our skin's module, from the Linux path of its file; 0 when it does not load.
inline HMODULE LoadLookModule(const std::string& path) {
  std::u16string dos = u"C:" + win::WideFromUtf8(path);
  for (char16_t& c : dos)
    if (c == u'/') c = u'\\';
  return win::LoadLibraryW(dos.c_str());
}

// The CF_TEXT on the clipboard, as its bytes.
inline std::string ClipboardText() {
  std::string text;
  if (!win::OpenClipboard(0)) return "(no clipboard)";
  if (win::HANDLE data = win::GetClipboardData(win::CF_TEXT)) {
    if (const char* bytes = static_cast<const char*>(win::GlobalLock(data))) text = bytes;
    win::GlobalUnlock(data);
  }
  win::CloseClipboard();
  return text;
}

// The top-down 0x00RRGGBB pixels of a bitmap and its size.
inline std::vector<std::uint32_t> BitmapPixels(win::HBITMAP bitmap, win::LONG* width, win::LONG* height) {
  win::BITMAP info{};
  win::GetObjectW(bitmap, sizeof(info), &info);
  *width = info.bmWidth;
  *height = info.bmHeight;
  win::BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
  header.bmiHeader.biWidth = info.bmWidth;
  header.bmiHeader.biHeight = -info.bmHeight;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(info.bmWidth) * static_cast<std::size_t>(info.bmHeight));
  win::HDC screen = win::GetDC(0);
  win::GetDIBits(screen, bitmap, 0, static_cast<win::UINT>(info.bmHeight), pixels.data(), &header,
                 win::DIB_RGB_COLORS);
  win::ReleaseDC(0, screen);
  for (std::uint32_t& p : pixels) p &= 0xFFFFFF;
  return pixels;
}

// Both product-wide settings records as the hive holds them now.
struct StoredSettings {
  CommonSettings common{};
  KernelSettings kernel{};
};
inline StoredSettings LoadStoredSettings() {
  StoredSettings s;
  LoadCommonSettings(&s.common, 1);
  LoadKernelSettings(&s.kernel, 0xFFFFFFFF, 1);
  return s;
}

// A control centre that has finished starting and shows nothing: messages
// are answered as a centre without panels answers them.
struct QuietHost : KernelLinkHost {
  bool StartupFinished() override { return true; }
  bool HasModulePanel(DWORD) override { return false; }
  DWORD ShowModuleEvent(const std::uint8_t*, DWORD, const ModuleEventDescriptor&, std::uint32_t*) override {
    return kStatusNotHandled;
  }
  DWORD ShowModuleMessage(DWORD, const char16_t*, DWORD, DWORD answer, DWORD, DWORD) override { return answer; }
  void OnBootInfections(const void*, DWORD) override {}
  DWORD OnSamplesWaiting() override { return 0; }
  void OnLinkLost() override {}
  DWORD RelayCall(DWORD, DWORD, const void*, DWORD, void*, DWORD* reply_length, DWORD*) override {
    *reply_length = 0;
    return kStatusNotHandled;
  }
};

// ---- Driving the windows -----------------------------------------------------------

// Each modal window the layer shows, message boxes included, is handed to
// the next step (install RunNextStep with win::SetDialogShownHook); a
// window without a step is cancelled and fails the test.
inline std::deque<std::function<void(HWND)>> g_steps;
inline void RunNextStep(HWND window) {
  if (g_steps.empty()) {
    ADD_FAILURE() << "a window without a step: " << win::Utf8FromWide(win::GetWindowTextString(window));
    win::PostMessageW(window, win::WM_COMMAND, win::IDCANCEL, 0);
    return;
  }
  auto step = std::move(g_steps.front());
  g_steps.pop_front();
  step(window);
}

inline HWND Item(HWND dialog, int id) { return win::GetDlgItem(dialog, id); }
inline HWND Item(const afx::CWnd& dialog, int id) { return win::GetDlgItem(dialog.m_hWnd, id); }
inline std::u16string Text(HWND control) { return win::GetWindowTextString(control); }
inline std::u16string Text(HWND dialog, int id) { return Text(Item(dialog, id)); }
inline void Type(HWND dialog, int id, const std::u16string& text) { win::SetWindowTextW(Item(dialog, id), text.c_str()); }
inline bool Enabled(HWND control) { return control && win::IsWindowEnabled(control); }
inline bool Enabled(HWND dialog, int id) { return Enabled(Item(dialog, id)); }
inline bool Checked(HWND button) { return win::SendMessageW(button, win::BM_GETCHECK, 0, 0) == win::BST_CHECKED; }
inline bool Checked(HWND dialog, int id) { return Checked(Item(dialog, id)); }
// A click as the user's: nothing happens on a disabled control. A modal
// window it opens is answered by a step from inside the click.
inline void Click(HWND control) { win::SendMessageW(control, win::BM_CLICK, 0, 0); }
inline void Click(HWND dialog, int id) { Click(Item(dialog, id)); }
// The button's command, posted: it takes effect once the window's loop runs.
inline void Press(HWND window, int id) {
  win::PostMessageW(window, win::WM_COMMAND, win::MAKEWPARAM(static_cast<win::WORD>(id), win::BN_CLICKED), 0);
}

// Every id is a control of the window; failures name the window `what`.
inline void ExpectControls(HWND window, const std::string& what, const std::vector<int>& ids) {
  for (int id : ids) EXPECT_NE(Item(window, id), 0u) << what << " lacks control " << id;
}

// The window, its pending messages handled, drawn to the picture `name` in
// the private folder; a picture of some size.
inline void RenderPicture(HWND window, const std::string& name) {
  win::PumpPendingMessages();
  const std::string picture = orvex::testing::PrivatePath(name);
  ASSERT_TRUE(win::RenderWindowToPng(window, picture.c_str()));
  EXPECT_GT(orvex::testing::ReadFileBytes(picture).size(), 1000u) << picture;
}

}  // namespace orvex::console::testing
